// IO-APIC routing over two fake chips of 24 pins: the flat interrupt
// space, the PCI look-up, pin programming, the 8259A's pin, affinity moves
// of level lines, shutdown and the pin lists' limit.
#include <quarn/irq.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include "host_shims.h"
#include "apic_neighbours.h"
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

// Registers of the two fake chips, indexed by register number. Code under test reaches them
// through host_io_apic_read and host_io_apic_write, while the tests plant and inspect pin entries
// directly, so each side sees the other's changes at once. The size just fits 24 pins: pin 23's
// high half is register 0x10 + 2 * 23 + 1 = 0x3f.
u32 chip_regs[2][0x40];
// A register not yet written reads as 0. SetUp leaves the map alone, so a test must set the local
// APIC registers it depends on.
std::map<u32, u32> lapic;

// Joins the two 32-bit halves of a pin's entry: pin 6 is registers 0x1c (low) and 0x1d (high). The
// cast has to come before the shift, as a 32-bit value cannot be shifted by 32.
u64 entry(int apic, int pin)
{
	return (u64)chip_regs[apic][0x11 + 2 * pin] << 32 | chip_regs[apic][0x10 + 2 * pin];
}
void set_entry(int apic, int pin, u64 e)
{
	chip_regs[apic][0x10 + 2 * pin] = (u32)e;
	chip_regs[apic][0x11 + 2 * pin] = (u32)(e >> 32);
}

// Bus 0 is ISA, bus 1 PCI.
void add_source(int bus, int busirq, int dstapic, int pin, int type = mp_INT, int flags = 0)
{
	// The destination is an APIC ID, not a chip index: 2 names chip 0 and 3 names chip 1. Records
	// keep the order of the calls, which the near-miss look-up depends on.
	mp_irqs[mp_irq_entries++] = {.mpc_type = MP_INTSRC, .mpc_irqtype = (u8)type, .mpc_irqflag = (u16)flags,
				     .mpc_srcbus = (u8)bus, .mpc_srcbusirq = (u8)busirq, .mpc_dstapic = (u8)dstapic,
				     .mpc_dstirq = (u8)pin};
}
// A PCI source: slot and INTA-INTD in the bus IRQ.
int pci(int slot, int intpin) { return slot << 2 | intpin; }

class io_apic : public ::testing::Test {
protected:
	// Some tests call this again to start over in mid-test. IRQ descriptors, vectors and pin lists
	// are not touched here, so the tests that program pins each use IRQ numbers of their own.
	void SetUp() override
	{
		cpu_online_map = CPU_MASK_CPU0;
		genapic = &flat_apic_driver;
		nr_ioapics = 2;
		mp_ioapics[0] = {.mpc_type = MP_IOAPIC, .mpc_apicid = 2, .mpc_apicver = 0x20, .mpc_flags = 1,
				 .mpc_apicaddr = 0xfec00000};
		mp_ioapics[1] = {.mpc_type = MP_IOAPIC, .mpc_apicid = 3, .mpc_apicver = 0x20, .mpc_flags = 1,
				 .mpc_apicaddr = 0xfec01000};
		mp_bus_not_pci[0] = 1;
		mp_irq_entries = 0;
		for (int apic = 0; apic < 2; apic++) {
			// The version register: bits 16-23 hold the highest pin number, 0x17 = 23, from which
			// 24 pins are counted.
			chip_regs[apic][1] = 0x00170020;
			for (int pin = 0; pin < 24; pin++)
				set_entry(apic, pin, IOAPIC_MASKED);
		}
		ioapic_i8259 = {-1, -1};
		// The IO-APIC owns each line but IRQ 2.
		io_apic_irqs = ~(1ull << 2);
		host_log.clear();
	}
};

} // namespace

extern "C" {
u32 host_io_apic_read(int apic, u32 reg) { return chip_regs[apic][reg]; }
void host_io_apic_write(int apic, u32 reg, u32 v)
{
	// The version register is read-only, so a write to it is dropped and the pin count survives.
	if (reg != 1)
		chip_regs[apic][reg] = v;
}
u32 host_apic_read(u32 reg) { return lapic[reg]; }
void host_apic_write(u32 reg, u32 v) { lapic[reg] = v; }
}

TEST_F(io_apic, pins_of_all_chips_form_one_interrupt_space_but_isa_keeps_bus_numbers)
{
	add_source(1, pci(4, 0), 3, 3);
	add_source(0, 9, 2, 20);
	enable_io_apic();
	EXPECT_EQ(nr_ioapic_registers[0], 24);
	// Chip 1's pins follow the 24 of chip 0, so its pin 3 is 24 + 3 = 27. The ISA source below
	// keeps bus IRQ 9 although it is wired to pin 20.
	EXPECT_EQ(pin_2_irq(0, 1, 3), 27);
	EXPECT_EQ(pin_2_irq(1, 0, 20), 9);
	EXPECT_EQ(host_log, "");
	// A record whose pin is not the one asked about is reported.
	EXPECT_EQ(pin_2_irq(0, 1, 4), 28);
	EXPECT_EQ(host_log, "<3>broken BIOS or MPTABLE parser, ayiee!!\n");
}

struct pci_case {
	const char *what;
	int bus, slot, pin;
	int want;
};

TEST_F(io_apic, a_pci_device_gets_its_pin_or_the_first_near_miss)
{
	// The INTB record goes in before the INTA one on purpose: asking for INTD of slot 5 must give
	// the first record, 24 + 6 = 30, while INTA still finds its exact match, 24 + 5 = 29.
	add_source(1, pci(5, 1), 3, 6);
	add_source(1, pci(5, 0), 3, 5);
	add_source(1, pci(6, 2), 9, 7); // an IO-APIC that is not there
	add_source(1, pci(7, 0), 0xff, 4);
	enable_io_apic();
	const pci_case cases[] = {
		{"exact pin", 1, 5, 0, 29},
		{"other pin: the first record of the slot", 1, 5, 3, 30},
		{"a record for an absent IO-APIC routes nothing", 1, 6, 2, -1},
		{"a record for every IO-APIC is the first one's", 1, 7, 0, 4},
		{"no record", 1, 8, 0, -1},
		{"an ISA bus is no PCI bus", 0, 5, 0, -1},
	};
	for (const pci_case &c : cases)
		EXPECT_EQ(io_apic_get_pci_irq_vector(c.bus, c.slot, c.pin), c.want) << c.what;
}

TEST_F(io_apic, level_pins_wait_masked_for_a_handler_and_edge_pins_are_live)
{
	enable_io_apic();
	add_pin_to_irq(30, 1, 6);
	setup_io_apic_irq(1, 6, 30, 1, 1);
	u64 e = entry(1, 6);
	EXPECT_TRUE(e & IOAPIC_MASKED);
	EXPECT_TRUE(e & IOAPIC_LEVEL);
	EXPECT_TRUE(e & IOAPIC_POLARITY_LOW);
	EXPECT_EQ(e & 0xff, irq_cfg[30].vector);
	EXPECT_NE(irq_cfg[30].vector, 0);
	EXPECT_EQ(irq_desc[30].handle_irq, handle_fasteoi_irq);
	EXPECT_TRUE(irq_desc[30].status & IRQ_LEVEL);

	add_pin_to_irq(4, 0, 4);
	setup_io_apic_irq(0, 4, 4, 0, 0);
	e = entry(0, 4);
	EXPECT_FALSE(e & IOAPIC_MASKED);
	// A legacy IRQ has a fixed vector, unlike IRQ 30 above, whose vector is only known from
	// irq_cfg.
	EXPECT_EQ(e & 0xff, (u64)(IRQ0_VECTOR + 4));
	EXPECT_EQ(irq_desc[4].handle_irq, handle_edge_irq);

	// A legacy line the IO-APIC does not own is refused.
	io_apic_irqs &= ~(1ull << 5);
	EXPECT_EQ(io_apic_set_pci_routing(0, 5, 5, 1, 1), -EINVAL);
	EXPECT_EQ(host_log, "<3>IOAPIC[0]: Invalid reference to IRQ 0\n");
	EXPECT_EQ(io_apic_set_pci_routing(1, 7, 31, 1, 1), 0);
	// The routing call records the pin itself; the direct setup calls above needed add_pin_to_irq
	// first.
	EXPECT_EQ(irq_2_pin[31].apic, 1);
	EXPECT_EQ(irq_2_pin[31].pin, 7);
}

struct extint_case {
	const char *what;
	int hw_apic, hw_pin;	   // unmasked ExtINT left by the firmware; -1 none
	int table_apic, table_pin; // the table's ExtINT record; -1 none
	int want_apic, want_pin;
	const char *line;
};

const extint_case extint_cases[] = {
	{"neither", -1, -1, -1, -1, -1, -1, ""},
	{"hardware only", 1, 3, -1, -1, 1, 3, ""},
	{"table only", -1, -1, 0, 0, 0, 0, "<4>ExtINT not setup in hardware but reported by MP table\n"},
	{"both agree", 0, 0, 0, 0, 0, 0, ""},
	{"they differ: the hardware wins", 1, 3, 0, 0, 1, 3, "<4>ExtINT in hardware and MP table differ\n"},
};

TEST_F(io_apic, the_8259a_pin_comes_from_the_hardware_before_the_table)
{
	for (const extint_case &c : extint_cases) {
		// Each row needs fresh chips, since the previous enable_io_apic cleared the pins and left
		// its finding in ioapic_i8259 and its messages in the log.
		SetUp();
		if (c.hw_pin >= 0)
			set_entry(c.hw_apic, c.hw_pin, (u64)IOAPIC_DM_EXTINT << 8);
		if (c.table_pin >= 0)
			add_source(0, 0, mp_ioapics[c.table_apic].mpc_apicid, c.table_pin, mp_ExtINT);
		set_entry(1, 10, (u64)IOAPIC_DM_SMI << 8); // the firmware's own
		enable_io_apic();
		EXPECT_EQ(ioapic_i8259.apic, c.want_apic) << c.what;
		EXPECT_EQ(ioapic_i8259.pin, c.want_pin) << c.what;
		EXPECT_EQ(host_log, c.line) << c.what;
		// Every pin cleared and masked, but the firmware's SMI pin.
		for (int apic = 0; apic < 2; apic++) {
			for (int pin = 0; pin < 24; pin++) {
				if (apic != 1 || pin != 10) {
					EXPECT_EQ(entry(apic, pin), IOAPIC_MASKED) << c.what << apic << pin;
				}
			}
		}
		EXPECT_EQ(entry(1, 10), (u64)IOAPIC_DM_SMI << 8);
	}
}

TEST_F(io_apic, shutdown_gives_the_8259a_its_pin_back_or_leaves_all_cleared)
{
	set_entry(0, 0, (u64)IOAPIC_DM_EXTINT << 8);
	enable_io_apic();
	lapic[APIC_ID] = 5u << 24;
	lapic[APIC_LVT0] = 0x10700;
	disable_io_apic();
	// The local APIC ID, 5 in bits 24-31 of its register, becomes the destination in bits 56-63 of
	// the entry. With the 8259A back on its pin, LVT0 is masked.
	EXPECT_EQ(entry(0, 0), (u64)IOAPIC_DM_EXTINT << 8 | 5ull << 56);
	EXPECT_EQ(lapic[APIC_LVT0], APIC_LVT_MASKED);

	SetUp();
	enable_io_apic();
	lapic[APIC_LVT0] = 0x10700;
	disable_io_apic();
	EXPECT_EQ(entry(0, 0), IOAPIC_MASKED);
	// With no pin to give back, LVT0 loses its mask bit 0x10000 and keeps delivery mode 0x700,
	// ExtINT, so the 8259A reaches the processor through the local APIC.
	EXPECT_EQ(lapic[APIC_LVT0], 0x5700u);
}

TEST_F(io_apic, a_level_move_waits_while_the_line_awaits_its_end_of_interrupt)
{
	cpu_online_map.bits[0] = 0x3;
	// Physical destinations carry an APIC ID instead of a CPU mask, so a move to mask 0x2 must
	// show up as destination 1.
	genapic = &physflat_apic_driver;
	x86_cpu_to_apicid_early_ptr[0] = 0;
	x86_cpu_to_apicid_early_ptr[1] = 1;
	enable_io_apic();
	add_pin_to_irq(40, 1, 16);
	setup_io_apic_irq(1, 16, 40, 1, 1);
	struct irq_desc *desc = &irq_desc[40];
	desc->status |= IRQ_AFFINITY_PENDING;
	desc->pending_mask = 0x2;
	// The fake chip never sets Remote IRR by itself; this stands for an interrupt delivered but
	// not yet ended.
	chip_regs[1][0x10 + 2 * 16] |= IOAPIC_REMOTE_IRR;
	// The flow handler acknowledges under the descriptor's lock.
	auto ack = [&] {
		spin_lock_irqs_off(&desc->lock);
		ack_apic_level(40);
		spin_unlock_irqs_off(&desc->lock);
	};
	ack();
	EXPECT_TRUE(desc->status & IRQ_AFFINITY_PENDING);
	EXPECT_EQ(entry(1, 16) >> 56, 0u);
	EXPECT_FALSE(entry(1, 16) & IOAPIC_MASKED);

	chip_regs[1][0x10 + 2 * 16] &= ~IOAPIC_REMOTE_IRR;
	ack();
	EXPECT_FALSE(desc->status & IRQ_AFFINITY_PENDING);
	EXPECT_EQ(desc->affinity, 0x2u);
	EXPECT_EQ(entry(1, 16) >> 56, 1u);
	EXPECT_EQ(entry(1, 16) & 0xff, irq_cfg[40].vector);
	EXPECT_FALSE(entry(1, 16) & IOAPIC_MASKED);
}

TEST_F(io_apic, pin_lists_grow_into_spares_until_they_run_out)
{
	enable_io_apic();
	add_pin_to_irq(50, 0, 1);
	add_pin_to_irq(50, 1, 2);
	// The first pin sits in the IRQ's own slot and the second takes the first spare, index
	// NR_IRQS. That index holds because no other test here gives an IRQ a second pin.
	EXPECT_EQ(irq_2_pin[50].next, NR_IRQS);
	EXPECT_EQ(irq_2_pin[NR_IRQS].apic, 1);
	EXPECT_EQ(irq_2_pin[NR_IRQS].pin, 2);
	replace_pin_at_irq(50, 1, 2, 0, 7);
	EXPECT_EQ(irq_2_pin[NR_IRQS].pin, 7);
	// Spares run from 2304 to 4606; the link that would take 4607 panics.
	for (int i = 1; i < NR_IRQS; i++)
		add_pin_to_irq(51, 0, i % 24);
	// One spare went to IRQ 50. The loop adds 2303 pins, the first into IRQ 51's own slot and 2302
	// into spares: 2304 + 1 + 2302 = 4607.
	EXPECT_EQ(irq_2_pin_next_free, 2 * NR_IRQS - 1);
	// The first call still fits IRQ 52's own slot; the second needs a spare and panics. The death
	// test runs in a child process, so the panic does not end the run.
	EXPECT_DEATH(add_pin_to_irq(52, 0, 3); add_pin_to_irq(52, 0, 4), "io_apic: ran out of irq_2_pin entries!");
}
