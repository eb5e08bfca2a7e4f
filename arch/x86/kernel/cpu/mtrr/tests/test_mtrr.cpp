// The MTRR code over a small model of the registers: the boot read of
// QEMU's firmware set-up, additions, replacements and removals with their
// counts, the type of a range, the /proc line, and the trim of RAM that no
// write-back range covers.
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/cpumask.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include "../mtrr.h"
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include "host_shims.h"

// Runs the MTRR code on the host against a map from register number to value, with the kernel
// services it needs stubbed. boot() clears the shared state, fills the map as firmware would and
// calls mtrr_boot_init, once before each test and again where a case needs other settings. The
// tests then add, remove, look up or trim ranges and compare return values, the map and the text
// gathered in host_log.
static std::map<u32, u64> msrs;

// A register missing from the map reads as 0 with -EIO, like a faulting read, so boot() enters
// even the empty ranges as zeros.
static int fake_rdmsr(u32 msr, u64 *v)
{
	auto it = msrs.find(msr);
	*v = it == msrs.end() ? 0 : it->second;
	return it == msrs.end() ? -EIO : 0;
}
static int fake_wrmsr(u32 msr, u64 v)
{
	msrs[msr] = v;
	return 0;
}
static unsigned long fake_caches_off(void) { return 0; }
static void fake_caches_on(unsigned long) {}

static struct cpuid_regs fake_cpuid(u32 leaf, u32)
{
	// This leaf reports the highest extended leaf; the answer 0x80000008 announces the one that
	// holds the address width.
	if (leaf == 0x80000000)
		return {0x80000008, 0, 0, 0};
	if (leaf == 0x80000008)
		return {0x3028, 0, 0, 0}; // 40 physical bits
	return {0, 0, 0, 0};
}
static const mtrr_hw_ops fake_hw = {fake_cpuid, fake_rdmsr, fake_wrmsr, fake_caches_off, fake_caches_on};

struct retyped {
	u64 start, size;
};
static std::vector<retyped> retypes;
static int resanitized;

extern "C" {
const struct mtrr_hw_ops *mtrr_hw = &fake_hw;
struct cpu_info boot_cpu_data;
void pat_cpu_init(void) {}
// With no host bridge found, bridge_allows_wrcomb says yes, and the capability register alone
// decides about write-combining.
struct pci_dev *pci_get_class(unsigned int, struct pci_dev *) { return nullptr; }
void pci_dev_put(struct pci_dev *) {}
void get_online_cpus(void) {}
void put_online_cpus(void) {}
u64 e820_retype(u64 start, u64 size, u32 old_type, u32 new_type)
{
	EXPECT_EQ(old_type, (u32)E820_RAM);
	EXPECT_EQ(new_type, (u32)E820_RESERVED);
	retypes.push_back({start, size});
	return size;
}
void e820_resanitize(void) { resanitized++; }
// Callers of panic do not expect it to return, so this ends the whole test program.
void panic(const char *fmt, ...)
{
	fprintf(stderr, "panic: %s", fmt);
	abort();
}
}

// Variable range i as the firmware writes it: base and size in bytes.
static void firmware_range(unsigned int i, u64 base, u64 size, u8 type)
{
	msrs[MSR_MTRRphysBase(i)] = base | type;
	// For size 0x80000000 the mask is 0xff80000000, and with the valid bit 0x800 it becomes
	// 0xff80000800. The size must be a power of two, or inverting size - 1 does not give a usable
	// mask.
	msrs[MSR_MTRRphysMask(i)] = ((~(size - 1)) & 0xfffffff000ull) | 0x800;
}

class mtrr : public ::testing::Test {
protected:
	// 0xc06 is type 6, write-back, with bit 10 enabling the fixed ranges and bit 11 the MTRRs as a
	// whole.
	void SetUp() override { boot(0xc06); }
	// QEMU's pc machine: 8 ranges, fixed ranges, write-combining, default
	// write-back, and SeaBIOS's uncached 2 GiB hole at 2 GiB.
	void boot(u64 deftype, bool firmware_hole = true)
	{
		cpu_online_map = cpumask_of_cpu(0); // the rendezvous waits for no one
		msrs.clear();
		retypes.clear();
		resanitized = 0;
		host_log.clear();
		memset(&mtrr_saved_state, 0, sizeof(mtrr_saved_state));
		active_mtrr_driver = nullptr;
		boot_cpu_data = {};
		boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
		boot_cpu_data.x86 = 6;
		boot_cpu_data.x86_model = 26;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_MTRR);
		// 0x508 means eight variable ranges in the low byte, bit 8 for fixed ranges and bit 10 for
		// write-combining.
		msrs[MSR_MTRRcap] = 0x508;
		msrs[MSR_MTRRdefType] = deftype;
		for (unsigned int i = 0; i < 8; i++) {
			msrs[MSR_MTRRphysBase(i)] = 0;
			msrs[MSR_MTRRphysMask(i)] = 0;
		}
		// Each byte is the type of one slot, here 6 for write-back; eleven registers of eight
		// slots make 88.
		for (u32 r : {0x250u, 0x258u, 0x259u, 0x268u, 0x269u, 0x26au, 0x26bu, 0x26cu, 0x26du, 0x26eu, 0x26fu})
			msrs[r] = 0x0606060606060606ull;
		msrs[0x259] = 0x0000000000000000ull; // the VGA window: uncached
		if (firmware_hole)
			firmware_range(0, 0x80000000, 0x80000000, MTRR_TYPE_UNCACHABLE);
		// Has to come last, as it reads the registers filled in above.
		mtrr_boot_init();
	}
	static std::string line(unsigned int reg)
	{
		unsigned long base, size;
		u8 type;
		read_variable_range(reg, &base, &size, &type);
		char buf[128];
		int n = mtrr_format_line(buf, sizeof(buf), reg, base, size, type, usage_counts[reg]);
		// An empty register formats to 0 bytes and so gives an empty string.
		return std::string(buf, n);
	}
};

TEST_F(mtrr, boot_reads_the_firmware_setup)
{
	ASSERT_EQ(active_mtrr_driver, &generic_mtrr_driver);
	EXPECT_EQ(variable_range_count, 8u);
	// 40 address bits less the 12 within a page leave 28, so bits 28 to 31 of a page number must
	// be clear.
	EXPECT_EQ(address_high_mask, 0xf0000000u);
	EXPECT_EQ(address_high_bits, 0x0ff00000u);
	EXPECT_TRUE(mtrr_saved_state.valid && mtrr_saved_state.have_fixed);
	EXPECT_EQ(mtrr_saved_state.def_type, MTRR_TYPE_WRBACK);
	EXPECT_EQ(mtrr_saved_state.enabled, 3);
	// The firmware's own range starts out with one user.
	EXPECT_EQ(line(0), "reg00: base=0x80000000 (2048MB), size=2048MB: uncachable, count=1\n");
	EXPECT_EQ(line(1), "");
	// The cache window put the default type back.
	EXPECT_EQ(msrs[MSR_MTRRdefType], 0xc06u);
}

TEST_F(mtrr, type_of_a_range)
{
	struct {
		const char *name;
		// The end is exclusive: the straddling case has one page on each side of 0x80000000.
		u64 start, end;
		u8 type;
	} cases[] = {
		{"a fixed 64K slot", 0x10000, 0x11000, MTRR_TYPE_WRBACK},
		{"the fixed VGA slots", 0xa0000, 0xa1000, MTRR_TYPE_UNCACHABLE},
		{"RAM under the hole: the default type", 0x100000, 0x200000, MTRR_TYPE_WRBACK},
		{"inside the hole", 0x90000000, 0x90001000, MTRR_TYPE_UNCACHABLE},
		{"across the hole's start", 0x7ffff000, 0x80001000, MTRR_TYPE_STRADDLE},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		EXPECT_EQ(mtrr_lookup_type(k.start, k.end), k.type);
	}
	// Write-through over write-back gives write-through.
	ASSERT_EQ(mtrr_add_range(0x10000, 0x10000, MTRR_TYPE_WRBACK, true), 1);
	// These are page numbers: 1 MiB from 0x10000000 is overlaid, so the lookup at 0x10200000 below
	// sees plain write-back.
	ASSERT_EQ(mtrr_add_range(0x10000, 0x100, MTRR_TYPE_WRTHROUGH, true), 2);
	EXPECT_EQ(mtrr_lookup_type(0x10000000, 0x10001000), MTRR_TYPE_WRTHROUGH);
	EXPECT_EQ(mtrr_lookup_type(0x10200000, 0x10201000), MTRR_TYPE_WRBACK);

	mtrr_saved_state.valid = 0;
	EXPECT_EQ(mtrr_lookup_type(0x100000, 0x200000), MTRR_TYPE_INVALID);
}

TEST_F(mtrr, add_shares_and_remove_counts_down)
{
	// 1 MiB write-combining at 0xd0000000: register 1 on every CPU.
	ASSERT_EQ(mtrr_add(0xd0000000, 0x100000, MTRR_TYPE_WRCOMB, true), 1);
	EXPECT_EQ(msrs[0x202], 0xd0000001u);
	// For 1 MiB, ~(0x100000 - 1) within 40 bits is 0xfffff00000, plus the valid bit 0x800.
	EXPECT_EQ(msrs[0x203], 0xfffff00800u);
	EXPECT_EQ(line(1), "reg01: base=0xd0000000 (3328MB), size=   1MB: write-combining, count=1\n");
	// The same range again shares the register.
	EXPECT_EQ(mtrr_add_range(0xd0000, 0x100, MTRR_TYPE_WRCOMB, true), 1);
	EXPECT_EQ(usage_counts[1], 2u);
	// A smaller range inside with another type that does not mix.
	EXPECT_EQ(mtrr_add_range(0xd0000, 0x10, MTRR_TYPE_WRBACK, true), -EINVAL);
	// The messages append three zeros to page numbers, so 0x10 pages appear as 10000.
	EXPECT_NE(host_log.find("mtrr: type mismatch for d0000000,10000 old: write-combining new: write-back"),
		  std::string::npos);
	// Removing twice clears it only the second time.
	EXPECT_EQ(mtrr_remove_range(1, 0, 0), 1);
	EXPECT_EQ(msrs[0x203] & 0x800, 0x800u);
	EXPECT_EQ(mtrr_remove_range(-1, 0xd0000, 0x100), 1);
	EXPECT_EQ(msrs[0x203], 0u);
	EXPECT_EQ(line(1), "");

	host_log.clear();
	// Given a register number, the zero base and size are not compared; the call fails because the
	// register is empty.
	EXPECT_EQ(mtrr_remove_range(1, 0, 0), -EINVAL);
	EXPECT_NE(host_log.find("mtrr: MTRR 1 not used"), std::string::npos);
	EXPECT_EQ(mtrr_remove_range(9, 0, 0), -EINVAL);
	EXPECT_NE(host_log.find("mtrr: register: 9 too big"), std::string::npos);
	EXPECT_EQ(mtrr_remove_range(-1, 0xe0000, 0x100), -EINVAL);
	EXPECT_NE(host_log.find("mtrr: no MTRR for e0000000,100000 found"), std::string::npos);
}

TEST_F(mtrr, enclosing_range_of_the_same_type_replaces)
{
	ASSERT_EQ(mtrr_add_range(0xd0000, 0x100, MTRR_TYPE_WRBACK, true), 1);
	// Twice as large, same type: it takes register 1 with the count + 1.
	EXPECT_EQ(mtrr_add_range(0xd0000, 0x200, MTRR_TYPE_WRBACK, true), 1);
	EXPECT_EQ(usage_counts[1], 2u);
	EXPECT_EQ(line(1), "reg01: base=0xd0000000 (3328MB), size=   2MB: write-back, count=2\n");
	// Enclosing two of the same type: a free register, the two stay.
	ASSERT_EQ(mtrr_add_range(0xd0400, 0x100, MTRR_TYPE_WRBACK, true), 2);
	// Pages 0xd0000 to 0xd07ff enclose both earlier ranges, which makes replace -2, so a free
	// register is taken with a count of its own.
	EXPECT_EQ(mtrr_add_range(0xd0000, 0x800, MTRR_TYPE_WRBACK, true), 3);
	EXPECT_NE(line(1), "");
	EXPECT_NE(line(2), "");
}

TEST_F(mtrr, refused_additions_change_nothing)
{
	struct {
		const char *name;
		unsigned long base, size;
		unsigned int type;
		int err;
		const char *log;
	} cases[] = {
		{"size not a power of two", 0xd0000, 0x101, MTRR_TYPE_WRCOMB, -EINVAL,
		 "mtrr: base(0xd0000000) is not aligned on a size(0x101000) boundary"},
		{"base not aligned to the size", 0xd0100, 0x200, MTRR_TYPE_WRCOMB, -EINVAL, "is not aligned on a size"},
		{"type 7", 0xd0000, 0x100, 7, -EINVAL, "mtrr: type: 7 invalid"},
		{"beyond 40 address bits", 0x10000000, 0x100, MTRR_TYPE_WRBACK, -EINVAL,
		 "mtrr: base or size exceeds the MTRR width"},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		host_log.clear();
		// Comparing the whole map shows that a refused call wrote nothing, not even a register
		// that was missing before.
		auto before = msrs;
		EXPECT_EQ(mtrr_add_range(k.base, k.size, k.type, true), k.err);
		EXPECT_NE(host_log.find(k.log), std::string::npos) << host_log;
		EXPECT_EQ(msrs, before);
	}
	host_log.clear();
	EXPECT_EQ(mtrr_add(0xd0000800, 0x100000, MTRR_TYPE_WRCOMB, true), -EINVAL);
	EXPECT_NE(host_log.find("mtrr: size and base must be multiples of 4 kiB"), std::string::npos);
	// Write-combining needs the capability's bit 10.
	msrs[MSR_MTRRcap] = 0x108;
	EXPECT_EQ(mtrr_add_range(0xd0000, 0x100, MTRR_TYPE_WRCOMB, true), -ENOSYS);
	// Every register in use.
	msrs[MSR_MTRRcap] = 0x508;
	// Register 0 holds the firmware's hole, so seven ranges fill the rest. They touch but do not
	// overlap, so none of them shares a register.
	for (unsigned int i = 1; i < 8; i++)
		ASSERT_EQ(mtrr_add_range(0xd0000 + 0x100 * i, 0x100, MTRR_TYPE_WRCOMB, true), (int)i);
	EXPECT_EQ(mtrr_add_range(0xe0000, 0x100, MTRR_TYPE_WRCOMB, true), -ENOSPC);
}

TEST_F(mtrr, trim_takes_uncovered_ram_out)
{
	struct {
		const char *name;
		std::vector<std::tuple<u64, u64, u8>> ranges; // bytes
		// The page number where RAM ends: 0x80000 is 2 GiB. In the second case, 512 MiB between
		// the ranges and 256 MiB after them make the 768MB in the log.
		unsigned long end_pfn;
		std::vector<retyped> trimmed;
		const char *log;
	} cases[] = {
		{"write-back covers all RAM", {{0, 0x80000000, MTRR_TYPE_WRBACK}}, 0x80000, {}, nullptr},
		{"a hole between two write-back ranges and the end",
		 {{0, 0x40000000, MTRR_TYPE_WRBACK}, {0x60000000, 0x20000000, MTRR_TYPE_WRBACK}},
		 0x90000,
		 {{0x40000000, 0x20000000}, {0x80000000, 0x10000000}},
		 "WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing 768MB of RAM."},
		{"an uncached range cut out of a write-back one",
		 {{0, 0x80000000, MTRR_TYPE_WRBACK}, {0x30000000, 0x10000000, MTRR_TYPE_UNCACHABLE}},
		 0x80000,
		 {{0x30000000, 0x10000000}},
		 "losing 256MB of RAM"},
		{"no write-back range: left alone", {{0x80000000, 0x80000000, MTRR_TYPE_UNCACHABLE}}, 0x80000, {},
		 "CPU MTRRs all blank - virtualized system."},
		{"a write-through range: left alone",
		 {{0, 0x40000000, MTRR_TYPE_WRBACK}, {0x40000000, 0x40000000, MTRR_TYPE_WRTHROUGH}}, 0x80000, {},
		 nullptr},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		// 0xc00 makes uncached the default type, so RAM is write-back only where a range says so.
		boot(0xc00, false);
		unsigned int i = 0;
		// Written after the boot read, so the trim has to read the registers itself.
		for (auto &[base, size, type] : k.ranges)
			firmware_range(i++, base, size, type);
		host_log.clear();
		EXPECT_EQ(mtrr_trim_memory(k.end_pfn), k.trimmed.empty() ? 0 : 1);
		// Must stop on a mismatch, as the loop below indexes both vectors.
		ASSERT_EQ(retypes.size(), k.trimmed.size());
		for (size_t j = 0; j < retypes.size(); j++) {
			EXPECT_EQ(retypes[j].start, k.trimmed[j].start);
			EXPECT_EQ(retypes[j].size, k.trimmed[j].size);
		}
		EXPECT_EQ(resanitized, k.trimmed.empty() ? 0 : 1);
		if (k.log) {
			EXPECT_NE(host_log.find(k.log), std::string::npos) << host_log;
		}
	}
	// A default type other than uncached never trims.
	boot(0xc06, false);
	firmware_range(0, 0, 0x40000000, MTRR_TYPE_WRBACK);
	// RAM from 1 GiB to 2 GiB lies in no range here, but default type 6 makes it write-back.
	EXPECT_EQ(mtrr_trim_memory(0x80000), 0);
	EXPECT_TRUE(retypes.empty());
}
