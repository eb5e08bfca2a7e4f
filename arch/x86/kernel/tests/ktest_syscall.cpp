// The system-call entry, signal frames, segments and ports from a real
// user-mode program: a kernel-side process takes an address space of its
// own, copies the code of ktest_syscall_user.S into it and enters one case
// through start_thread and the return road. The case leaves its results in
// its data page, which the suite reads once the process is gone.
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/ldt.h>
#include <asm/ptrace.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/sigframe.h>
#include <asm/syscalls.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

EXTERN_C_BEGIN
extern const char user_blob_start[], user_blob_end[];
extern const char ucase_sysenter[], ucase_sysenter_back[];
extern const char ucase_entry[], ucase_compat[], ucase_int80[], ucase_nt[], ucase_settls[], ucase_siginfo[],
	ucase_xmm[], ucase_norestorer[], ucase_kernel_cs[], ucase_flags[], ucase_bad_frame[], ucase_altstack[],
	ucase_bases[], ucase_ldt[], ucase_ports[], ucase_bench[], ucase_int3[], ucase_restart[], ucase_queue[], ucase_divide_handled[], ucase_divide[], ucase_forks[], ucase_no_stack[];
__noreturn void ktest_enter_user(struct entry_regs *regs);
void start_thread(struct entry_regs *regs, unsigned long new_ip, unsigned long new_sp);
void mmgrab(struct mm_struct *mm);
// The memory suites' harness (mm/tests/mm_harness.cpp): the current
// kernel-side task takes a new empty address space as its own.
struct mm_struct *mm_harness_adopt(void);
void mmdrop(struct mm_struct *mm);
EXTERN_C_END

namespace {

// The blob's fixed addresses (see its head).
constexpr unsigned long code_base = 0x400000, code_size = 0x4000;
constexpr unsigned long data_base = 0x600000, data_size = 0x20000;
constexpr unsigned long stack_base = 0x700000, stack_size = 0x40000, stack_top = 0x710000;
constexpr unsigned long alt_stack = 0x720000;
constexpr unsigned long ldtbuf = data_base + 0x400, defbuf = data_base + 0x500, gs_marker = data_base + 0x800;
constexpr unsigned long samples_at = data_base + 0x1000;
constexpr int bench_max_samples = (data_size - 0x1000) / 8;
constexpr u64 marker = 0xfeedfacecafe0001ull;

static_assert(SIGFRAME_OFFSET(uc) + 0x18 == SIGFRAME_OFFSET(uc.uc_stack.ss_flags));
static_assert(SIGFRAME_OFFSET(uc.uc_mcontext) - 8 + SIGCTX_OFFSET(rip) == 0xa8);
static_assert(SIGFRAME_OFFSET(uc.uc_mcontext) - 8 + SIGCTX_OFFSET(eflags) == 0xb0);
static_assert(SIGFRAME_OFFSET(uc.uc_mcontext) - 8 + SIGCTX_OFFSET(cs) == 0xb8);
static_assert(SIGFRAME_OFFSET(uc.uc_mcontext) - 8 + SIGCTX_OFFSET(trapno) == 0xc8);
static_assert(SIGFRAME_OFFSET(uc.uc_sigmask) - 8 == 0x128);
static_assert(__builtin_offsetof(struct siginfo, si_addr) == 16);

struct user_run {
	const char *entry;
	bool trace;
	bool drop_rawio;
	u64 bench_runs; // for the blob's benchmark, in its word 31
	struct mm_struct *mm; // kept for the suite after the exit
};

long map_fixed(unsigned long addr, unsigned long len, unsigned long prot)
{
	return sys_mmap(addr, len, prot, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, ~0ul, 0);
}

// The process: its own address space, the blob and its data, then user mode.
int user_process(void *arg)
{
	auto *run = (struct user_run *)arg;
	struct task_struct *tsk = current;
	struct mm_struct *mm = mm_harness_adopt();
	if (!mm)
		return 1;
	atomic_inc(&mm->mm_users);
	run->mm = mm;

	if (map_fixed(code_base, code_size, PROT_READ | PROT_WRITE | PROT_EXEC) != (long)code_base ||
	    map_fixed(data_base, data_size, PROT_READ | PROT_WRITE) != (long)data_base ||
	    map_fixed(stack_base, stack_size, PROT_READ | PROT_WRITE) != (long)stack_base)
		return 2;
	static u8 fill[256];
	memset(fill, 0x55, 16);
	memset(fill + 16, 0xff, 200);
	if (copy_to_user((void *)code_base, user_blob_start, user_blob_end - user_blob_start) ||
	    copy_to_user((void *)ldtbuf, fill, 16) || copy_to_user((void *)defbuf, fill + 16, 200) ||
	    copy_to_user((void *)gs_marker, &marker, sizeof(marker)) ||
	    copy_to_user((void *)(data_base + 31 * 8), &run->bench_runs, sizeof(u64)))
		return 3;
	if (run->drop_rawio)
		cap_lower(&tsk->cap_effective, CAP_SYS_RAWIO);
	if (run->trace)
		set_thread_flag(TI_SYSCALL_TRACE);
	// What a 32-bit exec records from the vDSO: here the blob's own label.
	current_thread_info()->sysenter_return = (u32)(code_base + (ucase_sysenter_back - user_blob_start));
	auto *regs = (struct entry_regs *)((unsigned long)tsk->stack + THREAD_SIZE) - 1;
	start_thread(regs, code_base + (run->entry - user_blob_start), stack_top);
	ktest_enter_user(regs);
}

// The data page's words as the case left them; the address space goes.
struct user_result {
	u64 r[32];
	u8 ldtbuf[16], defbuf[200];
};

u8 *user_byte(struct mm_struct *mm, unsigned long addr)
{
	pte_t *pte = mm_find_pte(mm, addr, nullptr);
	if (!pte || !(pte_val(*pte) & _PAGE_PRESENT))
		return nullptr;
	return (u8 *)__va(pte_pfn(*pte) << PAGE_SHIFT) + (addr & ~PAGE_MASK);
}

bool read_user(struct mm_struct *mm, unsigned long addr, void *to, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++) {
		u8 *b = user_byte(mm, addr + i);
		if (!b)
			return false;
		((u8 *)to)[i] = *b;
	}
	return true;
}

// Runs one case and collects its data page; the case fails unless the
// wait status is want.
void run_case(struct ktest *t, const char *entry, int want, struct user_result *res, bool trace = false,
	      bool drop_rawio = false, u64 *samples = nullptr, int runs = 0)
{
	struct user_run run = {entry, trace, drop_rawio, (u64)runs, nullptr};
	memset(res, 0, sizeof(*res));
	// A case's own reports must pass the log's rate limit, and must not
	// use up the budget of the suites that run after this one.
	struct rate_limit_state saved_limit = printk_limit_state;
	printk_limit_state.printed = printk_limit_state.missed = 0;
	printk_limit_state.window_start = 0;
	KTEST_RUN_PROCESS(t, user_process, &run, want);
	printk_limit_state = saved_limit;
	if (!run.mm) {
		KEXPECT(t, run.mm != nullptr);
		return;
	}
	KEXPECT(t, read_user(run.mm, data_base, res->r, sizeof(res->r)));
	read_user(run.mm, ldtbuf, res->ldtbuf, sizeof(res->ldtbuf));
	read_user(run.mm, defbuf, res->defbuf, sizeof(res->defbuf));
	if (samples)
		KEXPECT(t, read_user(run.mm, samples_at, samples, runs * sizeof(u64)));
	mmput(run.mm);
}

constexpr int exited(int code) { return code << 8; }

void check_entry_results(struct ktest *t, const struct user_result &res)
{
	KEXPECT_EQ(t, res.r[0], -ENOSYS);
	KEXPECT_EQ(t, res.r[1], -ENOSYS);
	KEXPECT_EQ(t, res.r[2], -ENOSYS);
	KEXPECT(t, (long)res.r[3] > 0);
	// rbx, rbp, rdx, rsi, rdi, r8, r9, r10, r12 to r15 as loaded.
	for (int i = 0; i < 12; i++)
		KEXPECT_EQ(t, res.r[4 + i], 0x0101010101010101ull * (u64)(i + 1));
	KEXPECT_EQ(t, res.r[16], stack_top);
}

void numbers_and_registers(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_entry, exited(0), &res);
	check_entry_results(t, res);
}

void traced_run_gives_the_same(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_entry, exited(0), &res, true);
	check_entry_results(t, res);
}

// SYSCALL and SYSENTER from 32-bit code, each untraced and traced (the
// slow road, where SYSCALL's sixth argument waits in the frame's rbp
// slot): getpid, a number past the table, and a stack on no page, each
// coming back on the stack it left.
void fast_doors_run_the_32_bit_table(struct ktest *t)
{
	static const struct {
		const char *door;
		const char *entry;
		bool intel_only;
	} doors[] = {{"SYSCALL", ucase_compat, false}, {"SYSENTER", ucase_sysenter, true}};
	for (const auto &d : doors) {
		// SYSENTER from compatibility mode exists on Intel processors only.
		if (d.intel_only && boot_cpu_data.x86_vendor != X86_VENDOR_INTEL) {
			printk(KERN_INFO "ktest: no %s from 32-bit code on this processor\n", d.door);
			continue;
		}
		for (int run = 0; run < 2; run++) {
			const bool trace = run;
			struct user_result res;
			int before = t->failures;
			run_case(t, d.entry, exited(0), &res, trace);
			KEXPECT(t, (int)res.r[0] > 0);
			KEXPECT_EQ(t, (int)res.r[1], -ENOSYS);
			KEXPECT_EQ(t, (int)res.r[2], -EFAULT);
			KEXPECT_EQ(t, (u32)res.r[8], 0x6007f0u);
			KEXPECT_EQ(t, (u32)res.r[9], 0x6007f0u);
			KEXPECT_EQ(t, (u32)res.r[10], 0x10u);
			if (t->failures != before)
				printk(KERN_INFO "ktest: ... %s, %s run\n", d.door, trace ? "traced" : "untraced");
		}
	}
}

void int80_runs_the_32_bit_table(struct ktest *t)
{
	for (int run = 0; run < 2; run++) {
		const bool trace = run;
		struct user_result res;
		int before = t->failures;
		run_case(t, ucase_int80, exited(0), &res, trace);
		KEXPECT(t, (long)res.r[0] > 0);
		for (int i = 1; i <= 4; i++)
			KEXPECT_EQ(t, res.r[i], 0);
		KEXPECT_EQ(t, res.r[5], res.r[0]);
		KEXPECT_EQ(t, res.r[6], -ENOSYS);
		KEXPECT_EQ(t, res.r[7], 2);
		KEXPECT(t, !memcmp(res.defbuf, "/", 2));
		if (t->failures != before)
			printk(KERN_INFO "ktest: ... in the %s run\n", trace ? "traced" : "untraced");
	}
}

void nt_flag_across_a_handled_signal(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_nt, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], 1); // the handler ran once
	KEXPECT_EQ(t, res.r[1], 0); // kill's own result
	KEXPECT(t, res.r[2] & 0x4000);
}

void clone_settls_sets_the_child_base(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_settls, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], 0x12345000);
	KEXPECT(t, (long)res.r[1] > 0);
	KEXPECT_EQ(t, res.r[2], res.r[1]);
	KEXPECT_EQ(t, res.r[3], 0); // the parent's base is its own
}

void siginfo_handler_reads_its_frame(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_siginfo, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], SIGILL);
	KEXPECT_EQ(t, res.r[1], ILL_ILLOPN & 0xffff); // the class bits stay in the kernel
	KEXPECT_EQ(t, res.r[2], res.r[5]); // si_addr: the ud2
	KEXPECT_EQ(t, res.r[3], res.r[5]); // the saved rip
	KEXPECT_EQ(t, res.r[4], sigmask(SIGUSR2)); // the mask to restore
	KEXPECT_EQ(t, res.r[6], 1);		   // resumed after the ud2
	KEXPECT_EQ(t, res.r[7], 6);		   // trap number
	KEXPECT_EQ(t, res.r[8], SIGFRAME_OFFSET(info) - 8);
	KEXPECT_EQ(t, (res.r[9] + 8) % 16, 0);
}

void xmm0_survives_a_handler(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_xmm, exited(0), &res);
	KEXPECT_EQ(t, res.r[1], 0xdead);
	KEXPECT_EQ(t, res.r[0], 0x1122334455667788ull);
}

void sigreturn_keeps_iopl_and_if(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_flags, exited(0), &res);
	KEXPECT_EQ(t, res.r[0] & 0x3000, 0);
	KEXPECT(t, res.r[0] & 0x200);
}

// Programs the kernel must stop with SIGSEGV and survive: int 0x80 with
// no gate for it, a handler with no way back or no stack for its frame,
// a sigreturn to kernel code.
void programs_killed_by_sigsegv(struct ktest *t)
{
	const struct {
		const char *what, *entry;
	} cases[] = {
		{"handler without restorer", ucase_norestorer},
		{"handler without a stack", ucase_no_stack},
		{"sigreturn to kernel cs", ucase_kernel_cs},
	};
	for (const auto &c : cases) {
		struct user_result res;
		int before = t->failures;
		run_case(t, c.entry, SIGSEGV, &res);
		if (t->failures != before)
			printk(KERN_INFO "ktest: ... in the case of %s\n", c.what);
		if (c.entry == ucase_norestorer || c.entry == ucase_no_stack)
			KEXPECT_EQ(t, res.r[0], 0); // the handler never ran
	}
}

void bad_frame_is_reported(struct ktest *t)
{
	struct user_result res;
	ktest_capture_start();
	run_case(t, ucase_bad_frame, SIGSEGV, &res);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "bad frame in sigreturn frame:");
}

void alternate_stack_rules(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_altstack, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], -ENOMEM);
	KEXPECT_EQ(t, res.r[1], 0);
	KEXPECT(t, res.r[2] > alt_stack && res.r[2] < alt_stack + 8192);
	KEXPECT_EQ(t, res.r[3], -EPERM);
	// Judged at the interrupted stack pointer: the normal stack.
	KEXPECT_EQ(t, res.r[4], 0);
}

void segment_bases_across_switches(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_bases, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], 0);
	KEXPECT_EQ(t, res.r[1], 0x1000);
	KEXPECT_EQ(t, res.r[2], 0);
	KEXPECT_EQ(t, res.r[3], 0x100000000ull);
	KEXPECT_EQ(t, res.r[4], -EPERM);
	KEXPECT_EQ(t, res.r[5], 0);
	KEXPECT_EQ(t, res.r[6], 0x2000);
	KEXPECT_EQ(t, res.r[8], 0);
	KEXPECT_EQ(t, res.r[7], 0x200000000ull);
}

void modify_ldt_cases(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_ldt, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], 0);
	bool untouched = true;
	for (u8 b : res.ldtbuf)
		untouched &= b == 0x55;
	KEXPECT(t, untouched);
	KEXPECT_EQ(t, res.r[1], 0);
	KEXPECT_EQ(t, res.r[2], -EINVAL);
	KEXPECT_EQ(t, res.r[3], 128);
	bool zeros = true, rest = true;
	for (int i = 0; i < 200; i++)
		(i < 128 ? zeros : rest) &= res.defbuf[i] == (i < 128 ? 0 : 0xff);
	KEXPECT(t, zeros);
	KEXPECT(t, rest);
	KEXPECT_EQ(t, res.r[4], 0);
	KEXPECT_EQ(t, res.r[5], marker);
	KEXPECT_EQ(t, res.r[6], 16); // the table now has entries to read
	// The forked child's copy: 16 bytes read, GS found the marker.
	KEXPECT_EQ(t, res.r[7], exited(16 | 0x40));
	KEXPECT(t, (long)res.r[9] > 0);
}

void ports_with_the_capability(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_ports, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], -EINVAL);
	KEXPECT_EQ(t, res.r[1], -EINVAL);
	KEXPECT_EQ(t, res.r[2], -EINVAL);
	KEXPECT_EQ(t, res.r[3], 0);
	KEXPECT_EQ(t, res.r[4], 0);
	KEXPECT_EQ(t, res.r[6] & 0x3000, 0x3000);
	KEXPECT_EQ(t, res.r[5], 1);
}

void ports_without_the_capability(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_ports, SIGSEGV, &res, false, true);
	KEXPECT_EQ(t, res.r[0], -EINVAL);
	KEXPECT_EQ(t, res.r[3], -EPERM);
	KEXPECT_EQ(t, res.r[4], -EPERM);
	KEXPECT_EQ(t, res.r[5], 0);
}

void int3_delivers_sigtrap(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_int3, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], 1); // the handler ran
	KEXPECT_EQ(t, res.r[1], 1); // and the program went on after int3
}

void sleeps_interrupted_and_resumed(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_restart, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], 1);	      // the sleeper's handler ran once
	KEXPECT_EQ(t, res.r[1], -EINTR);  // a handler ran: no restart
	KEXPECT_EQ(t, res.r[2], 0);	      // stopped and continued: slept it out
	KEXPECT(t, (long)res.r[3] > 0);
	// At least the 200 ms, in cycles of a processor of 100 MHz or more.
	KEXPECT(t, res.r[4] > 20000000ull);
}

// Kernel-side: the table's growth and the slot rules, read from the records.
struct segment_state {
	int sizes[2];
	u64 cleared_old, kept_new, cleared_new;
	long tls_index_result;
	u32 tls_entry;
	long fs_result;
	u64 fs_base;
	u64 slot0;
};

int segment_state_process(void *arg)
{
	auto *st = (struct segment_state *)arg;
	struct task_struct *tsk = current;
	struct mm_struct *mm = mm_harness_adopt();
	if (!mm)
		return 1;
	// The calls below take kernel buffers.
	current_thread_info()->addr_limit = KERNEL_ADDR_LIMIT;
	struct segment_record r = {0, 0x1000, 0xfff, SEG_32BIT};
	if (sys_modify_ldt(0x11, as_user{&r}, sizeof(r)))
		return 2;
	st->sizes[0] = mm->context.ldt_size;
	r.entry_number = 600;
	if (sys_modify_ldt(0x11, as_user{&r}, sizeof(r)))
		return 3;
	st->sizes[1] = mm->context.ldt_size;
	auto *table = (u64 *)mm->context.ldt;
	// Old mode clears on base and limit 0 whatever the flags; new mode
	// only on the exact empty flag byte.
	r = {1, 0, 0, SEG_32BIT | SEG_NOT_PRESENT};
	table[1] = ~0ull;
	if (sys_modify_ldt(1, as_user{&r}, sizeof(r)))
		return 4;
	st->cleared_old = table[1];
	r.entry_number = 2;
	if (sys_modify_ldt(0x11, as_user{&r}, sizeof(r)))
		return 5;
	st->kept_new = table[2];
	r = {2, 0, 0, SEG_READ_EXEC_ONLY | SEG_NOT_PRESENT};
	if (sys_modify_ldt(0x11, as_user{&r}, sizeof(r)))
		return 6;
	st->cleared_new = table[2];
	// Slot 0 taken, slot 1 free: an allocating set picks entry 13.
	u64 saved[3];
	memcpy(saved, tsk->thread.tls_slots, sizeof(saved));
	tsk->thread.tls_slots[0] = 1;
	tsk->thread.tls_slots[1] = 0;
	struct segment_record tls = {~0u, 0x2000, 0xfffff, SEG_32BIT | SEG_LIMIT_IN_PAGES};
	st->tls_index_result = set_tls_slot(tsk, -1, as_user{&tls}, 1);
	st->tls_entry = tls.entry_number;
	memcpy(tsk->thread.tls_slots, saved, sizeof(saved));
	load_tls_slots(&tsk->thread, smp_processor_id());
	// A base below 4 GB goes through slot 0 and reads back from it.
	st->fs_result = sys_arch_prctl(0x1002, 0x1000);
	if (sys_arch_prctl(0x1003, (unsigned long)&st->fs_base))
		return 7;
	st->slot0 = tsk->thread.tls_slots[0];
	if (sys_arch_prctl(0x1002, 0))
		return 8;
	return 0;
}

void ldt_growth_and_slot_rules(struct ktest *t)
{
	struct segment_state st = {};
	KTEST_RUN_PROCESS(t, segment_state_process, &st, 0);
	KEXPECT_EQ(t, st.sizes[0], 512);
	KEXPECT_EQ(t, st.sizes[1], 1024);
	KEXPECT_EQ(t, st.cleared_old, 0);
	KEXPECT(t, st.kept_new != 0);
	KEXPECT_EQ(t, st.cleared_new, 0);
	KEXPECT_EQ(t, st.tls_index_result, 0);
	KEXPECT_EQ(t, st.tls_entry, 13);
	KEXPECT_EQ(t, st.fs_result, 0);
	KEXPECT_EQ(t, st.fs_base, 0x1000);
	KEXPECT_EQ(t, st.slot0, flat_data_descriptor(0x1000));
}

void queued_signals_arrive_once_or_in_order(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_queue, exited(0), &res);
	KEXPECT_EQ(t, res.r[7], 0); // every queueing call succeeded
	KEXPECT_EQ(t, res.r[0], 1);
	KEXPECT_EQ(t, res.r[1], 5);
	for (int i = 0; i < 5; i++)
		KEXPECT_EQ(t, res.r[2 + i], 100 + i);
}

void divide_error_to_a_handler_or_the_end(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_divide_handled, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], SIGFPE);
	KEXPECT_EQ(t, res.r[1], FPE_INTDIV & 0xffff);
	KEXPECT_EQ(t, res.r[2], res.r[5]); // at the idiv
	KEXPECT_EQ(t, res.r[6], 1);
	ktest_capture_start();
	run_case(t, ucase_divide, SIGFPE, &res);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "trap divide error ip:");
}

void fork_and_vfork_return_twice(struct ktest *t)
{
	struct user_result res;
	run_case(t, ucase_forks, exited(0), &res);
	KEXPECT_EQ(t, res.r[0], exited(5));
	KEXPECT_EQ(t, res.r[1], exited(6));
	KEXPECT(t, (long)res.r[2] > 0);
	KEXPECT(t, (long)res.r[3] > 0);
}

} // namespace

// For the benchmarks: getppid round trips from user mode, in cycles.
extern "C" int syscall_getppid_samples(struct ktest *t, u64 *samples, int runs)
{
	if (runs > bench_max_samples)
		runs = bench_max_samples;
	struct user_result res;
	run_case(t, ucase_bench, exited(0), &res, false, false, samples, runs);
	return t->failures ? 0 : runs;
}

KTEST_SUITE(syscall, "syscall", KTEST_LATE,
	    {"numbers 134, 295, 2^64-1 fail, registers survive", numbers_and_registers},
	    {"a traced run gives the same", traced_run_gives_the_same},
	    {"SYSCALL and SYSENTER from 32-bit code run the 32-bit table", fast_doors_run_the_32_bit_table},
	    {"int 0x80 runs the 32-bit table", int80_runs_the_32_bit_table},
	    {"no restorer, no stack, sigreturn to kernel cs: SIGSEGV", programs_killed_by_sigsegv},
	    {"NT set across a handled signal", nt_flag_across_a_handled_signal},
	    {"CLONE_SETTLS sets the child's FS base", clone_settls_sets_the_child_base},
	    {"an SA_SIGINFO handler reads its frame", siginfo_handler_reads_its_frame},
	    {"xmm0 survives a handler", xmm0_survives_a_handler},
	    {"sigreturn keeps IOPL and IF", sigreturn_keeps_iopl_and_if},
	    {"a bad frame is reported", bad_frame_is_reported},
	    {"alternate stack rules", alternate_stack_rules},
	    {"FS and GS bases across switches", segment_bases_across_switches},
	    {"modify_ldt", modify_ldt_cases},
	    {"ports with the capability", ports_with_the_capability},
	    {"ports without the capability", ports_without_the_capability},
	    {"int3 from user mode delivers SIGTRAP", int3_delivers_sigtrap},
	    {"sleeps interrupted and resumed", sleeps_interrupted_and_resumed},
	    {"LDT growth and slot rules", ldt_growth_and_slot_rules},
	    {"queued signals arrive once or in order", queued_signals_arrive_once_or_in_order},
	    {"a divide error goes to a handler or ends the program", divide_error_to_a_handler_or_the_end},
	    {"fork and vfork return twice", fork_and_vfork_return_twice});
