// The timer list: every queued high-resolution timer, the per-processor
// timer bases and tick-emulation counters, and every tick device. Until
// there is a file to read it from it goes to the kernel log.
#include <quarn/compiler.h>
#include <quarn/hrtimer.h>
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/cpumask.h>
#include <quarn/jiffies.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include "internal.h"
#include <quarn/seq_file.h>

// Builds the report piece by piece in a struct time_report and sends finished lines to a seq_file,
// or to the kernel log when there is none. timer_list_show takes the time once, prints the online
// processors with print_cpu, then the broadcast device and the tick device of each online
// processor. Queued timers are copied under their base's lock and printed after it is dropped; the
// other fields are read without that lock, so the report does not show one single moment.
static void time_report_flush(struct time_report *r)
{
	if (r->m)
		seq_printf(r->m, "%s", r->line);
	else
		printk("%s", r->line);
	r->len = 0;
}

// Lines are collected whole: the log gets one printk per line. A line too
// long for the buffer goes out in pieces rather than losing its tail and
// everything after it.
void time_report_printf(struct time_report *r, const char *fmt, ...)
{
	va_list ap, again;
	va_start(ap, fmt);
	va_copy(again, ap);
	// A dry run gives the full length. The arguments are walked twice, so this walk needs its own
	// copy of ap.
	int need = vsnprintf(nullptr, 0, fmt, again);
	va_end(again);
	// The terminating zero needs a byte too: with a 128-byte line, 98 characters held and 30 more
	// make 128, so the 98 go out first.
	if (r->len && r->len + need >= (int)sizeof(r->line))
		time_report_flush(r);
	r->len += vscnprintf(r->line + r->len, sizeof(r->line) - r->len, fmt, ap);
	va_end(ap);
	if (r->len && (r->line[r->len - 1] == '\n' || r->len == (int)sizeof(r->line) - 1))
		time_report_flush(r);
}

// Prints the symbol's name without an offset, or the address in angle brackets when no symbol is
// found, as for a timer inside allocated memory.
void print_name_offset(struct time_report *r, const void *addr)
{
	char sym[KSYM_NAME_LEN];
	if (!lookup_symbol_name((unsigned long)addr, sym))
		time_report_printf(r, "%s", sym);
	else
		time_report_printf(r, "<%p>", addr);
}

// timer is a copy taken under the base lock; addr is the queued timer.
static void print_timer(struct time_report *r, const struct hrtimer *timer, const void *addr, int idx,
			s64 now)
{
	char comm[17];
	// start_comm may fill all 16 bytes without a terminating zero, so the copy gets one of its
	// own.
	memcpy(comm, timer->start_comm, 16);
	comm[16] = 0;
	time_report_printf(r, " #%d: ", idx);
	print_name_offset(r, addr);
	time_report_printf(r, ", ");
	print_name_offset(r, (const void *)timer->function);
	time_report_printf(r, ", S:%02lx", timer->state);
	time_report_printf(r, ", ");
	print_name_offset(r, timer->start_site);
	time_report_printf(r, ", %s/%d", comm, timer->start_pid);
	time_report_printf(r, "\n");
	// The difference is signed: with now at 5000, a timer due at 4000 shows -1000.
	time_report_printf(r, " # expires at %llu nsecs [in %lld nsecs]\n", (unsigned long long)timer->expires,
			   (long long)(timer->expires - now));
}

// The base lock is held only while one timer is copied: the walk starts
// again from the first for every timer, so a changing list may skip or
// repeat entries.
static void print_active_timers(struct time_report *r, struct hrtimer_clock_base *base, s64 now)
{
	// Entry n is found by taking n steps from base->first. If A, B and C are queued and A leaves
	// after it was printed, n = 1 finds C and B is skipped. The loop ends once the queue holds n
	// entries or fewer.
	for (int n = 0;; n++) {
		struct hrtimer tmp;
		const struct hrtimer *addr = nullptr;
		unsigned long flags;
		spin_lock_irqsave(&base->cpu_base->lock, flags);
		struct rb_node *node = base->first;
		for (int i = 0; node && i < n; i++)
			node = rb_next(node);
		if (node) {
			addr = rb_entry(node, struct hrtimer, node);
			// Copied here because the timer may be changed or freed once the lock is dropped;
			// after that addr is only printed, not dereferenced.
			tmp = *addr;
		}
		spin_unlock_irqrestore(&base->cpu_base->lock, flags);
		if (!addr)
			return;
		print_timer(r, &tmp, addr, n, now);
	}
}

static void print_base(struct time_report *r, struct hrtimer_clock_base *base, s64 now)
{
	time_report_printf(r, "  .index:      %d\n", base->index);
	time_report_printf(r, "  .resolution: %llu nsecs\n", (unsigned long long)base->resolution);
	time_report_printf(r, "  .get_time:   ");
	print_name_offset(r, (const void *)base->get_time);
	time_report_printf(r, "\n");
	time_report_printf(r, "  .offset:     %llu nsecs\n", (unsigned long long)base->offset);
	time_report_printf(r, "active timers:\n");
	print_active_timers(r, base, now);
}

// Both macros use the caller's r and cast to unsigned, so a negative value would print as a very
// large one.
#define P_NS(name, val) time_report_printf(r, "  .%-15s: %llu nsecs\n", name, (unsigned long long)(val))
#define P(name, val) time_report_printf(r, "  .%-15s: %llu\n", name, (unsigned long long)(val))

// The counters are read while the processor may be changing them, so neighbouring values need not
// match exactly. jiffies is global, yet it is printed again for each processor.
static void print_cpu(struct time_report *r, int cpu, s64 now)
{
	struct hrtimer_cpu_base *cpu_base = hrtimer_cpu_base_of(cpu);
	time_report_printf(r, "\n");
	time_report_printf(r, "cpu: %d\n", cpu);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		time_report_printf(r, " clock %d:\n", i);
		print_base(r, &cpu_base->clock_base[i], now);
	}
	P_NS("expires_next", cpu_base->expires_next);
	P("hres_active", cpu_base->hres_active);
	P("nr_events", cpu_base->nr_events);

	struct tick_sched_state *ts = tick_get_tick_sched(cpu);
	P("nohz_mode", ts->nohz_mode);
	P_NS("idle_tick", ts->idle_tick);
	P("tick_stopped", ts->tick_stopped);
	P("idle_jiffies", ts->idle_jiffies);
	P("idle_calls", ts->idle_calls);
	P("idle_sleeps", ts->idle_sleeps);
	P_NS("idle_entrytime", ts->idle_entrytime);
	P_NS("idle_waketime", ts->idle_waketime);
	P_NS("idle_exittime", ts->idle_exittime);
	P_NS("idle_sleeptime", ts->idle_sleeptime);
	P("last_jiffies", ts->last_jiffies);
	P("next_jiffies", ts->next_jiffies);
	P_NS("idle_expires", ts->idle_expires);
	time_report_printf(r, "jiffies: %llu\n", (unsigned long long)jiffies);
}

static void print_tickdevice(struct time_report *r, struct tick_device *td)
{
	struct clock_event_device *dev = td->evtdev;
	time_report_printf(r, "\n");
	time_report_printf(r, "Tick Device: mode:     %d\n", td->mode);
	time_report_printf(r, "Clock Event Device: ");
	// Everything further down reads through dev, so a tick device with no event device ends its
	// section here.
	if (!dev) {
		time_report_printf(r, "<NULL>\n");
		return;
	}
	time_report_printf(r, "%s\n", dev->name);
	time_report_printf(r, " max_delta_ns:   %lu\n", (unsigned long)dev->max_delta_ns);
	time_report_printf(r, " min_delta_ns:   %lu\n", (unsigned long)dev->min_delta_ns);
	time_report_printf(r, " mult:           %lu\n", (unsigned long)dev->mult);
	time_report_printf(r, " shift:          %d\n", dev->shift);
	time_report_printf(r, " mode:           %d\n", dev->mode);
	time_report_printf(r, " next_event:     %lld nsecs\n", (long long)dev->next_event);
	time_report_printf(r, " set_next_event: ");
	print_name_offset(r, (const void *)dev->set_next_event);
	time_report_printf(r, "\n");
	time_report_printf(r, " set_mode:       ");
	print_name_offset(r, (const void *)dev->set_mode);
	time_report_printf(r, "\n");
	time_report_printf(r, " event_handler:  ");
	print_name_offset(r, (const void *)dev->event_handler);
	time_report_printf(r, "\n");
}

extern "C" int timer_list_show(struct seq_file *m)
{
	struct time_report rep = {m, 0, {}};
	struct time_report *r = &rep;
	// One reading serves the whole report, so the distances printed for different processors share
	// the same starting point.
	s64 now = ktime_get();
	int cpu;

	time_report_printf(r, "Timer List Version: v0.3\n");
	time_report_printf(r, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	time_report_printf(r, "now at %lld nsecs\n", (long long)now);
	for_each_online_cpu(cpu)
		print_cpu(r, cpu, now);

	time_report_printf(r, "\n");
	print_tickdevice(r, tick_get_broadcast_device());
	time_report_printf(r, "tick_broadcast_mask: %08lx\n", tick_get_broadcast_mask()->bits[0]);
	time_report_printf(r, "tick_broadcast_oneshot_mask: %08lx\n", tick_get_broadcast_oneshot_mask()->bits[0]);
	time_report_printf(r, "\n");
	for_each_online_cpu(cpu)
		print_tickdevice(r, tick_get_device(cpu));
	// rep lives in this stack frame, and the newline flushes it; text left without one would be
	// lost on return.
	time_report_printf(r, "\n");
	return 0;
}

extern "C" void sysrq_timer_list_show(void) { (void)timer_list_show(nullptr); } // to the console: cannot fail
