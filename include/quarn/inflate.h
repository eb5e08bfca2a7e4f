#pragma once
// A streaming inflater: raw deflate streams (RFC 1951) or the same wrapped
// with a two-byte header and an Adler-32 trailer (RFC 1950), decoded into
// whatever output space the caller hands over, piece by piece. All its
// state lives in a work area the caller provides.
#include <quarn/compiler.h>
#include <quarn/types.h>

// Flush modes: both decode as far as input and output allow; with
// INFLATE_FINISH a stream that could not end in this call is a buffer error.
#define INFLATE_SYNC_FLUSH 2
#define INFLATE_FINISH 4

#define INFLATE_OK 0
#define INFLATE_STREAM_END 1
#define INFLATE_STREAM_ERROR (-2)
#define INFLATE_DATA_ERROR (-3)
#define INFLATE_MEM_ERROR (-4)
#define INFLATE_BUF_ERROR (-5)

// What was wrong with a stream refused with INFLATE_DATA_ERROR, for
// callers that report each cause in words of their own.
enum inflate_fault {
	INFLATE_FAULT_NONE,
	INFLATE_FAULT_HEADER, // the two-byte header: method, check, window, dictionary
	INFLATE_FAULT_BLOCK_TYPE, // block type 3
	INFLATE_FAULT_STORED_LENGTH, // a stored length and its complement disagree
	INFLATE_FAULT_LITERAL_TREE, // literal/length code lengths leave the set incomplete
	INFLATE_FAULT_DISTANCE_TREE, // distance code lengths leave the set incomplete
	INFLATE_FAULT_CODE, // any other bad code, count, length or distance
	INFLATE_FAULT_CHECK, // the Adler-32 trailer differs
};

struct inflate_state;

struct inflate_stream {
	const u8 *next_in;
	unsigned int avail_in;
	unsigned long total_in;
	u8 *next_out;
	unsigned int avail_out;
	unsigned long total_out;
	const char *msg; // after INFLATE_DATA_ERROR: what was wrong
	int fault; // after INFLATE_DATA_ERROR: an inflate_fault
	u32 adler; // of the output so far, for a wrapped stream
	void *workspace; // inflate_workspace_size() bytes, from the caller
	struct inflate_state *state;
};

EXTERN_C_BEGIN
// The work area's size: enough for any window up to 2^15 bytes.
size_t inflate_workspace_size(void);
// window_bits 8..15: a wrapped stream whose header may ask for a window up
// to 2^window_bits; -8..-15: a raw stream with a window of 2^-window_bits.
// INFLATE_MEM_ERROR without a work area, INFLATE_STREAM_ERROR for other
// bad arguments.
[[nodiscard]] int inflate_init(struct inflate_stream *strm, int window_bits);
// Starts a new stream of the same kind in the same work area.
[[nodiscard]] int inflate_reset(struct inflate_stream *strm);
// Decodes from next_in into next_out, advancing both: INFLATE_OK,
// INFLATE_STREAM_END once the stream's end was read (next_in then points
// just past it), INFLATE_DATA_ERROR, or INFLATE_BUF_ERROR when nothing
// could be done (or, with INFLATE_FINISH, the stream did not end).
[[nodiscard]] int inflate_run(struct inflate_stream *strm, int flush);
int inflate_end(struct inflate_stream *strm);
EXTERN_C_END
