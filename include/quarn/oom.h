#pragma once
// The out-of-memory killer.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/gfp.h>

struct task_struct;
struct zonelist;
struct notifier_block;

// oomkilladj that exempts a task (and what shares its address space).
#define OOM_DISABLE (-17)

EXTERN_C_BEGIN
// Tunables, 0 by default: 1 or 2 panics instead of killing; kill the
// allocating task instead of searching; print the task table first.
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

// Frees memory for an allocation that failed after reclaim: by the
// notifiers, else by killing a task. May not return (panic).
void oom_handle(struct zonelist *zonelist, gfp_t gfp, int order);
void oom_kill_zonelist(struct zonelist *zonelist, gfp_t gfp, int order);
// 1 when every zone of the list allowed by gfp is now marked, 0 when one
// already was (nothing changed).
int oom_zones_lock(struct zonelist *zonelist, gfp_t gfp);
void oom_zones_unlock(struct zonelist *zonelist, gfp_t gfp);
// How much killing the task frees, scaled by its age, CPU use, privilege
// and oomkilladj; uptime in seconds.
u64 oom_badness_score(struct task_struct *p, unsigned long uptime);
// Notifiers get event 0 and a u64 * they add the pages they freed to.
[[nodiscard]] int register_oom_notifier(struct notifier_block *nb);
[[nodiscard]] int unregister_oom_notifier(struct notifier_block *nb);
EXTERN_C_END
