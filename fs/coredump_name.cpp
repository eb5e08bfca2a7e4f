// The name of a core file, from its pattern.
#include <quarn/coredump.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/argv_split.h>
#include <quarn/slab.h>

namespace {

struct name_buf {
	char *out;
	size_t len;
	bool full; // a piece did not fit: the name ends here
	// A piece goes in whole or not at all.
	void add(const char *text)
	{
		if (full)
			return;
		size_t n = strlen(text);
		if (len + n > CORENAME_MAX_SIZE) {
			full = true;
			return;
		}
		memcpy(out + len, text, n);
		len += n;
		out[len] = 0;
	}
};

} // namespace

// Expands the % codes of pattern into b; tells whether %p was among them.
static bool expand(name_buf &b, const char *pattern, const struct core_name_info *info)
{
	bool has_pid = false;
	char num[32];
	for (const char *p = pattern; *p && !b.full; p++) {
		if (*p != '%') {
			const char c[2] = {*p, 0};
			b.add(c);
			continue;
		}
		switch (*++p) {
		case 0:
			b.full = true; // a trailing '%' ends the name
			p--;
			break;
		case '%':
			b.add("%");
			break;
		case 'p':
			has_pid = true;
			snprintf(num, sizeof(num), "%d", info->pid);
			b.add(num);
			break;
		case 'u':
			snprintf(num, sizeof(num), "%d", info->uid);
			b.add(num);
			break;
		case 'g':
			snprintf(num, sizeof(num), "%d", info->gid);
			b.add(num);
			break;
		case 's':
			snprintf(num, sizeof(num), "%ld", info->signr);
			b.add(num);
			break;
		case 't':
			snprintf(num, sizeof(num), "%lu", info->seconds);
			b.add(num);
			break;
		case 'h':
			b.add(info->hostname);
			break;
		case 'e':
			b.add(info->comm);
			break;
		case 'c':
			snprintf(num, sizeof(num), "%lu", info->limit);
			b.add(num);
			break;
		default:
			break; // an unknown code is dropped with its '%'
		}
	}
	return has_pid;
}

bool core_name_format(char *out, const char *pattern, const struct core_name_info *info, int uses_pid, int gzip)
{
	name_buf b = {out, 0, false};
	out[0] = 0;
	const bool ispipe = pattern[0] == '|';
	bool has_pid = expand(b, pattern, info);
	char num[32];
	if (!b.full && !ispipe && !has_pid && (uses_pid || info->other_threads)) {
		snprintf(num, sizeof(num), ".%d", info->pid);
		b.add(num);
	}
	if (!b.full && gzip)
		b.add(".gz");
	return ispipe;
}

// The pattern is split into words before any code is expanded, so that
// what a code expands to (a command name, a host name) stays within its
// word and cannot add arguments.
char **core_pipe_argv(const char *pattern, const struct core_name_info *info, int gzip, int *argcp)
{
	if (pattern[0] == '|')
		pattern++;
	int argc;
	char **words = argv_split(GFP_KERNEL, pattern, &argc);
	if (!words)
		return nullptr;
	auto **argv = (char **)kcalloc((size_t)argc + 1, sizeof(char *), GFP_KERNEL);
	if (!argv) {
		argv_free(words);
		return nullptr;
	}
	for (int i = 0; i < argc; i++) {
		argv[i] = (char *)kmalloc(CORENAME_MAX_SIZE + 1, GFP_KERNEL);
		if (!argv[i]) {
			argv_free(words);
			argv_free(argv);
			return nullptr;
		}
		name_buf b = {argv[i], 0, false};
		argv[i][0] = 0;
		(void)expand(b, words[i], info);
		if (i == argc - 1 && !b.full && gzip)
			b.add(".gz");
	}
	argv_free(words);
	*argcp = argc;
	return argv;
}
