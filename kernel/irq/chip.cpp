// Installing controllers and flows on lines, and the flow handlers: each
// talks to its kind of controller in the order that kind of line needs.
#include <quarn/irq.h>
#include <quarn/msi.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <asm/irqflags.h>

// Fills in a line's descriptor, meaning its controller, its flow handler and the data they use,
// and supplies the flow handlers that run when a line fires. Numbers from NR_IRQS up are refused
// before the table is indexed. The locked flows mark the line in progress, let run_actions drop
// the lock around the drivers, then clear the mark and reopen or finish the line; the
// per-processor and bad-line flows take no lock. Install the controller before the flow, since
// set_irq_flow_handler warns and substitutes dummy_irq_chip when it gets a real flow for a line
// without one.
static void default_enable(unsigned int irq)
{
	struct irq_desc *desc = &irq_desc[irq];
	desc->chip->unmask(irq);
	desc->status &= ~IRQ_MASKED;
}

// Leaves the controller alone: disable_irq_nosync sets IRQ_DISABLED itself, and the level, edge
// and fasteoi flows mask the line if it fires while that bit is set.
static void default_disable(unsigned int irq) {}

static unsigned int default_startup(unsigned int irq)
{
	irq_desc[irq].chip->enable(irq);
	return 0;
}

// Unlike the default disable this one really masks, because free_irq uses it once no handler is
// left to take the interrupts.
static void default_shutdown(unsigned int irq)
{
	struct irq_desc *desc = &irq_desc[irq];
	desc->chip->mask(irq);
	desc->status |= IRQ_MASKED;
}

static void noop_end(unsigned int irq) {}

// Writes into the chip itself, so the chip must be writable and the defaults reach each line that
// shares it. Only empty slots are filled, so a second run on the same chip changes nothing.
void irq_chip_fill_defaults(struct irq_chip *chip)
{
	if (!chip->enable)
		chip->enable = default_enable;
	if (!chip->disable)
		chip->disable = default_disable;
	if (!chip->startup)
		chip->startup = default_startup;
	// Needs the disable slot filled first. A chip with its own disable uses it for shutdown too;
	// one left with the empty default gets a real mask. Done earlier, this could copy a null
	// pointer.
	if (!chip->shutdown)
		chip->shutdown = chip->disable != default_disable ? chip->disable : default_shutdown;
	if (!chip->name)
		chip->name = chip->typename_;
	if (!chip->end)
		chip->end = noop_end;
}

int set_irq_chip(unsigned int irq, struct irq_chip *chip)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to install chip for IRQ%d\n", irq);
		WARN_ON(1);
		return -EINVAL;
	}
	// Null takes the controller away: the line gets the placeholder, whose ack reports the
	// interrupt as bad.
	if (!chip)
		chip = &no_irq_chip;
	struct irq_desc *desc = &irq_desc[irq];
	irqsave_guard g(desc->lock);
	irq_chip_fill_defaults(chip);
	desc->chip = chip;
	return 0;
}
EXPORT_SYMBOL(set_irq_chip);

// Hands the trigger type to the controller and returns its answer; nothing is kept in the
// descriptor here. A bad number gives -ENODEV, not the -EINVAL of the other setters, and a
// controller with no set_type gives -ENXIO.
int set_irq_type(unsigned int irq, unsigned int type)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to set irq type for IRQ%d\n", irq);
		return -ENODEV;
	}
	struct irq_desc *desc = &irq_desc[irq];
	if (!desc->chip->set_type)
		return -ENXIO;
	irqsave_guard g(desc->lock);
	return desc->chip->set_type(irq, type);
}
EXPORT_SYMBOL(set_irq_type);

int set_irq_data(unsigned int irq, void *data)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to install controller data for IRQ%d\n", irq);
		return -EINVAL;
	}
	struct irq_desc *desc = &irq_desc[irq];
	irqsave_guard g(desc->lock);
	desc->handler_data = data;
	return 0;
}
EXPORT_SYMBOL(set_irq_data);

int set_irq_chip_data(unsigned int irq, void *data)
{
	if (irq >= NR_IRQS || !irq_desc[irq].chip) {
		printk(KERN_ERR "BUG: bad set_irq_chip_data(IRQ#%d)\n", irq);
		return -EINVAL;
	}
	struct irq_desc *desc = &irq_desc[irq];
	irqsave_guard g(desc->lock);
	desc->chip_data = data;
	return 0;
}
EXPORT_SYMBOL(set_irq_chip_data);

int set_irq_msi(unsigned int irq, struct msi_desc *entry)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to install msi data for IRQ%d\n", irq);
		return -EINVAL;
	}
	struct irq_desc *desc = &irq_desc[irq];
	irqsave_guard g(desc->lock);
	desc->msi_desc = entry;
	// The entry learns its line number as well. Passing null clears only the descriptor's side, so
	// the old entry keeps its number.
	if (entry)
		entry->irq = irq;
	return 0;
}
EXPORT_SYMBOL(set_irq_msi);

void init_dynamic_irq(unsigned int irq)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to initialize invalid IRQ%d\n", irq);
		WARN_ON(1);
		return;
	}
	struct irq_desc *desc = &irq_desc[irq];
	irqsave_guard g(desc->lock);
	desc->status = IRQ_DISABLED;
	desc->chip = &no_irq_chip;
	desc->handle_irq = handle_bad_irq;
	// One disable outstanding, in step with IRQ_DISABLED. At depth 0 the next enable_irq would
	// warn that it is unbalanced.
	desc->depth = 1;
	desc->msi_desc = nullptr;
	desc->handler_data = nullptr;
	desc->chip_data = nullptr;
	desc->action = nullptr;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->affinity = ~0ull;
}
EXPORT_SYMBOL(init_dynamic_irq);

void release_dynamic_irq(unsigned int irq)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to cleanup invalid IRQ%d\n", irq);
		WARN_ON(1);
		return;
	}
	struct irq_desc *desc = &irq_desc[irq];
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	// A line that still has a handler is left as it is: with the chip replaced, a later free_irq
	// would shut down the placeholder and not the real controller.
	if (desc->action) {
		spin_unlock_irqrestore(&desc->lock, flags);
		printk(KERN_ERR "Destroying IRQ%d without calling free_irq\n", irq);
		WARN_ON(1);
		return;
	}
	desc->msi_desc = nullptr;
	desc->handler_data = nullptr;
	desc->chip_data = nullptr;
	desc->handle_irq = handle_bad_irq;
	desc->chip = &no_irq_chip;
	desc->name = nullptr;
	spin_unlock_irqrestore(&desc->lock, flags);
}
EXPORT_SYMBOL(release_dynamic_irq);

// Prefers the combined call. Otherwise it masks before it acks, so a level that is still asserted
// can't raise the line again between the two.
static void mask_ack_irq(struct irq_desc *desc, unsigned int irq)
{
	if (desc->chip->mask_ack) {
		desc->chip->mask_ack(irq);
	} else {
		if (desc->chip->mask)
			desc->chip->mask(irq);
		if (desc->chip->ack)
			desc->chip->ack(irq);
	}
}

// Runs the line's actions with the lock dropped; the caller set nothing.
static void run_actions(unsigned int irq, struct irq_desc *desc)
{
	struct irqaction *action = desc->action;
	// Set before the lock is dropped. free_irq unlinks under the lock and waits for this bit to
	// clear before it frees, so the list read above stays valid while the drivers run. The caller
	// clears the bit.
	desc->status |= IRQ_INPROGRESS;
	spin_unlock_irqs_off(&desc->lock);
	int r = handle_IRQ_event(irq, action);
	if (!irq_debug_off)
		note_interrupt(irq, desc, r);
	spin_lock_irqs_off(&desc->lock);
}

void handle_level_irq(unsigned int irq, struct irq_desc *desc)
{
	spin_lock_irqs_off(&desc->lock);
	// The device holds a level line asserted until its driver has served it, so an open line would
	// fire again at once.
	mask_ack_irq(desc, irq);
	if (desc->status & IRQ_INPROGRESS)
		goto out;
	desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	kstat_incr_irqs_this_cpu(irq);
	if (!desc->action || (desc->status & IRQ_DISABLED))
		goto out;
	run_actions(irq, desc);
	desc->status &= ~IRQ_INPROGRESS;
	// A driver may have disabled the line while the lock was dropped. It then stays masked, and
	// the chip's enable reopens it later.
	if (!(desc->status & IRQ_DISABLED) && desc->chip->unmask)
		desc->chip->unmask(irq);
out:
	spin_unlock_irqs_off(&desc->lock);
}

void handle_edge_irq(unsigned int irq, struct irq_desc *desc)
{
	spin_lock_irqs_off(&desc->lock);
	desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	// An edge isn't repeated by the device, so one that arrives while the line is busy or disabled
	// is remembered as IRQ_PENDING, for the loop below or for enable_irq to pick up.
	if ((desc->status & (IRQ_INPROGRESS | IRQ_DISABLED)) || !desc->action) {
		desc->status |= IRQ_PENDING | IRQ_MASKED;
		mask_ack_irq(desc, irq);
		goto out;
	}
	kstat_incr_irqs_this_cpu(irq);
	if (desc->chip->ack)
		desc->chip->ack(irq);
	desc->status |= IRQ_INPROGRESS;
	do {
		// The last handler may have been freed during the previous pass.
		if (!desc->action) {
			if (desc->chip->mask)
				desc->chip->mask(irq);
			break;
		}
		// Another edge came during the last pass and masked the line. For example, edge A is
		// running when edge B sets both bits on another processor and leaves; A's loop unmasks
		// here, clears both and runs the actions once more.
		if ((desc->status & (IRQ_PENDING | IRQ_MASKED | IRQ_DISABLED)) == (IRQ_PENDING | IRQ_MASKED)) {
			if (desc->chip->unmask)
				desc->chip->unmask(irq);
			desc->status &= ~IRQ_MASKED;
		}
		// Cleared before the drivers run, so that an edge arriving during the run sets it again
		// and gets its own pass.
		desc->status &= ~IRQ_PENDING;
		run_actions(irq, desc);
	} while ((desc->status & (IRQ_PENDING | IRQ_DISABLED)) == IRQ_PENDING);
	desc->status &= ~IRQ_INPROGRESS;
out:
	spin_unlock_irqs_off(&desc->lock);
}

void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc)
{
	spin_lock_irqs_off(&desc->lock);
	if (desc->status & IRQ_INPROGRESS)
		goto out;
	desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	kstat_incr_irqs_this_cpu(irq);
	if (!desc->action || (desc->status & IRQ_DISABLED)) {
		desc->status |= IRQ_PENDING;
		if (desc->chip->mask)
			desc->chip->mask(irq);
		goto out;
	}
	desc->status &= ~IRQ_PENDING;
	run_actions(irq, desc);
	desc->status &= ~IRQ_INPROGRESS;
out:
	// Busy and disabled lines come through here too, because the controller waits for the end of
	// each interrupt it has delivered.
	if (desc->chip->eoi)
		desc->chip->eoi(irq);
	spin_unlock_irqs_off(&desc->lock);
}

// Makes no controller call, so any masking or acknowledging the line needs has to happen outside
// this flow.
void handle_simple_irq(unsigned int irq, struct irq_desc *desc)
{
	spin_lock_irqs_off(&desc->lock);
	if (desc->status & IRQ_INPROGRESS)
		goto out;
	desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	kstat_incr_irqs_this_cpu(irq);
	if (!desc->action || (desc->status & IRQ_DISABLED))
		goto out;
	run_actions(irq, desc);
	desc->status &= ~IRQ_INPROGRESS;
out:
	spin_unlock_irqs_off(&desc->lock);
}

// Several processors may be in here for the same number at once, so there is no lock and no
// in-progress mark that would make one turn the other away.
void handle_percpu_irq(unsigned int irq, struct irq_desc *desc)
{
	kstat_incr_irqs_this_cpu(irq);
	if (desc->chip->ack)
		desc->chip->ack(irq);
	if (desc->action) {
		int r = handle_IRQ_event(irq, desc->action);
		if (!irq_debug_off)
			note_interrupt(irq, desc, r);
	}
	if (desc->chip->eoi)
		desc->chip->eoi(irq);
}

void handle_bad_irq(unsigned int irq, struct irq_desc *desc)
{
	dump_irq_desc(irq, desc);
	kstat_incr_irqs_this_cpu(irq);
	ack_bad_irq(irq);
}

void set_irq_flow_handler(unsigned int irq, irq_flow_handler_t flow, int is_chained, const char *name)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to install type control for IRQ%d\n", irq);
		WARN_ON(1);
		return;
	}
	struct irq_desc *desc = &irq_desc[irq];
	if (!flow) {
		flow = handle_bad_irq;
	} else if (desc->chip == &no_irq_chip) {
		printk(KERN_WARNING "Trying to install %sinterrupt handler for IRQ%d\n", is_chained ? "chained " : "",
		       irq);
		desc->chip = &dummy_irq_chip;
	}
	irqsave_guard g(desc->lock);
	if (flow == handle_bad_irq) {
		// The placeholder is skipped because its ack would report a bad interrupt.
		if (desc->chip != &no_irq_chip)
			mask_ack_irq(desc, irq);
		desc->status |= IRQ_DISABLED;
		desc->depth = 1;
	}
	desc->handle_irq = flow;
	desc->name = name;
	// No request_irq will come to open a chained line, so it is opened here, with depth 0 to match
	// the cleared IRQ_DISABLED. IRQ_NOREQUEST makes request_irq refuse it from now on.
	if (flow != handle_bad_irq && is_chained) {
		desc->status &= ~IRQ_DISABLED;
		desc->status |= IRQ_NOREQUEST | IRQ_NOPROBE;
		desc->depth = 0;
		if (desc->chip->unmask)
			desc->chip->unmask(irq);
	}
}
EXPORT_SYMBOL(set_irq_flow_handler);

void set_irq_chip_and_flow(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t flow)
{
	(void)set_irq_chip(irq, chip); // reports a bad line itself, as the flow handler does
	set_irq_flow_handler(irq, flow, 0, nullptr);
}
EXPORT_SYMBOL(set_irq_chip_and_flow);

void set_irq_chip_and_flow_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t flow,
				const char *name)
{
	(void)set_irq_chip(irq, chip); // reports a bad line itself, as the flow handler does
	set_irq_flow_handler(irq, flow, 0, name);
}
EXPORT_SYMBOL(set_irq_chip_and_flow_name);
