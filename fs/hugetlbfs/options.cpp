// hugetlbfs mount options: no locks, no allocation.
#include "hugetlbfs_internal.h"
#include <quarn/cmdline.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>

// Cuts the option string in place at commas and equals signs, checks the values and stores them in
// the caller's config. Plain numbers go through whole_number and sizes through memparse, while the
// page limit is worked out after the last option. Fields are stored as they are read, so a config
// from a failed call may be half filled and has to be thrown away.
static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal (or octal) number: nothing before or after it.
static bool whole_number(const char *s, unsigned int base, unsigned long *out)
{
	char *end;
	if (!*s)
		return false;
	*out = simple_strtoul(s, &end, base);
	// Leftover text means failure: in base 8 the 9 of mode=9 is not consumed, so end stops on it.
	return !*end;
}

EXTERN_C_BEGIN
int hugetlbfs_parse_options(char *options, struct hugetlbfs_config *config)
{
	enum { NO_SIZE, SIZE_STD, SIZE_PERCENT } setsize = NO_SIZE;
	unsigned long long size = 0;
	for (char *next = options; next && *next;) {
		char *item = next;
		next = strchr(next, ',');
		if (next)
			*next++ = 0;
		if (!*item)
			continue;
		char *value = strchr(item, '=');
		if (!value) {
			printk(KERN_ERR "hugetlbfs: Bad mount option: \"%s\"\n", item);
			return -EINVAL;
		}
		*value = 0;
		const char *name = item;
		char *arg = value + 1;
		unsigned long n;
		char *rest;
		bool bad = false;
		if (!strcmp(name, "uid") || !strcmp(name, "gid")) {
			bad = !whole_number(arg, 10, &n);
			if (!bad)
				(name[0] == 'u' ? config->uid : config->gid) = (u32)n;
		} else if (!strcmp(name, "mode")) {
			bad = !whole_number(arg, 8, &n);
			if (!bad)
				config->mode = (unsigned int)n & 01777u;
		} else if (!strcmp(name, "size")) {
			// The size parser takes a bare suffix as 0.
			bad = !is_digit(*arg);
			if (!bad) {
				size = memparse(arg, &rest);
				setsize = *rest == '%' ? SIZE_PERCENT : SIZE_STD;
			}
		} else if (!strcmp(name, "nr_inodes")) {
			bad = !is_digit(*arg);
			if (!bad)
				config->nr_inodes = (long)memparse(arg, &rest);
		} else if (!strcmp(name, "pagesize")) {
			unsigned long ps = (unsigned long)memparse(arg, &rest);
			config->hstate = hugetlb_size_to_hstate(ps);
			if (!config->hstate) {
				printk(KERN_ERR "hugetlbfs: Unsupported page size %lu MB\n", ps >> 20);
				return -EINVAL;
			}
		} else {
			*value = '=';
			printk(KERN_ERR "hugetlbfs: Bad mount option: \"%s\"\n", item);
			return -EINVAL;
		}
		if (bad) {
			*value = '=';
			printk(KERN_ERR "hugetlbfs: Bad value '%s' for mount option '%s'\n", arg, item);
			return -EINVAL;
		}
	}
	// After the loop: the size may be a share of a pool named later.
	if (setsize != NO_SIZE) {
		struct hstate *h = config->hstate;
		// For 50% of 64 pages of 2 MiB this gives 64 MiB, which the division below turns into 32
		// pages. That division rounds down, so 3M becomes 1 page.
		if (setsize == SIZE_PERCENT)
			size = (size * huge_page_size(h)) * h->max_huge_pages / 100;
		config->nr_blocks = (long)(size / huge_page_size(h));
	}
	return 0;
}
EXTERN_C_END
