#pragma once
// The console ioctls' numbers and user records.
#include <quarn/types.h>

#define KIOCSOUND 0x4B2F
#define KDMKTONE 0x4B30
#define KDGETLED 0x4B31
#define KDSETLED 0x4B32
#define KDGKBTYPE 0x4B33
#define KB_101 0x02
#define KDADDIO 0x4B34
#define KDDELIO 0x4B35
#define KDENABIO 0x4B36
#define KDDISABIO 0x4B37
#define GPFIRST 0x3b4
#define GPLAST 0x3df
#define GPNUM (GPLAST - GPFIRST + 1)
#define KDSETMODE 0x4B3A
#define KD_TEXT 0x00
#define KD_GRAPHICS 0x01
#define KDGETMODE 0x4B3B
#define KDMAPDISP 0x4B3C
#define KDUNMAPDISP 0x4B3D
#define GIO_SCRNMAP 0x4B40
#define PIO_SCRNMAP 0x4B41
#define KDGKBMODE 0x4B44
#define KDSKBMODE 0x4B45
#define K_RAW 0x00
#define K_XLATE 0x01
#define K_MEDIUMRAW 0x02
#define K_UNICODE 0x03
#define KDGKBENT 0x4B46
#define KDSKBENT 0x4B47
#define KDGKBSENT 0x4B48
#define KDSKBSENT 0x4B49
#define KDGKBDIACR 0x4B4A
#define KDSKBDIACR 0x4B4B
#define KDGETKEYCODE 0x4B4C
#define KDSETKEYCODE 0x4B4D
#define KDSIGACCEPT 0x4B4E
#define KDKBDREP 0x4B52
#define GIO_FONT 0x4B60
#define PIO_FONT 0x4B61
#define KDGKBMETA 0x4B62
#define KDSKBMETA 0x4B63
#define K_METABIT 0x03
#define K_ESCPREFIX 0x04
#define KDGKBLED 0x4B64
#define KDSKBLED 0x4B65
#define GIO_UNIMAP 0x4B66
#define PIO_UNIMAP 0x4B67
#define PIO_UNIMAPCLR 0x4B68
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A
#define GIO_FONTX 0x4B6B
#define PIO_FONTX 0x4B6C
#define PIO_FONTRESET 0x4B6D
#define GIO_CMAP 0x4B70
#define PIO_CMAP 0x4B71
#define KDFONTOP 0x4B72
#define KDGKBDIACRUC 0x4BFA
#define KDSKBDIACRUC 0x4BFB

#define VT_OPENQRY 0x5600
#define VT_GETMODE 0x5601
#define VT_SETMODE 0x5602
#define VT_GETSTATE 0x5603
#define VT_RELDISP 0x5605
#define VT_ACKACQ 2
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607
#define VT_DISALLOCATE 0x5608
#define VT_RESIZE 0x5609
#define VT_RESIZEX 0x560A
#define VT_LOCKSWITCH 0x560B
#define VT_UNLOCKSWITCH 0x560C
#define VT_GETHIFONTMASK 0x560D

// Sub-commands of the console-control ioctl.
#define TIOCL_SETSEL 2
#define TIOCL_PASTESEL 3
#define TIOCL_UNBLANKSCREEN 4
#define TIOCL_SELLOADLUT 5
#define TIOCL_GETSHIFTSTATE 6
#define TIOCL_GETMOUSEREPORTING 7
#define TIOCL_SETVESABLANK 10
#define TIOCL_SETKMSGREDIRECT 11
#define TIOCL_GETFGCONSOLE 12
#define TIOCL_SCROLLCONSOLE 13
#define TIOCL_BLANKSCREEN 14
#define TIOCL_BLANKEDSCREEN 15
#define TIOCL_GETKMSGREDIRECT 17

struct vt_stat {
	u16 v_active;
	u16 v_signal;
	u16 v_state;
};
struct vt_sizes {
	u16 v_rows;
	u16 v_cols;
	u16 v_scrollsize;
};
struct vt_consize {
	u16 v_rows;
	u16 v_cols;
	u16 v_vlin;
	u16 v_clin;
	u16 v_vcol;
	u16 v_ccol;
};
static_assert(sizeof(struct vt_consize) == 12);
struct kbentry {
	u8 kb_table;
	u8 kb_index;
	u16 kb_value;
};
static_assert(sizeof(struct kbentry) == 4);
struct kbsentry {
	u8 kb_func;
	u8 kb_string[512];
};
static_assert(sizeof(struct kbsentry) == 513);
struct kbdiacr {
	u8 diacr, base, result;
};
struct kbdiacrs {
	u32 kb_cnt;
	struct kbdiacr kbdiacr[256];
};
static_assert(sizeof(struct kbdiacrs) == 772);
struct kbkeycode {
	u32 scancode;
	u32 keycode;
};
struct unimapdesc {
	u16 entry_ct;
	void *entries;
};
static_assert(sizeof(struct unimapdesc) == 16);
struct consolefontdesc {
	u16 charcount;
	u16 charheight;
	u8 *chardata;
};
static_assert(sizeof(struct consolefontdesc) == 16);
#define KD_FONT_OP_SET 0
#define KD_FONT_OP_GET 1
#define KD_FONT_OP_SET_DEFAULT 2
#define KD_FONT_OP_COPY 3
#define KD_FONT_FLAG_DONT_RECALC 1
#define KD_FONT_FLAG_OLD 0x80000000u
struct console_font_op {
	u32 op;
	u32 flags;
	u32 width, height;
	u32 charcount;
	u8 *data;
};
static_assert(sizeof(struct console_font_op) == 32);
