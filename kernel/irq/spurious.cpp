// Watching lines for interrupts nobody claims: a stuck line is reported
// and shut off; optionally other lines are polled for misrouted ones.
#define MODULE_PARAM_PREFIX "spurious."
#include <quarn/irq.h>
#include <quarn/printk.h>
#include <quarn/jiffies.h>
#include <quarn/kallsyms.h>
#include <quarn/init.h>
#include <quarn/moduleparam.h>
#include <asm/irqflags.h>

bool irq_debug_off;
unsigned int irq_fixup_mode;
int bad_irq_report_budget = 100;

static void report_bad_irq(unsigned int irq, struct irq_desc *desc, int ret)
{
	if (ret != IRQ_NONE && ret != IRQ_HANDLED)
		printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, ret);
	else
		printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	printk(KERN_ERR "handlers:\n");
	for (struct irqaction *a = desc->action; a; a = a->next) {
		char name[KSYM_SYMBOL_LEN];
		sprint_symbol(name, (unsigned long)a->handler);
		printk(KERN_ERR "[<%p>]", (void *)a->handler);
		printk(" (%s)", name);
		printk("\n");
	}
}

// Offers an unclaimed interrupt to the shared handlers of every other line.
static int poll_misrouted_irqs(unsigned int irq)
{
	int ok = 0;
	for (unsigned int i = 1; i < NR_IRQS; i++) {
		if (i == irq)
			continue;
		struct irq_desc *desc = &irq_desc[i];
		spin_lock_irqs_off(&desc->lock);
		struct irqaction *action = desc->action;
		if (!action) {
			spin_unlock_irqs_off(&desc->lock);
			continue;
		}
		// Another processor is in this line's handlers, so they are not entered a second time. The
		// pending bit makes a flow that loops, such as the edge flow, go round again.
		if (desc->status & IRQ_INPROGRESS) {
			if (action->flags & IRQA_SHARED)
				desc->status |= IRQ_PENDING;
			spin_unlock_irqs_off(&desc->lock);
			continue;
		}
		// Claims the line as a flow would: other flows stay out and free_irq waits while the lock
		// is dropped.
		desc->status |= IRQ_INPROGRESS;
		spin_unlock_irqs_off(&desc->lock);
		for (; action; action = action->next)
			if ((action->flags & IRQA_SHARED) && action->handler(i, action->dev_id) == IRQ_HANDLED)
				ok = 1;
		// A handler may have turned interrupts on, and the lock taken next is also taken in
		// interrupt context.
		local_irq_disable();
		spin_lock_irqs_off(&desc->lock);
		bool ran = false;
		// Interrupts that hit this line during the poll found it in progress and may only have
		// been marked pending, so they are served here.
		while ((desc->status & IRQ_PENDING) && desc->action) {
			spin_unlock_irqs_off(&desc->lock);
			handle_IRQ_event(i, desc->action);
			spin_lock_irqs_off(&desc->lock);
			desc->status &= ~IRQ_PENDING;
			ran = true;
		}
		desc->status &= ~IRQ_INPROGRESS;
		if (ran && desc->chip->end)
			desc->chip->end(i);
		spin_unlock_irqs_off(&desc->lock);
	}
	return ok;
}

void note_interrupt(unsigned int irq, struct irq_desc *desc, int ret)
{
	if (ret != IRQ_HANDLED) {
		// Unclaimed interrupts more than a tenth of a second apart start the count again, so
		// occasional strays don't add up. With HZ at 1000, a gap of 150 ticks sets it to 1 and a
		// gap of 50 adds one.
		if (time_after(jiffies, (unsigned long)desc->last_unhandled + HZ / 10))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
		// The budget limits reports of bogus return values only; the report made when a line is
		// shut off does not draw on it.
		if (ret != IRQ_NONE && bad_irq_report_budget > 0) {
			bad_irq_report_budget--;
			report_bad_irq(irq, desc, ret);
		}
	}
	if (irq_fixup_mode) {
		bool poll = ret == IRQ_NONE ||
			    (irq_fixup_mode == 2 && (irq == 0 || (desc->action && (desc->action->flags & IRQA_POLL))));
		if (poll) {
			int claimed = poll_misrouted_irqs(irq);
			// The poll returns 0 or 1 and the count was brought to at least 1 above, so it can't
			// drop below zero.
			if (ret == IRQ_NONE)
				desc->irqs_unhandled -= claimed;
		}
	}
	if (++desc->irq_count < 100000)
		return;
	desc->irq_count = 0;
	// Judged once per 100000 interrupts. With 99 claimed, 99901 unclaimed ones in close succession
	// shut the line off; with 100 claimed, 99900 is not enough.
	if (desc->irqs_unhandled > 99900) {
		report_bad_irq(irq, desc, ret);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		desc->status |= IRQ_DISABLED | IRQ_SPURIOUS_OFF;
		// Counts as one more disable, so enable_irq, or a handler newly sharing the line, can undo
		// it.
		desc->depth++;
		desc->chip->disable(irq);
	}
	desc->irqs_unhandled = 0;
}

static int __init noirqdebug_setup(char *str)
{
	irq_debug_off = true;
	printk(KERN_INFO "IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int __init irqfixup_setup(char *str)
{
	irq_fixup_mode = 1;
	printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
	printk(KERN_WARNING "This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *str)
{
	irq_fixup_mode = 2;
	printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
	printk(KERN_WARNING "This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);

// The switch is a bool; the parameter parser works on an int.
static int set_noirqdebug(char *val, const struct kernel_param *kp)
{
	int on = irq_debug_off;
	// The parser writes through arg, so it gets a copy of the parameter that points at the local
	// int. The real switch changes only after the value has parsed.
	struct kernel_param as_int = *kp;
	as_int.arg = &on;
	if (int err = param_set_bool(val, &as_int); err)
		return err;
	irq_debug_off = on;
	return 0;
}

static int get_noirqdebug(char *buffer, const struct kernel_param *kp)
{
	int on = irq_debug_off;
	struct kernel_param as_int = *kp;
	as_int.arg = &on;
	return param_get_bool(buffer, &as_int);
}

module_param_call(noirqdebug, set_noirqdebug, get_noirqdebug, &irq_debug_off, 0644);
// The number is not range-checked: a value above 2 acts like 1, because only 2 is tested for by
// name.
module_param_named(irqfixup, irq_fixup_mode, uint, 0644);
