#pragma once
// The timer wheel: low-resolution timers in jiffies, run from the TIMER
// software interrupt of the processor that armed them.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/jiffies.h>

struct timer_wheel_base;
struct notifier_block;
struct softirq_action;

struct wheel_timer {
	// Pending exactly when link.next is set; a timer the wheel has let go
	// of has next empty and prev poisoned.
	struct list_head link;
	unsigned long expires;
	void (*function)(unsigned long data);
	unsigned long data;
	// Bit 0 marks the timer deferrable; the pointer part is empty only
	// while the timer moves between bases.
	struct timer_wheel_base *base;
	// Timer statistics: who armed it.
	void *start_site;
	char start_comm[16];
	int start_pid;
};

#define TIMER_DEFERRABLE_FLAG 1ul

EXTERN_C_BEGIN
void init_timer(struct wheel_timer *t);
void init_timer_deferrable(struct wheel_timer *t);
int __mod_timer(struct wheel_timer *t, unsigned long expires);
int mod_timer(struct wheel_timer *t, unsigned long expires);
void queue_timer_on_cpu(struct wheel_timer *t, int cpu);
int del_timer(struct wheel_timer *t);
int try_to_del_timer_sync(struct wheel_timer *t);
int del_timer_sync(struct wheel_timer *t);

void init_timers(void);
int timer_cpu_notify(struct notifier_block *nb, unsigned long event, void *hcpu);
void run_timer_softirq(struct softirq_action *h);
// Timer statistics: called at each expiry of a wheel or high-resolution
// timer (flag: the deferrable bit).
void timer_stats_account(void *timer, int pid, void *start_site, void *function,
				const char *comm, unsigned flag);
EXTERN_C_END

static inline int timer_pending(const struct wheel_timer *t) { return t->link.next != nullptr; }
