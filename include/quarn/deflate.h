#pragma once
// A deflate encoder (RFC 1951, raw or in the RFC 1950 stream form) with a caller-supplied work area, for
// writers that compress as they go: fixed-code blocks, matches found in a
// 32 KiB window through hash chains.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define DEFLATE_NO_FLUSH 0
// All output so far decodable; the stream goes on.
#define DEFLATE_PARTIAL_FLUSH 1
#define DEFLATE_FINISH 4

#define DEFLATE_OK 0
#define DEFLATE_STREAM_END 1
#define DEFLATE_STREAM_ERROR (-2)
#define DEFLATE_BUF_ERROR (-5)

// The length and distance codes of the format: each code's first value
// and its count of extra bits (shared by the encoder and the decoder).
#ifdef __cplusplus
static constexpr u16 deflate_len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
					     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static constexpr u8 deflate_len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
					     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static constexpr u16 deflate_dist_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
					      33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
					      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static constexpr u8 deflate_dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
					      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
#endif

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
// negative for a raw stream, positive (9..15) for the stream form with
// its two-byte header and Adler-32 trailer (RFC 1950).
[[nodiscard]] int raw_deflate_init(struct deflate_stream *strm, int level, int window_bits, int mem_level);
// Consumes input and produces output until either runs out; with
// DEFLATE_FINISH, DEFLATE_STREAM_END once the whole stream is out.
// DEFLATE_BUF_ERROR when no progress was possible.
[[nodiscard]] int raw_deflate(struct deflate_stream *strm, int flush);
int raw_deflate_end(struct deflate_stream *strm);
EXTERN_C_END
