// PCI interrupt links: the router inputs the firmware describes as
// "PNP0C0F" devices. Each gets an IRQ from its _PRS, chosen by a penalty
// table that spreads links over IRQs, programmed with _SRS on first use.
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysdev.h>

// Gives each PCI interrupt link an IRQ and programs it into the router. acpi_pci_link_add reads
// the possible IRQs from _PRS and the present one from _CRS, lists the link and turns it off. The
// first acpi_pci_link_allocate_irq picks the IRQ with the lowest penalty and sets it with _SRS
// through acpi_pci_link_set; later calls share that IRQ and raise the count. The penalty table is
// shared by all links and has to be filled, by options and acpi_link_penalties_init, before the
// first allocation to influence it. This mutex guards the list and the links' state while they are
// allocated, freed, added, removed and resumed.
DEFINE_MUTEX(acpi_link_lock);
// Zero keeps an IRQ the firmware already set if _PRS allows it. Nonzero lets choose_irq move the
// link to a less loaded one.
constinit int acpi_irq_balance;

#define P4(x) x, x, x, x
#define P16(x) P4(x), P4(x), P4(x), P4(x)
// Indexed by IRQ, where a lower value is preferred. The initializers cover 0 to 15: 9, 10 and 11
// start as available to PCI, and 12 to 15 as used by ISA. Entries after those start at zero.
constinit int acpi_irq_penalty[ACPI_MAX_IRQS] = {
	PIRQ_PENALTY_ISA_ALWAYS, PIRQ_PENALTY_ISA_ALWAYS, PIRQ_PENALTY_ISA_ALWAYS,
	PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL,
	PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL,
	PIRQ_PENALTY_PCI_AVAILABLE, PIRQ_PENALTY_PCI_AVAILABLE, PIRQ_PENALTY_PCI_AVAILABLE,
	P4(PIRQ_PENALTY_ISA_USED),
};
#undef P4
#undef P16

namespace {

LIST_HEAD(acpi_link_list);
constinit int acpi_link_count;

// Called for each resource in _PRS. The first descriptor that has interrupts ends the walk, so
// later alternatives are not considered; empty ones are passed over.
acpi_status check_possible(struct acpi_resource *r, void *context)
{
	auto *link = (struct acpi_pci_link *)context;
	auto &irq = link->irq;
	switch (r->type) {
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_TAG: return AE_OK;
	case ACPI_RESOURCE_TYPE_IRQ: {
		const auto &p = r->data.irq;
		if (!p.interrupt_count)
			return AE_OK;
		// Zero entries are dropped, so possible_count can end up lower than the descriptor's own
		// count.
		for (u32 i = 0; i < p.interrupt_count && i < ACPI_MAX_RES_IRQS; i++) {
			if (!p.interrupts[i]) {
				printk(KERN_WARNING "ACPI: Invalid _PRS IRQ %d\n", p.interrupts[i]);
				continue;
			}
			irq.possible[irq.possible_count++] = p.interrupts[i];
		}
		// Trigger, polarity and descriptor type are kept because acpi_pci_link_set has to write
		// _SRS in the same form.
		irq.triggering = p.triggering;
		irq.polarity = p.polarity;
		irq.resource_type = ACPI_RESOURCE_TYPE_IRQ;
		return AE_CTRL_TERMINATE;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		const auto &p = r->data.extended_irq;
		if (!p.interrupt_count) {
			printk(KERN_WARNING "ACPI: Blank _PRS EXT IRQ resource\n");
			return AE_OK;
		}
		for (u32 i = 0; i < p.interrupt_count && i < ACPI_MAX_RES_IRQS; i++) {
			if (!p.interrupts[i]) {
				printk(KERN_WARNING "ACPI: Invalid _PRS IRQ %d\n", p.interrupts[i]);
				continue;
			}
			irq.possible[irq.possible_count++] = (u8)p.interrupts[i];
		}
		irq.triggering = p.triggering;
		irq.polarity = p.polarity;
		irq.resource_type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
		return AE_CTRL_TERMINATE;
	}
	default: printk(KERN_ERR "ACPI: _PRS resource type 0x%x isn't an IRQ\n", r->type); return AE_OK;
	}
}

// Takes the first interrupt listed in _CRS. If there is none, *irq keeps the caller's value, which
// get_current sets to 0.
acpi_status check_current(struct acpi_resource *r, void *context)
{
	int *irq = (int *)context;
	switch (r->type) {
	case ACPI_RESOURCE_TYPE_START_DEPENDENT:
	case ACPI_RESOURCE_TYPE_END_TAG: return AE_OK;
	case ACPI_RESOURCE_TYPE_IRQ:
		if (!r->data.irq.interrupt_count)
			return AE_OK;
		*irq = r->data.irq.interrupts[0];
		return AE_CTRL_TERMINATE;
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		if (!r->data.extended_irq.interrupt_count) {
			printk(KERN_WARNING "ACPI: Blank _CRS EXT IRQ resource\n");
			return AE_OK;
		}
		*irq = (int)r->data.extended_irq.interrupts[0];
		return AE_CTRL_TERMINATE;
	default: printk(KERN_ERR "ACPI: _CRS resource type 0x%x isn't an IRQ\n", r->type); return AE_OK;
	}
}

int get_current(struct acpi_pci_link *link)
{
	// Cleared first, so each early return leaves the link with no active IRQ and not with a stale
	// one.
	link->irq.active = 0;
	if (acpi_strict) {
		if (int r = acpi_bus_get_status(link->device); r) {
			printk(KERN_ERR "ACPI: Unable to read status\n");
			return r;
		}
		// In strict mode a disabled link's _CRS is not believed; the link counts as having no IRQ,
		// which is not an error.
		if (!(link->device->status & ACPI_STA_ENABLED))
			return 0;
	}
	int irq = 0;
	acpi_status s = acpi_walk_resources(link->device->handle, "_CRS", check_current, &irq);
	if (s != AE_OK) {
		acpi_exception("pci_link", s, "Evaluating _CRS");
		return -ENODEV;
	}
	if (acpi_strict && !irq) {
		printk(KERN_ERR "ACPI: _CRS returned 0\n");
		return -ENODEV;
	}
	// IRQs live in 8 bits here: a larger one cannot be driven.
	link->irq.active = irq > 255 ? 0 : (u8)irq;
	return 0;
}

void evaluate_dis(struct acpi_pci_link *link)
{
	(void)acpi_evaluate_object(link->device->handle, "_DIS", nullptr, nullptr);
}

bool is_possible(const struct acpi_pci_link *link, int irq)
{
	for (u32 i = 0; i < link->irq.possible_count; i++)
		if (link->irq.possible[i] == irq)
			return true;
	return false;
}

// Relies on driver_data, which acpi_pci_link_add sets and acpi_pci_link_remove clears. Null means
// the handle has no usable link.
struct acpi_pci_link *link_of(acpi_handle handle)
{
	struct acpi_device *device = nullptr;
	if (acpi_bus_get_device(handle, &device) || !device) {
		printk(KERN_ERR "ACPI: Invalid link device\n");
		return nullptr;
	}
	auto *link = (struct acpi_pci_link *)device->driver_data;
	if (!link)
		printk(KERN_ERR "ACPI: Invalid link context\n");
	return link;
}

// Chooses and programs an IRQ for a link on its first use; the caller holds the link lock.
int choose_irq(struct acpi_pci_link *link)
{
	auto &irq = link->irq;
	// An IRQ the firmware set but does not list in _PRS is dropped, which makes the link choose
	// afresh below.
	if (irq.active && !is_possible(link, irq.active)) {
		if (acpi_strict)
			printk(KERN_WARNING "ACPI: _CRS %d not found in _PRS\n", irq.active);
		irq.active = 0;
	}
	// With neither an active nor a possible IRQ the candidate is 0, which acpi_pci_link_set
	// refuses, so the allocation fails.
	int cand = irq.active ? irq.active : (irq.possible_count ? irq.possible[irq.possible_count - 1] : 0);
	if (acpi_irq_balance || !irq.active) {
		// Runs from the last entry to the first and replaces the candidate only for a strictly
		// lower penalty, so ties go to the later entry. With 5, 10 and 11 possible and equal
		// penalties 11 is taken; once a link uses 11, its penalty has grown and the next such link
		// takes 10.
		for (int i = irq.possible_count - 1; i >= 0; i--)
			if (acpi_irq_penalty[cand] > acpi_irq_penalty[irq.possible[i]])
				cand = irq.possible[i];
	}
	if (acpi_pci_link_set(link, cand)) {
		printk(KERN_ERR "ACPI: Unable to set IRQ for %s [%s]. Try pci=noacpi or acpi=off\n",
		       link->device->device_name, link->device->bus_id);
		return -1;
	}
	// Charged only after the link was programmed, using the active IRQ acpi_pci_link_set has just
	// stored. This is what spreads the following links over other IRQs.
	acpi_irq_penalty[irq.active] += PIRQ_PENALTY_PCI_USING;
	printk("ACPI: %s [%s] enabled at IRQ %d\n", link->device->device_name, link->device->bus_id, irq.active);
	irq.initialized = 1;
	return 0;
}

} // namespace

// Programs the IRQ and records it as active. Its callers here hold the link lock. IRQs outside 1
// to 255 are refused, since active is stored in 8 bits and 0 means none.
extern "C" int acpi_pci_link_set(struct acpi_pci_link *link, int irq)
{
	if (!link || !irq || irq > 255)
		return -EINVAL;
	struct acpi_resource res[2] = {};
	// _SRS takes a resource list, so the single interrupt descriptor has to be followed by an end
	// tag; hence the count of 2 passed below.
	res[1].type = ACPI_RESOURCE_TYPE_END_TAG;
	// Level-triggered interrupts can be shared between devices, edge-triggered ones are claimed as
	// exclusive.
	u8 sharable = link->irq.triggering == ACPI_LEVEL_SENSITIVE ? ACPI_SHARED : ACPI_EXCLUSIVE;
	switch (link->irq.resource_type) {
	case ACPI_RESOURCE_TYPE_IRQ:
		res[0].type = ACPI_RESOURCE_TYPE_IRQ;
		res[0].data.irq = {.descriptor_length = 3, .triggering = link->irq.triggering,
				   .polarity = link->irq.polarity, .sharable = sharable, .interrupt_count = 1,
				   .interrupts = {(u8)irq}};
		break;
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
		res[0].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
		res[0].data.extended_irq = {.producer_consumer = ACPI_CONSUMER, .triggering = link->irq.triggering,
					    .polarity = link->irq.polarity, .sharable = sharable,
					    .interrupt_count = 1, .interrupts = {(u32)irq}};
		break;
	default: printk(KERN_ERR "ACPI: Invalid Resource_type %d\n", link->irq.resource_type); return -EINVAL;
	}
	acpi_status s = acpi_set_current_resources(link->device->handle, res, 2);
	if (s != AE_OK) {
		acpi_exception("pci_link", s, "Evaluating _SRS");
		return -ENODEV;
	}
	if (acpi_bus_get_status(link->device))
		printk(KERN_ERR "ACPI: Unable to read status\n");
	else if (!(link->device->status & ACPI_STA_ENABLED))
		printk(KERN_WARNING "ACPI: %s [%s] disabled and referenced, BIOS bug\n", link->device->device_name,
		       link->device->bus_id);
	(void)get_current(link);
	// Some firmware reports another IRQ, or 0, from _CRS after a successful _SRS. The number just
	// programmed is believed: asked for 11 and told 0, the link still records 11.
	if (link->irq.active != irq) {
		printk(KERN_WARNING "ACPI: %s [%s] BIOS reported IRQ %d, using IRQ %d\n", link->device->device_name,
		       link->device->bus_id, link->irq.active, irq);
		link->irq.active = (u8)irq;
	}
	return 0;
}

// Returns the link's IRQ, or -1 on failure. The first call chooses and programs it, and later ones
// get the same IRQ, so functions on one link share it. Only index 0 is accepted, as a link holds a
// single IRQ here.
extern "C" int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity,
					  char **name)
{
	struct acpi_pci_link *link = link_of(handle);
	if (!link)
		return -1;
	if (index) {
		printk(KERN_ERR "ACPI: Invalid index %d\n", index);
		return -1;
	}
	mutex_guard g(acpi_link_lock);
	if (link->irq.initialized) {
		// Released to no one: program it again, as after _DIS.
		if (!link->refcnt)
			(void)acpi_pci_link_set(link, link->irq.active);
	} else if (choose_irq(link)) {
		return -1;
	}
	if (!link->irq.active) {
		printk(KERN_ERR "ACPI: Link active IRQ is 0!\n");
		return -1;
	}
	// Counted only once the link is known to have an IRQ. acpi_pci_link_resume_all uses the count
	// to tell which links need programming again.
	link->refcnt++;
	g.unlock();
	if (triggering)
		*triggering = link->irq.triggering;
	if (polarity)
		*polarity = link->irq.polarity;
	// Points into the device's own bus_id and is not a copy, so it is valid only as long as the
	// device is.
	if (name)
		*name = link->device->bus_id;
	return link->irq.active;
}

// Returns the IRQ on success, so that free_irq's caller gets a non-negative answer and stops
// searching the bridges.
extern "C" int acpi_pci_link_free_irq(acpi_handle handle)
{
	struct acpi_pci_link *link = link_of(handle);
	if (!link)
		return -1;
	mutex_guard g(acpi_link_lock);
	if (!link->irq.initialized) {
		printk(KERN_ERR "ACPI: Link isn't initialized\n");
		return -1;
	}
	// The count is never lowered: a released link stays enabled for the others.
	if (!link->refcnt)
		evaluate_dis(link);
	return link->irq.active;
}

extern "C" int acpi_pci_link_add(struct acpi_device *device)
{
	if (!device)
		return -EINVAL;
	auto *link = (struct acpi_pci_link *)kzalloc(sizeof(struct acpi_pci_link), GFP_KERNEL);
	if (!link)
		return -ENOMEM;
	link->device = device;
	strlcpy(device->device_name, "PCI Interrupt Link", sizeof(device->device_name));
	strlcpy(device->device_class, "pci_irq_routing", sizeof(device->device_class));
	// Lets link_of find the link from a handle; it is taken back below if _PRS cannot be read.
	device->driver_data = link;
	int result = 0;
	{
		mutex_guard g(acpi_link_lock);
		acpi_status s = acpi_walk_resources(device->handle, "_PRS", check_possible, link);
		if (s != AE_OK) {
			acpi_exception("pci_link", s, "Evaluating _PRS");
			result = -ENODEV;
		} else {
			(void)get_current(link);
			char line[128];
			int n = snprintf(line, sizeof(line), "ACPI: %s [%s] (IRQs", device->device_name, device->bus_id);
			bool found = false;
			// snprintf returns the length it wanted, so n can pass the end of the buffer. Each
			// further call is made only while n is below the size, as the remaining space would
			// otherwise go negative.
			for (u32 i = 0; i < link->irq.possible_count && n < (int)sizeof(line); i++) {
				bool act = link->irq.active == link->irq.possible[i];
				found |= act;
				n += snprintf(line + n, sizeof(line) - n, act ? " *%d" : " %d", link->irq.possible[i]);
			}
			if (n < (int)sizeof(line))
				n += snprintf(line + n, sizeof(line) - n, ")");
			// The active IRQ is starred in the list, as in "(IRQs 5 *10 11)". One that _PRS does
			// not offer is added after it, as in "(IRQs 5 10 11) *9".
			if (!found && n < (int)sizeof(line))
				n += snprintf(line + n, sizeof(line) - n, " *%d", link->irq.active);
			if (!(device->status & ACPI_STA_ENABLED) && n < (int)sizeof(line))
				n += snprintf(line + n, sizeof(line) - n, ", disabled.");
			printk(KERN_INFO "%s\n", line);
			list_add_tail(&link->node, &acpi_link_list);
			acpi_link_count++;
		}
		// Off until first use, whatever the firmware left.
		evaluate_dis(link);
	}
	// A failed link was never put on the list, so it can be freed without unlinking.
	if (result) {
		device->driver_data = nullptr;
		kfree(link);
	}
	return result;
}

extern "C" int acpi_pci_link_remove(struct acpi_device *device, int)
{
	if (!device || !device->driver_data)
		return -EINVAL;
	auto *link = (struct acpi_pci_link *)device->driver_data;
	{
		mutex_guard g(acpi_link_lock);
		// Unlinked under the lock before being freed, so a resume walking the list cannot meet a
		// freed link.
		list_del(&link->node);
		acpi_link_count--;
	}
	device->driver_data = nullptr;
	kfree(link);
	return 0;
}

// Writes the same IRQ again to each link that is in use; links never allocated stay off. One
// link's failure does not stop the others.
extern "C" int acpi_pci_link_resume_all(void)
{
	mutex_guard g(acpi_link_lock);
	struct acpi_pci_link *link;
	list_for_each_entry(link, &acpi_link_list, node)
		if (link->refcnt && link->irq.active && link->irq.initialized)
			(void)acpi_pci_link_set(link, link->irq.active);
	return 0;
}

// An IRQ in active use by ISA gets the heavier mark, others the same charge as one PCI link.
// Numbers outside the table are ignored.
extern "C" void acpi_penalize_isa_irq(int irq, int active)
{
	if (irq >= 0 && irq < ACPI_MAX_IRQS)
		acpi_irq_penalty[irq] += active ? PIRQ_PENALTY_ISA_USED : PIRQ_PENALTY_PCI_USING;
}

// Adds to the table for the links already listed, so it belongs after they are added and before
// the first allocation. A second run would add everything again.
extern "C" void acpi_link_penalties_init(void)
{
	struct acpi_pci_link *link;
	list_for_each_entry(link, &acpi_link_list, node) {
		if (link->irq.possible_count) {
			// A link's weight of 256 is shared among its choices: four possible IRQs get 64 each,
			// a single one the full 256. IRQs with few alternatives thus look more loaded. Only
			// IRQs below 16 are charged.
			int penalty = 256 / link->irq.possible_count;
			for (u32 i = 0; i < link->irq.possible_count; i++)
				if (link->irq.possible[i] < 16)
					acpi_irq_penalty[link->irq.possible[i]] += penalty;
		} else if (link->irq.active) {
			acpi_irq_penalty[link->irq.active] += 256;
		}
	}
	// The ACPI interrupt itself counts as one PCI user of its IRQ.
	if (acpi_gbl_FADT.sci_interrupt < ACPI_MAX_IRQS)
		acpi_irq_penalty[acpi_gbl_FADT.sci_interrupt] += PIRQ_PENALTY_PCI_USING;
}

// Reads up to 16 comma-separated numbers, with base 0 allowing hexadecimal. Numbers out of range
// are skipped, but text that is no number ends the list: "5,,7" handles only 5. For ISA the
// penalty is added to, for PCI it is replaced, which wipes earlier charges.
extern "C" int acpi_irq_option_parse(const char *s, int isa)
{
	for (int i = 0; i < 16 && s && *s; i++) {
		char *end;
		long irq = simple_strtol(s, &end, 0);
		if (end == s)
			break;
		if (irq >= 0 && irq < ACPI_MAX_IRQS) {
			if (isa)
				acpi_irq_penalty[irq] += PIRQ_PENALTY_ISA_USED;
			else
				acpi_irq_penalty[irq] = PIRQ_PENALTY_PCI_AVAILABLE;
		}
		if (*end != ',')
			break;
		s = end + 1;
	}
	return 1;
}

static int __init acpi_irq_isa(char *s) { return acpi_irq_option_parse(s, 1); }
__setup("acpi_irq_isa=", acpi_irq_isa);
static int __init acpi_irq_pci(char *s) { return acpi_irq_option_parse(s, 0); }
__setup("acpi_irq_pci=", acpi_irq_pci);
// This and the option below write the same flag, so the last one on the command line holds.
static int __init acpi_irq_balance_set(char *)
{
	acpi_irq_balance = 1;
	return 1;
}
__setup("acpi_irq_balance", acpi_irq_balance_set);
static int __init acpi_irq_nobalance_set(char *)
{
	acpi_irq_balance = 0;
	return 1;
}
__setup("acpi_irq_nobalance", acpi_irq_nobalance_set);
