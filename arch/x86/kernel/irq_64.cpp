// From a vector to its interrupt's flow handler, and software interrupts
// run on the way out.
#include <quarn/irq.h>
#include <quarn/atomic.h>
#include <quarn/hardirq.h>
#include <quarn/interrupt.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <asm/apic.h>
#include <quarn/seq_file.h>
#include <asm/hw_irq.h>
#include <asm/pda.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

// Carries a device interrupt from its vector to the flow handler of its line, and runs pending
// software interrupts when asked from outside interrupt context. While do_IRQ works, a
// per-processor pointer gives the handlers the interrupted registers. The rest is accounting:
// per-processor counters kept in the pda and this global error count are summed by the
// arch_irq_stat functions and printed through the seq_file operations at the end.
constinit atomic_t irq_err_count = ATOMIC_INIT(0);

DEFINE_PER_CPU(struct entry_regs *, irq_regs);
EXPORT_SYMBOL(per_cpu__irq_regs);

struct entry_regs *get_irq_regs(void) { return __get_cpu_var(irq_regs); }
EXPORT_SYMBOL(get_irq_regs);

// Hands back the previous frame so that the caller can restore it: an interrupt that nests inside
// another must leave the outer one's pointer as it found it.
struct entry_regs *set_irq_regs(struct entry_regs *regs)
{
	struct entry_regs *old = __get_cpu_var(irq_regs);
	__get_cpu_var(irq_regs) = regs;
	return old;
}

void ack_bad_irq(unsigned int irq)
{
	printk(KERN_WARNING "unexpected IRQ trap at vector %02x\n", irq);
	// Unacknowledged, the interrupt would block its priority class.
	if (!disable_apic)
		ack_APIC_irq();
}

// An interrupt taken this close to the bottom of a task stack leaves the
// handlers little room; the report is kept to one a minute.
#define STACK_WARN_MARGIN 224
#define STACK_WARN_INTERVAL (60 * HZ)
static unsigned long stack_warned_at;
static bool stack_warned;

static void stack_overflow_check(struct entry_regs *regs)
{
	struct task_struct *tsk = current;
	unsigned long base = (unsigned long)tsk->stack;
	// With a stack at 0x10000 the report covers sp from 0x10000 to 0x100df. An sp outside that
	// window, such as one on another stack, is ignored.
	if (!base || regs->sp < base || regs->sp >= base + STACK_WARN_MARGIN)
		return;
	// The flag lets the first report through whatever jiffies holds, as the time stamp means
	// nothing until one has been made.
	if (stack_warned && !time_after(jiffies, stack_warned_at + STACK_WARN_INTERVAL))
		return;
	printk("do_IRQ: %s near stack overflow (cur:%lx,sp:%lx)\n", tsk->comm, base, regs->sp);
	show_trace(tsk, regs, (unsigned long *)regs->sp, 0);
	stack_warned_at = jiffies;
	stack_warned = true;
}

unsigned int do_IRQ(struct entry_regs *regs)
{
	struct entry_regs *old = set_irq_regs(regs);
	// The entry frame holds the vector's complement: a low byte of 0xce gives vector 0x31.
	unsigned int vector = ~regs->orig_ax & 0xff;

	irq_enter();
	// The table is per processor, so one vector may stand for different interrupts on different
	// processors. A negative entry has no interrupt behind it.
	int irq = __get_cpu_var(vector_irq)[vector];
	stack_overflow_check(regs);
	if (irq >= 0 && irq < NR_IRQS) {
		struct irq_desc *desc = &irq_desc[irq];
		if (desc->handle_irq)
			desc->handle_irq(irq, desc);
		else
			__do_IRQ(irq);
	} else {
		// No flow handler runs on this path, so the acknowledgement has to be made here.
		if (!disable_apic)
			ack_APIC_irq();
		if (printk_ratelimit())
			printk(KERN_EMERG "%s: %d.%d No irq handler for vector\n", "do_IRQ", smp_processor_id(), vector);
	}
	// The old frame comes back only after irq_exit, so work done on the way out still sees this
	// interrupt's registers.
	irq_exit();
	set_irq_regs(old);
	return 1;
}

// From process context the loop moves to the interrupt stack; from an
// interrupt exit it is already there.
void do_softirq(void)
{
	// Nothing is lost by returning: the pending bits stay set for a later run.
	if (in_interrupt())
		return;
	unsigned long flags;
	// With interrupts off, no local interrupt can change the pending bits between the test and the
	// call.
	local_irq_save(flags);
	if (read_pda(__softirq_pending))
		call_softirq();
	WARN_ON_ONCE(in_softirq());
	local_irq_restore(flags);
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	const struct x8664_pda *p = cpu_pda(cpu);
	// The cast on the first term makes the whole sum 64-bit: two counters at 3,000,000,000 give
	// 6,000,000,000 instead of wrapping at 32 bits.
	return (u64)p->__nmi_count + p->apic_timer_irqs + p->irq_resched_count + p->irq_call_count +
	       p->irq_tlb_count + p->irq_thermal_count + p->irq_threshold_count + p->irq_spurious_count;
}

u64 arch_irq_stat(void) { return (u64)atomic_read(&irq_err_count); }

// No machine-check threshold handler is registered: the interrupt is only
// acknowledged and counted.
extern "C" void smp_threshold_interrupt(struct entry_regs *regs)
{
	ack_APIC_irq();
	irq_enter();
	write_pda(irq_threshold_count, read_pda(irq_threshold_count) + 1);
	irq_exit();
}
// /proc/interrupts: position i is interrupt i, position NR_IRQS the
// processors' own counters.
extern "C" int show_interrupts(struct seq_file *p, void *v)
{
	int i = *static_cast<int *>(v), j;
	if (i == 0) {
		seq_printf(p, "           ");
		for_each_online_cpu(j)
			seq_printf(p, "CPU%-8d", j);
		seq_putc(p, '\n');
	}
	// Position 0 prints the heading and then goes on to interrupt 0's own row.
	if (i < NR_IRQS) {
		struct irq_desc *desc = &irq_desc[i];
		unsigned long flags;
		// Held over the whole row, so the action list cannot change while its names are walked.
		spin_lock_irqsave(&desc->lock, flags);
		bool counted = false;
		for_each_online_cpu(j)
			counted |= kstat_irqs_cpu((unsigned int)i, j) != 0;
		// A line with no handler left is still shown if it ever counted an interrupt; the others
		// are skipped, which leaves gaps in the numbering.
		if (struct irqaction *action = desc->action; action || counted) {
			seq_printf(p, "%3d: ", i);
			for_each_online_cpu(j)
				seq_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)i, j));
			seq_printf(p, " %8s", desc->chip && desc->chip->name ? desc->chip->name : "");
			seq_printf(p, "-%-8s", desc->name ? desc->name : "");
			if (action) {
				seq_printf(p, "  %s", action->name);
				for (action = action->next; action; action = action->next)
					seq_printf(p, ", %s", action->name);
			}
			seq_putc(p, '\n');
		}
		spin_unlock_irqrestore(&desc->lock, flags);
		return 0;
	}
	if (i != NR_IRQS)
		return 0;
	// Each row finds its counter by byte offset into a processor's pda and reads it as an unsigned
	// int, so a counter added here must have that size.
	static const struct {
		const char *label;
		size_t offset;
		const char *trailer;
	} rows[] = {
		{"NMI: ", offsetof(struct x8664_pda, __nmi_count), "  Non-maskable interrupts\n"},
		{"LOC: ", offsetof(struct x8664_pda, apic_timer_irqs), "  Local timer interrupts\n"},
		{"RES: ", offsetof(struct x8664_pda, irq_resched_count), "  Rescheduling interrupts\n"},
		{"CAL: ", offsetof(struct x8664_pda, irq_call_count), "  function call interrupts\n"},
		{"TLB: ", offsetof(struct x8664_pda, irq_tlb_count), "  TLB shootdowns\n"},
		{"TRM: ", offsetof(struct x8664_pda, irq_thermal_count), "  Thermal event interrupts\n"},
		{"THR: ", offsetof(struct x8664_pda, irq_threshold_count), "  Threshold APIC interrupts\n"},
		{"SPU: ", offsetof(struct x8664_pda, irq_spurious_count), "  Spurious interrupts\n"},
	};
	for (const auto &r : rows) {
		seq_printf(p, "%s", r.label);
		for_each_online_cpu(j)
			seq_printf(p, "%10u ", *reinterpret_cast<const unsigned int *>(
						       reinterpret_cast<const char *>(cpu_pda(j)) + r.offset));
		seq_printf(p, "%s", r.trailer);
	}
	seq_printf(p, "ERR: %10u\n", (unsigned int)atomic_read(&irq_err_count));
	return 0;
}

// Positions 0 to NR_IRQS; the record is the position itself.
static void *int_seq_start(struct seq_file *m, s64 *pos)
{
	// NR_IRQS itself is a valid position, the one for the processors' counters. Null ends the
	// walk.
	return *pos >= 0 && *pos <= NR_IRQS ? pos : nullptr;
}

static void *int_seq_next(struct seq_file *m, void *v, s64 *pos)
{
	(*pos)++;
	// The bound is checked again after the step, so the move past NR_IRQS returns null.
	return int_seq_start(m, pos);
}

// Nothing to release, as start takes no lock.
static void int_seq_stop(struct seq_file *m, void *v) {}

// The record is read as an int: positions stay far below 2^31.
static int int_seq_show(struct seq_file *m, void *v)
{
	// The position is 64-bit while show_interrupts reads an int through its pointer, so it gets
	// the address of a converted copy.
	int i = (int)*static_cast<s64 *>(v);
	return show_interrupts(m, &i);
}

extern "C" const struct seq_operations interrupts_op = {
	.start = int_seq_start,
	.stop = int_seq_stop,
	.next = int_seq_next,
	.show = int_seq_show,
};
