// Binary attribute files: raw reads and writes of at most a page at a
// time, bounded by the attribute's size when it has one, and mappings
// that keep the node active until the file is released.
#include "sysfs.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/uaccess.h>

// Serves reads, writes and mappings of binary attributes by passing them to the driver's
// callbacks. Each open file gets one of these records, made in open and freed in release, and its
// mutex serialises use of the bounce buffer and the mapping flag. A transfer is first cut to the
// allowed span, then goes through the buffer with active references held on the node and its
// parent, so the kernel object can't be removed during the callback.
struct sysfs_bin_buffer {
	struct mutex mutex; // "&bb->mutex"
	char *buffer;
	// Set once this open file holds on to a pair of active references for its mappings.
	int mapped_once;
};

static struct sysfs_dirent *bin_sd(struct file *file) { return (struct sysfs_dirent *)file->f_path.dentry->d_fsdata; }

// The count cut to a page and, for a sized file, to what is left of it.
static size_t bin_span(struct sysfs_dirent *sd, loff_t offs, size_t count)
{
	// With size 256, offset 250 and count 100 this yields 6, and offset 256 yields 0. Size zero
	// means no known size, so only the page limit applies.
	size_t size = sd->s_bin_attr.bin_attr->size;
	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	if (offs < 0) // no driver sees a negative offset
		return 0;
	if (size) {
		if ((size_t)offs >= size)
			return 0;
		if (count > size - (size_t)offs)
			count = size - (size_t)offs;
	}
	return count;
}

// Needs bb->mutex held, because the callback works on the shared buffer. Gives -ENODEV once
// removal has begun and -EIO if the driver has no callback for this direction.
static ssize_t bin_call(struct file *file, bool write, loff_t offs, size_t count)
{
	struct sysfs_dirent *sd = bin_sd(file);
	struct bin_attribute *attr = sd->s_bin_attr.bin_attr;
	auto *bb = (struct sysfs_bin_buffer *)file->private_data;
	if (!sysfs_active_get_two(sd))
		return -ENODEV;
	ssize_t rc = -EIO;
	struct kobject *kobj = sd->s_parent->s_dir.kobj;
	if (write && attr->write)
		rc = attr->write(kobj, attr, bb->buffer, offs, count);
	else if (!write && attr->read)
		rc = attr->read(kobj, attr, bb->buffer, offs, count);
	sysfs_active_put_two(sd);
	return rc;
}

static ssize_t read_bin(struct file *file, char *userbuf, size_t bytes, loff_t *off)
{
	auto *bb = (struct sysfs_bin_buffer *)file->private_data;
	size_t count = bytes ? bin_span(bin_sd(file), *off, bytes) : 0;
	if (!count)
		return 0;
	mutex_lock(&bb->mutex);
	ssize_t rc = bin_call(file, false, *off, count);
	if (rc > 0) {
		// A callback may report more than it was asked for; the copy and the offset stay within
		// count.
		if ((size_t)rc > count)
			rc = (ssize_t)count;
		if (copy_to_user(userbuf, bb->buffer, (size_t)rc))
			rc = -EFAULT;
		else
			*off += rc;
	}
	mutex_unlock(&bb->mutex);
	return rc;
}

static ssize_t write_bin(struct file *file, const char *userbuf, size_t bytes, loff_t *off)
{
	auto *bb = (struct sysfs_bin_buffer *)file->private_data;
	size_t count = bytes ? bin_span(bin_sd(file), *off, bytes) : 0;
	if (!count)
		return 0;
	mutex_lock(&bb->mutex);
	ssize_t rc = -EFAULT;
	// If the user copy fails, the driver is not called and the offset stays put.
	if (!copy_from_user(bb->buffer, userbuf, count))
		rc = bin_call(file, true, *off, count);
	if (rc > 0)
		*off += rc;
	mutex_unlock(&bb->mutex);
	return rc;
}

static int mmap_bin(struct file *file, struct vm_area_struct *vma)
{
	auto *bb = (struct sysfs_bin_buffer *)file->private_data;
	struct sysfs_dirent *sd = bin_sd(file);
	struct bin_attribute *attr = sd->s_bin_attr.bin_attr;
	mutex_lock(&bb->mutex);
	int rc = -ENODEV;
	if (!sysfs_active_get_two(sd))
		goto out;
	rc = attr->mmap ? attr->mmap(sd->s_parent->s_dir.kobj, attr, vma) : -EINVAL;
	// At most one pair of references is kept per open file, however many mappings it makes,
	// because release gives back just one. A second mapping or a failed one drops the pair it took
	// above.
	if (rc == 0 && !bb->mapped_once)
		bb->mapped_once = 1; // removal now waits for the release
	else
		sysfs_active_put_two(sd);
out:
	mutex_unlock(&bb->mutex);
	return rc;
}

static int open_bin(struct inode *inode, struct file *file)
{
	struct sysfs_dirent *sd = bin_sd(file);
	struct bin_attribute *attr = sd->s_bin_attr.bin_attr;
	if (!sysfs_active_get_two(sd))
		return -ENODEV;
	int error = -EACCES;
	struct sysfs_bin_buffer *bb = nullptr;
	// Each access mode needs a callback that can serve it, and mmap alone is enough for either.
	if ((file->f_mode & FILE_MODE_WRITE) && !(attr->write || attr->mmap))
		goto err_out;
	if ((file->f_mode & FILE_MODE_READ) && !(attr->read || attr->mmap))
		goto err_out;
	error = -ENOMEM;
	bb = (struct sysfs_bin_buffer *)kzalloc(sizeof(struct sysfs_bin_buffer), GFP_KERNEL);
	if (!bb)
		goto err_out;
	bb->buffer = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!bb->buffer) {
		kfree(bb);
		goto err_out;
	}
	mutex_init(&bb->mutex);
	file->private_data = bb;
	error = 0;
// Success passes through here too: the references were needed only while looking at the attribute,
// and an open file by itself doesn't hold up removal.
err_out:
	sysfs_active_put_two(sd);
	return error;
}

static int release_bin(struct inode *inode, struct file *file)
{
	auto *bb = (struct sysfs_bin_buffer *)file->private_data;
	// This may be the put that a waiting removal needs, so it comes while the file still leads to
	// the node.
	if (bb->mapped_once)
		sysfs_active_put_two(bin_sd(file));
	kfree(bb->buffer);
	kfree(bb);
	return 0;
}

const struct file_operations sysfs_bin_operations = {
	.llseek = generic_file_llseek,
	.read = read_bin,
	.write = write_bin,
	.mmap = mmap_bin,
	.open = open_bin,
	.release = release_bin,
};

extern "C" int sysfs_create_bin_file(struct kobject *kobj, struct bin_attribute *attr)
{
	if (!kobj || !kobj->sd || !attr)
		return -EINVAL;
	u16 mode = (attr->attr.mode & 07777) | S_IFREG;
	struct sysfs_dirent *sd = sysfs_dirent_new(attr->attr.name, mode, SYSFS_KOBJ_BIN_ATTR);
	if (!sd)
		return -ENOMEM;
	// The node keeps this pointer, so the attribute must outlive it.
	sd->s_bin_attr.bin_attr = attr;
	struct sysfs_change_ctx ctx;
	sysfs_change_begin(&ctx, kobj->sd);
	int rc = sysfs_change_add(&ctx, sd);
	sysfs_change_end(&ctx);
	// On success the tree keeps the node's first reference; on failure nobody else has it, and
	// this put frees the node.
	if (rc)
		sysfs_dirent_put(sd);
	return rc;
}
EXPORT_SYMBOL(sysfs_create_bin_file);

extern "C" void sysfs_remove_bin_file(struct kobject *kobj, struct bin_attribute *attr)
{
	sysfs_hash_and_remove(kobj->sd, attr->attr.name);
}
EXPORT_SYMBOL(sysfs_remove_bin_file);
