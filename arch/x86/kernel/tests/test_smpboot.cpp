// The possible-processor count from the firmware's entries and
// "additional_cpus=", and that option's refusals.
#include <asm/smp.h>
#include <asm/apic.h>
#include <asm/mpspec.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include "host_shims.h"
#include <gtest/gtest.h>

extern "C" {
unsigned int num_processors;
}

namespace {

TEST(smpboot, additional_cpus_option)
{
	// Refused text leaves the count alone, while a number that is too large is accepted and cut to
	// 64.
	static const struct {
		const char *text;
		int ret;
		s32 count;
	} cases[] = {
		{"0", 0, 0}, {"2", 0, 2}, {"0x3", 0, 3}, {"64", 0, 64},
		{"-1", -EINVAL, 7}, {"-5", -EINVAL, 7}, {"abc", -EINVAL, 7},
		{"", -EINVAL, 7},   {"3x", -EINVAL, 7}, {"1000", 0, 64},
		{nullptr, -EINVAL, 7},
	};
	for (const auto &c : cases) {
		// No accepted row yields 7, so finding it afterwards proves that nothing was stored.
		s32 count = 7;
		EXPECT_EQ(parse_additional_cpus(c.text, &count), c.ret) << (c.text ? c.text : "(none)");
		EXPECT_EQ(count, c.count) << (c.text ? c.text : "(none)");
	}
}

TEST(smpboot, possible_map_and_message)
{
	// With additional at -1 the disabled entries are added, 2 + 2 = 4; a count of 0 overrides
	// them. No processors at all still gives 1, and 60 + 10 is cut to 64, which leaves 4 for
	// hotplug.
	static const struct {
		unsigned int processors;
		s32 additional;
		int disabled;
		int possible;
		const char *line;
	} cases[] = {
		{2, -1, 2, 4, "SMP: Allowing 4 CPUs, 2 hotplug CPUs\n"},
		{2, 0, 2, 2, "SMP: Allowing 2 CPUs, 0 hotplug CPUs\n"},
		{4, -1, 0, 4, "SMP: Allowing 4 CPUs, 0 hotplug CPUs\n"},
		{0, -1, 0, 1, "SMP: Allowing 1 CPUs, 0 hotplug CPUs\n"},
		{70, -1, 0, 64, "SMP: Allowing 64 CPUs, 0 hotplug CPUs\n"},
		{60, 10, 0, 64, "SMP: Allowing 64 CPUs, 4 hotplug CPUs\n"},
	};
	for (const auto &c : cases) {
		num_processors = c.processors;
		additional_cpus_count = c.additional;
		disabled_cpu_count = c.disabled;
		// Bits from the previous row must not answer for this one.
		cpus_clear(cpu_possible_map);
		host_log.clear();
		fill_possible_cpus();
		EXPECT_EQ(num_possible_cpus(), c.possible) << c.line;
		// Checks the edge of the map: the last possible CPU is set and the next one clear. At
		// NR_CPUS there is no next bit to look at.
		EXPECT_TRUE(cpu_possible(c.possible - 1) && (c.possible == NR_CPUS || !cpu_possible(c.possible))) << c.line;
		EXPECT_EQ(nr_cpu_ids, c.possible) << c.line;
		EXPECT_NE(host_log.find(c.line), std::string::npos) << host_log;
	}
}

} // namespace
