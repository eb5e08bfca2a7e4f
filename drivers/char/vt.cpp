// The virtual consoles: the console table, allocation, the terminal driver
// "tty" of major 4 and the screen primitives the interpreter, the keyboard,
// the ioctls and the vcs files share.
#include <quarn/console.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#define MODULE_PARAM_PREFIX "vt."
#include <quarn/moduleparam.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <quarn/uaccess.h>
#include <quarn/vt.h>
#include "vt_internal.h"

// A null console_record marks a console that isn't allocated.
struct vc vc_cons[MAX_NR_CONSOLES];
EXPORT_SYMBOL(vc_cons);
int fg_console;
EXPORT_SYMBOL(fg_console);
int vt_last_console;
int vt_want_console = -1;
// vt_visual_init points each console's display_owner at this one slot, and redraw_screen stores
// the newly shown console there.
struct vc_data *vt_display_fg;
int vt_printable;
// Holds the cell hidden under the software cursor, or -1 when none is drawn. It is an int because
// every 16-bit value is a possible cell.
int vt_softcursor_saved = -1;
struct tty_driver *vt_tty_driver;
int default_utf8 = 1;
module_param_named(default_utf8, default_utf8, int, 0644);
// The three tables are read together, one entry per colour: index 3 gives red 170, green 85, blue
// 0.
int default_red[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255};
int default_grn[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255};
int default_blu[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255};
EXPORT_SYMBOL(default_red);
EXPORT_SYMBOL(default_grn);
EXPORT_SYMBOL(default_blu);
module_param_array(default_red, int, nullptr, 0644);
module_param_array(default_grn, int, nullptr, 0644);
module_param_array(default_blu, int, nullptr, 0644);
// Swaps bits 0 and 2 of a colour number and leaves bits 1 and 3 alone, so 1 maps to 4, 3 to 6 and
// 9 to 12.
unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
EXPORT_SYMBOL(color_table);
int vt_underline_color = 3;
int vt_italic_color = 2;
module_param_named(underline, vt_underline_color, int, 0644);
module_param_named(italic, vt_italic_color, int, 0644);

// The chain is atomic, so callbacks on it must not sleep.
static ATOMIC_NOTIFIER_HEAD(vt_notifier_chain);

extern "C" int register_vt_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&vt_notifier_chain, nb);
}
EXPORT_SYMBOL(register_vt_notifier);
extern "C" int unregister_vt_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&vt_notifier_chain, nb);
}
EXPORT_SYMBOL(unregister_vt_notifier);

static int vt_notify(unsigned long event, struct vc_data *vc, unsigned c)
{
	// The parameter block lives on this stack frame, so a callback must not keep a pointer to it.
	struct vt_notifier_param p = {vc, c};
	return atomic_notifier_call_chain(&vt_notifier_chain, event, &p);
}
extern "C" void vt_notify_write(struct vc_data *vc, unsigned c) { vt_notify(VT_WRITE, vc, c); }
extern "C" void vt_notify_update(struct vc_data *vc) { vt_notify(VT_UPDATE, vc, 0); }
// Here the chain's result goes back to the caller; the two wrappers above discard it.
extern "C" int vt_notify_prewrite(struct vc_data *vc, unsigned c) { return vt_notify(VT_PREWRITE, vc, c); }

// Cells.

static inline u16 *cell_at(unsigned long addr) { return (u16 *)addr; }

// The count is in cells, not bytes. Blanks carry the attribute that vt_update_attr last put in
// erase_cell.
extern "C" void vt_erase(struct vc_data *vc, u16 *start, unsigned count)
{
	for (unsigned i = 0; i < count; i++)
		start[i] = vc->erase_cell;
}

// Position and movement.

extern "C" void vt_gotoxy(struct vc_data *vc, int x, int y)
{
	// max_y is one past the last permitted row. With decom set, top 5 and bottom 20, a request for
	// row 30 ends on row 19.
	int min_y, max_y;
	if (x < 0)
		x = 0;
	else if (x >= (int)vc->cols)
		x = (int)vc->cols - 1;
	if (vc->decom) {
		min_y = (int)vc->top;
		max_y = (int)vc->bottom;
	} else {
		min_y = 0;
		max_y = (int)vc->rows;
	}
	if (y < min_y)
		y = min_y;
	else if (y >= max_y)
		y = max_y - 1;
	vc->x = (u32)x;
	vc->y = (u32)y;
	// pos is the byte address that matches x and y, at two bytes per cell. With 80 columns, row 2
	// and column 5 lie 2 * 160 + 10 = 330 bytes past origin. Code that changes x or y directly has
	// to move pos by the same amount.
	vc->pos = vc->origin + vc->y * vc->row_bytes + (vc->x << 1);
	vc->wrap_pending = 0;
}

extern "C" void vt_gotoxy_origin(struct vc_data *vc, int x, int y)
{
	// With decom set, y counts from the top margin, and vt_gotoxy then clamps the sum to the
	// margins.
	vt_gotoxy(vc, x, vc->decom ? (int)vc->top + y : y);
}

extern "C" void vt_scroll_up(struct vc_data *vc, unsigned t, unsigned b, int nr)
{
	// At least one row of the region survives: t 0, b 25 and nr 25 become nr 24. If t is not below
	// b the subtraction is meaningless, but the next test returns before the value is used.
	if (t + (unsigned)nr >= b)
		nr = (int)(b - t - 1);
	if (b > vc->rows || t >= b || nr < 1)
		return;
	// A nonzero return ends the call, so a driver that gives one must have moved the cells and
	// blanked the freed rows itself.
	if (vt_is_visible(vc) && vc->driver->scroll && vc->driver->scroll(vc, (int)t, (int)b, SM_UP, nr))
		return;
	u16 *d = cell_at(vc->origin + vc->row_bytes * t);
	u16 *s = cell_at(vc->origin + vc->row_bytes * (t + (unsigned)nr));
	// Source and destination overlap whenever fewer rows scroll than remain, hence memmove.
	memmove(d, s, (b - t - (unsigned)nr) * vc->row_bytes);
	vt_erase(vc, cell_at(vc->origin + vc->row_bytes * (b - (unsigned)nr)), vc->cols * (unsigned)nr);
}

extern "C" void vt_scroll_down(struct vc_data *vc, unsigned t, unsigned b, int nr)
{
	if (t + (unsigned)nr >= b)
		nr = (int)(b - t - 1);
	if (b > vc->rows || t >= b || nr < 1)
		return;
	if (vt_is_visible(vc) && vc->driver->scroll && vc->driver->scroll(vc, (int)t, (int)b, SM_DOWN, nr))
		return;
	u16 *s = cell_at(vc->origin + vc->row_bytes * t);
	// Counted in cells because it is added to a u16 pointer, while the memmove length is in bytes.
	unsigned step = vc->cols * (unsigned)nr;
	memmove(s + step, s, (b - t - (unsigned)nr) * vc->row_bytes);
	vt_erase(vc, s, step);
}

extern "C" void vt_lf(struct vc_data *vc)
{
	// Only the row just above the bottom margin scrolls. A cursor below the region moves down
	// until the last screen row and then stays there. The column is unchanged in both cases.
	if (vc->y + 1 == vc->bottom)
		vt_scroll_up(vc, vc->top, vc->bottom, 1);
	else if (vc->y < vc->rows - 1) {
		vc->y++;
		vc->pos += vc->row_bytes;
	}
	vc->wrap_pending = 0;
	vt_notify_write(vc, '\n');
}

extern "C" void vt_ri(struct vc_data *vc)
{
	// The mirror of vt_lf: the top margin scrolls the region down, and a cursor above the region
	// stops at row 0.
	if (vc->y == vc->top)
		vt_scroll_down(vc, vc->top, vc->bottom, 1);
	else if (vc->y > 0) {
		vc->y--;
		vc->pos -= vc->row_bytes;
	}
	vc->wrap_pending = 0;
}

extern "C" void vt_cr(struct vc_data *vc)
{
	// Needs the old x, so it must come before x is cleared.
	vc->pos -= vc->x << 1;
	vc->x = 0;
	vc->wrap_pending = 0;
	vt_notify_write(vc, '\r');
}

extern "C" void vt_bs(struct vc_data *vc)
{
	// At column 0 nothing happens at all: a pending wrap stays pending and no notification is
	// sent.
	if (vc->x) {
		vc->pos -= 2;
		vc->x--;
		vc->wrap_pending = 0;
		vt_notify_write(vc, '\b');
	}
}

extern "C" void vt_insert_chars(struct vc_data *vc, unsigned nr)
{
	u16 *p = cell_at(vc->pos);
	// Includes the cell under the cursor: at column 78 of 80 there is room for 2. Larger requests
	// are cut to this, which keeps the move inside the row.
	unsigned room = vc->cols - vc->x;
	if (nr > room)
		nr = room;
	if (!nr)
		return;
	memmove(p + nr, p, (room - nr) * 2);
	vt_erase(vc, p, nr);
	vc->wrap_pending = 0;
	if (vt_may_update(vc)) {
		// Repeats on the display the move just made in the buffer. When nr fills the whole room no
		// old cell survives, so there is nothing to move.
		if (vc->driver->bmove && room > nr)
			vc->driver->bmove(vc, (int)vc->y, (int)vc->x, (int)vc->y, (int)(vc->x + nr), 1,
					  (int)(room - nr));
		for (unsigned i = 0; i < nr && vc->driver->putc; i++)
			vc->driver->putc(vc, vc->erase_cell, (int)vc->y, (int)(vc->x + i));
	}
}

extern "C" void vt_delete_chars(struct vc_data *vc, unsigned nr)
{
	u16 *p = cell_at(vc->pos);
	unsigned room = vc->cols - vc->x;
	if (nr > room)
		nr = room;
	if (!nr)
		return;
	memmove(p, p + nr, (room - nr) * 2);
	// With room 10 and nr 3, cells 3 to 9 have moved to 0 to 6, and cells 7 to 9 are blanked here.
	vt_erase(vc, p + room - nr, nr);
	vc->wrap_pending = 0;
	if (vt_may_update(vc)) {
		if (vc->driver->bmove && room > nr)
			vc->driver->bmove(vc, (int)vc->y, (int)(vc->x + nr), (int)vc->y, (int)vc->x, 1,
					  (int)(room - nr));
		for (unsigned i = 0; i < nr && vc->driver->putc; i++)
			vc->driver->putc(vc, vc->erase_cell, (int)vc->y, (int)(vc->cols - 1 - i));
	}
}

// Drawing from the buffer.

static void region_xy(struct vc_data *vc, unsigned long start, int *x, int *y)
{
	unsigned long off = (start - vc->origin) / 2;
	*x = (int)(off % vc->cols);
	*y = (int)(off / vc->cols);
}

extern "C" void vt_update_region(struct vc_data *vc, unsigned long start, int count)
{
	if (!vc->driver->putcs)
		return;
	int x, y;
	if (vc->driver->getxy)
		start = vc->driver->getxy(vc, start, &x, &y), region_xy(vc, start, &x, &y);
	else
		region_xy(vc, start, &x, &y);
	const u16 *p = cell_at(start);
	// Each putcs call gets cells of one row that share one attribute. Three cells of attribute
	// 0x07 followed by two of 0x1f take two calls, with n 3 at x and n 2 at x + 3.
	while (count > 0) {
		int run_x = x;
		const u16 *run = p;
		u16 attrib = *p & 0xff00;
		int n = 0;
		while (count > 0 && x < (int)vc->cols) {
			if ((*p & 0xff00) != attrib) {
				vc->driver->putcs(vc, run, n, y, run_x);
				run = p, run_x = x, n = 0, attrib = *p & 0xff00;
			}
			p++, x++, n++, count--;
		}
		if (n)
			vc->driver->putcs(vc, run, n, y, run_x);
		// Only the first row can start part-way along; count may still end the last one early.
		x = 0;
		y++;
	}
}

extern "C" void update_region(struct vc_data *vc, unsigned long start, int count)
{
	if (!vt_may_update(vc))
		return;
	// The software cursor alters the cell in the buffer itself, so it has to be taken out before
	// the buffer is drawn and put back afterwards.
	vt_hide_cursor(vc);
	vt_update_region(vc, start, count);
	vt_set_cursor(vc);
}
EXPORT_SYMBOL(update_region);

// Attributes.

static u8 vt_build_attr(struct vc_data *vc, u8 colour, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic)
{
	if (vc->driver->build_attr)
		return vc->driver->build_attr(vc, colour, intensity, blink, underline, reverse, italic);
	// Without colour the byte is a set of flags: intensity in the low two bits, then italic,
	// underline, reverse and blink.
	if (!vc->colour_capable)
		return (u8)(intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) |
			    (blink ? 0x80 : 0));
	u8 a = colour;
	// Only one substitute foreground applies, with italic ahead of underline and underline ahead
	// of half intensity. The background nibble is kept.
	if (italic)
		a = (u8)((a & 0xf0) | vc->italic_colour);
	else if (underline)
		a = (u8)((a & 0xf0) | vc->underline_colour);
	else if (intensity == 0)
		a = (u8)((a & 0xf0) | vc->half_colour);
	// Swaps the three-bit foreground and background while bits 3 and 7 stay put: 0x1e becomes
	// 0x69.
	if (reverse)
		a = (u8)((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
	if (blink)
		a ^= 0x80;
	if (intensity == 2)
		a ^= 0x08;
	// Bit 0x100 of a cell then belongs to the glyph number, so the colours move up one bit to
	// clear it: 0x07 becomes 0x0e, and the former top bit drops out.
	if (vc->high_glyph_bit == 0x100)
		a = (u8)(a << 1);
	return a;
}

extern "C" void vt_update_attr(struct vc_data *vc)
{
	// The exclusive or makes reversed text on a reversed screen come out in normal colours.
	vc->attr = vt_build_attr(vc, vc->colour, (u8)vc->intensity, (u8)vc->blink, (u8)vc->underline,
				 (u8)(vc->reverse ^ vc->decscnm), (u8)vc->italic);
	// Blanks ignore italic, underline and the text's own reverse, but follow the screen-wide
	// decscnm. Otherwise erasing while underlined would leave underlined spaces.
	vc->erase_cell = (u16)((vt_build_attr(vc, vc->colour, 1, (u8)vc->blink, 0, (u8)vc->decscnm, 0) << 8) | ' ');
}

extern "C" void vt_default_attr(struct vc_data *vc)
{
	// Changes the inputs only; attr and erase_cell stay stale until vt_update_attr runs.
	vc->intensity = 1;
	vc->italic = 0;
	vc->underline = 0;
	vc->reverse = 0;
	vc->blink = 0;
	vc->colour = vc->default_colour;
}

extern "C" void vt_save_cursor(struct vc_data *vc)
{
	vc->saved_col = vc->x;
	vc->saved_row = vc->y;
	vc->saved_intensity = vc->intensity;
	vc->saved_italic = vc->italic;
	vc->saved_underline = vc->underline;
	vc->saved_blink = vc->blink;
	vc->saved_reverse = vc->reverse;
	vc->saved_active_set = vc->active_set;
	vc->saved_colour = vc->colour;
	vc->saved_g0_set = vc->g0_set;
	vc->saved_g1_set = vc->g1_set;
}

extern "C" void vt_restore_cursor(struct vc_data *vc)
{
	vc->intensity = vc->saved_intensity;
	vc->italic = vc->saved_italic;
	vc->underline = vc->saved_underline;
	vc->blink = vc->saved_blink;
	vc->reverse = vc->saved_reverse;
	vc->active_set = vc->saved_active_set;
	vc->colour = vc->saved_colour;
	vc->g0_set = vc->saved_g0_set;
	vc->g1_set = vc->saved_g1_set;
	// saved_row is an absolute row, so this uses vt_gotoxy and not the margin-relative
	// vt_gotoxy_origin. It is still clamped, since the size or margins may differ from when it was
	// saved.
	vt_gotoxy(vc, (int)vc->saved_col, (int)vc->saved_row);
	// The translation and the attribute are derived values, so they are rebuilt only after the
	// character sets, colour and flags above are back.
	vc->translation = con_select_translation(vc->active_set ? vc->g1_set : vc->g0_set, vc);
	vt_update_attr(vc);
	vc->wrap_pending = 0;
}

// The cursor.

static void softcursor_remove(struct vc_data *vc)
{
	if (vt_softcursor_saved == -1)
		return;
	// The saved cell goes back to wherever pos points now, so the cursor has to be hidden before
	// pos changes, or the old cell would overwrite another one.
	u16 *p = cell_at(vc->pos);
	*p = (u16)vt_softcursor_saved;
	if (vt_may_update(vc) && vc->driver->putc)
		vc->driver->putc(vc, vt_softcursor_saved, (int)vc->y, (int)vc->x);
	vt_softcursor_saved = -1;
}

static void softcursor_add(struct vc_data *vc)
{
	u32 shape = vc->cursor_shape;
	// Bit 0x10 asks for a software cursor. The second test stops a repeated call from saving the
	// cursor's own cell as the original.
	if (!(shape & 0x10) || vt_softcursor_saved != -1)
		return;
	u16 *p = cell_at(vc->pos);
	u16 old = *p;
	u16 cell = old;
	vt_softcursor_saved = old;
	// Bits 16 to 23 of the shape are attribute bits to set and bits 8 to 15 are bits to flip. Flag
	// 0x20 then inverts the background if it came out unchanged, and 0x40 flips the foreground if
	// it equals the background, so that the character stays readable.
	cell |= (u16)((shape >> 8) & 0xff00);
	cell ^= (u16)(shape & 0xff00);
	if ((shape & 0x20) && ((old & 0x7000) == (cell & 0x7000)))
		cell ^= 0x7000;
	if ((shape & 0x40) && ((cell & 0x0700) == ((cell & 0x7000) >> 4)))
		cell ^= 0x0700;
	*p = cell;
	if (vt_may_update(vc) && vc->driver->putc)
		vc->driver->putc(vc, cell, (int)vc->y, (int)vc->x);
}

extern "C" void vt_hide_cursor(struct vc_data *vc)
{
	if (vc == vt_selection_console)
		vt_clear_selection();
	if (vc->driver->cursor)
		vc->driver->cursor(vc, CM_ERASE);
	softcursor_remove(vc);
}

extern "C" void vt_set_cursor(struct vc_data *vc)
{
	// Callers may call this for any console; those in the background, a blanked screen and mode 1
	// are ignored.
	if (vc->num != fg_console || console_blanked || vc->mode == 1)
		return;
	if (vc->deccm) {
		if (vc == vt_selection_console)
			vt_clear_selection();
		softcursor_add(vc);
		// A low nibble of 1 suppresses the driver's cursor, leaving just the software one, if
		// enabled.
		if ((vc->cursor_shape & 0x0f) != 1 && vc->driver->cursor)
			vc->driver->cursor(vc, CM_DRAW);
	} else
		vt_hide_cursor(vc);
}

extern "C" void vt_set_origin(struct vc_data *vc)
{
	// A nonzero result means the driver chose origin itself. Otherwise the console works in its
	// own buffer.
	if (!(vt_is_visible(vc) && vc->driver->set_origin && vc->driver->set_origin(vc)))
		vc->origin = (unsigned long)vc->screen_buffer;
	vc->display_origin = vc->origin;
	vc->screen_end = vc->origin + vc->screen_buffer_size;
	// pos is an absolute address, so it must be recomputed from x and y whenever origin moves.
	vc->pos = vc->origin + vc->row_bytes * vc->y + 2 * vc->x;
}

extern "C" void vt_save_screen(struct vc_data *vc)
{
	if (vc->driver->save_screen)
		vc->driver->save_screen(vc);
}

// Every cell takes the erase cell's attribute when the display's kind of
// colour changed under it.
extern "C" void vt_reset_cell_attrs(struct vc_data *vc, u8 old_colour_capable)
{
	if (vc->colour_capable == old_colour_capable)
		return;
	vt_update_attr(vc);
	// The mask keeps the character byte and, where used, the ninth glyph bit; all other bits come
	// from the erase cell.
	u16 keep = (u16)(0x00ff | vc->high_glyph_bit);
	u16 *p = cell_at(vc->origin);
	for (unsigned i = 0; i < vc->screen_buffer_size / 2; i++)
		p[i] = (u16)((p[i] & keep) | (vc->erase_cell & ~keep));
}

static void redraw_do(struct vc_data *vc, u8 old_cc)
{
	vt_set_origin(vc);
	// Nonzero asks for the contents to be drawn from the buffer. The origin is settled beforehand
	// because that drawing starts there.
	int update = vc->driver->con_switch ? vc->driver->con_switch(vc) : 0;
	vt_set_palette(vc);
	vt_reset_cell_attrs(vc, old_cc);
	if (update && vc->mode != 1)
		vt_update_region(vc, vc->origin, (int)(vc->screen_buffer_size / 2));
}

extern "C" void redraw_screen(struct vc_data *vc, int is_switch)
{
	if (!vc)
		return;
	bool redraw = true;
	if (is_switch) {
		struct vc_data *old = vc_cons[fg_console].console_record;
		if (old == vc)
			return;
		// Must be read before the next line makes vc the display's owner, after which the answer
		// would change.
		redraw = !vt_is_visible(vc);
		*vc->display_owner = vc;
		fg_console = vc->num;
		if (old) {
			vt_hide_cursor(old);
			if (!vt_is_visible(old)) {
				// Save first: vt_set_origin then moves the old console's origin, and with it the
				// place its cells are read from.
				vt_save_screen(old);
				vt_set_origin(old);
			}
		}
	} else
		vt_hide_cursor(vc);
	// The colour capability is passed by value before con_switch runs, so redraw_do can tell
	// whether the driver changed it.
	if (redraw)
		redraw_do(vc, (u8)vc->colour_capable);
	vt_set_cursor(vc);
	if (is_switch) {
		vt_kbd_schedule_leds();
		vt_compute_shiftstate();
		vt_notify_update(vc);
	}
}
EXPORT_SYMBOL(redraw_screen);

// Inversion, the pointer and cell access for selection and vcs.

extern "C" u16 *vt_cell_address(struct vc_data *vc, int offset, int viewed)
{
	// Offsets are in bytes. An unviewed access goes to the live screen at origin; a viewed one
	// follows what the display shows, which the driver may place elsewhere through screen_pos.
	if (!viewed)
		return cell_at(vc->origin + (unsigned)offset);
	if (vc->driver->screen_pos)
		return vc->driver->screen_pos(vc, offset);
	return cell_at(vc->display_origin + (unsigned)offset);
}

extern "C" void vt_invert_screen(struct vc_data *vc, int offset, int count, int viewed)
{
	count /= 2;
	u16 *p = vt_cell_address(vc, offset, viewed);
	if (vc->driver->invert_region)
		vc->driver->invert_region(vc, p, count);
	else {
		for (int i = 0; i < count; i++) {
			u16 a = p[i];
			// Each variant undoes itself when applied twice. In the plain colour case 0x1741
			// becomes 0x7141. With the ninth glyph bit in use, the colour fields sit one bit
			// higher and bit 0x100 must survive.
			if (!vc->colour_capable)
				a ^= 0x0800;
			else if (vc->high_glyph_bit == 0x100)
				a = (u16)((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
			else
				a = (u16)((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
			p[i] = a;
		}
	}
	if (vt_may_update(vc))
		vt_update_region(vc, (unsigned long)p, count);
}

// Byte offset of the cell now altered for the pointer, or -1 for none; pointer_old holds its
// former contents.
static int pointer_offset = -1;
static u16 pointer_old;

extern "C" void vt_pointer_toggle(struct vc_data *vc, int offset)
{
	// The size is checked again because the screen can be smaller than when the offset was stored.
	if (pointer_offset != -1 && pointer_offset < (int)vc->screen_buffer_size) {
		u16 *p = vt_cell_address(vc, pointer_offset, 1);
		*p = pointer_old;
		if (vt_may_update(vc))
			vt_update_region(vc, (unsigned long)p, 1);
	}
	pointer_offset = -1;
	// A negative offset therefore just removes the pointer.
	if (offset >= 0 && offset < (int)vc->screen_buffer_size) {
		u16 *p = vt_cell_address(vc, offset, 1);
		pointer_old = *p;
		*p = (u16)(pointer_old ^ vc->pointer_mask);
		pointer_offset = offset;
		if (vt_may_update(vc))
			vt_update_region(vc, (unsigned long)p, 1);
	}
}

extern "C" u16 screen_glyph(struct vc_data *vc, int offset)
{
	u16 w = *vt_cell_address(vc, offset, 1);
	u16 c = w & 0xff;
	// Builds a nine-bit glyph number. If high_glyph_bit is 0 the test fails and the result stays
	// below 256.
	if (w & vc->high_glyph_bit)
		c |= 0x100;
	return c;
}
EXPORT_SYMBOL(screen_glyph);

extern "C" void vt_get_cursor_xy(struct vc_data *vc, u8 *xy)
{
	xy[0] = (u8)vc->x;
	xy[1] = (u8)vc->y;
}

extern "C" void vt_put_cursor_xy(struct vc_data *vc, const u8 *xy)
{
	vt_hide_cursor(vc);
	vt_gotoxy(vc, xy[0], xy[1]);
	vt_set_cursor(vc);
}

extern "C" u16 vt_cell_read(struct vc_data *vc, const u16 *cell)
{
	// Readers get the character's real cell, not the one altered by the software cursor.
	if ((unsigned long)cell == vc->pos && vt_softcursor_saved != -1)
		return (u16)vt_softcursor_saved;
	return *cell;
}

extern "C" void vt_cell_write(struct vc_data *vc, u16 value, u16 *cell)
{
	*cell = value;
	// The write replaced the cursor's altered cell. Forgetting the saved value first lets
	// softcursor_add save the new cell; otherwise hiding the cursor would bring the old one back.
	if ((unsigned long)cell == vc->pos && vt_softcursor_saved != -1) {
		vt_softcursor_saved = -1;
		softcursor_add(vc);
	}
}

// Replies into the terminal's input.

extern "C" void vt_respond_string(struct tty_struct *tty, const char *s)
{
	if (!tty)
		return;
	while (*s) {
		unsigned char c = (unsigned char)*s++;
		(void)tty_insert_flip_char(tty, c, TTY_NORMAL);
	}
	vt_flip_push_now(tty);
}

extern "C" void vt_mouse_report(struct tty_struct *tty, int button, int x, int y)
{
	// Values are offset to stay clear of control characters: button 0 at x 4, y 0 sends 32, 37 and
	// 33. The final 0 ends the string for vt_respond_string.
	char buf[8] = {'\033', '[', 'M', (char)(32 + button), (char)(33 + x), (char)(33 + y), 0};
	vt_respond_string(tty, buf);
}

extern "C" void vt_flip_push_now(struct tty_struct *tty)
{
	{
		// Filled bytes are committed under the buffer lock, and the work that delivers them is
		// queued without delay once the lock is dropped.
		irqsave_guard g(tty->buf.lock);
		if (tty->buf.tail)
			tty->buf.tail->commit = tty->buf.tail->used;
	}
	schedule_delayed_work(&tty->buf.work, 0);
}

// The palette.

extern "C" void vt_set_palette(struct vc_data *vc)
{
	if (vc->mode != 1 && vc->driver->set_palette)
		vc->driver->set_palette(vc, color_table);
}

static void load_default_palette(struct vc_data *vc)
{
	for (int i = 0, k = 0; i < 16; i++) {
		// Entries are packed as red, green, blue, so colour 3 occupies bytes 9 to 11.
		vc->palette[k++] = (u8)default_red[i];
		vc->palette[k++] = (u8)default_grn[i];
		vc->palette[k++] = (u8)default_blu[i];
	}
}

extern "C" void vt_reset_palette(struct vc_data *vc)
{
	load_default_palette(vc);
	vt_set_palette(vc);
}

extern "C" int vt_get_colour_map(u8 *user)
{
	u8 colormap[48];
	acquire_console_sem();
	for (int i = 0, k = 0; i < 16; i++) {
		colormap[k++] = (u8)default_red[i];
		colormap[k++] = (u8)default_grn[i];
		colormap[k++] = (u8)default_blu[i];
	}
	release_console_sem();
	// Copying to user space can fault and sleep, so it works from the stack copy after the
	// semaphore is released.
	return copy_to_user(user, colormap, sizeof(colormap)) ? -EFAULT : 0;
}

extern "C" int vt_set_colour_map(const u8 *user)
{
	u8 colormap[48];
	// A failed copy returns before any default is touched, so the map is never half updated.
	if (copy_from_user(colormap, user, sizeof(colormap)))
		return -EFAULT;
	acquire_console_sem();
	for (int i = 0, k = 0; i < 16; i++) {
		default_red[i] = colormap[k++];
		default_grn[i] = colormap[k++];
		default_blu[i] = colormap[k++];
	}
	// Allocated consoles lose any palette of their own and take the new defaults.
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		struct vc_data *vc = vc_cons[i].console_record;
		if (!vc)
			continue;
		load_default_palette(vc);
		vt_set_palette(vc);
	}
	release_console_sem();
	return 0;
}

// Reset.

static void reset_kbd_state(struct vc_data *vc)
{
	struct vt_kbd_state *k = &kbd_table[vc->num];
	// Keeps the current VC_META setting, forces VC_REPEAT on and clears the other flags.
	k->key_flags = (u8)((k->key_flags & (1 << VC_META)) | (1 << VC_REPEAT));
	k->locks = 0;
	k->sticky_locks = 0;
	k->led_source = LED_SHOW_FLAGS;
	k->led_bits = k->default_led_bits;
}

extern "C" void vt_reset_terminal(struct vc_data *vc, int clear)
{
	vc->top = 0;
	vc->bottom = vc->rows;
	vc->parser_state = 0;
	vc->private_marker = 0;
	vc->g0_set = 0;
	vc->g1_set = 1;
	vc->active_set = 0;
	vc->translation = con_select_translation(vc->g0_set, vc);
	vc->wrap_pending = 0;
	vc->mouse_mode = 0;
	vc->utf8_pending = 0;
	vc->show_controls = 0;
	vc->high_bit_toggle = 0;
	vc->decscnm = 0;
	vc->decom = 0;
	vc->decim = 0;
	vc->utf8_mode = default_utf8 ? 1 : 0;
	vc->decawm = 1;
	vc->deccm = 1;
	reset_kbd_state(vc);
	vc->cursor_shape = 2;
	vc->pointer_mask = vc->saved_pointer_mask;
	// Order matters from here: decscnm is already clear, the attributes are rebuilt from the
	// defaults, and only then can the screen be erased with the right blank.
	vt_default_attr(vc);
	vt_update_attr(vc);
	// One bit per column, a stop every eight: word 0 has columns 8, 16 and 24 but not 0, and the
	// five words cover 160 columns.
	vc->tab_stops[0] = 0x01010100;
	for (int i = 1; i <= 4; i++)
		vc->tab_stops[i] = 0x01010101;
	vc->bell_pitch = 750;
	vc->bell_duration = HZ / 8;
	vt_gotoxy(vc, 0, 0);
	// A later restore with no save before it then returns to the home position with default
	// attributes.
	vt_save_cursor(vc);
	if (clear)
		vt_erase_display(vc, 2);
}

// Lifetime.

extern "C" void vt_visual_init(struct vc_data *vc, int n, int init)
{
	const struct consw *d = vt_driver_for(n);
	vt_put_owner(vc->driver);
	vc->driver = d;
	vt_get_owner(d);
	vc->num = (u16)n;
	vc->display_owner = &vt_display_fg;
	// The slot starts at the console's own map; vt_allocate looks through it after the driver's
	// init, which can have pointed it elsewhere.
	vc->unimap_slot = &vc->unimap;
	vc->unimap = nullptr;
	vc->high_glyph_bit = 0;
	vc->pointer_mask = 0;
	vc->colour_capable = 0;
	// A new console has no size yet, so init must set cols and rows for the sizes computed below.
	d->init(vc, init);
	// Chosen after init because it depends on colour_capable: 0x7700 flips foreground and
	// background, 0x0800 a single attribute bit.
	if (!vc->pointer_mask)
		vc->pointer_mask = vc->colour_capable ? 0x7700 : 0x0800;
	vc->saved_pointer_mask = vc->pointer_mask;
	vc->row_bytes = vc->cols << 1;
	vc->screen_buffer_size = vc->rows * vc->row_bytes;
}

extern "C" void vt_init_console(struct vc_data *vc, unsigned rows, unsigned cols, int clear)
{
	vc->cols = cols;
	vc->rows = rows;
	vc->row_bytes = cols << 1;
	vc->screen_buffer_size = vc->row_bytes * rows;
	vt_set_origin(vc);
	vc->pos = vc->origin;
	vt_reset_mode(vc);
	load_default_palette(vc);
	// The colours must be in place before vt_reset_terminal, which builds attr and erase_cell from
	// them.
	vc->default_colour = 0x07;
	vc->underline_colour = (u8)vt_underline_color;
	vc->italic_colour = (u8)vt_italic_color;
	vc->half_colour = 0x08;
	init_waitqueue_head(&vc->paste_waiters);
	vt_reset_terminal(vc, clear);
}

extern "C" int vt_allocate(unsigned n)
{
	if (n >= MAX_NR_CONSOLES)
		return -ENXIO;
	// An existing console counts as success, so vt_tty_open can call this on every open.
	if (vc_cons[n].console_record)
		return 0;
	struct vc_data *vc = (struct vc_data *)kzalloc(sizeof(*vc), GFP_KERNEL);
	if (!vc)
		return -ENOMEM;
	vc_cons[n].console_record = vc;
	INIT_WORK(&vc_cons[n].sak_job, vt_sak_work);
	vt_visual_init(vc, (int)n, 1);
	if (!*vc->unimap_slot)
		(void)con_set_default_unimap(vc);
	vc->screen_buffer = (u16 *)kmalloc(vc->screen_buffer_size, GFP_KERNEL);
	if (!vc->screen_buffer) {
		// The map and the driver reference are reached through vc, so both are released before it
		// is freed.
		con_drop_unimap(vc);
		vt_put_owner(vc->driver);
		kfree(vc);
		vc_cons[n].console_record = nullptr;
		return -ENOMEM;
	}
	// Tells vt_deallocate that the buffer came from kmalloc and is to be freed.
	vc->heap_buffer = 1;
	vt_init_console(vc, vc->rows, vc->cols, 1);
	vt_notify(VT_ALLOCATE, vc, 0);
	return 0;
}

extern "C" void vt_deallocate(unsigned n)
{
	if (!vt_console_allocated(n))
		return;
	struct vc_data *vc = vc_cons[n].console_record;
	// Listeners are told while the console is still whole.
	vt_notify(VT_DEALLOCATE, vc, 0);
	if (vc->driver->deinit)
		vc->driver->deinit(vc);
	con_drop_unimap(vc);
	put_pid(vc->controller_pid);
	vc->controller_pid = nullptr;
	vt_put_owner(vc->driver);
	if (vc->heap_buffer)
		kfree(vc->screen_buffer);
	// Console 0's record is not freed here, though its table entry is cleared like the rest.
	if (n)
		kfree(vc);
	vc_cons[n].console_record = nullptr;
}

// The terminal driver.

static int vt_tty_open(struct tty_struct *tty, struct file *filp)
{
	unsigned idx = (unsigned)tty->index;
	acquire_console_sem();
	int ret = vt_allocate(idx);
	if (!ret) {
		struct vc_data *vc = vc_cons[idx].console_record;
		// Only the open that finds no driver_data ties terminal and console together; later ones
		// just refresh the window size if unset and IUTF8.
		bool first = !tty->driver_data;
		if (first) {
			tty->driver_data = vc;
			vc->tty = tty;
		}
		if (!tty->window_size.ws_row && !tty->window_size.ws_col) {
			tty->window_size.ws_row = (u16)vc->rows;
			tty->window_size.ws_col = (u16)vc->cols;
		}
		if (vc->utf8_mode)
			tty->termios->c_iflag |= IUTF8;
		else
			tty->termios->c_iflag &= ~IUTF8;
		release_console_sem();
		// Runs after the semaphore is released, so vt_vcs_make_nodes can't rely on it being held.
		if (first)
			vt_vcs_make_nodes(tty);
		return 0;
	}
	release_console_sem();
	return ret;
}

static void vt_tty_close(struct tty_struct *tty, struct file *filp)
{
	// tty_mutex is taken before the console semaphore; taking them the other way round elsewhere
	// could deadlock.
	mutex_lock(&tty_mutex);
	acquire_console_sem();
	// A count of 1 means this is the last close. Both links are cut, so the next open counts as a
	// first one.
	if (tty && tty->count == 1) {
		struct vc_data *vc = (struct vc_data *)tty->driver_data;
		if (vc)
			vc->tty = nullptr;
		tty->driver_data = nullptr;
		release_console_sem();
		vt_vcs_remove_nodes(tty);
		mutex_unlock(&tty_mutex);
		return;
	}
	release_console_sem();
	mutex_unlock(&tty_mutex);
}

static void vt_tty_flush_chars(struct tty_struct *tty)
{
	// Taking the semaphore may sleep, which interrupt context can't do.
	if (in_interrupt())
		return;
	acquire_console_sem();
	struct vc_data *vc = (struct vc_data *)tty->driver_data;
	if (vc)
		vt_set_cursor(vc);
	release_console_sem();
}

static int con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	int n = do_con_write(tty, buf, count);
	// Puts the cursor back at its new position once the whole buffer is written.
	vt_tty_flush_chars(tty);
	return n;
}

static int vt_tty_put_char(struct tty_struct *tty, unsigned char ch)
{
	if (in_interrupt())
		return 0;
	return do_con_write(tty, &ch, 1);
}

// The room is a fixed figure, not a measured one, because no output queue is kept here.
static int vt_tty_write_room(struct tty_struct *tty) { return tty->stopped ? 0 : 4096; }
static int vt_tty_chars_in_buffer(struct tty_struct *tty) { return 0; }
static void vt_tty_throttle(struct tty_struct *tty) {}

static void vt_tty_unthrottle(struct tty_struct *tty)
{
	struct vc_data *vc = (struct vc_data *)tty->driver_data;
	// Wakes sleepers on paste_waiters once the terminal accepts input again.
	if (vc)
		wake_up_interruptible(&vc->paste_waiters);
}

static void vt_tty_set_scroll_lock(struct tty_struct *tty, bool on)
{
	if (!vt_console_allocated((unsigned)tty->index))
		return;
	// Bit 0 of led_bits mirrors whether output is stopped; the LED update itself is only
	// scheduled.
	struct vt_kbd_state *k = &kbd_table[tty->index];
	if (on)
		k->led_bits = (u8)(k->led_bits | 1);
	else
		k->led_bits = (u8)(k->led_bits & ~1);
	vt_kbd_schedule_leds();
}
static void vt_tty_stop(struct tty_struct *tty) { vt_tty_set_scroll_lock(tty, true); }
static void vt_tty_start(struct tty_struct *tty) { vt_tty_set_scroll_lock(tty, false); }

static int vt_tty_resize(struct tty_struct *tty, struct tty_struct *real_tty, struct winsize *ws)
{
	acquire_console_sem();
	int ret = vt_do_resize(tty, real_tty, (struct vc_data *)tty->driver_data, ws->ws_col, ws->ws_row);
	release_console_sem();
	return ret;
}

static const struct tty_operations vt_tty_ops = {
	.open = vt_tty_open,
	.close = vt_tty_close,
	.write = con_write,
	.put_char = vt_tty_put_char,
	.flush_chars = vt_tty_flush_chars,
	.write_room = vt_tty_write_room,
	.chars_in_buffer = vt_tty_chars_in_buffer,
	.ioctl = vt_file_ioctl,
	.throttle = vt_tty_throttle,
	.unthrottle = vt_tty_unthrottle,
	.stop = vt_tty_stop,
	.start = vt_tty_start,
	.resize = vt_tty_resize,
};

extern "C" int __init vt_tty_init(void)
{
	(void)vt_vcs_init();
	struct tty_driver *d = alloc_tty_driver(MAX_NR_CONSOLES);
	if (!d)
		panic("Couldn't allocate console driver\n");
	d->owner = nullptr;
	d->driver_name = "vt";
	d->name = "tty";
	// Index 0 is thus tty1 with minor 1.
	d->name_base = 1;
	d->major = TTY_MAJOR;
	d->minor_start = 1;
	d->type = DRIVER_TYPE_CONSOLE;
	d->init_termios = tty_std_termios;
	// Matches the utf8_mode that vt_reset_terminal gives a console.
	if (default_utf8)
		d->init_termios.c_iflag |= IUTF8;
	d->flags = DRV_REAL_RAW | DRV_RESET_TERMIOS;
	// The operations and settings must be complete before registration, after which the terminals
	// can be opened.
	tty_set_operations(d, &vt_tty_ops);
	vt_tty_driver = d;
	if (tty_register_driver(d))
		panic("Couldn't register console driver\n");
	(void)vt_kbd_init();
	con_maps_init();
	return 0;
}
