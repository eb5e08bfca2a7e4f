// The memoryless force-feedback layer on the real timer wheel: a device
// unregistered while its effect plays stops the timer before its record
// goes, so nothing plays afterwards.
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/input.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>

namespace {

int plays; // combined effects handed to the device

int count_play(struct input_dev *, void *, struct ff_effect *)
{
	WRITE_ONCE(plays, READ_ONCE(plays) + 1);
	return 0;
}

void unregistered_mid_effect_stops_its_timer(struct ktest *t)
{
	struct input_dev *dev = input_allocate_device();
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return;
	dev->name = "ktest rumble";
	input_set_capability(dev, EV_FF, FF_RUMBLE);
	KEXPECT_EQ(t, input_ff_create_memless(dev, nullptr, count_play), 0);
	KEXPECT_EQ(t, input_register_device(dev), 0);
	// Starts in 20 ms, ends 200 ms later, three times: the timer stays armed.
	struct ff_effect e = {};
	e.type = FF_RUMBLE;
	e.id = -1;
	e.replay.delay = 20;
	e.replay.length = 200;
	e.u.rumble.strong_magnitude = 0x8000;
	// A slot is in use while a file owns it.
	static struct file owner;
	KEXPECT_EQ(t, input_ff_upload(dev, &e, &owner), 0);
	plays = 0;
	input_event(dev, EV_FF, (unsigned int)e.id, 3);
	msleep(100);
	KEXPECT_EQ(t, READ_ONCE(plays), 1);
	input_unregister_device(dev);
	int after = READ_ONCE(plays);
	msleep(800);
	KEXPECT_EQ(t, READ_ONCE(plays), after);
}

} // namespace

KTEST_SUITE(input_ff, "input_ff", KTEST_LATE,
	    {"unregistered_mid_effect_stops_its_timer", unregistered_mid_effect_stops_its_timer});
