// Stand-ins for the consumers and the debug dump, until they are built.
#include <quarn/hid.h>

extern "C" {

void hidinput_usage_event(struct hid_device *, struct hid_field *, struct hid_usage_entry *, s32) {}
void hidinput_report_event(struct hid_device *, struct hid_report *) {}
void hidraw_report_event(struct hid_device *, const u8 *, u32) {}
void hid_dump_input(struct hid_usage_entry *, s32) {}
void hid_dump_field(struct hid_field *, int) {}

}
