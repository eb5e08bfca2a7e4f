// The registry of code pages, found by name with the providing module
// held, and the UTF-8 conversions.
#include <quarn/nls.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include "code_page.h"

// Newest first.
static struct nls_table *tables;
static DEFINE_SPINLOCK(nls_registry_lock);

// One row per length of a sequence: the lead byte's marker, how far its
// bits are shifted, and the range of values that length may carry (below
// range_min the sequence is over-long).
struct utf8_row {
	int lead_mask, lead_value, shift;
	long range_mask, range_min;
};
static constexpr utf8_row utf8_rows[] = {
	{0x80, 0x00, 0, 0x7F, 0},
	{0xE0, 0xC0, 6, 0x7FF, 0x80},
	{0xF0, 0xE0, 12, 0xFFFF, 0x800},
	{0xF8, 0xF0, 18, 0x1FFFFF, 0x10000},
	{0xFC, 0xF8, 24, 0x3FFFFFF, 0x200000},
	{0xFE, 0xFC, 30, 0x7FFFFFFF, 0x4000000},
};

// Values above 0xFFFF keep their low 16 bits: a wide character has no more.
extern "C" int utf8_mbtowc(nls_wchar_t *p, const u8 *s, int n)
{
	if (n < 1)
		return -1;
	int c0 = *s;
	long l = c0;
	int nc = 0;
	for (const utf8_row &t : utf8_rows) {
		nc++;
		if ((c0 & t.lead_mask) == t.lead_value) {
			l &= t.range_mask;
			if (l < t.range_min)
				return -1;
			*p = (nls_wchar_t)l;
			return nc;
		}
		if (n <= nc)
			return -1;
		int c = s[nc] ^ 0x80;
		if (c & 0xC0)
			return -1;
		l = (l << 6) | c;
	}
	return -1;
}
EXPORT_SYMBOL(utf8_mbtowc);

extern "C" int utf8_mbstowcs(nls_wchar_t *pwcs, const u8 *s, int n)
{
	nls_wchar_t *op = pwcs;
	while (*s && n > 0) {
		if (*s < 0x80) {
			*op++ = *s++;
			n--;
			continue;
		}
		int size = utf8_mbtowc(op, s, n);
		if (size == -1) {
			s++;
			n--;
		} else {
			s += size;
			n -= size;
			op++;
		}
	}
	return (int)(op - pwcs);
}
EXPORT_SYMBOL(utf8_mbstowcs);

extern "C" int utf8_wctomb(u8 *s, nls_wchar_t wc, int maxlen)
{
	if (!s)
		return 0;
	long l = wc;
	int nc = 0;
	for (const utf8_row &t : utf8_rows) {
		if (nc >= maxlen)
			break;
		nc++;
		if (l <= t.range_mask) {
			int c = t.shift;
			*s = (u8)(t.lead_value | (l >> c));
			while (c > 0) {
				c -= 6;
				*++s = (u8)(0x80 | ((l >> c) & 0x3F));
			}
			return nc;
		}
	}
	return -1;
}
EXPORT_SYMBOL(utf8_wctomb);

// A character that does not fit is dropped and costs one byte of maxlen.
extern "C" int utf8_wcstombs(u8 *s, const nls_wchar_t *pwcs, int maxlen)
{
	u8 *op = s;
	while (*pwcs && maxlen > 0) {
		if (*pwcs < 0x80) {
			*op++ = (u8)*pwcs;
			maxlen--;
		} else {
			int size = utf8_wctomb(op, *pwcs, maxlen);
			if (size == -1) {
				maxlen--;
			} else {
				op += size;
				maxlen -= size;
			}
		}
		pwcs++;
	}
	return (int)(op - s);
}
EXPORT_SYMBOL(utf8_wcstombs);

extern "C" int register_nls(struct nls_table *nls)
{
	if (nls->next)
		return -EBUSY;
	spin_guard g(nls_registry_lock);
	for (struct nls_table *t = tables; t; t = t->next)
		if (t == nls)
			return -EBUSY;
	nls->next = tables;
	tables = nls;
	return 0;
}
EXPORT_SYMBOL(register_nls);

extern "C" int unregister_nls(struct nls_table *nls)
{
	spin_guard g(nls_registry_lock);
	for (struct nls_table **p = &tables; *p; p = &(*p)->next)
		if (*p == nls) {
			*p = nls->next;
			return 0;
		}
	return -EINVAL;
}
EXPORT_SYMBOL(unregister_nls);

// The table of that name or alias with its module held; none when there is
// none or its module is going away.
static struct nls_table *nls_find_table(const char *charset)
{
	spin_guard g(nls_registry_lock);
	for (struct nls_table *t = tables; t; t = t->next) {
		if (strcmp(t->charset, charset) && (!t->alias || strcmp(t->alias, charset)))
			continue;
		return try_module_get(t->owner) ? t : nullptr;
	}
	return nullptr;
}

extern "C" struct nls_table *load_nls(const char *charset)
{
	if (struct nls_table *t = nls_find_table(charset))
		return t;
	if (request_module("nls_%s", charset) != 0) {
		printk("Unable to load NLS charset %s\n", charset);
		return nullptr;
	}
	return nls_find_table(charset);
}
EXPORT_SYMBOL(load_nls);

extern "C" void unload_nls(struct nls_table *nls)
{
	if (nls)
		module_put(nls->owner);
}
EXPORT_SYMBOL(unload_nls);

extern "C" struct nls_table *load_nls_default(void)
{
	if (struct nls_table *t = load_nls("utf8"))
		return t;
	return &nls_default_table;
}
EXPORT_SYMBOL(load_nls_default);

// The built-in tables, before any filesystem can ask for one.
extern "C" int __init init_nls(void)
{
	int err = register_nls(&nls_cp437_table);
	if (!err)
		err = register_nls(&nls_ascii_table);
	if (!err)
		err = register_nls(&nls_iso8859_1_table);
	return err;
}
fs_initcall(init_nls);
