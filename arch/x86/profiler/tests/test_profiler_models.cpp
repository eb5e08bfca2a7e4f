// The counter models over fake registers: what programming writes, what
// an overflow records, which counters are armed; the Pentium 4's halves
// for hyper-thread siblings; the model each processor gets; user chains.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <map>
#include <string>
#include <vector>
#include "../counter_model.h"
#include "host_shims.h"

namespace {
// Runs the models against maps that stand in for the MSRs and the APIC, so a test can read back
// each register after claiming, programming, arming or servicing. The fixture routes prof_msr to
// those maps and resets settings and recorded samples before each test, while stubs collect
// samples and trace addresses in vectors. The processor choice and the user stack walk need no
// registers and run without the fixture.
std::map<u32, u64> msrs;
std::map<u32, u32> apic;
std::vector<unsigned long> samples; // events recorded
std::vector<unsigned long> traced;
int sibling;

void fake_read(u32 msr, u32 *low, u32 *high)
{
	// A register never written reads as 0, because the map's index operator creates the missing
	// entry.
	u64 v = msrs[msr];
	*low = (u32)v;
	*high = (u32)(v >> 32);
}
void fake_write(u32 msr, u32 low, u32 high) { msrs[msr] = (u64)high << 32 | low; }
u32 fake_apic_read(u32 reg) { return apic[reg]; }
void fake_apic_write(u32 reg, u32 v) { apic[reg] = v; }
const struct prof_msr_ops fake_msr = {fake_read, fake_write, fake_apic_read, fake_apic_write};
} // namespace

extern "C" {
// Reservations succeed without exception here, so the address checks see slots filled in plain
// claim order.
int reserve_perfctr_nmi(unsigned int) { return 1; }
void release_perfctr_nmi(unsigned int) {}
int reserve_evntsel_nmi(unsigned int) { return 1; }
void release_evntsel_nmi(unsigned int) {}
void record_sample(struct entry_regs *, unsigned long event) { samples.push_back(event); }
void record_trace(unsigned long pc) { traced.push_back(pc); }
// Together with the memcpy below, this lets the user stack walk read frames from an array in the
// test itself.
int access_ok(const void *, unsigned long) { return 1; }
int sprint_symbol(char *buf, unsigned long) { buf[0] = 0; return 0; }
void dump_trace(struct task_struct *, struct entry_regs *, unsigned long *, unsigned long,
		const struct stacktrace_ops *, void *) {}
unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
}

namespace {

// Sized for the largest P4 model, 8 counters and 63 controls. The set points into the object's own
// arrays, so a copy would still refer to the original's.
struct slots {
	struct msr_slot counters[8] = {}, controls[63] = {};
	struct msr_set set = {counters, controls};
};

struct model_test : testing::Test {
	void SetUp() override
	{
		// The models reach registers only through this pointer, so it must be switched before a
		// test calls one.
		prof_msr = &fake_msr;
		msrs.clear();
		apic.clear();
		samples.clear();
		memset(counter_config, 0, sizeof(counter_config));
		sibling = 0;
		// The lambda captures nothing, as sibling has namespace scope, and so converts to a plain
		// function pointer; a test changes halves by assigning sibling.
		p4_sibling_index = [] { return sibling; };
		p4_cpu_model = 3;
		// Without this bit p4_program logs an error and returns before writing a register.
		msrs[0x1a0] = 0x80; // performance monitoring available
	}
	slots s;
};

u32 low(u32 msr) { return (u32)msrs[msr]; }
u32 high(u32 msr) { return (u32)(msrs[msr] >> 32); }

TEST_F(model_test, athlon_loads_minus_the_count_and_arms_only_enabled_counters)
{
	counter_config[0] = {.count = 100000, .enabled = 1, .event = 0x76, .kernel = 1, .user = 1, .unit_mask = 0};
	// Has a count but is not enabled, so the arm step below must leave its control register alone.
	counter_config[2] = {.count = 5000, .enabled = 0, .event = 0xc0, .kernel = 1, .user = 0, .unit_mask = 0};
	athlon_model.claim_registers(&s.set);
	EXPECT_EQ(s.counters[3].address, 0xc0010007u);
	EXPECT_EQ(s.controls[1].address, 0xc0010001u);
	athlon_model.program(&s.set);
	// 100000 is 0x186a0, and 2^32 - 0x186a0 is 0xfffe7960. The upper half is all ones, as in a
	// sign-extended negative number.
	EXPECT_EQ(low(0xc0010004), 0xfffe7960u);
	EXPECT_EQ(high(0xc0010004), 0xffffffffu);
	// Event, interrupt, user and kernel bits are set, but not the enable bit 0x400000, which
	// appears only after arming.
	EXPECT_EQ(low(0xc0010000), 0x76u | 0x100000 | 1 << 16 | 1 << 17);
	athlon_model.arm(&s.set);
	EXPECT_TRUE(low(0xc0010000) & 0x400000);
	EXPECT_FALSE(low(0xc0010002) & 0x400000);
	athlon_model.disarm(&s.set);
	EXPECT_FALSE(low(0xc0010000) & 0x400000);
}

TEST_F(model_test, an_overflowed_counter_is_recorded_with_its_index_and_reloaded)
{
	counter_config[1] = {.count = 100, .enabled = 1, .event = 0x76, .kernel = 1, .user = 1, .unit_mask = 0};
	p6_model.claim_registers(&s.set);
	p6_model.program(&s.set);
	// Counter 1 is at 0xc2. The cast through u32 makes the expected value 0xffffff9c with an upper
	// half of 0, unlike the Athlon case.
	EXPECT_EQ(msrs[0xc2], (u64)(u32)-100);
	apic[0x340] = 0x10400; // the processor masked the vector
	// The counter is still negative, so nothing is recorded, yet the call returns 1.
	EXPECT_EQ(p6_model.service_overflow(nullptr, &s.set), 1);
	EXPECT_TRUE(samples.empty());
	msrs[0xc2] = 5; // counted past zero
	EXPECT_EQ(p6_model.service_overflow(nullptr, &s.set), 1);
	EXPECT_EQ(samples, std::vector<unsigned long>{1});
	EXPECT_EQ(msrs[0xc2], (u64)(u32)-100);
	// The mask bit 0x10000 is gone and the NMI delivery mode 0x400 is left.
	EXPECT_EQ(apic[0x340], 0x400u);
}

TEST_F(model_test, p4_sibling_one_takes_the_upper_virtual_counters_and_mode_bits)
{
	sibling = 1;
	ASSERT_EQ(p4_ht2_model.counter_count, 4u);
	ASSERT_EQ(p4_ht2_model.control_count, 32u);
	p4_ht2_model.claim_registers(&s.set);
	// virtual counters 4..7
	EXPECT_EQ(s.counters[0].address, 0x302u);
	// Counter 3 is virtual counter 3 + 4 = 7, the last entry of the counter map.
	EXPECT_EQ(s.counters[3].address, 0x311u);
	EXPECT_EQ(s.controls[0].address, 0x362u);
	// event 3 binds counter 1's virtual counter 5 to ESCR 0x3c5
	counter_config[1] = {.count = 1000, .enabled = 1, .event = 3, .kernel = 1, .user = 1, .unit_mask = 1};
	p4_ht2_model.program(&s.set);
	EXPECT_EQ(low(0x3c5) & 0xf, 0x3u); // user bit 0, kernel bit 1
	// The event select of event 3 is 1 and sits at bit 25; bit 31 is clear because the fake
	// register started at 0.
	EXPECT_EQ(low(0x3c5) >> 25, 0x01u);
	// CCCR 0x366 belongs to virtual counter 5, and this bit directs its overflow interrupt to
	// sibling 1.
	EXPECT_EQ(low(0x366) & 0x8000000, 0x8000000u);
	EXPECT_EQ(low(0x306), (u32)-1000);
}

TEST_F(model_test, p4_refuses_event_codes_out_of_range)
{
	// The two values just outside the valid range of 1 to 39. The message prints hexadecimal, so
	// 40 shows up as 0x28.
	for (unsigned long event : {0ul, 40ul}) {
		// Emptied each round, so the message from the first code cannot satisfy the check for the
		// second.
		host_log.clear();
		counter_config[0] = {.count = 10, .enabled = 1, .event = event, .kernel = 1, .user = 1, .unit_mask = 0};
		p4_model.claim_registers(&s.set);
		p4_model.program(&s.set);
		char want[64];
		snprintf(want, sizeof(want), "oprofile: P4 event code 0x%lx out of range", event);
		EXPECT_NE(host_log.find(want), std::string::npos) << host_log;
	}
}

TEST(cpu_choice, vendor_family_and_model_pick_the_name)
{
	// The rows pair neighbouring cases that differ in one input: family 15, model 7 is refused
	// without force and taken with it, and model 2 gives p4, p4-ht or a refusal for one, two or
	// three siblings.
	static const struct {
		int vendor, family, model, siblings, force;
		int result;
		const char *name;
	} rows[] = {
		{X86_VENDOR_INTEL, 6, 23, 1, 0, 0, "i386/core_2"},
		{X86_VENDOR_INTEL, 6, 15, 1, 0, 0, "i386/core_2"},
		{X86_VENDOR_INTEL, 6, 16, 1, 0, -ENODEV, nullptr},
		{X86_VENDOR_INTEL, 6, 44, 1, 0, -ENODEV, nullptr},
		{X86_VENDOR_INTEL, 6, 9, 1, 0, 0, "i386/p6_mobile"},
		{X86_VENDOR_INTEL, 15, 2, 1, 0, 0, "i386/p4"},
		{X86_VENDOR_INTEL, 15, 2, 2, 0, 0, "i386/p4-ht"},
		{X86_VENDOR_INTEL, 15, 5, 1, 0, -ENODEV, nullptr},
		{X86_VENDOR_INTEL, 15, 7, 1, 0, -ENODEV, nullptr},
		{X86_VENDOR_INTEL, 15, 7, 1, 1, 0, "i386/p4"},
		{X86_VENDOR_INTEL, 15, 2, 3, 0, -ENODEV, nullptr},
		{X86_VENDOR_AMD, 15, 0, 1, 0, 0, "x86-64/hammer"},
		{X86_VENDOR_AMD, 16, 0, 1, 0, 0, "x86-64/family10"},
		{X86_VENDOR_AMD, 6, 0, 1, 0, 0, "i386/athlon"},
		{X86_VENDOR_AMD, 17, 0, 1, 0, -ENODEV, nullptr},
	};
	for (const auto &r : rows) {
		struct cpu_choice c;
		int result = choose_counter_model(r.vendor, r.family, r.model, r.siblings, r.force, &c);
		EXPECT_EQ(result, r.result) << r.vendor << " " << r.family << " " << r.model;
		// Refused rows carry no name, and their cpu_type is not looked at.
		if (r.name) {
			EXPECT_STREQ(c.cpu_type, r.name) << r.family << " " << r.model;
		}
	}
	struct cpu_choice c;
	EXPECT_EQ(choose_counter_model(X86_VENDOR_INTEL, 15, 2, 3, 0, &c), -ENODEV);
	// The message brings its own newline, since nmi_mode_init prints it with a bare %s.
	EXPECT_STREQ(c.message, "oprofile: P4 HyperThreading detected with > 2 threads\n");
}

TEST(user_chain, stops_at_the_first_frame_pointer_that_does_not_increase)
{
	unsigned long stack[16] = {};
	unsigned long *f0 = &stack[2], *f1 = &stack[8];
	f0[0] = (unsigned long)f1; // next frame above
	f0[1] = 0x401111;
	// The frame at f1 is still recorded, because a step records the return address before it
	// compares the next pointer with the current one.
	f1[0] = (unsigned long)&stack[4]; // below: the walk ends after this frame
	f1[1] = 0x402222;
	traced.clear();
	user_frame_walk((unsigned long)f0, 8);
	EXPECT_EQ(traced, (std::vector<unsigned long>{0x401111, 0x402222}));
	traced.clear();
	// The depth limit ends this walk after one frame, although f0 links to a valid next one.
	user_frame_walk((unsigned long)f0, 1);
	EXPECT_EQ(traced, std::vector<unsigned long>{0x401111});
}

} // namespace
