#pragma once
// The idle notifier: told when a CPU's idle task starts and stops idling
// (the end from the first interrupt that wakes it).
#include <quarn/compiler.h>

#define IDLE_NOTIFY_START 1
#define IDLE_NOTIFY_END 2

struct notifier_block;

EXTERN_C_BEGIN
void register_idle_notifier(struct notifier_block *n);
void exit_idle(void);
EXTERN_C_END
