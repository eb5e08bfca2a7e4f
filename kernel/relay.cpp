// Relay channels: producers fill their processor's buffer without locks;
// readers consume whole sub-buffers through the buffer's file.
#include <quarn/relay.h>
#include <quarn/cpu.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/notifier.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/splice.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/vmalloc.h>
#include <asm/pgtable.h>

// Gives each processor a ring of equal sub-buffers that producers fill without locks, and serves
// the rings to user space through read, splice, mmap and poll. Two running counters per buffer,
// produced and consumed, drive everything; taken modulo the sub-buffer count they select a slot.
// Producers call relay_switch_subbuf when a sub-buffer is done, which records its unused tail as
// padding and arms a timer that wakes readers. Readers skip that padding and advance consumed.
// Open files and spliced pieces hold references on a buffer, and each buffer holds one on its
// channel, so memory outlives relay_close while it is in use.
static LIST_HEAD(relay_channel_list);
// Guards relay_channel_list and the creation and closing of channels. Producers do not take it.
static DEFINE_MUTEX(relay_list_mutex);

static inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- default callbacks ----

static int subbuf_start_default(struct relay_buffer *buf, void *subbuf, void *prev_subbuf, size_t prev_padding)
{
	// The switch counts the finished sub-buffer before this runs, so a ring with nothing free
	// refuses here and new data is dropped. A callback that returns nonzero regardless makes the
	// producer overwrite unread data instead.
	return relay_buf_full(buf) ? 0 : 1;
}
static void mapped_default(struct relay_buffer *buf, struct file *filp) {}
static void unmapped_default(struct relay_buffer *buf, struct file *filp) {}
static struct dentry *create_file_default(const char *name, struct dentry *parent, int mode,
					  struct relay_buffer *buf, int *single_buffer)
{
	// A null entry makes open_buffer fail, so a channel opened with a file name needs a
	// create_file callback of its own.
	return nullptr;
}
static int remove_file_default(struct dentry *dentry) { return -EINVAL; }

static struct relay_callbacks default_callbacks = {
	subbuf_start_default, mapped_default, unmapped_default, create_file_default, remove_file_default,
};

// Fills gaps in the caller's own table and keeps the pointer, so the table must be writable and
// must outlive the channel, including buffers that open files still hold after relay_close.
static void complete_callbacks(struct relay_channel *chan, struct relay_callbacks *cb)
{
	if (!cb) {
		chan->callbacks = &default_callbacks;
		return;
	}
	if (!cb->on_subbuf_start)
		cb->on_subbuf_start = subbuf_start_default;
	if (!cb->on_mapped)
		cb->on_mapped = mapped_default;
	if (!cb->on_unmapped)
		cb->on_unmapped = unmapped_default;
	if (!cb->create_file)
		cb->create_file = create_file_default;
	if (!cb->remove_file)
		cb->remove_file = remove_file_default;
	chan->callbacks = cb;
}

// ---- buffers ----

static void wake_readers(unsigned long data)
{
	// The timer carries a bare buffer pointer without a reference, which is why close_buffer stops
	// the timer before dropping its own.
	auto *buf = reinterpret_cast<struct relay_buffer *>(data);
	wake_up_interruptible(&buf->readers_wait);
}

// Builds the ring from single pages and maps them contiguously for the kernel. On failure
// everything allocated here is freed and page_list is null again; page_count is set only on
// success.
static void *alloc_area(struct relay_buffer *buf, size_t size)
{
	const unsigned n = (unsigned)(size >> PAGE_SHIFT);
	const size_t array = n * sizeof(struct page *);
	// The pointer array moves to vmalloc once it exceeds a page. With 4096-byte pages and 8-byte
	// pointers, 512 pages still use kmalloc and 513 do not. free_area repeats this test and must
	// stay in step with it.
	buf->page_list = static_cast<struct page **>(array > PAGE_SIZE ? vmalloc(array) : kmalloc(array, GFP_KERNEL));
	if (!buf->page_list)
		return nullptr;
	memset(buf->page_list, 0, array);
	unsigned i = 0;
	for (; i < n; i++) {
		buf->page_list[i] = alloc_page(GFP_KERNEL);
		if (!buf->page_list[i])
			break;
		// Splice code finds the owning buffer from nothing but a page, through this back pointer.
		set_page_private(buf->page_list[i], (unsigned long)buf);
	}
	void *area = i == n ? vmap(buf->page_list, n, VM_AREA_VMAP, PAGE_KERNEL) : nullptr;
	if (!area) {
		// Here i is the number of pages obtained, whether allocation stopped early or vmap failed
		// with all n in hand, so this frees exactly those.
		while (i--)
			__free_page(buf->page_list[i]);
		array > PAGE_SIZE ? vfree(buf->page_list) : kfree(buf->page_list);
		buf->page_list = nullptr;
		return nullptr;
	}
	// alloc_page does not clear memory, and relay_fault later hands these same pages to user
	// mappings.
	memset(area, 0, size);
	buf->page_count = n;
	return area;
}

static void free_area(struct relay_buffer *buf)
{
	vunmap(buf->area);
	for (unsigned i = 0; i < buf->page_count; i++)
		__free_page(buf->page_list[i]);
	if (buf->page_count * sizeof(struct page *) > PAGE_SIZE)
		vfree(buf->page_list);
	else
		kfree(buf->page_list);
}

static void channel_release(struct kref *kref)
{
	kfree(container_of(kref, struct relay_channel, refs));
}

// Frees the buffer and drops its channel reference, which may free the channel too, so chan must
// not be used after the final put.
static void buffer_destroy(struct relay_buffer *buf)
{
	struct relay_channel *chan = buf->channel;
	if (buf->area)
		free_area(buf);
	if (chan->cpu_buffers[buf->cpu] == buf)
		chan->cpu_buffers[buf->cpu] = nullptr;
	kfree(buf->subbuf_padding);
	kfree(buf);
	kref_put(&chan->refs, channel_release);
}

static void buffer_release(struct kref *kref)
{
	// Runs when the last reference goes, which can be long after relay_close if a file is still
	// open or a pipe still holds a piece.
	auto *buf = container_of(kref, struct relay_buffer, refs);
	if (buf->file_entry)
		(void)buf->channel->callbacks->remove_file(buf->file_entry);
	buffer_destroy(buf);
}

// With first set, also initialises the wait queue, reference count and timer. Later resets must
// leave the queue and count alone, because readers may be waiting and open files hold references.
static void buffer_reset(struct relay_buffer *buf, bool first)
{
	if (first) {
		init_waitqueue_head(&buf->readers_wait);
		kref_init(&buf->refs);
		init_timer(&buf->wake_timer);
		buf->wake_timer.function = wake_readers;
		buf->wake_timer.data = (unsigned long)buf;
	} else {
		del_timer_sync(&buf->wake_timer);
	}
	buf->produced = buf->consumed = buf->consumed_bytes = 0;
	buf->finished = 0;
	buf->write_offset = 0;
	buf->current_subbuf = buf->area;
	for (size_t i = 0; i < buf->channel->subbuf_count; i++)
		buf->subbuf_padding[i] = 0;
	(void)buf->channel->callbacks->on_subbuf_start(buf, buf->area, nullptr, 0);
}

static struct relay_buffer *open_buffer(struct relay_channel *chan, unsigned int cpu)
{
	// Once a create_file callback has set single_buffer, further processors share slot 0. No extra
	// reference is taken for them, so the closing paths must close that buffer only once.
	if (chan->single_buffer)
		return chan->cpu_buffers[0];
	auto *buf = static_cast<struct relay_buffer *>(kzalloc(sizeof(struct relay_buffer), GFP_KERNEL));
	if (!buf)
		return nullptr;
	buf->subbuf_padding = static_cast<size_t *>(kmalloc(chan->subbuf_count * sizeof(size_t), GFP_KERNEL));
	if (!buf->subbuf_padding) {
		kfree(buf);
		return nullptr;
	}
	buf->channel = chan;
	buf->area = alloc_area(buf, chan->mapped_size);
	if (!buf->area) {
		kfree(buf->subbuf_padding);
		kfree(buf);
		return nullptr;
	}
	// Taken before any path that reaches buffer_destroy, which drops it again. It keeps the
	// channel alive until its last buffer is gone.
	kref_get(&chan->refs);
	buf->cpu = cpu;
	if (chan->has_file_name) {
		auto *name = static_cast<char *>(kzalloc(255, GFP_KERNEL));
		struct dentry *d = nullptr;
		if (name) {
			// Base name and processor number are joined: "trace" on processor 2 becomes "trace2".
			snprintf(name, 255, "%s%d", chan->file_name_base, cpu);
			d = chan->callbacks->create_file(name, chan->parent_dir, 0400, buf, &chan->single_buffer);
			kfree(name);
		}
		if (!d) {
			// The reference count is not set up until buffer_reset, so this failure destroys the
			// buffer directly rather than through kref_put.
			buffer_destroy(buf);
			return nullptr;
		}
		buf->file_entry = d;
		d->d_inode->i_size = 0;
	}
	buffer_reset(buf, true);
	if (chan->single_buffer) {
		chan->cpu_buffers[0] = buf;
		// Consumption looks buffers up by channel and cpu, so the shared buffer must carry the
		// index of the slot it sits in.
		buf->cpu = 0;
	}
	return buf;
}

static void close_buffer(struct relay_buffer *buf)
{
	// Makes relay_file_poll report POLLERR from now on.
	buf->finished = 1;
	del_timer_sync(&buf->wake_timer);
	kref_put(&buf->refs, buffer_release);
}

static void close_buffers(struct relay_channel *chan)
{
	if (chan->single_buffer) {
		if (chan->cpu_buffers[0])
			close_buffer(chan->cpu_buffers[0]);
		return;
	}
	for (unsigned i = 0; i < NR_CPUS; i++)
		if (chan->cpu_buffers[i])
			close_buffer(chan->cpu_buffers[i]);
}

EXTERN_C_BEGIN

int relay_buf_full(struct relay_buffer *buf)
{
	// Full means every slot holds an unread finished sub-buffer: with 4 slots, produced 7 and
	// consumed 3 is full, consumed 4 is not.
	return buf->produced - buf->consumed >= buf->channel->subbuf_count;
}

struct relay_channel *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
				 size_t subbuf_count, struct relay_callbacks *cb, void *client_data)
{
	if (!subbuf_size || !subbuf_count)
		return nullptr;
	// Dividing instead of multiplying avoids overflow while limiting the ring to 2^31 bytes. With
	// 8 sub-buffers, each may be at most 268435456 bytes.
	if (subbuf_size > (1ul << 31) / subbuf_count)
		return nullptr;
	auto *chan = static_cast<struct relay_channel *>(kzalloc(sizeof(struct relay_channel), GFP_KERNEL));
	if (!chan)
		return nullptr;
	chan->format_version = 7;
	chan->subbuf_size = subbuf_size;
	chan->subbuf_count = subbuf_count;
	// Rounded up to whole pages: 3 sub-buffers of 3000 bytes need 9000, which becomes 12288 with
	// 4096-byte pages.
	chan->mapped_size = (subbuf_size * subbuf_count + PAGE_SIZE - 1) & PAGE_MASK;
	chan->parent_dir = parent;
	chan->client_data = client_data;
	kref_init(&chan->refs);
	if (base_filename) {
		chan->has_file_name = 1;
		strlcpy(chan->file_name_base, base_filename, sizeof(chan->file_name_base));
	}
	complete_callbacks(chan, cb);

	// Held until the channel is listed, so the processor callback cannot run while the buffers are
	// half created.
	mutex_guard g(relay_list_mutex);
	int cpu;
	for_each_online_cpu(cpu) {
		chan->cpu_buffers[cpu] = open_buffer(chan, cpu);
		if (!chan->cpu_buffers[cpu]) {
			// in processor order, up to the first without a buffer
			for (int i = 0; i < NR_CPUS && chan->cpu_buffers[i]; i++) {
				close_buffer(chan->cpu_buffers[i]);
				if (chan->single_buffer)
					break;
			}
			kref_put(&chan->refs, channel_release);
			return nullptr;
		}
	}
	list_add(&chan->channel_link, &relay_channel_list);
	return chan;
}

// Finishes the current sub-buffer and starts the next. Returns length if the item now fits, or 0
// if it must be dropped, either because it is too large or because on_subbuf_start refused.
size_t relay_switch_subbuf(struct relay_buffer *buf, size_t length)
{
	struct relay_channel *chan = buf->channel;
	if (length > chan->subbuf_size) {
		chan->last_oversize = length;
		return 0;
	}
	// An offset of subbuf_size + 1 marks an earlier refused switch. That sub-buffer is already
	// counted, so a retry must not count it again.
	if (buf->write_offset != chan->subbuf_size + 1) {
		buf->last_padding = chan->subbuf_size - buf->write_offset;
		buf->subbuf_padding[buf->produced % chan->subbuf_count] = buf->last_padding;
		buf->produced++;
		if (buf->file_entry)
			buf->file_entry->d_inode->i_size += chan->subbuf_size - buf->last_padding;
		// Publishes the new produced count before looking for waiters. Without the barrier a
		// reader could queue itself after seeing the old count while this side still sees an empty
		// queue, and the wake-up would be lost.
		full_barrier();
		if (waitqueue_active(&buf->readers_wait))
			mod_timer(&buf->wake_timer, jiffies + 1);
	}
	void *next = static_cast<char *>(buf->area) + (buf->produced % chan->subbuf_count) * chan->subbuf_size;
	// Cleared before the callback, which may advance it to reserve room for a header; the check
	// below counts that room against the item.
	buf->write_offset = 0;
	if (!chan->callbacks->on_subbuf_start(buf, next, buf->current_subbuf, buf->last_padding)) {
		buf->write_offset = chan->subbuf_size + 1;
		return 0;
	}
	buf->current_subbuf = next;
	buf->subbuf_padding[buf->produced % chan->subbuf_count] = 0;
	if (buf->write_offset + length > chan->subbuf_size) {
		chan->last_oversize = length;
		return 0;
	}
	return length;
}

void relay_subbufs_consumed(struct relay_channel *chan, unsigned int cpu, size_t count)
{
	if (!chan || cpu >= NR_CPUS || !chan->cpu_buffers[cpu])
		return;
	struct relay_buffer *buf = chan->cpu_buffers[cpu];
	buf->consumed += count;
	if (buf->consumed > buf->produced)
		buf->consumed = buf->produced;
}

void relay_flush(struct relay_channel *chan)
{
	if (!chan)
		return;
	if (chan->single_buffer && chan->cpu_buffers[0]) {
		(void)relay_switch_subbuf(chan->cpu_buffers[0], 0);
		return;
	}
	mutex_guard g(relay_list_mutex);
	int cpu;
	for_each_possible_cpu(cpu)
		if (chan->cpu_buffers[cpu])
			(void)relay_switch_subbuf(chan->cpu_buffers[cpu], 0);
}

void relay_reset(struct relay_channel *chan)
{
	if (!chan)
		return;
	if (chan->single_buffer && chan->cpu_buffers[0]) {
		buffer_reset(chan->cpu_buffers[0], false);
		return;
	}
	mutex_guard g(relay_list_mutex);
	int cpu;
	for_each_online_cpu(cpu)
		if (chan->cpu_buffers[cpu])
			buffer_reset(chan->cpu_buffers[cpu], false);
}

void relay_close(struct relay_channel *chan)
{
	if (!chan)
		return;
	mutex_guard g(relay_list_mutex);
	const size_t oversize = chan->last_oversize, subbuf_size = chan->subbuf_size;
	close_buffers(chan);
	if (oversize)
		printk(KERN_WARNING "relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n", oversize,
		       subbuf_size);
	list_del(&chan->channel_link);
	kref_put(&chan->refs, channel_release);
}

EXTERN_C_END

// ---- reading ----

namespace {

// Adds bytes to the progress within the oldest sub-buffer, and moves to the next once data plus
// padding fill it: 4000 bytes read and 96 of padding complete 4096. A call with 0 bytes catches a
// sub-buffer that was read to its end before the producer switched and its padding became known.
void read_consume(struct relay_buffer *buf, size_t read_pos, size_t bytes)
{
	struct relay_channel *chan = buf->channel;
	const size_t size = chan->subbuf_size, count = chan->subbuf_count;
	if (buf->produced == buf->consumed && buf->write_offset == buf->consumed_bytes)
		return;
	if (buf->consumed_bytes + bytes > size) {
		relay_subbufs_consumed(chan, buf->cpu, 1);
		buf->consumed_bytes = 0;
	}
	buf->consumed_bytes += bytes;
	// Position 0 doubles as "take it from the counters", here and in read_start.
	const size_t sub = read_pos ? read_pos / size : buf->consumed % count;
	if (buf->consumed_bytes + buf->subbuf_padding[sub] == size) {
		// Full but not yet switched, so not counted in produced. Consuming it would clamp consumed
		// back to produced while clearing consumed_bytes, and the same data would be read twice.
		if (sub == buf->produced % count && buf->write_offset == size)
			return;
		relay_subbufs_consumed(chan, buf->cpu, 1);
		buf->consumed_bytes = 0;
	}
}

bool read_available(struct relay_buffer *buf, size_t read_pos)
{
	const size_t size = buf->channel->subbuf_size, count = buf->channel->subbuf_count;
	read_consume(buf, read_pos, 0);
	// After a refused switch nothing is being written, so only finished sub-buffers matter, and
	// none has been overwritten.
	if (buf->write_offset > size)
		return buf->produced != buf->consumed;
	// One slot is lost to the sub-buffer being written. With 4 slots, produced 9 and consumed 3,
	// number 9 occupies the slot of number 5, so reading resumes at 6.
	if (buf->produced - buf->consumed >= count) {
		// the writer overwrote what was not read: resume at the oldest intact one
		buf->consumed = buf->produced - count + 1;
		buf->consumed_bytes = 0;
	}
	size_t w = (buf->produced % count) * size + buf->write_offset;
	size_t r = (buf->consumed % count) * size + buf->consumed_bytes;
	// The writer has wrapped past the end of the ring. With 4 slots of 4096, produced 5 at offset
	// 100 gives 4196, while consumed 3 gives 12288; adding 16384 puts the writer ahead again.
	if (r > w)
		w += count * size;
	if (r != w)
		return true;
	// Equal positions can also mean a full ring: with 4 slots of 4096, produced 4 at offset 4096
	// and consumed 1 at byte 0 both give 4096, yet sub-buffers 1 to 3 are unread.
	return buf->write_offset == size && buf->produced > buf->consumed;
}

size_t read_start(struct relay_buffer *buf, size_t read_pos)
{
	const size_t size = buf->channel->subbuf_size, count = buf->channel->subbuf_count;
	if (!read_pos)
		read_pos = (buf->consumed % count) * size + buf->consumed_bytes;
	size_t sub = read_pos / size;
	const size_t end = (sub + 1) * size, pad_start = end - buf->subbuf_padding[sub];
	// Inside the padding there is nothing to read, so jump to the next sub-buffer, or to 0 after
	// the last.
	if (read_pos >= pad_start && read_pos < end)
		read_pos = ((sub + 1) % count) * size;
	return read_pos;
}

size_t read_subbuf_available(struct relay_buffer *buf, size_t read_pos)
{
	const size_t size = buf->channel->subbuf_size;
	const size_t sub = read_pos / size, offset = read_pos % size, padding = buf->subbuf_padding[sub];
	// Taken from current_subbuf rather than produced, because a refused switch raises produced but
	// leaves current_subbuf where it was.
	const size_t writing = ((char *)buf->current_subbuf - (char *)buf->area) / size;
	if (sub == writing) {
		size_t w = buf->write_offset > size ? size : buf->write_offset;
		return offset + padding < w ? w - (offset + padding) : 0;
	}
	return size - padding - offset;
}

size_t read_end(struct relay_buffer *buf, size_t read_pos, size_t n)
{
	const size_t size = buf->channel->subbuf_size, count = buf->channel->subbuf_count;
	const size_t sub = read_pos / size;
	// Steps over the padding when the data ends exactly there. With 4 slots of 4096 and a padding
	// of 100, reading 1284 bytes at 15000 reaches 16284, becomes 16384 and wraps to 0.
	size_t end = read_pos % size + n + buf->subbuf_padding[sub] == size ? (sub + 1) * size : read_pos + n;
	return end >= size * count ? 0 : end;
}

struct relay_buffer *file_buffer(struct file *filp) { return static_cast<struct relay_buffer *>(filp->private_data); }

int relay_file_open(struct inode *inode, struct file *filp)
{
	// The inode's i_private must hold the buffer that was passed to create_file.
	auto *buf = static_cast<struct relay_buffer *>(inode->i_private);
	kref_get(&buf->refs);
	filp->private_data = buf;
	return nonseekable_open(inode, filp);
}

int relay_file_release(struct inode *inode, struct file *filp)
{
	kref_put(&file_buffer(filp)->refs, buffer_release);
	return 0;
}

ssize_t relay_file_read(struct file *filp, char *ubuf, size_t count, loff_t *ppos)
{
	struct relay_buffer *buf = file_buffer(filp);
	struct inode *inode = filp->f_path.dentry->d_inode;
	if (!count)
		return 0;
	ssize_t written = 0;
	// The progress counters have no lock of their own, so this keeps two read calls from
	// interleaving.
	mutex_guard g(inode->i_mutex);
	size_t moved;
	do {
		size_t pos = (size_t)*ppos;
		if (!read_available(buf, pos))
			break;
		size_t start = read_start(buf, pos);
		size_t avail = read_subbuf_available(buf, start);
		if (!avail)
			break;
		if (avail > count)
			avail = count;
		// copy_to_user returns the number of bytes it could not copy. Only the bytes that arrived
		// are consumed, and -EFAULT is returned only if none did.
		moved = avail - copy_to_user(ubuf + written, (char *)buf->area + start, avail);
		written += moved;
		count -= moved;
		if (moved) {
			read_consume(buf, start, moved);
			*ppos = read_end(buf, start, moved);
		}
		if (moved != avail)
			return written ? written : -EFAULT;
	} while (count && moved);
	return written;
}

// ---- splice ----

// A spliced piece holds a buffer reference until the pipe lets it go;
// only then are its bytes, and the padding it carries, consumed.
struct relay_buffer *piece_buffer(struct pipe_buffer *pb)
{
	return reinterpret_cast<struct relay_buffer *>(page_private(pb->page));
}

void splice_consume(struct relay_buffer *buf, size_t bytes)
{
	const size_t size = buf->channel->subbuf_size;
	buf->consumed_bytes += bytes;
	if (buf->consumed_bytes >= size) {
		relay_subbufs_consumed(buf->channel, buf->cpu, 1);
		buf->consumed_bytes %= size;
	}
}

void relay_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *pb)
{
	struct relay_buffer *buf = piece_buffer(pb);
	splice_consume(buf, pb->private_);
	kref_put(&buf->refs, buffer_release);
}

void relay_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *pb) { kref_get(&piece_buffer(pb)->refs); }

// The pages stay the buffer's.
int relay_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *) { return 1; }

const struct pipe_buf_operations relay_pipe_buf_ops = {
	.can_merge = 0,
	.map = pipe_buf_map_page,
	.unmap = pipe_buf_unmap_page,
	.confirm = pipe_buf_confirm_noop,
	.release = relay_pipe_buf_release,
	.steal = relay_pipe_buf_steal,
	.get = relay_pipe_buf_get,
};

void relay_piece_unused(struct splice_page_batch *batch, unsigned int i)
{
	kref_put(&reinterpret_cast<struct relay_buffer *>(page_private(batch->pages[i]))->refs, buffer_release);
}

ssize_t relay_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			       unsigned int flags)
{
	struct relay_buffer *buf = file_buffer(in);
	if (!buf)
		return -EBADF;
	struct relay_channel *chan = buf->channel;
	const u32 size = (u32)chan->subbuf_size, count = (u32)chan->subbuf_count, pages = buf->page_count;
	if (buf->produced == buf->consumed)
		return (flags & SPLICE_F_NONBLOCK) ? -EAGAIN : 0;
	u32 start = (u32)*ppos % (u32)chan->mapped_size;
	u32 sub = start / size;
	u32 padding = (u32)buf->subbuf_padding[sub];
	u32 end = (sub + 1) * size - padding;
	u32 skipped = 0;
	if (start >= end) {
		// Nothing but padding left here: the next sub-buffer's data follows it.
		skipped = (sub + 1) * size - start;
		start = ((sub + 1) % count) * size;
		sub = start / size;
		padding = (u32)buf->subbuf_padding[sub];
		end = (sub + 1) * size - padding;
	}
	// One call stays within a single sub-buffer.
	if (len > size - start % size)
		len = size - start % size;

	struct page *piece_pages[PIPE_BUFFERS];
	struct page_part parts[PIPE_BUFFERS];
	const u32 most = pages < PIPE_BUFFERS ? pages : PIPE_BUFFERS;
	u32 nr = 0, total = 0, poff = start % PAGE_SIZE, pidx = (start / PAGE_SIZE) % pages;
	while (len && nr < most) {
		const u32 pos = start + total;
		u32 piece = len < PAGE_SIZE - poff ? (u32)len : (u32)(PAGE_SIZE - poff);
		unsigned long consume = piece;
		const bool last = pos + piece >= end;
		// The piece reaching the end of the data also carries the padding. With a sub-buffer of
		// 8192 and 1000 of padding, the pieces hold 4096 and 3096 bytes but consume 4096 each,
		// completing the sub-buffer.
		if (last) {
			piece = end - pos;
			consume = piece + padding;
		}
		piece_pages[nr] = buf->page_list[pidx];
		parts[nr] = {poff, piece, consume};
		// One reference per piece, dropped by relay_pipe_buf_release, or by relay_piece_unused for
		// a piece the pipe did not take.
		kref_get(&buf->refs);
		nr++;
		len -= piece;
		total += piece;
		poff = 0;
		pidx = (pidx + 1) % pages;
		if (last)
			break;
	}
	if (!nr)
		return 0;
	struct splice_page_batch batch = {
		.pages = piece_pages,
		.parts = parts,
		.nr_pages = nr,
		.flags = flags,
		.ops = &relay_pipe_buf_ops,
		.release_page = relay_piece_unused,
	};
	ssize_t ret = splice_pages_to_pipe(pipe, &batch);
	if (ret <= 0)
		return ret;
	ssize_t advance = ret;
	// The file position passes the padding only if every piece was taken up to the end of the
	// data. The return value counts data alone.
	if ((u32)ret == total && start + (u32)ret == end)
		advance += padding;
	*ppos += advance + skipped;
	return ret;
}

unsigned int relay_file_poll(struct file *filp, poll_table *wait)
{
	struct relay_buffer *buf = file_buffer(filp);
	if (buf->finished)
		return POLLERR;
	unsigned int mask = 0;
	if (filp->f_mode & FILE_MODE_READ) {
		// Registers before testing the counters, matching the barrier in relay_switch_subbuf.
		poll_wait(filp, &buf->readers_wait, wait);
		// Reports finished sub-buffers only, although a read can also return data from the one
		// still being written.
		if (buf->produced != buf->consumed)
			mask |= POLLIN | POLLRDNORM;
	}
	return mask;
}

int relay_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	auto *buf = static_cast<struct relay_buffer *>(vma->vm_private_data);
	if (!buf)
		return VM_FAULT_OOM;
	if (vmf->pgoff >= buf->page_count)
		return VM_FAULT_SIGBUS;
	struct page *page = buf->page_list[vmf->pgoff];
	// The mapping receives its own page reference, apart from the one the buffer holds.
	get_page(page);
	vmf->page = page;
	return 0;
}

void relay_vma_close(struct vm_area_struct *vma)
{
	auto *buf = static_cast<struct relay_buffer *>(vma->vm_private_data);
	if (buf)
		buf->channel->callbacks->on_unmapped(buf, vma->vm_file);
}

const struct vm_operations relay_vm_ops = {.close = relay_vma_close, .fault = relay_fault};

int relay_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
	struct relay_buffer *buf = file_buffer(filp);
	if (!buf)
		return -EBADF;
	// Only the whole ring can be mapped, from its start; VM_DONTEXPAND then stops mremap from
	// growing it.
	if (vma->vm_end - vma->vm_start != buf->channel->mapped_size || vma->vm_pgoff)
		return -EINVAL;
	vma->vm_ops = &relay_vm_ops;
	vma->vm_flags |= VM_DONTEXPAND;
	// No buffer reference is needed, since the mapping keeps its file open and the file holds one.
	vma->vm_private_data = buf;
	buf->channel->callbacks->on_mapped(buf, filp);
	return 0;
}

// A processor coming up gets a buffer in every open channel.
int relay_hotcpu_callback(struct notifier_block *nb, unsigned long event, void *hcpu)
{
	const unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	if (event != CPU_UP_PREPARE && event != (CPU_UP_PREPARE | CPU_TASKS_FROZEN))
		return NOTIFY_OK;
	mutex_guard g(relay_list_mutex);
	struct relay_channel *chan;
	list_for_each_entry(chan, &relay_channel_list, channel_link) {
		// Already present if this processor was up before, as buffers are not freed when a
		// processor goes down.
		if (chan->cpu_buffers[cpu])
			continue;
		chan->cpu_buffers[cpu] = open_buffer(chan, cpu);
		if (!chan->cpu_buffers[cpu]) {
			printk(KERN_ERR "relay_hotcpu_callback: cpu %d buffer creation failed\n", cpu);
			// Vetoes bringing the processor up, so it does not run without a buffer.
			return NOTIFY_BAD;
		}
	}
	return NOTIFY_OK;
}

struct notifier_block relay_cpu_notifier = {.notifier_call = relay_hotcpu_callback};

int relay_init(void)
{
	(void)register_cpu_notifier(&relay_cpu_notifier);
	return 0;
}

} // namespace

const struct file_operations relay_file_operations = {
	.llseek = no_llseek,
	.read = relay_file_read,
	.poll = relay_file_poll,
	.mmap = relay_file_mmap,
	.open = relay_file_open,
	.release = relay_file_release,
	.splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL(relay_file_operations);
EXPORT_SYMBOL(relay_open);
EXPORT_SYMBOL(relay_close);
EXPORT_SYMBOL(relay_flush);
EXPORT_SYMBOL(relay_reset);
EXPORT_SYMBOL(relay_switch_subbuf);
EXPORT_SYMBOL(relay_subbufs_consumed);
EXPORT_SYMBOL(relay_buf_full);

pre_smp_initcall(relay_init);
