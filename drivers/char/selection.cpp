// The selection: a region of the foreground console marked by a mouse
// program, highlighted, kept as text and pasted into a terminal.
#include <quarn/console.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <quarn/uaccess.h>
#include <quarn/vt.h>
#include <quarn/wait.h>
#include "vt_internal.h"

// Turns two mouse coordinates into a range of screen offsets, highlights it and copies its
// characters into a counted text that a paste feeds to a line discipline. Positions are byte
// offsets with two bytes per cell, so neighbours differ by 2, and vt_sel_end is the offset of the
// last cell included. A start of -1 means nothing is highlighted. Highlight and text live apart:
// clearing the first leaves the second ready to paste.
struct vc_data *vt_selection_console;
static int vt_sel_start = -1;
static int vt_sel_end;
static int vt_sel_unicode;

// The text, shared with pastes running without the console semaphore: a
// paste holds a reference, so a new selection never frees what it reads.
struct sel_text {
	int refs; // under sel_text_lock
	int len;
	char data[];
};
static struct sel_text *vt_sel_buffer;
static DEFINE_SPINLOCK(sel_text_lock);

static u32 vt_inword_table[8] = {0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE,
				 0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF};

static void sel_text_put(struct sel_text *t)
{
	if (!t)
		return;
	bool last;
	{
		spin_guard g(sel_text_lock);
		last = --t->refs == 0;
	}
	// Only the holder that brought the count to zero gets here, so the free can happen outside the
	// spinlock.
	if (last)
		kfree(t);
}

static struct sel_text *sel_text_get(void)
{
	// The count rises under the lock that guards the pointer swap; otherwise a new selection could
	// free the text between the read and the increment.
	spin_guard g(sel_text_lock);
	struct sel_text *t = vt_sel_buffer;
	if (t)
		t->refs++;
	return t;
}

// Takes over the caller's reference. The old text is released after the guard ends, because
// sel_text_put() takes the same spinlock.
static void sel_text_install(struct sel_text *t)
{
	struct sel_text *old;
	{
		spin_guard g(sel_text_lock);
		old = vt_sel_buffer;
		vt_sel_buffer = t;
	}
	sel_text_put(old);
}

// The upper bits pick a table word and the low five a bit: 'A' is 65, so bit 1 of word 2. Codes
// above 0xff skip the table and count as word characters.
static bool inword(u32 c) { return c > 0xff || ((vt_inword_table[c >> 5] >> (c & 31)) & 1); }

static void highlight(int s, int e)
{
	// Both ends are included, hence the 2: offsets 10 to 14 are three cells, 6 bytes.
	vt_invert_screen(vt_selection_console, s, e - s + 2, 1);
}

static void highlight_pointer(int where)
{
	vt_pointer_toggle(vt_selection_console, where);
}

static u32 sel_pos(int n)
{
	return inverse_translate(vt_selection_console, screen_glyph(vt_selection_console, n), vt_sel_unicode);
}

extern "C" void vt_clear_selection(void)
{
	if (!vt_selection_console)
		return;
	highlight_pointer(-1);
	if (vt_sel_start != -1) {
		highlight(vt_sel_start, vt_sel_end);
		vt_sel_start = -1;
	}
}

extern "C" int vt_sel_load_word_table(const void *user)
{
	return copy_from_user(vt_inword_table, user, sizeof(vt_inword_table)) ? -EFAULT : 0;
}

extern "C" int vt_mouse_reporting(void)
{
	struct vc_data *vc = vc_cons[fg_console].console_record;
	return vc ? vc->mouse_mode : 0;
}

// True in the first or last column: with 160-byte rows, 160 starts a row and 158 ends one.
static bool atedge(int p, int size_row) { return !(p % size_row) || !((p + 2) % size_row); }

struct sel_record {
	u16 xs, ys, xe, ye, mode;
};

// Whether the cell at n ends a run of the kind (space or word) given.
static bool other_kind(int n, bool spc)
{
	u32 c = sel_pos(n);
	return spc ? c != ' ' : !inword(c);
}

// Widens each end separately, by the kind of cell found there, and stops at the row's edge so a
// word never runs into the next row. A cell that is neither space nor word character stays as it
// is.
static void word_range(int *ps, int *pe, int size_row)
{
	bool spc = sel_pos(*ps) == ' ';
	int s = *ps;
	for (int i = *ps; !other_kind(i, spc); i -= 2) {
		s = i;
		if (!(i % size_row))
			break;
	}
	spc = sel_pos(*pe) == ' ';
	int e = *pe;
	for (int i = *pe; !other_kind(i, spc); i += 2) {
		e = i;
		if (!((i + 2) % size_row))
			break;
	}
	*ps = s;
	*pe = e;
}

// Touches only the cells that differ when one end is unchanged: going from 0..10 to 0..16 inverts
// 12..16, and going to 0..6 inverts 8..10 back.
static void rehighlight(int new_start, int new_end)
{
	if (vt_sel_start == -1)
		highlight(new_start, new_end);
	else if (new_start == vt_sel_start) {
		if (new_end > vt_sel_end)
			highlight(vt_sel_end + 2, new_end);
		else if (new_end < vt_sel_end)
			highlight(new_end + 2, vt_sel_end);
	} else if (new_end == vt_sel_end) {
		if (new_start < vt_sel_start)
			highlight(new_start, vt_sel_start - 2);
		else
			highlight(vt_sel_start, new_start - 2);
	} else {
		vt_clear_selection();
		highlight(new_start, new_end);
	}
	vt_sel_start = new_start;
	vt_sel_end = new_end;
}

// Stores one to three bytes and returns how many; 0xe9 becomes 0xc3 0xa9. The three-byte limit is
// what fill_buffer() reserves per cell.
static int utf8_store(char *p, u32 c)
{
	if (c < 0x80) {
		p[0] = (char)c;
		return 1;
	}
	if (c < 0x800) {
		p[0] = (char)(0xc0 | (c >> 6));
		p[1] = (char)(0x80 | (c & 0x3f));
		return 2;
	}
	p[0] = (char)(0xe0 | (c >> 12));
	p[1] = (char)(0x80 | ((c >> 6) & 0x3f));
	p[2] = (char)(0x80 | (c & 0x3f));
	return 3;
}

static int fill_buffer(int size_row)
{
	size_t cells = (size_t)((vt_sel_end - vt_sel_start) / 2 + 1);
	// Room for the characters, a '\r' per full row and 2 spare: 160 cells in 80-column rows need
	// 160 + 2 + 2 bytes when not Unicode.
	size_t size = cells * (vt_sel_unicode ? 3 : 1) + cells / (size_t)(size_row / 2) + 2;
	// The text length is an int; a selection of a huge screen that would
	// not fit, or cannot be had, fails alone.
	struct sel_text *t = size > (size_t)__INT_MAX__ ? nullptr
		: (struct sel_text *)kmalloc(sizeof(*t) + size, GFP_KERNEL | GFP_QUIET);
	if (!t) {
		printk(KERN_WARNING "selection: kmalloc() failed\n");
		vt_clear_selection();
		return -ENOMEM;
	}
	// This first reference belongs to vt_sel_buffer once the text is installed.
	t->refs = 1;
	char *bp = t->data, *obp = t->data;
	for (int i = vt_sel_start; i <= vt_sel_end; i += 2) {
		u32 c = sel_pos(i);
		if (vt_sel_unicode)
			bp += utf8_store(bp, c);
		else
			*bp++ = (char)c;
		if (c != ' ')
			obp = bp;
		// At a row's end obp marks the spot after its last nonblank. Trailing blanks are replaced
		// by one '\r'; a row filled to its last cell gets none, so a wrapped line is pasted as
		// one.
		if (!((i + 2) % size_row)) {
			if (obp != bp) {
				bp = obp;
				*bp++ = '\r';
			}
			obp = bp;
		}
	}
	t->len = (int)(bp - t->data);
	sel_text_install(t);
	return 0;
}

static int clamp_coord(u16 v, unsigned limit)
{
	// Coordinates arrive counted from 1. A zero wraps to 65535 and is clamped like any large
	// value: with a limit of 80, both 0 and 200 give 79.
	v = (u16)(v - 1);
	return v > limit - 1 ? (int)limit - 1 : v;
}

extern "C" int vt_set_selection(const void *user, struct tty_struct *tty)
{
	struct vc_data *vc = vc_cons[fg_console].console_record;
	vt_poke_blanked_console();
	struct sel_record r;
	if (!vc || copy_from_user(&r, user, sizeof(r)))
		return vc ? -EFAULT : -ENXIO;
	int xs = clamp_coord(r.xs, vc->cols), ys = clamp_coord(r.ys, vc->rows);
	int xe = clamp_coord(r.xe, vc->cols), ye = clamp_coord(r.ye, vc->rows);
	int size_row = (int)vc->row_bytes;
	int ps = ys * size_row + (xs << 1), pe = ye * size_row + (xe << 1);
	if (r.mode == 4) {
		vt_clear_selection();
		return 0;
	}
	if (vc->mouse_mode && (r.mode & 16)) {
		vt_mouse_report(tty, r.mode & 15, xs, ys);
		return 0;
	}
	if (ps > pe) {
		int t = ps;
		ps = pe;
		pe = t;
	}
	if (vt_selection_console != vc) {
		// Must come before the switch, since the highlight is undone on the console
		// vt_selection_console still names.
		vt_clear_selection();
		vt_selection_console = vc;
	}
	// Set before the word search because sel_pos() translates by it.
	vt_sel_unicode = kbd_table[vc->num].key_mode == VC_UNICODE;
	switch (r.mode) {
	case 0: break;
	case 1: word_range(&ps, &pe, size_row); break;
	case 2:
		// Grows to whole rows: with 160-byte rows, 330 for both ends becomes 320 and 478.
		ps -= ps % size_row;
		pe += size_row - pe % size_row - 2;
		break;
	case 3:
		highlight_pointer(pe);
		return 0;
	default: return -EINVAL;
	}
	highlight_pointer(-1);
	// If only blanks follow up to the row's edge, the selection takes them too, so fill_buffer()
	// sees the row's end and writes a '\r'.
	if (pe > ps && !atedge(pe, size_row) && sel_pos(pe) == ' ') {
		int i = pe + 2;
		while (sel_pos(i) == ' ' && !atedge(i, size_row))
			i += 2;
		if (sel_pos(i) == ' ')
			pe = i;
	}
	if (vt_sel_start == ps && vt_sel_end == pe)
		return 0;
	rehighlight(ps, pe);
	return fill_buffer(size_row);
}

extern "C" int vt_paste_selection(struct tty_struct *tty)
{
	struct vc_data *vc = (struct vc_data *)tty->driver_data;
	acquire_console_sem();
	vt_poke_blanked_console();
	struct sel_text *t = sel_text_get();
	release_console_sem();
	if (!t)
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	DECLARE_WAITQUEUE(wait, current);
	if (vc)
		add_wait_queue(&vc->paste_waiters, &wait);
	int pasted = 0, ret = 0;
	while (pasted < t->len) {
		// The state is set before the room is checked, so a wakeup arriving in between is not lost
		// by the sleep below.
		set_current_state(TASK_INTERRUPTIBLE);
		// A pending signal makes schedule() return at once: without this
		// the paste would spin in the kernel, deaf to SIGKILL.
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		int count = t->len - pasted;
		if (count > (int)tty->receive_room)
			count = (int)tty->receive_room;
		if (test_bit(TTYF_THROTTLED, &tty->flags) || count <= 0) {
			// The unthrottle wakes the queue; room that comes back
			// without one (a discipline change) is seen on the next look.
			schedule_timeout(HZ / 10);
			continue;
		}
		__set_current_state(TASK_RUNNING);
		ld->ops->receive_buf(tty, (const unsigned char *)t->data + pasted, nullptr, count);
		pasted += count;
	}
	__set_current_state(TASK_RUNNING);
	if (vc)
		remove_wait_queue(&vc->paste_waiters, &wait);
	tty_ldisc_deref(ld);
	// Frees the text if a newer selection replaced it during the paste.
	sel_text_put(t);
	return ret;
}
