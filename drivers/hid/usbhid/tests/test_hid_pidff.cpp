// The PID force-feedback driver on a crafted descriptor, behind the input
// core's force-feedback store. The transport is a fake that records each
// queued report (values and bytes as packed at queueing), each wait, and
// answers fetches of the Block Load and Pool reports through report
// intake. The work queue runs only when a test says so.
#include <gtest/gtest.h>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <quarn/bitops.h>
#include <quarn/hid.h>
#include <quarn/input.h>
#include <quarn/kernel.h>
#include <quarn/workqueue.h>
#include "../usbhid.h"
#include "host_shims.h"

int hid_debug = 0;
int hid_pb_fnmode = 1;

namespace {

using bytes = std::vector<u8>;

// Report IDs shared by the crafted descriptor and the checks. The expected order strings spell
// them as plain numbers, such as S12 for ID_CONTROL and F21 for ID_BLOCK_LOAD, so renumbering an
// entry means changing those strings too.
enum : u8 {
	ID_SET_EFFECT = 1,
	ID_ENVELOPE,
	ID_CONDITION,
	ID_PERIODIC,
	ID_CONSTANT,
	ID_RAMP,
	ID_OPERATION = 10,
	ID_BLOCK_FREE,
	ID_CONTROL,
	ID_GAIN,
	ID_CREATE = 20,
	ID_BLOCK_LOAD,
	ID_POOL,
};

// One step seen by the fake transport. Sends, fetches and waits go into one list, which lets a
// test check their order against each other.
struct event {
	char kind; // 'S' sent, 'F' fetched, 'W' waited
	u8 id;
	bytes b;
	std::map<u32, s32> v; // by usage; array fields by their logical usage
};

// How the fake device behaves. The device fixture copies its argument into fake before the attach;
// a test may change fake afterwards, so that the set-up succeeds and only a later upload meets the
// failure.
struct answers {
	enum { SUCCESS, FULL, NONE } block_load = SUCCESS;
	// Each successful Block Load takes the current number and raises it. With the default the
	// probe gets 2, the first upload 3 and the second 4.
	s32 next_block = 2; // the probe's block: autocentre in block 1
	s32 simultaneous = 4;
	s32 managed = 1;
	// Set by a test while it sends input events; any wait for the queues in that time is counted
	// below, and the test expects none.
	bool in_event_context = false;
	int waits_in_event_context = 0;
} fake;
std::vector<event> events;
// A single slot: holds the work item last scheduled, or null once it was run or cancelled.
struct work_struct *pending_work;
// Serves only as an identity for the effects' owner. No file object stands behind it, so it must
// not be read through; upload and erase have to pass the same one.
struct file *const owner = reinterpret_cast<struct file *>(0x1000);

// Puts the PID usage page in the upper half, so pid(0x22) is 0x000f0022.
constexpr u32 pid(u32 code) { return 0x000f0000 | code; }

// Flattens a report for lookup by usage. A field with as many usages as values is taken as a
// variable field, each value under its own usage. Otherwise it is an array field, whose one value
// picks from the usage list: the effect type has 11 usages and one value, stored under pid(0x25).
std::map<u32, s32> values_of(const struct hid_report *r)
{
	std::map<u32, s32> v;
	for (u32 f = 0; f < r->field_count; f++) {
		const struct hid_field *field = r->fields[f];
		if (field->usage_count == field->value_count) {
			for (u32 s = 0; s < field->usage_count; s++)
				v[field->usages[s].usage] = field->values[s];
		} else {
			v[field->logical] = field->values[0];
		}
	}
	return v;
}

bytes packed(struct hid_report *r)
{
	// The extra byte is for the report ID, which every report of pid_descriptor has.
	bytes b((r->size_bits + 7) / 8 + 1, 0);
	hid_output_report(r, b.data());
	return b;
}

// The counterpart of values_of, with the same test for array fields. For those, the value is the
// raw number to send, not the usage it selects.
void set_value(struct hid_report *r, u32 usage, s32 value)
{
	for (u32 f = 0; f < r->field_count; f++) {
		struct hid_field *field = r->fields[f];
		for (u32 s = 0; s < field->usage_count; s++) {
			if (field->usage_count == field->value_count && field->usages[s].usage == usage)
				field->values[s] = value;
			if (field->usage_count != field->value_count && field->logical == usage)
				field->values[0] = value;
		}
	}
}

// The device's answer, delivered as its bytes through report intake.
void answer(struct hid_device *hid, struct hid_report *r)
{
	if (r->id == ID_BLOCK_LOAD) {
		// Without a call into report intake the driver never sees an answer; this is how a silent
		// device is played.
		if (fake.block_load == answers::NONE)
			return;
		// The status is a position in the list of feature_reports, counted from 1: success first,
		// full second. A full device also reports block 0, outside the valid range, and uses up no
		// number.
		set_value(r, pid(0x8b), fake.block_load == answers::SUCCESS ? 1 : 2);
		set_value(r, pid(0x22), fake.block_load == answers::SUCCESS ? fake.next_block++ : 0);
	} else if (r->id == ID_POOL) {
		set_value(r, pid(0x83), fake.simultaneous);
		set_value(r, pid(0xa9), fake.managed);
	}
	// The answer has to be packed before the loop below overwrites the values it is made from.
	bytes b = packed(r);
	for (u32 f = 0; f < r->field_count; f++)
		for (u32 n = 0; n < r->fields[f]->value_count; n++)
			r->fields[f]->values[n] = 0x5a5a; // intake must put the answer back
	EXPECT_EQ(hid_input_report(hid, HID_FEATURE_REPORT, b.data(), static_cast<u32>(b.size()), 0), 0);
}

} // namespace

extern "C" {
void __mutex_init(struct mutex *, const char *, void *) {}
void hidraw_report_event(struct hid_device *, const u8 *, u32) {}
void *vmalloc(unsigned long size) { return malloc(size); }
void vfree(const void *p) { free(const_cast<void *>(p)); }
// What the input mapping would call: unused here.
struct input_dev *input_allocate_device(void) { return nullptr; }
void input_free_device(struct input_dev *) {}
int input_register_device(struct input_dev *) { return -12; }
void input_unregister_device(struct input_dev *) {}
void input_event(struct input_dev *, unsigned int, unsigned int, int) {}
int input_ff_create_memless(struct input_dev *, void *, int (*)(struct input_dev *, void *, struct ff_effect *))
{
	return -19;
}
void usbhid_queue_report(struct hid_device *hid, struct hid_report *report, unsigned char dir)
{
	// Recorded before the answer comes in, so a fetch's entry shows the report as it stood when
	// requested.
	events.push_back({dir ? 'F' : 'S', static_cast<u8>(report->id), packed(report), values_of(report)});
	// The answer arrives inside this call, so the driver finds the new values as soon as it
	// returns.
	if (dir == 0x80)
		answer(hid, report);
}
int usbhid_wait_queues(struct hid_device *)
{
	if (fake.in_event_context)
		fake.waits_in_event_context++;
	events.push_back({'W', 0, {}, {}});
	return 0;
}
int schedule_work(struct work_struct *work)
{
	// Only remembered: nothing runs until flush_work is called, by the test or by the driver. This
	// lets a test look at the state between an event and its deferred work.
	pending_work = work;
	return 1;
}
int flush_work(struct work_struct *work)
{
	if (pending_work != work)
		return 0;
	// Cleared before the function runs, so that work scheduled again from inside it stays pending.
	pending_work = nullptr;
	work->func(work);
	return 1;
}
int cancel_work_sync(struct work_struct *work)
{
	// Drops the work without running it.
	if (pending_work == work)
		pending_work = nullptr;
	return 0;
}
}

namespace {

// Descriptor items; every usage in its 4-byte form, ranges in 4 bytes.
struct rdesc {
	bytes d;
	// A tag with size code 3 is followed by four bytes, lowest first. A four-byte usage carries
	// its page along, so no separate page item is needed: item(0x08, 0x000f0022) gives 0b 22 00 0f
	// 00.
	rdesc &item(u8 tag, u32 v)
	{
		d.insert(d.end(), {static_cast<u8>(tag | 3), static_cast<u8>(v), static_cast<u8>(v >> 8),
				   static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)});
		return *this;
	}
	rdesc &item1(u8 tag, u8 v)
	{
		d.insert(d.end(), {static_cast<u8>(tag | 1), v});
		return *this;
	}
	rdesc &usage(u32 u) { return item(0x08, u); }
	rdesc &usages(const std::vector<u32> &list)
	{
		for (u32 u : list)
			usage(u);
		return *this;
	}
	// Opens a collection; each call needs a matching end(), or the later fields land in the wrong
	// collection.
	rdesc &logical(u32 code) { return usage(pid(code)).item1(0xa0, HID_COLLECTION_LOGICAL); }
	rdesc &end()
	{
		d.push_back(0xc0);
		return *this;
	}
	// A report ID holds for the fields that follow until the next one is given, also across the
	// end of a collection.
	rdesc &id(u8 n) { return item1(0x84, n); }
	// One field: its usages, range, width; main item 0x90 output, 0xb0 feature.
	rdesc &field(u8 main, const std::vector<u32> &list, s32 min, s32 max, u8 bits, bool array = false)
	{
		usages(list);
		item(0x14, static_cast<u32>(min)).item(0x24, static_cast<u32>(max));
		// An array field sends one value that selects a usage; a variable field sends one value
		// for each usage. The range and width hold for the whole list.
		item1(0x74, bits).item1(0x94, array ? 1 : static_cast<u8>(list.size()));
		return item1(main, array ? 0x00 : 0x02);
	}
};

// The points in which a test's device may differ. The defaults describe a device that the driver
// accepts with all the effects tested here.
struct layout {
	s32 block_min = 1, block_max = 40;
	s32 direction_min = 0, direction_max = 35999;
	s32 constant_min = -10000, constant_max = 10000;
	// The lowest Block Load status; the range is always three wide, so 0 shifts it to 0..2, which
	// the set-up refuses.
	s32 status_min = 1;
	bool envelope = true;
	bool direction = true;
	bool block_free = true;
};

// The order gives the numbers sent for the effect types, counted from 1: constant is 1, ramp 2,
// square 3, sine 4 and spring 8. The expected type values in the tests depend on it.
std::vector<u32> effect_types()
{
	return {pid(0x26), pid(0x27), pid(0x30), pid(0x31), pid(0x32), pid(0x33),
		pid(0x34), pid(0x40), pid(0x41), pid(0x42), pid(0x43)};
}

void output_reports(rdesc &r, const layout &l)
{
	const u8 O = 0x90;
	// Reports about one effect begin with its block number, so in the packed bytes it comes right
	// after the report ID.
	auto index = [&] { r.field(O, {pid(0x22)}, l.block_min, l.block_max, 8); };
	r.id(ID_SET_EFFECT).logical(0x21);
	index();
	r.logical(0x25).field(O, effect_types(), 1, 11, 8, true).end();
	r.field(O, {pid(0x50), pid(0x54), pid(0xa7)}, 0, 0x7fff, 16);
	r.field(O, {pid(0x52)}, 0, 255, 8).field(O, {pid(0x53)}, 1, 8, 8).field(O, {pid(0x56)}, 0, 1, 8);
	// The two axes sit in a collection of their own, with usages from page 0x0a instead of the PID
	// page; the tests look the first one up as 0x000a0001.
	if (l.direction)
		r.logical(0x57).field(O, {0x000a0001, 0x000a0002}, l.direction_min, l.direction_max, 16).end();
	r.end();
	if (l.envelope) {
		r.id(ID_ENVELOPE).logical(0x5a);
		index();
		r.field(O, {pid(0x5b), pid(0x5d)}, 0, 255, 8).field(O, {pid(0x5c), pid(0x5e)}, 0, 0x7fff, 16).end();
	}
	r.id(ID_CONDITION).logical(0x5f);
	index();
	r.field(O, {pid(0x23)}, 0, 1, 8).field(O, {pid(0x60), pid(0x61), pid(0x62)}, -10000, 10000, 16);
	r.field(O, {pid(0x63), pid(0x64), pid(0x65)}, 0, 10000, 16).end();
	r.id(ID_PERIODIC).logical(0x6e);
	index();
	r.field(O, {pid(0x70), pid(0x6f)}, -10000, 10000, 16).field(O, {pid(0x71)}, 0, 35999, 16);
	r.field(O, {pid(0x72)}, 0, 0x7fff, 16).end();
	r.id(ID_CONSTANT).logical(0x73);
	index();
	r.field(O, {pid(0x70)}, l.constant_min, l.constant_max, 16).end();
	r.id(ID_RAMP).logical(0x74);
	index();
	r.field(O, {pid(0x75), pid(0x76)}, -10000, 10000, 16).end();
	r.id(ID_OPERATION).logical(0x77);
	index();
	// Start is 1 and stop is 3 by position. With the loop count after it, the packed report reads
	// ID, block, operation, count.
	r.logical(0x78).field(O, {pid(0x79), pid(0x7a), pid(0x7b)}, 1, 3, 8, true).end();
	r.field(O, {pid(0x7c)}, 0, 255, 8).end();
	if (l.block_free) {
		r.id(ID_BLOCK_FREE).logical(0x90);
		index();
		r.end();
	}
	// Has no block number, since these commands concern the whole device.
	r.id(ID_CONTROL).logical(0x96);
	r.field(O, {pid(0x97), pid(0x98), pid(0x99), pid(0x9a), pid(0x9b), pid(0x9c)}, 1, 6, 8, true).end();
	r.id(ID_GAIN).logical(0x7d).field(O, {pid(0x7e)}, 0, 255, 8).end();
}

// The feature reports; Create New Effect's only field sits in the nested
// Effect Type collection, so its kind comes from the enclosing collection.
void feature_reports(rdesc &r, const layout &l)
{
	const u8 F = 0xb0;
	r.id(ID_CREATE).logical(0xab).logical(0x25).field(F, effect_types(), 1, 11, 8, true).end().end();
	r.id(ID_BLOCK_LOAD).logical(0x89).field(F, {pid(0x22)}, l.block_min, l.block_max, 8);
	r.logical(0x8b).field(F, {pid(0x8c), pid(0x8d), pid(0x8e)}, l.status_min, l.status_min + 2, 8, true).end();
	r.field(F, {pid(0xac)}, 0, 0xffff, 16).end();
	r.id(ID_POOL).logical(0x7f).field(F, {pid(0x80)}, 0, 0xffff, 16).field(F, {pid(0x83)}, 0, 255, 8);
	r.field(F, {pid(0xa9)}, 0, 1, 8).end();
}

bytes pid_descriptor(const layout &l)
{
	rdesc r;
	r.usage(0x00010004).item1(0xa0, HID_COLLECTION_APPLICATION);
	output_reports(r, l);
	feature_reports(r, l);
	r.end();
	return r.d;
}

// A parsed device with the PID driver already attached; rc keeps the result, so tests of refusals
// use the same fixture. The logs and fake are globals, and a second device resets them for the
// first as well.
struct device {
	hid_device *hid;
	hid_input_binding binding = {};
	input_dev input = {};
	int rc = 0;
	explicit device(const layout &l = {}, answers a = {}) : device(pid_descriptor(l), a) {}
	device(const bytes &d, answers a)
	{
		// The script must be in place before the attach below, which already fetches reports.
		fake = a;
		events.clear();
		host_log.clear();
		pending_work = nullptr;
		hid = hid_parse_report(d.data(), static_cast<unsigned>(d.size()));
		EXPECT_NE(hid, nullptr);
		binding.input = &input;
		input_set_drvdata(&input, hid);
		// The binding is a member of this fixture, not an allocation, and has to be on the list
		// before the attach looks for an input device.
		list_add_tail(&binding.link, &hid->inputs);
		rc = pidff_attach(hid);
	}
	~device()
	{
		// The force-feedback store goes first, while the HID device it was set up on still exists.
		// This also runs after a refused set-up, when ff is null.
		input_ff_destroy(&input);
		hid_free_device(hid);
	}
	bool logged(const char *text) const { return host_log.find(text) != std::string::npos; }
	// The effect is passed by reference because the store writes the slot number into its id;
	// uploading the same object again is then an update.
	int upload(ff_effect &e) { return input_ff_upload(&input, &e, owner); }
	// The reports sent since the last call, in order.
	std::vector<event> sent()
	{
		std::vector<event> out;
		for (const event &e : events)
			if (e.kind == 'S')
				out.push_back(e);
		// Empties the whole log, fetches and waits included. A test that needs those must read
		// events before calling this.
		events.clear();
		return out;
	}
	std::vector<u8> sent_ids()
	{
		std::vector<u8> ids;
		for (const event &e : sent())
			ids.push_back(e.id);
		return ids;
	}
	const event *last(u8 id) const
	{
		// Searches from the newest entry and leaves the log as it is. The pointer is good only
		// until events next changes, and is null when no such report was sent.
		for (auto it = events.rbegin(); it != events.rend(); ++it)
			if (it->kind == 'S' && it->id == id)
				return &*it;
		return nullptr;
	}
};

TEST(Pidff, SetUpResetsProbesAutocentreAndSizesTheStore)
{
	device dev;
	ASSERT_EQ(dev.rc, 0);
	ASSERT_NE(dev.input.ff, nullptr);
	// One slot for each block number in the default range 1..40.
	EXPECT_EQ(dev.input.ff->max_effects, 40);
	for (int code : {FF_CONSTANT, FF_RAMP, FF_PERIODIC, FF_SQUARE, FF_SINE, FF_TRIANGLE, FF_SAW_UP, FF_SAW_DOWN,
			 FF_SPRING, FF_DAMPER, FF_INERTIA, FF_FRICTION, FF_GAIN, FF_AUTOCENTER})
		EXPECT_TRUE(test_bit(static_cast<unsigned long>(code), dev.input.ffbit)) << code;
	EXPECT_TRUE(dev.logged("hid-pidff: Force feedback for USB HID PID devices\n"));

	// Reset twice and enable, each followed by a wait; pool; full gain;
	// the probe's block request, the spring started in block 1, block 2 freed.
	std::string order;
	for (const event &e : events)
		order += e.kind == 'W' ? std::string("W ") : std::string(1, e.kind) + std::to_string(e.id) + " ";
	EXPECT_EQ(order, "S12 W S12 W S12 W F22 W S13 S20 W F21 W W S10 S1 S11 ");
	// Only the sends remain, so the indexes differ from the string above: 0 to 2 are control, 3
	// gain, 4 create, 5 operation, 6 set effect and 7 block free.
	std::vector<event> s = dev.sent();
	EXPECT_EQ(s[0].v[pid(0x96)], 4); // Device Reset: the 4th usage
	EXPECT_EQ(s[2].v[pid(0x96)], 1); // Enable Actuators
	EXPECT_EQ(s[3].v[pid(0x7e)], 255);
	EXPECT_EQ(s[4].v[pid(0x25)], 1);
	EXPECT_EQ(s[5].b, (bytes{ID_OPERATION, 1, 1, 1})); // block 1, start, once
	EXPECT_EQ(s[6].v[pid(0x22)], 1);
	EXPECT_EQ(s[6].v[pid(0x25)], 8); // spring
	EXPECT_EQ(s[6].v[pid(0x52)], 255);
	EXPECT_EQ(s[6].v[pid(0x56)], 1);
	EXPECT_EQ(s[7].v[pid(0x22)], 2);

	device wide(layout{.block_max = 100});
	ASSERT_EQ(wide.rc, 0);
	// The range offers 100 blocks, but the store is held to 64.
	EXPECT_EQ(wide.input.ff->max_effects, 64);
}

TEST(Pidff, SetUpRefusals)
{
	struct row {
		const char *what;
		layout l;
		const char *message;
	} rows[] = {
		{"no block free report", {.block_free = false}, ""},
		{"no direction", {.direction = false}, "<3>hid-pidff: direction field not found\n"},
		{"status from 0", {.status_min = 0},
		 "<3>hid-pidff: logical_minimum is not 1 as it should be\n"
		 "<3>hid-pidff: block load status field not found\n"},
	};
	for (const row &r : rows) {
		device dev(r.l);
		EXPECT_EQ(dev.rc, -19) << r.what;
		EXPECT_EQ(dev.input.ff, nullptr) << r.what;
		EXPECT_NE(host_log.find(r.message), std::string::npos) << r.what << host_log;
		// The refusal comes from the descriptor alone, before anything is sent or fetched.
		EXPECT_TRUE(events.empty()) << r.what;
	}
	// A joystick without PID reports fails quietly.
	rdesc plain;
	plain.usage(0x00010004).item1(0xa0, 1).field(0x90, {0x00010030}, 0, 255, 8).end();
	device joystick(plain.d, {});
	EXPECT_EQ(joystick.rc, -19);
	EXPECT_EQ(host_log, "");
}

TEST(Pidff, SetUpWithoutEnvelopePoolOrAutocentre)
{
	{
		device dev(layout{.envelope = false});
		ASSERT_EQ(dev.rc, 0);
		EXPECT_TRUE(dev.logged("<4>hid-pidff: has constant effect but no envelope\n"));
		EXPECT_TRUE(dev.logged("<4>hid-pidff: has ramp effect but no envelope\n"));
		EXPECT_TRUE(dev.logged("<4>hid-pidff: has periodic effect but no envelope\n"));
		// Without an envelope the general types are withdrawn, while the waveform bit FF_SINE
		// stays set and the spring, which has no envelope, still works.
		EXPECT_FALSE(test_bit(FF_CONSTANT, dev.input.ffbit));
		EXPECT_FALSE(test_bit(FF_PERIODIC, dev.input.ffbit));
		EXPECT_TRUE(test_bit(FF_SINE, dev.input.ffbit));
		EXPECT_TRUE(test_bit(FF_SPRING, dev.input.ffbit));
		ff_effect e = {};
		e.type = FF_CONSTANT;
		e.id = -1;
		// The store refuses a type whose bit is clear, with -22 (EINVAL).
		EXPECT_EQ(dev.upload(e), -22);
	}
	{
		device dev(layout{}, answers{.managed = 0});
		// A device without a managed pool is no error: the attach succeeds but leaves no
		// force-feedback store behind.
		EXPECT_EQ(dev.rc, 0);
		EXPECT_EQ(dev.input.ff, nullptr);
		EXPECT_TRUE(dev.logged("<5>hid-pidff: device does not support device managed pool\n"));
	}
	{
		device dev(layout{}, answers{.simultaneous = 1});
		ASSERT_EQ(dev.rc, 0);
		int pools = 0;
		for (const event &e : events)
			pools += e.kind == 'F' && e.id == ID_POOL;
		// One fetch and 21 repeats in the hope of a better count; then the set-up carries on with
		// a warning.
		EXPECT_EQ(pools, 22);
		EXPECT_TRUE(dev.logged("<4>hid-pidff: device reports 1 simultaneous effects\n"));
	}
	{
		// The probe expects block 2, which would mean that block 1 holds the autocentre spring.
		// Any other number leaves autocentre off, but the probe's block is still given back.
		device dev(layout{}, answers{.next_block = 5});
		ASSERT_EQ(dev.rc, 0);
		EXPECT_FALSE(test_bit(FF_AUTOCENTER, dev.input.ffbit));
		EXPECT_TRUE(dev.logged("<5>hid-pidff: device has unknown autocenter control method\n"));
		EXPECT_EQ(dev.last(ID_BLOCK_FREE)->v.at(pid(0x22)), 5);
	}
	{
		device dev(layout{}, answers{.block_load = answers::FULL});
		// -28 is ENOSPC: a failed block request in the probe ends the whole set-up.
		EXPECT_EQ(dev.rc, -28);
		EXPECT_TRUE(dev.logged("<3>hid-pidff: upload request failed\n"));
	}
}

// An effect with the id -1, which asks the store for a new slot. The common parts have distinct
// values, so a mix-up in Set Effect shows: button 2, interval 300, length 1000, delay 50.
ff_effect effect_of(u16 type)
{
	ff_effect e = {};
	e.type = type;
	e.id = -1;
	e.direction = 0x4000;
	e.trigger = {2, 300};
	e.replay = {1000, 50};
	return e;
}

TEST(Pidff, UploadsWriteEachTypesReports)
{
	ff_effect constant = effect_of(FF_CONSTANT);
	// Level 0x4000 of 0x7fff gives 5000 of 10000. The attack level 0x9000 lies above 0x7fff and is
	// held at full scale, 255; the fade level 0x3fff gives 127.
	constant.u.constant = {0x4000, {100, 0x9000, 200, 0x3fff}};
	ff_effect ramp = effect_of(FF_RAMP);
	ramp.u.ramp = {-0x8000, 0x7fff, {}};
	ff_effect square = effect_of(FF_PERIODIC);
	// The offset -0x4000 is half of -0x8000 and gives -5000; the phase 0x8000 gives 32768 * 35999
	// / 65535, cut to 17999.
	square.u.periodic = {FF_SQUARE, 250, 0x7fff, -0x4000, 0x8000, {}, 0, nullptr};
	ff_effect spring = effect_of(FF_SPRING);
	// One condition for each axis, so a spring sends two Condition reports. The saturations are
	// scaled by 0xffff: 0x8000 gives 5000.
	spring.u.condition[0] = {0xffff, 0x8000, 0x7fff, -0x8000, 0, 0};
	spring.u.condition[1] = {0, 0xffff, 0, 0x4000, 0xffff, -0x8000};
	struct row {
		const char *what;
		ff_effect e;
		s32 type;
		std::vector<u8> reports;
		std::vector<std::map<u32, s32>> values; // of the reports after Set Effect
	} rows[] = {
		{"constant", constant, 1, {ID_SET_EFFECT, ID_CONSTANT, ID_ENVELOPE},
		 {{{pid(0x70), 5000}}, {{pid(0x5b), 255}, {pid(0x5c), 100}, {pid(0x5d), 127}, {pid(0x5e), 200}}}},
		{"ramp", ramp, 2, {ID_SET_EFFECT, ID_RAMP, ID_ENVELOPE}, {{{pid(0x75), -10000}, {pid(0x76), 10000}}, {}}},
		{"square", square, 3, {ID_SET_EFFECT, ID_PERIODIC, ID_ENVELOPE},
		 {{{pid(0x70), 10000}, {pid(0x6f), -5000}, {pid(0x71), 17999}, {pid(0x72), 250}}, {}}},
		{"spring", spring, 8, {ID_SET_EFFECT, ID_CONDITION, ID_CONDITION},
		 {{{pid(0x23), 0}, {pid(0x63), 10000}, {pid(0x64), 5000}, {pid(0x61), 10000}, {pid(0x62), -10000},
		   {pid(0x65), 0}, {pid(0x60), 0}},
		  {{pid(0x23), 1}, {pid(0x63), 0}, {pid(0x64), 10000}, {pid(0x62), 5000}, {pid(0x65), 10000},
		   {pid(0x60), -10000}}}},
	};
	for (row &r : rows) {
		// A fresh device for each row, so every upload gets slot 0 and block 3.
		device dev;
		ASSERT_EQ(dev.rc, 0);
		events.clear();
		ASSERT_EQ(dev.upload(r.e), 0) << r.what;
		EXPECT_EQ(r.e.id, 0) << r.what;
		std::vector<event> s = dev.sent();
		ASSERT_GT(s.size(), 1u) << r.what;
		EXPECT_EQ(s[0].id, ID_CREATE) << r.what;
		EXPECT_EQ(s[0].v[pid(0x25)], r.type) << r.what;
		// With Create New Effect removed, the list lines up with the row's reports and Set Effect
		// is at index 0.
		s.erase(s.begin());
		std::vector<u8> ids;
		for (const event &e : s)
			ids.push_back(e.id);
		EXPECT_EQ(ids, r.reports) << r.what;
		std::map<u32, s32> se = s[0].v;
		EXPECT_EQ(se[pid(0x22)], 3) << r.what; // the block the device gave
		EXPECT_EQ(se[pid(0x25)], r.type) << r.what;
		EXPECT_EQ(se[pid(0x50)], 1000) << r.what;
		EXPECT_EQ(se[pid(0x53)], 2) << r.what;
		EXPECT_EQ(se[pid(0x54)], 300) << r.what;
		EXPECT_EQ(se[pid(0xa7)], 50) << r.what;
		EXPECT_EQ(se[pid(0x52)], 255) << r.what;
		EXPECT_EQ(se[pid(0x56)], 1) << r.what;
		// 16384 * 35999 / 65535 is 8999.9, cut to 8999.
		EXPECT_EQ(se[0x000a0001], 8999) << r.what; // 0x4000 of a turn
		// values[n] belongs to the report at n + 1. An empty map checks just the block number.
		for (size_t n = 0; n < r.values.size(); n++) {
			EXPECT_EQ(s[n + 1].v[pid(0x22)], 3) << r.what;
			for (const auto &[usage, value] : r.values[n])
				EXPECT_EQ(s[n + 1].v[usage], value) << r.what << " usage " << std::hex << usage;
		}
	}
}

// Levels and directions against the field's own range. A field that starts at 0 cannot carry a
// sign, so 0x7fff and -0x8000 both give 255; direction 0x8000 on a range up to 255 gives 127.5,
// cut to 127.
TEST(Pidff, Scalings)
{
	struct row {
		layout l;
		s16 level;
		u16 direction;
		s32 magnitude, angle;
	} rows[] = {
		{{}, 0x4000, 0xffff, 5000, 35999},
		{{}, -0x8000, 0, -10000, 0},
		{{}, 0, 0, 0, 0},
		{{.direction_max = 255, .constant_min = 0, .constant_max = 255}, 0x7fff, 0x8000, 255, 127},
		{{.direction_max = 255, .constant_min = 0, .constant_max = 255}, -0x8000, 0x8000, 255, 127},
	};
	for (const row &r : rows) {
		device dev(r.l);
		ASSERT_EQ(dev.rc, 0);
		ff_effect e = effect_of(FF_CONSTANT);
		e.u.constant.level = r.level;
		e.direction = r.direction;
		ASSERT_EQ(dev.upload(e), 0);
		EXPECT_EQ(dev.last(ID_CONSTANT)->v.at(pid(0x70)), r.magnitude) << r.level;
		EXPECT_EQ(dev.last(ID_SET_EFFECT)->v.at(0x000a0001), r.angle) << r.direction;
	}
}

TEST(Pidff, UploadRefusals)
{
	{
		device dev;
		ff_effect custom = effect_of(FF_PERIODIC);
		custom.u.periodic.waveform = FF_CUSTOM;
		events.clear();
		EXPECT_EQ(dev.upload(custom), -22);
		// The waveform is refused before a block is requested, so no block is left to free.
		EXPECT_TRUE(dev.sent().empty());
		ff_effect rumble = effect_of(FF_RUMBLE);
		rumble.u.rumble = {0xffff, 0};
		ASSERT_EQ(dev.upload(rumble), 0);
		// The device has no rumble effect of its own, so the request reaches it as a periodic one,
		// type 4 in the list.
		EXPECT_EQ(dev.last(ID_SET_EFFECT)->v.at(pid(0x25)), 4); // sine
	}
	{
		device dev;
		// Changed after the set-up, whose own block request had to succeed.
		fake.block_load = answers::FULL;
		events.clear();
		ff_effect e = effect_of(FF_SPRING);
		EXPECT_EQ(dev.upload(e), -28);
		EXPECT_EQ(dev.sent_ids(), std::vector<u8>{ID_CREATE});
	}
	{
		device dev;
		fake.block_load = answers::NONE;
		events.clear();
		ff_effect e = effect_of(FF_SPRING);
		EXPECT_EQ(dev.upload(e), -5);
		int fetches = 0;
		for (const event &ev : events)
			fetches += ev.kind == 'F';
		// A silent device is asked 60 times before the upload gives up with -5 (EIO).
		EXPECT_EQ(fetches, 60);
		EXPECT_TRUE(dev.logged("<3>hid-pidff: pid_block_load failed 60 times\n"));
	}
}

TEST(Pidff, UpdatesSendOnlyWhatChanged)
{
	device dev;
	ff_effect e = effect_of(FF_CONSTANT);
	e.u.constant = {100, {10, 20, 30, 40}};
	ASSERT_EQ(dev.upload(e), 0);
	// Drops the traffic of the set-up and the first upload, so that only the updates are compared.
	dev.sent();
	e.u.constant.envelope.fade_level = 0x7fff;
	ASSERT_EQ(dev.upload(e), 0);
	EXPECT_EQ(dev.sent_ids(), std::vector<u8>{ID_ENVELOPE});
	e.u.constant.level = 200;
	e.replay.length = 5;
	ASSERT_EQ(dev.upload(e), 0);
	std::vector<event> s = dev.sent();
	// Length belongs to Set Effect and level to the constant report. The envelope is unchanged and
	// not sent, and no block is requested: the effect keeps block 3.
	ASSERT_EQ(s.size(), 2u);
	EXPECT_EQ(s[0].id, ID_SET_EFFECT);
	EXPECT_EQ(s[0].v[pid(0x22)], 3);
	EXPECT_EQ(s[0].v[pid(0x50)], 5);
	EXPECT_EQ(s[1].id, ID_CONSTANT);
	EXPECT_EQ(s[1].v[pid(0x22)], 3);
}

TEST(Pidff, PlaybackInEventContextLeavesInOrderAndEraseFreesTheBlock)
{
	device dev;
	ASSERT_EQ(dev.rc, 0);
	// The spring gets slot 0 and block 3, the damper slot 1 and block 4. Events name the slot,
	// reports the block.
	ff_effect a = effect_of(FF_SPRING), b = effect_of(FF_DAMPER);
	ASSERT_EQ(dev.upload(a), 0);
	ASSERT_EQ(dev.upload(b), 0);
	events.clear();
	fake.in_event_context = true;
	// The value is the number of repeats; 0 stops the effect, as two lines further down.
	EXPECT_EQ(input_ff_event(&dev.input, EV_FF, 0, 3), 0);
	EXPECT_EQ(input_ff_event(&dev.input, EV_FF, 1, 1), 0);
	EXPECT_EQ(input_ff_event(&dev.input, EV_FF, 0, 0), 0);
	EXPECT_EQ(input_ff_event(&dev.input, EV_FF, FF_AUTOCENTER, 0), 0);
	EXPECT_EQ(input_ff_event(&dev.input, EV_FF, FF_GAIN, 0x8000), 0);
	fake.in_event_context = false;
	EXPECT_EQ(fake.waits_in_event_context, 0);
	// Gain goes at once; the rest waits for the work item.
	std::vector<event> s = dev.sent();
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].id, ID_GAIN);
	EXPECT_EQ(s[0].v[pid(0x7e)], 127);
	ASSERT_NE(pending_work, nullptr);
	flush_work(pending_work);
	std::string order;
	for (const event &e : events)
		order += e.kind == 'W' ? std::string("W ") : std::to_string(e.id) + " ";
	// Each of the four playbacks comes after a wait of its own, and they leave in the order in
	// which the events came.
	EXPECT_EQ(order, "W 10 W 10 W 10 W 10 ");
	s = dev.sent();
	EXPECT_EQ(s[0].b, (bytes{ID_OPERATION, 3, 1, 3})); // block 3 started 3 times
	EXPECT_EQ(s[1].b, (bytes{ID_OPERATION, 4, 1, 1}));
	EXPECT_EQ(s[2].b, (bytes{ID_OPERATION, 3, 3, 1})); // stopped; loop count kept
	EXPECT_EQ(s[3].v[pid(0x22)], 1);		    // the autocentre spring stopped
	EXPECT_EQ(s[3].v[pid(0x78)], 3);

	// Erase stops and frees the slot's block, after the queued playbacks
	// (the store's own stop among them).
	EXPECT_EQ(input_ff_event(&dev.input, EV_FF, 1, 2), 0);
	ASSERT_EQ(input_ff_erase(&dev.input, 1, owner), 0);
	EXPECT_EQ(pending_work, nullptr);
	s = dev.sent();
	// The queued start, the store's stop, the erase's own stop and, last, the freeing of block 4.
	// Freed any earlier, the block would still be named by reports that follow.
	ASSERT_EQ(s.size(), 4u);
	EXPECT_EQ(s[0].b, (bytes{ID_OPERATION, 4, 1, 2}));
	EXPECT_EQ(s[1].b, (bytes{ID_OPERATION, 4, 3, 2}));
	EXPECT_EQ(s[2].b, (bytes{ID_OPERATION, 4, 3, 2}));
	EXPECT_EQ(s[3].b, (bytes{ID_BLOCK_FREE, 4}));
}

} // namespace
