// Force feedback of USB HID devices: a driver picked by the ids of the USB
// device descriptor, and four small drivers for devices that can only be
// told how hard to push or vibrate now. Each registers with the
// memoryless layer, whose play calls come with its timer lock held: they
// only set field values and queue the report, never sleep.
#include <quarn/bitops.h>
#include <quarn/input.h>
#include <quarn/input.h>
#include <quarn/slab.h>
#include <quarn/usb.h>
#include "usbhid.h"

namespace {

using play_fn = int (*)(struct input_dev *dev, void *data, struct ff_effect *effect);

// The input device of the first binding, or null when the HID device has none.
struct input_dev *first_input(struct hid_device *hid)
{
	if (list_empty(&hid->inputs))
		return nullptr;
	return list_first_entry(&hid->inputs, struct hid_input_binding, link)->input;
}

// The list keeps its own order, so this is the report linked first and not necessarily the one
// with the lowest id.
struct hid_report *first_output(struct hid_device *hid)
{
	struct list_head *list = &hid->report_tables[HID_OUTPUT_REPORT].report_list;
	return list_empty(list) ? nullptr : list_first_entry(list, struct hid_report, link);
}

// One row ties a vendor and product id to the single force feedback type that is declared for that
// device.
struct device_caps {
	u16 vendor;
	u16 product;
	s16 effect; // one type; the lists hold no more
};

constexpr device_caps lgff_device_caps[7] = {
	{0x046d, 0xc211, FF_RUMBLE},   {0x046d, 0xc219, FF_RUMBLE},   {0x046d, 0xc283, FF_CONSTANT},
	{0x046d, 0xc286, FF_CONSTANT}, {0x046d, 0xc294, FF_CONSTANT}, {0x046d, 0xc295, FF_CONSTANT},
	{0x046d, 0xca03, FF_CONSTANT},
};
constexpr device_caps tmff_device_caps[4] = {
	{0x044f, 0xb300, FF_RUMBLE},
	{0x044f, 0xb304, FF_RUMBLE},
	{0x044f, 0xb651, FF_RUMBLE},
	{0x044f, 0xb654, FF_CONSTANT},
};

// Looks the input device up by its ids and declares one effect type. The drive functions branch on
// the same types, so a new type in a table needs a branch there too.
template <unsigned long N> void set_caps(struct input_dev *input, const device_caps (&table)[N])
{
	// Used when no row matches, so a device outside the table is declared with constant force.
	s16 effect = FF_CONSTANT;
	for (const device_caps &c : table) {
		if (c.vendor == input->id.vendor && c.product == input->id.product) {
			effect = c.effect;
			break;
		}
	}
	set_bit(static_cast<unsigned long>(effect), input->ffbit);
}

s32 clamp(s32 v, s32 lo, s32 hi) { return v < lo ? lo : v > hi ? hi : v; }
s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

// hid-lgff: the first field of the first output report, four values.
int lgff_drive(struct input_dev *dev, void *, struct ff_effect *effect)
{
	auto *hid = static_cast<struct hid_device *>(input_get_drvdata(dev));
	struct hid_report *report = first_output(hid);
	struct hid_field *field = report->fields[0];
	s32 a, b, kind;
	// The magnitudes are 16 bits wide and the device takes 8: 0xffff gives 255 and 0x8000 gives
	// 32768 * 255 / 65535 = 127. The product stays below 2^24, so 32-bit arithmetic is enough.
	if (effect->type == FF_RUMBLE) {
		a = static_cast<s32>(effect->u.rumble.weak_magnitude * 255u / 0xffff);
		b = static_cast<s32>(effect->u.rumble.strong_magnitude * 255u / 0xffff);
		kind = 0x42;
		dbg_usbhid("%s: (left, right)=(%04x, %04x)\n", a, b);
	} else if (effect->type == FF_CONSTANT) {
		// The two ramp levels serve as x and y. Adding 0x7f moves the centre to 127: level 0 gives
		// 127, -127 gives 0, and 200 would give 327 and is held at 255.
		a = clamp(effect->u.ramp.start_level + 0x7f, 0, 255);
		b = clamp(effect->u.ramp.end_level + 0x7f, 0, 255);
		kind = 0x51;
		dbg_usbhid("%s: (x, y)=(%04x, %04x)\n", a, b);
	} else {
		// Any other type leaves the field as it was and queues nothing.
		return 0;
	}
	field->values[0] = kind;
	// The second value follows from the first, so the two must be changed together.
	field->values[1] = kind == 0x42 ? 0x00 : 0x08;
	field->values[2] = a;
	field->values[3] = b;
	usbhid_queue_report(hid, report, 0x00);
	return 0;
}

} // namespace

extern "C" int lgff_attach(struct hid_device *hid)
{
	struct input_dev *input = first_input(hid);
	struct hid_report *report = first_output(hid);
	if (!report) {
		printk(KERN_ERR "%s: No output report found\n", usbhid_source);
		return -1;
	}
	if (!report->field_count) {
		printk(KERN_ERR "%s: NULL field\n", usbhid_source);
		return -1;
	}
	// The play function writes four values: a shorter field fails here.
	if (report->fields[0]->value_count < 4) {
		printk(KERN_ERR "%s: not enough values in the field\n", usbhid_source);
		return -1;
	}
	set_caps(input, lgff_device_caps);
	// The null argument is the private data: this driver keeps no state and finds its report again
	// on each call.
	int rc = input_ff_create_memless(input, nullptr, lgff_drive);
	if (!rc)
		printk(KERN_INFO "hid-lgff: Force feedback for Logitech force feedback devices\n");
	return rc;
}

// Handed to the memoryless layer as private data, so each input device drives its own output
// report.
struct plff_state {
	struct hid_report *report;
};

namespace {

// Does not look at the effect type, because rumble is the only bit plff_bind sets.
int plff_drive(struct input_dev *dev, void *data, struct ff_effect *effect)
{
	auto *hid = static_cast<struct hid_device *>(input_get_drvdata(dev));
	auto *state = static_cast<struct plff_state *>(data);
	struct hid_field *field = state->report->fields[0];
	// Scales 16 bits down to 7: 0xffff gives 127 and 0x8000 gives 63. Strong goes to value 2 and
	// weak to value 3; values 0 and 1 keep the zeros written by plff_bind.
	field->values[2] = static_cast<s32>(effect->u.rumble.strong_magnitude * 0x7fu / 0xffff);
	field->values[3] = static_cast<s32>(effect->u.rumble.weak_magnitude * 0x7fu / 0xffff);
	usbhid_queue_report(hid, state->report, 0x00);
	return 0;
}

// Ties one input device to one output report. The field is checked before anything is allocated,
// so those failures have nothing to undo.
int plff_bind(struct hid_device *hid, struct input_dev *input, struct hid_report *report)
{
	if (!report->field_count) {
		printk(KERN_ERR "hid-plff: no fields in the report\n");
		return -19;
	}
	struct hid_field *field = report->fields[0];
	// Values 0 to 3 are written here and 2 and 3 again on each play, so a shorter field would be
	// written past its end.
	if (field->value_count < 4) {
		printk(KERN_ERR "hid-plff: not enough values in the field\n");
		return -19;
	}
	auto *state = static_cast<struct plff_state *>(kzalloc(sizeof(struct plff_state), GFP_KERNEL));
	if (!state)
		return -12;
	set_bit(FF_RUMBLE, input->ffbit);
	if (int rc = input_ff_create_memless(input, state, plff_drive); rc) {
		// The layer did not take the state over, so it is still this function's to free.
		kfree(state);
		return rc;
	}
	state->report = report;
	// Queues four zeros once, so both motor values start from rest.
	for (int n = 0; n < 4; n++)
		field->values[n] = 0;
	usbhid_queue_report(hid, report, 0x00);
	return 0;
}

} // namespace

extern "C" int plff_attach(struct hid_device *hid)
{
	struct list_head *outputs = &hid->report_tables[HID_OUTPUT_REPORT].report_list;
	if (list_empty(outputs)) {
		printk(KERN_ERR "hid-plff: no output reports found\n");
		return -19;
	}
	// Walks the output reports in step with the input devices: the first input gets the first
	// report, the second input the second. Reports left over are not used.
	struct list_head *next = outputs->next;
	struct hid_input_binding *binding;
	list_for_each_entry(binding, &hid->inputs, link) {
		// Back at the list head there is no report left for this input. The test must come before
		// list_entry, which would turn the head itself into a bogus report.
		if (next == outputs) {
			printk(KERN_ERR "hid-plff: required output report is missing\n");
			return -19;
		}
		if (int rc = plff_bind(hid, binding->input, list_entry(next, struct hid_report, link)); rc)
			return rc;
		next = next->next;
	}
	printk(KERN_INFO "hid-plff: Force feedback for PantherLord/GreenAsia devices\n");
	return 0;
}

// The chosen field and the report it lies in. tmff_choose sets both together, so a non-null field
// means that the report is set too.
struct tmff_state {
	struct hid_report *report;
	struct hid_field *field;
};

namespace {

int tmff_drive(struct input_dev *dev, void *data, struct ff_effect *effect)
{
	auto *hid = static_cast<struct hid_device *>(input_get_drvdata(dev));
	auto *state = static_cast<struct tmff_state *>(data);
	struct hid_field *field = state->field;
	s32 min = field->logical_minimum, max = field->logical_maximum;
	s32 a, b;
	if (effect->type == FF_CONSTANT) {
		// The 64-bit span keeps max - min from overflowing for wide logical ranges.
		s64 span = static_cast<s64>(max) - min;
		// Maps -128..127 onto the field's own range: for a field of 0 to 255, -128 gives 0, 0
		// gives 128 and 127 gives 255. Anything outside is clamped to the bounds.
		a = static_cast<s32>(clamp64((effect->u.ramp.start_level + 0x80) * span / 0xff + min, min, max));
		b = static_cast<s32>(clamp64((effect->u.ramp.end_level + 0x80) * span / 0xff + min, min, max));
		dbg_usbhid("%s: (x, y)=(%04x, %04x)\n", a, b);
	} else if (effect->type == FF_RUMBLE) {
		u64 span = static_cast<u64>(static_cast<s64>(max) - min);
		// Maps 0..0xffff onto the same range, with 0 giving min and 0xffff giving max. A 16-bit
		// magnitude times a span below 2^32 stays under 2^48.
		a = static_cast<s32>(clamp64(static_cast<s64>(effect->u.rumble.weak_magnitude * span / 0xffff) + min, min, max));
		b = static_cast<s32>(
			clamp64(static_cast<s64>(effect->u.rumble.strong_magnitude * span / 0xffff) + min, min, max));
		dbg_usbhid("%s: (left,right)=(%08x, %08x)\n", a, b);
	} else {
		return 0;
	}
	field->values[0] = a;
	field->values[1] = b;
	usbhid_queue_report(hid, state->report, 0x00);
	return 0;
}

// Picks the force field among the output reports' fields.
void tmff_choose(struct hid_device *hid, struct tmff_state *state, struct input_dev *input)
{
	struct hid_report *report;
	// Looks at each field even after a match, so every output field that goes unused leaves a
	// warning.
	list_for_each_entry(report, &hid->report_tables[HID_OUTPUT_REPORT].report_list, link) {
		for (u32 i = 0; i < report->field_count; i++) {
			struct hid_field *f = report->fields[i];
			// Needed before usages[0] is read below.
			if (!f->usage_count)
				continue;
			if (f->usages[0].usage != 0x000100bb) {
				printk(KERN_WARNING "usbhid: ignoring unknown output usage %08x\n", f->usages[0].usage);
			} else if (f->value_count < 2) {
				printk(KERN_WARNING "usbhid: ignoring FF field with report_count < 2\n");
			} else if (f->logical_maximum == f->logical_minimum) {
				// With equal bounds the span is 0 and every force would come out as the same
				// value.
				printk(KERN_WARNING "usbhid: ignoring FF field with logical_maximum == logical_minimum\n");
			} else if (state->report && state->report != report) {
				// Tested before the duplicate case, so a second match in another report gets its
				// own message. The first match wins either way.
				printk(KERN_WARNING "usbhid: ignoring FF field in other report\n");
			} else if (state->field) {
				printk(KERN_WARNING "usbhid: ignoring duplicate FF field\n");
			} else {
				state->report = report;
				state->field = f;
				// Reached at most once, since the branches above catch each later candidate; the
				// effect bit is thus set only if a usable field exists.
				set_caps(input, tmff_device_caps);
			}
		}
	}
}

} // namespace

extern "C" int tmff_attach(struct hid_device *hid)
{
	struct input_dev *input = first_input(hid);
	auto *state = static_cast<struct tmff_state *>(kzalloc(sizeof(struct tmff_state), GFP_KERNEL));
	if (!state)
		return -12;
	tmff_choose(hid, state, input);
	// The field is the sign of success here, as the search itself returns nothing.
	if (!state->field) {
		printk(KERN_ERR "usbhid: cant find FF field in output reports\n\n");
		kfree(state);
		return -19;
	}
	if (int rc = input_ff_create_memless(input, state, tmff_drive); rc) {
		kfree(state);
		return rc;
	}
	printk(KERN_INFO "usbhid: force feedback for ThrustMaster devices\n");
	return 0;
}

struct zpff_state {
	struct hid_report *report;
};

namespace {

// Like plff_drive it scales to 0..127, but the two motors sit in separate fields, each using its
// first value.
int zpff_drive(struct input_dev *dev, void *data, struct ff_effect *effect)
{
	auto *hid = static_cast<struct hid_device *>(input_get_drvdata(dev));
	auto *state = static_cast<struct zpff_state *>(data);
	dbg_usbhid("%s: called with 0x%04x 0x%04x\n", effect->u.rumble.strong_magnitude, effect->u.rumble.weak_magnitude);
	s32 left = static_cast<s32>(effect->u.rumble.strong_magnitude * 0x7fu / 0xffff);
	s32 right = static_cast<s32>(effect->u.rumble.weak_magnitude * 0x7fu / 0xffff);
	state->report->fields[2]->values[0] = left;
	state->report->fields[3]->values[0] = right;
	dbg_usbhid("%s: running with 0x%02x 0x%02x\n", left, right);
	usbhid_queue_report(hid, state->report, 0x00);
	return 0;
}

} // namespace

extern "C" int zpff_attach(struct hid_device *hid)
{
	struct hid_report *report = first_output(hid);
	if (!report) {
		printk(KERN_ERR "hid-zpff: no output report found\n");
		return -19;
	}
	// Fields 0 to 3 are written below and fields 2 and 3 on each play, so all four must exist.
	if (report->field_count < 4) {
		printk(KERN_ERR "hid-zpff: not enough fields in report\n");
		return -19;
	}
	auto *state = static_cast<struct zpff_state *>(kzalloc(sizeof(struct zpff_state), GFP_KERNEL));
	if (!state)
		return -12;
	struct input_dev *input = first_input(hid);
	set_bit(FF_RUMBLE, input->ffbit);
	if (int rc = input_ff_create_memless(input, state, zpff_drive); rc) {
		kfree(state);
		return rc;
	}
	state->report = report;
	// One start value per field: field 1 gets 2, and the two motor fields get 0, so nothing
	// vibrates after attach. Later plays leave fields 0 and 1 alone.
	static constexpr s32 known_state[4] = {0x00, 0x02, 0x00, 0x00};
	for (int n = 0; n < 4; n++)
		report->fields[n]->values[0] = known_state[n];
	usbhid_queue_report(hid, report, 0x00);
	printk(KERN_INFO "hid-zpff: force feedback for Zeroplus based devices\n");
	return 0;
}

namespace {

// The ids choose the attach function; its return value becomes the result of hid_ff_init.
struct ff_row {
	u16 vendor;
	u16 product;
	int (*init)(struct hid_device *hid);
};

// The row with vendor 0 ends the search and must stay last. It is also the fallback, so a device
// that matches no other row is tried with pidff_attach.
constexpr ff_row hid_ff_init_table[] = {
	{0x046d, 0xc211, lgff_attach}, {0x046d, 0xc219, lgff_attach}, {0x046d, 0xc283, lgff_attach},
	{0x046d, 0xc286, lgff_attach}, {0x046d, 0xc294, lgff_attach}, {0x046d, 0xc295, lgff_attach},
	{0x046d, 0xca03, lgff_attach}, {0x0810, 0x0001, plff_attach}, {0x0e8f, 0x0003, plff_attach},
	{0x044f, 0xb300, tmff_attach}, {0x044f, 0xb304, tmff_attach}, {0x044f, 0xb651, tmff_attach},
	{0x044f, 0xb654, tmff_attach}, {0x0c12, 0x0005, zpff_attach}, {0x0c12, 0x0030, zpff_attach},
	{0, 0, pidff_attach},
};

} // namespace

extern "C" int hid_ff_init(struct hid_device *hid)
{
	struct usb_device *udev = interface_to_usbdev(hid->transport->interface);
	const ff_row *row = hid_ff_init_table;
	// Stops at a full match or at the vendor 0 row, so row always points to a valid entry and init
	// can be called without a further test.
	while (row->vendor && (row->vendor != udev->descriptor.idVendor || row->product != udev->descriptor.idProduct))
		row++;
	return row->init(hid);
}
