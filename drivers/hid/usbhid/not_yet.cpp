// Stand-ins for force feedback and the input force-feedback core, until
// they are built.
#include "usbhid.h"

extern "C" {

int hid_ff_init(struct hid_device *) { return -19; }

// The input force-feedback core is not on this branch yet: no device has
// effects to play.
int input_ff_event(struct input_dev *, unsigned int, unsigned int, int) { return -38; }

}
