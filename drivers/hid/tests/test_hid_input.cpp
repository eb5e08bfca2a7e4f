// The input mapping over QEMU's keyboard, mouse and tablet descriptors
// (as their devices answer GET_DESCRIPTOR 0x22) and small crafted ones:
// the capabilities each input device gets, and the input events that
// reports become. The input core is a fake that records devices and events.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

#include <quarn/bitops.h>
#include <quarn/hid.h>
#include <quarn/input.h>
#include <quarn/vmalloc.h>
#include "host_shims.h"

// The debug tests change this level and set it back to 1, because later tests in the same program
// read it too.
int hid_debug = 1;
// The fn key test switches this between reports on a connected device, so the mapping must read it
// for each key, not once at connect.
int hid_pb_fnmode = 1;

extern "C" void *vmalloc(unsigned long size) { return malloc(size); }
extern "C" void vfree(const void *p) { free(const_cast<void *>(p)); }

namespace {

using bytes = std::vector<u8>;

struct event {
	unsigned int type, code;
	int value;
	bool operator==(const event &) const = default;
};

// Filled by the fake input core below. registered lists the devices now registered, and a nonzero
// register_result makes the next registration fail with that value.
std::vector<event> events;
std::vector<input_dev *> registered;
int register_result;

} // namespace

extern "C" {
void hidraw_report_event(hid_device *, const u8 *, u32) {}
// Zeroed memory matters: the tests compare complete capability bitmaps, so a bit may be set only
// by the mapping code.
struct input_dev *input_allocate_device(void) { return static_cast<input_dev *>(calloc(1, sizeof(input_dev))); }
void input_free_device(struct input_dev *dev) { free(dev); }
int input_register_device(struct input_dev *dev)
{
	// On failure the device is neither recorded nor freed, so it still belongs to the caller.
	if (register_result)
		return register_result;
	registered.push_back(dev);
	return 0;
}
// Unregistering also frees the device here, so pointers to it are dead afterwards and
// input_free_device must not follow.
void input_unregister_device(struct input_dev *dev)
{
	std::erase(registered, dev);
	free(dev);
}
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	// Records each event, with no filtering of unchanged values, so the expected lists include
	// keys that stayed up.
	events.push_back({type, code, value});
	// Keeps dev->key at the last reported state, as the real input core does. The bound stops a
	// large code from writing past the bitmap.
	if (type == EV_KEY && code <= KEY_MAX) {
		if (value)
			set_bit(code, dev->key);
		else
			clear_bit(code, dev->key);
	}
}
}

namespace {

// QEMU's usb-kbd, usb-mouse and usb-tablet.
const bytes qemu_keyboard = {
	0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
	0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
	0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
	0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};
const bytes qemu_mouse = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x05,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
	0x81, 0x06, 0xc0, 0xc0,
};
// As the tests feed it, a report has six bytes: buttons, X and Y as 16-bit values with the low
// byte first, then the wheel.
const bytes qemu_tablet = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x7f, 0x35, 0x00, 0x46, 0xff, 0x7f,
	0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x35, 0x00,
	0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0,
};

// A consumer control with two VolumeUp keys, then a relative volume of -5..5 in 32 bits.
const bytes consumer = {
	0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02, 0x09, 0xe9,
	0x09, 0xe9, 0x81, 0x02, 0x95, 0x06, 0x81, 0x01, 0x15, 0xfb, 0x25, 0x05, 0x75, 0x20, 0x95, 0x01,
	0x09, 0xe0, 0x81, 0x06, 0xc0,
};

// A joystick: two buttons both usage 1, a hat switch 0..7 in 4 bits, 4 bits of padding.
const bytes joystick = {
	0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0x05, 0x09, 0x09, 0x01, 0x09, 0x01, 0x15, 0x00, 0x25, 0x01,
	0x75, 0x01, 0x95, 0x02, 0x81, 0x02, 0x95, 0x06, 0x81, 0x01, 0x05, 0x01, 0x09, 0x39, 0x15, 0x00,
	0x25, 0x07, 0x75, 0x04, 0x95, 0x01, 0x81, 0x42, 0x95, 0x01, 0x81, 0x01, 0xc0,
};

// A vendor collection only: nothing for the input side.
const bytes vendor_only = {
	0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x25, 0xff, 0x75, 0x08, 0x95, 0x02, 0x09,
	0x01, 0x81, 0x02, 0x09, 0x02, 0x91, 0x02, 0xc0,
};

// Parses a descriptor, connects the input side, and undoes both at the end of the scope. want is
// the result expected from hidinput_connect; for anything but 0, input stays null and the device
// gets no claim.
struct connected {
	hid_device *hid;
	input_dev *input = nullptr;
	connected(const bytes &d, u32 quirks = 0, int want = 0)
	{
		events.clear();
		// A second connected in the same test empties this list too. The first device is then no
		// longer listed, but its own unregistration still frees it.
		registered.clear();
		// Cleared before the connect and not after it, so the mapping lines stay in the log for
		// the test that reads them.
		host_log.clear();
		hid = hid_parse_report(d.data(), static_cast<unsigned>(d.size()));
		EXPECT_NE(hid, nullptr);
		// Quirks and ids have to be in place before hidinput_connect, which builds the mapping
		// from them.
		hid->quirks = quirks;
		hid->bus = BUS_USB;
		hid->vendor = 0x0627;
		hid->product = 0x0001;
		hid->version = 0x0111;
		EXPECT_EQ(hidinput_connect(hid), want);
		if (want == 0) {
			// Without this claim the reports would not reach the input side.
			hid->claimed = HID_CLAIMED_INPUT;
			EXPECT_EQ(registered.size(), 1u);
			input = registered.empty() ? nullptr : registered[0];
		}
	}
	~connected()
	{
		// The input side goes first because it hangs off hid->inputs, which must still exist. This
		// also runs for refused devices, so disconnecting with no inputs has to work.
		hidinput_disconnect(hid);
		EXPECT_TRUE(registered.empty());
		hid_free_device(hid);
	}
	std::vector<event> feed(bytes b)
	{
		events.clear();
		// Measured before padding, so the core sees the true report length.
		u32 size = static_cast<u32>(b.size());
		b.resize(64, 0);
		EXPECT_EQ(hid_input_report(hid, HID_INPUT_REPORT, b.data(), size, 1), 0);
		return events;
	}
};

// Lists the set bits up to and including max, so a comparison also catches capabilities that
// should not be there.
std::vector<unsigned int> bits_of(const unsigned long *map, unsigned int max)
{
	std::vector<unsigned int> set;
	for (unsigned int n = 0; n <= max; n++)
		if (test_bit(n, map))
			set.push_back(n);
	return set;
}

constexpr event syn = {EV_SYN, SYN_REPORT, 0};

// The eight modifier keys at 0, in the order of usages 0x700e0 to 0x700e7. They open the event
// list of a keyboard report in which no modifier is held.
std::vector<event> modifiers_up()
{
	std::vector<event> e;
	for (unsigned int key : {29, 42, 56, 125, 97, 54, 100, 126})
		e.push_back({EV_KEY, key, 0});
	return e;
}

TEST(HidInput, QemuKeyboardDeclaresItsKeysLedsAndScanCodes)
{
	connected k(qemu_keyboard);
	ASSERT_NE(k.input, nullptr);
	// A sample of the key codes, not the full set. The LED, event and misc bitmaps below are
	// compared exactly.
	for (unsigned int key : {29, 42, 56, 125, 97, 54, 100, 126, 30, 48, 2, 11, 28, 1, 57, 58, 59, 88, 69, 83, 86, 127,
				 240})
		EXPECT_TRUE(test_bit(key, k.input->keybit)) << key;
	EXPECT_EQ(bits_of(k.input->ledbit, LED_MAX), (std::vector<unsigned int>{0, 1, 2, 3, 4}));
	EXPECT_EQ(bits_of(k.input->evbit, EV_MAX),
		  (std::vector<unsigned int>{EV_KEY, EV_MSC, EV_LED, EV_REP}));
	EXPECT_EQ(bits_of(k.input->mscbit, MSC_MAX), std::vector<unsigned int>{4});
	EXPECT_EQ(k.input->id.bustype, BUS_USB);
	EXPECT_EQ(k.input->id.version, 0x0111);
	// What sendkey a sends: the modifiers' values (the input core drops
	// those that did not change), the scan code, the press, the report's end.
	std::vector<event> want = modifiers_up();
	// The scan code event carries the usage and comes just before the key it belongs to. Modifiers
	// that stay up get no scan code.
	want.insert(want.end(), {{EV_MSC, 4, 0x70004}, {EV_KEY, 30, 1}, syn});
	EXPECT_EQ(k.feed({0, 0, 4, 0, 0, 0, 0, 0}), want);
	want = modifiers_up();
	// A release carries the same scan code as the press, here with value 0 for key 30.
	want.insert(want.end(), {{EV_MSC, 4, 0x70004}, {EV_KEY, 30, 0}, syn});
	EXPECT_EQ(k.feed({0, 0, 0, 0, 0, 0, 0, 0}), want);
	// Left shift is a variable: unchanged modifiers still report their value.
	std::vector<event> shift = k.feed({0x02, 0, 0, 0, 0, 0, 0, 0});
	// Left control comes first and still reports 0, although only left shift changed.
	EXPECT_EQ(shift[0], (event{EV_KEY, 29, 0}));
	EXPECT_NE(std::find(shift.begin(), shift.end(), event{EV_MSC, 4, 0x700e1}), shift.end());
	EXPECT_NE(std::find(shift.begin(), shift.end(), event{EV_KEY, 42, 1}), shift.end());
}

TEST(HidInput, QemuKeyboardLedsAreFoundForOutput)
{
	connected k(qemu_keyboard);
	hid_field *field = nullptr;
	// 0 would be a valid answer as well, so only -1 means that nothing was found.
	EXPECT_EQ(hidinput_find_field(k.hid, EV_LED, 1, &field), 1);
	ASSERT_NE(field, nullptr);
	EXPECT_EQ(field->report->type, static_cast<u32>(HID_OUTPUT_REPORT));
	EXPECT_EQ(hidinput_find_field(k.hid, EV_LED, 5, &field), -1);
	// Key 30 is mapped, but on an input report, and the lookup covers output fields only.
	EXPECT_EQ(hidinput_find_field(k.hid, EV_KEY, 30, &field), -1);
}

TEST(HidInput, QemuMouseAndTabletMapButtonsAndAxes)
{
	connected m(qemu_mouse);
	EXPECT_EQ(bits_of(m.input->keybit, KEY_MAX), (std::vector<unsigned int>{272, 273, 274, 275, 276}));
	EXPECT_EQ(bits_of(m.input->relbit, REL_MAX), (std::vector<unsigned int>{0, 1, 8}));
	// 0x0a is 10 and 0xfb is -5 as signed bytes. Only the pressed button gets a scan code, while
	// buttons that stayed up and the unmoved wheel still report 0.
	EXPECT_EQ(m.feed({0x01, 0x0a, 0xfb, 0x00}),
		  (std::vector<event>{{EV_MSC, 4, 0x90001},
				      {EV_KEY, 272, 1},
				      {EV_KEY, 273, 0},
				      {EV_KEY, 274, 0},
				      {EV_KEY, 275, 0},
				      {EV_KEY, 276, 0},
				      {EV_REL, 0, 10},
				      {EV_REL, 1, -5},
				      {EV_REL, 8, 0},
				      syn}));

	connected t(qemu_tablet);
	EXPECT_EQ(bits_of(t.input->keybit, KEY_MAX), (std::vector<unsigned int>{272, 273, 274}));
	// X and Y are absolute on the tablet and relative on the mouse, but the wheel is relative on
	// both.
	EXPECT_EQ(bits_of(t.input->absbit, ABS_MAX), (std::vector<unsigned int>{0, 1}));
	EXPECT_EQ(bits_of(t.input->relbit, REL_MAX), std::vector<unsigned int>{8});
	EXPECT_EQ(t.input->absmin[0], 0);
	EXPECT_EQ(t.input->absmax[0], 0x7fff);
	EXPECT_EQ(t.input->absfuzz[0], 0); // not a joystick: no noise filter
	// The bytes 00 40 make 0x4000 for X, and ff 7f make 0x7fff for Y, the top of the range.
	std::vector<event> e = t.feed({0x00, 0x00, 0x40, 0xff, 0x7f, 0x00});
	EXPECT_NE(std::find(e.begin(), e.end(), event{EV_ABS, 0, 0x4000}), e.end());
	EXPECT_NE(std::find(e.begin(), e.end(), event{EV_ABS, 1, 0x7fff}), e.end());
}

TEST(HidInput, ClearingMappingsShareACodeOthersMoveOn)
{
	connected c(consumer);
	hid_field *keys = c.hid->report_tables[HID_INPUT_REPORT].by_id[0]->fields[0];
	// Both VolumeUp usages keep code 115; neither is pushed on to the next free code.
	EXPECT_EQ(keys->usages[0].code, 115);
	EXPECT_EQ(keys->usages[1].code, 115);

	connected j(joystick);
	hid_field *buttons = j.hid->report_tables[HID_INPUT_REPORT].by_id[0]->fields[0];
	// Both buttons have usage 1. The first takes 288, and the second finds it taken and moves on
	// to 289.
	EXPECT_EQ(buttons->usages[0].code, 288);
	EXPECT_EQ(buttons->usages[1].code, 289);
	EXPECT_EQ(j.input->absfuzz[16], 0);
	// The hat declares 0 to 7, but its two axes, 16 and 17, each run from -1 to 1.
	EXPECT_EQ(j.input->absmin[16], -1);
	EXPECT_EQ(j.input->absmax[17], 1);
}

TEST(HidInput, HatDirectionsBecomeTwoAxes)
{
	connected j(joystick);
	// Directions go clockwise in eighths from 0 at the top, with x growing to the right and y
	// downwards: 3 is down and right, so (1, 1). Values outside 0 to 7, such as 8 and 15, mean
	// centred.
	struct {
		u8 hat;
		int x, y;
	} cases[] = {{0, 0, -1}, {2, 1, 0}, {3, 1, 1}, {6, -1, 0}, {7, -1, -1}, {8, 0, 0}, {15, 0, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.hat);
		std::vector<event> e = j.feed({0x00, c.hat});
		EXPECT_NE(std::find(e.begin(), e.end(), event{EV_ABS, 16, c.x}), e.end());
		EXPECT_NE(std::find(e.begin(), e.end(), event{EV_ABS, 17, c.y}), e.end());
	}
}

// One volume step is a press and a release, each closed by its own sync, so n steps arrive as n
// separate key strokes.
std::vector<event> volume_pairs(unsigned int key, int n)
{
	std::vector<event> e;
	for (int i = 0; i < n; i++)
		e.insert(e.end(), {{EV_KEY, key, 1}, syn, {EV_KEY, key, 0}, syn});
	return e;
}

TEST(HidInput, RelativeVolumeStepsAreBoundedByTheFieldsRange)
{
	connected c(consumer);
	// The descriptor has no VolumeDown key; 114 has to be declared for the negative steps of the
	// relative volume.
	EXPECT_TRUE(test_bit(114, c.input->keybit));
	// The sign picks the key and the size gives the number of strokes: -3 is three of 114. The
	// field's range is -5 to 5, so the extreme 32-bit values stop at five strokes instead of
	// billions.
	struct {
		s32 value;
		unsigned int key;
		int pairs;
	} cases[] = {{-3, 114, 3}, {2, 115, 2}, {0x7fffffff, 115, 5}, {INT32_MIN, 114, 5}};
	for (const auto &v : cases) {
		SCOPED_TRACE(v.value);
		u32 raw = static_cast<u32>(v.value);
		// Splits the value into four bytes, lowest first, behind the byte with the two key bits.
		std::vector<event> e = c.feed({0x00, static_cast<u8>(raw), static_cast<u8>(raw >> 8),
					       static_cast<u8>(raw >> 16), static_cast<u8>(raw >> 24)});
		// The two VolumeUp keys share code 115 and both report 0 before the volume field is
		// handled.
		std::vector<event> want = {{EV_KEY, 115, 0}, {EV_KEY, 115, 0}};
		std::vector<event> steps = volume_pairs(v.key, v.pairs);
		want.insert(want.end(), steps.begin(), steps.end());
		want.push_back(syn);
		EXPECT_EQ(e, want);
	}
}

TEST(HidInput, KeycodesAreReadAndRemapped)
{
	connected k(qemu_keyboard);
	int code = 0;
	EXPECT_EQ(k.input->getkeycode(k.input, 0x70004, &code), 0);
	EXPECT_EQ(code, 30);
	// The scan code is the full usage. A button usage is not on this keyboard, so the answer is
	// -22, which is -EINVAL.
	EXPECT_EQ(k.input->getkeycode(k.input, 0x90001, &code), -22);
	// The usage exists here, so it is the new code, 512, that is refused. The next call has a
	// valid code but a usage the keyboard lacks.
	EXPECT_EQ(k.input->setkeycode(k.input, 0x70004, 512), -22);
	EXPECT_EQ(k.input->setkeycode(k.input, 0x000c00e9, 48), -22);
	// 0x31 and 0x32 both give BackSlash: moving one keeps the code declared.
	EXPECT_EQ(k.input->setkeycode(k.input, 0x70031, 48), 0);
	EXPECT_TRUE(test_bit(43, k.input->keybit));
	EXPECT_EQ(k.input->getkeycode(k.input, 0x70031, &code), 0);
	EXPECT_EQ(code, 48);
	EXPECT_EQ(k.input->setkeycode(k.input, 0x70032, 48), 0);
	// With the second usage moved as well, nothing gives 43 any more and its capability bit goes
	// away.
	EXPECT_FALSE(test_bit(43, k.input->keybit));
	// Index 9 follows eight modifiers (0 to 7) and the scan code (8).
	EXPECT_EQ(k.feed({0, 0, 0x32, 0, 0, 0, 0, 0})[9], (event{EV_KEY, 48, 1}));
}

TEST(HidInput, DevicesTheInputSideRefuses)
{
	{
		connected v(vendor_only, 0, -1);
		EXPECT_TRUE(registered.empty());
	}
	{
		// The same keyboard connects without the quirk, so the quirk alone causes the refusal.
		connected k(qemu_keyboard, HIDQ_NO_INPUT, -1);
		EXPECT_TRUE(registered.empty());
	}
	{
		// Forced, a vendor device still maps nothing: its page is
		// ignored, and its output field is no LED.
		connected v(vendor_only, HIDQ_FORCE_INPUT);
		// Connecting succeeds and a device is registered, but it has no axes, and the usages keep
		// type 0, meaning unmapped.
		EXPECT_EQ(bits_of(v.input->absbit, ABS_MAX), std::vector<unsigned int>{});
		EXPECT_EQ(v.hid->report_tables[HID_INPUT_REPORT].by_id[0]->fields[0]->usages[0].type, 0);
		EXPECT_EQ(v.hid->report_tables[HID_OUTPUT_REPORT].by_id[0]->fields[0]->usages[0].type, 0);
	}
	{
		// The fake fails with -12, yet hidinput_connect is expected to answer -1 for this failure
		// too.
		register_result = -12;
		connected k(qemu_keyboard, 0, -1);
		// Reset at once, since the global would make registration fail in later tests.
		register_result = 0;
		// A list head that points to itself is empty, so the failed attempt left no half-made
		// input behind for the disconnect.
		EXPECT_TRUE(k.hid->inputs.next == &k.hid->inputs);
	}
}

TEST(HidInput, KeepDuplicatesLetsTwoButtonsShareACode)
{
	connected j(joystick, HIDQ_KEEP_DUPLICATES);
	hid_field *buttons = j.hid->report_tables[HID_INPUT_REPORT].by_id[0]->fields[0];
	// Without the quirk the second button would move to 289.
	EXPECT_EQ(buttons->usages[0].code, 288);
	EXPECT_EQ(buttons->usages[1].code, 288);
}

TEST(HidInput, DebugLinesNameEachUsageAndItsEvent)
{
	connected m(qemu_mouse);
	// Each constructor clears the log first, so these searches see the lines of the latest device
	// only. The same X usage becomes Relative or Absolute depending on the device's field.
	EXPECT_NE(host_log.find("Mapping: Button.0001 ---> Key.LeftBtn\n"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("Mapping: GenericDesktop.X ---> Relative.X\n"), std::string::npos);
	connected t(qemu_tablet);
	EXPECT_NE(host_log.find("Mapping: GenericDesktop.X ---> Absolute.X\n"), std::string::npos);
	connected k(qemu_keyboard);
	EXPECT_NE(host_log.find("Mapping: Keyboard.0000 ---> IGNORED\n"), std::string::npos);
	EXPECT_NE(host_log.find("Mapping: LED.NumLock ---> LED.NumLock\n"), std::string::npos);
}

} // namespace

namespace {

// QEMU's keyboard with an fn key (page 0xff, usage 3) in a ninth byte.
bytes fn_keyboard()
{
	bytes d = qemu_keyboard;
	// Removes the byte that closes the collection, so the fn key lands inside it; the inserted
	// bytes end with a new one. Seven bits of padding fill up the ninth byte.
	d.pop_back();
	d.insert(d.end(), {0x05, 0xff, 0x09, 0x03, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02,
			   0x75, 0x07, 0x95, 0x01, 0x81, 0x01, 0xc0});
	return d;
}

// QEMU's mouse with seven buttons.
bytes seven_button_mouse()
{
	// The offsets below belong to the exact bytes of qemu_mouse and must follow if that table
	// changes. Seven button bits and one of padding still make one byte, so the axes stay where
	// they were.
	bytes d = qemu_mouse;
	d[15] = 0x07; // Usage Maximum
	d[21] = 0x07; // Report Count of the buttons
	d[29] = 0x01; // one bit of padding
	return d;
}

// A consumer control holding usage 0xff00ff05 in one byte.
const bytes favorite = {
	0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x06, 0x00, 0xff, 0x0a, 0x05, 0xff, 0x15, 0x00, 0x26, 0xff,
	0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0,
};

bool has(const std::vector<event> &e, event want) { return std::find(e.begin(), e.end(), want) != e.end(); }

std::vector<event> keys_of(const std::vector<event> &all)
{
	std::vector<event> keys;
	// Leaves out scan codes, syncs, the fn key (464) and the modifiers. modifiers_up() serves as a
	// list of codes here: the lookup puts 0 for the value, so a pressed modifier is dropped too.
	for (const event &e : all)
		if (e.type == EV_KEY && e.code != 464 && !has(modifiers_up(), {EV_KEY, e.code, 0}))
			keys.push_back(e);
	return keys;
}

// The key goes into the first array slot and fn into the ninth byte.
bytes key_report(u8 key, u8 fn) { return {0, 0, key, 0, 0, 0, 0, 0, fn}; }

TEST(HidInputQuirks, FnKeysFollowTheFnMode)
{
	hid_pb_fnmode = 1;
	connected k(fn_keyboard(), HIDQ_APPLE_FN);
	// Set after the connect, so it can only affect how later reports are translated, not the
	// mapping built at connect.
	k.hid->product = 0x0221;
	EXPECT_TRUE(test_bit(113, k.input->keybit));
	EXPECT_TRUE(test_bit(464, k.input->keybit));
	// F10 alone is Mute; its release after fn went down is still Mute.
	EXPECT_EQ(keys_of(k.feed(key_report(0x43, 0))), (std::vector<event>{{EV_KEY, 113, 1}}));
	EXPECT_TRUE(has(k.feed(key_report(0x43, 1)), {EV_KEY, 464, 1}));
	// The release must use the code that was pressed. Translating it afresh with fn down would
	// release 68 and leave 113 stuck.
	EXPECT_EQ(keys_of(k.feed(key_report(0, 1))), (std::vector<event>{{EV_KEY, 113, 0}}));
	// With fn held F10 is F10; Backspace becomes Delete.
	EXPECT_EQ(keys_of(k.feed(key_report(0x43, 1))), (std::vector<event>{{EV_KEY, 68, 1}}));
	// Backspace takes over F10's slot within one report, so the release of 68 comes before the
	// press of 111.
	EXPECT_EQ(keys_of(k.feed(key_report(0x2a, 1))), (std::vector<event>{{EV_KEY, 68, 0}, {EV_KEY, 111, 1}}));
	EXPECT_EQ(keys_of(k.feed(key_report(0, 0))), (std::vector<event>{{EV_KEY, 111, 0}}));
	// Mode 2: F10 alone stays F10.
	hid_pb_fnmode = 2;
	EXPECT_EQ(keys_of(k.feed(key_report(0x43, 0))), (std::vector<event>{{EV_KEY, 68, 1}}));
	EXPECT_EQ(keys_of(k.feed(key_report(0, 0))), (std::vector<event>{{EV_KEY, 68, 0}}));
	// Mode 0: nothing is translated, not even with fn held.
	hid_pb_fnmode = 0;
	EXPECT_EQ(keys_of(k.feed(key_report(0x2a, 1))), (std::vector<event>{{EV_KEY, 14, 1}}));
	// Restores the default for the tests that run after this one.
	hid_pb_fnmode = 1;
}

TEST(HidInputQuirks, NumlockEmulationTurnsLettersIntoTheKeypad)
{
	connected k(fn_keyboard(), HIDQ_APPLE_FN | HIDQ_NUMLOCK_EMULATION);
	k.hid->product = 0x0221;
	// The fake core does not track LEDs, so the test sets the NumLock state by hand; bit 0 is
	// NumLock.
	set_bit(0, k.input->led);
	EXPECT_EQ(keys_of(k.feed(key_report(0x0d, 0))), (std::vector<event>{{EV_KEY, 79, 1}}));
	clear_bit(0, k.input->led);
	// The release follows the press even with NumLock now off.
	EXPECT_EQ(keys_of(k.feed(key_report(0, 0))), (std::vector<event>{{EV_KEY, 79, 0}}));
	set_bit(0, k.input->led);
	// While NumLock is on, a letter with no place on the keypad gives no key event at all. On the
	// plain keyboard this usage is key 30.
	EXPECT_EQ(keys_of(k.feed(key_report(0x04, 0))), std::vector<event>{});
}

TEST(HidInputQuirks, WheelButtonMakesTheWheelHorizontal)
{
	connected m(seven_button_mouse(), HIDQ_WHEEL_BUTTON_7);
	EXPECT_TRUE(test_bit(REL_HWHEEL, m.input->relbit));
	// The seventh button would be 272 + 6 = 278. It only steers the wheel, so it is not offered as
	// a key.
	EXPECT_FALSE(test_bit(278, m.input->keybit));
	// 0x40 is bit 6, the seventh button, and the last byte is one wheel step. The button comes
	// earlier in the report, so it already affects the wheel in that same report.
	std::vector<event> e = m.feed({0x40, 0, 0, 1});
	EXPECT_FALSE(has(e, {EV_KEY, 278, 1}));
	EXPECT_TRUE(has(e, {EV_REL, REL_HWHEEL, 1}));
	EXPECT_FALSE(has(e, {EV_REL, REL_WHEEL, 1}));
	// With the button up again, the same step goes to the vertical wheel.
	e = m.feed({0x00, 0, 0, 1});
	EXPECT_TRUE(has(e, {EV_REL, REL_WHEEL, 1}));
}

TEST(HidInputQuirks, FavoriteKeysBecomeF14ToF18)
{
	connected f(favorite, HIDQ_FAVORITE_KEYS);
	f.hid->vendor = 0x045e;
	f.hid->product = 0x00db;
	// The constructor connected with other ids. Connecting again lets the mapping see the new
	// vendor and product.
	hidinput_disconnect(f.hid);
	ASSERT_EQ(hidinput_connect(f.hid), 0);
	// The disconnect freed the old input device, so the pointer has to be fetched again.
	f.input = registered[0];
	for (unsigned int key = 184; key <= 188; key++)
		EXPECT_TRUE(test_bit(key, f.input->keybit));
	EXPECT_TRUE(has(f.feed({0x04}), {EV_KEY, 186, 1}));
	// The value 0 names no key, so the release depends on remembering that 186 was the one
	// pressed.
	EXPECT_TRUE(has(f.feed({0x00}), {EV_KEY, 186, 0}));
}

// Takes a plain function pointer, so only lambdas without captures can be passed. That is why the
// one below builds its own usage entry instead of using slot.
std::string printed(void (*print)())
{
	host_log.clear();
	print();
	return host_log;
}

TEST(HidDebug, UsagesAndEventsByName)
{
	// Numbers stand in for missing names: an unknown page prints in hex as ff00, and an unnamed
	// usage prints as four digits after the page name.
	struct {
		u32 usage;
		const char *text;
	} usages[] = {{0x00010030, "GenericDesktop.X"},
		      {0x00090001, "Button.0001"},
		      {0xff000001, "ff00.0001"},
		      {0x000f0021, "PhysicalInterfaceDevice.Set_Effect_Report"},
		      {0x00010000, "GenericDesktop.0000"}};
	for (const auto &u : usages) {
		host_log.clear();
		hid_resolv_usage(u.usage);
		EXPECT_EQ(host_log, u.text);
	}
	// A type or code without a name prints as a question mark, including values as large as type
	// 40 and code 600.
	struct {
		u8 type;
		u16 code;
		const char *text;
	} codes[] = {{1, 30, "Key.A"}, {3, 23, "Absolute.Hat 3Y"}, {2, 12, "Relative.?"}, {5, 0, "?.?"},
		     {40, 0, "?.?"}, {1, 600, "Key.?"}};
	for (const auto &c : codes) {
		host_log.clear();
		hid_resolv_event(c.type, c.code);
		EXPECT_EQ(host_log, c.text);
	}
	hid_debug = 0;
	EXPECT_EQ(printed([] { hid_resolv_usage(0x00010030); }), "");
	hid_usage_entry slot = {0x00010030, 0, 0, 0, 0, 0, 0};
	hid_debug = 1;
	EXPECT_EQ(printed([] {
			  hid_usage_entry s = {0x00010030, 0, 0, 0, 0, 0, 0};
			  hid_dump_input(&s, 10);
		  }),
		  "");
	// Dumping input values needs level 2; level 1, tried just above, prints nothing.
	hid_debug = 2;
	hid_dump_input(&slot, 10);
	EXPECT_NE(host_log.find("hid-debug: input GenericDesktop.X = 10\n"), std::string::npos);
	hid_debug = 1;
}

TEST(HidDebug, FieldDumpsNameUnitsAndFlags)
{
	// The lowest digit picks the system and each higher digit is a signed exponent. In 0xe121, 1
	// is SI Linear, 2 the length, 1 the mass and 0xe, or 14 - 16 = -2, the time. An exponent of 1
	// is not printed, and system 5 is invalid.
	struct {
		u32 unit;
		const char *text;
	} units[] = {{0x0000e121, "Unit(SI Linear : Centimeter^2*Gram*Seconds^-2)\n"},
		     {0x00000015, "Unit(Invalid)\n"},
		     {0x00001001, "Unit(SI Linear : Seconds)\n"}};
	// Parsed without connecting, as the dump needs only the report tables and no input device.
	hid_device *hid = hid_parse_report(qemu_mouse.data(), static_cast<unsigned>(qemu_mouse.size()));
	ASSERT_NE(hid, nullptr);
	hid_field *buttons = hid->report_tables[HID_INPUT_REPORT].by_id[0]->fields[0];
	for (const auto &u : units) {
		buttons->unit = u.unit;
		host_log.clear();
		hid_dump_field(buttons, 2);
		EXPECT_NE(host_log.find(u.text), std::string::npos) << host_log;
	}
	// Clears the last test unit, so the full dump describes the device as it was parsed.
	buttons->unit = 0;
	host_log.clear();
	hid_dump_device(hid);
	// Each line is searched for on its own, so their order in the dump is not checked.
	for (const char *line : {"  INPUT[INPUT]\n", "    Field(0)\n", "      Physical(GenericDesktop.Pointer)\n",
				 "      Usage(5)\n", "        Button.0001\n", "      Logical Maximum(1)\n",
				 "      Report Count(5)\n", "      Flags( Variable Absolute )\n",
				 "      Logical Minimum(-127)\n", "      Flags( Variable Relative )\n",
				 "      Report Offset(8)\n"})
		EXPECT_NE(host_log.find(line), std::string::npos) << line;
	// This descriptor gives no physical range, and the dump must leave it out rather than print
	// zeros.
	EXPECT_EQ(host_log.find("Physical Minimum"), std::string::npos);
	hid_free_device(hid);
}

} // namespace
