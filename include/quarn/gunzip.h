#pragma once
// The start-up gzip reader: one member from memory, its deflate stream
// decoded into a 32768-byte window that is handed on each time it fills
// and once at the end, then the trailer's CRC-32 and length checked.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define INFLATE_WINDOW 32768

struct gunzip_state {
	const u8 *in;
	unsigned long in_len, in_pos;
	u8 *window; // INFLATE_WINDOW bytes
	u32 crc;
	u32 out_len; // modulo 2^32, as the trailer keeps it
	// Takes each full window and the last part; returns false to stop.
	bool (*flush)(void *ctx, const u8 *buf, unsigned int len);
	void *ctx;
	const char *error; // the first failure; later ones do not replace it
};

EXTERN_C_BEGIN
// Reads one member at in[0..len): the bytes it took, or 0 with error set
// (a flush that refused leaves error empty for its caller to fill). The
// decoder's work area comes from the general allocator ("out of memory").
unsigned long gunzip_member(struct gunzip_state *s, const u8 *in, unsigned long len);
EXTERN_C_END
