// The kernel's string routines. Block copy, fill and compare are the
// processor's (arch/x86/lib); everything here is plain byte loops.
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/bug.h>
#include <quarn/export.h>

// Measures, copies, compares, searches and splits NUL-terminated strings, with memchr and memscan
// for counted memory. Nothing here allocates or keeps state: results are lengths, signs or
// pointers into the caller's own string. Routines without a size trust the caller for room and a
// terminator, while the strl forms take the size of the whole destination. The searches take const
// strings but return writable pointers, so the caller must remember what it may modify.
size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return p - s;
}
EXPORT_SYMBOL(strlen);

size_t strnlen(const char *s, size_t n)
{
	// The bound is tested before the byte, so s needs no terminator within n and s[n] is not read.
	size_t i = 0;
	while (i < n && s[i])
		i++;
	return i;
}
EXPORT_SYMBOL(strnlen);

char *strcpy(char *dst, const char *src)
{
	char *d = dst;
	while ((*d++ = *src++) != '\0')
		;
	return dst;
}
EXPORT_SYMBOL(strcpy);

char *strcat(char *dst, const char *src)
{
	strcpy(dst + strlen(dst), src);
	return dst;
}
EXPORT_SYMBOL(strcat);

char *strncpy(char *dst, const char *src, size_t n)
{
	// Fills the rest with NULs and leaves no terminator when src is n
	// bytes or longer.
	for (size_t i = 0; i < n; i++) {
		dst[i] = *src;
		if (*src)
			src++;
	}
	return dst;
}
EXPORT_SYMBOL(strncpy);

char *strncat(char *dst, const char *src, size_t n)
{
	if (n == 0)
		return dst;
	char *d = dst + strlen(dst);
	// Here n limits the bytes taken from src, not the size of dst: the terminator comes on top, so
	// dst needs room for its old text plus n + 1 bytes.
	while (n-- && *src)
		*d++ = *src++;
	*d = '\0';
	return dst;
}
EXPORT_SYMBOL(strncat);

size_t strlcpy(char *dst, const char *src, size_t size)
{
	// The full source length is returned whatever was stored, so a result of size or more means
	// truncation. Copying "hello" with size 4 stores "hel" and returns 5. The source must be
	// terminated even when size is small.
	size_t len = strlen(src);
	if (size) {
		size_t n = len >= size ? size - 1 : len;
		__builtin_memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}
EXPORT_SYMBOL(strlcpy);

size_t strlcat(char *dst, const char *src, size_t size)
{
	size_t dlen = strlen(dst);
	size_t slen = strlen(src);
	// A destination already as long as its buffer is a caller bug that
	// has overrun memory; appending would only add to it.
	BUG_ON(dlen >= size);
	// One byte is kept for the NUL: with size 8 and "abcde" in place, two more bytes fit.
	size_t n = slen >= size - dlen ? size - dlen - 1 : slen;
	__builtin_memcpy(dst + dlen, src, n);
	dst[dlen + n] = '\0';
	return dlen + slen;
}
EXPORT_SYMBOL(strlcat);

// The difference wraps to 8 bits, so its sign follows the signed byte
// difference rather than unsigned byte order.
static inline int byte_diff(char a, char b)
{
	// Bytes 0x01 and 0xff give 2, not a negative number, so 0x01 sorts after 0xff.
	return (signed char)((unsigned char)a - (unsigned char)b);
}

int strcmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		int d = byte_diff(*a, *b);
		// A zero difference at a NUL means both strings ended together.
		if (d || !*a)
			return d;
	}
}
EXPORT_SYMBOL(strcmp);

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		int d = byte_diff(*a, *b);
		if (d || !*a)
			return d;
	}
	return 0;
}
EXPORT_SYMBOL(strncmp);

int strcasecmp(const char *a, const char *b)
{
	int c1, c2;
	do {
		c1 = tolower(*a++);
		c2 = tolower(*b++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}
EXPORT_SYMBOL(strcasecmp);

int strncasecmp(const char *a, const char *b, size_t n)
{
	if (n == 0)
		return 0;
	int c1, c2;
	do {
		c1 = tolower(*a++);
		c2 = tolower(*b++);
	} while (--n && c1 == c2 && c1 != 0);
	return c1 - c2;
}
EXPORT_SYMBOL(strncasecmp);

int strnicmp(const char *a, const char *b, size_t n)
{
	// Starting both at zero makes n == 0 compare equal. Case is folded only for bytes that differ,
	// and a NUL in either string stops the loop before folding.
	unsigned char c1 = 0, c2 = 0;
	for (; n; n--) {
		c1 = *a++;
		c2 = *b++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = __tolower(c1);
		c2 = __tolower(c2);
		if (c1 != c2)
			break;
	}
	return (int)c1 - (int)c2;
}
EXPORT_SYMBOL(strnicmp);

// sysfs writes usually carry the newline that echo added.
bool sysfs_streq(const char *a, const char *b)
{
	// Stops at the first difference or the end of a; the tests below then accept one final newline
	// on one side, so "on\n" equals "on" but "on\n\n" does not.
	while (*a && *a == *b) {
		a++;
		b++;
	}
	if (*a == *b)
		return true;
	if (!*a && b[0] == '\n' && !b[1])
		return true;
	if (a[0] == '\n' && !a[1] && !*b)
		return true;
	return false;
}
EXPORT_SYMBOL(sysfs_streq);

char *strchr(const char *s, int c)
{
	// The match is tested before the end, so searching for NUL returns the terminator; strnchr
	// stops there and returns null instead.
	for (; *s != (char)c; s++)
		if (*s == '\0')
			return nullptr;
	return const_cast<char *>(s);
}
EXPORT_SYMBOL(strchr);

char *strnchr(const char *s, size_t n, int c)
{
	for (; n-- && *s != '\0'; s++)
		if (*s == (char)c)
			return const_cast<char *>(s);
	return nullptr;
}
EXPORT_SYMBOL(strnchr);

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	// The body runs for the terminator as well, so a search for NUL finds it.
	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return const_cast<char *>(last);
}
EXPORT_SYMBOL(strrchr);

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;
	for (; s[n]; n++)
		if (!strchr(accept, s[n]))
			break;
	return n;
}
EXPORT_SYMBOL(strspn);

size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;
	for (; s[n]; n++)
		if (strchr(reject, s[n]))
			break;
	return n;
}
EXPORT_SYMBOL(strcspn);

char *strpbrk(const char *s, const char *set)
{
	for (; *s; s++)
		for (const char *p = set; *p; p++)
			if (*s == *p)
				return const_cast<char *>(s);
	return nullptr;
}
EXPORT_SYMBOL(strpbrk);

char *strsep(char **cursor, const char *delim)
{
	char *s = *cursor;
	if (!s)
		return nullptr;
	// Cuts the string in place and moves the cursor past the delimiter. "a,,b" yields "a", "" and
	// "b"; the cursor is then null and the next call returns null.
	char *end = strpbrk(s, delim);
	if (end)
		*end++ = '\0';
	*cursor = end;
	return s;
}
EXPORT_SYMBOL(strsep);

char *strstr(const char *haystack, const char *needle)
{
	size_t nlen = strlen(needle);
	if (!nlen)
		return const_cast<char *>(haystack);
	// Stops once fewer than nlen bytes remain, so the compare stays inside the haystack.
	for (size_t hlen = strlen(haystack); hlen >= nlen; hlen--, haystack++)
		if (!__builtin_memcmp(haystack, needle, nlen))
			return const_cast<char *>(haystack);
	return nullptr;
}
EXPORT_SYMBOL(strstr);

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(s);
	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			return const_cast<unsigned char *>(p);
	return nullptr;
}
EXPORT_SYMBOL(memchr);

void *memscan(void *s, int c, size_t n)
{
	unsigned char *p = static_cast<unsigned char *>(s);
	// Unlike memchr, a miss returns the address just past the area, not null.
	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			break;
	return p;
}
EXPORT_SYMBOL(memscan);

char *strstrip(char *s)
{
	size_t n = strlen(s);
	if (!n)
		return s;
	// Trailing blanks are cut in place, so s must be writable. Leading ones are skipped by moving
	// the result, which may then differ from the pointer passed in.
	while (n && isspace(s[n - 1]))
		n--;
	s[n] = '\0';
	while (*s && isspace(*s))
		s++;
	return s;
}
EXPORT_SYMBOL(strstrip);
