// A command string as an argument vector, each word in its own allocation.
#include <quarn/kernel.h>
#include <quarn/argv_split.h>
#include <quarn/kstrdup.h>
#include <quarn/ctype.h>
#include <quarn/slab.h>

static const char *skip_spaces(const char *s)
{
	while (isspace(*s))
		s++;
	return s;
}

static const char *skip_word(const char *s)
{
	while (*s && !isspace(*s))
		s++;
	return s;
}

static int count_argc(const char *str)
{
	int count = 0;
	for (str = skip_spaces(str); *str; str = skip_spaces(skip_word(str)))
		count++;
	return count;
}

void argv_free(char **argv)
{
	if (!argv)
		return;
	for (char **p = argv; *p; p++)
		kfree(*p);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	int argc = count_argc(str);
	char **argv = static_cast<char **>(kcalloc(argc + 1, sizeof(*argv), gfp));
	if (!argv)
		return nullptr;

	char **out = argv;
	for (str = skip_spaces(str); *str; str = skip_spaces(str)) {
		const char *end = skip_word(str);
		// The vector is zeroed, so a partial one frees cleanly.
		*out = kstrndup(str, end - str, gfp);
		if (!*out) {
			argv_free(argv);
			return nullptr;
		}
		out++;
		str = end;
	}
	if (argcp)
		*argcp = argc;
	return argv;
}
