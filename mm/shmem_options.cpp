// tmpfs mount options and limit changes: no locks, no allocation.
#include <quarn/shmem_fs.h>
#include <quarn/cmdline.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/string.h>

EXTERN_C_BEGIN
// Numbers with K, M or G suffixes, nothing after.
static bool shmem_parse_size(const char *value, unsigned long long *out, char **rest)
{
	*out = memparse(value, rest);
	return *rest != value;
}

int shmem_parse_mount_options(char *options, struct shmem_sb_limits *sbinfo, int remount)
{
	char *next = options;
	while (next && *next) {
		char *opt = next;
		// A comma before a digit belongs to the option (node lists).
		for (;;) {
			next = strchr(next, ',');
			if (!next)
				break;
			if (next[1] >= '0' && next[1] <= '9') {
				next++;
				continue;
			}
			*next++ = 0;
			break;
		}
		if (!*opt)
			continue;
		char *value = strchr(opt, '=');
		if (!value) {
			printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", opt);
			return 1;
		}
		*value++ = 0;
		char *rest = value;
		unsigned long long n;
		if (!strcmp(opt, "size")) {
			if (!shmem_parse_size(value, &n, &rest))
				goto bad_val;
			if (*rest == '%') {
				n = n * PAGE_SIZE * totalram_pages / 100;
				rest++;
			}
			if (*rest)
				goto bad_val;
			sbinfo->max_blocks = (unsigned long)((n + PAGE_SIZE - 1) >> PAGE_SHIFT);
		} else if (!strcmp(opt, "nr_blocks") || !strcmp(opt, "nr_inodes")) {
			if (!shmem_parse_size(value, &n, &rest) || *rest)
				goto bad_val;
			(opt[3] == 'b' ? sbinfo->max_blocks : sbinfo->max_inodes) = (unsigned long)n;
		} else if (!strcmp(opt, "mode")) {
			n = simple_strtoul(value, &rest, 8);
			if (rest == value || *rest)
				goto bad_val;
			if (!remount)
				sbinfo->mode = (unsigned int)n & 07777;
		} else if (!strcmp(opt, "uid") || !strcmp(opt, "gid")) {
			n = simple_strtoul(value, &rest, 0);
			if (rest == value || *rest)
				goto bad_val;
			if (!remount)
				(opt[0] == 'u' ? sbinfo->uid : sbinfo->gid) = (u32)n;
		} else if (!strcmp(opt, "mpol")) {
			goto bad_val;
		} else {
			printk(KERN_ERR "tmpfs: Bad mount option %s\n", opt);
			return 1;
		}
		continue;
	bad_val:
		printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, opt);
		return 1;
	}
	return 0;
}

int shmem_limits_change(struct shmem_sb_limits *sbinfo, const struct shmem_sb_limits *config)
{
	unsigned long blocks = sbinfo->max_blocks - sbinfo->free_blocks;
	unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
	// Unlimited (0) counts as 0 here, so it is refused while anything is in use.
	if (config->max_blocks < blocks || config->max_inodes < inodes)
		return -EINVAL;
	// A limit cannot start now: what is in use was never counted.
	if ((config->max_blocks && !sbinfo->max_blocks) || (config->max_inodes && !sbinfo->max_inodes))
		return -EINVAL;
	sbinfo->max_blocks = config->max_blocks;
	sbinfo->free_blocks = config->max_blocks - blocks;
	sbinfo->max_inodes = config->max_inodes;
	sbinfo->free_inodes = config->max_inodes - inodes;
	return 0;
}
EXTERN_C_END
