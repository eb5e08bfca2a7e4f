// The input core as the kernel runs it: the class registered at start-up,
// a recording handler beside a second one, grabs, the repeat timer on
// the real timer wheel, and unregistration with keys down.
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/input.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "ktest_input_handle.h"

namespace {

// One event as a handler got it, with the tick it came at.
struct rec_event {
	// Points at the handler's own name, so a record stays readable only while that string does;
	// the cases pass literals.
	const char *who;
	unsigned int type, code;
	int value;
	unsigned long at;
};

// Once the log is full rec_event_fn drops further events, so rec_count stays a valid bound for the
// loops over rec_log.
constexpr int rec_max = 64;
// Written under the device's event_lock (the only device of a case).
struct rec_event rec_log[rec_max];
int rec_count;
int rec_disconnects;

void rec_event_fn(struct input_handle *h, unsigned int type, unsigned int code, int value)
{
	if (rec_count < rec_max)
		rec_log[rec_count++] = {h->handler->name, type, code, value, jiffies};
}

// The local handle pointer is not kept: a case that needs the handle takes it from the handler's
// h_list.
int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *id)
{
	struct input_handle *h;
	return ktest_input_attach(handler, dev, &h);
}

void rec_disconnect(struct input_handle *h)
{
	rec_disconnects++;
	ktest_input_detach(h);
}

// Only the suite's own devices: vendor 0x7e57.
const struct input_device_id rec_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_VENDOR, .vendor = 0x7e57},
	{},
};

// Returns a fresh zeroed handler by value. The cases copy it into static storage before
// registering, because the core links the registered object itself into its lists and its address
// must not change.
struct input_handler make_handler(const char *name)
{
	struct input_handler h = {};
	h.event = rec_event_fn;
	h.connect = rec_connect;
	h.disconnect = rec_disconnect;
	h.name = name;
	h.id_table = rec_ids;
	return h;
}

// The vendor matches rec_ids, so the suite's handlers connect to it. The device comes back
// unregistered, which lets a case set its repeat rates first.
struct input_dev *make_keyboard(struct ktest *t)
{
	struct input_dev *dev = input_allocate_device();
	KEXPECT(t, dev);
	if (!dev)
		return nullptr;
	dev->name = "ktest keyboard";
	dev->id = {BUS_HOST, 0x7e57, 1, 1};
	input_set_capability(dev, EV_KEY, 30);
	input_set_capability(dev, EV_KEY, 48);
	input_set_capability(dev, EV_REL, REL_X);
	__set_bit(EV_REP, dev->evbit);
	return dev;
}

// Called between steps, so that the counts that follow cover only what happens after it.
void reset_log()
{
	rec_count = 0;
	rec_disconnects = 0;
}

// Counts exact matches of all four fields; the order and the time of the events do not matter
// here.
int count_of(const char *who, unsigned int type, unsigned int code, int value)
{
	int n = 0;
	for (int i = 0; i < rec_count; i++)
		if (!strcmp(rec_log[i].who, who) && rec_log[i].type == type && rec_log[i].code == code &&
		    rec_log[i].value == value)
			n++;
	return n;
}

void grab_sends_events_to_the_grabber_alone(struct ktest *t)
{
	static struct input_handler a, b;
	a = make_handler("kt_a");
	b = make_handler("kt_b");
	KEXPECT_EQ(t, input_register_handler(&a), 0);
	KEXPECT_EQ(t, input_register_handler(&b), 0);
	struct input_dev *dev = make_keyboard(t);
	if (!dev)
		return;
	ktest_capture_start();
	KEXPECT_EQ(t, input_register_device(dev), 0);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "input: ktest keyboard as /class/input/input");
	reset_log();
	input_report_rel(dev, REL_X, 3);
	input_sync(dev);
	// Two events, the motion and its report, times two handlers.
	KEXPECT_EQ(t, rec_count, 4);
	// Each handler holds one handle, as a case has one matching device, so the first entry is the
	// one for dev.
	struct input_handle *ha = list_first_entry(&a.h_list, struct input_handle, h_node);
	struct input_handle *hb = list_first_entry(&b.h_list, struct input_handle, h_node);
	KEXPECT_EQ(t, input_grab_device(ha), 0);
	KEXPECT_EQ(t, input_grab_device(hb), -EBUSY);
	reset_log();
	input_report_rel(dev, REL_X, 3);
	input_sync(dev);
	KEXPECT_EQ(t, count_of("kt_a", EV_REL, REL_X, 3), 1);
	KEXPECT_EQ(t, count_of("kt_b", EV_REL, REL_X, 3), 0);
	input_release_device(ha);
	reset_log();
	input_report_rel(dev, REL_X, 3);
	KEXPECT_EQ(t, count_of("kt_b", EV_REL, REL_X, 3), 1);
	input_unregister_device(dev);
	// One disconnect per handler; the log was reset after the grab ended, so both are counted from
	// zero.
	KEXPECT_EQ(t, rec_disconnects, 2);
	input_unregister_handler(&b);
	input_unregister_handler(&a);
}

void keys_repeat_after_the_delay_and_stop_at_release(struct ktest *t)
{
	static struct input_handler a;
	a = make_handler("kt_rep");
	KEXPECT_EQ(t, input_register_handler(&a), 0);
	struct input_dev *dev = make_keyboard(t);
	if (!dev)
		return;
	KEXPECT_EQ(t, input_register_device(dev), 0);
	reset_log();
	// Read before the press, so the time measured to the first repeat cannot come out shorter than
	// the real one.
	const unsigned long pressed = jiffies;
	input_report_key(dev, 30, 1);
	input_sync(dev);
	msleep(400);
	input_report_key(dev, 30, 0);
	input_sync(dev);
	const int repeats = count_of("kt_rep", EV_KEY, 30, 2);
	// 250 ms, then every 33 ms: four by 400 ms; an emulated machine may
	// fire late, never early.
	KEXPECT(t, repeats >= 1 && repeats <= 5);
	for (int i = 0; i < rec_count; i++)
		if (rec_log[i].value == 2) {
			// An unsigned difference stays right even if jiffies wraps between the press and the
			// repeat. Only the first repeat is measured, as later ones are further away still.
			KEXPECT(t, rec_log[i].at - pressed >= msecs_to_jiffies(250));
			break;
		}
	// Three periods of 33 ms fit into this wait, so a timer that survived the release would raise
	// the count.
	msleep(100);
	KEXPECT_EQ(t, count_of("kt_rep", EV_KEY, 30, 2), repeats);
	input_unregister_device(dev);
	input_unregister_handler(&a);
}

void unregistering_releases_keys_down_then_disconnects(struct ktest *t)
{
	static struct input_handler a;
	a = make_handler("kt_un");
	KEXPECT_EQ(t, input_register_handler(&a), 0);
	struct input_dev *dev = make_keyboard(t);
	if (!dev)
		return;
	dev->rep[REP_DELAY] = 1000; // the driver's own rates: no core repeat
	KEXPECT_EQ(t, input_register_device(dev), 0);
	input_report_key(dev, 30, 1);
	input_report_key(dev, 48, 1);
	input_sync(dev);
	// Drops the two presses and their report, leaving only what unregistration itself sends.
	reset_log();
	input_unregister_device(dev);
	// Two releases and one closing report. That report has the value 1, while the key events have
	// 0.
	KEXPECT_EQ(t, rec_count, 3);
	KEXPECT_EQ(t, count_of("kt_un", EV_KEY, 30, 0), 1);
	KEXPECT_EQ(t, count_of("kt_un", EV_KEY, 48, 0), 1);
	KEXPECT_EQ(t, count_of("kt_un", EV_SYN, SYN_REPORT, 1), 1);
	KEXPECT_EQ(t, rec_disconnects, 1);
	input_unregister_handler(&a);
}

} // namespace

KTEST_SUITE(input, "input", KTEST_LATE,
	    {"grab_sends_events_to_the_grabber_alone", grab_sends_events_to_the_grabber_alone},
	    {"keys_repeat_after_the_delay_and_stop_at_release", keys_repeat_after_the_delay_and_stop_at_release},
	    {"unregistering_releases_keys_down_then_disconnects", unregistering_releases_keys_down_then_disconnects});
