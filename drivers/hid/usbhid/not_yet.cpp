// Stand-ins for the PID force-feedback driver and the input
// force-feedback core, until they are built.
#include <quarn/ff_effect.h>
#include "usbhid.h"

extern "C" {

// Without the PID driver no other device gets force feedback.
int pidff_attach(struct hid_device *) { return -19; }

// The input force-feedback core is not on this branch yet: no device has
// effects to play, and no memoryless device can be made.
int input_ff_event(struct input_dev *, unsigned int, unsigned int, int) { return -38; }
int input_ff_create_memless(struct input_dev *, void *, int (*)(struct input_dev *, void *, struct ff_effect *))
{
	return -38;
}

}
