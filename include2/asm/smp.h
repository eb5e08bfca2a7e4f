#pragma once
// Processor bring-up and take-down as the other processors see it.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// A dying processor's last word: it is ready to be switched off.
void cpu_set_state_dead(int cpu);
// Prepares the processors' bring-up; sets up the boot processor's APICs.
void smp_prepare_cpus(unsigned int max_cpus);
EXTERN_C_END
