// The midlayer's outside faces: the bus "scsi", the classes "scsi_host"
// and "scsi_device" with their attributes, registering units with the
// driver model, the SCSI ioctls, the logging level, and the start-up of
// the whole midlayer.
#include <quarn/capability.h>
#include <quarn/ctype.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/uaccess.h>

#include "scsi_priv.h"

#undef MODULE_PARAM_PREFIX
// Defined before moduleparam.h is included so that the parameter below is named
// scsi_mod.scsi_logging_level on the boot command line, whatever this source file is called.
#define MODULE_PARAM_PREFIX "scsi_mod."
#include <quarn/moduleparam.h>

// One word with two ways to write it at run time: the module parameter below and the sysctl entry
// dev/scsi/logging_level in scsi_table. Both act on this same variable, so the last write wins.
unsigned int scsi_logging_level;
module_param_named(scsi_logging_level, scsi_logging_level, uint, 0644);

namespace {

// Decides only whether a device may be offered to a driver; nonzero means yes. The type test must
// come first, because to_scsi_device() does pointer arithmetic that is meaningful only for a
// device embedded in a scsi_device. Units flagged no_uld_attach, and those with a nonzero
// peripheral qualifier, stay registered but never get an upper driver through this bus.
int scsi_bus_match(struct device *dev, struct device_driver *drv)
{
	if (dev->type != &scsi_dev_type)
		return 0;
	struct scsi_device *sdev = to_scsi_device(dev);
	if (sdev->no_uld_attach)
		return 0;
	return sdev->peripheral_qualifier == 0;
}

int scsi_bus_uevent(struct device *dev, struct uevent_env *env)
{
	if (dev->type != &scsi_dev_type)
		return 0;
	// The string has the same form as the modalias attribute, so user space can pick a module from
	// either. Type 5 gives "scsi:t-0x05". Change both formats together.
	return add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", to_scsi_device(dev)->type);
}

// Needs no type test of its own: scsi_bus_match() accepts nothing but scsi_dev_type, so a device
// bound through this bus is a scsi_device.
int scsi_bus_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	struct scsi_device *sdev = to_scsi_device(dev);
	// The upper driver may have installed its own prep function. Putting the default back before
	// the driver's remove runs keeps the queue from calling into a driver that is going away.
	blk_queue_prep_rq(sdev->request_queue, scsi_default_prep);
	if (drv && drv->remove)
		drv->remove(dev);
	return 0;
}

int scsi_bus_suspend(struct device *dev, pm_message_t state)
{
	if (dev->type != &scsi_dev_type)
		return 0;
	// Quiesce first, so ordinary requests have stopped before the driver's suspend hook runs. If
	// quiescing fails, the hook is not called and the error goes back to the driver core.
	int err = scsi_device_quiesce(to_scsi_device(dev));
	if (err)
		return err;
	struct device_driver *drv = dev->driver;
	return drv && drv->suspend ? drv->suspend(dev, state) : 0;
}

int scsi_bus_resume(struct device *dev)
{
	if (dev->type != &scsi_dev_type)
		return 0;
	struct device_driver *drv = dev->driver;
	// Mirror image of suspend: the driver's hook runs while the unit is still quiesced, and only
	// then is normal traffic let through. The queue is resumed even when the hook fails; its error
	// is kept and returned afterwards.
	int err = drv && drv->resume ? drv->resume(dev) : 0;
	scsi_device_resume(to_scsi_device(dev));
	return err;
}

// Host attributes

struct scsi_host *shost_of(struct device *dev) { return class_to_shost(dev); }

// Generates a read-only attribute for one host field: the show function plus the dev_attr_ object
// that scsi_sysfs_shost_attrs refers to. The format must match the field's type. The limit of 20
// bytes is ample for these numbers: the largest 32-bit value takes ten digits, a newline and the
// terminator.
#define shost_show(field, fmt)                                                                  \
	ssize_t show_##field(struct device *dev, struct device_attribute *, char *buf)          \
	{                                                                                       \
		return snprintf(buf, 20, fmt, shost_of(dev)->field);                            \
	}                                                                                       \
	struct device_attribute dev_attr_##field = __ATTR(field, 0444, show_##field, nullptr)

shost_show(unique_id, "%u\n");
shost_show(host_busy, "%hu\n");
shost_show(cmd_per_lun, "%hd\n");
shost_show(can_queue, "%hd\n");
shost_show(sg_tablesize, "%hu\n");
shost_show(prot_capabilities, "%u\n");
shost_show(prot_guard_type, "%hd\n");

ssize_t show_unchecked_isa_dma(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%d\n", shost_of(dev)->unchecked_isa_dma);
}
struct device_attribute dev_attr_unchecked_isa_dma = __ATTR(unchecked_isa_dma, 0444, show_unchecked_isa_dma, nullptr);

ssize_t show_proc_name(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%s\n", shost_of(dev)->hostt->proc_name);
}
struct device_attribute dev_attr_proc_name = __ATTR(proc_name, 0444, show_proc_name, nullptr);

// "-" or a number with nothing after it.
int check_set(unsigned *val, const char *src)
{
	if (!strncmp(src, "-", 20)) {
		*val = SCAN_WILD_CARD;
		return 0;
	}
	char *last;
	*val = simple_strtoul(src, &last, 0);
	return *last ? -EINVAL : 0;
}

// Takes "channel id lun", each a number or "-". Writing "0 - -" scans every id and lun on channel
// 0.
ssize_t store_scan(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct scsi_host *host = shost_of(dev);
	char s1[15], s2[15], s3[15], junk;
	unsigned channel, id, lun;
	// The trailing %c detects surplus input: exactly three conversions means nothing but white
	// space followed the third field, so the newline from echo is harmless and a fourth word is an
	// error. Each %10s stores at most eleven bytes, within the 15-byte buffers.
	if (sscanf(buf, "%10s %10s %10s %c", s1, s2, s3, &junk) != 3)
		return -EINVAL;
	if (check_set(&channel, s1) || check_set(&id, s2) || check_set(&lun, s3))
		return -EINVAL;
	// A transport with its own user_scan takes over the request entirely; the generic scan is used
	// only when it has none.
	int res = host->transport->user_scan ? host->transport->user_scan(host, channel, id, lun)
					      : scsi_scan_host_selected(host, channel, id, lun, 1);
	return res ? res : (ssize_t)count;
}
struct device_attribute dev_attr_scan = __ATTR(scan, 0200, nullptr, store_scan);

ssize_t show_shost_state(struct device *dev, struct device_attribute *, char *buf)
{
	const char *name = scsi_host_state_name(shost_of(dev)->state);
	return name ? snprintf(buf, 20, "%s\n", name) : -EINVAL;
}

// Finds the state by comparing the text with each state name in turn. Whether the change is
// permitted is left to scsi_host_set_state(), and a refusal is reported as -EINVAL, just like an
// unknown name.
ssize_t store_shost_state(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	for (int s = SHOST_CREATED; s <= SHOST_DEL_RECOVERY; s++) {
		const char *name = scsi_host_state_name((enum scsi_host_state)s);
		size_t n = strlen(name);
		// The length test makes the match exact and requires the newline: a seven-letter name
		// matches only when count is 8. It also comes before the comparison, so buf[n] is within
		// the written data.
		if (count == n + 1 && !strncmp(name, buf, n) && buf[n] == '\n')
			return scsi_host_set_state(shost_of(dev), (enum scsi_host_state)s) ? -EINVAL : (ssize_t)count;
	}
	return -EINVAL;
}
struct device_attribute dev_attr_state = __ATTR(state, 0644, show_shost_state, store_shost_state);

// Treats mode as a bit mask, 1 for initiator and 2 for target. Mode 3 yields "Initiator, Target"
// and a newline, 18 characters, which still fits the 20-byte limit with its terminator. A longer
// name or a third mode would need a larger limit.
ssize_t show_mode_list(char *buf, unsigned mode)
{
	int len = 0;
	if (mode & 1)
		len += snprintf(buf + len, 20 - len, "%s", "Initiator");
	if (mode & 2)
		len += snprintf(buf + len, 20 - len, "%s%s", len ? ", " : "", "Target");
	len += snprintf(buf + len, 20 - len, "\n");
	return len;
}

ssize_t show_supported_mode(struct device *dev, struct device_attribute *, char *buf)
{
	unsigned mode = shost_of(dev)->hostt->supported_mode;
	// A template that leaves supported_mode at zero is shown as initiator only. The active mode
	// differs: there zero is reported as "unknown".
	return show_mode_list(buf, mode ? mode : 1);
}
struct device_attribute dev_attr_supported_mode = __ATTR(supported_mode, 0644, show_supported_mode, nullptr);

ssize_t show_active_mode(struct device *dev, struct device_attribute *, char *buf)
{
	unsigned mode = shost_of(dev)->active_mode;
	return mode ? show_mode_list(buf, mode) : snprintf(buf, 20, "unknown\n");
}
struct device_attribute dev_attr_active_mode = __ATTR(active_mode, 0644, show_active_mode, nullptr);

struct attribute *scsi_sysfs_shost_attrs[] = {
	&dev_attr_unique_id.attr,
	&dev_attr_host_busy.attr,
	&dev_attr_cmd_per_lun.attr,
	&dev_attr_can_queue.attr,
	&dev_attr_sg_tablesize.attr,
	&dev_attr_unchecked_isa_dma.attr,
	&dev_attr_proc_name.attr,
	&dev_attr_scan.attr,
	&dev_attr_state.attr,
	&dev_attr_supported_mode.attr,
	&dev_attr_active_mode.attr,
	&dev_attr_prot_capabilities.attr,
	&dev_attr_prot_guard_type.attr,
	nullptr,
};
// These attributes are common to every host and reach the driver model through scsi_shost_groups.
// Extra ones from a host template are added by scsi_sysfs_add_host().
const struct attribute_group scsi_shost_attr_group = {.attrs = scsi_sysfs_shost_attrs};

// Device attributes

struct scsi_device *sdev_of(struct device *dev) { return to_scsi_device(dev); }

// Like shost_show, but takes an expression, which may use the local variable sdev. The limit of 20
// is just enough for the widest counter format: "0x", sixteen hex digits, a newline and the
// terminator.
#define sdev_show(field, fmt, expr)                                                             \
	ssize_t sdev_show_##field(struct device *dev, struct device_attribute *, char *buf)     \
	{                                                                                       \
		struct scsi_device *sdev = sdev_of(dev);                                        \
		return snprintf(buf, 20, fmt, expr);                                            \
	}                                                                                       \
	struct device_attribute sdev_attr_##field = __ATTR(field, 0444, sdev_show_##field, nullptr)

sdev_show(device_blocked, "%d\n", sdev->device_blocked);
sdev_show(type, "%d\n", sdev->type);
sdev_show(scsi_level, "%d\n", sdev->scsi_level);
// INQUIRY text is fixed-width and need not end in a zero byte, so the precision in this format and
// the next two is what stops the read at the end of the field.
sdev_show(vendor, "%.8s\n", sdev->vendor);
sdev_show(model, "%.16s\n", sdev->model);
sdev_show(rev, "%.4s\n", sdev->rev);
// Tells readers how wide the three I/O counters are, so they can allow for wrap-around: a
// four-byte counter shows 32.
sdev_show(iocounterbits, "%d\n", (int)(sizeof(sdev->iorequest_cnt) * 8));
sdev_show(iorequest_cnt, "0x%llx\n", (unsigned long long)atomic_read(&sdev->iorequest_cnt));
sdev_show(iodone_cnt, "0x%llx\n", (unsigned long long)atomic_read(&sdev->iodone_cnt));
sdev_show(ioerr_cnt, "0x%llx\n", (unsigned long long)atomic_read(&sdev->ioerr_cnt));
sdev_show(modalias, "scsi:t-0x%02x\n", sdev->type);

ssize_t store_rescan(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	scsi_rescan_device(dev);
	return count;
}
struct device_attribute sdev_attr_rescan = __ATTR(rescan, 0200, nullptr, store_rescan);

void sdev_store_delete_callback(struct device *dev) { scsi_remove_device(to_scsi_device(dev)); }

// Removing the device also removes this attribute, and that removal waits for running store calls
// to finish. Calling scsi_remove_device() here would wait for itself, so it is handed to a
// callback that runs later. Success therefore means the removal was scheduled, not that it is
// complete.
ssize_t store_delete(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	int rc = device_schedule_callback_owner(dev, sdev_store_delete_callback, nullptr);
	return rc ? rc : (ssize_t)count;
}
struct device_attribute sdev_attr_delete = __ATTR(delete, 0200, nullptr, store_delete);

ssize_t show_state_field(struct device *dev, struct device_attribute *, char *buf)
{
	const char *name = scsi_device_state_name(sdev_of(dev)->state);
	return name ? snprintf(buf, 20, "%s\n", name) : -EINVAL;
}

ssize_t store_state_field(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	for (int s = SDEV_CREATED; s <= SDEV_BLOCK; s++) {
		const char *name = scsi_device_state_name((enum scsi_device_state)s);
		size_t n = strlen(name);
		if (count == n + 1 && !strncmp(name, buf, n) && buf[n] == '\n') {
			int err = scsi_device_set_state(sdev_of(dev), (enum scsi_device_state)s);
			if (err)
				return -EINVAL;
			// Requests may have piled up while the unit was in a state that held them back.
			// Nothing else here would restart them, so the queue is run as soon as the unit is set
			// running.
			if (s == SDEV_RUNNING)
				scsi_run_device_queue(sdev_of(dev)->request_queue);
			return count;
		}
	}
	return -EINVAL;
}
struct device_attribute sdev_attr_state = __ATTR(state, 0644, show_state_field, store_state_field);

// The field is kept in jiffies while the attribute speaks whole seconds, so the show function
// divides by HZ and the store function multiplies. A timeout that is not a multiple of HZ reads
// rounded down.
ssize_t sdev_show_timeout(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%d\n", sdev_of(dev)->timeout / HZ);
}

ssize_t sdev_store_timeout(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	int timeout;
	if (sscanf(buf, "%d", &timeout) != 1)
		return -EINVAL;
	sdev_of(dev)->timeout = timeout * HZ;
	return count;
}
struct device_attribute sdev_attr_timeout = __ATTR(timeout, 0644, sdev_show_timeout, sdev_store_timeout);

ssize_t show_evt_media_change(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%d\n", test_bit(SDEV_EVT_MEDIA_CHANGE, &sdev_of(dev)->supported_events) ? 1 : 0);
}

// Changes only whether the event is marked as supported; it raises no event. The atomic bit
// operations leave the other bits of supported_events alone.
ssize_t store_evt_media_change(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	int val = simple_strtoul(buf, nullptr, 0);
	if (val == 1)
		set_bit(SDEV_EVT_MEDIA_CHANGE, &sdev_of(dev)->supported_events);
	else if (val == 0)
		clear_bit(SDEV_EVT_MEDIA_CHANGE, &sdev_of(dev)->supported_events);
	else
		return -EINVAL;
	return count;
}
struct device_attribute sdev_attr_evt_media_change =
	__ATTR(evt_media_change, 0644, show_evt_media_change, store_evt_media_change);

ssize_t sdev_show_queue_depth(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%d\n", sdev_of(dev)->queue_depth);
}

// The depth is not stored here: the host driver's hook applies it and may refuse with a negative
// error. Any other return value counts as success, and the whole write is reported as consumed.
ssize_t sdev_store_queue_depth(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct scsi_device *sdev = sdev_of(dev);
	struct scsi_host_template *t = sdev->host->hostt;
	if (!t->change_queue_depth)
		return -EINVAL;
	int depth = simple_strtoul(buf, nullptr, 0);
	if (depth < 1)
		return -EINVAL;
	int ret = t->change_queue_depth(sdev, depth);
	return ret < 0 ? ret : (ssize_t)count;
}
// Two objects share the name queue_depth. scsi_sdev_sysfs_add() creates just one of them, the
// writable one only if the host template has change_queue_depth. The queue_type pair below works
// the same way.
struct device_attribute sdev_attr_queue_depth_rw =
	__ATTR(queue_depth, 0644, sdev_show_queue_depth, sdev_store_queue_depth);
struct device_attribute sdev_attr_queue_depth_ro = __ATTR(queue_depth, 0444, sdev_show_queue_depth, nullptr);

ssize_t sdev_show_queue_type(struct device *dev, struct device_attribute *, char *buf)
{
	struct scsi_device *sdev = sdev_of(dev);
	const char *name = sdev->ordered_tags ? "ordered" : sdev->simple_tags ? "simple" : "none";
	return snprintf(buf, 20, "%s\n", name);
}

ssize_t sdev_store_queue_type(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct scsi_device *sdev = sdev_of(dev);
	struct scsi_host_template *t = sdev->host->hostt;
	if (!sdev->tagged_supported || !t->change_queue_type)
		return -EINVAL;
	int tag_type;
	// Only the leading word is compared, so a trailing newline does no harm.
	if (!strncmp(buf, "ordered", 7))
		tag_type = MSG_ORDERED_TAG;
	else if (!strncmp(buf, "simple", 6))
		tag_type = MSG_SIMPLE_TAG;
	else if (!strncmp(buf, "none", 4))
		tag_type = 0;
	else
		return -EINVAL;
	int current_type = sdev->ordered_tags ? MSG_ORDERED_TAG : sdev->simple_tags ? MSG_SIMPLE_TAG : 0;
	// Asking for the type already in force succeeds without calling the host driver.
	if (tag_type == current_type)
		return count;
	int ret = t->change_queue_type(sdev, tag_type);
	return ret < 0 ? ret : (ssize_t)count;
}
struct device_attribute sdev_attr_queue_type_rw =
	__ATTR(queue_type, 0644, sdev_show_queue_type, sdev_store_queue_type);
struct device_attribute sdev_attr_queue_type_ro = __ATTR(queue_type, 0444, sdev_show_queue_type, nullptr);

// Attributes that every unit gets. queue_depth and queue_type are absent because their mode
// depends on the host template.
struct attribute *scsi_sdev_attrs[] = {
	&sdev_attr_device_blocked.attr, &sdev_attr_type.attr,	    &sdev_attr_scsi_level.attr,
	&sdev_attr_vendor.attr,		&sdev_attr_model.attr,	    &sdev_attr_rev.attr,
	&sdev_attr_rescan.attr,		&sdev_attr_delete.attr,	    &sdev_attr_state.attr,
	&sdev_attr_timeout.attr,	&sdev_attr_iocounterbits.attr, &sdev_attr_iorequest_cnt.attr,
	&sdev_attr_iodone_cnt.attr,	&sdev_attr_ioerr_cnt.attr,  &sdev_attr_modalias.attr,
	&sdev_attr_evt_media_change.attr, nullptr,
};
const struct attribute_group scsi_sdev_attr_group = {.attrs = scsi_sdev_attrs};

} // namespace

const struct attribute_group *scsi_shost_groups[] = {&scsi_shost_attr_group, nullptr};

struct bus_type scsi_bus_type = {
	.name = "scsi",
	.match = scsi_bus_match,
	.uevent = scsi_bus_uevent,
	.remove = scsi_bus_remove,
	.suspend = scsi_bus_suspend,
	.resume = scsi_bus_resume,
};

namespace {
// The class device holds a reference on the general device in the same scsi_host. Dropping it only
// on release keeps the structure alive for as long as either device is in use.
void shost_class_release(struct device *dev) { put_device(&class_to_shost(dev)->shost_gendev); }
void sdev_class_release(struct device *dev)
{
	// Drops the reference taken by get_device() in scsi_sdev_sysfs_add() once sdev_dev was added.
	// The two must stay paired.
	put_device(&container_of(dev, struct scsi_device, sdev_dev)->sdev_gendev);
}
} // namespace

struct dev_class shost_class = {
	.name = "scsi_host",
	.dev_release = shost_class_release,
};

struct dev_class sdev_class = {
	.name = "scsi_device",
	.dev_release = sdev_class_release,
};

// Upper drivers register here rather than directly, because the bus must be set before
// driver_register() runs: matching against units already present starts inside that call.
extern "C" int scsi_register_driver(struct device_driver *drv)
{
	drv->bus = &scsi_bus_type;
	return driver_register(drv);
}

extern "C" int scsi_register_interface(struct class_interface *intf)
{
	intf->cls = &sdev_class;
	return class_interface_register(intf);
}

extern "C" int scsi_sysfs_add_host(struct scsi_host *host)
{
	if (host->hostt->host_attrs)
		for (int i = 0; host->hostt->host_attrs[i]; i++)
			if (int err = device_create_file(&host->shost_dev, host->hostt->host_attrs[i]); err)
				return err;
	return 0;
}

// Makes a scanned unit visible: its target first if that is new, then the general device, the
// class device and finally the attribute files. The order follows the device tree, since a child
// can't be added before its parent.
extern "C" int scsi_sdev_sysfs_add(struct scsi_device *sdev)
{
	struct scsi_target *starget = sdev->target;
	// Must precede device_add(), which may bind an upper driver at once, and that driver's probe
	// sends commands to the unit.
	int err = scsi_device_set_state(sdev, SDEV_RUNNING);
	if (err)
		return err;
	// Several units can share one target. The first to arrive adds it and moves it to
	// STARGET_RUNNING, so later units skip this step.
	if (starget->state == STARGET_CREATED) {
		err = device_add(&starget->dev);
		if (err) {
			printk(KERN_ERR "%s %s: target device_add failed, error %d\n", dev_driver_string(&starget->dev),
			       dev_name(&starget->dev), err);
			// The extra reference keeps the target's memory valid while scsi_target_put_ref()
			// gives up the unit's hold on it; the put_device() after that may then be the last
			// one.
			get_device(&starget->dev);
			scsi_target_put_ref(starget);
			put_device(&starget->dev);
			return err;
		}
		starget->state = STARGET_RUNNING;
	}
	err = device_add(&sdev->sdev_gendev);
	if (err) {
		put_device(sdev->sdev_gendev.parent);
		printk(KERN_INFO "error 1\n");
		return err;
	}
	err = device_add(&sdev->sdev_dev);
	if (err) {
		printk(KERN_INFO "error 2\n");
		(void)scsi_device_set_state(sdev, SDEV_CANCEL);
		// The class device never went in, so only the general device is undone here. The reference
		// for sdev_class_release() has not been taken yet.
		device_del(&sdev->sdev_gendev);
		put_device(&sdev->sdev_gendev);
		return err;
	}
	// Held on behalf of sdev_dev and given back by sdev_class_release().
	get_device(&sdev->sdev_gendev);
	struct scsi_host_template *t = sdev->host->hostt;
	err = sysfs_create_group(&sdev->sdev_gendev.kobj, &scsi_sdev_attr_group);
	if (!err)
		err = device_create_file(&sdev->sdev_gendev,
					 t->change_queue_depth ? &sdev_attr_queue_depth_rw : &sdev_attr_queue_depth_ro);
	if (!err)
		err = device_create_file(&sdev->sdev_gendev,
					 t->change_queue_type ? &sdev_attr_queue_type_rw : &sdev_attr_queue_type_ro);
	if (err) {
		// From here on both devices are registered, so a failure goes through the ordinary removal
		// path instead of being unwound by hand.
		scsi_remove_device_locked(sdev);
		return err;
	}
	// A missing bsg node costs only that interface, so the failure is logged and the unit stays
	// usable.
	if (int e = bsg_register_queue(sdev->request_queue, &sdev->sdev_gendev, dev_name(&sdev->sdev_gendev), nullptr);
	    e)
		sdev_printk(KERN_INFO, sdev, "Failed to register bsg queue, errno=%d\n", e);
	if (t->device_attrs)
		for (int i = 0; t->device_attrs[i]; i++) {
			err = device_create_file(&sdev->sdev_gendev, t->device_attrs[i]);
			if (err) {
				scsi_remove_device_locked(sdev);
				return err;
			}
		}
	return 0;
}

// Ioctls

namespace {
// Runs a command that transfers no data and interprets the sense data for the door-lock and
// start/stop ioctls. Returns 0 on success, otherwise the midlayer's result word, which is not an
// errno.
int ioctl_internal_command(struct scsi_device *sdev, const unsigned char *cmd, int timeout, int retries)
{
	struct scsi_sense_hdr sshdr;
	SCSI_LOG(SCSI_LOG_IOCTL_SHIFT, 1, printk("Trying ioctl with scsi command %d\n", cmd[0]));
	int result = scsi_execute_req(sdev, cmd, DMA_NONE, nullptr, 0, &sshdr, timeout, retries);
	SCSI_LOG(SCSI_LOG_IOCTL_SHIFT, 2, printk("Ioctl returned  0x%x\n", result));
	if ((driver_byte(result) & DRIVER_SENSE) && scsi_sense_valid(&sshdr)) {
		switch (sshdr.sense_key) {
		case ILLEGAL_REQUEST:
			// The unit doesn't know the door-lock command. Clearing lockable makes later
			// scsi_set_medium_removal() calls return 0 without sending anything; this call still
			// returns the error.
			if (cmd[0] == ALLOW_MEDIUM_REMOVAL)
				sdev->lockable = 0;
			else
				printk(KERN_INFO "ioctl_internal_command: ILLEGAL REQUEST asc=0x%x ascq=0x%x\n", sshdr.asc,
				       sshdr.ascq);
			break;
		case NOT_READY:
			// For removable media, not ready commonly just means that no medium is loaded, so
			// nothing is logged, but the nonzero result is kept. A fixed unit falls through both
			// cases to the default and is logged.
			if (sdev->removable)
				break;
			[[fallthrough]];
		case UNIT_ATTENTION:
			if (sdev->removable) {
				// Unit attention on removable media is taken as a possible medium change: it is
				// recorded in changed for others to act on, and the command is reported as
				// successful.
				sdev->changed = 1;
				result = 0;
				break;
			}
			[[fallthrough]];
		default:
			sdev_printk(KERN_INFO, sdev, "ioctl_internal_command return code = %x\n", result);
			scsi_print_sense_hdr("   ", &sshdr);
		}
	}
	SCSI_LOG(SCSI_LOG_IOCTL_SHIFT, 2, printk("IOCTL Releasing command\n"));
	return result;
}
} // namespace

extern "C" int scsi_set_medium_removal(struct scsi_device *sdev, char state)
{
	// A unit without a removable medium, or one that has rejected the command before, counts as
	// success, so callers need not check first.
	if (!sdev->removable || !sdev->lockable)
		return 0;
	unsigned char cmd[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, (unsigned char)state, 0};
	int ret = ioctl_internal_command(sdev, cmd, 10 * HZ, 5);
	// locked follows the hardware: it changes only after the command has succeeded, and is true
	// only for state 1.
	if (ret == 0)
		sdev->locked = state == 1;
	return ret;
}

extern "C" int scsi_ioctl(struct scsi_device *sdev, int cmd, void *arg)
{
	if (!sdev)
		return -ENXIO;
	// Sleeps while error handling is under way, then fails if the unit did not come back online.
	// Callers must therefore be able to sleep.
	if (!scsi_block_when_processing_errors(sdev))
		return -ENODEV;
	if (cmd >= 1 && cmd <= 6)
		printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", current->comm);
	switch (cmd) {
	case SCSI_IOCTL_GET_IDLUN: {
		// Packs four addresses into one word, a byte each, so larger values are cut to their low
		// eight bits. Id 3, lun 1, channel 0 on host 2 gives 0x02000103.
		unsigned int v[2] = {(sdev->id & 0xff) | (sdev->lun & 0xff) << 8 | (sdev->channel & 0xff) << 16 |
					     (sdev->host->host_no & 0xff) << 24,
				     sdev->host->unique_id};
		return copy_to_user(arg, v, sizeof(v)) ? -EFAULT : 0;
	}
	case SCSI_IOCTL_GET_BUS_NUMBER: {
		int n = sdev->host->host_no;
		return copy_to_user(arg, &n, sizeof(n)) ? -EFAULT : 0;
	}
	case SCSI_IOCTL_PROBE_HOST: {
		if (!arg)
			return 1;
		unsigned int len;
		// The caller's buffer serves both ways: its first word holds the buffer length on entry,
		// and the text then overwrites it.
		if (copy_from_user(&len, arg, sizeof(len)))
			return -EFAULT;
		struct scsi_host_template *t = sdev->host->hostt;
		const char *s = t->info ? t->info(sdev->host) : t->name;
		if (s) {
			unsigned slen = strlen(s);
			// Limits the copy to the text and its terminator. For a seven-character text, a length
			// of 64 becomes 8, while a length of 4 copies just four bytes.
			if (len > slen)
				len = slen + 1;
			if (copy_to_user(arg, s, len))
				return -EFAULT;
		}
		return 1;
	}
	case SCSI_IOCTL_SEND_COMMAND:
		if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
			return -EACCES;
		// The block layer's handler runs it for the upper drivers, which
		// try that first; without their open file it cannot be checked.
		return -EINVAL;
	case 0x5380: // DOORLOCK
		return scsi_set_medium_removal(sdev, 1);
	case 0x5381: // DOORUNLOCK
		return scsi_set_medium_removal(sdev, 0);
	case 2: // TEST_UNIT_READY
		return scsi_test_unit_ready(sdev, 10 * HZ, 5, nullptr);
	case 5: // START_UNIT
	case 6: { // STOP_UNIT
		// Start and stop are the same command; the low bit of byte 4 tells them apart, 1 for start
		// and 0 for stop.
		unsigned char c[6] = {START_STOP, 0, 0, 0, (unsigned char)(cmd == 5), 0};
		return ioctl_internal_command(sdev, c, 60 * HZ, 5);
	}
	case 0x5387: { // GET_PCI
		struct device *parent = sdev->host->shost_gendev.parent;
		if (!parent)
			return -ENXIO;
		// All 20 bytes go to user space whatever the length of the name, so the array is zeroed
		// first to keep stale stack contents out of the copy.
		char name[20] = {};
		strlcpy(name, dev_name(parent), sizeof(name));
		return copy_to_user(arg, name, sizeof(name)) ? -EFAULT : 0;
	}
	default:
		if (sdev->host->hostt->ioctl)
			return sdev->host->hostt->ioctl(sdev, cmd, arg);
	}
	return -EINVAL;
}

// Handles only SG_SCSI_RESET; other commands get -ENODEV.
extern "C" int scsi_nonblockable_ioctl(struct scsi_device *sdev, int cmd, void *arg, struct file *filp)
{
	// A file opened with O_NONBLOCK must not sleep, so a host in recovery is an immediate error.
	// Without that flag, or without a file, the call waits for recovery to end.
	if (filp && (filp->f_flags & O_NONBLOCK)) {
		if (scsi_host_in_recovery(sdev->host))
			return -ENODEV;
	} else if (!scsi_block_when_processing_errors(sdev)) {
		return -ENODEV;
	}
	if (cmd != SG_SCSI_RESET)
		return -ENODEV;
	int val;
	if (copy_from_user(&val, arg, sizeof(val)))
		return -EFAULT;
	// Zero asks for no reset and returns before the privilege check, so any caller can use it as a
	// probe.
	if (val == 0)
		return 0;
	if (val < 1 || val > 3)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO))
		return -EACCES;
	// Indexed by the user's value, which the range check above has limited to 1 to 3. Slot 0 is a
	// filler, as zero has already returned.
	static constexpr int flags[] = {0, SCSI_TRY_RESET_DEVICE, SCSI_TRY_RESET_BUS, SCSI_TRY_RESET_HOST};
	return scsi_reset_provider(sdev, flags[val]) == SUCCESS ? 0 : -EIO;
}

// Start-up

namespace {
// Three nested tables form the path dev/scsi/logging_level. The empty entry at the end of each one
// marks where the table stops.
struct ctl_table scsi_table[] = {
	{.ctl_name = 1, .procname = "logging_level", .data = &scsi_logging_level, .maxlen = sizeof(scsi_logging_level),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{},
};
struct ctl_table scsi_dir_table[] = {
	{.ctl_name = 4, .procname = "scsi", .mode = 0555, .child = scsi_table},
	{},
};
struct ctl_table scsi_root_table[] = {
	{.ctl_name = 7, .procname = "dev", .mode = 0555, .child = scsi_dir_table},
	{},
};
struct ctl_table_header *scsi_table_header;

// Each step that fails jumps to the label that undoes the steps before it, newest first. If
// bus_register() fails, for example, the sysctl table goes, then the host class, device list,
// procfs and queue. A new step needs its own label at the matching place in the chain.
int __init init_scsi(void)
{
	int error = scsi_init_queue();
	if (error)
		goto out;
	error = scsi_init_procfs();
	if (error)
		goto cleanup_queue;
	error = scsi_init_devinfo();
	if (error)
		goto cleanup_procfs;
	error = class_register(&shost_class);
	if (error)
		goto cleanup_devlist;
	scsi_table_header = register_sysctl_table(scsi_root_table);
	// register_sysctl_table() reports failure with a null pointer and no code, so an error is
	// chosen here; otherwise error would still be 0 from the step before.
	if (!scsi_table_header) {
		error = -ENOMEM;
		goto cleanup_hosts;
	}
	error = bus_register(&scsi_bus_type);
	if (error)
		goto cleanup_sysctl;
	error = class_register(&sdev_class);
	if (error)
		goto cleanup_bus;
	scsi_netlink_init();
	printk(KERN_NOTICE "SCSI subsystem initialized\n");
	return 0;
cleanup_bus:
	bus_unregister(&scsi_bus_type);
cleanup_sysctl:
	unregister_sysctl_table(scsi_table_header);
cleanup_hosts:
	class_unregister(&shost_class);
cleanup_devlist:
	scsi_exit_devinfo();
cleanup_procfs:
	scsi_exit_procfs();
cleanup_queue:
	scsi_exit_queue();
out:
	printk(KERN_ERR "SCSI subsystem failed to initialize, error = %d\n", -error);
	return error;
}
} // namespace
// Runs at the subsystem stage, ahead of ordinary device initcalls, so the bus and classes exist
// before built-in host and upper drivers register with them.
subsys_initcall(init_scsi);
