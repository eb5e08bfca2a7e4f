// Report intake and output: values move between report bytes and fields,
// and each changed usage goes to the consumers that claimed the device.
// Intake runs in interrupt context, so nothing here sleeps or locks.
#include <quarn/bug.h>
#include <quarn/hid.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "hid_print.h"

static constexpr u32 hid_error_rollover = 0x00070001;

extern "C" {

// Byte by byte, so that a value ending in the report's last byte reads
// nothing beyond it.
u32 hid_extract_bits(const u8 *bytes, u32 offset, u32 n)
{
	if (n > 32) {
		printk(KERN_WARNING "HID: extract() called with n (%d) > 32! (%s)\n", n, current->comm);
		n = 32;
	}
	if (n == 0)
		return 0;
	const u8 *p = bytes + offset / 8;
	u32 shift = offset % 8;
	u32 count = (shift + n + 7) / 8;
	u64 v = 0;
	for (u32 i = 0; i < count; i++)
		v |= static_cast<u64>(p[i]) << (8 * i);
	v >>= shift;
	return static_cast<u32>(v & ((u64(1) << n) - 1));
}

void hid_insert_bits(u8 *bytes, u32 offset, u32 n, u32 value)
{
	if (n > 32) {
		printk(KERN_WARNING "HID: implement() called with n (%d) > 32! (%s)\n", n, current->comm);
		n = 32;
	}
	u64 mask = (u64(1) << n) - 1;
	if (value > mask) {
		printk(KERN_WARNING "HID: implement() called with too large value %d! (%s)\n",
		       static_cast<int>(value), current->comm);
		WARN_ON(1);
	}
	if (n == 0)
		return;
	u8 *p = bytes + offset / 8;
	u32 shift = offset % 8;
	u32 count = (shift + n + 7) / 8;
	u64 bits = (static_cast<u64>(value) & mask) << shift;
	mask <<= shift;
	for (u32 i = 0; i < count; i++) {
		u8 m = static_cast<u8>(mask >> (8 * i));
		p[i] = static_cast<u8>((p[i] & ~m) | (static_cast<u8>(bits >> (8 * i)) & m));
	}
}

s32 hid_sign_extend(u32 raw, u32 n)
{
	if (n == 8)
		return static_cast<s8>(raw);
	if (n == 16)
		return static_cast<s16>(raw);
	if (n == 0 || n >= 32)
		return static_cast<s32>(raw);
	if (raw & (u32(1) << (n - 1)))
		raw |= ~0u << n;
	return static_cast<s32>(raw);
}

u32 hid_clamp_signed(s32 value, u32 n)
{
	if (n == 0)
		return 0;
	if (n >= 32)
		return static_cast<u32>(value);
	s32 top = value >> (n - 1);
	if (top == 0 || top == -1)
		return static_cast<u32>(value) & ((u32(1) << n) - 1);
	return value < 0 ? u32(1) << (n - 1) : (u32(1) << (n - 1)) - 1;
}

void hid_usage_event(struct hid_device *hid, struct hid_field *field, struct hid_usage_entry *usage,
		     s32 value, int interrupt)
{
	hid_dump_input(usage, value);
	if (hid->claimed & HID_CLAIMED_INPUT)
		hidinput_usage_event(hid, field, usage, value);
	if ((hid->claimed & HID_CLAIMED_HIDDEV) && interrupt && hid->hiddev_event_hook)
		hid->hiddev_event_hook(hid, field, usage, value);
}

}

// The usage slot of an array value, or null when the value names none.
static struct hid_usage_entry *array_slot(const struct hid_field *field, s32 value)
{
	if (value < field->logical_minimum || value > field->logical_maximum)
		return nullptr;
	u64 slot = static_cast<u64>(static_cast<s64>(value) - field->logical_minimum);
	return slot < field->usage_count ? &field->usages[slot] : nullptr;
}

static bool holds(const s32 *values, u32 count, s32 v)
{
	for (u32 i = 0; i < count; i++)
		if (values[i] == v)
			return true;
	return false;
}

extern "C" void hid_field_input(struct hid_device *hid, struct hid_field *field, const u8 *bytes, int interrupt)
{
	u32 count = field->value_count;
	if (count == 0)
		return;
	auto *value = static_cast<s32 *>(kmalloc(count * sizeof(s32), GFP_ATOMIC));
	if (!value)
		return;
	bool is_signed = field->logical_minimum < 0;
	for (u32 n = 0; n < count; n++) {
		u32 raw = hid_extract_bits(bytes, field->bit_offset + n * field->value_bits, field->value_bits);
		value[n] = is_signed ? hid_sign_extend(raw, field->value_bits) : static_cast<s32>(raw);
	}
	if (field->flags & HID_MAIN_VARIABLE) {
		for (u32 n = 0; n < count; n++)
			hid_usage_event(hid, field, &field->usages[n], value[n], interrupt);
	} else {
		for (u32 n = 0; n < count; n++) {
			struct hid_usage_entry *slot = array_slot(field, value[n]);
			if (slot && slot->usage == hid_error_rollover) {
				kfree(value);
				return;
			}
		}
		for (u32 n = 0; n < count; n++) {
			s32 old = field->values[n];
			struct hid_usage_entry *slot = array_slot(field, old);
			if (slot && slot->usage && !holds(value, count, old))
				hid_usage_event(hid, field, slot, 0, interrupt);
			slot = array_slot(field, value[n]);
			if (slot && slot->usage && !holds(field->values, count, value[n]))
				hid_usage_event(hid, field, slot, 1, interrupt);
		}
	}
	memcpy(field->values, value, count * sizeof(s32));
	kfree(value);
}

extern "C" int hid_input_report(struct hid_device *hid, unsigned int type, u8 *data, u32 size, int interrupt)
{
	if (!hid)
		return -19;
	if (type >= HID_REPORT_TYPES)
		return -1;
	if (size == 0) {
		dbg_hid("%s: empty report\n");
		return -1;
	}
	struct hid_report_table *table = &hid->report_tables[type];
	dbg_hid("%s: report (size %u) (%snumbered)\n", size, table->numbered ? "" : "un");
	u8 *report_bytes = data;
	u32 report_size = size;
	u32 id = 0;
	if (table->numbered) {
		id = *report_bytes++;
		report_size--;
	}
	if (hid_debug) {
		printk(KERN_DEBUG "%s: report %d (size %u) = ", hid_source, id, report_size);
		for (u32 i = 0; i < report_size; i++)
			printk(" %02x", report_bytes[i]);
		printk("\n");
	}
	struct hid_report *report = table->by_id[id];
	if (!report) {
		dbg_hid("%s: undefined report_id %d received\n", id);
		return -1;
	}
	u32 length = (report->size_bits + 7) / 8;
	if (report_size < length) {
		dbg_hid("%s: report %d is too short, (%d < %d)\n", id, report_size, length);
		memset(report_bytes + report_size, 0, length - report_size);
	}
	if ((hid->claimed & HID_CLAIMED_HIDDEV) && hid->hiddev_report_hook)
		hid->hiddev_report_hook(hid, report);
	if (hid->claimed & HID_CLAIMED_HIDRAW)
		hidraw_report_event(hid, data, size);
	for (u32 i = 0; i < report->field_count; i++)
		hid_field_input(hid, report->fields[i], report_bytes, interrupt);
	if (hid->claimed & HID_CLAIMED_INPUT)
		hidinput_report_event(hid, report);
	return 0;
}

extern "C" void hid_output_report(struct hid_report *report, u8 *data)
{
	if (report->id)
		*data++ = static_cast<u8>(report->id);
	for (u32 i = 0; i < report->field_count; i++) {
		struct hid_field *field = report->fields[i];
		u32 end = field->bit_offset + field->value_count * field->value_bits;
		if (field->value_count && field->value_bits && end % 8)
			data[(end - 1) / 8] &= static_cast<u8>((1u << (end % 8)) - 1);
		bool is_signed = field->logical_minimum < 0;
		for (u32 n = 0; n < field->value_count; n++) {
			s32 v = field->values[n];
			u32 bits = is_signed ? hid_clamp_signed(v, field->value_bits) : static_cast<u32>(v);
			hid_insert_bits(data, field->bit_offset + n * field->value_bits, field->value_bits, bits);
		}
	}
}

extern "C" int hid_set_field(struct hid_field *field, unsigned int index, s32 value)
{
	if (index >= field->value_count) {
		dbg_hid("%s: offset (%d) exceeds report_count (%d)\n", index, field->value_count);
		hid_dump_field(field, 8);
		return -1;
	}
	hid_dump_input(&field->usages[index], value);
	if (field->logical_minimum < 0 &&
	    value != hid_sign_extend(hid_clamp_signed(value, field->value_bits), field->value_bits)) {
		dbg_hid("%s: value %d is out of range\n", value);
		return -1;
	}
	field->values[index] = value;
	return 0;
}
