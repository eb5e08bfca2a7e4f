// The VGA text console on a fake adapter: which description the boot
// information leads to, how much it scrolls by display start, the history
// ring's size, the cursor shapes, and resizes that video memory cannot
// hold refused.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/ioport.h>
#include <quarn/vt.h>
#include <string.h>
#include "../vgacon_internal.h"

namespace {
u8 video[0x20000]; // 0xa0000..0xbffff
u8 history_ring[65536];
// One register file serves both the colour ports (0x3d4, 0x3d5) and the mono ports (0x3b4, 0x3b5),
// so checks need not know which pair the driver chose.
u8 crtc_regs[256];
int crtc_index;

u8 fake_in8(u16 port)
{
	if (port == 0x3d5 || port == 0x3b5)
		return crtc_regs[crtc_index];
	return 0;
}
void fake_out8(u8 v, u16 port)
{
	if (port == 0x3d4 || port == 0x3b4)
		crtc_index = v;
	else if (port == 0x3d5 || port == 0x3b5)
		crtc_regs[crtc_index] = v;
}
// Low byte to the port, high byte to the one after it, so a single write both selects and sets a
// CRTC register: 0x2701 to 0x3d4 stores 0x27 in register 1.
void fake_out16(u16 v, u16 port)
{
	fake_out8((u8)v, port);
	fake_out8((u8)(v >> 8), (u16)(port + 1));
}
// phys must lie in 0xa0000..0xbffff; 0xb8000, for example, becomes video + 0x18000.
void *fake_vram(unsigned long phys) { return video + (phys - 0xa0000); }

struct boot_info {
	u8 mode, cols, lines, is_vga;
	u16 ega_bx, points;
};

// Boots the driver from a made-up screen information block and returns the description it chose.
// Each call starts afresh, so a test may call it repeatedly.
const char *start(const boot_info &b)
{
	u8 si[64] = {};
	si[SI_MODE] = b.mode;
	si[SI_COLS] = b.cols;
	si[SI_LINES] = b.lines;
	si[SI_IS_VGA] = b.is_vga;
	// Stored low byte first, as a 16-bit value lies in the block.
	si[SI_EGA_BX] = (u8)b.ega_bx;
	si[SI_EGA_BX + 1] = (u8)(b.ega_bx >> 8);
	si[SI_POINTS] = (u8)b.points;
	vgacon = {};
	// Has to follow the reset above, which clears it. The default console is set again too, since
	// an earlier start may have left it at dummy_con.
	vgacon.hw_scroll_allowed = 1;
	vt_default_consw = &vga_con;
	return vgacon_startup_from(si);
}

const boot_info vga = {3, 80, 25, 1, 3, 16};

struct console {
	struct vc_data vc = {};
	struct vc_data *owner = nullptr;
	u16 buffer[80 * 25];
	// Reads vgacon.mem_base, so start() must have run first. The result is an 80 by 25 screen at
	// the very start of video memory, with 160 bytes to a row as each cell takes two.
	console()
	{
		vc.cols = 80;
		vc.rows = 25;
		vc.row_bytes = 160;
		vc.screen_buffer = buffer;
		vc.screen_buffer_size = sizeof(buffer);
		vc.display_owner = &owner;
		// The console is its own display owner, which makes it the visible one.
		owner = &vc;
		vc.driver = &vga_con;
		vc.font.height = 16;
		vc.origin = vgacon.mem_base;
		vc.display_origin = vc.origin;
		vc.screen_end = vc.origin + vc.screen_buffer_size;
		vc.pos = vc.origin;
	}
};
} // namespace

extern "C" void *bootmem_alloc_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	// Each request gets the same static array, so only one ring can be in use at a time; more than
	// 65536 bytes fails with null.
	return size <= sizeof(history_ring) ? history_ring : nullptr;
}
extern "C" int request_resource(struct resource *root, struct resource *res) { return 0; }
struct resource ioport_resource;

// The console core's side, as far as the driver calls it.
const struct consw *vt_default_consw;
int console_blanked;
u8 screen_info[64];
unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
int default_red[16], default_grn[16], default_blu[16];
// Records the new size only: the screen buffer, row_bytes and origin stay as they were, and a zero
// leaves that dimension alone.
extern "C" int vc_resize(struct vc_data *vc, unsigned cols, unsigned rows)
{
	if (cols)
		vc->cols = cols;
	if (rows)
		vc->rows = rows;
	return 0;
}
extern "C" void con_drop_unimap(struct vc_data *vc) {}
extern "C" int con_set_default_unimap(struct vc_data *vc) { return 0; }
extern "C" void vt_save_screen(struct vc_data *vc) {}
extern "C" void vt_erase(struct vc_data *vc, u16 *start, unsigned count)
{
	// count is in cells, not bytes. 0x0720 is a space (0x20) with attribute 7, light grey on
	// black.
	for (unsigned i = 0; i < count; i++)
		start[i] = 0x0720;
}

class VgaconTest : public ::testing::Test {
protected:
	void SetUp() override { vgacon_io = {fake_in8, fake_out8, fake_out16, fake_vram}; }
};

TEST_F(VgaconTest, BootInformationChoosesTheAdapter)
{
	// With the same mode, ega_bx decides: mode 7 gives *MDA for 0x10 and EGA+ for 3, mode 3 gives
	// *CGA and EGA. The two older adapters get 8 KiB and no scrolling by display start, the others
	// 32 KiB.
	struct {
		boot_info b;
		const char *desc;
		unsigned long mem_size;
		bool hw_scroll;
	} cases[] = {
		{vga, "VGA+", 0x8000, true},
		{{3, 80, 25, 0, 3, 16}, "EGA", 0x8000, true},
		{{7, 80, 25, 0, 0x10, 14}, "*MDA", 0x2000, false},
		{{7, 80, 25, 0, 3, 14}, "EGA+", 0x8000, true},
		{{3, 80, 25, 0, 0x10, 8}, "*CGA", 0x2000, false},
	};
	for (auto &c : cases) {
		EXPECT_STREQ(start(c.b), c.desc);
		EXPECT_EQ(vgacon.mem_size, c.mem_size) << c.desc;
		EXPECT_EQ(vgacon.hw_scroll != 0, c.hw_scroll) << c.desc;
		EXPECT_EQ(vt_default_consw, &vga_con);
	}
	// Looks at the state left by the last row above, so the CGA case must stay last.
	EXPECT_EQ(vgacon.font_height, 8u); // CGA's
	// Each of these must make the driver step aside for the dummy console: mode 0x12, a block of
	// zeros, and an is_vga of 0x23 with the rest as in vga.
	boot_info none[] = {{0x12, 80, 25, 1, 3, 16}, {0, 0, 0, 0, 0, 0}, {3, 80, 25, 0x23, 3, 16}};
	for (auto &b : none) {
		EXPECT_STREQ(start(b), "dummy device");
		EXPECT_EQ(vt_default_consw, &dummy_con);
	}
}

TEST_F(VgaconTest, MdaRefusesFontsAndScrolling)
{
	start({7, 80, 25, 0, 0x10, 14});
	console c;
	c.vc.mode = 0;
	// A return of 0 means the driver did not move the display start and the scroll is left to the
	// caller.
	EXPECT_EQ(vga_con.scroll(&c.vc, 0, 25, SM_UP, 1), 0);
	struct vt_font_desc f = {8, 14, 256, video};
	EXPECT_EQ(vga_con.font_set(&c.vc, &f, 0), -EINVAL);
	EXPECT_EQ(vga_con.font_get(&c.vc, &f), -EINVAL);
	int from, to;
	vgacon_cursor_shape(1, 14, &from, &to, false);
	// Type 1 hides the cursor: 31 lies past the last line of a 14-line character.
	EXPECT_EQ(from, 31);
	EXPECT_EQ(to, 31);
}

TEST_F(VgaconTest, ScrollsByDisplayStartBelowHalfTheRows)
{
	start(vga);
	console c;
	EXPECT_EQ(vga_con.scroll(&c.vc, 0, 25, SM_UP, 11), 1);
	EXPECT_EQ(c.vc.origin, vgacon.mem_base + 11 * 160);
	// Half of 25 rows rounds down to 12, so 11 lines still scroll by display start and 12 do not.
	// The two calls after it fail because the display start moves the whole screen and cannot
	// serve rows 1-25 or 0-24.
	EXPECT_EQ(vga_con.scroll(&c.vc, 0, 25, SM_UP, 12), 0);
	EXPECT_EQ(vga_con.scroll(&c.vc, 1, 25, SM_UP, 1), 0);
	EXPECT_EQ(vga_con.scroll(&c.vc, 0, 24, SM_UP, 1), 0);
	// Up to the end of video memory: the screen moves back to the base.
	for (int i = 0; i < 200; i++)
		EXPECT_EQ(vga_con.scroll(&c.vc, 0, 25, SM_UP, 1), 1);
	// 32768 bytes hold 204 rows of 160. Row 11 plus 200 scrolls plus 25 visible rows would need
	// 236, so the screen must have moved back on the way.
	EXPECT_LE(c.vc.screen_end, vgacon.mem_end);
	EXPECT_GE(c.vc.origin, vgacon.mem_base);
}

TEST_F(VgaconTest, HistoryRingHoldsWholeRows)
{
	start(vga);
	vgacon_scrollback_reset(160);
	// 65536 / 160 leaves 409 whole rows, 409 * 160 = 65440 bytes; ring_rows is one less, 408.
	EXPECT_EQ(vgacon_history.ring_size, 65440ul);
	EXPECT_EQ(vgacon_history.ring_rows, 408u);
	console c;
	for (int i = 0; i < 500; i++)
		vga_con.scroll(&c.vc, 0, 25, SM_UP, 1);
	// 500 rows went in, but the count stops at ring_rows.
	EXPECT_EQ(vgacon_history.stored, 408u);
	// Back half a screen and forward to the bottom.
	EXPECT_EQ(vga_con.scrolldelta(&c.vc, -12), 1);
	// cur equals stored at the bottom, so 12 rows back is 408 - 12 = 396.
	EXPECT_EQ(vgacon_history.cur, 396u);
	EXPECT_EQ(vga_con.scrolldelta(&c.vc, 12), 1);
	EXPECT_EQ(vgacon_history.cur, 408u);
}

TEST_F(VgaconTest, CursorShapesFollowTheFontHeight)
{
	struct {
		// from and to are scan lines. For type 1, from is greater than to, which leaves no line to
		// draw.
		int type, h, from, to;
	} cases[] = {{2, 16, 13, 14}, {2, 8, 6, 7}, {4, 16, 8, 14}, {0, 16, 1, 16}, {1, 16, 31, 30}};
	for (auto &c : cases) {
		int from, to;
		vgacon_cursor_shape(c.type, c.h, &from, &to, true);
		EXPECT_EQ(from, c.from) << c.type << " " << c.h;
		EXPECT_EQ(to, c.to) << c.type << " " << c.h;
	}
}

TEST_F(VgaconTest, ResizeBeyondVideoMemoryIsRefused)
{
	start(vga);
	console c;
	// 200 * 100 cells of 2 bytes are 40000, more than the 32768 available, so it fails whether the
	// last argument, the user flag, is 1 or 0.
	EXPECT_EQ(vga_con.resize(&c.vc, 200, 100, 1), -EINVAL);
	EXPECT_EQ(vga_con.resize(&c.vc, 200, 100, 0), -EINVAL);
	// Beyond the boot size but within memory: a user's request is let be.
	EXPECT_EQ(vga_con.resize(&c.vc, 100, 25, 1), 0);
	EXPECT_EQ(vga_con.resize(&c.vc, 100, 25, 0), -EINVAL);
	EXPECT_EQ(vga_con.resize(&c.vc, 79, 25, 0), -EINVAL);
	EXPECT_EQ(vga_con.resize(&c.vc, 80, 50, 0), -EINVAL);
	EXPECT_EQ(vga_con.resize(&c.vc, 40, 25, 0), 0);
	EXPECT_EQ(crtc_regs[0x01], 39);
	// Register 0x01 holds the columns less one, 40 - 1, and 0x13 half the columns, 40 / 2. An odd
	// width such as 79 has no exact half.
	EXPECT_EQ(crtc_regs[0x13], 20);
}

TEST_F(VgaconTest, ResizedConsoleRelaysTheRing)
{
	start(vga);
	vgacon_scrollback_reset(160);
	console c;
	// 100 columns since the last switch: the ring is laid out anew.
	c.vc.cols = 100;
	c.vc.rows = 20;
	c.vc.row_bytes = 200;
	c.vc.screen_buffer_size = 4000;
	c.vc.screen_end = c.vc.origin + 4000;
	for (int i = 0; i < 1000; i++)
		EXPECT_EQ(vga_con.scroll(&c.vc, 0, 20, SM_UP, 1), 1);
	// 65536 / 200 gives 327 whole rows, and again one fewer is stored. The 1000 scrolls go round
	// the ring three times, so the wrap is exercised at the new row length.
	EXPECT_EQ(vgacon_history.ring_size, 327u * 200);
	EXPECT_EQ(vgacon_history.stored, 326u);
	// A row starting at tail must fit before the ring's end, so that no row is split.
	EXPECT_LE(vgacon_history.tail + 200, vgacon_history.ring_size);
}
