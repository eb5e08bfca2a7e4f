// The clock-source registry: selection of the best source or the one the
// user named, the hand-over to timekeeping at a tick, and the watchdog
// that demotes sources drifting against a trusted one.
#include <quarn/compiler.h>
#include <quarn/clocksource.h>
#include <quarn/timer.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/cpumask.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <asm/page.h>
#include <asm/pda.h>
#include "internal.h"

// Keeps the clock sources on a list sorted by rating and chooses which one timekeeping reads.
// Registration, removal, a rating change or a new user choice only records a candidate in
// next_clocksource; the switch happens when clocksource_get_next() collects it, and not before
// start-up has finished. Meanwhile a timer compares the sources that must be verified with a
// reference source and drops a drifting one to rating 0, which triggers a new selection.
static LIST_HEAD(clocksource_list);
static DEFINE_SPINLOCK(clocksource_lock);
// under clocksource_lock:
static struct clocksource *curr_clocksource = &clocksource_jiffies;
// Null means no switch is pending.
static struct clocksource *next_clocksource;
static struct clocksource *clocksource_override;
// Kept even when no registered source bears the name, so that a source registered later can still
// match it.
static char override_name[CLOCKSOURCE_OVERRIDE_LEN];
static int finished_booting;

// Taken before clocksource_lock where both are held, as when the watchdog timer changes a rating.
// Taking them the other way round could deadlock.
static DEFINE_IRQ_SPINLOCK(watchdog_lock); // the watchdog timer takes it
// under watchdog_lock:
static LIST_HEAD(watchdog_list);
static struct clocksource *watchdog;
static struct wheel_timer watchdog_timer;
static u64 watchdog_last;
static int watchdog_resumed;

// Half a second of checks; a drift of 62.5 ms within it is too much.
#define WATCHDOG_INTERVAL 500
#define WATCHDOG_THRESHOLD 62500000ll

// An override wins whatever its rating; otherwise the head of the list, the best rated, is taken.
// Callers store the result in next_clocksource, so the null returned when the choice is already
// current also cancels a switch still pending.
static struct clocksource *select_clocksource(void)
{
	if (list_empty(&clocksource_list))
		return nullptr;
	struct clocksource *next = clocksource_override;
	if (!next)
		next = container_of(clocksource_list.next, struct clocksource, list);
	return next == curr_clocksource ? nullptr : next;
}

// Inserts behind the last entry rated at least as high: a 300 added to 400, 300, 200 lands between
// 300 and 200. The loop doesn't stop at that point, because it must also look through the rest for
// a duplicate.
static int clocksource_enqueue(struct clocksource *c)
{
	struct list_head *entry = &clocksource_list;
	for (struct clocksource &cs : list_items(&clocksource_list, struct clocksource, list)) {
		if (&cs == c)
			return -EBUSY;
		// Equal ratings keep their registration order.
		if (cs.rating >= c->rating)
			entry = &cs.list;
	}
	list_add(&c->list, entry);
	if (strlen(c->name) == strlen(override_name) && !strcmp(c->name, override_name))
		clocksource_override = c;
	return 0;
}

// The mask makes a counter's wrap harmless: with a 24-bit mask, last 0xfffff0 and now 0x10 give
// 0x20 cycles. More than one wrap between readings can't be seen.
static u64 watchdog_elapsed_ns(const struct clocksource *cs, u64 now, u64 last)
{
	return ((now - last) & cs->mask) * cs->mult >> cs->shift;
}

static void watchdog_start(void)
{
	watchdog_last = watchdog->read();
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
	queue_timer_on_cpu(&watchdog_timer, first_cpu(cpu_online_map));
}

static void clocksource_watchdog(unsigned long data)
{
	irqsave_guard guard(watchdog_lock);
	int resumed = watchdog_resumed;
	watchdog_resumed = 0;

	u64 wd = watchdog->read();
	s64 wd_ns = watchdog_elapsed_ns(watchdog, wd, watchdog_last);
	watchdog_last = wd;

	for (struct clocksource &cs : list_items_safe(&watchdog_list, struct clocksource, wd_list)) {
		u64 now = cs.read();
		// After a resume the old readings are no basis for comparison, so this round only takes
		// new ones.
		if (resumed) {
			cs.wd_last = now;
			continue;
		}
		// A source without this flag has no reading that pairs with the watchdog's, so its first
		// round sets the baseline and judging starts with the next.
		if (!(cs.flags & CLOCK_SOURCE_WATCHDOG)) {
			if ((cs.flags & CLOCK_SOURCE_IS_CONTINUOUS) &&
			    (watchdog->flags & CLOCK_SOURCE_IS_CONTINUOUS)) {
				cs.flags |= CLOCK_SOURCE_VALID_FOR_HRES;
				tick_mark_check_clocks_all();
			}
			cs.flags |= CLOCK_SOURCE_WATCHDOG;
			cs.wd_last = now;
			continue;
		}
		s64 cs_ns = watchdog_elapsed_ns(&cs, now, cs.wd_last);
		cs.wd_last = now;
		s64 delta = cs_ns - wd_ns;
		// If the source advanced 570 ms while the watchdog saw 500 ms, delta is 70000000 and the
		// source is demoted. Running slow counts the same as running fast.
		if (delta <= -WATCHDOG_THRESHOLD || delta >= WATCHDOG_THRESHOLD) {
			printk(KERN_WARNING "Clocksource %s unstable (delta = %Ld ns)\n", cs.name,
			       (long long)delta);
			cs.flags &= ~(CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG);
			clocksource_change_rating(&cs, 0);
			list_del(&cs.wd_list);
		}
	}

	// With nothing left to check the timer isn't queued again; clocksource_check_watchdog()
	// restarts it when a source joins the empty list.
	if (!list_empty(&watchdog_list)) {
		// Each check on the next processor: counters that differ between
		// processors show up too.
		int cpu = next_cpu(smp_processor_id(), cpu_online_map);
		if (cpu >= NR_CPUS)
			cpu = first_cpu(cpu_online_map);
		watchdog_timer.expires += WATCHDOG_INTERVAL;
		queue_timer_on_cpu(&watchdog_timer, cpu);
	}
}

// A source that needs verifying is put on the watched list and never becomes the reference. Of the
// others, a higher rated newcomer replaces the current reference.
static void clocksource_check_watchdog(struct clocksource *cs)
{
	irqsave_guard guard(watchdog_lock);
	if (cs->flags & CLOCK_SOURCE_MUST_VERIFY) {
		int started = !list_empty(&watchdog_list);
		list_add(&cs->wd_list, &watchdog_list);
		// Without a reference the source just waits on the list; the first one to arrive starts
		// the timer below.
		if (!started && watchdog)
			watchdog_start();
		return;
	}
	if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	if (!watchdog || cs->rating > watchdog->rating) {
		if (watchdog)
			del_timer(&watchdog_timer);
		watchdog = cs;
		init_timer(&watchdog_timer);
		watchdog_timer.function = clocksource_watchdog;
		// Old baselines were paired with the previous reference, so each source has to take a
		// fresh one.
		for (struct clocksource &c : list_items(&watchdog_list, struct clocksource, wd_list))
			c.flags &= ~CLOCK_SOURCE_WATCHDOG;
		if (!list_empty(&watchdog_list))
			watchdog_start();
	}
}

extern "C" int clocksource_register(struct clocksource *cs)
{
	int ret;
	{
		irqsave_guard guard(clocksource_lock);
		ret = clocksource_enqueue(cs);
		if (!ret)
			next_clocksource = select_clocksource();
	}
	// Called after clocksource_lock is released, since it takes watchdog_lock.
	if (!ret)
		clocksource_check_watchdog(cs);
	return ret;
}

extern "C" void clocksource_unregister(struct clocksource *cs)
{
	irqsave_guard guard(clocksource_lock);
	list_del(&cs->list);
	if (clocksource_override == cs)
		clocksource_override = nullptr;
	next_clocksource = select_clocksource();
}

// Takes the source off and enqueues it again, because the list must stay sorted by rating.
extern "C" void clocksource_change_rating(struct clocksource *cs, int rating)
{
	irqsave_guard guard(clocksource_lock);
	list_del(&cs->list);
	cs->rating = rating;
	(void)clocksource_enqueue(cs);
	next_clocksource = select_clocksource();
}

extern "C" struct clocksource *clocksource_get_next(void)
{
	irqsave_guard guard(clocksource_lock);
	if (next_clocksource && finished_booting) {
		curr_clocksource = next_clocksource;
		next_clocksource = nullptr;
	}
	return curr_clocksource;
}

extern "C" void clocksource_resume(void)
{
	{
		irqsave_guard guard(clocksource_lock);
		for (struct clocksource &cs : list_items(&clocksource_list, struct clocksource, list))
			if (cs.resume)
				cs.resume();
	}
	clocksource_touch_watchdog();
}

// Only sets a flag; the next watchdog round consumes it and skips its comparisons.
extern "C" void clocksource_touch_watchdog(void)
{
	irqsave_guard guard(watchdog_lock);
	watchdog_resumed = 1;
}

// Until the end of start-up timekeeping stays on "jiffies".
extern "C" int clocksource_done_booting(void)
{
	irqsave_guard guard(clocksource_lock);
	finished_booting = 1;
	return 0;
}
late_initcall(clocksource_done_booting);

extern "C" ssize_t current_clocksource_show(char *buf)
{
	irqsave_guard guard(clocksource_lock);
	return snprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource->name);
}

extern "C" ssize_t current_clocksource_store(const char *buf, size_t count)
{
	// Leaves room for the terminating null. "tsc" with a newline has count 4 and is stored with
	// len 3.
	if (count >= CLOCKSOURCE_OVERRIDE_LEN)
		return -EINVAL;
	size_t len = count;
	if (len && buf[len - 1] == '\n')
		len--;

	irqsave_guard guard(clocksource_lock);
	memcpy(override_name, buf, len);
	override_name[len] = 0;

	struct clocksource *ovr = clocksource_override;
	// An empty name drops the override and returns to selection by rating.
	if (!len) {
		ovr = nullptr;
	} else {
		// The last registered source of that name; an unknown name keeps
		// the override as it was.
		for (struct clocksource &cs : list_items(&clocksource_list, struct clocksource, list))
			if (strlen(cs.name) == len && !strcmp(cs.name, override_name))
				ovr = &cs;
	}
	if (ovr != clocksource_override) {
		clocksource_override = ovr;
		next_clocksource = select_clocksource();
	}
	return count;
}

// Lists the names best rated first. scnprintf() returns what it really wrote, so count can't run
// past the page.
extern "C" ssize_t available_clocksource_show(char *buf)
{
	size_t count = 0;
	irqsave_guard guard(clocksource_lock);
	// Each write is bounded by what is left of the page.
	for (struct clocksource &cs : list_items(&clocksource_list, struct clocksource, list))
		count += scnprintf(buf + count, PAGE_SIZE - count, "%s ", cs.name);
	count += scnprintf(buf + count, PAGE_SIZE - count, "\n");
	return count;
}

// Only saves the name, cut to fit the buffer; clocksource_enqueue() applies it when a source of
// that name is registered.
static int __init boot_override_clocksource(char *str)
{
	irqsave_guard guard(clocksource_lock);
	if (str)
		strlcpy(override_name, str, sizeof(override_name));
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		printk("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
		return boot_override_clocksource((char *)"acpi_pm");
	}
	printk("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);
