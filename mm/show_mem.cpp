// The memory report that show-memory requests print: the page
// allocator's free areas, then a census of every page record.
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/vmstat.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/hardirq.h>
#include <asm/irqflags.h>

struct page_census {
	unsigned long ram, reserved, shared, nonshared;
};

static void count_page(struct page_census *c, struct page *page)
{
	c->ram++;
	if (PageReserved(page)) {
		c->reserved++;
		return;
	}
	int count = page_count(page);
	if (count > 1)
		c->shared += (unsigned long)(count - 1);
	else if (count == 1)
		c->nonshared++;
}

extern "C" void show_mem(void)
{
	printk(KERN_INFO "Mem-Info:\n");
	mem_free_areas_report();
	// Allocation failures and the system-request key may come here
	// from atomic context, where the walk must not yield.
	bool may_yield = preempt_count() == 0 && !irqs_disabled();
	struct page_census c = {};
	for (struct pglist_data *node = first_memory_node(); node; node = next_memory_node(node)) {
		for (unsigned long i = 0; i < node->spanned_pages; i++) {
			unsigned long pfn = node->start_pfn + i;
			if (may_yield && (i % 16384) == 0)
				cond_resched();
			if (pfn_valid(pfn))
				count_page(&c, pfn_to_page(pfn));
		}
	}
	printk(KERN_INFO "%lu pages RAM\n", c.ram);
	printk(KERN_INFO "%lu pages reserved\n", c.reserved);
	printk(KERN_INFO "%lu pages shared\n", c.shared);
	printk(KERN_INFO "%lu pages non-shared\n", c.nonshared);
}
