/*
 * Works only on its arguments, holding no state and taking no locks, so callers supply any
 * serialising. The 64-bit record is the hub: each older layout, native or compat, widens into it
 * without a failure path and narrows back with a check. Narrowing writes the whole old record
 * first and then compares, so the output is filled even when the result is -EOVERFLOW.
 */
#pragma once
// The loop device's pure parts: conversions between its status records,
// the XOR transfer and the capacity rule, apart so that the host tests them.
#include <quarn/errno.h>
#include <quarn/loop.h>
#include <quarn/string.h>
#include <quarn/types.h>

// Sectors a unit shows of a backing file: from the offset to the end, at
// most limit bytes when limit is positive.
static inline u64 loop_capacity(long long backing_size, long long offset, long long limit)
{
	long long size = backing_size - offset;
	// An offset past the end gives zero sectors; left negative, the cast below would turn it into
	// a huge count.
	if (size < 0)
		size = 0;
	if (limit > 0 && limit < size)
		size = limit;
	// Rounds down, so a partial last sector is not shown: 10000 bytes at offset 1024 leave 8976,
	// giving 17 sectors and dropping 272 bytes. A limit of 4096 makes it 8.
	return (u64)size >> 9;
}

// The XOR transfer: byte i of a piece uses key byte (i mod 512) mod the
// key length.
static inline void loop_xor(unsigned char *out, const unsigned char *in, size_t n, const unsigned char *key,
			    int key_len)
{
	// key_len must not be zero, as it divides. The key restarts every 512 bytes: with length 5,
	// byte 511 uses key[1] and byte 512 uses key[0], not key[2]. A second pass restores the data
	// only if its pieces start at the same position modulo 512.
	for (size_t i = 0; i < n; i++)
		out[i] = in[i] ^ key[(i & 511) % key_len];
}

static inline void loop_info_to_64(const struct loop_info *old, struct loop_info64 *info)
{
	// Fields the old record has no counterpart for stay zero, as does the name not chosen below.
	memset(info, 0, sizeof(*info));
	info->lo_number = old->lo_number;
	info->lo_device = old->lo_device;
	info->lo_inode = old->lo_inode;
	info->lo_rdevice = old->lo_rdevice;
	info->lo_offset = (long long)old->lo_offset;
	info->lo_encrypt_type = old->lo_encrypt_type;
	info->lo_encrypt_key_size = old->lo_encrypt_key_size;
	info->lo_flags = old->lo_flags;
	info->lo_init[0] = old->lo_init[0];
	info->lo_init[1] = old->lo_init[1];
	// The old record has one name slot for two names; the encryption type decides which it holds,
	// in both directions.
	if (old->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(info->lo_crypt_name, old->lo_name, LO_NAME_SIZE);
	else
		memcpy(info->lo_file_name, old->lo_name, LO_NAME_SIZE);
	memcpy(info->lo_encrypt_key, old->lo_encrypt_key, LO_KEY_SIZE);
}

// -EOVERFLOW when the offset does not fit the old record.
static inline int loop_info_from_64(const struct loop_info64 *info, struct loop_info *old)
{
	memset(old, 0, sizeof(*old));
	old->lo_number = info->lo_number;
	old->lo_device = info->lo_device;
	old->lo_inode = info->lo_inode;
	old->lo_rdevice = info->lo_rdevice;
	old->lo_offset = (int)info->lo_offset;
	old->lo_encrypt_type = info->lo_encrypt_type;
	old->lo_encrypt_key_size = info->lo_encrypt_key_size;
	old->lo_flags = info->lo_flags;
	old->lo_init[0] = info->lo_init[0];
	old->lo_init[1] = info->lo_init[1];
	if (info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(old->lo_name, info->lo_crypt_name, LO_NAME_SIZE);
	else
		memcpy(old->lo_name, info->lo_file_name, LO_NAME_SIZE);
	memcpy(old->lo_encrypt_key, info->lo_encrypt_key, LO_KEY_SIZE);
	// Widening back exposes a cut value: offset 3221225472 becomes -1073741824 as a 32-bit int and
	// no longer matches.
	if ((long long)old->lo_offset != (long long)info->lo_offset || old->lo_device != info->lo_device ||
	    old->lo_rdevice != info->lo_rdevice || old->lo_inode != info->lo_inode)
		return -EOVERFLOW;
	return 0;
}

static inline void compat_loop_info_to_64(const struct compat_loop_info *old, struct loop_info64 *info)
{
	memset(info, 0, sizeof(*info));
	info->lo_number = old->lo_number;
	info->lo_device = old->lo_device;
	info->lo_inode = old->lo_inode;
	info->lo_rdevice = old->lo_rdevice;
	info->lo_offset = (long long)old->lo_offset;
	info->lo_encrypt_type = old->lo_encrypt_type;
	info->lo_encrypt_key_size = old->lo_encrypt_key_size;
	info->lo_flags = old->lo_flags;
	info->lo_init[0] = old->lo_init[0];
	info->lo_init[1] = old->lo_init[1];
	if (old->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(info->lo_crypt_name, old->lo_name, LO_NAME_SIZE);
	else
		memcpy(info->lo_file_name, old->lo_name, LO_NAME_SIZE);
	memcpy(info->lo_encrypt_key, old->lo_encrypt_key, LO_KEY_SIZE);
}

static inline int compat_loop_info_from_64(const struct loop_info64 *info, struct compat_loop_info *old)
{
	memset(old, 0, sizeof(*old));
	old->lo_number = info->lo_number;
	// Device numbers keep 16 bits here, so 0x10003 is stored as 3 and the comparison below reports
	// it.
	old->lo_device = (u16)info->lo_device;
	old->lo_inode = (u32)info->lo_inode;
	old->lo_rdevice = (u16)info->lo_rdevice;
	old->lo_offset = (s32)info->lo_offset;
	old->lo_encrypt_type = info->lo_encrypt_type;
	old->lo_encrypt_key_size = info->lo_encrypt_key_size;
	old->lo_flags = info->lo_flags;
	old->lo_init[0] = (u32)info->lo_init[0];
	old->lo_init[1] = (u32)info->lo_init[1];
	if (info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(old->lo_name, info->lo_crypt_name, LO_NAME_SIZE);
	else
		memcpy(old->lo_name, info->lo_file_name, LO_NAME_SIZE);
	memcpy(old->lo_encrypt_key, info->lo_encrypt_key, LO_KEY_SIZE);
	if (old->lo_device != info->lo_device || old->lo_rdevice != info->lo_rdevice ||
	    old->lo_inode != info->lo_inode || (long long)old->lo_offset != (long long)info->lo_offset)
		return -EOVERFLOW;
	return 0;
}
