// Flip buffers: drivers store received characters, often from interrupt
// context, and a one-jiffy deferred hand-over feeds them to the line's
// discipline as fast as it has room.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>

namespace {

// Bounds the input a line can hold back from its discipline.
constexpr int line_memory_limit = TTY_FLIPBUF_LIMIT;
// Sizes are rounded up to a multiple of this: 1 becomes 256 and 300 becomes 512. With keep_below
// at 512, only 256-byte chunks are therefore kept.
constexpr int chunk_granule = 256;
// Small chunks are what interrupt-time requests ask for; keeping them
// spares the allocator on the next burst.
constexpr int keep_below = 512;
// Inserts ask for room in steps of at most this, so each atomic
// allocation stays small and a burst larger than the line's bound still
// stores what fits.
constexpr size_t insert_step = 2048;

// One allocation holds the header, size characters and then size flag bytes, hence 2 * size.
// memory_used counts the characters only. The caller holds buf.lock with interrupts off, so the
// allocation must not sleep.
struct tty_buffer *chunk_alloc(struct tty_struct *tty, int size)
{
	if (tty->buf.memory_used + size > line_memory_limit)
		return nullptr;
	auto *p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC);
	if (!p)
		return nullptr;
	p->next = nullptr;
	p->used = p->commit = p->read = 0;
	p->size = size;
	p->chars = (unsigned char *)(p + 1);
	p->flags = (char *)p->chars + size;
	tty->buf.memory_used += size;
	return p;
}

// The size is taken off memory_used even when the chunk is kept, so kept chunks do not count
// against the line's bound; chunk_find adds it back on reuse.
void chunk_free(struct tty_struct *tty, struct tty_buffer *b)
{
	tty->buf.memory_used -= b->size;
	WARN_ON(tty->buf.memory_used < 0);
	if (b->size >= keep_below) {
		kfree(b);
	} else {
		b->next = tty->buf.free;
		tty->buf.free = b;
	}
}

// Under buf.lock.
struct tty_buffer *chunk_find(struct tty_struct *tty, size_t size)
{
	for (struct tty_buffer **pp = &tty->buf.free; *pp; pp = &(*pp)->next) {
		struct tty_buffer *b = *pp;
		if ((size_t)b->size >= size) {
			*pp = b->next;
			b->next = nullptr;
			b->used = b->commit = b->read = 0;
			tty->buf.memory_used += b->size;
			return b;
		}
	}
	// Checked before rounding, so that a huge size can neither wrap in the addition nor be cut
	// short by the cast to int.
	if (size > (size_t)line_memory_limit)
		return nullptr;
	size = (size + chunk_granule - 1) & ~(size_t)(chunk_granule - 1);
	return chunk_alloc(tty, (int)size);
}

// Under buf.lock.
void free_chain(struct tty_struct *tty)
{
	while (struct tty_buffer *b = tty->buf.head) {
		tty->buf.head = b->next;
		chunk_free(tty, b);
	}
	tty->buf.tail = nullptr;
}

void flush_to_ldisc(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, buf.work.work);
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	// Nothing is rescheduled here: the data stays queued until a later push or schedule.
	if (!ld)
		return;
	unsigned long flags;
	spin_lock_irqsave(&tty->buf.lock, flags);
	set_bit(TTYF_FLUSHING, &tty->flags);
	struct tty_buffer *head = tty->buf.head;
	// The walk takes the list off buf.head, while buf.tail stays, so drivers go on appending to
	// the same chain through it.
	tty->buf.head = nullptr;
	while (head) {
		// Only committed bytes count; a driver may still be storing beyond commit.
		int count = head->commit - head->read;
		if (!count) {
			// The last chunk stays even when drained, because buf.tail still points to it and the
			// next insert will use it.
			if (!head->next)
				break;
			struct tty_buffer *done = head;
			head = head->next;
			chunk_free(tty, done);
			continue;
		}
		// Looked at in each round, since a flush can be asked for while the lock is dropped below.
		if (test_bit(TTYF_FLUSH_PENDING, &tty->flags))
			break;
		if (!tty->receive_room) {
			schedule_delayed_work(&tty->buf.work, 1);
			break;
		}
		// With 300 bytes committed and room for 100, 100 are passed on and read moves by 100; the
		// next round looks at the room afresh for the other 200.
		if ((unsigned int)count > tty->receive_room)
			count = (int)tty->receive_room;
		const unsigned char *chars = head->chars + head->read;
		char *fl = head->flags + head->read;
		head->read += count;
		// Dropped so that drivers can store while the discipline works. The chunk stays valid,
		// since tty_buffer_flush frees nothing while TTYF_FLUSHING is set.
		spin_unlock_irqrestore(&tty->buf.lock, flags);
		ld->ops->receive_buf(tty, chars, fl, count);
		spin_lock_irqsave(&tty->buf.lock, flags);
	}
	// What is left goes back before the pending flush is handled, as free_chain starts from
	// buf.head.
	tty->buf.head = head;
	if (test_bit(TTYF_FLUSH_PENDING, &tty->flags)) {
		free_chain(tty);
		clear_bit(TTYF_FLUSH_PENDING, &tty->flags);
		wake_up(&tty->read_wait);
	}
	clear_bit(TTYF_FLUSHING, &tty->flags);
	spin_unlock_irqrestore(&tty->buf.lock, flags);
	tty_ldisc_deref(ld);
}

// Makes the bytes stored so far visible to the hand-over. Taking the lock orders the copied data
// before the new commit value.
void commit_tail(struct tty_struct *tty)
{
	irqsave_guard g(tty->buf.lock);
	if (tty->buf.tail)
		tty->buf.tail->commit = tty->buf.tail->used;
}

} // namespace

extern "C" {

void tty_buffer_init(struct tty_struct *tty)
{
	__spin_lock_init(&tty->buf.lock, "&tty->buf.lock", nullptr);
	tty->buf.head = tty->buf.tail = tty->buf.free = nullptr;
	tty->buf.memory_used = 0;
	INIT_DELAYED_WORK(&tty->buf.work, flush_to_ldisc);
}

// Returns the room now at the tail: size, or less when no chunk can be had, down to 0. Nothing is
// reserved; the caller advances used. With 250 of 256 used, a request for 20 moves on to a new
// chunk and abandons 6 bytes, or returns 6 if there is none.
int tty_buffer_request_room(struct tty_struct *tty, size_t size)
{
	irqsave_guard g(tty->buf.lock);
	struct tty_buffer *t = tty->buf.tail;
	int left = t ? t->size - t->used : 0;
	if ((size_t)left >= size)
		return (int)size;
	struct tty_buffer *n = chunk_find(tty, size);
	if (!n)
		return left;
	if (t) {
		// commit_tail reaches only the current tail, so the old one is committed now. Otherwise
		// the hand-over would find it empty with a successor and free it, losing its bytes.
		t->commit = t->used;
		t->next = n;
	} else {
		tty->buf.head = n;
	}
	tty->buf.tail = n;
	return (int)size;
}
EXPORT_SYMBOL(tty_buffer_request_room);

int tty_insert_flip_string_flags(struct tty_struct *tty, const unsigned char *chars, const char *flags,
				 size_t size)
{
	size_t copied = 0;
	while (copied < size) {
		int space = tty_buffer_request_room(tty, min(size - copied, insert_step));
		if (!space)
			break;
		// Read after each request, which may have put a new chunk at the tail. The copy runs
		// without buf.lock, so only one caller at a time may store to a line.
		struct tty_buffer *tb = tty->buf.tail;
		// The room asked for may be short of the rest, never longer.
		size_t n = min((size_t)space, size - copied);
		memcpy(tb->chars + tb->used, chars + copied, n);
		if (flags)
			memcpy(tb->flags + tb->used, flags + copied, n);
		else
			memset(tb->flags + tb->used, TTY_NORMAL, n);
		tb->used += (int)n;
		copied += n;
	}
	return (int)copied;
}
EXPORT_SYMBOL(tty_insert_flip_string_flags);

int tty_insert_flip_string(struct tty_struct *tty, const unsigned char *chars, size_t size)
{
	return tty_insert_flip_string_flags(tty, chars, nullptr, size);
}
EXPORT_SYMBOL(tty_insert_flip_string);

// The space counts as used on return, so the caller must fill all of it, characters and flags,
// before the next commit. It may be less than size; on 0 the pointers are not set.
int tty_prepare_flip_string_flags(struct tty_struct *tty, unsigned char **chars, char **flags, size_t size)
{
	int space = tty_buffer_request_room(tty, size);
	if (space) {
		struct tty_buffer *tb = tty->buf.tail;
		*chars = tb->chars + tb->used;
		*flags = tb->flags + tb->used;
		tb->used += space;
	}
	return space;
}
EXPORT_SYMBOL(tty_prepare_flip_string_flags);

int tty_prepare_flip_string(struct tty_struct *tty, unsigned char **chars, size_t size)
{
	char *flags;
	int space = tty_prepare_flip_string_flags(tty, chars, &flags, size);
	if (space)
		memset(flags, TTY_NORMAL, space);
	return space;
}
EXPORT_SYMBOL(tty_prepare_flip_string);

void tty_schedule_flip(struct tty_struct *tty)
{
	commit_tail(tty);
	schedule_delayed_work(&tty->buf.work, 1);
}
EXPORT_SYMBOL(tty_schedule_flip);

void tty_flip_buffer_push(struct tty_struct *tty)
{
	// With low_latency the discipline then runs in the caller's own context instead of one jiffy
	// later.
	commit_tail(tty);
	if (tty->low_latency)
		flush_to_ldisc(&tty->buf.work.work);
	else
		schedule_delayed_work(&tty->buf.work, 1);
}
EXPORT_SYMBOL(tty_flip_buffer_push);

void tty_buffer_flush(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->buf.lock, flags);
	if (test_bit(TTYF_FLUSHING, &tty->flags)) {
		// The running hand-over owns the chunks it walks; it frees them.
		set_bit(TTYF_FLUSH_PENDING, &tty->flags);
		// The hand-over needs the lock to clear the pending bit, so it is released before the
		// wait. This path sleeps and must not be taken from interrupt context.
		spin_unlock_irqrestore(&tty->buf.lock, flags);
		wait_event(tty->read_wait, !test_bit(TTYF_FLUSH_PENDING, &tty->flags));
		return;
	}
	free_chain(tty);
	spin_unlock_irqrestore(&tty->buf.lock, flags);
}

// For the end of a line's life: kfree is used directly because chunk_free would put small chunks
// back on the free list. It does not wait for a hand-over, so none may be running.
void tty_buffer_free_all(struct tty_struct *tty)
{
	irqsave_guard g(tty->buf.lock);
	while (struct tty_buffer *b = tty->buf.head) {
		tty->buf.head = b->next;
		kfree(b);
	}
	while (struct tty_buffer *b = tty->buf.free) {
		tty->buf.free = b->next;
		kfree(b);
	}
	tty->buf.tail = nullptr;
	tty->buf.memory_used = 0;
}

void tty_ldisc_flush(struct tty_struct *tty)
{
	if (struct tty_ldisc *ld = tty_ldisc_ref(tty)) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		// The reference is dropped before tty_buffer_flush, which can sleep. The chunks are thrown
		// away even when the line has no discipline.
		tty_ldisc_deref(ld);
	}
	tty_buffer_flush(tty);
}
EXPORT_SYMBOL(tty_ldisc_flush);

} // extern "C"
