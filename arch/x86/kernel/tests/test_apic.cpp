// The local APIC over a fake register block: per-processor set-up, the
// check of a working APIC, the timer's registration after calibration, its
// interrupts, the processors of the firmware tables and the driver choice.
#include <quarn/clockchips.h>
#include <quarn/acpi.h>
#include <quarn/cpumask.h>
#include <quarn/notifier.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/nmi.h>
#include <asm/pda.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/mpspec.h>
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
	// Test names may hold only letters, digits and underscores, so other characters become
	// underscores: "62.5 MHz: a real" turns into "62_5_MHz__a_real". The descriptions must still
	// differ after this.
	std::string n;
	for (const char *c = what; *c; c++)
		n += (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ? *c : '_';
	return n;
}

// The version register is read-only on real parts; a broken one is not.
struct fake_lapic {
	// A register that was not set reads as 0, because the map creates the entry on first access.
	std::map<u32, u32> reg;
	bool version_writable = false;
	int eois = 0;
	// Records writes in order, including end-of-interrupt writes and those the version register
	// ignores, so tests can check sequences.
	std::vector<std::pair<u32, u32>> writes;
} hw;

// Devices announced by the clock event layer since the last SetUp. The pointers are borrowed, not
// owned.
std::vector<struct clock_event_device *> registered;
int note_added(struct notifier_block *nb, unsigned long reason, void *dev)
{
	if (reason == CLOCK_EVT_NOTIFY_ADD)
		registered.push_back(static_cast<struct clock_event_device *>(dev));
	return NOTIFY_OK;
}
struct notifier_block added_nb = {.notifier_call = note_added};
int handler_calls;
void count_handler(struct clock_event_device *) { handler_calls++; }

class lapic_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		hw = fake_lapic();
		hw.reg[APIC_LVR] = 0x00050014; // version 0x14, 6 LVT entries
		hw.reg[APIC_ID] = 0;
		registered.clear();
		// SetUp runs before each test, but a notifier block may be linked into its chain only
		// once, so the registration is guarded for the whole process.
		static bool listening;
		if (!listening) {
			ASSERT_EQ(clockevents_register_notifier(&added_nb), 0);
			listening = true;
		}
		host_log.clear();
		host_pda.cpunumber = 0;
		// The routing test replaces the driver, so the flat one is put back for the tests that
		// expect its logical destinations.
		genapic = &flat_apic_driver;
		apic_phys = APIC_DEFAULT_PHYS_BASE;
	}
};

} // namespace

extern "C" {
u32 host_apic_read(u32 reg) { return hw.reg[reg]; }
void host_apic_write(u32 reg, u32 v)
{
	hw.writes.push_back({reg, v});
	// An end-of-interrupt is counted and not stored. It does not clear in-service bits in the fake
	// either; a test that needs them changed must do so itself.
	if (reg == APIC_EOI) {
		hw.eois++;
		return;
	}
	if (reg == APIC_LVR && !hw.version_writable)
		return;
	hw.reg[reg] = v;
}
int nmi_watchdog;
void setup_apic_nmi_watchdog(void *unused) {}
int check_nmi_watchdog(void) { return 0; }
void setup_nmi(void) {}
}

TEST_F(lapic_test, a_working_apic_passes_the_check_and_a_writable_version_fails_it)
{
	EXPECT_EQ(verify_local_apic(), 1);
	// The check may write the ID register to see whether it responds, so the old value has to be
	// back afterwards.
	EXPECT_EQ(hw.reg[APIC_ID], 0u); // restored
	hw.version_writable = true;
	EXPECT_EQ(verify_local_apic(), 0);
	hw.version_writable = false;
	hw.reg[APIC_LVR] = 0x00010014; // too few LVT entries
	EXPECT_EQ(verify_local_apic(), 0);
}

TEST_F(lapic_test, setup_drains_the_in_service_bits_and_wires_lint0_on_the_boot_cpu_only)
{
	set_bit(0, present_apic_ids);
	set_bit(3, present_apic_ids);
	// Each in-service register covers 32 vectors and they lie 0x10 apart. These bits are vectors
	// 96 and 127, and bit 8 at offset 0x70 is vector 232, which makes the three end-of-interrupts
	// expected below.
	hw.reg[APIC_ISR + 0x30] = 0x80000001; // two vectors left in service
	hw.reg[APIC_ISR + 0x70] = 0x00000100;
	hw.reg[APIC_TASKPRI] = 0x20;
	hw.reg[APIC_LDR] = 0x00000abc;
	setup_local_apic();
	EXPECT_EQ(hw.eois, 3);
	EXPECT_EQ(hw.reg[APIC_TASKPRI], 0u);
	// Vector 0xff in the low byte plus bit 8, which enables the APIC.
	EXPECT_EQ(hw.reg[APIC_SPIV], 0x1ffu);
	EXPECT_EQ(hw.reg[APIC_LVT0], APIC_DM_EXTINT);
	EXPECT_EQ(hw.reg[APIC_LVT1], APIC_DM_NMI);
	EXPECT_EQ(hw.reg[APIC_DFR], 0xffffffffu);
	// The logical ID fills the top 8 bits and the lower 24 are kept: CPU 0 gives 1 << 0, so 0xabc
	// becomes 0x01000abc. For CPU 3 the top byte is 1 << 3, or 0x08.
	EXPECT_EQ(hw.reg[APIC_LDR], 0x01000abcu);

	// Another processor: its lines stay masked, its logical bit is its own.
	host_pda.cpunumber = 3;
	hw.reg[APIC_ID] = 3u << 24;
	setup_local_apic();
	EXPECT_EQ(hw.reg[APIC_LVT0], APIC_DM_EXTINT | APIC_LVT_MASKED);
	EXPECT_EQ(hw.reg[APIC_LVT1], APIC_DM_NMI | APIC_LVT_MASKED);
	EXPECT_EQ(hw.reg[APIC_LDR], 0x08000abcu);

	// CPU 9 has no bit in eight logical ones.
	host_pda.cpunumber = 9;
	// APIC_ID still reads 3, which is marked present above; only the CPU number differs, so the
	// changed logical ID comes from that number alone.
	setup_local_apic();
	EXPECT_EQ(hw.reg[APIC_LDR], 0x00000abcu);
}

TEST_F(lapic_test, clearing_masks_every_entry_errors_first)
{
	hw.reg[APIC_LVTT] = 0xef;
	hw.reg[APIC_LVTPC] = 0x400;
	clear_local_apic();
	ASSERT_FALSE(hw.writes.empty());
	// The error entry is masked first, with its vector 0xfe still in place, because masking
	// another entry with a zero vector can itself raise an APIC error.
	EXPECT_EQ(hw.writes[0], (std::pair<u32, u32>{APIC_LVTERR, 0x100fe}));
	for (u32 r : {APIC_LVTT, APIC_LVT0, APIC_LVT1, APIC_LVTERR, APIC_LVTPC})
		EXPECT_EQ(hw.reg[r], APIC_LVT_MASKED) << std::hex << r;
	EXPECT_EQ(hw.reg[APIC_ESR], 0u);
}

struct calibration_case {
	const char *what;
	// Timer counts per second: 62500000 prints as 62.500 MHz and gives 62500 counts a tick at 1000
	// ticks a second.
	long result;
	int noapictimer;
	int watchdog;
	int possible; // processors that may run
	bool registered;
	// Compared only when a device is registered; the test returns before looking at it otherwise.
	bool dummy;
	const char *line;
};

const calibration_case calibration_cases[] = {
	{"62.5 MHz: a real tick device", 62500000, 0, 0, 1, true, false, "<6>Detected 62.500 MHz APIC timer.\n"},
	{"too slow: not registered on one processor", 999000, 0, 0, 1, false, true,
	 "<4>APIC frequency too slow, disabling apic timer\n"},
	{"too slow: a dummy for broadcast with more", 999000, 0, 0, 2, true, true,
	 "<4>APIC frequency too slow, disabling apic timer\n"},
	{"an IO-APIC watchdog keeps it a dummy", 62500000, 0, NMI_IO_APIC, 1, true, true,
	 "<4>APIC timer registered as dummy, due to nmi_watchdog=1!\n"},
	{"noapictimer with two processors: a dummy", 0, 1, 0, 2, true, true, "<6>Disabling APIC timer\n"},
	{"noapictimer alone: nothing registered", 0, 1, 0, 1, false, true, "<6>Disabling APIC timer\n"},
};

class timer_calibration : public lapic_test, public ::testing::WithParamInterface<calibration_case> {};

TEST_P(timer_calibration, decides_what_the_timer_serves_as)
{
	const calibration_case &c = GetParam();
	// lapic_clockevent is shared by the cases, and one that ends with a real timer clears this
	// flag, so each starts again as a dummy.
	lapic_clockevent.features |= CLOCK_EVT_FEAT_DUMMY;
	disable_apic_timer = c.noapictimer;
	nmi_watchdog = c.watchdog;
	// Sets the lowest c.possible bits: 1 gives 0x1, 2 gives 0x3.
	cpu_possible_map.bits[0] = (1ul << c.possible) - 1;
	// The noapictimer cases enter through the boot set-up, which must stop before measuring
	// anything. The others hand a finished result to the decision step, so no real calibration
	// runs.
	if (c.noapictimer)
		setup_boot_apic_timer();
	else
		apic_timer_calibrated(c.result);
	EXPECT_NE(host_log.find(c.line), std::string::npos) << c.what << "\n" << host_log;
	// An assertion that stops the test, since registered[0] is read below.
	ASSERT_EQ(registered.size(), c.registered ? 1u : 0u) << c.what;
	if (!c.registered)
		return;
	struct clock_event_device *d = registered[0];
	EXPECT_STREQ(d->name, "lapic");
	EXPECT_EQ(d->rating, 100);
	EXPECT_EQ(d->cpumask.bits[0], 1u);
	EXPECT_EQ(!!(d->features & CLOCK_EVT_FEAT_DUMMY), c.dummy) << c.what;
	if (!c.dummy) {
		EXPECT_EQ(apic_timer_counts_per_tick, 62500u);
		// 62.5 counts per microsecond.
		EXPECT_NEAR((double)d->mult / (1ull << 32), 0.0625, 1e-6);
	}
}

INSTANTIATE_TEST_SUITE_P(all, timer_calibration, ::testing::ValuesIn(calibration_cases), [](const auto &info) { return case_name(info.param.what); });

TEST_F(lapic_test, periodic_and_one_shot_program_the_timer_and_shutdown_masks_it)
{
	// Works on a copy, so clearing the dummy flag here leaves the shared device as it was.
	struct clock_event_device dev = lapic_clockevent;
	dev.features &= ~CLOCK_EVT_FEAT_DUMMY;
	apic_timer_counts_per_tick = 62500;
	apic_timer_set_mode(CLOCK_EVT_MODE_PERIODIC, &dev);
	// Bit 17 selects periodic mode and the low byte is the timer's vector, 0xef. The divider value
	// 3 below means divide by 16.
	EXPECT_EQ(hw.reg[APIC_LVTT], 0x200efu);
	EXPECT_EQ(hw.reg[APIC_TDCR] & 0xf, 3u);
	EXPECT_EQ(hw.reg[APIC_TMICT], 62500u);
	// Cleared by hand to show that entering one-shot mode loads no count: the timer starts only
	// when set_next_event writes one.
	hw.reg[APIC_TMICT] = 0;
	apic_timer_set_mode(CLOCK_EVT_MODE_ONESHOT, &dev);
	EXPECT_EQ(hw.reg[APIC_LVTT], 0xefu);
	EXPECT_EQ(hw.reg[APIC_TMICT], 0u);
	EXPECT_EQ(dev.set_next_event(1234, &dev), 0);
	EXPECT_EQ(hw.reg[APIC_TMICT], 1234u);
	apic_timer_set_mode(CLOCK_EVT_MODE_SHUTDOWN, &dev);
	// The mask bit, 16, is added while the vector stays in the entry.
	EXPECT_EQ(hw.reg[APIC_LVTT], 0x100efu);
	// A dummy is never touched.
	hw.writes.clear();
	dev.features |= CLOCK_EVT_FEAT_DUMMY;
	apic_timer_set_mode(CLOCK_EVT_MODE_PERIODIC, &dev);
	EXPECT_TRUE(hw.writes.empty());
}

TEST_F(lapic_test, a_timer_interrupt_before_the_tick_layer_shuts_the_timer_down)
{
	lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
	lapic_clockevent.mult = 1;
	register_apic_timer();
	ASSERT_EQ(registered.size(), 1u);
	struct entry_regs regs = {};
	hw.reg[APIC_LVTT] = 0x200ef;
	// No event handler is installed yet, so the interrupt masks the timer and warns. It must still
	// be acknowledged, or the APIC would hold back further interrupts of that priority.
	smp_apic_timer_interrupt(&regs);
	EXPECT_EQ(host_log, "<4>Spurious LAPIC timer interrupt on cpu 0\n");
	EXPECT_TRUE(hw.reg[APIC_LVTT] & APIC_LVT_MASKED);
	EXPECT_EQ(hw.eois, 1);

	registered[0]->event_handler = count_handler;
	unsigned int before = host_pda.apic_timer_irqs;
	smp_apic_timer_interrupt(&regs);
	// An exact 1 works because this is the only test that installs count_handler; the interrupt
	// counter is compared with its earlier value instead.
	EXPECT_EQ(handler_calls, 1);
	EXPECT_EQ(host_pda.apic_timer_irqs, before + 1);
	EXPECT_EQ(hw.eois, 2);
}

TEST_F(lapic_test, error_and_spurious_interrupts_are_counted)
{
	int errors = atomic_read(&irq_err_count);
	hw.reg[APIC_ESR] = 0x40;
	struct entry_regs regs = {};
	apic_error_interrupt(&regs);
	// The first number is the status before the handler's write to the register, the second the
	// status after it. The fake stores that written 0 and so reads back 00.
	EXPECT_EQ(host_log, "<7>APIC error on CPU0: 40(00)\n");
	EXPECT_EQ(atomic_read(&irq_err_count), errors + 1);
	EXPECT_EQ(hw.eois, 1);

	unsigned int spurious = host_pda.irq_spurious_count;
	apic_spurious_interrupt(&regs);
	EXPECT_EQ(hw.eois, 1); // not in service: no end-of-interrupt
	// Bit 31 of the register at offset 0x70 is vector 7 * 32 + 31 = 255, the spurious vector set
	// up in APIC_SPIV.
	hw.reg[APIC_ISR + 0x70] = 1u << 31;
	apic_spurious_interrupt(&regs);
	EXPECT_EQ(hw.eois, 2);
	EXPECT_EQ(host_pda.irq_spurious_count, spurious + 2);
}

namespace {
struct listed_cpu {
	int apicid;
	int want_cpu; // -1: ignored
};
} // namespace

TEST_F(lapic_test, processors_of_the_tables_get_numbers_with_the_boot_one_at_0)
{
	boot_cpu_physical_apicid = 2;
	cpus_clear(cpu_present_map);
	cpus_clear(cpu_possible_map);
	cpu_set(0, cpu_present_map);
	// ID 2 is the boot processor and gets number 0 although it is listed third. The others take
	// the next free numbers in list order from 1, since CPU 0 is already present; the rejected
	// 0x101 uses up none, so ID 7 becomes CPU 4.
	const listed_cpu listed[] = {{0, 1}, {1, 2}, {2, 0}, {3, 3}, {0x101, -1}, {7, 4}};
	for (const listed_cpu &l : listed)
		generic_processor_info(l.apicid, 0x14);
	for (const listed_cpu &l : listed) {
		if (l.want_cpu < 0)
			continue;
		EXPECT_EQ(x86_cpu_to_apicid_early_ptr[l.want_cpu], l.apicid) << l.apicid;
		EXPECT_EQ(x86_bios_cpu_apicid_early_ptr[l.want_cpu], l.apicid) << l.apicid;
		EXPECT_TRUE(test_bit(l.apicid, present_apic_ids)) << l.apicid;
	}
	EXPECT_EQ(num_processors, 5u);
	EXPECT_EQ(max_apic_id, 7u);
	EXPECT_EQ(cpu_possible_map.bits[0], 0x1fu);
	EXPECT_EQ(cpu_present_map.bits[0], 0x1fu);

	// Up to 64 processors in all; the 65th is ignored.
	for (int id = 8; num_processors < 64; id++)
		generic_processor_info(id, 0x14);
	host_log.clear();
	// The loop has filled numbers 5 to 63. ID 200 is new and below 256, so only the processor
	// limit can reject it.
	generic_processor_info(200, 0x14);
	EXPECT_EQ(host_log, "<4>WARNING: NR_CPUS limit of 64 reached. Processor ignored.\n");
	EXPECT_FALSE(test_bit(200, present_apic_ids));
	EXPECT_EQ(num_processors, 64u);
}

struct routing_case {
	unsigned int max_id;
	int uv_type;
	u8 fadt_revision;
	u32 fadt_flags;
	const char *name;
};

// Flat routing has eight logical bits, so a highest ID of 8 is already too large. FADT flag bit 19
// asks for physical mode but counts only from revision 4: the first row ignores it, the third
// obeys it. Of the platform types, only 3 selects the UV driver.
const routing_case routing_cases[] = {
	{7, 0, 3, 1u << 19, "flat"},
	{8, 0, 3, 0, "physical flat"},
	{1, 0, 4, 1u << 19, "physical flat"},
	{1, 0, 4, 0, "flat"},
	{1, 3, 0, 0, "UV large system"},
	{1, 1, 0, 0, "flat"},
};

TEST_F(lapic_test, the_routing_follows_the_ids_the_firmware_and_the_platform)
{
	for (const routing_case &c : routing_cases) {
		max_apic_id = c.max_id;
		uv_system_type = c.uv_type;
		acpi_gbl_FADT.header.revision = c.fadt_revision;
		acpi_gbl_FADT.flags = c.fadt_flags;
		host_log.clear();
		// The driver is not reset between rows, so a flat row after a physical or UV one also
		// shows that the choice is made afresh.
		setup_apic_routing();
		EXPECT_STREQ(genapic->name, c.name) << c.max_id << " " << c.uv_type;
		EXPECT_EQ(host_log, std::string("<6>Setting APIC routing to ") + c.name + "\n");
	}
	const struct {
		const char *oem, *table;
		int type;
	} oems[] = {{"SGI", "UVL", 1}, {"SGI", "UVX", 2}, {"SGI", "UVH", 3}, {"QEMU", "UVH", 0}};
	for (auto &o : oems) {
		uv_system_type = 0;
		// The check returns 0 even for a recognised platform; its result is the type it leaves in
		// uv_system_type.
		EXPECT_EQ(uv_acpi_madt_oem_check(o.oem, o.table), 0);
		EXPECT_EQ(uv_system_type, o.type) << o.oem << o.table;
		EXPECT_EQ(is_uv_system(), o.type != 0);
	}
}

TEST_F(lapic_test, drivers_encode_destinations_and_ipis)
{
	cpu_online_map.bits[0] = 0x7;
	x86_cpu_to_apicid_early_ptr[0] = 0;
	x86_cpu_to_apicid_early_ptr[1] = 4;
	x86_cpu_to_apicid_early_ptr[2] = 9;
	cpumask_t m = {{0x6}};
	// The mask names CPUs 1 and 2. Flat mode uses the mask itself as the destination, while
	// physical mode can name one processor and takes the first, CPU 1 with APIC ID 4.
	EXPECT_EQ(flat_apic_driver.mask_to_dest(m), 0x6u);
	EXPECT_EQ(physflat_apic_driver.mask_to_dest(m), 4u);
	cpumask_t none = CPU_MASK_NONE;
	EXPECT_EQ(physflat_apic_driver.mask_to_dest(none), BAD_APICID);
	EXPECT_EQ(flat_apic_driver.vector_domain(5).bits[0], 0xffu);
	EXPECT_EQ(physflat_apic_driver.vector_domain(5).bits[0], 1u << 5);

	hw.writes.clear();
	flat_apic_driver.send_ipi_mask(m, 0xfd);
	// The destination goes into ICR2 first because the write to ICR sends the interrupt. 0x8fd is
	// vector 0xfd with bit 11 for logical addressing.
	EXPECT_EQ(hw.writes, (std::vector<std::pair<u32, u32>>{{APIC_ICR2, 0x06000000}, {APIC_ICR, 0x8fd}}));
	hw.writes.clear();
	physflat_apic_driver.send_ipi_mask(m, 2);
	// Physical mode sends once per processor, to IDs 4 and 9. Vector 2 is turned into NMI delivery
	// mode, 0x400, with an empty vector field.
	EXPECT_EQ(hw.writes, (std::vector<std::pair<u32, u32>>{
				     {APIC_ICR2, 4u << 24}, {APIC_ICR, 0x400}, {APIC_ICR2, 9u << 24}, {APIC_ICR, 0x400}}));
	hw.writes.clear();
	flat_apic_driver.send_ipi_all(0xfc);
	// The shorthand in bits 18 and 19 names the target, all processors here and the sender itself
	// below, so no ICR2 write is needed.
	EXPECT_EQ(hw.writes, (std::vector<std::pair<u32, u32>>{{APIC_ICR, 0x808fc}}));
	hw.writes.clear();
	send_ipi_self(0xef);
	EXPECT_EQ(hw.writes, (std::vector<std::pair<u32, u32>>{{APIC_ICR, 0x400ef}}));
}
