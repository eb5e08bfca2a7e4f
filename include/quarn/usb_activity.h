#pragma once
// The mass-storage driver's activity callback, for a USB activity
// indicator: (1, root port, bus) before each command goes to the device,
// (0, root port, bus) after each command completes, the latter with a spin
// lock held and interrupts off. Only type 1 exists; one callback at a time.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
[[nodiscard]] int zor_usb_callback_register(int type, void (*callback)(int state, int port, int bus));
int zor_usb_callback_unregister(int type);
EXTERN_C_END
