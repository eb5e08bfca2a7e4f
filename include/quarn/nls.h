#pragma once
// Code pages: tables that turn the 16-bit Unicode values filesystems keep
// on disk into the bytes user programs see and back, with a case map for
// each byte; and the UTF-8 conversions, which need no table.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct module;

// A 16-bit Unicode value; one above 0xFFFF has no form here.
typedef u16 nls_wchar_t;

// The most bytes one character takes in any code page.
#define NLS_MAX_CHARSET_SIZE 6

// Defined statically by whoever provides it; immutable once registered.
struct nls_table {
	const char *charset; // matched exactly by load_nls
	const char *alias; // a second name, or none
	// Bytes written to out (at most boundlen), or a negated error.
	int (*unicode_to_bytes)(nls_wchar_t uni, unsigned char *out, int boundlen);
	// Bytes taken from raw (at most boundlen), or a negated error.
	int (*bytes_to_unicode)(const unsigned char *raw, int boundlen, nls_wchar_t *uni);
	// 0 in an entry: the byte has no other case and stays as it is.
	const unsigned char *lowercase_map;
	const unsigned char *uppercase_map;
	struct module *owner; // none for the built-in tables
	struct nls_table *next; // in the registry; empty until registered
};

EXTERN_C_BEGIN
// 0, or -EBUSY when the table is linked already.
[[nodiscard]] int register_nls(struct nls_table *nls);
// 0, or -EINVAL when the table is not registered.
[[nodiscard]] int unregister_nls(struct nls_table *nls);
// The table of that name with its module held, asking the loader for
// "nls_NAME" when none is registered; none when it cannot be had.
struct nls_table *load_nls(const char *charset);
// Drops what load_nls took; none is allowed.
void unload_nls(struct nls_table *nls);
// "utf8" when a module provides it, else the built-in "default"; never none.
struct nls_table *load_nls_default(void);

// Bytes taken from s (at most n) for one character stored at *pwc, or -1.
int utf8_mbtowc(nls_wchar_t *pwc, const u8 *s, int n);
// Characters stored from the string s of at most n bytes; bad ones are skipped.
int utf8_mbstowcs(nls_wchar_t *pwcs, const u8 *s, int n);
// Bytes written (at most maxlen) for wc, or -1; 0 when s is none.
int utf8_wctomb(u8 *s, nls_wchar_t wc, int maxlen);
// Bytes written (at most maxlen) for the 0-ended string pwcs.
int utf8_wcstombs(u8 *s, const nls_wchar_t *pwcs, int maxlen);
EXTERN_C_END

// A table's case of byte c.
static inline unsigned char nls_tolower(const struct nls_table *t, unsigned char c)
{
	unsigned char nc = t->lowercase_map[c];
	return nc ? nc : c;
}
static inline unsigned char nls_toupper(const struct nls_table *t, unsigned char c)
{
	unsigned char nc = t->uppercase_map[c];
	return nc ? nc : c;
}
