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

// Quirk bits of hid_device.quirks: from the transport's tables, two of
// them also changed while mapping and at run time.
#define HIDQ_STYLUS_INVERTED 0x00000001
#define HIDQ_NO_TOUCH_BUTTON 0x00000002
#define HIDQ_IGNORE_DEVICE 0x00000004
#define HIDQ_NO_INITIAL_GET 0x00000008
#define HIDQ_FORCE_HIDDEV 0x00000010
#define HIDQ_BAD_PAD_RANGE 0x00000020
#define HIDQ_INPUT_PER_REPORT 0x00000040
#define HIDQ_WHEEL_BUTTON_7 0x00000080
#define HIDQ_WHEEL_BUTTON_5 0x00000100
#define HIDQ_WHEEL_MODE_ON 0x00000200
#define HIDQ_SWAP_BUTTONS_WHEEL 0x00000400
#define HIDQ_APPLE_FN 0x00000800
#define HIDQ_APPLE_FN_DOWN 0x00001000
#define HIDQ_INVERT_HWHEEL 0x00002000
#define HIDQ_APPLE_ISO 0x00004000
#define HIDQ_KEYS_NOT_RELATIVE 0x00008000
#define HIDQ_NO_OUTPUT_INPUT 0x00010000
#define HIDQ_IGNORE_MOUSE 0x00020000
#define HIDQ_CONTROLLER_INIT_REPORT 0x00040000
#define HIDQ_KEEP_DUPLICATES 0x00080000
#define HIDQ_RESET_LEDS 0x00100000
#define HIDQ_FORCE_INPUT 0x00200000
#define HIDQ_SKIP_DOUBLED_WHEEL 0x00400000
#define HIDQ_EXPANDED_KEYMAP 0x00800000
#define HIDQ_NO_INPUT 0x01000000
#define HIDQ_WHEEL_BUTTON_B8 0x02000000
#define HIDQ_HWHEEL_AS_WHEEL 0x04000000
#define HIDQ_FAVORITE_KEYS 0x08000000
#define HIDQ_FULLSPEED_INTERVAL 0x10000000
#define HIDQ_NUMLOCK_EMULATION 0x20000000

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

// One input device made for a hid_device, in its inputs list.
struct hid_input_binding {
	struct list_head link;
	struct input_dev *input;
	struct hid_report *report; // with HIDQ_INPUT_PER_REPORT: its report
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

// The input mapping.
// Makes and registers the input devices and maps every usage: 0 or -1.
int hidinput_connect(struct hid_device *hid);
void hidinput_disconnect(struct hid_device *hid);
// The first output slot mapped to (type, code): its index and *field, or -1.
int hidinput_find_field(struct hid_device *hid, unsigned int type, unsigned int code, struct hid_field **field);
// The first Key slot of that usage and code (0: any), or null.
struct hid_usage_entry *hidinput_lookup_key(struct hid_device *hid, u32 scancode, unsigned int keycode);
// Device maps and event rewrites for particular devices: 1 when taken.
int hidinput_quirk_mapping(struct hid_usage_entry *usage, struct input_dev *input, unsigned long **bit,
			   unsigned int *max);
int hidinput_quirk_event(struct hid_device *hid, struct hid_field *field, struct hid_usage_entry *usage,
			 s32 value);
void hidinput_fn_key_setup(struct input_dev *input);
int hidinput_fn_key_event(struct hid_device *hid, struct input_dev *input, struct hid_usage_entry *usage,
			  s32 value);
// hid.pb_fnmode: 0 no fn translation, 1 function keys translated unless fn
// is held, 2 translated only while it is held.
extern int hid_pb_fnmode;
// hidraw: the raw report node of a device.
int hidraw_connect(struct hid_device *hid);
void hidraw_disconnect(struct hid_device *hid);
int hidraw_minor(struct hid_device *hid);
// Prints the whole parsed device (debug level only).
void hid_dump_device(struct hid_device *hid);
// Debug names: print a usage or an event code, no level, no newline.
void hid_resolv_usage(u32 usage);
void hid_resolv_event(u8 type, u16 code);

#ifdef __cplusplus
}
#endif
