// The HID parameters: the debug level (hid.debug) and the fn-key mode
// (hid.pb_fnmode).
#include <quarn/hid.h>
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "hid."
#include <quarn/moduleparam.h>

int hid_debug;
module_param_named(debug, hid_debug, int, 0600);

int hid_pb_fnmode = 1;
module_param_named(pb_fnmode, hid_pb_fnmode, int, 0644);
