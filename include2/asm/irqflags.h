/*
 * Reads, clears, sets and restores the interrupt flag, with a plain variable standing in for the
 * flags register in host builds. The local_ forms sit on the native_ ones, so callers are the same
 * in both builds.
 */
#pragma once
// Local interrupt flag of this processor.
#include <quarn/compiler.h>

#define X86_EFLAGS_IF 0x200
#define X86_EFLAGS_TF 0x100ul

#ifdef QUARN_HOST
EXTERN_C_BEGIN
extern unsigned long host_irq_flags;
EXTERN_C_END
static inline unsigned long native_save_fl(void) { return host_irq_flags; }
static inline void native_restore_fl(unsigned long f) { host_irq_flags = f; }
static inline void native_irq_disable(void) { host_irq_flags &= ~X86_EFLAGS_IF; }
static inline void native_irq_enable(void) { host_irq_flags |= X86_EFLAGS_IF; }
static inline void native_halt(void) {}
// Returns at once with the flag set, as if an interrupt had already ended the halt.
static inline void native_safe_halt(void) { native_irq_enable(); }
static inline void cpu_relax(void) {}
#else
static __always_inline unsigned long native_save_fl(void)
{
	unsigned long f;
	// In a register: the flags are nearly always tested or kept there.
	__asm__ __volatile__("pushfq; popq %0" : "=r"(f) : : "memory");
	return f;
}
static __always_inline void native_restore_fl(unsigned long f)
{
	// Puts back the whole flags word, so a nested save and restore leaves interrupts off until the
	// outermost restore.
	__asm__ __volatile__("pushq %0; popfq" : : "g"(f) : "memory", "cc");
}
static __always_inline void native_irq_disable(void) { __asm__ __volatile__("cli" ::: "memory"); }
static __always_inline void native_irq_enable(void) { __asm__ __volatile__("sti" ::: "memory"); }
static __always_inline void native_halt(void) { __asm__ __volatile__("hlt" ::: "memory"); }
// The instruction after STI runs before any interrupt: no wake-up is lost
// between the check and the halt.
static __always_inline void native_safe_halt(void) { __asm__ __volatile__("sti; hlt" ::: "memory"); }
static __always_inline void cpu_relax(void) { __asm__ __volatile__("pause" ::: "memory"); }
#endif

static inline void local_irq_disable(void) { native_irq_disable(); }
static inline void local_irq_enable(void) { native_irq_enable(); }
static inline unsigned long __local_save_flags(void) { return native_save_fl(); }
#define local_save_flags(f) ((f) = native_save_fl())
// A macro because it assigns to f. The flags are read before the disable; the other way round, the
// restore would leave interrupts off.
#define local_irq_save(f) ((f) = native_save_fl(), native_irq_disable())
#define local_irq_restore(f) native_restore_fl(f)
// Flags 0x246 have bit 0x200 set, giving false; 0x46 gives true.
static inline bool irqs_disabled(void) { return !(native_save_fl() & X86_EFLAGS_IF); }
static inline bool irqs_disabled_flags(unsigned long f) { return !(f & X86_EFLAGS_IF); }
