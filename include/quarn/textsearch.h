#pragma once
// Text search over data that comes in blocks: the caller's algorithm
// pulls blocks through the configuration's source until it finds its
// pattern. Only the records the packet-buffer search needs.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define TEXTSEARCH_NO_MATCH 0xffffffffu

struct ts_config;
// The search position and room for the block source's own state.
struct ts_state {
	unsigned int offset;
	alignas(8) char cb[48];
};
struct ts_ops {
	const char *name;
	// The first match's offset, or TEXTSEARCH_NO_MATCH.
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
};
struct ts_config {
	const struct ts_ops *ops;
	// The next block after consumed bytes; 0 at the end.
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				       struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};
