// Each logical unit's request queue: its limits, preparing requests into
// commands with scatter-gather tables from dedicated pools, the request
// function that admits commands within the device, target and host
// limits, ending requests for finished commands, and restarting queues.
#include <quarn/bio.h>
#include <quarn/bug.h>
#include <quarn/elevator.h>
#include <quarn/errno.h>
#include <quarn/genhd.h>
#include <quarn/kernel.h>
#include <quarn/mempool.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "scsi_priv.h"

namespace {

// Turns queued requests into SCSI commands, feeds them to the host and finishes them.
// scsi_default_prep attaches a command and its scatter-gather table to a packet request, then
// scsi_request_fn claims a device slot and a host slot and dispatches it. scsi_io_completion later
// frees the tables and ends or requeues the request, and then scsi_run_device_queue restarts this
// queue and those starved by a full host. device_busy changes under the queue lock, host_busy and
// the starved list under the host lock, and the two locks are taken in turn, not nested.
// scsi_init_queue must run first to create the pools.
struct scsi_host_sg_pool {
	unsigned size;
	const char *name;
	struct kmem_cache *slab;
	mempool_t *pool;
};

constinit scsi_host_sg_pool scsi_sg_pools[] = {
	{8, "sgpool-8"}, {16, "sgpool-16"}, {32, "sgpool-32"}, {64, "sgpool-64"}, {128, "sgpool-128"},
};
constinit struct kmem_cache *scsi_io_context_cache;
constinit struct kmem_cache *scsi_sdb_cache;

struct scatterlist *scsi_sg_alloc(unsigned int nents, gfp_t gfp)
{
	int idx = scsi_sgpool_index(nents);
	BUG_ON(idx < 0);
	return static_cast<struct scatterlist *>(mempool_alloc(scsi_sg_pools[idx].pool, gfp));
}

void scsi_sg_free(struct scatterlist *sgl, unsigned int nents)
{
	// nents must be the count used for the allocation, since it alone picks the pool.
	int idx = scsi_sgpool_index(nents);
	mempool_free(sgl, scsi_sg_pools[idx].pool);
}

int scsi_alloc_sgtable(struct scsi_data_buffer *sdb, int nents, gfp_t gfp)
{
	BUG_ON(!nents);
	int ret = __sg_alloc_table(&sdb->table, nents, SCSI_MAX_SG_SEGMENTS, gfp, scsi_sg_alloc);
	if (ret)
		__sg_free_table(&sdb->table, SCSI_MAX_SG_SEGMENTS, scsi_sg_free);
	return ret;
}

void scsi_free_sgtable(struct scsi_data_buffer *sdb)
{
	__sg_free_table(&sdb->table, SCSI_MAX_SG_SEGMENTS, scsi_sg_free);
}

int scsi_init_sgtable(struct request *req, struct scsi_data_buffer *sdb, gfp_t gfp)
{
	if (scsi_alloc_sgtable(sdb, req->phys_segments, gfp))
		return 2; // defer
	int count = blk_rq_map_sg(req->queue, req, sdb->table.sgl);
	// Mapping may merge adjacent segments, so count can be below the number allocated; a larger
	// count would mean the table was overrun.
	BUG_ON(count > (int)sdb->table.nents);
	sdb->table.nents = count;
	// Packet requests count in bytes, the others in 512-byte sectors: 8 sectors give 4096.
	sdb->length = blk_pc_request(req) ? req->data_length : req->sectors_left << 9;
	return 0;
}

struct scsi_command *scsi_get_cmd_from_req(struct scsi_device *sdev, struct request *req)
{
	// A command already attached to the request is used again instead of allocating a second one.
	struct scsi_command *cmd = static_cast<struct scsi_command *>(req->driver_special);
	if (!cmd) {
		cmd = scsi_get_command(sdev, GFP_ATOMIC);
		if (!cmd)
			return nullptr;
		req->driver_special = cmd;
	}
	cmd->tag = req->tag;
	cmd->request = req;
	// Points into the request and is no copy: clearing cmnd in scsi_setup_fs_cmnd clears the
	// request's own command bytes, and the request must outlive this use of the command.
	cmd->cmnd = req->command;
	return cmd;
}

// Puts the request's command and forgets it.
void scsi_unprep_request(struct request *req)
{
	auto *cmd = static_cast<struct scsi_command *>(req->driver_special);
	req->flags &= ~REQ_DONTPREP;
	req->driver_special = nullptr;
	scsi_put_command(cmd);
}

void scsi_init_cmd_errh(struct scsi_command *cmd)
{
	cmd->serial_number = 0;
	scsi_set_resid(cmd, 0);
	memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
	if (!cmd->cmd_len)
		cmd->cmd_len = scsi_command_size(cmd->cmnd);
}

// A request for a device that cannot take it ends as if dispatched.
void scsi_kill_request(struct request *req, struct request_queue *q)
{
	auto *cmd = static_cast<struct scsi_command *>(req->driver_special);
	if (!cmd) {
		// Never prepared: nothing was counted for it.
		req->flags |= REQ_QUIET;
		while (__blk_end_request(req, -EIO, blk_rq_bytes(req)))
			;
		return;
	}
	struct scsi_device *sdev = cmd->device;
	struct scsi_host *host = sdev->host;
	elv_dequeue_request(q, req);
	scsi_init_cmd_errh(cmd);
	cmd->result = DID_NO_CONNECT << 16;
	atomic_inc(&sdev->iorequest_cnt);
	// Both busy counts are raised because finishing a command lowers them, as scsi_release_busy
	// does; without this they would drop too far. The queue lock is released before the host lock
	// is taken, and interrupts stay off throughout.
	sdev->device_busy++;
	spin_unlock_irqs_off(q->lock);
	spin_lock_irqs_off(host->host_lock);
	host->host_busy++;
	spin_unlock_irqs_off(host->host_lock);
	spin_lock_irqs_off(q->lock);
	scsi_cmd_done_finish(cmd);
}

// Called with the queue lock held; false: stop this run.
bool scsi_dev_queue_ready(struct request_queue *q, struct scsi_device *sdev)
{
	if (sdev->device_busy >= sdev->queue_depth)
		return false;
	// With nothing outstanding, no completion will restart the queue, so each run counts
	// device_blocked down and plugs the queue for another try. From 3, two runs are refused and
	// the third goes through. With commands outstanding the count stays put and the last line
	// refuses.
	if (sdev->device_busy == 0 && sdev->device_blocked) {
		if (--sdev->device_blocked == 0) {
			SCSI_LOG(SCSI_LOG_MLQUEUE_SHIFT, 3, sdev_printk(KERN_INFO, sdev, "unblocking device at zero depth\n"));
		} else {
			blk_plug_device(q);
			return false;
		}
	}
	return !sdev->device_blocked;
}

// Called with the host lock held.
bool scsi_host_queue_ready(struct request_queue *q, struct scsi_host *host, struct scsi_device *sdev)
{
	if (scsi_host_in_recovery(host))
		return false;
	// The same countdown as for the device, but without a plug: scsi_request_fn plugs the queue
	// itself when its device has nothing outstanding.
	if (host->host_busy == 0 && host->host_blocked) {
		if (--host->host_blocked == 0)
			SCSI_LOG(SCSI_LOG_MLQUEUE_SHIFT, 3, printk(KERN_INFO "scsi%d unblocking host at zero depth\n", host->host_no));
		else
			return false;
	}
	// A can_queue of 0 or less means no limit. A device refused here waits on the starved list
	// until scsi_run_device_queue takes it off, and the list_empty test keeps it from being linked
	// twice.
	if ((host->can_queue > 0 && host->host_busy >= (unsigned)host->can_queue) || host->host_blocked ||
	    host->self_blocked) {
		if (list_empty(&sdev->starved_entry))
			list_add_tail(&sdev->starved_entry, &host->starved_list);
		return false;
	}
	if (!list_empty(&sdev->starved_entry))
		list_del_init(&sdev->starved_entry);
	return true;
}

void scsi_request_fn(struct request_queue *q)
{
	auto *sdev = static_cast<struct scsi_device *>(q->driver_data);
	struct request *req;
	if (!sdev) {
		printk("scsi: killing requests for dead queue\n");
		while ((req = elv_next_request(q)))
			scsi_kill_request(req, q);
		return;
	}
	// Entered and left with the queue lock held, but the lock is dropped in between, so this
	// reference keeps the device alive meanwhile.
	if (!get_device(&sdev->sdev_gendev))
		return;
	struct scsi_host *host = sdev->host;
	while (!blk_queue_plugged(q)) {
		req = elv_next_request(q);
		if (!req || !scsi_dev_queue_ready(q, sdev))
			break;
		if (!scsi_device_online(sdev)) {
			sdev_printk(KERN_ERR, sdev, "rejecting I/O to offline device\n");
			scsi_kill_request(req, q);
			continue;
		}
		// blk_queue_start_tag returns 0 when it has tagged the request and taken it off the queue
		// itself; otherwise the request must be dequeued here.
		if (!(blk_queue_tagged(q) && !blk_queue_start_tag(q, req)))
			elv_dequeue_request(q, req);
		// Counted before the lock is dropped, so that another run of this queue sees the slot as
		// taken.
		sdev->device_busy++;
		spin_unlock_irqs_off(q->lock);
		auto *cmd = static_cast<struct scsi_command *>(req->driver_special);
		if (!cmd) {
			printk(KERN_CRIT "impossible request in %s.\n", "scsi_request_fn");
			blk_dump_rq_flags(req, "foo");
			BUG();
		}
		spin_lock_irqs_off(host->host_lock);
		bool ready = true;
		// The queue is tagged but the request got no tag, so the device waits on the starved list.
		if (blk_queue_tagged(q) && !blk_rq_tagged(req)) {
			if (list_empty(&sdev->starved_entry))
				list_add_tail(&sdev->starved_entry, &host->starved_list);
			ready = false;
		}
		if (ready && !scsi_host_queue_ready(q, host, sdev))
			ready = false;
		struct scsi_target *starget = scsi_target(sdev);
		// Such a target serves one of its devices at a time. The first to get here becomes the
		// owner, and scsi_run_device_queue clears the owner so that siblings get a turn.
		if (ready && starget->single_lun) {
			if (starget->single_lun_owner && starget->single_lun_owner != sdev)
				ready = false;
			else
				starget->single_lun_owner = sdev;
		}
		// Puts the request back and undoes the device count. If nothing else is outstanding, no
		// completion will run this queue, so it is plugged to be tried later.
		if (!ready) {
			spin_unlock_irqs_off(host->host_lock);
			spin_lock_irqs_off(q->lock);
			blk_requeue_request(q, req);
			sdev->device_busy--;
			if (sdev->device_busy == 0)
				blk_plug_device(q);
			goto out;
		}
		// Claimed under the same hold of the host lock as the checks, so two devices cannot both
		// take the last slot.
		host->host_busy++;
		spin_unlock_irq(host->host_lock);
		scsi_init_cmd_errh(cmd);
		int rtn = scsi_dispatch_cmd(cmd);
		spin_lock_irq(q->lock);
		if (rtn) {
			if (sdev->device_busy == 0)
				blk_plug_device(q);
			break;
		}
	}
out:
	// Dropping the reference may release the device, which must not happen under its queue lock.
	// The lock is taken again because the caller expects to hold it.
	spin_unlock_irq(q->lock);
	put_device(&sdev->sdev_gendev);
	spin_lock_irq(q->lock);
}

// Returns 0 when the command is no longer the caller's, having been released or requeued, and 1
// when bytes remain and the caller still owns it.
int scsi_end_request_bytes(struct scsi_command *cmd, int error, unsigned bytes, int requeue)
{
	struct request_queue *q = cmd->device->request_queue;
	struct request *req = cmd->request;
	if (blk_end_request(req, error, bytes)) {
		unsigned leftover = blk_pc_request(req) ? req->data_length : req->done_sectors_left << 9;
		// A fail-fast request gets no second try: an error on part of it ends the rest too. With
		// 4096 of 8192 bytes ended, leftover is the other 4096.
		if (error && (req->flags & REQ_FAILFAST)) {
			if (blk_end_request(req, error, leftover))
				BUG();
		} else {
			if (requeue) {
				scsi_requeue_request(q, cmd);
				return 0;
			}
			return 1; // the caller goes on with what remains
		}
	}
	// Finished: release the command and let the queue go on.
	struct scsi_device *sdev = cmd->device;
	// Keeps the device, and with it q, while the queue is run after the command has been put.
	get_device(&sdev->sdev_gendev);
	scsi_put_command(cmd);
	scsi_run_device_queue(q);
	put_device(&sdev->sdev_gendev);
	return 0;
}

} // namespace

// Pool sizes double from 8, so the index is the bit length of nents - 1, less 3. 9 gives 8, four
// bits, index 1 (16 entries); 33 gives 32, six bits, index 3 (64 entries). Counts up to 8 use
// index 0, and one above the limit gives -1.
extern "C" int scsi_sgpool_index(unsigned nents)
{
	if (nents <= 8)
		return 0;
	if (nents > SCSI_MAX_SG_SEGMENTS)
		return -1;
	int idx = 0;
	unsigned v = nents - 1;
	while (v) {
		idx++;
		v >>= 1;
	}
	return idx - 3;
}

extern "C" const char *scsi_sgpool_name(int index)
{
	return index >= 0 && index < (int)ARRAY_SIZE(scsi_sg_pools) ? scsi_sg_pools[index].name : nullptr;
}

// Each part is cleared once freed, so a second call finds nothing left. The other direction's
// buffer hangs on the partner's driver_special and was allocated on its own in scsi_init_io, so
// both its table and its holder are freed.
extern "C" void scsi_release_buffers(struct scsi_command *cmd)
{
	if (cmd->sdb.table.nents)
		scsi_free_sgtable(&cmd->sdb);
	memset(&cmd->sdb, 0, sizeof(cmd->sdb));
	struct request *req = cmd->request;
	if (req && req->partner && req->partner->driver_special) {
		auto *bidi = static_cast<struct scsi_data_buffer *>(req->partner->driver_special);
		scsi_free_sgtable(bidi);
		kmem_cache_free(scsi_sdb_cache, bidi);
		req->partner->driver_special = nullptr;
	}
	if (cmd->prot_sdb && cmd->prot_sdb->table.nents) {
		scsi_free_sgtable(cmd->prot_sdb);
		memset(cmd->prot_sdb, 0, sizeof(*cmd->prot_sdb));
	}
}

extern "C" int scsi_init_io(struct scsi_command *cmd, gfp_t gfp)
{
	struct request *req = cmd->request;
	int error = scsi_init_sgtable(req, &cmd->sdb, gfp);
	if (error)
		goto err_exit;
	if (req->partner) {
		auto *bidi = static_cast<struct scsi_data_buffer *>(kmem_cache_zalloc(scsi_sdb_cache, GFP_ATOMIC));
		if (!bidi) {
			error = 2;
			goto err_exit;
		}
		// Attached before the table is filled, so that scsi_release_buffers finds the holder if
		// filling fails.
		req->partner->driver_special = bidi;
		error = scsi_init_sgtable(req->partner, bidi, GFP_ATOMIC);
		if (error)
			goto err_exit;
	}
	return 0;
err_exit:
	// The tables go first, while cmd is still held. A deferred request is then unprepared, so that
	// its next try starts with a new command.
	scsi_release_buffers(cmd);
	if (error == 1) {
		scsi_put_command(cmd);
		req->driver_special = nullptr;
	} else if (error == 2) {
		scsi_unprep_request(req);
	}
	return error;
}

// Returns 0 to go on, 1 to fail the request and 2 to defer it; scsi_prep_return acts on the same
// values.
extern "C" int scsi_prep_state_check(struct scsi_device *sdev, struct request *req)
{
	switch (sdev->state) {
	case SDEV_RUNNING:
		return 0;
	case SDEV_OFFLINE:
		sdev_printk(KERN_ERR, sdev, "rejecting I/O to offline device\n");
		return 1;
	case SDEV_DEL:
		sdev_printk(KERN_ERR, sdev, "rejecting I/O to dead device\n");
		return 1;
	// These states are pauses, so normal requests wait in the queue instead of failing, and
	// REQ_PREEMPT ones go through.
	case SDEV_QUIESCE:
	case SDEV_BLOCK:
		return (req->flags & REQ_PREEMPT) ? 0 : 2;
	default:
		return (req->flags & REQ_PREEMPT) ? 0 : 1;
	}
}

extern "C" int scsi_prep_return(struct request_queue *q, struct request *req, int ret)
{
	auto *sdev = static_cast<struct scsi_device *>(q->driver_data);
	switch (ret) {
	case 1:
		req->error_status = DID_NO_CONNECT << 16;
		if (req->driver_special) {
			auto *cmd = static_cast<struct scsi_command *>(req->driver_special);
			scsi_release_buffers(cmd);
			scsi_put_command(cmd);
			req->driver_special = nullptr;
		}
		break;
	// A deferred request stays queued. With nothing outstanding there is no completion to run the
	// queue, so it is plugged for a later try.
	case 2:
		if (sdev->device_busy == 0)
			blk_plug_device(q);
		break;
	default:
		req->flags |= REQ_DONTPREP;
	}
	return ret;
}

extern "C" int scsi_setup_blk_pc_cmnd(struct scsi_device *sdev, struct request *req)
{
	int ret = scsi_prep_state_check(sdev, req);
	if (ret)
		return ret;
	struct scsi_command *cmd = scsi_get_cmd_from_req(sdev, req);
	if (!cmd)
		return 2;
	if (req->bio_head) {
		BUG_ON(!req->phys_segments);
		ret = scsi_init_io(cmd, GFP_ATOMIC);
		if (ret)
			return ret;
	} else {
		BUG_ON(req->data_length);
		memset(&cmd->sdb, 0, sizeof(cmd->sdb));
		req->segment_buffer = nullptr;
	}
	cmd->cmd_len = req->command_length;
	if (!req->data_length)
		cmd->sc_data_direction = DMA_NONE;
	else if (rq_data_dir(req) == WRITE)
		cmd->sc_data_direction = DMA_TO_DEVICE;
	else
		cmd->sc_data_direction = DMA_FROM_DEVICE;
	cmd->transfersize = req->data_length;
	cmd->allowed = req->retries;
	cmd->timeout_per_command = req->timeout;
	return 0;
}

extern "C" int scsi_setup_fs_cmnd(struct scsi_device *sdev, struct request *req)
{
	int ret = scsi_prep_state_check(sdev, req);
	if (ret)
		return ret;
	// The handler runs before this function attaches a command, and a nonzero value from it stops
	// the preparation.
	if (sdev->handler && sdev->handler->prepare) {
		ret = sdev->handler->prepare(sdev, req);
		if (ret)
			return ret;
	}
	BUG_ON(!req->phys_segments);
	struct scsi_command *cmd = scsi_get_cmd_from_req(sdev, req);
	if (!cmd)
		return 2;
	memset(cmd->cmnd, 0, BLK_MAX_CDB);
	return scsi_init_io(cmd, GFP_ATOMIC);
}

extern "C" int scsi_default_prep(struct request_queue *q, struct request *req)
{
	auto *sdev = static_cast<struct scsi_device *>(q->driver_data);
	// Only packet requests are prepared here; the rest get 1 and fail, so a driver that takes file
	// system requests needs its own prepare hook.
	int ret = blk_pc_request(req) ? scsi_setup_blk_pc_cmnd(sdev, req) : 1;
	return scsi_prep_return(q, req, ret);
}

extern "C" u64 scsi_calculate_bounce_limit(struct scsi_host *host)
{
	// 24 address bits, the first 16 MB: pages above that are copied through low memory.
	if (host->unchecked_isa_dma)
		return 0xffffff;
	struct device *parent = host->shost_gendev.parent;
	// An I/O memory map reaches all of memory for any device.
	if (!dma_get_ops(parent)->is_phys)
		return BLK_BOUNCE_ANY;
	if (parent && parent->dma_mask)
		return *parent->dma_mask;
	return BLK_BOUNCE_ANY; // no mask: everything reachable (memory hosts)
}

extern "C" struct request_queue *__scsi_alloc_queue(struct scsi_host *host, request_hook_fn *request_fn)
{
	struct request_queue *q = blk_init_queue(request_fn, nullptr);
	if (!q)
		return nullptr;
	blk_queue_max_hw_segments(q, host->sg_tablesize);
	blk_queue_max_phys_segments(q, 2048);
	blk_queue_max_sectors(q, host->max_sectors);
	blk_queue_bounce_limit(q, scsi_calculate_bounce_limit(host));
	blk_queue_segment_boundary(q, host->dma_boundary);
	struct device *parent = host->shost_gendev.parent;
	auto *parms = parent ? static_cast<struct device_dma_parameters *>(parent->dma_parms) : nullptr;
	if (parms)
		parms->segment_boundary_mask = host->dma_boundary;
	blk_queue_max_segment_size(q, parms ? parms->max_segment_size : 65536);
	if (!host->clustering)
		clear_bit(QUEUE_FLAG_CLUSTER, &q->flags);
	// A mask, not a size: it asks for 4-byte alignment.
	blk_queue_dma_alignment(q, 0x03);
	return q;
}

extern "C" struct request_queue *scsi_create_device_queue(struct scsi_device *sdev)
{
	struct request_queue *q = __scsi_alloc_queue(sdev->host, scsi_request_fn);
	if (!q)
		return nullptr;
	blk_queue_prep_rq(q, scsi_default_prep);
	blk_queue_softirq_done(q, scsi_softirq_done);
	return q;
}

extern "C" void scsi_release_device_queue(struct request_queue *q) { blk_cleanup_queue(q); }

extern "C" void scsi_release_busy(struct scsi_device *sdev)
{
	struct scsi_host *host = sdev->host;
	struct request_queue *q = sdev->request_queue;
	{
		// The host count must fall before the wakeup, because error recovery waits for the host to
		// have only failed commands left. Call this once per counted command.
		irqsave_guard g(*host->host_lock);
		host->host_busy--;
		if (scsi_host_in_recovery(host) && (host->host_failed || host->eh_requests))
			scsi_eh_wakeup_if_idle(host);
	}
	irqsave_guard g(*q->lock);
	sdev->device_busy--;
}

extern "C" void scsi_run_device_queue(struct request_queue *q)
{
	auto *sdev = static_cast<struct scsi_device *>(q->driver_data);
	if (!sdev)
		return;
	struct scsi_host *host = sdev->host;
	unsigned long flags;
	struct scsi_target *starget = scsi_target(sdev);
	// Gives up ownership and runs this device first. If that did not claim the target again, its
	// siblings get their turn.
	if (starget->single_lun) {
		spin_lock_irqsave(host->host_lock, flags);
		starget->single_lun_owner = nullptr;
		spin_unlock_irqrestore(host->host_lock, flags);
		blk_run_queue(sdev->request_queue);
		spin_lock_irqsave(host->host_lock, flags);
		if (!starget->single_lun_owner) {
			struct scsi_device *other;
			list_for_each_entry(other, &starget->devices, same_target_siblings) {
				if (other == sdev || scsi_device_get(other))
					continue;
				spin_unlock_irqrestore(host->host_lock, flags);
				blk_run_queue(other->request_queue);
				spin_lock_irqsave(host->host_lock, flags);
				scsi_device_put(other);
			}
		}
		spin_unlock_irqrestore(host->host_lock, flags);
	}
	spin_lock_irqsave(host->host_lock, flags);
	// Serves starved devices in list order while the host has room. Each is unlinked before its
	// queue runs with the host lock dropped; one that is back on the list afterwards was refused
	// again, so the loop stops instead of spinning on it.
	while (!list_empty(&host->starved_list) && !host->host_blocked && !host->self_blocked &&
	       !(host->can_queue > 0 && host->host_busy >= (unsigned)host->can_queue)) {
		struct scsi_device *starved = list_entry(host->starved_list.next, struct scsi_device, starved_entry);
		list_del_init(&starved->starved_entry);
		spin_unlock_irqrestore(host->host_lock, flags);
		struct request_queue *sq = starved->request_queue;
		spin_lock_irqsave(sq->lock, flags);
		// The reentry mark on q is lent to sq for this one run, and taken back only if it was set
		// here, so a mark that sq already had is left alone.
		bool mark = blk_queue_flag(q, QUEUE_FLAG_REENTER) && !blk_queue_flag(sq, QUEUE_FLAG_REENTER);
		if (mark)
			set_bit(QUEUE_FLAG_REENTER, &sq->flags);
		__blk_run_queue(sq);
		if (mark)
			clear_bit(QUEUE_FLAG_REENTER, &sq->flags);
		spin_unlock_irqrestore(sq->lock, flags);
		spin_lock_irqsave(host->host_lock, flags);
		if (!list_empty(&starved->starved_entry))
			break;
	}
	spin_unlock_irqrestore(host->host_lock, flags);
	blk_run_queue(q);
}

extern "C" void scsi_requeue_request(struct request_queue *q, struct scsi_command *cmd)
{
	struct request *req = cmd->request;
	{
		unsigned long flags;
		// Unpreparing and requeueing under one hold of the lock keeps another run of the queue
		// from meeting the request half done. cmd must not be used afterwards.
		spin_lock_irqsave(q->lock, flags);
		scsi_unprep_request(req);
		blk_requeue_request(q, req);
		spin_unlock_irqrestore(q->lock, flags);
	}
	scsi_run_device_queue(q);
}

extern "C" void scsi_run_all_queues(struct scsi_host *host)
{
	struct scsi_device *sdev;
	shost_for_each_device(sdev, host)
		scsi_run_device_queue(sdev->request_queue);
}

extern "C" void scsi_io_completion(struct scsi_command *cmd, unsigned int good_bytes)
{
	int result = cmd->result;
	struct request_queue *q = cmd->device->request_queue;
	struct request *req = cmd->request;
	int error = 0;
	struct scsi_sense_hdr sshdr;
	bool sense_valid = false, sense_deferred = false;
	if (result) {
		sense_valid = scsi_command_normalize_sense(cmd, &sshdr);
		if (sense_valid)
			sense_deferred = scsi_sense_is_deferred(&sshdr);
	}
	if (blk_pc_request(req)) {
		req->error_status = result;
		if (result) {
			if (sense_valid && req->sense) {
				// Byte 7 counts the sense bytes after the first 8: a value of 10 gives 18. The cap
				// keeps the copy inside the buffer.
				unsigned len = 8 + cmd->sense_buffer[7];
				if (len > SCSI_SENSE_BUFFERSIZE)
					len = SCSI_SENSE_BUFFERSIZE;
				memcpy(req->sense, cmd->sense_buffer, len);
				req->sense_length = len;
			}
			// Deferred sense reports on an earlier command, so this one is not failed for it.
			if (!sense_deferred)
				error = -EIO;
		}
		if (req->partner) {
			auto *bidi = static_cast<struct scsi_data_buffer *>(req->partner->driver_special);
			req->data_length = scsi_get_resid(cmd);
			// Read before scsi_release_buffers frees the partner's holder.
			req->partner->data_length = bidi ? bidi->resid : 0;
			unsigned a = blk_rq_bytes(req), b = blk_rq_bytes(req->partner);
			scsi_release_buffers(cmd);
			if (blk_end_bidi_request(req, 0, a, b))
				BUG();
			struct scsi_device *sdev = cmd->device;
			get_device(&sdev->sdev_gendev);
			scsi_put_command(cmd);
			scsi_run_device_queue(q);
			put_device(&sdev->sdev_gendev);
			return;
		}
		// From here data_length is the residual, which scsi_execute uses to clear the part of the
		// buffer that was not received.
		req->data_length = scsi_get_resid(cmd);
	}
	BUG_ON(blk_fs_request(req) && req->partner);
	scsi_release_buffers(cmd);
	SCSI_LOG(SCSI_LOG_HLCOMPLETE_SHIFT, 1,
		 printk("%ld sectors total, %d bytes done.\n", (long)req->sectors_left, good_bytes));
	// With a zero result any remainder is requeued and the call returns 0, so the code below sees
	// only failed commands with bytes left.
	if (!scsi_end_request_bytes(cmd, error, good_bytes, result == 0))
		return;
	unsigned this_count = blk_rq_bytes(req);
	if (sense_valid && !sense_deferred) {
		switch (sshdr.sense_key) {
		case UNIT_ATTENTION:
			// Removable media may have been swapped, so going on could touch the wrong medium: the
			// request fails and changed is set. On a fixed device the attention is a notice, such
			// as a reset, and the command is repeated.
			if (cmd->device->removable) {
				cmd->device->changed = 1;
				scsi_end_request_bytes(cmd, -EIO, this_count, 1);
			} else {
				scsi_requeue_request(q, cmd);
			}
			return;
		case ILLEGAL_REQUEST:
			// The device rejected the 10-byte opcode. The flag is cleared before the requeue, so
			// that the next preparation can choose another form.
			if (cmd->device->use_10_for_rw && sshdr.asc == 0x20 && sshdr.ascq == 0x00 &&
			    (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10)) {
				cmd->device->use_10_for_rw = 0;
				scsi_requeue_request(q, cmd);
			} else if (sshdr.asc == 0x10) {
				scsi_end_request_bytes(cmd, -EIO, this_count, 0);
			} else {
				scsi_end_request_bytes(cmd, -EIO, this_count, 1);
			}
			return;
		case ABORTED_COMMAND:
			if (sshdr.asc == 0x10) {
				scsi_end_request_bytes(cmd, -EIO, this_count, 0);
				return;
			}
			break;
		case NOT_READY:
			if (sshdr.asc == 0x04) {
				// States a device can leave in time, such as becoming ready (0x01) or formatting
				// (0x04), so the request is tried again instead of failing.
				switch (sshdr.ascq) {
				case 0x01:
				case 0x04:
				case 0x05:
				case 0x06:
				case 0x07:
				case 0x08:
				case 0x09:
					scsi_requeue_request(q, cmd);
					return;
				}
			}
			if (!(req->flags & REQ_QUIET))
				scsi_cmd_print_sense_hdr(cmd, "Device not ready", &sshdr);
			scsi_end_request_bytes(cmd, -EIO, this_count, 1);
			return;
		case VOLUME_OVERFLOW:
			if (!(req->flags & REQ_QUIET)) {
				if (req->disk)
					scmd_printk(KERN_INFO, cmd, "[%s] Volume overflow, CDB: ", req->disk->name);
				else
					scmd_printk(KERN_INFO, cmd, "Volume overflow, CDB: ");
				__scsi_print_command(cmd->cmnd);
				scsi_print_sense("", cmd);
			}
			scsi_end_request_bytes(cmd, -EIO, this_count, 1);
			return;
		default:
			break;
		}
	}
	// The command was lost to a reset and not refused by the device, so it is repeated.
	if (host_byte(result) == DID_RESET) {
		scsi_requeue_request(q, cmd);
		return;
	}
	if (result && !(req->flags & REQ_QUIET)) {
		scsi_print_result(cmd);
		if (driver_byte(result) & DRIVER_SENSE)
			scsi_print_sense("", cmd);
	}
	scsi_end_request_bytes(cmd, -EIO, this_count, !result);
}

// Returns the start of the page holding byte *offset of the list, and rewrites *offset to the
// position in that page, which the caller must add. *len may shrink, so longer ranges take several
// calls. An offset past the end gives null.
extern "C" void *scsi_kmap_atomic_sg(struct scatterlist *sgl, int sg_count, size_t *offset, size_t *len)
{
	size_t sg_len = 0, len_complete = 0;
	struct scatterlist *sg = sgl;
	int i;
	// With entries of 4096 bytes and an offset of 5000, the second entry is chosen and
	// len_complete is 4096, so the byte is 904 into it. If that entry starts at 512 in its page,
	// *offset becomes 1416.
	for (i = 0; i < sg_count; i++, sg = sg_next(sg)) {
		len_complete = sg_len;
		sg_len += sg->length;
		if (sg_len > *offset)
			break;
	}
	if (i == sg_count) {
		printk(KERN_WARNING "%s: Bytes in sg: %zu, requested offset %zu, elements %d\n", "scsi_kmap_atomic_sg", sg_len,
		       *offset, sg_count);
		WARN_ON(1);
		return nullptr;
	}
	*offset = *offset - len_complete + sg->offset;
	struct page *page = sg_page(sg) + (*offset >> PAGE_SHIFT);
	*offset &= ~PAGE_MASK;
	size_t left = sg_len - len_complete - (*offset - sg->offset);
	if (left > PAGE_SIZE - *offset)
		left = PAGE_SIZE - *offset;
	if (*len > left)
		*len = left;
	return page_address(page);
}

extern "C" void scsi_kunmap_atomic_sg(void *virt) {}

extern "C" int scsi_init_queue(void)
{
	// 112 is the size of scsi_io_context, which is declared further down; the static_assert there
	// keeps the two equal.
	scsi_io_context_cache = kmem_cache_create("scsi_io_context", 112, 0, 0, nullptr);
	if (!scsi_io_context_cache) {
		printk(KERN_ERR "SCSI: can't init scsi io context cache\n");
		return -ENOMEM;
	}
	scsi_sdb_cache = kmem_cache_create("scsi_data_buffer", sizeof(struct scsi_data_buffer), 0, 0, nullptr);
	if (!scsi_sdb_cache) {
		printk(KERN_ERR "SCSI: can't init scsi sdb cache\n");
		goto cleanup_io_context;
	}
	for (auto &sgp : scsi_sg_pools) {
		sgp.slab = kmem_cache_create(sgp.name, sgp.size * sizeof(struct scatterlist), 0, SLAB_HWCACHE_ALIGN,
					     nullptr);
		if (!sgp.slab) {
			printk(KERN_ERR "SCSI: can't init sg slab %s\n", sgp.name);
			goto cleanup_sdb;
		}
		// Two elements stay in reserve, so that commands can still make progress when memory is
		// short.
		sgp.pool = mempool_create(2, mempool_alloc_slab, mempool_free_slab, sgp.slab);
		if (!sgp.pool) {
			printk(KERN_ERR "SCSI: can't init sg mempool %s\n", sgp.name);
			goto cleanup_sdb;
		}
	}
	return 0;
cleanup_sdb:
	// Walks all the pools, and the null checks skip what was never created. A pool goes before its
	// slab, because its reserved elements are returned there.
	for (auto &sgp : scsi_sg_pools) {
		if (sgp.pool)
			mempool_destroy(sgp.pool);
		if (sgp.slab)
			kmem_cache_destroy(sgp.slab);
		sgp.pool = nullptr;
		sgp.slab = nullptr;
	}
	kmem_cache_destroy(scsi_sdb_cache);
cleanup_io_context:
	kmem_cache_destroy(scsi_io_context_cache);
	return -ENOMEM;
}

extern "C" void scsi_exit_queue(void)
{
	kmem_cache_destroy(scsi_io_context_cache);
	kmem_cache_destroy(scsi_sdb_cache);
	for (auto &sgp : scsi_sg_pools) {
		mempool_destroy(sgp.pool);
		kmem_cache_destroy(sgp.slab);
	}
}

namespace {

// What an asynchronous command keeps until it completes.
struct scsi_io_context {
	// Filled on completion and handed to done. The context is freed right after that call, so done
	// must copy what it wants to keep.
	unsigned char sense[SCSI_SENSE_BUFFERSIZE];
	void *data;
	scsi_async_done_fn *done;
};
static_assert(sizeof(struct scsi_io_context) == 112);

void scsi_end_async_bio(struct bio *bio, int) { bio_put(bio); }

// A bio full or ended: counted again by the queue, bounced, appended.
int scsi_append_bio(struct request_queue *q, struct request *rq, struct bio *bio, bool writing)
{
	bio->flags &= ~(1ul << BIO_SEG_VALID);
	if (writing)
		bio->rw |= 1ul << BIO_RW;
	// May put a bounced bio in place of the original. On failure the bio is ended here, so the
	// caller must drop its pointer either way.
	blk_queue_bounce(q, &bio);
	int err = blk_rq_append_bio(q, rq, bio);
	if (err)
		bio_endio(bio, 0);
	return err;
}

// The first bufflen bytes of a scatterlist of nsegs entries, page by page,
// as the request's bios.
int scsi_map_sg_into_request(struct request *rq, struct scatterlist *sgl, int nsegs, unsigned bufflen, bool writing)
{
	struct request_queue *q = rq->queue;
	// An estimate for sizing the bios: 10000 bytes from offset 512 with 4096-byte pages span 3
	// pages. It can be too low when later entries start inside a page, hence the minimum of one
	// vector below.
	unsigned pages_left = (bufflen + sgl[0].offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned data_left = bufflen;
	struct bio *bio = nullptr;
	int err = 0;
	for (int i = 0; i < nsegs && data_left && !err; i++) {
		// Indexed directly, so the list must be one flat array and not chained.
		struct scatterlist *sg = &sgl[i];
		struct page *page = sg_page(sg);
		unsigned off = sg->offset, len = sg->length;
		while (len > 0 && data_left > 0) {
			unsigned bytes = PAGE_SIZE - (off & (PAGE_SIZE - 1));
			if (bytes > len)
				bytes = len;
			if (bytes > data_left)
				bytes = data_left;
			if (!bio) {
				const unsigned vecs = pages_left < BIO_MAX_PAGES ? pages_left : BIO_MAX_PAGES;
				pages_left -= vecs;
				bio = bio_alloc(GFP_NOIO, (int)(vecs ? vecs : 1));
				if (!bio) {
					err = -ENOMEM;
					break;
				}
				bio->end_io = scsi_end_async_bio;
			}
			struct page *pg = page + (off >> PAGE_SHIFT);
			if (bio_add_pc_page(q, bio, pg, bytes, off & (PAGE_SIZE - 1)) != (int)bytes) {
				bio_put(bio);
				bio = nullptr;
				err = -EINVAL;
				break;
			}
			if (bio->vec_count >= bio->max_vecs) {
				err = scsi_append_bio(q, rq, bio, writing);
				bio = nullptr;
				if (err)
					break;
			}
			off += bytes;
			len -= bytes;
			data_left -= bytes;
		}
	}
	if (!err && bio)
		err = scsi_append_bio(q, rq, bio, writing);
	if (err) {
		// Ends the bios already attached, each of which puts itself through scsi_end_async_bio.
		// next is read first because b may be gone after that.
		for (struct bio *b = rq->bio_head, *n; b; b = n) {
			n = b->next;
			bio_endio(b, 0);
		}
		rq->bio_head = rq->bio_tail = nullptr;
		return err;
	}
	rq->data = nullptr;
	rq->data_length = bufflen;
	return 0;
}

// With the queue lock held.
void scsi_end_async(struct request *req, int)
{
	auto *sioc = static_cast<struct scsi_io_context *>(req->done_data);
	if (sioc->done)
		sioc->done(sioc->data, sioc->sense, req->error_status, (int)req->data_length);
	kmem_cache_free(scsi_io_context_cache, sioc);
	__blk_put_request(req->queue, req);
}

} // namespace

// Returns once the command is queued. On 0 the request and context belong to scsi_end_async, which
// calls done under the queue lock, so done must not sleep; on failure everything is undone here
// and done is not called. Unlike scsi_execute this does not set REQ_PREEMPT, so a quiesced device
// defers the command.
extern "C" int scsi_execute_async(struct scsi_device *sdev, const unsigned char *cmd, int cmd_len, int data_direction,
				  void *buffer, unsigned bufflen, int use_sg, int timeout, int retries, void *privdata,
				  scsi_async_done_fn *done, gfp_t gfp)
{
	const bool writing = data_direction == DMA_TO_DEVICE;
	if (cmd_len < 0 || cmd_len > BLK_MAX_CDB)
		return DRIVER_ERROR << 24;
	auto *sioc = static_cast<struct scsi_io_context *>(kmem_cache_zalloc(scsi_io_context_cache, gfp));
	if (!sioc)
		return DRIVER_ERROR << 24;
	struct request *req = blk_get_request(sdev->request_queue, writing, gfp);
	if (!req)
		goto free_sense;
	req->type = REQ_TYPE_BLOCK_PC;
	req->flags |= REQ_QUIET;
	if (use_sg > 0) {
		if (scsi_map_sg_into_request(req, static_cast<struct scatterlist *>(buffer), use_sg, bufflen, writing))
			goto free_req;
	} else if (bufflen && blk_rq_map_kern(req->queue, req, buffer, bufflen, gfp)) {
		goto free_req;
	}
	req->command_length = (u16)cmd_len;
	memset(req->command, 0, BLK_MAX_CDB);
	memcpy(req->command, cmd, (size_t)cmd_len);
	req->sense = sioc->sense;
	req->sense_length = 0;
	req->timeout = timeout;
	req->retries = retries;
	req->done_data = sioc;
	sioc->data = privdata;
	sioc->done = done;
	blk_execute_rq_nowait(req->queue, nullptr, req, 1, scsi_end_async);
	return 0;
free_req:
	blk_put_request(req);
free_sense:
	kmem_cache_free(scsi_io_context_cache, sioc);
	return DRIVER_ERROR << 24;
}

extern "C" int scsi_dma_map(struct scsi_command *cmd)
{
	if (!scsi_sg_count(cmd))
		return 0;
	struct device *dev = cmd->device->host->shost_gendev.parent;
	// Mapping may merge entries, so the result can be lower than scsi_sg_count. The caller
	// programs that many segments; 0 means no data and is not an error.
	int nseg = dma_map_sg(dev, scsi_sglist(cmd), scsi_sg_count(cmd), cmd->sc_data_direction);
	return nseg ? nseg : -ENOMEM;
}

extern "C" void scsi_dma_unmap(struct scsi_command *cmd)
{
	// Unmapping takes the original entry count, not the number scsi_dma_map returned.
	if (scsi_sg_count(cmd))
		dma_unmap_sg(cmd->device->host->shost_gendev.parent, scsi_sglist(cmd), scsi_sg_count(cmd),
			     cmd->sc_data_direction);
}
