// Stand-ins for hidraw, until it is built.
#include <quarn/hid.h>

extern "C" {

void hidraw_report_event(struct hid_device *, const u8 *, u32) {}

}

extern "C" {

int hidraw_connect(struct hid_device *) { return -1; }
void hidraw_disconnect(struct hid_device *) {}
int hidraw_minor(struct hid_device *) { return -1; }

}
