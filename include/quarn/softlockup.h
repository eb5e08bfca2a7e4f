#pragma once
// The soft-lockup and hung-task watchdogs: their settings (sysctl) and
// the per-tick check.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct notifier_block;

EXTERN_C_BEGIN
extern int softlockup_thresh; // in 2^30 ns units; 0 or less: off
extern int softlockup_panic;
extern unsigned long sysctl_hung_task_check_count;
extern unsigned long sysctl_hung_task_timeout_secs; // 0: no scan
extern unsigned long sysctl_hung_task_warnings;

// The time base: this CPU's scheduler clock in 2^30 ns units.
u64 softlockup_timestamp(int cpu);
void softlockup_touch_timestamp(void);
void touch_softlockup_watchdog(void);
void touch_all_softlockup_watchdogs(void);
// Called from every CPU's tick with interrupts off.
void softlockup_check_tick(void);
int softlockup_cpu_event(struct notifier_block *block, unsigned long event, void *hcpu);
EXTERN_C_END
