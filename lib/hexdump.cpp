// Hex dumps of memory, one line per row, for the log and for debug files.
#include <quarn/kernel.h>
#include <quarn/hexdump.h>
#include <quarn/ctype.h>
#include <quarn/printk.h>
#include <quarn/export.h>

// Formats one row of bytes as hex, with an optional text column, into a caller's buffer, and
// builds multi-row log output on that. print_hex_dump cuts the data into rows, formats each in a
// stack buffer and prints it behind the chosen prefix; print_hex_dump_bytes fixes the layout to 16
// single bytes with text.
static constexpr char hex_asc[] = "0123456789abcdef";

// At most one row is written: bytes beyond rowsize are ignored. Output is cut to fit linebuflen
// and ends in a NUL, except that a linebuflen of 0 leaves the buffer untouched.
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
			char *linebuf, size_t linebuflen, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	size_t lx = 0;
	size_t ascii_column;

	if (linebuflen == 0)
		return;
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len == 0)
		goto nil;
	if (len > (size_t)rowsize)
		len = rowsize;
	// Values of mixed width would not line up; and a group size of 0
	// must not reach the division.
	if ((groupsize != 2 && groupsize != 4 && groupsize != 8) || len % groupsize != 0)
		groupsize = 1;

	switch (groupsize) {
	case 8:
	case 4:
	case 2: {
		size_t ngroups = len / groupsize;
		for (size_t j = 0; j < ngroups; j++) {
			// Native-endian values; the data need not be aligned.
			const u8 *g = ptr + j * groupsize;
			if (groupsize == 8) {
				u64 v;
				__builtin_memcpy(&v, g, 8);
				// scnprintf returns what it stored without the NUL, so lx stays below linebuflen
				// even once the buffer is full.
				lx += scnprintf(linebuf + lx, linebuflen - lx, "%16.16llx ",
						(unsigned long long)v);
			} else if (groupsize == 4) {
				u32 v;
				__builtin_memcpy(&v, g, 4);
				lx += scnprintf(linebuf + lx, linebuflen - lx, "%8.8x ", v);
			} else {
				u16 v;
				__builtin_memcpy(&v, g, 2);
				lx += scnprintf(linebuf + lx, linebuflen - lx, "%4.4x ", v);
			}
		}
		ascii_column = (2 * groupsize + 1) * ngroups;
		break;
	}
	default:
		for (size_t j = 0; j < len && lx + 4 < linebuflen; j++) {
			linebuf[lx++] = hex_asc[ptr[j] >> 4];
			linebuf[lx++] = hex_asc[ptr[j] & 0xf];
			linebuf[lx++] = ' ';
		}
		// Taken from rowsize, not len, so a short last row still lines up its text: for 16, hex
		// fills 48 columns and text starts at index 49.
		ascii_column = 3 * rowsize;
		break;
	}
	if (!ascii)
		goto nil;

	while (lx < linebuflen - 1 && lx < ascii_column + 1)
		linebuf[lx++] = ' ';
	for (size_t j = 0; j < len && lx + 2 < linebuflen; j++)
		linebuf[lx++] = (isascii(ptr[j]) && isprint(ptr[j])) ? ptr[j] : '.';
nil:
	linebuf[lx] = '\0';
}
EXPORT_SYMBOL(hex_dump_to_buffer);

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	char linebuf[200];

	// The loop below steps by rowsize, so it must be settled here too; a 0 would never advance.
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len; i += rowsize) {
		// 20 bytes in rows of 16 give 16, then 4.
		size_t linelen = len - i < (size_t)rowsize ? len - i : rowsize;
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%*p: %s\n", level, prefix_str, (int)(2 * sizeof(void *)),
			       ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8zx: %s\n", level, prefix_str, i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}
EXPORT_SYMBOL(print_hex_dump);

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len)
{
	print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}
EXPORT_SYMBOL(print_hex_dump_bytes);
