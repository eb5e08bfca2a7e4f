// The lock lists of one fake inode, driven by several owners in turn (each
// owner a task with its own thread-group id and descriptor table), with a
// lock cache that can be told to fail.
#include <gtest/gtest.h>
#include <quarn/fcntl.h>
#include <quarn/file_lock.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/pid.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <asm/pda.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>
#include "host_shims.h"
#include "fake_user_copy.h"
#include "fake_seq_file.h"

// The lock cache: counts what is live and fails the allocations asked to.
namespace {
char lock_cache_tag;
long locks_live;
// Calls are numbered from 0, starting wherever a case last set alloc_seq to 0. The range is
// inclusive, and -1 to -1 fails nothing because no call has a negative number.
int fail_from = -1, fail_to = -1, alloc_seq; // fails calls fail_from..fail_to
} // namespace

extern "C" void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
	if (c != filelock_cache)
		abort();
	// A call that fails uses up its number too. With a range of 1 to 1, the first allocation
	// succeeds, the second fails and a third would succeed again.
	int n = alloc_seq++;
	if (n >= fail_from && n <= fail_to)
		return nullptr;
	// The memory comes back with arbitrary contents, so the constructor runs on every allocation
	// and gives each record its starting state.
	void *p = malloc(sizeof(struct file_lock));
	locks_cache_ctor(p);
	locks_live++;
	return p;
}

extern "C" void kmem_cache_free(struct kmem_cache *c, void *p)
{
	if (c != filelock_cache)
		abort();
	locks_live--;
	free(p);
}

// No descriptor tables, namespaces or sleepers here: what goes through
// them is the in-kernel suite's.
extern "C" struct file *fget_fast(unsigned int fd, int *fput_needed)
{
	*fput_needed = 0;
	return nullptr;
}
// Gives the number that the owner constructor stored, which is the thread-group id used by the
// cases.
extern "C" int pid_vnr(struct pid *pid) { return pid->numbers[0].nr; }
extern "C" void put_pid(struct pid *pid) { atomic_dec(&pid->count); }
extern "C" void init_waitqueue_head(struct wait_queue_head *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}
extern "C" void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key)
{
	// Waking an empty queue is normal: queued requests return to the case instead of sleeping, so
	// the lock code may wake them with nobody on the queue.
	if (!list_empty(&q->task_list))
		abort(); // nobody sleeps in these tests
}
extern "C" void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) { abort(); }
extern "C" void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait) { abort(); }
extern "C" int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	abort();
}
extern "C" int security_file_lock(struct file *file, unsigned int cmd) { return 0; }
// Leases: the owner and signal side of the file-control code.
extern "C" int capable(int cap) { return 1; }
extern "C" void kill_fasync(struct fasync_struct **fp, int sig, int reason) {}
extern "C" void file_owner_clear(struct file *filp) {}
extern "C" int __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force) { return 0; }
// The sequence-file list walk, over the records themselves.
extern "C" struct list_head *seq_list_start(struct list_head *head, s64 pos)
{
	// Position 0 is the first entry. An empty list or a position past the end gives null, which
	// ends the walk.
	for (struct list_head *p = head->next; p != head; p = p->next)
		if (pos-- == 0)
			return p;
	return nullptr;
}
extern "C" struct list_head *seq_list_next(void *v, struct list_head *head, s64 *ppos)
{
	// The position moves on even when there is no next entry, so a later start from it lies past
	// the end.
	++*ppos;
	struct list_head *next = static_cast<struct list_head *>(v)->next;
	return next == head ? nullptr : next;
}
// The file around the sequence is not opened here.
extern "C" int seq_open(struct file *file, const struct seq_operations *op) { abort(); }
extern "C" ssize_t seq_read(struct file *file, char *buf, size_t size, s64 *ppos) { abort(); }
extern "C" s64 seq_lseek(struct file *file, s64 offset, int whence) { abort(); }
extern "C" int seq_release(struct inode *inode, struct file *file) { abort(); }
// The big kernel lock: one thread, so only its nesting is checked.
static int kernel_lock_depth;
extern "C" void lock_kernel(void) { kernel_lock_depth++; }
extern "C" void unlock_kernel(void)
{
	// An unlock without a lock stops the run here, while a lock that is never released is found by
	// TearDown(), which expects a depth of 0.
	if (--kernel_lock_depth < 0)
		abort();
}

namespace {

// One process as the lock code sees it. POSIX locks are told apart by the address of files, and
// the thread-group id is what queries and listings show. The parts point at one another and lock
// records point at files, so an owner must not move while it is in use.
struct owner {
	struct task_struct task = {};
	struct pid pid = {};
	struct files_struct files = {};

	explicit owner(int tgid)
	{
		task.lock_depth = -1;
		task.tgid = task.pid = tgid;
		task.group_leader = &task;
		task.files = &files;
		task.pids[PIDTYPE_PID].pid = &pid;
		atomic_set(&pid.count, 1);
		pid.numbers[0].nr = tgid;
	}
};

using lock_row = std::tuple<const owner *, int, loff_t, loff_t>; // owner, type, start, end

// Cases act as one owner at a time through as(), which sets current. lock() makes a request that
// returns at once, lock_waiting() one that may stay queued, and list() reads the inode's locks
// back as plain rows. All owners work on one inode, and TearDown() undoes their locks and then
// checks that nothing is left on the lists, in the cache or on the big kernel lock.
struct file_locks : ::testing::Test {
	struct super_block sb = {};
	struct inode inode = {};
	struct dentry dentry = {};
	struct file file = {}, other_file = {};
	std::vector<std::unique_ptr<owner>> owners;
	std::vector<struct file_lock *> waiting; // queued requests, freed at the end
	struct task_struct *saved_current;

	void SetUp() override
	{
		filelock_cache = reinterpret_cast<struct kmem_cache *>(&lock_cache_tag);
		locks_live = 0;
		alloc_seq = 0;
		fail_from = fail_to = -1;
		sb.s_dev = MKDEV(8, 1);
		inode.i_ino = 5678;
		inode.i_sb = &sb;
		inode.i_mode = S_IFREG | 0644;
		dentry.d_inode = &inode;
		// Two open files on the same dentry and so the same inode. flock locks belong to the open
		// file, and the second one gives them something to conflict with.
		for (struct file *f : {&file, &other_file}) {
			f->f_path.dentry = &dentry;
			f->f_mode = FILE_MODE_READ | FILE_MODE_WRITE;
		}
		// Kept because current will point into owners, which are destroyed with the fixture.
		// TearDown() puts this value back.
		saved_current = host_pda.pcurrent;
	}
	void TearDown() override
	{
		// Queued requests go first. Each is taken off its blocker before it is freed, or the lock
		// lists would keep a pointer to freed memory. The unblock result does not matter, since a
		// waiter may have been released already.
		for (struct file_lock *w : waiting) {
			as(w->fl_pid);
			(void)posix_unblock_lock(&file, w);
			locks_free_lock(w);
		}
		for (auto &o : owners) {
			as(o->task.tgid);
			locks_remove_posix(&file, &o->files);
		}
		host_pda.pcurrent = saved_current;
		EXPECT_EQ(inode.i_flock, nullptr);
		EXPECT_TRUE(list_empty(&locks_active_list));
		EXPECT_TRUE(list_empty(&locks_blocked_list));
		EXPECT_EQ(locks_live, 0);
		EXPECT_EQ(kernel_lock_depth, 0);
	}

	// Makes the owner with this id current, creating it on first use. Later calls with the same id
	// find the same owner, so locks taken at different points of a case belong together.
	owner *as(int tgid)
	{
		for (auto &o : owners)
			if (o->task.tgid == tgid) {
				host_pda.pcurrent = &o->task;
				return o.get();
			}
		// Each owner is allocated separately, so its address stays the same when the vector grows.
		// Lock records and current both depend on that.
		owners.push_back(std::make_unique<owner>(tgid));
		host_pda.pcurrent = &owners.back()->task;
		return owners.back().get();
	}

	// Owner and pid are taken from current, so as() must have run for the right owner first. The
	// end is inclusive: 0 to 99 covers 100 bytes.
	struct file_lock request(int type, loff_t start, loff_t end, int flags = 0)
	{
		struct file_lock fl;
		locks_init_lock(&fl);
		fl.fl_owner = current->files;
		fl.fl_pid = current->tgid;
		fl.fl_file = &file;
		fl.fl_flags = (u8)(FL_POSIX | flags);
		fl.fl_type = (u8)type;
		fl.fl_start = start;
		fl.fl_end = end;
		return fl;
	}
	// A request of owner tgid that does not wait.
	int lock(int tgid, int type, loff_t start, loff_t end, int flags = 0)
	{
		as(tgid);
		struct file_lock fl = request(type, start, end, flags);
		// The request lives on the stack, so whatever stays on the inode's list has to be a record
		// from the cache. That is why locks_live counts held locks and not requests.
		return posix_lock_file(&file, &fl, nullptr);
	}
	// A request that may wait; a queued one stays queued until the end.
	int lock_waiting(int tgid, int type, loff_t start, loff_t end, struct file_lock **out = nullptr)
	{
		as(tgid);
		// Allocated and not on the stack, because a deferred request stays linked to its blocker
		// after this function returns.
		struct file_lock *fl = locks_alloc_lock();
		*fl = request(type, start, end, FL_SLEEP);
		// The assignment also copied list heads and a wait queue that refer to the temporary
		// request. They are set up again so that they point at this record.
		INIT_LIST_HEAD(&fl->fl_link);
		INIT_LIST_HEAD(&fl->fl_block);
		init_waitqueue_head(&fl->fl_wait);
		int err = posix_lock_file(&file, fl, nullptr);
		// Only a deferred request is kept, and from here on waiting owns it. On success or an
		// error it is freed at once, and the caller's pointer, if one was asked for, becomes null.
		if (err == LOCK_DEFERRED)
			waiting.push_back(fl);
		else
			locks_free_lock(fl);
		if (out)
			*out = err == LOCK_DEFERRED ? fl : nullptr;
		return err;
	}
	std::vector<lock_row> list()
	{
		std::vector<lock_row> rows;
		for (struct file_lock *fl = inode.i_flock; fl; fl = fl->fl_next) {
			// Stays null for a lock whose fl_owner is not the descriptor table of a known owner.
			const owner *who = nullptr;
			for (auto &o : owners)
				if (fl->fl_owner == &o->files)
					who = o.get();
			rows.emplace_back(who, fl->fl_type, fl->fl_start, fl->fl_end);
		}
		return rows;
	}
	// Looks the owner up through as(), so it also makes that owner current. Code that relies on
	// current after using it must call as() again.
	const owner *who(int tgid) { return as(tgid); }
};

// Both ends of a range belong to it: against a lock on 0 to 99, a request for byte 99 alone
// conflicts and one starting at 100 does not. An owner's own locks never refuse it; they are
// extended or change type instead.
TEST_F(file_locks, conflicts_need_a_write_lock_of_another_owner_over_the_range)
{
	struct row {
		const char *what;
		int held_by, held_type;
		loff_t held_start, held_end;
		int req_by, req_type;
		loff_t req_start, req_end;
		int want;
	} rows[] = {
		{"write against another's read", 1, F_RDLCK, 0, 99, 2, F_WRLCK, 50, 60, -EAGAIN},
		{"read against another's write", 1, F_WRLCK, 0, 99, 2, F_RDLCK, 99, 99, -EAGAIN},
		{"read beside read", 1, F_RDLCK, 0, 99, 2, F_RDLCK, 0, 99, 0},
		{"write after the range", 1, F_WRLCK, 0, 99, 2, F_WRLCK, 100, 199, 0},
		{"write before the range", 1, F_WRLCK, 10, 99, 2, F_WRLCK, 0, 9, 0},
		{"own write over own write", 1, F_WRLCK, 0, 99, 1, F_WRLCK, 50, 150, 0},
		{"own read over own write", 1, F_WRLCK, 0, 99, 1, F_RDLCK, 0, 99, 0},
	};
	for (const row &r : rows) {
		ASSERT_EQ(lock(r.held_by, r.held_type, r.held_start, r.held_end), 0) << r.what;
		EXPECT_EQ(lock(r.req_by, r.req_type, r.req_start, r.req_end), r.want) << r.what;
		if (r.want) {
			EXPECT_EQ(list(), (std::vector<lock_row>{{who(r.held_by), r.held_type, r.held_start, r.held_end}}))
				<< r.what;
		}
		for (int tgid : {r.held_by, r.req_by}) {
			as(tgid);
			locks_remove_posix(&file, current->files);
		}
		EXPECT_EQ(inode.i_flock, nullptr) << r.what;
	}
}

// 0 to 99 and 100 to 199 touch without overlapping and still become one record. Unlocking 50 to 59
// leaves 0 to 49 and 60 to 199, and a lock on 45 to 65 reaches into both. One live record at the
// end shows that the surplus ones were freed.
TEST_F(file_locks, adjacent_ranges_merge_and_an_unlock_in_the_middle_splits)
{
	ASSERT_EQ(lock(1, F_WRLCK, 0, 99), 0);
	ASSERT_EQ(lock(1, F_WRLCK, 100, 199), 0);
	EXPECT_EQ(list(), (std::vector<lock_row>{{who(1), F_WRLCK, 0, 199}}));
	ASSERT_EQ(lock(1, F_UNLCK, 50, 59), 0);
	EXPECT_EQ(list(), (std::vector<lock_row>{{who(1), F_WRLCK, 0, 49}, {who(1), F_WRLCK, 60, 199}}));
	// A lock bridging the gap joins all three into one record.
	ASSERT_EQ(lock(1, F_WRLCK, 45, 65), 0);
	EXPECT_EQ(list(), (std::vector<lock_row>{{who(1), F_WRLCK, 0, 199}}));
	EXPECT_EQ(locks_live, 1);
}

TEST_F(file_locks, a_type_change_in_the_middle_gives_three_locks_and_wakes_the_waiters)
{
	ASSERT_EQ(lock(1, F_WRLCK, 0, 199), 0);
	struct file_lock *waiter;
	ASSERT_EQ(lock_waiting(2, F_RDLCK, 150, 150, &waiter), LOCK_DEFERRED);
	// While a request is queued, its fl_next names the lock that blocks it and is not a link in
	// the inode's list.
	ASSERT_EQ(waiter->fl_next, inode.i_flock);
	EXPECT_FALSE(list_empty(&locks_blocked_list));

	// The waiter wants byte 150, which is still write-locked afterwards as part of 60 to 199. It
	// is released all the same: a change to the blocking lock wakes its waiters, and being woken
	// means trying again, not holding the lock.
	ASSERT_EQ(lock(1, F_RDLCK, 50, 59), 0);
	EXPECT_EQ(list(), (std::vector<lock_row>{{who(1), F_WRLCK, 0, 49},
						 {who(1), F_RDLCK, 50, 59},
						 {who(1), F_WRLCK, 60, 199}}));
	EXPECT_EQ(waiter->fl_next, nullptr);
	EXPECT_TRUE(list_empty(&waiter->fl_block));
	EXPECT_TRUE(list_empty(&locks_blocked_list));
}

TEST_F(file_locks, an_unlock_of_nothing_answers_enoent_only_when_asked_to)
{
	EXPECT_EQ(lock(1, F_UNLCK, 0, 9, FL_EXISTS), -ENOENT);
	EXPECT_EQ(lock(1, F_UNLCK, 0, 9), 0);
	ASSERT_EQ(lock(1, F_WRLCK, 20, 29), 0);
	// Covers just the range that owner 1 unlocks next. Another owner's lock does not count as
	// something to unlock, so the answer is still -ENOENT.
	ASSERT_EQ(lock(2, F_WRLCK, 0, 9), 0);
	EXPECT_EQ(lock(1, F_UNLCK, 0, 9, FL_EXISTS), -ENOENT);
	// An overlap is enough: 25 to 40 meets the lock on 20 to 29, which is cut back to 20 to 24.
	EXPECT_EQ(lock(1, F_UNLCK, 25, 40, FL_EXISTS), 0);
	EXPECT_EQ(list(), (std::vector<lock_row>{{who(1), F_WRLCK, 20, 24}, {who(2), F_WRLCK, 0, 9}}));
}

// Records that may be needed are allocated before the list is touched, so a failure can be
// reported with nothing half done. In the split rows the first allocation succeeds and the second
// fails; the live count of 2 shows that the first was given back.
TEST_F(file_locks, a_missing_spare_gives_enolck_and_changes_nothing)
{
	ASSERT_EQ(lock(1, F_WRLCK, 0, 199), 0);
	ASSERT_EQ(lock(1, F_RDLCK, 300, 309), 0);
	const std::vector<lock_row> before = list();
	struct row {
		const char *what;
		int type;
		loff_t start, end;
		int fail_first, fail_last; // allocations of the call that fail
	} rows[] = {
		{"a split without its second record", F_UNLCK, 50, 59, 1, 1},
		{"a split retype without its second record", F_RDLCK, 50, 59, 1, 1},
		{"a new lock without its record", F_WRLCK, 400, 409, 0, 0},
		{"a new lock next to a retype", F_WRLCK, 305, 320, 0, 1},
	};
	for (const row &r : rows) {
		// The numbering starts again for each row, because fail_first and fail_last count from the
		// row's own request.
		alloc_seq = 0;
		fail_from = r.fail_first;
		fail_to = r.fail_last;
		EXPECT_EQ(lock(1, r.type, r.start, r.end), -ENOLCK) << r.what;
		EXPECT_EQ(list(), before) << r.what;
		EXPECT_EQ(locks_live, 2) << r.what;
	}
	// Merges need no record: they go through with none to be had.
	alloc_seq = 0;
	fail_from = 0;
	fail_to = 1;
	EXPECT_EQ(lock(1, F_WRLCK, 150, 250), 0);
	EXPECT_EQ(list(), (std::vector<lock_row>{{who(1), F_WRLCK, 0, 250}, {who(1), F_RDLCK, 300, 309}}));
	fail_from = fail_to = -1;
}

// Owner 1 holds 0 to 9 and waits for 10 to 19, which owner 2 holds. When owner 2 then asks to wait
// for 0 to 9, each would wait for the other, so the request is refused instead of queued.
TEST_F(file_locks, a_two_owner_cycle_is_a_deadlock)
{
	ASSERT_EQ(lock(1, F_WRLCK, 0, 9), 0);
	ASSERT_EQ(lock(2, F_WRLCK, 10, 19), 0);
	ASSERT_EQ(lock_waiting(1, F_WRLCK, 10, 19), LOCK_DEFERRED);
	EXPECT_EQ(lock_waiting(2, F_WRLCK, 0, 9), -EDEADLK);
	// Without waiting there is no cycle to find: a plain conflict.
	EXPECT_EQ(lock(2, F_WRLCK, 0, 9), -EAGAIN);
}

// The search for a cycle has a limit. With 11 others the chain runs from owner 100 through 101 to
// 111 and back to 100, and is reported. With 12 there is a real cycle as well, but the search
// gives up before it closes and the request is queued like any other.
TEST_F(file_locks, detection_follows_a_waiting_chain_of_eleven_other_owners_and_no_more)
{
	for (int others : {11, 12}) {
		SCOPED_TRACE(others);
		// Owner i holds [10i, 10i + 9] and waits for owner i + 1's range;
		// the last waits for owner 0's.
		for (int i = 0; i <= others; i++)
			ASSERT_EQ(lock(100 + i, F_WRLCK, 10 * i, 10 * i + 9), 0);
		for (int i = 1; i <= others; i++) {
			int next = i == others ? 0 : i + 1;
			ASSERT_EQ(lock_waiting(100 + i, F_WRLCK, 10 * next, 10 * next + 9), LOCK_DEFERRED);
		}
		EXPECT_EQ(lock_waiting(100, F_WRLCK, 10, 19), others == 11 ? -EDEADLK : LOCK_DEFERRED);
		// Called by hand so that the second chain starts on an empty inode. It has freed the
		// queued requests, so waiting must be cleared before it runs again at the end of the case,
		// or they would be freed twice.
		TearDown();
		owners.clear();
		waiting.clear();
	}
}

// The base is 0, the position 1000 or the size 5000. Length 10 at 100 gives 100 to 109, length -10
// gives the ten bytes before it, 90 to 99, and length 0 runs to the largest offset. A start or
// range reaching below 0 is -EINVAL, an end past the largest offset is -EOVERFLOW, and a start
// that is itself past it is -EINVAL.
TEST_F(file_locks, user_records_convert_to_inclusive_ranges)
{
	as(1);
	file.f_pos = 1000;
	inode.i_size = 5000;
	struct row {
		const char *what;
		short type, whence;
		loff_t start, len;
		int want;
		loff_t fl_start, fl_end;
	} rows[] = {
		{"a length", F_WRLCK, 0, 100, 10, 0, 100, 109},
		{"a negative length ends before the start", F_WRLCK, 0, 100, -10, 0, 90, 99},
		{"no length runs to the end", F_RDLCK, 0, 7, 0, 0, 7, LOCK_OFFSET_MAX},
		{"from the position", F_RDLCK, 1, -1000, 1, 0, 0, 0},
		{"from the end", F_UNLCK, 2, 1, 1, 0, 5001, 5001},
		{"a start before 0", F_WRLCK, 0, -1, 10, -EINVAL, 0, 0},
		{"a negative length reaching before 0", F_WRLCK, 0, 5, -6, -EINVAL, 0, 0},
		{"an unknown base", F_WRLCK, 3, 0, 10, -EINVAL, 0, 0},
		{"an unknown type", 3, 0, 0, 10, -EINVAL, 0, 0},
		{"a negative type", -1, 0, 0, 10, -EINVAL, 0, 0},
		{"an end past the largest offset", F_WRLCK, 0, LOCK_OFFSET_MAX - 5, 100, -EOVERFLOW, 0, 0},
		{"the last byte", F_WRLCK, 0, LOCK_OFFSET_MAX, 1, 0, LOCK_OFFSET_MAX, LOCK_OFFSET_MAX},
		{"a start that wraps", F_WRLCK, 1, LOCK_OFFSET_MAX, 1, -EINVAL, 0, 0},
	};
	for (const row &r : rows) {
		struct flock l = {};
		l.l_type = r.type;
		l.l_whence = r.whence;
		l.l_start = r.start;
		l.l_len = r.len;
		struct file_lock fl;
		locks_init_lock(&fl);
		EXPECT_EQ(flock_record_to_lock(&file, &fl, &l), r.want) << r.what;
		// After a refusal the contents of the lock are not defined by these cases, so only the
		// error is checked.
		if (r.want)
			continue;
		EXPECT_EQ(fl.fl_start, r.fl_start) << r.what;
		EXPECT_EQ(fl.fl_end, r.fl_end) << r.what;
		EXPECT_EQ(fl.fl_type, r.type) << r.what;
		EXPECT_EQ(fl.fl_flags, FL_POSIX) << r.what;
		EXPECT_EQ(fl.fl_owner, current->files) << r.what;
		EXPECT_EQ(fl.fl_pid, 1) << r.what;
	}
}

TEST_F(file_locks, a_query_describes_the_blocking_lock_or_keeps_the_record)
{
	ASSERT_EQ(lock(1234, F_WRLCK, 100, LOCK_OFFSET_MAX), 0);
	as(1235);
	// The query overlaps the other owner's lock, so the whole record is replaced by that lock: its
	// start 100, not the 150 asked about, and length 0 because it runs to the largest offset.
	struct flock l = {F_RDLCK, 0, 150, 10, 77};
	ASSERT_EQ(lock_query(&file, &l), 0);
	EXPECT_EQ(l.l_type, F_WRLCK);
	EXPECT_EQ(l.l_whence, 0);
	EXPECT_EQ(l.l_start, 100);
	EXPECT_EQ(l.l_len, 0);
	EXPECT_EQ(l.l_pid, 1234);

	// From position 1000 this is bytes 0 to 99, which end just before the lock at 100. With
	// nothing in the way only the type changes, to F_UNLCK; base, relative start, length and pid
	// stay as they were passed in.
	struct flock free_range = {F_WRLCK, 1, -1000, 100, 77};
	file.f_pos = 1000;
	ASSERT_EQ(lock_query(&file, &free_range), 0);
	EXPECT_EQ(free_range.l_type, F_UNLCK);
	EXPECT_EQ(free_range.l_whence, 1);
	EXPECT_EQ(free_range.l_start, -1000);
	EXPECT_EQ(free_range.l_len, 100);
	EXPECT_EQ(free_range.l_pid, 77);

	struct flock unlock = {F_UNLCK, 0, 0, 100, 0};
	EXPECT_EQ(lock_query(&file, &unlock), -EINVAL);
	EXPECT_EQ(lock_query(&file, reinterpret_cast<struct flock *>(bad_page)), -EFAULT);
}

TEST_F(file_locks, flock_locks_belong_to_the_open_file)
{
	auto flock_req = [&](struct file *f, int type, int flags = 0) {
		struct file_lock fl;
		locks_init_lock(&fl);
		fl.fl_file = f;
		fl.fl_pid = current->tgid;
		fl.fl_flags = (u8)(FL_FLOCK | flags);
		fl.fl_type = (u8)type;
		fl.fl_end = LOCK_OFFSET_MAX;
		return flock_lock_file_wait(f, &fl);
	};
	as(1);
	ASSERT_EQ(flock_req(&file, F_WRLCK), 0);
	EXPECT_EQ(flock_req(&file, F_WRLCK), 0);
	EXPECT_EQ(locks_live, 1);
	EXPECT_EQ(flock_req(&other_file, F_RDLCK), -EAGAIN);
	// A share mode is granted beside the other file's write lock, although the read lock just
	// before it was refused.
	EXPECT_EQ(flock_req(&other_file, LOCK_MAND | LOCK_READ), 0);
	EXPECT_EQ(flock_req(&other_file, F_UNLCK, FL_EXISTS), 0);
	EXPECT_EQ(flock_req(&other_file, F_UNLCK, FL_EXISTS), -ENOENT);
	// flock locks come before POSIX ones on the list.
	ASSERT_EQ(lock(1, F_RDLCK, 0, 9), 0);
	ASSERT_EQ(flock_req(&other_file, F_UNLCK), 0);
	// Turns this file's write lock into a read lock. Without that, the read lock for the other
	// file on the next line would be refused.
	ASSERT_EQ(flock_req(&file, F_RDLCK), 0);
	ASSERT_EQ(flock_req(&other_file, F_RDLCK), 0);
	ASSERT_NE(inode.i_flock, nullptr);
	EXPECT_TRUE(inode.i_flock->fl_flags & FL_FLOCK);
	EXPECT_TRUE(inode.i_flock->fl_next->fl_flags & FL_FLOCK);
	EXPECT_TRUE(inode.i_flock->fl_next->fl_next->fl_flags & FL_POSIX);
	locks_remove_posix(&file, current->files);
	locks_release_file(&file);
	EXPECT_EQ(list().size(), 1u);
	locks_release_file(&other_file);
	EXPECT_EQ(inode.i_flock, nullptr);
}

// The range checked is start to start + len - 1. From 30, length 10 ends at 39 and misses the
// write lock at 40, while length 11 includes that byte. The checks take no owner, so owner 1's
// locks count although owner 1 is current.
TEST_F(file_locks, may_read_and_may_write_count_no_lock_on_the_byte_after_the_range)
{
	ASSERT_EQ(lock(1, F_RDLCK, 10, 19), 0);
	ASSERT_EQ(lock(1, F_WRLCK, 40, 49), 0);
	struct file_lock share;
	locks_init_lock(&share);
	share.fl_file = &other_file;
	share.fl_flags = FL_FLOCK;
	share.fl_type = LOCK_MAND | LOCK_READ;
	share.fl_end = LOCK_OFFSET_MAX;
	struct row {
		const char *what;
		bool with_share;
		loff_t start;
		unsigned long len;
		int may_read, may_write;
	} rows[] = {
		{"over a read lock", false, 0, 20, 1, 0},
		{"over a write lock", false, 45, 1, 0, 0},
		{"between them", false, 25, 5, 1, 1},
		{"ending just before a lock", false, 30, 10, 1, 1},
		{"ending on a lock's first byte", false, 30, 11, 0, 0},
		{"with a read-only share mode", true, 25, 5, 1, 0},
	};
	for (const row &r : rows) {
		// The share mode covers the whole file and is released only after the loop, so the row
		// that uses it has to be the last.
		if (r.with_share) {
			ASSERT_EQ(flock_lock_file_wait(&other_file, &share), 0) << r.what;
		}
		EXPECT_EQ(lock_may_read(&inode, r.start, r.len), r.may_read) << r.what;
		EXPECT_EQ(lock_may_write(&inode, r.start, r.len), r.may_write) << r.what;
	}
	locks_release_file(&other_file);
}

TEST_F(file_locks, proc_lines_show_a_lock_and_its_waiter_under_one_number)
{
	ASSERT_EQ(lock(1234, F_WRLCK, 0, LOCK_OFFSET_MAX), 0);
	ASSERT_EQ(lock_waiting(1235, F_WRLCK, 0, LOCK_OFFSET_MAX), LOCK_DEFERRED);

	host_seq_file m;
	s64 pos = 0;
	void *v = locks_seq_operations.start(&m, &pos);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(locks_seq_operations.show(&m, v), 0);
	// The waiter is not an entry of the walk. show() prints it below the lock it waits for, so
	// after one lock the walk is over.
	EXPECT_EQ(locks_seq_operations.next(&m, v, &pos), nullptr);
	locks_seq_operations.stop(&m, nullptr);
	EXPECT_EQ(m.out, "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF\n"
					     "1: -> POSIX  ADVISORY  WRITE 1235 08:01:5678 0 EOF\n");
}

TEST_F(file_locks, proc_lines_number_the_locks_and_show_ranges_and_kinds)
{
	ASSERT_EQ(lock(7, F_RDLCK, 10, 19), 0);
	// Set after the first lock was taken, yet both lines read MANDATORY: the kind is worked out
	// from the superblock flag and the file mode when the line is printed, not stored with the
	// lock.
	sb.s_flags = MS_MANDLOCK;
	inode.i_mode = S_IFREG | S_ISGID | 0644;
	ASSERT_EQ(lock(8, F_WRLCK, 20, 29), 0);

	host_seq_file m;
	s64 pos = 0;
	for (void *v = locks_seq_operations.start(&m, &pos); v; v = locks_seq_operations.next(&m, v, &pos))
		EXPECT_EQ(locks_seq_operations.show(&m, v), 0);
	locks_seq_operations.stop(&m, nullptr);
	// Newest first.
	EXPECT_EQ(m.out, "1: POSIX  MANDATORY WRITE 8 08:01:5678 20 29\n"
					     "2: POSIX  MANDATORY READ  7 08:01:5678 10 19\n");
}

} // namespace
