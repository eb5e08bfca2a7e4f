#pragma once
// Processor bring-up and take-down as the other processors see it.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/cpumask.h>

struct task_struct;

// The bring-up and the inter-processor calls, as the generic code reaches
// them.
struct smp_ops {
	void (*prepare_boot_cpu)(void);
	void (*prepare_cpus)(unsigned int max_cpus);
	int (*cpu_up)(unsigned int cpu);
	void (*cpus_done)(unsigned int max_cpus);
	void (*send_stop)(void);
	void (*send_reschedule)(int cpu);
	void (*send_call_func_ipi)(cpumask_t mask);
	void (*send_call_func_single_ipi)(int cpu);
};

EXTERN_C_BEGIN
extern struct smp_ops smp_ops;
// The boot processor's part before the scheduler starts: its own GDT,
// and online in the bring-up's masks.
void smp_prepare_boot_cpu(void);
// A dying processor's last word: it is ready to be switched off.
void cpu_set_state_dead(int cpu);
// Prepares the processors' bring-up; sets up the boot processor's APICs.
void smp_prepare_cpus(unsigned int max_cpus);
// Processor bring-up: the possible map, the new processor's first C code,
// the summary once all are up, and the masks of the handshake.
void fill_possible_cpus(void);
__noreturn void start_secondary(void);
void smp_cpus_done(unsigned int max_cpus);
// 0 and the count, or -EINVAL for a value that is no count.
[[nodiscard]] int parse_additional_cpus(const char *s, s32 *count);
int possible_cpu_count(unsigned int processors, s32 additional, int disabled);
extern cpumask_t cpu_callout_mask;
extern cpumask_t cpu_callin_mask;
extern cpumask_t cpu_initialized;
extern s32 additional_cpus_count;
extern struct task_struct *idle_task_of_cpu[NR_CPUS];
// Stopping the others at shut-down: each takes itself offline and halts.
__noreturn void halt_this_cpu(void *unused);
void smp_send_stop(void);
EXTERN_C_END
