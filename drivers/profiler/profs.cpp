// "oprofilefs": one shared instance of decimal value files, control files
// and the event log, through which the profiling daemon works.
#include <quarn/profiler.h>
#include <quarn/cpumask.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>

// Builds a small in-memory file system whose files are views of kernel variables or triggers for
// the profiler's control functions. A mount fills the superblock once: the root, the fixed files,
// the per-processor statistics and then whatever the driver adds. Value files carry the address of
// their variable from i_private to private_data at open, and the shared read and write handlers
// work through it. Control files have handlers of their own, which parse a number and call
// prof_start, prof_stop or prof_set_depth.
#define PROFS_MAGIC 0x6f70726f
// Room for "%lu\n" of any value, and the longest text a write may hand in.
#define PROFS_TEXT 50

static const struct super_operations profs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

// Gives a root-owned inode with no operations set; the caller must fill in i_fop, and i_op for a
// directory, before the inode is attached to a name.
static struct inode *profs_get_inode(struct super_block *sb, int mode)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = (unsigned short)mode;
	inode->i_uid = inode->i_gid = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	return inode;
}

// Adds no newline, unlike profs_print_ulong. Short reads work because *pos says how far into the
// text the reader has come.
extern "C" ssize_t profs_print_string(const char *str, char *ubuf, size_t count, loff_t *pos)
{
	return simple_read_from_buffer(ubuf, count, pos, str, strlen(str));
}

extern "C" ssize_t profs_print_ulong(unsigned long val, char *ubuf, size_t count, loff_t *pos)
{
	char text[PROFS_TEXT];
	// The longest 64-bit value has 20 digits, so with its newline the text is 21 characters and
	// len stays inside the array.
	size_t len = (size_t)snprintf(text, sizeof(text), "%lu\n", val);
	return simple_read_from_buffer(ubuf, count, pos, text, len);
}

// The caller has checked the position; a count of 0 never reaches here.
extern "C" int profs_parse_ulong(unsigned long *val, const char *ubuf, size_t count)
{
	char text[PROFS_TEXT] = {};
	// At most 49 bytes are copied into the zeroed array of 50, so the text always ends in a null
	// byte for simple_strtoul.
	if (count > PROFS_TEXT - 1)
		return -EINVAL;
	if (copy_from_user(text, ubuf, count))
		return -EFAULT;
	// Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16. Parsing stops at the
	// first character that is no digit, so the newline that echo adds does no harm.
	unsigned long parsed = simple_strtoul(text, nullptr, 0);
	// The lock is taken only for the store, because copy_from_user may fault and sleep, which is
	// not allowed under a spinlock with interrupts off.
	irqsave_guard g(profs_lock);
	*val = parsed;
	return 0;
}

static int profs_default_open(struct inode *inode, struct file *file)
{
	// A file made without data leaves private_data untouched, so the value handlers must be used
	// only with files that were given a variable.
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

static ssize_t ulong_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	return profs_print_ulong(*(unsigned long *)file->private_data, buf, count, pos);
}

static ssize_t ulong_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	// A number has to arrive in one write; a second piece at a later offset would otherwise
	// replace the value with its own digits.
	if (*pos)
		return -EINVAL;
	// Returns before parsing, so a write of no bytes leaves the value as it was.
	if (!count)
		return 0;
	if (int err = profs_parse_ulong((unsigned long *)file->private_data, buf, count); err)
		return err;
	return (ssize_t)count;
}

// Needs its own reader because private_data points to an atomic_t here, which ulong_read would
// take for an unsigned long.
static ssize_t counter_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	long val = atomic_read((atomic_t *)file->private_data);
	return profs_print_ulong((unsigned long)val, buf, count, pos);
}

static const struct file_operations ulong_fops = {
	.read = ulong_read,
	.write = ulong_write,
	.open = profs_default_open,
};
// With no write handler the value stays read-only even if the file's mode bits are changed.
static const struct file_operations ulong_ro_fops = {
	.read = ulong_read,
	.open = profs_default_open,
};
static const struct file_operations counter_fops = {
	.read = counter_read,
	.open = profs_default_open,
};

// The common path of all the file makers. data is stored as a bare address, so the variable must
// live as long as the file does. On success the dentry's reference is kept, which holds the file
// in memory with no disk behind it.
static int make_file(struct super_block *sb, struct dentry *dir, const char *name,
		     const struct file_operations *fops, int mode, void *data)
{
	struct dentry *dentry = d_alloc_name(dir, name);
	if (!dentry)
		return -EFAULT;
	struct inode *inode = profs_get_inode(sb, S_IFREG | mode);
	if (!inode) {
		// The dentry has no inode yet, so dropping the one reference is all the undoing needed.
		dput(dentry);
		return -EFAULT;
	}
	// Set before d_add, which makes the name visible to lookups; an open after that must find the
	// handlers and the data in place.
	inode->i_fop = fops;
	inode->i_private = data;
	d_add(dentry, inode);
	return 0;
}

extern "C" int profs_file(struct super_block *sb, struct dentry *dir, const char *name,
			  const struct file_operations *fops, int mode)
{
	// A mode of 0 stands for 0644. The handlers get no data pointer, so they must know their own
	// variables.
	return make_file(sb, dir, name, fops, mode ? mode : 0644, nullptr);
}
EXPORT_SYMBOL_GPL(profs_file);

extern "C" int profs_ulong_file(struct super_block *sb, struct dentry *dir, const char *name,
				unsigned long *val)
{
	// Writes reach *val with no range check. For the buffer sizes the checks come in
	// prof_alloc_rings and prof_alloc_log, so a bad size is refused when the log is opened, not
	// when it is written.
	return make_file(sb, dir, name, &ulong_fops, 0644, val);
}
EXPORT_SYMBOL_GPL(profs_ulong_file);

extern "C" int profs_ro_ulong_file(struct super_block *sb, struct dentry *dir, const char *name,
				   unsigned long *val)
{
	return make_file(sb, dir, name, &ulong_ro_fops, 0444, val);
}
EXPORT_SYMBOL_GPL(profs_ro_ulong_file);

extern "C" int profs_ro_counter_file(struct super_block *sb, struct dentry *dir, const char *name,
				     atomic_t *val)
{
	return make_file(sb, dir, name, &counter_fops, 0444, val);
}
EXPORT_SYMBOL_GPL(profs_ro_counter_file);

// Returns the dentry to use as the parent of further files, or null on failure. The reference
// stays with the tree, so callers do not drop it.
extern "C" struct dentry *profs_dir(struct super_block *sb, struct dentry *parent, const char *name)
{
	struct dentry *dentry = d_alloc_name(parent, name);
	if (!dentry)
		return nullptr;
	struct inode *inode = profs_get_inode(sb, S_IFDIR | 0755);
	if (!inode) {
		dput(dentry);
		return nullptr;
	}
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	d_add(dentry, inode);
	return dentry;
}
EXPORT_SYMBOL_GPL(profs_dir);

// Parses the written number into *val; 0 bytes give 0 and change nothing.
static ssize_t parse_control(const char *buf, size_t count, loff_t *pos, unsigned long *val)
{
	if (*pos)
		return -EINVAL;
	if (!count)
		return 0;
	if (int err = profs_parse_ulong(val, buf, count); err)
		return err;
	return 1;
}

static ssize_t enable_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	return profs_print_ulong(prof_started, buf, count, pos);
}

static ssize_t enable_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	unsigned long val;
	ssize_t r = parse_control(buf, count, pos, &val);
	// val is set only when r is positive. An error or an empty write is passed straight back, and
	// otherwise the 1 is replaced by the full count so that the writer sees all its bytes taken.
	if (r <= 0)
		return r;
	// Any value but 0 starts. Starting twice or stopping twice also succeeds, since prof_start and
	// prof_stop return early when there is nothing to change.
	if (val) {
		if (int err = prof_start(); err)
			return err;
	} else {
		prof_stop();
	}
	return (ssize_t)count;
}

static ssize_t dump_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	// The write itself is the request: neither its text nor its position is looked at.
	log_wake_reader();
	return (ssize_t)count;
}

static ssize_t cpu_type_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	return profs_print_string(prof_driver.cpu_type ? prof_driver.cpu_type : "", buf, count, pos);
}

static ssize_t depth_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	return profs_print_ulong(prof_backtrace_depth, buf, count, pos);
}

static ssize_t depth_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	unsigned long val;
	ssize_t r = parse_control(buf, count, pos, &val);
	if (r <= 0)
		return r;
	// Refused with -EBUSY while sampling runs, and with -EINVAL when the driver cannot walk a
	// stack.
	if (int err = prof_set_depth(val); err)
		return err;
	return (ssize_t)count;
}

static ssize_t pointer_size_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	return profs_print_ulong(sizeof(void *), buf, count, pos);
}

// These tables need no open handler, because their functions use global state and never look at
// private_data.
static const struct file_operations enable_fops = {.read = enable_read, .write = enable_write};
static const struct file_operations dump_fops = {.write = dump_write};
static const struct file_operations cpu_type_fops = {.read = cpu_type_read};
static const struct file_operations depth_fops = {.read = depth_read, .write = depth_write};
static const struct file_operations pointer_size_fops = {.read = pointer_size_read};

static void make_stats_files(struct super_block *sb, struct dentry *root)
{
	struct dentry *stats = profs_dir(sb, root, "stats");
	if (!stats)
		return;
	int cpu;
	// Goes over possible rather than online processors, since the files are made once. The ring
	// structures are per-processor data, so the counters' addresses hold even where no entries
	// were allocated.
	for_each_possible_cpu(cpu) {
		// Wide enough for any int: 3 letters, up to 11 characters of number and the null byte make
		// 15.
		char name[16];
		snprintf(name, sizeof(name), "cpu%d", cpu);
		struct dentry *dir = profs_dir(sb, stats, name);
		if (!dir)
			continue;
		struct sample_ring *ring = prof_ring(cpu);
		(void)profs_ro_ulong_file(sb, dir, "sample_received", &ring->sample_received);
		(void)profs_ro_ulong_file(sb, dir, "sample_lost_overflow", &ring->sample_lost_overflow);
		(void)profs_ro_ulong_file(sb, dir, "backtrace_aborted", &ring->backtrace_aborted);
		(void)profs_ro_ulong_file(sb, dir, "sample_invalid_eip", &ring->sample_invalid_eip);
	}
	(void)profs_ro_counter_file(sb, stats, "sample_lost_no_mm", &prof_stats.sample_lost_no_mm);
	(void)profs_ro_counter_file(sb, stats, "sample_lost_no_mapping", &prof_stats.sample_lost_no_mapping);
	(void)profs_ro_counter_file(sb, stats, "event_lost_overflow", &prof_stats.event_lost_overflow);
	(void)profs_ro_counter_file(sb, stats, "bt_lost_no_mapping", &prof_stats.bt_lost_no_mapping);
}

// A file that cannot be made is left out; the rest still mount.
static void make_root_files(struct super_block *sb, struct dentry *root)
{
	(void)profs_file(sb, root, "enable", &enable_fops, 0644);
	(void)profs_file(sb, root, "dump", &dump_fops, 0666);
	(void)profs_file(sb, root, "buffer", &event_log_fops, 0644);
	(void)profs_ulong_file(sb, root, "buffer_size", &prof_buffer_size);
	(void)profs_ulong_file(sb, root, "buffer_watershed", &prof_buffer_watershed);
	(void)profs_ulong_file(sb, root, "cpu_buffer_size", &prof_cpu_buffer_size);
	(void)profs_file(sb, root, "cpu_type", &cpu_type_fops, 0644);
	(void)profs_file(sb, root, "backtrace_depth", &depth_fops, 0644);
	(void)profs_file(sb, root, "pointer_size", &pointer_size_fops, 0644);
	make_stats_files(sb, root);
	// Called while the superblock is being filled, so a driver must have set its hook before the
	// first mount for its files to appear.
	if (prof_driver.make_files)
		(void)prof_driver.make_files(sb, root);
}

static int profs_fill_super(struct super_block *sb, void *data, int silent)
{
	sb->s_blocksize = 4096;
	// Must match the block size: 1 << 12 is 4096.
	sb->s_blocksize_bits = 12;
	sb->s_magic = PROFS_MAGIC;
	sb->s_op = &profs_ops;
	sb->s_time_gran = 1;
	struct inode *root_inode = profs_get_inode(sb, S_IFDIR | 0755);
	if (!root_inode)
		return -ENOMEM;
	root_inode->i_op = &simple_dir_inode_operations;
	root_inode->i_fop = &simple_dir_operations;
	struct dentry *root = d_alloc_root(root_inode);
	if (!root) {
		// A failed d_alloc_root does not take over the inode, so its reference is dropped here.
		iput(root_inode);
		return -ENOMEM;
	}
	sb->s_root = root;
	make_root_files(sb, root);
	return 0;
}

static int profs_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data,
			struct vfsmount *mnt)
{
	// Every mount shares one superblock, and profs_fill_super runs only when that superblock is
	// first made.
	return get_sb_single(type, flags, data, profs_fill_super, mnt);
}

static struct file_system_type profs_type = {
	.name = "oprofilefs",
	.get_sb = profs_get_sb,
	.kill_sb = kill_litter_super,
};

extern "C" int profs_register(void) { return register_filesystem(&profs_type); }

extern "C" void profs_unregister(void) { (void)unregister_filesystem(&profs_type); }
