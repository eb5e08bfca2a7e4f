// The counter reservations and the watchdog's counter schemes over a fake
// processor: its CPUID leaves, its model-specific registers and the local
// APIC's performance-counter entry.
#include <quarn/errno.h>
#include <gtest/gtest.h>
#include <map>
#include <vector>
#include <asm/apic.h>
#include <asm/nmi.h>
#include <asm/perfctr.h>
#include <asm/tsc.h>
#include "../cpu.h"
#include "host_shims.h"

namespace {

// Runs the counter reservations and the watchdog set-up against a processor held in memory. use()
// empties cur, fills it and boot_cpu_data from a model, installs fake_probe and resets the code
// under test, so a case calls it first and changes registers or CPUID leaves afterwards. Register
// accesses then arrive through fake_probe and the host_apic hooks, and the cases read the outcome
// back from cur, from host_log and from return values.
struct fake_cpu {
	std::map<u32, struct cpuid_regs> leaves;
	std::map<u32, u64> msrs; // the registers that exist
	std::vector<std::pair<u32, u64>> writes;
	std::map<u32, u32> apic;
} cur;

struct cpuid_regs fake_cpuid(u32 leaf, u32)
{
	auto it = cur.leaves.find(leaf);
	return it == cur.leaves.end() ? cpuid_regs{} : it->second;
}
int fake_rdmsr(u32 msr, u64 *v)
{
	auto it = cur.msrs.find(msr);
	*v = it == cur.msrs.end() ? 0 : it->second;
	// A register the model does not list reads as zero and reports -EIO, so a caller that ignores
	// the error still gets a defined value.
	return it == cur.msrs.end() ? -EIO : 0;
}
int fake_wrmsr(u32 msr, u64 v)
{
	// Writes to registers outside the model fail and leave no trace in writes, which is how a case
	// sees set-up refused by the hardware.
	if (!cur.msrs.count(msr))
		return -EIO;
	cur.msrs[msr] = v;
	cur.writes.push_back({msr, v});
	return 0;
}
bool fake_nopl() { return true; }
const struct cpu_probe_ops fake_probe = {fake_cpuid, fake_rdmsr, fake_wrmsr, fake_nopl};

struct model {
	int vendor, family, model;
	bool arch_perfmon;
	std::vector<u32> msrs;
};

class perfctr_watchdog : public ::testing::Test {
protected:
	void use(const model &m, unsigned int khz = 2000000)
	{
		cur = {};
		for (u32 msr : m.msrs)
			cur.msrs[msr] = 0;
		boot_cpu_data = {};
		boot_cpu_data.x86_vendor = (u8)m.vendor;
		boot_cpu_data.x86 = (u8)m.family;
		boot_cpu_data.x86_model = (u8)m.model;
		if (m.arch_perfmon)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_ARCH_PERFMON);
		cpu_khz = khz;
		cpu_probe = &fake_probe;
		// The first case ends with 0xc1 still reserved; later cases that need it free depend on
		// this reset.
		perfctr_watchdog_reset();
	}
	void TearDown() override { cpu_probe = &native_cpu_probe; }
};

// The last list of a model names its counters first, then their event selects.
const model intel_p6 = {X86_VENDOR_INTEL, 6, 9, false, {0xc1, 0x186}};
const model amd_k8 = {X86_VENDOR_AMD, 0xf, 5, false, {0xc0010004, 0xc0010000}};
const model intel_core = {X86_VENDOR_INTEL, 6, 15, true, {0xc1, 0xc2, 0x186, 0x187}};

TEST_F(perfctr_watchdog, a_register_has_one_owner_until_released)
{
	use(intel_p6);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1), 1);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1), 0);
	// The argument is an index, not a register: 0xc1 is this model's first counter, hence bit 0.
	EXPECT_EQ(avail_to_resrv_perfctr_nmi_bit(0), 0);
	release_perfctr_nmi(0xc1);
	EXPECT_EQ(avail_to_resrv_perfctr_nmi_bit(0), 1);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1), 1);
	// Event selects are a set of their own; registers past bit 66 always
	// succeed.
	EXPECT_EQ(reserve_evntsel_nmi(0x186), 1);
	EXPECT_EQ(reserve_evntsel_nmi(0x186), 0);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1 + 67), 1);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1 + 67), 1);
}

TEST_F(perfctr_watchdog, each_scheme_programs_its_counter_and_the_nmi_entry)
{
	struct row {
		model m;
		u32 perfctr, evntsel;
		u64 enabled;
		u64 counter; // after set-up, at 2 GHz and 1 NMI a second
	};
	// At 2000000 kHz one second is 2000000000 cycles, so the counter starts that far below zero
	// and wraps when the second is over. The AMD row keeps the 64-bit value; the P6 row expects
	// the low 32 bits, 0x88ca6c00.
	const row rows[] = {
		{amd_k8, 0xc0010004, 0xc0010000, 0x530076, (u64)-2000000000ll},
		{intel_p6, 0xc1, 0x186, 0x530079, (u32)-2000000000ll},
	};
	for (const row &r : rows) {
		use(r.m);
		ASSERT_EQ(lapic_watchdog_init(1), 0);
		EXPECT_EQ(cur.msrs[r.evntsel], r.enabled);
		EXPECT_EQ(cur.msrs[r.perfctr], r.counter);
		EXPECT_EQ(cur.apic[APIC_LVTPC], APIC_DM_NMI);
		// Enabling is the last write.
		EXPECT_EQ(cur.writes.back().first, r.evntsel);
		// Its registers are taken: a second user is refused.
		EXPECT_EQ(reserve_perfctr_nmi(r.perfctr), 0);
		lapic_watchdog_stop();
		EXPECT_EQ(cur.msrs[r.evntsel], 0u);
	}
}

TEST_F(perfctr_watchdog, an_nmi_is_the_watchdogs_only_once_the_counter_wrapped)
{
	use(amd_k8);
	ASSERT_EQ(lapic_watchdog_init(1), 0);
	// The negative start value keeps bit 47 set until the counter passes zero, so this one must be
	// reported as not yet wrapped.
	cur.msrs[0xc0010004] = 1ull << 47 | 5; // still counting up
	// Drops the writes made by set-up, so that the check below sees just those of the event call.
	cur.writes.clear();
	EXPECT_EQ(lapic_watchdog_event(1), 0);
	EXPECT_TRUE(cur.writes.empty());
	cur.msrs[0xc0010004] = 5; // wrapped: the top bit went
	EXPECT_EQ(lapic_watchdog_event(1), 1);
	EXPECT_EQ(cur.msrs[0xc0010004], (u64)-2000000000ll);
}

TEST_F(perfctr_watchdog, thirty_two_bit_counters_raise_the_rate_that_does_not_fit)
{
	use(intel_p6, 2000000);
	ASSERT_EQ(lapic_watchdog_init(1), 0);
	EXPECT_EQ(lapic_watchdog_adjust_hz(1), 1u);
	// 3000000000 cycles exceed 0x7fffffff, so one NMI a second does not fit; at two a second the
	// counter needs 1500000000, which does.
	use(intel_p6, 3000000);
	ASSERT_EQ(lapic_watchdog_init(1), 0);
	EXPECT_EQ(lapic_watchdog_adjust_hz(1), 2u);
	EXPECT_EQ(cur.msrs[0xc1], (u32)-1500000000ll);
}

TEST_F(perfctr_watchdog, the_architectural_scheme_reads_its_width_and_event)
{
	use(intel_core);
	cur.leaves[0xa] = {0x07280202, 0, 0, 0}; // width 40, 7 events, cycles present
	ASSERT_EQ(lapic_watchdog_init(1), 0);
	EXPECT_EQ(cur.msrs[0x187], 0x53003cu);
	// With a width of 40 the top bit is 39; still set, it means no wrap yet.
	cur.msrs[0xc2] = 1ull << 39;
	EXPECT_EQ(lapic_watchdog_event(1), 0);
	// Without the cycles event there is no watchdog on that processor.
	use(intel_core);
	// In the second word a set bit marks an event as absent, so 1 takes away the cycles event.
	cur.leaves[0xa] = {0x07280202, 1, 0, 0};
	host_log.clear();
	EXPECT_EQ(lapic_watchdog_init(1), -1);
	EXPECT_NE(host_log.find("Cannot setup NMI watchdog on CPU 0"),
		  std::string::npos);
}

TEST_F(perfctr_watchdog, refusals_say_why)
{
	// The first row has no scheme for its family; the second has one, but none of its registers
	// exist, so it fails later and with another message.
	struct row {
		model m;
		const char *line;
	} rows[] = {
		{{X86_VENDOR_AMD, 0x15, 1, false, {}}, "NMI watchdog: CPU not supported\n"},
		{{X86_VENDOR_INTEL, 6, 9, false, {}}, "Cannot setup NMI watchdog on CPU 0\n"},
	};
	for (const row &r : rows) {
		use(r.m);
		host_log.clear();
		EXPECT_EQ(lapic_watchdog_init(1), -1);
		EXPECT_NE(host_log.find(r.line), std::string::npos) << r.line;
	}
	use(intel_p6);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1), 1); // a profiler holds it
	host_log.clear();
	EXPECT_EQ(lapic_watchdog_init(1), -1);
	EXPECT_NE(host_log.find("NMI watchdog: cannot reserve perfctrs\n"),
		  std::string::npos);
}

} // namespace

extern "C" {
struct cpu_info boot_cpu_data;
int smp_num_siblings = 1;
// The watchdog proper is not linked: these tests drive the counters alone.
atomic_t nmi_active;
int nmi_watchdog;
void setup_apic_nmi_watchdog(void *) {}
void stop_apic_nmi_watchdog(void *) {}
void touch_nmi_watchdog(void) {}
// There is one processor here, so func has finished by the time this returns and wait makes no
// difference.
int on_each_cpu(void (*func)(void *info), void *info, int wait)
{
	func(info);
	return 0;
}
}
extern "C" void host_apic_write(u32 reg, u32 v) { cur.apic[reg] = v; }
// Reading an entry nobody wrote gives zero.
extern "C" u32 host_apic_read(u32 reg) { return cur.apic[reg]; }
