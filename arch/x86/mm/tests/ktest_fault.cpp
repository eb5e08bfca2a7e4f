// The page-fault handler's body fed fabricated frames: user faults with no
// region are recorded, logged (naming the file the instruction lies in) and
// signalled, prefetches pass silently; and the oops
// of a stray kernel access.
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/errno.h>
#include <quarn/hardirq.h>
#include <quarn/vmalloc.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/mount.h>
#include <quarn/rwsem.h>
#include <asm/fault.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include "../../../../mm/tests/mm_harness.h"

// A user-mode frame in 64-bit code with interrupts off.
static struct entry_regs user_frame(unsigned long ip, unsigned long sp)
{
	struct entry_regs regs = {};
	regs.ip = ip;
	regs.sp = sp;
	regs.cs = 0x33;
	regs.ss = 0x2b;
	return regs;
}

// The first pending signal of this process, taken off its queue.
// In a process of its own: a kernel thread with no space, so every user
// fault is unmapped, and the forced signal stays queued for the check.
static int unmapped_user_access_process(void *arg)
{
	auto *t = (struct ktest *)arg;
	static const struct {
		unsigned long addr;
		long error_code;
		const char *at, *error;
	} cases[] = {
		{0x1000, PF_USER, "segfault at 1000 ip ", " error 4"},
		{0x2000, PF_USER | PF_WRITE, "segfault at 2000 ip ", " error 6"},
	};
	for (const auto &c : cases) {
		struct entry_regs regs = user_frame(0x400000, 0x7fff00000000);
		ktest_capture_start();
		page_fault_at(&regs, c.error_code & ~PF_USER, c.addr);
		const char *log = ktest_capture_stop();
		char want[64];
		snprintf(want, sizeof(want), "%s[%d]: ", current->comm, current->pid);
		KEXPECT_STR_CONTAINS(t, log, want);
		KEXPECT_STR_CONTAINS(t, log, c.at);
		KEXPECT_STR_CONTAINS(t, log, c.error);
		KEXPECT_EQ(t, current->thread.fault_address, c.addr);
		KEXPECT_EQ(t, current->thread.trap_number, 14);
		KEXPECT_EQ(t, current->thread.error_code, c.error_code);
		KEXPECT_EQ(t, regs.ip, 0x400000);
		struct siginfo info = {};
		KEXPECT_EQ(t, mm_harness_take_signal(&info), SIGSEGV);
		KEXPECT_EQ(t, info.si_signo, SIGSEGV);
		KEXPECT_EQ(t, info.si_code, 0x30001);
		KEXPECT_EQ(t, (unsigned long)info.si_addr, c.addr);
	}
	return 0;
}

static void unmapped_user_access_records_fault_and_logs(struct ktest *t)
{
	KTEST_RUN_PROCESS(t, unmapped_user_access_process, t, 0);
}

// The segfault line is for signals taking their default action, and only
// while exception-trace is on; the signal is queued either way.
static int quiet_segfault_process(void *arg)
{
	auto *t = (struct ktest *)arg;
	static const struct {
		const char *name;
		int trace;
		bool caught;
	} cases[] = {
		{"exception-trace off", 0, false},
		{"a handler catches it", 1, true},
	};
	struct k_sigaction *action = &current->sighand->action[SIGSEGV - 1];
	for (const auto &c : cases) {
		struct entry_regs regs = user_frame(0x400000, 0x7fff00000000);
		exception_trace = c.trace;
		action->sa.sa_handler = c.caught ? (__sighandler_t)0x400800 : SIG_DFL;
		ktest_capture_start();
		page_fault_at(&regs, 0, 0x1000);
		const char *log = ktest_capture_stop();
		exception_trace = 1;
		action->sa.sa_handler = SIG_DFL;
		struct siginfo info = {};
		int sig = mm_harness_take_signal(&info);
		if (strstr(log, "segfault") || sig != SIGSEGV || current->thread.fault_address != 0x1000)
			ktest_fail(t, __FILE__, __LINE__, "%s: signal %d; log: %s", c.name, sig, log);
	}
	return 0;
}

static void quiet_segfault_logs_nothing(struct ktest *t)
{
	KTEST_RUN_PROCESS(t, quiet_segfault_process, t, 0);
}

// A segfault whose instruction lies in a file mapping names the file after
// its last slash, or "?" when its path cannot be built.
static char *unnamed_dname(struct dentry *, char *, int) { return (char *)ERR_PTR(-ENAMETOOLONG); }
static const struct dentry_operations unnamed_ops = {.d_dname = unnamed_dname};

static void fault_in_file_mapping(struct ktest *t, struct mm_struct *, void *arg)
{
	auto *file = (struct file *)arg;
	unsigned long at;
	{
		write_guard g(current->mm->mmap_sem);
		at = do_mmap_pgoff(file, 0, 2 * PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_PRIVATE, 0);
	}
	KEXPECT(t, !IS_ERR_VALUE(at));
	if (IS_ERR_VALUE(at))
		return;
	struct dentry *d = file->f_path.dentry;
	const struct dentry_operations *ops = d->d_op;
	static const struct {
		const struct dentry_operations *ops;
		const char *name;
	} cases[] = {{nullptr, "code.bin"}, {&unnamed_ops, "?"}};
	for (const auto &c : cases) {
		d->d_op = c.ops ? c.ops : ops;
		struct entry_regs regs = user_frame(at + 0x10, 0x7fff00000000);
		ktest_capture_start();
		page_fault_at(&regs, 0, 0x1000);
		const char *log = ktest_capture_stop();
		d->d_op = ops;
		char want[64];
		snprintf(want, sizeof(want), " in %s[%lx+%lx]\n", c.name, at, 2 * PAGE_SIZE);
		KEXPECT_STR_CONTAINS(t, log, want);
		struct siginfo info = {};
		KEXPECT_EQ(t, mm_harness_take_signal(&info), SIGSEGV);
	}
}

static int file_mapping_segfault_process(void *arg)
{
	auto *t = (struct ktest *)arg;
	struct vfsmount *mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
	KEXPECT(t, !IS_ERR(mnt));
	if (IS_ERR(mnt))
		return 0;
	struct dentry *d = test_ramfs_file(t, mnt->mnt_root, "code.bin");
	struct file *file = d ? alloc_file(mnt, dget(d), FILE_MODE_READ, d->d_inode->i_fop) : nullptr;
	KEXPECT(t, !d || file);
	if (file) {
		mm_harness_in_place(t, fault_in_file_mapping, file);
		fput(file);
	}
	if (d)
		dput(d);
	mntput(mnt);
	return 0;
}

static void segfault_names_the_mapped_file(struct ktest *t)
{
	KTEST_RUN_PROCESS(t, file_mapping_segfault_process, t, 0);
}

// Instruction bytes, read through the kernel's fault-safe byte reads.
static u8 code[][4] = {
	{0x0f, 0x18, 0x00, 0x00}, // prefetchnta
	{0x3e, 0x0f, 0x0d, 0x00}, // ds: prefetchw
	{0x48, 0x0f, 0x18, 0x00}, // a REX prefix, allowed in kernel mode
	{0x0f, 0x0b, 0x00, 0x00}, // ud2
	{0x8b, 0x00, 0x00, 0x00}, // mov
};

static void prefetch_recognised_by_its_bytes(struct ktest *t)
{
	static const struct {
		int row;
		long error_code;
		bool prefetch;
	} cases[] = {
		{0, 0, true}, {1, 0, true}, {2, 0, true}, {3, 0, false}, {4, 0, false},
		{0, PF_INSTR, false}, // an instruction fetch is never a prefetch
	};
	for (const auto &c : cases) {
		struct entry_regs regs = {};
		regs.ip = (unsigned long)code[c.row];
		regs.cs = 0x10;
		if (fault_was_prefetch(&regs, 0x1000, c.error_code) != c.prefetch)
			ktest_fail(t, __FILE__, __LINE__, "row %d error %ld: wanted %d", c.row, c.error_code,
				   c.prefetch);
	}
}

static void kernel_prefetch_of_user_address_returns_silently(struct ktest *t)
{
	struct entry_regs regs = {};
	regs.ip = (unsigned long)code[0];
	regs.cs = 0x10;
	ktest_capture_start();
	page_fault_at(&regs, 0, 0x1000);
	const char *log = ktest_capture_stop();
	KEXPECT(t, !strstr(log, "BUG"));
	KEXPECT_EQ(t, regs.ip, (unsigned long)code[0]);
}

static void stale_tlb_entry_needs_the_rights(struct ktest *t)
{
	static const struct {
		long error_code;
		u64 entry;
		bool stale;
	} cases[] = {
		{PF_WRITE, 0x63, true},	      {PF_WRITE, 0x61, false},
		{PF_INSTR, 0x63, true},	      {PF_INSTR, 0x8000000000000063ul, false},
		{0, 0x8000000000000061ul, true},
	};
	for (const auto &c : cases)
		if (stale_tlb_entry_check(c.error_code, c.entry) != c.stale)
			ktest_fail(t, __FILE__, __LINE__, "error %ld entry %llx", c.error_code,
				   (unsigned long long)c.entry);
}

// A write that runs into an unmapped page stops there with -EFAULT, the
// bytes before it written, instead of an oops; the preemption count it
// raises around the copy comes back.
static void probe_kernel_write_stops_at_an_unmapped_page(struct ktest *t)
{
	char *area = (char *)vmalloc(PAGE_SIZE); // a guard page follows
	KEXPECT(t, area);
	if (!area)
		return;
	memset(area, 0, PAGE_SIZE);
	char src[16];
	memset(src, 'x', sizeof(src));
	unsigned int count = preempt_count();
	KEXPECT_EQ(t, probe_kernel_write(area + 100, src, sizeof(src)), 0);
	KEXPECT(t, !memcmp(area + 100, src, sizeof(src)));
	KEXPECT_EQ(t, probe_kernel_write(area + PAGE_SIZE - 8, src, sizeof(src)), -EFAULT);
	KEXPECT(t, !memcmp(area + PAGE_SIZE - 8, src, 8));
	// a kernel hole no directory maps, and a user address with no space
	KEXPECT_EQ(t, probe_kernel_write((void *)0xffff800000001000ul, src, 1), -EFAULT);
	KEXPECT_EQ(t, probe_kernel_write((void *)0x1000ul, src, 1), -EFAULT);
	KEXPECT_EQ(t, preempt_count(), count);
	vfree(area);
}

KTEST_SUITE(fault, "fault", KTEST_LATE,
	    {"unmapped_user_access_records_fault_and_logs", unmapped_user_access_records_fault_and_logs},
	    {"quiet_segfault_logs_nothing", quiet_segfault_logs_nothing},
	    {"segfault_names_the_mapped_file", segfault_names_the_mapped_file},
	    {"prefetch_recognised_by_its_bytes", prefetch_recognised_by_its_bytes},
	    {"kernel_prefetch_of_user_address_returns_silently", kernel_prefetch_of_user_address_returns_silently},
	    {"stale_tlb_entry_needs_the_rights", stale_tlb_entry_needs_the_rights},
	    {"probe_kernel_write_stops_at_an_unmapped_page", probe_kernel_write_stops_at_an_unmapped_page});

static void read_at(unsigned long addr) { (void)*(volatile int *)addr; }

static void null_deref_oopses(struct ktest *t) { read_at(0x10); }
static void low_page_read_oopses(struct ktest *t) { read_at(0x1000); }

KTEST_SUITE_EXPLICIT(null_deref, "null_deref", KTEST_LATE, {"null_deref_oopses", null_deref_oopses});
KTEST_SUITE_EXPLICIT(paging_request, "paging_request", KTEST_LATE, {"low_page_read_oopses", low_page_read_oopses});
