// bsg: a character device per request queue through which programs send
// packet commands, several at a time: written headers start them, read
// headers return them finished.
#include "blk.h"
#include <quarn/capability.h>
#include <quarn/cdev.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/idr.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>

namespace {

// Commands arrive as fixed-size headers. A write turns each into a queue request, puts it on the
// handle's submitted list and starts it without waiting; the completion callback moves it to the
// completed list; a read takes the oldest finished one, fills in its results and frees it. SG_IO
// does the same for one command, synchronously and outside those lists. Opens of one minor share a
// handle found through a hash table, and a registration embedded in the request queue ties minor
// to queue. One mutex covers the minor table and the hash; each handle's spinlock covers its lists
// and counters.
constexpr unsigned BSG_MAX_DEVS = 32768;
constexpr int BSG_HASH = 8;
constexpr int BSG_SENSE = 96;

struct bsg_request_header {
	u32 guard; // 'Q'
	u32 protocol;
	u32 subprotocol;
	u32 request_len;
	u64 request;
	u64 request_tag;
	u32 request_attr;
	u32 request_priority;
	u32 request_extra;
	u32 max_response_len;
	u64 response;
	u32 dout_iovec_count;
	u32 dout_xfer_len;
	u32 din_iovec_count;
	u32 din_xfer_len;
	u64 dout_xferp;
	u64 din_xferp;
	u32 timeout;
	u32 flags;
	u64 usr_ptr;
	u32 spare_in;
	u32 driver_status;
	u32 transport_status;
	u32 device_status;
	u32 retry_delay;
	u32 info;
	u32 duration;
	u32 response_len;
	s32 din_resid;
	s32 dout_resid;
	u64 generated_tag;
	u64 spare_out;
};
static_assert(sizeof(struct bsg_request_header) == 160, "user layout");

// queued counts commands from bsg_alloc_command to bsg_free_command, so finished but unread ones
// are included; done counts just those on completed_list. Both change under lock. When done has
// caught up with queued nothing is in flight, which is what the last close waits for.
struct bsg_handle {
	struct request_queue *queue;
	irq_spinlock_t lock;
	struct list_head submitted_list;
	struct list_head completed_list;
	struct hlist_node hash_link;
	atomic_t open_count;
	int queued;
	int done;
	wait_queue_head_t done_wait;
	wait_queue_head_t free_wait;
	char name[20];
	int max_queue;
	unsigned long flags;
	int minor;
};
// A bit number for set_bit and test_bit, not a mask.
constexpr int BSG_F_BLOCK = 1;

// The caller's buffers are mapped into the requests; a copied data-in
// buffer reaches the caller when the header is read back.
struct bsg_cmd {
	struct bsg_handle *bd;
	struct list_head list;
	struct request *rq;
	// The data-in half of a command that moves data both ways, otherwise null. bsg_complete_header
	// tells the two kinds apart by it.
	struct request *partner;
	int err;
	struct bsg_request_header hdr;
	char sense[BSG_SENSE];
	struct bio *bio, *partner_bio; // the first bios, kept for unmapping
};

struct kmem_cache *bsg_cmd_cachep;
// Guards bsg_minor_idr and bsg_device_list. Registration holds it from start to end, so an open
// finds a minor either fully set up or not at all.
DEFINE_MUTEX(bsg_registry_mutex);
struct idr bsg_minor_idr;
struct hlist_head bsg_device_list[BSG_HASH];
struct dev_class bsg_class = {.name = "bsg"};
struct cdev bsg_cdev;
int bsg_major;

// The parent pointer is copied first because the release hook may free what holds the
// registration. The reference put last is the one bsg_register_queue took. bsg_unregister_queue
// gets here with the registry mutex held, so a release hook must not register or unregister a bsg
// queue itself.
void bsg_kref_release(struct kref *kref)
{
	auto *bcd = container_of(kref, struct bsg_registration, ref);
	struct device *parent = bcd->parent;
	if (bcd->release)
		bcd->release(bcd->parent);
	put_device(parent);
}

void bsg_put_reg(struct bsg_registration *bcd) { kref_put(&bcd->ref, bsg_kref_release); }

// Zero milliseconds selects the queue's own timeout, or the block layer's default if the queue has
// none. The result is in ticks and never below 7000: a request that converts to 1000 ticks gets
// 7000.
unsigned packet_timeout(struct request_queue *q, u32 ms)
{
	unsigned long t = ms ? msecs_to_jiffies(ms) : q->packet_timeout ? q->packet_timeout : BLK_DEFAULT_SG_TIMEOUT;
	return t < 7000 ? 7000 : t;
}

int map_user(struct request_queue *q, struct request *rq, u64 uaddr, u32 len, struct bio **bio)
{
	int err = blk_rq_map_user(q, rq, uaddr, len);
	if (!err)
		*bio = rq->bio_head;
	return err;
}

// A command longer than the request's own block lives in a buffer of its own.
void free_long_command(struct request *rq)
{
	if (rq->command != rq->inline_command) {
		kfree(rq->command);
		// Pointing back at the inline block keeps the request from carrying a freed pointer into
		// blk_put_request.
		rq->command = rq->inline_command;
	}
}

// Returns a request ready to start, or an ERR_PTR with everything it took already given back, so
// the caller has just the bsg_cmd left to free. With data in both directions the main request
// carries data out and a partner request carries data in.
struct request *bsg_map_request(struct request_queue *q, struct bsg_cmd *bc, bool has_write_perm)
{
	struct bsg_request_header *h = &bc->hdr;
	if (h->guard != 'Q')
		return (struct request *)ERR_PTR(-EINVAL);
	// The queue's limit is in 512-byte sectors and applies to each direction by itself: 1024
	// sectors allow 524288 bytes out and as many in.
	if (h->dout_xfer_len > (q->max_sectors << 9) || h->din_xfer_len > (q->max_sectors << 9))
		return (struct request *)ERR_PTR(-EIO);
	// The request keeps the command length in 16 bits: a longer one
	// would reach the device cut short.
	if (h->protocol || (h->subprotocol != 0 && h->subprotocol != 2) || h->request_len > 0xffff)
		return (struct request *)ERR_PTR(-EINVAL);
	const int rw = h->dout_xfer_len ? WRITE : READ;
	struct request *rq = blk_get_request(q, rw, GFP_KERNEL);
	int err = 0;
	if (!rq)
		return (struct request *)ERR_PTR(-ENOMEM);
	// The inline block holds BLK_MAX_CDB bytes, so a longer command must get its own buffer before
	// the copy below writes through rq->command.
	if (h->request_len > BLK_MAX_CDB) {
		auto *cmd = static_cast<unsigned char *>(kzalloc(h->request_len, GFP_KERNEL));
		if (!cmd) {
			err = -ENOMEM;
			goto fail;
		}
		rq->command = cmd;
	}
	if (copy_from_user(rq->command, (const void *)h->request, h->request_len)) {
		err = -EFAULT;
		goto fail;
	}
	// The check runs on the kernel's copy, after the copy from user space, so the bytes checked
	// are the bytes sent. Subprotocol 0 goes through the queue's command filter, which also takes
	// the file's write permission into account; subprotocol 2 has no filter and needs
	// CAP_SYS_RAWIO.
	if (h->subprotocol == 0 ? blk_verify_command(&q->command_filter, rq->command, has_write_perm)
				: !capable(CAP_SYS_RAWIO)) {
		err = -EPERM;
		goto fail;
	}
	rq->command_length = h->request_len;
	rq->type = REQ_TYPE_BLOCK_PC;
	rq->timeout = packet_timeout(q, h->timeout);
	if (h->dout_xfer_len && h->din_xfer_len) {
		if (!blk_queue_flag(q, QUEUE_FLAG_BIDI)) {
			err = -EOPNOTSUPP;
			goto fail;
		}
		bc->partner = blk_get_request(q, READ, GFP_KERNEL);
		if (!bc->partner) {
			err = -ENOMEM;
			goto fail;
		}
		bc->partner->type = REQ_TYPE_BLOCK_PC;
		rq->partner = bc->partner;
		if ((err = map_user(q, bc->partner, h->din_xferp, h->din_xfer_len, &bc->partner_bio)))
			goto fail;
	}
	if (h->dout_xfer_len) {
		if ((err = map_user(q, rq, h->dout_xferp, h->dout_xfer_len, &bc->bio)))
			goto fail;
	} else if (h->din_xfer_len) {
		if ((err = map_user(q, rq, h->din_xferp, h->din_xfer_len, &bc->bio)))
			goto fail;
	}
	// The request writes sense data straight into the bsg_cmd, which therefore has to live until
	// the request has finished.
	rq->sense = bc->sense;
	rq->sense_length = 0;
	return rq;
// Mapping the main request's buffer is the last step that can fail, so only the partner's mapping
// can need undoing here. The partner is unhooked from the request before either is put.
fail:
	if (bc->partner_bio)
		blk_rq_discard_user(bc->partner_bio);
	bc->partner_bio = nullptr;
	if (bc->partner) {
		rq->partner = nullptr;
		blk_put_request(bc->partner);
		bc->partner = nullptr;
	}
	free_long_command(rq);
	blk_put_request(rq);
	return (struct request *)ERR_PTR(err);
}

// Turns a finished request into the header's result fields, then releases the request, its partner
// and the mappings; the bsg_cmd itself stays with the caller. It must run once per command, in
// process context, since it copies to user memory. The first error wins: a sense copy fault, then
// a negative request status, then an unmapping error.
int bsg_complete_header(struct bsg_cmd *bc)
{
	struct bsg_request_header *h = &bc->hdr;
	struct request *rq = bc->rq;
	int ret = 0;
	// The packed status splits into three bytes, the lowest shifted right by one: 0x08070002 gives
	// device status 1, transport status 7 and driver status 8, and info becomes 1 because one of
	// them is nonzero.
	h->device_status = (rq->error_status >> 1) & 0x7f;
	h->transport_status = (rq->error_status >> 16) & 0xff;
	h->driver_status = (rq->error_status >> 24) & 0xff;
	h->info = (h->device_status || h->transport_status || h->driver_status) ? 1 : 0;
	h->response_len = 0;
	if (rq->sense_length && h->response) {
		// The caller's limit cuts the sense data: 18 bytes with room for 8 copies 8, with room for
		// 64 copies 18. response_len stays 0 if the copy faults.
		unsigned len = rq->sense_length < h->max_response_len ? rq->sense_length : h->max_response_len;
		if (copy_to_user((void *)h->response, bc->sense, len))
			ret = -EFAULT;
		else
			h->response_len = len;
	}
	// What remains in data_length is the part not transferred. Only the direction the command used
	// is filled in, or both when there is a partner.
	if (bc->partner) {
		h->dout_resid = rq->data_length;
		h->din_resid = bc->partner->data_length;
	} else if (rq_data_dir(rq)) {
		h->dout_resid = rq->data_length;
	} else {
		h->din_resid = rq->data_length;
	}
	if (!ret && rq->error_status < 0)
		ret = rq->error_status;
	// a copied data-in buffer reaches the caller here; a fault is the result
	if (bc->partner) {
		int err = blk_rq_unmap_user(bc->partner_bio);
		if (!ret)
			ret = err;
		rq->partner = nullptr;
		blk_put_request(bc->partner);
	}
	if (bc->bio) {
		int err = blk_rq_unmap_user(bc->bio);
		if (!ret)
			ret = err;
	}
	free_long_command(rq);
	blk_put_request(rq);
	return ret;
}

// The slot is reserved under the lock before allocating, because a GFP_KERNEL allocation may sleep
// and cannot happen under a spinlock. If it fails the slot is handed back. A handle at its limit
// gives -EINVAL rather than waiting.
struct bsg_cmd *bsg_alloc_command(struct bsg_handle *bd)
{
	{
		spin_irq_guard g(bd->lock);
		if (bd->queued >= bd->max_queue)
			return (struct bsg_cmd *)ERR_PTR(-EINVAL);
		bd->queued++;
	}
	auto *bc = static_cast<struct bsg_cmd *>(kmem_cache_zalloc(bsg_cmd_cachep, GFP_KERNEL));
	if (!bc) {
		spin_irq_guard g(bd->lock);
		bd->queued--;
		return (struct bsg_cmd *)ERR_PTR(-ENOMEM);
	}
	bc->bd = bd;
	INIT_LIST_HEAD(&bc->list);
	return bc;
}

void bsg_free_command(struct bsg_cmd *bc)
{
	// Read before the free, since the handle is reached through the command. The slot opens only
	// once the memory is back, and then writers polling for space are woken.
	struct bsg_handle *bd = bc->bd;
	kmem_cache_free(bsg_cmd_cachep, bc);
	{
		irqsave_guard g(bd->lock);
		bd->queued--;
	}
	wake_up(&bd->free_wait);
}

// Completion callback of a request started by bsg_file_write. Until now hdr.duration held the
// start time in ticks; here it becomes elapsed milliseconds. The interrupt state of the caller is
// unknown, hence the irqsave lock.
void bsg_rq_done(struct request *rq, int error)
{
	auto *bc = static_cast<struct bsg_cmd *>(rq->done_data);
	struct bsg_handle *bd = bc->bd;
	bc->hdr.duration = jiffies_to_msecs(jiffies - bc->hdr.duration);
	{
		irqsave_guard g(bd->lock);
		list_move_tail(&bc->list, &bd->completed_list);
		bd->done++;
	}
	// A count of 0 wakes every sleeper, so readers and a waiting last close all look again.
	__wake_up(&bd->done_wait, TASK_NORMAL_SLEEP, 0, nullptr);
}

// Takes the oldest finished command off the list, and with it the duty to free it. A wakeup
// promises nothing, because another reader may have taken the command first, so the loop checks
// the list again under the lock. Without the blocking flag an empty list gives -EAGAIN; a signal
// gives -ERESTARTSYS.
struct bsg_cmd *bsg_next_done(struct bsg_handle *bd)
{
	for (;;) {
		{
			spin_irq_guard g(bd->lock);
			if (!list_empty(&bd->completed_list)) {
				auto *bc = list_entry(bd->completed_list.next, struct bsg_cmd, list);
				list_del_init(&bc->list);
				bd->done--;
				return bc;
			}
		}
		if (!test_bit(BSG_F_BLOCK, &bd->flags))
			return (struct bsg_cmd *)ERR_PTR(-EAGAIN);
		if (wait_event_interruptible(bd->done_wait, bd->done > 0))
			return (struct bsg_cmd *)ERR_PTR(-ERESTARTSYS);
	}
}

// The flag sits in the handle that all openers of the minor share, so each read and write sets it
// afresh from its own file.
void bsg_set_block(struct bsg_handle *bd, struct file *file)
{
	if (file->f_flags & O_NONBLOCK)
		clear_bit(BSG_F_BLOCK, &bd->flags);
	else
		set_bit(BSG_F_BLOCK, &bd->flags);
}

// Chooses between byte count and error. With 320 bytes done, -EAGAIN is dropped and 320 returned,
// while -EFAULT replaces the count. With nothing done the error is returned, or 0 if there was
// none.
ssize_t bsg_io_result(ssize_t bytes, int err)
{
	if (!bytes || (err && err != -ENOSPC && err != -ENODATA && err != -EAGAIN))
		return err;
	return bytes;
}

ssize_t bsg_file_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	auto *bd = static_cast<struct bsg_handle *>(file->private_data);
	bsg_set_block(bd, file);
	// Whole headers only: 320 bytes are two commands, 200 are refused before anything starts.
	if (count % sizeof(struct bsg_request_header))
		return -EINVAL;
	ssize_t bytes = 0;
	int err = 0;
	while (count >= sizeof(struct bsg_request_header)) {
		struct bsg_cmd *bc = bsg_alloc_command(bd);
		if (IS_ERR(bc)) {
			err = PTR_ERR(bc);
			break;
		}
		if (copy_from_user(&bc->hdr, buf, sizeof(bc->hdr))) {
			bsg_free_command(bc);
			err = -EFAULT;
			break;
		}
		struct request *rq = bsg_map_request(bd->queue, bc, file->f_mode & FILE_MODE_WRITE);
		if (IS_ERR(rq)) {
			bsg_free_command(bc);
			err = PTR_ERR(rq);
			break;
		}
		bc->rq = rq;
		bc->hdr.duration = jiffies;
		{
			// The command must be listed before it starts, since bsg_rq_done may run before
			// blk_execute_rq_nowait returns and moves it from this list. After that call another
			// reader may already have freed it, so the loop does not touch it again.
			spin_irq_guard g(bd->lock);
			list_add_tail(&bc->list, &bd->submitted_list);
		}
		rq->done_data = bc;
		blk_execute_rq_nowait(bd->queue, nullptr, rq, 1, bsg_rq_done);
		bytes += sizeof(struct bsg_request_header);
		buf += sizeof(struct bsg_request_header);
		count -= sizeof(struct bsg_request_header);
	}
	*ppos = bytes;
	return bsg_io_result(bytes, err);
}

ssize_t bsg_file_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	auto *bd = static_cast<struct bsg_handle *>(file->private_data);
	bsg_set_block(bd, file);
	if (count % sizeof(struct bsg_request_header))
		return -EINVAL;
	ssize_t bytes = 0;
	int err = 0;
	while (count >= sizeof(struct bsg_request_header)) {
		struct bsg_cmd *bc = bsg_next_done(bd);
		if (IS_ERR(bc)) {
			err = PTR_ERR(bc);
			break;
		}
		// Even a failed command has its header copied out and is freed; the error then ends the
		// loop without counting that header.
		err = bsg_complete_header(bc);
		if (copy_to_user(buf, &bc->hdr, sizeof(bc->hdr)))
			err = -EFAULT;
		bsg_free_command(bc);
		if (err)
			break;
		bytes += sizeof(struct bsg_request_header);
		buf += sizeof(struct bsg_request_header);
		count -= sizeof(struct bsg_request_header);
	}
	*ppos = bytes;
	return bsg_io_result(bytes, err);
}

// Readable means a finished command is waiting. Writable depends on queued, which includes
// finished commands, so a full handle turns writable through reads and not through completions.
unsigned int bsg_file_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *bd = static_cast<struct bsg_handle *>(file->private_data);
	poll_wait(file, &bd->done_wait, wait);
	poll_wait(file, &bd->free_wait, wait);
	unsigned mask = 0;
	spin_irq_guard g(bd->lock);
	if (!list_empty(&bd->completed_list))
		mask |= POLLIN | POLLRDNORM;
	if (bd->queued < bd->max_queue)
		mask |= POLLOUT;
	return mask;
}

// Every command ends before the handle goes; the first error is kept.
int bsg_complete_all(struct bsg_handle *bd)
{
	// This wait ignores signals, because the handle is about to be freed and running requests
	// still point into it. Afterwards each remaining command is on the completed list, so
	// bsg_next_done finds one without sleeping.
	wait_event(bd->done_wait, bd->done >= bd->queued);
	int ret = 0;
	while (bd->queued) {
		struct bsg_cmd *bc = bsg_next_done(bd);
		if (IS_ERR(bc))
			break;
		int err = bsg_complete_header(bc);
		if (err && !ret)
			ret = err;
		bsg_free_command(bc);
	}
	return ret;
}

int bsg_file_open(struct inode *inode, struct file *file)
{
	const int minor = (int)MINOR(inode->i_rdev);
	lock_kernel();
	mutex_lock(&bsg_registry_mutex);
	auto *bcd = static_cast<struct bsg_registration *>(idr_find(&bsg_minor_idr, minor));
	if (!bcd) {
		mutex_unlock(&bsg_registry_mutex);
		unlock_kernel();
		return -ENODEV;
	}
	kref_get(&bcd->ref);
	struct bsg_handle *bd = nullptr;
	struct hlist_node *n;
	for (n = bsg_device_list[minor % BSG_HASH].first; n; n = n->next) {
		auto *h = hlist_entry(n, struct bsg_handle, hash_link);
		// The minor alone is not enough: it can be given to another queue while an old handle is
		// still open. The handle's queue reference keeps that queue's address from being reused
		// meanwhile.
		if (h->queue == bcd->queue && h->minor == minor) {
			atomic_inc(&h->open_count);
			bd = h;
			break;
		}
	}
	mutex_unlock(&bsg_registry_mutex);
	if (!bd) {
		// The new handle keeps its own reference to the queue, taken before the allocation so that
		// a queue already going away gives -ENXIO.
		if (blk_queue_get_ref(bcd->queue)) {
			bsg_put_reg(bcd);
			unlock_kernel();
			return -ENXIO;
		}
		bd = static_cast<struct bsg_handle *>(kzalloc(sizeof(struct bsg_handle), GFP_KERNEL));
		if (!bd) {
			blk_queue_put_ref(bcd->queue);
			bsg_put_reg(bcd);
			unlock_kernel();
			return -ENOMEM;
		}
		bd->queue = bcd->queue;
		irq_spin_lock_init(&bd->lock);
		bd->max_queue = 64;
		INIT_LIST_HEAD(&bd->submitted_list);
		INIT_LIST_HEAD(&bd->completed_list);
		init_waitqueue_head(&bd->done_wait);
		init_waitqueue_head(&bd->free_wait);
		bsg_set_block(bd, file);
		atomic_set(&bd->open_count, 1);
		bd->minor = minor;
		strlcpy(bd->name, dev_name(bcd->class_dev), sizeof(bd->name));
		mutex_lock(&bsg_registry_mutex);
		hlist_add_head(&bd->hash_link, &bsg_device_list[minor % BSG_HASH]);
		mutex_unlock(&bsg_registry_mutex);
	}
	file->private_data = bd;
	unlock_kernel();
	return 0;
}

int bsg_file_release(struct inode *inode, struct file *file)
{
	auto *bd = static_cast<struct bsg_handle *>(file->private_data);
	file->private_data = nullptr;
	mutex_lock(&bsg_registry_mutex);
	auto *bcd = static_cast<struct bsg_registration *>(idr_find(&bsg_minor_idr, bd->minor));
	if (!atomic_dec_and_test(&bd->open_count)) {
		mutex_unlock(&bsg_registry_mutex);
		if (bcd)
			bsg_put_reg(bcd);
		return 0;
	}
	// Unhashing under the mutex keeps a new open from finding a handle that is being torn down.
	// Draining waits for the device, so it comes after the mutex is dropped.
	hlist_del(&bd->hash_link);
	mutex_unlock(&bsg_registry_mutex);
	set_bit(BSG_F_BLOCK, &bd->flags);
	int ret = bsg_complete_all(bd);
	// The queue pointer is saved before the handle is freed, and its reference goes last because
	// the registration is stored inside the queue.
	struct request_queue *q = bd->queue;
	kfree(bd);
	if (bcd)
		bsg_put_reg(bcd);
	blk_queue_put_ref(q);
	return ret;
}

long bsg_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *bd = static_cast<struct bsg_handle *>(file->private_data);
	switch (cmd) {
	case 0x2270:
		return copy_to(user_out<int>((int *)arg), &bd->max_queue);
	case 0x2271: {
		int queue;
		if (copy_from(&queue, user_in<int>((const int *)arg)))
			return -EFAULT;
		if (queue < 1)
			return -EINVAL;
		// Lowering the limit below the commands already queued cancels none of them; new ones are
		// refused until enough have been read.
		spin_irq_guard g(bd->lock);
		bd->max_queue = queue;
		return 0;
	}
	case SG_GET_VERSION_NUM:
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
	case SG_SET_TIMEOUT:
	case SG_GET_TIMEOUT:
	case SG_GET_RESERVED_SIZE:
	case SG_SET_RESERVED_SIZE:
	case SG_EMULATED_HOST:
	case SCSI_IOCTL_SEND_COMMAND:
		return scsi_cmd_ioctl(file, bd->queue, nullptr, cmd, arg);
	case SG_IO: {
		// This command comes from kzalloc, not the slab cache, and is neither counted in queued
		// nor put on a list. It must be freed with kfree, never with bsg_free_command, and the
		// handle's command limit does not apply to it.
		auto *bc = static_cast<struct bsg_cmd *>(kzalloc(sizeof(struct bsg_cmd), GFP_KERNEL));
		if (!bc)
			return -ENOMEM;
		bc->bd = bd;
		int ret;
		if (copy_from_user(&bc->hdr, (const void *)arg, sizeof(bc->hdr))) {
			kfree(bc);
			return -EFAULT;
		}
		struct request *rq = bsg_map_request(bd->queue, bc, file->f_mode & FILE_MODE_WRITE);
		if (IS_ERR(rq)) {
			kfree(bc);
			return PTR_ERR(rq);
		}
		bc->rq = rq;
		(void)blk_execute_rq(bd->queue, nullptr, rq, 0);
		ret = bsg_complete_header(bc);
		if (copy_to_user((void *)arg, &bc->hdr, sizeof(bc->hdr)))
			ret = -EFAULT;
		kfree(bc);
		return ret;
	}
	default:
		return -ENOTTY;
	}
}

const struct file_operations bsg_fops = {
	.read = bsg_file_read,
	.write = bsg_file_write,
	.poll = bsg_file_poll,
	.unlocked_ioctl = bsg_file_ioctl,
	.open = bsg_file_open,
	.release = bsg_file_release,
};

} // namespace

extern "C" int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
				  void (*release)(struct device *))
{
	if (!q->request_hook)
		return 0;
	struct bsg_registration *bcd = &q->bsg_reg;
	// Clearing the record also clears class_dev, which bsg_unregister_queue tests, so
	// unregistering after a failed registration does nothing.
	memset(bcd, 0, sizeof(*bcd));
	const char *devname = name ? name : dev_name(parent);
	mutex_lock(&bsg_registry_mutex);
	int minor;
	if (!idr_pre_get(&bsg_minor_idr, GFP_KERNEL)) {
		mutex_unlock(&bsg_registry_mutex);
		return -ENOMEM;
	}
	// The record becomes reachable by minor here, before its fields are filled in; the mutex keeps
	// bsg_file_open out until they are.
	if (int err = idr_get_new(&bsg_minor_idr, bcd, &minor); err) {
		mutex_unlock(&bsg_registry_mutex);
		return err;
	}
	if ((unsigned)minor >= BSG_MAX_DEVS) {
		printk(KERN_ERR "bsg: too many bsg devices\n");
		idr_remove(&bsg_minor_idr, minor);
		mutex_unlock(&bsg_registry_mutex);
		return -EINVAL;
	}
	bcd->minor = minor;
	bcd->queue = q;
	bcd->parent = get_device(parent);
	bcd->release = release;
	kref_init(&bcd->ref);
	struct device *dev = device_create(&bsg_class, parent, MKDEV(bsg_major, minor), nullptr, "%s", devname);
	if (IS_ERR(dev)) {
		put_device(parent);
		idr_remove(&bsg_minor_idr, minor);
		mutex_unlock(&bsg_registry_mutex);
		return PTR_ERR(dev);
	}
	bcd->class_dev = dev;
	if (q->sysfs_obj.state_in_sysfs) {
		if (int err = sysfs_create_link(&q->sysfs_obj, &dev->kobj, "bsg"); err) {
			device_unregister(dev);
			bcd->class_dev = nullptr;
			put_device(parent);
			idr_remove(&bsg_minor_idr, minor);
			mutex_unlock(&bsg_registry_mutex);
			return err;
		}
	}
	mutex_unlock(&bsg_registry_mutex);
	return 0;
}

extern "C" void bsg_unregister_queue(struct request_queue *q)
{
	struct bsg_registration *bcd = &q->bsg_reg;
	if (!bcd->class_dev)
		return;
	mutex_lock(&bsg_registry_mutex);
	// The minor goes first so that later opens fail with -ENODEV. The put then drops the
	// registration's initial reference, and the release hook waits for any references still held
	// by opens.
	idr_remove(&bsg_minor_idr, bcd->minor);
	sysfs_remove_link(&q->sysfs_obj, "bsg");
	device_unregister(bcd->class_dev);
	bcd->class_dev = nullptr;
	bsg_put_reg(bcd);
	mutex_unlock(&bsg_registry_mutex);
}

static int __init bsg_start(void)
{
	bsg_cmd_cachep = kmem_cache_create("bsg_cmd", sizeof(struct bsg_cmd), 0, 0, nullptr);
	if (!bsg_cmd_cachep) {
		printk(KERN_ERR "bsg: failed creating slab cache\n");
		return -ENOMEM;
	}
	idr_init(&bsg_minor_idr);
	for (auto &h : bsg_device_list)
		INIT_HLIST_HEAD(&h);
	int err = class_register(&bsg_class);
	if (err)
		goto destroy_cache;
	u32 devid;
	err = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
	if (err)
		goto destroy_class;
	bsg_major = MAJOR(devid);
	cdev_init(&bsg_cdev, &bsg_fops);
	// Opens can arrive as soon as this succeeds, so it comes after the cache, the minor table, the
	// hash heads and the class. The labels below undo the steps in reverse.
	err = cdev_add(&bsg_cdev, MKDEV(bsg_major, 0), BSG_MAX_DEVS);
	if (err)
		goto unregister_chrdev;
	printk(KERN_INFO "Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", bsg_major);
	return 0;
unregister_chrdev:
	unregister_chrdev_region(MKDEV(bsg_major, 0), BSG_MAX_DEVS);
destroy_class:
	class_unregister(&bsg_class);
destroy_cache:
	kmem_cache_destroy(bsg_cmd_cachep);
	return err;
}
subsys_initcall(bsg_start);
