// Choosing a conflict-free configuration from a device's options and
// programming it through the protocol.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/pnp.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include "pnp_internal.h"

// Activation runs from pnp_activate_dev through automatic assignment to the protocol's set hook,
// and only then is the device marked active; disabling calls the protocol's disable hook, clears
// the mark and drops the automatic resources. Assignment walks the option list once for each
// dependent set until one set fits, turning options into current resources and asking the conflict
// checks about candidates. This mutex covers each rebuild of the resource list, which is emptied
// and refilled in several steps. Resources without the automatic flag survive a rebuild and stand
// in for the option with the same index.
DEFINE_MUTEX(pnp_res_mutex);

EXTERN_C_BEGIN

// Debug listings.

static const char *resource_type_name(unsigned long flags)
{
	switch (flags & IORESOURCE_TYPE_BITS) {
	case IORESOURCE_IO:
		return "io";
	case IORESOURCE_MEM:
		return "mem";
	case IORESOURCE_IRQ:
		return "irq";
	case IORESOURCE_DMA:
		return "dma";
	}
	return "";
}

void dbg_pnp_show_resources(struct pnp_dev *dev, const char *desc)
{
	if (list_empty(&dev->resources)) {
		pnp_printk(KERN_DEBUG, dev, "%s: no current resources\n", desc);
		return;
	}
	pnp_printk(KERN_DEBUG, dev, "%s: current resources:\n", desc);
	struct pnp_resource *r;
	list_for_each_entry(r, &dev->resources, list) {
		struct resource *res = &r->res;
		char buf[96];
		int len = snprintf(buf, sizeof(buf), "  %-3s ", resource_type_name(res->flags));
		// A disabled entry holds placeholder numbers (-1, or 0-0 for a range), so they are not
		// printed.
		if (res->flags & IORESOURCE_DISABLED)
			snprintf(buf + len, sizeof(buf) - len, "disabled");
		else if (res->flags & (IORESOURCE_IO | IORESOURCE_MEM))
			snprintf(buf + len, sizeof(buf) - len, "%#lx-%#lx flags %#lx", res->start, res->end, res->flags);
		else
			snprintf(buf + len, sizeof(buf) - len, "%lld flags %#lx", static_cast<long long>(res->start),
				 res->flags);
		pnp_printk(KERN_DEBUG, dev, "%s\n", buf);
	}
}

static const char *priority_name(unsigned int priority)
{
	switch (priority) {
	case PNP_RES_PRIORITY_PREFERRED:
		return "preferred";
	case PNP_RES_PRIORITY_ACCEPTABLE:
		return "acceptable";
	case PNP_RES_PRIORITY_FUNCTIONAL:
		return "functional";
	}
	return "invalid";
}

int pnp_option_text(char *buf, int size, struct pnp_option *option)
{
	int len;
	if (pnp_option_is_dependent(option))
		len = snprintf(buf, size, "  dependent set %d (%s) ", pnp_option_set(option),
			       priority_name(pnp_option_priority(option)));
	else
		len = snprintf(buf, size, "  independent ");
	// Appends at len, which counts the characters the text would need, not those stored. Once len
	// reaches size, later pieces are dropped, so size - len never goes negative.
	auto put = [&](const char *fmt, auto... args) {
		if (len < size)
			len += snprintf(buf + len, size - len, fmt, args...);
	};
	switch (option->type) {
	case IORESOURCE_IO:
		put("io  min %#lx max %#lx align %lld size %lld flags %#x", option->u.port.min, option->u.port.max,
		    static_cast<long long>(option->u.port.align), static_cast<long long>(option->u.port.size),
		    option->u.port.flags);
		break;
	case IORESOURCE_MEM:
		put("mem min %#lx max %#lx align %lld size %lld flags %#x", option->u.mem.min, option->u.mem.max,
		    static_cast<long long>(option->u.mem.align), static_cast<long long>(option->u.mem.size),
		    option->u.mem.flags);
		break;
	case IORESOURCE_IRQ: {
		put("irq");
		if (bitmap_empty(option->u.irq.map, PNP_IRQ_NR))
			put(" <none>");
		for (int i = 0; i < PNP_IRQ_NR; i++)
			if (test_bit(i, option->u.irq.map))
				put(" %d", i);
		put(" flags %#x", option->u.irq.flags);
		if (option->u.irq.flags & IORESOURCE_IRQ_OPTIONAL)
			put(" (optional)");
		break;
	}
	case IORESOURCE_DMA:
		put("dma");
		if (!option->u.dma.map)
			put(" <none>");
		for (int i = 0; i < 8; i++)
			if (option->u.dma.map & (1u << i))
				put(" %d", i);
		put(" (bitmask %#x) flags %#x", option->u.dma.map, option->u.dma.flags);
		break;
	}
	// With size 128 and a text that would need 132 characters, this returns 127, the length really
	// stored.
	return len < size ? len : size - 1;
}

void dbg_pnp_show_option(struct pnp_dev *dev, struct pnp_option *option)
{
	char buf[128];
	(void)pnp_option_text(buf, sizeof(buf), option);
	pnp_printk(KERN_DEBUG, dev, "%s\n", buf);
}

// Assignment of one option; idx counts this type's resources so far.

static struct resource *existing(struct pnp_dev *dev, unsigned long type, int idx)
{
	return pnp_get_resource(dev, type, static_cast<unsigned int>(idx));
}

// Tries start addresses from min upwards in steps of align until the conflict check accepts one.
// Returns 0, -EBUSY when no start fits, or -ENOMEM.
static int assign_range(struct pnp_dev *dev, struct pnp_option *option, int idx, unsigned long type)
{
	const char *what = type == IORESOURCE_IO ? "io" : "mem";
	// A resource already at this index was not assigned automatically and is kept, even if it lies
	// outside the rule.
	if (struct resource *res = existing(dev, type, idx)) {
		pnp_printk(KERN_DEBUG, dev, "  %s %d already set to %#lx-%#lx flags %#lx\n", what, idx, res->start,
			   res->end, res->flags);
		return 0;
	}
	// Memory options are read through the port member too, so both members must keep the same
	// layout; register_range fills them the same way.
	struct pnp_port *rule = &option->u.port;
	struct resource res = {};
	res.flags = rule->flags | IORESOURCE_AUTO;
	if (type == IORESOURCE_MEM) {
		// A memory rule's flags are translated bit by bit instead of copied. Writeable is
		// inverted: a rule without that bit yields a read-only resource.
		res.flags = IORESOURCE_AUTO;
		if (!(rule->flags & IORESOURCE_MEM_WRITEABLE))
			res.flags |= IORESOURCE_READONLY;
		if (rule->flags & IORESOURCE_MEM_CACHEABLE)
			res.flags |= IORESOURCE_CACHEABLE;
		if (rule->flags & IORESOURCE_MEM_RANGELENGTH)
			res.flags |= IORESOURCE_RANGELENGTH;
		if (rule->flags & IORESOURCE_MEM_SHADOWABLE)
			res.flags |= IORESOURCE_SHADOWABLE;
	}
	// A rule of size zero still adds a resource, disabled and at 0-0, so that later options of
	// this type keep their index.
	if (!rule->size) {
		res.flags |= IORESOURCE_DISABLED;
		pnp_printk(KERN_DEBUG, dev, "  %s %d disabled\n", what, idx);
	} else {
		res.start = rule->min;
		res.end = res.start + rule->size - 1;
		res.flags |= type; // the checks compare by type
		// max bounds the start, not the end. With min 0x220, max 0x260, align 0x20 and size 0x10
		// the starts tried are 0x220, 0x240 and 0x260; 0x280 exceeds max and gives -EBUSY. With
		// align zero only min is tried, since stepping by zero would loop forever.
		while (!(type == IORESOURCE_IO ? pnp_check_port(dev, &res) : pnp_check_mem(dev, &res))) {
			// Stepping past max, or an end past the 64-bit range, fails.
			if (!rule->align || rule->align > ~0ull - res.start || res.start + rule->align > rule->max ||
			    res.start + rule->align + rule->size - 1 < res.start + rule->align) {
				pnp_printk(KERN_DEBUG, dev, "  couldn't assign %s %d (min %#lx max %#lx)\n", what, idx,
					   rule->min, rule->max);
				return -EBUSY;
			}
			res.start += rule->align;
			res.end = res.start + rule->size - 1;
		}
		// The type bits served the check only; the add function puts them back.
		res.flags &= ~IORESOURCE_TYPE_BITS;
	}
	struct pnp_resource *r = type == IORESOURCE_IO ? pnp_add_io_resource(dev, res.start, res.end, res.flags)
						       : pnp_add_mem_resource(dev, res.start, res.end, res.flags);
	return r ? 0 : -ENOMEM;
}

// Takes the first free IRQ in the order of xtab. An empty map, or an optional rule with nothing
// free, yields a disabled resource and success; otherwise nothing free means -EBUSY.
static int assign_irq(struct pnp_dev *dev, struct pnp_option *option, int idx)
{
	// Order of preference, not a lookup by IRQ number: a map holding 3, 5 and 7 tries 5, then 7,
	// then 3.
	static const u8 xtab[16] = {5, 10, 11, 12, 9, 14, 15, 7, 3, 4, 13, 0, 1, 6, 8, 2};
	if (struct resource *res = existing(dev, IORESOURCE_IRQ, idx)) {
		pnp_printk(KERN_DEBUG, dev, "  irq %d already set to %d flags %#lx\n", idx, static_cast<int>(res->start),
			   res->flags);
		return 0;
	}
	struct pnp_irq *rule = &option->u.irq;
	unsigned long flags = rule->flags | IORESOURCE_AUTO;
	if (bitmap_empty(rule->map, PNP_IRQ_NR)) {
		pnp_printk(KERN_DEBUG, dev, "  irq %d disabled\n", idx);
		return pnp_add_irq_resource(dev, -1, flags | IORESOURCE_DISABLED) ? 0 : -ENOMEM;
	}
	// An IRQ above the ISA range comes from the firmware and is taken as it is.
	for (int i = 16; i < PNP_IRQ_NR; i++)
		if (test_bit(i, rule->map))
			return pnp_add_irq_resource(dev, i, flags) ? 0 : -ENOMEM;
	for (u8 irq : xtab) {
		if (!test_bit(irq, rule->map))
			continue;
		struct resource res = {};
		res.start = res.end = irq;
		res.flags = flags | IORESOURCE_IRQ;
		if (pnp_check_irq(dev, &res))
			return pnp_add_irq_resource(dev, irq, flags) ? 0 : -ENOMEM;
	}
	if (rule->flags & IORESOURCE_IRQ_OPTIONAL) {
		pnp_printk(KERN_DEBUG, dev, "  irq %d disabled (optional)\n", idx);
		return pnp_add_irq_resource(dev, -1, flags | IORESOURCE_DISABLED) ? 0 : -ENOMEM;
	}
	pnp_printk(KERN_DEBUG, dev, "  couldn't assign irq %d\n", idx);
	return -EBUSY;
}

// Unlike an IRQ, a DMA channel that cannot be found never fails the set: the resource is added as
// disabled, and only lack of memory returns an error.
static int assign_dma(struct pnp_dev *dev, struct pnp_option *option, int idx)
{
	// Order of preference. Channel 4 is listed, but pnp_check_dma always refuses it.
	static const u8 xtab[8] = {1, 3, 5, 6, 7, 0, 2, 4};
	if (struct resource *res = existing(dev, IORESOURCE_DMA, idx)) {
		pnp_printk(KERN_DEBUG, dev, "  dma %d already set to %d flags %#lx\n", idx, static_cast<int>(res->start),
			   res->flags);
		return 0;
	}
	struct pnp_dma *rule = &option->u.dma;
	unsigned long flags = rule->flags | IORESOURCE_AUTO;
	for (u8 ch : xtab) {
		if (!(rule->map & (1u << ch)))
			continue;
		struct resource res = {};
		res.start = res.end = ch;
		res.flags = flags | IORESOURCE_DMA;
		if (pnp_check_dma(dev, &res))
			return pnp_add_dma_resource(dev, ch, flags) ? 0 : -ENOMEM;
	}
	pnp_printk(KERN_DEBUG, dev, "  disable dma %d\n", idx);
	return pnp_add_dma_resource(dev, -1, flags | IORESOURCE_DISABLED) ? 0 : -ENOMEM;
}

// Builds the resource list from the independent options plus those of one dependent set. It is all
// or nothing: on failure the automatic resources are removed again.
static int pnp_assign_resources(struct pnp_dev *dev, int set)
{
	int nport = 0, nmem = 0, nirq = 0, ndma = 0, ret = 0;
	pnp_printk(KERN_DEBUG, dev, "pnp_assign_resources, try dependent set %d\n", set);
	{
		// The inner block releases the mutex before the failure path below takes it again; locking
		// it twice in one thread would deadlock.
		mutex_guard g(pnp_res_mutex);
		pnp_clean_resource_table(dev);
		struct pnp_option *option;
		list_for_each_entry(option, &dev->options, list) {
			if (pnp_option_is_dependent(option) && pnp_option_set(option) != static_cast<unsigned int>(set))
				continue;
			switch (option->type) {
			case IORESOURCE_IO:
				// The counters advance for each option of the type, and each success leaves one
				// resource per option, so option n and resource n belong together.
				ret = assign_range(dev, option, nport++, IORESOURCE_IO);
				break;
			case IORESOURCE_MEM:
				ret = assign_range(dev, option, nmem++, IORESOURCE_MEM);
				break;
			case IORESOURCE_IRQ:
				ret = assign_irq(dev, option, nirq++);
				break;
			case IORESOURCE_DMA:
				ret = assign_dma(dev, option, ndma++);
				break;
			default:
				ret = -EINVAL;
				break;
			}
			// Tested outside the switch, where break leaves the list walk, so a later option
			// cannot overwrite the error.
			if (ret < 0)
				break;
		}
	}
	if (ret < 0) {
		pnp_printk(KERN_DEBUG, dev, "pnp_assign_resources failed (%d)\n", ret);
		mutex_guard g(pnp_res_mutex);
		pnp_clean_resource_table(dev);
	} else {
		dbg_pnp_show_resources(dev, "pnp_assign_resources succeeded");
	}
	return ret;
}

int pnp_auto_config_dev(struct pnp_dev *dev)
{
	// An active device is refused because a rebuild would drop resources it is using.
	if (!pnp_can_configure(dev) || dev->active) {
		pnp_printk(KERN_DEBUG, dev, "configuration not supported\n");
		return -ENODEV;
	}
	// Set 0 is tried even when the device has no dependent sets; the pass then covers just the
	// independent options.
	int ret = pnp_assign_resources(dev, 0);
	if (ret == 0)
		return 0;
	// Sets are tried by number, not by priority. With three sets the order is 0, 1, 2, and if all
	// fail the error of the last one is returned.
	for (unsigned int i = 1; i < dev->num_dependent_sets; i++) {
		ret = pnp_assign_resources(dev, static_cast<int>(i));
		if (ret == 0)
			return 0;
	}
	pnp_printk(KERN_ERR, dev, "unable to assign resources\n");
	return ret;
}

// Hands the current resources to the protocol. It leaves dev->active alone, so a direct caller has
// to keep that flag itself.
int pnp_start_dev(struct pnp_dev *dev)
{
	if (!dev->protocol->set || !pnp_can_write(dev)) {
		pnp_printk(KERN_DEBUG, dev, "activation not supported\n");
		return -EINVAL;
	}
	dbg_pnp_show_resources(dev, "pnp_start_dev");
	if (dev->protocol->set(dev) < 0) {
		pnp_printk(KERN_ERR, dev, "activation failed\n");
		return -EIO;
	}
	pnp_printk(KERN_INFO, dev, "activated\n");
	return 0;
}
EXPORT_SYMBOL(pnp_start_dev);

int pnp_stop_dev(struct pnp_dev *dev)
{
	if (!dev->protocol->disable || !pnp_can_disable(dev)) {
		pnp_printk(KERN_DEBUG, dev, "disabling not supported\n");
		return -EINVAL;
	}
	if (dev->protocol->disable(dev) < 0) {
		pnp_printk(KERN_ERR, dev, "disable failed\n");
		return -EIO;
	}
	pnp_printk(KERN_INFO, dev, "disabled\n");
	return 0;
}
EXPORT_SYMBOL(pnp_stop_dev);

int pnp_activate_dev(struct pnp_dev *dev)
{
	if (dev->active)
		return 0;
	// Each assignment error becomes -EBUSY here, including the -ENODEV of a device that cannot be
	// configured.
	if (pnp_auto_config_dev(dev))
		return -EBUSY;
	// If the start fails, the assigned resources stay listed while the device stays inactive; the
	// next attempt clears them first.
	if (int error = pnp_start_dev(dev); error)
		return error;
	dev->active = 1;
	return 0;
}
EXPORT_SYMBOL(pnp_activate_dev);

int pnp_disable_dev(struct pnp_dev *dev)
{
	if (!dev->active)
		return 0;
	if (int error = pnp_stop_dev(dev); error)
		return error;
	// Cleared only after the protocol has disabled the device; on an error the flag and the
	// resources stay as they were.
	dev->active = 0;
	mutex_guard g(pnp_res_mutex);
	pnp_clean_resource_table(dev);
	return 0;
}
EXPORT_SYMBOL(pnp_disable_dev);

// Judges by the first resource of each type, not by dev->active: one real value among the four is
// enough for a yes.
int pnp_is_active(struct pnp_dev *dev)
{
	struct resource *res = pnp_get_resource(dev, IORESOURCE_IO, 0);
	// Ends are inclusive, so a disabled range at 0-0 has length 1; that is why lengths up to 1 at
	// address 0 count as empty below.
	u64 io_start = res ? res->start : 0, io_len = res ? res->end - res->start + 1 : 0;
	res = pnp_get_resource(dev, IORESOURCE_MEM, 0);
	u64 mem_start = res ? res->start : 0, mem_len = res ? res->end - res->start + 1 : 0;
	res = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
	// A disabled IRQ is stored as -1 and reads the same as a missing one.
	s64 irq = res ? static_cast<s64>(res->start) : -1;
	res = pnp_get_resource(dev, IORESOURCE_DMA, 0);
	s64 dma = res ? static_cast<s64>(res->start) : -1;
	return !(io_start == 0 && io_len <= 1 && mem_start == 0 && mem_len <= 1 && irq == -1 && dma == -1);
}
EXPORT_SYMBOL(pnp_is_active);

EXTERN_C_END
