// A stand-in for the PID force-feedback driver, until it is built.
#include <quarn/input.h>
#include "usbhid.h"

extern "C" {

// Without the PID driver no other device gets force feedback.
int pidff_attach(struct hid_device *) { return -19; }

}
