#pragma once
// The boot loader's 8192-byte parameter page: the fields this kernel reads,
// at the offsets the loader writes them (checked below).
#include <quarn/compiler.h>

#define BOOT_PARAM_SIZE 8192
#define BP_E820_MAX 128

struct e820entry {
	u64 addr;
	u64 size;
	u32 type;
} __packed;
static_assert(sizeof(struct e820entry) == 20);

// The screen information as the loader left it; only the VGA geometry
// and the old memory size are read one by one.
struct boot_screen_info {
	u8 cursor_col;
	u8 cursor_row;
	u16 ext_mem_k; // KiB above 1 MiB, from the oldest memory query
	u8 pad1[2];
	u8 video_mode;
	u8 cols;
	u8 pad2[2];
	u16 ega_bx;
	u8 pad3[2];
	u8 lines;
	u8 is_vga; // 1 VGA, 0x23 a linear framebuffer
	u16 points; // character height in scan lines
	u8 pad4[0x2e];
} __packed;
static_assert(__builtin_offsetof(boot_screen_info, cursor_row) == 0x01);
static_assert(__builtin_offsetof(boot_screen_info, ext_mem_k) == 0x02);
static_assert(__builtin_offsetof(boot_screen_info, cols) == 0x07);
static_assert(__builtin_offsetof(boot_screen_info, lines) == 0x0e);
static_assert(__builtin_offsetof(boot_screen_info, is_vga) == 0x0f);
static_assert(__builtin_offsetof(boot_screen_info, video_mode) == 0x06);
static_assert(__builtin_offsetof(boot_screen_info, ega_bx) == 0x0a);
static_assert(__builtin_offsetof(boot_screen_info, points) == 0x10);
static_assert(sizeof(struct boot_screen_info) == 64);

struct boot_params {
	struct boot_screen_info screen_info;
	u8 pad1[0x100];
	u8 edid_info[128];
	u8 pad2[0x20];
	u32 alt_mem_k; // KiB above 1 MiB, from the e801 query
	u8 pad3[4];
	u8 e820_entries;
	u8 pad4[9];
	u16 root_flags;
	u8 pad5[4];
	u16 ramdisk_word; // image start, prompt and load flags
	u16 vid_mode;
	u16 root_dev;
	u8 pad6[8];
	u16 version; // of the loader protocol
	u8 pad7[8];
	u8 loader_type;
	u8 pad8[7];
	u32 ramdisk_image;
	u32 ramdisk_size;
	u8 pad9[8];
	u32 cmd_line_ptr;
	u8 pad10[0x24];
	u64 setup_data; // physical address of the first setup-data record
	u8 pad11[0x78];
	struct e820entry e820_map[BP_E820_MAX];
	u8 pad12[0x1ff8 - 0xcd0];
	u64 bdinfo;
} __packed;
#define BP_CHECK(field, off) static_assert(__builtin_offsetof(boot_params, field) == (off))
BP_CHECK(screen_info, 0x000);
BP_CHECK(edid_info, 0x140);
BP_CHECK(alt_mem_k, 0x1e0);
BP_CHECK(e820_entries, 0x1e8);
BP_CHECK(root_flags, 0x1f2);
BP_CHECK(ramdisk_word, 0x1f8);
BP_CHECK(vid_mode, 0x1fa);
BP_CHECK(root_dev, 0x1fc);
BP_CHECK(version, 0x206);
BP_CHECK(loader_type, 0x210);
BP_CHECK(ramdisk_image, 0x218);
BP_CHECK(ramdisk_size, 0x21c);
BP_CHECK(cmd_line_ptr, 0x228);
BP_CHECK(setup_data, 0x250);
BP_CHECK(e820_map, 0x2d0);
BP_CHECK(bdinfo, 0x1ff8);
#undef BP_CHECK
static_assert(sizeof(struct boot_params) == BOOT_PARAM_SIZE);

EXTERN_C_BEGIN
// The loader's page, copied before anything else runs.
extern struct boot_params boot_params;
extern char boot_cmdline[2048];
extern unsigned char bootloader_type;
EXTERN_C_END
