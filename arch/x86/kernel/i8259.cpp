// The 8259A pair: programming, the "XT-PIC" chip with its spurious
// interrupt detection, and the suspend, resume and shutdown steps.
#include <quarn/irq.h>
#include <quarn/atomic.h>
#include <quarn/delay.h>
#include <quarn/export.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>

#ifdef QUARN_HOST
// Host tests stand in for the controllers.
EXTERN_C u8 host_inb(u16 port);
EXTERN_C void host_outb(u8 v, u16 port);
static inline u8 pic_inb(u16 port) { return host_inb(port); }
static inline void pic_outb(u8 v, u16 port) { host_outb(v, port); }
#else
#include <asm/io.h>
static inline u8 pic_inb(u16 port) { return inb(port); }
static inline void pic_outb(u8 v, u16 port) { outb(v, port); }
#endif

#define OCW3_READ_IRR 0x0a
#define OCW3_READ_ISR 0x0b
// Polls without changing which register a plain read returns.
#define OCW3_POLL 0x0c
#define OCW2_SPECIFIC_EOI 0x60

DEFINE_SPINLOCK(i8259A_lock);
EXPORT_SYMBOL(i8259A_lock);
constinit unsigned int cached_irq_mask = 0xffff;
EXPORT_SYMBOL(cached_irq_mask);
constinit int i8259A_auto_eoi;
// Lines whose spurious interrupt was already reported.
static constinit unsigned int spurious_irq_mask;
static constinit u8 saved_elcr[2];

static inline u8 master_mask(void) { return (u8)cached_irq_mask; }
static inline u8 slave_mask(void) { return (u8)(cached_irq_mask >> 8); }

// Only the byte of the controller that owns the line is written.
static void write_mask_of(unsigned int irq)
{
	if (irq & 8)
		pic_outb(slave_mask(), PIC_SLAVE_IMR);
	else
		pic_outb(master_mask(), PIC_MASTER_IMR);
}

void disable_8259A_irq(unsigned int irq)
{
	irqsave_guard guard(i8259A_lock);
	cached_irq_mask |= 1u << irq;
	write_mask_of(irq);
}

void enable_8259A_irq(unsigned int irq)
{
	irqsave_guard guard(i8259A_lock);
	cached_irq_mask &= ~(1u << irq);
	write_mask_of(irq);
}

// The command ports are left selecting the request register, so a plain
// read returns it.
int i8259A_irq_pending(unsigned int irq)
{
	irqsave_guard guard(i8259A_lock);
	if (irq < 8)
		return pic_inb(PIC_MASTER_CMD) & (1u << irq);
	return pic_inb(PIC_SLAVE_CMD) & (1u << (irq - 8));
}

// The IO-APIC watchdog's NMI comes from line 0 through LINT0, which never
// acknowledges the controller, so its request stays up. A local APIC that
// takes the 8259A's vector ahead of its own requests while LINT0 is
// unmasked (the emulated one does) then starves those for good: a poll
// acknowledges the request here instead. An NMI that broke into another
// access of the controller leaves it to the next one.
void i8259A_ack_watchdog_request(void)
{
	if (!spin_trylock(&i8259A_lock))
		return;
	pic_outb(OCW3_POLL, PIC_MASTER_CMD);
	(void)pic_inb(PIC_MASTER_CMD);
	spin_unlock(&i8259A_lock);
}

// A masked line should not interrupt: if its in-service bit is clear too,
// the controller raised a spurious interrupt (they arrive as the lowest
// priority line of a controller when a request vanished). It is still
// acknowledged as a real one.
static bool real_8259A_irq(unsigned int irq)
{
	u16 cmd = irq < 8 ? PIC_MASTER_CMD : PIC_SLAVE_CMD;
	pic_outb(OCW3_READ_ISR, cmd);
	u8 isr = pic_inb(cmd);
	pic_outb(OCW3_READ_IRR, cmd);
	return isr & (1u << (irq & 7));
}

void mask_and_ack_8259A(unsigned int irq)
{
	unsigned int bit = 1u << irq;
	irqsave_guard guard(i8259A_lock);
	if (cached_irq_mask & bit) {
		if (!real_8259A_irq(irq)) {
			if (!(spurious_irq_mask & bit)) {
				printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				spurious_irq_mask |= bit;
			}
			atomic_inc(&irq_err_count);
		}
	} else {
		cached_irq_mask |= bit;
	}
	// The dummy read of the mask register gives the controller time.
	if (irq & 8) {
		(void)pic_inb(PIC_SLAVE_IMR);
		pic_outb(slave_mask(), PIC_SLAVE_IMR);
		pic_outb(OCW2_SPECIFIC_EOI + (irq & 7), PIC_SLAVE_CMD);
		pic_outb(OCW2_SPECIFIC_EOI + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		(void)pic_inb(PIC_MASTER_IMR);
		pic_outb(master_mask(), PIC_MASTER_IMR);
		pic_outb(OCW2_SPECIFIC_EOI + irq, PIC_MASTER_CMD);
	}
}

// Not const: the mask-and-acknowledge slot follows the controllers'
// end-of-interrupt mode, and set_irq_chip fills the default slots.
struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.disable = disable_8259A_irq,
	.mask = disable_8259A_irq,
	.mask_ack = mask_and_ack_8259A,
	.unmask = enable_8259A_irq,
};

// Initialisation words need time to settle between writes.
static void pic_init_write(u8 v, u16 port)
{
	pic_outb(v, port);
	udelay(2);
}

void init_8259A(int auto_eoi)
{
	i8259A_auto_eoi = auto_eoi;
	irqsave_guard guard(i8259A_lock);

	pic_outb(0xff, PIC_MASTER_IMR);
	pic_outb(0xff, PIC_SLAVE_IMR);

	// ICW1: edge-triggered, cascaded, ICW4 follows; ICW2: vector base;
	// ICW3: where the slave hangs; ICW4: 8086 mode, and automatic
	// end-of-interrupt on the master when asked. The slave always takes
	// specific end-of-interrupts.
	pic_init_write(0x11, PIC_MASTER_CMD);
	pic_init_write(IRQ0_VECTOR, PIC_MASTER_IMR);
	pic_init_write(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);
	pic_init_write(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);

	pic_init_write(0x11, PIC_SLAVE_CMD);
	pic_init_write(IRQ0_VECTOR + 8, PIC_SLAVE_IMR);
	pic_init_write(PIC_CASCADE_IR, PIC_SLAVE_IMR);
	pic_init_write(0x01, PIC_SLAVE_IMR);

	// With automatic end-of-interrupt an acknowledgement would be one
	// too many; masking is all that is left.
	i8259A_chip.mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	udelay(100);
	pic_outb(master_mask(), PIC_MASTER_IMR);
	pic_outb(slave_mask(), PIC_SLAVE_IMR);
}

// Lines 0, 1, 2, 8 and 13 are edge-triggered on every PC whatever the
// firmware left in the registers.
int i8259A_suspend(struct sys_device *dev)
{
	saved_elcr[0] = pic_inb(PIC_ELCR1) & 0xf8;
	saved_elcr[1] = pic_inb(PIC_ELCR2) & 0xde;
	return 0;
}

int i8259A_resume(struct sys_device *dev)
{
	init_8259A(i8259A_auto_eoi);
	pic_outb(saved_elcr[0], PIC_ELCR1);
	pic_outb(saved_elcr[1], PIC_ELCR2);
	return 0;
}

// Masks everything at the controllers only, so that nothing arrives during
// a reboot; the cached masks stay as they were.
int i8259A_shutdown(struct sys_device *dev)
{
	pic_outb(0xff, PIC_MASTER_IMR);
	pic_outb(0xff, PIC_SLAVE_IMR);
	return 0;
}
