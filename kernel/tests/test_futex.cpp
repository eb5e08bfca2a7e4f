// Futex keys, the wake-op encoding and the wait's time-out, from the
// kernel's own sources.
#include <quarn/futex.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/mm.h>
#include <quarn/rwsem.h>
#include <quarn/mmzone.h>
#include <quarn/time.h>
#include <asm/futex.h>
#include <asm/thread_info.h>
#include <gtest/gtest.h>
#include "fake_tasks.h"

namespace {
// Checks the parts of the futex code that need no sleeping task: the key of a word, the atomic
// operations on it, and the conversion of time-outs. Tables supply the inputs and expected
// results, and each row's name is traced into a failure. The fixture makes test_task current with
// test_mm as its memory, while the address limit in test_info decides which addresses can be
// reached. The time-out tests are pure arithmetic and do without the fixture.
struct thread_info test_info;
struct task_struct test_task;
}

// What the linked wait queues and task lookup reach of memory and tasks.
struct pglist_data contig_page_data;
static struct page fake_page;
// A shared lookup searches the space's regions under its lock.
static struct mm_struct test_mm;
extern "C" {
struct thread_info *host_current_thread_info(void) { return &test_info; }
struct page *virt_to_page(const void *addr) { return &fake_page; }
DEFINE_IRQ_RWLOCK(tasklist_lock);
struct task_struct *find_task_by_vpid(int nr) { return nullptr; }
int try_to_wake_up(struct task_struct *p, unsigned int state, int sync) { return wake_up_process(p); }
int _cond_resched(void) { return 0; }
void yield(void) {}
long no_restart_syscall(struct restart_block *param) { return -EINTR; }
int dump_stack_in_progress;
int system_state;
}

namespace {

struct futex_fixture : ::testing::Test {
	struct task_struct *saved;
	void SetUp() override
	{
		// TearDown puts the former current task back, so tests outside this fixture don't run as
		// test_task.
		saved = host_pda.pcurrent;
		init_rwsem(&test_mm.mmap_sem);
		test_task.mm = &test_mm;
		host_pda.pcurrent = &test_task;
		// The key rows change this limit, so each test starts again from the user one.
		test_info.addr_limit = USER_ADDR_LIMIT;
	}
	void TearDown() override { host_pda.pcurrent = saved; }
};

// A row gives addr, shared and limit and expects err, word and offset. The word is the start of
// the page and the offset the rest, so 0x10000abc gives 0x10000000 and 0xabc. Rows with an error
// leave the last two unchecked.
struct key_case {
	const char *name;
	unsigned long addr;
	int shared;
	unsigned long limit;
	int err;
	unsigned long word, offset;
};

const key_case key_cases[] = {
	{"private user word", 0x10000abc, 0, USER_ADDR_LIMIT, 0, 0x10000000, 0xabc},
	{"private word at a page start", 0x7fff0000, 0, USER_ADDR_LIMIT, 0, 0x7fff0000, 0},
	{"misaligned", 0x10000abd, 0, USER_ADDR_LIMIT, -EINVAL, 0, 0},
	{"misaligned by two", 0x10000abe, 1, USER_ADDR_LIMIT, -EINVAL, 0, 0},
	{"kernel word under the user limit", 0xffff880000001000, 0, USER_ADDR_LIMIT, -EFAULT, 0, 0},
	{"kernel word under the kernel limit", 0xffff880000001008, 0, KERNEL_ADDR_LIMIT, 0, 0xffff880000001000, 8},
	{"shared word in no mapping", 0x10000abc, 1, USER_ADDR_LIMIT, -EFAULT, 0, 0},
};

TEST_F(futex_fixture, keys)
{
	for (const auto &c : key_cases) {
		SCOPED_TRACE(c.name);
		test_info.addr_limit = c.limit;
		// Non-zero junk, so that a field the lookup never wrote can't pass for the expected offset
		// 0 of a word at a page start.
		struct futex_id key = {1, 2, 3};
		EXPECT_EQ(futex_id_lookup((u32 *)c.addr, c.shared, &key), c.err);
		if (c.err)
			continue;
		EXPECT_EQ(key.word, c.word);
		EXPECT_EQ(key.ptr, (unsigned long)&test_mm);
		EXPECT_EQ(key.offset, c.offset); // no flag bits: holds no reference
	}
}

// Packs the operation into bits 28 to 31, the comparison into 24 to 27, and the two arguments into
// 12 bits each. A negative argument keeps its low 12 bits, so adding -1 and comparing equal with 5
// gives 0x10fff005, and the decoder has to extend the sign.
constexpr int encode(unsigned op, int oparg, unsigned cmp, int cmparg)
{
	return (int)((op & 15) << 28 | (cmp & 15) << 24 | ((unsigned)oparg & 0xfff) << 12 | ((unsigned)cmparg & 0xfff));
}

// The result is 1 or 0 for the comparison, made on the value before the operation, or a negative
// error. With "set", 3 equals 3 gives 1 although the word is 7 by then. With the shift flag the
// operand is a bit number taken modulo 32, so 33 means 1 << 1, or 2.
struct op_case {
	const char *name;
	int encoded;
	u32 before, after;
	int result;
};

const op_case op_cases[] = {
	{"set", encode(FUTEX_OP_SET, 7, FUTEX_OP_CMP_EQ, 3), 3, 7, 1},
	{"add", encode(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0), 0, 1, 0},
	{"add a negative argument", encode(FUTEX_OP_ADD, -1, FUTEX_OP_CMP_EQ, 5), 5, 4, 1},
	{"or", encode(FUTEX_OP_OR, 0x30, FUTEX_OP_CMP_NE, 1), 1, 0x31, 0},
	{"and-not", encode(FUTEX_OP_ANDN, 0x6, FUTEX_OP_CMP_LT, 8), 7, 1, 1},
	{"xor", encode(FUTEX_OP_XOR, 0xff, FUTEX_OP_CMP_LE, 0xf), 0xf, 0xf0, 1},
	{"shift flag", encode(FUTEX_OP_OPARG_SHIFT | FUTEX_OP_OR, 33, FUTEX_OP_CMP_GE, 0), 0, 2, 1},
	{"shift flag, argument 31", encode(FUTEX_OP_OPARG_SHIFT | FUTEX_OP_SET, 31, FUTEX_OP_CMP_EQ, 0), 0, 0x80000000u, 1},
	{"signed comparison of the old value", encode(FUTEX_OP_SET, 0, FUTEX_OP_CMP_LT, 0), 0xffffffffu, 0, 1},
	{"comparison argument -2048", encode(FUTEX_OP_SET, 0, FUTEX_OP_CMP_GT, -2048), 0xfffff801u, 0, 1},
	{"comparison argument 2047", encode(FUTEX_OP_SET, 0, FUTEX_OP_CMP_GE, 2047), 2046, 0, 0},
	{"operation argument -2048", encode(FUTEX_OP_SET, -2048, FUTEX_OP_CMP_EQ, 0), 0, 0xfffff800u, 1},
	{"not equal holds", encode(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_NE, 4), 3, 3, 1},
	{"greater or equal fails", encode(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_GE, 4), 3, 3, 0},
	{"less or equal at the bound", encode(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_LE, 3), 3, 3, 1},
	{"operation 5", encode(5, 1, FUTEX_OP_CMP_EQ, 0), 9, 9, -ENOSYS},
	{"operation 7", encode(7, 1, FUTEX_OP_CMP_EQ, 0), 9, 9, -ENOSYS},
	{"comparison 6", encode(FUTEX_OP_SET, 1, 6, 0), 9, 9, -ENOSYS},
	{"comparison 15", encode(FUTEX_OP_SET, 1, 15, 0), 9, 9, -ENOSYS},
};

TEST_F(futex_fixture, wake_op_decoding)
{
	for (const auto &c : op_cases) {
		SCOPED_TRACE(c.name);
		u32 word = c.before;
		EXPECT_EQ(futex_atomic_op_inuser(c.encoded, &word), c.result);
		// An unknown comparison must be refused before the word is written: the rows with
		// comparisons 6 and 15 carry a valid set operation, yet expect 9 to remain.
		EXPECT_EQ(word, c.after);
	}
}

TEST_F(futex_fixture, atomic_ops_refuse_words_out_of_reach)
{
	u32 cur = 7;
	EXPECT_EQ(futex_atomic_cmpxchg_inatomic((u32 *)0xffff880000001000, 0, 1, &cur), -EFAULT);
	EXPECT_EQ(futex_atomic_op_inuser(encode(FUTEX_OP_SET, 1, 0, 0), (u32 *)0xffff880000001000), -EFAULT);
	u32 word = 5;
	// A mismatch is no error: the call returns 0 and the caller learns of it from cur, which now
	// holds 5 and not the expected 4.
	EXPECT_EQ(futex_atomic_cmpxchg_inatomic(&word, 4, 9, &cur), 0);
	EXPECT_EQ(cur, 5u);
	EXPECT_EQ(word, 5u);
	EXPECT_EQ(futex_atomic_cmpxchg_inatomic(&word, 5, 9, &cur), 0);
	EXPECT_EQ(word, 9u);
}

struct timeout_case {
	const char *name;
	struct timespec ts;
	int cmd;
	ktime_t now;
	int err;
	ktime_t expires;
};

// 9223372036 whole seconds would still fit as nanoseconds, but a further fraction might not, so
// that second saturates already. In the sum row the wait fits by itself, and only adding the 5
// seconds of now passes the largest time.
const timeout_case timeout_cases[] = {
	{"relative wait adds the monotonic time", {1, 5}, FUTEX_WAIT, 1000, 0, 1000000005 + 1000},
	{"bitset wait is absolute", {1, 5}, FUTEX_WAIT_BITSET, 1000, 0, 1000000005},
	{"lock is absolute", {2, 0}, FUTEX_LOCK_PI, 1000, 0, 2000000000},
	{"seconds past the largest time saturate", {9223372036, 0}, FUTEX_WAIT_BITSET, 1000, 0, KTIME_MAX},
	{"relative_timeout_saturated_does_not_wrap", {1l << 62, 0}, FUTEX_WAIT, 5000000000, 0, KTIME_MAX},
	{"relative_timeout_sum_saturates", {9223372035, 999999999}, FUTEX_WAIT, 5000000000, 0, KTIME_MAX},
	{"negative seconds", {-1, 0}, FUTEX_WAIT, 0, -EINVAL, 0},
	{"nanoseconds of a whole second", {0, 1000000000}, FUTEX_WAIT, 0, -EINVAL, 0},
	{"negative nanoseconds", {0, -1}, FUTEX_WAIT, 0, -EINVAL, 0},
};

TEST(futex, wait_timeout)
{
	for (const auto &c : timeout_cases) {
		SCOPED_TRACE(c.name);
		// Stays -1 when the time-out is refused, which shows that nothing is stored on an error.
		ktime_t t = -1;
		EXPECT_EQ(futex_timeout(&c.ts, c.cmd, c.now, &t), c.err);
		EXPECT_EQ(t, c.err ? -1 : c.expires);
	}
}

TEST(futex, realtime_deadline_moves_to_the_monotonic_clock)
{
	const struct {
		const char *name;
		ktime_t t, real_now, mono_now, expected;
	} rows[] = {
		{"ahead by the clocks' offset", 5000, 4000, 100, 1100},
		{"already past, still after the monotonic start", 3950, 4000, 100, 50},
		{"before the monotonic start", 3000, 4000, 100, 0},
		{"saturated stays", KTIME_MAX, 4000, 100, KTIME_MAX},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// The deadline is t - real_now + mono_now: 5000 - 4000 + 100 is 1100, while 3000 - 4000 +
		// 100 is negative and becomes 0, a time already past.
		EXPECT_EQ(futex_realtime_deadline(r.t, r.real_now, r.mono_now), r.expected);
	}
}

} // namespace
