// debugfs files: the default table for files without operations, and
// files that show and set one variable.
#include <quarn/debugfs.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/libfs.h>
#include <quarn/uaccess.h>

// One table per width and format; the setter truncates to the width.
#define DEBUGFS_VALUE_FILE(name, type, fmt)                                                            \
	static int name##_get(void *data, u64 *val)                                                    \
	{                                                                                              \
		*val = *(type *)data;                                                                  \
		return 0;                                                                              \
	}                                                                                              \
	static int name##_set(void *data, u64 val)                                                     \
	{                                                                                              \
		*(type *)data = (type)val;                                                             \
		return 0;                                                                              \
	}                                                                                              \
	static int name##_open(struct inode *inode, struct file *file)                                 \
	{                                                                                              \
		return simple_attr_open(inode, file, name##_get, name##_set, fmt);                      \
	}                                                                                              \
	static const struct file_operations name##_fops = {                                            \
		.read = simple_attr_read,                                                              \
		.write = simple_attr_write,                                                            \
		.open = name##_open,                                                                   \
		.release = simple_attr_release,                                                        \
	};                                                                                             \
	extern "C" struct dentry *debugfs_create_##name(const char *fname, u16 mode, struct dentry *parent, \
							 type *value)                                     \
	{                                                                                              \
		return debugfs_create_file(fname, mode, parent, value, &name##_fops);                  \
	}                                                                                              \
	EXPORT_SYMBOL(debugfs_create_##name)

// Exposes single kernel variables and byte blobs as debugfs files. Each create function hands
// debugfs_create_file a pointer and a matching operations table, and the handlers work through
// that pointer on each access, so the caller's variable must outlive the file. Integer files go
// through the simple_attr helpers with a getter that widens to u64 and a setter that narrows
// again: writing 300 to a u8 file stores 44. Bool and blob files have handlers of their own. No
// lock is taken here around the variables.
DEBUGFS_VALUE_FILE(u8, u8, "%llu\n");
DEBUGFS_VALUE_FILE(u16, u16, "%llu\n");
DEBUGFS_VALUE_FILE(u32, u32, "%llu\n");
DEBUGFS_VALUE_FILE(u64, u64, "%llu\n");
// The x variants differ from the u ones in output format alone, zero-padded to the full width: 10
// reads as 0x0a here and as 0x000a from an x16 file.
DEBUGFS_VALUE_FILE(x8, u8, "0x%02llx\n");
DEBUGFS_VALUE_FILE(x16, u16, "0x%04llx\n");
DEBUGFS_VALUE_FILE(x32, u32, "0x%08llx\n");

static ssize_t read_file_bool(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
	u32 *val = (u32 *)file->private_data;
	// There is no terminating NUL, so the length 2 must be passed along explicitly. Any nonzero
	// value reads as Y.
	char buf[2] = {*val ? 'Y' : 'N', '\n'};
	// Advances *ppos, so a reader that has taken both bytes gets 0, end of file, on its next read.
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t write_file_bool(struct file *file, const char *user_buf, size_t count, loff_t *ppos)
{
	u32 *val = (u32 *)file->private_data;
	char buf[32];
	// Copies at most 31 bytes: a write of 40 brings in 31, and the rest is ignored.
	size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	// An empty write leaves buf uninitialised, so buf[0] must not be looked at.
	if (buf_size) {
		// The first character alone decides: "no" stores 0 and "10" stores 1. Other input leaves
		// the variable as it was, and the write still succeeds.
		switch (buf[0]) {
		case 'y':
		case 'Y':
		case '1':
			*val = 1;
			break;
		case 'n':
		case 'N':
		case '0':
			*val = 0;
			break;
		}
	}
	// Reports the whole count even when fewer bytes were copied. A short count would make the
	// writer send the remainder, whose first character would then be taken as a new setting.
	return (ssize_t)count;
}

static const struct file_operations fops_bool = {
	.read = read_file_bool,
	.write = write_file_bool,
	.open = pinned_file_open,
};

// The variable must be a full u32, since the handlers read and write four bytes; a pointer to a
// one-byte bool would let a write spill into its neighbours.
extern "C" struct dentry *debugfs_create_bool(const char *name, u16 mode, struct dentry *parent, u32 *value)
{
	return debugfs_create_file(name, mode, parent, value, &fops_bool);
}
EXPORT_SYMBOL(debugfs_create_bool);

// Data and size are fetched from the wrapper on each read, so a change to them shows up even in a
// file already open. Reads at or past size return 0.
static ssize_t read_file_blob(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
	auto *blob = (struct debugfs_blob_wrapper *)file->private_data;
	return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

// With no write handler, the blob cannot be changed through the file, whatever mode the caller
// passes.
static const struct file_operations fops_blob = {
	.read = read_file_blob,
	.open = pinned_file_open,
};

// The file refers to the wrapper, not to a copy of the bytes, so both the wrapper and the data it
// points to must stay valid while the file exists.
extern "C" struct dentry *debugfs_create_blob(const char *name, u16 mode, struct dentry *parent,
					      struct debugfs_blob_wrapper *blob)
{
	return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}
EXPORT_SYMBOL(debugfs_create_blob);
