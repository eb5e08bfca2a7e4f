#pragma once
// The local APIC: its register access, its set-up on each processor, the
// timer that serves as each processor's tick device, and the processors
// the firmware tables announce.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/cpumask.h>
#include <asm/apicdef.h>
#include <quarn/percpu.h>

struct clock_event_device;
struct entry_regs;

EXTERN_C_BEGIN
#ifdef QUARN_HOST
// Host tests stand in for the register page.
u32 host_apic_read(u32 reg);
void host_apic_write(u32 reg, u32 v);
static inline u32 apic_read(u32 reg) { return host_apic_read(reg); }
static inline void apic_write(u32 reg, u32 v) { host_apic_write(reg, v); }
#else
u32 apic_read(u32 reg);
void apic_write(u32 reg, u32 v);
#endif
static inline void ack_APIC_irq(void) { apic_write(APIC_EOI, 0); }

// Messages of the set-up: verbose ones with "apic=verbose", debug ones
// with "apic=debug".
extern int apic_verbosity;
#define APIC_VERBOSE 1
#define APIC_DEBUG 2
#define apic_printk(level, fmt, ...)                \
	do {                                        \
		if (apic_verbosity >= (level))      \
			printk(fmt, ##__VA_ARGS__); \
	} while (0)
extern int disable_apic;
extern int disable_apic_timer;
extern int apic_calibrate_with_pm_timer;
extern int local_apic_timer_c2_ok;
extern unsigned long apic_phys;
extern unsigned int boot_cpu_physical_apicid;
extern unsigned int apic_timer_counts_per_tick;
extern unsigned long present_apic_ids[MAX_APICS / 64];
extern unsigned int max_apic_id;
extern unsigned int num_processors;
extern struct clock_event_device lapic_clockevent;

u32 read_apic_id(void);
void wait_apic_icr_idle(void);
u32 wait_apic_icr_idle_bounded(void);
int apic_max_lvt(void);
int verify_local_apic(void);
void init_boot_apic_virtual_wire(void);
void setup_local_apic(void);
void finish_local_apic_setup(void);
void clear_local_apic(void);
void disable_local_apic(void);
void lapic_shutdown(void);
void disconnect_boot_apic(int virt_wire_setup);
void sync_arbitration_ids(void);
int apic_init_uniprocessor(void);
void map_local_apic(void);
void early_map_local_apic(unsigned long address);
bool apic_clustered_box(void);
void generic_processor_info(int apicid, int version);
void setup_boot_apic_timer(void);
// What follows the measurement of counts per second.
void apic_timer_calibrated(long result);
// A busy wait on the ACPI PM timer; the ticks that passed, or 0 when there
// is none or it does not count.
u64 pm_timer_wait_us(unsigned int us);
void setup_secondary_apic_timer(void);
void register_apic_timer(void);
void apic_timer_set_mode(int mode, struct clock_event_device *evt);
int setup_apic_eilvt_mce(u8 vector, u8 msg_type, u8 mask);
int setup_apic_eilvt_ibs(u8 vector, u8 msg_type, u8 mask);
int apic_suspend(void);
int apic_resume(void);

// Entered from the system vectors' stubs.
void smp_apic_timer_interrupt(struct entry_regs *regs);
void apic_error_interrupt(struct entry_regs *regs);
void apic_spurious_interrupt(struct entry_regs *regs);
// The APIC ids of the processors (BAD_APICID for none): the early arrays
// until the per-CPU areas exist, their per-CPU copies after.
extern u16 *x86_cpu_to_apicid_early_ptr;
extern u16 *x86_bios_cpu_apicid_early_ptr;
EXTERN_C_END
DECLARE_PER_CPU(u16, x86_cpu_to_apicid);
DECLARE_PER_CPU(u16, x86_bios_cpu_apicid);

static inline u16 &cpu_apicid_ref(int cpu)
{
	return x86_cpu_to_apicid_early_ptr ? x86_cpu_to_apicid_early_ptr[cpu] : per_cpu(x86_cpu_to_apicid, cpu);
}
static inline u16 &cpu_bios_apicid_ref(int cpu)
{
	return x86_bios_cpu_apicid_early_ptr ? x86_bios_cpu_apicid_early_ptr[cpu]
					     : per_cpu(x86_bios_cpu_apicid, cpu);
}
static inline u16 cpu_to_apicid(int cpu) { return cpu_apicid_ref(cpu); }
