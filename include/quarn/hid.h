#pragma once
// HID devices: the records a parsed report descriptor becomes, shared by
// report intake, the input mapping, the transports, hiddev, hidraw, force
// feedback and the debug dump. Only the parser creates reports and fields;
// afterwards only field values and the usage mapping change.
#include <quarn/atomic.h>
#include <quarn/list.h>
#include <quarn/types.h>

struct device;
struct input_dev;
struct hid_device;
struct hid_report;
struct hid_input_binding;
struct hiddev;
struct hidraw;
struct usbhid_state;

#define HID_INPUT_REPORT 0
#define HID_OUTPUT_REPORT 1
#define HID_FEATURE_REPORT 2
#define HID_REPORT_TYPES 3

#define HID_COLLECTION_PHYSICAL 0
#define HID_COLLECTION_APPLICATION 1
#define HID_COLLECTION_LOGICAL 2

// Limits a descriptor from a device is held to.
#define HID_GLOBAL_STACK_SIZE 4
#define HID_COLLECTION_STACK_SIZE 4
#define HID_MAX_USAGES 12288
#define HID_MAX_FIELDS 64
#define HID_MAX_REPORT_IDS 256
#define HID_MAX_VALUE_BITS 32
#define HID_MAX_VALUE_COUNT 12288
#define HID_FIRST_COLLECTIONS 16

// Main item data bits, kept as a field's flags.
#define HID_MAIN_CONSTANT 0x001
#define HID_MAIN_VARIABLE 0x002
#define HID_MAIN_RELATIVE 0x004
#define HID_MAIN_WRAP 0x008
#define HID_MAIN_NONLINEAR 0x010
#define HID_MAIN_NO_PREFERRED 0x020
#define HID_MAIN_NULL_STATE 0x040
#define HID_MAIN_VOLATILE 0x080
#define HID_MAIN_BUFFERED_BYTES 0x100

// Consumers in hid_device.claimed.
#define HID_CLAIMED_INPUT 0x1
#define HID_CLAIMED_HIDDEV 0x2
#define HID_CLAIMED_HIDRAW 0x4

struct hid_collection_entry {
	u32 type;
	u32 usage; // first usage declared before the Collection item, else 0
	u32 level; // 0 for an outermost collection
};

struct hid_usage_entry {
	u32 usage;
	u32 collection_index; // innermost collection open at its declaration
	// set by the input mapping:
	u16 code;
	u8 type;
	s8 hat_min;
	s8 hat_max;
	s8 hat_dir;
};

// One allocation: the record, usage_count usage slots, value_count values.
struct hid_field {
	// constant after parsing:
	u32 physical;
	u32 logical;
	u32 application;
	struct hid_usage_entry *usages;
	u32 usage_count;
	u32 flags;
	u32 bit_offset; // after the report-id byte
	u32 value_bits;
	u32 value_count;
	u32 report_type;
	s32 logical_minimum;
	s32 logical_maximum;
	s32 physical_minimum;
	s32 physical_maximum;
	s32 unit_exponent;
	u32 unit;
	struct hid_report *report;
	u32 index;
	// current values: of an array field, the logical values naming usage
	// slot (value - logical_minimum); else the values
	s32 *values;
	// set by the input mapping:
	struct hid_input_binding *binding;
	u16 dpad_axis;
};

struct hid_report {
	struct list_head link;
	u32 id; // 0: the unnumbered report
	u32 type;
	struct hid_field *fields[HID_MAX_FIELDS];
	u32 field_count;
	u32 size_bits; // without the id byte; padding and dropped fields count
	struct hid_device *device;
};

struct hid_report_table {
	u32 numbered; // reports of this type carry a leading id byte
	struct list_head report_list;
	struct hid_report *by_id[HID_MAX_REPORT_IDS];
};

struct hid_device {
	// constant after parsing:
	u8 *descriptor;
	u32 descriptor_size;
	struct hid_collection_entry *collections;
	u32 collection_capacity;
	u32 collection_count;
	u32 application_count;
	struct hid_report_table report_tables[HID_REPORT_TYPES];
	// set by the transport:
	u16 bus;
	u16 vendor;
	u16 product;
	u32 version; // binary-coded decimal
	u32 country;
	struct device *parent;
	u32 claimed;
	u32 quirks;
	struct list_head inputs;
	struct hiddev *hiddev;
	struct hidraw *hidraw;
	s32 hiddev_minor;
	atomic_t open_count; // taken by input, hiddev and hidraw in their own contexts
	char name[128];
	char phys[64];
	char uniq[64];
	struct usbhid_state *transport;
	s32 delayed_value;
	int (*input_event_hook)(struct input_dev *dev, unsigned int type, unsigned int code, int value);
	int (*open_hook)(struct hid_device *hid);
	void (*close_hook)(struct hid_device *hid);
	void (*hiddev_event_hook)(struct hid_device *hid, struct hid_field *field,
				  struct hid_usage_entry *usage, s32 value);
	void (*hiddev_report_hook)(struct hid_device *hid, struct hid_report *report);
	long (*raw_output_hook)(struct hid_device *hid, const u8 *bytes, unsigned long count);
	unsigned long fn_pressed[512 / (8 * sizeof(unsigned long))];
	unsigned long numlock_pressed[512 / (8 * sizeof(unsigned long))];
};

#ifdef __cplusplus
extern "C" {
#endif

// The debug level: HID debug messages print only while it is non-zero.
extern int hid_debug;

// A device parsed from size descriptor bytes (copied), or null when the
// descriptor is refused or memory runs out; nothing is left behind then.
struct hid_device *hid_parse_report(const u8 *bytes, unsigned int size);
// Frees every report and field, the descriptor copy, the collections and hid.
void hid_free_device(struct hid_device *hid);
// The report of that type and id, created when absent; null on no memory
// or an id or type out of range.
struct hid_report *hid_register_report(struct hid_device *hid, unsigned int type, unsigned int id);

// Report intake. size counts the bytes received, the id byte of a numbered
// type included; data must hold the report's whole length, since a short
// report is zero-filled there. 0; -1 for an empty or unknown report; -19
// without a device. interrupt: 1 for the interrupt pipe, 0 when fetched.
int hid_input_report(struct hid_device *hid, unsigned int type, u8 *data, u32 size, int interrupt);
// Packs the report's current values into data: id byte first when non-zero.
void hid_output_report(struct hid_report *report, u8 *data);
// Stores one value for the next hid_output_report: 0, or -1 for an index
// past the values or a value the field's signed width cannot hold.
int hid_set_field(struct hid_field *field, unsigned int index, s32 value);
void hid_field_input(struct hid_device *hid, struct hid_field *field, const u8 *bytes, int interrupt);
void hid_usage_event(struct hid_device *hid, struct hid_field *field, struct hid_usage_entry *usage,
		     s32 value, int interrupt);
// Bit k of a report is bit k % 8 of byte k / 8; values are least
// significant bit first, at most 32 bits wide.
u32 hid_extract_bits(const u8 *bytes, u32 offset, u32 n);
void hid_insert_bits(u8 *bytes, u32 offset, u32 n, u32 value);
s32 hid_sign_extend(u32 raw, u32 n);
// The n-bit two's-complement form of value, saturated to the n-bit range.
u32 hid_clamp_signed(s32 value, u32 n);

// What the consumers provide.
void hidinput_usage_event(struct hid_device *hid, struct hid_field *field, struct hid_usage_entry *usage,
			  s32 value);
void hidinput_report_event(struct hid_device *hid, struct hid_report *report);
void hidraw_report_event(struct hid_device *hid, const u8 *bytes, u32 size);
void hid_dump_input(struct hid_usage_entry *usage, s32 value);
void hid_dump_field(struct hid_field *field, int indent);

#ifdef __cplusplus
}
#endif
