// The HID report-descriptor parser: items in, a hid_device with its
// collections, reports and fields out. The descriptor comes from a device,
// so every size, count, id and depth is checked before it is used.
#include <quarn/errno.h>
#include <quarn/hid.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include "hid_parser.h"
#include "hid_print.h"

// Walks the descriptor bytes once, front to back, splitting them into items and passing each to a
// handler chosen by its type. Global items set values that stay in force until changed, local
// items gather usages for the next main item, and main items turn both into fields or open and
// close collections. All of this state sits in one hid_parse_state that hid_parse_report allocates
// and frees. A non-zero return from a handler ends the parse, and the half-built device is then
// released through hid_free_device.
static u32 item_udata(const struct hid_descriptor_item *item)
{
	switch (item->size) {
	case 1:
		return item->data.u8v;
	case 2:
		return item->data.u16v;
	case 4:
		return item->data.u32v;
	}
	return 0;
}

// Sign-extends from the item's own width, so the byte 0x81 gives -127 where item_udata gives 129.
// An item without data reads as 0 in both.
static s32 item_sdata(const struct hid_descriptor_item *item)
{
	switch (item->size) {
	case 1:
		return static_cast<s8>(item->data.u8v);
	case 2:
		return static_cast<s16>(item->data.u16v);
	case 4:
		return static_cast<s32>(item->data.u32v);
	}
	return 0;
}

// Reads the item at *pos (before end) into item and moves *pos past it;
// -1, with *pos unchanged, when no whole item is left.
static int hid_fetch_item(const u8 **pos, const u8 *end, struct hid_descriptor_item *item)
{
	const u8 *p = *pos;
	if (p >= end)
		return -1;
	u8 b = *p++;
	// The prefix byte packs the tag in the top four bits, the type in the next two and a size code
	// in the low two: 0x75 is tag 7, type 1 (global), one data byte.
	item->type = (b >> 2) & 3;
	item->tag = b >> 4;
	if (item->tag == HID_ITEM_TAG_LONG) {
		item->format = HID_ITEM_FORMAT_LONG;
		// A long item carries two more header bytes, its data size and its real tag, so both must
		// be present before they are read.
		if (end - p < 2)
			return -1;
		item->size = *p++;
		item->tag = *p++;
		if (static_cast<unsigned long>(end - p) < item->size)
			return -1;
		// Points into the descriptor itself, with no copy, so it is valid only as long as those
		// bytes are.
		item->data.longdata = p;
		*pos = p + item->size;
		return 0;
	}
	item->format = HID_ITEM_FORMAT_SHORT;
	// The size code is not a byte count: code 3 means four bytes.
	static constexpr u32 sizes[4] = {0, 1, 2, 4};
	item->size = sizes[b & 3];
	// Compares the bytes left with the size instead of forming p + size first, so no pointer past
	// the end is ever made.
	if (static_cast<unsigned long>(end - p) < item->size)
		return -1;
	item->data.u32v = 0;
	switch (item->size) {
	case 1:
		item->data.u8v = p[0];
		break;
	case 2:
		// Data is little-endian and is put together byte by byte, because an item can start at any
		// address.
		item->data.u16v = static_cast<u16>(p[0] | p[1] << 8);
		break;
	case 4:
		item->data.u32v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
		break;
	}
	*pos = p + item->size;
	return 0;
}

// Finds or creates the report for a type and id. Main items that share both get the same report
// back, which is how their fields add up in one layout. Null means an argument out of range or no
// memory. The device owns the result through by_id, and hid_free_device releases it.
extern "C" struct hid_report *hid_register_report(struct hid_device *hid, unsigned int type,
						   unsigned int id)
{
	if (type >= HID_REPORT_TYPES || id >= HID_MAX_REPORT_IDS)
		return nullptr;
	struct hid_report_table *table = &hid->report_tables[type];
	if (table->by_id[id])
		return table->by_id[id];
	auto *report = static_cast<struct hid_report *>(kzalloc(sizeof(struct hid_report), GFP_KERNEL));
	if (!report)
		return nullptr;
	// One non-zero id marks the whole table as numbered; id 0 is what the global state holds until
	// a report id item arrives.
	if (id)
		table->numbered = 1;
	report->id = id;
	report->type = type;
	report->device = hid;
	report->size_bits = 0;
	table->by_id[id] = report;
	list_add_tail(&report->link, &table->report_list);
	return report;
}

// The usage of the innermost open collection of that type, else 0.
static u32 hid_collection_usage(const struct hid_parse_state *parser, u32 type)
{
	// Walks from the top of the stack down, so the nearest enclosing collection of the type wins
	// over outer ones.
	for (u32 n = parser->collection_depth; n > 0; n--) {
		const struct hid_collection_entry *c = &parser->device->collections[parser->collection_stack[n - 1]];
		if (c->type == type)
			return c->usage;
	}
	return 0;
}

// Also records the collection open at this moment, as an index into the device's array. Outside
// any collection the index is 0, the same value as for the first collection. A full array changes
// nothing and returns -1.
extern "C" int hid_add_usage(struct hid_parse_state *parser, u32 usage)
{
	struct hid_local_state *local = &parser->local;
	if (local->usage_index >= HID_MAX_USAGES) {
		dbg_hid("%s: usage index exceeded\n");
		return -1;
	}
	local->usages[local->usage_index] = usage;
	local->usage_collections[local->usage_index] =
		parser->collection_depth ? parser->collection_stack[parser->collection_depth - 1] : 0;
	local->usage_index++;
	return 0;
}

// Copies the global and local state into a new field of the report the
// global id names; padding and a field past the report's 64 still take
// their bits. 0, or -1 when the parse must fail.
static int hid_create_field(struct hid_parse_state *parser, u32 report_type, u32 flags)
{
	const struct hid_global_state *g = &parser->global;
	struct hid_report *report = hid_register_report(parser->device, report_type, g->report_id);
	if (!report) {
		dbg_hid("%s: hid_register_report failed\n");
		return -1;
	}
	// Checked here and not when the limits are set, because minimum and maximum arrive as separate
	// items and may be out of order in between.
	if (g->logical_maximum < g->logical_minimum) {
		dbg_hid("%s: logical range invalid %d %d\n", g->logical_minimum, g->logical_maximum);
		return -1;
	}
	// Each item adds at most 32 * 12288 bits, so only a descriptor of
	// thousands of items could wrap the sum; later bit positions must
	// never wrap past the report's end.
	u32 offset = report->size_bits;
	u32 bits = g->report_size * g->report_count;
	if (bits > 0xffffffffu - offset) {
		dbg_hid("%s: report size overflows\n");
		return -1;
	}
	// The report grows before any of the early returns below, so bits without a field still push
	// later ones along: an 8-bit field and 8 bits of padding put the next field at bit 16.
	report->size_bits = offset + bits;
	const struct hid_local_state *local = &parser->local;
	// No usage means padding: the bits are counted and no field is made.
	if (local->usage_index == 0)
		return 0;
	if (report->field_count >= HID_MAX_FIELDS) {
		dbg_hid("%s: too many fields in report\n");
		return 0;
	}
	// There must be an entry for each value and for each usage, so the larger count is taken: 6
	// values with 256 usages need 256 entries, 3 values with 2 usages need 3.
	u32 usages = local->usage_index > g->report_count ? local->usage_index : g->report_count;
	// The field, its usage entries and its values share one block, in that order, so a single
	// kfree of the field releases all three. The two pointers set below must follow the same
	// layout.
	unsigned long size = sizeof(struct hid_field) + usages * sizeof(struct hid_usage_entry) +
			     g->report_count * sizeof(s32);
	auto *field = static_cast<struct hid_field *>(kzalloc(size, GFP_KERNEL));
	if (!field)
		return 0;
	field->usages = reinterpret_cast<struct hid_usage_entry *>(field + 1);
	field->values = reinterpret_cast<s32 *>(field->usages + usages);
	field->index = report->field_count;
	report->fields[report->field_count++] = field;
	field->report = report;
	field->physical = hid_collection_usage(parser, HID_COLLECTION_PHYSICAL);
	field->logical = hid_collection_usage(parser, HID_COLLECTION_LOGICAL);
	field->application = hid_collection_usage(parser, HID_COLLECTION_APPLICATION);
	for (u32 i = 0; i < usages; i++) {
		// When there are fewer usages than values, the last usage repeats: usages A and B over 3
		// values give A, B, B. The early return for usage_index 0 keeps the subtraction from
		// wrapping.
		u32 j = i < local->usage_index ? i : local->usage_index - 1;
		field->usages[i].usage = local->usages[j];
		field->usages[i].collection_index = local->usage_collections[j];
	}
	field->usage_count = usages;
	field->flags = flags;
	// The offset taken before the report grew, which is where this field's first bit lies.
	field->bit_offset = offset;
	field->report_type = report_type;
	field->value_bits = g->report_size;
	field->value_count = g->report_count;
	field->logical_minimum = g->logical_minimum;
	field->logical_maximum = g->logical_maximum;
	field->physical_minimum = g->physical_minimum;
	field->physical_maximum = g->physical_maximum;
	field->unit_exponent = g->unit_exponent;
	field->unit = g->unit;
	return 0;
}

// Appends a collection and makes it the innermost one. The stack holds indices and not pointers,
// so entries stay right when the array is moved to a bigger block.
static int hid_open_collection(struct hid_parse_state *parser, u32 type)
{
	struct hid_device *hid = parser->device;
	if (parser->collection_depth == HID_COLLECTION_STACK_SIZE) {
		dbg_hid("%s: collection stack overflow\n");
		return -1;
	}
	if (hid->collection_count == hid->collection_capacity) {
		// Doubling relies on a capacity that is never 0; hid_alloc_device sets the first one.
		u32 capacity = hid->collection_capacity * 2;
		auto *bigger = static_cast<struct hid_collection_entry *>(
			kzalloc(capacity * sizeof(struct hid_collection_entry), GFP_KERNEL));
		if (!bigger) {
			dbg_hid("%s: failed to reallocate collection array\n");
			return -1;
		}
		// The old array is copied before it is freed, and the device keeps it if the allocation
		// fails, so hid_free_device always has a valid pointer to release.
		memcpy(bigger, hid->collections, hid->collection_count * sizeof(struct hid_collection_entry));
		kfree(hid->collections);
		hid->collections = bigger;
		hid->collection_capacity = capacity;
	}
	u32 index = hid->collection_count;
	parser->collection_stack[parser->collection_depth++] = index;
	struct hid_collection_entry *c = &hid->collections[index];
	c->type = type;
	// Entry 0 is read even when no usage was given. It is 0 then, because hid_clear_local wipes
	// that entry after each main item.
	c->usage = parser->local.usages[0];
	// The depth was already raised above, so an outermost collection has level 0 and one inside it
	// level 1.
	c->level = parser->collection_depth - 1;
	hid->collection_count++;
	if (type == HID_COLLECTION_APPLICATION)
		hid->application_count++;
	return 0;
}

// Only the stack shrinks. The entry stays in the device's array, since usages refer to it by
// index.
static int hid_close_collection(struct hid_parse_state *parser)
{
	if (!parser->collection_depth) {
		dbg_hid("%s: collection stack underflow\n");
		return -1;
	}
	parser->collection_depth--;
	return 0;
}

// Zeroes the local state. Entries at or past usage_index are never read
// (the collection usage reads entry 0 only), so only those used and entry
// 0 are cleared: the same state as a whole clear, without 96 KiB of writes
// per main item.
static void hid_clear_local(struct hid_local_state *local)
{
	u32 used = local->usage_index ? local->usage_index : 1;
	memset(local->usages, 0, used * sizeof(local->usages[0]));
	memset(local->usage_collections, 0, used * sizeof(local->usage_collections[0]));
	local->usage_index = 0;
	local->usage_minimum = 0;
	local->delimiter_depth = 0;
	local->delimiter_branch = 0;
}

// The usages and flags gathered so far belong to this one item. The handler must run first,
// because fields and collections read the local state that is cleared afterwards.
static int hid_parse_main_item(struct hid_parse_state *parser, const struct hid_descriptor_item *item)
{
	u32 data = item_udata(item);
	int ret = 0;
	switch (item->tag) {
	case 8:
		ret = hid_create_field(parser, HID_INPUT_REPORT, data);
		break;
	case 9:
		ret = hid_create_field(parser, HID_OUTPUT_REPORT, data);
		break;
	case 11:
		ret = hid_create_field(parser, HID_FEATURE_REPORT, data);
		break;
	case 10:
		ret = hid_open_collection(parser, data & 0xff);
		break;
	case 12:
		ret = hid_close_collection(parser);
		break;
	// An unknown main tag does not fail the parse, but it still uses up the local state like any
	// other main item.
	default:
		dbg_hid("%s: unknown main item tag 0x%x\n", item->tag);
		break;
	}
	hid_clear_local(&parser->local);
	return ret;
}

// Values set here apply to each later main item until replaced. An out-of-range value fails the
// parse at once, so hid_create_field can multiply size by count without checking them again.
static int hid_parse_global_item(struct hid_parse_state *parser, const struct hid_descriptor_item *item)
{
	struct hid_global_state *g = &parser->global;
	switch (item->tag) {
	case 0:
		g->usage_page = item_udata(item);
		return 0;
	case 1:
		g->logical_minimum = item_sdata(item);
		return 0;
	case 2:
		// The maximum is signed only if the minimum is negative: the byte 0xff means 255 after a
		// minimum of 0, but -1 after a minimum of -127. The minimum must therefore come first.
		g->logical_maximum = g->logical_minimum < 0 ? item_sdata(item) : static_cast<s32>(item_udata(item));
		return 0;
	case 3:
		g->physical_minimum = item_sdata(item);
		return 0;
	case 4:
		g->physical_maximum = g->physical_minimum < 0 ? item_sdata(item) : static_cast<s32>(item_udata(item));
		return 0;
	case 5:
		g->unit_exponent = item_sdata(item);
		return 0;
	case 6:
		g->unit = item_udata(item);
		return 0;
	case 7:
		g->report_size = item_udata(item);
		if (g->report_size > HID_MAX_VALUE_BITS) {
			dbg_hid("%s: invalid report_size %d\n", static_cast<int>(g->report_size));
			return -1;
		}
		return 0;
	case 8:
		g->report_id = item_udata(item);
		if (g->report_id == 0) {
			dbg_hid("%s: report_id 0 is invalid\n");
			return -1;
		}
		// A report table has 256 slots: a larger id must never index it.
		if (g->report_id >= HID_MAX_REPORT_IDS) {
			dbg_hid("%s: report_id %u is invalid\n", g->report_id);
			return -1;
		}
		return 0;
	case 9:
		g->report_count = item_udata(item);
		if (g->report_count > HID_MAX_VALUE_COUNT) {
			dbg_hid("%s: invalid report_count %d\n", static_cast<int>(g->report_count));
			return -1;
		}
		return 0;
	case 10:
		if (parser->global_depth == HID_GLOBAL_STACK_SIZE) {
			dbg_hid("%s: global enviroment stack overflow\n");
			return -1;
		}
		// Push saves a copy and leaves the current values in force; pop replaces all of them, the
		// report id included.
		parser->global_stack[parser->global_depth++] = *g;
		return 0;
	case 11:
		if (!parser->global_depth) {
			dbg_hid("%s: global enviroment stack underflow\n");
			return -1;
		}
		*g = parser->global_stack[--parser->global_depth];
		return 0;
	}
	// Unlike unknown main and local tags, an unknown global tag ends the parse.
	dbg_hid("%s: unknown global tag 0x%x\n", item->tag);
	return -1;
}

// Collects usages for the next main item. Tag 0 adds one, tag 1 stores the start of a range, and
// tag 2 adds the whole range from that start up to its own value. Tag 10 opens or closes a
// delimited set of alternatives.
static int hid_parse_local_item(struct hid_parse_state *parser, const struct hid_descriptor_item *item)
{
	struct hid_local_state *local = &parser->local;
	if (item->size == 0) {
		dbg_hid("%s: item data expected for local item\n");
		return -1;
	}
	u32 data = item_udata(item);
	if (item->tag == 10) {
		if (data) {
			if (local->delimiter_depth) {
				dbg_hid("%s: nested delimiters\n");
				return -1;
			}
			local->delimiter_depth++;
			// Counts the sets opened since the last main item and is not lowered on close, so the
			// usages of the first set are kept and those from the second on are skipped.
			local->delimiter_branch++;
		} else {
			if (!local->delimiter_depth) {
				dbg_hid("%s: bogus close delimiter\n");
				return -1;
			}
			local->delimiter_depth--;
		}
		return 0;
	}
	if (item->tag > 2) {
		dbg_hid("%s: unknown local item tag 0x%x\n", item->tag);
		return 0;
	}
	if (local->delimiter_branch > 1) {
		dbg_hid("%s: alternative usage ignored\n");
		return 0;
	}
	// Short data is only the low half of a usage and takes the current page as its high half: page
	// 7 with 0xe0 gives 0x700e0. Four-byte data already holds both halves.
	u32 usage = item->size <= 2 ? (parser->global.usage_page << 16) + data : data;
	switch (item->tag) {
	case 0:
		return hid_add_usage(parser, usage);
	case 1:
		local->usage_minimum = usage;
		return 0;
	}
	// 64-bit count: a maximum of 0xffffffff must end the walk too.
	for (u64 n = local->usage_minimum; n <= usage; n++) {
		// A range from 0x700e0 to 0x700e7 adds eight usages, and one whose maximum lies below its
		// minimum adds none. The first failed add ends the walk, so a huge range costs no more
		// than HID_MAX_USAGES steps.
		if (hid_add_usage(parser, static_cast<u32>(n)) < 0) {
			dbg_hid("%s: hid_add_usage failed\n");
			return -1;
		}
	}
	return 0;
}

static int hid_parse_reserved_item(struct hid_parse_state *parser, const struct hid_descriptor_item *item)
{
	(void)parser;
	dbg_hid("%s: reserved item type, tag 0x%x\n", item->tag);
	return 0;
}

using hid_item_handler = int (*)(struct hid_parse_state *, const struct hid_descriptor_item *);
// Indexed by the two-bit item type, so the order must match the HID_ITEM_TYPE values and no index
// can fall outside the four entries.
static constexpr hid_item_handler hid_item_handlers[4] = {
	hid_parse_main_item,
	hid_parse_global_item,
	hid_parse_local_item,
	hid_parse_reserved_item,
};

// Also releases a device that was only partly built. Reports are found through by_id, so each is
// freed once, and a field's usages and values go with its block.
extern "C" void hid_free_device(struct hid_device *hid)
{
	if (!hid)
		return;
	for (struct hid_report_table &table : hid->report_tables) {
		for (struct hid_report *report : table.by_id) {
			if (!report)
				continue;
			for (u32 i = 0; i < report->field_count; i++)
				kfree(report->fields[i]);
			kfree(report);
		}
	}
	kfree(hid->descriptor);
	kfree(hid->collections);
	kfree(hid);
}

// The device record with its descriptor copy and first collections, or
// null with nothing allocated.
static struct hid_device *hid_alloc_device(const u8 *bytes, unsigned int size)
{
	auto *hid = static_cast<struct hid_device *>(kzalloc(sizeof(struct hid_device), GFP_KERNEL));
	if (!hid)
		return nullptr;
	for (struct hid_report_table &table : hid->report_tables)
		INIT_LIST_HEAD(&table.report_list);
	INIT_LIST_HEAD(&hid->inputs);
	hid->collections = static_cast<struct hid_collection_entry *>(
		kzalloc(HID_FIRST_COLLECTIONS * sizeof(struct hid_collection_entry), GFP_KERNEL));
	// An empty descriptor still asks for one byte, so a null result can only mean a failed
	// allocation.
	hid->descriptor = static_cast<u8 *>(kmalloc(size ? size : 1, GFP_KERNEL));
	if (!hid->collections || !hid->descriptor) {
		hid_free_device(hid);
		return nullptr;
	}
	hid->collection_capacity = HID_FIRST_COLLECTIONS;
	memcpy(hid->descriptor, bytes, size);
	hid->descriptor_size = size;
	return hid;
}

// Runs every item of the descriptor through its handler: 0 when the whole
// descriptor parsed with collections and delimiters closed, else -1.
static int hid_parse_items(struct hid_parse_state *parser, const u8 *start, const u8 *end)
{
	const u8 *pos = start;
	struct hid_descriptor_item item;
	for (;;) {
		// An empty descriptor fails here on the first pass. Since pos does not move on failure,
		// the offset printed is that of the broken item's prefix byte.
		if (hid_fetch_item(&pos, end, &item) < 0) {
			dbg_hid("%s: item fetching failed at offset %d\n", static_cast<int>(pos - start));
			return -1;
		}
		// Long items are refused before dispatch, as the handlers read data by value and would
		// misread the longdata pointer.
		if (item.format != HID_ITEM_FORMAT_SHORT) {
			dbg_hid("%s: unexpected long global item\n");
			return -1;
		}
		if (hid_item_handlers[item.type](parser, &item)) {
			dbg_hid("%s: item %u %u %u %u parsing failed\n", item.format, item.size, item.type,
				item.tag);
			return -1;
		}
		if (pos != end)
			continue;
		// Tested only once the last byte is used up: collections may stay open between items, but
		// not past the end.
		if (parser->collection_depth) {
			dbg_hid("%s: unbalanced collection at end of report description\n");
			return -1;
		}
		if (parser->local.delimiter_depth) {
			dbg_hid("%s: unbalanced delimiter at end of report description\n");
			return -1;
		}
		return 0;
	}
}

// Returns a device that the caller must release with hid_free_device, or null when memory ran out
// or the descriptor was refused. The bytes are copied first and parsed from the copy, so the
// caller's buffer is not needed afterwards.
extern "C" struct hid_device *hid_parse_report(const u8 *bytes, unsigned int size)
{
	struct hid_device *hid = hid_alloc_device(bytes, size);
	if (!hid)
		return nullptr;
	auto *parser = static_cast<struct hid_parse_state *>(vmalloc(sizeof(struct hid_parse_state)));
	if (!parser) {
		hid_free_device(hid);
		return nullptr;
	}
	// vmalloc memory is not zeroed, and the parse counts on zero depths, a zero report id and an
	// empty usage list at the start.
	memset(parser, 0, sizeof(*parser));
	parser->device = hid;
	int ret = hid_parse_items(parser, hid->descriptor, hid->descriptor + size);
	vfree(parser);
	if (ret < 0) {
		hid_free_device(hid);
		return nullptr;
	}
	return hid;
}
