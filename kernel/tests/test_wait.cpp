// The wake-up walk with recording wake functions, the prepare/finish
// protocol, bit waiters sharing a bucket, and completions with a scripted
// schedule_timeout standing in for sleeping.
#include <quarn/wait.h>
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "host_shims.h"

// Wait queues, bit waiters and completions are driven here from a single thread, so nothing really
// sleeps. try_to_wake_up only notes the task in woken and answers with wake_result, while
// schedule_timeout hands control to on_sleep, where a test acts as the rest of the system: it
// completes, lets time run out or checks the queue. Signals are two plain variables. All of this
// state is global, so SetUp puts it back before each test. Bit waiters reach a queue through the
// zone in contig_page_data, whose table the two bit tests install themselves.
struct pglist_data contig_page_data;
static struct page fake_page; // zone 0
// Any address gives the same page, so the waiters of any word look in zone 0, whatever variable
// holds the word.
extern "C" struct page *virt_to_page(const void *addr) { return &fake_page; }

static std::vector<struct task_struct *> woken;
// 1 stands for a task that was really woken, 0 for one that was already running;
// autoremove_wake_function unlinks its entry only for the former.
static int wake_result = 1;
static int pending_signal, pending_fatal;
// Gets the timeout asked for and returns the time left. While it is empty a sleep returns the
// whole timeout at once, so a test that waits for something must make it happen in here.
static std::function<long(long)> on_sleep;
static int sleeps;

extern "C" int try_to_wake_up(struct task_struct *p, unsigned int state, int sync)
{
	woken.push_back(p);
	return wake_result;
}
extern "C" long schedule_timeout(long timeout)
{
	sleeps++;
	return on_sleep ? on_sleep(timeout) : timeout;
}
extern "C" int signal_pending(struct task_struct *p) { return pending_signal; }
extern "C" int fatal_signal_pending(struct task_struct *p) { return pending_fatal; }
extern "C" void __might_sleep(const char *file, int line) {}

namespace {

struct wait_fixture : ::testing::Test {
	struct wait_queue_head q;
	void SetUp() override
	{
		init_waitqueue_head(&q);
		woken.clear();
		wake_result = 1;
		pending_signal = pending_fatal = 0;
		on_sleep = nullptr;
		sleeps = 0;
		// The tests wait as the task behind current, which outlives each of them; a state left by
		// an earlier test would spoil the checks on it.
		current->state = TASK_RUNNING;
	}
};

// Entries whose wake function records its name and returns a set value.
struct recorder {
	// The walk hands over only the entry, and container_of steps back from it to the name and
	// result, so the entry has to be embedded here.
	struct wait_queue_entry e;
	char name;
	int result;
};
std::string walk_order;
int record_wake(struct wait_queue_entry *e, unsigned int mode, int sync, void *key)
{
	recorder *r = container_of(e, recorder, e);
	walk_order += r->name;
	return r->result;
}
// Unlinks first, leaving the entry pointing at itself. A walk that fetched the next entry only
// after this call would stay on this one for good.
int record_and_unlink(struct wait_queue_entry *e, unsigned int mode, int sync, void *key)
{
	list_del_init(&e->task_list);
	return record_wake(e, mode, sync, key);
}

// Plain entries go in at the head, so the latest is met first; exclusive ones go to the tail in
// order. "Abcd" thus becomes d, c, b, A: the three plain ones use up nothing and A uses up the
// single exclusive wake-up.
TEST_F(wait_fixture, wake_walk_orders_and_exclusive_counts)
{
	// Wake-up pattern: one letter per entry in the order added; capital =
	// exclusive (added at the tail), '0' after a letter = its wake
	// function reports nothing woken, '!' = it unlinks itself.
	struct row {
		const char *what;
		const char *entries;
		int nr_exclusive;
		const char *expect;
	} rows[] = {
		{"one exclusive then three plain: all four, exclusive last", "Abcd", 1, "dcbA"},
		{"first exclusive stops the walk", "ABC", 1, "A"},
		{"two exclusive wanted", "ABCd", 2, "dAB"},
		{"zero wakes everyone", "ABc", 0, "cAB"},
		{"a waiter that woke nothing does not count", "A0Bc", 1, "cAB"},
		{"a self-unlinking waiter does not break the walk", "a!b!C!D", 1, "baC"},
	};
	for (const auto &r : rows) {
		// The recorders of the row before are gone, but the head may still link to them; it is
		// made empty again before anything is added.
		init_waitqueue_head(&q);
		// Sized once, before any entry is queued: the list holds the addresses of these elements,
		// so the vector must not grow later. The marks are counted too, which only leaves spare
		// elements.
		std::vector<recorder> recs(std::string(r.entries).size());
		size_t n = 0;
		for (const char *c = r.entries; *c; c++) {
			// A mark changes the entry made last, recs[n - 1], so a row must not begin with one.
			// "A0Bc" makes three entries, of which A reports nothing woken.
			if (*c == '0') {
				recs[n - 1].result = 0;
				continue;
			}
			if (*c == '!') {
				recs[n - 1].e.func = record_and_unlink;
				continue;
			}
			recorder &rec = recs[n++];
			init_waitqueue_func_entry(&rec.e, record_wake);
			rec.name = *c;
			rec.result = 1;
		}
		for (size_t i = 0; i < n; i++) {
			if (recs[i].name >= 'A' && recs[i].name <= 'Z')
				add_wait_queue_exclusive(&q, &recs[i].e);
			else
				add_wait_queue(&q, &recs[i].e);
		}
		walk_order.clear();
		__wake_up(&q, TASK_NORMAL_SLEEP, r.nr_exclusive, nullptr);
		EXPECT_EQ(walk_order, r.expect) << r.what << " (" << r.entries << ", nr " << r.nr_exclusive << ")";
		EXPECT_FALSE(spin_is_locked(&q.lock)) << r.what;
	}
}

TEST_F(wait_fixture, autoremove_unlinks_only_a_woken_waiter)
{
	struct task_struct sleeper{};
	// The entry's links point to itself, which is how an entry that is on no queue looks to
	// list_empty.
	struct wait_queue_entry e = {0, &sleeper, autoremove_wake_function, {&e.task_list, &e.task_list}};
	add_wait_queue(&q, &e);
	wake_result = 0; // already running
	wake_up(&q);
	EXPECT_EQ(woken, std::vector<struct task_struct *>{&sleeper});
	EXPECT_FALSE(list_empty(&e.task_list));
	wake_result = 1;
	// The first wake-up left the entry queued, so this one finds it again and, with a task really
	// woken, takes it off.
	wake_up(&q);
	EXPECT_TRUE(list_empty(&e.task_list));
	EXPECT_FALSE(waitqueue_active(&q));
}

TEST_F(wait_fixture, prepare_queues_once_sets_the_state_and_finish_undoes_it)
{
	DEFINE_WAIT(w);
	prepare_to_wait(&q, &w, TASK_INTERRUPTIBLE);
	// The entry is already queued, so the second call only changes the state. Linking it twice
	// would corrupt the list.
	prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(current->state, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(q.task_list.next, &w.task_list);
	// With next and prev of the head both at w, the list holds exactly one entry.
	EXPECT_EQ(q.task_list.prev, &w.task_list) << "queued once";
	finish_wait(&q, &w);
	EXPECT_EQ(current->state, TASK_RUNNING);
	EXPECT_TRUE(list_empty(&q.task_list));
	EXPECT_TRUE(list_empty(&w.task_list));

	// A callback entry (no task) leaves the caller's state alone.
	struct wait_queue_entry cb;
	init_waitqueue_func_entry(&cb, record_wake);
	prepare_to_wait_exclusive(&q, &cb, TASK_INTERRUPTIBLE);
	EXPECT_EQ(current->state, TASK_RUNNING);
	EXPECT_TRUE(cb.flags & WQ_FLAG_EXCLUSIVE);
	remove_wait_queue(&q, &cb);
	EXPECT_TRUE(list_empty(&q.task_list));
}

TEST_F(wait_fixture, abort_after_being_woken_passes_the_wakeup_on)
{
	struct task_struct a{}, b{};
	struct wait_queue_entry ea = {0, &a, autoremove_wake_function, {&ea.task_list, &ea.task_list}};
	struct wait_queue_entry eb = {0, &b, autoremove_wake_function, {&eb.task_list, &eb.task_list}};
	prepare_to_wait_exclusive(&q, &ea, TASK_INTERRUPTIBLE);
	prepare_to_wait_exclusive(&q, &eb, TASK_INTERRUPTIBLE);
	wake_up(&q); // a is chosen and unlinked
	EXPECT_EQ(woken, std::vector<struct task_struct *>{&a});
	// ea is already off the queue, which shows that the one exclusive wake-up was spent on it.
	// Giving up now would lose that wake-up and leave b asleep, so it goes on to b.
	abort_exclusive_wait(&q, &ea, TASK_INTERRUPTIBLE, nullptr);
	EXPECT_EQ(woken, (std::vector<struct task_struct *>{&a, &b}));
	EXPECT_EQ(current->state, TASK_RUNNING);
	EXPECT_FALSE(waitqueue_active(&q));

	// Not yet woken: it just leaves, waking nobody.
	woken.clear();
	// Both entries were unlinked by their wake-ups and point to themselves again, so they can be
	// queued a second time.
	prepare_to_wait_exclusive(&q, &ea, TASK_INTERRUPTIBLE);
	prepare_to_wait_exclusive(&q, &eb, TASK_INTERRUPTIBLE);
	abort_exclusive_wait(&q, &ea, TASK_INTERRUPTIBLE, nullptr);
	EXPECT_TRUE(woken.empty());
	EXPECT_EQ(q.task_list.next, &eb.task_list);
	EXPECT_EQ(q.task_list.prev, &eb.task_list);
}

TEST_F(wait_fixture, bit_waiters_in_one_bucket_wake_only_for_their_clear_bit)
{
	struct wait_queue_head table[1];
	init_waitqueue_head(&table[0]);
	contig_page_data.zones[0].page_waitqueues = table;
	// A hash of zero bits leaves one slot, so both bits of the word share table[0], as the two
	// assertions below confirm.
	contig_page_data.zones[0].page_waitqueue_bits = 0;
	unsigned long word = 1ul << 4; // bit 3 clear, bit 4 still set
	struct task_struct t3{}, t4{};
	struct wait_bit_queue w3 = {{&word, 3}, {0, &t3, wake_bit_function, {&w3.wait.task_list, &w3.wait.task_list}}};
	struct wait_bit_queue w4 = {{&word, 4}, {0, &t4, wake_bit_function, {&w4.wait.task_list, &w4.wait.task_list}}};
	ASSERT_EQ(bit_waitqueue(&word, 3), &table[0]);
	ASSERT_EQ(bit_waitqueue(&word, 4), &table[0]);
	// w4 goes first on purpose: the wake-up for bit 3 must pass over it without spending its one
	// exclusive wake-up there.
	add_wait_queue_exclusive(&table[0], &w4.wait);
	add_wait_queue_exclusive(&table[0], &w3.wait);
	wake_up_bit(&word, 4); // still set: nobody
	EXPECT_TRUE(woken.empty());
	wake_up_bit(&word, 3); // w4 is ahead, but not counted
	EXPECT_EQ(woken, std::vector<struct task_struct *>{&t3});
	EXPECT_TRUE(list_empty(&w3.wait.task_list));
	EXPECT_FALSE(list_empty(&w4.wait.task_list));
}

TEST_F(wait_fixture, wait_on_bit_lock_returns_the_action_error_and_takes_the_bit)
{
	struct wait_queue_head table[1];
	init_waitqueue_head(&table[0]);
	contig_page_data.zones[0].page_waitqueues = table;
	contig_page_data.zones[0].page_waitqueue_bits = 0;
	unsigned long word = 1ul << 2;
	// The action is a plain function pointer, so its lambda can capture nothing and reaches the
	// word through a static.
	static unsigned long *the_word;
	the_word = &word;
	// Gives up at once.
	EXPECT_EQ(out_of_line_wait_on_bit_lock(&word, 2, [](void *) { return -EINTR; }, TASK_INTERRUPTIBLE), -EINTR);
	EXPECT_FALSE(waitqueue_active(&table[0]));
	EXPECT_EQ(current->state, TASK_RUNNING);
	// The owner lets go while we "sleep".
	EXPECT_EQ(out_of_line_wait_on_bit_lock(
			  &word, 2, [](void *) { *the_word = 0; return 0; }, TASK_UNINTERRUPTIBLE),
		  0);
	// The action only cleared the bit. That it is set again shows the waiter tried once more after
	// the sleep and took it.
	EXPECT_EQ(word, 1ul << 2) << "taken by the waiter";
	EXPECT_FALSE(waitqueue_active(&table[0]));
	EXPECT_EQ(current->state, TASK_RUNNING);
}

TEST_F(wait_fixture, completion_counts_and_waits)
{
	struct completion c;
	init_completion(&c);
	complete(&c);
	wait_for_completion(&c);
	EXPECT_EQ(sleeps, 0) << "completed first: no sleep";
	EXPECT_EQ(c.done, 0u);

	EXPECT_EQ(try_wait_for_completion(&c), 0);
	complete(&c);
	complete(&c);
	EXPECT_EQ(completion_done(&c), 1);
	EXPECT_EQ(try_wait_for_completion(&c), 1);
	EXPECT_EQ(try_wait_for_completion(&c), 1);
	EXPECT_EQ(try_wait_for_completion(&c), 0);
	EXPECT_EQ(completion_done(&c), 0);

	complete_all(&c);
	for (int i = 0; i < 5; i++)
		wait_for_completion(&c);
	EXPECT_EQ(sleeps, 0);
	// complete_all raises done from 0 to 0x7fffffff, and each wait still takes one off: five waits
	// leave 0x7ffffffa.
	EXPECT_EQ(c.done, 0x7fffffffu - 5);
}

TEST_F(wait_fixture, completion_timeouts_and_signals)
{
	struct completion c;
	struct row {
		const char *what;
		long (*sleep)(struct completion *, long);
		int signal, fatal;
		long (*call)(struct completion *);
		long expect;
		int sleeps;
		// Zero in all the rows: a completion made during the sleep is used up by the wait, and the
		// other rows make none.
		unsigned int done_after;
	} rows[] = {
		{"completed exactly as the time ran out gives 1",
		 [](struct completion *c, long t) { c->done++; return 0l; }, 0, 0,
		 [](struct completion *c) { return (long)wait_for_completion_timeout(c, 10); }, 1, 1, 0},
		{"completed with time left gives the time left",
		 [](struct completion *c, long t) { c->done++; return t - 4; }, 0, 0,
		 [](struct completion *c) { return (long)wait_for_completion_timeout(c, 10); }, 6, 1, 0},
		{"timed out gives 0", [](struct completion *c, long t) { return 0l; }, 0, 0,
		 [](struct completion *c) { return (long)wait_for_completion_timeout(c, 10); }, 0, 1, 0},
		{"pending signal: -512 without sleeping", nullptr, 1, 0,
		 [](struct completion *c) { return (long)wait_for_completion_interruptible(c); }, -ERESTARTSYS, 0, 0},
		{"interruptible timeout with a signal", nullptr, 1, 0,
		 [](struct completion *c) { return wait_for_completion_interruptible_timeout(c, 10); }, -ERESTARTSYS, 0, 0},
		{"killable ignores an ordinary signal", [](struct completion *c, long t) { c->done++; return t; }, 1, 0,
		 [](struct completion *c) { return (long)wait_for_completion_killable(c); }, 0, 1, 0},
		{"killable stops for a fatal one", nullptr, 1, 1,
		 [](struct completion *c) { return (long)wait_for_completion_killable(c); }, -ERESTARTSYS, 0, 0},
	};
	for (const auto &r : rows) {
		init_completion(&c);
		sleeps = 0;
		pending_signal = r.signal;
		pending_fatal = r.fatal;
		auto fn = r.sleep;
		on_sleep = [&c, fn](long t) {
			EXPECT_FALSE(spin_is_locked(&c.wait.lock));
			// The entry after the first is the head again, so just one is queued.
			EXPECT_EQ(c.wait.task_list.next->next, &c.wait.task_list) << "one exclusive waiter queued";
			return fn ? fn(&c, t) : t;
		};
		// A completion with no time left must give 1, as 0 means timed out. With 10 asked for and
		// t - 4 returned by the sleep, the result is 6.
		EXPECT_EQ(r.call(&c), r.expect) << r.what;
		EXPECT_EQ(sleeps, r.sleeps) << r.what;
		EXPECT_EQ(c.done, r.done_after) << r.what;
		EXPECT_FALSE(waitqueue_active(&c.wait)) << r.what << ": the waiter left the queue";
		EXPECT_FALSE(spin_is_locked(&c.wait.lock)) << r.what;
	}
}

TEST_F(wait_fixture, sleep_on_queues_for_the_sleep_and_returns_the_time_left)
{
	on_sleep = [this](long t) {
		EXPECT_EQ(current->state, TASK_INTERRUPTIBLE);
		EXPECT_TRUE(waitqueue_active(&q));
		EXPECT_FALSE(spin_is_locked(&q.lock));
		// Of the 10 jiffies asked for, 7 are left, and the caller must get that number back.
		return t - 3;
	};
	EXPECT_EQ(interruptible_sleep_on_timeout(&q, 10), 7);
	EXPECT_FALSE(waitqueue_active(&q));
}

} // namespace
