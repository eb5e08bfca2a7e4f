// The descriptor table, the placeholder chips, the generic flow and the
// loop that runs a line's driver handlers.
#include <quarn/irq.h>
#include <quarn/percpu.h>
#include <quarn/kernel_stat.h>
#include <quarn/printk.h>
#include <quarn/kallsyms.h>
#include <quarn/cpumask.h>
#include <quarn/export.h>
#include <asm/irqflags.h>

// Holds the table with one descriptor per line, the two placeholder controllers, the interrupt
// counters and the code that calls the drivers. The flow handlers reach the drivers through
// handle_IRQ_event, which they enter without the descriptor lock and which returns with interrupts
// off. __do_IRQ is a complete flow of its own, built on the chip's ack and end calls.
// dump_irq_desc prints a descriptor when an interrupt hits a line that has no proper setup.
static void noop(unsigned int) {}
static unsigned int noop_ret(unsigned int) { return 0; }

static void ack_bad(unsigned int irq)
{
	dump_irq_desc(irq, &irq_desc[irq]);
	ack_bad_irq(irq);
}

// Its address means "no controller": install_irq_action refuses such a line and register_irq_proc
// skips it. Ack is the one call here that does anything, and it reports the interrupt.
struct irq_chip no_irq_chip = {
	.name = "none",
	.startup = noop_ret,
	.shutdown = noop,
	.enable = noop,
	.disable = noop,
	.ack = ack_bad,
	.end = noop,
};

// The quiet counterpart, for a line that has a flow but no controller. It passes the check in
// install_irq_action, so drivers can be attached.
struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.startup = noop_ret,
	.shutdown = noop,
	.enable = noop,
	.disable = noop,
	.ack = noop,
	.mask = noop,
	.unmask = noop,
	.end = noop,
};

#define IRQ_DESC_INIT                                                                   \
	{                                                                               \
		.handle_irq = handle_bad_irq, .chip = &no_irq_chip, .status = IRQ_DISABLED, \
		.depth = 1, .lock = __IRQ_SPIN_LOCK_UNLOCKED(irq_desc.lock), .affinity = ~0ull,  \
	}

// Every entry starts unassigned, as static data: 2304 = 9 * 256 copies.
#define IRQ_R4(...) __VA_ARGS__, __VA_ARGS__, __VA_ARGS__, __VA_ARGS__
// Copies multiply by nesting: 4 * 4 = 16, then 16 * 16 = 256. The macros are variadic because the
// initialiser itself contains commas.
#define IRQ_R16(...) IRQ_R4(IRQ_R4(__VA_ARGS__))
#define IRQ_R256(...) IRQ_R16(IRQ_R16(__VA_ARGS__))
// The table below has nine rows of 256. With a larger NR_IRQS the tail would be zeroed, leaving
// null chip and flow pointers.
static_assert(NR_IRQS == 9 * 256);
struct irq_desc irq_desc[NR_IRQS] = {
	IRQ_R256(IRQ_DESC_INIT), IRQ_R256(IRQ_DESC_INIT), IRQ_R256(IRQ_DESC_INIT),
	IRQ_R256(IRQ_DESC_INIT), IRQ_R256(IRQ_DESC_INIT), IRQ_R256(IRQ_DESC_INIT),
	IRQ_R256(IRQ_DESC_INIT), IRQ_R256(IRQ_DESC_INIT), IRQ_R256(IRQ_DESC_INIT),
};

// Rewrites the locks and drops any chip or action along with the rest, so it must run before lines
// are in use.
void early_init_irq_descs(void)
{
	for (unsigned int i = 0; i < NR_IRQS; i++)
		irq_desc[i] = IRQ_DESC_INIT;
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu) { return kstat_cpu(cpu).irqs[irq]; }

unsigned int kstat_irqs(unsigned int irq)
{
	unsigned int sum = 0;
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
		sum += kstat_irqs_cpu(irq, cpu);
	return sum;
}

void kstat_incr_irqs_this_cpu(unsigned int irq) { kstat_this_cpu.irqs[irq]++; }

int handle_IRQ_event(unsigned int irq, struct irqaction *action)
{
	int ret = 0;
	unsigned long status = 0;

	// The first action's flags decide this for the whole chain.
	if (!(action->flags & IRQA_IRQS_OFF))
		local_irq_enable();
	// The body runs before the test, so the caller must pass at least one action. Each handler is
	// asked even after another has claimed the interrupt, and the answers are ORed together.
	do {
		int r = action->handler(irq, action->dev_id);
		if (r == IRQ_HANDLED)
			status |= action->flags;
		ret |= r;
		action = action->next;
	} while (action);
	if (status & IRQA_ENTROPY)
		random_add_irq_timing(irq);
	// Handlers may have run with interrupts on, while the flows retake the descriptor lock with a
	// call that expects them off.
	local_irq_disable();
	return ret;
}

unsigned int __do_IRQ(unsigned int irq)
{
	struct irq_desc *desc = &irq_desc[irq];
	struct irqaction *action = nullptr;

	kstat_incr_irqs_this_cpu(irq);
	spin_lock_irqs_off(&desc->lock);
	if (desc->chip->ack)
		desc->chip->ack(irq);
	// Pending is set first and taken back only if this processor will run the actions. Otherwise
	// it stays, for the processor already in the loop below or for a later enable.
	desc->status = (desc->status & ~(IRQ_REPLAY | IRQ_WAITING)) | IRQ_PENDING;
	if (!(desc->status & (IRQ_INPROGRESS | IRQ_DISABLED)) && desc->action) {
		action = desc->action;
		desc->status = (desc->status & ~IRQ_PENDING) | IRQ_INPROGRESS;
	}
	if (action) {
		for (;;) {
			spin_unlock_irqs_off(&desc->lock);
			int r = handle_IRQ_event(irq, action);
			if (!irq_debug_off)
				note_interrupt(irq, desc, r);
			spin_lock_irqs_off(&desc->lock);
			// An interrupt that arrived during the pass only set the bit and left. One more pass
			// serves it, however many came.
			if (!(desc->status & IRQ_PENDING))
				break;
			desc->status &= ~IRQ_PENDING;
			// A handler freed meanwhile leaves the current list.
			action = desc->action;
			if (!action)
				break;
		}
		desc->status &= ~IRQ_INPROGRESS;
	}
	desc->chip->end(irq);
	spin_unlock_irqs_off(&desc->lock);
	return 1;
}

static const char *sym(const void *p)
{
	static char buf[KSYM_SYMBOL_LEN];
	sprint_symbol(buf, (unsigned long)p);
	return buf;
}

void dump_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	static const struct {
		u32 bit;
		const char *name;
	} bits[] = {
		{IRQ_INPROGRESS, "IRQ_INPROGRESS"}, {IRQ_DISABLED, "IRQ_DISABLED"},
		{IRQ_PENDING, "IRQ_PENDING"},	    {IRQ_REPLAY, "IRQ_REPLAY"},
		{IRQ_AUTODETECT, "IRQ_AUTODETECT"}, {IRQ_WAITING, "IRQ_WAITING"},
		{IRQ_LEVEL, "IRQ_LEVEL"},	    {IRQ_MASKED, "IRQ_MASKED"},
		{IRQ_NOPROBE, "IRQ_NOPROBE"},	    {IRQ_NOREQUEST, "IRQ_NOREQUEST"},
		{IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
	};

	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->irq_count, desc->irqs_unhandled);
	printk("->handle_irq():  %p, ", (void *)desc->handle_irq);
	printk("%s\n", sym((const void *)desc->handle_irq));
	printk("->chip(): %p, ", desc->chip);
	printk("%s\n", sym(desc->chip));
	printk("->action(): %p\n", desc->action);
	if (desc->action) {
		printk("->action->handler(): %p, ", (void *)desc->action->handler);
		printk("%s\n", sym((const void *)desc->action->handler));
	}
	for (const auto &b : bits)
		if (desc->status & b.bit)
			printk("%14s set\n", b.name);
}
EXPORT_SYMBOL(dump_irq_desc);
