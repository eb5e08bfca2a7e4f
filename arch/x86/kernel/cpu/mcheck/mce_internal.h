#pragma once
// What the machine-check files share: the settings, the log, and the
// processor accesses, which host tests replace with a model of the banks.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>
#include <quarn/mce.h>
#include <quarn/types.h>
#include <asm/msr-index.h>

#define MSR_IA32_MCG_CAP 0x179
#define MSR_IA32_MCG_STATUS 0x17a
#define MSR_IA32_MCG_CTL 0x17b
#define MSR_IA32_MCG_EIP 0x189
#define MSR_IA32_MC0_CTL 0x400
#define MSR_IA32_MCi_CTL(i) (MSR_IA32_MC0_CTL + 4 * (i))
#define MSR_IA32_MCi_STATUS(i) (MSR_IA32_MC0_CTL + 4 * (i) + 1)
#define MSR_IA32_MCi_ADDR(i) (MSR_IA32_MC0_CTL + 4 * (i) + 2)
#define MSR_IA32_MCi_MISC(i) (MSR_IA32_MC0_CTL + 4 * (i) + 3)
#define MSR_IA32_THERM_INTERRUPT 0x19b
#define MSR_IA32_THERM_STATUS 0x19c

#define MCG_CAP_COUNT 0xff
#define MCG_CAP_CTL_P (1ull << 8)
#define MCG_CAP_EXT_P (1ull << 9)
#define MCG_CAP_EXT_CNT(cap) (((cap) >> 16) & 0xff)
#define MCE_MAX_BANKS 128
#define MCE_CTL_BANKS 6 // banks whose control word is a setting

struct mce_hw_ops {
	u64 (*rdmsr)(u32 msr); // 0 for a register that faults
	void (*wrmsr)(u32 msr, u64 value);
	u64 (*rdtsc)(void);
	// Sets or clears CR4.MCE and the saved CR4 mask; the old state.
	bool (*cr4_mce)(bool on);
};
extern const struct mce_hw_ops *mce_hw;

// Settings: plain words, also written through sysfs.
extern u64 bank_control[MCE_CTL_BANKS];
extern int tolerant;
extern int check_interval; // seconds
extern int bootlog_mode;
extern int machine_check_disabled;
extern int bank_count;
extern u32 exact_ip_msr;
extern int next_poll_interval; // jiffies
extern char trigger[128];
extern cpumask_t machine_check_cpus_done;

extern struct machine_check_log mcelog;
extern struct wait_queue_head log_wait;

void setup_banks(void);
void restart_bank_polling(void);
void print_machine_check(const struct machine_check_record *m);
// Not the thermal half: Intel only, from the CPU's own set-up.
void enable_intel_thermal(struct cpu_info *c);
// 1 when the event is to be logged.
int note_thermal_event(int hot);
void log_thermal_event(unsigned int cpu, u64 status);
