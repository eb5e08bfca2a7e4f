// The 8.3 alias of a long name: exact when the name fits, otherwise cut
// with a "~n" tail, and when nine of those are taken a tail derived from
// the clock.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/string.h>

#include "vfat.h"

namespace {

// Builds the 11-byte, space-padded 8.3 name for a UTF-16 long name and decides whether the long
// name must be stored beside it. The name is split at its last useful dot, and each part is
// converted and upper-cased while its state records what was lost. A name that fits unchanged goes
// to exact_decision; the others may be used as cut or get a numeric tail, then a clock-based one.
// Each candidate is tested through the request's exists callback, so the result depends on what
// the directory holds at that moment.
struct part_state {
	bool valid = true, upper = true, lower = true;
};

// The test for zero is needed because strchr also finds the string's terminator.
bool replaced_in_alias(u16 c) { return c < 0x80 && c && strchr("[];,+=", (char)c); }

// One character of the alias into buf; the bytes it took (0 when it is
// dropped).
int vfat_alias_char(struct nls_table *nls, u16 c, unsigned char *buf, int size, struct part_state *st)
{
	if (c == '.' || c == ' ') {
		st->valid = false;
		return 0;
	}
	if (replaced_in_alias(c)) {
		buf[0] = '_';
		st->valid = false;
		return 1;
	}
	// The result is in the disk codepage, where one character may take several bytes.
	int len = nls->unicode_to_bytes(c, buf, size);
	if (len <= 0) {
		buf[0] = '_';
		st->valid = false;
		return 1;
	}
	if (len > 1) {
		st->upper = st->lower = false;
		return len;
	}
	if (buf[0] >= 0x7F)
		st->upper = st->lower = false;
	unsigned char up = nls_toupper(nls, buf[0]);
	bool letter = (buf[0] | 0x20) >= 'a' && (buf[0] | 0x20) <= 'z';
	// Digits and signs clear neither flag, so a part such as "123", or an empty extension, counts
	// as both upper and lower.
	if (letter) {
		if (up == buf[0])
			st->lower = false;
		else
			st->upper = false;
	}
	buf[0] = up;
	return 1;
}

// Where the extension starts (index after the dot), or -1.
int find_extension(const u16 *uname, int ulen)
{
	int dot = -1;
	for (int i = ulen - 1; i >= 0; i--)
		if (uname[i] == '.') {
			dot = i;
			break;
		}
	// A trailing dot starts no extension. Neither does a dot with only dots or spaces before it:
	// "..test" becomes the base TEST, not an empty base with an extension.
	if (dot < 0 || dot == ulen - 1)
		return -1;
	for (int i = 0; i < dot; i++)
		if (uname[i] != '.' && uname[i] != ' ')
			return dot + 1;
	return -1;
}

// tail6 and tail2 are the base lengths to keep before a two-byte or a six-byte tail. They fall
// below 6 and 2 when a multibyte character would straddle the limit.
struct alias_build {
	int baselen = 0, extlen = 0;
	int tail6 = 6, tail2 = 2;
	bool exact = true;
	struct part_state base, ext;
};

void build_base(const struct vfat_alias_request *req, const u16 *uname, int end, unsigned char *res,
		struct alias_build *b)
{
	unsigned char buf[NLS_MAX_CHARSET_SIZE];
	for (int i = 0; i < end; i++) {
		int chl = vfat_alias_char(req->disk_codepage, uname[i], buf, sizeof(buf), &b->base);
		if (!chl)
			continue;
		// With one byte stored and a two-byte character next, tail2 becomes 1, so the tail does
		// not cut that character in half.
		if (b->baselen < 2 && b->baselen + chl > 2)
			b->tail2 = b->baselen;
		if (b->baselen < 6 && b->baselen + chl > 6)
			b->tail6 = b->baselen;
		int chi = 0;
		while (chi < chl && b->baselen < 8)
			res[b->baselen++] = buf[chi++];
		// The base is full. Leftover bytes of this character, or more characters after it, mean
		// that the name was cut.
		if (b->baselen >= 8) {
			if (chi < chl || i + 1 < end)
				b->exact = false;
			return;
		}
	}
}

void build_ext(const struct vfat_alias_request *req, const u16 *uname, int start, int ulen, unsigned char *res,
	       struct alias_build *b)
{
	unsigned char buf[NLS_MAX_CHARSET_SIZE];
	for (int i = start; i < ulen; i++) {
		int chl = vfat_alias_char(req->disk_codepage, uname[i], buf, sizeof(buf), &b->ext);
		if (!chl)
			continue;
		// A character that doesn't fit in the three bytes is left out whole.
		if (b->extlen + chl > 3) {
			b->exact = false;
			return;
		}
		for (int chi = 0; chi < chl; chi++)
			res[8 + b->extlen++] = buf[chi];
		if (b->extlen >= 3) {
			if (i + 1 != ulen)
				b->exact = false;
			return;
		}
	}
}

// The decision for a name that is an exact, valid 8.3 name.
int exact_decision(const struct vfat_alias_request *req, const struct alias_build *b, unsigned char *lcase)
{
	// In this mode a single lowercase letter is enough to require a long name.
	if (req->shortname & VFAT_SFN_CREATE_WIN95)
		return b->base.upper && b->ext.upper ? VFAT_SHORT_ONLY : VFAT_LONG_AND_ALIAS;
	if (req->shortname & VFAT_SFN_CREATE_WINNT) {
		// Each part must be of one case. "readme.TXT" is stored as README.TXT with CASE_LOWER_BASE
		// and no long name, while "ReadMe.txt" needs one. A part without letters sets no flag.
		if ((b->base.upper || b->base.lower) && (b->ext.upper || b->ext.lower)) {
			if (b->base.lower && !b->base.upper)
				*lcase |= CASE_LOWER_BASE;
			if (b->ext.lower && !b->ext.upper)
				*lcase |= CASE_LOWER_EXT;
			return VFAT_SHORT_ONLY;
		}
	}
	return VFAT_LONG_AND_ALIAS;
}

int numeric_tail(const struct vfat_alias_request *req, unsigned char *res, struct alias_build *b)
{
	int len = b->baselen;
	// "longfilename.txt" has the base LONGFILE, is cut to 6 and gives LONGFI~1.TXT. If tail6 is 5
	// the tail ends at index 6, so the old eighth byte has to be blanked.
	if (len > 6) {
		len = b->tail6;
		res[7] = ' ';
	}
	res[len] = '~';
	for (char d = '1'; d <= '9'; d++) {
		res[len + 1] = (unsigned char)d;
		if (!req->exists(req->ctx, res))
			return 0;
	}
	return -EEXIST;
}

// Starts again from the original base length and overwrites the "~n" left by numeric_tail. Base
// LONGFILE with tick 0x31A2B gives LO1A2B~4: the low 16 bits in hex, then 3 + 1. If that is taken,
// the next try is LO1A20~4.
void hash_tail(const struct vfat_alias_request *req, unsigned char *res, struct alias_build *b)
{
	int len = b->baselen;
	if (len > 2) {
		len = b->tail2;
		res[7] = ' ';
	}
	unsigned v = (unsigned)(req->tick & 0xFFFF);
	unsigned d = (unsigned)((req->tick >> 16) & 7);
	static const char hex[] = "0123456789ABCDEF";
	// 65536 values at a step of 11 (coprime to it) visit every one.
	for (int tries = 0; tries < 65536; tries++, v = (v - 11) & 0xFFFF) {
		for (int k = 0; k < 4; k++)
			res[len + k] = (unsigned char)hex[(v >> (12 - 4 * k)) & 15];
		res[len + 4] = '~';
		res[len + 5] = (unsigned char)('1' + d);
		if (!req->exists(req->ctx, res))
			return;
	}
}

} // namespace

int vfat_create_shortname(const struct vfat_alias_request *req, const u16 *uname, int ulen,
			  unsigned char *name_res, unsigned char *lcase)
{
	memset(name_res, ' ', FAT_NAME_LEN);
	*lcase = 0;
	int ext_start = find_extension(uname, ulen);
	struct alias_build b;
	// The end leaves out the dot itself, as ext_start is the index after it.
	build_base(req, uname, ext_start < 0 ? ulen : ext_start - 1, name_res, &b);
	if (!b.baselen)
		return -EINVAL;
	if (ext_start >= 0)
		build_ext(req, uname, ext_start, ulen, name_res, &b);
	// A first byte equal to DELETED_FLAG would mark the entry as free, so FAT stores 0x05 in its
	// place. This precedes the lookups and the checksum, which must see the bytes as stored.
	if (name_res[0] == DELETED_FLAG)
		name_res[0] = 0x05;
	if (b.exact && b.base.valid && b.ext.valid) {
		// An exact name gets no tail: if its 8.3 form is taken, creation fails.
		if (req->exists(req->ctx, name_res))
			return -EEXIST;
		return exact_decision(req, &b, lcase);
	}
	// Without the numeric_tail option the cut name is used as it is when free; a tail is added
	// only on a clash.
	if (!req->numeric_tail && !req->exists(req->ctx, name_res))
		return VFAT_LONG_AND_ALIAS;
	if (!numeric_tail(req, name_res, &b))
		return VFAT_LONG_AND_ALIAS;
	hash_tail(req, name_res, &b);
	return VFAT_LONG_AND_ALIAS;
}
