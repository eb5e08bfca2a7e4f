// The class "bdi": a class device per registered backing device with its
// readahead and dirty-share attributes, and its statistics in debugfs.
#include <quarn/backing-dev.h>
#include <quarn/debugfs.h>
#include <quarn/device.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/seq_file.h>
#include <quarn/writeback.h>

namespace {

// Null until bdi_class_init succeeds; bdi_register answers -ENODEV while it is.
struct dev_class *bdi_class;
struct dentry *bdi_debug_root;

// The driver data is the bdi that bdi_register passed to device_create_vargs.
struct backing_dev_info *dev_bdi(struct device *dev) { return (struct backing_dev_info *)dev_get_drvdata(dev); }

ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *, char *buf)
{
	return bdi_read_ahead_kb_show(dev_bdi(dev), buf);
}

ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return bdi_read_ahead_kb_store(dev_bdi(dev), buf, count);
}

ssize_t min_ratio_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 4095, "%lld\n", (long long)dev_bdi(dev)->min_ratio);
}

// Shared by both ratio files: parses the text, then leaves the check of the value to set, whose
// error goes back to the writer. Success returns the full count, so the writer sees all its bytes
// taken.
ssize_t ratio_store(struct device *dev, const char *buf, size_t count,
		    int (*set)(struct backing_dev_info *, unsigned int))
{
	unsigned long v;
	// Without the upper bound the cast below would wrap, and 4294967297 would be stored as 1.
	if (!bdi_attr_parse(buf, count, &v) || v > 0xffffffffu)
		return -EINVAL;
	int err = set(dev_bdi(dev), (unsigned int)v);
	return err ? err : (ssize_t)count;
}

ssize_t min_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return ratio_store(dev, buf, count, bdi_min_ratio_set);
}

ssize_t max_ratio_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 4095, "%lld\n", (long long)dev_bdi(dev)->max_ratio);
}

ssize_t max_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return ratio_store(dev, buf, count, bdi_set_max_ratio);
}

// The empty last entry marks the end of the array, so new attributes go above it.
struct device_attribute bdi_dev_attrs[] = {
	__ATTR(read_ahead_kb, 0644, read_ahead_kb_show, read_ahead_kb_store),
	__ATTR(min_ratio, 0644, min_ratio_show, min_ratio_store),
	__ATTR(max_ratio, 0644, max_ratio_show, max_ratio_store),
	{},
};

unsigned long pages_kb(long pages) { return (unsigned long)pages * 4; }

int bdi_stats_show(struct seq_file *m, void *)
{
	// The same bdi that bdi_register gave to debugfs_create_file, carried here by the inode's
	// i_private and single_open.
	auto *bdi = (struct backing_dev_info *)m->priv;
	long background, dirty, bdi_dirty;
	dirty_limits_get(&background, &dirty, &bdi_dirty, bdi);
	// The positive read matters because pages_kb casts to unsigned: a counter briefly below zero
	// would otherwise print as a huge number.
	seq_printf(m,
		   "BdiWriteback:     %8lu kB\n"
		   "BdiReclaimable:   %8lu kB\n"
		   "BdiDirtyThresh:   %8lu kB\n"
		   "DirtyThresh:      %8lu kB\n"
		   "BackgroundThresh: %8lu kB\n",
		   pages_kb((long)percpu_counter_read_positive(&bdi->counters[BDI_WRITEBACK])),
		   pages_kb((long)percpu_counter_read_positive(&bdi->counters[BDI_RECLAIMABLE])), pages_kb(bdi_dirty),
		   pages_kb(dirty), pages_kb(background));
	return 0;
}

int bdi_stats_open(struct inode *inode, struct file *file) { return single_open(file, bdi_stats_show, inode->i_private); }

const struct file_operations bdi_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = bdi_stats_open,
	.release = single_release,
};

int bdi_class_init(void)
{
	bdi_class = class_create(nullptr, "bdi");
	if (IS_ERR(bdi_class)) {
		int err = (int)PTR_ERR(bdi_class);
		// Replaces the error pointer with null, since bdi_register tests only for null and would
		// otherwise use it as a class.
		bdi_class = nullptr;
		return err;
	}
	bdi_class->dev_attrs = bdi_dev_attrs;
	return 0;
}

// debugfs may come up after the class: its root is made on first use.
struct dentry *bdi_debug_dir(void)
{
	// A null result is not final: the next call tries to make the directory again.
	if (!bdi_debug_root)
		bdi_debug_root = debugfs_create_dir("bdi", nullptr);
	return bdi_debug_root;
}

} // namespace

EXTERN_C_BEGIN

int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...)
{
	if (!bdi_class)
		return -ENODEV;
	va_list args;
	va_start(args, fmt);
	struct device *dev = device_create_vargs(bdi_class, parent, 0, bdi, fmt, args);
	va_end(args);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	bdi->dev = dev;
	// From here on nothing fails the registration. Without a directory both debug pointers end up
	// null, and bdi_unregister skips them.
	struct dentry *dir = debugfs_create_dir(dev_name(dev), bdi_debug_dir());
	bdi->debug_dir = dir;
	bdi->debug_stats = dir ? debugfs_create_file("stats", 0444, dir, bdi, &bdi_stats_fops) : nullptr;
	return 0;
}

int bdi_register_dev(struct backing_dev_info *bdi, u32 dev)
{
	// The low 20 bits are the minor number and the bits above them the major: 0x800001 gives the
	// name 8:1.
	return bdi_register(bdi, nullptr, "%u:%u", dev >> 20, dev & 0xfffff);
}

void bdi_unregister(struct backing_dev_info *bdi)
{
	// A set dev marks a registered device, so a second call, or a call for one that was never
	// registered, does nothing. This relies on bdi_init having cleared dev.
	if (!bdi->dev)
		return;
	// The file goes before its directory, because debugfs_remove does not remove a directory that
	// still has entries.
	if (bdi->debug_stats)
		debugfs_remove((struct dentry *)bdi->debug_stats);
	if (bdi->debug_dir)
		debugfs_remove((struct dentry *)bdi->debug_dir);
	bdi->debug_stats = bdi->debug_dir = nullptr;
	device_unregister(bdi->dev);
	bdi->dev = nullptr;
}

void bdi_destroy(struct backing_dev_info *bdi)
{
	// Comes first so that the stats file is removed before the counters it reads are destroyed.
	// The rest undoes bdi_init, which must have succeeded.
	bdi_unregister(bdi);
	for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
		percpu_counter_destroy(&bdi->counters[i]);
	prop_local_destroy_percpu(&bdi->completions);
}

int default_bdi_init(void)
{
	int err = bdi_init(&default_backing_dev_info);
	// Only a bdi_init failure is reported; the result of the registration is dropped, and the
	// device then simply has no class entry.
	if (!err)
		(void)bdi_register(&default_backing_dev_info, nullptr, "default");
	return err;
}

EXTERN_C_END

// The class before any device registers in it.
postcore_initcall(bdi_class_init);
// Subsystem initcalls run after postcore ones, so bdi_class_init has already run when
// default_bdi_init registers its device.
subsys_initcall(default_bdi_init);
