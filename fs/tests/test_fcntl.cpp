// Descriptor controls on the host: what an owner's signals carry and whom
// they reach, the fasync list results a driver relies on, the flags F_SETFL
// may change, FIOASYNC with a fasync method that reports success as 1, and
// the generic ioctl commands.
#include <gtest/gtest.h>
#include <quarn/fcntl.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <cstdlib>
#include "host_shims.h"

// The notification records come from here, so that one allocation can fail.
static bool fail_next_alloc;
// Records handed out and not yet freed. The cases compare it with the length of the list, so a
// spare that fasync_helper() neither links in nor frees shows up as one too many.
static long entries_live;
// The failure is one-shot: the flag is cleared before null is returned, so the next call succeeds,
// and a failed call leaves entries_live alone. The cache argument is ignored, and the record comes
// back zeroed.
extern "C" void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
	if (fail_next_alloc) {
		fail_next_alloc = false;
		return nullptr;
	}
	entries_live++;
	return calloc(1, sizeof(struct fasync_struct));
}
extern "C" void kmem_cache_free(struct kmem_cache *c, void *p)
{
	// Freeing null is allowed and must not be counted, or entries_live would drop below the number
	// of records in use.
	if (p)
		entries_live--;
	free(p);
}

// What the owner code reaches of processes and signals: only the cases'
// own pids exist (none by number), and sent signals are recorded; one
// signal number can be made to fail as a full real-time queue does.
irq_rwlock_t tasklist_lock = __IRQ_RW_LOCK_UNLOCKED(tasklist_lock);
// One call of group_send_sig_info(). The defaulted comparison lets a case match the whole vector
// at once, so an extra signal, a missing one or a wrong order fails it just as a wrong field does.
struct sent {
	struct task_struct *task;
	int sig;
	bool priv; // SEND_SIG_PRIV: no record of its own
	int code;
	long band;
	int fd;
	bool operator==(const sent &) const = default;
};
static std::vector<sent> signals_sent;
static int failing_signal;
extern "C" struct pid *find_vpid(int nr) { return nullptr; }
extern "C" int pid_vnr(struct pid *pid) { return 0; }
extern "C" void put_pid(struct pid *pid) {}
// The call is recorded before its result is chosen, so a refused signal still appears in
// signals_sent: with failing_signal 40, the 40 is listed first and the fallback SIGIO after it.
// SEND_SIG_PRIV has to be recognised before info is read, because there is no record behind it;
// its code, band and descriptor are stored as 0.
extern "C" int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	if (info == SEND_SIG_PRIV)
		signals_sent.push_back({p, sig, true, 0, 0, 0});
	else
		signals_sent.push_back({p, sig, false, info->si_code, info->si_band, info->si_fd});
	return sig == failing_signal ? -EAGAIN : 0;
}
extern "C" int security_file_set_fowner(struct file *file) { return 0; }
extern "C" int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig) { return 0; }

// The cases call the commands on a file directly: no descriptor table,
// locks, leases or block maps behind them, and every privilege granted.
extern "C" struct file *fget(unsigned int fd) { return nullptr; }
extern "C" struct file *fget_fast(unsigned int fd, int *fput_needed) { return nullptr; }
extern "C" int alloc_fd(unsigned int start, unsigned int flags) { return -EMFILE; }
extern "C" void fd_install(unsigned int fd, struct file *file) {}
extern "C" void set_close_on_exec(unsigned int fd, int on) {}
extern "C" int task_rlimit(struct task_struct *p, unsigned int resource, unsigned long *cur, unsigned long *max)
{
	*cur = *max = 1024;
	return 0;
}
extern "C" int fcntl_getlk(struct file *file, struct flock *lock) { return -EINVAL; }
extern "C" int fcntl_setlk(unsigned int fd, struct file *file, unsigned int cmd, struct flock *lock) { return -EINVAL; }
extern "C" int lease_set(unsigned int fd, struct file *file, long arg) { return -EINVAL; }
extern "C" int lease_query(struct file *file) { return 2; }
extern "C" int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg) { return -EINVAL; }
// Shared by all cases in this file. A case that sets it to false must set it back to true before
// it ends, or later cases would run without privilege.
static bool privileged = true;
extern "C" int capable(int cap) { return privileged; }
// Goes up and down with lock_kernel() and unlock_kernel(). The cases expect 0 after a call has
// returned, so an error path that leaves without unlocking is caught there.
static int kernel_lock_depth;
extern "C" void lock_kernel(void) { kernel_lock_depth++; }
extern "C" void unlock_kernel(void) { kernel_lock_depth--; }
extern "C" int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }
extern "C" int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }
// The added 1000 makes the mapping visible: FIBMAP on block 5 must answer 1005, which neither an
// untouched argument nor a plain 0 could give.
extern "C" unsigned long bmap(struct inode *inode, unsigned long block) { return block + 1000; }
extern "C" loff_t inode_get_bytes(struct inode *inode) { return inode->i_blocks * 512; }

namespace {

// Cases build the list through fasync_helper() and may leave entries on it. TearDown() frees what
// is left and then expects no live record, so a record that was dropped from the list without
// being freed fails the case that lost it.
struct fasync_fixture : ::testing::Test {
	struct file a = {}, b = {};
	struct fasync_struct *list = nullptr;
	static void SetUpTestSuite() { (void)fasync_cache_init(); }
	void TearDown() override
	{
		while (list) {
			// The link is read before the entry is freed, since it lives inside the freed memory.
			struct fasync_struct *next = list->fa_next;
			kmem_cache_free(nullptr, list);
			list = next;
		}
		EXPECT_EQ(entries_live, 0);
	}
	// The list as (file, descriptor) pairs from the head.
	std::vector<std::pair<struct file *, int>> entries()
	{
		std::vector<std::pair<struct file *, int>> v;
		for (struct fasync_struct *fa = list; fa; fa = fa->fa_next) {
			EXPECT_EQ(fa->magic, FASYNC_MAGIC);
			v.push_back({fa->fa_file, fa->fa_fd});
		}
		return v;
	}
};

// An owner pid whose tasks of one type are given: the walk follows each
// task's pid link of that type.
struct owner_fixture : ::testing::Test {
	struct pid pid = {};
	struct task_struct tasks[2] = {};
	struct file filp = {};
	// The recorded signals and the failing number are file-wide and outlive a case, so each case
	// starts by clearing them. The file is only zeroed, so its owner lock needs its own
	// initialisation before the owner code takes it.
	void SetUp() override
	{
		signals_sent.clear();
		failing_signal = 0;
		rwlock_init(&filp.f_owner.lock);
	}
	// Links the first ntasks tasks by hand, in array order: link points first at the list head and
	// then at the next field of the node just added. There are two tasks, so ntasks may be at most
	// 2. The back links stay unset, so the nodes can be walked but not unlinked with the usual
	// list helpers.
	void own(int type, int ntasks)
	{
		struct hlist_node **link = &pid.tasks[type].first;
		for (int i = 0; i < ntasks; i++) {
			*link = &tasks[i].pids[type].node;
			link = &tasks[i].pids[type].node.next;
		}
		// Stored directly, without taking a reference. The pid is a member of the fixture and
		// put_pid() does nothing here, so dropping it is harmless.
		filp.f_owner.pid = &pid;
		filp.f_owner.pid_type = type;
	}
};

// With no chosen signal the owner gets a bare SIGIO. With one, the record carries the reason as
// its code, the band that belongs to the reason and descriptor 7. A reason one past POLL_HUP has
// no band and gives -1. If the chosen signal cannot be queued, a bare SIGIO follows, so the event
// is not lost.
TEST_F(owner_fixture, sigio_carries_the_chosen_signal_its_band_and_descriptor_or_is_plain)
{
	struct row {
		const char *what;
		int signum, reason, failing;
		std::vector<sent> want;
	} rows[] = {
		{"no chosen signal", 0, POLL_IN, 0, {{&tasks[0], SIGIO, true, 0, 0, 0}}},
		{"chosen, input", 40, POLL_IN, 0, {{&tasks[0], 40, false, POLL_IN, 0x41, 7}}},
		{"chosen, output", 40, POLL_OUT, 0, {{&tasks[0], 40, false, POLL_OUT, 0x304, 7}}},
		{"chosen, message", 40, POLL_MSG, 0, {{&tasks[0], 40, false, POLL_MSG, 0x441, 7}}},
		{"chosen, error", 40, POLL_ERR, 0, {{&tasks[0], 40, false, POLL_ERR, 0x8, 7}}},
		{"chosen, priority", 40, POLL_PRI, 0, {{&tasks[0], 40, false, POLL_PRI, 0x82, 7}}},
		{"chosen, hang-up", 40, POLL_HUP, 0, {{&tasks[0], 40, false, POLL_HUP, 0x18, 7}}},
		{"chosen, reason past the table", 40, POLL_HUP + 1, 0, {{&tasks[0], 40, false, POLL_HUP + 1, -1, 7}}},
		{"chosen, queue full: SIGIO after it", 40, POLL_IN, 40,
		 {{&tasks[0], 40, false, POLL_IN, 0x41, 7}, {&tasks[0], SIGIO, true, 0, 0, 0}}},
	};
	// The owner's uid and euid stay 0, which is enough to signal any task, so these rows depend on
	// the signal and the reason alone.
	own(FOWN_PROCESS, 1);
	for (const row &r : rows) {
		signals_sent.clear();
		failing_signal = r.failing;
		filp.f_owner.signum = r.signum;
		file_owner_send_sigio(&filp.f_owner, 7, r.reason);
		EXPECT_EQ(signals_sent, r.want) << r.what;
	}
}

// Each permitted row matches in one way only, apart from the task's own user. For owner 1000/1001,
// a saved uid of 1001 matches the effective user and a saved uid of 1000 matches the real one,
// while the task's uid 5 matches neither. In the last row 1000/1000 meets 5/6 and nothing is sent.
TEST_F(owner_fixture, an_owner_signals_tasks_whose_user_it_was_or_acted_as)
{
	struct row {
		u32 owner_uid, owner_euid, task_uid, task_suid;
		bool sent;
	} rows[] = {
		{1000, 0, 5, 5, true},	      // a privileged owner
		{1000, 1000, 1000, 5, true},  // the task's user
		{1000, 1001, 5, 1001, true},  // acting as its saved user
		{1000, 1001, 5, 1000, true},  // the owner's real user is its saved one
		{1000, 1000, 5, 6, false},
	};
	own(FOWN_PROCESS, 1);
	for (const row &r : rows) {
		signals_sent.clear();
		filp.f_owner.uid = r.owner_uid;
		filp.f_owner.euid = r.owner_euid;
		tasks[0].uid = r.task_uid;
		tasks[0].suid = r.task_suid;
		file_owner_send_sigio(&filp.f_owner, 3, POLL_IN);
		EXPECT_EQ(signals_sent.size(), r.sent ? 1u : 0u) << r.owner_uid << "/" << r.owner_euid << " to "
								  << r.task_uid << "/" << r.task_suid;
		// This has to follow the size check, because a permitted SIGURG is added to signals_sent
		// as well. The result tells whether an owner is set, so it is 1 even in the row where the
		// signal is withheld.
		EXPECT_EQ(file_owner_send_sigurg(&filp.f_owner), 1) << "an owner is set, signalled or not";
	}
}

TEST_F(owner_fixture, a_process_group_owner_signals_every_member)
{
	// Only the process-group links are filled in, so a walk along another pid type would find no
	// task and the comparison would fail.
	own(FOWN_PROCESS_GROUP, 2);
	file_owner_send_sigio(&filp.f_owner, 3, POLL_IN);
	EXPECT_EQ(signals_sent, (std::vector<sent>{{&tasks[0], SIGIO, true, 0, 0, 0}, {&tasks[1], SIGIO, true, 0, 0, 0}}));
	signals_sent.clear();
	EXPECT_EQ(file_owner_send_sigurg(&filp.f_owner), 1);
	EXPECT_EQ(signals_sent, (std::vector<sent>{{&tasks[0], SIGURG, true, 0, 0, 0}, {&tasks[1], SIGURG, true, 0, 0, 0}}));
}

TEST_F(owner_fixture, without_an_owner_nothing_is_sent)
{
	file_owner_send_sigio(&filp.f_owner, 3, POLL_IN);
	EXPECT_EQ(file_owner_send_sigurg(&filp.f_owner), 0);
	EXPECT_TRUE(signals_sent.empty());
	// a number that names nothing leaves no owner either
	own(FOWN_PROCESS, 1);
	// The owner was set on the line before, so a null pid afterwards shows that f_setown()
	// replaced it. find_vpid() knows no number here; the call still returns 0, and
	// file_owner_get() then answers 0 for no owner.
	EXPECT_EQ(f_setown(&filp, 4242, 1), 0);
	EXPECT_EQ(filp.f_owner.pid, nullptr);
	EXPECT_EQ(file_owner_get(&filp), 0);
}

TEST_F(owner_fixture, sigurg_through_a_list_needs_a_chosen_signal)
{
	own(FOWN_PROCESS, 1);
	// Built on the stack instead of through fasync_helper(), so the allocator is not involved.
	// Descriptor 9 is the entry's own and must come back in the signal's record.
	struct fasync_struct entry = {FASYNC_MAGIC, 9, nullptr, &filp};
	struct fasync_struct *list = &entry;
	kill_fasync(&list, SIGURG, POLL_PRI);
	EXPECT_TRUE(signals_sent.empty()) << "the socket sends its own SIGURG";
	filp.f_owner.signum = 40;
	kill_fasync(&list, SIGURG, POLL_PRI);
	EXPECT_EQ(signals_sent, (std::vector<sent>{{&tasks[0], 40, false, POLL_PRI, 0x82, 9}}));
}

using entry_list = std::vector<std::pair<struct file *, int>>;

// The steps build on each other: each starts from the list the one before it left, so they cannot
// be reordered. Adding a file already on the list changes its descriptor in place, 3 to 7, and
// reports 0. The last step removes b with descriptor 0 although it was added with 4, which shows
// that entries are found by file and not by descriptor.
TEST_F(fasync_fixture, helper_reports_a_change_only_for_insertion_and_removal)
{
	struct step {
		const char *what;
		struct file *f;
		int fd, on;
		int result;
		entry_list after;
	} steps[] = {
		{"removing from an empty list", &a, 3, 0, 0, {}},
		{"adding a", &a, 3, 1, 1, {{&a, 3}}},
		{"adding a again updates its descriptor", &a, 7, 1, 0, {{&a, 7}}},
		{"adding b goes to the head", &b, 4, 1, 1, {{&b, 4}, {&a, 7}}},
		{"removing a", &a, 7, 0, 1, {{&b, 4}}},
		{"removing a again", &a, 7, 0, 0, {{&b, 4}}},
		{"removing b", &b, 0, 0, 1, {}},
	};
	for (const step &s : steps) {
		EXPECT_EQ(fasync_helper(s.fd, s.f, s.on, &list), s.result) << s.what;
		EXPECT_EQ(entries(), s.after) << s.what;
		EXPECT_EQ(entries_live, (long)s.after.size()) << s.what << ": the spare entry is freed";
	}
}

TEST_F(fasync_fixture, helper_without_memory_fails_and_leaves_the_list)
{
	ASSERT_EQ(fasync_helper(3, &a, 1, &list), 1);
	fail_next_alloc = true;
	EXPECT_EQ(fasync_helper(4, &b, 1, &list), -ENOMEM);
	EXPECT_EQ(entries(), (entry_list{{&a, 3}}));
	// an update needs a spare too, and fails the same way
	fail_next_alloc = true;
	// File a is already on the list with descriptor 3. The failed update must leave that 3 in
	// place and not half apply the 9.
	EXPECT_EQ(fasync_helper(9, &a, 1, &list), -ENOMEM);
	EXPECT_EQ(entries(), (entry_list{{&a, 3}}));
}

TEST_F(fasync_fixture, a_corrupted_entry_stops_the_walk_with_its_message)
{
	ASSERT_EQ(fasync_helper(3, &a, 1, &list), 1);
	ASSERT_EQ(fasync_helper(4, &b, 1, &list), 1);
	// New entries go to the head, so this damages b, and the walk meets it before it reaches a.
	list->magic = 0;
	// The log is shared and compared as a whole, so text from earlier cases has to go first. One
	// message in it also means that the walk reported the bad entry once.
	host_log.clear();
	signals_sent.clear();
	kill_fasync(&list, SIGIO, POLL_IN);
	EXPECT_EQ(host_log, "<3>kill_fasync: bad magic number in fasync_struct!\n");
	EXPECT_TRUE(signals_sent.empty());
	EXPECT_EQ(list->fa_file, &b) << "the list stays as it is";
	list->magic = FASYNC_MAGIC;
}

// A regular file on a mapping that can do direct I/O, owned by the caller,
// whose fasync method reports a list change as 1 (as fasync_helper does).
struct fasync_calls {
	int calls, last_fd, last_on, result;
};
// There is one record for all files, and the open_file constructor resets it to no calls and a
// result of 1. A case that wants another result must set it after constructing its open_file.
fasync_calls fasync_seen;
// Leaves f_flags alone, so a change of FASYNC seen by a case was made by the code that called the
// method.
int counting_fasync(int fd, struct file *filp, int on)
{
	fasync_seen.calls++;
	fasync_seen.last_fd = fd;
	fasync_seen.last_on = on;
	return fasync_seen.result;
}
// Never meant to do I/O. It fills the direct_IO slot, since F_SETFL refuses O_DIRECT with -EINVAL
// when that slot is empty, as it is in empty_aops.
ssize_t no_direct_io(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset, unsigned long nr_segs)
{
	return -EINVAL;
}
const struct address_space_operations direct_aops = {.direct_IO = no_direct_io};
const struct address_space_operations empty_aops = {};
const struct file_operations fasync_fops = {.fasync = counting_fasync};
const struct file_operations plain_fops = {};

// The least a file needs for these commands: a dentry leading to an inode, a mapping and a method
// table. The members point at one another, so an object must stay where it was built; a copy would
// still point into the first one.
struct open_file {
	struct inode inode = {};
	struct dentry dentry = {};
	struct address_space mapping = {};
	struct file filp = {};
	open_file(unsigned int flags, const struct file_operations *fop = &fasync_fops)
	{
		inode.i_mode = S_IFREG | 0644;
		inode.i_uid = current->fsuid;
		mapping.a_ops = &direct_aops;
		dentry.d_inode = &inode;
		filp.f_path.dentry = &dentry;
		filp.f_mapping = &mapping;
		filp.f_op = fop;
		filp.f_flags = flags;
		fasync_seen = {0, -1, -1, 1};
	}
};

// Flags outside the mask are ignored without an error. In the first row the access mode stays
// O_RDWR although O_WRONLY is passed, and only O_APPEND is added. In the second, an argument of 0
// clears O_APPEND and O_NONBLOCK but keeps O_LARGEFILE. The last two rows switch FASYNC on and
// off, so only they expect a call of the method.
TEST(fcntl, setfl_changes_only_the_five_changeable_flags)
{
	struct row {
		unsigned int before;
		unsigned long arg;
		unsigned int after;
	} rows[] = {
		{O_RDWR, O_WRONLY | O_TRUNC | O_CREAT | O_APPEND, O_RDWR | O_APPEND},
		{O_RDONLY | O_APPEND | O_LARGEFILE | O_NONBLOCK, 0, O_RDONLY | O_LARGEFILE},
		{O_WRONLY | O_SYNC, ~0ul, O_WRONLY | O_SYNC | SETFL_MASK},
		{O_RDWR | SETFL_MASK, O_NONBLOCK | O_ACCMODE, O_RDWR | O_NONBLOCK},
	};
	for (const row &r : rows) {
		open_file f(r.before);
		EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_SETFL, r.arg), 0) << std::hex << r.before << " " << r.arg;
		EXPECT_EQ(f.filp.f_flags, r.after) << std::hex << r.before << " " << r.arg;
		EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_GETFL, 0), (long)r.after);
		bool fasync_changed = ((r.before ^ r.after) & FASYNC) != 0;
		EXPECT_EQ(fasync_seen.calls, fasync_changed ? 1 : 0) << "fasync runs only when FASYNC changes";
	}
}

// The arguments pair the refused flag with another that would be allowed, or a failing FASYNC with
// O_NONBLOCK. A command that applied one part before refusing the other would leave f_flags
// different from O_RDWR.
TEST(fcntl, setfl_refusals_change_nothing)
{
	struct row {
		const char *what;
		unsigned int inode_flags;
		bool direct_io;
		int fasync_result;
		unsigned long arg;
		long result;
	} rows[] = {
		{"setting O_APPEND on an append-only inode", INODE_APPEND_ONLY, true, 1, O_APPEND | FASYNC, -EPERM},
		{"O_DIRECT without direct_IO", 0, false, 1, O_DIRECT | FASYNC, -EINVAL},
		{"fasync failing", 0, true, -ENOMEM, FASYNC | O_NONBLOCK, -ENOMEM},
	};
	for (const row &r : rows) {
		open_file f(O_RDWR);
		f.inode.i_flags = r.inode_flags;
		if (!r.direct_io)
			f.mapping.a_ops = &empty_aops;
		fasync_seen.result = r.fasync_result;
		EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_SETFL, r.arg), r.result) << r.what;
		EXPECT_EQ(f.filp.f_flags, (unsigned int)O_RDWR) << r.what;
		EXPECT_EQ(kernel_lock_depth, 0) << r.what;
	}
	// O_NOATIME by someone neither owner nor privileged; once set, it
	// can stay set
	open_file n(O_RDWR);
	n.inode.i_uid = current->fsuid + 1;
	privileged = false;
	EXPECT_EQ(fcntl_dispatch(&n.filp, 3, F_SETFL, O_NOATIME), -EPERM);
	EXPECT_EQ(n.filp.f_flags, (unsigned int)O_RDWR);
	// Put in place directly, because F_SETFL has just refused it to this caller. The next call
	// passes O_NOATIME again, which is no change and needs no right, and adds O_APPEND to show
	// that the call really took effect.
	n.filp.f_flags |= O_NOATIME;
	EXPECT_EQ(fcntl_dispatch(&n.filp, 3, F_SETFL, O_NOATIME | O_APPEND), 0);
	EXPECT_EQ(n.filp.f_flags, (unsigned int)(O_RDWR | O_NOATIME | O_APPEND));
	privileged = true;
	// clearing O_APPEND there is a change too
	open_file f(O_RDWR | O_APPEND);
	f.inode.i_flags = INODE_APPEND_ONLY;
	EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_SETFL, 0), -EPERM);
	EXPECT_EQ(f.filp.f_flags, (unsigned int)(O_RDWR | O_APPEND));
}

// The bound is inclusive: 64 is stored and 65 is refused without disturbing it. 0 is valid too and
// returns the file to having no chosen signal.
TEST(fcntl, setsig_takes_signals_up_to_64)
{
	open_file f(O_RDWR);
	EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_SETSIG, 64), 0);
	EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_GETSIG, 0), 64);
	EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_SETSIG, 65), -EINVAL);
	EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_GETSIG, 0), 64);
	EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_SETSIG, 0), 0);
	EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_GETSIG, 0), 0);
}

// A positive result from the method counts as success and must not reach the caller, who gets 0.
// The method runs only if FASYNC has to change, so a file without one gets -ENOTTY when a change
// is wanted and 0 when the flag already matches. Any nonzero request means on, as the 7 shows.
TEST(fcntl, fioasync_follows_the_request_whatever_fasync_reports_short_of_an_error)
{
	struct row {
		const char *what;
		const struct file_operations *fop;
		unsigned int before;
		int fasync_result, on;
		long result;
		unsigned int after;
		int calls;
	} rows[] = {
		{"on, fasync reports 1", &fasync_fops, O_RDWR, 1, 1, 0, O_RDWR | FASYNC, 1},
		{"off, fasync reports 1", &fasync_fops, O_RDWR | FASYNC, 1, 0, 0, O_RDWR, 1},
		{"on, fasync reports 0", &fasync_fops, O_RDWR, 0, 7, 0, O_RDWR | FASYNC, 1},
		{"already on", &fasync_fops, O_RDWR | FASYNC, 1, 1, 0, O_RDWR | FASYNC, 0},
		{"fasync failing", &fasync_fops, O_RDWR, -ENOMEM, 1, -ENOMEM, O_RDWR, 1},
		{"no fasync method", &plain_fops, O_RDWR, 1, 1, -ENOTTY, O_RDWR, 0},
		{"no fasync method, no change", &plain_fops, O_RDWR | FASYNC, 1, 1, 0, O_RDWR | FASYNC, 0},
	};
	for (const row &r : rows) {
		open_file f(r.before, r.fop);
		fasync_seen.result = r.fasync_result;
		int on = r.on;
		EXPECT_EQ(vfs_ioctl_dispatch(&f.filp, 5, FIOASYNC, (unsigned long)&on), r.result) << r.what;
		EXPECT_EQ(f.filp.f_flags, r.after) << r.what;
		EXPECT_EQ(fasync_seen.calls, r.calls) << r.what;
		// In rows without a call last_fd is still -1 from the constructor, so there is no
		// descriptor to compare.
		if (r.calls) {
			EXPECT_EQ(fasync_seen.last_fd, 5) << r.what;
		}
		EXPECT_EQ(kernel_lock_depth, 0) << r.what;
	}
}

TEST(fcntl, fasync_helper_as_the_method_switches_notification_on_and_off)
{
	// Static because the local class below can only use static variables of the function around
	// it. It keeps its value after the case, and the entry points at the local file, so the entry
	// has to be removed before the case ends.
	static struct fasync_struct *list;
	struct with_helper {
		static int fasync(int fd, struct file *filp, int on) { return fasync_helper(fd, filp, on, &list); }
	};
	const struct file_operations fop = {.fasync = with_helper::fasync};
	open_file f(O_RDWR, &fop);
	EXPECT_EQ(fcntl_dispatch(&f.filp, 3, F_SETFL, FASYNC), 0);
	EXPECT_TRUE(f.filp.f_flags & FASYNC);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->fa_file, &f.filp);
	int off = 0;
	EXPECT_EQ(vfs_ioctl_dispatch(&f.filp, 3, FIOASYNC, (unsigned long)&off), 0);
	EXPECT_FALSE(f.filp.f_flags & FASYNC);
	EXPECT_EQ(list, nullptr);
	EXPECT_EQ(entries_live, 0);
}

TEST(ioctl, the_files_own_methods_answer_what_the_generic_code_does_not)
{
	struct methods {
		static long unlocked(struct file *filp, unsigned int cmd, unsigned long arg)
		{
			// 42 must reach the caller unchanged. -ENOIOCTLCMD is for the kernel's own use and has
			// to be turned into -EINVAL on the way out.
			return cmd == 0x1234 ? 42 : -ENOIOCTLCMD;
		}
	};
	const struct file_operations with_unlocked = {.unlocked_ioctl = methods::unlocked};
	open_file f(O_RDWR, &with_unlocked);
	f.inode.i_mode = S_IFCHR;
	EXPECT_EQ(vfs_ioctl_dispatch(&f.filp, 3, 0x1234, 0), 42);
	EXPECT_EQ(vfs_ioctl_dispatch(&f.filp, 3, 0x4321, 0), -EINVAL) << "not the driver's: invalid";
	open_file g(O_RDWR, &plain_fops);
	g.inode.i_mode = S_IFCHR;
	EXPECT_EQ(vfs_ioctl_dispatch(&g.filp, 3, 0x4321, 0), -ENOTTY) << "no method at all";
}

// The answer is size minus position as a signed int, and it is not cut off at 0: a position of 130
// in a file of 100 bytes gives -30. The starting value 12345 makes sure that the 0 at the end of
// the file was really written.
TEST(ioctl, fionread_counts_from_the_position_to_the_end)
{
	struct row {
		loff_t size, pos;
		int left;
	} rows[] = {{100, 0, 100}, {100, 40, 60}, {100, 100, 0}, {100, 130, -30}};
	for (const row &r : rows) {
		open_file f(O_RDONLY, &plain_fops);
		f.inode.i_size = r.size;
		f.filp.f_pos = r.pos;
		int left = 12345;
		EXPECT_EQ(vfs_ioctl_dispatch(&f.filp, 3, FIONREAD, (unsigned long)&left), 0);
		EXPECT_EQ(left, r.left) << r.size << " " << r.pos;
	}
}

unsigned long fake_bmap(struct address_space *mapping, unsigned long block) { return 0; }
const struct address_space_operations bmap_aops = {.bmap = fake_bmap};

// The argument goes in as 5 and is also where answers are written, so a refused command must leave
// the 5 there. Sizes come from three blocks of 512 bytes, 1536 in all, and directories answer like
// regular files. A device gets neither command from the generic code and, having no ioctl method,
// ends in -ENOTTY.
TEST(ioctl, regular_file_commands)
{
	struct super_block sb = {};
	sb.s_blocksize = 4096;
	struct row {
		const char *what;
		unsigned int mode, cmd;
		bool has_bmap, privileged;
		long result;
		long long out; // what the argument holds afterwards
	} rows[] = {
		{"block size", S_IFREG, FIGETBSZ, false, true, 0, 4096},
		{"FIBMAP maps through the inode", S_IFREG, FIBMAP, true, true, 0, 1005},
		{"FIBMAP without a bmap slot", S_IFREG, FIBMAP, false, true, -EINVAL, 5},
		{"FIBMAP unprivileged", S_IFREG, FIBMAP, true, false, -EPERM, 5},
		{"size in bytes", S_IFREG, FIOQSIZE, false, true, 0, 3 * 512},
		{"size of a directory", S_IFDIR, FIOQSIZE, false, true, 0, 3 * 512},
		{"size of a device", S_IFCHR, FIOQSIZE, false, true, -ENOTTY, 5},
		{"block size of a device: its own ioctl", S_IFCHR, FIGETBSZ, false, true, -ENOTTY, 5},
	};
	for (const row &r : rows) {
		open_file f(O_RDONLY, &plain_fops);
		f.inode.i_mode = r.mode;
		f.inode.i_sb = &sb;
		f.inode.i_blocks = 3;
		f.mapping.a_ops = r.has_bmap ? &bmap_aops : &empty_aops;
		f.mapping.host = &f.inode;
		privileged = r.privileged;
		long long arg = 5;
		EXPECT_EQ(vfs_ioctl_dispatch(&f.filp, 3, r.cmd, (unsigned long)&arg), r.result) << r.what;
		// the int commands write the low half only
		long long got = r.cmd == FIOQSIZE ? arg : (long long)(int)arg;
		EXPECT_EQ(got, r.out) << r.what;
	}
	privileged = true;
}

TEST(ioctl, fionbio_sets_and_clears_o_nonblock)
{
	open_file f(O_RDWR, &plain_fops);
	// Any nonzero value switches the flag on, not just 1.
	int on = 3, off = 0;
	EXPECT_EQ(vfs_ioctl_dispatch(&f.filp, 3, FIONBIO, (unsigned long)&on), 0);
	EXPECT_EQ(f.filp.f_flags, (unsigned int)(O_RDWR | O_NONBLOCK));
	EXPECT_EQ(vfs_ioctl_dispatch(&f.filp, 3, FIONBIO, (unsigned long)&off), 0);
	EXPECT_EQ(f.filp.f_flags, (unsigned int)O_RDWR);
}

} // namespace
