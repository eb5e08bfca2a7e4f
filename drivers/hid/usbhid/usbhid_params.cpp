// The USB HID transport's parameters: quirks and descriptor fixes given at
// boot, and the polling interval of mice.
#include "usbhid.h"
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "usbhid."
#include <quarn/moduleparam.h>

char *usbhid_quirks_param[4];
module_param_array_named(quirks, usbhid_quirks_param, charp, nullptr, 0444);
char *usbhid_rdesc_quirks_param[4];
module_param_array_named(rdesc_quirks, usbhid_rdesc_quirks_param, charp, nullptr, 0444);
unsigned int usbhid_mousepoll;
module_param_named(mousepoll, usbhid_mousepoll, uint, 0644);
