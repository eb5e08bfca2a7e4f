// The family 10h configuration window over a model of the MSRs and the
// northbridge's registers: a base the firmware set is kept, one is found
// clear of RAM and the high MMIO ranges, and later CPUs reuse it.
#include <quarn/acpi.h>
#include <quarn/dmi.h>
#include <quarn/string.h>
#include <asm/pci_x86.h>
#include "../cpu.h"
#include "host_shims.h"
#include <gtest/gtest.h>
#include <map>

namespace {
std::map<u32, u64> msrs;
std::map<u32, u32> nb; // function 1 of 00:18, by offset
bool sun = true;

int fake_rdmsr(u32 msr, u64 *v)
{
	auto it = msrs.find(msr);
	*v = it == msrs.end() ? 0 : it->second;
	return 0;
}
int fake_wrmsr(u32 msr, u64 v)
{
	msrs[msr] = v;
	return 0;
}
const cpu_probe_ops fake_probe = {nullptr, fake_rdmsr, fake_wrmsr, nullptr};

constexpr u32 MMCONF = 0xc0010058, SYSCFG = 0xc0010010, TOM2 = 0xc001001d;

// One northbridge MMIO range [start, end] in bytes, as registers i.
void range(int i, u64 start, u64 end)
{
	nb[0x80 + 8 * i] = (u32)(start >> 8) | 3;
	nb[0x84 + 8 * i] = (u32)(end >> 8);
}
} // namespace

extern "C" {
const struct cpu_probe_ops *cpu_probe = &fake_probe;
unsigned int pci_probe_flags;
int acpi_pci_disabled;
bool early_pci_conf1_enabled(void) { return true; }
u32 early_pci_conf1_read32(u8 bus, u8 slot, u8 func, u8 off)
{
	if (bus == 0 && slot == 0x18 && func == 0 && off == 0)
		return 0x12001022;
	if (bus == 0 && slot == 0x18 && func == 1)
		return nb.count(off) ? nb[off] : 0;
	return 0xffffffff;
}
int dmi_check_system(const struct dmi_system_id *list)
{
	int n = 0;
	for (; list->callback; list++)
		if (sun && !strcmp(list->matches[0].substr, "Sun Microsystems")) {
			list->callback(list);
			n++;
		}
	return n;
}
}


// Each case runs in a process of its own: the search happens once a boot.
TEST(fam10h_mmconf, the_window_is_found_above_ram_and_the_mmio_ranges_and_reused)
{
	struct row {
		const char *shows;
		u64 tom2;
		std::vector<std::pair<u64, u64>> ranges;
		u64 base; // 0: none found, the window stays off
	} rows[] = {
		{"no ranges: the default", 0, {}, 0xfc00000000},
		{"RAM above the default", 0x10000000000, {}, 0x10100000000},
		{"ranges below the default", 0, {{0x800000000, 0x900000000}}, 0xfc00000000},
		{"a range over the default: just below it", 0,
		 {{0xf000000000, 0xff00000000}}, 0xef00000000},
		{"below would be RAM: above the last", 0xef00000000,
		 {{0xf000000000, 0xff00000000}}, 0x10000000000},
		{"a gap between ranges", 0xef00000000,
		 {{0xf000000000, 0xf100000000}, {0xf700000000, 0xfc00000000}}, 0xf200000000},
		{"nothing left: no window", 0xef00000000, {{0xf000000000, 0xfc00000000}}, 0},
	};
	for (const auto &r : rows) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			msrs.clear();
			nb.clear();
			if (r.tom2) {
				msrs[SYSCFG] = 1ull << 21;
				msrs[TOM2] = r.tom2;
			}
			for (size_t i = 0; i < r.ranges.size(); i++)
				range((int)i, r.ranges[i].first, r.ranges[i].second);
			msrs[MMCONF] = 0x40; // a kept bit, window off
			fam10h_check_enable_mmcfg();
			u64 want = r.base ? 0x40 | r.base | 0x20 | 1 : 0x40;
			if (msrs[MMCONF] != want) {
				fprintf(stderr, "%s: %llx, wanted %llx\n", r.shows, (unsigned long long)msrs[MMCONF],
					(unsigned long long)want);
				_exit(1);
			}
			// The next CPU, its window off too, gets the same base.
			msrs[MMCONF] = 0;
			nb.clear();
			fam10h_check_enable_mmcfg();
			_exit(msrs[MMCONF] == (r.base ? r.base | 0x21 : 0) ? 0 : 2);
		}
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.shows << " " << status;
	}
}

TEST(fam10h_mmconf, a_base_the_firmware_enabled_is_kept_and_other_machines_are_left_alone)
{
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		msrs[MMCONF] = 0xe000000000 | 0x21;
		fam10h_check_enable_mmcfg();
		if (msrs[MMCONF] != (0xe000000000 | 0x21) || host_log.find("Enable MMCONFIG") != std::string::npos)
			_exit(1);
		// A later CPU without it gets the remembered base.
		msrs[MMCONF] = 0;
		fam10h_check_enable_mmcfg();
		_exit(msrs[MMCONF] == (0xe000000000 | 0x21) ? 0 : 2);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		sun = false;
		msrs[MMCONF] = 0;
		fam10h_check_enable_mmcfg();
		_exit(msrs[MMCONF] == 0 ? 0 : 1);
	}
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
