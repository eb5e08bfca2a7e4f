// libata's core: command tags, issue and completion, the synchronous
// internal command, IDENTIFY and device configuration, transfer-mode
// selection, SATA link control and resets, and the host life cycle.
#include <quarn/libata.h>
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/delay.h>
#include <quarn/device.h>
#include <quarn/devres.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/interrupt.h>
#include <quarn/iomap.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/scsi.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>

#undef MODULE_PARAM_PREFIX
// Parameters below appear under the fixed name "libata.", whatever object this code is linked
// into.
#define MODULE_PARAM_PREFIX "libata."

module_param_named(atapi_enabled, atapi_enabled, int, 0444);
module_param_named(atapi_dmadir, atapi_dmadir, int, 0444);
module_param_named(atapi_passthru16, atapi_passthru16, int, 0444);
module_param_named(fua, libata_fua, int, 0444);
// Mode 0644 lets root change this at run time. ata_hpa_resize reads it on each configuration, so a
// new value takes effect when a device is next configured or revalidated.
module_param_named(ignore_hpa, ata_ignore_hpa, int, 0644);
// A bit mask that ata_do_set_mode tests: 1 for plain disks, 2 for packet devices, 4 for CFA
// devices. With dma=5 a packet device gets no DMA mode and stays on PIO.
module_param_named(dma, libata_dma_mask, int, 0444);
// Counted in seconds: ata_exec_internal_sg multiplies it by 1000. Zero selects the per-command
// timeouts instead.
module_param_named(ata_probe_timeout, ata_probe_timeout, int, 0444);
module_param_named(noacpi, libata_noacpi, int, 0444);
module_param_named(allow_tpm, libata_allow_tpm, int, 0444);
module_param_named(acpi_gtf_filter, ata_acpi_gtf_filter, int, 0644);
module_param_string(force, ata_force_param_buf, sizeof(ata_force_param_buf), 0);

// Three values in milliseconds, as sata_link_debounce reads them: the polling interval, how long
// the link state must hold still, and the longest time to try. Here it polls every 5 ms, wants 100
// ms of calm and gives up after 2 seconds.
const unsigned long sata_deb_timing_normal[] = {5, 100, 2000};
EXPORT_SYMBOL(sata_deb_timing_normal);
// Chosen by sata_ehc_deb_timing after a hotplug, when contacts may still bounce: the state must
// hold five times longer than in the normal set.
const unsigned long sata_deb_timing_hotplug[] = {25, 500, 2000};
EXPORT_SYMBOL(sata_deb_timing_hotplug);
const unsigned long sata_deb_timing_long[] = {100, 2000, 5000};
EXPORT_SYMBOL(sata_deb_timing_long);

// Runs the ports' port_task work. Both queues are created in ata_init, before a host can be
// registered.
struct workqueue_struct *ata_wq;
struct workqueue_struct *ata_aux_wq;

namespace {
// Number for the next port's log prefix. It counts across hosts, so a port keeps a distinct "ataN"
// name; ports get theirs at registration, or in ata_sas_port_init.
unsigned int ata_print_id = 1;

// Commands sent to a dummy port fail at once with a system error, which ata_qc_issue turns into an
// ordinary failed completion.
unsigned int ata_dummy_qc_issue(struct ata_queued_cmd *) { return AC_ERR_SYSTEM; }
// It does nothing, but being non-null it puts dummy ports on the error handler branch in
// ata_host_register and ata_host_detach, rather than on ata_bus_probe.
void ata_dummy_error_handler(struct ata_port *) {}
} // namespace

struct ata_port_operations ata_base_port_ops = {
	.prereset = ata_std_prereset,
	.postreset = ata_std_postreset,
	.error_handler = ata_std_error_handler,
};

// Hooks left out here come from ata_base_port_ops through the inherits link. ata_finalize_port_ops
// resolves that link in ata_host_start, so hooks should not be called through a table before then.
struct ata_port_operations sata_port_ops = {
	.qc_defer = ata_std_qc_defer,
	.hardreset = sata_std_hardreset,
	.inherits = &ata_base_port_ops,
};

// For port positions that exist in the numbering but have no hardware behind them. Other code
// compares ops with this table's address to leave such ports out of printing, host ops selection
// and power policy.
struct ata_port_operations ata_dummy_port_ops = {
	.qc_prep = ata_noop_qc_prep,
	.qc_issue = ata_dummy_qc_issue,
	.error_handler = ata_dummy_error_handler,
};
EXPORT_SYMBOL(ata_dummy_port_ops);

const struct ata_port_info ata_dummy_port_info = {
	.port_ops = &ata_dummy_port_ops,
};

extern "C" void ata_noop_qc_prep(struct ata_queued_cmd *) {}

// These helpers suit the cable_detect hook. Their result matters in ata_dev_xfermask, where a
// 40-wire cable, or an unknown one that no drive reports as 80-wire, caps the device at UDMA/33.
extern "C" int ata_cable_40wire(struct ata_port *) { return ATA_CBL_PATA40; }
extern "C" int ata_cable_80wire(struct ata_port *) { return ATA_CBL_PATA80; }
extern "C" int ata_cable_unknown(struct ata_port *) { return ATA_CBL_PATA_UNK; }
extern "C" int ata_cable_ignore(struct ata_port *) { return ATA_CBL_PATA_IGN; }
extern "C" int ata_cable_sata(struct ata_port *) { return ATA_CBL_SATA; }

// Gives a taskfile a known starting state: zeroed, with the port's control value and the bit that
// selects device 0 or 1. Callers add to tf->device with |= afterwards, because a plain assignment
// would lose the device selection.
extern "C" void ata_tf_init(struct ata_device *dev, struct ata_taskfile *tf)
{
	struct ata_port *ap = dev->link->ap;
	memset(tf, 0, sizeof(*tf));
	tf->ctl = ap->ctl;
	tf->device = dev->devno == 0 ? ATA_DEVICE_OBS : ATA_DEVICE_OBS | ATA_DEV1;
}

// Commands

extern "C" struct ata_queued_cmd *ata_qc_from_tag(struct ata_port *ap, unsigned int tag)
{
	// Completion code may pass a tag read from hardware or ATA_TAG_POISON, so an out-of-range tag
	// gives null instead of an index past qcmd.
	if (!ata_tag_valid(tag))
		return nullptr;
	struct ata_queued_cmd *qc = &ap->qcmd[tag];
	// Without an error handler nobody else can own a failed command, so the slot is returned
	// whatever its flags are.
	if (!ap->ops->error_handler)
		return qc;
	// A command that has failed belongs to the error handler. Hiding it here keeps a late
	// interrupt from completing it a second time.
	if ((qc->flags & (ATA_QCFLAG_ACTIVE | ATA_QCFLAG_FAILED)) == ATA_QCFLAG_ACTIVE)
		return qc;
	return nullptr;
}

// Clears what the previous user of the slot left behind. The tag, ap and dev are not touched, and
// dev must already be set because ata_tf_init reads it.
void ata_qc_reinit(struct ata_queued_cmd *qc)
{
	qc->dma_dir = DMA_NONE;
	qc->sg = nullptr;
	qc->flags = 0;
	qc->cursg = nullptr;
	qc->cursg_ofs = 0;
	qc->nbytes = qc->extrabytes = qc->curbytes = 0;
	qc->n_elem = 0;
	qc->err_mask = 0;
	qc->sect_size = ATA_SECT_SIZE;
	qc->scsicmd = nullptr;
	ata_tf_init(qc->dev, &qc->tf);
	// The result starts as "ready, no error", so a command whose result registers are not read
	// back does not look like a device failure.
	qc->result_tf.command = ATA_DRDY;
	qc->result_tf.feature = 0;
}

namespace {

// Claims a free command slot by atomically setting its bit in qc_allocated. Returns null when the
// port is frozen or the slots are used up.
struct ata_queued_cmd *ata_qc_new(struct ata_port *ap)
{
	if (ap->pflags & ATA_PFLAG_FROZEN)
		return nullptr;
	// Stops one short of ATA_MAX_QUEUE. The last slot is kept for internal commands, so recovery
	// can still send one when ordinary commands have filled the queue.
	for (unsigned i = 0; i < ATA_MAX_QUEUE - 1; i++) {
		if (!test_and_set_bit(i, &ap->qc_allocated)) {
			struct ata_queued_cmd *qc = &ap->qcmd[i];
			qc->tag = i;
			return qc;
		}
	}
	return nullptr;
}

} // namespace

// Claims a slot, ties it to the device and resets it. Null means try again later; a returned
// command must be given back through ata_qc_free.
extern "C" struct ata_queued_cmd *ata_qc_new_init(struct ata_device *dev)
{
	struct ata_port *ap = dev->link->ap;
	struct ata_queued_cmd *qc = ata_qc_new(ap);
	if (qc) {
		qc->ap = ap;
		qc->dev = dev;
		ata_qc_reinit(qc);
	}
	return qc;
}

extern "C" void ata_qc_free(struct ata_queued_cmd *qc)
{
	struct ata_port *ap = qc->ap;
	qc->flags = 0;
	unsigned tag = qc->tag;
	if (ata_tag_valid(tag)) {
		// The tag is poisoned before the bit is cleared. Once the bit is clear another caller may
		// claim the slot and write its own tag, which a later store here would overwrite.
		// Poisoning also makes a second free of the same command do nothing.
		qc->tag = ATA_TAG_POISON;
		clear_bit(tag, &ap->qc_allocated);
	}
}

extern "C" void ata_sg_init(struct ata_queued_cmd *qc, struct scatterlist *sg, unsigned int n_elem)
{
	qc->sg = sg;
	qc->n_elem = n_elem;
	qc->cursg = qc->sg;
}

// The last step of a command's life: undo the DMA mapping, take the command out of the link and
// port accounting, then call the owner. The accounting mirrors what ata_qc_issue added, so the two
// must be changed together.
extern "C" void __ata_qc_complete(struct ata_queued_cmd *qc)
{
	struct ata_port *ap = qc->ap;
	struct ata_link *link = qc->dev->link;
	if (qc->flags & ATA_QCFLAG_DMAMAP) {
		if (qc->n_elem)
			dma_unmap_sg(ap->dev, qc->sg, qc->n_elem, qc->dma_dir);
		// Dropping the flag with the mapping keeps a second pass from unmapping the same list
		// again.
		qc->flags &= ~ATA_QCFLAG_DMAMAP;
		qc->sg = nullptr;
	}
	if (qc->tf.protocol == ATA_PROT_NCQ) {
		// NCQ commands share the link, so the link stops counting as active when its last tag
		// clears. For example, sactive 0x5 with tag 2 finishing leaves 0x1 and an active link; tag
		// 0 finishing then drops the count.
		link->sactive &= ~(1u << qc->tag);
		if (!link->sactive)
			ap->nr_active_links--;
	} else {
		link->active_tag = ATA_TAG_POISON;
		ap->nr_active_links--;
	}
	// The command held exclusive use of the port for its link; ending it lets other links issue
	// again.
	if ((qc->flags & ATA_QCFLAG_CLEAR_EXCL) && ap->excl_link == link)
		ap->excl_link = nullptr;
	// Active state is cleared before the callback, since complete_fn may free this command or
	// issue another one.
	qc->flags &= ~ATA_QCFLAG_ACTIVE;
	ap->qc_active &= ~(1u << qc->tag);
	qc->complete_fn(qc);
}

namespace {

void fill_result_tf(struct ata_queued_cmd *qc)
{
	// The flags are copied first because they tell the driver's qc_fill_rtf how the command was
	// sent, for example with 48-bit addressing.
	qc->result_tf.flags = qc->tf.flags;
	qc->ap->ops->qc_fill_rtf(qc);
}

// Clears the doubt about a newly chosen transfer mode once a transfer has shown that it works.
// Commands that prove nothing are passed over: internal ones, those without data, and PIO
// transfers on a device that also has DMA modes.
void ata_verify_xfer(struct ata_queued_cmd *qc)
{
	struct ata_device *dev = qc->dev;
	if (ata_tag_internal(qc->tag))
		return;
	if (ata_is_nodata(qc->tf.protocol))
		return;
	if ((dev->mwdma_mask || dev->udma_mask) && ata_is_pio(qc->tf.protocol))
		return;
	dev->flags &= ~ATA_DFLAG_DUBIOUS_XFER;
}

} // namespace

// Entry point for drivers when a command ends, well or badly. With an error handler, a failed
// ordinary command is handed over and its owner is not called here; successful and internal
// commands go on to __ata_qc_complete. Without one, the owner is called directly.
extern "C" void ata_qc_complete(struct ata_queued_cmd *qc)
{
	struct ata_port *ap = qc->ap;
	if (ap->ops->error_handler) {
		struct ata_device *dev = qc->dev;
		struct ata_eh_workspace *ehc = &dev->link->eh_context;
		WARN_ON(ap->pflags & ATA_PFLAG_FROZEN);
		if (unlikely(qc->err_mask))
			qc->flags |= ATA_QCFLAG_FAILED;
		if (unlikely(qc->flags & ATA_QCFLAG_FAILED)) {
			// Registers are read before recovery starts, since a reset would wipe the status and
			// error values that explain the failure.
			fill_result_tf(qc);
			// An internal command goes on to normal completion even when it failed, because
			// ata_exec_internal_sg is asleep waiting for it and sorts out the error itself.
			if (!ata_tag_internal(qc->tag)) {
				ata_qc_schedule_eh(qc);
				return;
			}
		}
		if (qc->flags & ATA_QCFLAG_RESULT_TF)
			fill_result_tf(qc);
		switch (qc->tf.command) {
		// These commands change what IDENTIFY reports, so a successful one asks the error handler
		// to revalidate the device. For SET FEATURES that applies to switching the write cache on
		// or off; other subcommands break out.
		case ATA_CMD_SET_FEATURES:
			if (qc->tf.feature != SETFEATURES_WC_ON && qc->tf.feature != SETFEATURES_WC_OFF)
				break;
			[[fallthrough]];
		case ATA_CMD_INIT_DEV_PARAMS:
		case ATA_CMD_SET_MULTI:
			if (!(qc->flags & ATA_QCFLAG_FAILED) || ata_tag_internal(qc->tag)) {
				if (!qc->err_mask) {
					dev->link->eh_info.dev_action[dev->devno] |= ATA_EH_REVALIDATE;
					ata_port_schedule_eh(ap);
				}
			}
			break;
		case ATA_CMD_SLEEP:
			// ata_qc_issue sees this flag and resets the link before the next command, as a
			// sleeping device does not answer ordinary ones.
			if (!qc->err_mask)
				dev->flags |= ATA_DFLAG_SLEEPING;
			break;
		}
		(void)ehc;
		if (unlikely(dev->flags & ATA_DFLAG_DUBIOUS_XFER))
			ata_verify_xfer(qc);
		__ata_qc_complete(qc);
	} else {
		// The timeout path already owns this command and will finish it, so a late interrupt must
		// not complete it too.
		if (qc->flags & ATA_QCFLAG_EH_SCHEDULED)
			return;
		if (qc->err_mask || (qc->flags & ATA_QCFLAG_RESULT_TF))
			fill_result_tf(qc);
		__ata_qc_complete(qc);
	}
}
EXPORT_SYMBOL(ata_qc_complete);

// For controllers that report a mask of commands still running. Tags that were active and are now
// missing from the mask are completed; the count of completions or -EINVAL is returned.
extern "C" int ata_qc_complete_multiple(struct ata_port *ap, u32 qc_active)
{
	// XOR yields the bits that changed. Going from 0x0f to 0x0a gives 0x05, so tags 0 and 2 are
	// done.
	u32 done_mask = ap->qc_active ^ qc_active;
	// A changed bit that is set in the new mask is a command the hardware claims to run but nobody
	// issued. Nothing is completed in that case.
	if (unlikely(done_mask & qc_active)) {
		printk(KERN_ERR "ata%u: illegal qc_active transition (%08x->%08x)\n", ap->print_id, ap->qc_active,
		       qc_active);
		return -EINVAL;
	}
	int nr_done = 0;
	for (unsigned i = 0; i < ATA_MAX_QUEUE; i++) {
		if (!(done_mask & (1u << i)))
			continue;
		// Null here means the error handler took the command over; it is skipped and not counted.
		if (struct ata_queued_cmd *qc = ata_qc_from_tag(ap, i)) {
			ata_qc_complete(qc);
			nr_done++;
		}
	}
	return nr_done;
}
EXPORT_SYMBOL(ata_qc_complete_multiple);

// Hands a prepared command to the driver. There is no return value: a failure to map or issue is
// reported by completing the command with err_mask set. The caller holds the port lock and has
// checked through qc_defer that the link can take the command.
extern "C" void ata_qc_issue(struct ata_queued_cmd *qc)
{
	struct ata_port *ap = qc->ap;
	struct ata_link *link = qc->dev->link;
	u8 prot = qc->tf.protocol;

	if (ata_is_ncq(prot)) {
		WARN_ON(link->sactive & (1u << qc->tag));
		// The link is counted once however many NCQ commands it has queued, so the count rises
		// just for the first.
		if (!link->sactive)
			ap->nr_active_links++;
		link->sactive |= 1u << qc->tag;
	} else {
		WARN_ON(link->sactive);
		ap->nr_active_links++;
		link->active_tag = qc->tag;
	}
	qc->flags |= ATA_QCFLAG_ACTIVE;
	// Marked active before the hardware is told, since the interrupt for a fast command looks it
	// up by tag and must find it.
	ap->qc_active |= 1u << qc->tag;

	// A data command without a buffer list or length would make the hardware transfer to nowhere,
	// so it stops here.
	BUG_ON(ata_is_data(prot) && (!qc->sg || !qc->n_elem || !qc->nbytes));

	if (ata_is_dma(prot) || (ata_is_pio(prot) && (ap->flags & ATA_FLAG_PIO_DMA))) {
		BUG_ON(qc->dma_dir > DMA_FROM_DEVICE || qc->dma_dir < 0);
		int n = dma_map_sg(ap->dev, qc->sg, qc->n_elem, qc->dma_dir);
		// Mapping can fail when address space for DMA runs out. The command is already marked
		// active, so it leaves through the common completion path.
		if (n < 1) {
			qc->err_mask |= AC_ERR_SYSTEM;
			goto sys_err;
		}
		// The mapping may merge neighbouring entries, so the count kept from here on is the mapped
		// one, which qc_prep has to use.
		qc->n_elem = n;
		qc->flags |= ATA_QCFLAG_DMAMAP;
	}

	if (unlikely(qc->dev->flags & ATA_DFLAG_SLEEPING)) {
		// The command is not sent. It is already active, so aborting the link passes it to the
		// error handler together with the reset request that wakes the device.
		link->eh_info.action |= ATA_EH_RESET;
		ata_ehi_push_desc(&link->eh_info, "waking up from sleep");
		ata_link_abort(link);
		return;
	}

	ap->ops->qc_prep(qc);
	qc->err_mask |= ap->ops->qc_issue(qc);
	if (likely(qc->err_mask == 0))
		return;
sys_err:
	ata_qc_complete(qc);
}

// Decides whether a command may go out now: 0 to issue it, 1 to hold it back. NCQ commands may
// join other NCQ commands but not a plain one, and a plain command needs an idle link. This keeps
// the WARN_ON checks in ata_qc_issue quiet.
extern "C" int ata_std_qc_defer(struct ata_queued_cmd *qc)
{
	struct ata_link *link = qc->dev->link;
	if (qc->tf.protocol == ATA_PROT_NCQ) {
		if (!ata_tag_valid(link->active_tag))
			return 0;
	} else {
		if (!ata_tag_valid(link->active_tag) && !link->sactive)
			return 0;
	}
	return 1;
}
EXPORT_SYMBOL(ata_std_qc_defer);

extern "C" int ata_port_start(struct ata_port *ap)
{
	// Device-managed memory: it goes away with the device, so no stop hook has to free it.
	ap->prd = dmam_alloc_coherent(ap->dev, ATA_PRD_TBL_SZ, &ap->prd_dma, GFP_KERNEL);
	return ap->prd ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(ata_port_start);

namespace {

void ata_qc_complete_internal(struct ata_queued_cmd *qc)
{
	// private_data points to the completion on the stack of ata_exec_internal_sg, which leaves
	// that function only after the command has finished or been aborted.
	complete(static_cast<struct completion *>(qc->private_data));
}

void ata_port_task_fn(struct work_struct *) {}

} // namespace

extern "C" void ata_pio_queue_task(struct ata_port *ap, void *data, unsigned long delay)
{
	ap->port_task_data = data;
	queue_delayed_work(ata_wq, &ap->port_task, msecs_to_jiffies(delay));
}

extern "C" void ata_port_flush_task(struct ata_port *ap)
{
	// Waits for a running task to end, so this may sleep and must be called without the port lock.
	cancel_delayed_work_sync(&ap->port_task);
	if (ata_msg_ctl(ap))
		printk(KERN_DEBUG "ata%u: %s: EXIT\n", ap->print_id, "ata_port_flush_task");
}

// Sends one command and sleeps until it finishes, returning an error mask with 0 for success. On
// return *tf holds the result registers. It works during recovery too, because it sets the port's
// normal command accounting aside and puts it back afterwards.
extern "C" unsigned ata_exec_internal_sg(struct ata_device *dev, struct ata_taskfile *tf, const u8 *cdb,
					 int dma_dir, struct scatterlist *sgl, unsigned int n_elem,
					 unsigned long timeout)
{
	struct ata_link *link = dev->link;
	struct ata_port *ap = link->ap;
	u8 command = tf->command;
	int auto_timeout = 0;
	struct completion wait;
	init_completion(&wait);

	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	// A frozen port delivers no completions, so waiting would just run into the timeout.
	if (ap->pflags & ATA_PFLAG_FROZEN) {
		spin_unlock_irqrestore(ap->lock, flags);
		return AC_ERR_SYSTEM;
	}
	// With an error handler the reserved tag is used, so an internal command can run while failed
	// ordinary commands still hold their slots. Without one nothing else is in flight, and tag 0
	// does.
	unsigned tag = ap->ops->error_handler ? ATA_TAG_INTERNAL : 0;
	// Two internal commands at once on one port would share the slot and its buffers, hence the
	// hard stop.
	BUG_ON(test_and_set_bit(tag, &ap->qc_allocated));
	struct ata_queued_cmd *qc = &ap->qcmd[tag];
	qc->tag = tag;
	qc->ap = ap;
	qc->dev = dev;
	ata_qc_reinit(qc);

	// The link's active state is saved and emptied so that this command looks alone on the link.
	// Otherwise the checks in ata_qc_issue would trip over commands the error handler is still
	// holding.
	unsigned preempted_tag = link->active_tag;
	u32 preempted_sactive = link->sactive;
	u32 preempted_qc_active = ap->qc_active;
	int preempted_nr_active_links = ap->nr_active_links;
	link->active_tag = ATA_TAG_POISON;
	link->sactive = 0;
	ap->qc_active = 0;
	ap->nr_active_links = 0;

	qc->tf = *tf;
	// Copies 16 bytes whatever the command's real length, so cdb must point to at least that many.
	if (cdb)
		memcpy(qc->cdb, cdb, 16);
	// The caller gets the result registers back through *tf, so they are fetched on success as
	// well as on failure.
	qc->flags |= ATA_QCFLAG_RESULT_TF;
	qc->dma_dir = dma_dir;
	if (dma_dir != DMA_NONE) {
		unsigned buflen = 0;
		for (unsigned i = 0; i < n_elem; i++)
			buflen += sgl[i].length;
		ata_sg_init(qc, sgl, n_elem);
		qc->nbytes = buflen;
	}
	qc->private_data = &wait;
	qc->complete_fn = ata_qc_complete_internal;
	ata_qc_issue(qc);
	spin_unlock_irqrestore(ap->lock, flags);

	unsigned cls = ata_exec_timeout_class(command);
	// Zero asks for a timeout chosen here. ata_probe_timeout has priority; otherwise the table
	// entry for the command's class is used, at the step this device has reached, and a command
	// with no class gets 5 seconds.
	if (!timeout) {
		if (ata_probe_timeout) {
			timeout = ata_probe_timeout * 1000;
		} else if (cls < ATA_EH_CMD_TIMEOUT_TABLE_SIZE) {
			timeout = ata_internal_cmd_timeout_at(cls, link->eh_context.cmd_timeout_idx[dev->devno][cls]);
			auto_timeout = 1;
		} else {
			timeout = 5000;
			auto_timeout = 1;
		}
	}
	unsigned long rc = wait_for_completion_timeout(&wait, msecs_to_jiffies(timeout));
	// The port task must not be running any more when the slot is read and freed below.
	ata_port_flush_task(ap);

	if (!rc) {
		spin_lock_irqsave(ap->lock, flags);
		// The command may have completed between the wait expiring and the lock being taken. Just
		// a command that is still active counts as timed out.
		if (qc->flags & ATA_QCFLAG_ACTIVE) {
			qc->err_mask |= AC_ERR_TIMEOUT;
			if (ap->ops->error_handler)
				ata_port_freeze(ap);
			else
				ata_qc_complete(qc);
			if (ata_msg_warn(ap))
				ata_dev_printk(dev, KERN_WARNING, "qc timeout (cmd 0x%x)\n", command);
		}
		spin_unlock_irqrestore(ap->lock, flags);
	}

	if (ap->ops->post_internal_cmd)
		ap->ops->post_internal_cmd(qc);

	// Tidies the error mask. Error bits in the status mean a device error, a failure with no
	// stated cause becomes AC_ERR_OTHER, and AC_ERR_OTHER is dropped again once something more
	// precise is known.
	if (qc->flags & ATA_QCFLAG_FAILED) {
		if (qc->result_tf.command & (ATA_ERR | ATA_DF))
			qc->err_mask |= AC_ERR_DEV;
		if (!qc->err_mask)
			qc->err_mask |= AC_ERR_OTHER;
		if (qc->err_mask & ~AC_ERR_OTHER)
			qc->err_mask &= ~AC_ERR_OTHER;
	}

	spin_lock_irqsave(ap->lock, flags);
	*tf = qc->result_tf;
	unsigned err_mask = qc->err_mask;
	ata_qc_free(qc);
	// Restores the state saved above in the same locked section that frees the slot, so nobody
	// sees the port half switched.
	link->active_tag = preempted_tag;
	link->sactive = preempted_sactive;
	ap->qc_active = preempted_qc_active;
	ap->nr_active_links = preempted_nr_active_links;
	// The port was disabled while the command ran. The flag is turned into an error for this
	// caller and cleared, so that the port can go on being probed.
	if (ap->flags & ATA_FLAG_DISABLED) {
		err_mask |= AC_ERR_SYSTEM;
		ap->flags &= ~ATA_FLAG_DISABLED;
	}
	spin_unlock_irqrestore(ap->lock, flags);

	// Just timeouts picked from the table are reported back, so that the next try of this command
	// on this device can wait longer. A limit set by the caller or by ata_probe_timeout is not
	// adjusted.
	if ((err_mask & AC_ERR_TIMEOUT) && auto_timeout)
		ata_internal_cmd_timed_out(dev, command);
	return err_mask;
}


// Wraps a flat kernel buffer in a one-entry scatter list. The list lives on this stack, which
// works because the call below does not return before the command is over. With DMA_NONE, buf and
// buflen are ignored.
extern "C" unsigned ata_exec_internal(struct ata_device *dev, struct ata_taskfile *tf, const u8 *cdb,
				      int dma_dir, void *buf, unsigned int buflen, unsigned long timeout)
{
	struct scatterlist sg, *psg = nullptr;
	unsigned n_elem = 0;
	if (dma_dir != DMA_NONE) {
		WARN_ON(!buf);
		memset(&sg, 0, sizeof(sg));
		sg_set_buf(&sg, buf, buflen);
		sg.page_link |= SG_END_BIT;
		psg = &sg;
		n_elem = 1;
	}
	return ata_exec_internal_sg(dev, tf, cdb, dma_dir, psg, n_elem, timeout);
}

extern "C" unsigned ata_exec_nodata_cmd(struct ata_device *dev, u8 cmd)
{
	struct ata_taskfile tf;
	ata_tf_init(dev, &tf);
	tf.command = cmd;
	tf.flags |= ATA_TFLAG_DEVICE;
	tf.protocol = ATA_PROT_NODATA;
	return ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
}

// Tells the caller whether it may print: 1 at most once every 200 jiffies, 0 otherwise. The state
// is static, so callers share one allowance.
extern "C" int ata_ratelimit(void)
{
	static DEFINE_IRQ_SPINLOCK(rl_lock);
	static unsigned long next;
	irqsave_guard g(rl_lock);
	// The test for zero lets the first call through, before next holds a real time.
	if (time_after(jiffies, next) || !next) {
		next = jiffies + 200;
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(ata_ratelimit);

// Probing and configuration

extern "C" unsigned int ata_do_dev_read_id(struct ata_device *dev, struct ata_taskfile *tf, u16 *id)
{
	return ata_exec_internal(dev, tf, nullptr, DMA_FROM_DEVICE, id, sizeof(id[0]) * ATA_ID_WORDS, 0);
}
EXPORT_SYMBOL(ata_do_dev_read_id);

// The names follow the caller's view, not the registers: enable is the subcommand and goes into
// the feature register, while feature is its argument and goes into the sector count.
extern "C" unsigned int ata_dev_set_feature(struct ata_device *dev, u8 enable, u8 feature)
{
	struct ata_taskfile tf;
	ata_tf_init(dev, &tf);
	tf.command = ATA_CMD_SET_FEATURES;
	tf.feature = enable;
	tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf.protocol = ATA_PROT_NODATA;
	tf.nsect = feature;
	return ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
}

namespace {

unsigned int ata_dev_init_params(struct ata_device *dev, u16 heads, u16 sectors)
{
	// Sectors must fit the 8-bit count register and heads - 1 must fit four bits. Values from a
	// blank IDENTIFY page, such as 0, are refused before they reach the device.
	if (sectors < 1 || sectors > 255 || heads < 1 || heads > 16)
		return AC_ERR_INVALID;
	struct ata_taskfile tf;
	ata_tf_init(dev, &tf);
	tf.command = ATA_CMD_INIT_DEV_PARAMS;
	tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf.protocol = ATA_PROT_NODATA;
	tf.nsect = sectors;
	// The register holds the highest head number, so 16 heads are sent as 15.
	tf.device |= (heads - 1) & 0x0f;
	unsigned err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
	// A device that aborts the command does not use this translation, so the refusal counts as
	// success. Other errors are passed on.
	if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED))
		err_mask = 0;
	return err_mask;
}

void swap_id(u16 *id)
{
	// IDENTIFY words are little-endian, as is this processor.
	(void)id;
}

} // namespace

// Reads the IDENTIFY page into id and settles what kind of device answers. *p_class is the first
// guess and is updated on success alone. -ENOENT means nothing is there, -ENODEV an unsupported
// class, -EINVAL a page that contradicts the class, -EIO a failed command. Bit 0 of flags allows
// the geometry setup that old disks need after a reset.
extern "C" int ata_dev_read_id(struct ata_device *dev, unsigned int *p_class, unsigned int flags, u16 *id)
{
	struct ata_port *ap = dev->link->ap;
	unsigned int class_ = *p_class;
	struct ata_taskfile tf;
	unsigned err_mask = 0;
	const char *reason;
	bool may_fallback = true, tried_spinup = false;
	int rc;

	if (ata_msg_ctl(ap))
		ata_dev_printk(dev, KERN_DEBUG, "%s: ENTER\n", "ata_dev_read_id");
retry:
	// The taskfile is rebuilt on each pass because the previous command wrote its result registers
	// into it.
	ata_tf_init(dev, &tf);
	switch (class_) {
	case ATA_DEV_ATA:
		tf.command = ATA_CMD_ID_ATA;
		break;
	case ATA_DEV_ATAPI:
		tf.command = ATA_CMD_ID_ATAPI;
		break;
	default:
		rc = -ENODEV;
		reason = "unsupported class";
		goto err_out;
	}
	tf.protocol = ATA_PROT_PIO;
	// Polled, because interrupt delivery from the device cannot be relied on before it has been
	// identified.
	tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_POLLING;
	if (ap->ops->read_id)
		err_mask = ap->ops->read_id(dev, &tf, id);
	else
		err_mask = ata_do_dev_read_id(dev, &tf, id);
	if (err_mask) {
		if (err_mask & AC_ERR_NODEV_HINT) {
			ata_dev_printk(dev, KERN_DEBUG, "NODEV after polling detection\n");
			return -ENOENT;
		}
		// An abort often means the wrong IDENTIFY was used for the type of device. The other one
		// is tried once; when both abort, the port position is taken as empty.
		if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED)) {
			if (may_fallback) {
				may_fallback = false;
				class_ = class_ == ATA_DEV_ATA ? ATA_DEV_ATAPI : ATA_DEV_ATA;
				goto retry;
			}
			ata_dev_printk(dev, KERN_DEBUG, "both IDENTIFYs aborted, assuming NODEV\n");
			return -ENOENT;
		}
		rc = -EIO;
		reason = "I/O error";
		goto err_out;
	}
	// A page has been read, so the type is settled. A later abort on a re-read must not switch it.
	may_fallback = false;
	swap_id(id);

	rc = -EINVAL;
	reason = "device reports invalid type";
	if (class_ == ATA_DEV_ATA) {
		if (!ata_id_is_ata(id) && !ata_id_is_cfa(id))
			goto err_out;
	} else {
		if (ata_id_is_ata(id))
			goto err_out;
	}

	// These two values of word 2 mark a drive that stays in standby until told to spin up. After
	// 0x37c8 the page is incomplete and is read again; with 0x738c it is already complete, so a
	// failed spin-up is tolerated. tried_spinup limits this to one attempt.
	if (!tried_spinup && (id[2] == 0x37c8 || id[2] == 0x738c)) {
		tried_spinup = true;
		err_mask = ata_dev_set_feature(dev, SETFEATURES_SPINUP, 0);
		if (err_mask && id[2] != 0x738c) {
			rc = -EIO;
			reason = "SPINUP failed";
			goto err_out;
		}
		if (id[2] == 0x37c8)
			goto retry;
	}

	if ((flags & 1) && class_ == ATA_DEV_ATA) {
		// Disks older than ATA-4 or without LBA need their geometry set before sector access
		// works. That can change the current geometry words in the page, so it is read again.
		// Clearing the flag bit keeps the second pass from coming back here.
		if (ata_id_major_version(id) < 4 || !ata_id_has_lba(id)) {
			err_mask = ata_dev_init_params(dev, id[3], id[6]);
			if (err_mask) {
				rc = -EIO;
				reason = "INIT_DEV_PARAMS failed";
				goto err_out;
			}
			flags &= ~1u;
			goto retry;
		}
	}
	*p_class = class_;
	return 0;

err_out:
	if (ata_msg_warn(ap))
		ata_dev_printk(dev, KERN_WARNING, "failed to IDENTIFY (%s, err_mask=0x%x)\n", reason, err_mask);
	return rc;
}

// Takes a device out of use. A second call does nothing, since the device no longer counts as
// enabled after the first.
extern "C" void ata_dev_disable(struct ata_device *dev)
{
	if (ata_dev_enabled(dev)) {
		if (ata_msg_drv(dev->link->ap))
			ata_dev_printk(dev, KERN_WARNING, "disabled\n");
		ata_acpi_on_disable(dev);
		// Force PIO0, quietly: a disabled device must not keep a DMA mode.
		(void)ata_down_xfermask_limit(dev, 4 | (1u << 31));
		// Each supported class is followed by its unsupported twin, so adding one disables the
		// device while the log and later code can still tell what it was.
		dev->class_++;
	}
}
EXPORT_SYMBOL(ata_dev_disable);

extern "C" struct ata_device *ata_dev_pair(struct ata_device *adev)
{
	struct ata_link *link = adev->link;
	// With devno 0 or 1, 1 - devno is the other position on the cable. Null is returned when that
	// position has no enabled device.
	struct ata_device *pair = &link->device[1 - adev->devno];
	return ata_dev_enabled(pair) ? pair : nullptr;
}

extern "C" void ata_port_probe(struct ata_port *ap) { ap->flags &= ~ATA_FLAG_DISABLED; }

extern "C" void ata_port_disable(struct ata_port *ap)
{
	ap->link.device[0].class_ = ATA_DEV_NONE;
	ap->link.device[1].class_ = ATA_DEV_NONE;
	ap->flags |= ATA_FLAG_DISABLED;
}

namespace {

// Compares class, model and serial number to tell whether the drive seen before is still the one
// attached. Size and firmware are left out because they can change on the same drive.
bool ata_dev_same_device(struct ata_device *dev, unsigned int new_class, const u16 *new_id)
{
	const u16 *old_id = dev->id;
	unsigned char model[2][ATA_ID_PROD_LEN + 1], serial[2][ATA_ID_SERNO_LEN + 1];
	if (dev->class_ != new_class) {
		ata_dev_printk(dev, KERN_INFO, "class mismatch %d != %d\n", dev->class_, new_class);
		return false;
	}
	// The ID strings are copied into terminated buffers one byte longer than the field, so strcmp
	// stops inside them.
	ata_id_c_string(old_id, model[0], ATA_ID_PROD, sizeof(model[0]));
	ata_id_c_string(new_id, model[1], ATA_ID_PROD, sizeof(model[1]));
	ata_id_c_string(old_id, serial[0], ATA_ID_SERNO, sizeof(serial[0]));
	ata_id_c_string(new_id, serial[1], ATA_ID_SERNO, sizeof(serial[1]));
	if (strcmp((char *)model[0], (char *)model[1])) {
		ata_dev_printk(dev, KERN_INFO, "model number mismatch '%s' != '%s'\n", model[0], model[1]);
		return false;
	}
	if (strcmp((char *)serial[0], (char *)serial[1])) {
		ata_dev_printk(dev, KERN_INFO, "serial number mismatch '%s' != '%s'\n", serial[0], serial[1]);
		return false;
	}
	return true;
}

// Capacity in sectors, from the most capable addressing the drive reports: 48-bit, then 28-bit,
// then current geometry, then default geometry. A 48-bit drive that reports zero there falls back
// to the 28-bit count. The products are computed in 64 bits.
u64 ata_id_n_sectors(const u16 *id)
{
	if (ata_id_has_lba(id)) {
		if (ata_id_has_lba48(id) && ata_id_u64(id, 100))
			return ata_id_u64(id, 100);
		return ata_id_u32(id, 60);
	}
	if (ata_id_current_chs_valid(id))
		return (u64)id[54] * id[55] * id[56];
	return (u64)id[1] * id[3] * id[6];
}

// Sets ATA_DFLAG_NCQ when both drive and port can queue, and writes a short text for the log. desc
// comes out empty for a drive without NCQ.
void ata_dev_config_ncq(struct ata_device *dev, char *desc, size_t desc_sz)
{
	struct ata_port *ap = dev->link->ap;
	if (!ata_id_has_ncq(dev->id)) {
		desc[0] = '\0';
		return;
	}
	if (dev->horkage & ATA_HORKAGE_NONCQ) {
		snprintf(desc, desc_sz, "NCQ (not used)");
		return;
	}
	int hdepth = 0;
	if (ap->flags & ATA_FLAG_NCQ) {
		// One slot is held back for internal commands, so the host depth stays at ATA_MAX_QUEUE -
		// 1 or below.
		hdepth = min(ap->scsi_host->can_queue, ATA_MAX_QUEUE - 1);
		dev->flags |= ATA_DFLAG_NCQ;
	}
	int ddepth = ata_id_queue_depth(dev->id);
	// One number is printed when the drive is the limit, host/drive otherwise. A port without NCQ
	// shows 0 as its part, as in "depth 0/32".
	if (hdepth >= ddepth)
		snprintf(desc, desc_sz, "NCQ (depth %d)", ddepth);
	else
		snprintf(desc, desc_sz, "NCQ (depth %d/%d)", hdepth, ddepth);
}

// A disk's identity: revision and DRM warnings, size, LBA or CHS
// geometry, multi count, NCQ; printed when asked.
void ata_dev_config_ata(struct ata_device *dev, const unsigned char *modelbuf, const unsigned char *fwrevbuf,
			unsigned long xfer_mask, int print_info)
{
	struct ata_port *ap = dev->link->ap;
	const u16 *id = dev->id;
	char revbuf[7], ncq_desc[20];
	if (ata_id_is_cfa(id)) {
		if (id[162] & 1)
			ata_dev_printk(dev, KERN_WARNING, "supports DRM functions and may not be fully accessable.\n");
		snprintf(revbuf, sizeof(revbuf), "%s", "CFA");
	} else {
		snprintf(revbuf, sizeof(revbuf), "ATA-%d", ata_id_major_version(id));
		// Word 48 is meaningful from ATA-8 on, and just when its top two bits read 01, so both are
		// checked before bit 0 is believed.
		if (ata_id_major_version(id) >= 8 && (id[48] & 0xc000) == 0x4000 && (id[48] & 1))
			ata_dev_printk(dev, KERN_WARNING, "supports DRM functions and may not be fully accessable.\n");
	}
	dev->n_sectors = ata_id_n_sectors(id);
	// Bit 8 says that the low byte holds a valid multiple-sector setting. Without it multi_count
	// keeps the 0 written by ata_dev_configure.
	if (id[59] & 0x100)
		dev->multi_count = id[59] & 0xff;
	const bool say = ata_msg_drv(ap) && print_info;
	if (say)
		ata_dev_printk(dev, KERN_INFO, "%s: %s, %s, max %s\n", revbuf, modelbuf, fwrevbuf,
			       ata_mode_string(xfer_mask));
	if (ata_id_has_lba(id)) {
		const char *lba_desc = "LBA";
		dev->flags |= ATA_DFLAG_LBA;
		if (ata_id_has_lba48(id)) {
			dev->flags |= ATA_DFLAG_LBA48;
			lba_desc = "LBA48";
			// 28-bit addresses reach 2^28 sectors. From that size on, the plain flush command may
			// not cover the whole disk, so the extended one is used when the drive has it.
			if (dev->n_sectors >= (1ull << 28) && ata_id_has_flush_ext(id))
				dev->flags |= ATA_DFLAG_FLUSH_EXT;
		}
		ata_dev_config_ncq(dev, ncq_desc, sizeof(ncq_desc));
		if (say)
			ata_dev_printk(dev, KERN_INFO, "%llu sectors, multi %u: %s %s\n",
				       (unsigned long long)dev->n_sectors, dev->multi_count, lba_desc, ncq_desc);
	} else {
		dev->cylinders = id[1];
		dev->heads = id[3];
		dev->sectors = id[6];
		// The geometry set by INIT_DEV_PARAMS, when valid, replaces the default one, because the
		// drive translates addresses with the current values.
		if (ata_id_current_chs_valid(id)) {
			dev->cylinders = id[54];
			dev->heads = id[55];
			dev->sectors = id[56];
		}
		if (say)
			ata_dev_printk(dev, KERN_INFO, "%llu sectors, multi %u, CHS %u/%u/%u\n",
				       (unsigned long long)dev->n_sectors, dev->multi_count, dev->cylinders, dev->heads,
				       dev->sectors);
	}
	dev->cdb_len = 16;
}

// A packet device's command length, notification, interrupt and DMA
// direction features: 0, or -EINVAL for a command length it cannot take.
int ata_dev_config_atapi(struct ata_device *dev, const unsigned char *modelbuf, const unsigned char *fwrevbuf,
			 unsigned long xfer_mask, int print_info)
{
	struct ata_port *ap = dev->link->ap;
	const u16 *id = dev->id;
	const char *cdb_intr_string = "", *atapi_an_string = "", *dma_dir_string = "";
	// The low two bits code the packet size: 0 is 12 bytes, 1 is 16. The other codes are refused,
	// since commands of unknown length cannot be sent.
	unsigned len = id[0] & 3;
	if (len > 1) {
		if (ata_msg_warn(ap))
			ata_dev_printk(dev, KERN_WARNING, "unsupported CDB len\n");
		if (ata_msg_probe(ap))
			ata_dev_printk(dev, KERN_DEBUG, "%s: EXIT, err\n", "ata_dev_configure");
		return -EINVAL;
	}
	dev->cdb_len = len ? 16 : 12;
	if ((ap->flags & ATA_FLAG_AN) && ata_id_has_atapi_AN(id)) {
		unsigned err_mask = ata_dev_set_feature(dev, SETFEATURES_SATA_ENABLE, SATA_AN);
		// Losing asynchronous notification is not fatal. The flag stays clear and the device works
		// without it.
		if (err_mask) {
			ata_dev_printk(dev, KERN_ERR, "failed to enable ATAPI AN (err_mask=0x%x)\n", err_mask);
		} else {
			dev->flags |= ATA_DFLAG_AN;
			atapi_an_string = ", ATAPI AN";
		}
	}
	// The device raises an interrupt when it is ready for the command packet. ata_dev_xfermask
	// later takes DMA away from such a device on ports that do PIO by polling.
	if ((id[0] & 0x60) == 0x20) {
		dev->flags |= ATA_DFLAG_CDB_INTR;
		cdb_intr_string = ", CDB intr";
	}
	if (atapi_dmadir || (ata_id_major_version(id) >= 7 && (id[62] & 0x8000))) {
		dev->flags |= ATA_DFLAG_DMADIR;
		dma_dir_string = ", DMADIR";
	}
	if (ata_msg_drv(ap) && print_info)
		ata_dev_printk(dev, KERN_INFO, "ATAPI: %s, %s, max %s%s%s%s\n", modelbuf, fwrevbuf,
			       ata_mode_string(xfer_mask), cdb_intr_string, atapi_an_string, dma_dir_string);
	return 0;
}

// A drive that does not identify as SATA behind a SATA port sits on a
// bridge, which cannot take the fastest modes or the longest commands.
bool ata_dev_knobble(const struct ata_device *dev)
{
	const u16 *id = dev->id;
	// A native SATA drive reports ATA-5 or later with word 93 zero; failing either test on a SATA
	// cable points to a bridge.
	return dev->link->ap->cbl == ATA_CBL_SATA && (ata_id_major_version(id) < 5 || id[93]);
}

// The most sectors a command may move, link power features, the bridge
// and tape limits, the driver's own say, the drive's warnings.
void ata_dev_config_limits(struct ata_device *dev, int print_info)
{
	struct ata_port *ap = dev->link->ap;
	const u16 *id = dev->id;
	// The order of the steps matters: later ones override earlier ones, and the driver's
	// dev_config hook comes after the general rules so it has the last word on the limits.
	dev->max_sectors = ATA_MAX_SECTORS;
	if (dev->flags & ATA_DFLAG_LBA48)
		dev->max_sectors = ATA_MAX_SECTORS_LBA48;
	if (!(dev->horkage & ATA_HORKAGE_IPM)) {
		if (ata_id_has_hipm(id))
			dev->flags |= ATA_DFLAG_HIPM;
		if (ata_id_has_dipm(id))
			dev->flags |= ATA_DFLAG_DIPM;
	}
	if (ata_dev_knobble(dev)) {
		if (ata_msg_drv(ap) && print_info)
			ata_dev_printk(dev, KERN_INFO, "applying bridge limits\n");
		// Keeps bits 0 to 5, so UDMA5 is the fastest mode left.
		dev->udma_mask &= 0x3f;
		dev->max_sectors = ATA_MAX_SECTORS;
	}
	// Bits 8 to 12 of word 0 give the packet device type, and 1 is tape. Tapes use large fixed
	// blocks, so the limit goes up again here, even after the bridge limit.
	if (dev->class_ == ATA_DEV_ATAPI && ((id[0] >> 8) & 0x1f) == 1) {
		dev->max_sectors = ATA_MAX_SECTORS_LBA48;
		dev->horkage |= ATA_HORKAGE_STUCK_ERR;
	}
	if (dev->horkage & ATA_HORKAGE_MAX_SEC_128)
		dev->max_sectors = min(dev->max_sectors, (unsigned)ATA_MAX_SECTORS_128);
	if (ata_dev_blacklisted(dev) & ATA_HORKAGE_IPM) {
		dev->horkage |= ATA_HORKAGE_IPM;
		ap->pm_policy = MAX_PERFORMANCE;
	}
	if (ap->ops->dev_config)
		ap->ops->dev_config(dev);
	if ((dev->horkage & ATA_HORKAGE_DIAGNOSTIC) && print_info) {
		ata_dev_printk(dev, KERN_WARNING, "Drive reports diagnostics failure. This may indicate a drive\n");
		ata_dev_printk(dev, KERN_WARNING, "fault or invalid emulation. Contact drive vendor for information.\n");
	}
	if ((dev->horkage & ATA_HORKAGE_FIRMWARE_WARN) && print_info) {
		ata_dev_printk(dev, KERN_WARNING, "WARNING: device requires firmware update to be fully functional.\n");
		ata_dev_printk(dev, KERN_WARNING, "         contact the vendor or visit its support pages\n");
	}
}

// ---- host-protected area ----

bool ata_id_hpa_enabled(const u16 *id)
{
	// Words 83 and 87 are valid when their top two bits read 01, and they vouch for words 82 and
	// 85. The feature counts when bit 10 is set in both: word 82 says it is supported, word 85
	// that it is enabled.
	if ((id[83] & 0xc000) != 0x4000 || (id[87] & 0xc000) != 0x4000)
		return false;
	return (id[82] & 0x400) && (id[85] & 0x400);
}

// -EACCES when the device refuses the command itself.
int ata_read_native_max_address(struct ata_device *dev, u64 *max_sectors)
{
	const bool lba48 = ata_id_has_lba48(dev->id);
	struct ata_taskfile tf;
	ata_tf_init(dev, &tf);
	tf.flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
	if (lba48) {
		tf.command = ATA_CMD_READ_NATIVE_MAX_EXT;
		tf.flags |= ATA_TFLAG_LBA48;
	} else {
		tf.command = ATA_CMD_READ_NATIVE_MAX;
	}
	tf.protocol = ATA_PROT_NODATA;
	tf.device |= ATA_LBA;
	unsigned err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
	if (err_mask) {
		ata_dev_printk(dev, KERN_WARNING, "failed to read native max address (err_mask=0x%x)\n", err_mask);
		if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED))
			return -EACCES;
		return -EIO;
	}
	// The address comes back in pieces. For a 28-bit drive, lbah 0x12, lbam 0x34, lbal 0x56 and a
	// low device nibble of 1 give 0x1123456. That is the last sector, so the count is one more:
	// 0x1123457.
	u64 addr = (u64)tf.lbah << 16 | (u64)tf.lbam << 8 | tf.lbal;
	if (lba48)
		addr |= (u64)tf.hob_lbah << 40 | (u64)tf.hob_lbam << 32 | (u64)tf.hob_lbal << 24;
	else
		addr |= (u64)(tf.device & 0xf) << 24;
	*max_sectors = addr + 1;
	// Drives with this quirk already report a count instead of the last address, so the increment
	// is taken back.
	if (dev->horkage & ATA_HORKAGE_HPA_SIZE)
		(*max_sectors)--;
	return 0;
}

// -EACCES when the device refuses the command or the address.
int ata_set_max_sectors(struct ata_device *dev, u64 new_sectors)
{
	// The device wants the address of the last sector. new_sectors must be at least 1, because 0
	// would wrap to the largest address.
	const u64 addr = new_sectors - 1;
	struct ata_taskfile tf;
	ata_tf_init(dev, &tf);
	tf.flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
	if (ata_id_has_lba48(dev->id)) {
		tf.command = ATA_CMD_SET_MAX_EXT;
		tf.flags |= ATA_TFLAG_LBA48;
		tf.hob_lbal = (addr >> 24) & 0xff;
		tf.hob_lbam = (addr >> 32) & 0xff;
		tf.hob_lbah = (addr >> 40) & 0xff;
	} else {
		tf.command = ATA_CMD_SET_MAX;
		tf.device |= (addr >> 24) & 0xf;
	}
	tf.protocol = ATA_PROT_NODATA;
	tf.device |= ATA_LBA;
	tf.lbal = addr & 0xff;
	tf.lbam = (addr >> 8) & 0xff;
	tf.lbah = (addr >> 16) & 0xff;
	unsigned err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
	if (err_mask) {
		ata_dev_printk(dev, KERN_WARNING, "failed to set max address (err_mask=0x%x)\n", err_mask);
		// IDNF covers a device that knows the command but rejects the address. Both cases become
		// -EACCES, which ata_hpa_resize treats as a reason to leave the disk as it is.
		if (err_mask == AC_ERR_DEV && (tf.feature & (ATA_ABORTED | ATA_IDNF)))
			return -EACCES;
		return -EIO;
	}
	return 0;
}

// Unlocks the area hidden past the reported size when asked to; a device
// that mishandles the commands is marked and left as it is.
int ata_hpa_resize(struct ata_device *dev, int print_info)
{
	const u16 *id = dev->id;
	if (dev->class_ != ATA_DEV_ATA || !ata_id_has_lba(id) || !ata_id_hpa_enabled(id) ||
	    (dev->horkage & ATA_HORKAGE_BROKEN_HPA))
		return 0;
	const u64 sectors = ata_id_n_sectors(id);
	u64 native;
	int rc = ata_read_native_max_address(dev, &native);
	if (rc) {
		// A refusal is survivable, so -EACCES becomes 0 and configuration goes on. Another error
		// is still returned. The quirk flag is set on a refusal, or whenever unlocking was not
		// asked for, so the next pass skips the commands that failed.
		if (rc == -EACCES || !ata_ignore_hpa) {
			ata_dev_printk(dev, KERN_WARNING, "HPA support seems broken, skipping HPA handling\n");
			dev->horkage |= ATA_HORKAGE_BROKEN_HPA;
			if (rc == -EACCES)
				rc = 0;
		}
		return rc;
	}
	// Nothing to unlock, or unlocking was not requested: report a difference once and keep the
	// reported size.
	if (native <= sectors || !ata_ignore_hpa) {
		if (print_info && native != sectors) {
			if (native > sectors)
				ata_dev_printk(dev, KERN_INFO, "HPA detected: current %llu, native %llu\n",
					       (unsigned long long)sectors, (unsigned long long)native);
			else
				ata_dev_printk(dev, KERN_WARNING, "native sectors (%llu) is smaller than sectors (%llu)\n",
					       (unsigned long long)native, (unsigned long long)sectors);
		}
		return 0;
	}
	rc = ata_set_max_sectors(dev, native);
	if (rc == -EACCES) {
		ata_dev_printk(dev, KERN_WARNING, "device aborted resize (%llu -> %llu), skipping HPA handling\n",
			       (unsigned long long)sectors, (unsigned long long)native);
		dev->horkage |= ATA_HORKAGE_BROKEN_HPA;
		return 0;
	}
	if (rc)
		return rc;
	// The page in dev->id still shows the old capacity. ata_dev_configure computes n_sectors from
	// it next, so it has to be refreshed first.
	rc = ata_dev_reread_id(dev, 0);
	if (rc) {
		ata_dev_printk(dev, KERN_ERR, "failed to re-read IDENTIFY data after HPA resizing\n");
		return rc;
	}
	if (print_info)
		ata_dev_printk(dev, KERN_INFO, "HPA unlocked: %llu -> %llu, native %llu\n", (unsigned long long)sectors,
			       (unsigned long long)ata_id_n_sectors(dev->id), (unsigned long long)native);
	return 0;
}

} // namespace

extern "C" int ata_dev_reread_id(struct ata_device *dev, unsigned int readid_flags)
{
	unsigned int class_ = dev->class_;
	// The page is read into the port's buffer first, so dev->id stays intact if the read fails or
	// another drive answers.
	u16 *id = (u16 *)dev->link->ap->sector_buf;
	int rc = ata_dev_read_id(dev, &class_, readid_flags, id);
	if (rc)
		return rc;
	if (!ata_dev_same_device(dev, class_, id))
		return -ENODEV;
	memcpy(dev->id, id, sizeof(id[0]) * ATA_ID_WORDS);
	return 0;
}

// Checks after a reset or mode change that the same drive is still there, then configures it
// afresh. Returns -ENODEV when the drive or its size changed.
extern "C" int ata_dev_revalidate(struct ata_device *dev, unsigned int new_class, unsigned int readid_flags)
{
	// ata_dev_configure resets n_sectors and fills it in again, so the old value is kept for the
	// comparison below.
	u64 n_sectors = dev->n_sectors;
	int rc;
	if (!ata_dev_enabled(dev))
		return -ENODEV;
	// Refuses an enabled class that is neither a disk nor a packet device. ATA_DEV_UNKNOWN, which
	// ata_dev_set_mode passes, goes through and leaves the check to the IDENTIFY data.
	if (ata_class_enabled(new_class) && new_class != ATA_DEV_ATA && new_class != ATA_DEV_ATAPI) {
		ata_dev_printk(dev, KERN_INFO, "class mismatch %u != %u\n", dev->class_, new_class);
		rc = -ENODEV;
		goto fail;
	}
	rc = ata_dev_reread_id(dev, readid_flags);
	if (rc)
		goto fail;
	rc = ata_dev_configure(dev);
	if (rc)
		goto fail;
	if (dev->class_ == ATA_DEV_ATA && n_sectors && dev->n_sectors != n_sectors) {
		ata_dev_printk(dev, KERN_WARNING, "n_sectors mismatch %llu != %llu\n", (unsigned long long)n_sectors,
			       (unsigned long long)dev->n_sectors);
		// The old size is put back so the device record stays as it was known, while the error
		// lets the caller decide what to do.
		dev->n_sectors = n_sectors;
		rc = -ENODEV;
		goto fail;
	}
	return 0;
fail:
	ata_dev_printk(dev, KERN_ERR, "revalidation failed (errno=%d)\n", rc);
	return rc;
}

// Turns the IDENTIFY page in dev->id into flags, limits and geometry. It can run again on the same
// device at any revalidation. A device that is to be ignored is disabled and 0 is returned, so
// callers must check ata_dev_enabled afterwards.
extern "C" int ata_dev_configure(struct ata_device *dev)
{
	struct ata_port *ap = dev->link->ap;
	struct ata_eh_workspace *ehc = &dev->link->eh_context;
	int print_info = ehc->i.flags & ATA_EHI_PRINTINFO;
	// A pointer into dev, not a copy, so a page re-read by ata_hpa_resize is what the code below
	// sees.
	const u16 *id = dev->id;
	unsigned char fwrevbuf[ATA_ID_FW_REV_LEN + 1];
	unsigned char modelbuf[ATA_ID_PROD_LEN + 1];

	if (!ata_dev_enabled(dev)) {
		if (ata_msg_info(ap))
			ata_dev_printk(dev, KERN_DEBUG, "%s: ENTER/EXIT -- nodev\n", "ata_dev_configure");
		return 0;
	}
	if (ata_msg_probe(ap))
		ata_dev_printk(dev, KERN_DEBUG, "%s: ENTER\n", "ata_dev_configure");

	dev->horkage |= ata_dev_blacklisted(dev);
	ata_force_horkage(dev);

	if (dev->horkage & ATA_HORKAGE_DISABLE) {
		ata_dev_printk(dev, KERN_INFO, "unsupported device, disabling\n");
		ata_dev_disable(dev);
		return 0;
	}
	if ((!atapi_enabled || (ap->flags & ATA_FLAG_NO_ATAPI)) && dev->class_ == ATA_DEV_ATAPI) {
		ata_dev_printk(dev, KERN_WARNING, "WARNING: ATAPI is %s, device ignored.\n",
			       atapi_enabled ? "not supported with this driver" : "disabled");
		ata_dev_disable(dev);
		return 0;
	}

	// The firmware hook and the HPA step may change what the drive reports, so both come before
	// values are taken from the page.
	if (int rc = ata_acpi_on_devcfg(dev); rc)
		return rc;
	if (int rc = ata_hpa_resize(dev, print_info); rc)
		return rc;

	if (ata_msg_probe(ap))
		ata_dev_printk(dev, KERN_DEBUG, "%s: cfg 49:%04x 82:%04x 83:%04x 84:%04x 85:%04x 86:%04x 87:%04x 88:%04x\n",
			       "ata_dev_configure", id[49], id[82], id[83], id[84], id[85], id[86], id[87], id[88]);

	// Values from an earlier pass are dropped first. Otherwise a feature the drive no longer
	// reports would stay switched on.
	dev->flags &= ~ATA_DFLAG_CFG_MASK;
	dev->max_sectors = 0;
	dev->cdb_len = 0;
	dev->n_sectors = 0;
	dev->cylinders = dev->heads = dev->sectors = 0;
	dev->multi_count = 0;

	unsigned long xfer_mask = ata_id_xfermask(id);
	ata_id_c_string(dev->id, fwrevbuf, ATA_ID_FW_REV, sizeof(fwrevbuf));
	ata_id_c_string(dev->id, modelbuf, ATA_ID_PROD, sizeof(modelbuf));

	if (dev->class_ == ATA_DEV_ATA) {
		ata_dev_config_ata(dev, modelbuf, fwrevbuf, xfer_mask, print_info);
	} else if (dev->class_ == ATA_DEV_ATAPI) {
		if (int rc = ata_dev_config_atapi(dev, modelbuf, fwrevbuf, xfer_mask, print_info); rc)
			return rc;
	}
	ata_dev_config_limits(dev, print_info);
	return 0;
}

// Returns a device record to its state before probing, for a new port or a newly plugged drive.
// The link's speed limit is also set back to the hardware's, as it may have been lowered for the
// previous drive.
extern "C" void ata_dev_init(struct ata_device *dev)
{
	struct ata_link *link = dev->link;
	struct ata_port *ap = link->ap;
	link->sata_spd_limit = link->hw_sata_spd_limit;
	link->sata_spd = 0;
	{
		// Some bits of dev->flags record requests that arrive asynchronously, so the update needs
		// the port lock. That lock pointer must be set before this is called.
		irqsave_guard g(*ap->lock);
		dev->flags &= ~ATA_DFLAG_INIT_MASK;
		dev->horkage = 0;
	}
	// Clears the fields from n_sectors to the end of the structure. The order of fields in struct
	// ata_device therefore matters: what must survive, such as link and devno, has to come before
	// n_sectors.
	memset((char *)dev + offsetof(struct ata_device, n_sectors), 0,
	       sizeof(*dev) - offsetof(struct ata_device, n_sectors));
	// Start with all modes allowed; ata_dev_xfermask narrows the masks to what port, drive and
	// cable support.
	dev->pio_mask = ~0ul;
	dev->mwdma_mask = ~0ul;
	dev->udma_mask = ~0ul;
}

extern "C" void ata_link_init(struct ata_port *ap, struct ata_link *link, int pmp)
{
	// Clears the link up to its device array. The devices are reset one by one below through
	// ata_dev_init, which keeps the fields that must survive.
	memset(link, 0, offsetof(struct ata_link, device[0]));
	link->ap = ap;
	link->pmp = pmp;
	link->active_tag = ATA_TAG_POISON;
	link->hw_sata_spd_limit = ~0u;
	for (int i = 0; i < ATA_MAX_DEVICES; i++) {
		struct ata_device *dev = &link->device[i];
		dev->link = link;
		dev->devno = dev - link->device;
		ata_dev_init(dev);
	}
}

// Transfer modes

extern "C" int ata_pio_need_iordy(const struct ata_device *adev)
{
	if (adev->link->ap->flags & ATA_FLAG_NO_IORDY)
		return 0;
	if (adev->pio_mode > XFER_PIO_2)
		return 1;
	if (ata_id_has_iordy(adev->id))
		return 1;
	return 0;
}

// Cuts the device's transfer modes down to what port, drive, cable and neighbour allow, and stores
// the result in dev. Bits are just removed, except that a mode_filter hook returns its own mask,
// so repeated calls keep earlier speed reductions.
extern "C" void ata_dev_xfermask(struct ata_device *dev)
{
	struct ata_link *link = dev->link;
	struct ata_port *ap = link->ap;
	struct ata_host *host = ap->host;
	unsigned long xfer_mask = ata_pack_xfermask(ap->pio_mask, ap->mwdma_mask, ap->udma_mask);
	xfer_mask &= ata_pack_xfermask(dev->pio_mask, dev->mwdma_mask, dev->udma_mask);
	xfer_mask &= ata_id_xfermask(dev->id);
	if (ata_dev_pair(dev)) {
		// PIO5, PIO6, MWDMA3 and MWDMA4 are timings for a device alone on its cable, so they go
		// when the other position is in use.
		xfer_mask &= ~(0x03ul << (ATA_SHIFT_PIO + 5));
		xfer_mask &= ~(0x03ul << (ATA_SHIFT_MWDMA + 3));
	}
	if (((ap->flags & ATA_FLAG_PIO_POLLING) && (dev->flags & ATA_DFLAG_CDB_INTR)) ||
	    (dev->horkage & ATA_HORKAGE_NODMA)) {
		xfer_mask &= ATA_MASK_PIO;
		ata_dev_printk(dev, KERN_WARNING, "device is on DMA blacklist, disabling DMA\n");
	}
	// On simplex hardware the DMA engine is shared between ports. The first port that used it
	// keeps it, and the rest stay on PIO.
	if ((host->flags & ATA_HOST_SIMPLEX) && host->simplex_claimed && host->simplex_claimed != ap) {
		xfer_mask &= ATA_MASK_PIO;
		ata_dev_printk(dev, KERN_WARNING, "simplex DMA is claimed by other device, disabling DMA\n");
	}
	if (ap->flags & ATA_FLAG_NO_IORDY) {
		// Word 67 is the fastest cycle time in nanoseconds without IORDY, valid when bit 1 of word
		// 53 is set. At 240 or less PIO0 to PIO2 remain (0x7); a drive reporting 383, or nothing,
		// gets PIO0 and PIO1 (0x3).
		unsigned long pio = (dev->id[53] & 2) && dev->id[67] && dev->id[67] <= 240 ? 0x7 : 0x3;
		xfer_mask &= ~ATA_MASK_PIO | (pio << ATA_SHIFT_PIO);
	}
	if (ap->ops->mode_filter)
		xfer_mask = ap->ops->mode_filter(dev, xfer_mask);
	// 0xf8 covers UDMA3 to UDMA7, the modes that need an 80-wire cable. Slower devices skip the
	// cable check and its warning.
	if (xfer_mask & (0xf8ul << ATA_SHIFT_UDMA)) {
		bool forty = ap->cbl == ATA_CBL_PATA40;
		if (ap->cbl == ATA_CBL_PATA_UNK) {
			// When the port cannot tell, the drives are asked, and one enabled drive that sees an
			// 80-wire cable is enough to keep the fast modes.
			forty = true;
			struct ata_device *d;
			ata_for_each_dev(d, link) {
				if (!ata_dev_enabled(d))
					continue;
				bool d40 = (d->horkage & ATA_HORKAGE_IVB) ? !(d->id[93] & 0x2000)
									 : ata_drive_40wire(d->id);
				if (!d40)
					forty = false;
			}
		}
		if (forty) {
			ata_dev_printk(dev, KERN_WARNING, "limited to UDMA/33 due to 40-wire cable\n");
			xfer_mask &= ~(0xf8ul << ATA_SHIFT_UDMA);
		}
	}
	ata_unpack_xfermask(xfer_mask, &dev->pio_mask, &dev->mwdma_mask, &dev->udma_mask);
}

namespace {

// Programs dev->xfer_mode into the drive, then re-reads its page to see what took effect. A
// refusal by the drive is weighed after that and may be ignored; other errors fail at once with
// -EIO.
int ata_dev_set_mode(struct ata_device *dev)
{
	struct ata_eh_workspace *ehc = &dev->link->eh_context;
	const char *dev_err_whine = "";
	int ign_dev_err = 0;
	unsigned err_mask;
	int rc;

	dev->flags &= ~ATA_DFLAG_PIO;
	if (dev->xfer_shift == ATA_SHIFT_PIO)
		dev->flags |= ATA_DFLAG_PIO;

	struct ata_taskfile tf;
	if (ata_pio_need_iordy(dev) || ata_id_has_iordy(dev->id)) {
		ata_tf_init(dev, &tf);
		tf.command = ATA_CMD_SET_FEATURES;
		tf.feature = SETFEATURES_XFER;
		tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_POLLING;
		tf.protocol = ATA_PROT_NODATA;
		// The second value is sent when the drive has IORDY but the port lacks it, the one case
		// where ata_pio_need_iordy says no for a drive with IORDY.
		tf.nsect = ata_pio_need_iordy(dev) ? dev->xfer_mode : 0x01;
		err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
	} else {
		err_mask = 0;
	}
	if (err_mask & ~AC_ERR_DEV)
		goto fail;

	// The flag marks this revalidation as following a mode change, and is cleared at once so later
	// ones are not mistaken for it.
	ehc->i.flags |= ATA_EHI_POST_SETMODE;
	rc = ata_dev_revalidate(dev, ATA_DEV_UNKNOWN, 0);
	ehc->i.flags &= ~ATA_EHI_POST_SETMODE;
	if (rc)
		return rc;

	// Drives that may refuse the command yet work at slow PIO: CFA devices, those that report no
	// ATA version, and those without IORDY. The last two are excused up to PIO2.
	if (dev->xfer_shift == ATA_SHIFT_PIO) {
		if (ata_id_is_cfa(dev->id))
			ign_dev_err = 1;
		if (ata_id_major_version(dev->id) == 0 && dev->pio_mode <= XFER_PIO_2)
			ign_dev_err = 1;
		if (!ata_id_has_iordy(dev->id) && dev->pio_mode <= XFER_PIO_2)
			ign_dev_err = 1;
	}
	// Early MWDMA drives can refuse the command although they already run in mode 0. Bit 8 of word
	// 63 says that this mode is selected.
	if (dev->xfer_mode == XFER_MW_DMA_0 && dev->dma_mode == XFER_MW_DMA_0 && (dev->id[63] >> 8) & 1)
		ign_dev_err = 1;
	// The refreshed page supports the wanted mode as its best one, so an error from the command
	// does not matter.
	if (dev->xfer_mode == ata_xfer_mask2mode(ata_id_xfermask(dev->id)))
		ign_dev_err = 1;
	if (err_mask & AC_ERR_DEV) {
		if (!ign_dev_err)
			goto fail;
		dev_err_whine = " (device error ignored)";
	}
	ata_dev_printk(dev, KERN_INFO, "configured for %s%s\n", ata_mode_string(ata_xfer_mode2mask(dev->xfer_mode)),
		       dev_err_whine);
	return 0;
fail:
	ata_dev_printk(dev, KERN_ERR, "failed to set xfermode (err_mask=0x%x)\n", err_mask);
	return -EIO;
}

} // namespace

// Chooses and sets modes for a whole link in four passes: pick modes for each device, set PIO
// timing on the host, set DMA timing on the host, then tell the drives. On failure *r_failed_dev
// names the device; with no enabled device it returns 0 and changes nothing.
extern "C" int ata_do_set_mode(struct ata_link *link, struct ata_device **r_failed_dev)
{
	struct ata_port *ap = link->ap;
	struct ata_device *dev;
	int rc = 0, used_dma = 0, found = 0;

	ata_for_each_dev(dev, link) {
		if (!ata_dev_enabled(dev))
			continue;
		ata_dev_xfermask(dev);
		ata_force_xfermask(dev);
		unsigned long pio_mask = ata_pack_xfermask(dev->pio_mask, 0, 0);
		unsigned long dma_mask = ata_pack_xfermask(0, dev->mwdma_mask, dev->udma_mask);
		int bit = dev->class_ == ATA_DEV_ATAPI ? 2 : (ata_id_is_cfa(dev->id) ? 4 : 1);
		if (!(libata_dma_mask & bit))
			dma_mask = 0;
		dev->pio_mode = ata_xfer_mask2mode(pio_mask);
		dev->dma_mode = ata_xfer_mask2mode(dma_mask);
		found = 1;
		if (dev->dma_mode != XFER_NONE)
			used_dma = 1;
	}
	if (!found)
		goto out;

	// PIO timing is set for both devices before a command goes out, since commands and the other
	// device's traffic share the bus. A device without a PIO mode cannot be used at all.
	ata_for_each_dev(dev, link) {
		if (!ata_dev_enabled(dev))
			continue;
		if (dev->pio_mode == XFER_NONE) {
			ata_dev_printk(dev, KERN_WARNING, "no PIO support\n");
			rc = -EINVAL;
			goto out;
		}
		dev->xfer_mode = dev->pio_mode;
		dev->xfer_shift = ATA_SHIFT_PIO;
		if (ap->ops->set_piomode)
			ap->ops->set_piomode(ap, dev);
	}
	// Where a DMA mode exists it replaces PIO as the mode the drive will be told; the PIO timing
	// set above remains for commands.
	ata_for_each_dev(dev, link) {
		if (!ata_dev_enabled(dev) || dev->dma_mode == XFER_NONE)
			continue;
		dev->xfer_mode = dev->dma_mode;
		dev->xfer_shift = ata_xfer_mode2shift(dev->dma_mode);
		if (ap->ops->set_dmamode)
			ap->ops->set_dmamode(ap, dev);
	}
	ata_for_each_dev(dev, link) {
		if (!ata_dev_enabled(dev))
			continue;
		rc = ata_dev_set_mode(dev);
		if (rc)
			goto out;
	}
	if (used_dma && (ap->host->flags & ATA_HOST_SIMPLEX))
		ap->host->simplex_claimed = ap;
out:
	// Reached from inside a loop on failure, with dev still at the device that caused it.
	if (rc)
		*r_failed_dev = dev;
	return rc;
}
EXPORT_SYMBOL(ata_do_set_mode);

// Lowers the transfer modes a device may use, for a retry after errors. sel picks how: 0 drops the
// fastest PIO mode, 1 the fastest DMA mode, 2 keeps UDMA0 to UDMA2, 3 forces PIO and 4 forces
// PIO0; bit 31 suppresses the message. -ENOENT means that nothing could be lowered.
extern "C" int ata_down_xfermask_limit(struct ata_device *dev, unsigned int sel)
{
	bool quiet = sel & (1u << 31);
	sel &= ~(1u << 31);
	unsigned long xfer_mask = ata_pack_xfermask(dev->pio_mask, dev->mwdma_mask, dev->udma_mask);
	unsigned long orig_mask = xfer_mask;
	if (!xfer_mask)
		return -ENOENT;
	unsigned long pio_mask, mwdma_mask, udma_mask;
	ata_unpack_xfermask(xfer_mask, &pio_mask, &mwdma_mask, &udma_mask);
	// Index of the highest set bit, which is the fastest mode. The argument must not be zero, so
	// the cases test their mask first.
	auto highbit = [](unsigned long m) { return 63 - __builtin_clzl(m); };
	switch (sel) {
	case 0:
		if (pio_mask) {
			pio_mask &= ~(1ul << highbit(pio_mask));
		}
		break;
	case 1:
		if (udma_mask) {
			// A mask of 0x3f becomes 0x1f, taking the device from UDMA5 to UDMA4. A mask of 0x01
			// would become empty, so -ENOENT is returned and the masks in dev stay as they were.
			udma_mask &= ~(1ul << highbit(udma_mask));
			if (!udma_mask)
				return -ENOENT;
		} else if (mwdma_mask) {
			mwdma_mask &= ~(1ul << highbit(mwdma_mask));
			if (!mwdma_mask)
				return -ENOENT;
		} else {
			return -ENOENT;
		}
		break;
	case 2:
		udma_mask &= 0x7;
		break;
	case 3:
		mwdma_mask = udma_mask = 0;
		break;
	case 4:
		pio_mask &= 1;
		mwdma_mask = udma_mask = 0;
		break;
	default:
		BUG();
	}
	xfer_mask = ata_pack_xfermask(pio_mask, mwdma_mask, udma_mask);
	// At least one PIO mode must survive, and an unchanged mask counts as failure, so a caller
	// that loops until this fails will come to an end.
	if (!(xfer_mask & ATA_MASK_PIO) || xfer_mask == orig_mask)
		return -ENOENT;
	if (!quiet) {
		char buf[32];
		if (xfer_mask & (ATA_MASK_MWDMA | ATA_MASK_UDMA))
			snprintf(buf, sizeof(buf), "%s:%s", ata_mode_string(xfer_mask),
				 ata_mode_string(xfer_mask & ATA_MASK_PIO));
		else
			snprintf(buf, sizeof(buf), "%s", ata_mode_string(xfer_mask));
		ata_dev_printk(dev, KERN_WARNING, "limiting speed to %s\n", buf);
	}
	ata_unpack_xfermask(xfer_mask, &dev->pio_mask, &dev->mwdma_mask, &dev->udma_mask);
	return 0;
}

// SATA links

extern "C" int sata_scr_valid(struct ata_link *link)
{
	struct ata_port *ap = link->ap;
	return (ap->flags & ATA_FLAG_SATA) && ap->ops->scr_read;
}
EXPORT_SYMBOL(sata_scr_valid);

extern "C" int sata_scr_read(struct ata_link *link, int reg, u32 *val)
{
	if (sata_scr_valid(link))
		return link->ap->ops->scr_read(link->ap, reg, val);
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sata_scr_read);

extern "C" int sata_scr_write(struct ata_link *link, int reg, u32 val)
{
	if (sata_scr_valid(link))
		return link->ap->ops->scr_write(link->ap, reg, val);
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(sata_scr_write);

// Reads the register back after writing it. This pushes the write out to the hardware, which
// matters when a delay that starts now is measured from it.
extern "C" int sata_scr_write_flush(struct ata_link *link, int reg, u32 val)
{
	if (!sata_scr_valid(link))
		return -EOPNOTSUPP;
	int rc = link->ap->ops->scr_write(link->ap, reg, val);
	if (rc == 0)
		rc = link->ap->ops->scr_read(link->ap, reg, &val);
	return rc;
}
EXPORT_SYMBOL(sata_scr_write_flush);

// True when the low four bits of SStatus read 3: device present and link established. An
// unreadable register gives false here and in ata_link_offline, so "not online" does not mean
// offline.
extern "C" bool ata_link_online(struct ata_link *link)
{
	u32 sstatus;
	return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) == 0x3;
}
EXPORT_SYMBOL(ata_link_online);

extern "C" bool ata_link_offline(struct ata_link *link)
{
	u32 sstatus;
	return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xf) != 0x3;
}
EXPORT_SYMBOL(ata_link_offline);

// Writes the wanted speed into bits 4 to 7 of *scontrol and tells whether that changes them. The
// limit is a mask of allowed speeds and the field takes the highest: mask 0x3 gives 2. No limit is
// written as 0.
extern "C" int __sata_set_spd_needed(struct ata_link *link, u32 *scontrol)
{
	u32 limit = link->sata_spd_limit;
	if (limit == ~0u || limit == 0)
		limit = 0;
	else
		limit = 32 - __builtin_clz(limit);
	u32 spd = (*scontrol >> 4) & 0xf;
	*scontrol = (*scontrol & ~0xf0u) | ((limit & 0xf) << 4);
	return spd != limit;
}

namespace {
int sata_set_spd_needed(struct ata_link *link)
{
	u32 scontrol;
	// With SControl unreadable, the answer is yes, so the reset path goes on to meet and report
	// the read error itself.
	if (sata_scr_read(link, SCR_CONTROL, &scontrol))
		return 1;
	return __sata_set_spd_needed(link, &scontrol);
}
} // namespace

// Returns 1 when the register was changed, 0 when it already held the limit, or a negative error.
// The new speed takes effect when the link is next negotiated.
extern "C" int sata_set_spd(struct ata_link *link)
{
	u32 scontrol;
	int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
	if (rc)
		return rc;
	if (!__sata_set_spd_needed(link, &scontrol))
		return 0;
	rc = sata_scr_write(link, SCR_CONTROL, scontrol);
	if (rc)
		return rc;
	return 1;
}
EXPORT_SYMBOL(sata_set_spd);

// Lowers the link's speed limit by at least one step. It just changes the stored limit; the next
// hard reset puts it to use. -EINVAL means that there is no slower speed.
extern "C" int sata_down_spd_limit(struct ata_link *link)
{
	u32 sstatus, spd, mask;
	if (!sata_scr_valid(link))
		return -EOPNOTSUPP;
	if (sata_scr_read(link, SCR_STATUS, &sstatus) == 0)
		spd = (sstatus >> 4) & 0xf;
	else
		spd = link->sata_spd;
	mask = link->sata_spd_limit;
	if (mask <= 1)
		return -EINVAL;
	int highbit = 31 - __builtin_clz(mask);
	mask &= ~(1u << highbit);
	// The new limit must lie below the speed in use, not just below the old limit. With mask 0x7
	// and a link running at speed 2, dropping the top bit leaves 0x3, and keeping speeds under 2
	// leaves 0x1. With no known speed, the slowest is chosen.
	if (spd > 1)
		mask &= (1u << (spd - 1)) - 1;
	else
		mask &= 1;
	if (!mask)
		return -EINVAL;
	link->sata_spd_limit = mask;
	ata_link_printk(link, KERN_WARNING, "limiting SATA link speed to %s\n", sata_spd_string(32 - __builtin_clz(mask)));
	return 0;
}

extern "C" void sata_link_init_spd(struct ata_link *link)
{
	u32 scontrol;
	if (sata_scr_read(link, SCR_CONTROL, &scontrol))
		return;
	// Kept so that ata_host_detach can hand the link back as it was found.
	link->saved_scontrol = scontrol;
	link->hw_sata_spd_limit = 1;
	ata_force_link_limits(link);
	link->sata_spd_limit = link->hw_sata_spd_limit;
}

// Waits until the link's detection state stops changing. Returns 0 once it has held for params[1]
// ms, or -EPIPE if it is still changing past the deadline, the earlier of the caller's and
// params[2] ms from now.
extern "C" int sata_link_debounce(struct ata_link *link, const unsigned long *params, unsigned long deadline)
{
	unsigned long interval = params[0], duration = params[1];
	unsigned long last_jiffies, t = jiffies + msecs_to_jiffies(params[2]);
	u32 last, cur;
	int rc;
	if (time_before(t, deadline))
		deadline = t;
	if ((rc = sata_scr_read(link, SCR_STATUS, &cur)))
		return rc;
	cur &= 0xf;
	last = cur;
	last_jiffies = jiffies;
	for (;;) {
		msleep(interval);
		if ((rc = sata_scr_read(link, SCR_STATUS, &cur)))
			return rc;
		cur &= 0xf;
		if (cur == last) {
			// State 1 means a device is sensed but the link is not up yet. That is a stage on the
			// way, so it does not count as settled until the deadline has passed.
			if (cur == 1 && time_before(jiffies, deadline))
				continue;
			if (time_after(jiffies, last_jiffies + msecs_to_jiffies(duration)))
				return 0;
			continue;
		}
		// The state changed, so the period of calm starts again from here. The deadline is checked
		// at this point because a steady state should be allowed to finish its period.
		last = cur;
		last_jiffies = jiffies;
		if (time_after(jiffies, deadline))
			return -EPIPE;
	}
}
EXPORT_SYMBOL(sata_link_debounce);

extern "C" int sata_link_resume(struct ata_link *link, const unsigned long *params, unsigned long deadline)
{
	u32 scontrol, serror;
	int rc;
	if ((rc = sata_scr_read(link, SCR_CONTROL, &scontrol)))
		return rc;
	// Keeps the speed limit in bits 4 to 7, clears the detection field so the link can come up,
	// and sets bits 8 and 9, which block power-saving states during the reset.
	scontrol = (scontrol & 0x0f0) | 0x300;
	if ((rc = sata_scr_write(link, SCR_CONTROL, scontrol)))
		return rc;
	msleep(200);
	if ((rc = sata_link_debounce(link, params, deadline)))
		return rc;
	// Link errors gathered while it came up are expected. Writing the bits back clears them, so
	// they are not mistaken for new trouble.
	if (!(rc = sata_scr_read(link, SCR_ERROR, &serror)))
		rc = sata_scr_write(link, SCR_ERROR, serror);
	return rc != -EINVAL ? rc : 0;
}
EXPORT_SYMBOL(sata_link_resume);

extern "C" const unsigned long *sata_ehc_deb_timing(struct ata_eh_workspace *ehc)
{
	return (ehc->i.flags & ATA_EHI_HOTPLUGGED) ? sata_deb_timing_hotplug : sata_deb_timing_normal;
}

// Prepares a link for reset. It returns 0 even when waking the link fails, since the reset may
// still succeed and will report its own result.
extern "C" int ata_std_prereset(struct ata_link *link, unsigned long deadline)
{
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	const unsigned long *timing = sata_ehc_deb_timing(ehc);
	// A hard reset brings the link up itself, so waking it first would waste time.
	if (ehc->i.action & ATA_EH_HARDRESET)
		return 0;
	if (ap->flags & ATA_FLAG_SATA) {
		int rc = sata_link_resume(link, timing, deadline);
		if (rc && rc != -EOPNOTSUPP)
			ata_link_printk(link, KERN_WARNING, "failed to resume link for reset (errno=%d)\n", rc);
	}
	// A soft reset is sent over the link, so it is pointless on one known to be down.
	if (ata_link_offline(link))
		ehc->i.action &= ~ATA_EH_SOFTRESET;
	return 0;
}
EXPORT_SYMBOL(ata_std_prereset);

// Polls check_ready every 50 ms until it returns a positive value. Zero means still busy; a
// negative value ends the wait, except that -ENODEV may be temporary.
extern "C" int ata_wait_ready(struct ata_link *link, unsigned long deadline, int (*check_ready)(struct ata_link *))
{
	unsigned long start = jiffies;
	unsigned long nodev_deadline = start + msecs_to_jiffies(800);
	bool warned = false;
	if (time_after(nodev_deadline, deadline))
		nodev_deadline = deadline;
	for (;;) {
		unsigned long now = jiffies;
		int ready, tmp;
		ready = tmp = check_ready(link);
		if (ready > 0)
			return 0;
		// Right after a reset a device can look absent while it starts. On an online link -ENODEV
		// is ignored until the deadline; on a SATA link whose state cannot be read it is ignored
		// for up to 800 ms.
		if (ready == -ENODEV) {
			if (ata_link_online(link))
				ready = 0;
			else if ((link->ap->flags & ATA_FLAG_SATA) && !ata_link_offline(link) &&
				 time_before(now, nodev_deadline))
				ready = 0;
		}
		if (ready)
			return ready;
		if (time_after(now, deadline))
			return -EBUSY;
		// Said once, after 5 seconds, and just when more than 3 seconds remain, so a wait that is
		// nearly over does not alarm anybody.
		if (!warned && time_after(now, start + 5 * HZ) && (deadline - now > 3 * HZ)) {
			ata_link_printk(link, KERN_WARNING, "link is slow to respond, please be patient (ready=%d)\n", tmp);
			warned = true;
		}
		msleep(50);
	}
}

extern "C" int ata_wait_after_reset(struct ata_link *link, unsigned long deadline,
				    int (*check_ready)(struct ata_link *))
{
	// Gives the device time to raise its busy status. Polled too early, the old status could pass
	// for ready.
	msleep(150);
	return ata_wait_ready(link, deadline, check_ready);
}
EXPORT_SYMBOL(ata_wait_after_reset);

// Hard-resets a link by driving COMRESET through SControl, then brings it up. *online ends up true
// just when the link is up and the reset succeeded. With no device attached the result is 0 with
// *online false.
extern "C" int sata_link_hardreset(struct ata_link *link, const unsigned long *timing, unsigned long deadline,
				   bool *online, int (*check_ready)(struct ata_link *))
{
	u32 scontrol;
	int rc;
	if (online)
		*online = false;
	if (sata_set_spd_needed(link)) {
		if ((rc = sata_scr_read(link, SCR_CONTROL, &scontrol)))
			goto out;
		// Turns the link off before changing its speed, so that it does not renegotiate halfway.
		// Bits 4 to 7 are kept here and changed by sata_set_spd.
		scontrol = (scontrol & 0x0f0) | 0x304;
		if ((rc = sata_scr_write(link, SCR_CONTROL, scontrol)))
			goto out;
		sata_set_spd(link);
	}
	if ((rc = sata_scr_read(link, SCR_CONTROL, &scontrol)))
		goto out;
	scontrol = (scontrol & 0x0f0) | 0x301;
	// The write is flushed because the 1 ms that the reset must last is counted from here.
	if ((rc = sata_scr_write_flush(link, SCR_CONTROL, scontrol)))
		goto out;
	msleep(1);
	rc = sata_link_resume(link, timing, deadline);
	if (rc)
		goto out;
	if (ata_link_offline(link))
		goto out;
	if (online)
		*online = true;
	if (check_ready)
		rc = ata_wait_ready(link, deadline, check_ready);
out:
	// -EAGAIN asks for a follow-up soft reset and is not a failure, so *online stays as it is.
	if (rc && rc != -EAGAIN) {
		if (online)
			*online = false;
		ata_link_printk(link, KERN_ERR, "COMRESET failed (errno=%d)\n", rc);
	}
	return rc;
}
EXPORT_SYMBOL(sata_link_hardreset);

extern "C" int sata_std_hardreset(struct ata_link *link, unsigned int *, unsigned long deadline)
{
	const unsigned long *timing = sata_ehc_deb_timing(&link->eh_context);
	bool online;
	int rc = sata_link_hardreset(link, timing, deadline, &online, nullptr);
	// The link is up, but the device has not been classified. -EAGAIN asks the caller for a soft
	// reset to do that.
	return online ? -EAGAIN : rc;
}
EXPORT_SYMBOL(sata_std_hardreset);

extern "C" void ata_std_postreset(struct ata_link *link, unsigned int *)
{
	u32 serror, sstatus, scontrol;
	if (!sata_scr_read(link, SCR_ERROR, &serror))
		sata_scr_write(link, SCR_ERROR, serror);
	if (sata_scr_read(link, SCR_STATUS, &sstatus))
		return;
	sata_scr_read(link, SCR_CONTROL, &scontrol);
	if (ata_link_online(link))
		ata_link_printk(link, KERN_INFO, "SATA link up %s (SStatus %X SControl %X)\n",
				sata_spd_string((sstatus >> 4) & 0xf), sstatus, scontrol);
	else
		ata_link_printk(link, KERN_INFO, "SATA link down (SStatus %X SControl %X)\n", sstatus, scontrol);
}
EXPORT_SYMBOL(ata_std_postreset);

// Waits while the masked bits still equal val, and returns the last value read. It does not report
// a timeout as such, so the caller must test the returned value itself. It sleeps between reads.
extern "C" u32 ata_wait_register(void *reg, u32 mask, u32 val, unsigned long interval, unsigned long timeout)
{
	volatile u32 *r = static_cast<volatile u32 *>(reg);
	u32 tmp = *r;
	unsigned long deadline = jiffies + msecs_to_jiffies(timeout);
	while ((tmp & mask) == val && time_before(jiffies, deadline)) {
		msleep(interval);
		tmp = *r;
	}
	return tmp;
}
EXPORT_SYMBOL(ata_wait_register);

// Device-side link power management.

extern "C" int ata_dev_set_dipm(struct ata_device *dev, enum link_pm policy)
{
	struct ata_link *link = dev->link;
	struct ata_port *ap = link->ap;
	u32 scontrol;
	int rc;
	if (!(ap->flags & ATA_FLAG_IPM) || !ata_dev_enabled(dev)) {
		ap->pm_policy = NOT_AVAILABLE;
		return -EINVAL;
	}
	if ((rc = sata_scr_read(link, SCR_CONTROL, &scontrol)))
		return rc;
	// Bits 8 and 9 of SControl each forbid one sleep state: 8 the light one (Partial), 9 the deep
	// one (Slumber). Minimum power clears both, medium sets just 9, and full performance sets
	// both.
	switch (policy) {
	case MIN_POWER:
		scontrol &= ~(0x3u << 8);
		rc = sata_scr_write(link, SCR_CONTROL, scontrol);
		if (rc)
			return rc;
		// The device is told last, once the link permits both states. A device that refuses still
		// leaves the link setting in force, so the result is not used.
		if (dev->flags & ATA_DFLAG_DIPM)
			ata_dev_set_feature(dev, SETFEATURES_SATA_ENABLE, SATA_DIPM);
		break;
	case MEDIUM_POWER:
		scontrol &= ~(0x1u << 8);
		scontrol |= 0x2u << 8;
		rc = sata_scr_write(link, SCR_CONTROL, scontrol);
		break;
	case NOT_AVAILABLE:
	case MAX_PERFORMANCE:
		scontrol |= 0x3u << 8;
		rc = sata_scr_write(link, SCR_CONTROL, scontrol);
		break;
	}
	return rc;
}

// Sets the port's side first, then the device's. If either fails, the policy is recorded as full
// performance, so the stored value does not promise savings that are not active.
extern "C" int ata_dev_enable_pm(struct ata_device *dev, enum link_pm policy)
{
	struct ata_port *ap = dev->link->ap;
	int rc = 0;
	if (ap->ops->enable_pm)
		rc = ap->ops->enable_pm(ap, policy);
	if (!rc)
		rc = ata_dev_set_dipm(dev, policy);
	ap->pm_policy = rc ? MAX_PERFORMANCE : policy;
	return rc;
}

extern "C" void ata_dev_disable_pm(struct ata_device *dev)
{
	struct ata_port *ap = dev->link->ap;
	ata_dev_set_dipm(dev, MAX_PERFORMANCE);
	if (ap->ops->disable_pm)
		ap->ops->disable_pm(ap);
}

// Leaves the policy change to the error handler, which can send commands and sleep. The port lock
// must be held, and the flag keeps this planned visit from being examined as an error.
extern "C" void ata_lpm_schedule(struct ata_port *ap, enum link_pm policy)
{
	ap->pm_policy = policy;
	ap->link.eh_info.action |= ATA_EH_LPM;
	ap->link.eh_info.flags |= ATA_EHI_NO_AUTOPSY;
	ata_port_schedule_eh(ap);
}

// Hosts

namespace {

// Runs when the device's managed resources are released. ports[i] may be null when ata_host_alloc
// failed halfway, so gaps are skipped.
void ata_host_release(struct device *gendev, void *res)
{
	struct ata_host *host = *static_cast<struct ata_host **>(res);
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		if (!ap)
			continue;
		if (ap->scsi_host)
			scsi_host_put(ap->scsi_host);
		kfree(ap);
		host->ports[i] = nullptr;
	}
	kfree(host);
	dev_set_drvdata(gendev, nullptr);
}

// Builds a port in its initial state: disabled, marked as initializing, with poisoned tags and its
// work items and timer set up. It is not added to host->ports; the caller does that.
struct ata_port *ata_port_alloc(struct ata_host *host)
{
	auto *ap = (struct ata_port *)kzalloc(sizeof(struct ata_port), GFP_KERNEL);
	if (!ap)
		return nullptr;
	ap->pflags |= ATA_PFLAG_INITIALIZING;
	// Must come before ata_link_init, which reaches ata_dev_init and takes this lock. For the same
	// reason the host lock has to be initialized before ports are allocated.
	ap->lock = &host->lock;
	ap->flags = ATA_FLAG_DISABLED;
	ap->print_id = ~0u;
	ap->ctl = 0x08;
	ap->last_ctl = 0xff;
	ap->host = host;
	ap->dev = host->dev;
	ap->msg_enable = 0x89;
	for (unsigned i = 0; i < ATA_MAX_QUEUE; i++)
		ap->qcmd[i].tag = ATA_TAG_POISON;
	INIT_DELAYED_WORK(&ap->port_task, ata_port_task_fn);
	INIT_DELAYED_WORK(&ap->hotplug_task, ata_scsi_hotplug);
	INIT_WORK(&ap->scsi_rescan_task, ata_scsi_dev_rescan);
	INIT_LIST_HEAD(&ap->eh_done_q);
	init_waitqueue_head(&ap->eh_wait_q);
	init_timer(&ap->fastdrain_timer);
	ap->fastdrain_timer.function = ata_eh_fastdrain_timerfn;
	ap->fastdrain_timer.data = (unsigned long)ap;
	ap->cbl = ATA_CBL_NONE;
	ata_link_init(ap, &ap->link, 0);
	return ap;
}

// Registered by ata_host_start after the ports are up. Managed resources are released in reverse
// order, so this runs before ata_host_release frees the ports it uses.
void ata_host_stop(struct device *, void *res)
{
	struct ata_host *host = *static_cast<struct ata_host **>(res);
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		if (ap->ops->port_stop)
			ap->ops->port_stop(ap);
	}
	if (host->ops && host->ops->host_stop)
		host->ops->host_stop(host);
}

} // namespace

// Allocates a host with max_ports ports, or returns null with nothing left behind. The memory is
// tied to the device, so drivers do not free it. The group opened first collects what is added
// here, so that a failure can release it in one step.
extern "C" struct ata_host *ata_host_alloc(struct device *dev, int max_ports)
{
	if (!devres_open_group(dev, nullptr, GFP_KERNEL))
		return nullptr;
	// One pointer more than there are ports. It stays null and ends the loop in ata_host_register
	// that frees surplus ports.
	size_t sz = sizeof(struct ata_host) + (max_ports + 1) * sizeof(void *);
	auto *host = (struct ata_host *)kzalloc(sz, GFP_KERNEL);
	auto **hp = (struct ata_host **)devres_alloc(ata_host_release, sizeof(void *), GFP_KERNEL);
	if (!host || !hp)
		goto err_out;
	*hp = host;
	devres_add(dev, hp);
	// Ownership has moved to the device. From here on a failure must go to err_out_release, where
	// ata_host_release frees host and ports.
	hp = nullptr;
	dev_set_drvdata(dev, host);
	irq_spin_lock_init(&host->lock);
	host->dev = dev;
	host->n_ports = max_ports;
	for (int i = 0; i < max_ports; i++) {
		struct ata_port *ap = ata_port_alloc(host);
		if (!ap)
			goto err_out_release;
		ap->port_no = i;
		host->ports[i] = ap;
	}
	devres_remove_group(dev, nullptr);
	return host;
err_out:
	kfree(host);
	// Nothing has been registered yet on this path, so both allocations are freed by hand before
	// the empty group is closed.
	if (hp)
		devres_free(hp);
err_out_release:
	devres_release_group(dev, nullptr);
	return nullptr;
}
EXPORT_SYMBOL(ata_host_alloc);

extern "C" struct ata_host *ata_host_alloc_pinfo(struct device *dev, const struct ata_port_info *const *ppi,
						 int n_ports)
{
	struct ata_host *host = ata_host_alloc(dev, n_ports);
	if (!host)
		return nullptr;
	const struct ata_port_info *pi = nullptr;
	for (int i = 0, j = 0; i < (int)host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		// A null entry ends the list, and the last entry before it serves the remaining ports.
		// With {a, b, null} and four ports the result is a, b, b, b. The first entry must not be
		// null.
		if (ppi[j])
			pi = ppi[j++];
		ap->pio_mask = pi->pio_mask;
		ap->mwdma_mask = pi->mwdma_mask;
		ap->udma_mask = pi->udma_mask;
		ap->flags |= pi->flags;
		ap->link.flags |= pi->link_flags;
		ap->ops = pi->port_ops;
		// The host takes its ops from the first port that is not a dummy, so host-wide hooks work
		// even when port 0 is unused.
		if (!host->ops && pi->port_ops != &ata_dummy_port_ops)
			host->ops = pi->port_ops;
		if (!host->private_data && pi->private_data)
			host->private_data = pi->private_data;
	}
	return host;
}
EXPORT_SYMBOL(ata_host_alloc_pinfo);

// Starts the ports and leaves them frozen until they are probed. A second call returns 0 without
// doing anything. On failure the ports already started are stopped again.
extern "C" int ata_host_start(struct ata_host *host)
{
	int have_stop = 0;
	void *start_dr = nullptr;
	int rc;
	if (host->flags & ATA_HOST_STARTED)
		return 0;
	// Operation tables are completed first, because the code below tests port_stop and host_stop,
	// which may be inherited.
	ata_finalize_port_ops(host->ops);
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		ata_finalize_port_ops(ap->ops);
		if (!host->ops && ap->ops != &ata_dummy_port_ops)
			host->ops = ap->ops;
		if (ap->ops->port_stop)
			have_stop = 1;
	}
	if (host->ops && host->ops->host_stop)
		have_stop = 1;
	if (have_stop) {
		// The release record is allocated before a port is started, so that running out of memory
		// cannot leave started ports without a way to stop them. It is added to the device just
		// after the whole start succeeds.
		start_dr = devres_alloc(ata_host_stop, sizeof(void *), GFP_KERNEL);
		if (!start_dr)
			return -ENOMEM;
		*(struct ata_host **)start_dr = host;
	}
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		if (ap->ops->port_start) {
			rc = ap->ops->port_start(ap);
			if (rc) {
				if (rc != -ENODEV)
					printk(KERN_ERR "%s %s: failed to start port %d (errno=%d)\n",
					       dev_driver_string(host->dev), dev_name(host->dev), i, rc);
				// i is the port that failed. Decrementing first stops the ones before it, in
				// reverse order, and leaves out the failed one.
				while (i-- > 0) {
					struct ata_port *p = host->ports[i];
					if (p->ops->port_stop)
						p->ops->port_stop(p);
				}
				devres_free(start_dr);
				return rc;
			}
		}
		ata_eh_freeze_port(ap);
	}
	if (start_dr)
		devres_add(host->dev, start_dr);
	host->flags |= ATA_HOST_STARTED;
	return 0;
}
EXPORT_SYMBOL(ata_host_start);

// Adds text to the line printed for the port in ata_host_register, with a space between parts.
// scnprintf returns what was really stored, so desc_len stays within the buffer and overlong text
// is cut.
extern "C" void ata_port_desc(struct ata_port *ap, const char *fmt, ...)
{
	// The description is printed once, at registration.
	if (WARN_ON(!(ap->pflags & ATA_PFLAG_INITIALIZING)))
		return;
	if (ap->desc_len) {
		ap->desc_len += scnprintf(ap->desc + ap->desc_len, sizeof(ap->desc) - ap->desc_len, " ");
	}
	va_list args;
	va_start(args, fmt);
	ap->desc_len += vscnprintf(ap->desc + ap->desc_len, sizeof(ap->desc) - ap->desc_len, fmt, args);
	va_end(args);
}

// Describes a PCI region for that line: with a negative offset the region's size and start,
// otherwise the address at the offset. "m" stands for memory and "i" for I/O ports.
extern "C" void ata_port_pbar_desc(struct ata_port *ap, int bar, long offset, const char *name)
{
	struct pci_dev *pdev = to_pci_dev(ap->host->dev);
	struct resource *r = &pdev->resource[bar];
	const char *type = (r->flags & IORESOURCE_MEM) ? "m" : (r->flags & IORESOURCE_IO) ? "i" : "";
	unsigned long long start = r->start;
	unsigned long long len = r->end - r->start + 1;
	if (offset < 0)
		ata_port_desc(ap, "%s %s%llu@0x%llx", name, type, len, start);
	else
		ata_port_desc(ap, "%s 0x%llx", name, start + (unsigned long long)offset);
}
EXPORT_SYMBOL(ata_port_pbar_desc);

// Makes a started host visible: numbers and announces its ports, probes them one after another,
// then lets SCSI scan them. Probing waits for the error handler, so this sleeps and can take many
// seconds.
extern "C" int ata_host_register(struct ata_host *host, struct scsi_host_template *sht)
{
	int rc;
	if (!(host->flags & ATA_HOST_STARTED)) {
		printk(KERN_ERR "%s %s: BUG: trying to register unstarted host\n", dev_driver_string(host->dev),
		       dev_name(host->dev));
		WARN_ON(1);
		return -EINVAL;
	}
	// A driver may lower n_ports after allocation when it learns how many ports exist. The surplus
	// is freed here, up to the null at the end of the array.
	for (unsigned i = host->n_ports; host->ports[i]; i++) {
		kfree(host->ports[i]);
		host->ports[i] = nullptr;
	}
	for (unsigned i = 0; i < host->n_ports; i++)
		host->ports[i]->print_id = ata_print_id++;

	rc = ata_scsi_add_hosts(host, sht);
	if (rc)
		return rc;
	ata_acpi_associate(host);

	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		if ((ap->flags & ATA_FLAG_SATA) && ap->cbl == ATA_CBL_NONE)
			ap->cbl = ATA_CBL_SATA;
		sata_link_init_spd(&ap->link);
		unsigned long xfer_mask = ata_pack_xfermask(ap->pio_mask, ap->mwdma_mask, ap->udma_mask);
		if (ap->ops != &ata_dummy_port_ops)
			ata_port_printk(ap, KERN_INFO, "%cATA max %s %s\n", (ap->flags & ATA_FLAG_SATA) ? 'S' : 'P',
					ata_mode_string(xfer_mask), ap->desc);
		else
			ata_port_printk(ap, KERN_INFO, "DUMMY\n");
		// The text has been printed and is dropped.
		ap->desc[0] = '\0';
		ap->desc_len = 0;
	}

	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		if (ap->ops->error_handler) {
			struct ata_link_error_info *ehi = &ap->link.eh_info;
			ata_port_probe(ap);
			{
				irqsave_guard g(*ap->lock);
				// One bit for each device the link can hold: two devices give (1 << 2) - 1 = 3.
				ehi->probe_mask |= (1u << ata_link_max_devices(&ap->link)) - 1;
				// First probing is done by the error handler as if it were recovery: reset the
				// link, look for devices, then apply link power management. Autopsy is skipped and
				// the handler stays quiet because nothing has gone wrong.
				ehi->action |= ATA_EH_RESET | ATA_EH_LPM;
				ehi->flags |= ATA_EHI_NO_AUTOPSY | ATA_EHI_QUIET;
				// Cleared under the lock together with scheduling the handler. After this
				// ata_port_desc refuses to add text.
				ap->pflags &= ~ATA_PFLAG_INITIALIZING;
				ap->pflags |= ATA_PFLAG_LOADING;
				ata_port_schedule_eh(ap);
			}
			ata_port_wait_eh(ap);
		} else {
			(void)ata_bus_probe(ap);
		}
	}
	for (unsigned i = 0; i < host->n_ports; i++)
		ata_scsi_scan_host(host->ports[i], 1);
	return 0;
}
EXPORT_SYMBOL(ata_host_register);

// The usual way for a driver to bring up a host: start it, request the interrupt, register it.
extern "C" int ata_host_activate(struct ata_host *host, int irq, irqreturn_t (*handler)(int, void *),
				 unsigned long irq_flags, struct scsi_host_template *sht)
{
	int rc = ata_host_start(host);
	if (rc)
		return rc;
	// Without an interrupt number the host is polled, and a handler would have nothing to serve.
	if (!irq) {
		WARN_ON(handler);
		return ata_host_register(host, sht);
	}
	// Requested after the start, when the ports are frozen and their state is ready for the
	// handler, and before registration, whose probing needs interrupts.
	rc = devm_request_irq(host->dev, irq, handler, irq_flags, dev_driver_string(host->dev), host);
	if (rc)
		return rc;
	// Must come before registration, which prints and closes the descriptions.
	for (unsigned i = 0; i < host->n_ports; i++)
		ata_port_desc(host->ports[i], "irq %d", irq);
	rc = ata_host_register(host, sht);
	// The host stays started; its managed release will stop and free it later.
	if (rc)
		devm_free_irq(host->dev, irq, host);
	return rc;
}
EXPORT_SYMBOL(ata_host_activate);

// Undoes ata_host_register port by port. Memory is not freed here, as that happens when the
// device's managed resources are released.
extern "C" void ata_host_detach(struct ata_host *host)
{
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		if (ap->ops->error_handler) {
			{
				irqsave_guard g(*ap->lock);
				// Set under the lock, then the handler is run and waited for. After that the error
				// handler has seen the port leaving and will not work on its devices again.
				ap->pflags |= ATA_PFLAG_UNLOADING;
				ata_port_schedule_eh(ap);
			}
			ata_port_wait_eh(ap);
			sata_scr_write(&ap->link, SCR_CONTROL, ap->link.saved_scontrol);
			struct ata_device *dev;
			ata_for_each_dev(dev, &ap->link) ata_dev_disable(dev);
			{
				irqsave_guard g(*ap->lock);
				// Aborts the commands still in flight, and the wait after it lets the handler
				// finish them off.
				ata_port_freeze(ap);
			}
			ata_port_wait_eh(ap);
			// The handler may have queued this work, so it is cancelled after the last wait.
			cancel_delayed_work_sync(&ap->hotplug_task);
		}
		scsi_remove_host(ap->scsi_host);
	}
	ata_acpi_dissociate(host);
}
EXPORT_SYMBOL(ata_host_detach);

extern "C" void ata_pci_remove_one(struct pci_dev *pdev)
{
	auto *host = (struct ata_host *)dev_get_drvdata(&pdev->dev);
	ata_host_detach(host);
}
EXPORT_SYMBOL(ata_pci_remove_one);

// Power management

namespace {

// Passes a power request to each port through its error handler. With wait set it blocks until
// each port is done and returns the first error, though later ports are still asked.
int ata_host_request_pm(struct ata_host *host, int mesg, unsigned int action, unsigned int ehi_flags, int wait)
{
	int rc = 0;
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		// One request may be pending at a time. Overwriting pm_mesg before the handler has read it
		// would lose the earlier one.
		if (ap->pflags & ATA_PFLAG_PM_PENDING)
			ata_port_wait_eh(ap);
		int result = 0;
		{
			irqsave_guard g(*ap->lock);
			ap->pm_mesg = mesg;
			if (wait)
				ap->pm_result = &result;
			ap->pflags |= ATA_PFLAG_PM_PENDING;
			ap->link.eh_info.action |= action;
			ap->link.eh_info.flags |= ehi_flags;
			ata_port_schedule_eh(ap);
		}
		if (wait) {
			ata_port_wait_eh(ap);
			if (result && !rc)
				rc = result;
		}
	}
	return rc;
}

} // namespace

extern "C" int ata_host_suspend(struct ata_host *host, int mesg)
{
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		struct ata_device *dev;
		// Link power saving is switched off first, so that the links are awake for the commands
		// that suspending needs.
		ata_for_each_dev(dev, &ap->link) ata_dev_disable_pm(dev);
	}
	int rc = ata_host_request_pm(host, mesg, 0, ATA_EHI_QUIET, 1);
	if (rc == 0)
		host->dev->power.power_state.event = mesg;
	return rc;
}
EXPORT_SYMBOL(ata_host_suspend);

extern "C" void ata_host_resume(struct ata_host *host)
{
	// Does not wait, so a system resume is not held up by slow drives. The handler resets the
	// links in the background.
	ata_host_request_pm(host, 0, ATA_EH_RESET, ATA_EHI_NO_AUTOPSY | ATA_EHI_QUIET, 0);
	host->dev->power.power_state.event = 0;
	for (unsigned i = 0; i < host->n_ports; i++) {
		struct ata_port *ap = host->ports[i];
		if (ap->ops->error_handler && ap->ops != &ata_dummy_port_ops) {
			irqsave_guard g(*ap->lock);
			ata_lpm_schedule(ap, ap->pm_policy);
		}
	}
}
EXPORT_SYMBOL(ata_host_resume);

extern "C" int ata_pci_device_do_suspend(struct pci_dev *pdev, int mesg)
{
	// Configuration space is saved before the device is disabled, so that resume restores it in
	// its working state.
	pci_save_state(pdev);
	pci_disable_device(pdev);
	// The power state is lowered just when one of these two bits is set in mesg; other messages
	// leave the device disabled but powered.
	if (mesg & 6)
		pci_set_power_state(pdev, PCI_D3hot);
	return 0;
}
EXPORT_SYMBOL(ata_pci_device_do_suspend);

extern "C" int ata_pci_device_do_resume(struct pci_dev *pdev)
{
	// Full power first: configuration space written in a low-power state would not stick.
	pci_set_power_state(pdev, PCI_D0);
	pci_restore_state(pdev);
	int rc = pcim_enable_device(pdev);
	if (rc) {
		printk(KERN_ERR "%s %s: failed to enable device after resume (%d)\n", dev_driver_string(&pdev->dev),
		       pci_name(pdev), rc);
		return rc;
	}
	pci_set_master(pdev);
	return 0;
}
EXPORT_SYMBOL(ata_pci_device_do_resume);

extern "C" int ata_pci_device_suspend(struct pci_dev *pdev, int mesg)
{
	auto *host = (struct ata_host *)dev_get_drvdata(&pdev->dev);
	int rc = ata_host_suspend(host, mesg);
	if (rc)
		return rc;
	// Reached once the ports have been quieted; disabling the device earlier would cut off the
	// commands they still needed.
	return ata_pci_device_do_suspend(pdev, mesg);
}
EXPORT_SYMBOL(ata_pci_device_suspend);

extern "C" int ata_pci_device_resume(struct pci_dev *pdev)
{
	auto *host = (struct ata_host *)dev_get_drvdata(&pdev->dev);
	int rc = ata_pci_device_do_resume(pdev);
	// If the PCI device did not come back its registers cannot be used, so the ports are left
	// alone.
	if (rc == 0)
		ata_host_resume(host);
	return rc;
}
EXPORT_SYMBOL(ata_pci_device_resume);

// Probe of ports that have no error handler: resets and IDENTIFY run here,
// a few tries per device.
extern "C" int ata_bus_probe(struct ata_port *ap)
{
	unsigned int classes[ATA_MAX_DEVICES];
	int tries[ATA_MAX_DEVICES];
	struct ata_link *link = &ap->link;
	struct ata_device *dev;
	int rc;

	ata_port_probe(ap);
	// Three tries per device. -EIO counts down 3, 2, 1, 0 and the device is disabled at 0. -ENODEV
	// cuts the rest to one more try, and -EINVAL gives up at once.
	ata_for_each_dev(dev, link) tries[dev->devno] = 3;
retry:
	ata_for_each_dev(dev, link) {
		// After a reset a drive may be back at its slowest timing, so the host is set to PIO0 to
		// match before it talks to the drive.
		dev->pio_mode = XFER_PIO_0;
		if (ap->ops->set_piomode)
			ap->ops->set_piomode(ap, dev);
	}
	if (ap->ops->phy_reset)
		ap->ops->phy_reset(ap);
	ata_for_each_dev(dev, link) {
		if (!(ap->flags & ATA_FLAG_DISABLED) && dev->class_ != ATA_DEV_UNKNOWN)
			classes[dev->devno] = dev->class_;
		else
			classes[dev->devno] = ATA_DEV_NONE;
		// The class found by the reset is kept aside and put back just for devices with tries
		// left. One that has used them up stays unknown and is skipped on this pass.
		dev->class_ = ATA_DEV_UNKNOWN;
	}
	// The reset may have disabled the port, which the classes above have taken into account. It is
	// enabled again so that commands can be sent.
	ata_port_probe(ap);
	// Device 1 is read before device 0, so that it has released the cable's PDIAG- line by the
	// time cable_detect looks at it below.
	ata_for_each_dev_reverse(dev, link) {
		if (tries[dev->devno])
			dev->class_ = classes[dev->devno];
		if (!ata_dev_enabled(dev))
			continue;
		rc = ata_dev_read_id(dev, &dev->class_, 1, dev->id);
		if (rc)
			goto fail;
	}
	if (ap->ops->cable_detect)
		ap->cbl = ap->ops->cable_detect(ap);
	ata_for_each_dev(dev, link) {
		// A drive of ATA-5 or later with word 93 zero is SATA, so a bridge is in the path and the
		// 40-wire rule must not apply, whatever the port sensed.
		if (ata_dev_enabled(dev) && ata_id_major_version(dev->id) >= 5 && dev->id[93] == 0)
			ap->cbl = ATA_CBL_SATA;
	}
	ata_for_each_dev(dev, link) {
		if (!ata_dev_enabled(dev))
			continue;
		link->eh_context.i.flags |= ATA_EHI_PRINTINFO;
		rc = ata_dev_configure(dev);
		link->eh_context.i.flags &= ~ATA_EHI_PRINTINFO;
		if (rc)
			goto fail;
	}
	dev = nullptr;
	rc = ata_set_mode(link, &dev);
	if (rc) {
		// The failure was not tied to one device, so it is charged to the first.
		if (!dev)
			dev = link->device;
		goto fail;
	}
	ata_for_each_dev(dev, link) {
		if (ata_dev_enabled(dev))
			return 0;
	}
	ata_port_disable(ap);
	return -ENODEV;
fail:
	tries[dev->devno]--;
	switch (rc) {
	case -EINVAL:
		tries[dev->devno] = 0;
		break;
	case -ENODEV:
		tries[dev->devno] = min(tries[dev->devno], 1);
		[[fallthrough]];
	case -EIO:
		// One try is left, so run it slower: a slow device is better than a lost one. Both calls
		// may find nothing to lower, which is fine.
		if (tries[dev->devno] == 1) {
			(void)sata_down_spd_limit(link);
			(void)ata_down_xfermask_limit(dev, 0);
		}
		break;
	}
	if (!tries[dev->devno])
		ata_dev_disable(dev);
	goto retry;
}

// Compares selected bits of a configuration register, for example to see whether a port is
// enabled. Returns 1 on a match, 0 otherwise, and -EINVAL for a width other than 1, 2 or 4 bytes.
extern "C" int pci_test_config_bits(struct pci_dev *pdev, const struct pci_bits *bits)
{
	unsigned long val = 0;
	if (bits->width == 1) {
		u8 v = 0;
		pci_read_config_byte(pdev, bits->reg, &v);
		val = v;
	} else if (bits->width == 2) {
		u16 v = 0;
		pci_read_config_word(pdev, bits->reg, &v);
		val = v;
	} else if (bits->width == 4) {
		u32 v = 0;
		pci_read_config_dword(pdev, bits->reg, &v);
		val = v;
	} else {
		return -EINVAL;
	}
	return (val & bits->mask) == bits->val;
}
EXPORT_SYMBOL(pci_test_config_bits);

// Hosts inside other SCSI hosts

extern "C" void ata_host_init(struct ata_host *host, struct device *dev, unsigned long flags,
			      struct ata_port_operations *ops)
{
	irq_spin_lock_init(&host->lock);
	host->dev = dev;
	host->flags = flags;
	host->ops = ops;
}
EXPORT_SYMBOL(ata_host_init);

extern "C" struct ata_port *ata_sas_port_alloc(struct ata_host *host, struct ata_port_info *port_info,
					       struct scsi_host *shost)
{
	struct ata_port *ap = ata_port_alloc(host);
	if (!ap)
		return nullptr;
	ap->port_no = 0;
	// The SCSI host's lock replaces the ATA host's, so libata and the owning driver guard the port
	// with the same one. This must happen before the port is used.
	ap->lock = shost->host_lock;
	ap->pio_mask = port_info->pio_mask;
	ap->mwdma_mask = port_info->mwdma_mask;
	ap->udma_mask = port_info->udma_mask;
	ap->flags |= port_info->flags;
	ap->ops = port_info->port_ops;
	ap->cbl = ATA_CBL_SATA;
	return ap;
}
EXPORT_SYMBOL(ata_sas_port_alloc);

extern "C" int ata_sas_port_start(struct ata_port *) { return 0; }
EXPORT_SYMBOL(ata_sas_port_start);

extern "C" void ata_sas_port_stop(struct ata_port *) {}
EXPORT_SYMBOL(ata_sas_port_stop);

// Starts a port, numbers it, and probes it here when it has no error handler. port_start must be
// set, as it is called without a check.
extern "C" int ata_sas_port_init(struct ata_port *ap)
{
	int rc = ap->ops->port_start(ap);
	if (rc)
		return rc;
	ap->print_id = ata_print_id++;
	if (!ap->ops->error_handler)
		rc = ata_bus_probe(ap);
	return rc;
}
EXPORT_SYMBOL(ata_sas_port_init);

// Stops and frees a port from ata_sas_port_alloc. It is not listed in host->ports, so the caller
// must drop its own pointer.
extern "C" void ata_sas_port_destroy(struct ata_port *ap)
{
	if (ap->ops->port_stop)
		ap->ops->port_stop(ap);
	kfree(ap);
}
EXPORT_SYMBOL(ata_sas_port_destroy);

// Start-up

namespace {

// Parses the force parameter, then creates both work queues. A failure undoes the earlier steps in
// reverse through the labels and returns -ENOMEM.
int __init ata_init(void)
{
	ata_parse_force_param();
	ata_wq = create_workqueue("ata");
	if (!ata_wq)
		goto free_force_tbl;
	ata_aux_wq = create_singlethread_workqueue("ata_aux");
	if (!ata_aux_wq)
		goto free_wq;
	printk(KERN_DEBUG "libata version 3.00 loaded.\n");
	return 0;
free_wq:
	destroy_workqueue(ata_wq);
free_force_tbl:
	kfree(ata_force_tbl);
	ata_force_tbl = nullptr;
	return -ENOMEM;
}
// Runs at the subsystem stage, ahead of ordinary device drivers, so the queues exist before a
// controller driver registers a host.
subsys_initcall(ata_init);

} // namespace

// Built into the image, the library is never unloaded; this is what an
// unload would run.
extern "C" void ata_exit(void)
{
	kfree(ata_force_tbl);
	ata_force_tbl = nullptr;
	ata_force_tbl_size = 0;
	destroy_workqueue(ata_wq);
	destroy_workqueue(ata_aux_wq);
	// Cleared so that a late user would fault on null instead of touching a destroyed queue.
	ata_wq = ata_aux_wq = nullptr;
}
