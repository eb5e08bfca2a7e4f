// Byte-array helpers for block modes: XOR and a big-endian counter.
#include <quarn/crypto_algapi.h>
#include <quarn/string.h>

// XORs one array into another and increments big-endian counters, four bytes at a time and then
// byte by byte.
extern "C" void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
	for (; size >= 4; size -= 4, dst += 4, src += 4) {
		u32 a, b;
		// memcpy allows unaligned pointers.
		memcpy(&a, dst, 4);
		memcpy(&b, src, 4);
		a ^= b;
		memcpy(dst, &a, 4);
	}
	for (; size; size--)
		*dst++ ^= *src++;
}

extern "C" void crypto_inc(u8 *a, unsigned int size)
{
	u8 *b = a + size;
	for (; size >= 4; size -= 4) {
		b -= 4;
		u32 c = ((u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]) + 1;
		b[0] = (u8)(c >> 24);
		b[1] = (u8)(c >> 16);
		b[2] = (u8)(c >> 8);
		b[3] = (u8)c;
		// Zero means the word wrapped from 0xffffffff, so the carry moves to the bytes before it.
		if (c)
			return;
	}
	for (; size; size--) {
		if (++*--b)
			return;
	}
}
