// QEMU's keyboard and mouse descriptors connected to the real input core
// without USB: reports fed through intake reach a recording handler, and
// unregistering releases the keys still down.
#include <quarn/errno.h>
#include <quarn/hid.h>
#include <quarn/input.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <asm/processor.h>
#include "../../input/tests/ktest_input_handle.h"

namespace {

// Registers an input handler that logs each event, builds devices from two fixed descriptors, and
// feeds them raw reports to see which events come out. The log, its count and the disconnect count
// are shared by the test and the benchmark, so each clears the counts it relies on before using
// them. The handler has to be registered before reports are sent, or nothing is recorded. Two
// sampling functions time a parse and a mouse report with rdtsc.
struct rec_event {
	unsigned int type, code;
	int value;
};

constexpr int rec_max = 128;
DEFINE_IRQ_SPINLOCK(rec_lock);
rec_event rec_log[rec_max];
int rec_count, rec_disconnects;

void rec_event_fn(struct input_handle *, unsigned int type, unsigned int code, int value)
{
	spin_lock_guard<irq_mode::irqs_off> g(rec_lock);
	// Events beyond the first 128 are dropped without a sign, so a longer run must reset rec_count
	// as it goes.
	if (rec_count < rec_max)
		rec_log[rec_count++] = {type, code, value};
}

int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	// Binds only to devices with the vendor id that connect() sets, so the machine's real input
	// devices stay out of the log.
	if (dev->id.vendor != 0x7e58)
		return -ENODEV;
	struct input_handle *h;
	return ktest_input_attach(handler, dev, &h);
}

void rec_disconnect(struct input_handle *h)
{
	rec_disconnects++;
	ktest_input_detach(h);
}

// The empty second entry ends the table. The non-zero driver_info keeps the first entry from
// looking empty as well.
const struct input_device_id rec_ids[] = {{.flags = 0, .driver_info = 1}, {}};

struct input_handler rec_handler = {
	.event = rec_event_fn,
	.connect = rec_connect,
	.disconnect = rec_disconnect,
	.name = "ktest_hid",
	.id_table = rec_ids,
};

const u8 qemu_keyboard[] = {
	0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
	0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
	0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
	0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};
const u8 qemu_mouse[] = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x05,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
	0x81, 0x06, 0xc0, 0xc0,
};

// Parses a descriptor and attaches the result to the input core. Returns null if the parse fails;
// otherwise the caller owns the device and must disconnect it before freeing it.
struct hid_device *connect(struct ktest *t, const u8 *desc, unsigned int size, const char *name)
{
	struct hid_device *hid = hid_parse_report(desc, size);
	KEXPECT(t, hid);
	if (!hid)
		return nullptr;
	hid->bus = BUS_HOST;
	// Must be set before hidinput_connect, because rec_connect tests it while the input device is
	// being registered.
	hid->vendor = 0x7e58;
	hid->product = 1;
	strlcpy(hid->name, name, sizeof(hid->name));
	KEXPECT_EQ(t, hidinput_connect(hid), 0);
	hid->claimed = HID_CLAIMED_INPUT;
	return hid;
}

// Counts exact matches of type, code and value, taking the lock because the handler may be writing
// to the log.
int count_of(unsigned int type, unsigned int code, int value)
{
	spin_lock_guard<irq_mode::save> g(rec_lock);
	int n = 0;
	for (int i = 0; i < rec_count; i++)
		n += rec_log[i].type == type && rec_log[i].code == code && rec_log[i].value == value;
	return n;
}

void reports_become_events_and_unregistering_releases_keys(struct ktest *t)
{
	rec_count = rec_disconnects = 0;
	KEXPECT_EQ(t, input_register_handler(&rec_handler), 0);
	struct hid_device *kbd = connect(t, qemu_keyboard, sizeof(qemu_keyboard), "ktest hid keyboard");
	struct hid_device *mouse = connect(t, qemu_mouse, sizeof(qemu_mouse), "ktest hid mouse");
	if (!kbd || !mouse)
		return;
	u8 press[8] = {0, 0, 4, 0, 0, 0, 0, 0}, release[8] = {};
	u8 buf[16] = {};
	memcpy(buf, press, 8);
	KEXPECT_EQ(t, hid_input_report(kbd, HID_INPUT_REPORT, buf, 8, 1), 0);
	// The scan value is the full usage, page 7 in the high half and the 4 from the report in the
	// low half: 0x70004. The same usage arrives as key code 30.
	KEXPECT_EQ(t, count_of(EV_MSC, 4, 0x70004), 1);
	KEXPECT_EQ(t, count_of(EV_KEY, 30, 1), 1);
	KEXPECT(t, count_of(EV_SYN, SYN_REPORT, 0) >= 1);
	// The zero report no longer lists usage 4, and that absence is what has to give the key-up
	// event.
	memcpy(buf, release, 8);
	KEXPECT_EQ(t, hid_input_report(kbd, HID_INPUT_REPORT, buf, 8, 1), 0);
	KEXPECT_EQ(t, count_of(EV_KEY, 30, 0), 1);
	// Bit 0 of the first byte is the left button. The movement bytes are signed: 0x0a is 10, and
	// 0xfb is 251 - 256 = -5.
	u8 move[4] = {0x01, 0x0a, 0xfb, 0x00};
	memcpy(buf, move, 4);
	KEXPECT_EQ(t, hid_input_report(mouse, HID_INPUT_REPORT, buf, 4, 1), 0);
	KEXPECT_EQ(t, count_of(EV_KEY, BTN_LEFT, 1), 1);
	KEXPECT_EQ(t, count_of(EV_REL, REL_X, 10), 1);
	KEXPECT_EQ(t, count_of(EV_REL, REL_Y, -5), 1);
	// The button is still down when the mouse goes: the core releases it.
	hidinput_disconnect(mouse);
	mouse->claimed = 0;
	KEXPECT_EQ(t, count_of(EV_KEY, BTN_LEFT, 0), 1);
	// One and not two, because the keyboard is still connected here.
	KEXPECT_EQ(t, rec_disconnects, 1);
	// A report after the unregistration finds no binding and does nothing.
	KEXPECT_EQ(t, hid_input_report(mouse, HID_INPUT_REPORT, buf, 4, 1), 0);
	// Claimed again although its input side is gone: the report must still return 0 and add no
	// event, so the count of X moves below stays at 1.
	mouse->claimed = HID_CLAIMED_INPUT;
	KEXPECT_EQ(t, hid_input_report(mouse, HID_INPUT_REPORT, buf, 4, 1), 0);
	KEXPECT_EQ(t, count_of(EV_REL, REL_X, 10), 1);
	// The devices are detached first, then the handler goes, and the device memory is freed last,
	// when nothing refers to it.
	hidinput_disconnect(kbd);
	input_unregister_handler(&rec_handler);
	hid_free_device(kbd);
	hid_free_device(mouse);
}

} // namespace

KTEST_SUITE(hid, "hid", KTEST_LATE,
	    {"reports become events and unregistering releases keys", reports_become_events_and_unregistering_releases_keys});

// A parse of QEMU's keyboard descriptor, and one mouse report from intake
// to the recording handler's event (kernel/tests/ktest_bench.cpp).
extern "C" int hid_parse_keyboard_samples(struct ktest *t, u64 *samples, int runs)
{
	int n = 0;
	for (; n < runs; n++) {
		u64 t0 = rdtsc();
		struct hid_device *hid = hid_parse_report(qemu_keyboard, sizeof(qemu_keyboard));
		// The sample is taken before the check and the free, so only the parse is timed. The
		// return value counts complete samples; a refused parse is not included.
		samples[n] = rdtsc() - t0;
		if (!hid) {
			ktest_fail(t, __FILE__, __LINE__, "keyboard descriptor refused");
			break;
		}
		hid_free_device(hid);
	}
	return n;
}

// Times hid_input_report alone, with the recording handler's own work included. Returns the number
// of good samples, which is 0 if the handler or the mouse could not be set up.
extern "C" int hid_mouse_report_samples(struct ktest *t, u64 *samples, int runs)
{
	if (input_register_handler(&rec_handler)) {
		ktest_fail(t, __FILE__, __LINE__, "handler not registered");
		return 0;
	}
	struct hid_device *mouse = connect(t, qemu_mouse, sizeof(qemu_mouse), "ktest hid bench mouse");
	int n = 0;
	for (; mouse && n < runs; n++) {
		// Moves that alternate, so that every report changes the axes.
		u8 buf[16] = {static_cast<u8>(n & 1), static_cast<u8>(n & 1 ? 3 : 0xfd), 1, 0};
		// Emptied before each run, so the log never fills and the check below sees only this
		// report's events.
		rec_count = 0;
		u64 t0 = rdtsc();
		(void)hid_input_report(mouse, HID_INPUT_REPORT, buf, 4, 1);
		samples[n] = rdtsc() - t0;
		// A report that produced no sync event would give a meaninglessly fast time, so the run
		// stops and that sample is not counted.
		if (!count_of(EV_SYN, SYN_REPORT, 0)) {
			ktest_fail(t, __FILE__, __LINE__, "report %d gave no events", n);
			break;
		}
	}
	if (mouse) {
		hidinput_disconnect(mouse);
		hid_free_device(mouse);
	}
	input_unregister_handler(&rec_handler);
	return n;
}
