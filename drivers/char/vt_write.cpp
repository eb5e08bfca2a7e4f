// The console writer: UTF-8 decoding, character sets and the escape
// sequences of a VT102-style terminal with the console's own extensions.
#include <quarn/console.h>
#include <quarn/hardirq.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <quarn/vt.h>
#include "vt_internal.h"

// Parser states live in vc->parser_state, so a sequence split between two writes resumes where it
// stopped. ESnormal means text; ESsquare handles the first byte after CSI, ESgetpars collects
// numbers until a final byte, and ESnonstd can lead on to ESpalette.
enum { ESnormal, ESesc, ESsquare, ESgetpars, ESgotpars, ESfunckey, EShash, ESsetG0, ESsetG1, ESpercent,
       ESignore, ESnonstd, ESpalette };

// Bit n stands for control byte n. CTRL_ACTION has bits 0, 7 to 15, 24, 26 and 27, the bytes that
// act instead of being drawn while show_controls is off. CTRL_ALWAYS is the smaller set (0, 8, 10,
// 12 to 15 and 27) that still acts while show_controls is on.
#define CTRL_ACTION 0x0d00ff81u
#define CTRL_ALWAYS 0x0800f501u

// Erasing.

extern "C" void vt_erase_display(struct vc_data *vc, int how)
{
	u16 *start;
	unsigned count;
	// pos, origin and screen_end are byte addresses and a cell takes two bytes, hence the shifts
	// by one. An unknown value of how returns before anything is touched.
	switch (how) {
	case 0:
		start = (u16 *)vc->pos;
		count = (unsigned)((vc->screen_end - vc->pos) >> 1);
		// The area after the cursor is not a rectangle, so the driver gets two: the rest of this
		// row, then the rows below. On 80x25 with the cursor at x=10, y=4 that is 1x70 plus 20x80,
		// matching the 1670 cells in count.
		if (vt_may_update(vc) && vc->driver->clear) {
			vc->driver->clear(vc, (int)vc->y, (int)vc->x, 1, (int)(vc->cols - vc->x));
			vc->driver->clear(vc, (int)vc->y + 1, 0, (int)(vc->rows - vc->y - 1), (int)vc->cols);
		}
		break;
	case 1:
		start = (u16 *)vc->origin;
		// The extra one includes the cell under the cursor.
		count = (unsigned)(((vc->pos - vc->origin) >> 1) + 1);
		if (vt_may_update(vc) && vc->driver->clear) {
			vc->driver->clear(vc, 0, 0, (int)vc->y, (int)vc->cols);
			vc->driver->clear(vc, (int)vc->y, 0, 1, (int)vc->x + 1);
		}
		break;
	case 2:
		start = (u16 *)vc->origin;
		count = vc->cols * vc->rows;
		if (vt_may_update(vc) && vc->driver->clear)
			vc->driver->clear(vc, 0, 0, (int)vc->rows, (int)vc->cols);
		break;
	default:
		return;
	}
	vt_erase(vc, start, count);
	// A wrap left over from the last column would move the next character to a new line, so
	// erasing cancels it.
	vc->wrap_pending = 0;
}

// Backing pos up by x cells gives the start of the row. The range stays inside the row in each
// case, and the cursor does not move.
static void erase_line(struct vc_data *vc, int how)
{
	u16 *start;
	unsigned count;
	unsigned x0;
	switch (how) {
	case 0:
		start = (u16 *)vc->pos, count = vc->cols - vc->x, x0 = vc->x;
		break;
	case 1:
		start = (u16 *)(vc->pos - (vc->x << 1)), count = vc->x + 1, x0 = 0;
		break;
	case 2:
		start = (u16 *)(vc->pos - (vc->x << 1)), count = vc->cols, x0 = 0;
		break;
	default:
		return;
	}
	vt_erase(vc, start, count);
	vc->wrap_pending = 0;
	if (vt_may_update(vc) && vc->driver->clear)
		vc->driver->clear(vc, (int)vc->y, (int)x0, 1, (int)count);
}

static void erase_chars(struct vc_data *vc, unsigned n)
{
	if (!n)
		n = 1;
	// Clamped to the end of the row, so a large count cannot run into the next line: with 80
	// columns and x=75, at most 5 cells are erased.
	if (n > vc->cols - vc->x)
		n = vc->cols - vc->x;
	vt_erase(vc, (u16 *)vc->pos, n);
	vc->wrap_pending = 0;
	if (vt_may_update(vc) && vc->driver->clear)
		vc->driver->clear(vc, (int)vc->y, (int)vc->x, 1, (int)n);
}

// Modes, renditions and settings.

static void invert_whole_screen(struct vc_data *vc)
{
	vt_invert_screen(vc, 0, (int)vc->screen_buffer_size, 0);
}

static void set_private_mode(struct vc_data *vc, unsigned p, bool on)
{
	struct vt_kbd_state *k = &kbd_table[vc->num];
	switch (p) {
	case 1:
		k->key_flags = on ? (u8)(k->key_flags | (1 << VC_CKMODE)) : (u8)(k->key_flags & ~(1 << VC_CKMODE));
		break;
	case 3:
		vc->deccolm = on;
		break;
	case 5:
		// The inversion is a toggle, so it runs just when the setting changes; a repeated request
		// would otherwise turn the screen back.
		if (vc->decscnm != on) {
			vc->decscnm = on;
			invert_whole_screen(vc);
			vt_update_attr(vc);
		}
		break;
	case 6:
		vc->decom = on;
		// Changing the origin mode also homes the cursor, after decom is stored so that the move
		// follows the new mode.
		vt_gotoxy_origin(vc, 0, 0);
		break;
	case 7:
		vc->decawm = on;
		break;
	case 8:
		k->key_flags = on ? (u8)(k->key_flags | (1 << VC_REPEAT)) : (u8)(k->key_flags & ~(1 << VC_REPEAT));
		break;
	case 9:
		// Modes 9 and 1000 share one field: setting either replaces the other, and clearing either
		// turns reporting off.
		vc->mouse_mode = on ? 1 : 0;
		break;
	case 25:
		vc->deccm = on;
		break;
	case 1000:
		vc->mouse_mode = on ? 2 : 0;
		break;
	}
}

static void set_mode(struct vc_data *vc, bool on)
{
	// param_count is the index of the last parameter, so the bound is inclusive. One sequence may
	// carry several modes, and the private marker applies to all of them.
	for (unsigned i = 0; i <= vc->param_count; i++) {
		unsigned p = vc->params[i];
		if (vc->private_marker) {
			set_private_mode(vc, p, on);
			continue;
		}
		struct vt_kbd_state *k = &kbd_table[vc->num];
		if (p == 3)
			vc->show_controls = on;
		else if (p == 4)
			vc->decim = on;
		else if (p == 20)
			k->key_flags = on ? (u8)(k->key_flags | (1 << VC_CRLF)) : (u8)(k->key_flags & ~(1 << VC_CRLF));
	}
}

static void select_table_for_active(struct vc_data *vc)
{
	vc->translation = con_select_translation(vc->active_set ? vc->g1_set : vc->g0_set, vc);
}

// The low nibble of colour is the foreground and the high nibble the background, and each branch
// preserves the other half. For p=44, color_table[4] goes into the high nibble. False means p is
// no colour code, and then nothing has changed.
static bool rendition_colour(struct vc_data *vc, unsigned p)
{
	if (p >= 30 && p <= 37)
		vc->colour = (u8)((color_table[p - 30]) | (vc->colour & 0xf0));
	else if (p >= 40 && p <= 47)
		vc->colour = (u8)((color_table[p - 40] << 4) | (vc->colour & 0x0f));
	else if (p == 38) {
		// 38 selects the default foreground with underline on, and 39 the same foreground with
		// underline off; no further parameters are consumed.
		vc->colour = (u8)((vc->default_colour & 0x0f) | (vc->colour & 0xf0));
		vc->underline = 1;
	} else if (p == 39) {
		vc->colour = (u8)((vc->default_colour & 0x0f) | (vc->colour & 0xf0));
		vc->underline = 0;
	} else if (p == 49)
		vc->colour = (u8)((vc->default_colour & 0xf0) | (vc->colour & 0x0f));
	else
		return false;
	return true;
}

static void rendition(struct vc_data *vc, unsigned p)
{
	switch (p) {
	case 0: vt_default_attr(vc); break;
	case 1: vc->intensity = 2; break;
	case 2: vc->intensity = 0; break;
	case 3: vc->italic = 1; break;
	case 4: vc->underline = 1; break;
	case 5: vc->blink = 1; break;
	case 7: vc->reverse = 1; break;
	// 10 returns to the table of the active G0 or G1 set, while 11 and 12 force table 2 and make
	// most control bytes printable. 12 also makes write_byte look up c | 0x80, so 0x41 uses entry
	// 0xc1.
	case 10:
		select_table_for_active(vc);
		vc->show_controls = 0;
		vc->high_bit_toggle = 0;
		break;
	case 11:
		vc->translation = con_select_translation(2, vc);
		vc->show_controls = 1;
		vc->high_bit_toggle = 0;
		break;
	case 12:
		vc->translation = con_select_translation(2, vc);
		vc->show_controls = 1;
		vc->high_bit_toggle = 1;
		break;
	case 21:
	case 22: vc->intensity = 1; break;
	case 23: vc->italic = 0; break;
	case 24: vc->underline = 0; break;
	case 25: vc->blink = 0; break;
	case 27: vc->reverse = 0; break;
	default: (void)rendition_colour(vc, p); break;
	}
}

static void set_rendition(struct vc_data *vc)
{
	// Parameters apply from left to right, so "0;1" resets and then sets intensity. An empty list
	// still has params[0] == 0 and therefore resets. The attribute byte is rebuilt once, after the
	// last parameter.
	for (unsigned i = 0; i <= vc->param_count; i++)
		rendition(vc, vc->params[i]);
	vt_update_attr(vc);
}

// Capped at 60 minutes, which also keeps the multiplication small for huge parameters.
static unsigned minutes_to_jiffies(unsigned m) { return (m < 60 ? m : 60) * 60 * HZ; }

static void setterm_command(struct vc_data *vc)
{
	unsigned p1 = vc->params[1];
	// Tells a missing argument from an explicit zero. For command 11 a missing value gives HZ / 8,
	// while a given 0 yields duration 0, which makes control_char skip the bell.
	bool given = vc->param_count >= 1;
	switch (vc->params[0]) {
	case 1:
		if (vc->colour_capable && p1 < 16) {
			vc->underline_colour = color_table[p1];
			if (vc->underline)
				vt_update_attr(vc);
		}
		break;
	case 2:
		if (vc->colour_capable && p1 < 16) {
			vc->half_colour = color_table[p1];
			if (vc->intensity == 0)
				vt_update_attr(vc);
		}
		break;
	case 8:
		// When the ninth glyph bit is 0x100 it takes the lowest attribute bit, so the colours sit
		// one place higher and must be shifted back: attr 0x0e becomes 0x07.
		vc->default_colour = vc->high_glyph_bit == 0x100 ? (u8)((vc->attr >> 1) & 0x7f) : vc->attr;
		vt_default_attr(vc);
		vt_update_attr(vc);
		break;
	case 9:
		vt_blank_interval = (int)minutes_to_jiffies(p1);
		vt_poke_blanked_console();
		break;
	case 10:
		vc->bell_pitch = given ? p1 : 750;
		break;
	case 11:
		vc->bell_duration = given ? (p1 < 2000 ? (u32)msecs_to_jiffies(p1) : 0) : HZ / 8;
		break;
	case 12:
		// The sequence numbers consoles from 1 and the kernel from 0. Zero is rejected first
		// because p1 - 1 is unsigned and would wrap.
		if (p1 >= 1 && vt_console_allocated(p1 - 1))
			(void)vt_set_console((int)p1 - 1);
		break;
	case 13:
		vt_poke_blanked_console();
		break;
	case 14:
		vt_vesa_off_interval = (int)minutes_to_jiffies(p1);
		break;
	case 15:
		(void)vt_set_console(vt_last_console);
		break;
	}
}

static void respond_cursor(struct tty_struct *tty, struct vc_data *vc)
{
	char buf[40];
	// Replies count from 1. With decom set the row is relative to the top of the scroll region,
	// matching how vt_gotoxy_origin positions are given.
	snprintf(buf, sizeof(buf), "\033[%d;%dR", (int)(vc->y + (vc->decom ? 1 - vc->top : 1)), (int)vc->x + 1);
	vt_respond_string(tty, buf);
}

// Tab stops exist for the first 256 columns only; wider screens have none beyond.
static bool tab_stop_at(const struct vc_data *vc, u32 x)
{
	// Stops are a bitmap of 32-bit words: column 40 is bit 8 of word 1. The range test comes first
	// to keep the index inside the array.
	return x < 256 && (vc->tab_stops[x >> 5] & (1u << (x & 31)));
}

static void set_tab_stop(struct vc_data *vc, bool on)
{
	if (vc->x >= 256)
		return;
	if (on)
		vc->tab_stops[vc->x >> 5] |= 1u << (vc->x & 31);
	else
		vc->tab_stops[vc->x >> 5] &= ~(1u << (vc->x & 31));
}

static void tab(struct vc_data *vc)
{
	if (vc->x < vc->cols - 1) {
		// pos has to follow x. It is taken back to the start of the row, x advances to the next
		// stop or the last column, and pos is moved out again.
		vc->pos -= vc->x << 1;
		do
			vc->x++;
		while (vc->x < vc->cols - 1 && !tab_stop_at(vc, vc->x));
		vc->pos += vc->x << 1;
	}
	vt_notify_write(vc, '\t');
}

static void set_scroll_region(struct vc_data *vc)
{
	unsigned top = vc->params[0] ? vc->params[0] : 1;
	unsigned bot = vc->params[1] ? vc->params[1] : vc->rows;
	// The parameters are 1-based and inclusive, and zero selects the screen edge. "5;20" stores
	// top=4 and bottom=20, so bottom is one past the last row. A region of fewer than two rows, or
	// one beyond the screen, is ignored and the cursor stays put.
	if (top < bot && bot <= vc->rows) {
		vc->top = top - 1;
		vc->bottom = bot;
		vt_gotoxy_origin(vc, 0, 0);
	}
}

static unsigned count_or_one(unsigned v) { return v ? v : 1; }

static void csi_private_final(struct tty_struct *tty, struct vc_data *vc, unsigned char c)
{
	unsigned *par = vc->params;
	switch (c) {
	case 'c':
		// Packs three parameters into one word, so 5, 1 and 2 give 0x20105. A first parameter of
		// zero selects shape 2.
		vc->cursor_shape = par[0] ? (par[0] | (par[1] << 8) | (par[2] << 16)) : 2;
		break;
	case 'm':
		vt_clear_selection();
		vc->pointer_mask = par[0] ? (u16)(par[0] << 8 | par[1]) : vc->saved_pointer_mask;
		break;
	}
	vc->private_marker = 0;
}

static void csi_move(struct vc_data *vc, unsigned char c)
{
	unsigned *par = vc->params;
	int x = (int)vc->x, y = (int)vc->y;
	// A missing or zero count moves by one. Absolute positions subtract one from the same value,
	// so zero also means the first row or column.
	int n = (int)count_or_one(par[0]);
	switch (c) {
	case 'G':
	case '`': vt_gotoxy(vc, n - 1, y); break;
	case 'A': vt_gotoxy(vc, x, y - n); break;
	case 'B':
	case 'e': vt_gotoxy(vc, x, y + n); break;
	case 'C':
	case 'a': vt_gotoxy(vc, x + n, y); break;
	case 'D': vt_gotoxy(vc, x - n, y); break;
	case 'E': vt_gotoxy(vc, 0, y + n); break;
	case 'F': vt_gotoxy(vc, 0, y - n); break;
	// 'd', 'H' and 'f' go through the origin-aware move; the others use plain screen coordinates.
	// 'H' takes the row first: "5;10" ends at y=4, x=9.
	case 'd': vt_gotoxy_origin(vc, x, n - 1); break;
	case 'H':
	case 'f': vt_gotoxy_origin(vc, (int)count_or_one(par[1]) - 1, n - 1); break;
	}
}

static void csi_lines(struct vc_data *vc, unsigned char c)
{
	unsigned n = count_or_one(vc->params[0]);
	// No more lines than remain from the cursor down: on 25 rows with y=20, a request for 10
	// becomes 5.
	if (n > vc->rows - vc->y)
		n = vc->rows - vc->y;
	if (c == 'L')
		vt_scroll_down(vc, vc->y, vc->bottom, (int)n);
	else
		vt_scroll_up(vc, vc->y, vc->bottom, (int)n);
	vc->wrap_pending = 0;
}

static void csi_final(struct tty_struct *tty, struct vc_data *vc, unsigned char c)
{
	unsigned *par = vc->params;
	// 'h', 'l' and 'n' look at the private marker themselves, so they are handled before the
	// marker test below. Other finals with a marker go to csi_private_final, so a marked 'J' does
	// not erase.
	switch (c) {
	case 'h': set_mode(vc, true); return;
	case 'l': set_mode(vc, false); return;
	case 'n':
		if (!vc->private_marker) {
			if (par[0] == 5)
				vt_respond_string(tty, "\033[0n");
			else if (par[0] == 6)
				respond_cursor(tty, vc);
		}
		return;
	}
	if (vc->private_marker) {
		csi_private_final(tty, vc, c);
		return;
	}
	switch (c) {
	case 'G': case '`': case 'A': case 'B': case 'e': case 'C': case 'a':
	case 'D': case 'E': case 'F': case 'd': case 'H': case 'f':
		csi_move(vc, c);
		break;
	case 'J': vt_erase_display(vc, (int)par[0]); break;
	case 'K': erase_line(vc, (int)par[0]); break;
	case 'L':
	case 'M': csi_lines(vc, c); break;
	case 'P': vt_delete_chars(vc, count_or_one(par[0])); break;
	case 'X': erase_chars(vc, par[0]); break;
	case '@': vt_insert_chars(vc, count_or_one(par[0])); break;
	case 'c':
		if (!par[0])
			vt_respond_string(tty, "\033[?6c");
		break;
	case 'g':
		if (!par[0])
			set_tab_stop(vc, false);
		else if (par[0] == 3)
			memset(vc->tab_stops, 0, sizeof(vc->tab_stops));
		break;
	case 'm': set_rendition(vc); break;
	case 'q':
		// 0 to 2 are passed on unchanged and 3 becomes 4; larger values are ignored.
		if (par[0] < 4)
			vt_kbd_set_leds(&kbd_table[vc->num], par[0] < 3 ? par[0] : 4);
		break;
	case 'r': set_scroll_region(vc); break;
	case 's': vt_save_cursor(vc); break;
	case 'u': vt_restore_cursor(vc); break;
	case ']': setterm_command(vc); break;
	}
}

// The control bytes that act in every state.

static bool control_char(struct tty_struct *tty, struct vc_data *vc, unsigned char c)
{
	switch (c) {
	case 0: return true;
	case 7:
		if (vc->bell_duration)
			kd_mksound(vc->bell_pitch, vc->bell_duration);
		return true;
	case 8: vt_bs(vc); return true;
	case 9: tab(vc); return true;
	case 10:
	case 11:
	case 12:
		vt_lf(vc);
		// With VC_CRLF set, a line feed falls through to the carriage return as well.
		if (!(kbd_table[vc->num].key_flags & (1 << VC_CRLF)))
			return true;
		[[fallthrough]];
	case 13: vt_cr(vc); return true;
	case 14:
		vc->active_set = 1;
		vc->translation = con_select_translation(vc->g1_set, vc);
		vc->show_controls = 1;
		return true;
	case 15:
		vc->active_set = 0;
		vc->translation = con_select_translation(vc->g0_set, vc);
		vc->show_controls = 0;
		return true;
	// Abandons a sequence in progress; bytes that follow are text again.
	case 24:
	case 26: vc->parser_state = ESnormal; return true;
	case 27: vc->parser_state = ESesc; return true;
	case 127: return true;
	case 155: vc->parser_state = ESsquare; return true;
	}
	return false;
}

static void esc_char(struct tty_struct *tty, struct vc_data *vc, unsigned char c)
{
	// Set first, so one-byte sequences are finished by default and just the cases that need more
	// input choose another state.
	vc->parser_state = ESnormal;
	switch (c) {
	case '[': vc->parser_state = ESsquare; break;
	case ']': vc->parser_state = ESnonstd; break;
	case '%': vc->parser_state = ESpercent; break;
	case 'E': vt_cr(vc); vt_lf(vc); break;
	case 'M': vt_ri(vc); break;
	case 'D': vt_lf(vc); break;
	case 'H': set_tab_stop(vc, true); break;
	case 'Z': vt_respond_string(tty, "\033[?6c"); break;
	case '7': vt_save_cursor(vc); break;
	case '8': vt_restore_cursor(vc); break;
	case '(': vc->parser_state = ESsetG0; break;
	case ')': vc->parser_state = ESsetG1; break;
	case '#': vc->parser_state = EShash; break;
	case 'c': vt_reset_terminal(vc, 1); break;
	case '>': kbd_table[vc->num].key_flags &= (u8)~(1 << VC_APPLIC); break;
	case '=': kbd_table[vc->num].key_flags |= (u8)(1 << VC_APPLIC); break;
	}
}

static int hexval(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static void palette_char(struct vc_data *vc, unsigned char c)
{
	int h = hexval(c);
	if (h < 0) {
		vc->parser_state = ESnormal;
		return;
	}
	// Seven hex digits are gathered one per slot: the colour index, then two each for three
	// components. "1ff8000" sets palette[3] to 255, palette[4] to 128 and palette[5] to 0. A
	// non-hex byte ends the sequence without changing the palette.
	vc->params[vc->param_count++] = (unsigned)h;
	if (vc->param_count < 7)
		return;
	unsigned *par = vc->params;
	unsigned i = par[0] * 3;
	vc->palette[i] = (u8)(16 * par[1] + par[2]);
	vc->palette[i + 1] = (u8)(16 * par[3] + par[4]);
	vc->palette[i + 2] = (u8)(16 * par[5] + par[6]);
	vt_set_palette(vc);
	vc->parser_state = ESnormal;
}

static void charset_char(struct vc_data *vc, unsigned char c, bool g1)
{
	u8 *set = g1 ? &vc->g1_set : &vc->g0_set;
	if (c == '0')
		*set = 1;
	else if (c == 'B')
		*set = 0;
	else if (c == 'U')
		*set = 2;
	else if (c == 'K')
		*set = 3;
	// The translation pointer changes now just if the redefined set is the active one; otherwise
	// it is picked up at the next shift. An unknown letter leaves the set as it was.
	if (vc->active_set == (g1 ? 1u : 0u))
		vc->translation = con_select_translation(*set, vc);
	vc->parser_state = ESnormal;
}

static void alignment_test(struct vc_data *vc)
{
	// The low byte of erase_cell is lent out so that the ordinary erase fills the screen with 'E'.
	// It must go back to a space before anything else erases.
	vc->erase_cell = (u16)((vc->erase_cell & 0xff00) | 'E');
	vt_erase_display(vc, 2);
	vc->erase_cell = (u16)((vc->erase_cell & 0xff00) | ' ');
	// The driver's clear is given just a rectangle, so the region is redrawn from the buffer. The
	// size is halved from bytes to cells.
	vt_update_region(vc, vc->origin, (int)(vc->screen_buffer_size / 2));
}

static void sequence_char(struct tty_struct *tty, struct vc_data *vc, unsigned char c)
{
	switch (vc->parser_state) {
	case ESesc: esc_char(tty, vc, c); return;
	case ESnonstd:
		if (c == 'P') {
			memset(vc->params, 0, sizeof(vc->params));
			vc->param_count = 0;
			vc->parser_state = ESpalette;
			return;
		}
		if (c == 'R')
			vt_reset_palette(vc);
		vc->parser_state = ESnormal;
		return;
	case ESpalette: palette_char(vc, c); return;
	case ESsquare:
		// Old parameters must be zeroed because digits accumulate onto them and missing ones must
		// read as zero.
		memset(vc->params, 0, sizeof(vc->params));
		vc->param_count = 0;
		vc->parser_state = ESgetpars;
		if (c == '[') {
			vc->parser_state = ESfunckey;
			return;
		}
		// A '?' is consumed here and parsing goes on in ESgetpars. Any other first byte may
		// already be a digit or the final byte, so it falls through.
		vc->private_marker = c == '?';
		if (vc->private_marker)
			return;
		[[fallthrough]];
	case ESgetpars:
		// "1;31m" leaves params[0]=1, params[1]=31 and param_count=1. Once the last slot is in
		// use, a further ';' is taken as a final byte that does nothing, which keeps param_count
		// within the array.
		if (c == ';' && vc->param_count < VT_NPAR - 1) {
			vc->param_count++;
			return;
		}
		if (c >= '0' && c <= '9') {
			vc->params[vc->param_count] = vc->params[vc->param_count] * 10 + (c - '0');
			return;
		}
		// The state is reset before the command runs, so the next byte is text whether or not the
		// final byte is known.
		vc->parser_state = ESnormal;
		csi_final(tty, vc, c);
		return;
	case ESpercent:
		vc->parser_state = ESnormal;
		if (c == '@')
			vc->utf8_mode = 0;
		else if (c == 'G' || c == '8')
			vc->utf8_mode = 1;
		return;
	case ESfunckey: vc->parser_state = ESnormal; return;
	case EShash:
		vc->parser_state = ESnormal;
		if (c == '8')
			alignment_test(vc);
		return;
	case ESsetG0: charset_char(vc, c, false); return;
	case ESsetG1: charset_char(vc, c, true); return;
	default: vc->parser_state = ESnormal; return;
	}
}

// Parameter count: the number of collected parameters - 1. A sequence
// with none still counts parameter 0.

static void do_con_trol(struct tty_struct *tty, struct vc_data *vc, unsigned char c)
{
	if (control_char(tty, vc, c))
		return;
	sequence_char(tty, vc, c);
}

// UTF-8.

static const u32 utf8_max[6] = {0x7f, 0x7ff, 0xffff, 0x1fffff, 0x3ffffff, 0x7fffffff};

// The code point, -1 when more bytes are needed, -2 when the byte must be
// processed again after the replacement already returned.
static s32 utf8_decode(struct vc_data *vc, unsigned char c, bool *rescan)
{
	*rescan = false;
	// Continuation bytes add six bits each. For c3 9b the lead byte leaves 3, and (3 << 6) | 0x1b
	// gives 0xdb. A stray one with nothing pending becomes the replacement character.
	if ((c & 0xc0) == 0x80) {
		if (!vc->utf8_pending)
			return 0xfffd;
		vc->utf8_value = (vc->utf8_value << 6) | (c & 0x3f);
		vc->param_count++;
		if (--vc->utf8_pending)
			return -1;
		u32 v = (u32)vc->utf8_value;
		unsigned n = vc->param_count;
		// param_count holds the number of continuation bytes here. A value that would have fitted
		// a shorter form is refused: c1 81 yields 0x41, which is not above utf8_max[0], so it
		// becomes 0xfffd.
		if (n < 1 || n > 5 || v <= utf8_max[n - 1] || v > utf8_max[n])
			return 0xfffd;
		return (s32)v;
	}
	if (vc->utf8_pending) {
		// pending is cleared before the rescan is requested, so the same byte decodes afresh on
		// the second pass and the caller's loop cannot repeat forever.
		vc->utf8_pending = 0;
		*rescan = true;
		return 0xfffd;
	}
	if (c < 0x80)
		return c;
	// Borrows the escape parser's counter. This works because decoding happens just in ESnormal,
	// and a new CSI or palette sequence zeroes the counter first.
	vc->param_count = 0;
	if ((c & 0xe0) == 0xc0)
		vc->utf8_pending = 1, vc->utf8_value = c & 0x1f;
	else if ((c & 0xf0) == 0xe0)
		vc->utf8_pending = 2, vc->utf8_value = c & 0x0f;
	else if ((c & 0xf8) == 0xf0)
		vc->utf8_pending = 3, vc->utf8_value = c & 0x07;
	else if ((c & 0xfc) == 0xf8)
		vc->utf8_pending = 4, vc->utf8_value = c & 0x03;
	else if ((c & 0xfe) == 0xfc)
		vc->utf8_pending = 5, vc->utf8_value = c & 0x01;
	else
		return 0xfffd;
	return -1;
}

// Surrogates and the two noncharacters at the end of the first plane pass the length checks but
// must not be drawn as themselves.
static s32 utf8_clean(s32 v)
{
	if ((v >= 0xd800 && v <= 0xdfff) || v == 0xfffe || v == 0xffff)
		return 0xfffd;
	return v;
}

struct interval {
	u32 first, last;
};
// Ranges are inclusive and must stay sorted and disjoint, since is_double_width does a binary
// search.
static constexpr struct interval double_width[] = {
	{0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0x303E}, {0x3040, 0xA4CF},
	{0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19}, {0xFE30, 0xFE6F},
	{0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

static bool is_double_width(u32 ucs)
{
	int lo = 0, hi = (int)ARRAY_SIZE(double_width) - 1;
	if (ucs < double_width[0].first || ucs > double_width[hi].last)
		return false;
	while (hi >= lo) {
		int mid = (lo + hi) / 2;
		if (ucs > double_width[mid].last)
			lo = mid + 1;
		else if (ucs < double_width[mid].first)
			hi = mid - 1;
		else
			return true;
	}
	return false;
}

// Drawing.

struct draw_run {
	// Adjacent cells already stored in the screen buffer but not yet sent to the driver. The row
	// is not recorded, so a run must be flushed before the cursor leaves its line.
	unsigned long from;
	int x;
	int count;
};

static void flush_run(struct vc_data *vc, struct draw_run *r)
{
	// On a console that may not be updated nothing is drawn, and the buffer alone keeps the text.
	if (r->count && vt_may_update(vc) && vc->driver->putcs)
		vc->driver->putcs(vc, (const u16 *)r->from, r->count, (int)vc->y, r->x);
	r->count = 0;
}

static u8 inverted_attr(struct vc_data *vc)
{
	u8 a = vc->attr;
	if (!vc->colour_capable)
		return a ^ 0x08;
	// Swaps foreground and background while leaving the remaining bits. In the plain layout 0x07
	// becomes 0x70; with the glyph bit at 0x100 the colours sit one bit higher, so 0x0e becomes
	// 0xe0.
	if (vc->high_glyph_bit == 0x100)
		return (u8)((a & 0x11) | ((a & 0xe0) >> 4) | ((a & 0x0e) << 4));
	return (u8)((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
}

static void put_cell(struct vc_data *vc, struct draw_run *r, int glyph, u8 attr)
{
	// Both wrapping and inserting disturb the cells or the row that the run refers to, so it is
	// sent out first.
	if (vc->wrap_pending || vc->decim)
		flush_run(vc, r);
	// The wrap is delayed until another character arrives, so filling the last column does not
	// scroll by itself.
	if (vc->wrap_pending) {
		vt_cr(vc);
		vt_lf(vc);
	}
	if (vc->decim)
		vt_insert_chars(vc, 1);
	u16 cell;
	// A ninth glyph bit replaces one attribute bit. With mask 0x100, attr 0x0e and glyph 0x141 the
	// cell is 0x0e00 + 0x100 + 0x41 = 0x0f41.
	if (vc->high_glyph_bit)
		cell = (u16)(((attr << 8) & ~vc->high_glyph_bit) + ((glyph & 0x100) ? vc->high_glyph_bit : 0) +
			     (glyph & 0xff));
	else
		cell = (u16)((attr << 8) + glyph);
	*(u16 *)vc->pos = cell;
	if (vt_may_update(vc)) {
		if (!r->count) {
			r->from = vc->pos;
			r->x = (int)vc->x;
		}
		r->count++;
	}
	// In the last column x and pos stay where they are. Without decawm no wrap is noted, and the
	// next character overwrites this cell.
	if (vc->x == vc->cols - 1)
		vc->wrap_pending = vc->decawm;
	else {
		vc->x++;
		vc->pos += 2;
	}
}

static void draw_char(struct vc_data *vc, struct draw_run *r, u32 ch, u32 c_in, unsigned mask)
{
	bool legacy = !vc->utf8_mode || vc->show_controls;
	int width = (!legacy && is_double_width(ch)) ? 2 : 1;
	int glyph = con_uni_to_glyph(vc, ch);
	bool inverse = false;
	// These two results mean there is nothing to draw; other negative ones go through the
	// fallbacks below.
	if (glyph == -1 || glyph == -2)
		return;
	if (glyph < 0) {
		// Fallbacks in order: the code itself as glyph number, the replacement character's glyph,
		// then a '?' in swapped colours so that it stands out from a real one.
		if ((legacy || c_in < 128) && ch <= mask)
			glyph = (int)ch;
		else {
			glyph = con_uni_to_glyph(vc, 0xfffd);
			if (glyph < 0) {
				inverse = true;
				glyph = con_uni_to_glyph(vc, '?');
				if (glyph < 0)
					glyph = '?';
			}
		}
	}
	u8 attr = vc->attr;
	if (inverse) {
		// A run holds cells of one kind of attribute treatment, so the inverted character is drawn
		// apart from what precedes and follows it.
		flush_run(vc, r);
		attr = inverted_attr(vc);
	}
	for (int i = 0; i < width; i++) {
		put_cell(vc, r, glyph, attr);
		// The second column of a wide character is filled with a space glyph, so it takes two
		// cells.
		if (i == 0 && width == 2) {
			glyph = con_uni_to_glyph(vc, ' ');
			if (glyph < 0)
				glyph = ' ';
		}
	}
	if (inverse)
		flush_run(vc, r);
	vt_notify_write(vc, ch);
}

static bool displayable(struct vc_data *vc, u32 tc, unsigned char c)
{
	if (!tc)
		return false;
	// With show_controls on, just the CTRL_ALWAYS bytes act and the others are drawn. With it off,
	// UTF-8 mode draws none of the bytes below 32, and other modes draw those outside CTRL_ACTION.
	if (c < 32) {
		if (vc->show_controls) {
			if (CTRL_ALWAYS >> c & 1)
				return false;
		} else if (vc->utf8_mode || (CTRL_ACTION >> c & 1))
			return false;
	}
	if (c == 127 && !vc->show_controls)
		return false;
	return c != 155;
}

// One received byte; false when it must be taken again (broken UTF-8).
static bool write_byte(struct tty_struct *tty, struct vc_data *vc, struct draw_run *r, unsigned char c, unsigned mask)
{
	u32 tc;
	bool rescan = false, multibyte = false;
	// Inside an escape sequence bytes are taken raw, with neither decoding nor translation.
	if (vc->parser_state != ESnormal)
		tc = c;
	else if (vc->utf8_mode && !vc->show_controls) {
		s32 v = utf8_decode(vc, c, &rescan);
		if (v == -1)
			return true;
		tc = (u32)utf8_clean(v);
		// A byte of a UTF-8 sequence is text, even 0x9b ending "\xc3\x9b".
		multibyte = c >= 0x80;
	} else
		tc = vc->translation[vc->high_bit_toggle ? (c | 0x80) : c];
	// A notifier can swallow the character, but a byte waiting for its rescan is still taken
	// again.
	if (vt_notify_prewrite(vc, tc) == NOTIFY_STOP)
		return !rescan;
	if (vc->parser_state == ESnormal && (rescan || (multibyte && tc) || displayable(vc, tc, c))) {
		draw_char(vc, r, tc, rescan ? 0x80 : c, mask);
		return !rescan;
	}
	// Control bytes may move the cursor or scroll, so pending cells are drawn while the row is
	// still right.
	flush_run(vc, r);
	do_con_trol(tty, vc, c);
	return true;
}

static struct vc_data *writer_console(struct tty_struct *tty, bool second)
{
	struct vc_data *vc = (struct vc_data *)tty->driver_data;
	if (!vc) {
		printk(second ? KERN_ERR "vt: argh, driver_data _became_ NULL !\n"
			      : KERN_ERR "vt: argh, driver_data is NULL !\n");
		return nullptr;
	}
	return vc;
}

extern "C" int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	static int error_once;
	// Taking the semaphore may sleep, which is not allowed here. The full count is reported
	// although nothing is written.
	if (in_interrupt())
		return count;
	acquire_console_sem();
	struct vc_data *vc = writer_console(tty, false);
	if (!vc) {
		release_console_sem();
		return 0;
	}
	if (!vt_console_allocated(vc->num)) {
		if (!error_once++)
			printk("con_write: tty %d not allocated\n", vc->num + 1);
		release_console_sem();
		return 0;
	}
	release_console_sem();
	acquire_console_sem();
	// The semaphore was dropped in between, so driver_data is read and tested anew.
	vc = writer_console(tty, true);
	if (!vc) {
		release_console_sem();
		return 0;
	}
	// Highest glyph number the font can address: 512 glyphs when a ninth bit is in use, otherwise
	// 256.
	unsigned mask = vc->high_glyph_bit ? 0x1ff : 0xff;
	if (vc->num == fg_console)
		vt_hide_cursor(vc);
	struct draw_run run = {};
	int n = 0;
	// Stops early when the tty is stopped. The return value counts the bytes actually consumed, so
	// it can be less than the request.
	while (!tty->stopped && count) {
		unsigned char c = *buf;
		// buf does not advance here, so the byte that broke a UTF-8 sequence is handled again in
		// its own right.
		if (!write_byte(tty, vc, &run, c, mask))
			continue;
		buf++, n++, count--;
	}
	// The run is local to this call, so its cells must reach the driver before the semaphore is
	// released.
	flush_run(vc, &run);
	console_conditional_schedule();
	release_console_sem();
	vt_notify_update(vc);
	return n;
}
