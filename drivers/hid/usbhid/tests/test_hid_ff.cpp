// The force-feedback drivers on crafted devices: what each set-up accepts
// and refuses, and the output values its play function packs for a
// combined effect. The memoryless layer and the transport's queue are
// fakes that record what the drivers hand them.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

#include <quarn/bitops.h>
#include <quarn/input.h>
#include <quarn/hid.h>
#include <quarn/input.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include "../usbhid.h"
#include "host_shims.h"

int hid_debug = 1;
int hid_pb_fnmode = 1;

namespace {

using bytes = std::vector<u8>;
using play_fn = int (*)(struct input_dev *, void *, struct ff_effect *);

// What a driver registered in one input_ff_create_memless call. The tests call play themselves, in
// the place of the memoryless layer.
struct memless {
	input_dev *dev;
	void *data;
	play_fn play;
};
std::vector<memless> memless_devices;
// Bytes are kept rather than report pointers, because a later play overwrites the values in the
// same report.
std::vector<bytes> sent; // each queued report as packed at queueing

} // namespace

extern "C" {
void *vmalloc(unsigned long size) { return malloc(size); }
void vfree(const void *p) { free(const_cast<void *>(p)); }
int input_ff_create_memless(struct input_dev *dev, void *data, play_fn play)
{
	// Nothing is copied or freed here: data stays the driver's allocation until the device
	// fixture's destructor frees it.
	memless_devices.push_back({dev, data, play});
	return 0;
}
// What report intake and the input mapping would call: unused here.
int pidff_attach(struct hid_device *) { return -19; }
void hidraw_report_event(struct hid_device *, const u8 *, u32) {}
struct input_dev *input_allocate_device(void) { return nullptr; }
void input_free_device(struct input_dev *) {}
int input_register_device(struct input_dev *) { return -12; }
void input_unregister_device(struct input_dev *) {}
void input_event(struct input_dev *, unsigned int, unsigned int, int) {}
void usbhid_queue_report(struct hid_device *, struct hid_report *report, unsigned char dir)
{
	EXPECT_EQ(dir, 0x00);
	// Bits are rounded up to whole bytes, with one more byte in front for a numbered report. Four
	// 8-bit values without an ID give (32 + 7) / 8 = 4 bytes.
	bytes b((report->size_bits + 7) / 8 + (report->id ? 1 : 0), 0);
	hid_output_report(report, b.data());
	sent.push_back(b);
}
}

namespace {

// Output report(s) of a joystick: fields given as (usage, count, min, max).
struct out_field {
	u16 usage;
	u8 count;
	s8 min;
	// Sent as a two-byte item because logical limits are signed: 255 in a single byte would read
	// as -1.
	s16 max;
};

// Builds the descriptor of one joystick. No report ID is given, so all fields share one output
// report and their order in the list is the byte order the tests expect.
bytes joystick_with(const std::vector<out_field> &fields)
{
	bytes d = {0x05, 0x01, 0x09, 0x04, 0xa1, 0x01};
	for (const out_field &f : fields) {
		d.insert(d.end(), {0x0a, static_cast<u8>(f.usage), static_cast<u8>(f.usage >> 8), 0x15,
				   static_cast<u8>(f.min), 0x26, static_cast<u8>(f.max), static_cast<u8>(f.max >> 8),
				   0x75, 0x08, 0x95, f.count, 0x91, 0x02});
	}
	d.push_back(0xc0);
	return d;
}

// A parsed HID device with its input bindings and emptied recordings. It does not attach a driver:
// each test calls the attach function itself and checks its result. The recordings are shared
// globals, so a new device wipes what an earlier one left.
struct device {
	hid_device *hid;
	std::vector<hid_input_binding *> bindings;
	device(const bytes &d, u16 vendor, u16 product, int inputs = 1)
	{
		memless_devices.clear();
		sent.clear();
		host_log.clear();
		hid = hid_parse_report(d.data(), static_cast<unsigned>(d.size()));
		EXPECT_NE(hid, nullptr);
		// The descriptor carries no IDs, so they are set by hand, before the attach. The Logitech
		// test shows why they matter: one descriptor gives rumble for one product and constant
		// force for another.
		hid->vendor = vendor;
		hid->product = product;
		for (int n = 0; n < inputs; n++) {
			// Zeroed memory matters: the tests check that some ffbit entries are still clear after
			// the attach.
			auto *b = static_cast<hid_input_binding *>(calloc(1, sizeof(hid_input_binding)));
			b->input = static_cast<input_dev *>(calloc(1, sizeof(input_dev)));
			b->input->id.vendor = vendor;
			b->input->id.product = product;
			input_set_drvdata(b->input, hid);
			list_add_tail(&b->link, &hid->inputs);
			bindings.push_back(b);
		}
	}
	~device()
	{
		// The fake layer only records the drivers' data, so it has to be released here.
		for (const memless &m : memless_devices)
			free(m.data);
		for (hid_input_binding *b : bindings) {
			free(b->input);
			free(b);
		}
		hid_free_device(hid);
	}
	// Plays one combined effect through the n-th memoryless device.
	bytes play(ff_effect effect, size_t n = 0)
	{
		// Drops the reports sent by the set-up, so the result comes from this play alone. It is
		// empty when the play function queued nothing.
		sent.clear();
		EXPECT_GT(memless_devices.size(), n);
		// EXPECT_GT does not end the function, so the index is tested again before it is used.
		if (memless_devices.size() <= n)
			return {};
		EXPECT_EQ(memless_devices[n].play(memless_devices[n].dev, memless_devices[n].data, &effect), 0);
		return sent.empty() ? bytes{} : sent.back();
	}
};

ff_effect rumble(u16 strong, u16 weak)
{
	ff_effect e = {};
	e.type = FF_RUMBLE;
	e.u.rumble = {strong, weak};
	return e;
}

// The memoryless layer hands combined constant forces over in the ramp fields, x as the start
// level and y as the end level; this builds the same form.
ff_effect constant(s16 x, s16 y)
{
	ff_effect e = {};
	e.type = FF_CONSTANT;
	e.u.ramp.start_level = x;
	e.u.ramp.end_level = y;
	return e;
}

TEST(HidFf, LogitechRumbleAndConstant)
{
	bytes d = joystick_with({{0x0030, 4, 0, 255}});
	{
		device pad(d, 0x046d, 0xc211);
		ASSERT_EQ(lgff_attach(pad.hid), 0);
		EXPECT_TRUE(test_bit(FF_RUMBLE, pad.bindings[0]->input->ffbit));
		EXPECT_FALSE(test_bit(FF_CONSTANT, pad.bindings[0]->input->ffbit));
		EXPECT_EQ(pad.play(rumble(0xffff, 0)), (bytes{0x42, 0x00, 0x00, 0xff}));
		// The weak motor is the third byte: 0x8000 * 0xff / 0xffff is 127.5, cut to 0x7f.
		EXPECT_EQ(pad.play(rumble(0, 0x8000)), (bytes{0x42, 0x00, 0x7f, 0x00}));
		ff_effect other = {};
		other.type = FF_PERIODIC;
		EXPECT_EQ(pad.play(other), bytes{}); // neither rumble nor constant: nothing sent
	}
	{
		device wheel(d, 0x046d, 0xc294);
		ASSERT_EQ(lgff_attach(wheel.hid), 0);
		EXPECT_TRUE(test_bit(FF_CONSTANT, wheel.bindings[0]->input->ffbit));
		EXPECT_FALSE(test_bit(FF_RUMBLE, wheel.bindings[0]->input->ffbit));
		// The expected bytes are the levels plus 127, held at 0 from below: -128 gives -1 and so
		// 0x00, 127 gives 254 or 0xfe.
		EXPECT_EQ(wheel.play(constant(-128, 127)), (bytes{0x51, 0x08, 0x00, 0xfe}));
	}
	{
		// Fewer than four values in the field: no force feedback.
		device short_field(joystick_with({{0x0030, 3, 0, 255}}), 0x046d, 0xc211);
		EXPECT_EQ(lgff_attach(short_field.hid), -1);
		EXPECT_TRUE(memless_devices.empty());
	}
}

TEST(HidFf, ThrustmasterScalesToTheFieldsRange)
{
	{
		device wheel(joystick_with({{0x00bb, 2, -127, 127}}), 0x044f, 0xb654);
		ASSERT_EQ(tmff_attach(wheel.hid), 0);
		EXPECT_TRUE(test_bit(FF_CONSTANT, wheel.bindings[0]->input->ffbit));
		// The levels -128..127 are spread over the field's -127..127. Level 0 gives 128 * 254 /
		// 255 = 127, less 127 is 0; level -128 gives the minimum, -127 or 0x81.
		EXPECT_EQ(wheel.play(constant(0, -128)), (bytes{0x00, 0x81}));
		EXPECT_EQ(wheel.play(constant(127, 127)), (bytes{0x7f, 0x7f}));
	}
	{
		device pad(joystick_with({{0x0030, 1, 0, 1}, {0x00bb, 2, 0, 255}}), 0x044f, 0xb300);
		ASSERT_EQ(tmff_attach(pad.hid), 0);
		EXPECT_NE(host_log.find("usbhid: ignoring unknown output usage 00010030\n"), std::string::npos);
		// The ignored field still takes the first byte and stays 0; the weak and strong values
		// follow it.
		EXPECT_EQ(pad.play(rumble(0, 0xffff)), (bytes{0x00, 0xff, 0x00}));
	}
	{
		device one(joystick_with({{0x00bb, 1, 0, 255}}), 0x044f, 0xb300);
		EXPECT_EQ(tmff_attach(one.hid), -19);
		EXPECT_NE(host_log.find("usbhid: ignoring FF field with report_count < 2\n"), std::string::npos);
		EXPECT_NE(host_log.find("usbhid: cant find FF field in output reports\n\n"), std::string::npos);
		EXPECT_TRUE(memless_devices.empty());
	}
}

TEST(HidFf, PantherLordPairsBindingsWithOutputReports)
{
	// Two bindings but a single output report: the first binding is served, then the second finds
	// no report and the attach fails.
	device pad(joystick_with({{0x0030, 4, 0, 255}}), 0x0810, 0x0001, 2);
	EXPECT_EQ(plff_attach(pad.hid), -19);
	EXPECT_NE(host_log.find("hid-plff: required output report is missing\n"), std::string::npos);
	// The first binding keeps its force feedback; its motors were switched off.
	ASSERT_EQ(memless_devices.size(), 1u);
	EXPECT_EQ(memless_devices[0].dev, pad.bindings[0]->input);
	// Has to be checked before play, which empties the list.
	EXPECT_EQ(sent.back(), (bytes{0, 0, 0, 0}));
	// Full scale is 0x7f here: 0x8000 * 0x7f / 0xffff is 63.5, cut to 0x3f.
	EXPECT_EQ(pad.play(rumble(0xffff, 0x8000)), (bytes{0x00, 0x00, 0x7f, 0x3f}));
}

TEST(HidFf, ZeroplusNeedsFourFields)
{
	{
		device three(joystick_with({{0x0030, 1, 0, 255}, {0x0031, 1, 0, 255}, {0x0032, 1, 0, 255}}), 0x0c12,
			     0x0005);
		EXPECT_EQ(zpff_attach(three.hid), -19);
		EXPECT_NE(host_log.find("hid-zpff: not enough fields in report\n"), std::string::npos);
	}
	// Four fields of one value each, in contrast to the other drivers' single field with several
	// values.
	device four(joystick_with({{0x0030, 1, 0, 255}, {0x0031, 1, 0, 255}, {0x0032, 1, 0, 255}, {0x0033, 1, 0, 255}}),
		    0x0c12, 0x0005);
	ASSERT_EQ(zpff_attach(four.hid), 0);
	EXPECT_EQ(sent.back(), (bytes{0x00, 0x02, 0x00, 0x00}));
	// The 0x02 written at the attach is still in the second byte; a play changes only the motor
	// bytes.
	EXPECT_EQ(four.play(rumble(0xffff, 0x8000)), (bytes{0x00, 0x02, 0x7f, 0x3f}));
}

} // namespace
