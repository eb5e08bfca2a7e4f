// The block tracer: every step of a traced queue's bios and requests as
// 48-byte records in per-processor relay buffers under debugfs "block".
#include "blk.h"
#include "blk_trace.h"
#include <quarn/atomic.h>
#include <quarn/blockdev.h>
#include <quarn/debugfs.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <asm/irqflags.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mutex.h>
#include <quarn/relay.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>

// Records the bio and request events of a queue while a tracer is attached to it and running.
// blk_trace_queue_ctl drives the life cycle: setup builds a queue_tracer and publishes it in
// q->trace, start and stop switch its state, and teardown detaches it. The event hooks load
// q->trace, return at once unless the tracer runs, and hand over to __blk_add_trace, which filters
// the event and writes a trace_record into the current processor's relay buffer. Writers keep
// interrupts off while they use that buffer, so they take no lock. Notes with task names,
// wall-clock time and messages go through the same buffers.
struct queue_tracer {
	int state;
	struct relay_channel *channel;
	u32 sequence[NR_CPUS];
	char (*message_buffer)[BLK_TRACE_MSG_MAX]; // one per processor
	u16 category_mask;
	u64 first_sector, last_sector;
	u32 pid;
	u32 device;
	struct dentry *dir, *dropped_node, *message_node;
	atomic_t dropped;
};

static struct dentry *trace_root;
// Tracers that have a directory under trace_root; guarded by trace_tree_mutex, and the last one to
// go removes the root.
static unsigned int trace_root_users;
static DEFINE_MUTEX(trace_tree_mutex);
// Raised at each start. A task whose btrace_seq differs gets a name note ahead of its next
// recorded event.
static unsigned int trace_sequence;

static u64 now_ns()
{
	struct timespec ts;
	ktime_get_ts(&ts);
	return (u64)ts.tv_sec * 1000000000ull + ts.tv_nsec;
}

// Stores the low bytes of v most significant first, filling from the end: 0x1234 in 4 bytes gives
// 00 00 12 34.
static void put_be(unsigned char *p, u64 v, int bytes)
{
	for (int i = bytes - 1; i >= 0; i--, v >>= 8)
		p[i] = (unsigned char)v;
}

// Interrupts are off: this processor's buffer is ours alone.
static void trace_note(struct queue_tracer *bt, u32 pid, u32 action, const void *data, size_t len)
{
	const int cpu = smp_processor_id();
	struct relay_buffer *buf = bt->channel->cpu_buffers[cpu];
	auto *t = static_cast<struct trace_record *>(relay_reserve_in(buf, sizeof(struct trace_record) + len));
	if (!t)
		return;
	// Zeroes the header alone, so sequence, sector, bytes and error stay 0 in a note; the data
	// goes right behind it.
	memset(t, 0, sizeof(*t));
	t->magic = BLK_TRACE_MAGIC;
	t->time = now_ns();
	t->device = bt->device;
	t->action = action;
	t->pid = pid;
	t->cpu = cpu;
	t->pdu_len = (u16)len;
	memcpy(t + 1, data, len);
}

static void trace_note_task(struct queue_tracer *bt, struct task_struct *tsk)
{
	trace_note(bt, tsk->pid, BLK_TN_PROCESS, tsk->comm, sizeof(tsk->comm));
	tsk->btrace_seq = trace_sequence;
}

// Record times come from ktime_get_ts, so this wall-clock note, written at start, lets a reader
// map them to real time.
static void trace_note_time(struct queue_tracer *bt)
{
	struct timespec now;
	getnstimeofday(&now);
	u32 words[2] = {(u32)now.tv_sec, (u32)now.tv_nsec};
	unsigned long flags;
	local_irq_save(flags);
	trace_note(bt, 0, BLK_TN_TIMESTAMP, words, sizeof(words));
	local_irq_restore(flags);
}

static void __trace_note_message(struct queue_tracer *bt, const char *fmt, va_list args)
{
	unsigned long flags;
	// Interrupts go off before the processor's message buffer is picked and stay off until its
	// text is copied, so neither migration nor an interrupt can overwrite it.
	local_irq_save(flags);
	char *buf = bt->message_buffer[smp_processor_id()];
	int n = vsnprintf(buf, BLK_TRACE_MSG_MAX, fmt, args);
	// vsnprintf returns the length the full text would need. Were that 300 with a limit of 128,
	// only 127 characters would be in the buffer, and n becomes 127.
	if (n >= BLK_TRACE_MSG_MAX)
		n = BLK_TRACE_MSG_MAX - 1;
	trace_note(bt, 0, BLK_TN_MESSAGE, buf, n);
	local_irq_restore(flags);
}

static void note_message(struct queue_tracer *bt, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__trace_note_message(bt, fmt, args);
	va_end(args);
}

static void __blk_add_trace(struct queue_tracer *bt, u64 sector, u32 bytes, unsigned long rw, u32 action, int error,
			    int pdu_len, const void *pdu)
{
	if (bt->state != BLK_TRACE_RUNNING)
		return;
	action |= blk_trace_rw_categories(rw);
	if (!blk_trace_wanted(bt->category_mask, bt->first_sector, bt->last_sector, bt->pid, action, sector,
			      current->pid))
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct task_struct *tsk = current;
	// The name note is written first, so a reader knows the task by the time its event arrives.
	if (tsk->btrace_seq != trace_sequence)
		trace_note_task(bt, tsk);
	const int cpu = smp_processor_id();
	struct relay_buffer *buf = bt->channel->cpu_buffers[cpu];
	auto *t = static_cast<struct trace_record *>(relay_reserve_in(buf, sizeof(struct trace_record) + pdu_len));
	if (t) {
		t->magic = BLK_TRACE_MAGIC;
		// Raised only once space is reserved, so the first stored event gets 1 and a lost one
		// leaves no gap in the numbers.
		t->sequence = ++bt->sequence[cpu];
		t->time = now_ns();
		t->sector = sector;
		t->bytes = bytes;
		t->action = action;
		t->pid = tsk->pid;
		t->device = bt->device;
		t->cpu = cpu;
		// Keeps the low 16 bits: -5 is stored as 65531.
		t->error = (u16)error;
		t->pdu_len = (u16)pdu_len;
		if (pdu_len)
			memcpy(t + 1, pdu, pdu_len);
	}
	local_irq_restore(flags);
}

// ---- the hooks the block layer calls ----

static inline struct queue_tracer *running(struct request_queue *q)
{
	// Acquire pairs with the exchange that publishes the tracer, so a non-null bt is seen with its
	// fields filled in.
	struct queue_tracer *bt = __atomic_load_n(&q->trace, __ATOMIC_ACQUIRE);
	return bt && bt->state == BLK_TRACE_RUNNING ? bt : nullptr;
}

EXTERN_C_BEGIN

void blk_add_trace_rq(struct request_queue *q, struct request *rq, int action)
{
	struct queue_tracer *bt = running(q);
	if (!bt)
		return;
	u32 what = blk_trace_action_word(action);
	const unsigned long rw = rq->flags & (REQ_RW | REQ_FAILFAST);
	// A packet command is recorded with sector 0 and the first 8 bytes of its command as payload.
	// Other requests carry no payload, and their remaining sectors are turned into bytes, so 8
	// become 4096.
	if (blk_pc_request(rq)) {
		what |= BLK_TC_PC << 16;
		__blk_add_trace(bt, 0, rq->data_length, rw, what, rq->error_status, 8, rq->command);
	} else {
		what |= BLK_TC_FS << 16;
		__blk_add_trace(bt, rq->done_sector, rq->done_sectors_left << 9, rw, what, rq->error_status, 0,
				nullptr);
	}
}

void blk_add_trace_bio(struct request_queue *q, struct bio *bio, int action)
{
	struct queue_tracer *bt = running(q);
	if (!bt)
		return;
	// The error field is a plain flag here: 1 when BIO_UPTODATE is clear, otherwise 0.
	__blk_add_trace(bt, bio->sector, bio->size, bio->rw, blk_trace_action_word(action),
			!bio_flagged(bio, BIO_UPTODATE), 0, nullptr);
}

void blk_add_trace_generic(struct request_queue *q, struct bio *bio, int rw, int action)
{
	struct queue_tracer *bt = running(q);
	if (!bt)
		return;
	if (bio)
		blk_add_trace_bio(q, bio, action);
	else
		__blk_add_trace(bt, 0, 0, (unsigned long)rw, blk_trace_action_word(action), 0, 0, nullptr);
}

void blk_add_trace_pdu_int(struct request_queue *q, int action, struct bio *bio, unsigned int pdu)
{
	struct queue_tracer *bt = running(q);
	if (!bt)
		return;
	unsigned char be[8];
	put_be(be, pdu, 8);
	if (bio)
		__blk_add_trace(bt, bio->sector, bio->size, bio->rw, blk_trace_action_word(action),
				!bio_flagged(bio, BIO_UPTODATE), sizeof(be), be);
	else
		__blk_add_trace(bt, 0, 0, 0, blk_trace_action_word(action), 0, sizeof(be), be);
}

void blk_add_trace_remap(struct request_queue *q, struct bio *bio, u32 dev, u32 from_dev, u64 from)
{
	struct queue_tracer *bt = running(q);
	if (!bt)
		return;
	// The payload order differs from the argument order: from_dev, then dev, then from, each
	// big-endian. The record itself carries the bio's own sector.
	unsigned char r[16];
	put_be(r, from_dev, 4);
	put_be(r + 4, dev, 4);
	put_be(r + 8, from, 8);
	__blk_add_trace(bt, bio->sector, bio->size, bio->rw, blk_trace_action_word(BLK_TA_REMAP),
			!bio_flagged(bio, BIO_UPTODATE), sizeof(r), r);
}

void blk_add_trace_msg(struct request_queue *q, const char *fmt, ...)
{
	struct queue_tracer *bt = running(q);
	if (!bt)
		return;
	va_list args;
	va_start(args, fmt);
	__trace_note_message(bt, fmt, args);
	va_end(args);
}

EXTERN_C_END

// ---- set-up and tear-down ----

static void trace_root_put()
{
	if (!--trace_root_users) {
		debugfs_remove(trace_root);
		trace_root = nullptr;
	}
}

// Also takes half-built tracers from a failed setup. The channel closes first because its buffer
// files live in dir, and the directory goes after the files in it. bt must no longer be reachable
// through q->trace.
static void tracer_free(struct queue_tracer *bt)
{
	if (bt->channel)
		relay_close(bt->channel);
	debugfs_remove(bt->message_node);
	debugfs_remove(bt->dropped_node);
	if (bt->dir) {
		debugfs_remove(bt->dir);
		mutex_guard g(trace_tree_mutex);
		trace_root_put();
	}
	kfree(bt->message_buffer);
	kfree(bt);
}

static int trace_file_open(struct inode *inode, struct file *filp)
{
	filp->private_data = inode->i_private;
	return 0;
}

static ssize_t dropped_read(struct file *filp, char *ubuf, size_t count, loff_t *ppos)
{
	auto *bt = static_cast<struct queue_tracer *>(filp->private_data);
	char text[16];
	int n = snprintf(text, sizeof(text), "%u\n", (unsigned)atomic_read(&bt->dropped));
	return simple_read_from_buffer(ubuf, count, ppos, text, n);
}

static ssize_t msg_write(struct file *filp, const char *ubuf, size_t count, loff_t *ppos)
{
	if (count > BLK_TRACE_MSG_MAX)
		return -EINVAL;
	auto *bt = static_cast<struct queue_tracer *>(filp->private_data);
	char *text = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	if (copy_from_user(text, ubuf, count)) {
		kfree(text);
		return -EFAULT;
	}
	text[count] = 0;
	// The text goes in as an argument, so a percent sign written by the user is not read as a
	// format.
	note_message(bt, "%s", text);
	kfree(text);
	return count;
}

static const struct file_operations dropped_fops = {.read = dropped_read, .open = trace_file_open};
static const struct file_operations msg_fops = {.write = msg_write, .open = trace_file_open};

// A switch onto an unread sub-buffer loses the record, counted.
static int trace_subbuf_start(struct relay_buffer *buf, void *subbuf, void *prev, size_t prev_padding)
{
	if (!relay_buf_full(buf))
		return 1;
	atomic_inc(&static_cast<struct queue_tracer *>(buf->channel->client_data)->dropped);
	return 0;
}

static struct dentry *trace_create_buf_file(const char *name, struct dentry *parent, int mode,
					    struct relay_buffer *buf, int *single_buffer)
{
	return debugfs_create_file(name, (u16)mode, parent, buf, &relay_file_operations);
}

static int trace_remove_buf_file(struct dentry *dentry)
{
	debugfs_remove(dentry);
	return 0;
}

static struct relay_callbacks trace_relay_callbacks = {
	.on_subbuf_start = trace_subbuf_start,
	.create_file = trace_create_buf_file,
	.remove_file = trace_remove_buf_file,
};

static int blk_trace_create(struct request_queue *q, const char *name, u32 dev, struct trace_setup_request *req)
{
	if (!req->buf_size || !req->buf_nr)
		return -EINVAL;
	strlcpy(req->name, name, sizeof(req->name));
	// A slash cannot be part of a directory name, so "a/b" becomes "a_b"; the caller gets the
	// altered name back in req.
	for (char *p = req->name; *p; p++)
		if (*p == '/')
			*p = '_';

	auto *bt = static_cast<struct queue_tracer *>(kzalloc(sizeof(struct queue_tracer), GFP_KERNEL));
	if (!bt)
		return -ENOMEM;
	bt->message_buffer = static_cast<char (*)[BLK_TRACE_MSG_MAX]>(kzalloc(NR_CPUS * BLK_TRACE_MSG_MAX, GFP_KERNEL));
	if (!bt->message_buffer) {
		kfree(bt);
		return -ENOMEM;
	}
	{
		// One hold covers creating the root, making the directory and counting the user, so
		// trace_root_put cannot remove the root in between.
		mutex_guard g(trace_tree_mutex);
		const bool made_root = !trace_root;
		if (made_root)
			trace_root = debugfs_create_dir("block", nullptr);
		if (trace_root)
			bt->dir = debugfs_create_dir(req->name, trace_root);
		if (!bt->dir) {
			if (made_root && trace_root && !trace_root_users) {
				debugfs_remove(trace_root);
				trace_root = nullptr;
			}
			kfree(bt->message_buffer);
			kfree(bt);
			return -ENOENT;
		}
		trace_root_users++;
	}
	atomic_set(&bt->dropped, 0);
	bt->dropped_node = debugfs_create_file("dropped", 0444, bt->dir, bt, &dropped_fops);
	bt->message_node = debugfs_create_file("msg", 0222, bt->dir, bt, &msg_fops);
	// If either file is missing, channel keeps its null from kzalloc, so the one test below
	// catches all three failures.
	if (bt->dropped_node && bt->message_node)
		bt->channel = relay_open("trace", bt->dir, req->buf_size, req->buf_nr, &trace_relay_callbacks, bt);
	if (!bt->channel) {
		tracer_free(bt);
		return -EIO;
	}
	// Zero means no restriction for the mask and the end: they become 0xffff and the highest u64.
	bt->category_mask = req->act_mask ? req->act_mask : 0xffff;
	bt->first_sector = req->start_lba;
	bt->last_sector = req->end_lba ? req->end_lba : ~0ull;
	bt->pid = req->pid;
	bt->device = dev;
	bt->state = BLK_TRACE_SETUP;

	struct queue_tracer *none = nullptr;
	// Publishing comes last, when the fields are set. If the queue already has a tracer, the
	// exchange fails and the new one is freed with -EBUSY.
	if (!__atomic_compare_exchange_n(&q->trace, &none, bt, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
		tracer_free(bt);
		return -EBUSY;
	}
	return 0;
}

static int blk_trace_setup(struct request_queue *q, const char *name, u32 dev, void *arg, bool compat)
{
	struct trace_setup_request req;
	int ret;
	if (compat) {
		struct trace_setup_request_32 r32;
		if (copy_from_user(&r32, arg, sizeof(r32)))
			return -EFAULT;
		req = {};
		memcpy(req.name, r32.name, sizeof(req.name));
		req.act_mask = r32.act_mask;
		req.buf_size = r32.buf_size;
		req.buf_nr = r32.buf_nr;
		req.start_lba = r32.start_lba;
		req.end_lba = r32.end_lba;
		req.pid = r32.pid;
		if ((ret = blk_trace_create(q, name, dev, &req)))
			return ret;
		memcpy(r32.name, req.name, sizeof(r32.name));
		return copy_to_user(arg, &r32, sizeof(r32)) ? -EFAULT : 0;
	}
	if (copy_from_user(&req, arg, sizeof(req)))
		return -EFAULT;
	if ((ret = blk_trace_create(q, name, dev, &req)))
		return ret;
	return copy_to_user(arg, &req, sizeof(req)) ? -EFAULT : 0;
}

// Start is accepted from SETUP or STOPPED, stop only from RUNNING; a call in another state gets
// -EINVAL.
static int blk_trace_startstop(struct request_queue *q, bool start)
{
	struct queue_tracer *bt = q->trace;
	if (!bt)
		return -EINVAL;
	if (start) {
		if (bt->state != BLK_TRACE_SETUP && bt->state != BLK_TRACE_STOPPED)
			return -EINVAL;
		// Raised before the state changes, so tasks named in an earlier run are named again in
		// this one.
		__atomic_add_fetch(&trace_sequence, 1, __ATOMIC_SEQ_CST);
		bt->state = BLK_TRACE_RUNNING;
		trace_note_time(bt);
		return 0;
	}
	if (bt->state != BLK_TRACE_RUNNING)
		return -EINVAL;
	bt->state = BLK_TRACE_STOPPED;
	// Hands partly filled sub-buffers to the reader; without it the tail of the run could stay
	// unseen.
	relay_flush(bt->channel);
	return 0;
}

static int blk_trace_remove(struct request_queue *q)
{
	// The exchange gives the tracer to one caller only; a second one sees null and gets -EINVAL.
	struct queue_tracer *bt = __atomic_exchange_n(&q->trace, nullptr, __ATOMIC_SEQ_CST);
	if (!bt)
		return -EINVAL;
	if (bt->state != BLK_TRACE_RUNNING)
		tracer_free(bt);
	return 0;
}

EXTERN_C_BEGIN

int blk_trace_queue_ctl(struct request_queue *q, const char *name, u32 dev, unsigned int cmd, void *arg)
{
	switch (cmd) {
	case BLKTRACESETUP:
	case BLKTRACESETUP_32:
		return blk_trace_setup(q, name, dev, arg, cmd == BLKTRACESETUP_32);
	case BLKTRACESTART:
		return blk_trace_startstop(q, true);
	case BLKTRACESTOP:
		return blk_trace_startstop(q, false);
	case BLKTRACETEARDOWN:
		return blk_trace_remove(q);
	}
	return -ENOTTY;
}

int blk_trace_ctl(struct block_device *bdev, unsigned int cmd, void *arg)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	char name[BDEVNAME_SIZE];
	bdevname(bdev, name);
	// Held across the whole command, so two commands through the same block device cannot
	// interleave.
	mutex_guard g(bdev->bd_mutex);
	return blk_trace_queue_ctl(q, name, bdev->dev_number, cmd, arg);
}

struct relay_channel *blk_trace_channel(struct request_queue *q) { return q->trace ? q->trace->channel : nullptr; }

void blk_trace_shutdown(struct request_queue *q)
{
	// Stop goes first because blk_trace_remove frees a tracer only when it is not running. A
	// tracer that was not running makes the stop return -EINVAL, which is ignored.
	if (q->trace) {
		(void)blk_trace_startstop(q, false);
		(void)blk_trace_remove(q);
	}
}

EXTERN_C_END
