// libata error handling: recording and scheduling from interrupt context,
// then, in the SCSI host's EH thread, the autopsy, the report, recovery
// (resets, probing, revalidation, mode setting) and the hand-back of the
// failed commands.
#include <quarn/libata.h>
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/scsi.h>
#include <quarn/string.h>
#include <quarn/wait.h>
#include <quarn/export.h>

namespace {

// Deadlines in milliseconds, indexed by try number. ata_eh_reset_begin counts entries up to the
// ~0ul sentinel, so this table allows four tries, and without the sentinel the count would run
// past the array.
constexpr unsigned long ata_eh_reset_timeouts[] = {10000, 10000, 35000, 5000, ~0ul};
// Number of passes ata_scsi_eh_handler makes over a port while new errors keep arriving during
// recovery.
constexpr int ATA_EH_MAX_TRIES = 5;
constexpr unsigned long ATA_EH_FASTDRAIN_INTERVAL = 3000;
constexpr unsigned long ATA_EH_RESET_COOL_DOWN = 5000;
constexpr unsigned long ATA_EH_PRERESET_TIMEOUT = 10000;
// Recovery tries a device gets; ata_eh_handle_dev_fail spends them and grants a fresh set when the
// device is probed again.
constexpr int ATA_EH_DEV_TRIES = 3;
// A reset method's answer that ends the reset at once.
constexpr int ERESTART_RESET = 85;

// Flags stored with an error in a device's history. The dubious one marks an error seen after a
// change of transfer mode or NCQ state, which ata_eh_speed_down_verdict judges by lower
// thresholds.
enum : unsigned { ATA_EFLAG_IS_IO = 1, ATA_EFLAG_DUBIOUS_XFER = 2 };

unsigned long ata_deadline(unsigned long from, unsigned long ms) { return from + msecs_to_jiffies(ms); }

// Leaves out the last tag, so a command there neither arms the fast-drain timer nor keeps it
// running.
unsigned ata_eh_nr_in_flight(struct ata_port *ap)
{
	unsigned nr = 0;
	for (unsigned tag = 0; tag < ATA_MAX_QUEUE - 1; tag++)
		if (ata_qc_from_tag(ap, tag))
			nr++;
	return nr;
}

// Takes no lock although it changes pflags, so it relies on the caller holding ap->lock, as the
// drain timer function does.
void ata_eh_set_pending(struct ata_port *ap, int fastdrain)
{
	// A further error while EH is pending stops here and neither restarts the timer nor changes
	// the recorded count.
	if (ap->pflags & ATA_PFLAG_EH_PENDING)
		return;
	ap->pflags |= ATA_PFLAG_EH_PENDING;
	if (!fastdrain)
		return;
	unsigned cnt = ata_eh_nr_in_flight(ap);
	if (!cnt)
		return;
	ap->fastdrain_cnt = cnt;
	mod_timer(&ap->fastdrain_timer, ata_deadline(jiffies, ATA_EH_FASTDRAIN_INTERVAL));
}

// Fails the commands in flight on the whole port, or on one link when link is not null. Fast drain
// is not requested because the commands are completed right here and leave nothing to wait for.
int ata_do_link_abort(struct ata_port *ap, struct ata_link *link)
{
	int nr_aborted = 0;
	ata_eh_set_pending(ap, 0);
	for (unsigned tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		struct ata_queued_cmd *qc = ata_qc_from_tag(ap, tag);
		if (qc && (!link || qc->dev->link == link)) {
			// Must be set before completion: the autopsy, the report and ata_eh_finish pick their
			// commands by this flag.
			qc->flags |= ATA_QCFLAG_FAILED;
			ata_qc_complete(qc);
			nr_aborted++;
		}
	}
	// With no failed command to carry the error, EH is requested directly. The pending flag is
	// already up, so this call arms no drain timer.
	if (!nr_aborted)
		ata_port_schedule_eh(ap);
	return nr_aborted;
}

// Expects ap->lock to be held; ata_eh_freeze_port is the variant that takes it. The driver hook is
// optional and the flag is set either way.
void __ata_port_freeze(struct ata_port *ap)
{
	if (ap->ops->freeze)
		ap->ops->freeze(ap);
	ap->pflags |= ATA_PFLAG_FROZEN;
}

} // namespace

// Checks that a draining port makes progress; arg is the port pointer. With 8 commands noted and 5
// left, it notes 5 and rearms; if 5 are still there one interval later, they are marked timed out
// and the port is frozen.
extern "C" void ata_eh_fastdrain_timerfn(unsigned long arg)
{
	auto *ap = reinterpret_cast<struct ata_port *>(arg);
	irqsave_guard g(*ap->lock);
	unsigned cnt = ata_eh_nr_in_flight(ap);
	if (!cnt)
		return;
	if (cnt == ap->fastdrain_cnt) {
		for (unsigned tag = 0; tag < ATA_MAX_QUEUE - 1; tag++)
			if (struct ata_queued_cmd *qc = ata_qc_from_tag(ap, tag))
				qc->err_mask |= AC_ERR_TIMEOUT;
		// The timeout marks come first because ata_port_freeze aborts, and thereby completes,
		// these same commands.
		ata_port_freeze(ap);
	} else {
		ap->fastdrain_cnt = cnt;
		mod_timer(&ap->fastdrain_timer, ata_deadline(jiffies, ATA_EH_FASTDRAIN_INTERVAL));
	}
}

// Hands one failed command to EH. Others may still be in flight, so fast drain bounds how long EH
// waits for them.
extern "C" void ata_qc_schedule_eh(struct ata_queued_cmd *qc)
{
	struct ata_port *ap = qc->ap;
	qc->flags |= ATA_QCFLAG_FAILED;
	ata_eh_set_pending(ap, 1);
	scsi_req_abort_cmd(qc->scsicmd);
}

// Requests EH without a failed command. While the port is initializing the request is dropped and
// leaves no pending flag behind.
extern "C" void ata_port_schedule_eh(struct ata_port *ap)
{
	if (ap->pflags & ATA_PFLAG_INITIALIZING)
		return;
	ata_eh_set_pending(ap, 1);
	scsi_schedule_eh(ap->scsi_host);
}
EXPORT_SYMBOL(ata_port_schedule_eh);

extern "C" int ata_link_abort(struct ata_link *link) { return ata_do_link_abort(link->ap, link); }
EXPORT_SYMBOL(ata_link_abort);
extern "C" int ata_port_abort(struct ata_port *ap) { return ata_do_link_abort(ap, nullptr); }
EXPORT_SYMBOL(ata_port_abort);

// Freezes the port even when nothing was in flight; the result is the number of aborted commands.
// The caller must hold ap->lock.
extern "C" int ata_port_freeze(struct ata_port *ap)
{
	int nr_aborted = ata_port_abort(ap);
	__ata_port_freeze(ap);
	return nr_aborted;
}
EXPORT_SYMBOL(ata_port_freeze);

extern "C" void ata_eh_freeze_port(struct ata_port *ap)
{
	// Ports without an error_handler are served by eng_timeout in ata_scsi_eh_handler and do not
	// take part in freezing.
	if (!ap->ops->error_handler)
		return;
	irqsave_guard g(*ap->lock);
	__ata_port_freeze(ap);
}
EXPORT_SYMBOL(ata_eh_freeze_port);

extern "C" void ata_eh_thaw_port(struct ata_port *ap)
{
	if (!ap->ops->error_handler)
		return;
	irqsave_guard g(*ap->lock);
	// Flag and hook change under one hold of the lock, so no other holder sees the controller
	// thawed while the port is still marked frozen.
	ap->pflags &= ~ATA_PFLAG_FROZEN;
	if (ap->ops->thaw)
		ap->ops->thaw(ap);
}
EXPORT_SYMBOL(ata_eh_thaw_port);

// Both resets matter: desc_len is where the next push writes and what the report tests for a
// description.
extern "C" void ata_ehi_clear_desc(struct ata_link_error_info *ehi)
{
	ehi->desc[0] = '\0';
	ehi->desc_len = 0;
}
EXPORT_SYMBOL(ata_ehi_clear_desc);

extern "C" void __ata_ehi_push_desc(struct ata_link_error_info *ehi, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	// vscnprintf returns the characters really stored, so desc_len stays below ATA_EH_DESC_LEN and
	// text that does not fit is cut off.
	ehi->desc_len += vscnprintf(ehi->desc + ehi->desc_len, ATA_EH_DESC_LEN - ehi->desc_len, fmt, args);
	va_end(args);
}

extern "C" void ata_ehi_push_desc(struct ata_link_error_info *ehi, const char *fmt, ...)
{
	// The separator goes in only when text is already there: pushing "a" and then "b" gives "a,
	// b".
	if (ehi->desc_len)
		__ata_ehi_push_desc(ehi, ", ");
	va_list args;
	va_start(args, fmt);
	ehi->desc_len += vscnprintf(ehi->desc + ehi->desc_len, ATA_EH_DESC_LEN - ehi->desc_len, fmt, args);
	va_end(args);
}
EXPORT_SYMBOL(ata_ehi_push_desc);

// Asks for a probe of every device slot along with a reset and a re-enabled link. For two slots
// the mask would be (1u << 2) - 1 = 0x3.
extern "C" void ata_ehi_hotplugged(struct ata_link_error_info *ehi)
{
	ehi->probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
	ehi->flags |= ATA_EHI_HOTPLUGGED;
	ehi->action |= ATA_EH_RESET | ATA_EH_ENABLE_LINK;
	ehi->err_mask |= AC_ERR_ATA_BUS;
}

extern "C" void sata_async_notification(struct ata_port *ap)
{
	if (!(ap->flags & ATA_FLAG_AN))
		return;
	u32 sntf;
	// Bits of this register are cleared by writing ones, so writing back the value read
	// acknowledges exactly the notifications seen.
	if (sata_scr_read(&ap->link, SCR_NOTIFICATION, &sntf) == 0)
		sata_scr_write(&ap->link, SCR_NOTIFICATION, sntf);
	struct ata_device *dev = &ap->link.device[0];
	if (dev->class_ == ATA_DEV_ATAPI && (dev->flags & ATA_DFLAG_AN) && dev->sdev)
		sdev_evt_send_simple(dev->sdev, SDEV_EVT_MEDIA_CHANGE, GFP_ATOMIC);
}
EXPORT_SYMBOL(sata_async_notification);

namespace {

// Replaces the normal completion callback during EH, so that a command goes back through eh_done_q
// and not by a second route.
void ata_eh_scsidone(struct scsi_command *) {}

void __ata_eh_qc_complete(struct ata_queued_cmd *qc)
{
	struct ata_port *ap = qc->ap;
	// Taken before the completion, which gives up the tag, as the WARN_ON below checks; the
	// command is still needed for scsi_eh_finish_cmd.
	struct scsi_command *scmd = qc->scsicmd;
	{
		irqsave_guard g(*ap->lock);
		qc->scsidone = ata_eh_scsidone;
		__ata_qc_complete(qc);
		WARN_ON(ata_tag_valid(qc->tag));
	}
	// This only queues the command; ata_scsi_eh_handler flushes the queue once recovery is over.
	scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
}

} // namespace

// Ends a command for good: with its retry count raised to the limit, the SCSI layer has no retries
// left to spend on it.
extern "C" void ata_eh_qc_complete(struct ata_queued_cmd *qc)
{
	qc->scsicmd->retries = qc->scsicmd->allowed;
	__ata_eh_qc_complete(qc);
}
EXPORT_SYMBOL(ata_eh_qc_complete);

extern "C" void ata_eh_qc_retry(struct ata_queued_cmd *qc)
{
	struct scsi_command *scmd = qc->scsicmd;
	// A command without an error of its own was merely caught in another's failure, so one retry
	// is given back. The zero test keeps the count from going negative.
	if (!qc->err_mask && scmd->retries)
		scmd->retries--;
	__ata_eh_qc_complete(qc);
}
EXPORT_SYMBOL(ata_eh_qc_retry);

// Sleeps until EH is neither pending nor running on the port. The SCSI host can stay in recovery a
// little longer, so that is polled every 10 ms, and the port flags are checked again each time
// because new EH may have started.
extern "C" void ata_port_wait_eh(struct ata_port *ap)
{
	for (;;) {
		wait_event(ap->eh_wait_q, ({
				   unsigned long f;
				   spin_lock_irqsave(ap->lock, f);
				   bool busy = ap->pflags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS);
				   spin_unlock_irqrestore(ap->lock, f);
				   !busy;
			   }));
		if (!scsi_host_in_recovery(ap->scsi_host))
			break;
		msleep(10);
	}
}

extern "C" int ata_scsi_timed_out(struct scsi_command *cmd)
{
	struct scsi_host *host = cmd->device->host;
	auto *ap = *reinterpret_cast<struct ata_port **>(host->hostdata);
	// The command stays with the EH thread, which finds it on the host's queue and marks it timed
	// out there.
	if (ap->ops->error_handler)
		return EH_NOT_HANDLED;
	irqsave_guard g(*ap->lock);
	struct ata_queued_cmd *qc = ata_qc_from_tag(ap, ap->link.active_tag);
	// No command on the active tag means that there is nothing left to recover, so the timeout is
	// reported as handled.
	if (qc) {
		WARN_ON(qc->scsicmd != cmd);
		qc->flags |= ATA_QCFLAG_EH_SCHEDULED;
		qc->err_mask |= AC_ERR_TIMEOUT;
		return EH_NOT_HANDLED;
	}
	return EH_HANDLED;
}

// Autopsy, speed-down and report

extern "C" void ata_ering_clear(struct ata_ering *ering) { memset(ering, 0, sizeof(*ering)); }

namespace {

// The dubious categories mirror the basic ones from offset 4, which is why the arrays have 8
// slots: a dubious timeout is 4 + 2 = 6.
enum { ATA_ECAT_NONE, ATA_ECAT_ATA_BUS, ATA_ECAT_TOUT_HSM, ATA_ECAT_UNK_DEV, ATA_ECAT_DUBIOUS_NONE, ATA_ECAT_NR = 8 };

// Returns the category of one error, 0 for one that does not count. *xfer_ok carries over between
// calls: the verdict walks from newest to oldest, and once an entry without the dubious flag is
// met, older ones count as normal too.
int ata_eh_categorize_error(unsigned eflags, unsigned err_mask, int *xfer_ok)
{
	int base = 0;
	if (!(eflags & ATA_EFLAG_DUBIOUS_XFER))
		*xfer_ok = 1;
	if (!*xfer_ok)
		base = ATA_ECAT_DUBIOUS_NONE;
	if (err_mask & AC_ERR_ATA_BUS)
		return base + ATA_ECAT_ATA_BUS;
	if (err_mask & AC_ERR_TIMEOUT)
		return base + ATA_ECAT_TOUT_HSM;
	if (eflags & ATA_EFLAG_IS_IO) {
		if (err_mask & AC_ERR_HSM)
			return base + ATA_ECAT_TOUT_HSM;
		// A device error counts as unknown only when no media or invalid-request cause came with
		// it; an explained failure is no evidence against the transfer settings.
		if ((err_mask & (AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID)) == AC_ERR_DEV)
			return base + ATA_ECAT_UNK_DEV;
	}
	return 0;
}

// Walks the history back from the cursor, for at most ten minutes, and returns bits that
// ata_eh_speed_down acts on: 0x1 turns NCQ off, 0x2 slows the link or transfer mode, 0x4 falls
// back to PIO, 0x8 keeps the history.
unsigned ata_eh_speed_down_verdict(struct ata_device *dev)
{
	u64 now = jiffies;
	int cnt_5m[ATA_ECAT_NR] = {}, cnt_10m[ATA_ECAT_NR] = {};
	int xfer_ok = 0;
	unsigned verdict = 0;
	struct ata_ering *er = &dev->ering;
	int idx = er->cursor;
	for (int n = 0; n < ATA_ERING_SIZE; n++) {
		struct ata_ering_entry *ent = &er->ring[idx];
		// An empty slot ends the history. Recorded errors have a nonzero mask, since
		// ata_eh_speed_down skips category 0.
		if (!ent->err_mask)
			break;
		if (ent->timestamp + 10 * 60 * HZ < now)
			break;
		int cat = ata_eh_categorize_error(ent->eflags, ent->err_mask, &xfer_ok);
		if (ent->timestamp + 5 * 60 * HZ >= now)
			cnt_5m[cat]++;
		cnt_10m[cat]++;
		// Adding the size first keeps the index from going negative: in a ring of 32, slot 0 is
		// followed by slot 31.
		idx = (idx + ATA_ERING_SIZE - 1) % ATA_ERING_SIZE;
	}
	int D = ATA_ECAT_DUBIOUS_NONE;
	// Two errors are enough under unproven settings. Two dubious timeouts within five minutes meet
	// this test and the next, giving 0xf.
	if (cnt_5m[D + ATA_ECAT_ATA_BUS] + cnt_5m[D + ATA_ECAT_TOUT_HSM] > 1)
		verdict |= 0x2 | 0x4 | 0x8;
	if (cnt_5m[D + ATA_ECAT_TOUT_HSM] + cnt_5m[D + ATA_ECAT_UNK_DEV] > 1)
		verdict |= 0x1 | 0x8;
	// Settled settings take more errors to condemn. Four normal timeouts within five minutes miss
	// this limit of six but pass both ten-minute tests below, giving 0x3.
	if (cnt_5m[ATA_ECAT_ATA_BUS] + cnt_5m[ATA_ECAT_TOUT_HSM] + cnt_5m[ATA_ECAT_UNK_DEV] > 6)
		verdict |= 0x4;
	if (cnt_10m[ATA_ECAT_TOUT_HSM] + cnt_10m[ATA_ECAT_UNK_DEV] > 3)
		verdict |= 0x1;
	if (cnt_10m[ATA_ECAT_ATA_BUS] + cnt_10m[ATA_ECAT_TOUT_HSM] > 3 || cnt_10m[ATA_ECAT_UNK_DEV] > 6)
		verdict |= 0x2;
	return verdict;
}

} // namespace

// Records the error and takes at most one slowing step per call, in the order NCQ off, lower link
// speed, lower transfer mode, forced PIO. Returns the EH action which that step needs.
extern "C" unsigned int ata_eh_speed_down(struct ata_device *dev, unsigned int eflags, unsigned int err_mask)
{
	struct ata_link *link = dev->link;
	int xfer_ok = 0;
	unsigned action = 0;
	if (!ata_eh_categorize_error(eflags, err_mask, &xfer_ok))
		return 0;
	struct ata_ering *er = &dev->ering;
	er->cursor = (er->cursor + 1) % ATA_ERING_SIZE;
	er->ring[er->cursor] = {eflags, err_mask, (u64)jiffies};
	unsigned verdict = ata_eh_speed_down_verdict(dev);

	if ((verdict & 0x1) && ata_ncq_enabled(dev)) {
		dev->flags |= ATA_DFLAG_NCQ_OFF;
		ata_dev_printk(dev, KERN_WARNING, "NCQ disabled due to excessive errors\n");
		// Turning NCQ off asks for no reset, so action stays 0, but the jump still lets the
		// history be cleared.
		goto done;
	}
	if (verdict & 0x2) {
		if (sata_down_spd_limit(link) == 0) {
			action |= ATA_EH_RESET;
			goto done;
		}
		// The count selects the first or second step for the current transfer type. It rises even
		// if the step fails, so the next call tries the other one; at 2 only the PIO fallback
		// below remains.
		if (dev->slowdown_count < 2) {
			static const unsigned dma_dnxfer_sel[] = {1, 2};
			static const unsigned pio_dnxfer_sel[] = {0, 4};
			unsigned sel = dev->xfer_shift != ATA_SHIFT_PIO ? dma_dnxfer_sel[dev->slowdown_count]
									 : pio_dnxfer_sel[dev->slowdown_count];
			dev->slowdown_count++;
			if (ata_down_xfermask_limit(dev, sel) == 0) {
				action |= ATA_EH_RESET;
				goto done;
			}
		}
	}
	// Tried only after both milder steps, and not for a non-ATAPI device on a SATA cable. Success
	// zeroes the count, so slowing can start again from the PIO selections.
	if ((verdict & 0x4) && dev->slowdown_count >= 2 &&
	    (link->ap->cbl != ATA_CBL_SATA || dev->class_ == ATA_DEV_ATAPI) && dev->xfer_shift != ATA_SHIFT_PIO) {
		if (ata_down_xfermask_limit(dev, 3) == 0) {
			dev->slowdown_count = 0;
			action |= ATA_EH_RESET;
			goto done;
		}
	}
	return 0;
done:
	// The old errors happened under the settings just given up and would condemn the new ones,
	// unless the verdict asks to keep them.
	if (!(verdict & 0x8))
		ata_ering_clear(&dev->ering);
	return action;
}

namespace {

void ata_eh_analyze_serror(struct ata_link *link)
{
	struct ata_eh_workspace *ehc = &link->eh_context;
	u32 serror = ehc->i.serror;
	unsigned err_mask = 0, action = 0;
	if (serror & (1u << 8 | 1u << 9)) {
		err_mask |= AC_ERR_ATA_BUS;
		action |= ATA_EH_RESET;
	}
	if (serror & (1u << 10)) {
		err_mask |= AC_ERR_HSM;
		action |= ATA_EH_RESET;
	}
	if (serror & (1u << 11)) {
		err_mask |= AC_ERR_SYSTEM;
		action |= ATA_EH_RESET;
	}
	// Bits 16 and 26, PHYRdyChg and DevExch in the report's table, mean that the device may have
	// changed, so the link is treated as hotplugged.
	if (serror & (1u << 16 | 1u << 26))
		ata_ehi_hotplugged(&ehc->i);
	// Added with OR because ata_ehi_hotplugged may just have put its own bits into the same
	// fields.
	ehc->i.err_mask |= err_mask;
	ehc->i.action |= action;
}

// Finds the one queued command behind an NCQ device error by reading log page 10h. It needs a port
// that is not frozen, since it issues a command, and active queued tags to choose from.
void ata_eh_analyze_ncq_error(struct ata_link *link)
{
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	struct ata_device *dev = link->device;
	if (ap->pflags & ATA_PFLAG_FROZEN)
		return;
	if (!link->sactive || !(ehc->i.err_mask & AC_ERR_DEV))
		return;
	for (unsigned tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		struct ata_queued_cmd *qc = &ap->qcmd[tag];
		if (!(qc->flags & ATA_QCFLAG_FAILED))
			continue;
		// An error already set on a failed command means the culprit is known, and the log must
		// not overrule it.
		if (qc->err_mask)
			return;
	}
	struct ata_taskfile tf;
	ata_tf_init(dev, &tf);
	tf.command = ATA_CMD_READ_LOG_EXT;
	tf.lbal = 0x10;
	tf.nsect = 1;
	tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_LBA48 | ATA_TFLAG_DEVICE;
	tf.protocol = ATA_PROT_PIO;
	u8 *buf = ap->sector_buf;
	unsigned err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_FROM_DEVICE, buf, ATA_SECT_SIZE, 0);
	if (err_mask) {
		ata_link_printk(link, KERN_ERR, "failed to read log page 10h (errno=%d)\n", -EIO);
		return;
	}
	u8 csum = 0;
	for (int i = 0; i < ATA_SECT_SIZE; i++)
		csum += buf[i];
	// The bytes of a valid page add up to 0 modulo 256. A mismatch is only warned about and the
	// page is still used.
	if (csum)
		ata_dev_printk(dev, KERN_WARNING, "invalid checksum 0x%x on log page 10h\n", csum);
	// The top bit says that the failed command was not a queued one, so the page names no tag.
	if (buf[0] & 0x80) {
		ata_link_printk(link, KERN_ERR, "failed to read log page 10h (errno=%d)\n", -ENOENT);
		return;
	}
	unsigned tag = buf[0] & 0x1f;
	// A tag that was not outstanding is not blamed: with sactive 0x9, tags 0 and 3 are accepted
	// and tag 2 is refused.
	if (!(link->sactive & (1u << tag))) {
		ata_link_printk(link, KERN_ERR, "log page 10h reported inactive tag %d\n", tag);
		return;
	}
	struct ata_queued_cmd *qc = &ap->qcmd[tag];
	struct ata_taskfile *rtf = &qc->result_tf;
	rtf->command = buf[2];
	rtf->feature = buf[3];
	rtf->lbal = buf[4];
	rtf->lbam = buf[5];
	rtf->lbah = buf[6];
	rtf->device = buf[7];
	rtf->hob_lbal = buf[8];
	rtf->hob_lbam = buf[9];
	rtf->hob_lbah = buf[10];
	rtf->nsect = buf[12];
	rtf->hob_nsect = buf[13];
	rtf->flags = ATA_TFLAG_ISADDR | ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
	// Moves the blame from the link to this command. If AC_ERR_DEV stayed on the link, the autopsy
	// would add it to every failed command there.
	qc->err_mask |= AC_ERR_DEV | AC_ERR_NCQ;
	ehc->i.err_mask &= ~AC_ERR_DEV;
}
EXPORT_SYMBOL(ata_eh_analyze_ncq_error);

// Returns 0 or an error mask. The buffer is filled beforehand with a header and the caller's sense
// key, so it holds something usable even if the device sends nothing.
unsigned atapi_eh_request_sense(struct ata_device *dev, u8 *sense_buf, u8 dfl_sense_key)
{
	u8 cdb[16] = {0x03, 0, 0, 0, SCSI_SENSE_BUFFERSIZE, 0};
	struct ata_port *ap = dev->link->ap;
	memset(sense_buf, 0, SCSI_SENSE_BUFFERSIZE);
	sense_buf[0] = 0x70;
	sense_buf[2] = dfl_sense_key;
	struct ata_taskfile tf;
	ata_tf_init(dev, &tf);
	tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf.command = ATA_CMD_PACKET;
	if (ap->flags & ATA_FLAG_PIO_DMA) {
		tf.protocol = ATAPI_PROT_DMA;
		tf.feature |= 1;
	} else {
		tf.protocol = ATAPI_PROT_PIO;
		tf.lbam = SCSI_SENSE_BUFFERSIZE;
		tf.lbah = 0;
	}
	return ata_exec_internal(dev, &tf, cdb, DMA_FROM_DEVICE, sense_buf, SCSI_SENSE_BUFFERSIZE, 0);
}

unsigned ata_eh_analyze_tf(struct ata_queued_cmd *qc, const struct ata_taskfile *tf)
{
	unsigned tmp, action = 0;
	u8 stat = tf->command, err = tf->feature;
	// A properly finished command leaves DRDY set with BUSY and DRQ clear. Anything else, such as
	// DRDY with DRQ, breaks the protocol, so the error register is not consulted and a reset is
	// asked for.
	if ((stat & (ATA_BUSY | ATA_DRQ | ATA_DRDY)) != ATA_DRDY) {
		qc->err_mask |= AC_ERR_HSM;
		return ATA_EH_RESET;
	}
	if (stat & (ATA_ERR | ATA_DF))
		qc->err_mask |= AC_ERR_DEV;
	else
		return 0;
	switch (qc->dev->class_) {
	case ATA_DEV_ATA:
		if (err & ATA_ICRC)
			qc->err_mask |= AC_ERR_ATA_BUS;
		if (err & ATA_UNC)
			qc->err_mask |= AC_ERR_MEDIA;
		if (err & ATA_IDNF)
			qc->err_mask |= AC_ERR_INVALID;
		break;
	case ATA_DEV_ATAPI:
		// A frozen port cannot carry the sense command, so the sense data is then left unread.
		if (!(qc->ap->pflags & ATA_PFLAG_FROZEN)) {
			// The upper four bits of an ATAPI error register hold the sense key: 0x60 >> 4 gives
			// 6.
			tmp = atapi_eh_request_sense(qc->dev, qc->scsicmd->sense_buffer, qc->result_tf.feature >> 4);
			if (!tmp)
				qc->flags |= ATA_QCFLAG_SENSE_VALID;
			else
				qc->err_mask |= tmp;
		}
		break;
	}
	if (qc->err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT | AC_ERR_ATA_BUS))
		action |= ATA_EH_RESET;
	return action;
}

// Combines SError, the NCQ log and each failed command's taskfile into eh_context: the error
// masks, which commands deserve a retry, which device to blame and which actions recovery must
// take.
void ata_eh_link_autopsy(struct ata_link *link)
{
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	unsigned all_err_mask = 0, eflags = 0;
	u32 serror;
	if (ehc->i.flags & ATA_EHI_NO_AUTOPSY)
		return;
	int rc = sata_scr_read(link, SCR_ERROR, &serror);
	if (rc == 0) {
		// A port without these registers answers -EOPNOTSUPP, which is no error; another failure
		// below leads to a reset and a probe of all slots.
		ehc->i.serror |= serror;
		ata_eh_analyze_serror(link);
	} else if (rc != -EOPNOTSUPP) {
		ehc->i.probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
		ehc->i.action |= ATA_EH_RESET;
		ehc->i.err_mask |= AC_ERR_OTHER;
	}
	ata_eh_analyze_ncq_error(link);
	// AC_ERR_OTHER only says that the cause is unknown, so it is dropped once a real cause stands
	// beside it.
	if (ehc->i.err_mask & ~AC_ERR_OTHER)
		ehc->i.err_mask &= ~AC_ERR_OTHER;
	all_err_mask |= ehc->i.err_mask;

	for (unsigned tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		struct ata_queued_cmd *qc = &ap->qcmd[tag];
		if (!(qc->flags & ATA_QCFLAG_FAILED) || qc->dev->link != link)
			continue;
		qc->err_mask |= ehc->i.err_mask;
		ehc->i.action |= ata_eh_analyze_tf(qc, &qc->result_tf);
		// On a corrupted bus the device's own complaint cannot be trusted, so only the bus error
		// is kept.
		if (qc->err_mask & AC_ERR_ATA_BUS)
			qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID);
		if (qc->err_mask & ~AC_ERR_OTHER)
			qc->err_mask &= ~AC_ERR_OTHER;
		// Sense data explains the failure better than these bits. If the mask becomes 0,
		// ata_eh_finish completes the command with its sense instead of retrying it.
		if (qc->flags & ATA_QCFLAG_SENSE_VALID)
			qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_OTHER);
		// Invalid requests are not retried. Others are, except a non-IO command with nothing but a
		// device error: that mask alone earns a retry only with ATA_QCFLAG_IO set.
		if (!(qc->err_mask & AC_ERR_INVALID) &&
		    ((qc->flags & ATA_QCFLAG_IO) || qc->err_mask != AC_ERR_DEV))
			qc->flags |= ATA_QCFLAG_RETRY;
		ehc->i.dev = qc->dev;
		all_err_mask |= qc->err_mask;
		if (qc->flags & ATA_QCFLAG_IO)
			eflags |= ATA_EFLAG_IS_IO;
	}
	// Minimum actions: a frozen port or a stuck command needs a reset, while milder errors only
	// have the device identified again. Without IO commands, a plain device error asks for
	// neither.
	if ((ap->pflags & ATA_PFLAG_FROZEN) || (all_err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT)))
		ehc->i.action |= ATA_EH_RESET;
	else if (((eflags & ATA_EFLAG_IS_IO) && all_err_mask) || (!(eflags & ATA_EFLAG_IS_IO) && (all_err_mask & ~AC_ERR_DEV)))
		ehc->i.action |= ATA_EH_REVALIDATE;

	// Per-device work goes to the blamed device alone, so a second device on the link is not
	// revalidated for it.
	if (ehc->i.dev) {
		ehc->i.dev_action[ehc->i.dev->devno] |= ehc->i.action & ATA_EH_PERDEV_MASK;
		ehc->i.action &= ~ATA_EH_PERDEV_MASK;
	}
	struct ata_device *dev = ehc->i.dev;
	// Link errors with no failed command are charged to a device only if the link can hold just
	// one; otherwise there is no telling which caused them.
	if (!dev && ata_link_max_devices(link) == 1 && ata_dev_enabled(link->device))
		dev = link->device;
	if (dev) {
		if (dev->flags & ATA_DFLAG_DUBIOUS_XFER)
			eflags |= ATA_EFLAG_DUBIOUS_XFER;
		ehc->i.action |= ata_eh_speed_down(dev, eflags, all_err_mask);
	}
}

const char *prot_str(u8 prot)
{
	switch (prot) {
	case ATA_PROT_PIO:
	case ATAPI_PROT_PIO:
		return "pio";
	case ATA_PROT_DMA:
	case ATAPI_PROT_DMA:
		return "dma";
	case ATA_PROT_NCQ:
		return "ncq";
	}
	return "";
}

// Prints nothing for quiet EH, or when neither a counted command nor the link has an error.
void ata_eh_link_report(struct ata_link *link)
{
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	const char *frozen = "";
	char tries_buf[8] = "";
	int nr_failed = 0;
	if (ehc->i.flags & ATA_EHI_QUIET)
		return;
	const char *desc = ehc->i.desc_len ? ehc->i.desc : nullptr;
	for (unsigned tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		struct ata_queued_cmd *qc = &ap->qcmd[tag];
		// A quiet command with a plain device error does not cause a report by itself, but it is
		// still listed below if something else does.
		if (!(qc->flags & ATA_QCFLAG_FAILED) || qc->dev->link != link ||
		    ((qc->flags & ATA_QCFLAG_QUIET) && qc->err_mask == AC_ERR_DEV))
			continue;
		if ((qc->flags & ATA_QCFLAG_SENSE_VALID) && !qc->err_mask)
			continue;
		nr_failed++;
	}
	if (!nr_failed && !ehc->i.err_mask)
		return;
	if (ap->pflags & ATA_PFLAG_FROZEN)
		frozen = " frozen";
	// On the first pass eh_tries equals the maximum and nothing is added; the second pass prints "
	// t4".
	if (ap->eh_tries < ATA_EH_MAX_TRIES)
		snprintf(tries_buf, sizeof(tries_buf), " t%d", ap->eh_tries);
	if (ehc->i.dev) {
		ata_dev_printk(ehc->i.dev, KERN_ERR, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n",
			       ehc->i.err_mask, link->sactive, ehc->i.serror, ehc->i.action, frozen, tries_buf);
		if (desc)
			ata_dev_printk(ehc->i.dev, KERN_ERR, "%s\n", desc);
	} else {
		ata_link_printk(link, KERN_ERR, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n",
				ehc->i.err_mask, link->sactive, ehc->i.serror, ehc->i.action, frozen, tries_buf);
		if (desc)
			ata_link_printk(link, KERN_ERR, "%s\n", desc);
	}
	if (ehc->i.serror) {
		static const struct {
			int bit;
			const char *name;
		} names[] = {{0, "RecovData "},  {1, "RecovComm "},  {8, "UnrecovData "}, {9, "Persist "},
			     {10, "Proto "},      {11, "HostInt "},   {16, "PHYRdyChg "},   {17, "PHYInt "},
			     {18, "CommWake "},   {19, "10B8B "},     {20, "Dispar "},      {21, "BadCRC "},
			     {22, "Handshk "},    {23, "LinkSeq "},   {24, "TrStaTrns "},   {25, "UnrecFIS "},
			     {26, "DevExch "}};
		char buf[256];
		int len = 0;
		// Names of set bits are strung together: 0x00010002 prints as "RecovComm PHYRdyChg ".
		for (const auto &n : names)
			if (ehc->i.serror & (1u << n.bit))
				len += scnprintf(buf + len, sizeof(buf) - len, "%s", n.name);
		buf[len] = '\0';
		ata_link_printk(link, KERN_ERR, "SError: { %s}\n", buf);
	}
	for (unsigned tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		struct ata_queued_cmd *qc = &ap->qcmd[tag];
		struct ata_taskfile *cmd = &qc->tf, *res = &qc->result_tf;
		char data_buf[20] = "", cdb_buf[70] = "";
		if (!(qc->flags & ATA_QCFLAG_FAILED) || qc->dev->link != link || !qc->err_mask)
			continue;
		if (ata_is_data(qc->tf.protocol)) {
			const char *dir = qc->dma_dir == DMA_BIDIRECTIONAL ? "bidi"
					  : qc->dma_dir == DMA_TO_DEVICE   ? "out"
									   : "in";
			snprintf(data_buf, sizeof(data_buf), " %s %u %s", prot_str(qc->tf.protocol), qc->nbytes, dir);
		}
		if (ata_is_atapi(qc->tf.protocol)) {
			const u8 *c = qc->cdb;
			snprintf(cdb_buf, sizeof(cdb_buf),
				 "cdb %02x %02x %02x %02x %02x %02x %02x %02x  %02x %02x %02x %02x %02x %02x %02x %02x\n         ",
				 c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13],
				 c[14], c[15]);
		}
		// First the taskfile as issued, then the result. The data and cdb parts stay empty strings
		// where they do not apply, and <F> marks the command blamed through the NCQ log.
		ata_dev_printk(qc->dev, KERN_ERR,
			       "cmd %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x tag %d%s\n         "
			       "%sres %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x Emask 0x%x (%s)%s\n",
			       cmd->command, cmd->feature, cmd->nsect, cmd->lbal, cmd->lbam, cmd->lbah, cmd->hob_feature,
			       cmd->hob_nsect, cmd->hob_lbal, cmd->hob_lbam, cmd->hob_lbah, cmd->device, qc->tag,
			       data_buf, cdb_buf, res->command, res->feature, res->nsect, res->lbal, res->lbam,
			       res->lbah, res->hob_feature, res->hob_nsect, res->hob_lbal, res->hob_lbam, res->hob_lbah,
			       res->device, qc->err_mask, ata_err_string(qc->err_mask),
			       (qc->err_mask & AC_ERR_NCQ) ? " <F>" : "");
		if (res->command & (ATA_BUSY | ATA_DRDY | ATA_DF | ATA_DRQ | ATA_ERR)) {
			if (res->command & ATA_BUSY)
				ata_dev_printk(qc->dev, KERN_ERR, "status: { Busy }\n");
			else
				ata_dev_printk(qc->dev, KERN_ERR, "status: { %s%s%s%s}\n",
					       res->command & ATA_DRDY ? "DRDY " : "", res->command & ATA_DF ? "DF " : "",
					       res->command & ATA_DRQ ? "DRQ " : "", res->command & ATA_ERR ? "ERR " : "");
		}
		// These bit names do not fit packet commands, whose error register carries a sense key.
		if (cmd->command != ATA_CMD_PACKET &&
		    (res->feature & (ATA_ICRC | ATA_UNC | ATA_IDNF | ATA_ABORTED)))
			ata_dev_printk(qc->dev, KERN_ERR, "error: { %s%s%s%s}\n", res->feature & ATA_ICRC ? "ICRC " : "",
				       res->feature & ATA_UNC ? "UNC " : "", res->feature & ATA_IDNF ? "IDNF " : "",
				       res->feature & ATA_ABORTED ? "ABRT " : "");
	}
}

} // namespace

extern "C" void ata_eh_autopsy(struct ata_port *ap) { ata_eh_link_autopsy(&ap->link); }
extern "C" void ata_eh_report(struct ata_port *ap) { ata_eh_link_report(&ap->link); }

extern "C" int ata_set_mode(struct ata_link *link, struct ata_device **r_failed_dev)
{
	struct ata_port *ap = link->ap;
	struct ata_device *dev;
	ata_for_each_dev(dev, link) {
		// A device no longer marked dubious has proven its settings, so its latest recorded error
		// is counted as a normal one from now on.
		if (!(dev->flags & ATA_DFLAG_DUBIOUS_XFER)) {
			struct ata_ering_entry *ent = &dev->ering.ring[dev->ering.cursor];
			if (ent->err_mask)
				ent->eflags &= ~ATA_EFLAG_DUBIOUS_XFER;
		}
	}
	int rc = ap->ops->set_mode ? ap->ops->set_mode(link, r_failed_dev) : ata_do_set_mode(link, r_failed_dev);
	ata_for_each_dev(dev, link) {
		if (!ata_dev_enabled(dev))
			continue;
		struct ata_eh_workspace *ehc = &link->eh_context;
		u8 saved_xfer_mode = ehc->saved_xfer_mode[dev->devno];
		u8 saved_ncq = !!(ehc->saved_ncq_enabled & (1u << dev->devno));
		// Compared with the values ata_scsi_eh_handler saved when this pass began. A changed mode
		// or NCQ state has yet to prove itself, so errors that follow count as dubious.
		if (dev->xfer_mode != saved_xfer_mode || ata_ncq_enabled(dev) != saved_ncq)
			dev->flags |= ATA_DFLAG_DUBIOUS_XFER;
	}
	return rc;
}

// Recovery

namespace {

void ata_eh_clear_action(struct ata_link *link, struct ata_device *dev, struct ata_link_error_info *ehi,
			 unsigned action)
{
	if (!dev) {
		ehi->action &= ~action;
		for (int i = 0; i < ATA_MAX_DEVICES; i++)
			ehi->dev_action[i] &= ~action;
	} else {
		// A link-wide request is first spread over the devices and then cleared for this one. With
		// revalidation wanted for the link, clearing it for device 0 leaves device 1 still waiting
		// for it.
		if (ehi->action & action) {
			for (int i = 0; i < ATA_MAX_DEVICES; i++)
				ehi->dev_action[i] |= ehi->action & action;
			ehi->action &= ~action;
		}
		ehi->dev_action[dev->devno] &= ~action;
	}
	(void)link;
}

// Clears the request in eh_info, where new errors are recorded, before the work starts. A request
// arriving during the work therefore survives for the next pass. RECOVERED later makes the handler
// print that EH is complete.
void ata_eh_about_to_do(struct ata_link *link, struct ata_device *dev, unsigned action)
{
	struct ata_port *ap = link->ap;
	irqsave_guard g(*ap->lock);
	ata_eh_clear_action(link, dev, &link->eh_info, action);
	if (!(link->eh_context.i.flags & ATA_EHI_QUIET))
		ap->pflags |= ATA_PFLAG_RECOVERED;
}

// Called after the action succeeded, so a failed one stays in eh_context and is tried again. No
// lock is taken because eh_context is EH's own working copy.
void ata_eh_done(struct ata_link *link, struct ata_device *dev, unsigned action)
{
	ata_eh_clear_action(link, dev, &link->eh_context.i, action);
}

unsigned ata_eh_dev_action(struct ata_device *dev)
{
	struct ata_eh_workspace *ehc = &dev->link->eh_context;
	return ehc->i.action | ehc->i.dev_action[dev->devno];
}

} // namespace

// Disables the device, sets its SCSI device offline and leaves the rest to the hotplug task. Its
// pending actions go from both eh_info and eh_context, so nothing is attempted on a device that
// has gone.
extern "C" void ata_eh_detach_dev(struct ata_device *dev)
{
	struct ata_link *link = dev->link;
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	ata_dev_disable(dev);
	irqsave_guard g(*ap->lock);
	dev->flags &= ~ATA_DFLAG_DETACH;
	if (dev->sdev) {
		(void)scsi_device_set_state(dev->sdev, SDEV_OFFLINE);
		dev->flags |= ATA_DFLAG_DETACHED;
		ap->pflags |= ATA_PFLAG_SCSI_HOTPLUG;
	}
	ata_eh_clear_action(link, dev, &link->eh_info, ATA_EH_PERDEV_MASK);
	ata_eh_clear_action(link, dev, &ehc->i, ATA_EH_PERDEV_MASK);
}

namespace {

int ata_do_reset(struct ata_link *link, ata_reset_fn_t reset, unsigned *classes, unsigned long deadline,
		 bool clear_classes)
{
	struct ata_device *dev;
	// Starting from unknown lets ata_eh_reset_settle see which devices the reset method failed to
	// classify.
	if (clear_classes)
		ata_for_each_dev(dev, link) classes[dev->devno] = ATA_DEV_UNKNOWN;
	return reset(link, classes, deadline);
}

int ata_eh_followup_srst_needed(struct ata_link *link, int rc)
{
	if ((link->flags & ATA_LFLAG_NO_SRST) || ata_link_offline(link))
		return 0;
	// With -EAGAIN the hard reset reports that the link works but a soft reset must follow.
	if (rc == -EAGAIN)
		return 1;
	return 0;
}

// One reset of a link: the methods it may use, the one it uses now, the
// link flags it assumes, its tries and the current try's deadline.
struct eh_reset_run {
	struct ata_link *link;
	ata_reset_fn_t softreset, hardreset, reset;
	unsigned lflags;
	int try_, max_tries;
	unsigned long deadline;
	bool verbose;
};

// Waits out the cool-down after a recent reset, marks the port resetting,
// puts every device back to PIO 0 and picks the method: hard if any.
void ata_eh_reset_begin(eh_reset_run *r)
{
	struct ata_link *link = r->link;
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	while (ata_eh_reset_timeouts[r->max_tries] != ~0ul)
		r->max_tries++;
	if (link->flags & ATA_LFLAG_NO_HRST)
		r->hardreset = nullptr;
	if (link->flags & ATA_LFLAG_NO_SRST)
		r->softreset = nullptr;

	// After a reset 2 seconds ago, 3 of the 5 seconds are still waited here.
	const unsigned long now = jiffies, cool = ata_deadline(ehc->last_reset, ATA_EH_RESET_COOL_DOWN);
	if ((ehc->i.flags & ATA_EHI_DID_RESET) && time_before(now, cool))
		schedule_timeout_uninterruptible(cool - now);

	{
		irqsave_guard g(*ap->lock);
		ap->pflags |= ATA_PFLAG_RESETTING;
	}
	ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
	struct ata_device *dev;
	ata_for_each_dev(dev, link) {
		dev->pio_mode = XFER_PIO_0;
		if (ap->ops->set_piomode)
			ap->ops->set_piomode(ap, dev);
	}

	// The general request is narrowed to the chosen method; the prereset hook may still change or
	// clear it.
	ehc->i.action &= ~ATA_EH_RESET;
	if (r->hardreset) {
		r->reset = r->hardreset;
		ehc->i.action |= ATA_EH_HARDRESET;
	} else if (r->softreset) {
		r->reset = r->softreset;
		ehc->i.action |= ATA_EH_SOFTRESET;
	}
}

// The driver's look before the reset: true to go on with it; false with
// *rc the result when the port is disabled, the look failed or it found
// no reset needed.
bool ata_eh_prereset(eh_reset_run *r, ata_prereset_fn_t prereset, int *rc)
{
	struct ata_link *link = r->link;
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	unsigned *classes = ehc->classes;
	struct ata_device *dev;
	*rc = prereset(link, ata_deadline(jiffies, ATA_EH_PRERESET_TIMEOUT));
	if (*rc) {
		// -ENOENT means that the port is not in use. This counts as success with empty slots, not
		// as a failed reset.
		if (*rc == -ENOENT) {
			ata_link_printk(link, KERN_DEBUG, "port disabled. ignoring.\n");
			ehc->i.action &= ~ATA_EH_RESET;
			ata_for_each_dev(dev, link) classes[dev->devno] = ATA_DEV_NONE;
			*rc = 0;
		} else {
			ata_link_printk(link, KERN_ERR, "prereset failed (errno=%d)\n", *rc);
		}
		return false;
	}
	// The hook can cancel the reset by clearing these bits. The port is then thawed here, because
	// ata_eh_reset_settle, which normally does it, will not run.
	if (r->reset && !(ehc->i.action & ATA_EH_RESET)) {
		ata_for_each_dev(dev, link) classes[dev->devno] = ATA_DEV_NONE;
		if (ap->pflags & ATA_PFLAG_FROZEN)
			ata_eh_thaw_port(ap);
		return false;
	}
	return true;
}

// One try of the chosen method, with the soft reset a hard one may ask
// for after it: 0 when the link was reset (or there is no method), else
// the error; *stop when the reset asks to end recovery instead of retrying.
int ata_eh_reset_once(eh_reset_run *r, bool *stop)
{
	struct ata_link *link = r->link;
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	if (ap->ops->error_handler)
		ata_eh_freeze_port(ap);
	// try_ counts the tries already begun: the first two get 10 seconds each, the third 35 and the
	// fourth 5.
	r->deadline = ata_deadline(jiffies, ata_eh_reset_timeouts[r->try_++]);
	if (!r->reset) {
		if (r->verbose)
			ata_link_printk(link, KERN_INFO, "no reset method available, skipping reset\n");
		// With no reset there is no classification either, so the devices are taken to be ATA
		// unless the link flags already say what to assume.
		if (!(r->lflags & ATA_LFLAG_ASSUME_ATA) && !(r->lflags & ATA_LFLAG_ASSUME_SEMB))
			r->lflags |= ATA_LFLAG_ASSUME_ATA;
		return 0;
	}
	if (r->verbose)
		ata_link_printk(link, KERN_INFO, "%s resetting link\n", r->reset == r->softreset ? "soft" : "hard");
	ehc->last_reset = jiffies;
	ehc->i.flags |= r->reset == r->softreset ? ATA_EHI_DID_SOFTRESET : ATA_EHI_DID_HARDRESET;
	int rc = ata_do_reset(link, r->reset, ehc->classes, r->deadline, true);
	if (rc && rc != -EAGAIN) {
		*stop = rc == -ERESTART_RESET;
		return rc;
	}
	if (r->reset != r->hardreset || !ata_eh_followup_srst_needed(link, rc))
		return 0;
	// The switch to the soft reset lasts only for this try; ata_eh_reset_retry_wait returns to the
	// hard one.
	r->reset = r->softreset;
	if (!r->reset) {
		ata_link_printk(link, KERN_ERR, "follow-up softreset required but no softreset avaliable\n");
		return -EINVAL;
	}
	ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
	return ata_do_reset(link, r->reset, ehc->classes, r->deadline, true);
}

// After a reset: devices classified (or assumed), the link's speed read,
// the port thawed, the driver's postreset run. 0 when recovery may go on
// to revalidation; -EAGAIN when a device is online but unclassified and
// tries are left.
int ata_eh_reset_settle(eh_reset_run *r, int classify, ata_postreset_fn_t postreset)
{
	struct ata_link *link = r->link;
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	unsigned *classes = ehc->classes;
	struct ata_device *dev;
	ata_for_each_dev(dev, link) {
		dev->pio_mode = XFER_PIO_0;
		dev->flags &= ~ATA_DFLAG_SLEEPING;
		if (ata_link_offline(link))
			continue;
		if (r->lflags & ATA_LFLAG_ASSUME_ATA)
			classes[dev->devno] = ATA_DEV_ATA;
		else if (r->lflags & ATA_LFLAG_ASSUME_SEMB)
			classes[dev->devno] = ATA_DEV_SEMB_UNSUP;
	}
	u32 sstatus;
	// The speed sits in bits 4 to 7 of SStatus: 0x123 gives 2.
	if (sata_scr_read(link, SCR_STATUS, &sstatus) == 0)
		link->sata_spd = (sstatus >> 4) & 0xf;
	if (ata_is_host_link(link))
		ata_eh_thaw_port(ap);
	if (postreset)
		postreset(link, classes);
	{
		irqsave_guard g(*ap->lock);
		// Errors noted while the link was being reset are a result of the reset itself and must
		// not set off another pass.
		link->eh_info.serror = 0;
	}
	int nr_known = 0;
	ata_for_each_dev(dev, link) {
		if (classes[dev->devno] == ATA_DEV_UNKNOWN)
			classes[dev->devno] = ATA_DEV_NONE;
		else
			nr_known++;
	}
	// classify is the caller's count of unknown devices, so 0 turns this check off. ATA_DEV_NONE
	// counts as known, so only a link where nothing at all was classified is tried again.
	if (classify && nr_known == 0 && ata_link_online(link)) {
		if (r->try_ < r->max_tries) {
			ata_link_printk(link, KERN_WARNING, "link online but device misclassified, retrying\n");
			return -EAGAIN;
		}
		ata_link_printk(link, KERN_WARNING, "link online but device misclassified, device detection might fail\n");
	}
	ata_eh_done(link, nullptr, ATA_EH_RESET);
	ehc->last_reset = jiffies;
	// A device may have lost its settings or been swapped, so running devices have to be
	// identified again.
	ehc->i.action |= ATA_EH_REVALIDATE;
	return 0;
}

// After a failed try: false when none is left; else waits out the try's
// deadline, lowers the link speed after -EPIPE or before the last try and
// goes back to the hard reset if there is one.
bool ata_eh_reset_retry_wait(eh_reset_run *r, int rc)
{
	struct ata_link *link = r->link;
	if (r->try_ >= r->max_tries)
		return false;
	const unsigned long now = jiffies;
	// A 10-second try that fails after 4 seconds waits the other 6, giving a slow device its full
	// time.
	if (time_before(now, r->deadline)) {
		unsigned long delta = r->deadline - now;
		ata_link_printk(link, KERN_WARNING, "reset failed (errno=%d), retrying in %u secs\n", rc,
				(unsigned)DIV_ROUND_UP(jiffies_to_msecs(delta), 1000));
		while (delta)
			delta = schedule_timeout_uninterruptible(delta);
	}
	// With four tries, try_ is 3 before the last one, which then runs at a lower link speed.
	if (rc == -EPIPE || r->try_ == r->max_tries - 1)
		sata_down_spd_limit(link);
	if (r->hardreset)
		r->reset = r->hardreset;
	return true;
}

// Runs the reset phases in order. A -EAGAIN from ata_eh_reset_settle is retried like a failed
// reset, and the hotplug and resetting flags are cleared on every way out.
int ata_eh_reset(struct ata_link *link, int classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
		 ata_reset_fn_t hardreset, ata_postreset_fn_t postreset)
{
	struct ata_eh_workspace *ehc = &link->eh_context;
	eh_reset_run r = {link, softreset, hardreset, nullptr, link->flags, 0, 0, 0, !(ehc->i.flags & ATA_EHI_QUIET)};
	ata_eh_reset_begin(&r);
	int rc = 0;
	if (!prereset || ata_eh_prereset(&r, prereset, &rc)) {
		for (;;) {
			bool stop = false;
			rc = ata_eh_reset_once(&r, &stop);
			if (!rc)
				rc = ata_eh_reset_settle(&r, classify, postreset);
			if (!rc || stop || !ata_eh_reset_retry_wait(&r, rc))
				break;
		}
	}
	ehc->i.flags &= ~ATA_EHI_HOTPLUGGED;
	{
		irqsave_guard g(*link->ap->lock);
		link->ap->pflags &= ~ATA_PFLAG_RESETTING;
	}
	return rc;
}

// Revalidates known devices and identifies new ones, then configures the new ones. On failure
// *r_failed_dev names the device to be charged with it.
int ata_eh_revalidate_and_attach(struct ata_link *link, struct ata_device **r_failed_dev)
{
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	struct ata_device *dev;
	unsigned new_mask = 0;
	unsigned readid_flags = 0;
	int rc = 0;

	if (ehc->i.flags & ATA_EHI_DID_RESET)
		readid_flags |= 1;

	// Runs backwards because on a PATA cable the second device must be identified first: it
	// releases the signal the first one needs for cable detection.
	ata_for_each_dev_reverse(dev, link) {
		unsigned action = ata_eh_dev_action(dev);
		unsigned ehc_classes = ehc->classes[dev->devno];
		if (ata_dev_enabled(dev) && (action & ATA_EH_REVALIDATE)) {
			if (ata_link_offline(link)) {
				rc = -EIO;
				goto err;
			}
			ata_eh_about_to_do(link, dev, ATA_EH_REVALIDATE);
			rc = ata_dev_revalidate(dev, ehc_classes, readid_flags);
			if (rc)
				goto err;
			ata_eh_done(link, dev, ATA_EH_REVALIDATE);
			// Identification may have changed the configuration, so the transfer mode is set
			// again.
			ehc->i.flags |= ATA_EHI_SETMODE;
			queue_work(ata_aux_wq, &ap->scsi_rescan_task);
		} else if (dev->class_ == ATA_DEV_UNKNOWN && ehc->tries[dev->devno] &&
			   ata_class_enabled(ehc_classes)) {
			// Set for the identification only provisionally: the failure paths put ATA_DEV_UNKNOWN
			// back, so that a later round treats the slot as new again.
			dev->class_ = ehc_classes;
			if (dev->class_ == ATA_DEV_PMP)
				continue;
			rc = ata_dev_read_id(dev, &dev->class_, readid_flags, dev->id);
			switch (rc) {
			case 0:
				new_mask |= 1u << dev->devno;
				break;
			// Nothing answered in this slot. That is treated as an empty slot, so no try is
			// charged; the port is thawed and the loop goes on.
			case -ENOENT:
				ata_eh_thaw_port(ap);
				dev->class_ = ATA_DEV_UNKNOWN;
				break;
			default:
				dev->class_ = ATA_DEV_UNKNOWN;
				goto err;
			}
		}
	}
	// Done after the identification loop, since cable detection depends on the devices having been
	// identified.
	if ((ehc->i.flags & ATA_EHI_DID_RESET) && ata_is_host_link(link)) {
		if (ap->ops->cable_detect)
			ap->cbl = ap->ops->cable_detect(ap);
		ata_force_cbl(ap);
	}
	ata_for_each_dev(dev, link) {
		if (!(new_mask & (1u << dev->devno)) || dev->class_ == ATA_DEV_PMP)
			continue;
		ehc->i.flags |= ATA_EHI_PRINTINFO;
		rc = ata_dev_configure(dev);
		ehc->i.flags &= ~ATA_EHI_PRINTINFO;
		if (rc)
			goto err;
		{
			irqsave_guard g(*ap->lock);
			ap->pflags |= ATA_PFLAG_SCSI_HOTPLUG;
		}
		ehc->i.flags |= ATA_EHI_SETMODE;
	}
	return 0;
err:
	*r_failed_dev = dev;
	return rc;
}

// Returns 1 when the link needs no work: it is disabled, or it is not frozen, has no enabled
// device, owes no reset and has no slot that might hold a new device.
int ata_eh_skip_recovery(struct ata_link *link)
{
	struct ata_port *ap = link->ap;
	struct ata_eh_workspace *ehc = &link->eh_context;
	struct ata_device *dev;
	if (link->flags & ATA_LFLAG_DISABLED)
		return 1;
	if (ap->pflags & ATA_PFLAG_FROZEN)
		return 0;
	ata_for_each_dev(dev, link) if (ata_dev_enabled(dev)) return 0;
	if ((ehc->i.action & ATA_EH_RESET) && !(ehc->i.flags & ATA_EHI_DID_RESET))
		return 0;
	ata_for_each_dev(dev, link) {
		if (dev->class_ == ATA_DEV_UNKNOWN && ehc->classes[dev->devno] != ATA_DEV_NONE)
			return 0;
	}
	return 1;
}

// Probes a device at most once per pass, which did_probe_mask ensures; otherwise a faulty device
// could be probed without end. Returns 1 if a probe was set up.
int ata_eh_schedule_probe(struct ata_device *dev)
{
	struct ata_eh_workspace *ehc = &dev->link->eh_context;
	if (!(ehc->i.probe_mask & (1u << dev->devno)) || (ehc->did_probe_mask & (1u << dev->devno)))
		return 0;
	ata_eh_detach_dev(dev);
	ata_dev_init(dev);
	ehc->did_probe_mask |= 1u << dev->devno;
	ehc->i.action |= ATA_EH_RESET;
	// Forgetting the old mode makes ata_set_mode treat the new device's settings as changed and
	// unproven.
	ehc->saved_xfer_mode[dev->devno] = 0;
	ehc->saved_ncq_enabled &= ~(1u << dev->devno);
	return 1;
}

// Charges one try to the device. With -EIO, three tries go to 2, then to 1 with lower speeds, then
// to 0 and the device is disabled. -EINVAL and -ENODEV cut the tries to 1 at once, and -ENODEV
// also asks for a new probe.
int ata_eh_handle_dev_fail(struct ata_device *dev, int err)
{
	struct ata_eh_workspace *ehc = &dev->link->eh_context;
	ehc->tries[dev->devno]--;
	switch (err) {
	case -ENODEV:
		ehc->i.probe_mask |= 1u << dev->devno;
		[[fallthrough]];
	case -EINVAL:
		ehc->tries[dev->devno] = min(ehc->tries[dev->devno], 1);
		[[fallthrough]];
	case -EIO:
		if (ehc->tries[dev->devno] == 1) {
			sata_down_spd_limit(dev->link);
			if (dev->pio_mode > XFER_PIO_0)
				ata_down_xfermask_limit(dev, 0);
		}
	}
	if (ata_dev_enabled(dev) && !ehc->tries[dev->devno]) {
		ata_dev_disable(dev);
		if (ata_link_offline(dev->link))
			ata_eh_detach_dev(dev);
		if (ata_eh_schedule_probe(dev)) {
			ehc->tries[dev->devno] = ATA_EH_DEV_TRIES;
			memset(ehc->cmd_timeout_idx[dev->devno], 0, sizeof(ehc->cmd_timeout_idx[dev->devno]));
		}
		return 1;
	}
	// Tries are left, so the link is reset before the next round.
	ehc->i.action |= ATA_EH_RESET;
	return 0;
}

int ata_eh_recover(struct ata_port *ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
		   ata_reset_fn_t hardreset, ata_postreset_fn_t postreset, struct ata_link **r_failed_link)
{
	struct ata_link *link = &ap->link;
	struct ata_eh_workspace *ehc = &link->eh_context;
	struct ata_device *dev;
	int nr_failed_devs = 0, rc;

	if (ehc->i.action & ATA_EH_ENABLE_LINK) {
		ata_eh_about_to_do(link, nullptr, ATA_EH_ENABLE_LINK);
		{
			irqsave_guard g(*ap->lock);
			link->flags &= ~ATA_LFLAG_DISABLED;
		}
		ata_eh_done(link, nullptr, ATA_EH_ENABLE_LINK);
	}
	ata_for_each_dev(dev, link) {
		ehc->tries[dev->devno] = (link->flags & ATA_LFLAG_NO_RETRY) ? 1 : ATA_EH_DEV_TRIES;
		// Requests such as a reset concern the whole link and are moved there from the devices;
		// only real per-device work stays behind.
		ehc->i.action |= ehc->i.dev_action[dev->devno] & ~ATA_EH_PERDEV_MASK;
		ehc->i.dev_action[dev->devno] &= ATA_EH_PERDEV_MASK;
		if (dev->flags & ATA_DFLAG_DETACH)
			ata_eh_detach_dev(dev);
		if (!ata_dev_enabled(dev))
			ata_eh_schedule_probe(dev);
	}
retry:
	rc = 0;
	nr_failed_devs = 0;
	if (ap->pflags & ATA_PFLAG_UNLOADING)
		goto out;
	if (ata_eh_skip_recovery(link))
		ehc->i.action = 0;
	// Old classes are wiped each round, so later steps act only on what this round's reset found.
	ata_for_each_dev(dev, link) ehc->classes[dev->devno] = ATA_DEV_UNKNOWN;

	if (ehc->i.action & ATA_EH_RESET) {
		int nr_unknown = 0;
		ata_for_each_dev(dev, link) if (dev->class_ == ATA_DEV_UNKNOWN) nr_unknown++;
		rc = ata_eh_reset(link, nr_unknown, prereset, softreset, hardreset, postreset);
		if (rc) {
			ata_link_printk(link, KERN_ERR, "reset failed, giving up\n");
			goto out;
		}
	}
	{
		struct ata_device *failed = nullptr;
		rc = ata_eh_revalidate_and_attach(link, &failed);
		if (rc) {
			dev = failed;
			goto dev_fail;
		}
		if (link->device[0].class_ == ATA_DEV_PMP) {
			ehc->i.action = 0;
			return 0;
		}
		// The flag is cleared only after success, so a failed mode setting is attempted again in
		// the next round.
		if (ehc->i.flags & ATA_EHI_SETMODE) {
			rc = ata_set_mode(link, &failed);
			if (rc) {
				dev = failed;
				goto dev_fail;
			}
			ehc->i.flags &= ~ATA_EHI_SETMODE;
		}
		if (ehc->i.action & ATA_EH_LPM) {
			ata_for_each_dev(dev, link) ata_dev_enable_pm(dev, ap->pm_policy);
		}
		ehc->i.flags = 0;
		goto out;
	}
dev_fail:
	nr_failed_devs++;
	ata_eh_handle_dev_fail(dev, rc);
	if (ap->pflags & ATA_PFLAG_FROZEN) {
		// A frozen port needs a reset before anything else.
		ehc->i.action |= ATA_EH_RESET;
	}
	// The loop ends because each failure uses up a try, and a fresh set comes only with the single
	// probe allowed per pass.
	goto retry;
out:
	if (rc && r_failed_link)
		*r_failed_link = link;
	return rc;
}

// Hands back the failed commands. Those with an error are retried or ended as the autopsy decided,
// those with valid sense are ended, and the rest were bystanders and are retried.
void ata_eh_finish(struct ata_port *ap)
{
	for (unsigned tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		struct ata_queued_cmd *qc = &ap->qcmd[tag];
		if (!(qc->flags & ATA_QCFLAG_FAILED))
			continue;
		if (qc->err_mask) {
			if (qc->flags & ATA_QCFLAG_RETRY)
				ata_eh_qc_retry(qc);
			else
				ata_eh_qc_complete(qc);
		} else {
			if (qc->flags & ATA_QCFLAG_SENSE_VALID) {
				ata_eh_qc_complete(qc);
			} else {
				// A bystander did not fail, so leftover register values must not be taken for an
				// error.
				memset(&qc->result_tf, 0, sizeof(qc->result_tf));
				ata_eh_qc_retry(qc);
			}
		}
	}
	if (ap->nr_active_links) {
		WARN_ON(1);
		ap->nr_active_links = 0;
	}
}

} // namespace

extern "C" void ata_do_eh(struct ata_port *ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
			  ata_reset_fn_t hardreset, ata_postreset_fn_t postreset)
{
	ata_eh_autopsy(ap);
	ata_eh_report(ap);
	int rc = ata_eh_recover(ap, prereset, softreset, hardreset, postreset, nullptr);
	// Devices that could not be recovered are disabled before the commands are handed back, so
	// that retries do not reach them.
	if (rc) {
		struct ata_device *dev;
		ata_for_each_dev(dev, &ap->link) ata_dev_disable(dev);
	}
	ata_eh_finish(ap);
}
EXPORT_SYMBOL(ata_do_eh);

extern "C" void ata_std_error_handler(struct ata_port *ap)
{
	struct ata_port_operations *ops = ap->ops;
	ata_reset_fn_t hardreset = ops->hardreset;
	// The standard hard reset works through the SCR registers and is of no use when they cannot be
	// accessed.
	if (hardreset == sata_std_hardreset && !sata_scr_valid(&ap->link))
		hardreset = nullptr;
	ata_do_eh(ap, ops->prereset, ops->softreset, hardreset, ops->postreset);
}
EXPORT_SYMBOL(ata_std_error_handler);

namespace {

// Does nothing unless a power request with message 0, a resume, is pending. It runs before the
// error handler so that recovery finds the port powered up.
void ata_eh_handle_port_resume(struct ata_port *ap)
{
	{
		irqsave_guard g(*ap->lock);
		if (!(ap->pflags & ATA_PFLAG_PM_PENDING) || ap->pm_mesg != 0)
			return;
	}
	int rc = 0;
	ata_acpi_set_state(ap, 0);
	if (ap->ops->port_resume)
		rc = ap->ops->port_resume(ap);
	ata_acpi_on_resume(ap);
	irqsave_guard g(*ap->lock);
	ap->pflags &= ~(ATA_PFLAG_PM_PENDING | ATA_PFLAG_SUSPENDED);
	// The waiting requester gets the result once; clearing the pointer keeps a later pass from
	// writing through it.
	if (ap->pm_result) {
		*ap->pm_result = rc;
		ap->pm_result = nullptr;
	}
}

void ata_eh_handle_port_suspend(struct ata_port *ap)
{
	{
		irqsave_guard g(*ap->lock);
		if (!(ap->pflags & ATA_PFLAG_PM_PENDING) || ap->pm_mesg == 0)
			return;
	}
	// Frozen first, so that the port raises no events while the driver suspends it.
	ata_eh_freeze_port(ap);
	int rc = 0;
	if (ap->ops->port_suspend)
		rc = ap->ops->port_suspend(ap, ap->pm_mesg);
	ata_acpi_set_state(ap, ap->pm_mesg);
	irqsave_guard g(*ap->lock);
	ap->pflags &= ~ATA_PFLAG_PM_PENDING;
	// If suspending failed the port is still frozen, so EH is scheduled again to bring it back.
	if (rc == 0)
		ap->pflags |= ATA_PFLAG_SUSPENDED;
	else if (ap->pflags & ATA_PFLAG_FROZEN)
		ata_port_schedule_eh(ap);
	if (ap->pm_result) {
		*ap->pm_result = rc;
		ap->pm_result = nullptr;
	}
}

} // namespace

// Thread entry for one host: sorts out timed-out commands, runs recovery passes until no new error
// is pending, then returns the commands and wakes ata_port_wait_eh.
extern "C" void ata_scsi_eh_handler(struct scsi_host *host)
{
	auto *ap = *reinterpret_cast<struct ata_port **>(host->hostdata);
	ata_port_flush_task(ap);

	if (ap->ops->error_handler) {
		struct ata_link *link = &ap->link;
		{
			irqsave_guard g(*ap->lock);
			struct scsi_command *scmd, *tmp;
			int nr_timedout = 0;
			list_for_each_entry_safe(scmd, tmp, &host->eh_cmd_q, eh_entry) {
				struct ata_queued_cmd *qc = nullptr;
				for (unsigned i = 0; i < ATA_MAX_QUEUE; i++) {
					struct ata_queued_cmd *q = &ap->qcmd[i];
					if ((q->flags & ATA_QCFLAG_ACTIVE) && q->scsicmd == scmd) {
						qc = q;
						break;
					}
				}
				// A command still active and not failed is one that timed out. One without an
				// active counterpart completed after its timeout, so it is simply handed back.
				if (qc) {
					if (!(qc->flags & ATA_QCFLAG_FAILED)) {
						qc->err_mask |= AC_ERR_TIMEOUT;
						qc->flags |= ATA_QCFLAG_FAILED;
						nr_timedout++;
					}
				} else {
					scmd->retries = scmd->allowed;
					scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
				}
			}
			// Done under the same lock hold as the marking; otherwise the interrupt handler could
			// complete a command that EH already owns.
			if (nr_timedout)
				__ata_port_freeze(ap);
			ap->eh_tries = ATA_EH_MAX_TRIES;
		}
	repeat:
		// del_timer_sync also waits for a running timer function, so none can freeze the port on
		// behalf of the previous drain.
		del_timer_sync(&ap->fastdrain_timer);
		ata_eh_handle_port_resume(ap);
		{
			irqsave_guard g(*ap->lock);
			struct ata_eh_workspace *ehc = &link->eh_context;
			int cmd_timeout_idx[ATA_MAX_DEVICES][ATA_EH_CMD_TIMEOUT_TABLE_SIZE];
			// The command timeout indices are what a device has been found to need, so they
			// outlive the wipe of the context between passes.
			memcpy(cmd_timeout_idx, ehc->cmd_timeout_idx, sizeof(cmd_timeout_idx));
			memset(ehc, 0, sizeof(*ehc));
			memcpy(ehc->cmd_timeout_idx, cmd_timeout_idx, sizeof(cmd_timeout_idx));
			// Takes over the recorded errors and empties the record in one lock hold. What arrives
			// later sets the pending flag again and gets a pass of its own.
			ehc->i = link->eh_info;
			memset(&link->eh_info, 0, sizeof(link->eh_info));
			struct ata_device *dev;
			ata_for_each_dev(dev, link) {
				int devno = dev->devno;
				ehc->saved_xfer_mode[devno] = dev->xfer_mode;
				if (ata_ncq_enabled(dev))
					ehc->saved_ncq_enabled |= 1u << devno;
			}
			ap->pflags |= ATA_PFLAG_EH_IN_PROGRESS;
			ap->pflags &= ~ATA_PFLAG_EH_PENDING;
			ap->excl_link = nullptr;
		}
		// No recovery for a port being unloaded or suspended, but its failed commands must still
		// be handed back.
		if (!(ap->pflags & (ATA_PFLAG_UNLOADING | ATA_PFLAG_SUSPENDED)))
			ap->ops->error_handler(ap);
		else
			ata_eh_finish(ap);
		ata_eh_handle_port_suspend(ap);
		{
			irqsave_guard g(*ap->lock);
			// An error came in after recovery. With five tries at most five passes run, and then
			// the request is dropped so that a noisy port cannot hold the thread forever.
			if (ap->pflags & ATA_PFLAG_EH_PENDING) {
				if (--ap->eh_tries) {
					// Released before the jump because the next pass takes the same lock again.
					g.unlock();
					goto repeat;
				}
				ata_port_printk(ap, KERN_ERR, "EH pending after %d tries, giving up\n", ATA_EH_MAX_TRIES);
				ap->pflags &= ~ATA_PFLAG_EH_PENDING;
			}
			memset(&link->eh_info, 0, sizeof(link->eh_info));
			// Cleared under the lock, so an error recorded after it is released requests EH anew
			// and is not lost.
			host->eh_requests = 0;
		}
	} else {
		ap->ops->eng_timeout(ap);
	}

	scsi_eh_flush_done_q(&ap->eh_done_q);

	irqsave_guard g(*ap->lock);
	// During loading the hotplug task is not queued here; only the loading flag is dropped.
	if (ap->pflags & ATA_PFLAG_LOADING)
		ap->pflags &= ~ATA_PFLAG_LOADING;
	else if (ap->pflags & ATA_PFLAG_SCSI_HOTPLUG)
		queue_delayed_work(ata_aux_wq, &ap->hotplug_task, 0);
	if (ap->pflags & ATA_PFLAG_RECOVERED)
		ata_port_printk(ap, KERN_INFO, "EH complete\n");
	// EH_IN_PROGRESS falls last, after the commands were flushed, since ata_port_wait_eh takes it
	// as the sign that EH is finished.
	ap->pflags &= ~(ATA_PFLAG_SCSI_HOTPLUG | ATA_PFLAG_RECOVERED | ATA_PFLAG_EH_IN_PROGRESS);
	wake_up_all(&ap->eh_wait_q);
}
