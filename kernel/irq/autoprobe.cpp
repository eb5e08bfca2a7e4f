// Finding the line of a device that cannot tell its interrupt: every idle
// line is started, the device is made to interrupt, and the lines whose
// waiting mark a flow handler cleared are the candidates.
#include <quarn/irq.h>
#include <quarn/export.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>

static DEFINE_MUTEX(irq_probe_mutex);

static bool probeable(struct irq_desc *desc)
{
	return !desc->action && !(desc->status & IRQ_NOPROBE);
}

extern "C" u64 probe_irq_on(void)
{
	mutex_lock(&irq_probe_mutex);

	// First wake the lines so that what is already pending fires now and
	// not during the window below.
	for (unsigned int i = NR_IRQS - 1; i > 0; i--) {
		struct irq_desc *desc = &irq_desc[i];
		irqsave_guard g(desc->lock);
		if (!probeable(desc))
			continue;
		if (desc->handle_irq == handle_bad_irq)
			desc->handle_irq = nullptr;
		if (desc->chip->set_type)
			(void)desc->chip->set_type(i, 0x10);
		desc->chip->startup(i);
	}
	msleep(20);

	for (unsigned int i = NR_IRQS - 1; i > 0; i--) {
		struct irq_desc *desc = &irq_desc[i];
		irqsave_guard g(desc->lock);
		if (!probeable(desc))
			continue;
		desc->status |= IRQ_AUTODETECT | IRQ_WAITING;
		if (desc->chip->startup(i))
			desc->status |= IRQ_PENDING;
	}
	msleep(100);

	u64 mask = 0;
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *desc = &irq_desc[i];
		irqsave_guard g(desc->lock);
		if (!(desc->status & IRQ_AUTODETECT))
			continue;
		if (!(desc->status & IRQ_WAITING)) {
			// Fired with nobody asking: not the device's line.
			desc->status &= ~IRQ_AUTODETECT;
			desc->chip->shutdown(i);
		} else if (i < 32) {
			mask |= 1ull << i;
		}
	}
	return mask;
}
EXPORT_SYMBOL(probe_irq_on);

// Ends the probe: the fired lines, as the first found and their number.
static unsigned int end_probe(int *first, unsigned int *fired_mask)
{
	unsigned int nr_fired = 0;
	*first = 0;
	*fired_mask = 0;
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *desc = &irq_desc[i];
		irqsave_guard g(desc->lock);
		if (!(desc->status & IRQ_AUTODETECT))
			continue;
		if (!(desc->status & IRQ_WAITING)) {
			if (!nr_fired)
				*first = (int)i;
			nr_fired++;
			if (i < 16)
				*fired_mask |= 1u << i;
		}
		desc->status &= ~IRQ_AUTODETECT;
		desc->chip->shutdown(i);
	}
	mutex_unlock(&irq_probe_mutex);
	return nr_fired;
}

extern "C" int probe_irq_off(u64 mask)
{
	int first;
	unsigned int fired_mask;
	unsigned int nr_fired = end_probe(&first, &fired_mask);
	return nr_fired > 1 ? -first : first;
}
EXPORT_SYMBOL(probe_irq_off);

extern "C" unsigned int probe_irq_mask(u64 mask)
{
	int first;
	unsigned int fired_mask;
	(void)end_probe(&first, &fired_mask);
	return fired_mask & (unsigned int)mask;
}
EXPORT_SYMBOL(probe_irq_mask);
