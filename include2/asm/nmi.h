#pragma once
// The NMI watchdog as the interrupt set-up sees it.
#include <quarn/compiler.h>
#include <quarn/atomic.h>
#include <asm/perfctr.h>

#define NMI_NONE 0
#define NMI_IO_APIC 1
#define NMI_LOCAL_APIC 2
#define NMI_DISABLED (-1)

struct entry_regs;
struct sys_device;
typedef struct pm_message pm_message_t;

EXTERN_C_BEGIN
// The watchdog's mode ("nmi_watchdog="), the processors it runs on (-1
// once its start-up check failed), and its NMIs per second.
extern int nmi_watchdog;
extern atomic_t nmi_active;
extern unsigned int nmi_hz;
extern int panic_on_timeout;
extern int unknown_nmi_panic;
void setup_apic_nmi_watchdog(void *unused);
void stop_apic_nmi_watchdog(void *unused);
int check_nmi_watchdog(void);
int nmi_watchdog_tick(struct entry_regs *regs, unsigned int reason);
void touch_nmi_watchdog(void);
// The system device "lapic_nmi"'s suspend and resume.
int lapic_nmi_suspend(struct sys_device *dev, pm_message_t state);
int lapic_nmi_resume(struct sys_device *dev);
void nmi_trigger_all_cpu_backtrace(void);
int unknown_nmi_panic_callback(struct entry_regs *regs, unsigned int reason);
void enable_nmi_through_lvt0(void);
void setup_nmi(void);
// Mask and unmask the IO-APIC-mode watchdog's NMIs on every processor.
void nmi_ioapic_watchdog_stop_all(void);
void nmi_ioapic_watchdog_start_all(void);
// The "nmi_watchdog" sysctl: its value and its handler.
extern int nmi_watchdog_enabled;
struct ctl_table;
struct file;
int proc_nmi_enabled(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
		     long long *ppos);

// The performance counter that drives the local-APIC mode.
int lapic_watchdog_init(unsigned int nmi_hz);
void lapic_watchdog_stop(void);
int lapic_watchdog_event(unsigned int nmi_hz);
unsigned int lapic_watchdog_adjust_hz(unsigned int hz);
EXTERN_C_END
