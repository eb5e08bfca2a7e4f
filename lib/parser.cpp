// Option words against pattern tables: literal text, "%%", and at most
// MAX_OPT_ARGS conversions "%s" (with an optional width), "%d", "%u",
// "%o" and "%x".
#include <quarn/parser.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/slab.h>
#include <quarn/errno.h>

// Matches an option word against a table of patterns and converts the captured pieces. match_token
// tries the entries in order through match_one, which walks word and pattern together and records
// each conversion as a from/to range pointing into the word itself. The number and string helpers
// then work on copies of those ranges, so the word must outlive them. A failed attempt may leave
// ranges behind in args.
static bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;
	for (;;) {
		const char *meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;
		// A shorter s already differs at its terminator, so the advance below stays inside it.
		if (strncmp(p, s, meta - p))
			return false;
		s += meta - p;
		p = meta + 1;

		size_t len = (size_t)-1;
		if (isdigit(*p)) {
			len = simple_strtoul(p, const_cast<char **>(&p), 10);
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;
		substring_t *arg = &args[argc];
		arg->from = s;
		switch (*p++) {
		case 's': {
			size_t rest = strlen(s);
			if (rest == 0)
				return false;
			// "%3s" on "abcdef" takes "abc" and leaves "def" to the pattern; without a width it
			// takes all the rest.
			arg->to = s + (len < rest ? len : rest);
			break;
		}
		case 'd':
			simple_strtol(s, &arg->to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &arg->to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &arg->to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &arg->to, 16);
		num:
			if (arg->to == arg->from)
				return false;
			break;
		default:
			return false;
		}
		s = arg->to;
		argc++;
	}
}

int match_token(char *s, const match_table_t table, substring_t args[])
{
	const struct match_token *p;
	// A null pattern matches anything, so the table must end with one to stop this loop.
	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

static int match_number(substring_t *s, int *result, int base)
{
	size_t len = s->to - s->from;
	// The text is not terminated where the match ended.
	char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	__builtin_memcpy(buf, s->from, len);
	buf[len] = '\0';

	char *endp;
	long val = simple_strtol(buf, &endp, base);
	int ret = endp == buf ? -EINVAL : 0;
	// On failure *result keeps its old value.
	if (!ret)
		*result = (int)val;
	kfree(buf);
	return ret;
}

int match_int(substring_t *s, int *result)
{
	return match_number(s, result, 0);
}

int match_octal(substring_t *s, int *result)
{
	return match_number(s, result, 8);
}

int match_hex(substring_t *s, int *result)
{
	return match_number(s, result, 16);
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = src->to - src->from;
	if (size) {
		// Five characters into size 4 copy three and return 5; a return of size or more means
		// truncation.
		size_t len = ret >= size ? size - 1 : ret;
		__builtin_memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring_t *s)
{
	size_t len = s->to - s->from;
	char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (p)
		match_strlcpy(p, s, len + 1);
	return p;
}
