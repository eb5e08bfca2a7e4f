// The VGA text console: the foreground console's buffer is the adapter's
// video memory; this driver moves the cursor and the display start, keeps
// the scrollback ring, loads fonts and the palette and blanks the screen.
#include <quarn/bootmem.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/vt.h>
#include <asm/io.h>
#include <asm/page.h>
#include "vgacon_internal.h"

constinit struct vgacon_state vgacon = {.hw_scroll_allowed = 1};
static DEFINE_IRQ_SPINLOCK(vgacon_lock);
// One glyph map shared by the consoles on this driver, since the adapter's loaded font is shared
// too. vgacon_init counts users in and vgacon_deinit drops the map with the last one.
static struct vt_unimap *vgacon_unimap_map;
static unsigned long vgacon_unimap_users;
// Makes the first vgacon_save_screen take over the cursor position recorded at boot; later saves
// leave the cursor alone.
static int vgacon_first_save = 1;
static int vgacon_started;
constinit struct vgacon_history vgacon_history;

// Ports and video memory, replaceable for tests of the driver off the machine.
static u8 real_inb(u16 port) { return inb(port); }
static void real_outb(u8 v, u16 port) { outb(v, port); }
static void real_outw(u16 v, u16 port) { outw(v, port); }
static void *real_vram(unsigned long phys) { return phys_to_virt(phys); }
constinit struct vgacon_io vgacon_io = {real_inb, real_outb, real_outw, real_vram};

// The consoles start before the allocator: the port ranges are static.
static struct resource vgacon_ports[2];

static void claim_ports(int i, u64 start, u64 n, const char *name)
{
	struct resource *r = &vgacon_ports[i];
	if (r->parent)
		return;
	*r = {start, start + n - 1, name, IORESOURCE_IO | IORESOURCE_BUSY, nullptr, nullptr, nullptr};
	(void)request_resource(&ioport_resource, r);
}

static u8 io_in(u16 p) { return vgacon_io.in8(p); }
static void io_out(u8 v, u16 p) { vgacon_io.out8(v, p); }
// A read of port 0x80 serves only to give the adapter time between accesses. It goes through
// vgacon_io, so a replacement sees these reads as well.
static void io_delay(void) { (void)vgacon_io.in8(0x80); }

// Clears both fields because vgacon_startup_from copies hw_scroll_allowed into hw_scroll: the
// option then holds whether it is parsed before or after start-up.
static int no_scroll_setup(char *)
{
	vgacon.hw_scroll_allowed = 0;
	vgacon.hw_scroll = 0;
	return 1;
}
__setup("no-scroll", no_scroll_setup);

// Writes a 16-bit value into registers reg and reg + 1, high byte first. Each word carries the
// index in its low byte and the data in its high byte, so 0x0123 for register 0x0c goes out as
// 0x010c and then 0x230d. It takes vgacon_lock itself and must not be called with the lock held.
static void crtc_write_pair(u8 reg, u16 val)
{
	unsigned long f = spin_ops::lock_irqsave(&vgacon_lock);
	vgacon_io.out16((u16)((val & 0xff00) | reg), vgacon.crtc_index);
	vgacon_io.out16((u16)(((val & 0xff) << 8) | (reg + 1)), vgacon.crtc_index);
	spin_ops::unlock_irqrestore(&vgacon_lock, f);
}

// Selecting the index and touching the data are separate steps, so callers of this and crtc_write
// hold vgacon_lock to keep another index write from coming between them.
static u8 crtc_read(u8 reg)
{
	io_out(reg, vgacon.crtc_index);
	io_delay();
	u8 v = io_in(vgacon.crtc_data);
	io_delay();
	return v;
}

static void crtc_write(u8 reg, u8 v)
{
	io_out(reg, vgacon.crtc_index);
	io_delay();
	io_out(v, vgacon.crtc_data);
	io_delay();
}

static void seq_write(u8 reg, u8 v)
{
	io_out(reg, 0x3c4);
	io_delay();
	io_out(v, 0x3c5);
	io_delay();
}

static void gfx_write(u8 reg, u8 v)
{
	io_out(reg, 0x3ce);
	io_delay();
	io_out(v, 0x3cf);
	io_delay();
}

static unsigned long mem_base(void) { return vgacon.mem_base; }

static void set_display_start(struct vc_data *vc)
{
	// The CRTC counts in character cells, hence the division by two. An origin 160 bytes into
	// video memory is start address 80.
	crtc_write_pair(0x0c, (u16)((vc->display_origin - mem_base()) / 2));
}

// Start-up.

static const char *fall_back_to_dummy(void)
{
	vt_default_consw = &dummy_con;
	return dummy_con.startup();
}

// Writes two patterns and then the same two exchanged, so every bit of both cells is tested as 0
// and as 1. The accesses are volatile so that the values read back come from memory, and the old
// cells are put back either way.
static bool probe_memory(void)
{
	volatile u16 *p = (volatile u16 *)vgacon.mem_base;
	u16 s0 = p[0], s1 = p[1];
	bool ok = true;
	p[0] = 0xaa55;
	p[1] = 0x55aa;
	if (p[0] != 0xaa55 || p[1] != 0x55aa)
		ok = false;
	p[0] = 0x55aa;
	p[1] = 0xaa55;
	if (p[0] != 0x55aa || p[1] != 0xaa55)
		ok = false;
	p[0] = s0;
	p[1] = s1;
	return ok;
}

static void normalise_palette(void)
{
	// Reading 0x3da resets the attribute controller's flip-flop, so that the next write to 0x3c0
	// is taken as an index and the one after it as data.
	for (int i = 0; i < 16; i++) {
		(void)io_in(0x3da);
		io_out((u8)i, 0x3c0);
		io_out((u8)i, 0x3c0);
	}
	// Bit 5 hands the attribute palette back to the display, which stays blank while the palette
	// is being loaded.
	io_out(0x20, 0x3c0);
	for (int i = 0; i < 16; i++) {
		io_out(color_table[i], 0x3c8);
		// The DAC takes six bits for each component, so an eight-bit 0xaa is written as 0x2a.
		io_out((u8)(default_red[i] >> 2), 0x3c9);
		io_out((u8)(default_grn[i] >> 2), 0x3c9);
		io_out((u8)(default_blu[i] >> 2), 0x3c9);
	}
}

static const char *detect_mono(u16 ega_bx)
{
	vgacon.mem_phys = 0xb0000;
	vgacon.crtc_index = 0x3b4;
	vgacon.crtc_data = 0x3b5;
	if ((ega_bx & 0xff) != 0x10) {
		vgacon.adapter = VIDEO_TYPE_EGAM;
		vgacon.mem_size = 0x8000;
		claim_ports(0, 0x3b0, 16, "ega");
		return "EGA+";
	}
	vgacon.adapter = VIDEO_TYPE_MDA;
	vgacon.mem_size = 0x2000;
	// The claim covers 0x3b0 to 0x3bb and then 0x3bf alone, leaving 0x3bc to 0x3be free for
	// another driver.
	claim_ports(0, 0x3b0, 12, "mda");
	claim_ports(1, 0x3bf, 1, "mda");
	// Set here because vgacon_startup_from takes the height from the boot data only for adapters
	// other than MDA and CGA.
	vgacon.font_height = 14;
	return "*MDA";
}

static const char *detect_colour(u16 ega_bx, u8 is_vga)
{
	vgacon.colour = 1;
	vgacon.mem_phys = 0xb8000;
	vgacon.crtc_index = 0x3d4;
	vgacon.crtc_data = 0x3d5;
	if ((ega_bx & 0xff) == 0x10) {
		vgacon.adapter = VIDEO_TYPE_CGA;
		vgacon.mem_size = 0x2000;
		claim_ports(0, 0x3d4, 2, "cga");
		vgacon.font_height = 8;
		return "*CGA";
	}
	vgacon.mem_size = 0x8000;
	if (!is_vga) {
		vgacon.adapter = VIDEO_TYPE_EGAC;
		claim_ports(0, 0x3c0, 32, "ega");
		return "EGA";
	}
	vgacon.adapter = VIDEO_TYPE_VGAC;
	claim_ports(0, 0x3c0, 32, "vga+");
	normalise_palette();
	return "VGA+";
}

// Empties the ring and fits it to a new row length. A missing ring or a zero pitch gives ring_size
// 0, which the other history functions take as history being off.
extern "C" void vgacon_scrollback_reset(unsigned pitch)
{
	struct vgacon_history *h = &vgacon_history;
	h->stored = h->tail = h->cur = 0;
	h->pitch = pitch;
	if (!h->ring || !pitch) {
		h->ring_size = h->ring_rows = 0;
		return;
	}
	unsigned w = VGACON_HISTORY_BYTES / pitch;
	// ring_size is a whole number of rows, so a row never straddles the wrap. One row less than
	// that is kept, so the oldest stored row is never the slot at tail that is written next.
	h->ring_rows = w ? w - 1 : 0;
	h->ring_size = w * pitch;
}

static void vgacon_scrollback_init(unsigned pitch)
{
	void *ring = bootmem_alloc_nopanic(VGACON_HISTORY_BYTES, 128, 16ul << 20);
	// The first request asks for memory above 16 MB to spare the low area; this one accepts any
	// address. If it fails too, the console runs without history.
	if (!ring)
		ring = bootmem_alloc_nopanic(VGACON_HISTORY_BYTES, 128, 0);
	vgacon_history.ring = (u8 *)ring;
	// The live screen is on the display: nothing to put back yet.
	vgacon_history.restored = 1;
	vgacon_scrollback_reset(pitch);
}

static bool boot_is_graphics(const u8 *si)
{
	u8 mode = si[SI_MODE];
	if (si[SI_IS_VGA] == 0x23)
		return true;
	if (!mode && !si[SI_LINES] && !si[SI_COLS])
		return true;
	return mode == 0x0d || mode == 0x0e || mode == 0x10 || mode == 0x12 || mode == 0x6a;
}

extern "C" const char *vgacon_startup_from(const u8 *si)
{
	if (boot_is_graphics(si))
		return fall_back_to_dummy();
	// The boot size is kept apart from the current one because size_fits_boot uses it as the limit
	// for later resizes.
	vgacon.columns = vgacon.boot_columns = si[SI_COLS];
	vgacon.lines = vgacon.boot_lines = si[SI_LINES];
	u16 ega_bx = (u16)(si[SI_EGA_BX] | si[SI_EGA_BX + 1] << 8);
	u16 points = (u16)(si[SI_POINTS] | si[SI_POINTS + 1] << 8);
	vgacon.colour = 0;
	const char *desc = si[SI_MODE] == 7 ? detect_mono(ega_bx) : detect_colour(ega_bx, si[SI_IS_VGA]);
	vgacon.mem_base = (unsigned long)vgacon_io.vram(vgacon.mem_phys);
	vgacon.mem_end = vgacon.mem_base + vgacon.mem_size;
	if (!probe_memory())
		return fall_back_to_dummy();
	if (vgacon.adapter != VIDEO_TYPE_MDA && vgacon.adapter != VIDEO_TYPE_CGA) {
		// Only here is hw_scroll switched on, so on MDA and CGA this function leaves scrolling to
		// the core. With 16 points and 25 lines, scan_lines becomes 400.
		vgacon.hw_scroll = vgacon.hw_scroll_allowed;
		vgacon.boot_font_height = vgacon.font_height = points;
		vgacon.scan_lines = points * vgacon.lines;
	}
	vgacon.width_px = vgacon.columns * 8;
	vgacon.height_px = vgacon.scan_lines;
	// Start-up may run more than once, but the ring is allocated only the first time.
	if (!vgacon_started++)
		vgacon_scrollback_init(vgacon.columns * 2);
	return desc;
}

static const char *vgacon_startup(void) { return vgacon_startup_from(screen_info); }

// Console set-up.

static void vgacon_init(struct vc_data *vc, int init)
{
	vc->colour_capable = vgacon.colour;
	// On first set-up the fields are simply filled in; a console that already exists goes through
	// vc_resize so that its buffer follows the new size.
	if (init) {
		vc->cols = vgacon.columns;
		vc->rows = vgacon.lines;
	} else
		(void)vc_resize(vc, vgacon.columns, vgacon.lines);
	vc->scan_lines = vgacon.scan_lines;
	vc->font.height = vgacon.font_height;
	vc->pointer_mask = 0x7700;
	if (vgacon.font_512)
		vc->high_glyph_bit = 0x0800;
	struct vt_unimap *own = *vc->unimap_slot;
	// The console's own map is dropped while the slot still points to it. Once the slot has moved
	// to the shared map, the same call would act on that one.
	if (own && vc->unimap_slot == &vc->unimap)
		con_drop_unimap(vc);
	vc->unimap_slot = &vgacon_unimap_map;
	vgacon_unimap_users++;
	// Runs after the slot has moved, so the default map is loaded for all consoles of this driver,
	// and only if none is there yet.
	if (!vgacon_unimap_map && own)
		(void)con_set_default_unimap(vc);
}

static void vgacon_deinit(struct vc_data *vc)
{
	// The last user resets the display start and drops the shared map. This comes before the slot
	// is changed, because con_drop_unimap has to find the shared map through it.
	if (!--vgacon_unimap_users) {
		vc->display_origin = mem_base();
		crtc_write_pair(0x0c, 0);
		con_drop_unimap(vc);
	}
	vc->unimap_slot = &vc->unimap;
	vc->unimap = nullptr;
	(void)con_set_default_unimap(vc);
}

// The drawing calls are empty because a visible console's cells lie in video memory: what the core
// stores there is already on the screen.
static void vgacon_clear(struct vc_data *, int, int, int, int) {}
static void vgacon_putc(struct vc_data *, int, int, int) {}
static void vgacon_putcs(struct vc_data *, const u16 *, int, int, int) {}
static void vgacon_bmove(struct vc_data *, int, int, int, int, int, int) {}

static void copy_buffer_to_vram(struct vc_data *vc)
{
	// The copy is limited to the smaller of the two areas, so a console larger than video memory
	// can't write past its end.
	unsigned n = vc->screen_buffer_size < vgacon.mem_size ? vc->screen_buffer_size : vgacon.mem_size;
	if (vc->origin != (unsigned long)vc->screen_buffer)
		memcpy((void *)vc->origin, vc->screen_buffer, n);
}

// The live screen back after history was shown.
static void restore_live_screen(struct vc_data *vc)
{
	struct vgacon_history *h = &vgacon_history;
	// Cleared even on the early return, so the next look at history saves the live screen afresh.
	h->saved = 0;
	if (vgacon.graphics || h->restored)
		return;
	copy_buffer_to_vram(vc);
	h->restored = 1;
	h->cur = h->stored;
}

// The cursor.

static void set_cursor_shape(int from, int to)
{
	// Skips the slow port writes when the shape is unchanged. Code that needs the registers
	// rewritten must first change the cached values, as adjust_height does.
	if (from == vgacon.cursor_from && to == vgacon.cursor_to)
		return;
	vgacon.cursor_from = from;
	vgacon.cursor_to = to;
	unsigned long f = spin_ops::lock_irqsave(&vgacon_lock);
	u8 keep_from = 0, keep_to = 0;
	// Only on VGAC are the registers read back to keep their upper bits; on other adapters those
	// bits are written as zero.
	if (vgacon.adapter == VIDEO_TYPE_VGAC) {
		keep_from = crtc_read(0x0a) & 0xc0;
		keep_to = crtc_read(0x0b) & 0xe0;
	}
	crtc_write(0x0a, (u8)(keep_from | from));
	crtc_write(0x0b, (u8)(keep_to | to));
	spin_ops::unlock_irqrestore(&vgacon_lock, f);
}

extern "C" void vgacon_cursor_shape(int type, int h, int *from, int *to, bool vga)
{
	int e = h - (h < 10 ? 1 : 2);
	switch (type) {
	case 1: *from = 31, *to = vga ? 30 : 31; break;
	case 2: *from = h - (h < 10 ? 2 : 3), *to = e; break;
	case 3: *from = 2 * h / 3, *to = e; break;
	case 4: *from = h / 2, *to = e; break;
	case 5: *from = h / 3, *to = e; break;
	default: *from = 1, *to = h; break;
	}
}

static void vgacon_cursor(struct vc_data *vc, int mode)
{
	if (vc->mode != 0)
		return;
	// Any cursor call ends a look at history, since the cursor belongs to the live screen.
	restore_live_screen(vc);
	bool vga = vgacon.adapter == VIDEO_TYPE_VGAC;
	if (mode == CM_ERASE) {
		crtc_write_pair(0x0e, (u16)((vc->pos - mem_base()) / 2));
		set_cursor_shape(31, vga ? 30 : 31);
		return;
	}
	if (mode != CM_DRAW && mode != CM_MOVE)
		return;
	crtc_write_pair(0x0e, (u16)((vc->pos - mem_base()) / 2));
	int from, to;
	vgacon_cursor_shape((int)(vc->cursor_shape & 0x0f), (int)vc->font.height, &from, &to, vga);
	set_cursor_shape(from, to);
}

// Scrolling by display start.

static void history_add(struct vc_data *vc, unsigned lines)
{
	struct vgacon_history *h = &vgacon_history;
	// A console resized since the switch: its rows no longer fit the ring.
	if (h->pitch != vc->row_bytes)
		vgacon_scrollback_reset(vc->row_bytes);
	if (!h->ring_size || vc->num != fg_console)
		return;
	const u8 *src = (const u8 *)vc->origin;
	for (unsigned i = 0; i < lines; i++) {
		memcpy(h->ring + h->tail, src + i * vc->row_bytes, vc->row_bytes);
		h->tail += vc->row_bytes;
		if (h->tail >= h->ring_size)
			h->tail = 0;
		if (h->stored < h->ring_rows)
			h->stored++;
		// Equal to stored means that no history is in view, so new output brings the view back to
		// the live screen.
		h->cur = h->stored;
	}
}

// Usually just advances the origin. With 160-byte rows, a 4000-byte screen and 32768 bytes of
// memory, single-line scrolls from the base move the origin 179 times, up to 28640. The next would
// end at 32800, so the remaining 3840 bytes are copied to the base and the cycle starts again.
static void scroll_up_by_origin(struct vc_data *vc, unsigned long delta)
{
	unsigned long old = vc->origin;
	if (vc->screen_end + delta < vgacon.mem_end)
		vc->origin += delta;
	else {
		memmove((void *)mem_base(), (void *)(old + delta), vc->screen_buffer_size - delta);
		vc->origin = mem_base();
		vgacon.wrap_bytes = old - mem_base();
	}
	vt_erase(vc, (u16 *)(vc->origin + vc->screen_buffer_size - delta), (unsigned)(delta / 2));
}

static void scroll_down_by_origin(struct vc_data *vc, unsigned long delta)
{
	unsigned long old = vc->origin;
	// No room below: the screen moves to the end of video memory, with a gap of delta bytes at its
	// top for the new rows. With the sizes above, the origin goes from offset 0 to 28768 and the
	// old rows to 28928.
	if (old < mem_base() + delta) {
		unsigned long target = vgacon.mem_end - vc->screen_buffer_size + delta;
		memmove((void *)target, (void *)old, vc->screen_buffer_size - delta);
		vc->origin = vgacon.mem_end - vc->screen_buffer_size;
		vgacon.wrap_bytes = 0;
	} else
		vc->origin -= delta;
	vt_erase(vc, (u16 *)vc->origin, (unsigned)(delta / 2));
}

// Returns 1 when the scroll was done here and 0 to leave it to the core. Only a full-height scroll
// of less than half the screen qualifies: at 25 rows, 11 lines are accepted and 12 are not.
static int vgacon_scroll(struct vc_data *vc, int t, int b, int dir, int lines)
{
	if (t || b != (int)vc->rows || vgacon.graphics || vc->mode != 0 || !vgacon.hw_scroll ||
	    lines >= (int)vc->rows / 2)
		return 0;
	// A screen in its own buffer is moved by the core: moving the origin
	// would take its cells out of that buffer.
	if (vc->origin < mem_base() || vc->origin + vc->screen_buffer_size > vgacon.mem_end)
		return 0;
	// Must precede the scroll, or rows of history still on the display would be moved and stored
	// as if they were live text.
	restore_live_screen(vc);
	unsigned long old = vc->origin;
	unsigned long delta = (unsigned long)lines * vc->row_bytes;
	if (dir == SM_UP) {
		history_add(vc, (unsigned)lines);
		scroll_up_by_origin(vc, delta);
	} else
		scroll_down_by_origin(vc, delta);
	vc->screen_end = vc->origin + vc->screen_buffer_size;
	vc->display_origin = vc->origin;
	set_display_start(vc);
	// The cursor keeps its offset from the origin, which the scroll has just changed.
	vc->pos = vc->pos - old + vc->origin;
	return 1;
}

// History.

static void show_history(struct vc_data *vc)
{
	struct vgacon_history *h = &vgacon_history;
	// Steps back from tail by the rows between the view and the live screen. With 160-byte rows,
	// tail 1600, stored 10 and cur 7, off is 1600 - 480 = 1120, the start of row 7. A single wrap
	// is enough, because fewer rows are stored than the ring holds.
	long off = (long)h->tail - (long)(h->stored - h->cur) * (long)vc->row_bytes;
	if (off < 0)
		off += h->ring_size;
	unsigned n = h->stored - h->cur;
	if (n > vc->rows)
		n = vc->rows;
	u8 *dst = (u8 *)vc->origin;
	for (unsigned i = 0; i < n; i++) {
		memcpy(dst, h->ring + off, vc->row_bytes);
		dst += vc->row_bytes;
		off += vc->row_bytes;
		if ((unsigned long)off >= h->ring_size)
			off = 0;
	}
	// The rest of the display is filled from the top of the saved live screen. With n at 0 the
	// view is back at the bottom, and the cursor call restores the whole screen.
	if (n)
		memcpy(dst, vc->screen_buffer, (vc->rows - n) * vc->row_bytes);
	else
		vgacon_cursor(vc, CM_MOVE);
}

// Negative lines go back in history and positive ones go forward, held between 0 and stored. Zero
// only points the display start at the origin again.
static int vgacon_scrolldelta(struct vc_data *vc, int lines)
{
	struct vgacon_history *h = &vgacon_history;
	if (!lines) {
		vc->display_origin = vc->origin;
		set_display_start(vc);
		return 1;
	}
	if (h->pitch != vc->row_bytes)
		vgacon_scrollback_reset(vc->row_bytes);
	if (!h->ring_size)
		return 1;
	if (!h->saved) {
		// Order matters: the cursor call runs restore_live_screen, which clears saved and would
		// copy the buffer back if restored were already 0. So saved is set after it, and restored
		// is cleared last.
		vgacon_cursor(vc, CM_ERASE);
		vt_save_screen(vc);
		h->saved = 1;
	}
	h->restored = 0;
	long cur = (long)h->cur + lines;
	if (cur < 0)
		cur = 0;
	if (cur > (long)h->stored)
		cur = h->stored;
	h->cur = (unsigned)cur;
	show_history(vc);
	return 1;
}

// Switching, resizing and the mode.

static void crtc_program(struct vc_data *vc, unsigned width, unsigned height)
{
	// For 25 rows of height 16 this is 400. If neither doubling nor halving applies, the last line
	// is 399, or 0x18f: 0x8f goes to register 0x12, and bit 8 sets 0x02 in register 0x07.
	unsigned scan = height * vc->font.height;
	vgacon.width_px = width * 8;
	vgacon.height_px = scan;
	bool vga = vgacon.adapter == VIDEO_TYPE_VGAC;
	unsigned long f = spin_ops::lock_irqsave(&vgacon_lock);
	u8 ovr = 0, vsync_end = 0;
	if (vga) {
		if (crtc_read(0x09) & 0x80)
			scan <<= 1;
		if (crtc_read(0x17) & 0x04)
			scan >>= 1;
		scan -= 1;
		// Bits 1 and 6 of register 0x07 hold bits 8 and 9 of the last line, so just these two are
		// cleared and rebuilt.
		ovr = crtc_read(0x07) & ~0x42;
		if (scan & 0x100)
			ovr |= 0x02;
		if (scan & 0x200)
			ovr |= 0x40;
		vsync_end = crtc_read(0x11);
		// Bit 7 of register 0x11 write-protects registers 0x00 to 0x07. It is cleared before 0x01
		// and 0x07 are written, and the old value goes back at the end.
		crtc_write(0x11, vsync_end & 0x7f);
	}
	crtc_write(0x01, (u8)(width - 1));
	crtc_write(0x13, (u8)(width / 2));
	if (vga) {
		crtc_write(0x12, (u8)(scan & 0xff));
		crtc_write(0x07, ovr);
		crtc_write(0x11, vsync_end);
	}
	spin_ops::unlock_irqrestore(&vgacon_lock, f);
}

// The monitor timing stays as the boot left it, so a size fits if it needs no more columns or scan
// lines than then. From 25 lines at height 16, a font of height 8 allows 25 * 16 / 8 = 50 rows. A
// height of 0 is taken as 16 to avoid dividing by it.
static bool size_fits_boot(struct vc_data *vc, unsigned width, unsigned height)
{
	unsigned fh = vc->font.height ? vc->font.height : 16;
	return !(width % 2) && width <= vgacon.boot_columns &&
	       height <= vgacon.boot_lines * vgacon.boot_font_height / fh;
}

static int vgacon_switch(struct vc_data *vc)
{
	vgacon.columns = vc->cols;
	vgacon.lines = vc->rows;
	if (!vgacon.graphics) {
		copy_buffer_to_vram(vc);
		if ((vgacon.width_px != vc->cols * 8 || vgacon.height_px != vc->rows * vc->font.height) &&
		    size_fits_boot(vc, vc->cols, vc->rows))
			crtc_program(vc, vc->cols, vc->rows);
	}
	// The ring holds rows of one console only, so each switch discards the history.
	vgacon_scrollback_reset(vc->row_bytes);
	return 0;
}

static int vgacon_resize(struct vc_data *vc, unsigned width, unsigned height, unsigned user)
{
	// Larger than video memory would put a visible console's cells past it.
	if ((unsigned long)width * height * 2 > vgacon.mem_size)
		return -EINVAL;
	// When user is nonzero, a size that does not fit is accepted but the CRTC is left as it is.
	if (!size_fits_boot(vc, width, height))
		return user ? 0 : -EINVAL;
	if (vt_is_visible(vc) && !vgacon.graphics)
		crtc_program(vc, width, height);
	return 0;
}

// Returns 1 after placing the console at the base of video memory, and 0 if it has to keep its own
// buffer.
static int vgacon_set_origin(struct vc_data *vc)
{
	// A console resized while in graphics mode may not fit video memory:
	// it stays in its own buffer.
	if (vgacon.graphics || (console_blanked && !vgacon.palette_off) || vc->screen_buffer_size > vgacon.mem_size)
		return 0;
	vc->origin = vc->display_origin = mem_base();
	crtc_write_pair(0x0c, 0);
	vgacon.wrap_bytes = 0;
	return 1;
}

static void vgacon_save_screen(struct vc_data *vc)
{
	if (vgacon_first_save) {
		vgacon_first_save = 0;
		vc->x = screen_info[SI_CURSOR_COL];
		vc->y = screen_info[SI_CURSOR_ROW];
		// The boot position may lie outside the console's size, so it is clamped to the last
		// column and row.
		if (vc->x >= vc->cols)
			vc->x = vc->cols - 1;
		if (vc->y >= vc->rows)
			vc->y = vc->rows - 1;
	}
	if (vgacon.graphics)
		return;
	unsigned n = vc->screen_buffer_size < vgacon.mem_size ? vc->screen_buffer_size : vgacon.mem_size;
	if (vc->origin != (unsigned long)vc->screen_buffer)
		memcpy(vc->screen_buffer, (void *)vc->origin, n);
}

// Palette and blanking.

static void load_palette(struct vc_data *vc, const u8 *table)
{
	io_out(0xff, 0x3c6);
	for (int i = 0; i < 16; i++) {
		io_out(table[i], 0x3c8);
		io_out((u8)(vc->palette[3 * i] >> 2), 0x3c9);
		io_out((u8)(vc->palette[3 * i + 1] >> 2), 0x3c9);
		io_out((u8)(vc->palette[3 * i + 2] >> 2), 0x3c9);
	}
}

static int vgacon_set_palette(struct vc_data *vc, const u8 *table)
{
	// While the palette is blanked a new one is refused, as loading it would light the screen.
	// vgacon_blank loads vc->palette itself on unblanking.
	if (vgacon.adapter != VIDEO_TYPE_VGAC || vgacon.palette_off || !vt_is_visible(vc))
		return -EINVAL;
	load_palette(vc, table);
	return 0;
}

static struct {
	u8 seq_index, crtc_index, misc;
	u8 crtc[8];
	u8 seq1;
} vesa_saved;
static const u8 vesa_crtc_regs[8] = {0x00, 0x01, 0x04, 0x05, 0x07, 0x10, 0x11, 0x17};

static void vesa_blank(int level)
{
	unsigned long f = spin_ops::lock_irqsave(&vgacon_lock);
	// The registers are saved only when coming from full power. Going from one power level to
	// another must not replace the saved values with blanked ones.
	if (!vgacon.power_level) {
		vesa_saved.seq_index = io_in(0x3c4);
		vesa_saved.crtc_index = io_in(vgacon.crtc_index);
		vesa_saved.misc = io_in(0x3cc);
		for (int i = 0; i < 8; i++)
			vesa_saved.crtc[i] = crtc_read(vesa_crtc_regs[i]);
		io_out(0x01, 0x3c4);
		vesa_saved.seq1 = io_in(0x3c5);
	}
	seq_write(0x01, vesa_saved.seq1 | 0x20);
	if (vesa_saved.misc & 0x80)
		io_out(vesa_saved.misc & 0xef, 0x3c2);
	// Bit 0 of level upsets the vertical retrace registers and bit 1 the horizontal ones.
	// vgacon_blank passes mode - 1, so mode 2 affects the vertical, mode 3 the horizontal and mode
	// 4 both.
	if (level & 1) {
		crtc_write(0x10, 0xff);
		crtc_write(0x11, 0x40);
		// Entry 4 of the saved array is register 0x07, following the order of vesa_crtc_regs; the
		// two must stay in step.
		crtc_write(0x07, vesa_saved.crtc[4] | 0x84);
	}
	if (level & 2) {
		crtc_write(0x04, 0xff);
		crtc_write(0x05, 0x00);
	}
	io_out(vesa_saved.seq_index, 0x3c4);
	io_out(vesa_saved.crtc_index, vgacon.crtc_index);
	spin_ops::unlock_irqrestore(&vgacon_lock, f);
}

static void vesa_unblank(void)
{
	unsigned long f = spin_ops::lock_irqsave(&vgacon_lock);
	io_out(vesa_saved.misc, 0x3c2);
	for (int i = 0; i < 8; i++)
		crtc_write(vesa_crtc_regs[i], vesa_saved.crtc[i]);
	seq_write(0x01, vesa_saved.seq1);
	io_out(vesa_saved.seq_index, 0x3c4);
	io_out(vesa_saved.crtc_index, vgacon.crtc_index);
	spin_ops::unlock_irqrestore(&vgacon_lock, f);
}

// Mode 0 unblanks, 1 and -1 blank the picture, and higher modes also reduce power on VGAC. When
// only the palette was dark the cells are intact and reloading it is enough, so 0 is returned;
// otherwise unblanking returns 1.
static int vgacon_blank(struct vc_data *vc, int mode, int mode_switch)
{
	if (mode == 0) {
		if (vgacon.power_level) {
			vesa_unblank();
			vgacon.power_level = 0;
		}
		if (vgacon.palette_off) {
			load_palette(vc, color_table);
			vgacon.palette_off = 0;
			return 0;
		}
		vgacon.graphics = 0;
		return 1;
	}
	if (mode == 1 || mode == -1) {
		if (vgacon.adapter == VIDEO_TYPE_VGAC && !mode_switch) {
			io_out(0xff, 0x3c6);
			for (int i = 0; i < 16; i++) {
				io_out((u8)i, 0x3c8);
				io_out(0, 0x3c9), io_out(0, 0x3c9), io_out(0, 0x3c9);
			}
			vgacon.palette_off = 1;
			return 0;
		}
		(void)vgacon_set_origin(vc);
		u16 *p = (u16 *)mem_base();
		unsigned n = vc->screen_buffer_size < vgacon.mem_size ? vc->screen_buffer_size : vgacon.mem_size;
		// Without a palette to darken, the screen is filled with spaces of attribute 0, black on
		// black.
		for (unsigned i = 0; i < n / 2; i++)
			p[i] = 0x0020;
		// Set only after vgacon_set_origin and the fill, since that function refuses to act once
		// graphics is set. From then on the other functions leave video memory alone.
		if (mode_switch)
			vgacon.graphics = 1;
		return 1;
	}
	if (vgacon.adapter == VIDEO_TYPE_VGAC) {
		vesa_blank(mode - 1);
		vgacon.power_level = mode;
	}
	return 0;
}

// Fonts.

static void font_planes_in(void)
{
	unsigned long f = spin_ops::lock_irqsave(&vgacon_lock);
	seq_write(0x00, 0x01);
	seq_write(0x02, 0x04);
	seq_write(0x04, 0x07);
	seq_write(0x00, 0x03);
	gfx_write(0x04, 0x02);
	gfx_write(0x05, 0x00);
	gfx_write(0x06, 0x00);
	spin_ops::unlock_irqrestore(&vgacon_lock, f);
}

static void font_planes_out(bool set, bool ch512)
{
	unsigned long f = spin_ops::lock_irqsave(&vgacon_lock);
	seq_write(0x00, 0x01);
	seq_write(0x02, 0x03);
	seq_write(0x04, 0x03);
	// The character map is selected only after a load; reading a font leaves the selection
	// unchanged.
	if (set)
		seq_write(0x03, ch512 ? 0x04 : 0x00);
	seq_write(0x00, 0x03);
	gfx_write(0x04, 0x00);
	gfx_write(0x05, 0x10);
	gfx_write(0x06, vgacon.adapter == VIDEO_TYPE_EGAM ? 0x0a : 0x0e);
	spin_ops::unlock_irqrestore(&vgacon_lock, f);
}

static void set_512_state(bool ch512)
{
	if (ch512 == (bool)vgacon.font_512)
		return;
	// With 512 glyphs, bit 0x0800 of a cell picks the upper half of the font and no longer means
	// brightness, so all consoles on this driver have to change together.
	for (auto &c : vc_cons)
		if (c.console_record && c.console_record->driver == &vga_con)
			c.console_record->high_glyph_bit = ch512 ? 0x0800 : 0;
	vgacon.font_512 = ch512;
	(void)io_in(vgacon.crtc_index + 6);
	io_out(0x12, 0x3c0);
	// Leaving out bit 3 of the plane mask keeps the glyph-select bit from also changing the
	// colour.
	io_out(ch512 ? 0x07 : 0x0f, 0x3c0);
	(void)io_in(vgacon.crtc_index + 6);
	io_out(0x20, 0x3c0);
}

static int glyph_transfer(u8 *data, bool set, bool ch512)
{
	if (!data)
		return -EINVAL;
	font_planes_in();
	u8 *plane = (u8 *)vgacon_io.vram(0xa0000);
	// Each glyph takes 32 bytes whatever its height, so 256 of them make 8192 bytes. The second
	// 256 follow directly in data but start 16 KB further on in the plane.
	if (set)
		memcpy(plane, data, 8192);
	else
		memcpy(data, plane, 8192);
	if (ch512) {
		u8 *hi = (u8 *)vgacon_io.vram(0xa4000);
		if (set)
			memcpy(hi, data + 8192, 8192);
		else
			memcpy(data + 8192, hi, 8192);
	}
	font_planes_out(set, ch512);
	if (set)
		set_512_state(ch512);
	return 0;
}

// Keeps the number of scan lines and changes the rows: 400 lines at height 8 give 50 rows, with
// the last line at 399. Since the adapter has one font height, each console on this driver is then
// resized.
static int adjust_height(struct vc_data *vc, unsigned h)
{
	unsigned rows = vc->scan_lines / h;
	unsigned last = rows * h - 1;
	unsigned long f = spin_ops::lock_irqsave(&vgacon_lock);
	u8 ovr = crtc_read(0x07);
	u8 msl = crtc_read(0x09);
	// Shifts bit 8 of the last line down to bit 1 and bit 9 down to bit 6, after 0xbd has cleared
	// both places.
	ovr = (u8)((ovr & 0xbd) + ((last & 0x100) >> 7) + ((last & 0x200) >> 3));
	msl = (u8)((msl & 0xe0) + h - 1);
	crtc_write(0x07, ovr);
	crtc_write(0x09, msl);
	crtc_write(0x12, (u8)(last & 0xff));
	spin_ops::unlock_irqrestore(&vgacon_lock, f);
	vgacon.font_height = h;
	for (auto &c : vc_cons) {
		struct vc_data *v = c.console_record;
		if (!v || v->driver != &vga_con)
			continue;
		if (vt_is_visible(v)) {
			// Voids the cached shape so that set_cursor_shape does not return early and writes the
			// registers again.
			vgacon.cursor_from = vgacon.cursor_to = 0;
			vgacon_cursor(v, CM_DRAW);
		}
		v->font.height = h;
		(void)vc_resize(v, 0, rows);
	}
	return 0;
}

// Relies on the order of the VIDEO_TYPE constants: an adapter that can load fonts must not be
// numbered below VIDEO_TYPE_EGAM.
static bool ega_or_vga(void) { return vgacon.adapter >= VIDEO_TYPE_EGAM; }

static int vgacon_font_set(struct vc_data *vc, struct vt_font_desc *font, unsigned flags)
{
	if (!ega_or_vga() || font->width != 8 || (font->char_count != 256 && font->char_count != 512))
		return -EINVAL;
	int err = glyph_transfer(font->data, true, font->char_count == 512);
	if (err)
		return err;
	// Bit 0 of flags loads the glyphs but keeps the present cell height and number of rows.
	if (!(flags & 1))
		err = adjust_height(vc, font->height);
	return err;
}

static int vgacon_font_get(struct vc_data *vc, struct vt_font_desc *font)
{
	if (!ega_or_vga())
		return -EINVAL;
	font->width = 8;
	font->height = vc->font.height;
	font->char_count = vgacon.font_512 ? 512 : 256;
	// Without a buffer only the width, height and count are reported, so a caller can learn the
	// size first.
	if (!font->data)
		return 0;
	return glyph_transfer(font->data, false, vgacon.font_512);
}

// Attributes.

static u8 vgacon_build_attr(struct vc_data *vc, u8 colour, u8 intensity, u8 blink, u8 underline, u8 reverse,
			    u8 italic)
{
	u8 a = colour;
	if (vgacon.colour) {
		if (italic)
			a = (u8)((a & 0xf0) | vc->italic_colour);
		else if (underline)
			a = (u8)((a & 0xf0) | vc->underline_colour);
		else if (intensity == 0)
			a = (u8)((a & 0xf0) | vc->half_colour);
	}
	// Swaps the two three-bit colours and leaves bits 3 and 7 in place, so 0x07 becomes 0x70.
	// Blink and bright are applied afterwards and so are not swapped.
	if (reverse)
		a = (u8)((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
	if (blink)
		a ^= 0x80;
	if (intensity == 2)
		a ^= 0x08;
	// Mono codes go in after the reversal so that they stay in the low bits: 0x07 underlined
	// becomes 0x01, and reversed and underlined it becomes 0x71.
	if (!vgacon.colour) {
		if (italic)
			a = (u8)((a & 0xf8) | 0x02);
		else if (underline)
			a = (u8)((a & 0xf8) | 0x01);
		else if (intensity == 0)
			a = (u8)((a & 0xf0) | 0x08);
	}
	return a;
}

static void vgacon_invert_region(struct vc_data *vc, u16 *p, int count)
{
	for (int i = 0; i < count; i++) {
		u16 a = p[i];
		// In colour 0x0741 becomes 0x7041, and a second call restores it. On mono a foreground of
		// 1 means underline and is kept, so 0x0141 becomes 0x7141.
		if (vgacon.colour)
			a = (u16)((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
		else
			a ^= ((a & 0x0700) == 0x0100) ? 0x7000 : 0x7700;
		p[i] = a;
	}
}

const struct consw vga_con = {
	.owner = nullptr,
	.startup = vgacon_startup,
	.init = vgacon_init,
	.deinit = vgacon_deinit,
	.clear = vgacon_clear,
	.putc = vgacon_putc,
	.putcs = vgacon_putcs,
	.cursor = vgacon_cursor,
	.scroll = vgacon_scroll,
	.bmove = vgacon_bmove,
	.con_switch = vgacon_switch,
	.blank = vgacon_blank,
	.font_set = vgacon_font_set,
	.font_get = vgacon_font_get,
	.font_default = nullptr,
	.font_copy = nullptr,
	.resize = vgacon_resize,
	.set_palette = vgacon_set_palette,
	.scrolldelta = vgacon_scrolldelta,
	.set_origin = vgacon_set_origin,
	.save_screen = vgacon_save_screen,
	.build_attr = vgacon_build_attr,
	.invert_region = vgacon_invert_region,
	.screen_pos = nullptr,
	.getxy = nullptr,
};
