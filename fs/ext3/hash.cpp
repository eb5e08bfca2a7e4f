// Directory-index hashes of names: legacy, half-MD4 and TEA over the
// filesystem's seed.
#include <quarn/cryptohash.h>
#include <quarn/ext3_fs.h>
#include <quarn/string.h>

namespace {

// Mixes one 16-byte block into buf in 16 rounds, with in as the key. The result is added to the
// old buf instead of replacing it, so each block of a long name builds on those before.
void tea_transform(u32 buf[2], const u32 in[4])
{
	u32 sum = 0, b0 = buf[0], b1 = buf[1];
	const u32 a = in[0], b = in[1], c = in[2], d = in[3];
	for (int n = 16; n; n--) {
		sum += 0x9E3779B9;
		b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
		b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
	}
	buf[0] += b0;
	buf[1] += b1;
}

// A name's byte as the hashing host's C char was: signed or unsigned.
int name_byte(const char *p, bool unsigned_bytes)
{
	// The byte 0xE9 gives 233 or -23, so the choice must match the one used when the directory's
	// hashes were stored.
	return unsigned_bytes ? (int)(unsigned char)*p : (int)(signed char)*p;
}

u32 legacy_hash(const char *name, int len, bool unsigned_bytes)
{
	u32 hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
	while (len--) {
		u32 hash = hash1 + (hash0 ^ (u32)(name_byte(name++, unsigned_bytes) * 7152373));
		// Folds the top bit back in: 0x80000005 becomes 6.
		if (hash & 0x80000000)
			hash -= 0x7FFFFFFF;
		hash1 = hash0;
		hash0 = hash;
	}
	return hash0 << 1;
}

} // namespace

namespace {

void hash_pack(const char *msg, int len, u32 *buf, int num, bool unsigned_bytes)
{
	// The pad repeats the length in all four bytes. For "abc" it is 0x03030303 and the first word
	// becomes 0x03616263; the remaining words are plain pad.
	u32 pad = (u32)len | ((u32)len << 8);
	pad |= pad << 16;
	if (len > num * 4)
		len = num * 4;
	// A word per four bytes, the last one's missing bytes from pad.
	for (int i = 0; i < len; i += 4, num--) {
		const int n = len - i < 4 ? len - i : 4;
		u32 val = pad;
		for (int j = 0; j < n; j++)
			val = (u32)name_byte(msg + i + j, unsigned_bytes) + (val << 8);
		*buf++ = val;
	}
	while (--num >= 0)
		*buf++ = pad;
}

} // namespace

void ext3_hash_pack(const char *msg, int len, u32 *buf, int num) { hash_pack(msg, len, buf, num, false); }

int ext3_name_hash(const char *name, int len, struct ext3_hash_info *hinfo)
{
	u32 buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476}, in[8];
	u32 hash, minor_hash = 0;
	// A seed with any nonzero word replaces the constants; otherwise they stay.
	if (hinfo->seed) {
		int i;
		for (i = 0; i < 4; i++)
			if (hinfo->seed[i])
				break;
		if (i < 4)
			memcpy(buf, hinfo->seed, sizeof(buf));
	}
	int version = hinfo->hash_version;
	const bool unsigned_bytes = version >= EXT3_HASH_UNSIGNED;
	if (unsigned_bytes)
		version -= EXT3_HASH_UNSIGNED;
	switch (version) {
	case EXT3_HASH_LEGACY:
		hash = legacy_hash(name, len, unsigned_bytes);
		break;
	case EXT3_HASH_HALF_MD4: {
		const char *p = name;
		// A 40-byte name takes two passes, packed with lengths 40 and 8. buf carries the state
		// between them.
		while (len > 0) {
			hash_pack(p, len, in, 8, unsigned_bytes);
			half_md4_transform(buf, in);
			len -= 32;
			p += 32;
		}
		minor_hash = buf[2];
		hash = buf[1];
		break;
	}
	case EXT3_HASH_TEA: {
		const char *p = name;
		while (len > 0) {
			hash_pack(p, len, in, 4, unsigned_bytes);
			tea_transform(buf, in);
			len -= 16;
			p += 16;
		}
		hash = buf[0];
		minor_hash = buf[1];
		break;
	}
	default:
		hinfo->hash = 0;
		return -1;
	}
	// Bit 0 is kept clear for the index to use as its collision mark. The end-of-directory value
	// is also reserved, so a name that hashes to it moves to the next lower even value.
	hash &= ~1u;
	if (hash == (EXT3_HTREE_EOF << 1))
		hash = (EXT3_HTREE_EOF - 1) << 1;
	hinfo->hash = hash;
	hinfo->minor_hash = minor_hash;
	return 0;
}
