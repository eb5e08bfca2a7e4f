#pragma once
// The IO-APICs: register access, the pins of each interrupt, routing and
// the start-up sequence.
#include <quarn/compiler.h>
#include <quarn/types.h>

// Redirection entry bits.
#define IOAPIC_DM_SMI 2
#define IOAPIC_DM_EXTINT 7
#define IOAPIC_ENTRY_DELIVERY(e) ((int)(((e) >> 8) & 7))
#define IOAPIC_POLARITY_LOW (1ull << 13)
#define IOAPIC_REMOTE_IRR (1u << 14)
#define IOAPIC_LEVEL (1ull << 15)
#define IOAPIC_MASKED 0x10000u

#define mp_ExtINT 3

struct irq_chip;

// One pin of an interrupt; entry n < 2304 heads the list of interrupt n.
struct irq_pin_list {
	s16 apic, pin, next;
};

struct ioapic_pin {
	int pin, apic;
};

EXTERN_C_BEGIN
#ifdef QUARN_HOST
// Host tests stand in for the chips.
u32 host_io_apic_read(int apic, u32 reg);
void host_io_apic_write(int apic, u32 reg, u32 value);
static inline u32 io_apic_read(int apic, u32 reg) { return host_io_apic_read(apic, reg); }
static inline void io_apic_write(int apic, u32 reg, u32 value) { host_io_apic_write(apic, reg, value); }
#else
u32 io_apic_read(int apic, u32 reg);
void io_apic_write(int apic, u32 reg, u32 value);
#endif

// Set by the command line when the IO-APIC is to be left alone.
extern int skip_ioapic_setup;
extern int nr_ioapic_registers[];
// Legacy interrupts (bit per IRQ 0-15) that go through an IO-APIC.
extern u64 io_apic_irqs;
// The pin that carries the 8259A's output; -1 for none.
extern struct ioapic_pin ioapic_i8259;
extern struct irq_pin_list irq_2_pin[];
extern int irq_2_pin_next_free;
extern struct irq_chip ioapic_chip;
extern int no_timer_check;
extern int disable_timer_pin_1;
extern int timer_through_8259;

// The chip's version and its highest redirection entry.
int io_apic_get_version(int ioapic);
int io_apic_get_redir_entries(int ioapic);
u64 ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, u64 e);
void clear_io_apic_pin(int apic, int pin);
void clear_io_apic(void);
void add_pin_to_irq(unsigned int irq, int apic, int pin);
void replace_pin_at_irq(unsigned int irq, int old_apic, int old_pin, int new_apic, int new_pin);
void mask_io_apic_irq(unsigned int irq);
void unmask_io_apic_irq(unsigned int irq);
int pin_2_irq(int idx, int apic, int pin);
int find_irq_entry(int apic, int pin, int type);
int find_isa_irq_pin(int irq, int type);
int find_isa_irq_apic(int irq, int type);
void ack_apic_edge(unsigned int irq);
void ack_apic_level(unsigned int irq);
void set_ioapic_affinity_irq(unsigned int irq, u64 mask);
void setup_io_apic_irq(int apic, int pin, unsigned int irq, int trigger, int polarity);
[[nodiscard]] int io_apic_set_pci_routing(int ioapic, int pin, int irq, int level, int active_low);
int io_apic_get_pci_irq_vector(int bus, int slot, int pin);
void enable_io_apic(void);
void setup_io_apic(void);
void setup_ioapic_dest(void);
void disable_io_apic(void);
void print_io_apic(void);
void check_timer(void);
void ioapic_init_mappings(void);
// Save and restore every pin's entry in ioapic_saved[apic], one slot a
// pin, which the IO-APIC's system device provides; none: nothing is kept.
extern u64 *ioapic_saved[];
int ioapic_suspend(int apic);
int ioapic_resume(int apic);
EXTERN_C_END
