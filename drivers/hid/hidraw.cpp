// hidraw: every raw report of a HID device, with its id byte, to each open
// file of the device's node; writes go out as output reports. Reports come
// in interrupt context, so a reader's queue is filled under an irq lock
// and a copy is taken without sleeping. A file outlives its device: the
// record stays until the last release, and a per-record mutex keeps writes
// and ioctls off a device that is being detached.
#include <quarn/cdev.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/hid.h>
#include <quarn/hid_reader.h>
#include <quarn/hidraw.h>
#include <quarn/init.h>
#include <quarn/mutex.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal_types.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <quarn/wait.h>

// Keeps one hidraw record per connected device and one hidraw_reader per open file, each reader
// with its own ring of report copies. hidraw_report_event adds a copy to every reader's ring and
// wakes the sleepers; hidraw_read hands out the oldest copy and frees it. The exist flag and the
// open count together decide who frees the record: disconnect if no file is open, otherwise the
// last release. Where locks nest, the record's mutex is taken before hidraw_minors_lock or
// list_lock, and hidraw_minors_lock before list_lock.
struct hidraw_report {
	u8 *value;
	int len;
};

struct hidraw {
	u32 minor;
	// 1 from connect until disconnect. It is cleared with both the mutex and hidraw_minors_lock
	// held, so holding either one is enough to read a steady value.
	int exist;
	int open; // under hidraw_minors_lock
	wait_queue_head_t wait;
	// To be used by file operations only while exist is set; the pointer is not cleared when the
	// device goes.
	struct hid_device *hid;
	struct device *node_device;
	struct list_head readers; // under list_lock
	irq_spinlock_t list_lock;
	// Held by detach and across each write's and ioctl's use of hid.
	struct mutex mutex;
};

// The ring fills at head and empties at tail, and equal indices mean empty. One slot always stays
// unused to tell full from empty, so it holds HIDRAW_BUFFER_SIZE - 1 reports.
struct hidraw_reader {
	struct hidraw_report queue[HIDRAW_BUFFER_SIZE];
	int head, tail; // head moves under the owner's list_lock
	struct fasync_struct *fasync;
	// Stays valid until this file's release, because the file is counted in the record's open.
	struct hidraw *owner;
	struct list_head node;
	// Lets one read at a time take from the ring when several threads share the file.
	struct mutex read_mutex;
};

namespace {

struct dev_class *hidraw_class;
struct cdev hidraw_cdev;
unsigned int hidraw_major;
// Set at the very end of hidraw_init; until then hidraw_connect refuses devices.
bool hidraw_ready;
// Indexed by minor; a null slot is free. hidraw_minors_lock guards the slots and keeps lookup and
// open count in step.
struct hidraw *hidraw_table[HIDRAW_MAX_DEVICES];
DEFINE_SPINLOCK(hidraw_minors_lock);

using list_guard = spin_lock_guard<irq_mode::save>;
using minors_guard = spin_lock_guard<irq_mode::unchanged>;

// Called once the reader is off the device's list, so nothing can add to the ring meanwhile. Slots
// already read hold null, so no copy is freed twice.
void free_queue(struct hidraw_reader *r)
{
	for (struct hidraw_report &report : r->queue) {
		kfree(report.value);
		report.value = nullptr;
	}
}

// Sleeps until a report is queued, the read mutex let go meanwhile: 0, or
// the read's error.
int wait_for_report(struct file *file, struct hidraw_reader *r)
{
	// The wait is given a way to sleep that drops read_mutex around it, so a sleeping reader does
	// not block other threads on the same file.
	return hid_reader_wait(file, r, [r](auto sleep) {
		mutex_unlock(&r->read_mutex);
		int rc = sleep();
		mutex_lock(&r->read_mutex);
		return rc;
	});
}

ssize_t hidraw_read(struct file *file, char *buffer, size_t count, loff_t *)
{
	auto *r = static_cast<struct hidraw_reader *>(file->private_data);
	for (;;) {
		mutex_guard g(r->read_mutex);
		if (int rc = wait_for_report(file, r); rc)
			return rc;
		// Only this reader moves tail: the entry stays until it is copied.
		struct hidraw_report *report = &r->queue[r->tail];
		// A short buffer gets the start of the report and the rest is lost, because the whole
		// entry is dropped: reading 3 bytes of an 8-byte report returns 3, and the next read
		// starts at the next report.
		size_t len = count < static_cast<size_t>(report->len) ? count : static_cast<size_t>(report->len);
		// On a bad buffer tail has not moved yet, so the report stays queued for another read.
		if (copy_to_user(buffer, report->value, len))
			return -EFAULT;
		{
			// queue_report compares head with tail under this lock, so the slot must be emptied
			// and tail moved as one step.
			list_guard lg(r->owner->list_lock);
			kfree(report->value);
			report->value = nullptr;
			r->tail = (r->tail + 1) % HIDRAW_BUFFER_SIZE;
		}
		// A zero-length report is dropped and the wait starts again, since returning 0 would look
		// like end of file.
		if (len)
			return static_cast<ssize_t>(len);
	}
}

// The file's record with its mutex held, or null (and -ENODEV) once the
// device is gone.
struct hidraw *attached(struct file *file)
{
	auto *r = static_cast<struct hidraw_reader *>(file->private_data);
	struct hidraw *dev = r->owner;
	mutex_lock(&dev->mutex);
	// Disconnect clears exist under the same mutex, so a caller that gets the record may use hid
	// until it unlocks. Each caller must unlock the mutex itself.
	if (dev->exist)
		return dev;
	mutex_unlock(&dev->mutex);
	return nullptr;
}

// Accepts 2 to HIDRAW_MAX_DESCRIPTOR bytes and returns what the device's output hook returns. The
// mutex is held across the hook, so a detach waits for the write to finish.
ssize_t hidraw_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
	struct hidraw *dev = attached(file);
	if (!dev)
		return -ENODEV;
	ssize_t rc;
	if (!dev->hid->raw_output_hook) {
		rc = -ENODEV;
	} else if (count > HIDRAW_MAX_DESCRIPTOR) {
		printk(KERN_WARNING "hidraw: pid %d passed too large report\n", current->pid);
		rc = -EINVAL;
	} else if (count < 2) {
		printk(KERN_WARNING "hidraw: pid %d passed too short report\n", current->pid);
		rc = -EINVAL;
	} else {
		auto *buf = static_cast<u8 *>(kmalloc(count, GFP_KERNEL));
		if (!buf)
			rc = -ENOMEM;
		else if (copy_from_user(buf, buffer, count))
			rc = -EFAULT;
		else
			rc = dev->hid->raw_output_hook(dev->hid, buf, count);
		kfree(buf);
	}
	mutex_unlock(&dev->mutex);
	return rc;
}

unsigned int hidraw_poll(struct file *file, poll_table *wait)
{
	return hid_reader_poll(file, static_cast<struct hidraw_reader *>(file->private_data), wait);
}

int hidraw_open(struct inode *inode, struct file *file)
{
	unsigned int minor = MINOR(inode->i_rdev);
	// Allocated before any lock is taken, since GFP_KERNEL may sleep and hidraw_minors_lock is a
	// spinlock.
	auto *r = static_cast<struct hidraw_reader *>(kzalloc(sizeof(struct hidraw_reader), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	lock_kernel();
	minors_guard g(hidraw_minors_lock);
	// Lookup and count happen under one hold of the lock, so disconnect either empties the slot
	// first or sees this file counted.
	struct hidraw *dev = minor < HIDRAW_MAX_DEVICES ? hidraw_table[minor] : nullptr;
	if (!dev) {
		printk(KERN_EMERG "hidraw device with minor %d doesn't exist\n", minor);
		g.unlock();
		unlock_kernel();
		kfree(r);
		return -ENODEV;
	}
	r->owner = dev;
	__mutex_init(&r->read_mutex, "&list->read_mutex", nullptr);
	{
		// From here on reports reach the reader, so its owner and read_mutex have to be set up
		// before this.
		list_guard lg(dev->list_lock);
		list_add_tail(&r->node, &dev->readers);
	}
	file->private_data = r;
	// Only the change from 0 to 1 calls the open hook; later opens just raise the count.
	if (dev->open++ == 0 && dev->hid->open_hook)
		(void)dev->hid->open_hook(dev->hid);
	g.unlock();
	unlock_kernel();
	return 0;
}

int hidraw_release(struct inode *, struct file *file)
{
	auto *r = static_cast<struct hidraw_reader *>(file->private_data);
	struct hidraw *dev = r->owner;
	int left, exist;
	{
		mutex_guard m(dev->mutex);
		{
			list_guard lg(dev->list_lock);
			// Taken off the list before its ring is freed below, so no report can be queued to a
			// dead reader.
			list_del(&r->node);
		}
		{
			minors_guard g(hidraw_minors_lock);
			left = --dev->open;
			exist = dev->exist;
		}
		// With the device already gone, disconnect has made this call itself, so the hook must not
		// run a second time.
		if (!left && exist && dev->hid->close_hook)
			dev->hid->close_hook(dev->hid);
	}
	// Done after the guard's scope ends, because the mutex is part of the memory being freed.
	if (!left && !exist)
		kfree(dev);
	free_queue(r);
	kfree(r);
	return 0;
}

long hidraw_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	lock_kernel();
	struct hidraw *dev = attached(file);
	if (!dev) {
		unlock_kernel();
		return -ENODEV;
	}
	struct hid_device *hid = dev->hid;
	long rc;
	switch (cmd) {
	case HIDRAW_GET_DESC_SIZE: {
		int size = static_cast<int>(hid->descriptor_size);
		rc = copy_to(user_out<int>(reinterpret_cast<int *>(arg)), &size);
		break;
	}
	case HIDRAW_GET_DESC: {
		auto *rec = reinterpret_cast<struct hidraw_descriptor_record *>(arg);
		u32 size;
		// The caller first states how many descriptor bytes it wants; the answer is cut to the
		// smaller of that and the real size.
		rc = copy_from(&size, user_in<u32>(&rec->size));
		if (rc)
			break;
		if (size > HIDRAW_MAX_DESCRIPTOR - 1) {
			rc = -EINVAL;
			break;
		}
		u32 len = size < hid->descriptor_size ? size : hid->descriptor_size;
		rc = copy_to(user_out<u8>(rec->value), hid->descriptor, len);
		break;
	}
	case HIDRAW_GET_INFO: {
		// The casts keep the 16 bits and change only how they read: 0xc000 goes out as -16384.
		struct hidraw_info_record info = {hid->bus, static_cast<s16>(hid->vendor), static_cast<s16>(hid->product)};
		rc = copy_to(user_out<struct hidraw_info_record>(reinterpret_cast<struct hidraw_info_record *>(arg)),
			     &info);
		break;
	}
	default:
		rc = -ENOTTY;
	}
	mutex_unlock(&dev->mutex);
	unlock_kernel();
	return rc;
}

const struct file_operations hidraw_ops = {
	.read = hidraw_read,
	.write = hidraw_write,
	.poll = hidraw_poll,
	.unlocked_ioctl = hidraw_ioctl,
	.open = hidraw_open,
	.release = hidraw_release,
};

// Queues one copy for the reader; a full queue or no memory drops it.
void queue_report(struct hidraw_reader *r, const u8 *bytes, u32 len)
{
	// Runs with list_lock held. When the ring is full the new report is the one lost and the older
	// ones stay.
	int next = (r->head + 1) % HIDRAW_BUFFER_SIZE;
	if (next == r->tail)
		return;
	// GFP_ATOMIC because the lock is held and this can be interrupt context. Each reader needs its
	// own copy, since each frees it at its own pace.
	auto *copy = static_cast<u8 *>(kmalloc(len ? len : 1, GFP_ATOMIC));
	if (!copy)
		return;
	memcpy(copy, bytes, len);
	r->queue[r->head] = {copy, static_cast<int>(len)};
	r->head = next;
	kill_fasync(&r->fasync, SIGIO, POLL_IN);
}

} // namespace

extern "C" void hidraw_report_event(struct hid_device *hid, const u8 *bytes, u32 size)
{
	struct hidraw *dev = hid->hidraw;
	if (!dev)
		return;
	{
		list_guard g(dev->list_lock);
		struct hidraw_reader *r;
		list_for_each_entry(r, &dev->readers, node)
			queue_report(r, bytes, size);
	}
	// One wake for all readers, after the lock is dropped, so a woken reader does not run straight
	// into it.
	wake_up_interruptible(&dev->wait);
}

extern "C" int hidraw_connect(struct hid_device *hid)
{
	if (!hidraw_ready)
		return -EINVAL;
	auto *dev = static_cast<struct hidraw *>(kzalloc(sizeof(struct hidraw), GFP_KERNEL));
	if (!dev)
		return -ENOMEM;
	init_waitqueue_head(&dev->wait);
	INIT_LIST_HEAD(&dev->readers);
	irq_spin_lock_init(&dev->list_lock);
	mutex_init(&dev->mutex);
	dev->hid = hid;
	dev->exist = 1;
	u32 minor;
	{
		minors_guard g(hidraw_minors_lock);
		// Takes the lowest free minor, so the number of a removed device is used again.
		for (minor = 0; minor < HIDRAW_MAX_DEVICES && hidraw_table[minor]; minor++) {
		}
		if (minor == HIDRAW_MAX_DEVICES) {
			g.unlock();
			kfree(dev);
			return -EINVAL;
		}
		dev->minor = minor;
		hidraw_table[minor] = dev;
	}
	// Called after the spinlock is released, since creating a device node can sleep.
	dev->node_device = device_create(hidraw_class, hid->parent, MKDEV(hidraw_major, minor), nullptr, "hidraw%d",
					 minor);
	if (IS_ERR(dev->node_device)) {
		int rc = PTR_ERR(dev->node_device);
		{
			minors_guard g(hidraw_minors_lock);
			hidraw_table[minor] = nullptr;
		}
		kfree(dev);
		return rc;
	}
	// Set last, so reports are passed on only once the node exists.
	hid->hidraw = dev;
	return 0;
}

extern "C" void hidraw_disconnect(struct hid_device *hid)
{
	struct hidraw *dev = hid->hidraw;
	if (!dev)
		return;
	int open;
	{
		mutex_guard m(dev->mutex);
		minors_guard g(hidraw_minors_lock);
		// Clearing the slot stops new opens, and clearing exist turns away later writes and
		// ioctls. The open count is read under the same lock, so this function and the last
		// release agree on which of them frees the record.
		dev->exist = 0;
		hidraw_table[dev->minor] = nullptr;
		open = dev->open;
		wake_up_interruptible(&dev->wait);
	}
	hid->hidraw = nullptr;
	device_destroy(hidraw_class, MKDEV(hidraw_major, dev->minor));
	if (open) {
		// Files are still open, so the open hook has not been balanced yet. It is closed here
		// while hid is still usable, and the last release will free the record.
		if (hid->close_hook)
			hid->close_hook(hid);
	} else {
		kfree(dev);
	}
}

extern "C" int hidraw_minor(struct hid_device *hid) { return hid->hidraw ? static_cast<int>(hid->hidraw->minor) : -1; }

static int __init hidraw_init(void)
{
	u32 devt;
	if (alloc_chrdev_region(&devt, 0, HIDRAW_MAX_DEVICES, "hidraw")) {
		printk(KERN_WARNING "hidraw: can't get major number\n");
		// Reports success although nothing was set up. hidraw_ready stays false, so each later
		// hidraw_connect returns -EINVAL.
		return 0;
	}
	hidraw_major = MAJOR(devt);
	hidraw_class = class_create(nullptr, "hidraw");
	if (IS_ERR(hidraw_class)) {
		int rc = PTR_ERR(hidraw_class);
		unregister_chrdev_region(devt, HIDRAW_MAX_DEVICES);
		return rc;
	}
	cdev_init(&hidraw_cdev, &hidraw_ops);
	// Each failure undoes the earlier steps in reverse order: the class first, then the number
	// region.
	if (int rc = cdev_add(&hidraw_cdev, devt, HIDRAW_MAX_DEVICES); rc) {
		class_destroy(hidraw_class);
		unregister_chrdev_region(devt, HIDRAW_MAX_DEVICES);
		return rc;
	}
	hidraw_ready = true;
	return 0;
}
// Before the USB HID driver's start-up, which connects devices to it.
subsys_initcall(hidraw_init);
