// User names to the 11 bytes of an 8.3 entry, under the three strictness
// levels of the "check=" option.
#include <quarn/errno.h>
#include <quarn/string.h>

#include "msdos.h"

namespace {

bool in_set(const char *set, unsigned char c) { return c && strchr(set, c); }

// Whether c may stand in a name under the rules of opts.
bool char_allowed(unsigned char c, const struct fat_mount_settings *opts)
{
	if (c < ' ' || c == ':' || c == '\\')
		return false;
	if (opts->name_strictness != 'r' && in_set("*?<>|\"", c))
		return false;
	if (opts->name_strictness == 's' && (in_set("+=,; ", c) || (c >= 'A' && c <= 'Z')))
		return false;
	return true;
}

unsigned char stored_case(unsigned char c, const struct fat_mount_settings *opts)
{
	return !opts->nocase && c >= 'a' && c <= 'z' ? (unsigned char)(c - 32) : c;
}

struct name_reader {
	const unsigned char *p;
	int left;
};

// Up to max characters of one part into out until a '.'; the count, or
// -EINVAL. *dot tells whether the part ended at a '.'.
int read_part(struct name_reader *r, unsigned char *out, int max, bool base, bool *dot,
	      const struct fat_mount_settings *opts)
{
	int n = 0;
	bool space = false;
	*dot = false;
	while (r->left && n < max) {
		unsigned char c = *r->p++;
		r->left--;
		if (!char_allowed(c, opts))
			return -EINVAL;
		if (c == '.') {
			*dot = true;
			break;
		}
		if (base && n == 0 && c == DELETED_FLAG)
			c = 0x05;
		space = c == ' ';
		out[n++] = stored_case(c, opts);
	}
	return space ? -EINVAL : n;
}

} // namespace

int msdos_format_name(const unsigned char *name, int len, unsigned char *res, const struct fat_mount_settings *opts)
{
	if (len && name[0] == '.') {
		if (!opts->dotsOK)
			return -EINVAL;
		name++;
		len--;
	}
	memset(res, ' ', FAT_NAME_LEN);
	struct name_reader r = {name, len};
	bool dot;
	int n = read_part(&r, res, 8, true, &dot, opts);
	if (n <= 0)
		return -EINVAL;
	if (!dot && r.left) {
		// Past eight characters: strict wants the dot at once, the
		// others drop everything up to it.
		if (opts->name_strictness == 's' && *r.p != '.')
			return -EINVAL;
		while (r.left && !dot) {
			dot = *r.p++ == '.';
			r.left--;
		}
	}
	if (!dot)
		return 0;
	bool again;
	if (read_part(&r, res + 8, 3, false, &again, opts) < 0)
		return -EINVAL;
	if (opts->name_strictness == 's' && (again || r.left))
		return -EINVAL;
	return 0;
}
