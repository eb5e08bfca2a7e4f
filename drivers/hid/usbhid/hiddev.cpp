// hiddev: usage-level events and the parsed report structure of a HID
// interface on major 180. Records are queued in interrupt context under
// each device's list lock; a per-device mutex, held by detach and across
// every ioctl's test and use of the device, keeps them off a device that
// is going away. A file outlives its device: the record stays until the
// last release.
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/hid_reader.h>
#include <quarn/hiddev.h>
#include <quarn/input.h>
#include <quarn/mutex.h>
#include <quarn/poll.h>
#include <quarn/sched.h>
#include <quarn/signal_types.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/usb.h>
#include <quarn/user_ptr.h>
#include "usbhid.h"

// Gives user space one character device per HID interface that carries something other than plain
// input collections. The HID core calls in with field values and finished reports; these are
// copied into a ring per open file, from which the read call drains them in a short or a long
// record format chosen by that file's flags. The ioctl side bypasses the rings and works directly
// on the parsed reports, fields and collections of the device. Attach fills a minor-indexed table
// through which open finds the device, and detach empties the slot before it marks the device
// gone. Locks nest in the order table mutex, existancelock, list_lock.
#define HIDDEV_BUFFER_SIZE 64

struct hiddev {
	// Cleared once, by hiddev_detach under existancelock. The hid pointer below is used only while
	// this is set.
	int exist;
	// A count of open files, not a flag. Going from 0 to 1 opens the USB side; returning to 0
	// closes it, or frees this record if the device has already gone.
	int open;
	wait_queue_head_t wait;
	struct hid_device *hid;
	struct usb_interface *intf;
	struct list_head readers;
	// Guards the readers list and the ring positions. It is an interrupt-saving spinlock because
	// hiddev_queue_event runs in interrupt context, so nothing under it may sleep.
	irq_spinlock_t list_lock;
	// Guards exist and open. It is a sleeping lock, so ioctls may wait for USB transfers while
	// holding it, and detach waits for them in turn.
	struct mutex existancelock;
};

// State of one open file. The ring, format flags and async list are private to it, so a slow
// reader loses its own records without affecting other files on the same device.
struct hiddev_reader {
	struct hiddev_usage_record queue[HIDDEV_BUFFER_SIZE];
	int head, tail; // head moves under the owner's list_lock
	// Starts as 0, which selects the short event format and leaves out whole-report records;
	// flags_ioctl changes it.
	u32 flags;
	struct fasync_struct *fasync;
	struct hiddev *owner;
	struct list_head node;
};

namespace {

struct hiddev *hiddev_table[HIDDEV_MINORS];
DEFINE_MUTEX(hiddev_table_mutex);

using list_guard = spin_lock_guard<irq_mode::save>;

// Placed in field_index to mark a record that stands for a finished report rather than for one
// value. Such a record has no usage or value of its own.
constexpr u32 whole_report = 0xffffffffu;

// Application usages that do not by themselves earn a hiddev node; wants_hiddev looks for an
// application collection outside this set.
bool is_input_application(u32 usage)
{
	return (usage >= 0x00010000 && usage <= 0x00010008) || usage == 0x00010080 || usage == 0x000c0001 ||
	       usage == 0x000d0002;
}

// User space numbers report types from 1 while the core numbers them from 0, so core type 0
// becomes 1. Lookups such as hiddev_find_report subtract the 1 again to index report_tables. A
// type out of range becomes 0, which those lookups reject.
u32 record_type(u32 type) { return type < HID_REPORT_TYPES ? type + 1 : 0; }

void hiddev_queue_event(struct hid_device *hid, const struct hiddev_usage_record *rec)
{
	struct hiddev *dev = hid->hiddev;
	if (!dev)
		return;
	{
		list_guard g(dev->list_lock);
		struct hiddev_reader *r;
		list_for_each_entry(r, &dev->readers, node) {
			// Filtering here, before the ring, keeps markers from using up slots of a reader that
			// did not ask for them.
			if (rec->field_index == whole_report && !(r->flags & HIDDEV_FLAG_REPORT))
				continue;
			// One slot stays unused so that a full ring differs from an empty one. With tail at 0,
			// a record arriving at head 62 is stored and head becomes 63; the following one
			// computes next as 0, equals tail and is dropped.
			int next = (r->head + 1) % HIDDEV_BUFFER_SIZE;
			if (next == r->tail)
				continue; // full: the new record is dropped, the 63 unread kept
			r->queue[r->head] = *rec;
			r->head = next;
			kill_fasync(&r->fasync, SIGIO, POLL_IN);
		}
	}
	wake_up_interruptible(&dev->wait);
}

} // namespace

// The usage pointer must point into field->usages, since the usage index is found by pointer
// subtraction: the address of usages[3] gives index 3.
extern "C" void hiddev_hid_event(struct hid_device *hid, struct hid_field *field, struct hid_usage_entry *usage,
				 s32 value)
{
	struct hiddev_usage_record rec = {record_type(field->report_type), field->report->id, field->index,
					  static_cast<u32>(usage - field->usages), usage->usage, value};
	hiddev_queue_event(hid, &rec);
}

// Queues a marker behind the values of the report, letting a reader that set HIDDEV_FLAG_REPORT
// see where one report ends and the next begins.
extern "C" void hiddev_report_done(struct hid_device *hid, struct hid_report *report)
{
	struct hiddev_usage_record rec = {record_type(report->type), report->id, whole_report, 0, 0, 0};
	hiddev_queue_event(hid, &rec);
}

namespace {

int wait_for_record(struct file *file, struct hiddev_reader *r)
{
	// The callback simply runs the sleep it is given, as hiddev_read holds no lock at this point
	// that would need dropping around it.
	return hid_reader_wait(file, r, [](auto sleep) { return sleep(); });
}

ssize_t hiddev_read(struct file *file, char *buffer, size_t count, loff_t *)
{
	auto *r = static_cast<struct hiddev_reader *>(file->private_data);
	size_t size = (r->flags & HIDDEV_FLAG_UREF) ? sizeof(struct hiddev_usage_record)
						      : sizeof(struct hiddev_event_record);
	// Records are never split, so a buffer too small for one yields 0 at once instead of sleeping.
	if (count < size)
		return 0;
	size_t done = 0;
	// A pass can consume records without producing output, when they are markers the current
	// format cannot show. Looping on done keeps that from being returned as 0, which a caller
	// would take for end of file.
	while (done == 0) {
		if (int rc = wait_for_record(file, r); rc)
			return rc;
		while (!hid_reader_empty(r) && done + size <= count) {
			const struct hiddev_usage_record *rec = &r->queue[r->tail];
			if (!(r->flags & HIDDEV_FLAG_UREF)) {
				if (rec->field_index != whole_report) {
					struct hiddev_event_record ev = {rec->usage_code, rec->value};
					if (copy_to_user(buffer + done, &ev, sizeof(ev)))
						return -EFAULT;
					done += sizeof(ev);
				}
			} else if (rec->field_index != whole_report || (r->flags & HIDDEV_FLAG_REPORT)) {
				if (copy_to_user(buffer + done, rec, sizeof(*rec)))
					return -EFAULT;
				done += sizeof(*rec);
			}
			// The tail moves after the copy, so a record whose copy failed stays queued. The lock
			// is needed because hiddev_queue_event compares tail when it tests for a full ring.
			list_guard g(r->owner->list_lock);
			r->tail = (r->tail + 1) % HIDDEV_BUFFER_SIZE;
		}
	}
	return static_cast<ssize_t>(done);
}

// Output does not go through write: a program stores values with HIDDEV_SET_USAGE or
// HIDDEV_SET_USAGES and sends them with HIDDEV_SET_REPORT.
ssize_t hiddev_write(struct file *, const char *, size_t, loff_t *) { return -EINVAL; }

unsigned int hiddev_poll(struct file *file, poll_table *wait)
{
	return hid_reader_poll(file, static_cast<struct hiddev_reader *>(file->private_data), wait);
}

int hiddev_fasync(int fd, struct file *file, int on)
{
	auto *r = static_cast<struct hiddev_reader *>(file->private_data);
	return fasync_helper(fd, file, on, &r->fasync);
}

int hiddev_open(struct inode *inode, struct file *file)
{
	// The subtraction is unsigned, so a minor below the base wraps to a huge number and the single
	// comparison rejects both ends of the range.
	unsigned int slot = MINOR(inode->i_rdev) - HIDDEV_MINOR_BASE;
	if (slot >= HIDDEV_MINORS)
		return -ENODEV;
	// Held until return. Detach must take this mutex to clear the slot, so a device found here
	// cannot be freed before this open has been counted in dev->open.
	mutex_guard t(hiddev_table_mutex);
	struct hiddev *dev = hiddev_table[slot];
	if (!dev)
		return -ENODEV;
	// Zeroed memory is already a valid reader: head and tail are equal, flags are 0 and the async
	// list is empty.
	auto *r = static_cast<struct hiddev_reader *>(kzalloc(sizeof(struct hiddev_reader), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	mutex_guard m(dev->existancelock);
	r->owner = dev;
	{
		list_guard g(dev->list_lock);
		list_add_tail(&r->node, &dev->readers);
	}
	file->private_data = r;
	if (dev->open++ == 0 && dev->exist)
		(void)usbhid_open_device(dev->hid);
	return 0;
}

int hiddev_release(struct inode *, struct file *file)
{
	auto *r = static_cast<struct hiddev_reader *>(file->private_data);
	struct hiddev *dev = r->owner;
	(void)hiddev_fasync(-1, file, 0);
	// The decision is made under the mutex but the freeing waits until the guard has gone out of
	// scope, because the guard still has to unlock a mutex that lives inside dev.
	bool free_dev = false;
	{
		mutex_guard m(dev->existancelock);
		{
			list_guard g(dev->list_lock);
			// Once off the list, the reader can no longer be reached by hiddev_queue_event, which
			// is what allows the kfree of r below.
			list_del(&r->node);
		}
		// The last file closes the USB side only if the device still exists. Otherwise
		// hiddev_detach has done that already, and freeing the record is left to this call.
		if (--dev->open == 0) {
			if (dev->exist)
				usbhid_close_device(dev->hid);
			else
				free_dev = true;
		}
	}
	if (free_dev)
		kfree(dev);
	kfree(r);
	return 0;
}

// The report a record names (its id written back for the walking flags).
struct hid_report *hiddev_find_report(struct hid_device *hid, struct hiddev_report_record *rinfo)
{
	if (rinfo->report_type < HIDDEV_REPORT_TYPE_INPUT || rinfo->report_type > HIDDEV_REPORT_TYPE_FEATURE)
		return nullptr;
	struct hid_report_table *table = &hid->report_tables[rinfo->report_type - 1];
	u32 flags = rinfo->report_id & HIDDEV_REPORT_ID_FLAGS;
	u32 id = rinfo->report_id & HIDDEV_REPORT_ID_MASK;
	struct hid_report *report;
	// The flags allow a walk without knowing the ids. For a type with reports 1 and 3, FIRST finds
	// 1, NEXT with id 1 finds 3, and NEXT with id 3 returns null, which callers turn into -EINVAL.
	// Other flag combinations also give null.
	switch (flags) {
	case 0:
		return table->by_id[id];
	case HIDDEV_REPORT_ID_FIRST:
		if (list_empty(&table->report_list))
			return nullptr;
		report = list_first_entry(&table->report_list, struct hid_report, link);
		rinfo->report_id = report->id;
		return report;
	case HIDDEV_REPORT_ID_NEXT:
		report = table->by_id[id];
		// The list is circular, so a link that points back to the list head means this was the
		// last report.
		if (!report || report->link.next == &table->report_list)
			return nullptr;
		report = list_entry(report->link.next, struct hid_report, link);
		rinfo->report_id = report->id;
		return report;
	}
	return nullptr;
}

// The first slot of the type whose usage is the code: its place in uref.
struct hid_field *find_by_usage(struct hid_device *hid, struct hiddev_usage_record *uref)
{
	if (uref->report_type < HIDDEV_REPORT_TYPE_INPUT || uref->report_type > HIDDEV_REPORT_TYPE_FEATURE)
		return nullptr;
	struct hid_report *report;
	list_for_each_entry(report, &hid->report_tables[uref->report_type - 1].report_list, link) {
		for (u32 i = 0; i < report->field_count; i++) {
			struct hid_field *f = report->fields[i];
			for (u32 j = 0; j < f->usage_count; j++) {
				// If several slots carry the same usage, the first in list order wins; later ones
				// can be reached only by giving report, field and index explicitly.
				if (f->usages[j].usage == uref->usage_code) {
					uref->report_id = report->id;
					uref->field_index = i;
					uref->usage_index = j;
					return f;
				}
			}
		}
	}
	return nullptr;
}

long usage_code_ioctl(struct hid_device *hid, struct hiddev_usage_record *uref, void *arg)
{
	// A scratch report record, built so that hiddev_find_report can do the type and id checks; its
	// num_fields is not used here.
	struct hiddev_report_record rinfo = {uref->report_type, uref->report_id, 0};
	struct hid_report *report = hiddev_find_report(hid, &rinfo);
	if (!report || uref->field_index >= report->field_count)
		return -EINVAL;
	struct hid_field *field = report->fields[uref->field_index];
	if (uref->usage_index >= field->usage_count)
		return -EINVAL;
	uref->usage_code = field->usages[uref->usage_index].usage;
	return copy_to_user(arg, uref, sizeof(*uref)) ? -EFAULT : 0;
}

// The field a usage command addresses, with its indexes checked; null and
// -EINVAL when there is none.
struct hid_field *usage_field(struct hid_device *hid, unsigned int cmd, struct hiddev_usage_multi_record *multi)
{
	struct hiddev_usage_record *uref = &multi->uref;
	struct hid_field *field;
	// With an unknown id the caller supplies just type and usage code, and find_by_usage fills in
	// the id and both indexes. Otherwise the caller's own indexes are used and must be checked.
	if (uref->report_id == HIDDEV_REPORT_ID_UNKNOWN) {
		field = find_by_usage(hid, uref);
		if (!field)
			return nullptr;
	} else {
		struct hiddev_report_record rinfo = {uref->report_type, uref->report_id, 0};
		struct hid_report *report = hiddev_find_report(hid, &rinfo);
		if (!report || uref->field_index >= report->field_count)
			return nullptr;
		field = report->fields[uref->field_index];
	}
	// The collection index is read from usages[], so the limit is usage_count. The remaining
	// commands index values[], whose length is value_count, and the two counts can differ.
	if (cmd == HIDDEV_GET_COLLECTION_INDEX)
		return uref->usage_index < field->usage_count ? field : nullptr;
	if (uref->usage_index >= field->value_count)
		return nullptr;
	// After the index check: index + count could wrap.
	if ((cmd == HIDDEV_GET_USAGES || cmd == HIDDEV_SET_USAGES) &&
	    (multi->num_values > HIDDEV_MAX_USAGES || multi->num_values > field->value_count - uref->usage_index))
		return nullptr;
	return field;
}

// Relies on usage_field having checked the indexes for this same cmd; nothing is checked again
// here. Setting changes just the stored values, and HIDDEV_SET_REPORT is what queues the report to
// the device.
long usage_apply(unsigned int cmd, struct hid_field *field, struct hiddev_usage_multi_record *multi, void *arg)
{
	struct hiddev_usage_record *uref = &multi->uref;
	switch (cmd) {
	case HIDDEV_GET_USAGE:
		// The whole uref goes back, so a caller who searched by usage code also learns the id and
		// indexes that were found.
		uref->value = field->values[uref->usage_index];
		return copy_to_user(arg, uref, sizeof(*uref)) ? -EFAULT : 0;
	case HIDDEV_SET_USAGE:
		field->values[uref->usage_index] = uref->value;
		return 0;
	case HIDDEV_GET_COLLECTION_INDEX:
		return field->usages[uref->usage_index].collection_index;
	case HIDDEV_GET_USAGES:
		// With 8 values and usage_index 6, num_values can be at most 2, as enforced by
		// usage_field. Entries of multi->values past num_values return to the caller as they were
		// passed in.
		for (u32 i = 0; i < multi->num_values; i++)
			multi->values[i] = field->values[uref->usage_index + i];
		return copy_to_user(arg, multi, sizeof(*multi)) ? -EFAULT : 0;
	case HIDDEV_SET_USAGES:
		for (u32 i = 0; i < multi->num_values; i++)
			field->values[uref->usage_index + i] = multi->values[i];
		return 0;
	}
	return -EINVAL;
}

long hiddev_usage_ioctl(struct hid_device *hid, unsigned int cmd, void *arg)
{
	// Allocated rather than put on the stack because it contains the array of HIDDEV_MAX_USAGES
	// values.
	auto *multi = static_cast<struct hiddev_usage_multi_record *>(
		kzalloc(sizeof(struct hiddev_usage_multi_record), GFP_KERNEL));
	if (!multi)
		return -ENOMEM;
	long rc;
	lock_kernel();
	bool is_multi = cmd == HIDDEV_GET_USAGES || cmd == HIDDEV_SET_USAGES;
	// Single-value commands pass a bare usage record, so copying the full multi record for them
	// would read past the caller's structure.
	if (copy_from_user(multi, arg, is_multi ? sizeof(*multi) : sizeof(multi->uref))) {
		rc = -EFAULT;
	} else if (cmd == HIDDEV_GET_USAGE_CODE) {
		rc = usage_code_ioctl(hid, &multi->uref, arg);
	} else if (multi->uref.report_type == HIDDEV_REPORT_TYPE_INPUT && cmd != HIDDEV_GET_USAGE &&
		   cmd != HIDDEV_GET_USAGES) {
		rc = -EINVAL;
	} else {
		struct hid_field *field = usage_field(hid, cmd, multi);
		rc = field ? usage_apply(cmd, field, multi, arg) : -EINVAL;
	}
	unlock_kernel();
	kfree(multi);
	return rc;
}

long report_ioctl(struct hid_device *hid, unsigned int cmd, void *arg)
{
	struct hiddev_report_record rinfo;
	if (copy_from_user(&rinfo, arg, sizeof(rinfo)))
		return -EFAULT;
	// Output reports cannot be fetched and input reports cannot be sent; feature reports go both
	// ways. HIDDEV_GET_REPORT_INFO is open to the three types.
	if ((cmd == HIDDEV_GET_REPORT && rinfo.report_type == HIDDEV_REPORT_TYPE_OUTPUT) ||
	    (cmd == HIDDEV_SET_REPORT && rinfo.report_type == HIDDEV_REPORT_TYPE_INPUT))
		return -EINVAL;
	struct hid_report *report = hiddev_find_report(hid, &rinfo);
	if (!report)
		return -EINVAL;
	if (cmd == HIDDEV_GET_REPORT_INFO) {
		rinfo.num_fields = report->field_count;
		return copy_to_user(arg, &rinfo, sizeof(rinfo)) ? -EFAULT : 0;
	}
	usbhid_queue_report(hid, report, cmd == HIDDEV_GET_REPORT ? 0x80 : 0x00);
	(void)usbhid_wait_queues(hid);
	return 0;
}

long field_info_ioctl(struct hid_device *hid, void *arg)
{
	struct hiddev_field_record finfo;
	if (copy_from_user(&finfo, arg, sizeof(finfo)))
		return -EFAULT;
	struct hiddev_report_record rinfo = {finfo.report_type, finfo.report_id, 0};
	struct hid_report *report = hiddev_find_report(hid, &rinfo);
	if (!report || finfo.field_index >= report->field_count)
		return -EINVAL;
	struct hid_field *f = report->fields[finfo.field_index];
	// The type and id come from rinfo, so a caller who used a walking flag gets the real id. The
	// third member is the highest value index, not a count: 8 values are reported as 7.
	finfo = {rinfo.report_type,  rinfo.report_id,	   f->value_count - 1,	f->usage_count,
		 f->flags,	     f->physical,	   f->logical,		f->application,
		 f->logical_minimum, f->logical_maximum,   f->physical_minimum, f->physical_maximum,
		 static_cast<u32>(f->unit_exponent), f->unit};
	return copy_to_user(arg, &finfo, sizeof(finfo)) ? -EFAULT : 0;
}

long devinfo_ioctl(struct hiddev *dev, void *arg)
{
	struct usb_device *udev = interface_to_usbdev(dev->intf);
	struct hiddev_devinfo_record dinfo = {};
	dinfo.bustype = BUS_USB;
	dinfo.busnum = static_cast<u32>(udev->bus->busnum);
	dinfo.devnum = static_cast<u32>(udev->devnum);
	dinfo.ifnum = dev->hid->transport->ifnum;
	// The 16-bit ids are stored as signed numbers, so those from 0x8000 up read as negative:
	// 0x8001 becomes -32767.
	dinfo.vendor = static_cast<s16>(udev->descriptor.idVendor);
	dinfo.product = static_cast<s16>(udev->descriptor.idProduct);
	dinfo.version = static_cast<s16>(udev->descriptor.bcdDevice);
	dinfo.num_applications = dev->hid->application_count;
	return copy_to_user(arg, &dinfo, sizeof(dinfo)) ? -EFAULT : 0;
}

long string_ioctl(struct hiddev *dev, void *arg)
{
	auto *rec = static_cast<struct hiddev_string_record *>(kzalloc(sizeof(struct hiddev_string_record), GFP_KERNEL));
	if (!rec)
		return -ENOMEM;
	long rc;
	// Only the index is read from the caller, and from the very start of the argument, so index
	// has to remain the first member of the record.
	if (copy_from_user(&rec->index, arg, sizeof(rec->index))) {
		rc = -EFAULT;
	} else {
		int len = usb_string(interface_to_usbdev(dev->intf), rec->index, rec->value, 256);
		// On success the length without the NUL is returned, while the copy takes one byte more to
		// include it.
		if (len < 0)
			rc = -EINVAL;
		else if (copy_to_user(static_cast<struct hiddev_string_record *>(arg)->value, rec->value, len + 1))
			rc = -EFAULT;
		else
			rc = len;
	}
	kfree(rec);
	return rc;
}

// The index counts application collections alone, not positions in collections[]. With
// application, physical, application in the array, index 1 gives the usage of the third entry.
// Compare collection_info_ioctl, which indexes the array directly.
long application_ioctl(struct hid_device *hid, unsigned long index)
{
	if (index >= hid->application_count)
		return -EINVAL;
	unsigned long n = 0;
	for (u32 i = 0; i < hid->collection_count; i++) {
		if (hid->collections[i].type != HID_COLLECTION_APPLICATION)
			continue;
		if (n++ == index)
			return hid->collections[i].usage;
	}
	return -EINVAL;
}

long collection_info_ioctl(struct hid_device *hid, void *arg)
{
	struct hiddev_collection_record cinfo;
	if (copy_from_user(&cinfo, arg, sizeof(cinfo)))
		return -EFAULT;
	if (cinfo.index >= hid->collection_count)
		return -EINVAL;
	const struct hid_collection_entry *c = &hid->collections[cinfo.index];
	cinfo.type = c->type;
	cinfo.usage = c->usage;
	cinfo.level = c->level;
	return copy_to_user(arg, &cinfo, sizeof(cinfo)) ? -EFAULT : 0;
}

long flags_ioctl(struct hiddev_reader *r, unsigned int cmd, void *arg)
{
	if (cmd == HIDDEV_GET_FLAGS)
		return copy_to_user(arg, &r->flags, sizeof(r->flags)) ? -EFAULT : 0;
	int flags;
	if (copy_from_user(&flags, arg, sizeof(flags)))
		return -EFAULT;
	// Unknown bits are refused. HIDDEV_FLAG_REPORT also requires HIDDEV_FLAG_UREF, because the
	// short event record has no field_index with which to show a marker.
	if ((flags & ~(HIDDEV_FLAG_UREF | HIDDEV_FLAG_REPORT)) ||
	    ((flags & HIDDEV_FLAG_REPORT) && !(flags & HIDDEV_FLAG_UREF)))
		return -EINVAL;
	r->flags = static_cast<u32>(flags);
	return 0;
}

// Copies a text with its NUL, at most the size the command encodes.
long text_ioctl(const char *text, unsigned int cmd, void *arg)
{
	// The 14 bits from bit 16 of the command hold the caller's buffer size. For the text "abc",
	// size 64 copies and returns 4 bytes, while size 2 copies 2 bytes with no NUL.
	unsigned long size = (cmd >> 16) & 0x3fff;
	unsigned long len = strlen(text) + 1;
	if (len > size)
		len = size;
	return copy_to_user(arg, text, len) ? -EFAULT : static_cast<long>(len);
}

// Called with existancelock held and exist set, which is what lets the handlers below use hid and
// the interface.
long attached_ioctl(struct hiddev_reader *r, unsigned int cmd, unsigned long arg)
{
	struct hiddev *dev = r->owner;
	struct hid_device *hid = dev->hid;
	void *p = reinterpret_cast<void *>(arg);
	switch (cmd) {
	case HIDDEV_GET_VERSION: {
		int version = HIDDEV_VERSION;
		return copy_to_user(p, &version, sizeof(version)) ? -EFAULT : 0;
	}
	case HIDDEV_GET_APPLICATION:
		// Here arg is the index itself, not a pointer.
		return application_ioctl(hid, arg);
	case HIDDEV_GET_DEVINFO:
		return devinfo_ioctl(dev, p);
	case HIDDEV_GET_STRING:
		return string_ioctl(dev, p);
	case HIDDEV_INIT_REPORTS:
		usbhid_fetch_initial_reports(hid);
		return 0;
	case HIDDEV_GET_REPORT:
	case HIDDEV_SET_REPORT:
	case HIDDEV_GET_REPORT_INFO:
		return report_ioctl(hid, cmd, p);
	case HIDDEV_GET_FIELD_INFO:
		return field_info_ioctl(hid, p);
	case HIDDEV_GET_USAGE:
	case HIDDEV_SET_USAGE:
	case HIDDEV_GET_USAGE_CODE:
	case HIDDEV_GET_COLLECTION_INDEX:
	case HIDDEV_GET_USAGES:
	case HIDDEV_SET_USAGES:
		return hiddev_usage_ioctl(hid, cmd, p);
	case HIDDEV_GET_FLAGS:
	case HIDDEV_SET_FLAGS:
		return flags_ioctl(r, cmd, p);
	case HIDDEV_GET_COLLECTION_INFO:
		return collection_info_ioctl(hid, p);
	}
	// The buffer size is part of these command numbers, so they cannot be case labels. The mask
	// clears the size bits and leaves the rest to compare with the size-0 form.
	if ((cmd & 0xc000ffffu) == HIDDEV_GET_NAME(0))
		return text_ioctl(hid->name, cmd, p);
	if ((cmd & 0xc000ffffu) == HIDDEV_GET_PHYS(0))
		return text_ioctl(hid->phys, cmd, p);
	return -EINVAL;
}

long hiddev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *r = static_cast<struct hiddev_reader *>(file->private_data);
	// Held for the whole command, so ioctls on one device run one at a time and a detach cannot
	// complete in the middle of one.
	mutex_guard m(r->owner->existancelock);
	if (!r->owner->exist)
		return -EIO;
	return attached_ioctl(r, cmd, arg);
}

long hiddev_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	// A 32-bit caller's argument is cut to 32 bits, so no stray upper bits reach the handlers as
	// part of a pointer.
	return hiddev_ioctl(file, cmd, static_cast<u32>(arg));
}

const struct file_operations hiddev_fops = {
	.read = hiddev_read,
	.write = hiddev_write,
	.poll = hiddev_poll,
	.unlocked_ioctl = hiddev_ioctl,
	.compat_ioctl = hiddev_compat_ioctl,
	.open = hiddev_open,
	.release = hiddev_release,
	.fasync = hiddev_fasync,
};

struct usb_class_driver hiddev_class = {
	.name = "hiddev%d",
	.fops = &hiddev_fops,
	.minor_base = HIDDEV_MINOR_BASE,
};

// One application collection outside the input set is enough, even if the device has input
// collections too; the quirk forces a node regardless.
bool wants_hiddev(struct hid_device *hid)
{
	if (hid->quirks & HIDQ_FORCE_HIDDEV)
		return true;
	for (u32 i = 0; i < hid->collection_count; i++)
		if (hid->collections[i].type == HID_COLLECTION_APPLICATION &&
		    !is_input_application(hid->collections[i].usage))
			return true;
	return false;
}

} // namespace

extern "C" int hiddev_attach(struct hid_device *hid)
{
	if (!wants_hiddev(hid))
		return -1;
	auto *dev = static_cast<struct hiddev *>(kzalloc(sizeof(struct hiddev), GFP_KERNEL));
	if (!dev)
		return -1;
	struct usb_interface *intf = hid->transport->interface;
	// From here the minor exists, but an open still gets -ENODEV until the table slot is filled at
	// the end.
	if (usb_register_dev(intf, &hiddev_class)) {
		printk(KERN_ERR "%s: Not able to get a minor for this device.\n", usbhid_source);
		kfree(dev);
		return -1;
	}
	// The core hands out minors past the table's 16 slots too.
	if (intf->minor < HIDDEV_MINOR_BASE || intf->minor >= HIDDEV_MINOR_BASE + HIDDEV_MINORS) {
		usb_deregister_dev(intf, &hiddev_class);
		printk(KERN_ERR "%s: Not able to get a minor for this device.\n", usbhid_source);
		kfree(dev);
		return -1;
	}
	init_waitqueue_head(&dev->wait);
	INIT_LIST_HEAD(&dev->readers);
	// Static, so the list locks of all hiddev devices share one lock class.
	static struct irq_lock_class list_lock_class;
	__irq_spin_lock_init(&dev->list_lock, "&hiddev->list_lock", &list_lock_class);
	mutex_init(&dev->existancelock);
	dev->hid = hid;
	dev->intf = intf;
	dev->exist = 1;
	hid->hiddev_minor = intf->minor;
	hid->hiddev = dev;
	mutex_guard t(hiddev_table_mutex);
	// Filled in last, since from this moment hiddev_open can find the record and uses its lists
	// and locks.
	hiddev_table[intf->minor - HIDDEV_MINOR_BASE] = dev;
	return 0;
}

extern "C" void hiddev_detach(struct hid_device *hid)
{
	// Null when hiddev_attach declined or failed, so calling detach for such a device does
	// nothing.
	struct hiddev *dev = hid->hiddev;
	if (!dev)
		return;
	{
		mutex_guard t(hiddev_table_mutex);
		// Clearing the slot first stops new opens, and taking the mutex waits for one in progress,
		// so the open count read below can no longer grow.
		hiddev_table[hid->hiddev_minor - HIDDEV_MINOR_BASE] = nullptr;
	}
	bool open;
	{
		mutex_guard m(dev->existancelock);
		dev->exist = 0;
		// Decides who frees the record: this function when no file is open, otherwise the last
		// hiddev_release.
		open = dev->open != 0;
		if (open) {
			usbhid_close_device(hid);
			// Wakes tasks sleeping on the queue, which would otherwise wait for records that no
			// longer come.
			wake_up_interruptible(&dev->wait);
		}
	}
	hid->hiddev = nullptr;
	usb_deregister_dev(dev->intf, &hiddev_class);
	if (!open)
		kfree(dev);
}

namespace {

// Registered so that the name is known; it binds nothing.
int hiddev_usbd_probe(struct usb_interface *, const struct usb_id_entry *) { return -ENODEV; }

constexpr struct usb_id_entry hiddev_usbd_ids[] = {{}};

constinit struct usb_driver hiddev_driver = {
	.name = "hiddev",
	.probe = hiddev_usbd_probe,
	.id_table = hiddev_usbd_ids,
};

} // namespace

extern "C" int hiddev_driver_register(void) { return usb_register_driver(&hiddev_driver, nullptr, "usbhid"); }

extern "C" void hiddev_driver_deregister(void) { usb_deregister(&hiddev_driver); }
