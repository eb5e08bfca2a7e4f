// The ZF Micro controller can lose an IN TD: the ED's head catches up
// with its tail while the driver still has TDs queued. A watchdog looks
// for such an ED once a second while interrupt EDs are scheduled; when it
// still looks so two start-of-frame interrupts later, the first TD is
// taken back as if the controller had completed it.
#include "ohci.h"
#include <quarn/jiffies.h>
#include <quarn/slab.h>

namespace {

void arm_watchdog(struct ohci_hcd *ohci) { mod_timer(&ohci->unlink_watchdog, round_jiffies(jiffies + 1000)); }

// The controller sees no TD on an IN ED that the driver has TDs on.
bool ed_lost_its_td(struct ed *ed)
{
	return (ed->hwINFO & ED_IN) && (ed->hwHeadP & TD_MASK) == (ed->hwTailP & TD_MASK) &&
	       !list_empty(&ed->td_list);
}

bool seen_before(struct ed **seen, unsigned int count, struct ed *ed)
{
	for (unsigned int i = 0; i < count; i++)
		if (seen[i] == ed)
			return true;
	return false;
}

// The first interrupt ED that lost its TD becomes the one to check.
void find_ed_to_check(struct ohci_hcd *ohci)
{
	unsigned int max = ohci->eds_scheduled, count = 0;
	auto **seen = static_cast<struct ed **>(kcalloc(max, sizeof(struct ed *), GFP_ATOMIC));
	if (!seen)
		return;
	for (unsigned int slot = 0; slot < NUM_INTS && !ohci->ed_to_check; slot++) {
		for (struct ed *ed = ohci->periodic[slot]; ed && count < max; ed = ed->ed_next) {
			if (seen_before(seen, count, ed))
				break;
			seen[count++] = ed;
			if (ed_lost_its_td(ed)) {
				ohci->ed_to_check = ed;
				ohci->zf_delay = 2;
				ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS_REG);
				ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRENABLE_REG);
				(void)ohci_readl(ohci, OHCI_CONTROL_REG);
				break;
			}
		}
	}
	kfree(seen);
}

} // namespace

void ohci_zf_watchdog(unsigned long data)
{
	auto *ohci = reinterpret_cast<struct ohci_hcd *>(data);
	irqsave_guard guard(ohci->lock);
	if (!ohci->eds_scheduled)
		return;
	if (!ohci->ed_to_check)
		find_ed_to_check(ohci);
	if (ohci->eds_scheduled)
		arm_watchdog(ohci);
}

void ohci_zf_init(struct ohci_hcd *ohci)
{
	init_timer(&ohci->unlink_watchdog);
	ohci->unlink_watchdog.function = ohci_zf_watchdog;
	ohci->unlink_watchdog.data = reinterpret_cast<unsigned long>(ohci);
	ohci->eds_scheduled = 0;
	ohci->ed_to_check = nullptr;
}

void ohci_zf_stop(struct ohci_hcd *ohci)
{
	if (ohci->flags & OHCI_QUIRK_ZFMICRO)
		del_timer_sync(&ohci->unlink_watchdog);
}

void ohci_zf_ed_scheduled(struct ohci_hcd *ohci)
{
	if (ohci->eds_scheduled++ == 0)
		arm_watchdog(ohci);
}

// ed leaves the schedule for good or until it is scheduled again.
void ohci_zf_ed_idle(struct ohci_hcd *ohci, struct ed *ed)
{
	if ((ohci->flags & OHCI_QUIRK_ZFMICRO) && ed->type == PIPE_INTERRUPT && ed->state != ED_IDLE &&
	    ohci->eds_scheduled)
		ohci->eds_scheduled--;
	ed->state = ED_IDLE;
}

// Under the lock, from the interrupt handler's start-of-frame step.
void ohci_zf_start_of_frame(struct ohci_hcd *ohci)
{
	struct ed *ed = ohci->ed_to_check;
	if (!ed)
		return;
	if (!ed_lost_its_td(ed)) {
		ohci->ed_to_check = nullptr;
		return;
	}
	if (--ohci->zf_delay)
		return;
	struct td *td = list_entry(ed->td_list.next, struct td, td_list);
	dev_printk(KERN_WARNING, ohci_dev(ohci), "Reclaiming orphan TD %p\n", td);
	ohci->ed_to_check = nullptr;
	ohci_takeback_td(ohci, td);
}
