// An activity indicator for the test image: at load it tries the
// registration rules and registers; its callback counts the calls and
// keeps the last port and bus, all readable as parameters.
#include <quarn/errno.h>
#include <quarn/module.h>
#include <quarn/moduleparam.h>
#include <quarn/usb_activity.h>

static int rules; // 1 once every registration rule held
module_param(rules, int, 0444);
static int starts;
module_param(starts, int, 0444);
static int ends;
module_param(ends, int, 0444);
static int port;
module_param(port, int, 0444);
static int bus;
module_param(bus, int, 0444);

// May run with interrupts off: counts only.
static void qusbled_activity(int state, int p, int b)
{
	if (state)
		__atomic_add_fetch(&starts, 1, __ATOMIC_RELAXED);
	else
		__atomic_add_fetch(&ends, 1, __ATOMIC_RELAXED);
	port = p;
	bus = b;
}

static int __init qusbled_init(void)
{
	bool ok = zor_usb_callback_register(0, qusbled_activity) == -EINVAL &&
		  zor_usb_callback_register(2, qusbled_activity) == -EINVAL &&
		  zor_usb_callback_register(1, qusbled_activity) == 0 &&
		  zor_usb_callback_register(1, qusbled_activity) == -EBUSY && zor_usb_callback_unregister(0) == -EINVAL &&
		  zor_usb_callback_unregister(1) == 0;
	if (int err = zor_usb_callback_register(1, qusbled_activity))
		return err;
	rules = ok;
	return 0;
}

static void qusbled_exit(void) { zor_usb_callback_unregister(1); }

module_init(qusbled_init);
module_exit(qusbled_exit);
