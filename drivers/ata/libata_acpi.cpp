// Firmware (ACPI) methods for ATA ports: each port and device slot bound
// to its node, IDENTIFY handed to _SDD, the task files of _GTF sent after
// resets (filtered by "libata.acpi_gtf_filter"), the controller timing
// kept and restored through _GTM/_STM, and bay and dock events turned
// into hot-plug handling.
#include <quarn/libata.h>
#include <quarn/acpi_ns.h>
#include <quarn/acpi_status.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/printk.h>
#include <quarn/scsi.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>

EXTERN_C_BEGIN
acpi_handle acpi_get_child(acpi_handle parent, u64 address);
int acpi_bus_set_power(acpi_handle handle, int state);
int register_hotplug_dock_device(acpi_handle handle, acpi_notify_handler handler, void *context);
void unregister_hotplug_dock_device(acpi_handle handle);
EXTERN_C_END

namespace {

enum : unsigned { GTF_FILTER_SETXFER = 1, GTF_FILTER_LOCK = 2, GTF_FILTER_DIPM = 4 };
enum : unsigned { GTM_UDMA0 = 1u << 0, GTM_UDMA1 = 1u << 2, GTM_INDEPENDENT = 1u << 4 };
enum { ACPI_D0 = 0, ACPI_D3 = 3 };

bool ata_acpi_sata_layout(const struct ata_port *ap) { return ap->host->ports[0]->flags & ATA_FLAG_ACPI_SATA; }

} // namespace

// Whether the filter skips this task file (7 bytes: feature, count, LBA
// low, mid, high, device, command), given the one executed before it.
extern "C" bool ata_acpi_filter_tf(const u8 *gtf, const u8 *prev, unsigned filter)
{
	u8 feature = gtf[0], nsect = gtf[1], command = gtf[6];
	if ((filter & GTF_FILTER_SETXFER) && command == ATA_CMD_SET_FEATURES && feature == SETFEATURES_XFER)
		return true;
	if (filter & GTF_FILTER_LOCK) {
		if (command == ATA_CMD_CONF_OVERLAY && feature == 0xc1)
			return true;
		if (command == ATA_CMD_SEC_FREEZE_LOCK)
			return true;
		if (command == ATA_CMD_SET_MAX && (feature == 0x02 || feature == 0x04) &&
		    !(prev && prev[6] == ATA_CMD_READ_NATIVE_MAX))
			return true;
	}
	if ((filter & GTF_FILTER_DIPM) && command == ATA_CMD_SET_FEATURES && feature == SETFEATURES_SATA_ENABLE &&
	    nsect == SATA_DIPM)
		return true;
	return false;
}

// The number of task files in a _GTF result, or -EINVAL with the reason
// printed.
extern "C" int ata_acpi_gtf_count(struct ata_device *dev, const union acpi_object *out)
{
	if (!out) {
		if (ata_msg_probe(dev->link->ap))
			ata_dev_printk(dev, KERN_DEBUG, "%s: Run _GTF: length or ptr is NULL (0x%llx, 0x%p)\n",
				       "ata_dev_get_GTF", 0ull, (void *)nullptr);
		return -EINVAL;
	}
	if (out->type != ACPI_TYPE_BUFFER) {
		ata_dev_printk(dev, KERN_WARNING, "_GTF unexpected object type 0x%x\n", out->type);
		return -EINVAL;
	}
	if (out->buffer.length % 7) {
		ata_dev_printk(dev, KERN_WARNING, "unexpected _GTF length (%d)\n", out->buffer.length);
		return -EINVAL;
	}
	return out->buffer.length / 7;
}

namespace {

void ata_acpi_clear_gtf(struct ata_device *dev)
{
	kfree(dev->acpi_taskfiles);
	dev->acpi_taskfiles = nullptr;
}

// 0 task files when the firmware has no _GTF; -EINVAL on a bad result.
int ata_dev_get_GTF(struct ata_device *dev, const u8 **gtf)
{
	struct ata_port *ap = dev->link->ap;
	const u8 *unused;
	if (!gtf)
		gtf = &unused;
	*gtf = nullptr;
	if (!dev->acpi_handle)
		return 0;
	if (!dev->acpi_taskfiles) {
		if (ata_msg_probe(ap))
			ata_dev_printk(dev, KERN_DEBUG, "%s: ENTER: port#: %d\n", "ata_dev_get_GTF", ap->port_no);
		struct acpi_buffer output = {ACPI_ALLOCATE_BUFFER, nullptr};
		acpi_status status = acpi_evaluate_object(dev->acpi_handle, "_GTF", nullptr, &output);
		if (ACPI_FAILURE(status)) {
			if (status != AE_NOT_FOUND) {
				ata_dev_printk(dev, KERN_WARNING, "_GTF evaluation failed (AE 0x%x)\n", status);
				return -EINVAL;
			}
			return 0;
		}
		dev->acpi_taskfiles = output.pointer;
	}
	auto *out = static_cast<const union acpi_object *>(dev->acpi_taskfiles);
	int n = ata_acpi_gtf_count(dev, out);
	if (n < 0) {
		ata_acpi_clear_gtf(dev);
		return n;
	}
	*gtf = out->buffer.pointer;
	if (ata_msg_probe(ap))
		ata_dev_printk(dev, KERN_DEBUG, "%s: returning gtf=%p, gtf_count=%d\n", "ata_dev_get_GTF", (void *)*gtf, n);
	return n;
}

// One task file: 1 when executed, 0 when skipped, -EIO when it failed.
int ata_acpi_run_tf(struct ata_device *dev, const u8 *gtf, const u8 *prev)
{
	static const u8 zero[7] = {};
	if (!memcmp(gtf, zero, 7))
		return 0;
	struct ata_taskfile tf, rtf;
	ata_tf_init(dev, &tf);
	tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf.protocol = ATA_PROT_NODATA;
	tf.feature = gtf[0];
	tf.nsect = gtf[1];
	tf.lbal = gtf[2];
	tf.lbam = gtf[3];
	tf.lbah = gtf[4];
	tf.device = gtf[5];
	tf.command = gtf[6];
	char msg[64];
	int level_info = 1, rc = 0;
	if (ata_acpi_filter_tf(gtf, prev, ata_acpi_gtf_filter)) {
		snprintf(msg, sizeof(msg), "filtered out");
	} else {
		rtf = tf;
		unsigned err_mask = ata_exec_internal(dev, &rtf, nullptr, DMA_NONE, nullptr, 0, 0);
		if (!err_mask) {
			snprintf(msg, sizeof(msg), "succeeded");
			level_info = 0;
			rc = 1;
		} else if (err_mask == AC_ERR_DEV) {
			snprintf(msg, sizeof(msg), "rejected by device (Stat=0x%02x Err=0x%02x)", rtf.command, rtf.feature);
		} else {
			snprintf(msg, sizeof(msg), "failed (Emask=0x%x Stat=0x%02x Err=0x%02x)", err_mask, rtf.command,
				 rtf.feature);
			level_info = -1;
			rc = -EIO;
		}
	}
	const char *lv = level_info > 0 ? "<6>" : level_info == 0 ? "<7>" : "<3>";
	printk("%sata%u.%02u: ACPI cmd %02x/%02x:%02x:%02x:%02x:%02x:%02x %s\n", lv, dev->link->ap->print_id,
	       ata_dev_devno(dev), tf.command, tf.feature, tf.nsect, tf.lbal, tf.lbam, tf.lbah, tf.device, msg);
	return rc;
}

int ata_acpi_exec_tfs(struct ata_device *dev, int *nr_executed)
{
	const u8 *gtf;
	int n = ata_dev_get_GTF(dev, &gtf);
	if (n < 0)
		return n;
	const u8 *prev = nullptr;
	int rc = 0;
	for (int i = 0; i < n; i++, gtf += 7) {
		rc = ata_acpi_run_tf(dev, gtf, prev);
		if (rc < 0)
			break;
		if (rc) {
			(*nr_executed)++;
			prev = gtf;
		}
		rc = 0;
	}
	ata_acpi_clear_gtf(dev);
	return rc;
}

int ata_acpi_push_id(struct ata_device *dev)
{
	struct ata_port *ap = dev->link->ap;
	if (ata_msg_probe(ap))
		ata_dev_printk(dev, KERN_DEBUG, "%s: ix = %d, port#: %d\n", "ata_acpi_push_id", dev->devno, ap->port_no);
	union acpi_object in;
	in.buffer.type = ACPI_TYPE_BUFFER;
	in.buffer.length = sizeof(dev->id[0]) * ATA_ID_WORDS;
	in.buffer.pointer = reinterpret_cast<u8 *>(dev->id);
	struct acpi_object_list input = {1, &in};
	acpi_status status = acpi_evaluate_object(dev->acpi_handle, "_SDD", &input, nullptr);
	// Firmware without the method wants no identify data: counting that as
	// a failure would cost every such drive a pointless retry and its node.
	if (status == AE_NOT_FOUND)
		return -ENOENT;
	if (ACPI_FAILURE(status)) {
		ata_dev_printk(dev, KERN_WARNING, "ACPI _SDD failed (AE 0x%x)\n", status);
		return -EIO;
	}
	return 0;
}

// Timing cycles from firmware are 32 bits; beyond any mode's they mean none.
int gtm_cycle(u32 ns) { return ns > 0xffff ? 0xffff + 1 : (int)ns; }

void ata_acpi_dev_notify(acpi_handle, u32 event, void *data)
{
	auto *dev = static_cast<struct ata_device *>(data);
	ata_acpi_handle_hotplug(dev->link->ap, dev, event, 0);
}

void ata_acpi_dev_notify_dock(acpi_handle, u32 event, void *data)
{
	auto *dev = static_cast<struct ata_device *>(data);
	ata_acpi_handle_hotplug(dev->link->ap, dev, event, 1);
}

void ata_acpi_ap_notify(acpi_handle, u32 event, void *data)
{
	ata_acpi_handle_hotplug(static_cast<struct ata_port *>(data), nullptr, event, 0);
}

void ata_acpi_ap_notify_dock(acpi_handle, u32 event, void *data)
{
	ata_acpi_handle_hotplug(static_cast<struct ata_port *>(data), nullptr, event, 1);
}

void ata_acpi_watch(acpi_handle h, acpi_notify_handler notify, acpi_notify_handler dock, void *data)
{
	(void)acpi_install_notify_handler(h, ACPI_SYSTEM_NOTIFY, notify, data);
	(void)register_hotplug_dock_device(h, dock, data);
}

void ata_acpi_unwatch(acpi_handle h, acpi_notify_handler notify)
{
	(void)acpi_remove_notify_handler(h, ACPI_SYSTEM_NOTIFY, notify);
	unregister_hotplug_dock_device(h);
}

void ata_acpi_associate_sata_port(struct ata_port *ap)
{
	ap->link.device[0].acpi_handle = acpi_get_child(ap->host->acpi_handle, ((u64)ap->port_no << 16) | 0xffff);
}

void ata_acpi_associate_ide_port(struct ata_port *ap)
{
	ap->acpi_handle = acpi_get_child(ap->host->acpi_handle, ap->port_no);
	if (!ap->acpi_handle)
		return;
	for (unsigned i = 0; i < ata_link_max_devices(&ap->link); i++)
		ap->link.device[i].acpi_handle = acpi_get_child(ap->acpi_handle, i);
	if (ata_acpi_gtm(ap, &ap->acpi_boot_timing) == 0)
		ap->pflags |= ATA_PFLAG_INIT_GTM_VALID;
}

} // namespace

extern "C" int ata_acpi_gtm(struct ata_port *ap, struct ata_acpi_gtm *gtm)
{
	struct acpi_buffer output = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status status = acpi_evaluate_object(ap->acpi_handle, "_GTM", nullptr, &output);
	auto *out = static_cast<const union acpi_object *>(output.pointer);
	int rc = -EINVAL;
	if (status == AE_NOT_FOUND) {
		rc = -ENOENT;
	} else if (ACPI_FAILURE(status)) {
		ata_port_printk(ap, KERN_ERR, "ACPI get timing mode failed (AE 0x%x)\n", status);
	} else if (!out || out->type != ACPI_TYPE_BUFFER) {
		ata_port_printk(ap, KERN_WARNING, "_GTM returned unexpected object type 0x%x\n", out ? out->type : 0);
	} else if (out->buffer.length != sizeof(struct ata_acpi_gtm)) {
		ata_port_printk(ap, KERN_ERR, "_GTM returned invalid length %d\n", out->buffer.length);
	} else {
		memcpy(gtm, out->buffer.pointer, sizeof(*gtm));
		rc = 0;
	}
	kfree(output.pointer);
	return rc;
}
EXPORT_SYMBOL(ata_acpi_gtm);

extern "C" int ata_acpi_stm(struct ata_port *ap, const struct ata_acpi_gtm *stm)
{
	struct ata_acpi_gtm timing = *stm;
	union acpi_object in[3];
	in[0].buffer.type = ACPI_TYPE_BUFFER;
	in[0].buffer.length = sizeof(timing);
	in[0].buffer.pointer = reinterpret_cast<u8 *>(&timing);
	for (int i = 0; i < 2; i++) {
		in[i + 1].buffer.type = ACPI_TYPE_BUFFER;
		in[i + 1].buffer.length = sizeof(ap->link.device[i].id);
		in[i + 1].buffer.pointer = reinterpret_cast<u8 *>(ap->link.device[i].id);
	}
	struct acpi_object_list input = {3, in};
	acpi_status status = acpi_evaluate_object(ap->acpi_handle, "_STM", &input, nullptr);
	if (status == AE_NOT_FOUND)
		return -ENOENT;
	if (ACPI_FAILURE(status)) {
		ata_port_printk(ap, KERN_ERR, "ACPI set timing mode failed (status=0x%x)\n", status);
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL(ata_acpi_stm);

extern "C" unsigned long ata_acpi_gtm_xfermask(struct ata_device *dev, const struct ata_acpi_gtm *gtm)
{
	unsigned unit = (gtm->flags & GTM_INDEPENDENT) ? dev->devno : 0;
	unsigned long mask = ata_xfer_mode2mask(ata_timing_cycle2mode(ATA_SHIFT_PIO, gtm_cycle(gtm->drive[unit].pio)));
	unsigned shift = (gtm->flags & (GTM_UDMA0 << (2 * unit))) ? ATA_SHIFT_UDMA : ATA_SHIFT_MWDMA;
	mask |= ata_xfer_mode2mask(ata_timing_cycle2mode(shift, gtm_cycle(gtm->drive[unit].dma)));
	return mask;
}
EXPORT_SYMBOL(ata_acpi_gtm_xfermask);

extern "C" int ata_acpi_cbl_80wire(struct ata_port *ap, const struct ata_acpi_gtm *gtm)
{
	struct ata_device *dev;
	ata_for_each_dev(dev, &ap->link) {
		if (!ata_dev_enabled(dev))
			continue;
		unsigned long udma;
		ata_unpack_xfermask(ata_acpi_gtm_xfermask(dev, gtm), nullptr, nullptr, &udma);
		if (udma & ~0x7ul)
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(ata_acpi_cbl_80wire);

extern "C" void ata_acpi_associate(struct ata_host *host)
{
	if (libata_noacpi || !host->dev)
		return;
	host->acpi_handle = host->dev->archdata.acpi_handle;
	if (!host->acpi_handle)
		return;
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		if (ata_acpi_sata_layout(ap))
			ata_acpi_associate_sata_port(ap);
		else
			ata_acpi_associate_ide_port(ap);
		if (ap->acpi_handle)
			ata_acpi_watch(ap->acpi_handle, ata_acpi_ap_notify, ata_acpi_ap_notify_dock, ap);
		struct ata_device *dev;
		ata_for_each_dev(dev, &ap->link) {
			if (dev->acpi_handle)
				ata_acpi_watch(dev->acpi_handle, ata_acpi_dev_notify, ata_acpi_dev_notify_dock, dev);
		}
	}
}

// The ports go away after this: their firmware events must not reach them.
extern "C" void ata_acpi_dissociate(struct ata_host *host)
{
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		if (ap->acpi_handle && (ap->pflags & ATA_PFLAG_INIT_GTM_VALID))
			(void)ata_acpi_stm(ap, &ap->acpi_boot_timing);
		if (ap->acpi_handle)
			ata_acpi_unwatch(ap->acpi_handle, ata_acpi_ap_notify);
		struct ata_device *dev;
		ata_for_each_dev(dev, &ap->link) {
			if (dev->acpi_handle)
				ata_acpi_unwatch(dev->acpi_handle, ata_acpi_dev_notify);
		}
	}
}

extern "C" void ata_acpi_set_state(struct ata_port *ap, int event)
{
	if (!ap->acpi_handle || (ap->flags & ATA_FLAG_ACPI_SATA))
		return;
	bool on = event == 0;
	if (on)
		(void)acpi_bus_set_power(ap->acpi_handle, ACPI_D0);
	struct ata_device *dev;
	ata_for_each_dev(dev, &ap->link) {
		if (dev->acpi_handle && ata_dev_enabled(dev))
			(void)acpi_bus_set_power(dev->acpi_handle, on ? ACPI_D0 : ACPI_D3);
	}
	if (!on)
		(void)acpi_bus_set_power(ap->acpi_handle, ACPI_D3);
}

extern "C" void ata_acpi_handle_hotplug(struct ata_port *ap, struct ata_device *dev, u32 event, int is_dock_event)
{
	struct ata_link_error_info *ehi = &ap->link.eh_info;
	acpi_handle handle = dev ? dev->acpi_handle : ap->acpi_handle;
	struct kobject *kobj = nullptr;
	if (dev) {
		if (dev->sdev)
			kobj = &dev->sdev->sdev_gendev.kobj;
	} else if (ap->dev) {
		kobj = &ap->dev->kobj;
	}
	acpi_handle ej0;
	if (!handle || acpi_get_handle(handle, "_EJ0", &ej0) != AE_OK)
		return;
	acpi_status status = AE_OK;
	u64 sta = 0;
	if (event == 0 || event == 1)
		status = acpi_evaluate_integer(handle, "_STA", nullptr, &sta);
	bool eject = false;
	auto detach = [&]() {
		if (dev) {
			dev->flags |= ATA_DFLAG_DETACH;
		} else {
			struct ata_device *d;
			ata_for_each_dev(d, &ap->link) d->flags |= ATA_DFLAG_DETACH;
		}
		ata_port_schedule_eh(ap);
		eject = true;
	};
	{
		irqsave_guard g(*ap->lock);
		switch (event) {
		case 0:
		case 1:
			ata_ehi_push_desc(ehi, "ACPI event");
			if (ACPI_FAILURE(status)) {
				ata_port_printk(ap, KERN_ERR, "acpi: failed to determine bay status (0x%x)\n", status);
			} else if (sta) {
				ata_ehi_hotplugged(ehi);
				ata_port_freeze(ap);
			} else {
				detach();
			}
			break;
		case 3:
			ata_ehi_push_desc(ehi, "ACPI event");
			if (is_dock_event)
				detach();
			break;
		}
	}
	if (eject) {
		ata_port_wait_eh(ap);
		union acpi_object arg;
		arg.integer.type = ACPI_TYPE_INTEGER;
		arg.integer.value = 1;
		struct acpi_object_list args = {1, &arg};
		if (ACPI_FAILURE(acpi_evaluate_object(handle, "_EJ0", &args, nullptr)))
			printk(KERN_ERR "Failed to evaluate _EJ0!\n");
	}
	if (kobj && !is_dock_event) {
		char event_string[20];
		snprintf(event_string, sizeof(event_string), "BAY_EVENT=%d", (int)event);
		char *envp[] = {event_string, nullptr};
		(void)kobject_uevent_env(kobj, KOBJ_CHANGE, envp);
	}
}

extern "C" int ata_acpi_on_devcfg(struct ata_device *dev)
{
	struct ata_port *ap = dev->link->ap;
	struct ata_eh_workspace *ehc = &ap->link.eh_context;
	int acpi_sata = ata_acpi_sata_layout(ap);
	int nr_executed = 0, rc;
	if (!dev->acpi_handle)
		return 0;
	if (!(dev->flags & ATA_DFLAG_ACPI_PENDING) && !(acpi_sata && (ehc->i.flags & ATA_EHI_DID_HARDRESET)))
		return 0;
	if (acpi_sata) {
		rc = ata_acpi_push_id(dev);
		if (rc && rc != -ENOENT)
			goto acpi_err;
	}
	rc = ata_acpi_exec_tfs(dev, &nr_executed);
	if (rc)
		goto acpi_err;
	dev->flags &= ~ATA_DFLAG_ACPI_PENDING;
	if (nr_executed) {
		rc = ata_dev_reread_id(dev, 0);
		if (rc < 0) {
			ata_dev_printk(dev, KERN_ERR, "failed to IDENTIFY after ACPI commands\n");
			return rc;
		}
	}
	return 0;
acpi_err:
	if (rc == -EINVAL && !nr_executed && !(ap->pflags & ATA_PFLAG_FROZEN))
		return 0;
	if (!(dev->flags & ATA_DFLAG_ACPI_FAILED)) {
		dev->flags |= ATA_DFLAG_ACPI_FAILED;
		return rc;
	}
	ata_dev_printk(dev, KERN_WARNING, "ACPI: failed the second time, disabled\n");
	dev->acpi_handle = nullptr;
	if (!nr_executed && !(ap->pflags & ATA_PFLAG_FROZEN))
		return 0;
	return rc;
}

extern "C" void ata_acpi_on_resume(struct ata_port *ap)
{
	struct ata_device *dev;
	if (ap->acpi_handle && (ap->pflags & ATA_PFLAG_INIT_GTM_VALID)) {
		(void)ata_acpi_stm(ap, &ap->acpi_boot_timing);
		ata_for_each_dev(dev, &ap->link) {
			ata_acpi_clear_gtf(dev);
			if (ata_dev_enabled(dev) && ata_dev_get_GTF(dev, nullptr) >= 0)
				dev->flags |= ATA_DFLAG_ACPI_PENDING;
		}
		return;
	}
	ata_for_each_dev(dev, &ap->link) {
		ata_acpi_clear_gtf(dev);
		if (ata_dev_enabled(dev) && dev->acpi_handle)
			dev->flags |= ATA_DFLAG_ACPI_PENDING;
	}
}

extern "C" void ata_acpi_on_disable(struct ata_device *dev) { ata_acpi_clear_gtf(dev); }
