// The CMOS clock's interrupts emulated with HPET timer 1, over a register
// block in host memory (a 100 MHz HPET, as QEMU's) and a scripted clock.
#include <quarn/clockchips.h>
#include <quarn/errno.h>
#include <asm/cmos.h>
#include <asm/hpet.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct hpet_block {
	u32 regs[256];
	std::vector<u32> comparator_writes;
	u32 count_step; // the counter moves this far at each read
} hpet;

struct cmos_clock {
	u8 second, minute, hour;
	u8 reg_a;
} cmos;

struct report {
	int flags;
	void *dev;
};
std::vector<report> reports;

int record_report(int flags, void *dev_id)
{
	reports.push_back({flags, dev_id});
	return 0;
}

bool usable = true;

u8 bcd(unsigned v) { return (u8)((v / 10) << 4 | (v % 10)); }

} // namespace

extern "C" {
struct clock_event_device hpet_clockevent;
DEFINE_IRQ_SPINLOCK(rtc_lock);
int is_hpet_enabled(void) { return usable; }
u32 hpet_read_reg(unsigned long offset)
{
	if (offset == HPET_COUNTER)
		hpet.regs[offset / 4] += hpet.count_step;
	return hpet.regs[offset / 4];
}
void hpet_write_reg(u32 value, unsigned long offset)
{
	if (offset == HPET_T1_CMP)
		hpet.comparator_writes.push_back(value);
	hpet.regs[offset / 4] = value;
}
u8 rtc_cmos_read(u8 reg)
{
	switch (reg) {
	case CMOS_SECONDS:
		return bcd(cmos.second);
	case CMOS_MINUTES:
		return bcd(cmos.minute);
	case CMOS_HOURS:
		return bcd(cmos.hour);
	case CMOS_REG_A:
		return cmos.reg_a;
	default:
		return bcd(1);
	}
}
int printk_ratelimit(void) { return 1; }
void __udelay(unsigned long usecs) {}
}

namespace {

// Ticks of 1/64 s and of 1/1024 s at 100 MHz, less what the device's
// multiplier lost to rounding.
constexpr u32 step_64hz = 1562499;
constexpr u32 step_1024hz = 97656;

class hpet_rtc : public testing::Test {
protected:
	void SetUp() override
	{
		usable = true;
		hpet = {};
		cmos = {.second = 10, .minute = 20, .hour = 3, .reg_a = 0};
		reports.clear();
		host_log.clear();
		hpet_clockevent.shift = 32;
		hpet_clockevent.mult = (1000000ull << 32) / 10000000; // 10 ns ticks
		hpet_unregister_irq_handler(nullptr);
		ASSERT_EQ(hpet_register_irq_handler(record_report), 0);
		ASSERT_EQ(hpet_set_periodic_freq(64), 1);
	}
	void TearDown() override { hpet_unregister_irq_handler(record_report); }

	// The step the timer was last armed with.
	u32 last_step()
	{
		auto &w = hpet.comparator_writes;
		return w.size() < 2 ? w.back() - hpet.regs[HPET_COUNTER / 4] : w.back() - w[w.size() - 2];
	}
};

TEST_F(hpet_rtc, without_a_usable_hpet_nothing_happens)
{
	hpet_unregister_irq_handler(record_report);
	usable = false;
	EXPECT_EQ(hpet_register_irq_handler(record_report), -ENODEV);
	EXPECT_EQ(hpet_set_rtc_irq_bit(RTC_EMUL_PIE), 0);
	EXPECT_EQ(hpet_mask_rtc_irq_bit(RTC_EMUL_PIE), 0);
	EXPECT_EQ(hpet_set_periodic_freq(64), 0);
	EXPECT_EQ(hpet_set_alarm_time(1, 2, 3), 0);
	EXPECT_EQ(hpet_rtc_timer_init(), 0);
	EXPECT_EQ(hpet_rtc_dropped_irq(), 0);
	EXPECT_TRUE(hpet.comparator_writes.empty());
	usable = true;
	EXPECT_EQ(hpet_register_irq_handler(record_report), 0);
	EXPECT_EQ(hpet_register_irq_handler(record_report), -EBUSY);
}

// Each rate, set before the periodic interrupt is enabled: the step timer 1
// is armed with, and after how many interrupts the driver hears of one.
struct rate_case {
	const char *name;
	unsigned long rate;
	int result;
	u32 step;
	int every;
};

const rate_case rate_cases[] = {
    {"rate_2hz_divides_64", 2, 1, step_64hz, 32},
    {"rate_64hz_every_step", 64, 1, step_64hz, 1},
    {"rate_1024hz_own_step", 1024, 1, step_1024hz, 1},
    // No rate: nothing changes, the default 64 Hz division stays.
    {"rate_0_changes_nothing", 0, 0, step_64hz, 1},
    // Faster than the counter: a step of at least one tick, so that the
    // re-arm loop ends.
    {"rate_above_the_counter_steps_1", 4000000000ul, 1, 1, 1},
};

class hpet_rtc_rate : public hpet_rtc, public testing::WithParamInterface<rate_case> {};

TEST_P(hpet_rtc_rate, arms_and_reports_at_its_rate)
{
	const rate_case &c = GetParam();
	EXPECT_EQ(hpet_set_periodic_freq(c.rate), c.result);
	EXPECT_EQ(hpet_set_rtc_irq_bit(RTC_EMUL_PIE), 1);
	ASSERT_EQ(hpet.comparator_writes.size(), 1u);
	EXPECT_EQ(last_step(), c.step);
	EXPECT_EQ(hpet.regs[HPET_T1_CFG / 4], (u32)(HPET_TN_ENABLE | HPET_TN_32BIT));

	for (int i = 0; i < 2 * c.every; i++) {
		hpet.comparator_writes.clear();
		hpet.regs[HPET_COUNTER / 4] += c.step; // the comparator's time came
		EXPECT_EQ(hpet_rtc_interrupt(8, &cmos), 1);
		ASSERT_EQ(hpet.comparator_writes.size(), 1u) << "interrupt " << i;
		EXPECT_EQ(last_step(), c.step);
	}
	ASSERT_EQ(reports.size(), 2u);
	for (const report &r : reports) {
		EXPECT_EQ(r.flags, RTC_EMUL_PIE | RTC_EMUL_IRQF | RTC_EMUL_ONE_IRQ);
		EXPECT_EQ(r.dev, &cmos);
	}
	EXPECT_TRUE(host_log.empty()) << host_log;
}

INSTANTIATE_TEST_SUITE_P(hpet_rtc, hpet_rtc_rate, testing::ValuesIn(rate_cases),
			 [](const testing::TestParamInfo<rate_case> &i) { return std::string(i.param.name); });

TEST_F(hpet_rtc, update_and_alarm_follow_the_clock)
{
	ASSERT_EQ(hpet_set_alarm_time(3, 20, 12), 1);
	ASSERT_EQ(hpet_set_rtc_irq_bit(RTC_EMUL_UIE | RTC_EMUL_AIE), 1);
	static const struct {
		u8 second;
		int flags; // 0: no report
	} steps[] = {
	    {10, 0}, // the first interrupt only notes the second
	    {10, 0},
	    {11, RTC_EMUL_UIE},
	    {12, RTC_EMUL_UIE | RTC_EMUL_AIE},
	    {12, RTC_EMUL_AIE}, // the alarm second lasts
	};
	for (const auto &s : steps) {
		reports.clear();
		cmos.second = s.second;
		hpet.regs[HPET_COUNTER / 4] += step_64hz;
		EXPECT_EQ(hpet_rtc_interrupt(8, nullptr), 1);
		if (!s.flags) {
			EXPECT_TRUE(reports.empty()) << "second " << (int)s.second;
		} else {
			ASSERT_EQ(reports.size(), 1u) << "second " << (int)s.second;
			EXPECT_EQ(reports[0].flags, s.flags | RTC_EMUL_IRQF | RTC_EMUL_ONE_IRQ);
		}
	}
}

TEST_F(hpet_rtc, a_late_interrupt_counts_what_it_lost)
{
	ASSERT_EQ(hpet_set_periodic_freq(32), 1);
	ASSERT_EQ(hpet_set_rtc_irq_bit(RTC_EMUL_PIE), 1);
	u32 armed = hpet.comparator_writes.back();
	// Three and a half steps late: three more steps pass the counter.
	hpet.regs[HPET_COUNTER / 4] = armed + 3 * step_64hz + step_64hz / 2;
	hpet.comparator_writes.clear();
	EXPECT_EQ(hpet_rtc_interrupt(8, nullptr), 1);
	ASSERT_EQ(hpet.comparator_writes.size(), 4u);
	EXPECT_EQ(hpet.comparator_writes.back(), armed + 4 * step_64hz);
	EXPECT_EQ(host_log, "<4>hpet1: lost 3 rtc interrupts\n");
	// 3 lost and this one make 4 steps: two periods at 32 Hz, one report.
	EXPECT_EQ(reports.size(), 1u);
}

TEST_F(hpet_rtc, a_comparator_past_the_counters_wrap_rearms_ahead)
{
	hpet.regs[HPET_COUNTER / 4] = 0xffffffffu - step_64hz / 2;
	ASSERT_EQ(hpet_set_rtc_irq_bit(RTC_EMUL_PIE), 1);
	hpet.regs[HPET_COUNTER / 4] = 3 * step_64hz; // wrapped, two steps late
	hpet.comparator_writes.clear();
	EXPECT_EQ(hpet_rtc_interrupt(8, nullptr), 1);
	u32 armed = hpet.comparator_writes.back();
	EXPECT_GT((s32)(armed - hpet.regs[HPET_COUNTER / 4]), 0) << "armed in the past";
	EXPECT_EQ(hpet.comparator_writes.size(), 3u);
}

TEST_F(hpet_rtc, clearing_every_kind_disarms_at_the_next_interrupt)
{
	ASSERT_EQ(hpet_set_rtc_irq_bit(RTC_EMUL_PIE), 1);
	ASSERT_EQ(hpet_mask_rtc_irq_bit(RTC_EMUL_PIE), 1);
	hpet.comparator_writes.clear();
	hpet.regs[HPET_COUNTER / 4] += step_64hz;
	EXPECT_EQ(hpet_rtc_interrupt(8, nullptr), 1);
	EXPECT_TRUE(hpet.comparator_writes.empty());
	EXPECT_EQ(hpet.regs[HPET_T1_CFG / 4] & HPET_TN_ENABLE, 0u);
	EXPECT_TRUE(reports.empty());
}

} // namespace
