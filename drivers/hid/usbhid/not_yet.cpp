// Stand-ins for hiddev, force feedback and the input force-feedback core, until they are built.
#include "usbhid.h"

extern "C" {

int hiddev_attach(struct hid_device *) { return -1; }
void hiddev_detach(struct hid_device *) {}
void hiddev_hid_event(struct hid_device *, struct hid_field *, struct hid_usage_entry *, s32) {}
void hiddev_report_done(struct hid_device *, struct hid_report *) {}
int hiddev_driver_register(void) { return 0; }
void hiddev_driver_deregister(void) {}
int hid_ff_init(struct hid_device *) { return -19; }

// The input force-feedback core is not on this branch yet: no device has
// effects to play.
int input_ff_event(struct input_dev *, unsigned int, unsigned int, int) { return -38; }

}
