// The HID debug level, boot option hid.debug.
#include <quarn/hid.h>
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "hid."
#include <quarn/moduleparam.h>

int hid_debug;
module_param_named(debug, hid_debug, int, 0600);
