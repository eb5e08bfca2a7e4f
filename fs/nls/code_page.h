#pragma once
// The single-byte code pages: each is a list of the Unicode value of every
// byte, from which the inverse pages and the conversions are made at
// compile time, so the two directions cannot disagree.
#include <quarn/nls.h>
#include <quarn/errno.h>

namespace nls {

using byte_map = unsigned char[256];

// Inverse pages: page_slot[w >> 8] is 0 for a page no byte reaches, else
// one more than the index of the page in pages.
template <int npages> struct code_page {
	nls_wchar_t to_unicode[256];
	unsigned char page_slot[256];
	unsigned char pages[npages][256];
};

struct unicode_list {
	nls_wchar_t v[256];
};

// ASCII (byte 0 excepted, which never converts) below the given upper half.
constexpr unicode_list ascii_then(const nls_wchar_t (&high)[128])
{
	unicode_list u{};
	for (int b = 1; b < 0x80; b++)
		u.v[b] = (nls_wchar_t)b;
	for (int b = 0; b < 0x80; b++)
		u.v[0x80 + b] = high[b];
	return u;
}

// How many 256-character pages the bytes of a code page reach.
constexpr int pages_needed(const nls_wchar_t (&uni)[256])
{
	bool seen[256] = {};
	int n = 0;
	for (int b = 1; b < 256; b++)
		if (uni[b] && !seen[uni[b] >> 8]) {
			seen[uni[b] >> 8] = true;
			n++;
		}
	return n;
}

template <int npages> constexpr code_page<npages> make_code_page(const nls_wchar_t (&uni)[256])
{
	code_page<npages> cp{};
	int used = 0;
	for (int b = 1; b < 256; b++) {
		nls_wchar_t w = uni[b];
		cp.to_unicode[b] = w;
		if (!w)
			continue;
		if (!cp.page_slot[w >> 8])
			cp.page_slot[w >> 8] = (unsigned char)++used;
		cp.pages[cp.page_slot[w >> 8] - 1][w & 0xFF] = (unsigned char)b;
	}
	return cp;
}

// The Unicode value of the first byte; -EINVAL for a byte without one
// (byte 0 among them), whose 0 is still stored.
template <const auto &cp> int bytes_to_unicode(const unsigned char *raw, int boundlen, nls_wchar_t *uni)
{
	if (boundlen < 1)
		return -EINVAL;
	*uni = cp.to_unicode[raw[0]];
	return *uni ? 1 : -EINVAL;
}

// The byte of uni, or -EINVAL when the code page has none.
template <const auto &cp> int unicode_to_bytes(nls_wchar_t uni, unsigned char *out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	unsigned slot = cp.page_slot[uni >> 8];
	if (!slot || !cp.pages[slot - 1][uni & 0xFF])
		return -EINVAL;
	out[0] = cp.pages[slot - 1][uni & 0xFF];
	return 1;
}

struct case_maps {
	unsigned char lower[256];
	unsigned char upper[256];
};

// Every byte maps to itself but the ASCII letters, which change case.
constexpr case_maps ascii_letter_cases()
{
	case_maps m{};
	for (int b = 0; b < 256; b++)
		m.lower[b] = m.upper[b] = (unsigned char)b;
	for (int b = 'A'; b <= 'Z'; b++) {
		m.lower[b] = (unsigned char)(b + 0x20);
		m.upper[b + 0x20] = (unsigned char)b;
	}
	return m;
}

} // namespace nls

// The tables built in; "default" is not registered.
extern "C" struct nls_table nls_default_table, nls_cp437_table, nls_ascii_table, nls_iso8859_1_table;
// Registers cp437, ascii and iso8859-1, in that order.
extern "C" int init_nls(void);
