/*
 * Fixes the binary layout through which user programs see a HID device's reports, fields, usages
 * and collections. Records name their target by type, id and index, never by pointer. Each is
 * followed by an assertion of its size, which the numbers of the fixed-size requests also encode.
 * The assertions stop a build when a size changes, but not when two members of equal width are
 * swapped.
 */
#pragma once
// The hiddev device files (major 180, minors from 96): usage-level events
// and the parsed report structure of a HID interface. The records below
// are the user-visible layout of its reads and ioctls.
#include <quarn/types.h>

#ifdef __cplusplus
#define HIDDEV_ABI_ASSERT(cond) static_assert(cond)
#else
#define HIDDEV_ABI_ASSERT(cond) _Static_assert(cond, #cond)
#endif

#define HIDDEV_MINOR_BASE 96
#define HIDDEV_MINORS 16
#define HIDDEV_VERSION 0x010004
#define HIDDEV_MAX_USAGES 1024

// Reader flags.
#define HIDDEV_FLAG_UREF 0x1
#define HIDDEV_FLAG_REPORT 0x2

// Report ids of the lookup: the id in the low 8 bits, or these flags.
#define HIDDEV_REPORT_ID_UNKNOWN 0xffffffffu
#define HIDDEV_REPORT_ID_FIRST 0x100u
#define HIDDEV_REPORT_ID_NEXT 0x200u
#define HIDDEV_REPORT_ID_MASK 0xffu
// HIDDEV_REPORT_ID_UNKNOWN has all these bits set, so it also matches a test for FIRST or NEXT
// unless compared whole beforehand.
#define HIDDEV_REPORT_ID_FLAGS 0xffffff00u

// One above HID_INPUT_REPORT and its siblings, so 1 must come off before a type indexes
// report_tables.
#define HIDDEV_REPORT_TYPE_INPUT 1
#define HIDDEV_REPORT_TYPE_OUTPUT 2
#define HIDDEV_REPORT_TYPE_FEATURE 3

struct hiddev_event_record {
	u32 usage;
	s32 value;
};
HIDDEV_ABI_ASSERT(sizeof(struct hiddev_event_record) == 8);

struct hiddev_usage_record {
	u32 report_type;
	u32 report_id;
	u32 field_index;
	u32 usage_index;
	u32 usage_code;
	s32 value;
};
HIDDEV_ABI_ASSERT(sizeof(struct hiddev_usage_record) == 24);

struct hiddev_usage_multi_record {
	struct hiddev_usage_record uref;
	u32 num_values;
	s32 values[HIDDEV_MAX_USAGES];
};
HIDDEV_ABI_ASSERT(sizeof(struct hiddev_usage_multi_record) == 4124);

struct hiddev_report_record {
	u32 report_type;
	u32 report_id;
	u32 num_fields;
};
HIDDEV_ABI_ASSERT(sizeof(struct hiddev_report_record) == 12);

struct hiddev_field_record {
	u32 report_type;
	u32 report_id;
	u32 field_index;
	u32 maxusage;
	u32 flags;
	u32 physical;
	u32 logical;
	u32 application;
	s32 logical_minimum;
	s32 logical_maximum;
	s32 physical_minimum;
	s32 physical_maximum;
	u32 unit_exponent;
	u32 unit;
};
HIDDEV_ABI_ASSERT(sizeof(struct hiddev_field_record) == 56);

struct hiddev_collection_record {
	u32 index;
	u32 type;
	u32 usage;
	u32 level;
};
HIDDEV_ABI_ASSERT(sizeof(struct hiddev_collection_record) == 16);

struct hiddev_devinfo_record {
	u32 bustype;
	u32 busnum;
	u32 devnum;
	u32 ifnum;
	s16 vendor;
	s16 product;
	s16 version;
	// Names the two bytes that alignment needs before num_applications, which stays at offset 24.
	u16 pad;
	u32 num_applications;
};
HIDDEV_ABI_ASSERT(sizeof(struct hiddev_devinfo_record) == 28);

struct hiddev_string_record {
	s32 index;
	char value[256];
};
HIDDEV_ABI_ASSERT(sizeof(struct hiddev_string_record) == 260);

// Bits 30-31 hold the direction, bits 16-29 the record size, the low half 0x48 and the request
// number. For example, 0xc038480a goes both ways with 0x38 = 56 bytes, a hiddev_field_record.
#define HIDDEV_GET_VERSION 0x80044801u
#define HIDDEV_GET_APPLICATION 0x00004802u
#define HIDDEV_GET_DEVINFO 0x801c4803u
#define HIDDEV_GET_STRING 0x81044804u
#define HIDDEV_INIT_REPORTS 0x00004805u
#define HIDDEV_GET_REPORT 0x400c4807u
#define HIDDEV_SET_REPORT 0x400c4808u
#define HIDDEV_GET_REPORT_INFO 0xc00c4809u
#define HIDDEV_GET_FIELD_INFO 0xc038480au
#define HIDDEV_GET_USAGE 0xc018480bu
#define HIDDEV_SET_USAGE 0x4018480cu
#define HIDDEV_GET_USAGE_CODE 0xc018480du
#define HIDDEV_GET_FLAGS 0x8004480eu
#define HIDDEV_SET_FLAGS 0x4004480fu
#define HIDDEV_GET_COLLECTION_INDEX 0x40184810u
#define HIDDEV_GET_COLLECTION_INFO 0xc0104811u
#define HIDDEV_GET_USAGES 0xd01c4813u
#define HIDDEV_SET_USAGES 0x501c4814u
// Reads of any size: the name and the physical path.
#define HIDDEV_GET_NAME(len) (0x80004806u | ((u32)(len) << 16))
// The size field has 14 bits, so a len of 16384 or more would spill into the direction bits.
#define HIDDEV_GET_PHYS(len) (0x80004812u | ((u32)(len) << 16))
