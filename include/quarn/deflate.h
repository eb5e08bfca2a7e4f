#pragma once
// A raw deflate encoder (RFC 1951) with a caller-supplied work area, for
// writers that compress as they go: fixed-code blocks, matches found in a
// 32 KiB window through hash chains.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define DEFLATE_NO_FLUSH 0
#define DEFLATE_FINISH 4

#define DEFLATE_OK 0
#define DEFLATE_STREAM_END 1
#define DEFLATE_STREAM_ERROR (-2)
#define DEFLATE_BUF_ERROR (-5)

struct deflate_state;

struct deflate_stream {
	const u8 *next_in;
	unsigned int avail_in;
	unsigned long total_in;
	u8 *next_out;
	unsigned int avail_out;
	unsigned long total_out;
	void *workspace; // raw_deflate_workspace_size() bytes, from the caller
	struct deflate_state *state;
};

EXTERN_C_BEGIN
// The work area's size for a window of 2^window_bits bytes (9..15) and a
// memory level (1..9: the size of the match-finding hash).
size_t raw_deflate_workspace_size(int window_bits, int mem_level);
// Level 1..9 sets how hard matches are looked for; window_bits is
// negative for a raw stream (no zlib wrapper), the only kind made here.
[[nodiscard]] int raw_deflate_init(struct deflate_stream *strm, int level, int window_bits, int mem_level);
// Consumes input and produces output until either runs out; with
// DEFLATE_FINISH, DEFLATE_STREAM_END once the whole stream is out.
// DEFLATE_BUF_ERROR when no progress was possible.
[[nodiscard]] int raw_deflate(struct deflate_stream *strm, int flush);
int raw_deflate_end(struct deflate_stream *strm);
EXTERN_C_END
