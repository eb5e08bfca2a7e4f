// The kernel's sysctl rows in the running kernel, directly and through
// /proc/sys on a case's own /proc: refused writes leave the values, rows
// found by number through the call, the tree's permission rules, and an
// unregistration that waits for the last user of its header.
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/syscalls.h>
#include "ktest_proc_env.h"

namespace {

// Tests sysctl rows by calling their handlers directly, by number through the system call, and as
// files under /proc/sys. The direct route walks the registered headers and returns a row together
// with a use on its header; the caller must end that use with sysctl_head_finish after its last
// access to the row. The refusal cases read a value, try a bad write and read again to see that
// nothing changed. Two further cases register tables of their own and check what unregistering
// does to an open file and to a use still held.
struct found_row {
	struct ctl_table_header *head; // holds a use while the row is used
	struct ctl_table *row;
};

struct ctl_table *find_name(struct ctl_table *t, const char *name, size_t len)
{
	// The table ends at an entry with neither number nor name; one that has a number but no name
	// is passed over. The length is compared first, so "pid" does not match "pid_max".
	for (; t && (t->ctl_name || t->procname); t++)
		if (t->procname && strlen(t->procname) == len && !memcmp(t->procname, name, len))
			return t;
	return nullptr;
}

// The row at a path such as "vm/swappiness", looked for in every header.
struct found_row find_row(const char *path)
{
	// The loop hands the previous header back at each step and ends no use itself. The return from
	// inside leaves with the use on h still held, which is what found_row passes to the caller.
	for (struct ctl_table_header *h = sysctl_head_next(nullptr); h; h = sysctl_head_next(h)) {
		struct ctl_table *t = h->ctl_table;
		const char *p = path;
		struct ctl_table *row = nullptr;
		while (t) {
			// For "vm/swappiness" the first round looks up the 2 characters "vm" and steps into
			// its child table; the second finds no slash and takes the rest as the row's name.
			const char *slash = strchr(p, '/');
			size_t len = slash ? (size_t)(slash - p) : strlen(p);
			row = find_name(t, p, len);
			if (!row || !slash)
				break;
			t = row->child;
			p = slash + 1;
			// Cleared so that a directory without a child table ends the loop with no row instead
			// of passing for one.
			row = nullptr;
		}
		// A directory is not a result. Several headers may carry the same directory, as "kernel"
		// with late_row below, so a miss here goes on to the next header.
		if (row && !row->child)
			return {h, row};
	}
	return {nullptr, nullptr};
}

// len is the room or text length going in and the bytes produced by a read coming out. The row
// must have been found, as f.row is used unchecked.
int run_handler(struct found_row f, int write, char *buf, size_t *len)
{
	long long pos = 0;
	return f.row->proc_handler(f.row, write, nullptr, buf, len, &pos);
}

struct refused_case {
	const char *path;
	const char *text;
};

// A text may have at most 7 characters, because the case copies it into an 8-byte buffer with its
// terminator.
const refused_case refused_cases[] = {
	{"vm/swappiness", "200"},
	{"kernel/pid_max", "300"},
	{"kernel/panic", "abc"},
	{"vm/min_free_kbytes", "-1"},
	{"kernel/sched_rt_period_us", "0"},
};

void refused_writes_leave_the_values(struct ktest *t)
{
	for (const auto &c : refused_cases) {
		struct found_row f = find_row(c.path);
		if (!f.row) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no such row", c.path);
			continue;
		}
		char before[32], after[32], buf[8];
		size_t blen = sizeof(before) - 1, alen = sizeof(after) - 1;
		KEXPECT_EQ(t, run_handler(f, 0, before, &blen), 0);
		// The handler takes a writable buffer, so it gets a copy instead of the constant text.
		strlcpy(buf, c.text, sizeof(buf));
		size_t len = strlen(c.text);
		int ret = run_handler(f, 1, buf, &len);
		if (ret != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "%s \"%s\": %d", c.path, c.text, ret);
		KEXPECT_EQ(t, run_handler(f, 0, after, &alen), 0);
		if (blen != alen || memcmp(before, after, blen))
			ktest_fail(t, __FILE__, __LINE__, "%s changed", c.path);
		// The use ends after the last handler call; left open, it would block a later
		// unregistration of that header. The path without a row holds none.
		sysctl_head_finish(f.head);
	}
}

void max_lock_depth_reads_its_value(struct ktest *t)
{
	struct found_row f = find_row("kernel/max_lock_depth");
	KEXPECT(t, f.row != nullptr);
	if (!f.row)
		return;
	char buf[16] = {};
	size_t len = sizeof(buf) - 1;
	KEXPECT_EQ(t, run_handler(f, 0, buf, &len), 0);
	// The length counts "1024" and its newline but no terminator; that comes from the zeroed
	// buffer and the byte kept back from len.
	KEXPECT_EQ(t, len, 5);
	KEXPECT(t, !strcmp(buf, "1024\n"));
	sysctl_head_finish(f.head);
}

void ostype_by_number(struct ktest *t)
{
	int name[] = {CTL_KERN, KERN_OSTYPE};
	char out[16] = {};
	size_t len = sizeof(out);
	struct __sysctl_args args = {name, 2, out, &len, nullptr, 0, {}};
	KEXPECT_EQ(t, sys_sysctl(as_user{&args}), 0);
	// By number the name comes without a newline, so 5 bytes here against 6 through /proc/sys.
	KEXPECT_EQ(t, len, 5);
	KEXPECT(t, !strcmp(out, "Quarn"));
	// Host-identity rows are read-only by number as by name.
	char fake[] = "Other";
	args = {name, 2, nullptr, nullptr, fake, sizeof(fake), {}};
	KEXPECT_EQ(t, sys_sysctl(as_user{&args}), -EPERM);
	// The value goes in as a binary int here, and 200 must be refused just as its text is.
	int swappiness[] = {CTL_VM, VM_SWAPPINESS}, v = 200;
	args = {swappiness, 2, nullptr, nullptr, &v, sizeof(v), {}};
	KEXPECT_EQ(t, sys_sysctl(as_user{&args}), -EINVAL);
}

struct proc_sys_case {
	const char *path;
	const char *text;
};

const proc_sys_case proc_sys_refused[] = {
	{"/proc/sys/vm/swappiness", "200"},
	{"/proc/sys/kernel/pid_max", "300"},
	{"/proc/sys/kernel/panic", "abc"},
	{"/proc/sys/vm/min_free_kbytes", "-1"},
	{"/proc/sys/kernel/sched_rt_period_us", "0"},
};

void proc_sys_files_refuse_and_keep(struct ktest *t)
{
	proc_mounted_tree e(t, "proc_sys_cases");
	if (!e.ok)
		return;
	for (const auto &c : proc_sys_refused) {
		char before[32], after[32];
		long blen = proc_read_whole(c.path, before, sizeof(before), sizeof(before));
		long ret = proc_write_text(c.path, c.text, strlen(c.text));
		long alen = proc_read_whole(c.path, after, sizeof(after), sizeof(after));
		if (ret != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "%s \"%s\": %ld", c.path, c.text, ret);
		// The check for blen <= 0 comes first, so a failed read never reaches memcmp as a huge
		// size.
		if (blen <= 0 || blen != alen || memcmp(before, after, (size_t)blen))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld bytes before, %ld after", c.path, blen, alen);
	}
	char buf[16] = {};
	KEXPECT_EQ(t, proc_read_whole("/proc/sys/kernel/max_lock_depth", buf, sizeof(buf) - 1, 64), 5);
	KEXPECT(t, !strcmp(buf, "1024\n"));
	char ostype[16] = {};
	KEXPECT_EQ(t, proc_read_whole("/proc/sys/kernel/ostype", ostype, sizeof(ostype) - 1, 64), 6);
	KEXPECT(t, !strcmp(ostype, "Quarn\n"));
	// The mode shown is always the row's; the tree itself takes no writes.
	KEXPECT_EQ(t, sys_chmod(as_user{"/proc/sys/vm/swappiness"}, 0666), -EPERM);
	// Mode 2 asks for writing and is denied on the tree; mode 1 asks for searching a directory and
	// is granted.
	KEXPECT_EQ(t, sys_access(as_user{"/proc/sys"}, 2), -EACCES);
	KEXPECT_EQ(t, sys_access(as_user{"/proc/sys/vm"}, 1), 0);
	KEXPECT_EQ(t, PTR_ERR(filp_open("/proc/sys/vm/no_such_row", O_RDONLY, 0)), -ENOENT);
}

// A table registered after the tree is mounted shows at once, and goes
// with its unregistration.
void proc_sys_follows_registration(struct ktest *t)
{
	proc_mounted_tree e(t, "proc_sys_cases");
	if (!e.ok)
		return;
	static int late = 41;
	// The rows and the value are static because the registered table goes on pointing at them; the
	// empty entry ends it.
	static struct ctl_table rows[] = {
		{0, "late_row", &late, 4, 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
		{},
	};
	static const struct ctl_path path[] = {{"kernel", CTL_KERN}, {}};
	struct ctl_table_header *h = register_sysctl_paths(path, rows);
	KEXPECT(t, h != nullptr);
	if (!h)
		return;
	KEXPECT_EQ(t, proc_write_text("/proc/sys/kernel/late_row", "42", 2), 2);
	KEXPECT_EQ(t, late, 42);
	// A descriptor kept open fails once its table is gone.
	struct file *f = filp_open("/proc/sys/kernel/late_row", O_RDONLY, 0);
	KEXPECT(t, !IS_ERR(f));
	// The open file must not count as a use: this call would then wait for a close that the same
	// thread makes only later.
	unregister_sysctl_table(h);
	if (!IS_ERR(f)) {
		char buf[8];
		loff_t pos = 0;
		KEXPECT_EQ(t, vfs_read(f, buf, sizeof(buf), &pos), -ENOENT);
		(void)filp_close(f, current->files);
	}
	KEXPECT_EQ(t, PTR_ERR(filp_open("/proc/sys/kernel/late_row", O_RDONLY, 0)), -ENOENT);
	char pid_max[16];
	// The late table shared the "kernel" directory, whose other rows must survive its removal.
	KEXPECT(t, proc_read_whole("/proc/sys/kernel/pid_max", pid_max, sizeof(pid_max), 16) > 0);
}

int fixture_value;
struct ctl_table fixture_rows[] = {
	{0, "held", &fixture_value, 4, 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};

// This lives on the stack of the case, so the thread must be finished with it before the case
// returns.
struct unregisterer {
	struct ctl_table_header *head;
	struct completion done;
};

int unregister_thread(void *data)
{
	auto *u = static_cast<struct unregisterer *>(data);
	unregister_sysctl_table(u->head);
	complete(&u->done);
	// The thread stays alive until it is stopped, so that kthread_stop still has a task to work
	// on.
	ktest_wait_until_stopped();
	return 0;
}

void unregistering_waits_for_a_held_use(struct ktest *t)
{
	static const struct ctl_path path[] = {{"ktest_proc_sys", 0}, {}};
	struct unregisterer u;
	u.head = register_sysctl_paths(path, fixture_rows);
	KEXPECT(t, u.head != nullptr);
	if (!u.head)
		return;
	init_completion(&u.done);
	// Taken before the thread starts; otherwise the unregistration could finish with nothing to
	// wait for.
	struct ctl_table_header *held = sysctl_head_grab(u.head);
	KEXPECT(t, !IS_ERR(held));
	struct task_struct *k = kthread_run(unregister_thread, &u, "sysctl_unreg");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k)) {
		sysctl_head_finish(held);
		return;
	}
	// The pause gives the thread time to enter the unregistration. It must then still be waiting,
	// and new uses of the header must already be refused.
	msleep(50);
	KEXPECT(t, !completion_done(&u.done));
	KEXPECT(t, IS_ERR(sysctl_head_grab(u.head)));
	// Ending the last use lets the thread go on, so this has to come before the wait for it.
	sysctl_head_finish(held);
	wait_for_completion(&u.done);
	KEXPECT(t, find_row("ktest_proc_sys/held").row == nullptr);
	kthread_stop(k);
}

} // namespace

KTEST_SUITE(proc_sys, "proc_sys", KTEST_LATE, {"refused_writes_leave_the_values", refused_writes_leave_the_values},
	    {"max_lock_depth_reads_its_value", max_lock_depth_reads_its_value},
	    {"ostype_by_number", ostype_by_number},
	    {"unregistering_waits_for_a_held_use", unregistering_waits_for_a_held_use},
	    {"proc_sys_files_refuse_and_keep", proc_sys_files_refuse_and_keep},
	    {"proc_sys_follows_registration", proc_sys_follows_registration});
