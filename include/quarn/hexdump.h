#pragma once
// Memory shown as rows of hexadecimal groups, optionally with the bytes as
// text.
#include <quarn/compiler.h>

enum {
	DUMP_PREFIX_NONE = 0,
	DUMP_PREFIX_ADDRESS = 1,
	DUMP_PREFIX_OFFSET = 2,
};

EXTERN_C_BEGIN
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
			char *linebuf, size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);
EXTERN_C_END
