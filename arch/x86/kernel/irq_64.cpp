// From a vector to its interrupt's flow handler, and software interrupts
// run on the way out.
#include <quarn/irq.h>
#include <quarn/hardirq.h>
#include <quarn/interrupt.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>

// One processor for now: the table becomes per processor with the local
// interrupt controllers.
#define VR4(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
#define VR16(...) VR4(VR4(__VA_ARGS__))
static_assert(NR_VECTORS == 256);
int vector_irq[NR_VECTORS] = {VR16(VR16(-1))};

static DEFINE_PER_CPU(struct entry_regs *, irq_regs);

struct entry_regs *get_irq_regs(void) { return __get_cpu_var(irq_regs); }

struct entry_regs *set_irq_regs(struct entry_regs *regs)
{
	struct entry_regs *old = __get_cpu_var(irq_regs);
	__get_cpu_var(irq_regs) = regs;
	return old;
}

void ack_bad_irq(unsigned int irq) { printk(KERN_WARNING "unexpected IRQ trap at vector %02x\n", irq); }

unsigned int do_IRQ(struct entry_regs *regs)
{
	struct entry_regs *old = set_irq_regs(regs);
	unsigned int vector = ~regs->orig_ax & 0xff;

	irq_enter();
	int irq = vector_irq[vector];
	if (irq >= 0 && irq < NR_IRQS) {
		struct irq_desc *desc = &irq_desc[irq];
		if (desc->handle_irq)
			desc->handle_irq(irq, desc);
		else
			__do_IRQ(irq);
	} else if (printk_ratelimit()) {
		printk(KERN_EMERG "%s: %d.%d No irq handler for vector\n", "do_IRQ", smp_processor_id(), vector);
	}
	irq_exit();
	set_irq_regs(old);
	return 1;
}

// The loop runs on the stack it is called on.
void do_softirq(void)
{
	if (in_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (read_pda(__softirq_pending))
		__do_softirq();
	WARN_ON_ONCE(in_softirq());
	local_irq_restore(flags);
}
