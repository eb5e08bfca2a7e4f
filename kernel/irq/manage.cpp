// Attaching and detaching driver handlers, the disable depth, edge replay,
// wake-up arming and affinity moves.
#include <quarn/irq.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/cpumask.h>
#include <quarn/hardirq.h>
#include <quarn/export.h>
#include <asm/irqflags.h>

// Attaches driver handlers to lines, detaches them, and keeps the counts that let disables and
// wake requests nest. request_irq builds an action and install_irq_action links it under the
// descriptor lock, starting the line for the first one; free_irq unlinks it, stops the line after
// the last one and waits before freeing the memory. A new affinity is only noted in the
// descriptor, and move_native_irq or move_masked_irq applies it later. Drivers run with the lock
// dropped, so IRQ_INPROGRESS is what shows that a handler may still be running.
u64 default_irq_affinity = ~0ull;
bool irq_affinity_locked;

static u64 online_mask(void) { return cpu_online_map.bits[0]; }


// Must not be called from the line's own handler or with its lock held: the bit would never clear
// and the wait would not end.
void synchronize_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	struct irq_desc *desc = &irq_desc[irq];
	bool busy;
	do {
		while (READ_ONCE(desc->status) & IRQ_INPROGRESS)
			cpu_relax();
		// The loop above waits without the lock; the second look is taken under it, so the flow
		// handler's closing updates are finished before this returns.
		irqsave_guard g(desc->lock);
		busy = desc->status & IRQ_INPROGRESS;
	} while (busy);
}
EXPORT_SYMBOL(synchronize_irq);

void resend_irq_if_pending(struct irq_desc *desc, unsigned int irq)
{
	u32 status = desc->status;
	desc->chip->enable(irq);
	// Replays only an edge that was caught while the line was disabled and is not being replayed
	// already. A level line needs no replay, as a device still asserting it raises it again once
	// it is open.
	if ((status & (IRQ_PENDING | IRQ_REPLAY | IRQ_LEVEL)) == IRQ_PENDING) {
		desc->status = (status & ~IRQ_PENDING) | IRQ_REPLAY;
		if (desc->chip->retrigger)
			desc->chip->retrigger(irq);
	}
}

void disable_irq_nosync(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	struct irq_desc *desc = &irq_desc[irq];
	irqsave_guard g(desc->lock);
	// Only the step from 0 to 1 reaches the controller. Two disables leave depth 2 and need two
	// enables.
	if (!desc->depth++) {
		desc->status |= IRQ_DISABLED;
		desc->chip->disable(irq);
	}
}
EXPORT_SYMBOL(disable_irq_nosync);

void disable_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	disable_irq_nosync(irq);
	if (irq_desc[irq].action)
		synchronize_irq(irq);
}
EXPORT_SYMBOL(disable_irq);

// The caller holds the descriptor lock.
void enable_irq_locked(struct irq_desc *desc, unsigned int irq)
{
	switch (desc->depth) {
	// Depth stays at 0, so the next disable still sees the first step and acts on it.
	case 0:
		printk(KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
		WARN_ON(1);
		break;
	case 1:
		desc->status = (desc->status & ~IRQ_DISABLED) | IRQ_NOPROBE;
		resend_irq_if_pending(desc, irq);
		desc->depth = 0;
		break;
	default:
		desc->depth--;
	}
}

void enable_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	struct irq_desc *desc = &irq_desc[irq];
	irqsave_guard g(desc->lock);
	enable_irq_locked(desc, irq);
}
EXPORT_SYMBOL(enable_irq);

int set_irq_wake(unsigned int irq, unsigned int on)
{
	if (irq >= NR_IRQS)
		return -EINVAL;
	struct irq_desc *desc = &irq_desc[irq];
	int ret = 0;
	irqsave_guard g(desc->lock);
	if (on) {
		if (desc->wake_depth++ == 0) {
			// Only the first request reaches the controller: for on, on, off, off it is called at
			// the first and the fourth. If it refuses, the count returns to 0 and the next request
			// tries again.
			ret = desc->chip->set_wake ? desc->chip->set_wake(irq, 1) : -ENXIO;
			if (ret)
				desc->wake_depth = 0;
			else
				desc->status |= IRQ_WAKE_ARMED;
		}
	} else if (desc->wake_depth == 0) {
		printk("Unbalanced IRQ %d wake disable\n", irq);
		WARN_ON(1);
	} else if (--desc->wake_depth == 0) {
		ret = desc->chip->set_wake ? desc->chip->set_wake(irq, 0) : -ENXIO;
		// The controller refused, so the line still counts as armed and the caller can repeat the
		// call.
		if (ret)
			desc->wake_depth = 1;
		else
			desc->status &= ~IRQ_WAKE_ARMED;
	}
	return ret;
}
EXPORT_SYMBOL(set_irq_wake);

bool can_request_irq(unsigned int irq, unsigned long flags)
{
	if (irq >= NR_IRQS)
		return false;
	struct irq_desc *desc = &irq_desc[irq];
	if (desc->status & IRQ_NOREQUEST)
		return false;
	struct irqaction *action = desc->action;
	// Both sides must agree to share. Trigger types are not compared here, so request_irq can
	// still fail with -EBUSY after a true answer.
	return !action || ((action->flags & flags) & IRQA_SHARED);
}

int set_irq_affinity(unsigned int irq, u64 mask)
{
	if (irq >= NR_IRQS || !irq_desc[irq].chip->set_affinity)
		return -EINVAL;
	struct irq_desc *desc = &irq_desc[irq];
	irqsave_guard g(desc->lock);
	desc->pending_mask = mask;
	desc->status |= IRQ_AFFINITY_PENDING;
	return 0;
}

void move_masked_irq(unsigned int irq)
{
	struct irq_desc *desc = &irq_desc[irq];
	BUG_ON(!spin_is_locked(&desc->lock));
	if (!(desc->status & IRQ_AFFINITY_PENDING))
		return;
	desc->status &= ~IRQ_AFFINITY_PENDING;
	if (!desc->pending_mask || !desc->chip->set_affinity)
		return;
	// Processors may have gone offline since the mask was stored. If none of those asked for is
	// left, the request is dropped and the line stays where it is.
	u64 m = desc->pending_mask & online_mask();
	if (m)
		desc->chip->set_affinity(irq, m);
	desc->pending_mask = 0;
}

void move_native_irq(unsigned int irq)
{
	struct irq_desc *desc = &irq_desc[irq];
	// A disabled line keeps its request waiting, because the unmask below would open it.
	if (!(desc->status & IRQ_AFFINITY_PENDING) || (desc->status & IRQ_DISABLED))
		return;
	desc->chip->mask(irq);
	move_masked_irq(irq);
	desc->chip->unmask(irq);
}

static void select_irq_affinity(unsigned int irq, struct irq_desc *desc)
{
	if (!desc->chip->set_affinity)
		return;
	desc->affinity = online_mask() & default_irq_affinity;
	desc->chip->set_affinity(irq, desc->affinity);
}

int install_irq_action(unsigned int irq, struct irqaction *new_action)
{
	if (irq >= NR_IRQS)
		return -EINVAL;
	struct irq_desc *desc = &irq_desc[irq];
	if (desc->chip == &no_irq_chip)
		return -ENOSYS;
	if (new_action->flags & IRQA_ENTROPY)
		(void)random_irq_state_alloc(irq); // without it the line works and only feeds no entropy

	bool shared = false;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	if (struct irqaction *old = desc->action) {
		// Sharing needs consent from both sides and the same trigger; a rising and a falling
		// request differ in the XOR and give -EBUSY. Checking the first action is enough, since
		// later ones passed this same test against it.
		if (!(old->flags & new_action->flags & IRQA_SHARED) ||
		    ((old->flags ^ new_action->flags) & IRQA_TRIGGER_MASK)) {
			spin_unlock_irqrestore(&desc->lock, flags);
			return -EBUSY;
		}
		while (old->next)
			old = old->next;
		old->next = new_action;
		shared = true;
	} else {
		irq_chip_fill_defaults(desc->chip);
		unsigned int type = new_action->flags & IRQA_TRIGGER_MASK;
		if (type) {
			if (desc->chip->set_type) {
				int r = desc->chip->set_type(irq, type);
				if (r) {
					printk(KERN_ERR "setting trigger mode %d for irq %u failed (%pF)\n", type, irq,
					       (void *)desc->chip->set_type);
					spin_unlock_irqrestore(&desc->lock, flags);
					return r;
				}
			} else {
				printk(KERN_WARNING "No set_type function for IRQ %d (%s)\n", irq,
				       desc->chip->name ? desc->chip->name : "unknown");
			}
		} else if (desc->handle_irq == handle_bad_irq) {
			// The bad-line flow never runs actions, so it can't stay on a line that is getting
			// one.
			desc->handle_irq = nullptr;
		}
		desc->status &= ~(IRQ_INPROGRESS | IRQ_AUTODETECT | IRQ_WAITING | IRQ_SPURIOUS_OFF);
		if (!(desc->status & IRQ_NOAUTOEN)) {
			desc->status &= ~IRQ_DISABLED;
			desc->depth = 0;
			if (desc->chip->startup)
				desc->chip->startup(irq);
			else
				desc->chip->enable(irq);
		} else {
			// The line stays off until the driver asks for it; depth 1 means a single enable_irq
			// is enough.
			desc->depth = 1;
		}
		select_irq_affinity(irq, desc);
		// Linked after the line is started but under the same hold of the lock, so a flow that
		// takes the lock finds the action in place.
		desc->action = new_action;
	}
	if (new_action->flags & IRQA_NO_BALANCING)
		desc->status |= IRQ_FIXED_AFFINITY;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	// A new sharer may be the one that claims the interrupts, so a line shut off as stuck gets
	// another chance. note_interrupt raised the depth by one, and this takes it back, for example
	// from 1 to 0.
	if (shared && (desc->status & IRQ_SPURIOUS_OFF)) {
		desc->status &= ~IRQ_SPURIOUS_OFF;
		enable_irq_locked(desc, irq);
	}
	spin_unlock_irqrestore(&desc->lock, flags);
	new_action->irq = irq;
	// Done after unlocking, because the name check takes the descriptor lock itself. The line's
	// directory has to exist before the handler's can go into it.
	register_irq_proc(irq);
	new_action->dir = nullptr;
	register_handler_proc(irq, new_action);
	return 0;
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev_id)
{
	// free_irq finds an action by its dev_id, so sharers need one to be told apart.
	if ((flags & IRQA_SHARED) && !dev_id)
		return -EINVAL;
	if (irq >= NR_IRQS || (irq_desc[irq].status & IRQ_NOREQUEST) || !handler)
		return -EINVAL;
	struct irqaction *action = (struct irqaction *)kmalloc(sizeof(*action), GFP_ATOMIC);
	if (!action)
		return -ENOMEM;
	*action = {};
	action->handler = handler;
	action->flags = flags;
	action->name = name;
	action->dev_id = dev_id;
	int r = install_irq_action(irq, action);
	// On success the action belongs to the line until free_irq; on failure it was never linked and
	// is freed here.
	if (r)
		kfree(action);
	return r;
}
EXPORT_SYMBOL(request_irq);

void free_irq(unsigned int irq, void *dev_id)
{
	WARN_ON(in_interrupt());
	if (irq >= NR_IRQS)
		return;
	struct irq_desc *desc = &irq_desc[irq];
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	// Points at the link and not at the action, so the head and later entries are unlinked in the
	// same way. The first match is taken.
	struct irqaction **p = &desc->action;
	while (*p && (*p)->dev_id != dev_id)
		p = &(*p)->next;
	struct irqaction *action = *p;
	if (!action) {
		spin_unlock_irqrestore(&desc->lock, flags);
		printk(KERN_ERR "Trying to free already-free IRQ %d\n", irq);
		return;
	}
	*p = action->next;
	if (!desc->action) {
		desc->status |= IRQ_DISABLED;
		if (desc->chip->shutdown)
			desc->chip->shutdown(irq);
		else
			desc->chip->disable(irq);
	}
	spin_unlock_irqrestore(&desc->lock, flags);
	unregister_handler_proc(irq, action);
	// The action is already unlinked, so no new run can find it, but one that began earlier may
	// still be walking it. Freeing before this wait would leave that run with a dangling pointer.
	synchronize_irq(irq);
	kfree(action);
}
EXPORT_SYMBOL(free_irq);

void set_irq_probe(unsigned int irq)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to mark IRQ%d probeable\n", irq);
		return;
	}
	irqsave_guard g(irq_desc[irq].lock);
	irq_desc[irq].status &= ~IRQ_NOPROBE;
}

void set_irq_noprobe(unsigned int irq)
{
	if (irq >= NR_IRQS) {
		printk(KERN_ERR "Trying to mark IRQ%d non-probeable\n", irq);
		return;
	}
	irqsave_guard g(irq_desc[irq].lock);
	irq_desc[irq].status |= IRQ_NOPROBE;
}
