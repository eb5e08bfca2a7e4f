// Test pointers for the checks: "testptr.devices" sets how many exist,
// "testptr.inject" feeds events ("type code value", repeated) to the
// first. Each rumbles through the memoryless layer and logs what it is
// told to play.
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/input.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/string.h>

#undef MODULE_PARAM_PREFIX
// The module_param_call lines at the end pick this prefix up, so both parameters are named after
// testptr and not after the build's default prefix.
#define MODULE_PARAM_PREFIX "testptr."

namespace {

// Bounds testptr_devs and the rows of phys alike; testptr_set_devices refuses a larger number, so
// neither is indexed past its end.
constexpr unsigned int testptr_max = 40;
struct input_dev *testptr_devs[testptr_max];
// The slots below testptr_count hold registered devices without gaps. testptr_wanted may differ
// from it until testptr_apply runs.
unsigned int testptr_count, testptr_wanted;
bool testptr_ready;
DEFINE_MUTEX(testptr_mutex);

int testptr_play(struct input_dev *dev, void *, struct ff_effect *effect)
{
	printk(KERN_INFO "testptr: %s plays type %#x strong %u weak %u\n", dev->phys, effect->type,
	       effect->u.rumble.strong_magnitude, effect->u.rumble.weak_magnitude);
	return 0;
}

// Returns a registered device, or null with nothing registered. n must be below testptr_max, as it
// picks the row of phys.
struct input_dev *testptr_create(unsigned int n)
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	// Static because dev->phys keeps a pointer to the row for as long as the device lives. The
	// longest text, "testptr/input39", takes 16 of the 20 bytes.
	static char phys[testptr_max][20];
	snprintf(phys[n], sizeof(phys[n]), "testptr/input%u", n);
	dev->name = "Test pointer";
	dev->phys = phys[n];
	dev->id.bustype = BUS_HOST;
	dev->id.vendor = 0x0001;
	dev->id.product = 0x0001;
	for (unsigned int b = BTN_LEFT; b <= BTN_LEFT + 4; b++)
		input_set_capability(dev, EV_KEY, b);
	input_set_capability(dev, EV_REL, REL_X);
	input_set_capability(dev, EV_REL, REL_Y);
	input_set_capability(dev, EV_REL, REL_WHEEL);
	input_set_capability(dev, EV_FF, FF_RUMBLE);
	// The order matters: registration is tried only once the rumble layer is attached, and a
	// failure of either step ends in the same free.
	if (input_ff_create_memless(dev, nullptr, testptr_play) || input_register_device(dev)) {
		input_free_device(dev);
		return nullptr;
	}
	return dev;
}

// Brings the number of pointers to the wanted one; the mutex is held.
void testptr_apply()
{
	// Shrinks from the end, so device 0, which testptr_inject feeds, goes last: from 3 to 1
	// removes index 2, then 1.
	while (testptr_count > testptr_wanted)
		input_unregister_device(testptr_devs[--testptr_count]);
	while (testptr_count < testptr_wanted) {
		struct input_dev *dev = testptr_create(testptr_count);
		if (!dev) {
			// Settles for what exists: if 5 were wanted and the third creation fails, the wanted
			// number becomes 2.
			testptr_wanted = testptr_count;
			break;
		}
		testptr_devs[testptr_count++] = dev;
	}
}

int testptr_set_devices(char *val, const struct kernel_param *kp)
{
	char *end;
	long n = simple_strtol(val, &end, 10);
	// Takes "3" and "3" with a newline; an empty text, "3x", "-1" and "41" are refused before
	// anything changes.
	if (end == val || (*end && *end != '\n') || n < 0 || n > (long)testptr_max)
		return -EINVAL;
	mutex_guard g(testptr_mutex);
	testptr_wanted = (unsigned int)n;
	// Before testptr_init has run only the number is kept, and testptr_init creates the devices
	// from it.
	if (testptr_ready)
		testptr_apply();
	return 0;
}

int testptr_get_devices(char *buffer, const struct kernel_param *) { return sprintf(buffer, "%u", testptr_count); }

// Reads one number; false at the end of the text.
bool next_number(char **p, long *value)
{
	while (**p == ' ' || **p == '\n' || **p == ',')
		(*p)++;
	if (!**p)
		return false;
	char *end;
	*value = simple_strtol(*p, &end, 0);
	// No digits here: *p is left at the offending text, which is how testptr_inject tells bad
	// input from the end.
	if (end == *p)
		return false;
	*p = end;
	return true;
}

// Events go out as they are parsed, so "2 0 5 2 0" delivers the first triple and then returns
// -EINVAL for the incomplete second.
int testptr_inject(char *val, const struct kernel_param *)
{
	mutex_guard g(testptr_mutex);
	if (!testptr_count)
		return -ENODEV;
	long type, code, value;
	char *p = val;
	while (next_number(&p, &type)) {
		// The signs are checked while the numbers are still long, before the casts to unsigned
		// below.
		if (!next_number(&p, &code) || !next_number(&p, &value) || type < 0 || type > EV_MAX || code < 0 ||
		    code > KEY_MAX)
			return -EINVAL;
		input_event(testptr_devs[0], (unsigned int)type, (unsigned int)code, (int)value);
	}
	return *p ? -EINVAL : 0;
}

int testptr_get_inject(char *buffer, const struct kernel_param *) { return sprintf(buffer, "%s", ""); }

int __init testptr_init(void)
{
	mutex_guard g(testptr_mutex);
	testptr_ready = true;
	testptr_apply();
	return 0;
}

} // namespace

module_param_call(devices, testptr_set_devices, testptr_get_devices, nullptr, 0644);
module_param_call(inject, testptr_inject, testptr_get_inject, nullptr, 0200);
late_initcall(testptr_init);
