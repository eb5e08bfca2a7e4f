// Input mapping exceptions for particular devices: maps chosen by vendor
// and product that run before the page rules, event rewrites chosen by
// quirk bits, and the fn and keypad translation of keyboards with an fn
// key. The rewrites run in the transport's completion context.
#include <quarn/bitops.h>
#include <quarn/hid.h>
#include <quarn/input.h>

namespace {

struct id_code {
	u16 id;
	u16 code;
};

// A device map: the usages of one page (or two) and their codes.
struct device_map {
	u16 page;
	u16 page2; // a second page, or 0
	bool repeat; // Repeat is set for every usage of page
	const id_code *codes;
	unsigned long count;
};

constexpr id_code map_1020_0006[] = {{0x03a, 213}, {0x03b, 212}, {0x03c, 235}};
constexpr id_code map_046a_0023[] = {{0x301, 148}, {0x302, 149}, {0x303, 202}};
constexpr id_code map_04f2_0418[] = {{0xff01, 257}, {0xff02, 258}, {0xff03, 259}, {0xff04, 260},
				     {0xff05, 261}, {0xff06, 262}, {0xff07, 263}, {0xff08, 264},
				     {0xff09, 265}, {0xff0a, 304}, {0xff0b, 305}};
constexpr id_code map_0c16_0002[] = {{0x0d, 102}, {0x24, 389}, {0x25, 366}, {0x46, 226},
				     {0x47, 391}, {0x49, 212}, {0x4a, 393}};
constexpr id_code map_046d_c101[] = {{0x04, 129}, {0x0d, 102}, {0x24, 410}, {0x25, 377}, {0x26, 139},
				     {0x31, 392}, {0x32, 388}, {0x33, 405}, {0x47, 391}, {0x48, 389},
				     {0x49, 226}, {0x4a, 393}, {0x4b, 371}, {0x4c, 368}, {0x4d, 370},
				     {0x51, 398}, {0x52, 206}};
constexpr id_code map_046d_c50c[] = {
	{0x1001, 430}, {0x1003, 213}, {0x1004, 393}, {0x1005, 392}, {0x100a, 235}, {0x1011, 165}, {0x1012, 163},
	{0x1013, 212}, {0x1014, 430}, {0x1015, 167}, {0x1016, 387}, {0x1017, 161}, {0x1018, 226}, {0x1019, 148},
	{0x101a, 149}, {0x101b, 202}, {0x101f, 418}, {0x1020, 419}, {0x1021, 420}, {0x1023, 206}, {0x1027, 139},
	{0x1028, 371}, {0x1029, 410}, {0x102a, 158}, {0x102b, 154}, {0x1041, 236}, {0x1042, 421}, {0x1043, 423},
	{0x1044, 425}, {0x1045, 131}, {0x1046, 182}, {0x1047, 210}, {0x1048, 234}, {0x1049, 148}, {0x104a, 149},
	{0x104b, 202}, {0x104c, 203},
};
constexpr id_code map_045e_00db[] = {{0xfd06, 216}, {0xfd07, 169}};
constexpr id_code map_045e_0701[] = {{0xfd08, 159}, {0xfd09, 158}, {0xfd0b, 164}, {0xfd0e, 206}, {0xfd0f, 207}};
constexpr id_code map_0566_3004[] = {{0x156, 421}, {0x157, 423}, {0x158, 425}, {0x15c, 128}};
constexpr id_code map_18b1_0037[] = {{0x5a, 388}, {0x5b, 398}, {0x5c, 399}, {0x5d, 400},
				     {0x5e, 401}, {0x0f6, 407}, {0x0fa, 158}};
constexpr id_code map_04fc_05d8[] = {{0x2003, 418}, {0x2103, 419}};

#define MAP(page, page2, repeat, codes) {page, page2, repeat, codes, sizeof(codes) / sizeof(id_code)}
constexpr device_map m_1020_0006 = MAP(0x0c, 0, false, map_1020_0006);
constexpr device_map m_046a_0023 = MAP(0x0c, 0, false, map_046a_0023);
constexpr device_map m_04f2_0418 = MAP(0xff00, 0, true, map_04f2_0418);
constexpr device_map m_0c16_0002 = MAP(0xffbc, 0, true, map_0c16_0002);
constexpr device_map m_046d_c101 = MAP(0xffbc, 0, true, map_046d_c101);
constexpr device_map m_046d_c50c = MAP(0x0c, 0, false, map_046d_c50c);
constexpr device_map m_045e_00db = MAP(0xff00, 0, false, map_045e_00db);
constexpr device_map m_045e_0701 = MAP(0xff00, 0, true, map_045e_0701);
constexpr device_map m_0566_3004 = MAP(0x0c, 0, false, map_0566_3004);
constexpr device_map m_18b1_0037 = MAP(0xffbc, 0x0c, false, map_18b1_0037);
constexpr device_map m_04fc_05d8 = MAP(0x0c, 0, false, map_04fc_05d8);
#undef MAP

struct device_row {
	u16 vendor;
	u16 product;
	const device_map *map;
};

// Searched in order: the first row of the device decides.
constexpr device_row device_maps[16] = {
	{0x1020, 0x0006, &m_1020_0006}, {0x046a, 0x0023, &m_046a_0023}, {0x04f2, 0x0418, &m_04f2_0418},
	{0x0518, 0x0002, nullptr},	{0x0c16, 0x0002, &m_0c16_0002}, {0x046d, 0xc101, &m_046d_c101},
	{0x046d, 0xc50c, &m_046d_c50c}, {0x046d, 0xc517, &m_046d_c50c}, {0x046d, 0xc513, &m_046d_c50c},
	{0x045e, 0x00db, &m_045e_00db}, {0x045e, 0x00f9, &m_045e_00db}, {0x045e, 0x0701, &m_045e_0701},
	{0x045e, 0x0713, &m_045e_0701}, {0x0566, 0x3004, &m_0566_3004}, {0x18b1, 0x0037, &m_18b1_0037},
	{0x04fc, 0x05d8, &m_04fc_05d8},
};

struct translation {
	u16 from;
	u16 to;
	u8 flags;
};

constexpr u8 fn_row = 0x1;

constexpr translation fn_keys[] = {
	{14, 111, 0},	{59, 224, fn_row}, {60, 225, fn_row}, {61, 470, fn_row}, {62, 469, fn_row},
	{63, 229, fn_row}, {64, 230, fn_row}, {65, 165, fn_row}, {66, 164, fn_row}, {67, 163, fn_row},
	{68, 113, fn_row}, {87, 114, fn_row}, {88, 115, fn_row}, {103, 104, 0},	   {108, 109, 0},
	{105, 102, 0},	{106, 107, 0},	   {0, 0, 0},
};
constexpr translation older_fn_keys[] = {
	{14, 111, 0},	  {59, 224, fn_row}, {60, 225, fn_row}, {61, 113, fn_row}, {62, 114, fn_row},
	{63, 115, fn_row}, {64, 69, fn_row},  {65, 227, fn_row}, {66, 228, fn_row}, {67, 229, fn_row},
	{68, 230, fn_row}, {103, 104, 0},     {108, 109, 0},	  {105, 102, 0},     {106, 107, 0},
	{0, 0, 0},
};
constexpr translation keypad_keys[] = {
	{36, 79, 0}, {37, 80, 0}, {38, 81, 0}, {22, 75, 0}, {23, 76, 0}, {24, 77, 0}, {8, 71, 0},
	{9, 72, 0},  {10, 73, 0}, {50, 82, 0}, {52, 83, 0}, {53, 78, 0}, {39, 74, 0}, {25, 55, 0},
	{12, 117, 0}, {11, 98, 0}, {64, 69, 0}, {96, 96, 0}, {14, 14, 0}, {0, 0, 0},
};
constexpr translation iso_keys[] = {{41, 86, 0}, {86, 41, 0}, {0, 0, 0}};

const translation *find_translation(const translation *table, u16 from)
{
	for (const translation *t = table; t->from; t++)
		if (t->from == from)
			return t;
	return nullptr;
}

// The one favourite key all such devices share.
unsigned int last_favorite_key;

struct hid_device *device_of(struct input_dev *input)
{
	return static_cast<struct hid_device *>(input_get_drvdata(input));
}

void set_key(struct hid_usage_entry *usage, struct input_dev *input, unsigned long **bit, unsigned int *max,
	     unsigned int code, bool clear)
{
	usage->type = EV_KEY;
	usage->code = static_cast<u16>(code);
	*bit = input->keybit;
	*max = KEY_MAX;
	if (clear)
		clear_bit(code, input->keybit);
}

void set_rel(struct hid_usage_entry *usage, struct input_dev *input, unsigned long **bit, unsigned int *max,
	     unsigned int code)
{
	usage->type = EV_REL;
	usage->code = static_cast<u16>(code);
	*bit = input->relbit;
	*max = REL_MAX;
}

// The one map whose usages are not all clearing keys.
int map_0518_0002(struct hid_usage_entry *usage, struct input_dev *input, unsigned long **bit, unsigned int *max)
{
	switch (usage->usage) {
	case 0x000c0230:
		set_key(usage, input, bit, max, 272, false);
		return 1;
	case 0x000c0231:
		set_rel(usage, input, bit, max, REL_WHEEL);
		return 1;
	case 0x000c0232:
		set_rel(usage, input, bit, max, REL_HWHEEL);
		return 1;
	}
	return 0;
}

// Usage 0xff05 of these receivers: F13 on the slot, F14..F18 declared,
// and the page rule then ignores the usage.
void map_favorite_keys(struct hid_usage_entry *usage, struct input_dev *input, unsigned long **bit,
		       unsigned int *max)
{
	set_bit(EV_REP, input->evbit);
	set_key(usage, input, bit, max, 183, true);
	for (unsigned int key = 184; key <= 188; key++)
		set_bit(key, input->keybit);
}

} // namespace

extern "C" int hidinput_quirk_mapping(struct hid_usage_entry *usage, struct input_dev *input, unsigned long **bit,
				      unsigned int *max)
{
	struct hid_device *hid = device_of(input);
	const device_row *row = nullptr;
	for (const device_row &r : device_maps)
		if (r.vendor == hid->vendor && r.product == hid->product) {
			row = &r;
			break;
		}
	if (!row)
		return 0;
	if (!row->map)
		return map_0518_0002(usage, input, bit, max);
	const device_map *m = row->map;
	u32 page = usage->usage >> 16, id = usage->usage & 0xffff;
	if (page != m->page && page != m->page2)
		return 0;
	if (m->repeat && page == m->page)
		set_bit(EV_REP, input->evbit);
	if (m == &m_045e_00db && usage->usage == 0xff00ff05) {
		map_favorite_keys(usage, input, bit, max);
		return 0;
	}
	for (unsigned long n = 0; n < m->count; n++) {
		if (m->codes[n].id == id && (m != &m_18b1_0037 || (page == 0x0c) == (id >= 0xf6))) {
			set_key(usage, input, bit, max, m->codes[n].code, true);
			return 1;
		}
	}
	return 0;
}

extern "C" void hidinput_fn_key_setup(struct input_dev *input)
{
	set_bit(69, input->keybit);
	static constexpr const translation *tables[] = {fn_keys, older_fn_keys, keypad_keys, iso_keys};
	for (const translation *table : tables)
		for (const translation *t = table; t->from; t++)
			set_bit(t->to, input->keybit);
}

namespace {

// Emits the translation when there is one to make.
bool fn_translate(struct hid_device *hid, struct input_dev *input, struct hid_usage_entry *usage, s32 value)
{
	const translation *table = hid->product >= 0x0220 && hid->product <= 0x02ff ? fn_keys : older_fn_keys;
	const translation *t = find_translation(table, usage->code);
	if (!t)
		return false;
	bool fn_down = hid->quirks & HIDQ_APPLE_FN_DOWN;
	bool translate;
	if (test_bit(usage->code, hid->fn_pressed))
		translate = true;
	else if (t->flags & fn_row)
		translate = (hid_pb_fnmode == 2 && fn_down) || (hid_pb_fnmode == 1 && !fn_down);
	else
		translate = fn_down;
	if (!translate)
		return false;
	if (value)
		set_bit(usage->code, hid->fn_pressed);
	else
		clear_bit(usage->code, hid->fn_pressed);
	input_event(input, usage->type, t->to, value);
	return true;
}

} // namespace

extern "C" int hidinput_fn_key_event(struct hid_device *hid, struct input_dev *input, struct hid_usage_entry *usage,
				     s32 value)
{
	if (usage->code == 464) {
		if (value)
			hid->quirks |= HIDQ_APPLE_FN_DOWN;
		else
			hid->quirks &= ~HIDQ_APPLE_FN_DOWN;
		input_event(input, usage->type, 464, value);
		return 1;
	}
	if (hid_pb_fnmode) {
		if (fn_translate(hid, input, usage, value))
			return 1;
		if ((hid->quirks & HIDQ_NUMLOCK_EMULATION) &&
		    (test_bit(usage->code, hid->numlock_pressed) || test_bit(0, input->led))) {
			const translation *t = find_translation(keypad_keys, usage->code);
			if (t) {
				if (value)
					set_bit(usage->code, hid->numlock_pressed);
				else
					clear_bit(usage->code, hid->numlock_pressed);
				input_event(input, usage->type, t->to, value);
			}
			return 1;
		}
	}
	if (hid->quirks & HIDQ_APPLE_ISO) {
		const translation *t = find_translation(iso_keys, usage->code);
		if (t) {
			input_event(input, usage->type, t->to, value);
			return 1;
		}
	}
	return 0;
}

namespace {

void favorite_key(struct input_dev *input, struct hid_usage_entry *usage, s32 value)
{
	static constexpr struct {
		s32 value;
		unsigned int key;
	} keys[] = {{0x01, 184}, {0x02, 185}, {0x04, 186}, {0x08, 187}, {0x10, 188}};
	for (const auto &k : keys) {
		if (k.value == value) {
			input_event(input, usage->type, k.key, 1);
			last_favorite_key = k.key;
			return;
		}
	}
	input_event(input, usage->type, last_favorite_key, 0);
}

} // namespace

extern "C" int hidinput_quirk_event(struct hid_device *hid, struct hid_field *field, struct hid_usage_entry *usage,
				    s32 value)
{
	struct input_dev *input = field->binding->input;
	u32 q = hid->quirks;
	if (((q & HIDQ_WHEEL_BUTTON_5) && usage->usage == 0x00090005) ||
	    ((q & HIDQ_WHEEL_BUTTON_7) && usage->usage == 0x00090007)) {
		if (value)
			hid->quirks |= HIDQ_WHEEL_MODE_ON;
		else
			hid->quirks &= ~HIDQ_WHEEL_MODE_ON;
		return 1;
	}
	if (q & HIDQ_WHEEL_BUTTON_B8) {
		if (usage->type == EV_REL && usage->code == REL_WHEEL) {
			hid->delayed_value = value;
			return 1;
		}
		if (usage->usage == 0x000100b8) {
			input_event(input, EV_REL, value ? REL_HWHEEL : REL_WHEEL, hid->delayed_value);
			return 1;
		}
	}
	if ((q & HIDQ_INVERT_HWHEEL) && usage->code == REL_HWHEEL) {
		input_event(input, usage->type, REL_HWHEEL, -value);
		return 1;
	}
	if ((q & HIDQ_WHEEL_MODE_ON) && usage->code == REL_WHEEL) {
		input_event(input, usage->type, REL_HWHEEL, value);
		return 1;
	}
	if ((q & HIDQ_APPLE_FN) && hidinput_fn_key_event(hid, input, usage, value))
		return 1;
	if ((q & HIDQ_FAVORITE_KEYS) && usage->usage == 0xff00ff05)
		favorite_key(input, usage, value);
	if ((q & HIDQ_HWHEEL_AS_WHEEL) && usage->type == EV_REL && usage->code == REL_HWHEEL) {
		input_event(input, EV_REL, REL_WHEEL, -value);
		return 1;
	}
	if (hid->vendor == 0x0c16 && hid->product == 0x0002 && (usage->usage >> 16) == 0x0001 &&
	    (usage->usage & 0xff) == 0x82) {
		input_event(input, usage->type, usage->code, 1);
		input_sync(input);
		input_event(input, usage->type, usage->code, 0);
		input_sync(input);
		return 1;
	}
	return 0;
}
