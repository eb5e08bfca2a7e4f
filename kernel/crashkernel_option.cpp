// "crashkernel=": how much memory the dump kernel gets, fixed or by how
// much the machine has, and optionally where.
#include <quarn/cmdline.h>
#include <quarn/errno.h>
#include <quarn/kexec.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

// "start-[end]:size[,...]": the size of the first range holding system_ram.
int parse_crashkernel_mem(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
			  unsigned long long *crash_base)
{
	char *cur = cmdline, *tmp;
	// With "512M-2G:64M,2G-:128M@16M", a 1G machine takes 64M from the first range and a 4G
	// machine 128M from the second; both get base 16M. A 256M machine matches nothing and returns
	// 0 with the size still 0.
	do {
		unsigned long long start = memparse(cur, &tmp);
		if (cur == tmp) {
			printk(KERN_WARNING "crashkernel: Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		if (*cur != '-') {
			printk(KERN_WARNING "crashkernel: '-' expected\n");
			return -EINVAL;
		}
		cur++;
		unsigned long long end = 0;
		// A ':' straight after the '-' means the range has no upper end.
		bool bounded = *cur != ':';
		if (bounded) {
			end = memparse(cur, &tmp);
			if (cur == tmp) {
				printk(KERN_WARNING "crashkernel: Memory value expected\n");
				return -EINVAL;
			}
			cur = tmp;
			if (end <= start) {
				printk(KERN_WARNING "crashkernel: end <= start\n");
				return -EINVAL;
			}
		}
		if (*cur != ':') {
			printk(KERN_WARNING "crashkernel: ':' expected\n");
			return -EINVAL;
		}
		cur++;
		unsigned long long size = memparse(cur, &tmp);
		if (cur == tmp) {
			printk(KERN_WARNING "Memory value expected\n");
			return -EINVAL;
		}
		cur = tmp;
		// Checked before the match, so an oversized entry fails the option even if its range does
		// not apply; entries after the match are not parsed.
		if (size >= system_ram) {
			printk(KERN_WARNING "crashkernel: invalid size\n");
			return -EINVAL;
		}
		// The start is inclusive and the end exclusive, so adjoining ranges do not overlap.
		if (system_ram >= start && (!bounded || system_ram < end)) {
			*crash_size = size;
			break;
		}
	} while (*cur++ == ',');

	// Relies on the caller having zeroed the size: non-zero means a range matched. The single '@'
	// follows the last range, so the remaining ones are skipped to reach it.
	if (*crash_size > 0) {
		while (*cur && *cur != ' ' && *cur != '@')
			cur++;
		if (*cur == '@') {
			cur++;
			*crash_base = memparse(cur, &tmp);
			if (cur == tmp) {
				printk(KERN_WARNING "Memory value expected after '@'\n");
				return -EINVAL;
			}
		}
	}
	return 0;
}

int parse_crashkernel_simple(char *cmdline, unsigned long long *crash_size, unsigned long long *crash_base)
{
	char *cur = cmdline;
	*crash_size = memparse(cmdline, &cur);
	if (cmdline == cur) {
		printk(KERN_WARNING "crashkernel: memory value expected\n");
		return -EINVAL;
	}
	// "64M@16M" gives size 64M and base 16M; without '@' the base keeps the caller's 0.
	if (*cur == '@')
		*crash_base = memparse(cur + 1, &cur);
	return 0;
}

} // namespace

EXTERN_C_BEGIN

int parse_crashkernel(const char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
		      unsigned long long *crash_base)
{
	static const char option[] = "crashkernel=";
	*crash_size = 0;
	*crash_base = 0;
	// The last one counts; it must start a word.
	const char *ck = nullptr;
	// Stepping one character past each hit finds later ones; "xcrashkernel=" is passed over.
	for (const char *p = cmdline; (p = strstr(p, option)); p++)
		if (p == cmdline || p[-1] == ' ')
			ck = p;
	if (!ck)
		return -EINVAL;
	char value[256];
	// sizeof counts the terminating null, so 13 - 1 skips the 12 characters of the option name.
	// The copy also takes in whatever options follow, up to 255 characters, which is why the scans
	// stop at a space.
	strlcpy(value, ck + sizeof(option) - 1, sizeof(value));
	// The range form has a ':' before the value's end.
	for (char *c = value; *c && *c != ' '; c++)
		if (*c == ':')
			return parse_crashkernel_mem(value, system_ram, crash_size, crash_base);
	return parse_crashkernel_simple(value, crash_size, crash_base);
}

EXTERN_C_END
