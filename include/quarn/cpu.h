#pragma once
// Processor hot-plug: the notifier chain that tells every subsystem with
// per-processor state about each transition, the transitions themselves,
// and the reader side that keeps the online map stable.
#include <quarn/compiler.h>
#include <quarn/notifier.h>

// Events, as callbacks receive them; the CPU number comes as the data
// pointer. The frozen forms (plus CPU_TASKS_FROZEN) are reserved for
// suspend, which this system does not do; callbacks treat them alike.
#define CPU_ONLINE 2
#define CPU_UP_PREPARE 3 // may veto
#define CPU_UP_CANCELED 4
#define CPU_DOWN_PREPARE 5 // may veto
#define CPU_DOWN_FAILED 6
#define CPU_DEAD 7 // hot-plug still held
#define CPU_DYING 8 // on the dying processor, everything stopped
#define CPU_POST_DEAD 9 // hot-plug released
#define CPU_TASKS_FROZEN 0x10
#define CPU_DEAD_FROZEN (CPU_DEAD | CPU_TASKS_FROZEN)

EXTERN_C_BEGIN
[[nodiscard]] int register_cpu_notifier(struct notifier_block *nb);
void unregister_cpu_notifier(struct notifier_block *nb);

// Serialises transitions, chain registrations and workqueue creation.
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);

// Readers that need a stable online map; they nest, may sleep, and do
// nothing for the task doing a transition.
void get_online_cpus(void);
void put_online_cpus(void);
void cpu_hotplug_begin(void);
void cpu_hotplug_done(void);
void cpu_hotplug_init(void);

[[nodiscard]] int cpu_up(unsigned int cpu);
[[nodiscard]] int cpu_down(unsigned int cpu);

// The architecture's side (processor start, leaving the online map,
// finishing a dead processor), provided with SMP bring-up.
[[nodiscard]] int __cpu_up(unsigned int cpu);
[[nodiscard]] int __cpu_disable(void);
void __cpu_die(unsigned int cpu);
EXTERN_C_END
