// Targets and logical units: allocation, the device state machine,
// references, lookups, removal and the queue-depth bookkeeping.
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "scsi_priv.h"

namespace {

// Manages what lies below a host: its targets, the devices on them and the references that decide
// when each may go. scsi_alloc_target finds or makes a target, scsi_alloc_sdev attaches a device
// to it, and the remove functions start a teardown whose freeing waits for the last reference. A
// device stays on the host's and target's lists until its release runs, so a list may still show
// deleted devices. host_lock guards the lists and user_count, scan_mutex serialises device
// removal, and list_lock guards the event list. Each device holds a reference on its target, and
// each target on its parent.
constexpr const char *device_state_names[] = {
	nullptr, "created", "running", "cancel", "deleted", "quiesce", "offline", "blocked",
};

bool device_transition_ok(enum scsi_device_state from, enum scsi_device_state to)
{
	switch (to) {
	case SDEV_CREATED:
		return false;
	case SDEV_RUNNING:
		return from == SDEV_CREATED || from == SDEV_QUIESCE || from == SDEV_OFFLINE || from == SDEV_BLOCK;
	// Open to a blocked, quiesced or offline device too, so each can be removed. SDEV_DEL is
	// missing, which is how a second removal is noticed.
	case SDEV_CANCEL:
		return from == SDEV_CREATED || from == SDEV_RUNNING || from == SDEV_QUIESCE || from == SDEV_OFFLINE ||
		       from == SDEV_BLOCK;
	// SDEV_CREATED may come here directly, which scsi_destroy_sdev needs. Quiesced and blocked
	// devices have to pass through SDEV_CANCEL.
	case SDEV_DEL:
		return from == SDEV_CREATED || from == SDEV_RUNNING || from == SDEV_CANCEL || from == SDEV_OFFLINE;
	case SDEV_QUIESCE:
		return from == SDEV_RUNNING || from == SDEV_OFFLINE;
	case SDEV_OFFLINE:
		return from == SDEV_CREATED || from == SDEV_RUNNING || from == SDEV_QUIESCE || from == SDEV_BLOCK;
	case SDEV_BLOCK:
		return from == SDEV_CREATED || from == SDEV_RUNNING;
	}
	return false;
}

// Indexed by the device type and padded to 17 characters, as are the fixed answers in
// scsi_device_type, so that columns line up.
constexpr const char *type_names[] = {
	"Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
	"WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
	"Medium Changer   ", "Communications   ", "ASC IT8          ", "ASC IT8          ",
	"RAID             ", "Enclosure        ", "Direct-Access-RBC", "Optical card     ",
	"Bridge controller", "Object storage   ", "Automation/Drive ",
};

void scsi_target_dev_release(struct device *dev)
{
	// Read before the target is freed; the reference on the parent is returned afterwards.
	struct device *parent = dev->parent;
	kfree(to_scsi_target(dev));
	put_device(parent);
}

// target_destroy runs under host_lock with interrupts off, so it must not sleep. The put comes
// after the lock is released, as it may free the target.
void scsi_target_destroy(struct scsi_target *starget)
{
	struct scsi_host *host = scsi_host_of(starget->dev.parent);
	{
		irqsave_guard g(*host->host_lock);
		if (host->hostt->target_destroy)
			host->hostt->target_destroy(starget);
		list_del_init(&starget->siblings);
	}
	put_device(&starget->dev);
}

void scsi_target_reap_usercontext(struct work_struct *work)
{
	struct scsi_target *starget = container_of(work, struct scsi_target, ew.work);
	// This path is for targets that have left STARGET_CREATED, so they are taken out of the device
	// tree before the target is destroyed.
	device_del(&starget->dev);
	scsi_target_destroy(starget);
}

void scsi_device_dev_release_usercontext(struct work_struct *work)
{
	struct scsi_device *sdev = container_of(work, struct scsi_device, ew.work);
	struct scsi_host *host = sdev->host;
	struct scsi_target *starget = sdev->target;
	struct device *parent = sdev->sdev_gendev.parent;
	{
		irqsave_guard g(*host->host_lock);
		// Keeps the target from being torn down while its device list shrinks. Say the count is 0
		// and this is the only device: it goes to 1, the list becomes empty, and
		// scsi_target_put_ref below brings it back to 0 and starts the teardown. With another
		// device still listed, the target stays.
		starget->user_count++;
		list_del(&sdev->siblings);
		list_del(&sdev->same_target_siblings);
		list_del_init(&sdev->starved_entry);
	}
	// Waits for a running scsi_evt_thread, which uses this record. After that the remaining events
	// can be freed without list_lock.
	cancel_work_sync(&sdev->event_work);
	while (!list_empty(&sdev->event_list)) {
		struct scsi_event *evt = list_entry(sdev->event_list.next, struct scsi_event, node);
		list_del(&evt->node);
		kfree(evt);
	}
	if (sdev->request_queue) {
		// Undoes the link made in scsi_alloc_sdev, so the queue no longer leads to memory that is
		// about to be freed.
		sdev->request_queue->driver_data = nullptr;
		scsi_release_device_queue(sdev->request_queue);
		sdev->request_queue = nullptr;
	}
	scsi_target_put_ref(starget);
	kfree(sdev->inquiry);
	kfree(sdev);
	// This is the reference on the target from scsi_alloc_sdev. It goes last, so the target's
	// memory stays valid during scsi_target_put_ref.
	if (parent)
		put_device(parent);
}

void scsi_device_dev_release(struct device *dev)
{
	struct scsi_device *sdev = to_scsi_device(dev);
	// The last put may come from a context that cannot sleep, while the teardown waits for work to
	// end. The work item is part of the device, so nothing has to be allocated here.
	execute_in_process_context(scsi_device_dev_release_usercontext, &sdev->ew);
}

void scsi_device_cls_release(struct device *dev)
{
	// The class device keeps the main device alive until it has gone itself.
	put_device(&container_of(dev, struct scsi_device, sdev_dev)->sdev_gendev);
}

void scsi_evt_thread(struct work_struct *work);

} // namespace

const struct device_type scsi_dev_type = {
	.name = "scsi_device",
	.release = scsi_device_dev_release,
};

const struct device_type scsi_target_type = {
	.name = "scsi_target",
	.release = scsi_target_dev_release,
};

extern "C" const char *scsi_device_state_name(enum scsi_device_state state)
{
	return state >= SDEV_CREATED && state <= SDEV_BLOCK ? device_state_names[state] : nullptr;
}

// Repeating the current state is a success without effect. A refused edge returns -EINVAL and
// keeps the old state; scsi_remove_device_locked relies on that.
extern "C" int scsi_device_set_state(struct scsi_device *sdev, enum scsi_device_state state)
{
	enum scsi_device_state old = sdev->state;
	if (old == state)
		return 0;
	if (!device_transition_ok(old, state)) {
		SCSI_LOG(SCSI_LOG_ERROR_SHIFT, 1,
			 sdev_printk(KERN_ERR, sdev, "Illegal state transition %s->%s\n", scsi_device_state_name(old),
				     scsi_device_state_name(state)));
		return -EINVAL;
	}
	sdev->state = state;
	return 0;
}

extern "C" const char *scsi_device_type(unsigned type)
{
	if (type == 0x1e)
		return "Well-known LUN   ";
	if (type == 0x1f)
		return "No Device        ";
	// The table covers types 0x00 to 0x12, so 0x13 to 0x1d end here. The test also keeps larger
	// values out of the array.
	if (type >= ARRAY_SIZE(type_names))
		return "Unknown          ";
	return type_names[type];
}

extern "C" int scsi_is_target_device(const struct device *dev) { return dev->type == &scsi_target_type; }
extern "C" int scsi_is_sdev_device(const struct device *dev) { return dev->type == &scsi_dev_type; }

// Returns the live target for this channel and id, or a new one. Either way the caller receives a
// device reference and one count in user_count, the latter to be returned through
// scsi_target_put_ref. The new object is built before the search because its allocation may sleep,
// which is not possible under host_lock.
extern "C" struct scsi_target *scsi_alloc_target(struct device *parent, unsigned channel, unsigned id)
{
	struct scsi_host *host = dev_to_shost(parent);
	size_t size = sizeof(struct scsi_target) + host->transport->target_size;
	auto *starget = static_cast<struct scsi_target *>(kzalloc(size, GFP_KERNEL));
	if (!starget) {
		printk(KERN_ERR "%s: allocation failure\n", "scsi_alloc_target");
		return nullptr;
	}
	device_initialize(&starget->dev);
	starget->user_count = 1;
	starget->dev.parent = get_device(parent);
	dev_set_name(&starget->dev, "target%d:%d:%d", host->host_no, channel, id);
	starget->dev.type = &scsi_target_type;
	starget->id = id;
	starget->channel = channel;
	INIT_LIST_HEAD(&starget->siblings);
	INIT_LIST_HEAD(&starget->devices);
	starget->state = STARGET_CREATED;
	starget->scsi_level = SCSI_2;
retry:
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	struct scsi_target *found = nullptr, *t;
	list_for_each_entry(t, &host->__targets, siblings) {
		if (t->id == id && t->channel == channel) {
			found = t;
			break;
		}
	}
	if (found) {
		get_device(&found->dev);
		found->user_count++;
		spin_unlock_irqrestore(host->host_lock, flags);
		if (found->state != STARGET_DEL) {
			// Ours was never linked, so its release only frees it and returns the reference on the
			// parent.
			put_device(&starget->dev);
			return found;
		}
		// Being torn down: wait until it has gone, then make ours.
		put_device(&found->dev);
		flush_scheduled_work();
		goto retry;
	}
	// Added under the same hold of the lock as the search, so two callers cannot both add the same
	// channel and id.
	list_add_tail(&starget->siblings, &host->__targets);
	spin_unlock_irqrestore(host->host_lock, flags);
	if (host->hostt->target_alloc) {
		// Called without host_lock, when the target can already be found on the host's list.
		int err = host->hostt->target_alloc(starget);
		if (err) {
			printk(KERN_ERR "%s %s: target allocation failed, error %d\n", dev_driver_string(&starget->dev),
			       dev_name(&starget->dev), err);
			scsi_target_destroy(starget);
			return nullptr;
		}
	}
	// A second reference, for the caller. The one from device_initialize is dropped by
	// scsi_target_destroy.
	get_device(&starget->dev);
	return starget;
}

extern "C" void scsi_target_put_ref(struct scsi_target *starget)
{
	struct scsi_host *host = scsi_host_of(starget->dev.parent);
	enum scsi_target_state state;
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	state = starget->state;
	// Both conditions are needed. If devices are still listed when the count reaches 0, the target
	// stays until the release of the last device comes through here again.
	if (--starget->user_count == 0 && list_empty(&starget->devices)) {
		BUG_ON(state == STARGET_DEL);
		// Marks the target so that scsi_alloc_target waits for it to go instead of reusing it.
		starget->state = STARGET_DEL;
		spin_unlock_irqrestore(host->host_lock, flags);
		// A target still in STARGET_CREATED skips device_del and is destroyed directly; any other
		// goes through process context.
		if (state == STARGET_CREATED)
			scsi_target_destroy(starget);
		else
			execute_in_process_context(scsi_target_reap_usercontext, &starget->ew);
		return;
	}
	spin_unlock_irqrestore(host->host_lock, flags);
}

// The device comes back in SDEV_CREATED, already on the lists but not yet added to the device
// tree. The transport's private bytes follow it in the same block.
extern "C" struct scsi_device *scsi_alloc_sdev(struct scsi_target *starget, unsigned lun, void *hostdata)
{
	struct scsi_host *host = dev_to_shost(starget->dev.parent);
	size_t size = sizeof(struct scsi_device) + host->transport->device_size;
	auto *sdev = static_cast<struct scsi_device *>(kzalloc(size, GFP_ATOMIC));
	if (!sdev)
		goto out;
	// Placeholder text, so that a reader of these fields does not meet null before real values are
	// stored.
	sdev->vendor = sdev->model = sdev->rev = "nullnullnullnull";
	sdev->host = host;
	sdev->id = starget->id;
	sdev->lun = lun;
	sdev->channel = starget->channel;
	sdev->state = SDEV_CREATED;
	INIT_LIST_HEAD(&sdev->siblings);
	INIT_LIST_HEAD(&sdev->same_target_siblings);
	INIT_LIST_HEAD(&sdev->cmd_list);
	INIT_LIST_HEAD(&sdev->starved_entry);
	INIT_LIST_HEAD(&sdev->event_list);
	spin_lock_init(&sdev->list_lock);
	INIT_WORK(&sdev->event_work, scsi_evt_thread);
	sdev->sdev_gendev.parent = get_device(&starget->dev);
	sdev->target = starget;
	sdev->hostdata = hostdata;
	sdev->max_device_blocked = 3;
	sdev->type = -1;
	sdev->slow_handshake = 1;
	sdev->request_queue = scsi_create_device_queue(sdev);
	if (!sdev->request_queue) {
		// The embedded device is not initialised yet, so its release cannot do the cleanup; the
		// target reference and the memory are returned by hand.
		put_device(&starget->dev);
		kfree(sdev);
		goto out;
	}
	sdev->request_queue->driver_data = sdev;
	scsi_adjust_queue_depth(sdev, 0, host->cmd_per_lun);
	scsi_sysfs_device_initialize(sdev);
	if (host->hostt->slave_alloc) {
		int ret = host->hostt->slave_alloc(sdev);
		if (ret) {
			// The device record goes with its last reference.
			put_device(&sdev->sdev_gendev);
			// -ENXIO returns quietly, while other errors also print the warning below.
			if (ret == -ENXIO)
				return nullptr;
			goto out;
		}
	}
	return sdev;
out:
	printk(KERN_ERR "%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
	       "scsi_alloc_sdev");
	return nullptr;
}

extern "C" void scsi_sysfs_device_initialize(struct scsi_device *sdev)
{
	struct scsi_host *host = sdev->host;
	struct scsi_target *starget = sdev->target;
	device_initialize(&sdev->sdev_gendev);
	sdev->sdev_gendev.bus = &scsi_bus_type;
	sdev->sdev_gendev.type = &scsi_dev_type;
	dev_set_name(&sdev->sdev_gendev, "%d:%d:%d:%d", host->host_no, sdev->channel, sdev->id, sdev->lun);
	device_initialize(&sdev->sdev_dev);
	sdev->sdev_dev.parent = &sdev->sdev_gendev;
	sdev->sdev_dev.cls = &sdev_class;
	sdev->sdev_dev.release = scsi_device_cls_release;
	dev_set_name(&sdev->sdev_dev, "%d:%d:%d:%d", host->host_no, sdev->channel, sdev->id, sdev->lun);
	sdev->scsi_level = starget->scsi_level;
	// Once the lock is released, lookups and list walks can find the device, so its names, parents
	// and level are set before this point.
	irqsave_guard g(*host->host_lock);
	list_add_tail(&sdev->same_target_siblings, &starget->devices);
	list_add_tail(&sdev->siblings, &host->__devices);
}

// The caller must hold scan_mutex, as scsi_remove_device and scsi_remove_host do. A device already
// in SDEV_DEL refuses SDEV_CANCEL, so a second call returns before it could drop references twice.
extern "C" void scsi_remove_device_locked(struct scsi_device *sdev)
{
	struct scsi_host *host = sdev->host;
	if (scsi_device_set_state(sdev, SDEV_CANCEL))
		return;
	bsg_unregister_queue(sdev->request_queue);
	device_unregister(&sdev->sdev_dev);
	device_del(&sdev->sdev_gendev);
	(void)scsi_device_set_state(sdev, SDEV_DEL);
	// The state is SDEV_DEL by now, so scsi_device_get turns new users away before the driver lets
	// go of its data.
	if (host->hostt->slave_destroy)
		host->hostt->slave_destroy(sdev);
	// Drops the initial reference. Other holders can still keep the record in memory and on the
	// lists.
	put_device(&sdev->sdev_gendev);
}

extern "C" void scsi_remove_device(struct scsi_device *sdev)
{
	struct scsi_host *host = sdev->host;
	mutex_lock(&host->scan_mutex);
	scsi_remove_device_locked(sdev);
	mutex_unlock(&host->scan_mutex);
}

// A device that was never registered.
extern "C" void scsi_destroy_sdev(struct scsi_device *sdev)
{
	(void)scsi_device_set_state(sdev, SDEV_DEL);
	if (sdev->host->hostt->slave_destroy)
		sdev->host->hostt->slave_destroy(sdev);
	// There was no device_add, so no device_del is needed; the release does the rest.
	put_device(&sdev->sdev_gendev);
}

extern "C" void scsi_remove_target(struct device *dev)
{
	if (!scsi_is_target_device(dev)) {
		struct device *child = nullptr;
		// Each child target removed restarts the walk.
		for (;;) {
			child = device_find_child(dev, nullptr, [](struct device *d, void *) {
				return scsi_is_target_device(d) && to_scsi_target(d)->state != STARGET_DEL ? 1 : 0;
			});
			if (!child)
				return;
			scsi_remove_target(child);
			put_device(child);
		}
	}
	struct scsi_target *starget = to_scsi_target(dev);
	struct scsi_host *host = scsi_host_of(dev->parent);
	unsigned long flags;
	spin_lock_irqsave(host->host_lock, flags);
	// Holds the target while its devices go, since the last of them could otherwise start its
	// teardown. scsi_target_put_ref at the end returns this count.
	starget->user_count++;
	for (;;) {
		struct scsi_device *victim = nullptr, *sdev;
		list_for_each_entry(sdev, &host->__devices, siblings) {
			if (sdev->channel == starget->channel && sdev->id == starget->id && sdev->state != SDEV_DEL) {
				victim = sdev;
				break;
			}
		}
		if (!victim)
			break;
		spin_unlock_irqrestore(host->host_lock, flags);
		scsi_remove_device(victim);
		spin_lock_irqsave(host->host_lock, flags);
	}
	spin_unlock_irqrestore(host->host_lock, flags);
	scsi_target_put_ref(starget);
}

// On 0 the caller holds a reference on the device and, if there is a driver module, one on it too.
// On failure it holds neither.
extern "C" int scsi_device_get(struct scsi_device *sdev)
{
	if (sdev->state == SDEV_DEL)
		return -ENXIO;
	if (!get_device(&sdev->sdev_gendev))
		return -ENXIO;
	struct module *m = sdev->host->hostt->module;
	if (m && !try_module_get(m)) {
		put_device(&sdev->sdev_gendev);
		return -ENXIO;
	}
	return 0;
}

extern "C" void scsi_device_put(struct scsi_device *sdev)
{
	// Read before the device is put, because sdev may be gone after that.
	struct module *m = sdev->host->hostt->module;
	if (m && module_refcount(m))
		module_put(m);
	put_device(&sdev->sdev_gendev);
}

// One step of a walk: takes a reference on the next usable device and drops the one on prev.
// Passing null starts at the head. A caller that stops early must put the device it holds.
extern "C" struct scsi_device *__scsi_iterate_devices(struct scsi_host *host, struct scsi_device *prev)
{
	struct list_head *list = prev ? &prev->siblings : &host->__devices;
	struct scsi_device *next = nullptr;
	{
		irqsave_guard g(*host->host_lock);
		while (list->next != &host->__devices) {
			struct scsi_device *sdev = list_entry(list->next, struct scsi_device, siblings);
			// Zero means success here. A device that is being deleted is skipped, and the walk
			// goes on past it under the same lock.
			if (!scsi_device_get(sdev)) {
				next = sdev;
				break;
			}
			list = list->next;
		}
	}
	// Done only now, because prev marked the place in the list. It also has to wait for the lock
	// to be free, as the release of a device takes host_lock.
	if (prev)
		scsi_device_put(prev);
	return next;
}

// Walks the list without taking a lock or references, so the caller must keep it stable. fn must
// not free the device it is given, since the walk goes on from that entry.
extern "C" void __starget_for_each_device(struct scsi_target *starget, void *data,
					  void (*fn)(struct scsi_device *, void *))
{
	struct scsi_host *host = scsi_host_of(starget->dev.parent);
	struct scsi_device *sdev;
	list_for_each_entry(sdev, &host->__devices, siblings)
		if (sdev->channel == starget->channel && sdev->id == starget->id)
			fn(sdev, data);
}

extern "C" void starget_for_each_device(struct scsi_target *starget, void *data,
					void (*fn)(struct scsi_device *, void *))
{
	struct scsi_host *host = scsi_host_of(starget->dev.parent);
	struct scsi_device *sdev;
	shost_for_each_device(sdev, host)
		if (sdev->channel == starget->channel && sdev->id == starget->id)
			fn(sdev, data);
}

// No reference is taken, so the result is good only while the caller keeps the device from going
// away, for example by holding host_lock.
extern "C" struct scsi_device *__scsi_device_lookup_by_target(struct scsi_target *starget, unsigned lun)
{
	struct scsi_device *sdev;
	list_for_each_entry(sdev, &starget->devices, same_target_siblings)
		if (sdev->lun == lun)
			return sdev;
	return nullptr;
}

extern "C" struct scsi_device *scsi_device_lookup_by_target(struct scsi_target *starget, unsigned lun)
{
	struct scsi_host *host = scsi_host_of(starget->dev.parent);
	// Covers both the search and the reference, so the device cannot be unlinked between the two.
	irqsave_guard g(*host->host_lock);
	struct scsi_device *sdev = __scsi_device_lookup_by_target(starget, lun);
	if (sdev && scsi_device_get(sdev))
		sdev = nullptr;
	return sdev;
}

extern "C" struct scsi_device *__scsi_device_lookup(struct scsi_host *host, unsigned channel, unsigned id,
						   unsigned lun)
{
	struct scsi_device *sdev;
	list_for_each_entry(sdev, &host->__devices, siblings)
		if (sdev->channel == channel && sdev->id == id && sdev->lun == lun)
			return sdev;
	return nullptr;
}

// Returns the device with a reference to be dropped by scsi_device_put, or null if it is missing
// or scsi_device_get refuses it.
extern "C" struct scsi_device *scsi_device_lookup(struct scsi_host *host, unsigned channel, unsigned id,
						 unsigned lun)
{
	irqsave_guard g(*host->host_lock);
	struct scsi_device *sdev = __scsi_device_lookup(host, channel, id, lun);
	if (sdev && scsi_device_get(sdev))
		sdev = nullptr;
	return sdev;
}

extern "C" void scsi_adjust_queue_depth(struct scsi_device *sdev, int tagged, int tags)
{
	// A depth of zero or less is ignored and the old settings stay.
	if (tags <= 0)
		return;
	struct request_queue *q = sdev->request_queue;
	irqsave_guard g(*q->lock);
	// A tag map on the host is shared, so it is not resized for one device. If the device's own
	// map cannot be resized, depth and tag flags both keep their old values.
	if (!sdev->host->tag_map && blk_queue_tagged(q) && blk_queue_resize_tags(q, tags) != 0)
		return;
	sdev->queue_depth = tags;
	switch (tagged) {
	// Ordered tagging sets the simple flag as well, so simple_tags alone tells whether the device
	// is tagged.
	case MSG_ORDERED_TAG:
		sdev->ordered_tags = 1;
		sdev->simple_tags = 1;
		break;
	case MSG_SIMPLE_TAG:
		sdev->ordered_tags = 0;
		sdev->simple_tags = 1;
		break;
	default:
		sdev_printk(KERN_WARNING, sdev, "scsi_adjust_queue_depth, bad queue type, disabled\n");
		[[fallthrough]];
	case 0:
		sdev->ordered_tags = sdev->simple_tags = 0;
		break;
	}
}

// Lowers the depth only after the same value was reported in more than ten separate time slots:
// the first report sets the count to 1, and the eleventh passes the test. A different depth starts
// again at 1. The result is 0 for no change, -1 for untagged, otherwise the new depth.
extern "C" int scsi_track_queue_full(struct scsi_device *sdev, int depth)
{
	// Reports within the same 16 ticks count once: ticks 992 to 1007 all give 62. This keeps one
	// burst of rejected commands from filling the count.
	if ((jiffies >> 4) == sdev->last_queue_full_time)
		return 0;
	sdev->last_queue_full_time = jiffies >> 4;
	if (sdev->last_queue_full_depth != depth) {
		sdev->last_queue_full_count = 1;
		sdev->last_queue_full_depth = depth;
	} else {
		sdev->last_queue_full_count++;
	}
	if (sdev->last_queue_full_count <= 10)
		return 0;
	// A depth of 7 is too small to keep tagging and falls back to cmd_per_lun; 8 keeps the tag
	// type and becomes the new depth.
	if (sdev->last_queue_full_depth < 8) {
		scsi_adjust_queue_depth(sdev, 0, sdev->host->cmd_per_lun);
		return -1;
	}
	scsi_adjust_queue_depth(sdev, sdev->ordered_tags ? MSG_ORDERED_TAG : MSG_SIMPLE_TAG, depth);
	return depth;
}

// Events

extern "C" struct scsi_event *sdev_evt_alloc(int evt_type, gfp_t gfp)
{
	auto *evt = static_cast<struct scsi_event *>(kzalloc(sizeof(struct scsi_event), gfp));
	if (!evt)
		return nullptr;
	evt->evt_type = evt_type;
	INIT_LIST_HEAD(&evt->node);
	return evt;
}

// Takes over evt: scsi_evt_thread frees it after sending, or the device's release does if it was
// not sent. The caller must not touch it afterwards.
extern "C" void sdev_evt_send(struct scsi_device *sdev, struct scsi_event *evt)
{
	{
		unsigned long flags;
		spin_lock_irqsave(&sdev->list_lock, flags);
		list_add_tail(&evt->node, &sdev->event_list);
		spin_unlock_irqrestore(&sdev->list_lock, flags);
	}
	// Scheduled after the event is on the list, so the worker cannot run first and miss it.
	schedule_work(&sdev->event_work);
}

extern "C" void sdev_evt_send_simple(struct scsi_device *sdev, int evt_type, gfp_t gfp)
{
	struct scsi_event *evt = sdev_evt_alloc(evt_type, gfp);
	if (!evt) {
		// Without memory the event is lost; the log line is the only trace, as the caller gets no
		// result.
		sdev_printk(KERN_ERR, sdev, "event %d eaten due to OOM\n", evt_type);
		return;
	}
	sdev_evt_send(sdev, evt);
}

namespace {
void scsi_evt_thread(struct work_struct *work)
{
	struct scsi_device *sdev = container_of(work, struct scsi_device, event_work);
	// Goes round until the list is found empty, so events added while others were being sent are
	// not left behind.
	for (;;) {
		LIST_HEAD(events);
		{
			unsigned long flags;
			spin_lock_irqsave(&sdev->list_lock, flags);
			// Moves the whole list to a private one, so that the events are sent without holding
			// the spinlock.
			list_splice_init(&sdev->event_list, &events);
			spin_unlock_irqrestore(&sdev->list_lock, flags);
		}
		if (list_empty(&events))
			return;
		while (!list_empty(&events)) {
			struct scsi_event *evt = list_entry(events.next, struct scsi_event, node);
			list_del(&evt->node);
			char media[] = "SDEV_MEDIA_CHANGE=1";
			// Only a media change carries this variable; other types go out as a bare change
			// event.
			char *envp[] = {media, nullptr};
			(void)kobject_uevent_env(&sdev->sdev_gendev.kobj, KOBJ_CHANGE,
						 evt->evt_type == SDEV_EVT_MEDIA_CHANGE ? envp : nullptr);
			kfree(evt);
		}
	}
}
} // namespace
