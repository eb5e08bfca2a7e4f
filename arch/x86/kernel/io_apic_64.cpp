// The IO-APICs: which pin carries which interrupt, the programming of each
// pin from the firmware's interrupt sources, the "IO-APIC" chip, the
// start-up sequence, and the check that the timer interrupt really arrives.
#include <quarn/irq.h>
#include <quarn/acpi.h>
#include <quarn/bootmem.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <asm/apic.h>
#include <asm/cmos.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/mpspec.h>
#include <asm/nmi.h>
#include <asm/page.h>
#ifndef QUARN_HOST
#include <asm/fixmap.h>
#endif


// Keeps a table from interrupt number to the IO-APIC pins that carry it, and programs those pins
// through a select-and-window register pair guarded by ioapic_lock. enable_io_apic must come
// first: it empties the table, counts the pins of each chip and notes which pin carries the 8259A
// before clearing pins. setup_io_apic then walks the firmware's sources, records and programs the
// connected pins, hands legacy lines without a vector back to the 8259A and runs check_timer.
// Later masking, unmasking and affinity changes find their registers through the same pin lists.
#define PIN_MAP_SIZE (2 * NR_IRQS)

EXTERN_C_BEGIN
int skip_ioapic_setup;
int nr_ioapic_registers[MAX_IO_APICS];
// One bit per line the IO-APIC may drive. setup_io_apic sets all but bit 2, the cascade, and
// make_8259A_irq clears a line's bit again; routing then leaves that line alone. The tests check
// for a legacy number before shifting, as a shift of 64 or more is undefined.
u64 io_apic_irqs;
// Where the 8259A's output enters, as chip index and pin; -1 until enable_io_apic finds it.
// check_timer and disable_io_apic rely on it.
struct ioapic_pin ioapic_i8259 = {-1, -1};
// The first NR_IRQS entries are list heads indexed by interrupt number, the rest are overflow
// entries. next is an index, and 0 can mean the end of a list because entry 0 is itself a head and
// so never a follower.
struct irq_pin_list irq_2_pin[PIN_MAP_SIZE];
int irq_2_pin_next_free = NR_IRQS;
int no_timer_check;
int disable_timer_pin_1;
int timer_through_8259;
EXTERN_C_END

static DEFINE_SPINLOCK(ioapic_lock);

// ---- Registers ----

#ifndef QUARN_HOST
static volatile u32 *io_apic_base(int apic)
{
	// The mapping covers whole pages, so the chip's offset within its page is added back: with 4
	// KiB pages, a chip at 0xfec01400 is reached 0x400 into its slot.
	return (volatile u32 *)(fix_to_virt(FIX_IO_APIC_BASE_0 + apic) + (mp_ioapics[apic].mpc_apicaddr & ~PAGE_MASK));
}
// The register number goes into the select word, and the value then passes through the window 16
// bytes further on (base[4], counted in 32-bit words). The caller must hold ioapic_lock across
// both steps, or another access could change the selection between them.
u32 io_apic_read(int apic, u32 reg)
{
	volatile u32 *base = io_apic_base(apic);
	base[0] = reg;
	return base[4];
}
void io_apic_write(int apic, u32 reg, u32 value)
{
	volatile u32 *base = io_apic_base(apic);
	base[0] = reg;
	base[4] = value;
}
#endif

// Each pin owns two registers from 0x10 up: pin 3 has its low half (vector, modes, mask) in 0x16
// and its high half (destination) in 0x17.
static u64 ioapic_read_entry_locked(int apic, int pin)
{
	u64 lo = io_apic_read(apic, 0x10 + 2 * pin);
	u64 hi = io_apic_read(apic, 0x11 + 2 * pin);
	return hi << 32 | lo;
}

u64 ioapic_read_entry(int apic, int pin)
{
	irqsave_guard guard(ioapic_lock);
	return ioapic_read_entry_locked(apic, pin);
}

// The high half first, so that an entry becoming unmasked is whole once
// the mask bit clears.
static void ioapic_write_entry_locked(int apic, int pin, u64 e)
{
	io_apic_write(apic, 0x11 + 2 * pin, (u32)(e >> 32));
	io_apic_write(apic, 0x10 + 2 * pin, (u32)e);
}

void ioapic_write_entry(int apic, int pin, u64 e)
{
	irqsave_guard guard(ioapic_lock);
	ioapic_write_entry_locked(apic, pin, e);
}

void clear_io_apic_pin(int apic, int pin)
{
	// The firmware's SMI pins are its own.
	if (IOAPIC_ENTRY_DELIVERY(ioapic_read_entry(apic, pin)) == IOAPIC_DM_SMI)
		return;
	// Masks first and clears the destination second, the reverse of ioapic_write_entry_locked, so
	// the pin is already quiet when its high half changes. The lock is taken only here because
	// ioapic_read_entry takes it itself and it does not nest.
	irqsave_guard guard(ioapic_lock);
	io_apic_write(apic, 0x10 + 2 * pin, IOAPIC_MASKED);
	io_apic_write(apic, 0x11 + 2 * pin, 0);
}

void clear_io_apic(void)
{
	for (int apic = 0; apic < nr_ioapics; apic++)
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++)
			clear_io_apic_pin(apic, pin);
}

int io_apic_get_version(int ioapic)
{
	irqsave_guard guard(ioapic_lock);
	return io_apic_read(ioapic, 1) & 0xff;
}

int io_apic_get_redir_entries(int ioapic)
{
	// The field holds the index of the last entry, not a count, so enable_io_apic adds 1: a value
	// of 23 means 24 pins.
	irqsave_guard guard(ioapic_lock);
	return (io_apic_read(ioapic, 1) >> 16) & 0xff;
}

// ---- Pin lists ----

void add_pin_to_irq(unsigned int irq, int apic, int pin)
{
	// Walks to the tail, fills it if it is an unused head, and otherwise links in an overflow
	// entry. The first pin of interrupt 5 goes into entry 5; a second takes entry NR_IRQS, if no
	// other interrupt has used it, and entry 5's next points there. Duplicates are not weeded out,
	// so a pin added twice is visited twice.
	BUG_ON(irq >= NR_IRQS);
	struct irq_pin_list *entry = &irq_2_pin[irq];
	while (entry->next)
		entry = &irq_2_pin[entry->next];
	if (entry->pin != -1) {
		entry->next = (s16)irq_2_pin_next_free;
		entry = &irq_2_pin[irq_2_pin_next_free];
		if (++irq_2_pin_next_free >= PIN_MAP_SIZE)
			panic("io_apic: ran out of irq_2_pin entries!");
	}
	entry->apic = (s16)apic;
	entry->pin = (s16)pin;
}

// Rewrites matching entries in place, so the list keeps its length and order; without a match
// nothing changes.
void replace_pin_at_irq(unsigned int irq, int old_apic, int old_pin, int new_apic, int new_pin)
{
	for (struct irq_pin_list *entry = &irq_2_pin[irq];; entry = &irq_2_pin[entry->next]) {
		if (entry->apic == old_apic && entry->pin == old_pin) {
			entry->apic = (s16)new_apic;
			entry->pin = (s16)new_pin;
		}
		if (!entry->next)
			break;
	}
}

// An interrupt without pins makes no call to fn. The walk takes no lock: a caller whose fn touches
// registers holds ioapic_lock around the whole of it.
template <typename F> static void for_each_pin(unsigned int irq, F fn)
{
	for (struct irq_pin_list *entry = &irq_2_pin[irq];; entry = &irq_2_pin[entry->next]) {
		if (entry->pin == -1)
			break;
		fn(entry->apic, entry->pin);
		if (!entry->next)
			break;
	}
}

// Belongs with the IO-APIC's picture of the legacy lines it gave back.
void make_8259A_irq(unsigned int irq)
{
	// The line is disabled while its chip and flow handler are swapped, so no interrupt is handled
	// by a mixture of the two set-ups.
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1ull << irq);
	set_irq_chip_and_flow_name(irq, &i8259A_chip, handle_level_irq, "XT");
	enable_irq(irq);
}

// Applies clear before set to the low half of each pin's entry; bits named in neither keep their
// value. The caller holds ioapic_lock.
static void modify_pins_locked(unsigned int irq, u32 set, u32 clear, bool flush)
{
	for_each_pin(irq, [&](int apic, int pin) {
		u32 reg = 0x10 + 2 * pin;
		io_apic_write(apic, reg, (io_apic_read(apic, reg) & ~clear) | set);
		// Reading back makes sure the write reached the chip before the
		// lock goes.
		if (flush)
			(void)io_apic_read(apic, reg);
	});
}

void mask_io_apic_irq(unsigned int irq)
{
	BUG_ON(irq >= NR_IRQS);
	irqsave_guard guard(ioapic_lock);
	// Masking flushes because the line should be quiet on return; a late unmask merely delays an
	// interrupt, so unmask_io_apic_irq does without.
	modify_pins_locked(irq, IOAPIC_MASKED, 0, true);
}

void unmask_io_apic_irq(unsigned int irq)
{
	BUG_ON(irq >= NR_IRQS);
	irqsave_guard guard(ioapic_lock);
	modify_pins_locked(irq, 0, IOAPIC_MASKED, false);
}

// ---- The firmware's interrupt sources ----

static bool bus_is_isa(int bus) { return test_bit(bus, mp_bus_not_pci); }

// Trigger (flag bits 2-3) and polarity (bits 0-1) read alike: 0 is the
// bus's default (ISA edge and high, PCI level and low), 1 edge or high, 3
// level or low; 2 is reserved.
static int mp_irq_mode(int idx, int shift)
{
	// A flag of 0xd gives trigger (0xd >> 2) & 3 = 3, level, and polarity 0xd & 3 = 1, high. A
	// flag of 0 gives 0 for both on an ISA bus and 1 for both on any other.
	switch ((mp_irqs[idx].mpc_irqflag >> shift) & 3) {
	case 0:
		return bus_is_isa(mp_irqs[idx].mpc_srcbus) ? 0 : 1;
	case 1:
		return 0;
	case 2:
		printk(KERN_WARNING "broken BIOS!!\n");
		return 1;
	default:
		return 1;
	}
}

static int mp_irq_trigger(int idx) { return mp_irq_mode(idx, 2); }
static int mp_irq_polarity(int idx) { return mp_irq_mode(idx, 0); }

// ISA sources keep their bus number whatever pin they are wired to. Others are numbered by
// position: with 24 pins on chip 0, pin 3 of chip 1 becomes 27. The pin counts must therefore be
// filled in first. A record that names another pin is only logged.
int pin_2_irq(int idx, int apic, int pin)
{
	if (mp_irqs[idx].mpc_dstirq != pin)
		printk(KERN_ERR "broken BIOS or MPTABLE parser, ayiee!!\n");
	if (bus_is_isa(mp_irqs[idx].mpc_srcbus))
		return mp_irqs[idx].mpc_srcbusirq;
	// The pins of all IO-APICs in table order form one flat space.
	int irq = pin;
	for (int i = 0; i < apic; i++)
		irq += nr_ioapic_registers[i];
	BUG_ON(irq >= NR_IRQS);
	return irq;
}

// A destination of 0xff matches every chip. The first matching record wins, and -1 means the pin
// has no source of this type.
int find_irq_entry(int apic, int pin, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].mpc_irqtype == type &&
		    (mp_irqs[i].mpc_dstapic == mp_ioapics[apic].mpc_apicid || mp_irqs[i].mpc_dstapic == 0xff) &&
		    mp_irqs[i].mpc_dstirq == pin)
			return i;
	return -1;
}

static int find_isa_irq_entry(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (bus_is_isa(mp_irqs[i].mpc_srcbus) && mp_irqs[i].mpc_irqtype == type &&
		    mp_irqs[i].mpc_srcbusirq == irq)
			return i;
	return -1;
}

int find_isa_irq_pin(int irq, int type)
{
	int i = find_isa_irq_entry(irq, type);
	return i < 0 ? -1 : mp_irqs[i].mpc_dstirq;
}

// Turns the record's APIC id into an index into mp_ioapics, since ids need not follow table order.
// The result is -1 both without a record and when no chip has that id.
int find_isa_irq_apic(int irq, int type)
{
	int i = find_isa_irq_entry(irq, type);
	if (i < 0)
		return -1;
	for (int apic = 0; apic < nr_ioapics; apic++)
		if (mp_ioapics[apic].mpc_apicid == mp_irqs[i].mpc_dstapic)
			return apic;
	return -1;
}

// A record naming an IO-APIC that is not there describes no pin.
static void isa_irq_pin_and_apic(int irq, int type, int *pin, int *apic)
{
	*pin = find_isa_irq_pin(irq, type);
	*apic = find_isa_irq_apic(irq, type);
	if (*apic < 0)
		*pin = -1;
}

// ---- The chip ----

static unsigned int startup_ioapic_irq(unsigned int irq)
{
	int was_pending = 0;
	irqsave_guard guard(ioapic_lock);
	// A legacy request may have reached the 8259A before the handover. The line is masked there
	// first and its request bit read afterwards, and the return value reports it, since an edge
	// already past will not repeat itself. i8259A_lock nests inside ioapic_lock here, so the
	// opposite order elsewhere could deadlock.
	if (irq < NR_IRQS_LEGACY) {
		disable_8259A_irq(irq);
		if (i8259A_irq_pending(irq))
			was_pending = 1;
	}
	modify_pins_locked(irq, 0, IOAPIC_MASKED, false);
	return was_pending;
}

// A waiting move is dealt with before the acknowledgement, while the local APIC still holds back
// further interrupts of this vector.
void ack_apic_edge(unsigned int irq)
{
	irq_complete_move(irq);
	move_native_irq(irq);
	ack_APIC_irq();
}

// With an affinity change waiting, the line is masked before the acknowledgement; otherwise a
// level line still asserted could fire again while its entry is being rewritten. Without one, the
// acknowledgement is all that is done.
void ack_apic_level(unsigned int irq)
{
	irq_complete_move(irq);
	bool masked = false;
	if (irq_desc[irq].status & IRQ_AFFINITY_PENDING) {
		mask_io_apic_irq(irq);
		masked = true;
	}
	ack_APIC_irq();
	if (!masked)
		return;
	bool irr = false;
	{
		// Remote IRR stays set from acceptance of a level interrupt until an end-of-interrupt with
		// the same vector arrives. Changing the vector in between could leave the pin stuck, so
		// one busy pin puts off the move for the whole interrupt.
		irqsave_guard guard(ioapic_lock);
		for_each_pin(irq, [&](int apic, int pin) {
			irr |= io_apic_read(apic, 0x10 + 2 * pin) & IOAPIC_REMOTE_IRR;
		});
	}
	// A line still waiting for its end-of-interrupt keeps the change
	// pending until the next one.
	if (!irr)
		move_masked_irq(irq);
	unmask_io_apic_irq(irq);
}

// A mask without an online processor, or a failed vector assignment, returns with the recorded
// affinity and the pins untouched.
void set_ioapic_affinity_irq(unsigned int irq, u64 mask)
{
	cpumask_t m = {{mask}}, tmp;
	cpus_and(tmp, m, cpu_online_map);
	if (cpus_empty(tmp))
		return;
	if (assign_irq_vector(irq, m))
		return;
	struct irq_cfg *cfg = &irq_cfg[irq];
	// The vector is good only on the processors of its domain, so the destination is cut down to
	// those, using the domain as it stands after the assignment.
	cpus_and(tmp, cfg->domain, m);
	u32 dest = genapic->mask_to_dest(tmp);
	{
		irqsave_guard guard(ioapic_lock);
		for_each_pin(irq, [&](int apic, int pin) {
			// The destination is the top byte of the high half, which is written outright. The low
			// half is read back first so that trigger, polarity and mask survive and only the
			// vector byte changes.
			io_apic_write(apic, 0x11 + 2 * pin, dest << 24);
			u32 reg = 0x10 + 2 * pin;
			io_apic_write(apic, reg, (io_apic_read(apic, reg) & ~0xffu) | cfg->vector);
		});
	}
	irq_desc[irq].affinity = mask;
}

static int ioapic_retrigger_irq(unsigned int irq) { return apic_retrigger_irq(irq); }

struct irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.startup = startup_ioapic_irq,
	.ack = ack_apic_edge,
	.mask = mask_io_apic_irq,
	.unmask = unmask_io_apic_irq,
	.eoi = ack_apic_level,
	.set_affinity = set_ioapic_affinity_irq,
	.retrigger = ioapic_retrigger_irq,
};

// ---- Routing ----

static u64 routing_entry(int vector, u32 dest, int trigger, int polarity, bool masked)
{
	// With both modes 0, vector 0x31, destination 1, level and active low give 0x010000000000a031;
	// masking turns the low half into 0x0001a031.
	u64 e = (u64)vector | (u64)genapic->delivery_mode << 8 | (u64)genapic->dest_mode << 11 |
		(u64)polarity << 13 | (u64)trigger << 15 | (u64)dest << 56;
	if (masked)
		e |= IOAPIC_MASKED;
	return e;
}

static bool legacy_irq_not_ours(unsigned int irq) { return irq < NR_IRQS_LEGACY && !(io_apic_irqs & (1ull << irq)); }

// The entry is written last because an edge line goes live with that write: by then the vector,
// chip and flow handler are in place and the 8259A no longer delivers the same line. A line left
// to the 8259A, or one that gets no vector, returns before the pin is touched.
void setup_io_apic_irq(int apic, int pin, unsigned int irq, int trigger, int polarity)
{
	if (legacy_irq_not_ours(irq))
		return;
	cpumask_t targets = genapic->target_cpus();
	if (assign_irq_vector(irq, targets))
		return;
	struct irq_cfg *cfg = &irq_cfg[irq];
	apic_printk(APIC_VERBOSE, KERN_DEBUG "IOAPIC[%d]: Set routing entry (%d-%d -> 0x%x -> IRQ %d Mode:%i Active:%i)\n",
		    apic, mp_ioapics[apic].mpc_apicid, pin, cfg->vector, irq, trigger, polarity);
	cpumask_t tmp;
	cpus_and(tmp, cfg->domain, targets);
	// A level line goes live only when a handler starts it.
	u64 e = routing_entry(cfg->vector, genapic->mask_to_dest(tmp), trigger, polarity, trigger == 1);
	if (trigger == 1) {
		irq_desc[irq].status |= IRQ_LEVEL;
		set_irq_chip_and_flow_name(irq, &ioapic_chip, handle_fasteoi_irq, "fasteoi");
	} else {
		irq_desc[irq].status &= ~IRQ_LEVEL;
		set_irq_chip_and_flow_name(irq, &ioapic_chip, handle_edge_irq, "edge");
	}
	if (irq < NR_IRQS_LEGACY)
		disable_8259A_irq(irq);
	ioapic_write_entry(apic, pin, e);
}

int io_apic_set_pci_routing(int ioapic, int pin, int irq, int level, int active_low)
{
	if (legacy_irq_not_ours((unsigned int)irq)) {
		printk(KERN_ERR "IOAPIC[%d]: Invalid reference to IRQ 0\n", ioapic);
		return -EINVAL;
	}
	// A legacy pin may already be listed by setup_io_apic_irqs, and add_pin_to_irq would store it
	// a second time.
	if (irq >= NR_IRQS_LEGACY)
		add_pin_to_irq(irq, ioapic, pin);
	setup_io_apic_irq(ioapic, pin, irq, level, active_low);
	return 0;
}

int io_apic_get_pci_irq_vector(int bus, int slot, int pin)
{
	apic_printk(APIC_DEBUG, "querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
	if (bus_is_isa(bus)) {
		apic_printk(APIC_VERBOSE, "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}
	int best = -1;
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].mpc_srcbus;
		int apic;
		for (apic = 0; apic < nr_ioapics; apic++)
			if (mp_ioapics[apic].mpc_apicid == mp_irqs[i].mpc_dstapic || mp_irqs[i].mpc_dstapic == 0xff)
				break;
		// A record for an IO-APIC that is not there routes nothing.
		if (apic == nr_ioapics)
			continue;
		// The source number packs the slot into bits 2-6 and the pin, counted from 0, into bits
		// 0-1: slot 5, pin 1 is 0x15. An exact match returns at once; with no record for the bus
		// and slot the result stays -1.
		if (bus_is_isa(lbus) || mp_irqs[i].mpc_irqtype || lbus != bus ||
		    slot != ((mp_irqs[i].mpc_srcbusirq >> 2) & 0x1f))
			continue;
		int irq = pin_2_irq(i, apic, mp_irqs[i].mpc_dstirq);
		if (apic == 0 && legacy_irq_not_ours(irq))
			continue;
		if (pin == (mp_irqs[i].mpc_srcbusirq & 3))
			return irq;
		// Broken tables: the first record right but for the pin.
		if (best < 0)
			best = irq;
	}
	BUG_ON(best >= NR_IRQS);
	return best;
}

// ---- Start-up ----

void enable_io_apic(void)
{
	// The table starts out as zeros, which would read as pin 0 of chip 0, so this has to run
	// before the first add_pin_to_irq.
	for (int i = 0; i < PIN_MAP_SIZE; i++) {
		irq_2_pin[i].pin = -1;
		irq_2_pin[i].next = 0;
	}
	for (int apic = 0; apic < nr_ioapics; apic++)
		nr_ioapic_registers[apic] = io_apic_get_redir_entries(apic) + 1;

	// The pin the firmware left carrying the 8259A.
	for (int apic = 0; apic < nr_ioapics && ioapic_i8259.pin < 0; apic++) {
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++) {
			u64 e = ioapic_read_entry(apic, pin);
			if (!(e & IOAPIC_MASKED) && IOAPIC_ENTRY_DELIVERY(e) == IOAPIC_DM_EXTINT) {
				ioapic_i8259.apic = apic;
				ioapic_i8259.pin = pin;
				break;
			}
		}
	}
	// The hardware's answer wins and the table only fills a gap; a disagreement is just logged.
	// All this must precede clear_io_apic, which wipes the entry being searched for.
	int table_pin, table_apic;
	isa_irq_pin_and_apic(0, mp_ExtINT, &table_pin, &table_apic);
	if (ioapic_i8259.pin < 0 && table_pin >= 0) {
		printk(KERN_WARNING "ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = table_pin;
		ioapic_i8259.apic = table_apic;
	}
	if (table_pin >= 0 && ioapic_i8259.pin >= 0 &&
	    (ioapic_i8259.pin != table_pin || ioapic_i8259.apic != table_apic))
		printk(KERN_WARNING "ExtINT in hardware and MP table differ\n");
	clear_io_apic();
}

static void setup_io_apic_irqs(void)
{
	apic_printk(APIC_VERBOSE, KERN_DEBUG "init IO_APIC IRQs\n");
	// True while a log line listing unconnected pins is open; the next connected pin, or the end
	// of the loops, closes it.
	bool in_run = false;
	for (int apic = 0; apic < nr_ioapics; apic++) {
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++) {
			int idx = find_irq_entry(apic, pin, mp_INT);
			if (idx == -1) {
				if (!in_run)
					apic_printk(APIC_VERBOSE, KERN_DEBUG " IO-APIC (apicid-pin) %d-%d",
						    mp_ioapics[apic].mpc_apicid, pin);
				else
					apic_printk(APIC_VERBOSE, ", %d-%d", mp_ioapics[apic].mpc_apicid, pin);
				in_run = true;
				continue;
			}
			if (in_run) {
				apic_printk(APIC_VERBOSE, " not connected.\n");
				in_run = false;
			}
			int irq = pin_2_irq(idx, apic, pin);
			// Listed before it is programmed, so that mask and unmask can find the pin as soon as
			// it is live.
			add_pin_to_irq(irq, apic, pin);
			setup_io_apic_irq(apic, pin, irq, mp_irq_trigger(idx), mp_irq_polarity(idx));
		}
	}
	if (in_run)
		apic_printk(APIC_VERBOSE, " not connected.\n");
}

void setup_io_apic(void)
{
	io_apic_irqs = ~(1ull << 2);
	apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
	sync_arbitration_ids();
	setup_io_apic_irqs();
	// An interrupt still without a vector got no route above. A legacy one falls back to the
	// 8259A, the others get the chip that stands for none.
	for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
		if ((irq >= NR_IRQS_LEGACY || (io_apic_irqs & (1ull << irq))) && !irq_cfg[irq].vector) {
			if (irq < NR_IRQS_LEGACY)
				make_8259A_irq(irq);
			else
				irq_desc[irq].chip = &no_irq_chip;
		}
	}
	check_timer();
	if (!acpi_ioapic)
		print_io_apic();
}

// Walks the same sources as setup_io_apic_irqs. An interrupt without a vector gets the full
// set-up; one that has a vector is only re-aimed at the current targets, which keeps its mask bit
// as it is.
void setup_ioapic_dest(void)
{
	if (skip_ioapic_setup == 1)
		return;
	for (int apic = 0; apic < nr_ioapics; apic++) {
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++) {
			int idx = find_irq_entry(apic, pin, mp_INT);
			if (idx == -1)
				continue;
			int irq = pin_2_irq(idx, apic, pin);
			if (!irq_cfg[irq].vector)
				setup_io_apic_irq(apic, pin, irq, mp_irq_trigger(idx), mp_irq_polarity(idx));
			else
				set_ioapic_affinity_irq(irq, genapic->target_cpus().bits[0]);
		}
	}
}

void disable_io_apic(void)
{
	// Other pins are silenced before the 8259A is let through. No vector goes into its entry,
	// since with ExtINT delivery the 8259A supplies it.
	clear_io_apic();
	if (ioapic_i8259.pin != -1) {
		// The 8259A gets its direct line back, to this processor.
		u64 e = (u64)IOAPIC_DM_EXTINT << 8 | (u64)(read_apic_id() >> 24) << 56;
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, e);
	}
	disconnect_boot_apic(ioapic_i8259.pin != -1);
}

void print_io_apic(void)
{
	if (!apic_verbosity)
		return;
	printk(KERN_DEBUG "number of MP IRQ sources: %d.\n", mp_irq_entries);
	for (int i = 0; i < nr_ioapics; i++)
		printk(KERN_DEBUG "number of IO-APIC #%d registers: %d.\n", mp_ioapics[i].mpc_apicid,
		       nr_ioapic_registers[i]);
	printk(KERN_INFO "testing the IO APIC.......................\n");
	for (int apic = 0; apic < nr_ioapics; apic++) {
		u32 r0, r1, r2 = 0;
		{
			irqsave_guard guard(ioapic_lock);
			r0 = io_apic_read(apic, 0);
			r1 = io_apic_read(apic, 1);
			// Register 2 is read only on chips of version 0x10 or later. Printing waits until the
			// lock is released.
			if ((r1 & 0xff) >= 0x10)
				r2 = io_apic_read(apic, 2);
		}
		printk("\n");
		printk(KERN_DEBUG "IO APIC #%d......\n", mp_ioapics[apic].mpc_apicid);
		printk(KERN_DEBUG ".... register #00: %08X\n", r0);
		printk(KERN_DEBUG ".......    : physical APIC id: %02X\n", r0 >> 24);
		printk(KERN_DEBUG ".... register #01: %08X\n", r1);
		printk(KERN_DEBUG ".......     : max redirection entries: %04X\n", (r1 >> 16) & 0xff);
		printk(KERN_DEBUG ".......     : PRQ implemented: %X\n", (r1 >> 15) & 1);
		printk(KERN_DEBUG ".......     : IO APIC version: %04X\n", r1 & 0xff);
		if ((r1 & 0xff) >= 0x10) {
			printk(KERN_DEBUG ".... register #02: %08X\n", r2);
			printk(KERN_DEBUG ".......     : arbitration: %02X\n", (r2 >> 24) & 0xf);
		}
		printk(KERN_DEBUG ".... IRQ redirection table:\n");
		printk(KERN_DEBUG " NR Dst Mask Trig IRR Pol Stat Dmod Deli Vect:   \n");
		for (int i = 0; i <= (int)((r1 >> 16) & 0xff); i++) {
			u64 e = ioapic_read_entry(apic, i);
			printk(KERN_DEBUG " %02x %03X ", i, (unsigned int)(e >> 56));
			printk("%1d    %1d    %1d   %1d   %1d    %1d    %1d    %02X\n", (int)(e >> 16) & 1,
			       (int)(e >> 15) & 1, (int)(e >> 14) & 1, (int)(e >> 13) & 1, (int)(e >> 12) & 1,
			       (int)(e >> 11) & 1, (int)(e >> 8) & 7, (unsigned int)e & 0xff);
		}
	}
	printk(KERN_DEBUG "IRQ to pin mappings:\n");
	for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
		if (irq_2_pin[irq].pin < 0)
			continue;
		printk(KERN_DEBUG "IRQ%d ", irq);
		for_each_pin(irq, [](int apic, int pin) { printk("-> %d:%d", apic, pin); });
		printk("\n");
	}
	printk(KERN_INFO ".................................... done.\n");
}

// ---- The timer check ----

// The delay loop's calibration can be far off on an emulated processor
// whose speed varies with the host's load; the PM timer, where there is
// one, measures the wait instead.
static void timer_check_wait_ms(unsigned int ms)
{
	if (!pm_timer_wait_us(ms * 1000))
		mdelay(ms);
}

// More than four ticks mean a live route. An emulated machine under load
// delivers the timer's ticks late and in bursts, so the wait goes on for
// up to 100 ms, ending as soon as the fifth tick is in; a dead route gives
// none at all.
static int timer_irq_works(void)
{
	// check_timer calls this with interrupts off, so they are turned on for the wait and the
	// caller's state is put back afterwards. Starting at jiffies 100, success needs 105, as
	// time_after is strict; it also copes with the counter wrapping.
	unsigned long t1 = jiffies;
	unsigned long flags;
	int works = 0;
	local_save_flags(flags);
	local_irq_enable();
	for (int ms = 0; ms < 100 && !works; ms++) {
		timer_check_wait_ms(1);
		works = time_after(jiffies, t1 + 4);
	}
	local_irq_restore(flags);
	return works;
}

// Leaves the pin masked, edge-triggered and active high. The caller opens it with
// unmask_io_apic_irq, which works only if the pin is already on IRQ 0's list.
static void setup_timer_irq0_pin(int apic, int pin, int vector)
{
	u32 dest = genapic->mask_to_dest(genapic->target_cpus());
	ioapic_write_entry(apic, pin, routing_entry(vector, dest, 0, 0, true));
	set_irq_chip_and_flow_name(0, &ioapic_chip, handle_edge_irq, "edge");
}

static void lapic_mask_irq(unsigned int irq) { apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED); }
static void lapic_unmask_irq(unsigned int irq) { apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED); }
static void lapic_ack_irq(unsigned int irq) { ack_APIC_irq(); }

// For the route that bypasses the IO-APIC: the mask bit is the one in LVT0 of the processor
// running the call.
static struct irq_chip lapic_chip = {
	.name = "local-APIC",
	.ack = lapic_ack_irq,
	.mask = lapic_mask_irq,
	.unmask = lapic_unmask_irq,
};

#define RTC_FREQ_SELECT 0x0a
#define RTC_CONTROL 0x0b
#define RTC_INTR_FLAGS 0x0c
#define RTC_PIE 0x40
#define RTC_PF 0x40

// Passes one burst of the real-time clock's periodic interrupt through the
// ExtINT path, which some chipsets need before it lets the 8259A through.
static void unlock_extint_logic(void)
{
	int pin, apic;
	isa_irq_pin_and_apic(8, mp_INT, &pin, &apic);
	if (pin == -1)
		return;
	u64 saved = ioapic_read_entry(apic, pin);
	clear_io_apic_pin(apic, pin);
	u64 e = (u64)IOAPIC_DM_EXTINT << 8 | (saved & IOAPIC_POLARITY_LOW) | (u64)(read_apic_id() >> 24) << 56;
	ioapic_write_entry(apic, pin, e);

	u8 control = rtc_cmos_read(RTC_CONTROL);
	u8 freq = rtc_cmos_read(RTC_FREQ_SELECT);
	rtc_cmos_write((freq & 0xf0) | 0x6, RTC_FREQ_SELECT);
	rtc_cmos_write(control | RTC_PIE, RTC_CONTROL);
	// Each 10 ms wait costs 1, and one that finds the periodic flag set costs 11. A ticking clock
	// thus ends the loop after 10 waits, about 100 ms, and a silent one after 100, about a second.
	// Reading the flags register also clears it, so each pass sees a fresh tick.
	int i = 100;
	while (i-- > 0) {
		timer_check_wait_ms(10);
		if ((rtc_cmos_read(RTC_INTR_FLAGS) & RTC_PF) == RTC_PF)
			i -= 10;
	}
	// The control register goes back first, ending the burst before the pin regains its old entry.
	rtc_cmos_write(control, RTC_CONTROL);
	rtc_cmos_write(freq, RTC_FREQ_SELECT);
	clear_io_apic_pin(apic, pin);
	ioapic_write_entry(apic, pin, saved);
}

// Tries up to four routes for IRQ 0: its own IO-APIC pin, the 8259A's pin, the local APIC with a
// fixed vector, and the local APIC with ExtINT. A route counts once timer_irq_works sees ticks,
// though no_timer_check accepts the first unseen. Failed routes are closed before the next is
// tried, so that stray ticks do not vouch for the wrong one. If all fail, the kernel panics.
void check_timer(void)
{
	unsigned long flags;
	local_irq_save(flags);

	disable_8259A_irq(0);
	(void)assign_irq_vector(0, genapic->target_cpus()); // IRQ 0 keeps its legacy vector
	int vector = irq_cfg[0].vector;
	// The virtual wire stays off while the IO-APIC routes are tried.
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	// Automatic end-of-interrupt, because on the next routes only the local APIC is acknowledged;
	// otherwise the 8259A would wait for an acknowledgement after its first tick.
	init_8259A(1);

	int pin1, apic1;
	isa_irq_pin_and_apic(0, mp_INT, &pin1, &apic1);
	int pin2 = ioapic_i8259.pin, apic2 = ioapic_i8259.apic;
	printk(KERN_INFO "..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", vector, apic1, pin1, apic2,
	       pin2);

	bool no_pin1 = false;
	if (pin1 == -1) {
		if (pin2 == -1)
			goto virtual_wire;
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = true;
		add_pin_to_irq(0, apic1, pin1);
		setup_timer_irq0_pin(apic1, pin1, vector);
	} else if (pin2 == -1) {
		pin2 = pin1;
		apic2 = apic1;
	}

	unmask_io_apic_irq(0);
	if (no_timer_check || timer_irq_works()) {
		if (nmi_watchdog == NMI_IO_APIC) {
			setup_nmi();
			enable_8259A_irq(0);
		}
		if (disable_timer_pin_1 > 0)
			clear_io_apic_pin(0, pin1);
		goto out;
	}
	clear_io_apic_pin(apic1, pin1);
	if (!no_pin1)
		printk(KERN_ERR "..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

	printk(KERN_INFO "...trying to set up timer (IRQ0) through the 8259A ...\n");
	printk(KERN_INFO "..... (found apic %d pin %d) ...\n", apic2, pin2);
	// The list is changed first because unmask_io_apic_irq finds the new pin through it. The
	// 8259A's line opens last, once the path behind it is ready.
	replace_pin_at_irq(0, apic1, pin1, apic2, pin2);
	setup_timer_irq0_pin(apic2, pin2, vector);
	unmask_io_apic_irq(0);
	enable_8259A_irq(0);
	if (timer_irq_works()) {
		printk(KERN_INFO "....... works.\n");
		timer_through_8259 = 1;
		if (nmi_watchdog == NMI_IO_APIC) {
			disable_8259A_irq(0);
			setup_nmi();
			enable_8259A_irq(0);
		}
		goto out;
	}
	disable_8259A_irq(0);
	clear_io_apic_pin(apic2, pin2);
	printk(KERN_INFO "....... failed.\n");

virtual_wire:
	// The watchdog needs LINT0, which both remaining routes take for the timer.
	if (nmi_watchdog == NMI_IO_APIC) {
		printk(KERN_WARNING "timer doesn't work through the IO-APIC - disabling NMI Watchdog!\n");
		nmi_watchdog = NMI_NONE;
	}
	printk(KERN_INFO "...trying to set up timer as Virtual Wire IRQ...\n");
	irq_desc[0].status &= ~IRQ_LEVEL;
	set_irq_chip_and_flow_name(0, &lapic_chip, handle_edge_irq, "edge");
	// A bare vector in LVT0 means fixed delivery, unmasked, so the chip and flow handler are set
	// before it.
	apic_write(APIC_LVT0, (u32)vector);
	enable_8259A_irq(0);
	if (timer_irq_works()) {
		printk(KERN_INFO "..... works.\n");
		goto out;
	}
	disable_8259A_irq(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | (u32)vector);
	printk(KERN_INFO "..... failed.\n");

	printk(KERN_INFO "...trying to set up timer as ExtINT IRQ...\n");
	// Back to explicit end-of-interrupts, since the 8259A chip now handles the line itself. This
	// has to precede make_8259A_irq, because it also switches that chip's mask_ack slot back to
	// the acknowledging form.
	init_8259A(0);
	make_8259A_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	unlock_extint_logic();
	if (timer_irq_works()) {
		printk(KERN_INFO "..... works.\n");
		goto out;
	}
	printk(KERN_INFO "..... failed :(.\n");
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the "
	      "'noapic' option.\n");
out:
	local_irq_restore(flags);
}

// ---- Mappings, resources, suspend ----

static struct resource *ioapic_resources;

// A zeroed boot page standing in for a chip that is not there.
static unsigned long boot_page_phys(void)
{
#ifdef QUARN_HOST
	return 0;
#else
	return __pa(bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0));
#endif
}

void ioapic_init_mappings(void)
{
	if (!nr_ioapics)
		return;
	// Seven characters of text, up to three digits and the terminator. One block holds all the
	// resources followed by all the names.
	const unsigned long name_len = 11;
	char *mem = (char *)bootmem_alloc(nr_ioapics * (sizeof(struct resource) + name_len), 128, 16ul << 20);
	ioapic_resources = (struct resource *)mem;
	char *names = mem + nr_ioapics * sizeof(struct resource);
	for (int i = 0; i < nr_ioapics; i++) {
		struct resource *r = &ioapic_resources[i];
		snprintf(names + i * name_len, name_len, "IOAPIC %u", i);
		r->name = names + i * name_len;
		r->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
		unsigned long phys;
		if (mp_config_found)
			phys = mp_ioapics[i].mpc_apicaddr;
		else
			phys = boot_page_phys(); // stands in for the missing chip
#ifndef QUARN_HOST
		fixmap_set(FIX_IO_APIC_BASE_0 + i, phys, PAGE_KERNEL_NOCACHE);
		apic_printk(APIC_VERBOSE, "mapped IOAPIC to %016lx (%016lx)\n", fix_to_virt(FIX_IO_APIC_BASE_0 + i),
			    phys);
#endif
		r->start = phys;
		// The end is inclusive: a chip at 0xfec00000 claims up to 0xfec00fff.
		r->end = phys + 0xfff;
	}
}

static int __init ioapic_insert_resources(void)
{
	if (!ioapic_resources) {
		// Without IO-APICs there is nothing to claim.
		if (!nr_ioapics)
			return 0;
		printk(KERN_ERR "IO APIC resources could be not be allocated.\n");
		return -1;
	}
	for (int i = 0; i < nr_ioapics; i++)
		(void)insert_resource(&iomem_resource, &ioapic_resources[i]); // a clash leaves the range unclaimed
	return 0;
}
late_initcall(ioapic_insert_resources);

EXTERN_C_BEGIN
u64 *ioapic_saved[MAX_IO_APICS];
EXTERN_C_END

int ioapic_suspend(int apic)
{
	// The buffer needs one u64 for each of the chip's pins. A null pointer makes both suspend and
	// resume skip the chip and still report success.
	u64 *saved = ioapic_saved[apic];
	if (!saved)
		return 0;
	for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++)
		saved[pin] = ioapic_read_entry(apic, pin);
	return 0;
}

int ioapic_resume(int apic)
{
	u64 *saved = ioapic_saved[apic];
	if (!saved)
		return 0;
	{
		// The id in bits 24-31 is rewritten only if it no longer matches the table, keeping the
		// other bits. The lock is released before the loop because ioapic_write_entry takes it for
		// each pin.
		irqsave_guard guard(ioapic_lock);
		u32 id = io_apic_read(apic, 0);
		if ((id >> 24) != mp_ioapics[apic].mpc_apicid)
			io_apic_write(apic, 0, (id & 0x00ffffffu) | (u32)mp_ioapics[apic].mpc_apicid << 24);
	}
	for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++)
		ioapic_write_entry(apic, pin, saved[pin]);
	return 0;
}

// ---- Options ----

static int __init noapic_option(char *str)
{
	skip_ioapic_setup = 1;
	return 0;
}
early_param("noapic", noapic_option);

static int __init no_timer_check_option(char *str)
{
	// A __setup handler returns 1 for an option it has taken, whereas the early_param handler
	// above reports success with 0.
	no_timer_check = 1;
	return 1;
}
__setup("no_timer_check", no_timer_check_option);

static int __init disable_timer_pin_1_option(char *str)
{
	disable_timer_pin_1 = 1;
	return 1;
}
__setup("disable_timer_pin_1", disable_timer_pin_1_option);
