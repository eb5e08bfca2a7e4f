#pragma once
// Running a function while every online processor is held with interrupts
// off: one "kstop" thread per processor at the top real-time priority.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>

EXTERN_C_BEGIN
// fn's result, ORed over the processors that ran it, or a negated error.
// cpus empty: the first online processor alone runs fn. Takes the
// hot-plug reader side.
[[nodiscard]] int stop_machine(int (*fn)(void *data), void *data, const cpumask_t *cpus);
// The same, for callers that hold the hot-plug lock already.
[[nodiscard]] int __stop_machine(int (*fn)(void *data), void *data, const cpumask_t *cpus);
EXTERN_C_END
