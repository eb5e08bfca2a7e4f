// SCSI commands: where they come from (two shared cache pairs and one
// reserve per host), dispatch to a host's queuecommand with the timeout
// timer, completion through the block softirq and the decision what a
// finished command needs (finish, retry, requeue, error handling).
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/genhd.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "scsi_priv.h"

namespace {

// Carries a command from allocation to its end. scsi_get_command ties it to a device,
// scsi_dispatch_cmd arms its timer and passes it to the driver, and the driver calls scsi_done,
// which hands the request to the block layer. scsi_softirq_done then gets a verdict from
// scsi_decide_disposition and finishes the command, requeues it or passes it to error handling.
// The pending timer serves as the ownership token: completion, expiry and rejection can race, and
// the one that takes the timer acts. SUCCESS as a verdict means the command is over, not that it
// went well.
constinit struct scsi_host_cmd_pool scsi_cmd_pool = {
	.cmd_name = "scsi_cmd_cache",
	.sense_name = "scsi_sense_cache",
	.slab_flags = SLAB_HWCACHE_ALIGN,
};
// Chosen when gfp carries __GFP_DMA. gfp_mask adds that bit again on each allocation, to match
// caches made with SLAB_CACHE_DMA.
constinit struct scsi_host_cmd_pool scsi_cmd_dma_pool = {
	.cmd_name = "scsi_cmd_cache(DMA)",
	.sense_name = "scsi_sense_cache(DMA)",
	.slab_flags = SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA,
	.gfp_mask = __GFP_DMA,
};
// Guards the user counts and cache pointers of both pools.
DEFINE_MUTEX(host_cmd_pool_mutex);

// On return either both pieces exist or neither does. Only the command is zeroed; the sense buffer
// is not.
struct scsi_command *scsi_pool_alloc_command(struct scsi_host_cmd_pool *pool, gfp_t gfp)
{
	auto *cmd = static_cast<struct scsi_command *>(kmem_cache_zalloc(pool->cmd_slab, gfp | pool->gfp_mask));
	if (!cmd)
		return nullptr;
	cmd->sense_buffer = static_cast<unsigned char *>(kmem_cache_alloc(pool->sense_slab, gfp | pool->gfp_mask));
	if (!cmd->sense_buffer) {
		kmem_cache_free(pool->cmd_slab, cmd);
		return nullptr;
	}
	return cmd;
}

// Both buffers are reached through cmd, so cmd goes last. prot_sdb may be null, which kfree
// accepts.
void scsi_pool_free_command(struct scsi_host_cmd_pool *pool, struct scsi_command *cmd)
{
	kfree(cmd->prot_sdb);
	kmem_cache_free(pool->sense_slab, cmd->sense_buffer);
	kmem_cache_free(pool->cmd_slab, cmd);
}

// Counts one user on the pool and creates both caches for the first one. It may sleep on the
// mutex, so it needs process context. After a failure users is still 0, and the next caller tries
// again.
struct scsi_host_cmd_pool *scsi_get_host_cmd_pool(gfp_t gfp)
{
	struct scsi_host_cmd_pool *pool = (gfp & __GFP_DMA) ? &scsi_cmd_dma_pool : &scsi_cmd_pool;
	mutex_lock(&host_cmd_pool_mutex);
	if (!pool->users) {
		pool->cmd_slab = kmem_cache_create(pool->cmd_name, sizeof(struct scsi_command), 0, pool->slab_flags,
						   nullptr);
		// A null first cache makes the second null as well, so the single test below catches both
		// failures.
		pool->sense_slab = pool->cmd_slab ? kmem_cache_create(pool->sense_name, SCSI_SENSE_BUFFERSIZE, 0,
								      pool->slab_flags, nullptr)
						  : nullptr;
		if (!pool->sense_slab) {
			if (pool->cmd_slab)
				kmem_cache_destroy(pool->cmd_slab);
			pool->cmd_slab = nullptr;
			mutex_unlock(&host_cmd_pool_mutex);
			return nullptr;
		}
	}
	pool->users++;
	mutex_unlock(&host_cmd_pool_mutex);
	return pool;
}

// gfp must have the same __GFP_DMA bit as the matching get, or the other pool loses a user.
void scsi_put_host_cmd_pool(gfp_t gfp)
{
	struct scsi_host_cmd_pool *pool = (gfp & __GFP_DMA) ? &scsi_cmd_dma_pool : &scsi_cmd_pool;
	mutex_lock(&host_cmd_pool_mutex);
	BUG_ON(!pool->users);
	// The last user takes the caches down, so each command must be back in its cache by then.
	if (!--pool->users) {
		kmem_cache_destroy(pool->cmd_slab);
		kmem_cache_destroy(pool->sense_slab);
		pool->cmd_slab = pool->sense_slab = nullptr;
	}
	mutex_unlock(&host_cmd_pool_mutex);
}

// Tries the pool first and then the host's reserve, so that I/O can still move forward when memory
// is short. Null means the reserve was in use too.
struct scsi_command *__scsi_get_command(struct scsi_host *host, gfp_t gfp)
{
	struct scsi_command *cmd = scsi_pool_alloc_command(host->cmd_pool, gfp);
	if (cmd && host->prot_capabilities >= 8) {
		cmd->prot_sdb = static_cast<struct scsi_data_buffer *>(kzalloc(sizeof(struct scsi_data_buffer), gfp));
		// A command without the second buffer is of no use to such a host, so it goes back to the
		// pool and the reserve is tried instead.
		if (!cmd->prot_sdb) {
			scsi_pool_free_command(host->cmd_pool, cmd);
			cmd = nullptr;
		}
	}
	if (cmd)
		return cmd;
	unsigned long flags;
	spin_lock_irqsave(&host->free_list_lock, flags);
	if (!list_empty(&host->free_list)) {
		cmd = list_entry(host->free_list.next, struct scsi_command, list);
		list_del_init(&cmd->list);
	}
	spin_unlock_irqrestore(&host->free_list_lock, flags);
	if (cmd) {
		// The reserve still holds the values of its last use. Its buffers stay with it, so their
		// pointers are saved across the wipe; otherwise they would leak.
		unsigned char *sense = cmd->sense_buffer;
		struct scsi_data_buffer *prot = cmd->prot_sdb;
		memset(cmd, 0, sizeof(*cmd));
		cmd->sense_buffer = sense;
		cmd->prot_sdb = prot;
		if (prot)
			memset(prot, 0, sizeof(*prot));
	}
	return cmd;
}

void __scsi_put_command(struct scsi_host *host, struct scsi_command *cmd, struct device *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&host->free_list_lock, flags);
	// Refilling the reserve comes before freeing. If the list is empty the command is kept there,
	// and the null in cmd skips the free below; with a reserve in place the command goes back to
	// the pool.
	if (list_empty(&host->free_list)) {
		list_add(&cmd->list, &host->free_list);
		cmd = nullptr;
	}
	spin_unlock_irqrestore(&host->free_list_lock, flags);
	if (cmd)
		scsi_pool_free_command(host->cmd_pool, cmd);
	// Comes last, because this reference may be what keeps the device, and through its parents the
	// host, alive.
	put_device(dev);
}

const char *disposition_name(int disposition)
{
	switch (disposition) {
	case SUCCESS:
		return "SUCCESS";
	case RETRY:
		return "RETRY";
	case MLQUEUE:
		return "MLQUEUE";
	case FAILED:
		return "FAILED";
	case TIMEOUT:
		return "TIMEOUT";
	default:
		return "UNKNOWN";
	}
}

const char *disk_name_of(struct scsi_command *cmd)
{
	return cmd->request && cmd->request->disk ? cmd->request->disk->name : nullptr;
}

// With allowed at 5, the first five calls return RETRY and the sixth SUCCESS, which ends the
// command with the error still in its result. A fail-fast request gets SUCCESS at the first call.
int scsi_maybe_retry(struct scsi_command *cmd)
{
	if (++cmd->retries <= cmd->allowed && !(cmd->request->flags & REQ_FAILFAST))
		return RETRY;
	return SUCCESS;
}

} // namespace

// A command for a user outside any host, from the pool the DMA-zone bit
// of gfp picks; it keeps a pool user until scsi_free_command.
extern "C" struct scsi_command *scsi_allocate_command(gfp_t gfp)
{
	struct scsi_host_cmd_pool *pool = scsi_get_host_cmd_pool(gfp);
	if (!pool)
		return nullptr;
	struct scsi_command *cmd = scsi_pool_alloc_command(pool, gfp);
	// A failed allocation gives its pool user back.
	if (!cmd)
		scsi_put_host_cmd_pool(gfp);
	return cmd;
}

// gfp must carry the DMA-zone bit given to the allocation: it names the
// pool. Drops the user this call takes and the one the allocation took.
extern "C" void scsi_free_command(gfp_t gfp, struct scsi_command *cmd)
{
	struct scsi_host_cmd_pool *pool = scsi_get_host_cmd_pool(gfp);
	BUG_ON(!pool);
	scsi_pool_free_command(pool, cmd);
	scsi_put_host_cmd_pool(gfp);
	scsi_put_host_cmd_pool(gfp);
}

// Takes one pool user for the host and stocks the reserve with one command. unchecked_isa_dma must
// not change afterwards, since scsi_destroy_command_freelist uses it to name the same pool.
extern "C" int scsi_setup_command_freelist(struct scsi_host *host)
{
	gfp_t gfp = host->unchecked_isa_dma ? __GFP_DMA : 0;
	host->cmd_pool = scsi_get_host_cmd_pool(gfp);
	if (!host->cmd_pool)
		return -ENOMEM;
	struct scsi_command *cmd = scsi_pool_alloc_command(host->cmd_pool, GFP_KERNEL | gfp);
	if (!cmd) {
		scsi_put_host_cmd_pool(gfp);
		host->cmd_pool = nullptr;
		return -ENOMEM;
	}
	list_add(&cmd->list, &host->free_list);
	return 0;
}

extern "C" void scsi_destroy_command_freelist(struct scsi_host *host)
{
	// A null pool means that nothing was set up or that it is already gone. This makes a repeated
	// call harmless, as when scsi_add_host fails and the host is released later.
	if (!host->cmd_pool)
		return;
	while (!list_empty(&host->free_list)) {
		struct scsi_command *cmd = list_entry(host->free_list.next, struct scsi_command, list);
		list_del_init(&cmd->list);
		scsi_pool_free_command(host->cmd_pool, cmd);
	}
	scsi_put_host_cmd_pool(host->unchecked_isa_dma ? __GFP_DMA : 0);
	host->cmd_pool = nullptr;
}

// The device reference taken here lasts as long as the command; __scsi_put_command returns it.
extern "C" struct scsi_command *scsi_get_command(struct scsi_device *sdev, gfp_t gfp)
{
	struct device *dev = get_device(&sdev->sdev_gendev);
	if (!dev)
		return nullptr;
	struct scsi_command *cmd = __scsi_get_command(sdev->host, gfp);
	if (!cmd) {
		put_device(dev);
		return nullptr;
	}
	cmd->device = sdev;
	init_timer(&cmd->eh_timeout);
	INIT_LIST_HEAD(&cmd->list);
	INIT_LIST_HEAD(&cmd->eh_entry);
	{
		unsigned long flags;
		spin_lock_irqsave(&sdev->list_lock, flags);
		list_add_tail(&cmd->list, &sdev->cmd_list);
		spin_unlock_irqrestore(&sdev->list_lock, flags);
	}
	// scsi_softirq_done counts its overall time limit from this moment, so retries do not extend
	// it.
	cmd->jiffies_at_alloc = jiffies;
	return cmd;
}

extern "C" void scsi_put_command(struct scsi_command *cmd)
{
	struct scsi_device *sdev = cmd->device;
	{
		unsigned long flags;
		spin_lock_irqsave(&sdev->list_lock, flags);
		// Trips if the command is on no list, which points to a put without a matching get.
		BUG_ON(list_empty(&cmd->list));
		list_del_init(&cmd->list);
		spin_unlock_irqrestore(&sdev->list_lock, flags);
	}
	__scsi_put_command(sdev->host, cmd, &sdev->sdev_gendev);
}

extern "C" void scsi_add_timer(struct scsi_command *cmd, int timeout, void (*fn)(unsigned long))
{
	// A function still set means the timer was not taken down by scsi_delete_timer, so it is
	// stopped before its fields change. After an expiry this finds nothing pending and does no
	// harm.
	if (cmd->eh_timeout.function)
		del_timer(&cmd->eh_timeout);
	cmd->eh_timeout.data = (unsigned long)cmd;
	cmd->eh_timeout.expires = jiffies + timeout;
	cmd->eh_timeout.function = fn;
	SCSI_LOG(SCSI_LOG_ERROR_SHIFT, 5,
		 printk("%s: scmd: %p, time: %d, (%p)\n", "scsi_add_timer", cmd, timeout, (void *)fn));
	BUG_ON(timer_pending(&cmd->eh_timeout));
	mod_timer(&cmd->eh_timeout, cmd->eh_timeout.expires);
}

// A nonzero result means the timer was still pending and the caller now owns the command. Zero
// means that expiry or another caller got there first. Clearing function tells scsi_add_timer that
// there is nothing to stop.
extern "C" int scsi_delete_timer(struct scsi_command *cmd)
{
	int rtn = del_timer(&cmd->eh_timeout);
	SCSI_LOG(SCSI_LOG_ERROR_SHIFT, 5, printk("%s: scmd: %p, rtn: %d\n", "scsi_delete_timer", cmd, rtn));
	cmd->eh_timeout.data = 0;
	cmd->eh_timeout.function = nullptr;
	return rtn;
}

extern "C" void scsi_log_send(struct scsi_command *cmd)
{
	// Level 2 logs the command, 3 adds its address, and 4 adds the buffer and the driver's entry
	// point.
	unsigned level = scsi_log_field(SCSI_LOG_MLQUEUE_SHIFT);
	if (level <= 1)
		return;
	const char *disk = disk_name_of(cmd);
	if (disk)
		scmd_printk(KERN_INFO, cmd, "[%s] Send: ", disk);
	else
		scmd_printk(KERN_INFO, cmd, "Send: ");
	if (level > 2)
		printk("0x%p ", cmd);
	printk("\n");
	scsi_print_command(cmd);
	if (level > 3)
		printk(KERN_INFO "buffer = 0x%p, bufflen = %d, queuecommand 0x%p\n", (void *)scsi_sglist(cmd), scsi_bufflen(cmd),
		       (void *)cmd->device->host->hostt->queuecommand);
}

extern "C" void scsi_log_completion(struct scsi_command *cmd, int disposition)
{
	unsigned level = scsi_log_field(SCSI_LOG_MLCOMPLETE_SHIFT);
	// Level 1 passes over commands with a zero result and a SUCCESS verdict; level 2 logs them as
	// well.
	if (!level || (!cmd->result && disposition == SUCCESS && level <= 1))
		return;
	const char *disk = disk_name_of(cmd);
	if (disk)
		scmd_printk(KERN_INFO, cmd, "[%s] Done: ", disk);
	else
		scmd_printk(KERN_INFO, cmd, "Done: ");
	if (level > 2)
		printk("0x%p ", cmd);
	printk("%s\n", disposition_name(disposition));
	scsi_print_result(cmd);
	scsi_print_command(cmd);
	if (status_byte(cmd->result) & CHECK_CONDITION)
		scsi_print_sense("", cmd);
	if (level > 3) {
		if (disk)
			scmd_printk(KERN_INFO, cmd, "[%s] scsi host busy %d failed %d\n", disk, cmd->device->host->host_busy,
				    cmd->device->host->host_failed);
		else
			scmd_printk(KERN_INFO, cmd, "scsi host busy %d failed %d\n", cmd->device->host->host_busy,
				    cmd->device->host->host_failed);
	}
}

// Zero means the command was accepted or has been dealt with here. A nonzero value reports the
// driver's refusal, and the requeue has already been handled, so the caller must not repeat it.
extern "C" int scsi_dispatch_cmd(struct scsi_command *cmd)
{
	struct scsi_device *sdev = cmd->device;
	struct scsi_host *host = sdev->host;
	int rtn = 0;
	if (sdev->state == SDEV_DEL) {
		cmd->result = DID_NO_CONNECT << 16;
		atomic_inc(&sdev->iorequest_cnt);
		// No timer is armed yet, so scsi_done would take the command for expired and drop it. This
		// goes straight to the finish instead.
		scsi_cmd_done_finish(cmd);
		return 0;
	}
	if (sdev->state == SDEV_BLOCK) {
		scsi_queue_insert(cmd, SCSI_MLQUEUE_DEVICE_BUSY);
		SCSI_LOG(SCSI_LOG_MLQUEUE_SHIFT, 3, printk("queuecommand : device blocked \n"));
		return 0;
	}
	// Puts the low three bits of the LUN into the top of byte 1 and keeps the other five. With LUN
	// 3 and a byte of 0x08, 3 << 5 is 0x60 and the byte becomes 0x68.
	if (sdev->scsi_level <= SCSI_2 && sdev->scsi_level != SCSI_UNKNOWN)
		cmd->cmnd[1] = (cmd->cmnd[1] & 0x1f) | (sdev->lun << 5 & 0xe0);
	if (host->resetting && time_before(jiffies, host->last_reset + 2000)) {
		// The bus is settling after a reset.
		unsigned long left = host->last_reset + 2000 - jiffies;
		while (left--)
			mdelay(1);
		host->resetting = 0;
	}
	// Must be armed before queuecommand, which may complete the command before it returns:
	// scsi_done accepts only a command whose timer is pending.
	scsi_add_timer(cmd, cmd->timeout_per_command, scsi_times_out);
	scsi_log_send(cmd);
	atomic_inc(&sdev->iorequest_cnt);
	if ((u16)cmd->cmd_len > host->max_cmd_len) {
		SCSI_LOG(SCSI_LOG_MLQUEUE_SHIFT, 3,
			 printk("queuecommand : command too long. cdb_size=%d host->max_cmd_len=%d\n", cmd->cmd_len,
				host->max_cmd_len));
		cmd->result = DID_ABORT << 16;
		scsi_done(cmd);
		goto out;
	}
	{
		unsigned long flags;
		spin_lock_irqsave(host->host_lock, flags);
		cmd->serial_number = host->cmd_serial_number++;
		// scsi_cmd_done_finish stores 0 in a finished command, so 0 is skipped when the counter
		// wraps.
		if (!cmd->serial_number)
			cmd->serial_number = host->cmd_serial_number++;
		// scsi_remove_host sets this state under the same lock, so once it is set no command
		// reaches the driver from here.
		if (host->state == SHOST_DEL) {
			cmd->result = DID_NO_CONNECT << 16;
			scsi_done(cmd);
		} else {
			rtn = host->hostt->queuecommand(cmd, scsi_done);
		}
		spin_unlock_irqrestore(host->host_lock, flags);
	}
	if (rtn) {
		// If the timer has already expired, the timeout path owns the command and it must not be
		// requeued here. Otherwise iodone_cnt balances the count taken above, since the next
		// dispatch counts the command again. A refusal other than SCSI_MLQUEUE_DEVICE_BUSY is
		// treated as a busy host.
		if (scsi_delete_timer(cmd)) {
			atomic_inc(&sdev->iodone_cnt);
			scsi_queue_insert(cmd, rtn == SCSI_MLQUEUE_DEVICE_BUSY ? rtn : SCSI_MLQUEUE_HOST_BUSY);
		}
		SCSI_LOG(SCSI_LOG_MLQUEUE_SHIFT, 3, printk("queuecommand : request rejected\n"));
	}
out:
	SCSI_LOG(SCSI_LOG_MLQUEUE_SHIFT, 3, printk("leaving scsi_dispatch_cmnd()\n"));
	return rtn;
}

extern "C" void scsi_done(struct scsi_command *cmd)
{
	// Whoever finds the timer pending owns the command: this or the expiry.
	if (!scsi_delete_timer(cmd))
		return;
	scsi_cmd_done_finish(cmd);
}

// The caller must own the command, with its timer removed, expired or not yet armed. The result is
// only counted here; the verdict on it comes later, in scsi_softirq_done.
extern "C" void scsi_cmd_done_finish(struct scsi_command *cmd)
{
	struct request *rq = cmd->request;
	cmd->serial_number = 0;
	atomic_inc(&cmd->device->iodone_cnt);
	if (cmd->result)
		atomic_inc(&cmd->device->ioerr_cnt);
	BUG_ON(!rq);
	blk_complete_request(rq);
}

extern "C" void scsi_req_abort_cmd(struct scsi_command *cmd)
{
	// If the timer is gone, completion or expiry already has the command and nothing is left to
	// do.
	if (!scsi_delete_timer(cmd))
		return;
	scsi_times_out((unsigned long)cmd);
}

// Runs with the timer no longer pending, so the command belongs to this call. The transport's
// handler takes precedence over the driver's, and with neither the command goes to error handling.
extern "C" void scsi_times_out(unsigned long data)
{
	auto *cmd = reinterpret_cast<struct scsi_command *>(data);
	scsi_log_completion(cmd, TIMEOUT);
	int (*timed_out)(struct scsi_command *) = cmd->device->host->transport->eh_timed_out;
	if (!timed_out)
		timed_out = cmd->device->host->hostt->eh_timed_out;
	int eh = timed_out ? timed_out(cmd) : EH_NOT_HANDLED;
	if (eh == EH_HANDLED) {
		scsi_cmd_done_finish(cmd);
		return;
	}
	if (eh == EH_RESET_TIMER) {
		// Starts a full new period, and from here a normal completion can claim the command again.
		scsi_add_timer(cmd, cmd->timeout_per_command, scsi_times_out);
		return;
	}
	// If error handling does not take the command, it is ended here with a timeout result;
	// otherwise nobody would complete it.
	if (!scsi_eh_scmd_add(cmd, SCSI_EH_CANCEL_CMD)) {
		cmd->result |= DID_TIME_OUT << 16;
		scsi_cmd_done_finish(cmd);
	}
}

extern "C" void scsi_softirq_done(struct request *rq)
{
	auto *cmd = static_cast<struct scsi_command *>(rq->driver_special);
	// Allows for the first try and each permitted retry: with allowed at 5 and 30 seconds per try,
	// (5 + 1) * 30 gives 180 seconds.
	unsigned long wait_for = (cmd->allowed + 1) * cmd->timeout_per_command;
	INIT_LIST_HEAD(&cmd->eh_entry);
	int disp = scsi_decide_disposition(cmd);
	// Past the limit a retry, a requeue and a failure all turn into a plain finish. Some verdicts
	// do not count against allowed, and without this test they could send a command round without
	// end.
	if (disp != SUCCESS && time_before(cmd->jiffies_at_alloc + wait_for, jiffies)) {
		sdev_printk(KERN_ERR, cmd->device, "timing out command, waited %lus\n", wait_for / HZ);
		disp = SUCCESS;
	}
	scsi_log_completion(cmd, disp);
	switch (disp) {
	case SUCCESS:
		scsi_finish_command(cmd);
		break;
	case RETRY:
		scsi_queue_insert(cmd, SCSI_MLQUEUE_EH_RETRY);
		break;
	case MLQUEUE:
		scsi_queue_insert(cmd, SCSI_MLQUEUE_DEVICE_BUSY);
		break;
	default:
		// FAILED and any verdict not listed above end up here. If error handling declines, the
		// command is finished with the result it has.
		if (!scsi_eh_scmd_add(cmd, 0))
			scsi_finish_command(cmd);
	}
}

// Turns sense data into a verdict. RETRY is only a request, since scsi_decide_disposition passes
// it through scsi_maybe_retry; the other values are returned unchanged.
extern "C" int scsi_sense_disposition(struct scsi_command *cmd)
{
	struct scsi_sense_hdr sshdr;
	if (!scsi_command_normalize_sense(cmd, &sshdr))
		return FAILED;
	// Deferred sense reports on an earlier command, so this one is worth sending again.
	if (scsi_sense_is_deferred(&sshdr))
		return RETRY;
	struct scsi_device *sdev = cmd->device;
	// An attached handler is asked before the rules below, and its answer is final unless it is
	// SCSI_RETURN_NOT_HANDLED.
	if (sdev->handler && sdev->handler->sense_check) {
		int rc = sdev->handler->sense_check(sdev, &sshdr);
		if (rc != SCSI_RETURN_NOT_HANDLED)
			return rc;
	}
	const unsigned char *sb = cmd->sense_buffer;
	// The two sense formats keep these flags in different places. In the second, an
	// additional_length above 3 means that at least bytes 8 to 11 follow the 8-byte header, so
	// byte 11 is there to be tested.
	if (sshdr.response_code == 0x70) {
		if (sb[2] & 0xe0)
			return SUCCESS;
	} else if (sshdr.additional_length > 3 && sb[8] == 0x04 && (sb[11] & 0xe0)) {
		return SUCCESS;
	}
	switch (sshdr.sense_key) {
	case NO_SENSE:
	case RECOVERED_ERROR:
		return SUCCESS;
	case NOT_READY:
	case UNIT_ATTENTION:
		// Works once: the flag is cleared, so the next such report is judged by the rules below.
		if (sdev->expect_reset_ua) {
			sdev->expect_reset_ua = 0;
			return RETRY;
		}
		if (sshdr.asc == 0x04 && sshdr.ascq == 0x01)
			return RETRY;
		// FAILED hands the command to error handling; a device without allow_restart has the
		// condition reported instead.
		if (sdev->allow_restart && sshdr.asc == 0x04 && sshdr.ascq == 0x02)
			return FAILED;
		return SUCCESS;
	case MEDIUM_ERROR:
		if (sshdr.asc == 0x11 || sshdr.asc == 0x13 || sshdr.asc == 0x14)
			return SUCCESS;
		return RETRY;
	case HARDWARE_ERROR:
		// MLQUEUE does not count against allowed; only the time limit in scsi_softirq_done bounds
		// it.
		return sdev->retry_hwerror ? MLQUEUE : SUCCESS;
	case ABORTED_COMMAND:
		return sshdr.asc == 0x10 ? SUCCESS : RETRY;
	default:
		return SUCCESS;
	}
}

// Looks at the device, the host byte, the message byte and the status byte in that order. A later
// one is consulted only if the earlier ones left the case open.
extern "C" int scsi_decide_disposition(struct scsi_command *cmd)
{
	if (!scsi_device_online(cmd->device)) {
		SCSI_LOG(SCSI_LOG_ERROR_SHIFT, 5,
			 printk("%s: device offline - report as SUCCESS\n", "scsi_decide_disposition"));
		return SUCCESS;
	}
	switch (host_byte(cmd->result)) {
	case DID_PASSTHROUGH:
		// Clears the host byte, bits 16 to 23, so that it is not taken for an error later; the
		// status in the low byte stays.
		cmd->result &= 0xff00ffff;
		return SUCCESS;
	case DID_OK:
		break;
	case DID_NO_CONNECT:
	case DID_BAD_TARGET:
	case DID_ABORT:
	case DID_RESET:
		return SUCCESS;
	case DID_SOFT_ERROR:
	case DID_BUS_BUSY:
	case DID_PARITY:
		return scsi_maybe_retry(cmd);
	// Retried without touching the retry count, unlike the cases above.
	case DID_IMM_RETRY:
		return RETRY;
	case DID_REQUEUE:
		return MLQUEUE;
	case DID_ERROR:
		// A reservation conflict is left to the status switch below, which ends the command;
		// trying it again here would only use up retries.
		if (msg_byte(cmd->result) == 0 && (cmd->result & 0xfe) == SAM_STAT_RESERVATION_CONFLICT)
			break;
		return scsi_maybe_retry(cmd);
	case DID_TIME_OUT:
		if (cmd->cmnd[0] == TEST_UNIT_READY || cmd->cmnd[0] == INQUIRY)
			return SUCCESS;
		return FAILED;
	default:
		return FAILED;
	}
	if (msg_byte(cmd->result))
		return FAILED;
	// The mask drops bit 0 before the comparison with the status codes.
	switch (cmd->result & 0xfe) {
	case SAM_STAT_TASK_SET_FULL:
	case SAM_STAT_BUSY:
		return MLQUEUE;
	case SAM_STAT_GOOD:
	case SAM_STAT_COMMAND_TERMINATED:
	case SAM_STAT_TASK_ABORTED:
		return SUCCESS;
	case SAM_STAT_CHECK_CONDITION: {
		int rtn = scsi_sense_disposition(cmd);
		return rtn == RETRY ? scsi_maybe_retry(cmd) : rtn;
	}
	case SAM_STAT_CONDITION_MET:
	case SAM_STAT_INTERMEDIATE:
	case SAM_STAT_INTERMEDIATE_CONDITION_MET:
	case SAM_STAT_ACA_ACTIVE:
		return SUCCESS;
	case SAM_STAT_RESERVATION_CONFLICT:
		sdev_printk(KERN_INFO, cmd->device, "reservation conflict\n");
		return SUCCESS;
	default:
		return FAILED;
	}
}

// Puts the command back on its request queue. The two busy reasons load a blocked counter, while
// SCSI_MLQUEUE_EH_RETRY leaves both alone.
extern "C" int scsi_queue_insert(struct scsi_command *cmd, int reason)
{
	struct scsi_device *sdev = cmd->device;
	struct request_queue *q = sdev->request_queue;
	SCSI_LOG(SCSI_LOG_MLQUEUE_SHIFT, 1, printk("Inserting command %p into mlqueue\n", cmd));
	if (reason == SCSI_MLQUEUE_HOST_BUSY)
		sdev->host->host_blocked = sdev->host->max_host_blocked;
	else if (reason == SCSI_MLQUEUE_DEVICE_BUSY)
		sdev->device_blocked = sdev->max_device_blocked;
	// The command gives up its busy slot before the queue runs again, since it will be dispatched
	// like a new one.
	scsi_release_busy(sdev);
	{
		unsigned long flags;
		spin_lock_irqsave(q->lock, flags);
		blk_requeue_request(q, cmd->request);
		spin_unlock_irqrestore(q->lock, flags);
	}
	scsi_run_device_queue(q);
	return 0;
}

extern "C" void scsi_finish_command(struct scsi_command *cmd)
{
	struct scsi_device *sdev = cmd->device;
	struct scsi_host *host = sdev->host;
	scsi_release_busy(sdev);
	// A finished command shows that host and device take work again, so the counters loaded by
	// scsi_queue_insert are cleared.
	host->host_blocked = 0;
	sdev->device_blocked = 0;
	// Matches response codes 0x70 to 0x7f whether or not the top bit is set: 0xf0 & 0x70 is 0x70
	// as well.
	if ((cmd->sense_buffer[0] & 0x70) == 0x70)
		cmd->result |= DRIVER_SENSE << 24;
	SCSI_LOG(SCSI_LOG_MLCOMPLETE_SHIFT, 4,
		 sdev_printk(KERN_INFO, sdev, "Notifying upper driver of completion (result %x)\n", cmd->result));
	unsigned good = scsi_bufflen(cmd);
	struct request *rq = cmd->request;
	if (!blk_pc_request(rq)) {
		struct scsi_driver *drv = nullptr;
		if (rq->disk && rq->disk->private_data)
			drv = *static_cast<struct scsi_driver **>(rq->disk->private_data);
		unsigned old = good;
		if (drv && drv->done)
			good = drv->done(cmd);
		// The residue is subtracted only if the driver left the count alone. With 4096 bytes, a
		// residue of 512 and no change by done, 3584 are reported; if done returned 1024, that
		// stands.
		if (good == old)
			good -= scsi_get_resid(cmd);
	}
	scsi_io_completion(cmd, good);
}
