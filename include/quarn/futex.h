#pragma once
// Futexes: 32-bit words in user memory that user programs lock with their
// own atomic instructions, entering the kernel only to sleep on a word or
// to wake its sleepers. Nothing is kept for an idle word; sleepers wait in
// a hash of keys.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/ktime.h>
#include <quarn/list.h>
#include <quarn/plist.h>
#include <quarn/wait.h>
#include <quarn/rtmutex.h>
#include <quarn/atomic.h>
#include <quarn/futex_ops.h>
#include <asm/compat.h>
#include <generated/syscall_handlers.h>

struct task_struct;
struct timespec;

// The word of a priority-inheriting futex.
#define FUTEX_TID_MASK 0x3fffffffu
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_WAITERS 0x80000000u

// Wake-op encoding: op in bits 28..30 (bit 31 shifts the argument),
// comparison in 24..27, operation argument in 12..23, comparison argument
// in 0..11; both arguments are signed 12-bit values.
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5

// How many entries of a robust list the exit walks: a list that loops (or
// is just long) ends there.
#define ROBUST_LIST_LIMIT 2048

// Flag bits in a key's offset: the reference it holds.
#define FUTEX_ID_INODE 0x1
#define FUTEX_ID_MM 0x2

// Two futexes are one when all three words are equal.
struct futex_id {
	unsigned long word; // page address, or the mapped file's inode
	unsigned long ptr;  // address space, or the file page index
	unsigned long offset; // in the page, with the flag bits
};

// In user memory. Bit 0 of next and of pending marks a priority-inheriting
// futex; the list ends where next comes back to the head.
struct robust_list {
	struct robust_list *next;
};
struct robust_list_head {
	struct robust_list list;
	long word_offset;
	struct robust_list *pending;
};
static_assert(sizeof(struct robust_list_head) == 24);

struct compat_robust_list_head {
	u32 next;
	s32 word_offset;
	u32 pending;
};
static_assert(sizeof(struct compat_robust_list_head) == 12);

// One per contended priority-inheriting futex.
struct pi_record {
	struct list_head list; // in owner->pi_state_list, under owner->pi_lock
	struct rt_mutex pi_rtmutex;
	struct task_struct *owner; // empty when the owner died
	atomic_t refcount;
	struct futex_id key;
};

// One per waiting task, on its stack.
struct futex_waiter {
	struct plist_node list;
	struct wait_queue_head sleep_queue;
	// The bucket lock guarding list; the waker empties it last, after a
	// barrier, as the sign that the waiter was woken.
	spinlock_t *bucket_lock;
	struct futex_id key;
	struct pi_record *pi_record;
	struct task_struct *task;
	u32 wake_mask;
};

EXTERN_C_BEGIN
// Set at start-up when a compare-and-exchange on a user address faults
// cleanly; the priority-inheriting operations and robust lists need it.
extern int futex_atomic_ok;

// The exit's clean-up of a task's futexes.
void robust_list_exit(struct task_struct *tsk);
void robust_list_exit_compat(struct task_struct *tsk);
void pi_records_release(struct task_struct *tsk);

// The key of the word at uaddr: 0, -EINVAL misaligned, -EFAULT outside
// the caller's reach or (shared) in no mapping.
[[nodiscard]] int futex_id_lookup(u32 *uaddr, int shared, struct futex_id *key);
// The wait's absolute expiry from the caller's time-out: -EINVAL for a bad
// timespec; a relative one (FUTEX_WAIT) is added to now, saturating.
[[nodiscard]] int futex_timeout(const struct timespec *ts, int cmd, ktime_t now, ktime_t *expires);
// A real-time clock deadline as the monotonic time it falls at, from both
// clocks' present readings; past deadlines become 0, saturated ones stay.
ktime_t futex_realtime_deadline(ktime_t t, ktime_t real_now, ktime_t mono_now);
EXTERN_C_END
