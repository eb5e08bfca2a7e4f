#pragma once
// Cross-processor function calls: run a function on one processor, on a
// set of them or on all others through an inter-processor interrupt,
// optionally waiting until every target has finished.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/cpumask.h>
#include <asm/pda.h>

// call_single_data.flags
#define CSD_WAIT 0x01 // the requester spins; the target clears it after func
#define CSD_ALLOCATED 0x02 // ours: the target frees it

struct call_single_data {
	struct list_head list;
	void (*func)(void *info);
	void *info;
	u32 flags;
};

EXTERN_C_BEGIN
// 0, or -ENXIO for a processor that is 64 or above or offline.
[[nodiscard]] int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
// The record stays the caller's; it must live until func ran.
void __smp_call_function_single(int cpu, struct call_single_data *csd);
[[nodiscard]] int smp_call_function_mask(cpumask_t mask, void (*func)(void *info), void *info, int wait);
[[nodiscard]] int smp_call_function(void (*func)(void *info), void *info, int wait);
// The others first, then this processor with interrupts off.
[[nodiscard]] int on_each_cpu(void (*func)(void *info), void *info, int wait);

// The handlers of the call-function vectors, between irq_enter and irq_exit.
void generic_smp_call_function_interrupt(void);
void generic_smp_call_function_single_interrupt(void);

// Held by processor bring-up so that no processor comes online in the
// middle of a broadcast.
void ipi_call_lock(void);
void ipi_call_unlock(void);
void ipi_call_lock_irq(void);
void ipi_call_unlock_irq(void);

// Sending the interrupts, from the inter-processor interrupt code.
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi(cpumask_t mask);
EXTERN_C_END
