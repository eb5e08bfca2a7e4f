// Stack dumps and register dumps: the words of a stack, the kernel-text
// addresses on it across the exception and interrupt stacks, the code
// around a faulting instruction. Every read of memory the report did not
// create itself goes through the exception table, so a bad pointer ends a
// line instead of faulting inside the report.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/extable.h>
#include <quarn/init.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/tss.h>
#include <generated/compile.h>

// Prints what a crash or debugging report needs: registers, raw stack words, a call trace and the
// code bytes around the instruction pointer. print_oops_registers leads through print_stack_words
// to show_trace, while show_regs and dump_stack reach show_trace directly. show_trace hands the
// printing callbacks to dump_trace, which follows the saved stack pointers from exception stacks
// to the interrupt stack to the task's stack and passes on the kernel-text addresses it finds.
// Boot options set how many words and code bytes are printed.
EXTERN_C_BEGIN
int kstack_depth_to_print = 12;
int code_bytes = 64;
int dump_stack_in_progress;
extern char _text[], _etext[], _sinittext[], _einittext[];
EXTERN_C_END

#define IRQ_STACK_USED 16320

static const char build_version[] = "#" QUARN_BUILD_NUMBER " SMP " QUARN_BUILD_DATE;

static int read_kernel_word(const unsigned long *p, unsigned long *out)
{
	unsigned long v = 0;
	// Goes from the highest byte down, so that byte 7 ends up most significant, as in a
	// little-endian load. A failure on any byte returns before out is written.
	for (int i = 7; i >= 0; i--) {
		u8 b;
		if (read_kernel_byte((unsigned long)p + i, &b))
			return -1;
		v = (v << 8) | b;
	}
	*out = v;
	return 0;
}

static bool is_kernel_text(unsigned long addr) { return __kernel_text_address(addr); }

// Indexed like orig_ist, by stack slot - 1, so the order here must follow the slots.
static const char exception_stack_names[N_EXCEPTION_STACKS][8] = {"#SS", "#DF", "NMI", "#DB", "#MC"};

// The exception stack holding stack, or null; end and name describe it.
// Each stack is reported once per dump (visited), the two halves of the
// debug stack separately.
static unsigned long *in_exception_stack(int cpu, unsigned long stack, unsigned *visited,
					 const char **name)
{
	// Static because the caller uses the name after the return. Each use writes the same text,
	// "#DB[1]".
	static char lower_debug_name[8];
	for (int k = 0; k < N_EXCEPTION_STACKS; k++) {
		// orig_ist holds the address just past the top of each stack; zero means the stack has not
		// been set up.
		unsigned long end = orig_ist[cpu][k];
		if (!end)
			continue;
		// Matches the top EXCEPTION_STACK_SIZE bytes, which for the debug stack is just its upper
		// half.
		if (stack >= end - EXCEPTION_STACK_SIZE && stack < end) {
			// Refusing a second visit keeps a corrupt saved stack pointer from sending dump_trace
			// round in circles.
			if (*visited & (1u << k))
				return nullptr;
			*visited |= 1u << k;
			*name = exception_stack_names[k];
			return (unsigned long *)end;
		}
		if (k + 1 == DEBUG_STACK && stack >= end - DEBUG_STACK_SIZE &&
		    stack < end - EXCEPTION_STACK_SIZE) {
			// The bit above those of the stacks stands for the lower debug half, so a dump can
			// report both halves.
			unsigned bit = 1u << N_EXCEPTION_STACKS;
			if (*visited & bit)
				return nullptr;
			*visited |= bit;
			static const char tmpl[] = "#DB[?]";
			memcpy(lower_debug_name, tmpl, sizeof(tmpl));
			*strchr(lower_debug_name, '?') = '1';
			*name = lower_debug_name;
			return (unsigned long *)(end - EXCEPTION_STACK_SIZE);
		}
	}
	return nullptr;
}

// Reports the kernel-text words from stack up to end; a word right above
// the saved frame pointer is a confirmed return address.
static unsigned long report_stack(unsigned long *stack, unsigned long *end, unsigned long bp,
				  const struct stacktrace_ops *ops, void *data)
{
	// An unreadable word ends this stack, but the caller still gets bp and goes on with the next
	// one.
	for (; stack < end; stack++) {
		unsigned long addr;
		if (read_kernel_word(stack, &addr))
			break;
		if (!is_kernel_text(addr))
			continue;
		// A frame keeps the caller's bp at bp and the return address at bp + 8. With bp at 0x1000,
		// a text address at 0x1008 is reliable, and the word at 0x1000 becomes the next bp. If
		// that read fails, bp turns 0 and the remaining addresses are reported as unreliable.
		if ((unsigned long)stack == bp + 8) {
			ops->address(data, addr, 1);
			if (read_kernel_word((unsigned long *)bp, &bp))
				bp = 0;
		} else {
			ops->address(data, addr, 0);
		}
	}
	// Handed back so that the frame chain can continue on the stack that was interrupted.
	return bp;
}

extern "C" void dump_trace(struct task_struct *task, struct entry_regs *regs, unsigned long *stack,
			   unsigned long bp, const struct stacktrace_ops *ops, void *data)
{
	int cpu = smp_processor_id();
	unsigned visited = 0;
	bool left_irq_stack = false;
	unsigned long here;

	if (!task)
		task = current;
	if (!stack) {
		// Without a saved stack pointer of other tasks, their dump
		// starts at the top of their stack.
		stack = task == current ? &here : (unsigned long *)((char *)task->stack + THREAD_SIZE);
		if (!bp && task == current)
			bp = (unsigned long)__builtin_frame_address(0);
	}

	// Each pass leaves one stack for the one it interrupted. The loop ends because visited admits
	// each exception stack part once and left_irq_stack admits the interrupt stack once.
	for (;;) {
		const char *name;
		unsigned long *end = in_exception_stack(cpu, (unsigned long)stack, &visited, &name);
		if (end) {
			// A negative answer from the callback ends the walk here; stack still points into the
			// exception stack rather than the task's.
			if (ops->stack(data, name) < 0)
				break;
			bp = report_stack(stack, end, bp, ops, data);
			ops->stack(data, "<EOE>");
			// The hardware frame at the top holds the interrupted
			// stack pointer.
			stack = (unsigned long *)end[-2];
			continue;
		}
		unsigned long *irq_end = (unsigned long *)read_pda(irqstackptr);
		if (irq_end && !left_irq_stack && (unsigned long)stack >= (unsigned long)irq_end - IRQ_STACK_USED &&
		    stack < irq_end) {
			if (ops->stack(data, "IRQ") < 0)
				break;
			bp = report_stack(stack, irq_end, bp, ops, data);
			// The top word of the interrupt stack is taken as the stack pointer of the interrupted
			// code.
			stack = (unsigned long *)irq_end[-1];
			left_irq_stack = true;
			ops->stack(data, "EOI");
			continue;
		}
		break;
	}

	unsigned long base = (unsigned long)task->stack;
	// A pointer outside the task's stack, such as a corrupt one, adds nothing to the trace.
	if ((unsigned long)stack >= base && (unsigned long)stack < base + THREAD_SIZE)
		report_stack(stack, (unsigned long *)(base + THREAD_SIZE), bp, ops, data);
}
EXPORT_SYMBOL(dump_trace);

static void print_trace_warning(void *data, const char *msg) { printk("%s\n", msg); }

static void print_trace_warning_symbol(void *data, const char *msg, unsigned long symbol)
{
	printk("%s%pS\n", msg, (void *)symbol);
}

// Returning 0 lets dump_trace go on; a negative value would stop it.
static int print_trace_stack(void *data, const char *name)
{
	printk(" <%s> ", name);
	return 0;
}

// A "? " marks a text address that was not found right above a saved frame pointer and may be left
// over from an earlier call.
static void print_trace_address(void *data, unsigned long addr, int reliable)
{
	// The soft-lockup watchdog is touched here once it exists.
	printk(" [<%016lx>] %s%pS\n", addr, reliable ? "" : "? ", (void *)addr);
}

static const struct stacktrace_ops print_trace_ops = {
	.warning = print_trace_warning,
	.warning_symbol = print_trace_warning_symbol,
	.stack = print_trace_stack,
	.address = print_trace_address,
};

extern "C" void show_trace(struct task_struct *task, struct entry_regs *regs, unsigned long *stack,
			   unsigned long bp)
{
	printk("\nCall Trace:\n");
	dump_trace(task, regs, stack, bp, &print_trace_ops, nullptr);
	printk("\n");
}

extern "C" void print_stack_words(struct task_struct *task, struct entry_regs *regs,
				  unsigned long *sp, unsigned long bp)
{
	if (!task)
		task = current;
	if (!sp)
		sp = task == current ? (unsigned long *)__builtin_frame_address(0)
				     : (unsigned long *)((char *)task->stack + THREAD_SIZE);

	unsigned long *irq_end = (unsigned long *)read_pda(irqstackptr);
	unsigned long *irq_start = irq_end ? (unsigned long *)((char *)irq_end - IRQ_STACK_USED) : nullptr;
	unsigned long *stack = sp;
	for (int i = 0; i < kstack_depth_to_print; i++) {
		// irq_end itself is included, since reaching it is the signal to move on to the
		// interrupted stack.
		if (irq_end && stack >= irq_start && stack <= irq_end) {
			if (stack == irq_end) {
				stack = (unsigned long *)irq_end[-1];
				printk(" <EOI> ");
			}
		} else if (((unsigned long)stack & (THREAD_SIZE - 1)) == 0) {
			// A multiple of THREAD_SIZE is the end of a task stack, so the words stop there even
			// if fewer than kstack_depth_to_print were printed.
			break;
		}
		unsigned long word;
		// An overflowed or wild stack pointer ends the words, not the
		// report.
		if (read_kernel_word(stack, &word))
			break;
		// Four words to a row: with the default of 12, new rows start before words 4 and 8.
		if (i && i % 4 == 0)
			printk("\n");
		printk(" %016lx", word);
		stack++;
	}
	// Passes sp rather than stack, which the loop has moved, so the trace covers the words just
	// printed too.
	show_trace(task, regs, sp, bp);
}

static void print_code_bytes(const struct entry_regs *regs)
{
	// About two thirds of the bytes come before the instruction pointer: of 64, 43 lie before it
	// and 21 start at it.
	unsigned int prologue = (unsigned int)code_bytes * 43 / 64;
	unsigned int len = (unsigned int)code_bytes;
	unsigned long ip = regs->ip - prologue;
	u8 c;

	// If the bytes before the instruction cannot be read, the dump starts at the instruction
	// itself, with 64 - 43 + 1 = 22 bytes by default.
	if (ip < PAGE_OFFSET || read_kernel_byte(ip, &c)) {
		ip = regs->ip;
		len = len - prologue + 1;
	}
	for (unsigned int i = 0; i < len; i++, ip++) {
		// Checked for each byte, because the range may run into an unmapped page, or the
		// instruction pointer itself may be bad.
		if (ip < PAGE_OFFSET || read_kernel_byte(ip, &c)) {
			printk(" Bad RIP value.");
			break;
		}
		// The angle brackets mark the byte at which the faulting instruction starts.
		if (ip == regs->ip)
			printk("<%02x> ", c);
		else
			printk("%02x ", c);
	}
}

extern "C" void print_oops_registers(struct entry_regs *regs)
{
	struct task_struct *tsk = current;
	printk("CPU %d ", smp_processor_id());
	show_regs_body(regs);
	printk("Process %s (pid: %d, threadinfo %p, task %p)\n", tsk->comm, tsk->pid, tsk->stack,
	       (void *)tsk);
	// For a fault in user mode, sp and ip are user addresses, so the kernel stack and code dumps
	// are left out.
	if (!user_mode(regs)) {
		printk("Stack: ");
		print_stack_words(nullptr, regs, (unsigned long *)regs->sp, regs->bp);
		printk("\n");
		printk(KERN_EMERG "Code: ");
		print_code_bytes(regs);
	}
	printk("\n");
}

// Cuts the version at its first space, leaving "#" and the build number without the date. It is an
// int because the "%.*s" precision takes one.
static int version_word_len(void) { return (int)strcspn(build_version, " "); }

extern "C" void show_regs_body(struct entry_regs *regs)
{
	struct task_struct *tsk = current;
	unsigned int fsindex, gsindex, cs, ds, es;
	unsigned long d0, d1, d2, d3, d6, d7;

	printk("\n");
	print_modules();
	printk("Pid: %d, comm: %.20s %s %s %.*s\n", tsk->pid, tsk->comm, print_tainted(),
	       QUARN_RELEASE, version_word_len(), build_version);
	printk("RIP: %04lx:[<%016lx>] ", regs->cs & 0xffff, regs->ip);
	printk(" [<%016lx>] %s%pS\n", regs->ip, "", (void *)regs->ip);
	printk("RSP: %04lx:%016lx  EFLAGS: %08lx\n", regs->ss, regs->sp, regs->flags);
	printk("RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	printk("RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	printk("RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	printk("R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11, regs->r12);
	printk("R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14, regs->r15);

	// From here on the values are read from the processor as it is now; those printed above came
	// from the saved frame.
	__asm__ __volatile__("movl %%fs, %0" : "=r"(fsindex));
	__asm__ __volatile__("movl %%gs, %0" : "=r"(gsindex));
	__asm__ __volatile__("movl %%cs, %0" : "=r"(cs));
	__asm__ __volatile__("movl %%ds, %0" : "=r"(ds));
	__asm__ __volatile__("movl %%es, %0" : "=r"(es));
	printk("FS:  %016lx(%04x) GS:%016lx(%04x) knlGS:%016lx\n", (unsigned long)rdmsr(MSR_FS_BASE),
	       fsindex & 0xffff, (unsigned long)rdmsr(MSR_GS_BASE), gsindex & 0xffff,
	       (unsigned long)rdmsr(MSR_KERNEL_GS_BASE));
	printk("CS:  %04x DS: %04x ES: %04x CR0: %016lx\n", cs & 0xffff, ds & 0xffff, es & 0xffff,
	       read_cr0());
	printk("CR2: %016lx CR3: %016lx CR4: %016lx\n", read_cr2(), read_cr3(), read_cr4());
	__asm__ __volatile__("mov %%db0, %0" : "=r"(d0));
	__asm__ __volatile__("mov %%db1, %0" : "=r"(d1));
	__asm__ __volatile__("mov %%db2, %0" : "=r"(d2));
	__asm__ __volatile__("mov %%db3, %0" : "=r"(d3));
	__asm__ __volatile__("mov %%db6, %0" : "=r"(d6));
	__asm__ __volatile__("mov %%db7, %0" : "=r"(d7));
	printk("DR0: %016lx DR1: %016lx DR2: %016lx\n", d0, d1, d2);
	printk("DR3: %016lx DR6: %016lx DR7: %016lx\n", d3, d6, d7);
}

extern "C" void show_regs(struct entry_regs *regs)
{
	printk("CPU %d:", smp_processor_id());
	show_regs_body(regs);
	// The words just above the saved registers are where the trace starts, so the register values
	// themselves are not taken for return addresses.
	show_trace(nullptr, regs, (unsigned long *)(regs + 1), regs->bp);
}

extern "C" void dump_stack(void)
{
	struct task_struct *tsk = current;
	// Set for as long as the dump runs, so that other code can tell one is under way.
	dump_stack_in_progress = 1;
	printk("Pid: %d, comm: %.20s %s %s %.*s\n", tsk->pid, tsk->comm, print_tainted(), QUARN_RELEASE,
	       version_word_len(), build_version);
	show_trace(nullptr, nullptr, nullptr, (unsigned long)__builtin_frame_address(0));
	dump_stack_in_progress = 0;
}
EXPORT_SYMBOL(dump_stack);
EXPORT_SYMBOL(dump_stack_in_progress);

static int __init kstack_setup(char *s)
{
	if (!s)
		return -EINVAL;
	// Base 0 accepts decimal, 0x and octal values; kstack=32 gives eight rows of words.
	kstack_depth_to_print = (int)simple_strtoul(s, nullptr, 0);
	return 0;
}
early_param("kstack", kstack_setup);

// Every oops panics already; the value "panic" only confirms it.
static int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	// Other values are accepted without an error and change nothing.
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

extern "C" int __init code_bytes_setup(char *s)
{
	unsigned long n = simple_strtoul(s, nullptr, 10);
	// The limit is applied before narrowing to int, so a huge value becomes 8192 instead of being
	// truncated.
	code_bytes = n > 8192 ? 8192 : (int)n;
	// A __setup handler returns 1 to say that the option was handled.
	return 1;
}
__setup("code_bytes=", code_bytes_setup);
