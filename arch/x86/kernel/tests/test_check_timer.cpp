// The IO-APIC start-up and the timer check over a simulated board: one
// IO-APIC, the local APIC, the 8259A, and a PIT whose interrupts reach the
// processor only along the routes a case wires up. The busy waits advance
// the tick when the route programmed at that moment is live.
#include <quarn/irq.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/nmi.h>
#include <quarn/acpi.h>
#include <asm/processor.h>
#include "host_shims.h"
#include "apic_neighbours.h"
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// A case's description as a test name.
std::string case_name(const char *what)
{
	std::string n;
	for (const char *c = what; *c; c++)
		n += (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ? *c : '_';
	return n;
}

// Where the PIT's output reaches: an IO-APIC pin of its own, the pin that
// carries the 8259A, and the local APIC's LINT0 (as a fixed vector or as
// ExtINT).
struct board {
	int timer_pin = -1;
	int i8259_pin = -1;
	bool lint0_fixed = false;
	bool lint0_extint = false;
};

board wiring;
u32 ioapic_regs[0x40];
std::map<u32, u32> lapic;
unsigned long loops_left;

u64 entry(int pin) { return (u64)ioapic_regs[0x11 + 2 * pin] << 32 | ioapic_regs[0x10 + 2 * pin]; }

bool live_pin(int pin, int vector)
{
	if (pin < 0)
		return false;
	u64 e = entry(pin);
	return !(e & IOAPIC_MASKED) && (int)(e & 0xff) == vector;
}

// Whether a PIT interrupt reaches the processor as programmed now.
bool timer_delivers()
{
	bool i8259_open = !(cached_irq_mask & 1);
	u32 lvt0 = lapic[APIC_LVT0];
	bool lint0_open = !(lvt0 & APIC_LVT_MASKED);
	if (live_pin(wiring.timer_pin, IRQ0_VECTOR))
		return true;
	if (i8259_open && live_pin(wiring.i8259_pin, IRQ0_VECTOR))
		return true;
	if (i8259_open && lint0_open && wiring.lint0_fixed && (lvt0 & 0x7ff) == IRQ0_VECTOR)
		return true;
	return i8259_open && lint0_open && wiring.lint0_extint && ((lvt0 >> 8) & 7) == 7;
}

struct irqaction pit_action = {.name = "timer"};
irqreturn_t pit_handler(int irq, void *dev) { return IRQ_HANDLED; }

void add_source(int irq, int pin, int dstapic = 0, int type = mp_INT)
{
	mp_irqs[mp_irq_entries++] = {.mpc_type = MP_INTSRC, .mpc_irqtype = (u8)type, .mpc_irqflag = 0,
				     .mpc_srcbus = 0, .mpc_srcbusirq = (u8)irq, .mpc_dstapic = (u8)dstapic,
				     .mpc_dstirq = (u8)pin};
}

// QEMU's tables: ISA IRQ 0 on pin 2, every other line on its own pin.
void qemu_sources(int irq0_pin = 2, int irq0_apic = 0)
{
	if (irq0_pin >= 0)
		add_source(0, irq0_pin, irq0_apic);
	for (int irq = 1; irq < 16; irq++)
		if (irq != 2)
			add_source(irq, irq);
}

class timer_check : public ::testing::Test {
protected:
	void SetUp() override
	{
		cpu_online_map = CPU_MASK_CPU0;
		nr_ioapics = 1;
		mp_ioapics[0] = {.mpc_type = MP_IOAPIC, .mpc_apicid = 0, .mpc_apicver = 0x11, .mpc_flags = 1,
				 .mpc_apicaddr = 0xfec00000};
		mp_bus_not_pci[0] = 1;
		mp_irq_entries = 0;
		ioapic_regs[1] = 0x00170011;
		for (int pin = 0; pin < 24; pin++)
			ioapic_regs[0x10 + 2 * pin] = IOAPIC_MASKED;
		lapic[APIC_LVT0] = APIC_LVT_MASKED | APIC_DM_EXTINT;
		loops_per_jiffy = 1000;
		for (unsigned int irq = 0; irq < 16; irq++)
			set_irq_chip_and_flow_name(irq, &i8259A_chip, handle_level_irq, "XT");
		pit_action.handler = pit_handler;
		ioapic_i8259 = {-1, -1};
		irq_desc[0].action = nullptr;
		irq_desc[0].depth = 1;
		irq_desc[0].status = IRQ_DISABLED;
		ASSERT_EQ(install_irq_action(0, &pit_action), 0);
		host_log.clear();
	}
	std::string run()
	{
		enable_io_apic();
		setup_io_apic();
		return host_log;
	}
};

} // namespace

extern "C" {
u32 host_io_apic_read(int apic, u32 reg) { return ioapic_regs[reg]; }
void host_io_apic_write(int apic, u32 reg, u32 v)
{
	if (reg != 1)
		ioapic_regs[reg] = v;
}
u32 host_apic_read(u32 reg) { return lapic[reg]; }
void host_apic_write(u32 reg, u32 v) { lapic[reg] = v; }
u8 host_inb(u16 port) { return 0; }
void host_outb(u8 v, u16 port) {}
// With loops_per_jiffy at 1000, a millisecond of busy waiting is about a
// thousand loops.
void host_loop_delay(unsigned long loops)
{
	loops_left += loops;
	while (loops_left >= 1000) {
		loops_left -= 1000;
		if (timer_delivers())
			jiffies_64 = jiffies_64 + 1;
	}
}
u8 rtc_cmos_read(u8 reg) { return 0; }
void rtc_cmos_write(u8 value, u8 reg) {}
int nmi_watchdog;
void setup_nmi(void) {}
void setup_apic_nmi_watchdog(void *unused) {}
int check_nmi_watchdog(void) { return 0; }
}

struct timer_case {
	const char *what;
	int table_pin; // ISA IRQ 0's record; -1 for none
	int table_apic;
	board hw;
	int extint_pin; // left unmasked ExtINT by the firmware; -1 for none
	bool skip_check;
	int watchdog;
	const char *chip;
	std::vector<const char *> lines;
};

const timer_case timer_cases[] = {
	{"QEMU: the timer on pin 2 works at once", 2, 0, {.timer_pin = 2}, -1, false, 0, "IO-APIC",
	 {"<6>..TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1\n"}},
	{"the table's pin 0 is dead: through the 8259A on it, then the virtual wire", 0, 0,
	 {.timer_pin = 2, .lint0_fixed = true}, -1, false, 0, "local-APIC",
	 {"<6>..TIMER: vector=0x30 apic1=0 pin1=0 apic2=-1 pin2=-1\n",
	  "<3>..MP-BIOS bug: 8254 timer not connected to IO-APIC\n",
	  "<6>...trying to set up timer (IRQ0) through the 8259A ...\n", "<6>..... (found apic 0 pin 0) ...\n",
	  "<6>....... failed.\n", "<6>...trying to set up timer as Virtual Wire IRQ...\n", "<6>..... works.\n"}},
	{"no timer record: the ExtINT pin alone, silent without the 8259A, then through it", -1, 0,
	 {.i8259_pin = 0}, 0, false, 0, "IO-APIC",
	 {"<6>..TIMER: vector=0x30 apic1=-1 pin1=-1 apic2=0 pin2=0\n",
	  "<6>...trying to set up timer (IRQ0) through the 8259A ...\n", "<6>..... (found apic 0 pin 0) ...\n",
	  "<6>....... works.\n"}},
	{"neither pin: the virtual wire is dead, ExtINT works", -1, 0, {.lint0_extint = true}, -1, false, 0,
	 "XT-PIC",
	 {"<6>..TIMER: vector=0x30 apic1=-1 pin1=-1 apic2=-1 pin2=-1\n",
	  "<6>...trying to set up timer as Virtual Wire IRQ...\n", "<6>..... failed.\n",
	  "<6>...trying to set up timer as ExtINT IRQ...\n", "<6>..... works.\n"}},
	{"a record for an IO-APIC that is not there names no pin", 2, 5, {.timer_pin = 2, .lint0_fixed = true}, -1,
	 false, 0, "local-APIC",
	 {"<6>..TIMER: vector=0x30 apic1=-1 pin1=-1 apic2=-1 pin2=-1\n",
	  "<6>...trying to set up timer as Virtual Wire IRQ...\n", "<6>..... works.\n"}},
	{"no_timer_check takes the first route even when the timer is silent", 2, 0, {}, -1, true, 0, "IO-APIC",
	 {"<6>..TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1\n"}},
	{"an IO-APIC watchdog goes when only the local APIC routes work", -1, 0, {.lint0_fixed = true}, -1, false,
	 NMI_IO_APIC, "local-APIC",
	 {"<6>..TIMER: vector=0x30 apic1=-1 pin1=-1 apic2=-1 pin2=-1\n",
	  "<4>timer doesn't work through the IO-APIC - disabling NMI Watchdog!\n",
	  "<6>...trying to set up timer as Virtual Wire IRQ...\n", "<6>..... works.\n"}},
};

class timer_routes : public timer_check, public ::testing::WithParamInterface<timer_case> {};

TEST_P(timer_routes, take_the_first_route_that_ticks)
{
	const timer_case &c = GetParam();
	wiring = c.hw;
	no_timer_check = c.skip_check;
	nmi_watchdog = c.watchdog;
	if (c.table_pin >= 0)
		qemu_sources(c.table_pin, c.table_apic);
	else
		qemu_sources(-1);
	if (c.extint_pin >= 0)
		ioapic_regs[0x10 + 2 * c.extint_pin] = IOAPIC_DM_EXTINT << 8;
	std::string log = run();
	std::string want;
	for (const char *l : c.lines)
		want += l;
	// Only the check's own lines, in order.
	std::string got;
	size_t at = log.find("..TIMER");
	ASSERT_NE(at, std::string::npos) << log;
	got = log.substr(at - 3);
	EXPECT_EQ(got, want) << c.what;
	EXPECT_STREQ(irq_desc[0].chip->name, c.chip) << c.what;
	if (c.watchdog == NMI_IO_APIC) {
		EXPECT_EQ(nmi_watchdog, NMI_NONE);
	}
	// The route left behind really ticks.
	unsigned long before = jiffies;
	host_loop_delay(10000);
	EXPECT_EQ(jiffies - before, c.skip_check ? 0u : 10u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(all, timer_routes, ::testing::ValuesIn(timer_cases), [](const auto &info) { return case_name(info.param.what); });

TEST_F(timer_check, routes_every_line_but_the_cascade_edge_and_high)
{
	wiring.timer_pin = 2;
	qemu_sources();
	(void)run();
	EXPECT_EQ(io_apic_irqs, ~(1ull << 2));
	for (int irq : {1, 3, 4, 8, 12, 15}) {
		u64 e = entry(irq);
		EXPECT_EQ(e & 0xff, (u64)(IRQ0_VECTOR + irq)) << irq;
		// Flat logical lowest-priority delivery to processor 0.
		EXPECT_EQ((e >> 8) & 7, 1u) << irq;
		EXPECT_EQ((e >> 11) & 1, 1u) << irq;
		EXPECT_EQ(e >> 56, 1u) << irq;
		EXPECT_EQ(e & (IOAPIC_LEVEL | IOAPIC_POLARITY_LOW), 0u) << irq;
		EXPECT_STREQ(irq_desc[irq].chip->name, "IO-APIC") << irq;
		EXPECT_EQ(irq_desc[irq].handle_irq, handle_edge_irq) << irq;
	}
	// Pin 2 carries the timer; the cascade stays on the 8259A.
	EXPECT_EQ(entry(2) & (0xff | IOAPIC_MASKED), (u64)IRQ0_VECTOR);
	EXPECT_TRUE(entry(0) & IOAPIC_MASKED);
	EXPECT_STREQ(irq_desc[2].chip->name, "XT-PIC");
}
