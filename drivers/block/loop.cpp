// Loop devices of major 7: each bound unit's sectors live in a backing
// file, read and written by the unit's own thread, through a transfer
// (plain copy, XOR with a key, or a registered one).
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/compat.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/loop.h>
#include <quarn/mm.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/splice.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

#include "brd.h"
#include "loop_records.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "loop."
#include <quarn/moduleparam.h>
#include <quarn/export.h>

namespace {

constexpr int LOOP_MAJOR = 7;
constexpr unsigned BLKRRPART = 0x125f;

// A unit goes from unbound to bound in loop_set_fd, and through rundown back to unbound in
// loop_clr_fd. Bios are accepted in the bound state alone; during rundown the worker still
// finishes those already queued.
enum { LO_UNBOUND = 0, LO_BOUND = 1, LO_RUNDOWN = 2 };

struct loop_unit;

// One way of converting data between the backing file (raw) and the bio (loop). With cmd READ data
// goes from raw to loop, otherwise from loop to raw; nonzero means failure. The other callbacks
// may be null.
struct loop_transfer_ops {
	// Index into xfer_funcs, and the encryption type user space names in its status call.
	int number;
	int (*transfer)(struct loop_unit *lo, int cmd, struct page *raw_page, unsigned raw_off, struct page *loop_page,
			unsigned loop_off, int size, u64 real_block);
	int (*init)(struct loop_unit *lo, const struct loop_info64 *info);
	int (*release)(struct loop_unit *lo);
	int (*ioctl)(struct loop_unit *lo, int cmd, unsigned long arg);
	// Pinned by loop_init_xfer while a unit uses the transfer, and released by loop_release_xfer.
	struct module *owner;
};

// Two locks divide the unit. lo_ctl_mutex serializes binding, status changes and the open count
// and may be held while sleeping; lo_lock is taken briefly, with interrupts off, where bios are
// queued and taken.
struct loop_unit {
	int lo_unit_no;
	// Guarded by lo_ctl_mutex; loop_clr_fd reads it to see whether others still have the unit
	// open.
	int lo_opens;
	// Byte offset in the backing file at which the unit's sector 0 lies.
	long long lo_start;
	long long lo_limit;
	int lo_mode_flags;
	int (*lo_transfer_fn)(struct loop_unit *lo, int cmd, struct page *raw_page, unsigned raw_off,
			      struct page *loop_page, unsigned loop_off, int size, u64 real_block);
	char lo_backing_name[LO_NAME_SIZE];
	char lo_transfer_name[LO_NAME_SIZE];
	unsigned char lo_key[LO_KEY_SIZE];
	int lo_key_len;
	// Null while no transfer has been chosen through the status call, even though lo_transfer_fn
	// then points at the plain copy.
	struct loop_transfer_ops *lo_transfer_ops;
	u32 lo_init_words[2];
	// The user who set the current key; while a key is set, others need CAP_SYS_ADMIN to change
	// the status.
	u32 lo_key_uid;
	int (*lo_extra_ioctl)(struct loop_unit *lo, int cmd, unsigned long arg);
	// Holds the file reference taken by loop_set_fd or loop_change_fd until the unit is cleared or
	// switched.
	struct file *lo_backing;
	struct block_device *lo_bdev;
	unsigned lo_block_size;
	// The backing mapping's allocation mask from before binding, put back when the file is let go.
	gfp_t lo_saved_gfp;
	irq_spinlock_t lo_lock; // "&lo->lo_lock": the bio list and the run state
	struct bio *lo_bio_head, *lo_bio_tail;
	int lo_run_state;
	struct mutex lo_ctl_mutex; // "&lo->lo_ctl_mutex"
	// Created by loop_set_fd, stopped by loop_clr_fd; null while unbound.
	struct task_struct *lo_worker;
	wait_queue_head_t lo_wait;
	struct request_queue *lo_rq_queue;
	struct gendisk *lo_gendisk;
	struct list_head lo_link;
};

// A backing-file switch, queued as a bio without a device.
struct switch_request {
	struct file *file;
	struct completion wait;
};

// Zero means 8 units at start and a probe range over all minors; a positive value fixes both.
int max_loop;
int max_part;
int part_shift;

LIST_HEAD(loop_units);
DEFINE_MUTEX(loop_units_mutex);

int transfer_none(struct loop_unit *lo, int cmd, struct page *raw_page, unsigned raw_off, struct page *loop_page,
		  unsigned loop_off, int size, u64 real_block)
{
	char *raw = static_cast<char *>(page_address(raw_page)) + raw_off;
	char *loop = static_cast<char *>(page_address(loop_page)) + loop_off;
	if (cmd == READ)
		memcpy(loop, raw, size);
	else
		memcpy(raw, loop, size);
	return 0;
}

int transfer_xor(struct loop_unit *lo, int cmd, struct page *raw_page, unsigned raw_off, struct page *loop_page,
		 unsigned loop_off, int size, u64 real_block)
{
	auto *raw = static_cast<unsigned char *>(page_address(raw_page)) + raw_off;
	auto *loop = static_cast<unsigned char *>(page_address(loop_page)) + loop_off;
	if (cmd == READ)
		loop_xor(loop, raw, size, lo->lo_key, lo->lo_key_len);
	else
		loop_xor(raw, loop, size, lo->lo_key, lo->lo_key_len);
	return 0;
}

int xor_init(struct loop_unit *lo, const struct loop_info64 *info) { return info->lo_encrypt_key_size <= 0 ? -EINVAL : 0; }

struct loop_transfer_ops none_funcs = {.number = LO_CRYPT_NONE, .transfer = transfer_none};
struct loop_transfer_ops xor_funcs = {.number = LO_CRYPT_XOR, .transfer = transfer_xor, .init = xor_init};
// Indexed by encryption type. The empty slots are filled by loop_register_transfer.
struct loop_transfer_ops *xfer_funcs[MAX_LO_CRYPT] = {&none_funcs, &xor_funcs};

u64 backing_size(struct file *file)
{
	return file->f_mapping->host->i_size;
}

// The size in sectors the unit would have over this file with its present offset and limit;
// loop_change_fd uses it to compare two files.
u64 unit_capacity(struct loop_unit *lo, struct file *file)
{
	return loop_capacity((long long)backing_size(file), lo->lo_start, lo->lo_limit);
}

// Sets the size in both places that hold it: the disk in 512-byte sectors, the block device in
// bytes. 2048 sectors become 1048576 bytes.
int figure_loop_size(struct loop_unit *lo)
{
	u64 size = unit_capacity(lo, lo->lo_backing);
	set_capacity(lo->lo_gendisk, size);
	bd_set_size(lo->lo_bdev, (loff_t)size << 9);
	return 0;
}

int lo_do_transfer(struct loop_unit *lo, int cmd, struct page *rpage, unsigned roffs, struct page *lpage,
		   unsigned loffs, int size, u64 rblock)
{
	if (!lo->lo_transfer_fn)
		return 0;
	return lo->lo_transfer_fn(lo, cmd, rpage, roffs, lpage, loffs, size, rblock);
}

// Through the backing file's page-cache operations.
int do_lo_send_aops(struct loop_unit *lo, struct bio_vec *bvec, loff_t pos, struct page *)
{
	struct file *file = lo->lo_backing;
	struct address_space *mapping = file->f_mapping;
	unsigned offset = pos & (PAGE_SIZE - 1);
	unsigned bv_offs = bvec->offset;
	unsigned len = bvec->len;
	int ret = 0;
	// The backing inode's mutex is held for the whole segment, covering each begin/end pair
	// against other writers of the file.
	mutex_lock(&mapping->host->i_mutex);
	while (len > 0) {
		u64 index = pos >> PAGE_SHIFT;
		unsigned size = PAGE_SIZE - offset;
		if (size > len)
			size = len;
		struct page *page;
		void *fsdata;
		ret = pagecache_write_begin(file, mapping, pos, size, 0, &page, &fsdata);
		if (ret)
			goto fail;
		int terr = lo_do_transfer(lo, WRITE, page, offset, bvec->page, bv_offs, size, index);
		unsigned copied = size;
		// After a failed transfer write_end is still called, with nothing copied, because each
		// successful write_begin has to be paired with it.
		if (terr)
			copied = 0;
		ret = pagecache_write_end(file, mapping, pos, size, copied, page, fsdata);
		if (ret < 0 || (unsigned)ret != copied)
			goto fail;
		if (terr)
			goto fail;
		bv_offs += copied;
		len -= copied;
		offset = 0;
		pos += copied;
	}
	ret = 0;
out:
	mutex_unlock(&mapping->host->i_mutex);
	return ret;
fail:
	// Every failure comes out as -1; lo_send needs just a negative value to stop.
	ret = -1;
	goto out;
}

// Writes a kernel buffer through the file's own write method and turns its result into 0 or a
// negative error.
int __do_lo_send_write(struct file *file, const char *buf, int len, loff_t pos)
{
	// buf is a kernel address, while a file's write method takes a user pointer; the guard covers
	// the call until the function returns.
	kernel_limit_guard g;
	ssize_t bw = file->f_op->write(file, buf, len, &pos);
	if (bw == len)
		return 0;
	printk(KERN_ERR "loop: Write error at byte offset %llu, length %i.\n", (unsigned long long)pos, len);
	// A short write counts as an error: 512 of 4096 bytes becomes -EIO, while a negative result is
	// passed on as it is.
	if (bw >= 0)
		bw = -EIO;
	return (int)bw;
}

// For the plain copy: the bio's own page is written out, with no detour through a temporary page.
int do_lo_send_direct_write(struct loop_unit *lo, struct bio_vec *bvec, loff_t pos, struct page *)
{
	return __do_lo_send_write(lo->lo_backing, static_cast<char *>(page_address(bvec->page)) + bvec->offset,
				  bvec->len, pos);
}

// Transforms the segment into the temporary page, from its start, and writes that page out, so
// that the bio's data stays unchanged.
int do_lo_send_write(struct loop_unit *lo, struct bio_vec *bvec, loff_t pos, struct page *page)
{
	int ret = lo_do_transfer(lo, WRITE, page, 0, bvec->page, bvec->offset, bvec->len, pos >> 9);
	if (!ret)
		return __do_lo_send_write(lo->lo_backing, static_cast<char *>(page_address(page)), bvec->len, pos);
	printk(KERN_ERR "loop: Transfer error at byte offset %llu, length %i.\n", (unsigned long long)pos, bvec->len);
	// lo_send stops on negative values only, so a positive transfer error has to be converted.
	if (ret > 0)
		ret = -EIO;
	return ret;
}

// Picks one of three ways to write: the page-cache operations if the file has them, else its write
// method, directly for the plain copy or through a temporary page for other transfers.
int lo_send(struct loop_unit *lo, struct bio *bio, loff_t pos)
{
	int (*do_lo_send)(struct loop_unit *, struct bio_vec *, loff_t, struct page *) = do_lo_send_aops;
	struct page *page = nullptr;
	if (!(lo->lo_mode_flags & LO_FLAGS_USE_AOPS)) {
		do_lo_send = do_lo_send_direct_write;
		if (lo->lo_transfer_fn != transfer_none) {
			// One page serves all segments in turn. GFP_NOIO keeps the worker from waiting for I/O
			// that it might have to perform itself.
			page = alloc_page(GFP_NOIO | __GFP_HIGHMEM);
			if (!page) {
				printk(KERN_ERR "loop: Failed to allocate temporary page for write.\n");
				return -ENOMEM;
			}
			do_lo_send = do_lo_send_write;
		}
	}
	int ret = 0;
	for (int i = bio->vec_index; i < bio->vec_count; i++) {
		struct bio_vec *bv = &bio->vecs[i];
		ret = do_lo_send(lo, bv, pos, page);
		if (ret < 0)
			break;
		pos += bv->len;
	}
	if (page)
		__free_page(page);
	return ret;
}

// Where the read of one segment stands: offset moves forward through the target page as pieces
// arrive.
struct lo_read_data {
	struct loop_unit *lo;
	struct page *page;
	unsigned offset;
	int bsize;
};

// Moves one piece from a pipe buffer into the bio's page. The return value is the number of bytes
// used, or a negative error.
int lo_splice_actor(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_request *sd)
{
	auto *p = static_cast<struct lo_read_data *>(sd->target.data);
	struct loop_unit *lo = p->lo;
	struct page *page = buf->page;
	// Position in the backing file in 512-byte sectors: page 3 with offset 1024 gives 3 * 8 + 2 =
	// 26.
	u64 index = (u64)page->index * (PAGE_SIZE >> 9) + (buf->offset >> 9);
	// The buffer's data may not be ready yet; confirm has to succeed before the page is read.
	int ret = buf->ops->confirm(pipe, buf);
	if (ret)
		return ret;
	unsigned size = sd->len;
	// A piece is no larger than the backing block size. The smaller return value leaves the rest
	// of the buffer for the next call.
	if (size > (unsigned)p->bsize)
		size = p->bsize;
	if (lo_do_transfer(lo, READ, page, buf->offset, p->page, p->offset, size, index)) {
		printk(KERN_ERR "loop: transfer error block %ld\n", (long)page->index);
		return -EINVAL;
	}
	p->offset += size;
	return size;
}

ssize_t lo_direct_splice_actor(struct pipe_inode_info *pipe, struct splice_request *sd)
{
	return __splice_from_pipe(pipe, sd, lo_splice_actor);
}

// Reads one segment by splicing from the backing file, with lo_splice_actor as the receiving end.
// The request and cookie can live on this stack because the splice finishes before the function
// returns.
int do_lo_receive(struct loop_unit *lo, struct bio_vec *bvec, int bsize, loff_t pos)
{
	struct lo_read_data cookie = {lo, bvec->page, bvec->offset, bsize};
	struct splice_request sd = {};
	sd.len = 0;
	sd.total_len = bvec->len;
	sd.flags = 0;
	sd.pos = pos;
	sd.target.data = &cookie;
	ssize_t ret = splice_direct_to_actor(lo->lo_backing, &sd, lo_direct_splice_actor);
	if (ret < 0)
		return (int)ret;
	// past the end of the backing file reads as zeros
	if ((unsigned)ret < bvec->len)
		memset(static_cast<char *>(page_address(bvec->page)) + bvec->offset + ret, 0, bvec->len - ret);
	return 0;
}

int lo_receive(struct loop_unit *lo, struct bio *bio, int bsize, loff_t pos)
{
	for (int i = bio->vec_index; i < bio->vec_count; i++) {
		struct bio_vec *bv = &bio->vecs[i];
		int ret = do_lo_receive(lo, bv, bsize, pos);
		if (ret < 0)
			return ret;
		pos += bv->len;
	}
	return 0;
}

int do_bio_filebacked(struct loop_unit *lo, struct bio *bio)
{
	// The unit's sector 8 with an lo_start of 32256 is byte 4096 + 32256 = 36352 of the backing
	// file. The cast comes first so that the shift is done in the wide type.
	loff_t pos = ((loff_t)bio->sector << 9) + lo->lo_start;
	if (bio_data_dir_write(bio))
		return lo_send(lo, bio, pos);
	return lo_receive(lo, bio, lo->lo_block_size, pos);
}

// Appends to the queue; the caller holds lo_lock.
void loop_add_bio(struct loop_unit *lo, struct bio *bio)
{
	bio->next = nullptr;
	if (lo->lo_bio_tail) {
		lo->lo_bio_tail->next = bio;
		lo->lo_bio_tail = bio;
	} else {
		lo->lo_bio_head = lo->lo_bio_tail = bio;
	}
}

// Takes the oldest bio, or returns null if there is none; the caller holds lo_lock. Taking the
// last one clears the tail as well, which loop_add_bio relies on to recognize an empty list.
struct bio *loop_get_bio(struct loop_unit *lo)
{
	struct bio *bio = lo->lo_bio_head;
	if (bio) {
		if (bio == lo->lo_bio_tail)
			lo->lo_bio_tail = nullptr;
		lo->lo_bio_head = bio->next;
		bio->next = nullptr;
	}
	return bio;
}

// Queues the bio for the worker and returns without waiting. Bios for a unit that isn't bound, and
// writes to a read-only one, are failed with -EIO.
int loop_make_request(struct request_queue *q, struct bio *bio)
{
	auto *lo = static_cast<struct loop_unit *>(q->driver_data);
	unsigned long rw = bio->rw & 3;
	// Read-ahead is served like an ordinary read.
	if (rw == READA)
		rw = READ;
	BUG_ON(!lo || (rw != READ && rw != WRITE));
	{
		irqsave_guard g(lo->lo_lock);
		// The state is tested under the lock that loop_clr_fd takes to change it. A bio is thus
		// either queued before rundown, and still handled by the worker, or refused.
		if (lo->lo_run_state == LO_BOUND && !(rw == WRITE && (lo->lo_mode_flags & LO_FLAGS_READ_ONLY))) {
			loop_add_bio(lo, bio);
			wake_up(&lo->lo_wait);
			return 0;
		}
	}
	bio_endio(bio, -EIO);
	return 0;
}

// Clears the queue's plugged flag and passes the unplug on to the device beneath the backing file,
// where the worker's I/O is waiting.
void loop_unplug(struct request_queue *q)
{
	auto *lo = static_cast<struct loop_unit *>(q->driver_data);
	__atomic_fetch_and(&q->flags, ~(1UL << QUEUE_FLAG_PLUGGED), __ATOMIC_SEQ_CST);
	struct address_space *m = lo->lo_backing ? lo->lo_backing->f_mapping : nullptr;
	if (m && m->bdi && m->bdi->unplug)
		m->bdi->unplug(m->bdi, nullptr);
}

// Runs in the worker, between two bios, so no transfer is under way while the backing file
// changes. A null file changes nothing and just completes the request.
void do_loop_switch(struct loop_unit *lo, struct switch_request *p)
{
	struct file *file = p->file;
	struct file *old_file = lo->lo_backing;
	if (!file)
		goto out;
	// The low 32 bits of the mapping's flags hold its allocation mask; the old file gets its own
	// back, and the upper flag bits are kept.
	old_file->f_mapping->flags = (old_file->f_mapping->flags & ~(unsigned long)0xffffffff) | lo->lo_saved_gfp;
	lo->lo_backing = file;
	{
		struct inode *inode = file->f_mapping->host;
		lo->lo_block_size = S_ISBLK(inode->i_mode) ? I_BDEV(inode)->block_size : PAGE_SIZE;
	}
	lo->lo_saved_gfp = mapping_gfp_mask(file->f_mapping);
	// Page allocations for the backing file must not start I/O or enter a filesystem: reclaim
	// could write to this very loop device and wait for the worker that is allocating.
	mapping_set_gfp_mask(file->f_mapping, lo->lo_saved_gfp & ~(GFP_MAY_IO | GFP_MAY_FS));
out:
	// The request is on the waiter's stack and may vanish once completed, so p is not touched
	// after this.
	complete(&p->wait);
}

void loop_handle_bio(struct loop_unit *lo, struct bio *bio)
{
	// A bio without a device is a switch request from loop_switch, not I/O; it is put here rather
	// than ended.
	if (!bio->bdev) {
		do_loop_switch(lo, static_cast<struct switch_request *>(bio->private_data));
		bio_put(bio);
		return;
	}
	int ret = do_bio_filebacked(lo, bio);
	bio_endio(bio, ret);
}

int loop_thread(void *data)
{
	auto *lo = static_cast<struct loop_unit *>(data);
	set_user_nice(current, -20);
	for (;;) {
		{
			irqsave_guard g(lo->lo_lock);
			// The worker leaves only when asked to stop and with the queue empty, so loop_clr_fd
			// can rely on accepted bios having been finished.
			if (!lo->lo_bio_head && kthread_should_stop())
				break;
		}
		(void)wait_event_interruptible(lo->lo_wait, lo->lo_bio_head || kthread_should_stop());
		struct bio *bio;
		{
			irqsave_guard g(lo->lo_lock);
			bio = loop_get_bio(lo);
		}
		// The wait can end without a bio, through a signal or a stop request; the test at the top
		// of the loop then decides.
		if (!bio)
			continue;
		loop_handle_bio(lo, bio);
	}
	return 0;
}

// Sends the new file through the bio queue, so that bios queued earlier still use the old one. The
// unit must be bound, or the request would be refused and the completion would never come.
int loop_switch(struct loop_unit *lo, struct file *file)
{
	struct switch_request w;
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	if (!bio)
		return -ENOMEM;
	init_completion(&w.wait);
	w.file = file;
	bio->private_data = &w;
	bio->bdev = nullptr;
	loop_make_request(lo->lo_rq_queue, bio);
	wait_for_completion(&w.wait);
	return 0;
}

// Reads go through splice, so the file needs splice_read as well as being a regular file or block
// device.
bool file_is_backing_kind(struct file *file)
{
	struct inode *inode = file->f_mapping->host;
	return (S_ISREG(inode->i_mode) || S_ISBLK(inode->i_mode)) && file->f_op->splice_read;
}

// Without partitions there is nothing to look for, and the ioctl is left out.
void loop_reread_partitions(struct loop_unit *lo, struct block_device *bdev)
{
	if (max_part > 0)
		(void)ioctl_by_bdev(bdev, BLKRRPART, 0);
}

// Replaces the backing file of a bound unit, under lo_ctl_mutex. Only a read-only unit qualifies,
// since data written to the old file would be missing from the new one.
int loop_change_fd(struct loop_unit *lo, struct block_device *bdev, unsigned arg)
{
	if (lo->lo_run_state != LO_BOUND)
		return -ENXIO;
	if (!(lo->lo_mode_flags & LO_FLAGS_READ_ONLY))
		return -EINVAL;
	struct file *file = fget(arg);
	if (!file)
		return -EBADF;
	struct file *old_file = lo->lo_backing;
	int error = -EINVAL;
	if (!file_is_backing_kind(file))
		goto out_putf;
	// The disk's capacity is not set again, so the new file has to give the same number of
	// sectors.
	if (unit_capacity(lo, file) != unit_capacity(lo, old_file))
		goto out_putf;
	error = loop_switch(lo, file);
	if (error)
		goto out_putf;
	// The worker has finished with the old file by now, so the reference held since binding can
	// go. The new file's reference stays with lo_backing.
	fput(old_file);
	loop_reread_partitions(lo, bdev);
	return 0;
out_putf:
	fput(file);
	return error;
}

// Whether the file is a loop device whose chain of backing files leads to
// bdev (-EBUSY), passes an unbound unit (-EINVAL), or ends elsewhere (0).
int loop_check_chain(struct file *file, struct block_device *bdev)
{
	// The depth limit ends the walk even if the chain were circular; 256 levels without an end
	// count as busy.
	for (int depth = 0; depth < 256; depth++) {
		struct inode *inode = file->f_mapping->host;
		if (!S_ISBLK(inode->i_mode) || MAJOR(inode->i_rdev) != LOOP_MAJOR)
			return 0;
		struct block_device *b = I_BDEV(inode);
		if (b == bdev || inode->i_rdev == bdev->dev_number)
			return -EBUSY;
		struct loop_unit *l = b->disk ? static_cast<struct loop_unit *>(b->disk->private_data) : nullptr;
		if (!l || l->lo_run_state != LO_BOUND || !l->lo_backing)
			return -EINVAL;
		file = l->lo_backing;
	}
	return -EBUSY;
}

// Binds a file to an unbound unit, under lo_ctl_mutex. On success the reference from fget stays in
// lo_backing; each failure path drops it.
int loop_set_fd(struct loop_unit *lo, struct file *lo_file, struct block_device *bdev, unsigned arg)
{
	struct file *file = fget(arg);
	if (!file)
		return -EBADF;
	int error = -EBUSY;
	if (lo->lo_run_state != LO_UNBOUND)
		goto out_putf;
	error = loop_check_chain(file, bdev);
	if (error)
		goto out_putf;
	{
		struct address_space *mapping = file->f_mapping;
		struct inode *inode = mapping->host;
		int lo_flags = 0;
		// The unit becomes read-only for any of three reasons: the backing file isn't open for
		// writing, it offers no way to write, or the loop device itself was opened without write
		// access.
		if (!(file->f_mode & FILE_MODE_WRITE))
			lo_flags |= LO_FLAGS_READ_ONLY;
		error = -EINVAL;
		if (!file_is_backing_kind(file))
			goto out_putf;
		const struct address_space_operations *aops = mapping->a_ops;
		if (aops && (aops->write_begin || aops->prepare_write))
			lo_flags |= LO_FLAGS_USE_AOPS;
		if (!(lo_flags & LO_FLAGS_USE_AOPS) && !file->f_op->write)
			lo_flags |= LO_FLAGS_READ_ONLY;
		// A block device passes on its own block size; a regular file is handled in whole pages.
		unsigned lo_blocksize = S_ISBLK(inode->i_mode) ? I_BDEV(inode)->block_size : PAGE_SIZE;
		if (!(lo_file->f_mode & FILE_MODE_WRITE))
			lo_flags |= LO_FLAGS_READ_ONLY;

		lo->lo_start = 0;
		lo->lo_limit = 0;
		u64 size = unit_capacity(lo, file);
		set_device_ro(bdev, (lo_flags & LO_FLAGS_READ_ONLY) != 0);
		lo->lo_block_size = lo_blocksize;
		lo->lo_mode_flags = lo_flags;
		lo->lo_bdev = bdev;
		lo->lo_backing = file;
		lo->lo_transfer_fn = transfer_none;
		lo->lo_extra_ioctl = nullptr;
		// The mask has to be saved before the next line narrows it, since unbinding restores it
		// from here.
		lo->lo_saved_gfp = mapping_gfp_mask(mapping);
		mapping_set_gfp_mask(mapping, lo->lo_saved_gfp & ~(GFP_MAY_IO | GFP_MAY_FS));
		lo->lo_bio_head = lo->lo_bio_tail = nullptr;
		blk_queue_make_request(lo->lo_rq_queue, loop_make_request);
		lo->lo_rq_queue->driver_data = lo;
		lo->lo_rq_queue->unplug_hook = loop_unplug;
		set_capacity(lo->lo_gendisk, size);
		bd_set_size(bdev, (loff_t)size << 9);
		(void)set_blocksize(bdev, lo_blocksize);

		// The thread is created asleep and woken after the state is set to bound. If creation
		// fails the unit has not accepted a bio yet, so undoing the fields and sizes is enough.
		lo->lo_worker = kthread_create(loop_thread, lo, "loop%d", lo->lo_unit_no);
		if (IS_ERR(lo->lo_worker)) {
			error = (int)PTR_ERR(lo->lo_worker);
			lo->lo_worker = nullptr;
			set_capacity(lo->lo_gendisk, 0);
			invalidate_bdev(bdev);
			bd_set_size(bdev, 0);
			mapping_set_gfp_mask(mapping, lo->lo_saved_gfp);
			lo->lo_backing = nullptr;
			lo->lo_bdev = nullptr;
			lo->lo_mode_flags = 0;
			goto out_putf;
		}
		{
			irqsave_guard g(lo->lo_lock);
			lo->lo_run_state = LO_BOUND;
		}
		wake_up_process(lo->lo_worker);
	}
	// Reading the partition table sends bios through this unit, so the worker must already be
	// running.
	loop_reread_partitions(lo, bdev);
	return 0;
out_putf:
	fput(file);
	return error;
}

// Detaches the unit's transfer, if it has one. Its release callback may report an error, but the
// unit lets go of the transfer and its module all the same.
int loop_release_xfer(struct loop_unit *lo)
{
	int err = 0;
	struct loop_transfer_ops *xfer = lo->lo_transfer_ops;
	if (xfer) {
		if (xfer->release)
			err = xfer->release(lo);
		lo->lo_transfer_fn = nullptr;
		lo->lo_transfer_ops = nullptr;
		module_put(xfer->owner);
	}
	return err;
}

// Pins the transfer's module before calling into it, and unpins it if init refuses. A null xfer
// succeeds and leaves the unit without registered operations.
int loop_init_xfer(struct loop_unit *lo, struct loop_transfer_ops *xfer, const struct loop_info64 *i)
{
	int err = 0;
	if (xfer) {
		struct module *owner = xfer->owner;
		if (!try_module_get(owner))
			return -EINVAL;
		if (xfer->init)
			err = xfer->init(lo, i);
		if (err)
			module_put(owner);
		else
			lo->lo_transfer_ops = xfer;
	}
	return err;
}

int loop_clr_fd(struct loop_unit *lo, struct block_device *bdev)
{
	struct file *filp = lo->lo_backing;
	if (lo->lo_run_state != LO_BOUND)
		return -ENXIO;
	// The caller's own open counts as one, so a second opener blocks the unbinding. When
	// lo_release calls, the count is already zero.
	if (lo->lo_opens > 1)
		return -EBUSY;
	if (!filp)
		return -EINVAL;
	{
		// From here loop_make_request refuses new bios. kthread_stop then returns once the worker
		// has emptied the queue, after which the fields can be cleared without it looking on.
		irqsave_guard g(lo->lo_lock);
		lo->lo_run_state = LO_RUNDOWN;
	}
	(void)kthread_stop(lo->lo_worker);
	(void)loop_release_xfer(lo);
	gfp_t gfp = lo->lo_saved_gfp;
	lo->lo_transfer_fn = nullptr;
	lo->lo_extra_ioctl = nullptr;
	lo->lo_bdev = nullptr;
	lo->lo_transfer_ops = nullptr;
	lo->lo_start = 0;
	lo->lo_limit = 0;
	lo->lo_key_len = 0;
	lo->lo_mode_flags = 0;
	lo->lo_worker = nullptr;
	memset(lo->lo_key, 0, LO_KEY_SIZE);
	memset(lo->lo_transfer_name, 0, LO_NAME_SIZE);
	memset(lo->lo_backing_name, 0, LO_NAME_SIZE);
	invalidate_bdev(bdev);
	set_capacity(lo->lo_gendisk, 0);
	bd_set_size(bdev, 0);
	mapping_set_gfp_mask(filp->f_mapping, gfp);
	lo->lo_backing = nullptr;
	{
		// The unit is declared unbound only after every field is reset.
		irqsave_guard g(lo->lo_lock);
		lo->lo_run_state = LO_UNBOUND;
	}
	// Drops the reference taken when the file was bound. filp was saved at the top because
	// lo_backing is already null.
	fput(filp);
	loop_reread_partitions(lo, bdev);
	return 0;
}

// Applies offset, limit, transfer and key to a bound unit; called with lo_ctl_mutex held. The info
// comes from user space, so lengths and signs are checked before use.
int loop_set_status(struct loop_unit *lo, const struct loop_info64 *info)
{
	if (lo->lo_key_len && lo->lo_key_uid != current->uid && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (lo->lo_run_state != LO_BOUND)
		return -ENXIO;
	// checked as signed: a negative length must not pass as small
	if ((int)info->lo_encrypt_key_size < 0 || (int)info->lo_encrypt_key_size > LO_KEY_SIZE)
		return -EINVAL;
	if ((long long)info->lo_offset < 0 || (long long)info->lo_sizelimit < 0)
		return -EINVAL;
	// The old transfer is released before the new one is set up, so its callback still sees the
	// unit's old key and settings.
	if (int err = loop_release_xfer(lo); err)
		return err;
	struct loop_transfer_ops *xfer = nullptr;
	// Type 0 leaves xfer null: no module is pinned, and the plain copy is filled in further down.
	if (info->lo_encrypt_type) {
		unsigned type = info->lo_encrypt_type;
		if (type >= MAX_LO_CRYPT)
			return -EINVAL;
		xfer = xfer_funcs[type];
		if (!xfer)
			return -EINVAL;
	}
	if (int err = loop_init_xfer(lo, xfer, info); err)
		return err;
	// The size is worked out again only if the window into the file has moved or changed length.
	if (lo->lo_start != (long long)info->lo_offset || lo->lo_limit != (long long)info->lo_sizelimit) {
		lo->lo_start = info->lo_offset;
		lo->lo_limit = info->lo_sizelimit;
		if (figure_loop_size(lo))
			return -EFBIG;
	}
	memcpy(lo->lo_backing_name, info->lo_file_name, LO_NAME_SIZE);
	memcpy(lo->lo_transfer_name, info->lo_crypt_name, LO_NAME_SIZE);
	// The names come from user space and may lack a terminator, so the last byte is forced to
	// zero.
	lo->lo_backing_name[LO_NAME_SIZE - 1] = 0;
	lo->lo_transfer_name[LO_NAME_SIZE - 1] = 0;
	if (!xfer)
		xfer = &none_funcs;
	lo->lo_transfer_fn = xfer->transfer;
	lo->lo_extra_ioctl = xfer->ioctl;
	// Autoclear is the one flag user space can change here; it is flipped when the two sides
	// differ, and the read-only and write-path flags stay as binding set them.
	if ((lo->lo_mode_flags & LO_FLAGS_AUTOCLEAR) != (info->lo_flags & LO_FLAGS_AUTOCLEAR))
		lo->lo_mode_flags ^= LO_FLAGS_AUTOCLEAR;
	lo->lo_key_len = info->lo_encrypt_key_size;
	lo->lo_init_words[0] = (u32)info->lo_init[0];
	lo->lo_init_words[1] = (u32)info->lo_init[1];
	// Without a new key the recorded owner stays, but a key length of 0 already switches off the
	// ownership check.
	if (info->lo_encrypt_key_size) {
		memcpy(lo->lo_key, info->lo_encrypt_key, info->lo_encrypt_key_size);
		lo->lo_key_uid = current->uid;
	}
	return 0;
}

int loop_get_status(struct loop_unit *lo, struct loop_info64 *info)
{
	if (lo->lo_run_state != LO_BOUND)
		return -ENXIO;
	struct file *file = lo->lo_backing;
	struct kstat stat;
	if (int err = vfs_getattr(file->f_path.mnt, file->f_path.dentry, &stat); err)
		return err;
	// Clearing the whole structure first keeps stale stack bytes from reaching user space through
	// fields not set below.
	memset(info, 0, sizeof(*info));
	info->lo_number = lo->lo_unit_no;
	info->lo_device = new_encode_dev(stat.dev);
	info->lo_inode = stat.ino;
	info->lo_rdevice = new_encode_dev(S_ISBLK(stat.mode) ? stat.rdev : 0);
	info->lo_offset = lo->lo_start;
	info->lo_sizelimit = lo->lo_limit;
	info->lo_flags = lo->lo_mode_flags;
	memcpy(info->lo_file_name, lo->lo_backing_name, LO_NAME_SIZE);
	memcpy(info->lo_crypt_name, lo->lo_transfer_name, LO_NAME_SIZE);
	info->lo_encrypt_type = lo->lo_transfer_ops ? lo->lo_transfer_ops->number : 0;
	// The key is shown to administrators alone; others see a key length of 0.
	if (lo->lo_key_len && capable(CAP_SYS_ADMIN)) {
		info->lo_encrypt_key_size = lo->lo_key_len;
		memcpy(info->lo_encrypt_key, lo->lo_key, lo->lo_key_len);
	}
	return 0;
}

int loop_set_status_old(struct loop_unit *lo, const struct loop_info *arg)
{
	struct loop_info info;
	if (copy_from_user(&info, arg, sizeof(info)))
		return -EFAULT;
	struct loop_info64 info64;
	loop_info_to_64(&info, &info64);
	return loop_set_status(lo, &info64);
}

int loop_set_status64(struct loop_unit *lo, const struct loop_info64 *arg)
{
	struct loop_info64 info64;
	if (copy_from_user(&info64, arg, sizeof(info64)))
		return -EFAULT;
	return loop_set_status(lo, &info64);
}

int loop_get_status_old(struct loop_unit *lo, struct loop_info *arg)
{
	if (!arg)
		return -EINVAL;
	struct loop_info64 info64;
	int err = loop_get_status(lo, &info64);
	struct loop_info info;
	// The old structure is narrower, so the conversion can fail for values that don't fit; nothing
	// is copied out then.
	if (!err)
		err = loop_info_from_64(&info64, &info);
	if (!err && copy_to_user(arg, &info, sizeof(info)))
		err = -EFAULT;
	return err;
}

int loop_get_status64(struct loop_unit *lo, struct loop_info64 *arg)
{
	if (!arg)
		return -EINVAL;
	struct loop_info64 info64;
	int err = loop_get_status(lo, &info64);
	if (!err && copy_to_user(arg, &info64, sizeof(info64)))
		err = -EFAULT;
	return err;
}

struct loop_unit *unit_of(struct inode *inode) { return static_cast<struct loop_unit *>(inode->i_bdev->disk->private_data); }

int lo_ioctl(struct inode *inode, struct file *file, unsigned cmd, unsigned long arg)
{
	struct loop_unit *lo = unit_of(inode);
	struct block_device *bdev = inode->i_bdev;
	int err;
	// Covers every command, including a transfer's own ioctl in the default case, so the functions
	// called here rely on the mutex being held.
	mutex_lock(&lo->lo_ctl_mutex);
	switch (cmd) {
	case LOOP_SET_FD:
		err = loop_set_fd(lo, file, bdev, (unsigned)arg);
		break;
	case LOOP_CHANGE_FD:
		err = loop_change_fd(lo, bdev, (unsigned)arg);
		break;
	case LOOP_CLR_FD:
		err = loop_clr_fd(lo, bdev);
		break;
	case LOOP_SET_STATUS:
		err = loop_set_status_old(lo, reinterpret_cast<const struct loop_info *>(arg));
		break;
	case LOOP_GET_STATUS:
		err = loop_get_status_old(lo, reinterpret_cast<struct loop_info *>(arg));
		break;
	case LOOP_SET_STATUS64:
		err = loop_set_status64(lo, reinterpret_cast<const struct loop_info64 *>(arg));
		break;
	case LOOP_GET_STATUS64:
		err = loop_get_status64(lo, reinterpret_cast<struct loop_info64 *>(arg));
		break;
	default:
		err = lo->lo_extra_ioctl ? lo->lo_extra_ioctl(lo, cmd, arg) : -EINVAL;
	}
	mutex_unlock(&lo->lo_ctl_mutex);
	return err;
}

// Entry for 32-bit callers. The old status structure has another layout there and is converted
// here; the 64-bit one has the same layout, so just its pointer is adapted before lo_ioctl takes
// over.
long lo_compat_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
	struct inode *inode = file->f_mapping->host;
	struct loop_unit *lo = unit_of(inode);
	long err;
	switch (cmd) {
	case LOOP_SET_STATUS: {
		struct compat_loop_info info;
		struct loop_info64 info64;
		if (copy_from_user(&info, compat_ptr((u32)arg), sizeof(info)))
			return -EFAULT;
		compat_loop_info_to_64(&info, &info64);
		// Taken around the status call alone, because this path bypasses lo_ioctl, which would
		// otherwise lock it.
		mutex_lock(&lo->lo_ctl_mutex);
		err = loop_set_status(lo, &info64);
		mutex_unlock(&lo->lo_ctl_mutex);
		break;
	}
	case LOOP_GET_STATUS: {
		void *uarg = compat_ptr((u32)arg);
		if (!uarg)
			return -EINVAL;
		struct loop_info64 info64;
		struct compat_loop_info info;
		mutex_lock(&lo->lo_ctl_mutex);
		err = loop_get_status(lo, &info64);
		mutex_unlock(&lo->lo_ctl_mutex);
		if (!err)
			err = compat_loop_info_from_64(&info64, &info);
		if (!err && copy_to_user(uarg, &info, sizeof(info)))
			err = -EFAULT;
		break;
	}
	case LOOP_CLR_FD:
	case LOOP_GET_STATUS64:
	case LOOP_SET_STATUS64:
		arg = (unsigned long)compat_ptr((u32)arg);
		[[fallthrough]];
	// The argument is a file descriptor number, not a pointer, so these two skip the pointer
	// conversion above.
	case LOOP_SET_FD:
	case LOOP_CHANGE_FD:
		lock_kernel();
		err = lo_ioctl(inode, file, cmd, arg);
		unlock_kernel();
		break;
	default:
		err = -ENOIOCTLCMD;
	}
	return err;
}

int lo_open(struct inode *inode, struct file *file)
{
	struct loop_unit *lo = unit_of(inode);
	mutex_lock(&lo->lo_ctl_mutex);
	lo->lo_opens++;
	mutex_unlock(&lo->lo_ctl_mutex);
	return 0;
}

int lo_release(struct inode *inode, struct file *file)
{
	struct loop_unit *lo = unit_of(inode);
	mutex_lock(&lo->lo_ctl_mutex);
	// The last close of a unit marked autoclear unbinds it. The result is ignored: a unit that was
	// not bound simply gives -ENXIO.
	if (--lo->lo_opens == 0 && (lo->lo_mode_flags & LO_FLAGS_AUTOCLEAR))
		(void)loop_clr_fd(lo, inode->i_bdev);
	mutex_unlock(&lo->lo_ctl_mutex);
	return 0;
}

const struct block_device_operations lo_fops = {
	.open = lo_open,
	.release = lo_release,
	.ioctl = lo_ioctl,
	.compat_ioctl = lo_compat_ioctl,
};

// Builds an unbound unit that is neither listed nor added; that is left to the caller. Failures
// release the queue and the memory in reverse order.
struct loop_unit *loop_alloc(int i)
{
	auto *lo = static_cast<struct loop_unit *>(kmalloc(sizeof(struct loop_unit), GFP_KERNEL | __GFP_ZERO));
	if (!lo)
		return nullptr;
	lo->lo_rq_queue = blk_alloc_queue(GFP_KERNEL);
	if (!lo->lo_rq_queue)
		goto out_free_dev;
	lo->lo_rq_queue->driver_data = lo;
	blk_queue_make_request(lo->lo_rq_queue, loop_make_request);
	{
		// The inner block keeps disk out of scope at the labels below, since C++ forbids a goto
		// past an initialization into its scope.
		struct gendisk *disk = lo->lo_gendisk = alloc_disk(1 << part_shift);
		if (!disk)
			goto out_free_queue;
		mutex_init(&lo->lo_ctl_mutex);
		lo->lo_unit_no = i;
		lo->lo_worker = nullptr;
		init_waitqueue_head(&lo->lo_wait);
		irq_spin_lock_init(&lo->lo_lock);
		disk->major = LOOP_MAJOR;
		disk->minor_base = i << part_shift;
		disk->ops = &lo_fops;
		disk->private_data = lo;
		disk->queue = lo->lo_rq_queue;
		snprintf(disk->name, sizeof(disk->name), "loop%d", i);
	}
	return lo;
out_free_queue:
	blk_cleanup_queue(lo->lo_rq_queue);
out_free_dev:
	kfree(lo);
	return nullptr;
}

// Meant for a unit that is listed but whose disk was never added, as in loop_init's failure path.
// It unlinks the unit itself, so the caller needs the safe iterator.
void loop_free(struct loop_unit *lo)
{
	blk_cleanup_queue(lo->lo_rq_queue);
	put_disk(lo->lo_gendisk);
	list_del(&lo->lo_link);
	kfree(lo);
}

// Finds unit i or creates and publishes it; the caller holds loop_units_mutex, which rules out
// creating one number twice.
struct loop_unit *loop_init_one(int i)
{
	struct loop_unit *lo;
	list_for_each_entry(lo, &loop_units, lo_link)
		if (lo->lo_unit_no == i)
			return lo;
	lo = loop_alloc(i);
	if (lo) {
		add_disk(lo->lo_gendisk);
		list_add_tail(&lo->lo_link, &loop_units);
	}
	return lo;
}

// Creates units on first access to their minor, beyond those made at start. With a part_shift of
// 4, minor 35 belongs to unit 2.
struct kobject *loop_probe(u32 dev, int *part, void *data)
{
	mutex_lock(&loop_units_mutex);
	struct loop_unit *lo = loop_init_one(MINOR(dev) >> part_shift);
	struct kobject *kobj = lo ? get_disk(lo->lo_gendisk) : static_cast<struct kobject *>(ERR_PTR(-ENOMEM));
	mutex_unlock(&loop_units_mutex);
	*part = 0;
	return kobj;
}

int loop_init(void)
{
	// The smallest power of two above max_part: 15 gives a shift of 4, or 16 minors per unit, and
	// 0 gives a shift of 0.
	int err = brd_part_shift(max_part, &part_shift);
	if (err)
		return err;
	if (max_loop > 1 << (MINORBITS - part_shift))
		return -EINVAL;
	int nr = max_loop ? max_loop : 8;
	// The range counts minors, not units: max_loop 8 with a part_shift of 4 covers 128.
	unsigned long range = max_loop ? (unsigned long)max_loop << part_shift : 1UL << MINORBITS;
	if (register_blkdev(LOOP_MAJOR, "loop"))
		return -EIO;
	for (int i = 0; i < nr; i++) {
		struct loop_unit *lo = loop_alloc(i);
		if (!lo) {
			printk(KERN_INFO "loop: out of memory\n");
			struct loop_unit *next;
			// These disks have not been added yet, so loop_free can drop them directly.
			list_for_each_entry_safe(lo, next, &loop_units, lo_link)
				loop_free(lo);
			unregister_blkdev(LOOP_MAJOR, "loop");
			return -ENOMEM;
		}
		list_add_tail(&lo->lo_link, &loop_units);
	}
	struct loop_unit *lo;
	list_for_each_entry(lo, &loop_units, lo_link)
		add_disk(lo->lo_gendisk);
	(void)blk_register_region(MKDEV(LOOP_MAJOR, 0), range, nullptr, loop_probe, nullptr, nullptr);
	printk(KERN_INFO "loop: module loaded\n");
	return 0;
}

int max_loop_setup(char *str)
{
	max_loop = (int)simple_strtol(str, nullptr, 0);
	return 1;
}

} // namespace

EXTERN_C_BEGIN
// A transfer another module brings: -EINVAL for a number out of range or
// taken.
int loop_register_transfer(struct loop_transfer_ops *funcs)
{
	// Converted to unsigned, a negative number becomes very large and fails the range check too.
	unsigned n = funcs->number;
	if (n >= MAX_LO_CRYPT || xfer_funcs[n])
		return -EINVAL;
	xfer_funcs[n] = funcs;
	return 0;
}
EXPORT_SYMBOL(loop_register_transfer);

// Takes a transfer out of the table and detaches it from the units using it. Number 0, the plain
// copy, cannot be removed.
int loop_unregister_transfer(int number)
{
	unsigned n = number;
	if (n == 0 || n >= MAX_LO_CRYPT || !xfer_funcs[n])
		return -EINVAL;
	struct loop_transfer_ops *xfer = xfer_funcs[n];
	// The slot is cleared before the walk, so that a later status call can't pick the transfer
	// again.
	xfer_funcs[n] = nullptr;
	mutex_lock(&loop_units_mutex);
	struct loop_unit *lo;
	list_for_each_entry(lo, &loop_units, lo_link) {
		// The list mutex is taken before a unit's control mutex; code that needs both must keep
		// this order to avoid a deadlock.
		mutex_lock(&lo->lo_ctl_mutex);
		if (lo->lo_transfer_ops == xfer)
			(void)loop_release_xfer(lo);
		mutex_unlock(&lo->lo_ctl_mutex);
	}
	mutex_unlock(&loop_units_mutex);
	return 0;
}
EXPORT_SYMBOL(loop_unregister_transfer);
EXTERN_C_END

module_param(max_loop, int, 0);
module_param(max_part, int, 0);
__setup("max_loop=", max_loop_setup);
device_initcall(loop_init);
