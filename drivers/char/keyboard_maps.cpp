// The built-in US PC key maps, function strings and accent table.
#include <quarn/string.h>
#include <quarn/vt.h>
#include "keyboard_internal.h"

// Builds the key maps at start-up from two character tables and a short list of common keys.
// vt_keymaps_init lays the common keys into each map, then the characters, then the special keys,
// and finally copies the function strings into one buffer that vt_func_table points into. The
// order matters because later steps overwrite earlier ones: the Alt keypad digits, for example,
// replace the ordinary keypad symbols. The keyboard handler reaches the maps through vt_key_maps,
// indexed by the modifiers held.
static u16 plain_map[NR_KEYS], shift_map[NR_KEYS], altgr_map[NR_KEYS], ctrl_map[NR_KEYS],
	shift_ctrl_map[NR_KEYS], alt_map[NR_KEYS], ctrl_alt_map[NR_KEYS];

// The index is a sum of modifier bits: Shift 1, AltGr 2, Ctrl 4, Alt 8. Ctrl with Alt is 12, hence
// the last entry. A null entry means the combination has no map, and vt_kbd_keycode then drops the
// key.
u16 *vt_key_maps[NR_KEYMAPS] = {plain_map, shift_map, altgr_map, nullptr, ctrl_map, shift_ctrl_map,
				nullptr,   nullptr,   alt_map,	 nullptr, nullptr,  nullptr, ctrl_alt_map};
// Must match the number of non-null entries above.
int vt_keymap_count = 7;

// Exactly the built-in strings with their terminators: 5 of 5 bytes, 15 of 6, 6 of 5 and 2 of 4
// make 153. Changing a string means changing this size, as the copy has no bounds check.
static char builtin_func_buf[153];
char *vt_func_buf_ptr = builtin_func_buf;
unsigned vt_func_buf_size = sizeof(builtin_func_buf);
unsigned vt_func_buf_free;
char *vt_func_table[256];

static const char *const builtin_func_strings[30] = {
	"\033[[A",  "\033[[B",	"\033[[C",  "\033[[D",	"\033[[E",  "\033[17~", "\033[18~", "\033[19~",
	"\033[20~", "\033[21~", "\033[23~", "\033[24~", "\033[25~", "\033[26~", "\033[28~", "\033[29~",
	"\033[31~", "\033[32~", "\033[33~", "\033[34~", "\033[1~",  "\033[2~",	"\033[3~",  "\033[4~",
	"\033[5~",  "\033[6~",	"\033[M",   nullptr,	nullptr,    "\033[P",
};

// Each entry is accent, base character and Latin-1 result. compose takes the first match, so an
// apostrophe and 'e' give 0351.
struct vt_accent vt_accent_table[MAX_DIACR] = {
	{'`', 'A', 0300},  {'`', 'a', 0340},  {'\'', 'A', 0301}, {'\'', 'a', 0341}, {'^', 'A', 0302},
	{'^', 'a', 0342},  {'~', 'A', 0303},  {'~', 'a', 0343},	 {'"', 'A', 0304},  {'"', 'a', 0344},
	{'O', 'A', 0305},  {'o', 'a', 0345},  {'0', 'A', 0305},	 {'0', 'a', 0345},  {'A', 'A', 0305},
	{'a', 'a', 0345},  {'A', 'E', 0306},  {'a', 'e', 0346},	 {',', 'C', 0307},  {',', 'c', 0347},
	{'`', 'E', 0310},  {'`', 'e', 0350},  {'\'', 'E', 0311}, {'\'', 'e', 0351}, {'^', 'E', 0312},
	{'^', 'e', 0352},  {'"', 'E', 0313},  {'"', 'e', 0353},	 {'`', 'I', 0314},  {'`', 'i', 0354},
	{'\'', 'I', 0315}, {'\'', 'i', 0355}, {'^', 'I', 0316},	 {'^', 'i', 0356},  {'"', 'I', 0317},
	{'"', 'i', 0357},  {'-', 'D', 0320},  {'-', 'd', 0360},	 {'~', 'N', 0321},  {'~', 'n', 0361},
	{'`', 'O', 0322},  {'`', 'o', 0362},  {'\'', 'O', 0323}, {'\'', 'o', 0363}, {'^', 'O', 0324},
	{'^', 'o', 0364},  {'~', 'O', 0325},  {'~', 'o', 0365},	 {'"', 'O', 0326},  {'"', 'o', 0366},
	{'/', 'O', 0330},  {'/', 'o', 0370},  {'`', 'U', 0331},	 {'`', 'u', 0371},  {'\'', 'U', 0332},
	{'\'', 'u', 0372}, {'^', 'U', 0333},  {'^', 'u', 0373},	 {'"', 'U', 0334},  {'"', 'u', 0374},
	{'\'', 'Y', 0335}, {'\'', 'y', 0375}, {'T', 'H', 0336},	 {'t', 'h', 0376},  {'s', 's', 0337},
	{'"', 'y', 0377},  {'s', 'z', 0337},  {'i', 'j', 0377},
};
unsigned vt_accent_table_size = 68;

// The leading 0xf marks a typed symbol, which vt_kbd_keycode tells apart from a plain Unicode
// value below 0xf000. Escape, Latin 27, is 0xf01b.
#define SYM(t, v) ((u16)(0xf000 | ((t) << 8) | (v)))

// Characters of the printing keys 0..127, plain and shifted; 0 for none.
static const char plain_chars[128] = {
	0, 27, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', 127, 9,
	'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', 0, 0, 'a', 's',
	'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0, '\\', 'z', 'x', 'c', 'v',
	'b', 'n', 'm', ',', '.', '/', 0, 0, 0, ' ', 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, '<',
};
static const char shift_chars[128] = {
	0, 27, '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '_', '+', 127, 9,
	'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', '{', '}', 0, 0, 'A', 'S',
	'D', 'F', 'G', 'H', 'J', 'K', 'L', ':', '"', '~', 0, '|', 'Z', 'X', 'C', 'V',
	'B', 'N', 'M', '<', '>', '?', 0, 0, 0, ' ', 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, '>',
};

static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The keys every map shares: modifiers, locks, Enter, keypad, cursor and
// editing keys.
static void fill_common(u16 *m)
{
	for (int i = 0; i < NR_KEYS; i++)
		m[i] = i < 128 ? K_HOLE : 0;
	// Both Shift keys share value 0 and both Ctrl keys value 2, which is why k_shift counts them.
	// The two Alt keys differ, 3 on the left and 1 on the right, and so select different maps.
	static const struct {
		u8 code;
		u16 sym;
	} common[] = {
		{28, SYM(KT_SPEC, 1)},	  {29, SYM(KT_SHIFT, 2)},  {42, SYM(KT_SHIFT, 0)},  {54, SYM(KT_SHIFT, 0)},
		{56, SYM(KT_SHIFT, 3)},	  {58, SYM(KT_SPEC, 7)},   {69, SYM(KT_SPEC, 8)},   {70, SYM(KT_SPEC, 9)},
		{71, SYM(KT_PAD, 7)},	  {72, SYM(KT_PAD, 8)},	   {73, SYM(KT_PAD, 9)},    {74, SYM(KT_PAD, 11)},
		{75, SYM(KT_PAD, 4)},	  {76, SYM(KT_PAD, 5)},	   {77, SYM(KT_PAD, 6)},    {78, SYM(KT_PAD, 10)},
		{79, SYM(KT_PAD, 1)},	  {80, SYM(KT_PAD, 2)},	   {81, SYM(KT_PAD, 3)},    {82, SYM(KT_PAD, 0)},
		{83, SYM(KT_PAD, 16)},	  {55, SYM(KT_PAD, 12)},   {96, SYM(KT_PAD, 14)},   {97, SYM(KT_SHIFT, 2)},
		{98, SYM(KT_PAD, 13)},	  {100, SYM(KT_SHIFT, 1)}, {102, SYM(KT_FN, 20)},   {103, SYM(KT_CUR, 3)},
		{104, SYM(KT_FN, 24)},	  {105, SYM(KT_CUR, 1)},   {106, SYM(KT_CUR, 2)},   {107, SYM(KT_FN, 23)},
		{108, SYM(KT_CUR, 0)},	  {109, SYM(KT_FN, 25)},   {110, SYM(KT_FN, 21)},   {111, SYM(KT_FN, 22)},
		{112, SYM(KT_FN, 26)},	  {119, SYM(KT_FN, 29)},   {101, SYM(KT_LATIN, 10)},
	};
	for (auto &c : common)
		m[c.code] = c.sym;
}

static void fill_fkeys(u16 *m, int base)
{
	for (int i = 0; i < 10; i++)
		m[59 + i] = SYM(KT_FN, base + i);
	// These two keys get strings 10 and 11 whatever the base. With base 10, Shift with F1 sends
	// the same string as F11 alone.
	m[87] = SYM(KT_FN, 10);
	m[88] = SYM(KT_FN, 11);
}

static void fill_consoles(u16 *m, int first)
{
	// Consoles count from 0, so with first at 12 the twelve function keys reach consoles 12 to 23.
	for (int i = 0; i < 10; i++)
		m[59 + i] = SYM(KT_CONS, first + i);
	m[87] = SYM(KT_CONS, first + 10);
	m[88] = SYM(KT_CONS, first + 11);
}

static u16 control_of(char c)
{
	// The low five bits of a letter are its control code in either case: 'c' is 0x63 and gives 3.
	if (is_letter(c))
		return SYM(KT_LATIN, (c & 0x1f));
	switch (c) {
	case '2': case ' ': case '@': return SYM(KT_LATIN, 0);
	case '3': case '[': case 27: return SYM(KT_LATIN, 27);
	case '4': case '\\': return SYM(KT_LATIN, 28);
	case '5': case ']': return SYM(KT_LATIN, 29);
	case '6': case '^': return SYM(KT_LATIN, 30);
	case '7': case '-': case '/': case '_': return SYM(KT_LATIN, 31);
	case '8': case 127: return SYM(KT_LATIN, 127);
	case 9: return SYM(KT_LATIN, 9);
	}
	return K_HOLE;
}

static void fill_chars(void)
{
	for (int i = 0; i < 128; i++) {
		char p = plain_chars[i], s = shift_chars[i];
		// Keys without a character keep what fill_common gave them, such as Enter and the
		// modifiers.
		if (p) {
			// The letter type is what makes Caps Lock apply to a key; digits and punctuation stay
			// Latin and ignore it.
			plain_map[i] = is_letter(p) ? SYM(KT_LETTER, (u8)p) : SYM(KT_LATIN, (u8)p);
			alt_map[i] = SYM(KT_META, (u8)p);
			u16 c = control_of(p);
			ctrl_map[i] = c;
			shift_ctrl_map[i] = is_letter(p) ? c : K_HOLE;
			// Only where Ctrl yields a character does Ctrl with Alt send that character with the
			// Meta prefix or bit: with 'c' it is Meta 3.
			ctrl_alt_map[i] = KTYP(c) == 0xf0 ? SYM(KT_META, KVAL(c)) : K_HOLE;
		}
		if (s)
			shift_map[i] = is_letter(s) ? SYM(KT_LETTER, (u8)s) : SYM(KT_LATIN, (u8)s);
	}
	// Enter has no entry in the character tables, so its Alt form is set by hand.
	alt_map[28] = SYM(KT_META, 13);
}

static void fill_special(void)
{
	fill_fkeys(plain_map, 0);
	fill_fkeys(shift_map, 10);
	fill_fkeys(ctrl_map, 0);
	fill_consoles(alt_map, 0);
	fill_consoles(ctrl_alt_map, 0);
	fill_consoles(altgr_map, 12);
	shift_map[104] = SYM(KT_SPEC, 11);
	shift_map[109] = SYM(KT_SPEC, 10);
	alt_map[105] = SYM(KT_SPEC, 16);
	alt_map[106] = SYM(KT_SPEC, 17);
	ctrl_alt_map[111] = SYM(KT_SPEC, 12);
	ctrl_alt_map[83] = SYM(KT_SPEC, 12);
	for (int i = 0; i < 10; i++) {
		// Key codes of the keypad digits 0 to 9 in order. With Alt held they build up a character
		// number, which k_shift sends when Alt is released.
		static const u8 pad[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
		alt_map[pad[i]] = SYM(KT_ASCII, i);
	}
}

extern "C" void vt_keymaps_init(void)
{
	u16 *maps[] = {plain_map, shift_map, altgr_map, ctrl_map, shift_ctrl_map, alt_map, ctrl_alt_map};
	for (u16 *m : maps)
		fill_common(m);
	fill_chars();
	fill_special();
	char *p = builtin_func_buf;
	for (int i = 0; i < 30; i++) {
		if (!builtin_func_strings[i])
			continue;
		// Skipped numbers keep a null pointer, which k_fn takes as no string for that key.
		vt_func_table[i] = p;
		unsigned n = (unsigned)strlen(builtin_func_strings[i]) + 1;
		memcpy(p, builtin_func_strings[i], n);
		p += n;
	}
	// Comes to 0 with the built-in strings, as they fill the buffer exactly.
	vt_func_buf_free = (unsigned)(sizeof(builtin_func_buf) - (unsigned)(p - builtin_func_buf));
}

// Tells the static buffer from one put in its place; it compares with the start of the buffer, so
// a pointer to a later string gives false.
extern "C" bool vt_func_buf_is_builtin(const char *p) { return p == builtin_func_buf; }
