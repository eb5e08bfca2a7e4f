#pragma once
// Power-management quality of service: per-class requirements (latency
// or throughput) whose combination is the class's current target.
#include <quarn/compiler.h>

#define PM_QOS_RESERVED 0
#define PM_QOS_CPU_DMA_LATENCY 1
#define PM_QOS_NETWORK_LATENCY 2
#define PM_QOS_NETWORK_THROUGHPUT 3
#define PM_QOS_NUM_CLASSES 4
#define PM_QOS_DEFAULT_VALUE (-1) // a requirement of the class default

struct notifier_block;

EXTERN_C_BEGIN
[[nodiscard]] int pm_qos_add_requirement(int qos_class, const char *name, int value);
void pm_qos_update_requirement(int qos_class, const char *name, int new_value);
void pm_qos_remove_requirement(int qos_class, const char *name);
int pm_qos_requirement(int qos_class);
[[nodiscard]] int pm_qos_add_notifier(int qos_class, struct notifier_block *notifier);
[[nodiscard]] int pm_qos_remove_notifier(int qos_class, struct notifier_block *notifier);
// Start-up (an initcall): a misc device per class.
int pm_qos_power_init(void);
EXTERN_C_END
