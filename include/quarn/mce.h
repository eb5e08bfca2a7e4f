#pragma once
// Machine checks: the exception, the log that /dev/mcelog reads, the poll
// of the banks for corrected errors, and Intel's thermal interrupt.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/mce_abi.h>

static_assert(sizeof(struct machine_check_record) == 72);
static_assert(__builtin_offsetof(machine_check_record, tsc) == 40);
static_assert(__builtin_offsetof(machine_check_record, cs) == 64);
static_assert(__builtin_offsetof(machine_check_record, bank) == 65);
static_assert(__builtin_offsetof(machine_check_record, cpu) == 66);
static_assert(__builtin_offsetof(machine_check_record, finished) == 67);
static_assert(__builtin_offsetof(machine_check_record, pad) == 68);

// Found by its signature in a memory image: the layout is fixed.
struct machine_check_log {
	char signature[12]; // MCE_LOG_SIGNATURE, no terminating zero
	u32 length;	    // MCE_LOG_LEN
	u32 next;	    // the next free entry
	u32 flags;	    // bit MCE_OVERFLOW
	u32 pad;
	u32 pad2;
	struct machine_check_record entries[MCE_LOG_LEN];
};
static_assert(sizeof(struct machine_check_log) == 2336);
static_assert(__builtin_offsetof(machine_check_log, next) == 16);
static_assert(__builtin_offsetof(machine_check_log, entries) == 32);

struct cpu_info;
struct entry_regs;

EXTERN_C_BEGIN
// CPUs inside the exception handler: the NMI watchdog reports no lock-up
// while it is positive.
extern atomic_t machine_check_in_progress;
// Called by the handler after the banks were read; nothing here sets it.
extern void (*ddr5100_mchk)(void);

bool cpu_has_machine_check(const struct cpu_info *c);
// From identification, on the CPU being set up.
void machine_check_cpu_setup(struct cpu_info *c);
// Vector 18 (regs, 0); the poll (null, 0); the start-up scan (null, -1 to
// log or -2 to clear only).
void handle_machine_check(struct entry_regs *regs, long error_code);
// Lock-free: callable from the exception, interrupts, anywhere.
void log_machine_check(const struct machine_check_record *rec);
// 1 when events were pending since the last call.
int announce_machine_checks(void);
// Vector 0xfa.
void thermal_interrupt(struct entry_regs *regs);
// Around code patching: CR4.MCE off on this CPU, and back when it was on.
void stop_machine_checks(void);
void resume_machine_checks(void);
EXTERN_C_END
