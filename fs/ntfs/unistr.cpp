// NTFS names: comparison through the upcase table, the default table, and
// conversion between UTF-16 and the mount's code page.
#include "ntfs.h"
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/nls.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

// Made at registration with the other caches; here beside its one user.
struct kmem_cache *ntfs_name_cache;

namespace {

// Characters a name may not hold, below 0x40.
constexpr bool illegal(u16 c) { return c < 0x40 && (c == '"' || c == '*' || c == '<' || c == '>' || c == '?'); }

// Units past the table map to themselves, so a short or empty table still gives a defined order.
inline u16 up(u16 c, const u16 *upcase, u32 upcase_len) { return c < upcase_len ? upcase[c] : c; }

// Shifts the units from start up to, not including, end: in the first row 0x0061 becomes 0x0041,
// while 0x007B stays.
struct delta_row {
	u16 start, end;
	s16 add;
};
// The ranges must not overlap, since the builder adds each row to what is already in the table.
// 0x03C2 with -31 and 0x03C3 with -32 both give 0x03A3.
constexpr delta_row runs[] = {
	{0x0061, 0x007B, -32}, {0x0451, 0x045D, -80}, {0x1F70, 0x1F72, 74},  {0x00E0, 0x00F7, -32},
	{0x045E, 0x0460, -80}, {0x1F72, 0x1F76, 86},  {0x00F8, 0x00FF, -32}, {0x0561, 0x0587, -48},
	{0x1F76, 0x1F78, 100}, {0x0256, 0x0258, -205}, {0x1F00, 0x1F08, 8},  {0x1F78, 0x1F7A, 128},
	{0x028A, 0x028C, -217}, {0x1F10, 0x1F16, 8},  {0x1F7A, 0x1F7C, 112}, {0x03AC, 0x03AD, -38},
	{0x1F20, 0x1F28, 8},   {0x1F7C, 0x1F7E, 126}, {0x03AD, 0x03B0, -37}, {0x1F30, 0x1F38, 8},
	{0x1FB0, 0x1FB2, 8},   {0x03B1, 0x03C2, -32}, {0x1F40, 0x1F46, 8},   {0x1FD0, 0x1FD2, 8},
	{0x03C2, 0x03C3, -31}, {0x1F51, 0x1F52, 8},   {0x1FE0, 0x1FE2, 8},   {0x03C3, 0x03CC, -32},
	{0x1F53, 0x1F54, 8},   {0x1FE5, 0x1FE6, 7},   {0x03CC, 0x03CD, -64}, {0x1F55, 0x1F56, 8},
	{0x2170, 0x2180, -16}, {0x03CD, 0x03CF, -63}, {0x1F57, 0x1F58, 8},   {0x24D0, 0x24EA, -26},
	{0x0430, 0x0450, -32}, {0x1F60, 0x1F68, 8},   {0xFF41, 0xFF5B, -32},
};
// Alternating pairs, upper case first. The end bounds a pair's first unit, so the last pair of the
// first row is 0x012E and 0x012F, and the end itself is mapped down by one.
constexpr u16 pairs[][2] = {
	{0x0100, 0x012F}, {0x01A0, 0x01A6}, {0x03E2, 0x03EF}, {0x04CB, 0x04CC}, {0x0132, 0x0137}, {0x01B3, 0x01B7},
	{0x0460, 0x0481}, {0x04D0, 0x04EB}, {0x0139, 0x0149}, {0x01CD, 0x01DD}, {0x0490, 0x04BF}, {0x04EE, 0x04F5},
	{0x014A, 0x0178}, {0x01DE, 0x01EF}, {0x04BF, 0x04BF}, {0x04F8, 0x04F9}, {0x0179, 0x017E}, {0x01F4, 0x01F5},
	{0x04C1, 0x04C4}, {0x1E00, 0x1E95}, {0x018B, 0x018B}, {0x01FA, 0x0218}, {0x04C7, 0x04C8}, {0x1EA0, 0x1EF9},
};
// From and to, stored outright: 0x00FF, just past the end of its run, goes to 0x0178.
constexpr u16 singles[][2] = {
	{0x00FF, 0x0178}, {0x01AD, 0x01AC}, {0x01F3, 0x01F1}, {0x0269, 0x0196}, {0x0183, 0x0182}, {0x01B0, 0x01AF},
	{0x0253, 0x0181}, {0x026F, 0x019C}, {0x0185, 0x0184}, {0x01B9, 0x01B8}, {0x0254, 0x0186}, {0x0272, 0x019D},
	{0x0188, 0x0187}, {0x01BD, 0x01BC}, {0x0259, 0x018F}, {0x0275, 0x019F}, {0x018C, 0x018B}, {0x01C6, 0x01C4},
	{0x025B, 0x0190}, {0x0283, 0x01A9}, {0x0192, 0x0191}, {0x01C9, 0x01C7}, {0x0260, 0x0193}, {0x0288, 0x01AE},
	{0x0199, 0x0198}, {0x01CC, 0x01CA}, {0x0263, 0x0194}, {0x0292, 0x01B7}, {0x01A8, 0x01A7}, {0x01DD, 0x018E},
	{0x0268, 0x0197},
};

} // namespace

// Orders by unit value, not by the rules of a language. A zero unit shared by both names ends the
// comparison early; otherwise at most n units are read from each.
extern "C" int ntfs_ucs_compare(const u16 *s1, const u16 *s2, u32 n)
{
	for (u32 i = 0; i < n; i++) {
		if (s1[i] != s2[i])
			return s1[i] < s2[i] ? -1 : 1;
		if (!s1[i])
			return 0;
	}
	return 0;
}

extern "C" int ntfs_ucs_compare_nocase(const u16 *s1, const u16 *s2, u32 n, const u16 *upcase, u32 upcase_len)
{
	for (u32 i = 0; i < n; i++) {
		u16 c1 = up(s1[i], upcase, upcase_len), c2 = up(s2[i], upcase, upcase_len);
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			return 0;
	}
	return 0;
}

extern "C" bool ntfs_names_equal(const u16 *s1, u32 l1, const u16 *s2, u32 l2, int ic, const u16 *upcase,
				 u32 upcase_len)
{
	if (l1 != l2)
		return false;
	return !(ic ? ntfs_ucs_compare_nocase(s1, s2, l1, upcase, upcase_len) : ntfs_ucs_compare(s1, s2, l1));
}

// Works on counted lengths, and a zero unit does not end a name. err_val reports an illegal unit
// in n1 alone, and just when the walk reaches it: "a*" against "b" gives -1 from the first unit,
// against "a" it gives err_val.
extern "C" int ntfs_names_collate(const u16 *n1, u32 l1, const u16 *n2, u32 l2, int err_val, int ic,
				  const u16 *upcase, u32 upcase_len)
{
	u32 common = l1 < l2 ? l1 : l2;
	for (u32 i = 0; i < common; i++) {
		u16 c1 = n1[i], c2 = n2[i];
		if (ic) {
			c1 = up(c1, upcase, upcase_len);
			c2 = up(c2, upcase, upcase_len);
		}
		if (illegal(c1))
			return err_val;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
	}
	// The common part is equal here, so the shorter name sorts first. The last return needs l1 >
	// l2, or n1[common] would lie past the name.
	if (l1 < l2)
		return -1;
	if (l1 == l2)
		return 0;
	return illegal(n1[common]) ? err_val : 1;
}

extern "C" void ntfs_name_upcase(u16 *name, u32 len, const u16 *upcase, u32 upcase_len)
{
	for (u32 i = 0; i < len; i++)
		name[i] = up(name[i], upcase, upcase_len);
}

// A $FILE_NAME value's name: its length at 0x40, its units from 0x42.
extern "C" void ntfs_file_name_upcase(u8 *file_name, const u16 *upcase, u32 upcase_len)
{
	// The byte at 0x40 counts UTF-16 units, not bytes, so a name has at most 255 units, 510 bytes.
	ntfs_name_upcase((u16 *)(file_name + 0x42), file_name[0x40], upcase, upcase_len);
}

extern "C" int ntfs_file_name_collate(const u8 *fn1, const u8 *fn2, int err_val, int ic, const u16 *upcase,
				      u32 upcase_len)
{
	return ntfs_names_collate((const u16 *)(fn1 + 0x42), fn1[0x40], (const u16 *)(fn2 + 0x42), fn2[0x40], err_val,
				  ic, upcase, upcase_len);
}

// The identity comes first because runs and pairs adjust the value already in the table. The
// result covers all 65536 units and is the caller's to free; null means there is no table.
extern "C" u16 *build_builtin_upcase(void)
{
	// 65536 entries of 2 bytes are 131072 bytes, 32 pages of 4096, so a machine with 32 pages or
	// fewer gets no table.
	constexpr unsigned long table_pages = 65536 * sizeof(u16) / 4096;
	// A machine this small cannot spare the table: mounts use $UpCase alone.
	if (table_pages >= totalram_pages)
		return nullptr;
	u16 *uc = (u16 *)vmalloc(65536 * sizeof(u16));
	if (!uc)
		return nullptr;
	for (u32 i = 0; i < 65536; i++)
		uc[i] = (u16)i;
	for (const auto &r : runs)
		for (u32 i = r.start; i < r.end; i++)
			uc[i] = (u16)(uc[i] + r.add);
	for (const auto &p : pairs)
		for (u32 i = p[0]; i < p[1]; i += 2)
			uc[i + 1] = (u16)(uc[i + 1] - 1);
	for (const auto &s : singles)
		uc[s[0]] = s[1];
	return uc;
}

namespace {

// own is the buffer ntfs_ucstonls allocated, or null when the caller supplied one, which is left
// alone. A lack of room keeps its error code; other failures become -EILSEQ.
int cannot_convert(const struct ntfs_mount_info *vol, unsigned char *own, int err)
{
	ntfs_error_in(vol->sb, "ntfs_ucstonls",
		      "Unicode name contains characters that cannot be converted to character set %s.  You might want "
		      "to try to use the mount option nls=utf8.",
		      vol->name_charset->charset);
	kfree(own);
	return err == -ENAMETOOLONG ? -ENAMETOOLONG : -EILSEQ;
}

// An own buffer grown in 64-byte steps; false without memory.
bool grow(unsigned char **buf, int *len, int used)
{
	int size = (*len + 64) & ~63;
	auto *nb = (unsigned char *)kmalloc((size_t)size, GFP_NOFS);
	if (!nb)
		return false;
	memcpy(nb, *buf, (size_t)used);
	kfree(*buf);
	*buf = nb;
	*len = size - 1;
	return true;
}

} // namespace

// With *outs null the buffer is allocated here and the caller must kfree it; otherwise *outs is a
// buffer of outs_len bytes. Returns the length in bytes without the terminator. On failure *outs
// is left as it was.
extern "C" int ntfs_ucstonls(const struct ntfs_mount_info *vol, const u16 *ins, int ins_len, unsigned char **outs,
			     int outs_len)
{
	if (!ins || !outs) {
		ntfs_error_in(vol->sb, "ntfs_ucstonls", "Received NULL pointer.");
		return -EINVAL;
	}
	unsigned char *buf = *outs, *own = nullptr;
	// One byte is held back for the terminator, which is why a caller's buffer of length 0 is
	// refused below.
	int len = outs_len - 1;
	if (buf && !outs_len)
		return cannot_convert(vol, nullptr, -ENAMETOOLONG);
	if (!buf) {
		// Six bytes for each unit, plus the terminator: 10 units allocate 61 bytes.
		len = ins_len * 6;
		buf = own = (unsigned char *)kmalloc((size_t)len + 1, GFP_NOFS);
		if (!buf) {
			ntfs_error_in(vol->sb, "ntfs_ucstonls", "Failed to allocate name!");
			return -ENOMEM;
		}
	}
	int o = 0;
	for (int i = 0; i < ins_len; i++) {
		int n = vol->name_charset->unicode_to_bytes(ins[i], buf + o, len - o);
		if (n == -ENAMETOOLONG && own && grow(&own, &len, o)) {
			buf = own;
			i--;
			continue;
		}
		if (n < 0)
			return cannot_convert(vol, own, n);
		if (!n)
			break;
		o += n;
	}
	buf[o] = 0;
	*outs = buf;
	return o;
}

// Returns the count of units; *outs is then an object of ntfs_name_cache, to be freed to that
// cache and not with kfree. On failure nothing stays allocated and *outs is untouched.
extern "C" int ntfs_nlstoucs(const struct ntfs_mount_info *vol, const char *ins, int ins_len, u16 **outs)
{
	if (!ins) {
		ntfs_error_in(vol->sb, "ntfs_nlstoucs", "Received NULL pointer.");
		return -EINVAL;
	}
	u16 *out = (u16 *)kmem_cache_alloc(ntfs_name_cache, GFP_NOFS);
	if (!out) {
		ntfs_error_in(vol->sb, "ntfs_nlstoucs", "Failed to allocate buffer for converted name from ntfs_name_cache.");
		return -ENOMEM;
	}
	int n = 0, i = 0;
	while (i < ins_len) {
		nls_wchar_t wc;
		int used = vol->name_charset->bytes_to_unicode((const unsigned char *)ins + i, ins_len - i, &wc);
		if (used < 0) {
			kmem_cache_free(ntfs_name_cache, out);
			ntfs_error_in(vol->sb, "ntfs_nlstoucs",
				      "Name using character set %s contains characters that cannot be converted to Unicode.",
				      vol->name_charset->charset);
			return -EILSEQ;
		}
		// Tested before the store, so n never passes NTFS_MAX_NAME_LEN; with the terminator, a
		// cache object must hold one unit more than that.
		if (n == NTFS_MAX_NAME_LEN) {
			kmem_cache_free(ntfs_name_cache, out);
			ntfs_error_in(vol->sb, "ntfs_nlstoucs",
				      "Name is too long (maximum length for a name on NTFS is %d Unicode characters.",
				      NTFS_MAX_NAME_LEN);
			return -ENAMETOOLONG;
		}
		// A used count of 0 would leave i in place and loop forever; a zero character ends the
		// name early.
		if (!wc || !used)
			break;
		out[n++] = (u16)wc;
		i += used;
	}
	out[n] = 0;
	*outs = out;
	return n;
}
