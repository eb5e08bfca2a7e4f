// User names of the vfat type as UTF-16, with the characters a long name
// may not hold.
#include <quarn/errno.h>
#include <quarn/string.h>

#include "vfat.h"

namespace {

bool bad_long_char(u16 c) { return c < 0x20 || (c < 0x80 && strchr("*?<>|\":/\\", (char)c)); }

int hex_digit(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c |= 0x20;
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// ':' and four hexadecimal digits: the value, or -1.
int escaped_char(const unsigned char *p, int left)
{
	if (left < 5)
		return -1;
	int v = 0;
	for (int i = 1; i <= 4; i++) {
		int d = hex_digit(p[i]);
		if (d < 0)
			return -1;
		v = v << 4 | d;
	}
	return v;
}

int charset_to_utf16(const unsigned char *name, int len, u16 *out, int escape, struct nls_table *nls)
{
	int n = 0;
	for (int i = 0; i < len;) {
		if (n == FAT_LONG_NAME_MAX + 1)
			return -ENAMETOOLONG;
		if (escape && name[i] == ':') {
			int v = escaped_char(name + i, len - i);
			if (v < 0)
				return -EINVAL;
			out[n++] = (u16)v;
			i += 5;
			continue;
		}
		int used = nls->bytes_to_unicode(name + i, len - i, &out[n]);
		if (used <= 0)
			return -EINVAL;
		n++;
		i += used;
	}
	return n > FAT_LONG_NAME_MAX ? -ENAMETOOLONG : n;
}

} // namespace

unsigned vfat_len_without_dots(const unsigned char *name, unsigned len)
{
	while (len && name[len - 1] == '.')
		len--;
	return len;
}

int vfat_name_to_utf16(const unsigned char *name, int len, u16 *out, int *ulen, int *padded_len, int utf8,
		       int escape, struct nls_table *nls)
{
	int n;
	if (utf8) {
		// The caller's length has the dots stripped; the conversion
		// sees them and takes them off again by count.
		n = utf8_mbstowcs(out, name, len);
		if (n > FAT_LONG_NAME_MAX)
			return -ENAMETOOLONG;
	} else {
		n = charset_to_utf16(name, len, out, escape, nls);
		if (n < 0)
			return n;
	}
	if (n <= 0)
		return -EINVAL;
	for (int i = 0; i < n; i++)
		if (bad_long_char(out[i]))
			return -EINVAL;
	if (out[n - 1] == ' ')
		return -EINVAL;
	*ulen = n;
	int padded = n;
	if (n % FAT_SLOT_CHARS) {
		out[padded++] = 0;
		while (padded % FAT_SLOT_CHARS)
			out[padded++] = 0xFFFF;
	}
	*padded_len = padded;
	return 0;
}
