// Parsers of textual IPv4 and IPv6 addresses: strict ones that say where
// they stopped, for callers that read an address out of a longer text, and
// in_aton's lenient dotted quad.
#include <quarn/export.h>
#include <quarn/net.h>
#include <quarn/string.h>

namespace {

// What a character may be; a hexadecimal digit carries its value.
enum text_class : unsigned {
	tc_hex = 1u << 8,
	tc_decimal = 1u << 9,
	tc_colon = 1u << 10,
	tc_dot = 1u << 11,
	tc_end = 1u << 12,
	tc_invalid = 1u << 13,
};

// The text's character at i: a NUL from its length on.
char char_at(const char *src, int len, int i) { return i < len ? src[i] : '\0'; }

unsigned classify(char c, int delim)
{
	if (c == delim || c == '\0')
		return tc_end;
	if (c == ':')
		return tc_colon;
	if (c == '.')
		return tc_dot;
	if (c >= '0' && c <= '9')
		return tc_hex | tc_decimal | (unsigned)(c - '0');
	if (c >= 'a' && c <= 'f')
		return tc_hex | (unsigned)(c - 'a' + 10);
	if (c >= 'A' && c <= 'F')
		return tc_hex | (unsigned)(c - 'A' + 10);
	return delim == -1 ? tc_end : tc_invalid;
}

// The IPv4 parser over src[0, len): 1 with dst filled, or 0; *stop is
// where it stopped either way.
int parse_v4(const char *src, int len, u8 *dst, int delim, int *stop)
{
	u8 out[4];
	int groups = 0, digits = 0, i = 0;
	unsigned value = 0;
	for (;; i++) {
		unsigned c = classify(char_at(src, len, i), delim);
		if (c & tc_decimal) {
			value = value * 10 + (c & 0xff);
			digits++;
			if (value > 255)
				break;
			continue;
		}
		if (!(c & (tc_dot | tc_end | tc_colon)) || !digits)
			break;
		out[groups++] = (u8)value;
		value = 0;
		digits = 0;
		if (!(c & tc_dot)) {
			if (groups != 4)
				break;
			memcpy(dst, out, sizeof(out));
			*stop = i;
			return 1;
		}
		if (groups == 4)
			break;
	}
	*stop = i;
	return 0;
}

// Which colon an IPv6 text may have next: the only one of a group, the
// first of a double colon (which may turn out single) or its second.
enum allowed_bits : unsigned {
	a_hex = 1,
	a_single_colon = 2,
	a_first_colon = 4,
	a_second_colon = 8,
	a_dot = 16,
	a_end = 32,
	a_colons = a_single_colon | a_first_colon | a_second_colon,
};

bool allows(unsigned allowed, unsigned c)
{
	if (c & tc_hex)
		return allowed & a_hex;
	if (c & tc_colon)
		return allowed & a_colons;
	if (c & tc_dot)
		return allowed & a_dot;
	if (c & tc_end)
		return allowed & a_end;
	return false;
}

// The allowed set after a colon, from the colon kinds allowed before it.
unsigned after_colon(unsigned kinds)
{
	switch (kinds) {
	case a_single_colon | a_first_colon:
		return a_hex | a_second_colon;
	case a_single_colon:
		return a_hex;
	case a_first_colon:
		return a_second_colon;
	}
	return 0;
}

int parse_v6(const char *src, int len, u8 *dst, int delim, int *stop)
{
	u8 buf[16] = {};
	int fill = 0, gap = -1, word_start = 0, i = 0;
	unsigned word = 0, allowed = a_hex | a_first_colon | a_end;
	// The word before the coming colon or end is not stored: none was
	// read yet (the empty text is the all-zero address), or 16 bytes are.
	bool nothing_to_write = true;
	for (;; i++) {
		unsigned c = classify(char_at(src, len, i), delim);
		if (!allows(allowed, c))
			goto fail;
		if (c & (tc_colon | tc_end)) {
			if (!nothing_to_write) {
				buf[fill++] = (u8)(word >> 8);
				buf[fill++] = (u8)word;
			}
			word = 0;
			if (c & tc_end)
				break;
			nothing_to_write = false;
			if ((allowed & a_colons) == a_second_colon) {
				gap = fill;
				allowed = a_hex | a_end;
				nothing_to_write = fill >= 16;
			} else {
				allowed = after_colon(allowed & a_colons);
			}
			word_start = i + 1;
		} else if (c & tc_dot) {
			int end4;
			if (!parse_v4(src + word_start, len - word_start, buf + fill, delim, &end4)) {
				i = word_start + end4;
				goto fail;
			}
			fill += 4;
			i = word_start + end4;
			break;
		} else {
			word = word << 4 | (c & 0xff);
			nothing_to_write = false;
			allowed = a_single_colon | a_end;
			if (!(word & 0xf000))
				allowed |= a_hex;
			// Without a gap a text needs all eight words.
			if (gap < 0 && fill + 2 < 16)
				allowed = (allowed | a_first_colon) & ~a_end;
			if (fill + 2 >= 16)
				allowed &= ~(a_single_colon | a_first_colon);
		}
		if ((gap >= 0 && fill + 4 < 16) || fill + 4 == 16)
			allowed |= a_dot;
		if (fill >= 16)
			allowed &= ~(a_hex | a_colons);
	}
	if (gap < 0) {
		memcpy(dst, buf, 16);
	} else {
		int after = fill - gap;
		memcpy(dst, buf, gap);
		memset(dst + gap, 0, 16 - fill);
		memcpy(dst + 16 - after, buf + gap, after);
	}
	*stop = i;
	return 1;
fail:
	*stop = i;
	return 0;
}

int text_length(const char *src, int srclen) { return srclen < 0 ? (int)strlen(src) : srclen; }

} // namespace

EXTERN_C_BEGIN

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	int stop;
	int ok = parse_v4(src, text_length(src, srclen), dst, delim, &stop);
	if (end)
		*end = src + stop;
	return ok;
}
EXPORT_SYMBOL(in4_pton);

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	int stop;
	int ok = parse_v6(src, text_length(src, srclen), dst, delim, &stop);
	if (end)
		*end = src + stop;
	return ok;
}
EXPORT_SYMBOL(in6_pton);

// A dotted quad in network order, read leniently: no character is
// checked, missing parts read as 0, and a newline ends it.
u32 in_aton(const char *text)
{
	u32 l = 0;
	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*text) {
			u32 val = 0;
			while (*text && *text != '.' && *text != '\n')
				val = val * 10 + (u32)(*text++ - '0');
			l |= val;
			if (*text)
				text++;
		}
	}
	return __builtin_bswap32(l);
}
EXPORT_SYMBOL(in_aton);

EXTERN_C_END
