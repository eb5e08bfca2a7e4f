#pragma once
// The boot loader's 8192-byte parameter page, read by byte offset.
#include <quarn/compiler.h>

#define BOOT_PARAM_SIZE 8192
#define BP_SCREEN_INFO 0x000
#define BP_EDID_INFO 0x140
#define BP_ALT_MEM_K 0x1e0
#define BP_E820_ENTRIES 0x1e8
#define BP_ROOT_FLAGS 0x1f2
#define BP_RAMDISK_WORD 0x1f8
#define BP_VID_MODE 0x1fa
#define BP_ROOT_DEV 0x1fc
#define BP_VERSION 0x206
#define BP_LOADER_TYPE 0x210
#define BP_RAMDISK_IMAGE 0x218
#define BP_RAMDISK_SIZE 0x21c
#define BP_CMD_LINE_PTR 0x228
#define BP_SETUP_DATA 0x250
#define BP_E820_MAP 0x2d0
#define BP_E820_MAX 128
#define BP_BDINFO 0x1ff8

// The VGA geometry the loader left in the screen information.
#define SCREEN_CURSOR_ROW 0x01
#define SCREEN_COLS 0x07
#define SCREEN_LINES 0x0e
#define SCREEN_IS_VGA 0x0f

struct e820entry {
	u64 addr;
	u64 size;
	u32 type;
} __packed;
static_assert(sizeof(struct e820entry) == 20);

EXTERN_C_BEGIN
extern u8 boot_param_page[BOOT_PARAM_SIZE];
extern char boot_cmdline[2048];
extern unsigned char bootloader_type;
EXTERN_C_END

template <typename T> static inline T boot_param(unsigned off)
{
	T v;
	__builtin_memcpy(&v, boot_param_page + off, sizeof(T));
	return v;
}
