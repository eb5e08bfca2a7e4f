// USB HID devices of the machine as input devices: a recording handler
// opens every USB input device and waits for the keys and pointer moves
// the boot check sends through QEMU's monitor.
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/input.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include "../../../input/tests/ktest_input_handle.h"

namespace {

// One entry of the log. Array order is arrival order, so the tests compare indexes to prove that
// one event came before another. Both flags are settled at recording time; a device that is
// neither kind has both false, and a tablet's events count as "not keyboard" in index_of.
struct rec_event {
	bool keyboard;
	bool tablet;
	unsigned int type, code;
	int value;
};

constexpr int rec_max = 256;
// Guards rec_log and rec_count, which the event callback fills while the test searches them.
DEFINE_IRQ_SPINLOCK(rec_lock);
rec_event rec_log[rec_max];
int rec_count;
int keyboards, pointers, tablets;
struct input_handle *keyboard_handle;

bool is_keyboard(struct input_dev *dev) { return strstr(dev->name, "Keyboard") != nullptr; }
bool is_tablet(struct input_dev *dev) { return strstr(dev->name, "Tablet") != nullptr; }

void rec_event_fn(struct input_handle *h, unsigned int type, unsigned int code, int value)
{
	spin_lock_guard<irq_mode::irqs_off> g(rec_lock);
	// A full log drops new events instead of wrapping, so indexes already handed out stay valid.
	if (rec_count < rec_max)
		rec_log[rec_count++] = {is_keyboard(h->dev), is_tablet(h->dev), type, code, value};
}

int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *id)
{
	// The id table lets any input device through, so other buses are turned away here. The
	// counters below rise only after the attach succeeded: a test that sees a count knows the
	// handle is in place.
	if (dev->id.bustype != BUS_USB)
		return -ENODEV;
	struct input_handle *h;
	if (int err = ktest_input_attach(handler, dev, &h); err)
		return err;
	if (is_keyboard(dev)) {
		keyboards++;
		keyboard_handle = h;
	} else if (is_tablet(dev)) {
		tablets++;
	}
	else
		pointers++;
	return 0;
}

void rec_disconnect(struct input_handle *h)
{
	ktest_input_detach(h);
}

// With flags 0 no field has to match, so this entry fits any device; the nonzero driver_info sets
// it apart from the empty entry that ends the table.
const struct input_device_id rec_ids[] = {
	{.flags = 0, .driver_info = 1},
	{},
};

struct input_handler rec_handler = {
	.event = rec_event_fn,
	.connect = rec_connect,
	.disconnect = rec_disconnect,
	.name = "ktest_usbhid",
	.id_table = rec_ids,
};

// Gives the first match at or after from. Entries are not consumed, so an event that arrived
// before the call is found too.
int index_of(int from, bool keyboard, unsigned int type, unsigned int code, int value)
{
	spin_lock_guard<irq_mode::save> g(rec_lock);
	for (int i = from; i < rec_count; i++)
		if (rec_log[i].keyboard == keyboard && rec_log[i].type == type && rec_log[i].code == code &&
		    rec_log[i].value == value)
			return i;
	return -1;
}

// Polls for the event for up to 30 seconds: its index, or -1.
int wait_for(int from, bool keyboard, unsigned int type, unsigned int code, int value)
{
	for (int n = 0; n < 3000; n++) {
		int i = index_of(from, keyboard, type, code, value);
		if (i >= 0)
			return i;
		// The lock is free during the sleep, since index_of drops it on return.
		msleep(10);
	}
	return -1;
}

void keys_and_moves_arrive_as_input_events(struct ktest *t)
{
	KEXPECT_EQ(t, input_register_handler(&rec_handler), 0);
	for (int n = 0; n < 3000 && (!keyboards || !pointers); n++)
		msleep(10);
	KEXPECT(t, keyboards == 1 && pointers >= 1);
	// The request is printed only after the devices have connected; input sent earlier would miss
	// the log.
	printk(KERN_INFO "ktest: usbhid: send a key\n");
	// sendkey a: scan code first, then the press, the report's end, the release.
	int press = wait_for(0, true, EV_KEY, 30, 1);
	// Index 0 would be too early: the scan code has to sit directly before the press, for example
	// at 0 with the press at 1.
	KEXPECT(t, press > 0);
	KEXPECT_EQ(t, index_of(0, true, EV_MSC, 4, 0x00070004), press - 1);
	KEXPECT(t, index_of(press, true, EV_SYN, SYN_REPORT, 0) > press);
	KEXPECT(t, wait_for(press, true, EV_KEY, 30, 0) > press);
	printk(KERN_INFO "ktest: usbhid: move the mouse\n");
	int x = wait_for(0, false, EV_REL, REL_X, 10);
	KEXPECT(t, x >= 0);
	KEXPECT(t, index_of(x, false, EV_REL, REL_Y, -5) > x);
	printk(KERN_INFO "ktest: usbhid: press a button\n");
	int left = wait_for(0, false, EV_KEY, BTN_LEFT, 1);
	KEXPECT(t, left >= 0);
	KEXPECT(t, wait_for(left, false, EV_KEY, BTN_LEFT, 0) > left);
	// Caps lock's LED goes to the keyboard as its output report.
	printk(KERN_INFO "ktest: usbhid: caps lock on\n");
	// Stays null when no keyboard connected, and then the LED step is skipped.
	if (keyboard_handle)
		input_inject_event(keyboard_handle, EV_LED, 1, 1);
	msleep(100);
	input_unregister_handler(&rec_handler);
}

// Like index_of, but for tablet entries of type EV_ABS, so a mouse event cannot match.
int tablet_index_of(int from, unsigned int code, int value)
{
	spin_lock_guard<irq_mode::save> g(rec_lock);
	for (int i = from; i < rec_count; i++)
		if (rec_log[i].tablet && rec_log[i].type == EV_ABS && rec_log[i].code == code && rec_log[i].value == value)
			return i;
	return -1;
}

int tablet_wait_for(int from, unsigned int code, int value)
{
	for (int n = 0; n < 3000; n++) {
		int i = tablet_index_of(from, code, value);
		if (i >= 0)
			return i;
		msleep(10);
	}
	return -1;
}

// The tablet's absolute positions, sent as QMP absolute events.
void tablet_positions_arrive_as_absolute_events(struct ktest *t)
{
	KEXPECT_EQ(t, input_register_handler(&rec_handler), 0);
	for (int n = 0; n < 3000 && !tablets; n++)
		msleep(10);
	KEXPECT_EQ(t, tablets, 1);
	printk(KERN_INFO "ktest: usbhid: move the tablet\n");
	int x = tablet_wait_for(0, ABS_X, 0x4000);
	KEXPECT(t, x >= 0);
	// Searched from the start of the log, so either axis may come first.
	KEXPECT(t, tablet_wait_for(0, ABS_Y, 0x4000) >= 0);
	printk(KERN_INFO "ktest: usbhid: move it to the corner\n");
	// Searched from the first position's index, so that only events after the move to the middle
	// count.
	KEXPECT(t, tablet_wait_for(x, ABS_X, 0x7fff) > x);
	KEXPECT(t, tablet_wait_for(x, ABS_Y, 0) > x);
	input_unregister_handler(&rec_handler);
}

} // namespace

KTEST_SUITE_EXPLICIT(usbhid, "usbhid", KTEST_LATE,
		     {"keys and moves arrive as input events", keys_and_moves_arrive_as_input_events});
KTEST_SUITE_EXPLICIT(usbhid_tablet, "usbhid_tablet", KTEST_LATE,
		     {"tablet positions arrive as absolute events", tablet_positions_arrive_as_absolute_events});
