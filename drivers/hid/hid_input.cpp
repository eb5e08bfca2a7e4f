// The input mapping: a parsed HID device becomes input devices. Each usage
// slot is mapped once, at connection, to an event type and code; reports
// then turn into input events. Event delivery runs in the transport's
// completion context and never sleeps.
#include <quarn/bitops.h>
#include <quarn/hid.h>
#include <quarn/input.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include "hid_print.h"

namespace {

constexpr u16 keyboard_codes[256] = {
	0, 0, 0, 0, 30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38,
	50, 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44, 2, 3,
	4, 5, 6, 7, 8, 9, 10, 11, 28, 1, 14, 15, 57, 12, 13, 26,
	27, 43, 43, 39, 40, 41, 51, 52, 53, 58, 59, 60, 61, 62, 63, 64,
	65, 66, 67, 68, 87, 88, 99, 70, 119, 110, 102, 104, 111, 107, 109, 106,
	105, 108, 103, 69, 98, 55, 74, 78, 96, 79, 80, 81, 75, 76, 77, 71,
	72, 73, 82, 83, 86, 127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,
	191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,
	115, 114, 240, 240, 240, 121, 240, 89, 93, 124, 92, 94, 95, 240, 240, 240,
	122, 123, 90, 91, 85, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 179, 180, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	29, 42, 56, 125, 97, 54, 100, 126, 164, 166, 165, 163, 161, 115, 114, 113,
	150, 158, 159, 128, 136, 177, 178, 176, 142, 152, 173, 140, 240, 240, 240, 240,
};

struct id_code {
	u16 id;
	u16 code;
};

constexpr id_code consumer_codes[] = {
	{0x034, 142}, {0x036, 256}, {0x040, 139}, {0x045, 385}, {0x083, 405}, {0x088, 376},
	{0x089, 377}, {0x08a, 150}, {0x08b, 389}, {0x08c, 169}, {0x08d, 362}, {0x08e, 416},
	{0x08f, 417}, {0x090, 396}, {0x091, 383}, {0x092, 379}, {0x093, 386}, {0x094, 174},
	{0x095, 138}, {0x096, 384}, {0x097, 378}, {0x098, 381}, {0x09a, 366}, {0x09c, 402},
	{0x09d, 403}, {0x0a0, 380}, {0x0b0, 207}, {0x0b1, 119}, {0x0b2, 167}, {0x0b3, 208},
	{0x0b4, 168}, {0x0b5, 163}, {0x0b6, 165}, {0x0b7, 166}, {0x0b8, 161}, {0x0bc, 439},
	{0x0cd, 164}, {0x0e2, 113}, {0x0e5, 209}, {0x0e9, 115}, {0x0ea, 114}, {0x182, 156},
	{0x183, 171}, {0x184, 421}, {0x185, 422}, {0x186, 423}, {0x187, 424}, {0x188, 425},
	{0x189, 426}, {0x18a, 155}, {0x18b, 427}, {0x18c, 428}, {0x18d, 429}, {0x18e, 397},
	{0x191, 219}, {0x192, 140}, {0x194, 144}, {0x196, 150}, {0x19c, 433}, {0x19e, 152},
	{0x1a6, 138}, {0x1a7, 235}, {0x1ab, 432}, {0x1b6, 226}, {0x1b7, 213}, {0x1bc, 430},
	{0x1bd, 358}, {0x201, 181}, {0x202, 134}, {0x203, 206}, {0x204, 174}, {0x207, 234},
	{0x208, 210}, {0x209, 130}, {0x21a, 131}, {0x21b, 133}, {0x21c, 137}, {0x21d, 135},
	{0x21f, 136}, {0x221, 217}, {0x222, 354}, {0x223, 172}, {0x224, 158}, {0x225, 159},
	{0x226, 128}, {0x227, 173}, {0x22a, 156}, {0x22d, 418}, {0x22e, 419}, {0x22f, 420},
	{0x233, 177}, {0x234, 178}, {0x25f, 223}, {0x279, 182}, {0x289, 232}, {0x28b, 233},
	{0x28c, 231},
};

constexpr id_code led_codes[] = {
	{0x01, 0}, {0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 4}, {0x09, 7},
	{0x19, 9}, {0x27, 5}, {0x4b, 8}, {0x4c, 6}, {0x4d, 10},
};

constexpr id_code simulation_codes[] = {{0xba, 7}, {0xbb, 6}, {0xc4, 9}, {0xc5, 10}, {0xc8, 8}};

constexpr id_code ff7f_codes[] = {
	{0x21, 210}, {0x70, 211}, {0x71, 212}, {0x72, 213}, {0x73, 214}, {0x80, 215},
	{0x81, 216}, {0x82, 217}, {0x83, 218}, {0x84, 219}, {0x85, 220}, {0x86, 221},
};

constexpr id_code expanded_codes[] = {
	{0x01, 216}, {0x03, 213}, {0x04, 175}, {0x05, 156}, {0x0a, 144}, {0x13, 212}, {0x14, 174},
	{0x15, 167}, {0x16, 152}, {0x17, 161}, {0x18, 112}, {0x1c, 154}, {0x41, 183}, {0x42, 184},
	{0x43, 185}, {0x44, 186}, {0x45, 187}, {0x46, 188}, {0x47, 189}, {0x48, 190}, {0x49, 191},
	{0x4a, 192}, {0x4b, 193}, {0x4c, 194},
};

// The code of id in table, or -1.
template <unsigned long N> int find_code(const id_code (&table)[N], u32 id)
{
	for (const id_code &e : table)
		if (e.id == id)
			return e.code;
	return -1;
}

// Directions 0..8 of a hat switch as (x, y).
constexpr s8 hat_to_axis[9][2] = {
	{0, 0}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1},
};

constexpr u32 usage_pointer = 0x00010001;
constexpr u32 usage_mouse = 0x00010002;
constexpr u32 usage_joystick = 0x00010004;
constexpr u32 usage_gamepad = 0x00010005;

// What one slot is being mapped to.
struct mapping {
	struct input_dev *input;
	struct hid_field *field;
	struct hid_usage_entry *usage;
	unsigned long *bit;
	unsigned int max;
};

enum class outcome { mapped, ignored, done };

outcome map_to(mapping &m, unsigned int type, unsigned int code, bool clear)
{
	m.usage->type = static_cast<u8>(type);
	m.usage->code = static_cast<u16>(code);
	switch (type) {
	case EV_KEY:
		m.bit = m.input->keybit;
		m.max = KEY_MAX;
		break;
	case EV_REL:
		m.bit = m.input->relbit;
		m.max = REL_MAX;
		break;
	case EV_ABS:
		m.bit = m.input->absbit;
		m.max = ABS_MAX;
		break;
	case EV_LED:
		m.bit = m.input->ledbit;
		m.max = LED_MAX;
		break;
	}
	if (clear && code <= m.max)
		clear_bit(code, m.bit);
	return outcome::mapped;
}

outcome map_key(mapping &m, unsigned int code) { return map_to(m, EV_KEY, code, false); }
outcome map_key_clear(mapping &m, unsigned int code) { return map_to(m, EV_KEY, code, true); }

outcome map_generic(mapping &m)
{
	struct hid_field *f = m.field;
	if (f->value_bits == 1)
		return f->report_type == HID_OUTPUT_REPORT ? map_to(m, EV_LED, 8, false) : map_key(m, BTN_MISC);
	if (f->flags & HID_MAIN_RELATIVE)
		return map_to(m, EV_REL, 9, false);
	return map_to(m, EV_ABS, 40, false);
}

outcome map_desktop(mapping &m, u32 id)
{
	struct hid_field *f = m.field;
	struct hid_usage_entry *u = m.usage;
	if (id >= 0x30 && id <= 0x38)
		return map_to(m, (f->flags & HID_MAIN_RELATIVE) ? EV_REL : EV_ABS, id & 0xf, false);
	switch (id) {
	case 0x39:
		u->hat_min = static_cast<s8>(f->logical_minimum);
		u->hat_max = static_cast<s8>(f->logical_maximum);
		return map_to(m, EV_ABS, 16, false);
	case 0x3d:
		return map_key_clear(m, 315);
	case 0x3e:
		return map_key_clear(m, 314);
	case 0x81:
		return map_key_clear(m, 116);
	case 0x82:
		return map_key_clear(m, 142);
	case 0x83:
		return map_key_clear(m, 143);
	case 0x90:
	case 0x91:
	case 0x92:
	case 0x93: {
		static constexpr s8 dirs[4] = {1, 5, 3, 7};
		u->hat_dir = dirs[id - 0x90];
		if (f->dpad_axis) {
			u->type = EV_ABS;
			u->code = f->dpad_axis;
			return outcome::done;
		}
		return map_to(m, EV_ABS, 16, false);
	}
	}
	return map_generic(m);
}

outcome map_button(mapping &m, struct hid_device *hid, u32 id)
{
	struct hid_field *f = m.field;
	u32 n = (id - 1) & 0xf;
	u32 base = 256;
	u32 by = f->application;
	for (int pass = 0; pass < 2; pass++, by = f->physical) {
		if (by == usage_pointer || by == usage_mouse)
			base = 272;
		else if (by == usage_joystick)
			base = 288;
		else if (by == usage_gamepad)
			base = 304;
		else
			continue;
		break;
	}
	u32 code = base + n;
	if (f->application != usage_mouse && (hid->quirks & HIDQ_EXPANDED_KEYMAP) && id < 80) {
		int expanded = find_code(expanded_codes, id);
		if (expanded > 0)
			code = static_cast<u32>(expanded);
	}
	if (f->application == usage_mouse && (hid->quirks & HIDQ_SKIP_DOUBLED_WHEEL) && (id == 7 || id == 8))
		return outcome::ignored;
	return map_key(m, code);
}

outcome map_digitizer(mapping &m, struct hid_device *hid, u32 id)
{
	switch (id & 0xff) {
	case 0x30:
		if (!test_bit(BTN_TOUCH, m.input->keybit)) {
			hid->quirks |= HIDQ_NO_TOUCH_BUTTON;
			set_bit(EV_KEY, m.input->evbit);
			set_bit(BTN_TOUCH, m.input->keybit);
		}
		return map_to(m, EV_ABS, ABS_PRESSURE, true);
	case 0x32:
		switch (m.field->physical & 0xff) {
		case 0x21:
			return map_key(m, 326);
		case 0x22:
			return map_key(m, 325);
		}
		return map_key(m, 320);
	case 0x3c:
		return map_key_clear(m, 321);
	case 0x33:
	case 0x42:
	case 0x43:
		hid->quirks &= ~HIDQ_NO_TOUCH_BUTTON;
		return map_key_clear(m, BTN_TOUCH);
	case 0x44:
		return map_key_clear(m, 331);
	}
	return map_generic(m);
}

outcome map_code_from(mapping &m, int code, unsigned int type = EV_KEY, bool clear = true)
{
	if (code < 0)
		return outcome::ignored;
	return map_to(m, type, static_cast<unsigned int>(code), clear);
}

outcome map_page(mapping &m, struct hid_device *hid)
{
	u32 usage = m.usage->usage;
	u32 id = usage & 0xffff;
	switch (usage >> 16) {
	case 0x00:
		return outcome::ignored;
	case 0x01:
		return map_desktop(m, id);
	case 0x02:
		return map_code_from(m, find_code(simulation_codes, id), EV_ABS, false);
	case 0x07:
		set_bit(EV_REP, m.input->evbit);
		if (id > 0xff)
			return map_key(m, 240);
		return keyboard_codes[id] ? map_key_clear(m, keyboard_codes[id]) : outcome::ignored;
	case 0x08:
		return map_code_from(m, find_code(led_codes, id), EV_LED, false);
	case 0x09:
		return map_button(m, hid, id);
	case 0x0c:
		if (id == 0x0e0)
			return map_to(m, EV_ABS, 32, true);
		if (id == 0x238)
			return map_to(m, EV_REL, REL_HWHEEL, false);
		return map_code_from(m, find_code(consumer_codes, id));
	case 0x0d:
		return map_digitizer(m, hid, id);
	case 0x0f:
		return id == 0xa4 ? map_key_clear(m, 303) : outcome::ignored;
	case 0xff:
		set_bit(EV_REP, m.input->evbit);
		if (id != 0x03)
			return outcome::ignored;
		map_key_clear(m, 464);
		hidinput_fn_key_setup(m.input);
		return outcome::mapped;
	case 0xff7f:
		set_bit(EV_REP, m.input->evbit);
		return map_code_from(m, find_code(ff7f_codes, id));
	case 0xffbc:
		return outcome::ignored;
	}
	if (usage >= 0xff000000u)
		return outcome::ignored;
	return map_generic(m);
}

// Quirk rules that change the code or ignore the slot after the page rule.
outcome apply_quirks(mapping &m, struct hid_device *hid)
{
	struct hid_usage_entry *u = m.usage;
	if (hid->quirks & HIDQ_SWAP_BUTTONS_WHEEL) {
		if (u->usage == 0x00010032)
			map_to(m, EV_REL, REL_HWHEEL, false);
		else if (u->type == EV_KEY && (u->code == 257 || u->code == 258))
			u->code = u->code == 257 ? 258 : 257;
	}
	if ((hid->quirks & (HIDQ_WHEEL_BUTTON_7 | HIDQ_WHEEL_BUTTON_5 | HIDQ_WHEEL_BUTTON_B8)) &&
	    u->type == EV_REL && u->code == REL_WHEEL)
		set_bit(REL_HWHEEL, m.input->relbit);
	if (((hid->quirks & HIDQ_WHEEL_BUTTON_5) && u->usage == 0x00090005) ||
	    ((hid->quirks & HIDQ_WHEEL_BUTTON_7) && u->usage == 0x00090007))
		return outcome::ignored;
	if ((hid->quirks & HIDQ_KEYS_NOT_RELATIVE) && u->type == EV_KEY)
		m.field->flags &= ~HID_MAIN_RELATIVE;
	return outcome::mapped;
}

// Collision rule: a taken code moves to the next free one. false when the
// code lies past the type's highest.
bool claim_code(mapping &m, struct hid_device *hid)
{
	struct hid_usage_entry *u = m.usage;
	if ((hid->quirks & HIDQ_KEEP_DUPLICATES) && (u->type == EV_KEY || u->type == EV_REL || u->type == EV_ABS) &&
	    u->code <= m.max)
		clear_bit(u->code, m.bit);
	unsigned int code = u->code;
	while (code <= m.max && test_bit(code, m.bit))
		code = static_cast<unsigned int>(find_next_zero_bit(m.bit, m.max + 1, code));
	if (code > m.max)
		return false;
	u->code = static_cast<u16>(code);
	set_bit(code, m.bit);
	return true;
}

void set_axes(mapping &m, struct hid_device *hid)
{
	struct hid_field *f = m.field;
	struct hid_usage_entry *u = m.usage;
	int min = f->logical_minimum, max = f->logical_maximum;
	if ((hid->quirks & HIDQ_BAD_PAD_RANGE) && (u->code == ABS_X || u->code == ABS_Y)) {
		f->logical_minimum = min = 0;
		f->logical_maximum = max = 255;
	}
	int fuzz = 0, flat = 0;
	if (f->application == usage_gamepad || f->application == usage_joystick) {
		s64 range = static_cast<s64>(max) - min;
		fuzz = static_cast<int>(range >> 8);
		flat = static_cast<int>(range >> 4);
	}
	input_set_abs_params(m.input, u->code, min, max, fuzz, flat);
	if (u->hat_min < u->hat_max || u->hat_dir) {
		for (unsigned int axis = u->code; axis <= u->code + 1u && axis <= ABS_MAX; axis++)
			input_set_abs_params(m.input, static_cast<int>(axis), -1, 1, 0, 0);
		if (u->hat_dir && !f->dpad_axis)
			f->dpad_axis = u->code;
	}
	if (u->code == 32 && (f->flags & HID_MAIN_RELATIVE)) {
		set_bit(115, m.input->keybit);
		set_bit(114, m.input->keybit);
	}
}

outcome map_slot(mapping &m, struct hid_device *hid)
{
	struct hid_field *f = m.field;
	if (f->flags & HID_MAIN_CONSTANT)
		return outcome::ignored;
	if (f->report_type == HID_OUTPUT_REPORT && (m.usage->usage >> 16) != 0x08) {
		if (hid_debug)
			printk(" [non-LED output field] ");
		return outcome::ignored;
	}
	unsigned long *bit = nullptr;
	unsigned int max = 0;
	outcome o;
	if (hidinput_quirk_mapping(m.usage, m.input, &bit, &max)) {
		m.bit = bit;
		m.max = max;
		o = outcome::mapped;
	} else {
		o = map_page(m, hid);
	}
	if (o != outcome::mapped)
		return o;
	if (apply_quirks(m, hid) != outcome::mapped)
		return outcome::ignored;
	struct hid_usage_entry *u = m.usage;
	set_bit(u->type, m.input->evbit);
	if (!claim_code(m, hid))
		return outcome::ignored;
	if (u->type == EV_ABS)
		set_axes(m, hid);
	if (u->type == EV_KEY) {
		set_bit(EV_MSC, m.input->evbit);
		set_bit(4, m.input->mscbit);
	}
	return outcome::mapped;
}

void hidinput_map_usage(struct hid_input_binding *binding, struct hid_field *field, struct hid_usage_entry *usage)
{
	struct hid_device *hid = field->report->device;
	field->binding = binding;
	if (hid_debug) {
		printk(KERN_DEBUG "%s: Mapping: ", hid_source);
		hid_resolv_usage(usage->usage);
		printk(" ---> ");
	}
	mapping m{binding->input, field, usage, nullptr, 0};
	outcome o = map_slot(m, hid);
	if (!hid_debug || o == outcome::done)
		return;
	if (o == outcome::ignored) {
		printk("IGNORED\n");
		return;
	}
	hid_resolv_event(usage->type, usage->code);
	printk("\n");
}

bool is_input_application(u32 usage)
{
	return (usage >= 0x00010000 && usage <= 0x00010008) || usage == 0x00010080 || usage == 0x000c0001 ||
	       usage == 0x000d0002;
}

int hidinput_open(struct input_dev *dev)
{
	auto *hid = static_cast<struct hid_device *>(input_get_drvdata(dev));
	return hid->open_hook ? hid->open_hook(hid) : 0;
}

void hidinput_close(struct input_dev *dev)
{
	auto *hid = static_cast<struct hid_device *>(input_get_drvdata(dev));
	if (hid->close_hook)
		hid->close_hook(hid);
}

int hidinput_get_keycode(struct input_dev *dev, int scancode, int *keycode)
{
	auto *hid = static_cast<struct hid_device *>(input_get_drvdata(dev));
	struct hid_usage_entry *u = hidinput_lookup_key(hid, static_cast<u32>(scancode), 0);
	if (!u)
		return -22;
	*keycode = u->code;
	return 0;
}

int hidinput_set_keycode(struct input_dev *dev, int scancode, int keycode)
{
	if (keycode < 0 || keycode > KEY_MAX)
		return -22;
	auto *hid = static_cast<struct hid_device *>(input_get_drvdata(dev));
	struct hid_usage_entry *u = hidinput_lookup_key(hid, static_cast<u32>(scancode), 0);
	if (!u)
		return -22;
	unsigned int old = u->code;
	u->code = static_cast<u16>(keycode);
	clear_bit(old, dev->keybit);
	set_bit(static_cast<unsigned int>(keycode), dev->keybit);
	dbg_hid("%s: <7>Assigned keycode %d to HID usage code %x\n", keycode, static_cast<u32>(scancode));
	if (hidinput_lookup_key(hid, 0, old))
		set_bit(old, dev->keybit);
	return 0;
}

struct hid_input_binding *new_binding(struct hid_device *hid)
{
	auto *binding = static_cast<struct hid_input_binding *>(kzalloc(sizeof(struct hid_input_binding), GFP_KERNEL));
	struct input_dev *input = input_allocate_device();
	if (!binding || !input) {
		kfree(binding);
		input_free_device(input);
		printk(KERN_ERR "%s: Out of memory during hid input probe\n", hid_source);
		return nullptr;
	}
	input_set_drvdata(input, hid);
	input->event = hid->input_event_hook;
	input->open = hidinput_open;
	input->close = hidinput_close;
	input->setkeycode = hidinput_set_keycode;
	input->getkeycode = hidinput_get_keycode;
	input->name = hid->name;
	input->phys = hid->phys;
	input->uniq = hid->uniq;
	input->id.bustype = hid->bus;
	input->id.vendor = hid->vendor;
	input->id.product = hid->product;
	input->id.version = static_cast<u16>(hid->version);
	input->dev.parent = hid->parent;
	binding->input = input;
	list_add_tail(&binding->link, &hid->inputs);
	return binding;
}

// Registers the binding's device; on failure undoes every binding.
int register_binding(struct hid_device *hid, struct hid_input_binding *binding)
{
	if (input_register_device(binding->input) == 0)
		return 0;
	list_del(&binding->link);
	input_free_device(binding->input);
	kfree(binding);
	hidinput_disconnect(hid);
	return -1;
}

bool has_input_application(struct hid_device *hid)
{
	for (u32 i = 0; i < hid->collection_count; i++) {
		const struct hid_collection_entry *c = &hid->collections[i];
		if ((c->type == HID_COLLECTION_APPLICATION || c->type == HID_COLLECTION_PHYSICAL) &&
		    is_input_application(c->usage))
			return true;
	}
	return false;
}

void map_report(struct hid_input_binding *binding, struct hid_report *report)
{
	for (u32 i = 0; i < report->field_count; i++) {
		struct hid_field *f = report->fields[i];
		for (u32 j = 0; j < f->usage_count; j++)
			hidinput_map_usage(binding, f, &f->usages[j]);
	}
}

} // namespace

extern "C" int hidinput_connect(struct hid_device *hid)
{
	if (hid->quirks & HIDQ_NO_INPUT)
		return -1;
	if (!has_input_application(hid) && !(hid->quirks & HIDQ_FORCE_INPUT))
		return -1;
	struct hid_input_binding *binding = nullptr;
	unsigned int types = (hid->quirks & HIDQ_NO_OUTPUT_INPUT) ? 1 : 2;
	for (unsigned int type = 0; type < types; type++) {
		struct hid_report *report;
		list_for_each_entry(report, &hid->report_tables[type].report_list, link) {
			if (!report->field_count)
				continue;
			if (!binding) {
				binding = new_binding(hid);
				if (!binding) {
					hidinput_disconnect(hid);
					return -1;
				}
			}
			map_report(binding, report);
			if (hid->quirks & HIDQ_INPUT_PER_REPORT) {
				binding->report = report;
				if (register_binding(hid, binding))
					return -1;
				binding = nullptr;
			}
		}
	}
	if (binding && register_binding(hid, binding))
		return -1;
	return 0;
}

// No field may keep pointing at a binding that is freed.
static void unbind_fields(struct hid_device *hid)
{
	for (struct hid_report_table &table : hid->report_tables) {
		struct hid_report *report;
		list_for_each_entry(report, &table.report_list, link)
			for (u32 i = 0; i < report->field_count; i++)
				report->fields[i]->binding = nullptr;
	}
}

extern "C" void hidinput_disconnect(struct hid_device *hid)
{
	unbind_fields(hid);
	struct hid_input_binding *binding, *next;
	list_for_each_entry_safe(binding, next, &hid->inputs, link) {
		list_del(&binding->link);
		input_unregister_device(binding->input);
		kfree(binding);
	}
}

extern "C" int hidinput_find_field(struct hid_device *hid, unsigned int type, unsigned int code,
				   struct hid_field **field)
{
	struct hid_report *report;
	list_for_each_entry(report, &hid->report_tables[HID_OUTPUT_REPORT].report_list, link) {
		for (u32 i = 0; i < report->field_count; i++) {
			struct hid_field *f = report->fields[i];
			for (u32 j = 0; j < f->usage_count; j++) {
				if (f->usages[j].type == type && f->usages[j].code == code) {
					*field = f;
					return static_cast<int>(j);
				}
			}
		}
	}
	return -1;
}

extern "C" struct hid_usage_entry *hidinput_lookup_key(struct hid_device *hid, u32 scancode, unsigned int keycode)
{
	static constexpr unsigned int types[] = {HID_INPUT_REPORT, HID_OUTPUT_REPORT};
	for (unsigned int type : types) {
		struct hid_report *report;
		list_for_each_entry(report, &hid->report_tables[type].report_list, link) {
			for (u32 i = 0; i < report->field_count; i++) {
				struct hid_field *f = report->fields[i];
				for (u32 j = 0; j < f->usage_count; j++) {
					struct hid_usage_entry *u = &f->usages[j];
					if (u->type == EV_KEY && (!scancode || u->usage == scancode) &&
					    (!keycode || u->code == keycode))
						return u;
				}
			}
		}
	}
	return nullptr;
}

namespace {

void emit_hat(struct input_dev *input, struct hid_usage_entry *u, s32 value)
{
	s64 dir = u->hat_dir;
	if (!dir)
		dir = (static_cast<s64>(value) - u->hat_min) * 8 / (u->hat_max - u->hat_min + 1) + 1;
	if (dir < 0 || dir > 8)
		dir = 0;
	input_event(input, u->type, u->code, hat_to_axis[dir][0]);
	input_event(input, u->type, u->code + 1u, hat_to_axis[dir][1]);
}

// A relative volume value: one press and release per step, at most the
// larger magnitude of the field's bounds (a device value must not keep
// the completion handler here for minutes).
void emit_volume_steps(struct input_dev *input, struct hid_field *f, s32 value)
{
	s64 lo = f->logical_minimum, hi = f->logical_maximum;
	s64 bound = lo < 0 ? -lo : lo;
	if ((hi < 0 ? -hi : hi) > bound)
		bound = hi < 0 ? -hi : hi;
	s64 steps = value < 0 ? -static_cast<s64>(value) : value;
	if (steps > bound)
		steps = bound;
	unsigned int key = value > 0 ? 115 : 114;
	for (s64 n = 0; n < steps; n++) {
		input_event(input, EV_KEY, key, 1);
		input_sync(input);
		input_event(input, EV_KEY, key, 0);
		input_sync(input);
	}
}

// Digitizer usages with their own handling: true when the event is done.
bool digitizer_event(struct hid_device *hid, struct input_dev *input, struct hid_field *f,
		     struct hid_usage_entry *u, s32 value)
{
	if (u->usage == 0x000d003c) {
		if (value)
			hid->quirks |= HIDQ_STYLUS_INVERTED;
		else
			hid->quirks &= ~HIDQ_STYLUS_INVERTED;
		return true;
	}
	if (u->usage == 0x000d0032) {
		if (value) {
			input_event(input, u->type, (hid->quirks & HIDQ_STYLUS_INVERTED) ? 321 : u->code, 1);
		} else {
			input_event(input, u->type, u->code, 0);
			input_event(input, u->type, 321, 0);
		}
		return true;
	}
	if (u->usage == 0x000d0030 && (hid->quirks & HIDQ_NO_TOUCH_BUTTON)) {
		s64 min = f->logical_minimum, max = f->logical_maximum;
		input_event(input, EV_KEY, BTN_TOUCH, value > min + ((max - min) >> 3));
	}
	return false;
}

} // namespace

extern "C" void hidinput_usage_event(struct hid_device *hid, struct hid_field *field, struct hid_usage_entry *usage,
				     s32 value)
{
	if (!field->binding || !usage->type)
		return;
	struct input_dev *input = field->binding->input;
	if (hidinput_quirk_event(hid, field, usage, value))
		return;
	if (usage->hat_min < usage->hat_max || usage->hat_dir) {
		emit_hat(input, usage, value);
		return;
	}
	if (digitizer_event(hid, input, field, usage, value))
		return;
	if (usage->usage == 0x000f0083) {
		dbg_hid("%s: Maximum Effects - %d\n", value);
		return;
	}
	if (usage->usage == 0x000f007f) {
		dbg_hid("%s: PID Pool Report\n");
		return;
	}
	if (usage->type == EV_KEY && !usage->code)
		return;
	if (usage->type == EV_ABS && usage->code == 32 && (field->flags & HID_MAIN_RELATIVE)) {
		emit_volume_steps(input, field, value);
		return;
	}
	if (usage->type == EV_KEY && !!test_bit(usage->code, input->key) != (value != 0))
		input_event(input, EV_MSC, 4, static_cast<int>(usage->usage));
	input_event(input, usage->type, usage->code, value);
	if (usage->type == EV_KEY && (field->flags & HID_MAIN_RELATIVE))
		input_event(input, usage->type, usage->code, 0);
}

extern "C" void hidinput_report_event(struct hid_device *hid, struct hid_report *report)
{
	(void)report;
	struct hid_input_binding *binding;
	list_for_each_entry(binding, &hid->inputs, link)
		input_sync(binding->input);
}
