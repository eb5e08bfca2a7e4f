// Descriptor tables and open-file records in the start-up thread: a table
// of its own for each case, filled with files that carry no path (the
// case holds one reference of each, so no close runs the full release).
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/capability.h>
#include <quarn/cpumask.h>
#include <quarn/percpu_counter.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "ktest_empty_files.h"

namespace {

// The case that opens the most files uses the indexes 0 to 11.
constexpr int nr_test_files = 12;

// An empty table to copy from.
struct files_struct empty_files;

void init_empty_files() { ktest_init_empty_files(&empty_files); }

// The current task gets a table of its own, a soft descriptor limit, and
// files to put in it; all of it is undone at the end of the case.
struct fixture {
	struct ktest *t;
	struct files_struct *saved_files;
	u64 saved_nofile;
	struct file *files[nr_test_files] = {};
	bool ok = false;

	fixture(struct ktest *t, u64 nofile = 1024) : t(t)
	{
		init_empty_files();
		int err;
		struct files_struct *mine = files_struct_dup(&empty_files, &err);
		KEXPECT(t, mine);
		if (!mine)
			return;
		saved_files = current->files;
		current->files = mine;
		saved_nofile = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
		// The limit sits in the signal structure that all threads of the process share, so the
		// destructor has to put the old value back.
		current->signal->rlim[RLIMIT_NOFILE].rlim_cur = nofile;
		for (struct file *&f : files) {
			// Each record starts with one reference, which this array owns. If one cannot be had,
			// ok stays false and the destructor frees those already made.
			f = get_empty_filp();
			KEXPECT(t, f);
			if (!f)
				return;
		}
		ok = true;
	}
	~fixture()
	{
		if (current->files != saved_files) {
			// The table goes first, since its slots hold references. Once they are dropped, each
			// file should be down to the fixture's single one, and the check below reports any
			// that a call leaked or dropped too often.
			put_files_struct(current->files);
			current->files = saved_files;
		}
		current->signal->rlim[RLIMIT_NOFILE].rlim_cur = saved_nofile;
		for (struct file *f : files) {
			if (!f)
				continue;
			if (file_count(f) != 1)
				ktest_fail(t, __FILE__, __LINE__, "a file kept %ld references", file_count(f));
			file_put_unopened(f);
		}
	}
	// Reserves and installs; the slot holds a reference of its own.
	int open(int i)
	{
		// The argument is an index into files, while the result is whatever descriptor was free;
		// the two need not agree.
		int fd = get_unused_fd();
		if (fd >= 0) {
			get_file(files[i]);
			fd_install(fd, files[i]);
		}
		return fd;
	}
	// What close does to the table.
	void close(int fd)
	{
		struct files_struct *fs = current->files;
		struct file *f;
		{
			spin_guard g(fs->file_lock);
			struct fdtable *fdt = files_fdtable(fs);
			f = fdt->fd[fd];
			rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
		}
		// The slot is emptied before the number is freed, so nobody can be given a descriptor that
		// still shows the old file. The spinlock is released by then, and the fput comes last.
		put_unused_fd(fd);
		if (f)
			fput(f);
	}
	struct fdtable *fdt() { return files_fdtable(current->files); }
	// A number past the end of the table reads as an empty slot, so cases need not know whether
	// the table has grown.
	struct file *slot(int fd) { return fd < (int)fdt()->max_fds ? fdt()->fd[fd] : nullptr; }
};

void the_lowest_free_descriptor_comes_first(struct ktest *t)
{
	fixture x(t);
	if (!x.ok)
		return;
	for (int i = 0; i < 10; i++)
		KEXPECT(t, x.open(i) == i);
	x.close(3);
	// With 0-9 in use and 3 closed, the only gap is 3, so file 10 lands there. The next open finds
	// no gap and gets 10.
	KEXPECT(t, x.open(10) == 3);
	KEXPECT(t, x.slot(3) == x.files[10]);
	KEXPECT(t, x.open(11) == 10);
}

void the_soft_limit_refuses_its_own_number(struct ktest *t)
{
	const int n = 20;
	fixture x(t, n);
	if (!x.ok)
		return;
	KEXPECT(t, alloc_fd(n - 1, 0) == n - 1);
	// The limit is one past the highest number allowed: with 20, descriptor 19 is granted and 20
	// refused. The refusal must not have enlarged the table either.
	KEXPECT(t, alloc_fd(n, 0) == -EMFILE);
	KEXPECT(t, x.fdt()->max_fds == NR_OPEN_DEFAULT);
	put_unused_fd(n - 1);
	// The limit is read at each call, so lowering it to 0 refuses even a table full of free slots.
	current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 0;
	KEXPECT(t, get_unused_fd() == -EMFILE);
}

void a_table_grows_and_fork_copies_it_without_reservations(struct ktest *t)
{
	fixture x(t);
	if (!x.ok)
		return;
	KEXPECT(t, x.open(0) == 0);
	// Descriptor 100 lies beyond the initial table, which therefore grows to 128 slots. File 0
	// must still be in its slot afterwards.
	KEXPECT(t, alloc_fd(100, O_CLOEXEC) == 100);
	get_file(x.files[1]);
	fd_install(100, x.files[1]);
	KEXPECT(t, x.fdt()->max_fds == 128);
	KEXPECT(t, x.slot(0) == x.files[0]);
	int reserved = alloc_fd(0, 0); // an open in progress in another thread
	KEXPECT(t, reserved == 1);
	// The count goes by whole words of the bitmap, so the highest open descriptor, 100, rounds up
	// to 128.
	KEXPECT(t, count_open_fds(x.fdt()) == 128);

	int err = 0;
	struct files_struct *child = files_struct_dup(current->files, &err);
	KEXPECT(t, child);
	if (!child)
		return;
	struct fdtable *cfdt = files_fdtable(child);
	KEXPECT(t, cfdt->max_fds == 128);
	KEXPECT(t, cfdt->fd[100] == x.files[1] && test_bit(100, cfdt->close_on_exec));
	KEXPECT(t, cfdt->fd[0] == x.files[0] && !test_bit(0, cfdt->close_on_exec));
	// The reservation has no file behind it and belongs to an open the child does not take part
	// in, so its bit must be clear in the copy.
	KEXPECT(t, !test_bit(reserved, cfdt->open_fds));
	int stray = 0;
	for (unsigned int fd = 0; fd < cfdt->max_fds; fd++)
		if (fd != 0 && fd != 100 && cfdt->fd[fd])
			stray++;
	KEXPECT(t, stray == 0);
	// One reference is the fixture's, one the parent's slot and one the child's; putting the
	// child's table takes it back to 2.
	KEXPECT(t, file_count(x.files[1]) == 3);
	put_files_struct(child);
	KEXPECT(t, file_count(x.files[1]) == 2);
	put_unused_fd(reserved);
}

void dup2_onto_itself_only_checks(struct ktest *t)
{
	fixture x(t);
	if (!x.ok)
		return;
	for (int i = 0; i < 6; i++)
		KEXPECT(t, x.open(i) == i);
	// The flag is set so that the call onto itself can be seen to leave it alone; a real
	// duplication with dup2 would clear it.
	set_close_on_exec(5, 1);
	KEXPECT(t, sys_dup2(5, 5) == 5);
	KEXPECT(t, test_bit(5, x.fdt()->close_on_exec));
	KEXPECT(t, file_count(x.files[5]) == 2);
	x.close(5);
	KEXPECT(t, sys_dup2(5, 5) == -EBADF);
	// Never opened, but within the table; the next number lies far outside it. Both have to be
	// refused although old and new are equal.
	KEXPECT(t, sys_dup2(9, 9) == -EBADF);
	KEXPECT(t, sys_dup2(100000, 100000) == -EBADF);
}

void dup3_refuses_what_dup2_would_not_do(struct ktest *t)
{
	const int limit = 32;
	fixture x(t, limit);
	if (!x.ok)
		return;
	for (int i = 0; i < 5; i++)
		KEXPECT(t, x.open(i) == i);
	int reserved = alloc_fd(10, 0);
	KEXPECT(t, reserved == 10);
	struct row {
		const char *what;
		unsigned int oldfd, newfd;
		int flags;
		long result;
	} rows[] = {
		{"onto itself", 4, 4, 0, -EINVAL},
		{"onto itself, close-on-exec", 4, 4, O_CLOEXEC, -EINVAL},
		{"a flag other than close-on-exec", 4, 7, 1, -EINVAL},
		{"from a closed descriptor", 8, 7, 0, -EBADF},
		{"onto a reserved descriptor", 4, 10, 0, -EBUSY},
		{"at the limit", 4, limit, 0, -EBADF},
		{"far past the limit", 4, 5000, 0, -EBADF},
	};
	// Each row must fail without side effects. The checks after the loop confirm it: descriptor 10
	// is still only reserved, and file 4 has just the fixture's reference and its slot's.
	for (const row &r : rows) {
		long got = sys_dup3(r.oldfd, r.newfd, r.flags);
		if (got != r.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", r.what, got);
	}
	KEXPECT(t, x.slot(10) == nullptr && test_bit(10, x.fdt()->open_fds));
	KEXPECT(t, file_count(x.files[4]) == 2);

	// Onto an open descriptor: that file is closed, the new one shares.
	KEXPECT(t, sys_dup3(4, 2, O_CLOEXEC) == 2);
	KEXPECT(t, x.slot(2) == x.files[4] && test_bit(2, x.fdt()->close_on_exec));
	// File 2 has lost its slot and keeps only the fixture's reference. File 4 now has the
	// fixture's, slot 4 and slot 2.
	KEXPECT(t, file_count(x.files[2]) == 1 && file_count(x.files[4]) == 3);
	KEXPECT(t, sys_dup(4) == 5);
	KEXPECT(t, !test_bit(5, x.fdt()->close_on_exec));
	KEXPECT(t, sys_dup(40) == -EBADF);
	put_unused_fd(reserved);
}

// The message goes with the cheap reading of the count, which moves in
// batches: each round of files moves it at least once, however the
// processors share the allocations.
struct file_batch {
	int n;
	struct file **f;
	explicit file_batch(int n) : n(n)
	{
		f = static_cast<struct file **>(kcalloc(n, sizeof(struct file *), GFP_KERNEL));
		for (int i = 0; f && i < n; i++)
			f[i] = get_empty_filp();
	}
	~file_batch()
	{
		for (int i = 0; f && i < n; i++)
			if (f[i])
				file_put_unopened(f[i]);
		kfree(f);
	}
	bool ok() const
	{
		for (int i = 0; f && i < n; i++)
			if (!f[i])
				return false;
		// A failed array allocation skips the loop and gives false here through the null pointer.
		return f;
	}
};

void file_max_is_reported_once_per_new_high_mark(struct ktest *t)
{
	// With a batch of 32 and 4 processors this makes 130 files, so at least one processor
	// allocates more than 32 and passes its batch on to the shared count.
	const int round = PERCPU_COUNTER_BATCH * num_online_cpus() + 2;
	int saved_max = files_stat.max_files;
	kernel_cap_t saved_caps = current->cap_effective;
	file_batch first_round(round);
	KEXPECT(t, first_round.ok());

	files_stat.max_files = 1;
	// Dropped only after the first round is allocated, because holders of CAP_SYS_ADMIN are exempt
	// from the limit.
	cap_lower(&current->cap_effective, CAP_SYS_ADMIN);
	ktest_capture_start();
	struct file *refused1 = get_empty_filp();
	struct file *refused2 = get_empty_filp();
	const char *log = ktest_capture_stop();
	KEXPECT(t, !refused1 && !refused2);
	const char *line = strstr(log, "VFS: file-max limit 1 reached");
	// The search resumes one character after the first match, so it finds only a second message.
	// The second refusal meets no higher count and must stay silent.
	KEXPECT(t, line && !strstr(line + 1, "VFS: file-max limit"));

	// The administrator is never refused, and raises the count.
	current->cap_effective = saved_caps;
	{
		// Allocated with the capability back, this round lifts the count above the mark already
		// reported, so the next refusal is logged again.
		file_batch second_round(round);
		KEXPECT(t, second_round.ok());
		cap_lower(&current->cap_effective, CAP_SYS_ADMIN);
		ktest_capture_start();
		struct file *refused3 = get_empty_filp();
		log = ktest_capture_stop();
		KEXPECT(t, !refused3);
		KEXPECT_STR_CONTAINS(t, log, "VFS: file-max limit 1 reached");
		current->cap_effective = saved_caps;
	}
	files_stat.max_files = saved_max;
}

} // namespace

KTEST_SUITE(files, "files", KTEST_LATE,
	    {"the_lowest_free_descriptor_comes_first", the_lowest_free_descriptor_comes_first},
	    {"the_soft_limit_refuses_its_own_number", the_soft_limit_refuses_its_own_number},
	    {"a_table_grows_and_fork_copies_it_without_reservations",
	     a_table_grows_and_fork_copies_it_without_reservations},
	    {"dup2_onto_itself_only_checks", dup2_onto_itself_only_checks},
	    {"dup3_refuses_what_dup2_would_not_do", dup3_refuses_what_dup2_would_not_do},
	    {"file_max_is_reported_once_per_new_high_mark", file_max_is_reported_once_per_new_high_mark}, );
