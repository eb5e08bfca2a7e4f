/*
 * Declares the adapter state, scrollback record and hardware accessors that its includers share
 * through three extern objects. Port and video-memory access goes through function pointers, so
 * the same logic can run against substitutes for the hardware. The functions have C linkage, and
 * the cursor helper hands its result back through from and to.
 */
#pragma once
// The VGA text console's adapter state, shared with its tests.
#include <quarn/types.h>

#define VIDEO_TYPE_MDA 0x10
#define VIDEO_TYPE_CGA 0x11
#define VIDEO_TYPE_EGAM 0x20
#define VIDEO_TYPE_EGAC 0x21
#define VIDEO_TYPE_VGAC 0x22
#define VGACON_HISTORY_BYTES 65536

// Offsets in the boot screen information.
#define SI_CURSOR_COL 0
#define SI_CURSOR_ROW 1
#define SI_MODE 6
#define SI_COLS 7
#define SI_EGA_BX 10
#define SI_LINES 14
#define SI_IS_VGA 15
#define SI_POINTS 16

struct vgacon_state {
	u8 adapter;
	unsigned long mem_phys;
	unsigned long mem_base;
	unsigned long mem_end;
	unsigned long mem_size;
	u16 crtc_index, crtc_data;
	u8 colour;
	unsigned columns, lines;
	unsigned boot_columns, boot_lines;
	unsigned boot_font_height;
	unsigned font_height;
	unsigned scan_lines;
	u8 font_512;
	u8 graphics;
	u8 palette_off;
	int power_level;
	unsigned long wrap_bytes;
	u8 hw_scroll;
	u8 hw_scroll_allowed;
	int cursor_from, cursor_to;
	unsigned width_px, height_px;
};

struct vgacon_history {
	u8 *ring;
	unsigned pitch; // row bytes the ring was laid out for
	unsigned long ring_size;
	unsigned ring_rows;
	unsigned long tail;
	unsigned stored;
	unsigned cur;
	u8 saved;
	u8 restored;
};

// Port and video-memory access.
struct vgacon_io {
	// In both writers the value precedes the port.
	u8 (*in8)(u16 port);
	void (*out8)(u8 v, u16 port);
	void (*out16)(u16 v, u16 port);
	void *(*vram)(unsigned long phys);
};

extern struct vgacon_state vgacon;
extern struct vgacon_history vgacon_history;
extern struct vgacon_io vgacon_io;
EXTERN_C_BEGIN
const char *vgacon_startup_from(const u8 *si);
void vgacon_scrollback_reset(unsigned pitch);
void vgacon_cursor_shape(int type, int h, int *from, int *to, bool vga);
EXTERN_C_END
