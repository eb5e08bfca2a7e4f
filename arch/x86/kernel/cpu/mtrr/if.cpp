// /proc/mtrr: the variable ranges as text, a command line to add and remove
// them, and the ioctls of 64- and 32-bit programs. Ranges added through an
// open file are counted there and removed when it closes.
#include <quarn/capability.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "mtrr.h"

static u32 *file_counts(struct file *file) { return (u32 *)((struct seq_file *)file->private_data)->priv; }

static int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type, struct file *file, bool pages)
{
	if (!pages) {
		if ((base & 0xfff) || (size & 0xfff)) {
			printk(KERN_WARNING "mtrr: size and base must be multiples of 4 kiB\n");
			printk(KERN_DEBUG "mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
			return -EINVAL;
		}
		base >>= 12;
		size >>= 12;
	}
	struct seq_file *m = (struct seq_file *)file->private_data;
	if (!m->priv) {
		m->priv = kcalloc(MTRR_MAX_VAR_RANGES, sizeof(u32), GFP_KERNEL);
		if (!m->priv)
			return -ENOMEM;
	}
	int reg = mtrr_add_range(base, size, type, true);
	if (reg >= 0)
		++file_counts(file)[reg];
	return reg;
}

static int mtrr_file_del(unsigned long base, unsigned long size, struct file *file, bool pages)
{
	if (!pages) {
		if ((base & 0xfff) || (size & 0xfff))
			return -EINVAL;
		base >>= 12;
		size >>= 12;
	}
	int reg = mtrr_remove_range(-1, base, size);
	if (reg < 0)
		return reg;
	u32 *counts = file_counts(file);
	if (counts) {
		if (counts[reg] < 1)
			return -EINVAL;
		--counts[reg];
	}
	return reg;
}

static ssize_t mtrr_write(struct file *file, const char *buf, size_t len, loff_t *)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!len)
		return -EINVAL;
	// 80 bytes at most, the last (a newline) left out.
	char line[81];
	memset(line, 0, sizeof(line));
	if (len > 80)
		len = 80;
	if (copy_from_user(line, buf, len - 1))
		return -EFAULT;
	size_t linelen = strlen(line);
	if (linelen && line[linelen - 1] == '\n')
		line[linelen - 1] = 0;

	char *ptr;
	if (!strncmp(line, "disable=", 8)) {
		int reg = (int)simple_strtoul(line + 8, &ptr, 0);
		int err = mtrr_remove_range(reg, 0, 0);
		return err < 0 ? err : (ssize_t)len;
	}
	if (strncmp(line, "base=", 5))
		return -EINVAL;
	unsigned long long base = simple_strtoull(line + 5, &ptr, 0);
	while (*ptr == ' ' || *ptr == '\t')
		ptr++;
	if (strncmp(ptr, "size=", 5))
		return -EINVAL;
	unsigned long long size = simple_strtoull(ptr + 5, &ptr, 0);
	if ((base & 0xfff) || (size & 0xfff))
		return -EINVAL;
	while (*ptr == ' ' || *ptr == '\t')
		ptr++;
	if (strncmp(ptr, "type=", 5))
		return -EINVAL;
	ptr += 5;
	while (*ptr == ' ' || *ptr == '\t')
		ptr++;
	for (unsigned int i = 0; i < MTRR_NUM_TYPES; i++) {
		if (strcmp(ptr, mtrr_type_name(i)))
			continue;
		int err = mtrr_add_range((unsigned long)(base >> 12), (unsigned long)(size >> 12), i, true);
		return err < 0 ? err : (ssize_t)len;
	}
	return -EINVAL;
}

static bool request_changes_registers(unsigned int nr) { return nr != 3 && nr != 8; }

// The common body of both ioctl entries, on the 64-bit records.
static long mtrr_request(struct file *file, unsigned int nr, struct mtrr_sentry *s, struct mtrr_gentry *g)
{
	if (request_changes_registers(nr) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (nr) {
	case 0:
		return mtrr_file_add((unsigned long)s->base, s->size, s->type, file, false);
	case 1:
		return mtrr_add((unsigned long)s->base, s->size, s->type, false);
	case 2:
		return mtrr_file_del((unsigned long)s->base, s->size, file, false);
	case 4:
		return mtrr_del(-1, (unsigned long)s->base, s->size);
	case 5:
		return mtrr_file_add((unsigned long)s->base, s->size, s->type, file, true);
	case 6:
		return mtrr_add_range((unsigned long)s->base, s->size, s->type, false);
	case 7:
		return mtrr_file_del((unsigned long)s->base, s->size, file, true);
	case 9:
		return mtrr_remove_range(-1, (unsigned long)s->base, s->size);
	case 3:
	case 8: {
		if (g->regnum >= variable_range_count)
			return -EINVAL;
		unsigned long base, size;
		u8 type;
		active_mtrr_driver->get(g->regnum, &base, &size, &type);
		g->type = type;
		if (nr == 3) {
			// The byte form holds 32 bits: a range reaching past 4 GB reads as empty.
			if (base + size > 0x100000 || size >= 0x100000) {
				g->base = g->size = g->type = 0;
			} else {
				g->base = (u64)base << 12;
				g->size = (u32)(size << 12);
			}
		} else if ((u32)size != size) {
			g->base = g->size = g->type = 0;
		} else {
			g->base = base;
			g->size = (u32)size;
		}
		return 0;
	}
	}
	return -ENOTTY;
}

static long mtrr_ioctl_common(struct file *file, unsigned int cmd, unsigned long arg, bool compat)
{
	static constexpr unsigned int native[10] = {
		MTRRIOC_ADD_ENTRY,	MTRRIOC_SET_ENTRY,	MTRRIOC_DEL_ENTRY,	MTRRIOC_GET_ENTRY,
		MTRRIOC_KILL_ENTRY,	MTRRIOC_ADD_PAGE_ENTRY, MTRRIOC_SET_PAGE_ENTRY, MTRRIOC_DEL_PAGE_ENTRY,
		MTRRIOC_GET_PAGE_ENTRY, MTRRIOC_KILL_PAGE_ENTRY};
	static constexpr unsigned int narrow[10] = {
		MTRRIOC32_ADD_ENTRY,	  MTRRIOC32_SET_ENTRY,	    MTRRIOC32_DEL_ENTRY,      MTRRIOC32_GET_ENTRY,
		MTRRIOC32_KILL_ENTRY,	  MTRRIOC32_ADD_PAGE_ENTRY, MTRRIOC32_SET_PAGE_ENTRY, MTRRIOC32_DEL_PAGE_ENTRY,
		MTRRIOC32_GET_PAGE_ENTRY, MTRRIOC32_KILL_PAGE_ENTRY};
	const unsigned int *table = compat ? narrow : native;
	unsigned int nr = 0;
	while (nr < 10 && table[nr] != cmd)
		nr++;
	if (nr == 10)
		return -ENOTTY;

	void *uarg = (void *)arg;
	struct mtrr_sentry s = {};
	struct mtrr_gentry g = {};
	bool get = nr == 3 || nr == 8;
	if (compat) {
		if (get) {
			struct mtrr_gentry32 g32;
			if (copy_from_user(&g32, uarg, sizeof(g32)))
				return -EFAULT;
			g.regnum = g32.regnum;
		} else {
			struct mtrr_sentry32 s32;
			if (copy_from_user(&s32, uarg, sizeof(s32)))
				return -EFAULT;
			s = {s32.base, s32.size, s32.type};
		}
	} else if (copy_from_user(get ? (void *)&g : (void *)&s, uarg, get ? sizeof(g) : sizeof(s))) {
		return -EFAULT;
	}
	long err = mtrr_request(file, nr, &s, &g);
	if (err)
		return err;
	if (get) {
		if (compat) {
			struct mtrr_gentry32 g32 = {g.regnum, (u32)g.base, g.size, g.type};
			if (copy_to_user(uarg, &g32, sizeof(g32)))
				return -EFAULT;
		} else if (copy_to_user(uarg, &g, sizeof(g))) {
			return -EFAULT;
		}
	}
	return 0;
}

static long mtrr_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return mtrr_ioctl_common(file, cmd, arg, false);
}

static long mtrr_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return mtrr_ioctl_common(file, cmd, arg, true);
}

static int mtrr_seq_show(struct seq_file *seq, void *)
{
	char line[96];
	for (unsigned int i = 0; i < variable_range_count; i++) {
		unsigned long base, size;
		u8 type;
		active_mtrr_driver->get(i, &base, &size, &type);
		if (!size) {
			usage_counts[i] = 0;
			continue;
		}
		mtrr_format_line(line, sizeof(line), i, base, size, type, usage_counts[i]);
		seq_printf(seq, "%s", line);
	}
	return 0;
}

static int mtrr_open(struct inode *, struct file *file)
{
	if (!active_mtrr_driver)
		return -EIO;
	if (!active_mtrr_driver->get)
		return -ENXIO;
	return single_open(file, mtrr_seq_show, nullptr);
}

static int mtrr_close(struct inode *inode, struct file *file)
{
	u32 *counts = file_counts(file);
	if (counts) {
		for (unsigned int i = 0; i < variable_range_count; i++)
			for (u32 n = counts[i]; n; n--)
				(void)mtrr_del((int)i, 0, 0); // a register already gone has nothing to drop
		kfree(counts);
		((struct seq_file *)file->private_data)->priv = nullptr;
	}
	return single_release(inode, file);
}

static const struct file_operations mtrr_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = mtrr_write,
	.unlocked_ioctl = mtrr_ioctl,
	.compat_ioctl = mtrr_compat_ioctl,
	.open = mtrr_open,
	.release = mtrr_close,
};

static int __init mtrr_if_init(void)
{
	const struct cpu_info *c = &boot_cpu_data;
	if (!cpu_has(c, X86_FEATURE_MTRR) && !cpu_has(c, 3 * 32 + 1) && !cpu_has(c, 3 * 32 + 2) &&
	    !cpu_has(c, 3 * 32 + 3))
		return -ENODEV;
	proc_create("mtrr", 0644, nullptr, &mtrr_fops);
	return 0;
}
device_initcall(mtrr_if_init);
