// Traps after the trap set-up (and one before it): covered faults resume
// at their fixups, warning sites continue, reports never fault on bad
// memory, the NMI hook runs first. The suites that end in a panic on
// purpose run only when named.
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/extable.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/desc.h>
#include <asm/e820.h>
#include <asm/ia32.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/tss.h>

EXTERN_C void system_call(void);

// A read that may fault, with its fixup: the shape of every user-access
// routine.
static noinline int probe_read(unsigned long addr, unsigned long *val)
{
	int err = 0;
	unsigned long v = 0;
	__asm__ __volatile__("1:	movq (%2), %0\n"
			     "2:\n"
			     ".pushsection .text.fixup,\"ax\"\n"
			     "3:	movl %3, %1\n"
			     "	jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)
			     : "+r"(v), "+r"(err)
			     : "r"(addr), "i"(-EFAULT)
			     : "memory");
	*val = v;
	return err;
}

static unsigned long probe_target = 0x5a5a1234;

struct probe_case {
	const char *name;
	unsigned long addr;
	int err;
};

static void probe_cases(struct ktest *t)
{
	const struct probe_case cases[] = {
		{"mapped kernel word reads", (unsigned long)&probe_target, 0},
		{"unmapped user address (page fault)", 0x0000100000000000ul, -EFAULT},
		{"low user address (page fault)", 0x1000ul, -EFAULT},
		{"non-canonical address (general protection)", 0x8000000000000000ul, -EFAULT},
	};
	for (const struct probe_case &c : cases) {
		int oopses = die_counter;
		unsigned int taint = taint_flags;
		unsigned long v = 0;
		ktest_capture_start();
		int err = probe_read(c.addr, &v);
		const char *log = ktest_capture_stop();
		if (err != c.err || (c.err == 0 && v != probe_target))
			ktest_fail(t, __FILE__, __LINE__, "%s: addr %lx: err %d v %lx", c.name, c.addr,
				   err, v);
		// Resumed at the fixup: no report, no taint.
		KEXPECT_EQ(t, die_counter, oopses);
		KEXPECT_EQ(t, taint_flags, taint);
		if (log[0])
			ktest_fail(t, __FILE__, __LINE__, "%s: printed: %s", c.name, log);
	}
}

static void user_address_fault_resumes_at_fixup(struct ktest *t) { probe_cases(t); }

static noinline void warning_site(void)
{
	__asm__ __volatile__("1:\tud2\n"
			     ".pushsection __bug_table,\"a\"\n"
			     ".balign 8\n"
			     ".quad 1b, %c0\n"
			     ".word %c1, %c2\n"
			     ".long 0\n"
			     ".popsection"
			     : : "i"(__FILE__), "i"(__LINE__), "i"(BUGFLAG_WARNING));
}

static void warning_trap_continues(struct ktest *t)
{
	int oopses = die_counter;
	ktest_capture_start();
	warning_site();
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "Badness at arch/x86/kernel/tests/ktest_traps.cpp:");
	KEXPECT(t, taint_flags & TAINT_WARN);
	KEXPECT_EQ(t, die_counter, oopses);
	KEXPECT(t, !strstr(log, "invalid opcode"));
}

// The register dump of a frame whose instruction pointer is not mapped:
// the code line ends in " Bad RIP value." instead of faulting.
static void report_of_unmapped_rip(struct ktest *t)
{
	// The report names the CPU it is printed on.
	ktest_pin pin(t, 0);
	unsigned long stack_words[4] = {0x1111, 0x2222, 0x3333, 0x4444};
	struct entry_regs regs = {};
	regs.ax = 0xaaaa;
	regs.r15 = 0xf0f0;
	// Past the direct mapping, whatever the memory size.
	unsigned long past = (((highest_ram_pfn << PAGE_SHIFT) + 0x3ffffffful) & ~0x3ffffffful) + 0x1000;
	regs.ip = PAGE_OFFSET + past;
	regs.cs = __KERNEL_CS;
	regs.sp = (unsigned long)stack_words;
	regs.ss = __KERNEL_DS;
	regs.flags = 0x46;
	ktest_capture_start();
	print_oops_registers(&regs);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "CPU 0 \nModules linked in:");
	char who[64];
	snprintf(who, sizeof(who), "\nPid: %d, comm: %s ", current->pid, current->comm);
	KEXPECT_STR_CONTAINS(t, log, who);
	char rip[64];
	snprintf(rip, sizeof(rip), "RIP: 0010:[<%016lx>]  [<%016lx>] ", regs.ip, regs.ip);
	KEXPECT_STR_CONTAINS(t, log, rip);
	KEXPECT_STR_CONTAINS(t, log, "RSP: 0018:");
	KEXPECT_STR_CONTAINS(t, log, "EFLAGS: 00000046\n");
	KEXPECT_STR_CONTAINS(t, log, "RAX: 000000000000aaaa RBX: 0000000000000000");
	KEXPECT_STR_CONTAINS(t, log, "R15: 000000000000f0f0\n");
	snprintf(who, sizeof(who), "Process %s (pid: %d, threadinfo ", current->comm, current->pid);
	KEXPECT_STR_CONTAINS(t, log, who);
	KEXPECT_STR_CONTAINS(t, log, "Stack:  0000000000001111 0000000000002222 0000000000003333 "
				     "0000000000004444\n");
	KEXPECT_STR_CONTAINS(t, log, "\nCall Trace:\n");
	KEXPECT_STR_CONTAINS(t, log, "Code:  Bad RIP value.\n");
}

// Code bytes around a readable instruction: the one at the instruction
// pointer is bracketed.
static void report_marks_faulting_byte(struct ktest *t)
{
	static const u8 code[] = {0x90, 0x90, 0x0f, 0x0b, 0xc3};
	struct entry_regs regs = {};
	regs.ip = (unsigned long)&code[2];
	regs.cs = __KERNEL_CS;
	regs.sp = (unsigned long)__builtin_frame_address(0);
	int saved = code_bytes;
	code_bytes = 8; // 5 bytes before the instruction pointer, 3 from it
	ktest_capture_start();
	print_oops_registers(&regs);
	const char *log = ktest_capture_stop();
	code_bytes = saved;
	char want[64];
	snprintf(want, sizeof(want), "%02x %02x %02x 90 90 <0f> 0b c3 \n",
		 *((const u8 *)regs.ip - 5), *((const u8 *)regs.ip - 4), *((const u8 *)regs.ip - 3));
	KEXPECT_STR_CONTAINS(t, log, want);
}

static void code_bytes_option_clamped(struct ktest *t)
{
	int saved = code_bytes;
	char big[] = "100000", small[] = "32";
	code_bytes_setup(big);
	KEXPECT_EQ(t, code_bytes, 8192);
	code_bytes_setup(small);
	KEXPECT_EQ(t, code_bytes, 32);
	code_bytes = saved;
}

static void dump_stack_format(struct ktest *t)
{
	ktest_capture_start();
	dump_stack();
	const char *log = ktest_capture_stop();
	char who[64];
	snprintf(who, sizeof(who), "Pid: %d, comm: %s ", current->pid, current->comm);
	KEXPECT_STR_CONTAINS(t, log, who);
	KEXPECT_STR_CONTAINS(t, log, " 0.1.0 #");
	KEXPECT_STR_CONTAINS(t, log, "\nCall Trace:\n [<ffffffff8");
	KEXPECT_STR_CONTAINS(t, log, "dump_stack_format");
	KEXPECT_EQ(t, dump_stack_in_progress, 0);
}

static int hook_calls, hook_result;
static int test_nmi_hook(struct entry_regs *regs)
{
	hook_calls++;
	printk(KERN_INFO "ktest: NMI hook saw the NMI first\n");
	return hook_result;
}

static void raise_nmi_vector(void) { __asm__ __volatile__("int $2" ::: "memory"); }

static void nmi_hook_runs_first(struct ktest *t)
{
	struct row {
		const char *name;
		int result;
		bool reported;
	} rows[] = {
		{"hook handles it: nothing else runs", 1, false},
		{"hook declines: the unknown-reason report follows", 0, true},
	};
	for (const row &r : rows) {
		hook_calls = 0;
		hook_result = r.result;
		unsigned int nmis = read_pda(__nmi_count);
		zor_itco_exception = test_nmi_hook;
		ktest_capture_start();
		raise_nmi_vector();
		const char *log = ktest_capture_stop();
		zor_itco_exception = nullptr;
		const char *hook = strstr(log, "ktest: NMI hook saw the NMI first");
		const char *report = strstr(log, "Uhhuh. NMI received for unknown reason");
		if (hook_calls != 1 || !hook || (report != nullptr) != r.reported ||
		    (report && report < hook) || read_pda(__nmi_count) != nmis + 1)
			ktest_fail(t, __FILE__, __LINE__, "%s: calls %d, log: %s", r.name, hook_calls,
				   log);
		if (r.reported)
			KEXPECT_STR_CONTAINS(t, log, "Dazed and confused, but trying to continue");
	}
}

static void ignored_nmis_are_counted_only(struct ktest *t)
{
	hook_calls = 0;
	zor_itco_exception = test_nmi_hook;
	unsigned int nmis = read_pda(__nmi_count);
	nmi_ignore_begin();
	raise_nmi_vector();
	nmi_ignore_end();
	zor_itco_exception = nullptr;
	KEXPECT_EQ(t, hook_calls, 0);
	KEXPECT_EQ(t, read_pda(__nmi_count), nmis + 1);
	KEXPECT_EQ(t, ignore_nmis, 0);
}

static void processor_state_after_cpu_init(struct ktest *t)
{
	struct tss_struct *tss = &init_tss[0];
	KEXPECT_EQ(t, tss->io_bitmap_base, 0x80);
	bool all_ones = true;
	for (int i = 0; i < IO_BITMAP_LONGS; i++)
		all_ones &= tss->io_bitmap[i] == ~0ul;
	KEXPECT(t, all_ones);
	u64 desc = gdt_page.gdt[8];
	KEXPECT_EQ(t, desc & 0xffff, 0x2087);
	KEXPECT_EQ(t, (desc >> 40) & 0xff, 0x8b); // loaded: the processor marked it busy
	unsigned short tr;
	__asm__ __volatile__("str %0" : "=r"(tr));
	KEXPECT_EQ(t, tr, 0x40);
	// Interrupt stacks: the debug stack has two pages, the others one.
	for (int v = 1; v < N_EXCEPTION_STACKS; v++)
		KEXPECT_EQ(t, orig_ist[0][v] - orig_ist[0][v - 1],
			   v + 1 == DEBUG_STACK ? DEBUG_STACK_SIZE : EXCEPTION_STACK_SIZE);
	for (int v = 0; v < N_EXCEPTION_STACKS; v++)
		KEXPECT_EQ(t, tss->ist[v], orig_ist[0][v]);
	KEXPECT_EQ(t, rdmsr(0xc0000081), 0x0023001000000000ull);
	// NT is cleared on entry too, not only TF, IF, DF and IOPL.
	KEXPECT_EQ(t, rdmsr(0xc0000084), 0x4700);
	KEXPECT_EQ(t, rdmsr(0xc0000082), (unsigned long)system_call);
	KEXPECT_EQ(t, rdmsr(0xc0000083), (unsigned long)ia32_cstar_target);
	KEXPECT_EQ(t, rdmsr(0x174), __KERNEL_CS);
	KEXPECT_EQ(t, rdmsr(0x175), 0);
	KEXPECT_EQ(t, rdmsr(0x176), (unsigned long)ia32_sysenter_target);
	unsigned long dr7;
	__asm__ __volatile__("mov %%db7, %0" : "=r"(dr7));
	KEXPECT_EQ(t, dr7 & 0xff, 0);
}

KTEST_SUITE(traps, "traps", KTEST_LATE,
	    {"user_address_fault_resumes_at_fixup", user_address_fault_resumes_at_fixup},
	    {"warning_trap_continues", warning_trap_continues},
	    {"report_of_unmapped_rip", report_of_unmapped_rip},
	    {"report_marks_faulting_byte", report_marks_faulting_byte},
	    {"code_bytes_option_clamped", code_bytes_option_clamped},
	    {"dump_stack_format", dump_stack_format},
	    {"nmi_hook_runs_first", nmi_hook_runs_first},
	    {"ignored_nmis_are_counted_only", ignored_nmis_are_counted_only},
	    {"processor_state_after_cpu_init", processor_state_after_cpu_init});

// Before the trap set-up the early handler honours the same fixups, so
// the processor probes of early boot may fault safely.
KTEST_SUITE(traps_early, "traps_early", KTEST_EARLY,
	    {"early_fault_resumes_at_fixup", user_address_fault_resumes_at_fixup});

// Waits for an NMI from outside (QEMU's monitor), then checks that the
// hook saw it before the report and that the boot goes on.
static void external_nmi_reaches_hook_first(struct ktest *t)
{
	hook_calls = 0;
	hook_result = 0;
	zor_itco_exception = test_nmi_hook;
	ktest_capture_start();
	printk(KERN_INFO "ktest: waiting for an NMI\n");
	for (int ms = 0; ms < 60000 && !READ_ONCE(hook_calls); ms++)
		mdelay(1);
	mdelay(100);
	const char *log = ktest_capture_stop();
	zor_itco_exception = nullptr;
	KEXPECT_EQ(t, hook_calls, 1);
	const char *hook = strstr(log, "ktest: NMI hook saw the NMI first");
	const char *report = strstr(log, "Uhhuh. NMI received for unknown reason");
	KEXPECT(t, hook && report && hook < report);
}

KTEST_SUITE_EXPLICIT(nmi_wait, "nmi_wait", KTEST_LATE,
		     {"external_nmi_reaches_hook_first", external_nmi_reaches_hook_first});

static void invalid_opcode_oopses(struct ktest *t) { __asm__ __volatile__("ud2"); }

KTEST_SUITE_EXPLICIT(invalid_opcode, "invalid_opcode", KTEST_LATE,
		     {"invalid_opcode_oopses", invalid_opcode_oopses});

// The stack pointer is moved to the bottom of the image mapping, below
// which nothing is mapped, so the recursion's pushes fault where the
// page-fault frame cannot be pushed either: what an overflow of a stack
// with a guard page below it does.
static constexpr unsigned long guarded_stack_top = __START_KERNEL_map + 8192;

static int deep(int n)
{
	volatile char pad[200];
	pad[0] = (char)n;
	if (n < 0)
		return 0;
	return deep(n + 1) + pad[0];
}

static int df_stack_check(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *args = (struct die_args *)data;
	unsigned long here = (unsigned long)__builtin_frame_address(0);
	unsigned long top = orig_ist[smp_processor_id()][DOUBLEFAULT_STACK - 1];
	if (event == DIE_EVENT_OOPS && !strcmp(args->str, "double fault") &&
	    here < top && here >= top - EXCEPTION_STACK_SIZE)
		printk(KERN_EMERG "ktest: double fault report runs on its own stack\n");
	return NOTIFY_DONE;
}

static struct notifier_block df_notifier = {.notifier_call = df_stack_check};

static void stack_overflow_double_faults(struct ktest *t)
{
	KEXPECT_EQ(t, register_die_notifier(&df_notifier), 0);
	__asm__ __volatile__("movq %0, %%rsp\n\t"
			     "xorl %%edi, %%edi\n\t"
			     "call *%1"
			     : : "r"(guarded_stack_top), "r"(deep)
			     : "memory");
	__builtin_unreachable();
}

KTEST_SUITE_EXPLICIT(stack_overflow, "stack_overflow", KTEST_LATE,
		     {"stack_overflow_double_faults", stack_overflow_double_faults});
