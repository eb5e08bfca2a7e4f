// SCSI hosts: allocation from a driver's template, registration, the host
// state machine, references and teardown. Host numbers come from one
// counter and are never reused.
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/platform_device.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "scsi_priv.h"

namespace {

// Builds a host object from a driver's template, publishes it in the device tree and takes it down
// again. The path is scsi_host_alloc, scsi_add_host, scsi_remove_host and scsi_host_put; the
// memory goes when the last reference on shost_gendev is dropped and scsi_host_dev_release runs.
// Two device objects are embedded in each host, and once registered shost_dev holds a reference on
// shost_gendev. scsi_host_set_state accepts only the edges in host_transition_ok, and removal
// tries the plain state before its recovery twin, because error recovery may be under way.
constinit atomic_t scsi_host_next_hn = ATOMIC_INIT(0);
constinit struct scsi_transport_template blank_transport_template = {};

// Indexed directly by the state value, so the order must follow the enum; slot 0 is a filler
// because "created" sits at index 1.
constexpr const char *host_state_names[] = {
	nullptr, "created", "running", "cancel", "deleted", "recovery", "cancel/recovery", "deleted/recovery",
};

// Which states each state may be entered from.
bool host_transition_ok(enum scsi_host_state from, enum scsi_host_state to)
{
	switch (to) {
	case SHOST_CREATED:
		return false;
	case SHOST_RUNNING:
		return from == SHOST_CREATED || from == SHOST_RECOVERY;
	// SHOST_RECOVERY is not in this list: a host in recovery goes to SHOST_CANCEL_RECOVERY first
	// and gets here from there.
	case SHOST_CANCEL:
		return from == SHOST_CREATED || from == SHOST_RUNNING || from == SHOST_CANCEL_RECOVERY;
	case SHOST_DEL:
		return from == SHOST_CANCEL || from == SHOST_DEL_RECOVERY;
	case SHOST_RECOVERY:
		return from == SHOST_RUNNING;
	case SHOST_CANCEL_RECOVERY:
		return from == SHOST_CANCEL || from == SHOST_RECOVERY;
	case SHOST_DEL_RECOVERY:
		return from == SHOST_CANCEL_RECOVERY;
	}
	return false;
}

// The error handler thread works on this host, so it is stopped before anything is freed. The
// tests for null matter because a host may be released without having passed scsi_add_host.
void scsi_host_dev_release(struct device *dev)
{
	struct scsi_host *host = dev_to_shost(dev);
	struct device *parent = dev->parent;
	if (host->ehandler)
		kthread_stop(host->ehandler);
	if (host->work_q)
		destroy_workqueue(host->work_q);
	if (host->uspace_req_q) {
		// Reached through the queue, so it has to be freed before the queue is cleaned up.
		kfree(host->uspace_req_q->driver_data);
		blk_cleanup_queue(host->uspace_req_q);
	}
	scsi_destroy_command_freelist(host);
	if (host->tag_map)
		blk_free_tags(host->tag_map);
	kfree(host->transport_data);
	if (parent)
		put_device(parent);
	kfree(host);
}

// Gives back the reference scsi_add_host took on shost_gendev, so the host outlives its class
// device.
void scsi_host_cls_release(struct device *dev) { put_device(&class_to_shost(dev)->shost_gendev); }

} // namespace

const struct device_type scsi_host_type = {
	.name = "scsi_host",
	.release = scsi_host_dev_release,
};

extern "C" const char *scsi_host_state_name(enum scsi_host_state state)
{
	return state >= SHOST_CREATED && state <= SHOST_DEL_RECOVERY ? host_state_names[state] : nullptr;
}

// Asking for the current state returns 0 and changes nothing. A refused edge returns -EINVAL and
// leaves the old state in place.
extern "C" int scsi_host_set_state(struct scsi_host *host, enum scsi_host_state state)
{
	enum scsi_host_state old = host->state;
	if (old == state)
		return 0;
	if (!host_transition_ok(old, state)) {
		SCSI_LOG(SCSI_LOG_ERROR_SHIFT, 1,
			 shost_printk("", host, "Illegal host state transition%s->%s\n", scsi_host_state_name(old),
				      scsi_host_state_name(state)));
		return -EINVAL;
	}
	host->state = state;
	return 0;
}

extern "C" int scsi_is_host_device(const struct device *dev) { return dev->type == &scsi_host_type; }

// The host above a target or a device.
extern "C" struct scsi_host *scsi_host_of(struct device *dev)
{
	// Climbs the parent links, for example device, target, host. The result is null if the top is
	// reached without meeting a host.
	while (!scsi_is_host_device(dev)) {
		if (!dev->parent)
			return nullptr;
		dev = dev->parent;
	}
	return dev_to_shost(dev);
}

// The host and the driver's privsize bytes are one zeroed block, so they are freed together. The
// caller owns the initial reference and returns it with scsi_host_put.
extern "C" struct scsi_host *scsi_host_alloc(struct scsi_host_template *t, int privsize)
{
	gfp_t gfp = GFP_KERNEL;
	if (t->unchecked_isa_dma && privsize)
		gfp |= __GFP_DMA;
	auto *host = static_cast<struct scsi_host *>(kzalloc(sizeof(struct scsi_host) + privsize, gfp));
	if (!host)
		return nullptr;
	host->host_lock = &host->default_lock;
	irq_spin_lock_init(&host->default_lock);
	spin_lock_init(&host->free_list_lock);
	host->state = SHOST_CREATED;
	INIT_LIST_HEAD(&host->__devices);
	INIT_LIST_HEAD(&host->__targets);
	INIT_LIST_HEAD(&host->eh_cmd_q);
	INIT_LIST_HEAD(&host->starved_list);
	INIT_LIST_HEAD(&host->free_list);
	INIT_LIST_HEAD(&host->legacy_link);
	init_waitqueue_head(&host->host_wait);
	mutex_init(&host->scan_mutex);
	// atomic_inc_return yields the new value, so the first host gets 1 - 1 = 0.
	host->host_no = atomic_inc_return(&scsi_host_next_hn) - 1;
	host->dma_channel = 0xff;
	host->max_channel = 0;
	host->max_id = 8;
	host->max_lun = 8;
	host->transport = &blank_transport_template;
	host->max_cmd_len = 12;
	host->hostt = t;
	host->own_id = t->own_id;
	host->can_queue = t->can_queue;
	host->sg_tablesize = t->sg_tablesize;
	host->cmd_per_lun = t->cmd_per_lun;
	host->unchecked_isa_dma = t->unchecked_isa_dma;
	host->clustering = t->clustering;
	host->ordered_tag = t->ordered_tag;
	// Zero in the template means not set: max_sectors 0 becomes 1024 below, while 128 stays 128.
	host->active_mode = t->supported_mode ? t->supported_mode : 1;
	host->max_host_blocked = t->max_host_blocked ? t->max_host_blocked : 7;
	host->max_sectors = t->max_sectors ? t->max_sectors : 1024;
	host->dma_boundary = t->dma_boundary ? t->dma_boundary : 0xffffffff;

	device_initialize(&host->shost_gendev);
	dev_set_name(&host->shost_gendev, "host%d", host->host_no);
	host->shost_gendev.type = &scsi_host_type;
	device_initialize(&host->shost_dev);
	host->shost_dev.parent = &host->shost_gendev;
	host->shost_dev.cls = &shost_class;
	dev_set_name(&host->shost_dev, "host%d", host->host_no);
	host->shost_dev.groups = scsi_shost_groups;
	host->shost_dev.release = scsi_host_cls_release;

	// Started after the fields above are set, since the thread is handed the host at once.
	host->ehandler = kthread_run(scsi_error_handler, host, "scsi_eh_%d", host->host_no);
	if (IS_ERR(host->ehandler)) {
		printk(KERN_WARNING "scsi%d: error handler thread failed to spawn, error = %ld\n", host->host_no,
		       PTR_ERR(host->ehandler));
		kfree(host);
		return nullptr;
	}
	scsi_proc_hostdir_add(t);
	return host;
}

// A failing step jumps to the label that undoes the earlier steps in reverse order. The host
// itself is not freed on failure.
extern "C" int scsi_add_host(struct scsi_host *host, struct device *parent)
{
	struct scsi_host_template *t = host->hostt;
	printk(KERN_INFO "scsi%d : %s\n", host->host_no, t->info ? t->info(host) : t->name);
	if (!host->can_queue) {
		printk(KERN_ERR "%s: can_queue = 0 no longer supported\n", t->name);
		return -EINVAL;
	}
	int err = scsi_setup_command_freelist(host);
	if (err)
		return err;
	if (!host->shost_gendev.parent)
		host->shost_gendev.parent = parent ? parent : &platform_bus;
	err = device_add(&host->shost_gendev);
	if (err)
		goto out_freelist;
	(void)scsi_host_set_state(host, SHOST_RUNNING);
	get_device(host->shost_gendev.parent);
	err = device_add(&host->shost_dev);
	if (err)
		goto out_del_gendev;
	// Paired with the put in scsi_host_cls_release.
	get_device(&host->shost_gendev);
	if (host->transport->host_size) {
		host->transport_data = kzalloc(host->transport->host_size, GFP_KERNEL);
		if (!host->transport_data) {
			err = -ENOMEM;
			goto out_del_dev;
		}
	}
	if (host->transport->create_work_queue) {
		snprintf(host->work_q_name, sizeof(host->work_q_name), "scsi_wq_%d", host->host_no);
		host->work_q = create_singlethread_workqueue(host->work_q_name);
		if (!host->work_q) {
			err = -EINVAL;
			goto out_free_shost_data;
		}
	}
	err = scsi_sysfs_add_host(host);
	if (err)
		goto out_destroy_wq;
	scsi_proc_host_add(host);
	return 0;

out_destroy_wq:
	if (host->work_q) {
		destroy_workqueue(host->work_q);
		// Cleared so that scsi_host_dev_release does not destroy the queue again; transport_data
		// is cleared below for the same reason.
		host->work_q = nullptr;
	}
out_free_shost_data:
	kfree(host->transport_data);
	host->transport_data = nullptr;
out_del_dev:
	device_del(&host->shost_dev);
	// device_del does not run scsi_host_cls_release, so the reference is returned by hand.
	put_device(&host->shost_gendev);
out_del_gendev:
	device_del(&host->shost_gendev);
out_freelist:
	scsi_destroy_command_freelist(host);
	return err;
}

extern "C" void scsi_remove_host(struct scsi_host *host)
{
	mutex_lock(&host->scan_mutex);
	{
		irqsave_guard g(*host->host_lock);
		// A running host moves to SHOST_CANCEL. From SHOST_RECOVERY that is refused and the second
		// call moves it to SHOST_CANCEL_RECOVERY. Both fail for a deleted host, which has nothing
		// left to remove.
		if (scsi_host_set_state(host, SHOST_CANCEL) && scsi_host_set_state(host, SHOST_CANCEL_RECOVERY)) {
			g.unlock();
			mutex_unlock(&host->scan_mutex);
			return;
		}
	}
	for (;;) {
		struct scsi_device *victim = nullptr;
		unsigned long flags;
		// The search needs host_lock, but removal can sleep, so the lock is dropped and the search
		// starts over. It ends because a removed device is left in SDEV_DEL, which the search
		// skips.
		spin_lock_irqsave(host->host_lock, flags);
		struct scsi_device *sdev;
		list_for_each_entry(sdev, &host->__devices, siblings) {
			if (sdev->state != SDEV_DEL) {
				victim = sdev;
				break;
			}
		}
		spin_unlock_irqrestore(host->host_lock, flags);
		if (!victim)
			break;
		scsi_remove_device_locked(victim);
	}
	mutex_unlock(&host->scan_mutex);
	scsi_proc_host_rm(host);
	{
		irqsave_guard g(*host->host_lock);
		// From SHOST_CANCEL the first call succeeds; from SHOST_CANCEL_RECOVERY only
		// SHOST_DEL_RECOVERY is open.
		if (scsi_host_set_state(host, SHOST_DEL))
			BUG_ON(scsi_host_set_state(host, SHOST_DEL_RECOVERY));
	}
	device_unregister(&host->shost_dev);
	// Only deleted, not put: the reference from scsi_host_alloc stays until scsi_host_put.
	device_del(&host->shost_gendev);
	scsi_proc_hostdir_rm(host->hostt);
}

extern "C" struct scsi_host *scsi_host_get(struct scsi_host *host)
{
	if (host->state == SHOST_DEL || !get_device(&host->shost_gendev))
		return nullptr;
	return host;
}

extern "C" void scsi_host_put(struct scsi_host *host) { put_device(&host->shost_gendev); }

namespace {
int host_no_match(struct device *dev, void *data)
{
	return class_to_shost(dev)->host_no == *static_cast<unsigned short *>(data);
}
} // namespace

// An unknown number gives ERR_PTR(-ENXIO), while a host that scsi_host_get refuses gives null. On
// success the caller must call scsi_host_put.
extern "C" struct scsi_host *scsi_host_lookup(unsigned short host_no)
{
	struct device *cdev = class_find_device(&shost_class, nullptr, &host_no, host_no_match);
	if (!cdev)
		return static_cast<struct scsi_host *>(ERR_PTR(-ENXIO));
	struct scsi_host *host = scsi_host_get(class_to_shost(cdev));
	// The search returned a reference on the class device; it is dropped only once the host has
	// been tried for its own.
	put_device(cdev);
	return host;
}

extern "C" struct scsi_host *scsi_register(struct scsi_host_template *t, int privsize)
{
	if (!t->detect) {
		printk(KERN_WARNING "scsi_register() called on new-style template for driver %s\n", t->name);
		dump_stack();
	}
	struct scsi_host *host = scsi_host_alloc(t, privsize);
	if (host) {
		// A zeroed list head is set up at the first registration. Doing it again would lose the
		// hosts already linked.
		if (!t->legacy_hosts.next)
			INIT_LIST_HEAD(&t->legacy_hosts);
		list_add_tail(&host->legacy_link, &t->legacy_hosts);
	}
	return host;
}

extern "C" void scsi_unregister(struct scsi_host *host)
{
	// Unlinked first, because the put may free the host.
	list_del(&host->legacy_link);
	scsi_host_put(host);
}

extern "C" int scsi_queue_work(struct scsi_host *host, struct work_struct *work)
{
	if (!host->work_q) {
		printk(KERN_ERR "ERROR: Scsi host '%s' attempted to queue scsi-work, when no workqueue created.\n",
		       host->hostt->name);
		dump_stack();
		return -EINVAL;
	}
	return queue_work(host->work_q, work);
}

extern "C" void scsi_flush_work(struct scsi_host *host)
{
	if (!host->work_q) {
		printk(KERN_ERR "ERROR: Scsi host '%s' attempted to flush scsi-work, when no workqueue created.\n",
		       host->hostt->name);
		dump_stack();
		return;
	}
	flush_workqueue(host->work_q);
}
