// The report-descriptor parser over a boot keyboard's and a wheel mouse's
// descriptors, over crafted ones at each limit, and over each way a
// descriptor is refused, with the debug message it gives and nothing left
// allocated afterwards.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

#include <quarn/hid.h>
#include <quarn/vmalloc.h>
#include "host_shims.h"

// Debug level that the code under test reads: at 1 its messages reach host_log, at 0 it writes
// none. Any test that lowers it has to set it back, since the tests after it compare log text.
int hid_debug = 1;

// Allocations left before one fails; negative: none fails.
static long allocations_to_failure = -1;
// Shared by both allocators below, so one countdown covers kmalloc and vmalloc calls in the order
// they are made.
static bool allocation_fails()
{
	// The post-decrement makes exactly one call fail. With 2, two calls succeed and take the
	// counter to 0, the third fails and leaves it at -1, and from then on the first test is false
	// and allocations succeed again.
	return allocations_to_failure >= 0 && allocations_to_failure-- == 0;
}

// Host replacement for the kernel allocator. It counts live blocks, so a test can compare the
// count before a parse with the count after the free.
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	if (allocation_fails())
		return nullptr;
	// A request for zero bytes still asks for one, because malloc(0) may return null on a host and
	// would then look like a failed allocation.
	void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
	if (p)
		host_kmalloc_live++;
	return p;
}

// Counted apart from the kmalloc blocks, so a failed leak check tells whether the parse state or a
// part of the device was left behind.
static long vmalloc_live;
extern "C" void *vmalloc(unsigned long size)
{
	if (allocation_fails())
		return nullptr;
	vmalloc_live++;
	return malloc(size);
}
extern "C" void vfree(const void *p)
{
	// Freeing null must not touch the counter, or a harmless call would hide one leaked block.
	if (!p)
		return;
	vmalloc_live--;
	free(const_cast<void *>(p));
}

namespace {

using bytes = std::vector<u8>;

// A parse with the leak check every case shares.
struct parsed {
	hid_device *hid = nullptr;
	long kmalloc_before = 0;
	explicit parsed(const bytes &d)
	{
		// Cleared before the parse so that a test can compare the whole log and not just search
		// it.
		host_log.clear();
		// Taken before the parse and compared as a baseline, so blocks that were live earlier do
		// not count as leaks.
		kmalloc_before = host_kmalloc_live;
		hid = hid_parse_report(d.data(), static_cast<unsigned>(d.size()));
	}
	~parsed()
	{
		// Runs for refused descriptors as well, when hid is null, so the checks below also cover
		// what a failed parse built before it gave up.
		hid_free_device(hid);
		EXPECT_EQ(host_kmalloc_live, kmalloc_before) << "leaked blocks";
		EXPECT_EQ(vmalloc_live, 0) << "parse state not freed";
	}
	// Dereferences hid, so a test must first have asserted that the parse succeeded. The result is
	// null when no item created a report of that type and id.
	hid_report *report(unsigned type, unsigned id) const { return hid->report_tables[type].by_id[id]; }
};

// The boot keyboard: modifiers, a reserved byte, LEDs out, six key slots.
const bytes keyboard = {
	0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
	0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
	0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
	0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};

// Three buttons, padding, then X, Y and the wheel as relative bytes.
const bytes mouse = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
	0x81, 0x06, 0xc0, 0xc0,
};

// Expected values in the order used by the brace lists below; the index, the report and its type
// are passed or derived separately.
struct field_shape {
	u32 first_usage, usage_count, flags, bit_offset, value_bits, value_count;
	s32 logical_minimum, logical_maximum;
	u32 application, physical;
};

// Returns void because ASSERT_NE leaves the function by a plain return. A null field is therefore
// reported once, and the calling test goes on with its next check.
void expect_field(const hid_field *f, const field_shape &s, u32 index, const hid_report *r)
{
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->usages[0].usage, s.first_usage);
	EXPECT_EQ(f->usage_count, s.usage_count);
	EXPECT_EQ(f->flags, s.flags);
	EXPECT_EQ(f->bit_offset, s.bit_offset);
	EXPECT_EQ(f->value_bits, s.value_bits);
	EXPECT_EQ(f->value_count, s.value_count);
	EXPECT_EQ(f->logical_minimum, s.logical_minimum);
	EXPECT_EQ(f->logical_maximum, s.logical_maximum);
	EXPECT_EQ(f->application, s.application);
	EXPECT_EQ(f->physical, s.physical);
	EXPECT_EQ(f->index, index);
	EXPECT_EQ(f->report, r);
	EXPECT_EQ(f->report_type, r->type);
}

TEST(HidParser, BootKeyboardGivesModifiersKeysAndLeds)
{
	parsed p(keyboard);
	ASSERT_NE(p.hid, nullptr) << host_log;
	EXPECT_EQ(p.hid->descriptor_size, keyboard.size());
	EXPECT_EQ(bytes(p.hid->descriptor, p.hid->descriptor + p.hid->descriptor_size), keyboard);
	EXPECT_EQ(p.hid->collection_count, 1u);
	EXPECT_EQ(p.hid->application_count, 1u);
	EXPECT_EQ(p.hid->collections[0].type, 1u);
	EXPECT_EQ(p.hid->collections[0].usage, 0x10006u);
	EXPECT_EQ(p.hid->report_tables[HID_INPUT_REPORT].numbered, 0u);

	hid_report *in = p.report(HID_INPUT_REPORT, 0);
	ASSERT_NE(in, nullptr);
	// 8 modifier bits, 8 reserved bits and 6 slots of 8 bits make 64. The reserved byte is
	// constant, so it adds bits but no field, which is why only two fields are expected.
	EXPECT_EQ(in->size_bits, 64u);
	ASSERT_EQ(in->field_count, 2u);
	// The last two values are the enclosing application usage and the physical one, which is 0
	// because this descriptor opens no physical collection.
	expect_field(in->fields[0], {0x700e0, 8, 0x2, 0, 1, 8, 0, 1, 0x10006, 0}, 0, in);
	for (u32 i = 0; i < 8; i++)
		EXPECT_EQ(in->fields[0]->usages[i].usage, 0x700e0 + i);
	// after Logical Minimum 0, a one-byte 0xff maximum is 255
	expect_field(in->fields[1], {0x70000, 256, 0x0, 16, 8, 6, 0, 255, 0x10006, 0}, 1, in);
	// Usages 0x00 to 0xff give 256 entries for only 6 values: an array field keeps every usage it
	// can report, not one per slot.
	EXPECT_EQ(in->fields[1]->usages[255].usage, 0x700ffu);
	// Values begin right behind the last usage, so both arrays lie in one block with the field and
	// are freed together.
	EXPECT_EQ(reinterpret_cast<u8 *>(in->fields[1]->values),
		  reinterpret_cast<u8 *>(in->fields[1]->usages + 256));

	hid_report *out = p.report(HID_OUTPUT_REPORT, 0);
	ASSERT_NE(out, nullptr);
	// Five LED bits and three constant bits fill one byte. The logical range 0 to 1 was set before
	// the modifiers and still holds here, since global items last until they are changed.
	EXPECT_EQ(out->size_bits, 8u);
	ASSERT_EQ(out->field_count, 1u);
	expect_field(out->fields[0], {0x80001, 5, 0x2, 0, 1, 5, 0, 1, 0x10006, 0}, 0, out);
	// A report exists only once a main item has named its type, so the feature table has neither
	// an id 0 entry nor a list member.
	EXPECT_EQ(p.report(HID_FEATURE_REPORT, 0), nullptr);
	EXPECT_TRUE(list_empty(&p.hid->report_tables[HID_FEATURE_REPORT].report_list));
	EXPECT_EQ(p.hid->report_tables[HID_INPUT_REPORT].report_list.next, &in->link);
}

TEST(HidParser, WheelMouseNestsPhysicalInApplication)
{
	parsed p(mouse);
	ASSERT_NE(p.hid, nullptr) << host_log;
	ASSERT_EQ(p.hid->collection_count, 2u);
	EXPECT_EQ(p.hid->collections[0].usage, 0x10002u);
	EXPECT_EQ(p.hid->collections[0].level, 0u);
	EXPECT_EQ(p.hid->collections[1].type, 0u);
	EXPECT_EQ(p.hid->collections[1].usage, 0x10001u);
	EXPECT_EQ(p.hid->collections[1].level, 1u);
	hid_report *in = p.report(HID_INPUT_REPORT, 0);
	ASSERT_NE(in, nullptr);
	// Three button bits and five padding bits fill the first byte, and X, Y and the wheel take 8
	// bits each: 8 + 24 = 32. This is also why the second field starts at bit 8.
	EXPECT_EQ(in->size_bits, 32u);
	ASSERT_EQ(in->field_count, 2u);
	expect_field(in->fields[0], {0x90001, 3, 0x2, 0, 1, 3, 0, 1, 0x10002, 0x10001}, 0, in);
	// a negative minimum makes the one-byte maximum signed
	expect_field(in->fields[1], {0x10030, 3, 0x6, 8, 8, 3, -127, 127, 0x10002, 0x10001}, 1, in);
	EXPECT_EQ(in->fields[1]->usages[1].usage, 0x10031u);
	EXPECT_EQ(in->fields[1]->usages[2].usage, 0x10038u);
	// Collection indexes count from 0, so 1 is the physical collection nested in the application.
	EXPECT_EQ(in->fields[1]->usages[2].collection_index, 1u);
}

// One Input field built from the items before it, as the first field of
// the unnumbered input report.
const hid_field *only_field(const parsed &p)
{
	// One null covers a refused parse, a missing report and a wrong field count, so the tests need
	// a single assertion and print the log to tell them apart.
	if (!p.hid || !p.report(HID_INPUT_REPORT, 0) || p.report(HID_INPUT_REPORT, 0)->field_count != 1)
		return nullptr;
	return p.report(HID_INPUT_REPORT, 0)->fields[0];
}

TEST(HidParser, SignedMaximumFollowsTheMinimum)
{
	// The same bytes 0x25 0xff gave 255 in the keyboard, where the minimum was 0. Here the minimum
	// is -1, so the maximum is read as signed and is -1 too. A range of a single value is
	// accepted.
	parsed p({0x15, 0xff, 0x25, 0xff, 0x75, 0x08, 0x95, 0x01, 0x09, 0x01, 0x81, 0x02});
	const hid_field *f = only_field(p);
	ASSERT_NE(f, nullptr) << host_log;
	EXPECT_EQ(f->logical_minimum, -1);
	EXPECT_EQ(f->logical_maximum, -1);
}

TEST(HidParser, OneUsageFillsEverySlotOfAnArray)
{
	// One usage for a count of 6: the last usage given is repeated until every value has one.
	parsed p({0x05, 0x07, 0x09, 0x04, 0x75, 0x08, 0x95, 0x06, 0x81, 0x00});
	const hid_field *f = only_field(p);
	ASSERT_NE(f, nullptr) << host_log;
	ASSERT_EQ(f->usage_count, 6u);
	for (u32 i = 0; i < 6; i++)
		EXPECT_EQ(f->usages[i].usage, 0x70004u) << i;
}

TEST(HidParser, FourByteUsageKeepsItsOwnPage)
{
	// The four data bytes 01 00 0c 00 are little endian and read 0x000c0001, page included. The
	// one-byte usage 0x30 after it still takes page 1 from the global item, giving 0x10030.
	parsed p({0x05, 0x01, 0x0b, 0x01, 0x00, 0x0c, 0x00, 0x09, 0x30, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02});
	const hid_field *f = only_field(p);
	ASSERT_NE(f, nullptr) << host_log;
	EXPECT_EQ(f->usages[0].usage, 0x000c0001u);
	EXPECT_EQ(f->usages[1].usage, 0x10030u);
}

TEST(HidParser, PaddingGrowsTheReportWithoutAField)
{
	// Constant input without a usage: the report has to be created and grow by 8 bits, or later
	// fields would be placed too early.
	parsed p({0x75, 0x08, 0x95, 0x01, 0x81, 0x01});
	ASSERT_NE(p.hid, nullptr) << host_log;
	ASSERT_NE(p.report(HID_INPUT_REPORT, 0), nullptr);
	EXPECT_EQ(p.report(HID_INPUT_REPORT, 0)->field_count, 0u);
	EXPECT_EQ(p.report(HID_INPUT_REPORT, 0)->size_bits, 8u);
}

TEST(HidParser, ReportIdNumbersTheTypeAndJoinsItsFields)
{
	// Two fields go to report 2 and one to report 3. Size and count are given once and carry over
	// the change of id, while each Input item needs a usage of its own.
	parsed p({0x85, 0x02, 0x75, 0x08, 0x95, 0x01, 0x09, 0x30, 0x81, 0x02, 0x09, 0x31, 0x81, 0x02,
		  0x85, 0x03, 0x09, 0x32, 0x81, 0x02});
	ASSERT_NE(p.hid, nullptr) << host_log;
	EXPECT_EQ(p.hid->report_tables[HID_INPUT_REPORT].numbered, 1u);
	EXPECT_EQ(p.hid->report_tables[HID_OUTPUT_REPORT].numbered, 0u);
	hid_report *r2 = p.report(HID_INPUT_REPORT, 2);
	ASSERT_NE(r2, nullptr);
	EXPECT_EQ(r2->id, 2u);
	ASSERT_EQ(r2->field_count, 2u);
	// Offsets start at 0 in each report and leave out the id byte: the second field of report 2 is
	// at bit 8, and the first of report 3 is at bit 0 again.
	EXPECT_EQ(r2->fields[1]->bit_offset, 8u);
	EXPECT_EQ(r2->size_bits, 16u);
	ASSERT_NE(p.report(HID_INPUT_REPORT, 3), nullptr);
	EXPECT_EQ(p.report(HID_INPUT_REPORT, 3)->fields[0]->bit_offset, 0u);
	EXPECT_EQ(p.report(HID_INPUT_REPORT, 0), nullptr);
}

TEST(HidParser, SecondDelimiterSetIsIgnored)
{
	// Usage 0x30 stands in the first delimited set and 0x31 in the second. Only the first set
	// counts, so the field has one usage.
	parsed p({0x05, 0x01, 0xa9, 0x01, 0x09, 0x30, 0xa9, 0x00, 0xa9, 0x01, 0x09, 0x31, 0xa9, 0x00,
		  0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
	const hid_field *f = only_field(p);
	ASSERT_NE(f, nullptr) << host_log;
	EXPECT_EQ(f->usage_count, 1u);
	EXPECT_EQ(f->usages[0].usage, 0x10030u);
	EXPECT_NE(host_log.find("<7>hid-core: alternative usage ignored\n"), std::string::npos) << host_log;
}

TEST(HidParser, SixtyFifthFieldIsDroppedButTakesItsBits)
{
	bytes d = {0x75, 0x08, 0x95, 0x01};
	// Each round adds a one-byte field with usage i + 1, so field n must carry usage n + 1 and the
	// one dropped is usage 65.
	for (int i = 0; i < 65; i++)
		d.insert(d.end(), {0x09, static_cast<u8>(i + 1), 0x81, 0x02});
	parsed p(d);
	ASSERT_NE(p.hid, nullptr) << host_log;
	hid_report *r = p.report(HID_INPUT_REPORT, 0);
	EXPECT_EQ(r->field_count, 64u);
	// 65 * 8 = 520 bits although only 64 fields exist: the dropped field still takes its place, as
	// the device sends those bits anyway.
	EXPECT_EQ(r->size_bits, 65u * 8);
	EXPECT_EQ(r->fields[63]->usages[0].usage, 64u);
	EXPECT_NE(host_log.find("<7>hid-core: too many fields in report\n"), std::string::npos) << host_log;
}

TEST(HidParser, CollectionArrayDoublesPastSixteen)
{
	bytes d;
	// Each collection is closed at once, so the depth stays at one and only the number of
	// collections grows. At the 17th the capacity goes from 16 to 32.
	for (int i = 0; i < 20; i++)
		d.insert(d.end(), {0x09, static_cast<u8>(i), 0xa1, 0x02, 0xc0});
	parsed p(d);
	ASSERT_NE(p.hid, nullptr) << host_log;
	EXPECT_EQ(p.hid->collection_count, 20u);
	EXPECT_EQ(p.hid->collection_capacity, 32u);
	EXPECT_EQ(p.hid->collections[19].usage, 19u);
	EXPECT_EQ(p.hid->collections[19].type, 2u);
	EXPECT_EQ(p.hid->application_count, 0u);
}

TEST(HidParser, UnknownMainLocalAndReservedItemsAreSkipped)
{
	// 0xd0 splits into tag 0xd, type 0 (main) and no data, 0x39 into tag 3, type 2 (local) and one
	// byte, and 0x0c into tag 0 of the reserved type 3. The field after them must still be built.
	parsed p({0xd0, 0x39, 0x01, 0x0c, 0x09, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02});
	ASSERT_NE(only_field(p), nullptr) << host_log;
	EXPECT_EQ(host_log, "<7>hid-core: unknown main item tag 0xd\n"
			    "<7>hid-core: unknown local item tag 0x3\n"
			    "<7>hid-core: reserved item type, tag 0x0\n");
}

TEST(HidParser, MessagesWaitForTheDebugLevel)
{
	hid_debug = 0;
	{
		// A lone End Collection is refused, so there is a message to hold back. The inner block
		// ends the parse and its free while the level is still 0.
		parsed p({0xc0});
		EXPECT_EQ(p.hid, nullptr);
		EXPECT_EQ(host_log, "");
	}
	hid_debug = 1;
}

// Each allocation of a parse failing in turn: the parse fails and frees
// what it built, except that a field that cannot be allocated is dropped
// (the device has one field fewer); nothing is ever left allocated.
TEST(HidParser, EachFailedAllocationLeavesNothingBehind)
{
	bytes nested;
	// 17 collections, one more than the first capacity of 16, so the array has to grow exactly
	// once.
	for (int i = 0; i < 17; i++)
		nested.insert(nested.end(), {0x09, static_cast<u8>(i), 0xa1, 0x02, 0xc0});
	const bytes *descriptors[] = {&keyboard, &nested};
	for (const bytes *d : descriptors) {
		// The keyboard has two input fields and one output field; the nested descriptor has none.
		u32 whole = d == &keyboard ? 3 : 0; // fields of the whole parse
		bool finished = false, grow_failed = false;
		// Round n lets n allocations succeed and fails the next one. The loop ends with the first
		// round that has no allocation left to fail.
		for (long n = 0; !finished; n++) {
			allocations_to_failure = n;
			{
				parsed p(*d);
				// A counter that is still zero or more never reached its failure, so this parse
				// was complete. Once the failure has happened the counter is -1.
				finished = allocations_to_failure >= 0;
				if (p.hid && !finished) {
					u32 fields = 0;
					for (auto &t : p.hid->report_tables)
						for (hid_report *r : t.by_id)
							fields += r ? r->field_count : 0;
					// With 3 fields a tolerated failure must leave 2. For the nested descriptor
					// whole - 1 wraps round and equals no count, so there a parse that survives a
					// failed allocation fails the test.
					EXPECT_EQ(fields, whole - 1) << "allocation " << n;
				}
				if (!p.hid && host_log.find("collection") != std::string::npos) {
					grow_failed = true;
					EXPECT_EQ(host_log, "<7>hid-core: failed to reallocate collection array\n"
							    "<7>hid-core: item 0 1 0 10 parsing failed\n");
				}
			}
			// Reset only after the parsed object is gone, so no later allocation meets a leftover
			// countdown.
			allocations_to_failure = -1;
		}
		if (d == &nested) {
			// Shows that the sweep really reached the growth step; without it the message check
			// above could be skipped unnoticed.
			EXPECT_TRUE(grow_failed) << "no allocation failed while growing the collections";
		}
	}
}

struct refused {
	const char *what;
	bytes descriptor;
	const char *message; // the whole log
};

// Repeats unit n times and appends tail once, for the cases that need one step more than a limit
// allows.
bytes repeat(bytes unit, int n, bytes tail = {})
{
	bytes d;
	for (int i = 0; i < n; i++)
		d.insert(d.end(), unit.begin(), unit.end());
	d.insert(d.end(), tail.begin(), tail.end());
	return d;
}

bytes concat(bytes a, const bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// In "item a b c d" the last three numbers are the data bytes, the type and the tag: 0x96 is tag
// 9, type 1 with two bytes, hence "0 2 1 9". A fetch failure instead gives the offset at which the
// bad item starts, so 05 01 26 ff fails at 2.
const refused refusals[] = {
	{"empty", {}, "<7>hid-core: item fetching failed at offset 0\n"},
	{"item cut short", {0x05, 0x01, 0x26, 0xff}, "<7>hid-core: item fetching failed at offset 2\n"},
	{"four-byte item cut short", {0x05, 0x01, 0x27, 0xff, 0xff, 0xff},
	 "<7>hid-core: item fetching failed at offset 2\n"},
	{"long item cut short", {0xfe, 0x05, 0x00, 0x01}, "<7>hid-core: item fetching failed at offset 0\n"},
	{"long item header cut short", {0xfe, 0x00}, "<7>hid-core: item fetching failed at offset 0\n"},
	{"long item", {0xfe, 0x01, 0x20, 0x00}, "<7>hid-core: unexpected long global item\n"},
	{"push five times", repeat({0xa4}, 5),
	 "<7>hid-core: global enviroment stack overflow\n<7>hid-core: item 0 0 1 10 parsing failed\n"},
	{"pop with nothing pushed", {0xa4, 0xb4, 0xb4},
	 "<7>hid-core: global enviroment stack underflow\n<7>hid-core: item 0 0 1 11 parsing failed\n"},
	{"logical range upside down", {0x15, 0x0a, 0x25, 0x05, 0x75, 0x08, 0x95, 0x01, 0x09, 0x01, 0x81, 0x02},
	 "<7>hid-core: logical range invalid 10 5\n<7>hid-core: item 0 1 0 8 parsing failed\n"},
	{"report size 33", {0x75, 0x21},
	 "<7>hid-core: invalid report_size 33\n<7>hid-core: item 0 1 1 7 parsing failed\n"},
	{"report count 12289", {0x96, 0x01, 0x30},
	 "<7>hid-core: invalid report_count 12289\n<7>hid-core: item 0 2 1 9 parsing failed\n"},
	{"report id 0", {0x85, 0x00}, "<7>hid-core: report_id 0 is invalid\n<7>hid-core: item 0 1 1 8 parsing failed\n"},
	{"report id 256", {0x86, 0x00, 0x01},
	 "<7>hid-core: report_id 256 is invalid\n<7>hid-core: item 0 2 1 8 parsing failed\n"},
	{"unknown global tag", {0xc4}, "<7>hid-core: unknown global tag 0xc\n<7>hid-core: item 0 0 1 12 parsing failed\n"},
	{"collections five deep", repeat({0xa1, 0x00}, 5, bytes(5, 0xc0)),
	 "<7>hid-core: collection stack overflow\n<7>hid-core: item 0 1 0 10 parsing failed\n"},
	{"end without collection", {0xa1, 0x01, 0xc0, 0xc0},
	 "<7>hid-core: collection stack underflow\n<7>hid-core: item 0 0 0 12 parsing failed\n"},
	{"collection left open", {0xa1, 0x01, 0xa1, 0x00, 0xc0},
	 "<7>hid-core: unbalanced collection at end of report description\n"},
	{"local item without data", {0x08}, "<7>hid-core: item data expected for local item\n"
					    "<7>hid-core: item 0 0 2 0 parsing failed\n"},
	{"nested delimiters", {0xa9, 0x01, 0xa9, 0x01},
	 "<7>hid-core: nested delimiters\n<7>hid-core: item 0 1 2 10 parsing failed\n"},
	{"close delimiter without open", {0xa9, 0x00},
	 "<7>hid-core: bogus close delimiter\n<7>hid-core: item 0 1 2 10 parsing failed\n"},
	{"delimiter left open", {0xa9, 0x01, 0x09, 0x01},
	 "<7>hid-core: unbalanced delimiter at end of report description\n"},
	{"usage range past the usage limit", {0x05, 0x01, 0x19, 0x00, 0x2a, 0x00, 0x30},
	 "<7>hid-core: usage index exceeded\n<7>hid-core: hid_add_usage failed\n"
	 "<7>hid-core: item 0 2 2 2 parsing failed\n"},
	{"usage range to the top of the usages", {0x1b, 0xff, 0xff, 0xff, 0xff, 0x2b, 0xff, 0xff, 0xff, 0xff, 0x0b},
	 "<7>hid-core: item fetching failed at offset 10\n"},
	// 10922 items of 32 * 12288 bits still fit in 32 bits, the next does not
	{"report bits past 32 bits", concat({0x75, 0x20, 0x96, 0x00, 0x30}, repeat({0x81, 0x01}, 10923)),
	 "<7>hid-core: report size overflows\n<7>hid-core: item 0 1 0 8 parsing failed\n"},
	{"failure after fields were built", {0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x09, 0x01, 0x81, 0x02, 0x91, 0x02, 0xb4},
	 "<7>hid-core: global enviroment stack underflow\n<7>hid-core: item 0 0 1 11 parsing failed\n"},
};

class HidParserRefuses : public testing::TestWithParam<refused> {};

TEST_P(HidParserRefuses, WithItsMessageAndNothingLeft)
{
	const refused &c = GetParam();
	parsed p(c.descriptor);
	EXPECT_EQ(p.hid, nullptr);
	// Compared for equality, so an extra or repeated message fails the case too.
	EXPECT_EQ(host_log, c.message);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, HidParserRefuses, testing::ValuesIn(refusals),
			 [](const testing::TestParamInfo<refused> &info) {
				 // Test names may hold only letters, digits and underscores, so "report size 33"
				 // becomes report_size_33. Two rows must not map to the same name.
				 std::string name;
				 for (const char *s = info.param.what; *s; s++)
					 name += (*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9') ? *s : '_';
				 return name;
			 });

} // namespace
