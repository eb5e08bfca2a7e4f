// Error recovery: one thread per host ("scsi_eh_%d") takes the commands
// that failed or timed out once nothing else is inside the driver, fetches
// their sense, aborts, and escalates through unit, target, bus and host
// resets until the units answer; what still fails is set offline.
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "scsi_priv.h"

namespace {

// Runs recovery for a host once the commands still inside its driver have all failed. Failures are
// queued under the host lock; the handler thread moves them to a private work list, and each step
// shifts the commands it settles to a done list, from which they are retried or completed. A step
// borrows a failed command to send its own, saving and restoring the fields around it. Afterwards
// the host state is moved on, waiters wake and the queues restart. Other entry points request a
// run, record resets seen elsewhere or issue a reset directly.
constexpr int SENSE_TIMEOUT = 10 * HZ;
constexpr int HOST_RESET_SETTLE_TIME = 10 * HZ;

const char *eh_name() { return current->comm; }

#define EH_LOG(level, ...) SCSI_LOG(SCSI_LOG_ERROR_SHIFT, level, printk(__VA_ARGS__))

// eh_action is set only while scsi_send_eh_cmnd waits, so a completion that comes after it was
// cleared wakes nobody.
void scsi_eh_done(struct scsi_command *cmd)
{
	EH_LOG(3, "%s scmd: %p result: %x\n", "scsi_eh_done", cmd, cmd->result);
	struct completion *eh_action = cmd->device->host->eh_action;
	if (eh_action)
		complete(eh_action);
}

int scsi_try_to_abort_cmd(struct scsi_command *cmd)
{
	if (!cmd->device->host->hostt->eh_abort_handler)
		return FAILED;
	return cmd->device->host->hostt->eh_abort_handler(cmd);
}

// A missing driver hook counts as FAILED, which makes callers escalate. Success is noted on the
// device, because a unit reports a unit attention after a reset.
int scsi_try_bus_device_reset(struct scsi_command *cmd)
{
	if (!cmd->device->host->hostt->eh_device_reset_handler)
		return FAILED;
	int rtn = cmd->device->host->hostt->eh_device_reset_handler(cmd);
	if (rtn == SUCCESS) {
		cmd->device->was_reset = 1;
		cmd->device->expect_reset_ua = 1;
	}
	return rtn;
}

void mark_reset(struct scsi_device *sdev, void *)
{
	sdev->was_reset = 1;
	sdev->expect_reset_ua = 1;
}

int scsi_try_target_reset(struct scsi_command *cmd)
{
	struct scsi_host *host = cmd->device->host;
	if (!host->hostt->eh_target_reset_handler)
		return FAILED;
	int rtn = host->hostt->eh_target_reset_handler(cmd);
	if (rtn == SUCCESS) {
		// This walk takes no lock of its own, so host_lock is held across it.
		irqsave_guard g(*host->host_lock);
		__starget_for_each_device(scsi_target(cmd->device), nullptr, mark_reset);
	}
	return rtn;
}

// Shared body of the bus and host resets. On success the hardware gets time to settle, then the
// units on the command's channel are marked as reset.
int scsi_try_reset(struct scsi_command *cmd, int (*handler)(struct scsi_command *), const char *fn, const char *what)
{
	struct scsi_host *host = cmd->device->host;
	EH_LOG(3, "%s: %s\n", fn, what);
	if (!handler)
		return FAILED;
	int rtn = handler(cmd);
	if (rtn == SUCCESS) {
		// The constant is in jiffies, so this gives 10000 ms whatever HZ is. Because of the sleep,
		// these resets need a context that may block.
		if (!host->hostt->skip_settle_delay)
			msleep(HOST_RESET_SETTLE_TIME * 1000 / HZ);
		irqsave_guard g(*host->host_lock);
		scsi_report_bus_reset(host, cmd->device->channel);
	}
	return rtn;
}

int scsi_try_bus_reset(struct scsi_command *cmd)
{
	return scsi_try_reset(cmd, cmd->device->host->hostt->eh_bus_reset_handler, "scsi_try_bus_reset",
			      "Snd Bus RST");
}

int scsi_try_host_reset(struct scsi_command *cmd)
{
	return scsi_try_reset(cmd, cmd->device->host->hostt->eh_host_reset_handler, "scsi_try_host_reset",
			      "Snd Host RST");
}

// A recovery command that timed out is aborted with escalating resets.
void scsi_abort_eh_cmnd(struct scsi_command *cmd)
{
	// Each wider reset runs only if the step before it did not succeed. The last result is not
	// looked at, since scsi_send_eh_cmnd reports FAILED after a timeout anyway.
	if (scsi_try_to_abort_cmd(cmd) != SUCCESS)
		if (scsi_try_bus_device_reset(cmd) != SUCCESS)
			if (scsi_try_target_reset(cmd) != SUCCESS)
				if (scsi_try_bus_reset(cmd) != SUCCESS)
					scsi_try_host_reset(cmd);
}

// Sends a recovery command in the body of a failed one and waits for it: REQUEST SENSE if
// sense_bytes is nonzero, otherwise cdb. Returns SUCCESS, RETRY or FAILED. The saved fields are
// back on return, but sense_buffer is not one of them, so fetched sense data stays for the caller.
int scsi_send_eh_cmnd(struct scsi_command *cmd, const unsigned char *cdb, int cdb_len, int timeout,
		      unsigned sense_bytes)
{
	struct scsi_device *sdev = cmd->device;
	struct scsi_host *host = sdev->host;
	struct completion done;
	init_completion(&done);
	struct scsi_eh_save ses;
	scsi_eh_prep_cmnd(cmd, &ses, cdb, cdb_len, sense_bytes);
	// Set before the command goes out, because the driver may complete it from within
	// queuecommand. It is cleared after the wait because done lives in this stack frame.
	host->eh_action = &done;
	{
		unsigned long flags;
		spin_lock_irqsave(host->host_lock, flags);
		scsi_log_send(cmd);
		host->hostt->queuecommand(cmd, scsi_eh_done);
		spin_unlock_irqrestore(host->host_lock, flags);
	}
	// Zero means the wait timed out; a completion in time leaves at least 1.
	long timeleft = wait_for_completion_timeout(&done, timeout);
	host->eh_action = nullptr;
	scsi_log_completion(cmd, SUCCESS);
	EH_LOG(3, "%s: scmd: %p, timeleft: %ld\n", "scsi_send_eh_cmnd", cmd, timeleft);
	int rtn;
	if (timeleft) {
		rtn = scsi_eh_disposition_of_recovery(cmd);
		EH_LOG(3, "%s: scsi_eh_completed_normally %x\n", "scsi_send_eh_cmnd", rtn);
		// Other dispositions from the sense check become FAILED, so callers have three values to
		// handle.
		if (rtn != SUCCESS && rtn != RETRY && rtn != FAILED)
			rtn = FAILED;
	} else {
		// The driver has not completed the command, so it is aborted before the fields it was sent
		// with are put back.
		scsi_abort_eh_cmnd(cmd);
		rtn = FAILED;
	}
	scsi_eh_restore_cmnd(cmd, &ses);
	return rtn;
}

int scsi_request_sense(struct scsi_command *cmd)
{
	// Asks for as much as fits: the prepare step clips ~0u to SCSI_SENSE_BUFFERSIZE.
	return scsi_send_eh_cmnd(cmd, nullptr, 0, SENSE_TIMEOUT, ~0u);
}

} // namespace

// Turns cmd into the carrier of a recovery command. ses must outlive that command, since the new
// CDB and the scatterlist live in it. Pair each call with scsi_eh_restore_cmnd; a second call with
// the same ses before that would overwrite the original values.
extern "C" void scsi_eh_prep_cmnd(struct scsi_command *cmd, struct scsi_eh_save *ses, const unsigned char *cdb, int cdb_len,
		       unsigned sense_bytes)
{
	struct scsi_device *sdev = cmd->device;
	ses->cmd_len = cmd->cmd_len;
	ses->cmnd = cmd->cmnd;
	ses->data_direction = cmd->sc_data_direction;
	ses->sdb = cmd->sdb;
	ses->partner = cmd->request ? cmd->request->partner : nullptr;
	ses->result = cmd->result;
	ses->underflow = cmd->underflow;
	ses->prot_op = cmd->prot_op;
	cmd->prot_op = 0;
	// The new CDB is built inside ses, so the original bytes stay intact for a retry.
	cmd->cmnd = ses->eh_cmnd;
	memset(cmd->cmnd, 0, BLK_MAX_CDB);
	memset(&cmd->sdb, 0, sizeof(cmd->sdb));
	if (cmd->request)
		cmd->request->partner = nullptr;
	if (sense_bytes) {
		unsigned len = sense_bytes < SCSI_SENSE_BUFFERSIZE ? sense_bytes : SCSI_SENSE_BUFFERSIZE;
		cmd->sdb.length = len;
		sg_init_one(&ses->sense_sgl, cmd->sense_buffer, len);
		cmd->sdb.table.sgl = &ses->sense_sgl;
		cmd->sdb.table.nents = 1;
		cmd->sc_data_direction = DMA_FROM_DEVICE;
		cmd->cmnd[0] = REQUEST_SENSE;
		// In this 6-byte CDB, byte 4 is the allocation length and has to agree with the buffer
		// mapped above.
		cmd->cmnd[4] = len;
		cmd->cmd_len = scsi_command_size(cmd->cmnd);
	} else {
		cmd->sc_data_direction = DMA_NONE;
		if (cdb) {
			BUG_ON(cdb_len > BLK_MAX_CDB);
			memcpy(cmd->cmnd, cdb, cdb_len);
			cmd->cmd_len = scsi_command_size(cmd->cmnd);
		}
	}
	cmd->underflow = 0;
	// Units up to SCSI-2 take the LUN in the top three bits of CDB byte 1: LUN 3 gives 3 << 5 =
	// 0x60, and the low five bits are kept.
	if (sdev->scsi_level <= SCSI_2 && sdev->scsi_level != SCSI_UNKNOWN)
		cmd->cmnd[1] = (cmd->cmnd[1] & 0x1f) | (sdev->lun << 5 & 0xe0);
	// REQUEST SENSE reads into it, so it is cleared before the command goes.
	if (!sense_bytes)
		memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
}

// Puts back the old result too, so the outcome of the recovery command must be read before this
// call.
extern "C" void scsi_eh_restore_cmnd(struct scsi_command *cmd, struct scsi_eh_save *ses)
{
	cmd->cmd_len = ses->cmd_len;
	cmd->cmnd = ses->cmnd;
	cmd->sc_data_direction = ses->data_direction;
	cmd->sdb = ses->sdb;
	if (cmd->request)
		cmd->request->partner = ses->partner;
	cmd->result = ses->result;
	cmd->underflow = ses->underflow;
	cmd->prot_op = ses->prot_op;
}

// Settles a command: it stops counting as failed and changes lists. Since this unlinks it, loops
// over the work list need the _safe iterator.
extern "C" void scsi_eh_finish_cmd(struct scsi_command *cmd, struct list_head *done_q)
{
	cmd->device->host->host_failed--;
	cmd->eh_eflags = 0;
	list_move_tail(&cmd->eh_entry, done_q);
}

namespace {

// Returns 0 for ready. The first RETRY sends the command once more; a second one falls through and
// counts as ready.
int scsi_eh_tur(struct scsi_command *cmd)
{
	static const unsigned char tur[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
	int retry_cnt = 1, rtn;
retry_tur:
	rtn = scsi_send_eh_cmnd(cmd, tur, sizeof(tur), SENSE_TIMEOUT, 0);
	EH_LOG(3, "%s: scmd %p rtn %x\n", "scsi_eh_tur", cmd, rtn);
	switch (rtn) {
	case RETRY:
		if (retry_cnt--)
			goto retry_tur;
		[[fallthrough]];
	case SUCCESS:
		return 0;
	default:
		return 1;
	}
}

// Returns 0 if the unit started. RETRY allows two attempts in all, and unlike in scsi_eh_tur a
// final RETRY is a failure. Without allow_restart nothing is sent. Byte 4 of the CDB carries the
// START bit.
int scsi_eh_start_unit(struct scsi_command *cmd)
{
	static const unsigned char stu[6] = {START_STOP, 0, 0, 0, 1, 0};
	if (!cmd->device->allow_restart)
		return 1;
	int rtn = RETRY;
	for (int i = 0; rtn == RETRY && i < 2; i++)
		rtn = scsi_send_eh_cmnd(cmd, stu, sizeof(stu), cmd->device->timeout, 0);
	return rtn == SUCCESS ? 0 : 1;
}

// An offline unit counts as ready so that its commands leave recovery, and it is tested first so
// that no probe is sent to it.
bool device_ready_after(struct scsi_command *cmd) { return !scsi_device_online(cmd->device) || !scsi_eh_tur(cmd); }

// Fetches sense for commands that failed without it; nonzero means the work list is now empty.
// Commands marked for cancelling are left for the abort step.
int scsi_eh_get_sense(struct list_head *work_q, struct list_head *done_q)
{
	struct scsi_command *cmd, *next;
	list_for_each_entry_safe(cmd, next, work_q, eh_entry) {
		// Sense response codes have these three bits set: 0x72 & 0x70 is 0x70, while a zeroed
		// buffer gives 0.
		if ((cmd->eh_eflags & SCSI_EH_CANCEL_CMD) || (cmd->sense_buffer[0] & 0x70) == 0x70)
			continue;
		EH_LOG(2, "%s %s: [%s] %s: requesting sense\n", dev_driver_string(&cmd->device->sdev_gendev),
		       dev_name(&cmd->device->sdev_gendev), eh_name(), "scsi_eh_get_sense");
		if (scsi_request_sense(cmd) != SUCCESS)
			continue;
		EH_LOG(3, "sense requested for %p result %x\n", cmd, cmd->result);
		if (scsi_log_field(SCSI_LOG_ERROR_SHIFT) > 3)
			__scsi_print_sense("bh", cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
		int rtn = scsi_decide_disposition(cmd);
		// SUCCESS means the command is to be completed with its sense, not reissued. Raising
		// retries to the limit ensures that: with allowed at 5, the flush counts to 6 and the <=
		// test fails.
		if (rtn == SUCCESS)
			cmd->retries = cmd->allowed;
		else if (rtn != RETRY)
			continue;
		scsi_eh_finish_cmd(cmd, done_q);
	}
	return list_empty(work_q);
}

// Aborts the marked commands. One that loses its mark but stays on the work list was aborted while
// its unit still fails the probe, so the resets take over.
void scsi_eh_abort_cmds(struct list_head *work_q, struct list_head *done_q)
{
	struct scsi_command *cmd, *next;
	list_for_each_entry_safe(cmd, next, work_q, eh_entry) {
		if (!(cmd->eh_eflags & SCSI_EH_CANCEL_CMD))
			continue;
		EH_LOG(3, "%s: aborting cmd:0x%p\n", eh_name(), cmd);
		// A serial number of 0 skips the driver's abort hook and counts as success.
		int rtn = cmd->serial_number ? scsi_try_to_abort_cmd(cmd) : SUCCESS;
		if (rtn == SUCCESS) {
			cmd->eh_eflags &= ~SCSI_EH_CANCEL_CMD;
			if (device_ready_after(cmd))
				scsi_eh_finish_cmd(cmd, done_q);
		} else {
			EH_LOG(3, "%s: aborting cmd failed:0x%p\n", eh_name(), cmd);
		}
	}
}

// Escalates step by step and stops as soon as work_q is empty. Commands that a step does not
// settle stay queued for the next one, and the last step settles all the rest, so work_q is empty
// on return.
void scsi_eh_ready_devs(struct scsi_host *host, struct list_head *work_q, struct list_head *done_q)
{
	struct scsi_command *cmd, *next;
	struct scsi_device *sdev;
	// 1: units that need starting.
	shost_for_each_device(sdev, host) {
		struct scsi_command *stu = nullptr;
		list_for_each_entry(cmd, work_q, eh_entry) {
			// Only sense data judged FAILED leads to a start, and one such command stands for the
			// whole unit.
			if (cmd->device == sdev && (cmd->sense_buffer[0] & 0x70) == 0x70 &&
			    scsi_sense_disposition(cmd) == FAILED) {
				stu = cmd;
				break;
			}
		}
		if (!stu)
			continue;
		EH_LOG(3, "%s: Sending START_UNIT to sdev: 0x%p\n", eh_name(), sdev);
		if (!scsi_eh_start_unit(stu)) {
			// One probe answers for the unit, so all its commands leave together.
			if (device_ready_after(stu))
				list_for_each_entry_safe(cmd, next, work_q, eh_entry) if (cmd->device == sdev)
					scsi_eh_finish_cmd(cmd, done_q);
		} else {
			EH_LOG(3, "%s: START_UNIT failed to sdev: 0x%p\n", eh_name(), sdev);
		}
	}
	if (list_empty(work_q))
		return;
	// 2: logical-unit resets.
	shost_for_each_device(sdev, host) {
		struct scsi_command *bdr = nullptr;
		list_for_each_entry(cmd, work_q, eh_entry) if (cmd->device == sdev) {
			bdr = cmd;
			break;
		}
		if (!bdr)
			continue;
		EH_LOG(3, "%s: Sending BDR sdev: 0x%p\n", eh_name(), sdev);
		if (scsi_try_bus_device_reset(bdr) == SUCCESS) {
			if (device_ready_after(bdr))
				list_for_each_entry_safe(cmd, next, work_q, eh_entry) if (cmd->device == sdev)
					scsi_eh_finish_cmd(cmd, done_q);
		} else {
			EH_LOG(3, "%s: BDR failed sdev:0x%p\n", eh_name(), sdev);
		}
	}
	if (list_empty(work_q))
		return;
	// 3: target resets.
	for (unsigned id = 0; id <= host->max_id && !list_empty(work_q); id++) {
		struct scsi_command *tgtr = nullptr;
		list_for_each_entry(cmd, work_q, eh_entry) if (cmd->device->id == id) {
			tgtr = cmd;
			break;
		}
		if (!tgtr)
			continue;
		EH_LOG(3, "%s: Sending target reset to target %d\n", eh_name(), id);
		if (scsi_try_target_reset(tgtr) == SUCCESS) {
			list_for_each_entry_safe(cmd, next, work_q, eh_entry) if (cmd->device->id == id &&
										   device_ready_after(tgtr))
				scsi_eh_finish_cmd(cmd, done_q);
		} else {
			EH_LOG(3, "%s: Target reset failed target: %d\n", eh_name(), id);
		}
	}
	if (list_empty(work_q))
		return;
	// 4: bus resets.
	for (unsigned channel = 0; channel <= host->max_channel && !list_empty(work_q); channel++) {
		struct scsi_command *chan = nullptr;
		list_for_each_entry(cmd, work_q, eh_entry) if (cmd->device->channel == channel) {
			chan = cmd;
			break;
		}
		if (!chan)
			continue;
		EH_LOG(3, "%s: Sending BRST chan: %d\n", eh_name(), channel);
		// A bus reset can hit several units, so each command probes its own; those whose unit
		// fails the probe wait for the host reset.
		if (scsi_try_bus_reset(chan) == SUCCESS) {
			list_for_each_entry_safe(cmd, next, work_q, eh_entry) if (cmd->device->channel == channel &&
										   device_ready_after(cmd))
				scsi_eh_finish_cmd(cmd, done_q);
		} else {
			EH_LOG(3, "%s: BRST failed chan: %d\n", eh_name(), channel);
		}
	}
	if (list_empty(work_q))
		return;
	// 5: host reset.
	cmd = list_entry(work_q->next, struct scsi_command, eh_entry);
	EH_LOG(3, "%s: Sending HRST\n", eh_name());
	if (scsi_try_host_reset(cmd) == SUCCESS) {
		list_for_each_entry_safe(cmd, next, work_q, eh_entry) {
			// A start followed by a probe is tried first. If that fails, or the unit does not
			// allow a start, the last probe decides alone.
			if (!scsi_device_online(cmd->device) || (!scsi_eh_start_unit(cmd) && !scsi_eh_tur(cmd)) ||
			    !scsi_eh_tur(cmd))
				scsi_eh_finish_cmd(cmd, done_q);
		}
	} else {
		EH_LOG(3, "%s: HRST failed\n", eh_name());
	}
	// 6: what is left goes offline.
	list_for_each_entry_safe(cmd, next, work_q, eh_entry) {
		// Once the unit is offline, scsi_eh_flush_done_q completes its commands instead of
		// retrying them.
		sdev_printk(KERN_INFO, cmd->device, "Device offlined - not ready after error recovery\n");
		(void)scsi_device_set_state(cmd->device, SDEV_OFFLINE);
		scsi_eh_finish_cmd(cmd, done_q);
	}
}

} // namespace

// Retries a command if its unit is online, the request is not fail-fast and the retry count allows
// it; otherwise completes it. The count rises only when the first two tests pass.
extern "C" void scsi_eh_flush_done_q(struct list_head *done_q)
{
	struct scsi_command *cmd, *next;
	list_for_each_entry_safe(cmd, next, done_q, eh_entry) {
		list_del_init(&cmd->eh_entry);
		if (scsi_device_online(cmd->device) && !(cmd->request->flags & REQ_FAILFAST) &&
		    ++cmd->retries <= cmd->allowed) {
			EH_LOG(3, "%s: flush retry cmd: %p\n", eh_name(), cmd);
			scsi_queue_insert(cmd, SCSI_MLQUEUE_EH_RETRY);
		} else {
			// With a result of 0 a command that was given up would look successful, so the driver
			// byte, from bit 24 up, records a timeout.
			if (!cmd->result)
				cmd->result |= DRIVER_TIMEOUT << 24;
			EH_LOG(3, "%s: flush finish cmd: %p\n", eh_name(), cmd);
			scsi_finish_command(cmd);
		}
	}
}

namespace {

void scsi_eh_lock_door_done(struct request *req, int uptodate)
{
	__blk_put_request(req->queue, req);
}

// Locks the medium again, as a reset may have released it. The request is not waited for, because
// the host is still in recovery here; its callback frees it. If none can be allocated, the lock is
// skipped.
void scsi_eh_lock_door(struct scsi_device *sdev)
{
	struct request *req = blk_get_request(sdev->request_queue, 0, GFP_KERNEL);
	if (!req)
		return;
	req->command[0] = ALLOW_MEDIUM_REMOVAL;
	// Despite the opcode's name, 1 here means that removal is prevented.
	req->command[4] = 1;
	req->command_length = 6;
	req->type = REQ_TYPE_BLOCK_PC;
	req->flags |= REQ_QUIET;
	req->timeout = 10 * HZ;
	req->retries = 5;
	blk_execute_rq_nowait(req->queue, nullptr, req, 1, scsi_eh_lock_door_done);
}

// Door locks are queued first, then the state changes, and only then are waiters woken, because
// they test the state again.
void scsi_restart_operations(struct scsi_host *host)
{
	struct scsi_device *sdev;
	shost_for_each_device(sdev, host)
		if (scsi_device_online(sdev) && sdev->locked)
			scsi_eh_lock_door(sdev);
	EH_LOG(3, "%s: waking up host to restart\n", "scsi_restart_operations");
	{
		irqsave_guard g(*host->host_lock);
		// Nonzero means the transition was refused. The host then moves to cancel, or failing that
		// to deleted; if all three are refused, the kernel stops with a BUG.
		if (scsi_host_set_state(host, SHOST_RUNNING))
			if (scsi_host_set_state(host, SHOST_CANCEL))
				BUG_ON(scsi_host_set_state(host, SHOST_DEL));
	}
	wake_up(&host->host_wait);
	scsi_run_all_queues(host);
}

// Default recovery for one batch. Taking the failures off the host's list under the lock leaves
// private lists that need no locking. Sense, aborts and resets follow in that order, each only if
// commands are left.
void scsi_unjam_host(struct scsi_host *host)
{
	LIST_HEAD(eh_work_q);
	LIST_HEAD(eh_done_q);
	{
		irqsave_guard g(*host->host_lock);
		list_splice_init(&host->eh_cmd_q, &eh_work_q);
	}
	if (scsi_log_field(SCSI_LOG_ERROR_SHIFT) > 1) {
		int total = 0, devs = 0;
		struct scsi_device *sdev;
		shost_for_each_device(sdev, host) {
			int failed = 0, cancel = 0;
			struct scsi_command *cmd;
			list_for_each_entry(cmd, &eh_work_q, eh_entry) if (cmd->device == sdev) {
				failed++;
				if (cmd->eh_eflags & SCSI_EH_CANCEL_CMD)
					cancel++;
			}
			if (failed) {
				EH_LOG(3, "%s %s: %s: cmds failed: %d, cancel: %d\n", dev_driver_string(&sdev->sdev_gendev),
				       dev_name(&sdev->sdev_gendev), "scsi_eh_prt_fail_stats", failed, cancel);
				total += failed;
				devs++;
			}
		}
		if (total)
			EH_LOG(2, "Total of %d commands on %d devices require eh work\n", total, devs);
	}
	if (!scsi_eh_get_sense(&eh_work_q, &eh_done_q)) {
		scsi_eh_abort_cmds(&eh_work_q, &eh_done_q);
		if (!list_empty(&eh_work_q))
			scsi_eh_ready_devs(host, &eh_work_q, &eh_done_q);
	}
	scsi_eh_flush_done_q(&eh_done_q);
}

} // namespace

// How a recovery command ended.
extern "C" int scsi_eh_disposition_of_recovery(struct scsi_command *cmd)
{
	// A command cut short by a reset is judged by its sense data; the next test would fail it
	// outright.
	if (host_byte(cmd->result) == DID_RESET)
		return scsi_sense_disposition(cmd);
	if (host_byte(cmd->result) != DID_OK)
		return FAILED;
	if (msg_byte(cmd->result))
		return FAILED;
	// The low byte is the SCSI status, taken without its lowest bit. Check condition, 0x02, hands
	// the decision to the sense data.
	switch (cmd->result & 0xfe) {
	case SAM_STAT_GOOD:
	case SAM_STAT_COMMAND_TERMINATED:
	case SAM_STAT_CONDITION_MET:
	case SAM_STAT_INTERMEDIATE:
	case SAM_STAT_INTERMEDIATE_CONDITION_MET:
		return SUCCESS;
	case SAM_STAT_CHECK_CONDITION:
		return scsi_sense_disposition(cmd);
	default:
		return FAILED;
	}
}

extern "C" void scsi_eh_wakeup_if_idle(struct scsi_host *host) { scsi_eh_wake(host); }

// Wakes the thread only when the commands still in the driver have all failed: with host_busy 3
// and host_failed 2 it does nothing. scsi_eh_scmd_add and scsi_schedule_eh call it with host_lock
// held.
extern "C" void scsi_eh_wake(struct scsi_host *host)
{
	if (host->host_busy == host->host_failed) {
		wake_up_process(host->ehandler);
		EH_LOG(5, "Waking error handler thread\n");
	}
}

// Hands a failed command to the thread. Returns 1 if it was taken; 0 leaves it with the caller,
// either because there is no thread or because the host cannot enter recovery.
extern "C" int scsi_eh_scmd_add(struct scsi_command *cmd, int eh_flag)
{
	struct scsi_host *host = cmd->device->host;
	if (!host->ehandler)
		return 0;
	irqsave_guard g(*host->host_lock);
	if (scsi_host_set_state(host, SHOST_RECOVERY) && scsi_host_set_state(host, SHOST_CANCEL_RECOVERY))
		return 0;
	cmd->eh_eflags |= eh_flag;
	list_add_tail(&cmd->eh_entry, &host->eh_cmd_q);
	// Counted before the wake-up test, which compares this number with host_busy.
	host->host_failed++;
	scsi_eh_wake(host);
	return 1;
}

// Asks for a run without a failed command. With host_failed at 0, the thread wakes only if
// host_busy is 0 as well.
extern "C" void scsi_schedule_eh(struct scsi_host *host)
{
	irqsave_guard g(*host->host_lock);
	if (scsi_host_set_state(host, SHOST_RECOVERY) == 0 || scsi_host_set_state(host, SHOST_CANCEL_RECOVERY) == 0) {
		host->eh_requests++;
		scsi_eh_wake(host);
	}
}

// Sleeps until recovery is over, so it must not be called from atomic context or from the handler
// thread, which would wait for itself. Nonzero means the unit is online.
extern "C" int scsi_block_when_processing_errors(struct scsi_device *sdev)
{
	wait_event(sdev->host->host_wait, !scsi_host_in_recovery(sdev->host));
	int online = scsi_device_online(sdev);
	EH_LOG(5, "%s: rtn: %d\n", "scsi_block_when_processing_errors", online);
	return online;
}

// Takes no lock for the walk; scsi_try_reset holds host_lock around its call.
extern "C" void scsi_report_bus_reset(struct scsi_host *host, int channel)
{
	struct scsi_device *sdev;
	list_for_each_entry(sdev, &host->__devices, siblings)
		if ((int)sdev->channel == channel)
			mark_reset(sdev, nullptr);
}

extern "C" void scsi_report_device_reset(struct scsi_host *host, int channel, int target)
{
	struct scsi_device *sdev;
	list_for_each_entry(sdev, &host->__devices, siblings)
		if ((int)sdev->channel == channel && (int)sdev->id == target)
			mark_reset(sdev, nullptr);
}

extern "C" int scsi_error_handler(void *data)
{
	auto *host = static_cast<struct scsi_host *>(data);
	for (;;) {
		// Set before the counters are read, so a wake-up between the test and schedule() is not
		// lost: schedule() then returns promptly.
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		unsigned long flags;
		spin_lock_irqsave(host->host_lock, flags);
		// Two failed of three busy is still idle, as one command is inside the driver. One request
		// with nothing failed and nothing busy is work.
		bool idle = (!host->host_failed && !host->eh_requests) || host->host_failed != host->host_busy;
		spin_unlock_irqrestore(host->host_lock, flags);
		if (idle) {
			EH_LOG(1, "Error handler scsi_eh_%d sleeping\n", host->host_no);
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		EH_LOG(1, "Error handler scsi_eh_%d waking up\n", host->host_no);
		if (host->transport->eh_strategy_handler)
			host->transport->eh_strategy_handler(host);
		else
			scsi_unjam_host(host);
		{
			irqsave_guard g(*host->host_lock);
			host->eh_requests = 0;
		}
		scsi_restart_operations(host);
	}
	__set_current_state(TASK_RUNNING);
	EH_LOG(1, "Error handler scsi_eh_%d exiting\n", host->host_no);
	// From here on scsi_eh_scmd_add returns 0 for this host.
	host->ehandler = nullptr;
	return 0;
}

namespace {
void scsi_reset_provider_done(struct scsi_command *) {}
} // namespace

// Issues a reset from the caller's context, which must be able to sleep. flag picks the first
// reset to try; each failure falls through to the next wider one, up to the host. An unknown flag
// gives FAILED.
extern "C" int scsi_reset_provider(struct scsi_device *sdev, int flag)
{
	struct scsi_command *cmd = scsi_get_command(sdev, GFP_KERNEL);
	if (!cmd)
		return FAILED;
	struct scsi_host *host = sdev->host;
	// No block request lies behind this command, so one on the stack stands in; the command is
	// given back before the frame ends.
	struct request req;
	memset(&req, 0, sizeof(req));
	blk_rq_init(nullptr, &req);
	cmd->request = &req;
	cmd->cmnd = req.command;
	cmd->scsi_done = scsi_reset_provider_done;
	memset(&cmd->sdb, 0, sizeof(cmd->sdb));
	cmd->cmd_len = 0;
	cmd->sc_data_direction = DMA_BIDIRECTIONAL;
	init_timer(&cmd->eh_timeout);
	{
		irqsave_guard g(*host->host_lock);
		host->tmf_in_progress = 1;
	}
	int rtn;
	switch (flag) {
	case SCSI_TRY_RESET_DEVICE:
		rtn = scsi_try_bus_device_reset(cmd);
		if (rtn == SUCCESS)
			break;
		[[fallthrough]];
	case SCSI_TRY_RESET_TARGET:
		rtn = scsi_try_target_reset(cmd);
		if (rtn == SUCCESS)
			break;
		[[fallthrough]];
	case SCSI_TRY_RESET_BUS:
		rtn = scsi_try_bus_reset(cmd);
		if (rtn == SUCCESS)
			break;
		[[fallthrough]];
	case SCSI_TRY_RESET_HOST:
		rtn = scsi_try_host_reset(cmd);
		break;
	default:
		rtn = FAILED;
	}
	{
		irqsave_guard g(*host->host_lock);
		// Cleared before the wake-up below, so that woken tasks do not find it still set.
		host->tmf_in_progress = 0;
	}
	EH_LOG(3, "%s: waking up host to restart after TMF\n", "scsi_reset_provider");
	wake_up(&host->host_wait);
	scsi_run_all_queues(host);
	scsi_put_command(cmd);
	scsi_run_device_queue(sdev->request_queue);
	return rtn;
}
