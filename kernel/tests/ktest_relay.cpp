// Relay channels: geometry, sub-buffer switching with the default
// never-overwrite rule, oversized items, and reading and splicing through
// a buffer's file up to the padding of each sub-buffer.
#include <quarn/relay.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mm_types.h>
#include <quarn/mutex.h>
#include <quarn/pipe_fs.h>
#include <quarn/splice.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/irqflags.h>

namespace {

// The buffer of the processor the caller stays on.
struct relay_buffer *this_buffer(struct relay_channel *chan) { return chan->cpu_buffers[smp_processor_id()]; }

// Writes an item of len bytes of c; whether it was taken.
bool put_item(struct relay_buffer *buf, size_t len, char c)
{
	unsigned long flags;
	local_irq_save(flags);
	void *at = relay_reserve_in(buf, len);
	if (at)
		memset(at, c, len);
	local_irq_restore(flags);
	return at != nullptr;
}

void geometry_and_refusals(struct ktest *t)
{
	KEXPECT(t, !relay_open(nullptr, nullptr, 0, 4, nullptr, nullptr));
	KEXPECT(t, !relay_open(nullptr, nullptr, 1000, 0, nullptr, nullptr));
	struct relay_channel *chan = relay_open(nullptr, nullptr, 1000, 4, nullptr, nullptr);
	KEXPECT(t, chan != nullptr);
	if (!chan)
		return;
	KEXPECT_EQ(t, chan->mapped_size, 4096ul);
	KEXPECT_EQ(t, chan->format_version, 7u);
	int cpu;
	for_each_online_cpu(cpu)
		KEXPECT(t, chan->cpu_buffers[cpu] != nullptr);
	relay_close(chan);
	relay_close(nullptr);
}

// Nothing read: four switches fill the four sub-buffers, the fourth is
// refused, and later switches complete nothing more.
void full_buffer_refuses_switches(struct ktest *t)
{
	struct relay_channel *chan = relay_open(nullptr, nullptr, 1000, 4, nullptr, nullptr);
	KEXPECT(t, chan != nullptr);
	if (!chan)
		return;
	struct relay_buffer *buf = this_buffer(chan);
	struct {
		size_t produced;
		bool taken;
	} steps[] = {{1, true}, {2, true}, {3, true}, {4, false}};
	KEXPECT(t, put_item(buf, 600, 'a'));
	for (auto &s : steps) {
		// 600 more never fit behind 600: each item switches
		KEXPECT_EQ(t, put_item(buf, 600, 'b'), s.taken);
		KEXPECT_EQ(t, buf->produced, s.produced);
	}
	KEXPECT_EQ(t, buf->write_offset, chan->subbuf_size + 1);
	KEXPECT_EQ(t, relay_buf_full(buf), 1);
	KEXPECT_EQ(t, relay_switch_subbuf(buf, 10), 0ul);
	KEXPECT_EQ(t, buf->produced, 4ul);
	// the reader frees one: the next switch goes on
	relay_subbufs_consumed(chan, smp_processor_id(), 1);
	KEXPECT_EQ(t, relay_switch_subbuf(buf, 10), 10ul);
	KEXPECT_EQ(t, buf->produced, 4ul);
	// more consumed than produced stops at produced
	relay_subbufs_consumed(chan, smp_processor_id(), 100);
	KEXPECT_EQ(t, buf->consumed, buf->produced);
	relay_subbufs_consumed(chan, NR_CPUS, 1);
	relay_close(chan);
}

void oversized_items_are_reported_at_close(struct ktest *t)
{
	struct relay_channel *chan = relay_open(nullptr, nullptr, 1000, 4, nullptr, nullptr);
	KEXPECT(t, chan != nullptr);
	if (!chan)
		return;
	KEXPECT(t, !put_item(this_buffer(chan), 1001, 'x'));
	KEXPECT_EQ(t, this_buffer(chan)->produced, 0ul);
	ktest_capture_start();
	relay_close(chan);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(),
			     "relay: one or more items not logged [item size (1001) > sub-buffer size (1000)]");
}

// A buffer's file as an open one would look.
struct test_file {
	struct inode inode;
	struct dentry dentry;
	struct file file;
};

void open_file(struct test_file *f, struct relay_buffer *buf)
{
	memset(f, 0, sizeof(*f));
	mutex_init(&f->inode.i_mutex);
	f->inode.i_private = buf;
	f->dentry.d_inode = &f->inode;
	f->file.f_path.dentry = &f->dentry;
	f->file.f_mode = FILE_MODE_READ;
	(void)relay_file_operations.open(&f->inode, &f->file);
}

long read_file(struct test_file *f, char *out, size_t len)
{
	loff_t pos = f->file.f_pos;
	long n = relay_file_operations.read(&f->file, out, len, &pos);
	f->file.f_pos = pos;
	return n;
}

void reading_stops_at_the_padding(struct ktest *t)
{
	struct relay_channel *chan = relay_open(nullptr, nullptr, 1000, 4, nullptr, nullptr);
	KEXPECT(t, chan != nullptr);
	if (!chan)
		return;
	static struct test_file f;
	static char out[4096];
	struct relay_buffer *buf = this_buffer(chan);
	open_file(&f, buf);
	KEXPECT(t, put_item(buf, 300, 'a'));
	KEXPECT(t, put_item(buf, 800, 'b')); // sub-buffer 0 ends with 700 bytes of padding
	KEXPECT(t, put_item(buf, 150, 'c'));

	struct vm_area_struct vma = {};
	vma.vm_start = 0x100000;
	vma.vm_end = vma.vm_start + 8192;
	KEXPECT_EQ(t, relay_file_operations.mmap(&f.file, &vma), -EINVAL);

	KEXPECT_EQ(t, read_file(&f, out, sizeof(out)), 300 + 800 + 150);
	KEXPECT(t, out[0] == 'a' && out[299] == 'a' && out[300] == 'b' && out[1099] == 'b' && out[1100] == 'c' &&
		       out[1249] == 'c');
	KEXPECT_EQ(t, read_file(&f, out, sizeof(out)), 0);
	KEXPECT_EQ(t, buf->consumed, 1ul);
	KEXPECT(t, put_item(buf, 50, 'd'));
	KEXPECT_EQ(t, read_file(&f, out, 20), 20);
	KEXPECT_EQ(t, read_file(&f, out + 20, sizeof(out)), 30);
	KEXPECT(t, out[0] == 'd' && out[49] == 'd');
	(void)relay_file_operations.release(&f.inode, &f.file);
	relay_close(chan);
}

long splice_file(struct test_file *f, loff_t *pos, struct pipe_inode_info *pipe, unsigned int flags)
{
	return relay_file_operations.splice_read(&f->file, pos, pipe, 1 << 20, flags);
}

// Sub-buffers of 3000 bytes: the second straddles a page. A splice hands
// over the data of one sub-buffer in page pieces, the last carrying the
// padding; the reader's release of the pieces is what consumes.
void splice_hands_over_pieces_and_padding(struct ktest *t)
{
	struct relay_channel *chan = relay_open(nullptr, nullptr, 3000, 2, nullptr, nullptr);
	KEXPECT(t, chan != nullptr);
	if (!chan)
		return;
	static struct test_file f;
	struct relay_buffer *buf = this_buffer(chan);
	open_file(&f, buf);
	struct pipe_inode_info *pipe = pipe_info_alloc(nullptr);
	KEXPECT(t, pipe != nullptr);
	if (!pipe) {
		relay_close(chan);
		return;
	}
	pipe->readers = pipe->writers = 1;
	loff_t pos = 0;
	KEXPECT_EQ(t, splice_file(&f, &pos, pipe, 0), 0);
	KEXPECT_EQ(t, splice_file(&f, &pos, pipe, SPLICE_F_NONBLOCK), -EAGAIN);
	KEXPECT(t, put_item(buf, 2900, 'a'));
	KEXPECT(t, put_item(buf, 2900, 'b')); // sub-buffer 0 ends with 100 bytes of padding
	relay_flush(chan);		      // so does sub-buffer 1

	struct {
		long spliced;
		loff_t pos_after;
		u32 pieces; // in the pipe after the call
		char c;
	} steps[] = {{2900, 3000, 1, 'a'}, {2900, 6000, 3, 'b'}};
	for (auto &st : steps) {
		KEXPECT_EQ(t, splice_file(&f, &pos, pipe, 0), st.spliced);
		KEXPECT_EQ(t, pos, st.pos_after);
		KEXPECT_EQ(t, pipe->buffer_count, st.pieces);
		struct pipe_buffer *last = &pipe->slots[pipe_slot(pipe->first_buffer, pipe->buffer_count - 1)];
		KEXPECT_EQ(t, ((char *)page_address(last->page))[last->offset + last->length - 1], st.c);
	}
	// Pieces of the second: to the page's end, then up to the padding.
	KEXPECT_EQ(t, pipe->slots[pipe_slot(pipe->first_buffer, 1)].length, 1096u);
	KEXPECT_EQ(t, pipe->slots[pipe_slot(pipe->first_buffer, 2)].length, 1804u);
	KEXPECT_EQ(t, buf->consumed, 0ul);

	// The channel may go while the pipe still holds its pages.
	(void)relay_file_operations.release(&f.inode, &f.file);
	relay_close(chan);
	auto release_first = [&] {
		struct pipe_buffer *slot = &pipe->slots[pipe->first_buffer];
		pipe->first_buffer = pipe_slot(pipe->first_buffer, 1);
		pipe->buffer_count--;
		pipe_slot_release(pipe, slot);
	};
	release_first(); // data and padding: the whole first sub-buffer
	KEXPECT_EQ(t, buf->consumed, 1ul);
	release_first();
	KEXPECT_EQ(t, buf->consumed, 1ul);
	KEXPECT_EQ(t, buf->consumed_bytes, 1096ul);
	release_first(); // the last reference: the buffer goes with it
	pipe_info_free(pipe);
}

} // namespace

KTEST_SUITE(relay, "relay", KTEST_LATE,
	    {"geometry_and_refusals", geometry_and_refusals},
	    {"full_buffer_refuses_switches", full_buffer_refuses_switches},
	    {"oversized_items_are_reported_at_close", oversized_items_are_reported_at_close},
	    {"reading_stops_at_the_padding", reading_stops_at_the_padding},
	    {"splice_hands_over_pieces_and_padding", splice_hands_over_pieces_and_padding});
