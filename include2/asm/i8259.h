#pragma once
// The two cascaded 8259A controllers that carry the 16 legacy lines; the
// slave's output is the master's input 2.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/spinlock.h>

#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_CMD 0xa0
#define PIC_SLAVE_IMR 0xa1
// Edge/level control: bit n set means line n is level-triggered.
#define PIC_ELCR1 0x4d0
#define PIC_ELCR2 0x4d1
#define PIC_CASCADE_IR 2

struct irq_chip;
struct sys_device;

EXTERN_C_BEGIN
// The masks last written, low byte master, high byte slave; bit set means
// masked. Under i8259A_lock.
extern unsigned int cached_irq_mask;
extern int i8259A_auto_eoi;
extern spinlock_t i8259A_lock;
extern struct irq_chip i8259A_chip;

void init_8259A(int auto_eoi);
void disable_8259A_irq(unsigned int irq);
void enable_8259A_irq(unsigned int irq);
int i8259A_irq_pending(unsigned int irq);
// From the IO-APIC watchdog's NMI: acknowledges the request on line 0.
void i8259A_ack_watchdog_request(void);
// Gives a legacy line back to the 8259A from the IO-APIC.
void make_8259A_irq(unsigned int irq);
void mask_and_ack_8259A(unsigned int irq);
int i8259A_suspend(struct sys_device *dev);
int i8259A_resume(struct sys_device *dev);
int i8259A_shutdown(struct sys_device *dev);
EXTERN_C_END
