// Readiness and time-outs of select and poll, the event counter's poll
// and the epoll file's poll, on files faked per descriptor.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/eventfd.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/mutex.h>
#include <quarn/signal.h>
#include <quarn/uaccess.h>
#include <quarn/wait.h>
#include <quarn/poll.h>
#include <quarn/sched.h>
#include "../select_internal.h"
#include "../eventpoll_internal.h"

namespace {

// A file whose poll reports `mask` and remembers the table it was given.
struct fake_file {
	// Must stay the first member: fake_poll casts the struct file pointer it is given straight
	// back to the whole fake_file.
	struct file file = {};
	unsigned int mask = 0;
	poll_table *seen = nullptr;
};

// Finds the fake through its leading struct file, notes the table and returns the preset mask. It
// never calls poll_wait, so a table that passes through here has its callback left uncalled.
unsigned int fake_poll(struct file *file, poll_table *pt)
{
	auto *f = reinterpret_cast<fake_file *>(file);
	f->seen = pt;
	return f->mask;
}

const struct file_operations polled_fops = {.poll = fake_poll};
const struct file_operations unpolled_fops = {};

fake_file polled, unpolled;
// Counts lookups, so that a case can prove a descriptor was never looked up at all.
int fget_calls;

struct wait_queue_head *registered; // the last queue a table was handed
// Takes the place of the callback that would queue a waiter. It only notes the queue, so nothing
// is linked to it and nothing has to be unlinked afterwards.
void record_queue(struct file *file, struct wait_queue_head *head, poll_table *pt) { registered = head; }

} // namespace

// Descriptor 3 can be polled, 4 has no poll method, every other one is closed.
extern "C" struct file *fget_fast(unsigned int fd, int *fput_needed)
{
	fget_calls++;
	*fput_needed = 0;
	// Set again on each lookup, so no case depends on another having prepared the two static
	// files.
	polled.file.f_op = &polled_fops;
	unpolled.file.f_op = &unpolled_fops;
	return fd == 3 ? &polled.file : fd == 4 ? &unpolled.file : nullptr;
}
// Only readiness is looked at: no file is ever looked up by number or put.
extern "C" struct file *fget(unsigned int fd) { return nullptr; }
extern "C" void fput(struct file *file) {}
// Zero is the answer of a failed allocation: no case here can get a page.
extern "C" unsigned long __get_free_pages(gfp_t gfp, unsigned int order) { return 0; }
extern "C" void free_pages(unsigned long addr, unsigned int order) {}
// This line only declares the variable with C linkage; the next one defines it, and static storage
// makes it zero.
extern "C" unsigned long totalram_pages;
unsigned long totalram_pages;
// One thread, nobody sleeps: queues are plain lists, locks and masks inert.
extern "C" void init_waitqueue_head(struct wait_queue_head *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}
extern "C" void add_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *wait)
{
	list_add(&wait->task_list, &q->task_list);
}
extern "C" void remove_wait_queue(struct wait_queue_head *q, struct wait_queue_entry *wait)
{
	// Leaves the entry linked to itself, so removing it a second time does no harm.
	list_del_init(&wait->task_list);
}
extern "C" int default_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 1; }
extern "C" void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key) {}
extern "C" void __wake_up_locked(struct wait_queue_head *q, unsigned int mode) {}
extern "C" void __mutex_init(struct mutex *lock, const char *name, void *key) {}
extern "C" void mutex_lock(struct mutex *lock) {}
extern "C" void mutex_unlock(struct mutex *lock) {}
extern "C" void mutex_destroy(struct mutex *lock) {}
extern "C" int sigprocmask(int how, sigset_t *set, sigset_t *oldset) { return 0; }
extern "C" void free_uid(struct user_struct *up) {}
extern "C" int access_ok(const void *p, unsigned long n) { return 1; }
// Creation is not what these cases look at.
extern "C" int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	// Any path that tries to create a descriptor gets an error, not a half-made file.
	return -ENODEV;
}
extern "C" struct file *anon_inode_fget(int fd, const struct file_operations *fops) { return nullptr; }

// One jiffy is one millisecond here, and the extra one keeps a wait from ending early: 1000 gives
// 1001. The sign is taken from all 64 bits, so -4294967296 means forever although its low half is
// zero. A low half of 0x80000000 or more gives the longest wait, and 4294967296, whose low half is
// 0, gives 1, not the 0 of a plain zero.
TEST(poll_timeout, low_32_bits_of_the_milliseconds_are_jiffies_plus_one)
{
	struct row {
		s64 msecs;
		s64 jiffies;
	} rows[] = {
		{0, 0},
		{-1, -1},
		{-4294967296ll, -1},
		{1, 2},
		{1000, 1001},
		{0x7fffffff, 0x80000000ll},
		{0x80000000ll, 0x3fffffffffffffffll},
		{0xffffffffll, 0x3fffffffffffffffll},
		{4294967296ll, 1},
		{4294967297ll, 2},
	};
	for (const row &r : rows)
		EXPECT_EQ(poll_timeout_jiffies(r.msecs), r.jiffies) << "msecs " << r.msecs;
}

// Part of a millisecond counts as a whole one: 1001 us is 2 jiffies, and 2 s with 999999 us is
// 3000. From 9223372036854774 s on the answer is -1, no limit, even though that many milliseconds
// would still fit an s64.
TEST(select_timeout, timeval_rounds_microseconds_up_and_refuses_negatives)
{
	struct row {
		long sec, usec;
		int err;
		s64 jiffies;
	} rows[] = {
		{1, 500000, 0, 1500},
		{0, 1, 0, 1},
		{0, 0, 0, 0},
		{0, 1001, 0, 2},
		{2, 999999, 0, 3000},
		{9223372036854773l, 0, 0, 9223372036854773000ll},
		{9223372036854774l, 0, 0, -1},
		{0, -1, -EINVAL, 77},
		{-1, 0, -EINVAL, 77},
	};
	for (const row &r : rows) {
		struct timeval tv = {r.sec, r.usec};
		// A value no row expects by conversion, so the -EINVAL rows show that a refused time
		// leaves the output untouched.
		s64 j = 77;
		EXPECT_EQ(select_timeval_jiffies(&tv, &j), r.err) << r.sec << " s " << r.usec << " us";
		EXPECT_EQ(j, r.jiffies) << r.sec << " s " << r.usec << " us";
	}
	// No timeval at all is valid and means no limit.
	s64 j = 77;
	EXPECT_EQ(select_timeval_jiffies(nullptr, &j), 0);
	EXPECT_EQ(j, -1);
}

// Rounds like the timeval case but from nanoseconds: 1000001 ns is 2 jiffies. A missing time and a
// too large one differ here: the first gives the largest s64, the second -1.
TEST(select_timeout, pselect_rounds_nanoseconds_up_and_waits_longest_without_a_time)
{
	struct row {
		long sec, nsec;
		int err;
		s64 jiffies;
	} rows[] = {
		{0, 1, 0, 1},
		{1, 500000000, 0, 1500},
		{0, 1000001, 0, 2},
		{9223372036854774l, 0, 0, -1},
		{0, -1, -EINVAL, 77},
		{-1, 0, -EINVAL, 77},
	};
	for (const row &r : rows) {
		struct timespec ts = {r.sec, r.nsec};
		s64 j = 77;
		EXPECT_EQ(pselect_timespec_jiffies(&ts, &j), r.err) << r.sec << " s " << r.nsec << " ns";
		EXPECT_EQ(j, r.jiffies) << r.sec << " s " << r.nsec << " ns";
	}
	s64 j = 77;
	EXPECT_EQ(pselect_timespec_jiffies(nullptr, &j), 0);
	EXPECT_EQ(j, 0x7fffffffffffffffll);
}

// There is no error return, so each input must map to some wait. Rounding up adds 999999 before
// dividing by 1000000, and division truncates towards zero: -1 ns becomes 0, so {2, -1} is 2000,
// while -2000000 ns becomes -1, the same value as forever.
TEST(select_timeout, ppoll_takes_negative_seconds_as_forever_and_negative_nanoseconds_as_they_are)
{
	struct row {
		long sec, nsec;
		s64 jiffies;
	} rows[] = {
		{0, 1, 1},
		{1, 500000000, 1500},
		{-1, 0, -1},
		{-1, 999, -1},
		{9223372036854774l, 0, -1},
		{0, -1, 0},
		{2, -1, 2000},
		{0, -2000000, -1},
	};
	for (const row &r : rows) {
		struct timespec ts = {r.sec, r.nsec};
		EXPECT_EQ(ppoll_timespec_jiffies(&ts), r.jiffies) << r.sec << " s " << r.nsec << " ns";
	}
	EXPECT_EQ(ppoll_timespec_jiffies(nullptr), -1);
}

// Walks single bits from 0x1 to 0x400 and works out the expected sets from three masks. Bit 0x8
// lies in both 0xd9 and 0x30c, so it must hit in and out; 0x20 and 0x400 lie in none and must hit
// nothing.
TEST(select_readiness, each_poll_bit_counts_for_exactly_the_sets_of_its_mask)
{
	const unsigned int all = SELECT_HIT_IN | SELECT_HIT_OUT | SELECT_HIT_EX;
	for (unsigned int bit = 1; bit <= 0x400; bit <<= 1) {
		unsigned int want = ((bit & 0xd9) ? SELECT_HIT_IN : 0) | ((bit & 0x30c) ? SELECT_HIT_OUT : 0) |
				    ((bit & 0x2) ? SELECT_HIT_EX : 0);
		EXPECT_EQ(select_hits(bit, all), want) << "bit " << bit;
		// Only the sets asked for are answered.
		EXPECT_EQ(select_hits(bit, SELECT_HIT_OUT), want & SELECT_HIT_OUT) << "bit " << bit;
	}
	// The default mask makes a file both readable and writable, but never exceptional.
	EXPECT_EQ(select_hits(DEFAULT_POLLMASK, all), SELECT_HIT_IN | SELECT_HIT_OUT);
	EXPECT_EQ(select_hits(POLLERR, SELECT_HIT_EX), 0u);
}

// The result is the file's mask cut down to the events asked for, plus error and hang-up, which
// pass unasked: POLLERR | POLLIN with only POLLOUT asked leaves POLLERR. A closed descriptor
// reports POLLNVAL even when nothing was asked.
TEST(poll_readiness, errors_and_hang_ups_are_forced_and_bad_descriptors_flagged)
{
	struct row {
		const char *what;
		int fd;
		unsigned int file_mask;
		short events;
		short revents;
	} rows[] = {
		{"hang-up with no events asked", 3, POLLHUP, 0, POLLHUP},
		{"error beside an unasked read", 3, POLLERR | POLLIN, POLLOUT, POLLERR},
		{"only what is asked", 3, POLLIN | POLLOUT | POLLPRI, POLLIN, POLLIN},
		{"nothing ready", 3, 0, POLLIN | POLLOUT, 0},
		{"no poll method: 0x145", 4, 0, -1, 0x145},
		{"no poll method, read asked", 4, 0, POLLIN | POLLPRI, POLLIN},
		{"closed descriptor", 5, 0, POLLIN, POLLNVAL},
		{"closed descriptor, nothing asked", 7, 0, 0, POLLNVAL},
	};
	poll_table pt = {record_queue};
	for (const row &r : rows) {
		polled.mask = r.file_mask;
		polled.seen = nullptr;
		// revents starts out dirty, so a case passes only if do_pollfd overwrites it.
		struct pollfd pfd = {r.fd, r.events, 0x7};
		// Going through unsigned short keeps a negative short from being sign-extended in the
		// comparison.
		EXPECT_EQ(do_pollfd(&pfd, &pt), (unsigned int)(unsigned short)r.revents) << r.what;
		EXPECT_EQ(pfd.revents, r.revents) << r.what;
		// Only descriptor 3 has a poll method that could have seen the table.
		if (r.fd == 3) {
			EXPECT_EQ(polled.seen, &pt) << r.what;
		}
	}
}

// A negative descriptor must be skipped before any lookup, which the call count proves; revents is
// still cleared from 0x7 to 0.
TEST(poll_readiness, negative_descriptor_is_ignored_and_its_revents_cleared)
{
	fget_calls = 0;
	struct pollfd pfd = {-1, POLLIN, 0x7};
	EXPECT_EQ(do_pollfd(&pfd, nullptr), 0u);
	EXPECT_EQ(pfd.revents, 0);
	EXPECT_EQ(fget_calls, 0);
}

// The largest count a counter may hold is ~0 - 1. It is writable while at least 1 can still be
// added, so ~0 - 2 is and ~0 - 1 is not. The value ~0 itself marks an overflow and shows as an
// error.
TEST(eventfd_readiness, poll_by_count)
{
	struct row {
		u64 count;
		unsigned int mask;
	} rows[] = {
		{0, POLLOUT},
		{1, POLLIN | POLLOUT},
		{~0ull - 2, POLLIN | POLLOUT},
		{~0ull - 1, POLLIN},
		{~0ull, POLLIN | POLLERR},
	};
	struct eventfd_ctx ctx;
	init_waitqueue_head(&ctx.wqh);
	struct file file = {};
	file.private_data = &ctx;
	for (const row &r : rows) {
		ctx.count = r.count;
		EXPECT_EQ(eventfd_poll(&file, nullptr), r.mask) << "count " << r.count;
	}
	poll_table pt = {record_queue};
	// Cleared first, so a queue left by another case cannot pass for this one.
	registered = nullptr;
	(void)eventfd_poll(&file, &pt);
	EXPECT_EQ(registered, &ctx.wqh);
}

// The item is all zeroes apart from its link and has no file behind it, so the answer can only
// come from whether the ready list is empty.
TEST(epoll_readiness, the_set_is_readable_while_its_ready_list_holds_an_item)
{
	struct epoll_instance ep = {};
	spin_lock_init(&ep.lock);
	init_waitqueue_head(&ep.poll_wait);
	INIT_LIST_HEAD(&ep.rdllist);
	struct file file = {};
	file.private_data = &ep;
	EXPECT_EQ(epoll_file_poll(&file, nullptr), 0u);

	struct epoll_item item = {};
	list_add_tail(&item.rdllink, &ep.rdllist);
	EXPECT_EQ(epoll_file_poll(&file, nullptr), 0x41u);

	poll_table pt = {record_queue};
	registered = nullptr;
	(void)epoll_file_poll(&file, &pt);
	EXPECT_EQ(registered, &ep.poll_wait);
	// Taking the only item off must make the set unreadable again: no readiness is remembered
	// outside the list.
	list_del_init(&item.rdllink);
	EXPECT_EQ(epoll_file_poll(&file, nullptr), 0u);
}
