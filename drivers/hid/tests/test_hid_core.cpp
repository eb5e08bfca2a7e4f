// Report intake and output over the boot keyboard, the wheel mouse and
// small crafted descriptors: bytes in, the usage events each consumer gets
// out; short, empty and unknown reports; values at the sign boundaries.
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <quarn/hid.h>
#include <quarn/vmalloc.h>
#include "host_shims.h"

// The tests below match debug lines in host_log, so the debug level is nonzero for the whole
// program.
int hid_debug = 1;

// Backed by the C heap, so a block from vmalloc has to go back through vfree, which hands it to
// free.
extern "C" void *vmalloc(unsigned long size) { return malloc(size); }
extern "C" void vfree(const void *p) { free(const_cast<void *>(p)); }

namespace {

using bytes = std::vector<u8>;

// The defaulted comparison lets EXPECT_EQ check whole vectors, so a wrong order fails a test just
// as a wrong value does.
struct event {
	u32 usage;
	s32 value;
	bool operator==(const event &) const = default;
};

// These are globals because the hooks and C functions that fill them are given no pointer to the
// running test. device::clear() empties them.
std::vector<event> input_events, hiddev_events;
std::vector<hid_report *> input_ends, hiddev_reports;
std::vector<bytes> hidraw_reports;

void hiddev_event(hid_device *, hid_field *, hid_usage_entry *u, s32 v) { hiddev_events.push_back({u->usage, v}); }
void hiddev_report(hid_device *, hid_report *r) { hiddev_reports.push_back(r); }

} // namespace

extern "C" {
void hidinput_usage_event(hid_device *, hid_field *, hid_usage_entry *u, s32 v) { input_events.push_back({u->usage, v}); }
void hidinput_report_event(hid_device *, hid_report *r) { input_ends.push_back(r); }
// Copies the bytes, since feed() passes a local buffer that is gone once it returns.
void hidraw_report_event(hid_device *, const u8 *b, u32 n) { hidraw_reports.emplace_back(b, b + n); }
// The dump functions stay silent so that host_log holds just the core's own lines; the mouse test
// compares the whole log.
void hid_dump_input(hid_usage_entry *, s32) {}
void hid_dump_field(hid_field *, int) {}
}

namespace {

// As the tests use it, the input report has eight bytes: modifier bits in the first and six key
// slots from the third on. The output report holds five one-bit values.
const bytes keyboard = {
	0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
	0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
	0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
	0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};

const bytes mouse = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
	0x81, 0x06, 0xc0, 0xc0,
};

// Input reports 1 and 2, one byte each.
const bytes numbered = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x15, 0x00, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01,
	0x85, 0x01, 0x09, 0x30, 0x81, 0x02, 0x85, 0x02, 0x09, 0x31, 0x81, 0x02, 0xc0,
};

// Output: two 4-bit values from -8, then one 32-bit value over the whole range.
const bytes signed_output = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x15, 0xf8, 0x25, 0x07, 0x75, 0x04, 0x95, 0x02, 0x09, 0x30,
	0x09, 0x31, 0x91, 0x02, 0x17, 0x00, 0x00, 0x00, 0x80, 0x27, 0xff, 0xff, 0xff, 0x7f, 0x75, 0x20,
	0x95, 0x01, 0x09, 0x38, 0x91, 0x02, 0xc0,
};

// Owns one parsed device from construction to destruction. The claimed flags choose which
// consumers get its reports, though the hiddev hooks are installed either way.
struct device {
	hid_device *hid;
	device(const bytes &d, u32 claimed)
	{
		hid = hid_parse_report(d.data(), static_cast<unsigned>(d.size()));
		EXPECT_NE(hid, nullptr);
		hid->claimed = claimed;
		hid->hiddev_event_hook = hiddev_event;
		hid->hiddev_report_hook = hiddev_report;
		// Drops whatever parsing logged, so a test sees only what its own calls produce.
		clear();
	}
	~device() { hid_free_device(hid); }
	static void clear()
	{
		host_log.clear();
		input_events.clear();
		hiddev_events.clear();
		input_ends.clear();
		hiddev_reports.clear();
		hidraw_reports.clear();
	}
	// The report padded to room for its whole length, as a transport's buffer is.
	int feed(bytes b, int interrupt = 1)
	{
		clear();
		// The length is taken before padding: the core is told the true size while the buffer has
		// room for 64 bytes.
		u32 size = static_cast<u32>(b.size());
		// The 0xee filler makes a write past the report's length visible afterwards.
		b.resize(64, 0xee);
		int r = hid_input_report(hid, HID_INPUT_REPORT, b.data(), size, interrupt);
		// Kept because the core zero-fills a short report in place, and the keyboard test inspects
		// the result.
		last = b;
		return r;
	}
	bytes last;
};

// Modifiers start at 0x700e0 and give an event for each report, changed or not. Dropping them
// leaves the events of the key array.
std::vector<event> keys_only(const std::vector<event> &all)
{
	std::vector<event> keys;
	for (const event &e : all)
		if (e.usage < 0x700e0)
			keys.push_back(e);
	return keys;
}

TEST(HidCore, KeyboardArrayReleasesAndPressesOnlyWhatChanged)
{
	device k(keyboard, HID_CLAIMED_INPUT | HID_CLAIMED_HIDDEV);
	hid_field *slots = k.hid->report_tables[HID_INPUT_REPORT].by_id[0]->fields[1];
	// The steps share one device and depend on their order, as each report is compared with the
	// values left by the one before. Going from key 4 to key 5 gives the release of 0x70004, then
	// the press of 0x70005.
	struct step {
		bytes report;
		std::vector<event> keys;
		std::vector<s32> stored;
	} steps[] = {
		// slot 0's usage is 0: the empty slots give nothing
		{{0, 0, 4, 0, 0, 0, 0, 0}, {{0x70004, 1}}, {4, 0, 0, 0, 0, 0}},
		{{0, 0, 5, 0, 0, 0, 0, 0}, {{0x70004, 0}, {0x70005, 1}}, {5, 0, 0, 0, 0, 0}},
		// a phantom state: the field is skipped and keeps its values
		{{0, 0, 1, 1, 1, 1, 1, 1}, {}, {5, 0, 0, 0, 0, 0}},
		{{0, 0, 5, 6, 0, 0, 0, 0}, {{0x70006, 1}}, {5, 6, 0, 0, 0, 0}},
		{{0, 0, 6, 5, 0, 0, 0, 0}, {}, {6, 5, 0, 0, 0, 0}},
		// three bytes of eight: the rest is taken as zero
		{{0, 0, 5}, {{0x70006, 0}}, {5, 0, 0, 0, 0, 0}},
		{{0, 0, 0, 0, 0, 0, 0, 0}, {{0x70005, 0}}, {0, 0, 0, 0, 0, 0}},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(testing::PrintToString(s.report));
		EXPECT_EQ(k.feed(s.report), 0);
		EXPECT_EQ(keys_only(input_events), s.keys);
		EXPECT_EQ(keys_only(hiddev_events), s.keys);
		// The stored slots are checked as well as the events: swapping 5 and 6 gives no event but
		// must still update them, and a phantom report must leave them alone.
		EXPECT_EQ(std::vector<s32>(slots->values, slots->values + 6), s.stored);
		// The end of the report is announced once even when no key changed.
		EXPECT_EQ(input_ends.size(), 1u);
		EXPECT_EQ(hiddev_reports.size(), 1u);
		EXPECT_TRUE(hidraw_reports.empty());
		bool short_report = s.report.size() < 8;
		// Comparing the search result with the flag works both ways: the message must appear for
		// the short report and be absent for the full ones.
		EXPECT_EQ(host_log.find("<7>hid-core: report 0 is too short, (3 < 8)\n") != std::string::npos,
			  short_report) << host_log;
		if (short_report) { // zeros written up to the report's length, no further
			EXPECT_EQ(bytes(k.last.begin(), k.last.begin() + 9), (bytes{0, 0, 5, 0, 0, 0, 0, 0, 0xee}));
		}
	}
}

TEST(HidCore, KeyboardModifiersAreVariables)
{
	// 0x22 has bits 1 and 5 set, so usages 0x700e1 and 0x700e5 carry 1 and the other six carry 0.
	// Unlike array keys, variables are reported even when unchanged.
	device k(keyboard, HID_CLAIMED_INPUT);
	EXPECT_EQ(k.feed({0x22, 0, 0, 0, 0, 0, 0, 0}), 0);
	std::vector<event> expected;
	for (u32 i = 0; i < 8; i++)
		expected.push_back({0x700e0 + i, i == 1 || i == 5});
	EXPECT_EQ(input_events, expected);
	// The hook is installed, but without the hiddev claim it must not be called.
	EXPECT_TRUE(hiddev_events.empty());
}

TEST(HidCore, MouseValuesAtTheSignBoundaries)
{
	device m(mouse, HID_CLAIMED_INPUT | HID_CLAIMED_HIDDEV | HID_CLAIMED_HIDRAW);
	// Each axis is a signed byte: 0x80 is -128, 0x7f is 127 and 0xff is -1. In 0xfe the low three
	// bits are 0, 1, 1, so buttons 2 and 3 are down.
	struct {
		bytes report;
		std::vector<event> events;
	} cases[] = {
		{{0x01, 0x80, 0x7f, 0xff}, {{0x90001, 1}, {0x90002, 0}, {0x90003, 0}, {0x10030, -128}, {0x10031, 127}, {0x10038, -1}}},
		// the padding bits above the buttons are not read
		{{0xfe, 0x7f, 0x80, 0x00}, {{0x90001, 0}, {0x90002, 1}, {0x90003, 1}, {0x10030, 127}, {0x10031, -128}, {0x10038, 0}}},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(m.feed(c.report), 0);
		EXPECT_EQ(input_events, c.events);
		EXPECT_EQ(hiddev_events, c.events);
		// Raw readers get the four bytes that were reported, without the padding feed() added.
		EXPECT_EQ(hidraw_reports, std::vector<bytes>{c.report});
	}
	// fetched through the control pipe: hiddev sees only the whole report
	EXPECT_EQ(m.feed({0x01, 0, 0, 0}, 0), 0);
	// Three buttons and three axes still reach the input side when the interrupt flag is 0.
	EXPECT_EQ(input_events.size(), 6u);
	EXPECT_TRUE(hiddev_events.empty());
	EXPECT_EQ(hiddev_reports.size(), 1u);
	EXPECT_EQ(host_log, "<7>hid-core: report (size 4) (unnumbered)\n"
			    "<7>hid-core: report 0 (size 4) =  01 00 00 00\n");
}

TEST(HidCore, RefusedReportsChangeNothing)
{
	device n(numbered, HID_CLAIMED_INPUT | HID_CLAIMED_HIDRAW);
	// The first byte is the report id and 9 is the value. This accepted report leaves a 9 stored,
	// which the check after the loop expects to find unchanged.
	EXPECT_EQ(n.feed({2, 9}), 0);
	EXPECT_EQ(input_events, (std::vector<event>{{0x10031, 9}}));
	// The raw copy keeps the id byte, which the field value does not include.
	EXPECT_EQ(hidraw_reports, std::vector<bytes>{(bytes{2, 9})});

	struct {
		bytes report;
		const char *message;
	} cases[] = {
		{{7, 1}, "<7>hid-core: undefined report_id 7 received\n"},
		{{0, 1}, "<7>hid-core: undefined report_id 0 received\n"},
		{{}, "<7>hid-core: empty report\n"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(n.feed(c.report), -1);
		EXPECT_NE(host_log.find(c.message), std::string::npos) << host_log;
		EXPECT_TRUE(input_events.empty());
		EXPECT_TRUE(input_ends.empty());
		EXPECT_TRUE(hidraw_reports.empty());
	}
	EXPECT_EQ(n.hid->report_tables[HID_INPUT_REPORT].by_id[2]->fields[0]->values[0], 9);
	u8 b = 1;
	// A null device gives -19, which is -ENODEV, unlike the -1 of a refused report.
	EXPECT_EQ(hid_input_report(nullptr, HID_INPUT_REPORT, &b, 1, 1), -19);
}

TEST(HidCore, SignedOutputValuesAreCheckedAndPacked)
{
	device d(signed_output, 0);
	hid_report *out = d.hid->report_tables[HID_OUTPUT_REPORT].by_id[0];
	ASSERT_NE(out, nullptr);
	hid_field *narrow = out->fields[0], *wide = out->fields[1];
	// Rows run in order on the same fields. The refused ones come first, and the last value
	// accepted for each slot (-8, 7 and -5) is what gets packed below.
	struct {
		hid_field *field;
		unsigned index;
		s32 value;
		int result;
		const char *message;
	} cases[] = {
		{narrow, 0, -9, -1, "<7>hid-core: value -9 is out of range\n"},
		{narrow, 1, 8, -1, "<7>hid-core: value 8 is out of range\n"},
		{narrow, 2, 0, -1, "<7>hid-core: offset (2) exceeds report_count (2)\n"},
		{wide, 1, 0, -1, "<7>hid-core: offset (1) exceeds report_count (1)\n"},
		{narrow, 0, -8, 0, ""},
		{narrow, 1, 7, 0, ""},
		{wide, 0, INT_MIN, 0, ""},
		{wide, 0, INT_MAX, 0, ""},
		{wide, 0, -5, 0, ""},
	};
	for (const auto &c : cases) {
		host_log.clear();
		EXPECT_EQ(hid_set_field(c.field, c.index, c.value), c.result) << c.value;
		EXPECT_EQ(host_log, c.message);
	}
	// The 0xaa filler would show up in a byte that was not fully written. The fields take 4 + 4 +
	// 32 bits, exactly five bytes.
	bytes buf(5, 0xaa);
	hid_output_report(out, buf.data());
	// -8 is 0x8 in the low nibble and 7 is the high one, giving 0x78; -5 is 0xfffffffb, lowest
	// byte first.
	EXPECT_EQ(buf, (bytes{0x78, 0xfb, 0xff, 0xff, 0xff}));
}

TEST(HidCore, OutputKeepsBitsPastItsFieldsButClearsTheLastByteAbove)
{
	device k(keyboard, 0);
	hid_report *leds = k.hid->report_tables[HID_OUTPUT_REPORT].by_id[0];
	for (unsigned i = 0; i < 5; i++)
		EXPECT_EQ(hid_set_field(leds->fields[0], i, i % 2 == 0), 0);
	bytes buf = {0xff, 0xff};
	hid_output_report(leds, buf.data());
	// Values 0, 2 and 4 are on: 1 + 4 + 16 = 0x15. The three bits above them were set and are now
	// zero, while the second byte lies outside the report and keeps 0xff.
	EXPECT_EQ(buf, (bytes{0x15, 0xff}));

	// a numbered report leads with its id
	device n(numbered, 0);
	// The new report has no fields, so its output is the id byte alone.
	hid_report *r = hid_register_report(n.hid, HID_OUTPUT_REPORT, 3);
	ASSERT_NE(r, nullptr);
	bytes one = {0};
	hid_output_report(r, one.data());
	EXPECT_EQ(one, bytes{3});
}

TEST(HidCore, SignExtensionAndSaturation)
{
	// The top bit of the n-bit value is the sign: 0x400000 in 23 bits is 4194304 - 8388608 =
	// -4194304.
	struct {
		u32 raw, n;
		s32 value;
	} extend[] = {
		{0xf, 4, -1}, {0x8, 4, -8}, {0x7, 4, 7}, {0x1, 1, -1}, {0x80, 8, -128}, {0x7f, 8, 127},
		{0x8000, 16, -32768}, {0x7fff, 16, 32767}, {0xfffffffb, 32, -5}, {0x80000000, 32, INT_MIN},
		{0x400000, 23, -4194304},
	};
	for (const auto &c : extend)
		EXPECT_EQ(hid_sign_extend(c.raw, c.n), c.value) << c.raw << "/" << c.n;
	// Values outside the n-bit range stick to its nearest end. Four bits hold -8 to 7, so -9
	// becomes 0x8; one bit holds only -1 and 0, so 1 becomes 0.
	struct {
		s32 value;
		u32 n, bits;
	} clamp[] = {
		{-8, 4, 0x8}, {-9, 4, 0x8}, {7, 4, 0x7}, {8, 4, 0x7}, {-1, 4, 0xf}, {-5, 32, 0xfffffffb},
		{INT_MIN, 32, 0x80000000}, {INT_MIN, 8, 0x80}, {INT_MAX, 8, 0x7f}, {-1, 1, 1}, {1, 1, 0},
	};
	for (const auto &c : clamp)
		EXPECT_EQ(hid_clamp_signed(c.value, c.n), c.bits) << c.value << "/" << c.n;
}

TEST(HidCore, BitsSpanningFiveBytesStayInsideTheBuffer)
{
	// exactly five bytes on the heap: a wider read past the end would be caught
	auto *b = static_cast<u8 *>(malloc(5));
	// Bits 7 to 38 are set and their neighbours are clear, so 32 bits read from offset 7 touch all
	// five bytes and come out as all ones.
	const u8 init[5] = {0x80, 0xff, 0xff, 0xff, 0x7f};
	for (int i = 0; i < 5; i++)
		b[i] = init[i];
	EXPECT_EQ(hid_extract_bits(b, 7, 32), 0xffffffffu);
	EXPECT_EQ(hid_extract_bits(b, 39, 1), 0u);
	EXPECT_EQ(hid_extract_bits(b, 36, 4), 0x7u);
	hid_insert_bits(b, 7, 32, 0x12345678);
	EXPECT_EQ(hid_extract_bits(b, 7, 32), 0x12345678u);
	// Bits 0 to 6 and bit 39 border the inserted value and must keep their zeros.
	EXPECT_EQ(b[0] & 0x7f, 0);
	EXPECT_EQ(b[4] & 0x80, 0);
	// Value 2 at offset 3 sets bit 4 only, so the first byte reads 0x10.
	hid_insert_bits(b, 3, 2, 2);
	EXPECT_EQ(hid_extract_bits(b, 0, 8), 0x10u);
	free(b);

	host_log.clear();
	u8 one = 0;
	// 16 needs five bits. The call warns, and the four bits that fit are all zero.
	hid_insert_bits(&one, 0, 4, 16);
	EXPECT_EQ(one, 0);
	EXPECT_EQ(host_log.find("<4>HID: implement() called with too large value 16! (swapper)\n"), 0u) << host_log;
	EXPECT_NE(host_log.find("WARNING: at "), std::string::npos);
}

} // namespace
