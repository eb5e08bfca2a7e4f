// Attribute files: a read renders the object's show into one page, a
// write hands at most a page less one byte to its store. Both calls run
// inside the node's active references, so removal waits for them.
#include "sysfs.h"
#include <quarn/bug.h>
#include <quarn/dcache.h>
#include <quarn/dnotify.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/kallsyms.h>
#include <quarn/kobject.h>
#include <quarn/module.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/workqueue.h>

// One per attribute node with open files.
struct sysfs_open_record {
	atomic_t refcnt;
	// Starts at 1 and goes up by one with each sysfs_notify on the node. A buffer comes from
	// kzalloc with event 0, so a poll before the first read reports news. That read stores 1, and
	// a later notify raising this to 2 makes poll report again.
	atomic_t event;
	struct wait_queue_head poll;
	struct list_head buffers;
};

// One per open file, kept in private_data from open to release. Reads and writes share the single
// page, allocated by whichever comes first, so both run under the mutex.
struct sysfs_open_buffer {
	size_t count;
	char *page;
	const struct sysfs_ops *ops;
	struct mutex mutex; // "&buffer->mutex"
	// Non-zero when the page may not match the attribute: after open, after a write has copied its
	// text in, or after poll reported news.
	int needs_refill;
	int event;
	struct list_head list;
};

// Serializes creating, joining and freeing the records of all nodes, and keeps a record alive
// while sysfs_notify wakes its waiters. Allocation with GFP_KERNEL may sleep, so it is done
// outside this spinlock.
static DEFINE_SPINLOCK(sysfs_open_record_lock);

static struct kobject *attr_kobj(struct sysfs_dirent *attr_sd) { return attr_sd->s_parent->s_dir.kobj; }

// Called with buffer->mutex held; returns 0 or a negative errno. A failure leaves needs_refill as
// it was, so a pending refill is tried again by the next read.
static int fill_read_buffer(struct dentry *dentry, struct sysfs_open_buffer *buffer)
{
	auto *attr_sd = (struct sysfs_dirent *)dentry->d_fsdata;
	struct kobject *kobj = attr_kobj(attr_sd);
	if (!buffer->page)
		buffer->page = (char *)get_zeroed_page(GFP_KERNEL);
	if (!buffer->page)
		return -ENOMEM;
	if (!sysfs_active_get_two(attr_sd))
		return -ENODEV;
	// Sampled before show runs: a notify that arrives during show leaves buffer->event behind the
	// record, and the next poll reports it. Sampled afterwards, that change would go unnoticed.
	buffer->event = atomic_read(&attr_sd->s_attr.open->event);
	ssize_t count = buffer->ops->show(kobj, attr_sd->s_attr.attr, buffer->page);
	sysfs_active_put_two(attr_sd);
	// A page-filling show would leave no room for the NUL.
	if (count >= (ssize_t)PAGE_SIZE) {
		char sym[KSYM_NAME_LEN];
		if (lookup_symbol_name((unsigned long)buffer->ops->show, sym))
			strcpy(sym, "show");
		printk("fill_read_buffer: %s returned bad count\n", sym);
		count = PAGE_SIZE - 1;
	}
	// A negative count is show's errno and goes back to the reader. The signed cast in the size
	// test above keeps it intact; compared as unsigned it would exceed PAGE_SIZE and be turned
	// into a nearly full page.
	if (count < 0)
		return (int)count;
	buffer->needs_refill = 0;
	buffer->count = (size_t)count;
	return 0;
}

static ssize_t sysfs_read_file(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	auto *buffer = (struct sysfs_open_buffer *)file->private_data;
	ssize_t retval = 0;
	mutex_lock(&buffer->mutex);
	// Show runs for a read at offset 0 or with a refill pending; other reads continue through the
	// same rendering. If show gives 10 bytes and the reader asks for 4 at a time, it gets 4, 4 and
	// 2, then 0 at offset 10.
	if (buffer->needs_refill || *ppos == 0) {
		retval = fill_read_buffer(file->f_path.dentry, buffer);
		if (retval)
			goto out;
	}
	if (*ppos < 0 || (size_t)*ppos >= buffer->count) {
		retval = 0;
		goto out;
	}
	{
		size_t n = buffer->count - (size_t)*ppos;
		if (n > count)
			n = count;
		if (copy_to_user(buf, buffer->page + *ppos, n)) {
			retval = -EFAULT;
			goto out;
		}
		*ppos += (loff_t)n;
		retval = (ssize_t)n;
	}
out:
	mutex_unlock(&buffer->mutex);
	return retval;
}

static ssize_t sysfs_write_file(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	auto *buffer = (struct sysfs_open_buffer *)file->private_data;
	auto *attr_sd = (struct sysfs_dirent *)file->f_path.dentry->d_fsdata;
	ssize_t len;
	mutex_lock(&buffer->mutex);
	if (!buffer->page)
		buffer->page = (char *)get_zeroed_page(GFP_KERNEL);
	if (!buffer->page) {
		len = -ENOMEM;
		goto out;
	}
	if (count >= PAGE_SIZE)
		count = PAGE_SIZE - 1;
	if (copy_from_user(buffer->page, buf, count)) {
		len = -EFAULT;
		goto out;
	}
	// The page now holds the written text, so the next read has to call show again, even if store
	// fails or is never reached.
	buffer->needs_refill = 1;
	// The clamp above leaves room for this byte: with 4096-byte pages a 5000-byte write hands 4095
	// bytes to store, whose return value becomes the result of the write.
	buffer->page[count] = '\0';
	if (!sysfs_active_get_two(attr_sd)) {
		len = -ENODEV;
		goto out;
	}
	len = buffer->ops->store(attr_kobj(attr_sd), attr_sd->s_attr.attr, buffer->page, count);
	sysfs_active_put_two(attr_sd);
	if (len > 0)
		*ppos += len;
out:
	mutex_unlock(&buffer->mutex);
	return len;
}

// Links buffer into the node's record, creating the record if there is none. It takes at most two
// rounds, since the second one either installs new_od or finds a record already there. The new
// count starts at 0 because the retry counts this opener.
static int sysfs_get_open_record(struct sysfs_dirent *sd, struct sysfs_open_buffer *buffer)
{
	struct sysfs_open_record *new_od = nullptr;
retry:
	spin_lock(&sysfs_open_record_lock);
	if (!sd->s_attr.open && new_od) {
		sd->s_attr.open = new_od;
		new_od = nullptr;
	}
	struct sysfs_open_record *od = sd->s_attr.open;
	if (od) {
		atomic_inc(&od->refcnt);
		list_add_tail(&buffer->list, &od->buffers);
	}
	spin_unlock(&sysfs_open_record_lock);
	if (od) {
		kfree(new_od); // another opener's record won
		return 0;
	}
	new_od = (struct sysfs_open_record *)kzalloc(sizeof(struct sysfs_open_record), GFP_KERNEL);
	if (!new_od)
		return -ENOMEM;
	atomic_set(&new_od->refcnt, 0);
	atomic_set(&new_od->event, 1);
	init_waitqueue_head(&new_od->poll);
	INIT_LIST_HEAD(&new_od->buffers);
	goto retry;
}

static void sysfs_put_open_record_of(struct sysfs_dirent *sd, struct sysfs_open_buffer *buffer)
{
	struct sysfs_open_record *od = sd->s_attr.open;
	spin_lock(&sysfs_open_record_lock);
	list_del(&buffer->list);
	// Reaching zero and clearing the pointer happen under one hold of the lock, so an opener
	// cannot join a record about to be freed. While other files remain open, od becomes null and
	// the kfree does nothing.
	if (atomic_dec_and_test(&od->refcnt))
		sd->s_attr.open = nullptr;
	else
		od = nullptr;
	spin_unlock(&sysfs_open_record_lock);
	kfree(od);
}

static int sysfs_open_file(struct inode *inode, struct file *file)
{
	auto *attr_sd = (struct sysfs_dirent *)file->f_path.dentry->d_fsdata;
	struct kobject *kobj = attr_kobj(attr_sd);
	struct sysfs_open_buffer *buffer;
	const struct sysfs_ops *ops;
	int error = -EACCES;
	if (!sysfs_active_get_two(attr_sd))
		return -ENODEV;
	ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
	if (!ops) {
		printk(KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
		goto err_out;
	}
	// Needs a write bit for at least one class of user as well as a store operation. A 0444 file
	// therefore refuses writers with -EACCES even when the caller's privileges got it past the
	// usual permission checks.
	if ((file->f_mode & FILE_MODE_WRITE) && (!(inode->i_mode & 0222) || !ops->store))
		goto err_out;
	if ((file->f_mode & FILE_MODE_READ) && (!(inode->i_mode & 0444) || !ops->show))
		goto err_out;
	error = -ENOMEM;
	buffer = (struct sysfs_open_buffer *)kzalloc(sizeof(struct sysfs_open_buffer), GFP_KERNEL);
	if (!buffer)
		goto err_out;
	mutex_init(&buffer->mutex);
	// Makes a first read at a non-zero offset fill the page too, which is not even allocated yet.
	buffer->needs_refill = 1;
	buffer->ops = ops;
	file->private_data = buffer;
	error = sysfs_get_open_record(attr_sd, buffer);
	if (error) {
		kfree(buffer);
		file->private_data = nullptr;
		goto err_out;
	}
	// Held only for the duration of the open, so a file left open does not hold up removal. Later
	// calls take their own references and fail, or report news in poll, once the node is gone.
	sysfs_active_put_two(attr_sd);
	return 0;
err_out:
	sysfs_active_put_two(attr_sd);
	return error;
}

static int sysfs_release(struct inode *inode, struct file *filp)
{
	auto *sd = (struct sysfs_dirent *)filp->f_path.dentry->d_fsdata;
	auto *buffer = (struct sysfs_open_buffer *)filp->private_data;
	sysfs_put_open_record_of(sd, buffer);
	if (buffer->page)
		free_page((unsigned long)buffer->page);
	kfree(buffer);
	return 0;
}

// A changed event counter (or a removed node) reports the file as having
// news; the next read refills.
static unsigned int sysfs_poll(struct file *filp, poll_table *wait)
{
	auto *buffer = (struct sysfs_open_buffer *)filp->private_data;
	auto *attr_sd = (struct sysfs_dirent *)filp->f_path.dentry->d_fsdata;
	struct sysfs_open_record *od = attr_sd->s_attr.open;
	if (!sysfs_active_get_two(attr_sd))
		goto trigger;
	// Joins the wait queue before comparing the counters; a notify landing between a comparison
	// and a later registration would wake nobody.
	poll_wait(filp, &od->poll, wait);
	sysfs_active_put_two(attr_sd);
	if (buffer->event != atomic_read(&od->event))
		goto trigger;
	return 0;
trigger:
	buffer->needs_refill = 1;
	return POLLERR | POLLPRI;
}

const struct file_operations sysfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = sysfs_read_file,
	.write = sysfs_write_file,
	.poll = sysfs_poll,
	.open = sysfs_open_file,
	.release = sysfs_release,
};

// A null dir or attr skips that lookup step, so with both null the target is k's own node. Nothing
// happens unless the target is a plain attribute that some file has open.
extern "C" void sysfs_notify(struct kobject *k, const char *dir, const char *attr)
{
	mutex_lock(&sysfs_tree_mutex);
	struct sysfs_dirent *sd = k->sd;
	if (sd && dir)
		sd = sysfs_dirent_find(sd, dir);
	if (sd && attr)
		sd = sysfs_dirent_find(sd, attr);
	if (sd && sysfs_type(sd) == SYSFS_KOBJ_ATTR) {
		spin_lock(&sysfs_open_record_lock);
		if (struct sysfs_open_record *od = sd->s_attr.open) {
			// Raised before the wakeup, so that a woken poller finds the counters different.
			atomic_inc(&od->event);
			wake_up_interruptible(&od->poll);
		}
		spin_unlock(&sysfs_open_record_lock);
	}
	mutex_unlock(&sysfs_tree_mutex);
}
EXPORT_SYMBOL(sysfs_notify);

extern "C" int sysfs_add_file_mode(struct sysfs_dirent *dir_sd, const struct attribute *attr, int type, u16 amode)
{
	// Keeps the permission bits and forces the regular file type: 0644 becomes 0100644.
	u16 mode = (amode & 07777) | S_IFREG;
	struct sysfs_dirent *sd = sysfs_dirent_new(attr->name, mode, type);
	if (!sd)
		return -ENOMEM;
	sd->s_attr.attr = const_cast<struct attribute *>(attr);
	struct sysfs_change_ctx ctx;
	sysfs_change_begin(&ctx, dir_sd);
	int rc = sysfs_change_add(&ctx, sd);
	sysfs_change_end(&ctx);
	// A node that could not be added is still owned here, and this put drops the reference from
	// its creation.
	if (rc)
		sysfs_dirent_put(sd);
	return rc;
}

extern "C" int sysfs_add_file(struct sysfs_dirent *dir_sd, const struct attribute *attr, int type)
{
	return sysfs_add_file_mode(dir_sd, attr, type, attr->mode);
}

// Looks up and removes within a single change. A null directory or an unknown name is silently
// ignored, which lets group code call this for files that were never made.
extern "C" void sysfs_hash_and_remove(struct sysfs_dirent *dir_sd, const char *name)
{
	if (!dir_sd)
		return;
	struct sysfs_change_ctx ctx;
	sysfs_change_begin(&ctx, dir_sd);
	if (struct sysfs_dirent *sd = sysfs_dirent_find(dir_sd, name))
		sysfs_change_remove(&ctx, sd);
	sysfs_change_end(&ctx);
}

extern "C" int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	BUG_ON(!kobj || !kobj->sd || !attr);
	return sysfs_add_file(kobj->sd, attr, SYSFS_KOBJ_ATTR);
}
EXPORT_SYMBOL(sysfs_create_file);

extern "C" void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	sysfs_hash_and_remove(kobj->sd, attr->name);
}
EXPORT_SYMBOL(sysfs_remove_file);

extern "C" int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	// Without a group name the file goes into the kobject's own directory. Either branch yields a
	// reference that keeps the directory node valid until the put below.
	struct sysfs_dirent *dir_sd = group ? sysfs_dirent_lookup_get(kobj->sd, group) : sysfs_dirent_get(kobj->sd);
	if (!dir_sd)
		return -ENOENT;
	int error = sysfs_add_file(dir_sd, attr, SYSFS_KOBJ_ATTR);
	sysfs_dirent_put(dir_sd);
	return error;
}
EXPORT_SYMBOL(sysfs_add_file_to_group);

extern "C" void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
	struct sysfs_dirent *dir_sd = group ? sysfs_dirent_lookup_get(kobj->sd, group) : sysfs_dirent_get(kobj->sd);
	if (!dir_sd)
		return;
	sysfs_hash_and_remove(dir_sd, attr->name);
	sysfs_dirent_put(dir_sd);
}
EXPORT_SYMBOL(sysfs_remove_file_from_group);

// The new bits reach the node (and its saved attributes) and, when one
// is cached, the inode: the next inode built from the node agrees.
extern "C" int sysfs_chmod_file(struct kobject *kobj, struct attribute *attr, u16 mode)
{
	struct sysfs_dirent *sd = sysfs_dirent_lookup_get(kobj->sd, attr->name);
	if (!sd)
		return -ENOENT;
	// Replaces the permission bits and keeps the file type: 0600 applied to a node with 0100644
	// gives 0100600.
	u16 new_mode = (u16)((mode & 07777) | (sd->s_mode & ~07777));
	mutex_lock(&sysfs_tree_mutex);
	sd->s_mode = new_mode;
	if (sd->saved_attributes)
		sd->saved_attributes->mode = new_mode;
	mutex_unlock(&sysfs_tree_mutex);
	if (sysfs_sb) {
		// Finds an inode only if one is already cached; otherwise the node alone carries the new
		// mode. The tree mutex has been released by now, so it is not held while i_mutex is taken.
		if (struct inode *inode = ilookup(sysfs_sb, sd->s_ino)) {
			mutex_lock(&inode->i_mutex);
			inode->i_mode = new_mode;
			inode->i_ctime = current_fs_time(inode->i_sb);
			mutex_unlock(&inode->i_mutex);
			if (struct dentry *d = d_find_alias(inode)) {
				dnotify_parent(d, DN_ATTRIB);
				dput(d);
			}
			iput(inode);
		}
	}
	sysfs_dirent_put(sd);
	return 0;
}
EXPORT_SYMBOL(sysfs_chmod_file);

struct sysfs_schedule_callback_struct {
	struct kobject *kobj;
	void (*func)(void *);
	void *data;
	struct module *owner;
	struct work_struct work;
};

static void sysfs_schedule_callback_work(struct work_struct *work)
{
	auto *ss = container_of(work, struct sysfs_schedule_callback_struct, work);
	ss->func(ss->data);
	// Dropped before the module reference, as this may be the last put and the object's release
	// code may live in the owner module.
	kobject_put(ss->kobj);
	module_put(ss->owner);
	kfree(ss);
}

// Lets a store routine remove its own object: the removal waits for
// the store, so it must run after the store returned.
extern "C" int sysfs_schedule_callback(struct kobject *kobj, void (*func)(void *), void *data,
				       struct module *owner)
{
	if (!try_module_get(owner))
		return -ENODEV;
	auto *ss = (struct sysfs_schedule_callback_struct *)kmalloc(sizeof(struct sysfs_schedule_callback_struct), GFP_KERNEL);
	if (!ss) {
		module_put(owner);
		return -ENOMEM;
	}
	// The object and the owner module are both pinned until the work has run. A return of 0 means
	// only that func is queued; its outcome is not reported.
	kobject_get(kobj);
	ss->kobj = kobj;
	ss->func = func;
	ss->data = data;
	ss->owner = owner;
	INIT_WORK(&ss->work, sysfs_schedule_callback_work);
	schedule_work(&ss->work);
	return 0;
}
EXPORT_SYMBOL(sysfs_schedule_callback);
