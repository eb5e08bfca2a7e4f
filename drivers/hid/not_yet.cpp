// Stand-ins for hidraw and the device quirks, until they are built.
#include <quarn/hid.h>

extern "C" {

void hidraw_report_event(struct hid_device *, const u8 *, u32) {}
int hidinput_quirk_mapping(struct hid_usage_entry *, struct input_dev *, unsigned long **, unsigned int *) { return 0; }
int hidinput_quirk_event(struct hid_device *, struct hid_field *, struct hid_usage_entry *, s32) { return 0; }
void hidinput_fn_key_setup(struct input_dev *) {}

}

extern "C" {

int hidraw_connect(struct hid_device *) { return -1; }
void hidraw_disconnect(struct hid_device *) {}
int hidraw_minor(struct hid_device *) { return -1; }

}
