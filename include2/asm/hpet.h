#pragma once
// The HPET: its main counter as a clock source and timer 0 as the
// clock-event device behind interrupt 0.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_COUNTER 0x0f0
#define HPET_T0_CFG 0x100
#define HPET_T0_CMP 0x108
#define HPET_T1_CFG 0x120
#define HPET_T1_CMP 0x128

#define HPET_ID_NUMBER 0x00001f00
#define HPET_ID_LEGSUP 0x00008000
#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002
#define HPET_TN_ENABLE 0x004
#define HPET_TN_PERIODIC 0x008
#define HPET_TN_SETVAL 0x040
#define HPET_TN_32BIT 0x100

// The CMOS clock's interrupt kinds, as the emulation enables and reports
// them; a report also carries the interrupt flag and a count of one.
#define RTC_EMUL_UIE 0x10
#define RTC_EMUL_AIE 0x20
#define RTC_EMUL_PIE 0x40
#define RTC_EMUL_IRQF 0x80
#define RTC_EMUL_ONE_IRQ 0x100

// Periods outside these femtoseconds are not a working HPET.
#define HPET_MIN_PERIOD 100000u
#define HPET_MAX_PERIOD 100000000u

struct clock_event_device;

EXTERN_C_BEGIN
extern unsigned long hpet_address;
extern int hpet_boot_disabled;
// "hpet=force": the firmware's table or a chipset quirk may turn it on.
extern int hpet_force_requested;
extern struct clock_event_device hpet_clockevent;
extern struct clocksource clocksource_hpet;
int is_hpet_enabled(void);
u32 hpet_read_reg(unsigned long offset);
void hpet_write_reg(u32 value, unsigned long offset);
// 1 when the HPET became the device behind interrupt 0.
int hpet_start(void);
void hpet_disable(void);

// The CMOS clock's interrupts, emulated with timer 1 for the clock's
// driver. Each call does nothing and returns 0 without a usable HPET.
typedef int (*rtc_irq_handler)(int flags, void *dev_id);
[[nodiscard]] int hpet_register_irq_handler(rtc_irq_handler handler);
void hpet_unregister_irq_handler(rtc_irq_handler handler);
int hpet_rtc_timer_init(void);
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
// Rates up to 64 Hz divide the 64 Hz steps, faster ones get steps of their
// own; a rate of 0 changes nothing.
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq(void);
int hpet_rtc_interrupt(int irq, void *dev_id);

// Chipsets whose HPET the firmware left off: the header-pass quirks turn it
// on and record where, and resume turns it on again.
struct pci_dev;
extern unsigned long hpet_forced_address;
void quirk_hpet_old_ich_force(struct pci_dev *dev);
void quirk_hpet_old_ich_force_on_request(struct pci_dev *dev);
void quirk_hpet_ich_force(struct pci_dev *dev);
void quirk_hpet_via_force(struct pci_dev *dev);
void quirk_hpet_nvidia_force(struct pci_dev *dev);
void quirk_hpet_ati_force(struct pci_dev *dev);
void hpet_force_resume(void);
EXTERN_C_END
