// The discipline registry and the flip buffers: numbered slots, the
// TIOCSETD switch with its fallback, the /proc listing and the memory
// bound of a line's pending input.
#include <gtest/gtest.h>
#include "tty_fixture.h"
#include "fake_tty_core.h"
#include "fake_seq_file.h"
#include "host_shims.h"

namespace {

// Two disciplines that only count their opens and closes are registered beside the default one, so
// that a switch can be followed from outside. A line starts on N_TTY, is moved with tty_set_ldisc,
// and the tests compare the counters, the reference counts and the line's c_line. The fixture
// registers both before each test and removes them after it, which succeeds only if no line still
// holds them. The flip buffer tests need no registry: they fill a line's pending input directly
// and examine its chunks and the memory counted for them.
struct counting_disc {
	int opens = 0, closes = 0;
	int open_result = 0;
};
counting_disc disc_a, disc_b;

// The call is counted before the result is given, so a failing open counts too.
int a_open(struct tty_struct *) { return ++disc_a.opens, disc_a.open_result; }
void a_close(struct tty_struct *) { disc_a.closes++; }
int b_open(struct tty_struct *) { return ++disc_b.opens, disc_b.open_result; }
void b_close(struct tty_struct *) { disc_b.closes++; }

struct tty_ldisc_ops ops_a = {.magic = TTY_LDISC_MAGIC, .name = "a", .open = a_open, .close = a_close};
struct tty_ldisc_ops ops_b = {.magic = TTY_LDISC_MAGIC, .name = "b", .open = b_open, .close = b_close};

constexpr int slot_a = 5, slot_b = 6;

class ldisc : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Puts the default discipline in its slot, which the lines opened by the tests start on.
		tty_ldisc_begin();
		ASSERT_EQ(tty_register_ldisc(slot_a, &ops_a), 0);
		ASSERT_EQ(tty_register_ldisc(slot_b, &ops_b), 0);
		disc_a = counting_disc{};
		disc_b = counting_disc{};
	}
	void TearDown() override
	{
		// A slot in use is refused with -EBUSY, so this also catches a reference that a test
		// failed to give back.
		EXPECT_EQ(tty_unregister_ldisc(slot_a), 0);
		EXPECT_EQ(tty_unregister_ldisc(slot_b), 0);
	}
};

// A line on N_TTY, opened and enabled as the core leaves it.
struct open_line : fake::line {
	open_line() : fake::line(&ntty_ldisc_ops)
	{
		tty_ldisc_init(tty);
		EXPECT_EQ(tty_ldisc_setup(tty, nullptr), 0);
	}
	// The put comes last because it takes the discipline that the release leaves on the line.
	~open_line() { tty_ldisc_release(tty, nullptr); tty_ldisc_put(tty->ldisc.ops); }
};

TEST_F(ldisc, switch_to_the_current_discipline_neither_closes_nor_opens)
{
	open_line l;
	ASSERT_EQ(tty_set_ldisc(l.tty, slot_a), 0);
	EXPECT_EQ(disc_a.opens, 1);
	EXPECT_EQ(l.termios.c_line, slot_a);
	EXPECT_EQ(ops_a.refcount, 1);
	EXPECT_EQ(ntty_ldisc_ops.refcount, 0) << "the old discipline's reference is given back";
	// The second request finds the discipline already in place: the counters stay put, and the
	// count of 1 shows that no extra reference remains.
	EXPECT_EQ(tty_set_ldisc(l.tty, slot_a), 0);
	EXPECT_EQ(disc_a.opens, 1);
	EXPECT_EQ(disc_a.closes, 0);
	EXPECT_EQ(ops_a.refcount, 1);
}

TEST_F(ldisc, failed_open_keeps_the_old_discipline)
{
	open_line l;
	ASSERT_EQ(tty_set_ldisc(l.tty, slot_a), 0);
	// Makes the next open of b fail. By then a has been closed, so the switch must open it again:
	// one close and two opens in all.
	disc_b.open_result = -ENOMEM;
	EXPECT_EQ(tty_set_ldisc(l.tty, slot_b), -ENOMEM);
	EXPECT_EQ(l.tty->ldisc.ops, &ops_a);
	EXPECT_EQ(l.termios.c_line, slot_a);
	EXPECT_EQ(disc_a.closes, 1);
	EXPECT_EQ(disc_a.opens, 2) << "the old discipline is opened again";
	// The reference taken for the attempt on b must be dropped, or its slot could never be freed.
	EXPECT_EQ(ops_b.refcount, 0);
	EXPECT_EQ(ops_a.refcount, 1);
	// The line must be marked open again after the fallback, not left as the close had it.
	EXPECT_TRUE(test_bit(TTYF_LDISC_OPEN, &l.tty->flags));
}

TEST_F(ldisc, slots_refuse_bad_numbers_empty_and_busy)
{
	struct { const char *what; int num; int result; } rows[] = {
		{"below the table", -1, -EINVAL},
		{"past the table", NR_LDISCS, -EINVAL},
		{"empty slot", 9, -EINVAL},
	};
	for (auto &r : rows) {
		EXPECT_EQ(tty_unregister_ldisc(r.num), r.result) << r.what;
		// Slot 9 is a valid number that is merely empty: removing from it fails, but registering
		// succeeds. It is emptied again after the loop.
		EXPECT_EQ(tty_register_ldisc(r.num, &ops_a), r.num == 9 ? 0 : -EINVAL) << r.what;
	}
	EXPECT_EQ(tty_unregister_ldisc(9), 0);
	open_line l;
	// The open line holds a reference to the default discipline, which keeps its slot busy.
	EXPECT_EQ(tty_unregister_ldisc(N_TTY), -EBUSY);
	struct tty_ldisc ld;
	EXPECT_EQ(tty_ldisc_get(9, &ld), -EINVAL);
}

TEST_F(ldisc, proc_listing_shows_each_registered_discipline)
{
	// With the fixture's two removed, the listing has a single known line. They are registered
	// again at the end because TearDown expects to remove them.
	ASSERT_EQ(tty_unregister_ldisc(slot_a), 0);
	ASSERT_EQ(tty_unregister_ldisc(slot_b), 0);
	host_seq_file m;
	s64 pos = 0;
	for (void *v = tty_ldiscs_seq_ops.start(&m, &pos); v; v = tty_ldiscs_seq_ops.next(&m, v, &pos))
		ASSERT_EQ(tty_ldiscs_seq_ops.show(&m, v), 0);
	EXPECT_EQ(m.out, "n_tty       0\n");
	// Walking the list must not leave a reference behind.
	EXPECT_EQ(ntty_ldisc_ops.refcount, 0);
	ASSERT_EQ(tty_register_ldisc(slot_a, &ops_a), 0);
	ASSERT_EQ(tty_register_ldisc(slot_b, &ops_b), 0);
}

TEST(flip_buffer, line_holds_at_most_64k_of_pending_input)
{
	fake::line l(&ntty_ldisc_ops);
	std::string in(70000, 'f');
	int stored = tty_insert_flip_string(l.tty, (const unsigned char *)in.data(), in.size());
	// The insert may store less than it was given; the caller learns how much from the result.
	EXPECT_LE(stored, 65536);
	EXPECT_GT(stored, 60000);
	EXPECT_LE(l.tty->buf.memory_used, 65536);
	int total = 0;
	// Adding up the chunks shows that the reported number is what the chain really holds.
	for (struct tty_buffer *b = l.tty->buf.head; b; b = b->next)
		total += b->used;
	EXPECT_EQ(total, stored);
	// Once the bound is reached even a single byte is refused with 0.
	EXPECT_EQ(tty_insert_flip_string(l.tty, (const unsigned char *)"g", 1), 0);
}

TEST(flip_buffer, small_chunks_are_kept_for_reuse_large_ones_freed)
{
	fake::line l(&ntty_ldisc_ops);
	// The baseline for counting allocations: live + 1 below means exactly one chunk is still
	// allocated.
	long live = host_kmalloc_live;
	EXPECT_EQ(tty_buffer_request_room(l.tty, 1), 1);
	// Chunk sizes are rounded up to multiples of 256: 1 becomes 256, and 600 becomes 768 further
	// down.
	EXPECT_EQ(l.tty->buf.tail->size, 256);
	EXPECT_EQ(l.tty->buf.memory_used, 256);
	tty_buffer_flush(l.tty);
	// A kept chunk no longer counts towards the line's memory, although it stays allocated.
	EXPECT_EQ(l.tty->buf.memory_used, 0);
	ASSERT_NE(l.tty->buf.free, nullptr);
	EXPECT_EQ(host_kmalloc_live, live + 1);
	EXPECT_EQ(tty_buffer_request_room(l.tty, 200), 200);
	EXPECT_EQ(l.tty->buf.free, nullptr) << "the kept chunk is used again";
	EXPECT_EQ(host_kmalloc_live, live + 1);
	EXPECT_EQ(tty_buffer_request_room(l.tty, 600), 600);
	EXPECT_EQ(l.tty->buf.tail->size, 768);
	tty_buffer_flush(l.tty);
	EXPECT_EQ(host_kmalloc_live, live + 1) << "the 768-byte chunk is freed, the 256-byte one kept";
}

TEST(flip_buffer, flags_travel_with_their_characters)
{
	fake::line l(&ntty_ldisc_ops);
	const unsigned char chars[] = {'a', 0, 'c'};
	const char flags[] = {TTY_NORMAL, TTY_BREAK, TTY_PARITY};
	ASSERT_EQ(tty_insert_flip_string_flags(l.tty, chars, flags, 3), 3);
	unsigned char *p;
	// Reserves two places and hands back a pointer for the caller to fill; their flags are already
	// set to normal.
	ASSERT_EQ(tty_prepare_flip_string(l.tty, &p, 2), 2);
	p[0] = 'd';
	p[1] = 'e';
	struct tty_buffer *b = l.tty->buf.tail;
	// The length is given because the text contains a zero byte, which would otherwise end it
	// after "a".
	EXPECT_EQ(std::string((char *)b->chars, b->used), std::string("a\0cde", 5));
	EXPECT_EQ(std::string(b->flags, b->used), std::string("\0\1\3\0\0", 5));
}

} // namespace
