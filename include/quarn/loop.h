#pragma once
// Loop devices: the control commands and the three status records user
// programs exchange with them.
#include <quarn/types.h>

#define LOOP_SET_FD 0x4C00
#define LOOP_CLR_FD 0x4C01
#define LOOP_SET_STATUS 0x4C02
#define LOOP_GET_STATUS 0x4C03
#define LOOP_SET_STATUS64 0x4C04
#define LOOP_GET_STATUS64 0x4C05
#define LOOP_CHANGE_FD 0x4C06

// lo_flags
#define LO_FLAGS_READ_ONLY 1
#define LO_FLAGS_USE_AOPS 2
#define LO_FLAGS_AUTOCLEAR 4

#define LO_NAME_SIZE 64
#define LO_KEY_SIZE 32

// Transfer types
#define LO_CRYPT_NONE 0
#define LO_CRYPT_XOR 1
#define LO_CRYPT_CRYPTOAPI 18 // the old records' name is the transfer's
#define MAX_LO_CRYPT 20

struct loop_info64 {
	u64 lo_device; // the backing file's file system
	u64 lo_inode;
	u64 lo_rdevice; // what the backing file stands for, 0 for a regular file
	u64 lo_offset;
	u64 lo_sizelimit; // bytes, 0: to the end of the file
	u32 lo_number;
	u32 lo_encrypt_type;
	u32 lo_encrypt_key_size;
	u32 lo_flags;
	u8 lo_file_name[LO_NAME_SIZE];
	u8 lo_crypt_name[LO_NAME_SIZE];
	u8 lo_encrypt_key[LO_KEY_SIZE];
	u64 lo_init[2];
};
#ifdef __cplusplus
static_assert(sizeof(struct loop_info64) == 232 && __builtin_offsetof(struct loop_info64, lo_file_name) == 56 &&
	      __builtin_offsetof(struct loop_info64, lo_init) == 216);
#endif

// The old record of 64-bit programs.
struct loop_info {
	int lo_number;
	u64 lo_device;
	unsigned long lo_inode;
	u64 lo_rdevice;
	int lo_offset;
	int lo_encrypt_type;
	int lo_encrypt_key_size;
	int lo_flags;
	char lo_name[LO_NAME_SIZE];
	unsigned char lo_encrypt_key[LO_KEY_SIZE];
	unsigned long lo_init[2];
	char reserved[4];
};
#ifdef __cplusplus
static_assert(sizeof(struct loop_info) == 168 && __builtin_offsetof(struct loop_info, lo_device) == 8 &&
	      __builtin_offsetof(struct loop_info, lo_offset) == 32 && __builtin_offsetof(struct loop_info, lo_name) == 48 &&
	      __builtin_offsetof(struct loop_info, lo_init) == 144 && __builtin_offsetof(struct loop_info, reserved) == 160);
#endif

// The old record of 32-bit programs.
struct compat_loop_info {
	s32 lo_number;
	u16 lo_device;
	u16 pad1;
	u32 lo_inode;
	u16 lo_rdevice;
	u16 pad2;
	s32 lo_offset;
	s32 lo_encrypt_type;
	s32 lo_encrypt_key_size;
	s32 lo_flags;
	char lo_name[LO_NAME_SIZE];
	unsigned char lo_encrypt_key[LO_KEY_SIZE];
	u32 lo_init[2];
	char reserved[4];
};
#ifdef __cplusplus
static_assert(sizeof(struct compat_loop_info) == 140 && __builtin_offsetof(struct compat_loop_info, lo_name) == 32 &&
	      __builtin_offsetof(struct compat_loop_info, lo_init) == 128);
#endif
