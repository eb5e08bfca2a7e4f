#pragma once
// The report-descriptor parser's own records: one item, and the state of
// one parse (large: two usage arrays, from the virtually contiguous
// allocator, alive for one parse only).
#include <quarn/hid.h>

#define HID_ITEM_FORMAT_SHORT 0
#define HID_ITEM_FORMAT_LONG 1

#define HID_ITEM_TYPE_MAIN 0
#define HID_ITEM_TYPE_GLOBAL 1
#define HID_ITEM_TYPE_LOCAL 2
#define HID_ITEM_TYPE_RESERVED 3

#define HID_ITEM_TAG_LONG 15

struct hid_descriptor_item {
	u32 format;
	u32 size; // 0, 1, 2 or 4; a long item's byte count
	u32 type;
	u32 tag;
	union {
		u8 u8v;
		u16 u16v;
		u32 u32v;
		const u8 *longdata;
	} data;
};

struct hid_global_state {
	u32 usage_page;
	s32 logical_minimum;
	s32 logical_maximum;
	s32 physical_minimum;
	s32 physical_maximum;
	s32 unit_exponent;
	u32 unit;
	u32 report_id;
	u32 report_size;
	u32 report_count;
};

struct hid_local_state {
	u32 usages[HID_MAX_USAGES];
	u32 usage_collections[HID_MAX_USAGES];
	u32 usage_index;
	u32 usage_minimum;
	u32 delimiter_depth;
	u32 delimiter_branch;
};

struct hid_parse_state {
	struct hid_global_state global;
	struct hid_global_state global_stack[HID_GLOBAL_STACK_SIZE];
	u32 global_depth;
	struct hid_local_state local;
	u32 collection_stack[HID_COLLECTION_STACK_SIZE];
	u32 collection_depth;
	struct hid_device *device;
};

extern "C" {
// Appends usage to the local state: 0, or -1 when it is full.
[[nodiscard]] int hid_add_usage(struct hid_parse_state *parser, u32 usage);
}
