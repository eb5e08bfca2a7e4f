// Identification from CPUID leaves recorded on emulated processors, and
// the cpuinfo text built from the records.
#include <quarn/string.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "../cpu.h"
#include "../cacheinfo.h"
#include <asm/topology.h>
#include <quarn/percpu.h>
#include <asm/msr-index.h>
#include <asm/tss.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include "host_shims.h"

// Runs the identification code on emulated processors instead of the one executing the tests. A
// machine holds recorded CPUID leaves and a set of registers, the global cur selects it, and the
// recorded probe answers from it. Most tests take a recording, alter a few leaves through the
// helpers, boot it and compare boot_cpu_data, the log and the cpuinfo text with expected values.
// Results live in globals, so they are reset between cases, and registers and memory limits must
// be in place before the boot call.
static std::vector<unsigned long> split_4k;
extern "C" {
unsigned long loops_per_jiffy = 4096;
u64 __supported_pte_mask = ~0ull;
// Ends of the direct mapping as page-frame numbers, below 4 GB and overall; the TSEG test sets
// both for each of its cases.
unsigned long low_mapped_end_pfn, mapped_end_pfn;
// Changes no mapping; it notes the address, so that a test can tell whether a split was requested
// and where.
int set_memory_4k(unsigned long addr, int numpages)
{
	split_4k.push_back(addr);
	return 0;
}
}
extern "C" void choose_idle_routine(const struct cpu_info *) {}
extern "C" void mtrr_cpu_init(void) {}
extern "C" void machine_check_cpu_setup(struct cpu_info *) {}
extern "C" void fam10h_check_enable_mmcfg(void) {}
// The scheduler's topology code owns it; these tests link only the CPU's.
DEFINE_PER_CPU(u16, cpu_llc_id) = BAD_LLC_ID;

// Fields follow the order eax, ebx, ecx, edx, so a vendor string, which runs ebx, edx, ecx,
// appears in the recordings with its last two parts swapped.
struct leaf {
	u32 leaf, eax, ebx, ecx, edx;
	u32 sub = 0; // leaf 4 only
};

// A register exists exactly when msrs has a key for it. written keeps only the writes that
// succeeded, so a test can tell a written value from one it put there itself.
struct machine {
	std::vector<leaf> leaves;
	std::map<u32, u64> msrs; // registers that exist
	std::map<u32, u64> written;
	bool nopl = true;
};

// Must point to a live machine before any probe runs; the probe functions follow it without a
// check.
static machine *cur;

// Looks up the highest standard and extended leaves first, then tries an exact match, and last
// falls back to the highest leaf of the same range. Gaps below the maximum fall back too: qemu64
// has no row for leaf 2, so a query for it returns the row of leaf 0xd.
static struct cpuid_regs rec_cpuid(u32 l, u32 sub)
{
	u32 max_std = 0, max_ext = 0;
	for (const leaf &x : cur->leaves) {
		if (x.leaf == 0)
			max_std = x.eax;
		if (x.leaf == 0x80000000)
			max_ext = x.eax;
	}
	// Leaf 4 lists one cache per sub-leaf, ending in type 0.
	if (l == 4 && max_std >= 4) {
		// Leaf 4 is matched by sub-leaf and never falls back. A recording without such rows yields
		// type 0, which reads as "no more caches" and ends an enumeration.
		for (const leaf &x : cur->leaves)
			if (x.leaf == 4 && x.sub == sub)
				return {x.eax, x.ebx, x.ecx, x.edx};
		return {0, 0, 0, 0};
	}
	for (const leaf &x : cur->leaves)
		if (x.leaf == l)
			return {x.eax, x.ebx, x.ecx, x.edx};
	// Like the processor: a leaf past the highest gives the highest one's.
	u32 top = l >= 0x80000000 ? max_ext : max_std;
	// Comparing bit 31 matters for a recording without extended leaves: top is then 0, and an
	// extended query would otherwise get the row of leaf 0.
	for (const leaf &x : cur->leaves)
		if (x.leaf == top && (l & 0x80000000) == (top & 0x80000000))
			return {x.eax, x.ebx, x.ecx, x.edx};
	return {0, 0, 0, 0};
}
// An absent register reports -EIO and a value of 0, the same result the real probe gives after a
// fault.
static int rec_rdmsr(u32 msr, u64 *v)
{
	auto it = cur->msrs.find(msr);
	if (it == cur->msrs.end()) {
		*v = 0;
		return -EIO;
	}
	*v = it->second;
	return 0;
}
static int rec_wrmsr(u32 msr, u64 v)
{
	if (!cur->msrs.count(msr))
		return -EIO;
	// Updating msrs as well makes a later read return the new value, as on a processor.
	cur->msrs[msr] = v;
	cur->written[msr] = v;
	return 0;
}
static bool rec_nopl(void) { return cur->nopl; }

static const cpu_probe_ops recorded_probe = {rec_cpuid, rec_rdmsr, rec_wrmsr, rec_nopl};
extern "C" {
// Takes the name under which the identification code finds its probes, so every CPUID and register
// access in these tests reaches cur.
const struct cpu_probe_ops *cpu_probe = &recorded_probe;
}

// Recorded under QEMU -cpu qemu64 (its vendor is AMD).
static const std::vector<leaf> qemu64_leaves = {
	{0x00000000, 0x0000000d, 0x68747541, 0x444d4163, 0x69746e65},
	{0x00000001, 0x00060fb1, 0x00000800, 0x80002001, 0x078bfbfd},
	{0x00000005, 0x00000000, 0x00000000, 0x00000003, 0x00000000},
	{0x00000006, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x0000000b, 0x00000000, 0x00000001, 0x00000100, 0x00000000},
	{0x0000000d, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x80000000, 0x8000000a, 0x68747541, 0x444d4163, 0x69746e65},
	{0x80000001, 0x00060fb1, 0x00000000, 0x00000005, 0x2193fbfd},
	{0x80000002, 0x554d4551, 0x72695620, 0x6c617574, 0x55504320},
	{0x80000003, 0x72657620, 0x6e6f6973, 0x352e3220, 0x0000002b},
	{0x80000004, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x80000005, 0x01ff01ff, 0x01ff01ff, 0x40020140, 0x40020140},
	{0x80000006, 0x00000000, 0x42004200, 0x02008140, 0x00808140},
	{0x80000007, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x80000008, 0x00003028, 0x00000000, 0x00000000, 0x00000000},
	{0x8000000a, 0x00000001, 0x00000010, 0x00000000, 0x00000000},
};

// Recorded under QEMU -cpu Nehalem.
static const std::vector<leaf> nehalem_leaves = {
	{0x00000000, 0x0000000b, 0x756e6547, 0x6c65746e, 0x49656e69},
	{0x00000001, 0x000106a3, 0x00000800, 0x80982201, 0x078bfbfd},
	{0x00000002, 0x00000001, 0x00000000, 0x0000004d, 0x002c307d},
	{0x00000004, 0x00000121, 0x01c0003f, 0x0000003f, 0x00000001},
	// The other sub-leaves carry the geometry QEMU gives this model:
	// L1 I 32K 8-way, L2 4096K and L3 16384K 16-way, 64-byte lines.
	{0x00000004, 0x00000122, 0x01c0003f, 0x0000003f, 0x00000001, 1},
	{0x00000004, 0x00000143, 0x03c0003f, 0x00000fff, 0x00000001, 2},
	{0x00000004, 0x00000163, 0x03c0003f, 0x00003fff, 0x00000006, 3},
	{0x00000005, 0x00000000, 0x00000000, 0x00000003, 0x00000000},
	{0x00000006, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x0000000a, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x0000000b, 0x00000000, 0x00000001, 0x00000100, 0x00000000},
	{0x80000000, 0x80000008, 0x756e6547, 0x6c65746e, 0x49656e69},
	{0x80000001, 0x000106a3, 0x00000000, 0x00000001, 0x20100800},
	{0x80000002, 0x65746e49, 0x6f43206c, 0x69206572, 0x78392037},
	{0x80000003, 0x4e282078, 0x6c616865, 0x43206d65, 0x7373616c},
	{0x80000004, 0x726f4320, 0x37692065, 0x00000029, 0x00000000},
	{0x80000005, 0x01ff01ff, 0x01ff01ff, 0x40020140, 0x40020140},
	{0x80000006, 0x00000000, 0x42004200, 0x02008140, 0x00808140},
	{0x80000007, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x80000008, 0x00003028, 0x00000000, 0x00000000, 0x00000000},
};

// Parameters come in the order in which the vendor string is laid out: ebx, edx, ecx. Leaves 0 and
// 0x80000000 both carry the string and are changed together. The vector is passed by value, so the
// recording stays as it is.
static std::vector<leaf> with_vendor(std::vector<leaf> v, u32 ebx, u32 edx, u32 ecx)
{
	for (leaf &x : v)
		if (x.leaf == 0 || x.leaf == 0x80000000) {
			x.ebx = ebx;
			x.edx = edx;
			x.ecx = ecx;
		}
	return v;
}
// Replaces the family, model and stepping word of leaf 1 only; leaf 0x80000001 keeps the recorded
// signature.
static std::vector<leaf> with_signature(std::vector<leaf> v, u32 eax1)
{
	for (leaf &x : v)
		if (x.leaf == 1)
			x.eax = eax1;
	return v;
}

// The sibling count is fixed at 1, so a "siblings" line shows 1 whatever smp_num_siblings holds.
static std::string text_of(const cpu_info &c, unsigned khz = 0)
{
	char buf[4096];
	int n = cpuinfo_format(buf, sizeof(buf), &c, khz, 1);
	EXPECT_LT(n, (int)sizeof(buf));
	return std::string(buf, n);
}

// Googletest calls SetUp once per test, and tests with several cases call it again for each. It
// resets the globals but not m, so a case that needs other registers must assign m.msrs itself.
class cpu_ident : public ::testing::Test {
protected:
	machine m;
	void SetUp() override
	{
		cur = &m;
		boot_cpu_data = {};
		// Holds the effect of the disabling options; left over, it would hide capabilities in
		// later tests. Options must therefore be given after SetUp and before boot.
		memset(cleared_cpu_caps, 0, sizeof(cleared_cpu_caps));
		smp_num_siblings = 1;
		host_log.clear();
		num_cache_leaves = 0;
		per_cpu(cpu_llc_id, 0) = BAD_LLC_ID;
	}
	void boot(const std::vector<leaf> &leaves)
	{
		m.leaves = leaves;
		// The early step comes first, as at system start; the full identification works on the
		// boot_cpu_data it has begun to fill.
		early_cpu_init();
		identify_boot_cpu();
	}
};

// Expected results of one boot. A cache_size of -1 means unknown, flags are compared as whole
// words, and log_lines may appear anywhere in the log.
struct ident_case {
	const char *name;
	std::vector<leaf> leaves;
	std::map<u32, u64> msrs;
	int vendor;
	int family, model, stepping;
	const char *model_name;
	int cache_size, cache_alignment;
	std::vector<const char *> flags_present, flags_absent, log_lines;
};

TEST_F(cpu_ident, recorded_models_decode)
{
	// The signature in leaf 1 decides family, model and stepping. 0x00060fb1 has family 0xf, model
	// 0xb with extended model 6, which is 0x6b or 107, and stepping 1. 0x000106a3 has family 6,
	// model 0xa with extended model 1, which is 0x1a or 26, and stepping 3.
	const ident_case cases[] = {
		{"qemu64: AMD family 15 with extended model 6", qemu64_leaves, {}, X86_VENDOR_AMD, 15, 107, 1,
		 "QEMU Virtual CPU version 2.5+", 512, 64,
		 {"fpu", "sse2", "syscall", "nx", "lm", "rep_good", "nopl", "pni", "cx16", "lahf_lm", "svm"},
		 {"constant_tsc", "pbe", "ida"},
		 {"CPU: L1 I Cache: 64K (64 bytes/line), D cache 64K (64 bytes/line)\n",
		  "CPU: L2 Cache: 512K (64 bytes/line)\n"}},
		{"qemu64 with the Intel vendor: family 15 model 107 has a constant TSC",
		 with_vendor(qemu64_leaves, 0x756e6547, 0x49656e69, 0x6c65746e), {}, X86_VENDOR_INTEL, 15, 107, 1,
		 "QEMU Virtual CPU version 2.5+", 0, 128, {"constant_tsc", "nopl", "svm"}, {"rep_good"}, {}},
		{"Nehalem: family 6 model 26, CPUID limit lifted", nehalem_leaves,
		 {{MSR_IA32_MISC_ENABLE, 1ull << 22}}, X86_VENDOR_INTEL, 6, 26, 3,
		 "Intel Core i7 9xx (Nehalem Class Core i7)", 16384, 64,
		 {"constant_tsc", "rep_good", "ssse3", "sse4_1", "sse4_2", "popcnt"}, {"svm", "bts"},
		 {"<6>CPU: L1 I cache: 32K, L1 D cache: 32K\n<6>CPU: L2 cache: 4096K\n<6>CPU: L3 cache: 16384K\n"}},
		{"family 0xf with extended family 1 is 0x10", with_signature(qemu64_leaves, 0x00100f21), {},
		 X86_VENDOR_AMD, 0x10, 2, 1, "QEMU Virtual CPU version 2.5+", 512, 64, {"rep_good"}, {}, {}},
		{"family 6 model 0xd with extended model 1 is model 0x1d", with_signature(nehalem_leaves, 0x000106d5),
		 {}, X86_VENDOR_INTEL, 6, 0x1d, 5, "Intel Core i7 9xx (Nehalem Class Core i7)", 16384, 64,
		 {"constant_tsc"}, {}, {}},
		{"unknown vendor: generic identification and one warning",
		 with_vendor(qemu64_leaves, 0x41414141, 0x41414141, 0x41414141), {}, X86_VENDOR_UNKNOWN, 15, 107, 1,
		 "QEMU Virtual CPU version 2.5+", -1, 64, {"fpu", "nopl"}, {"rep_good"},
		 {"<3>CPU: Vendor unknown, using generic init.\n<3>CPU: Your system may be unstable.\n"}},
	};
	for (const ident_case &k : cases) {
		SCOPED_TRACE(k.name);
		// The automatic call covers only the first case; without this one the log and capabilities
		// of the previous case would leak into the next.
		SetUp();
		m.msrs = k.msrs;
		boot(k.leaves);
		const cpu_info &c = boot_cpu_data;
		EXPECT_EQ(c.x86_vendor, k.vendor);
		EXPECT_EQ(c.x86, k.family);
		EXPECT_EQ(c.x86_model, k.model);
		EXPECT_EQ(c.x86_mask, k.stepping);
		EXPECT_STREQ(c.x86_model_id, k.model_name);
		EXPECT_EQ(c.x86_cache_size, k.cache_size);
		EXPECT_EQ(c.x86_cache_alignment, k.cache_alignment);
		// Both recordings have 0x3028 in eax of leaf 0x80000008: 0x28 is 40 physical bits and 0x30
		// is 48 virtual bits.
		EXPECT_EQ(c.x86_phys_bits, 40);
		EXPECT_EQ(c.x86_virt_bits, 48);
		std::string text = text_of(c);
		// Cuts out the flags line and adds a space at its end, so that every name, also the last,
		// has a space on both sides and "sse" does not match inside "sse2".
		std::string flags = text.substr(text.find("flags\t\t:"));
		flags = flags.substr(0, flags.find('\n')) + " ";
		for (const char *f : k.flags_present)
			EXPECT_NE(flags.find(std::string(" ") + f + " "), std::string::npos) << f << " in" << flags;
		for (const char *f : k.flags_absent)
			EXPECT_EQ(flags.find(std::string(" ") + f + " "), std::string::npos) << f << " in" << flags;
		for (const char *l : k.log_lines)
			EXPECT_NE(host_log.find(l), std::string::npos) << l << " in " << host_log;
	}
}

TEST_F(cpu_ident, supported_vendors_listed_and_limit_msr_cleared)
{
	// Bit 22 is the CPUID limit. Bit 0 is set beside it to show that the update keeps the other
	// bits: the register must end as 1.
	m.msrs = {{MSR_IA32_MISC_ENABLE, (1ull << 22) | 1}};
	boot(nehalem_leaves);
	EXPECT_NE(host_log.find("KERNEL supported cpus:\n  Intel GenuineIntel\n  AMD AuthenticAMD\n"
				"  Centaur CentaurHauls\n"),
		  std::string::npos)
		<< host_log;
	EXPECT_EQ(m.msrs[MSR_IA32_MISC_ENABLE], 1u);
	EXPECT_EQ(boot_cpu_data.cpuid_level, 0xb);
}

TEST_F(cpu_ident, faulting_msrs_and_nopl_are_survived)
{
	m.nopl = false;
	boot(nehalem_leaves); // MSR 0x1a0 absent: the read fails, nothing written
	EXPECT_TRUE(m.written.empty());
	// A failing long NOP must take the capability away, and identification must still run to its
	// end.
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_NOPL));
	EXPECT_EQ(boot_cpu_data.cpuid_level, 0xb);
}

TEST_F(cpu_ident, clearcpuid_removes_the_name_from_every_cpu)
{
	// 25 is the bit number of "sse". The option comes before boot because the mask has to be there
	// when the capabilities are collected.
	char arg[] = "25";
	EXPECT_EQ(setup_disablecpuid(arg), 1);
	boot(qemu64_leaves);
	// Starts from an empty record, so its capabilities come from its own identification and not
	// from the boot processor's.
	cpu_info second = {};
	identify_secondary_cpu(&second);
	for (const cpu_info *c : {(const cpu_info *)&boot_cpu_data, (const cpu_info *)&second}) {
		std::string t = text_of(*c);
		// The spaces matter: "sse2" stays enabled and contains "sse".
		EXPECT_EQ(t.find(" sse "), std::string::npos) << t;
		EXPECT_NE(t.find(" sse2 "), std::string::npos) << t;
	}
}

TEST_F(cpu_ident, clearcpuid_refuses_bits_outside_the_words)
{
	// 256 is 8 * 32, one past the last bit of the eight capability words; the others are a
	// negative number and no number at all.
	for (const char *a : {"256", "-1", "x"}) {
		char arg[8];
		strlcpy(arg, a, sizeof(arg));
		EXPECT_EQ(setup_disablecpuid(arg), 0) << a;
		// A refused argument must leave the whole mask untouched, not merely return 0.
		for (u32 w : cleared_cpu_caps)
			EXPECT_EQ(w, 0u) << a;
	}
	char arg[] = "";
	EXPECT_EQ(setup_noclflush(arg), 1);
	EXPECT_TRUE(cap_test(cleared_cpu_caps, X86_FEATURE_CLFLSH));
}

TEST_F(cpu_ident, topology_lines_only_with_several_threads)
{
	boot(qemu64_leaves);
	// One core with one thread makes the product 1, which leaves the topology lines out.
	EXPECT_EQ(text_of(boot_cpu_data).find("physical id"), std::string::npos);

	// Hyper-threading with two siblings per package of one core.
	auto leaves = qemu64_leaves;
	for (leaf &x : leaves)
		if (x.leaf == 1) {
			// Bit 28 announces several logical processors. Bits 16 to 23 of ebx, zero in the
			// recording, receive the count 2, and bits 24 to 31 the APIC id 3.
			x.edx |= 1u << 28;
			x.ebx = (x.ebx & 0x00ffffff) | (3u << 24) | (2u << 16);
		}
	for (leaf &x : leaves)
		if (x.leaf == 0x80000001)
			x.ecx &= ~2u; // no cmp_legacy
	SetUp();
	boot(leaves);
	EXPECT_EQ(smp_num_siblings, 2);
	// Two siblings take one bit of the APIC id, so id 3 gives package 3 >> 1 = 1.
	EXPECT_EQ(boot_cpu_data.phys_proc_id, 1);
	std::string t = text_of(boot_cpu_data);
	// "siblings" is 1 here because text_of passes 1, although smp_num_siblings is 2.
	EXPECT_NE(t.find("physical id\t: 1\nsiblings\t: 1\ncore id\t\t: 0\n"), std::string::npos) << t;
	EXPECT_NE(host_log.find("<6>CPU: Physical Processor ID: 1\n<6>CPU: Processor Core ID: 0\n"),
		  std::string::npos)
		<< host_log;
}

TEST_F(cpu_ident, cpuinfo_numbers_and_power_names)
{
	boot(qemu64_leaves);
	// A copy, so that the invented numbers stay out of boot_cpu_data.
	cpu_info c = boot_cpu_data;
	// 4000000 / 500 is 8000, and 4000000 / 5 modulo 100 is 0, hence "8000.00".
	c.loops_per_jiffy = 4000000;
	// Covers the three ways a power bit prints: bit 0 has a name, bit 8 has an empty one and
	// prints nothing, and bit 9 has none and prints its number.
	c.x86_power = (1u << 0) | (1u << 8) | (1u << 9);
	std::string t = text_of(c, 2500123);
	EXPECT_NE(t.find("\nbogomips\t: 8000.00\n"), std::string::npos) << t;
	EXPECT_NE(t.find("cpu MHz\t\t: 2500.123\n"), std::string::npos) << t;
	EXPECT_NE(t.find("power management: ts [9]\n\n"), std::string::npos) << t;
	// rfind with position 0 can match only at the start, so this checks that the record begins
	// with these lines.
	EXPECT_EQ(t.rfind("processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 15\nmodel\t\t: 107\n", 0), 0u) << t;
	// The 1024 is the sum of the two counts of 512 (0x200) packed in ebx of leaf 0x80000006,
	// 0x42004200.
	EXPECT_NE(t.find("TLB size\t: 1024 4K pages\n"), std::string::npos) << t;

	char small[32];
	int n = cpuinfo_format(small, sizeof(small), &c, 0, 1);
	// Of 32 bytes one goes to the terminating zero, and the result is the stored length, not the
	// length of the full text.
	EXPECT_EQ(n, 31);
	EXPECT_EQ(strlen(small), 31u);
}

TEST_F(cpu_ident, cpuinfo_sequence_walks_online_cpus)
{
	// The online map is shared with the other tests, so it is put back at the end.
	cpumask_t saved = cpu_online_map;
	cpus_clear(cpu_online_map);
	cpu_set(0, cpu_online_map);
	cpu_set(2, cpu_online_map);
	long long pos = 0;
	// Processor 1 is offline, so the walk goes from 0 straight to 2. The sequence file may be null
	// because start and next never use it.
	EXPECT_EQ(cpuinfo_start(nullptr, &pos), &cpu_data(0));
	EXPECT_EQ(cpuinfo_next(nullptr, nullptr, &pos), &cpu_data(2));
	EXPECT_EQ(pos, 2);
	EXPECT_EQ(cpuinfo_next(nullptr, nullptr, &pos), nullptr);
	cpu_online_map = saved;
}

// The 2-MB page holding the SMM area is split where the direct mapping
// covers it: below the end of low memory, or mapped above 4 GB.
TEST_F(cpu_ident, tseg_page_split_only_where_mapped)
{
	// Page-frame number 0x80000 is 2 GB and 0x200000 is 8 GB, and both ends are exclusive: a TSEG
	// at exactly 0x80000000 or 0x200000000 is not split. 0xbfe00000 lies below the overall end but
	// in the hole between low memory and 4 GB, so comparing with mapped_end_pfn alone would not be
	// enough.
	const struct {
		const char *name;
		std::vector<leaf> leaves;
		bool has_msr;
		u64 tseg;
		unsigned long low_end_pfn, end_pfn;
		bool printed, split;
	} cases[] = {
		{"below the end of low memory", qemu64_leaves, true, 0x7fe00000, 0x80000, 0x80000, true, true},
		{"in the last 2 MB of low memory", qemu64_leaves, true, 0x7ff00000, 0x80000, 0x80000, true, true},
		{"past the end of low memory", qemu64_leaves, true, 0x80000000, 0x80000, 0x80000, true, false},
		{"in the hole under 4 GB", qemu64_leaves, true, 0xbfe00000, 0x80000, 0x200000, true, false},
		{"mapped above 4 GB", qemu64_leaves, true, 0x100200000, 0x80000, 0x200000, true, true},
		{"above everything mapped", qemu64_leaves, true, 0x200000000, 0x80000, 0x200000, true, false},
		{"the register faults", qemu64_leaves, false, 0, 0x80000, 0x80000, false, false},
		{"family 0x10", with_signature(qemu64_leaves, 0x00100f21), true, 0x7fe00000, 0x80000, 0x80000, true,
		 true},
		{"family 6: never read", with_signature(qemu64_leaves, 0x00000663), true, 0x7fe00000, 0x80000,
		 0x80000, false, false},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		// SetUp does not reset the list or the two limits, so each case sets them before boot.
		split_4k.clear();
		low_mapped_end_pfn = k.low_end_pfn;
		mapped_end_pfn = k.end_pfn;
		m.msrs = {};
		if (k.has_msr)
			m.msrs[MSR_K8_TSEG_ADDR] = k.tseg;
		boot(k.leaves);
		// The expected address is that of the register value itself, not rounded down to 2 MB, as
		// the case 0x7ff00000 shows.
		if (k.split)
			EXPECT_EQ(split_4k, std::vector<unsigned long>{(unsigned long)__va(k.tseg)});
		else
			EXPECT_TRUE(split_4k.empty());
		// The message depends on the register having been read, not on a split: it is also
		// expected where nothing is mapped.
		EXPECT_EQ(host_log.find("tseg: ") != std::string::npos, k.printed) << host_log;
		// Secondary processors leave the mapping alone.
		split_4k.clear();
		// The register is still readable here, so an empty list shows that the secondary path does
		// not request the split.
		cpu_info second = {};
		identify_secondary_cpu(&second);
		EXPECT_TRUE(split_4k.empty());
	}
}

// "noexec=" and the EFER check: the bit stays in page entries only while
// the option allows it and the processor enables it.
TEST(cpu_nx, noexec_option_and_efer)
{
	// No fixture is used here, so the test selects its own machine; cur is valid only until the
	// test returns.
	machine m;
	cur = &m;
	EXPECT_EQ(noexec_setup(nullptr), -EINVAL);
	// An unknown word keeps the present setting: "bogus" alone leaves the bit on, and after "off"
	// leaves it off. The last two rows drop the bit with no option at all, because EFER lacks it
	// or cannot be read.
	const struct {
		std::vector<const char *> options;
		bool efer_readable;
		u64 efer;
		bool nx;
	} rows[] = {
		{{}, true, EFER_NX, true},	      {{"off"}, true, EFER_NX, false},
		{{"off", "on"}, true, EFER_NX, true}, {{"bogus"}, true, EFER_NX, true},
		{{"off", "bogus"}, true, EFER_NX, false}, {{}, true, 0, false},
		{{}, false, 0, false},
	};
	for (const auto &r : rows) {
		// The option persists between calls, so "on" undoes whatever the previous row chose.
		char on[] = "on";
		ASSERT_EQ(noexec_setup(on), 0);
		// Starting from all ones makes any cleared bit visible.
		__supported_pte_mask = ~0ull;
		std::string trace;
		for (const char *o : r.options) {
			char arg[8];
			strlcpy(arg, o, sizeof(arg));
			EXPECT_EQ(noexec_setup(arg), 0);
			trace += std::string(o) + " ";
		}
		SCOPED_TRACE(trace + (r.efer_readable ? "" : "no EFER"));
		m.msrs = {};
		if (r.efer_readable)
			m.msrs[MSR_EFER] = r.efer;
		check_efer();
		EXPECT_EQ((__supported_pte_mask & _PAGE_NX) != 0, r.nx);
		// Putting the NX bit back must give all ones again, which proves that no other bit was
		// cleared.
		EXPECT_EQ(__supported_pte_mask | _PAGE_NX, ~0ull);
		// Another processor's check never brings the bit back.
		check_efer();
		EXPECT_EQ((__supported_pte_mask & _PAGE_NX) != 0, r.nx);
	}
}

TEST(cpu_order, order_of_counts)
{
	// The smallest order whose power of two reaches the count: 5 needs 3, since 4 < 5 <= 8. Counts
	// 0 and 1 both need no bits.
	const struct { unsigned n; int order; } rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {64, 6}};
	for (auto &r : rows)
		EXPECT_EQ(cpu_id_order(r.n), r.order) << r.n;
}

// A row replaces the one with the same leaf and sub-leaf, and is appended if there is none. A row
// written without a sub-leaf means sub-leaf 0, so changing one cache of leaf 4 needs its number.
static std::vector<leaf> replaced(std::vector<leaf> v, const std::vector<leaf> &by)
{
	for (const leaf &n : by) {
		bool found = false;
		for (leaf &x : v)
			if (x.leaf == n.leaf && x.sub == n.sub) {
				x = n;
				found = true;
			}
		if (!found)
			v.push_back(n);
	}
	return v;
}

// The geometry must agree with the size: ways * line * partitions * sets, so 2 * 64 * 1 * 512 is
// 64 KB.
struct leaf_want {
	const char *type;
	unsigned int level, size_kb, ways, line, partitions;
	unsigned long sets;
	unsigned int threads;
};

// Names the type codes of leaf 4, where 0 means that there is no cache at this index.
static const char *type_name(const cache_leaf &l)
{
	static const char *const names[] = {"none", "Data", "Instruction", "Unified"};
	unsigned int t = cache_leaf_type(&l);
	return t < 4 ? names[t] : "Unknown";
}

// AMD's leaves rebuilt in leaf 4's form: the two L1s, L2 and L3 of QEMU's
// default model, the L3 shared by all of a package's cores.
TEST_F(cpu_ident, amd_caches_in_leaf4_form)
{
	struct {
		const char *name;
		int cores;
		std::vector<leaf_want> want;
	} cases[] = {
		{"one core",
		 1,
		 {{"Data", 1, 64, 2, 64, 1, 512, 1},
		  {"Instruction", 1, 64, 2, 64, 1, 512, 1},
		  {"Unified", 2, 512, 16, 64, 1, 512, 1},
		  {"Unified", 3, 16384, 16, 64, 1, 16384, 1}}},
		{"two cores share the L3",
		 2,
		 {{"Data", 1, 64, 2, 64, 1, 512, 1},
		  {"Instruction", 1, 64, 2, 64, 1, 512, 1},
		  {"Unified", 2, 512, 16, 64, 1, 512, 1},
		  {"Unified", 3, 16384, 16, 64, 1, 16384, 2}}},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		// The low byte of ecx in leaf 0x80000008 holds the number of cores minus one. Only the
		// thread count of the L3 changes with it; the L1 and L2 caches stay private to a core.
		boot(replaced(qemu64_leaves, {{0x80000008, 0x00003028, 0, (u32)(k.cores - 1), 0}}));
		EXPECT_EQ(boot_cpu_data.x86_max_cores, k.cores);
		EXPECT_EQ(num_cache_leaves, 4);
		for (size_t i = 0; i < k.want.size(); i++) {
			SCOPED_TRACE(i);
			cache_leaf l = {};
			ASSERT_EQ(cache_leaf_decode(&boot_cpu_data, (int)i, &l), 0);
			const leaf_want &w = k.want[i];
			EXPECT_STREQ(type_name(l), w.type);
			EXPECT_EQ(cache_leaf_level(&l), w.level);
			EXPECT_EQ(l.size / 1024, w.size_kb);
			EXPECT_EQ(cache_leaf_ways(&l), w.ways);
			EXPECT_EQ(cache_leaf_line(&l), w.line);
			EXPECT_EQ(cache_leaf_partitions(&l), w.partitions);
			EXPECT_EQ(cache_leaf_sets(&l), w.sets);
			EXPECT_EQ(cache_leaf_threads(&l), w.threads);
		}
		cache_leaf l = {};
		// Four caches take indexes 0 to 3, so index 4 is the first that must be refused.
		EXPECT_EQ(cache_leaf_decode(&boot_cpu_data, 4, &l), -EIO);
	}

	// Without an L3 there are three leaves and the fourth has type 0; a
	// reserved associativity code describes no cache at all.
	SetUp();
	// An edx of 0 removes the L3, and bits 12 to 15 of ecx change from 8, which is 16-way, to the
	// reserved code 3. The L2 still counts as a leaf, yet decoding it fails.
	boot(replaced(qemu64_leaves, {{0x80000006, 0, 0x42004200, 0x02003140, 0}}));
	EXPECT_EQ(num_cache_leaves, 3);
	cache_leaf l = {};
	EXPECT_EQ(cache_leaf_decode(&boot_cpu_data, 2, &l), -EIO);
	EXPECT_EQ(cache_leaf_decode(&boot_cpu_data, 3, &l), -EIO);
}

TEST_F(cpu_ident, intel_cache_description)
{
	// In the shared L3 row, 0x4163 encodes two threads per cache, so one APIC id bit is dropped
	// and 3 >> 1 is cache 1. A highest leaf of 2 rules leaf 4 out, which leaves the last-level id
	// at BAD_LLC_ID. The two rows built that way differ only in bit 31 of ebx, and ignoring that
	// register lowers the size from 2560 to 2048 KB.
	struct {
		const char *name;
		std::vector<leaf> leaves;
		int cache_size;
		u16 llc_id;
		const char *log;
	} cases[] = {
		{"Nehalem: four leaves, the L3 is the last level", nehalem_leaves, 16384, 0,
		 "<6>CPU: L1 I cache: 32K, L1 D cache: 32K\n<6>CPU: L2 cache: 4096K\n<6>CPU: L3 cache: 16384K\n"},
		{"an L2 of 8 ways x 64-byte lines x 1 partition x 4096 sets is 2048K, and the last level",
		 replaced(nehalem_leaves, {{4, 0x143, 0x01c0003f, 0xfff, 1, 2}, {4, 0, 0, 0, 0, 3}}), 2048, 0,
		 "<6>CPU: L2 cache: 2048K\n"},
		{"an L3 shared by two threads: APIC id 3 is in cache 1",
		 replaced(nehalem_leaves, {{1, 0x000106a3, 0x03000800, 0x80982201, 0x078bfbfd},
					   {4, 0x4163, 0x03c0003f, 0x3fff, 6, 3}}),
		 16384, 1, "<6>CPU: L3 cache: 16384K\n"},
		{"leaf 2: a register with bit 31 set holds no descriptors",
		 replaced(nehalem_leaves, {{0, 2, 0x756e6547, 0x6c65746e, 0x49656e69},
					   {2, 0x00302c01, 0x80000043, 0, 0x0000007d}}),
		 2048, BAD_LLC_ID, "<6>CPU: L1 I cache: 32K, L1 D cache: 32K\n<6>CPU: L2 cache: 2048K\n"},
		{"leaf 2: every register counts without bit 31",
		 replaced(nehalem_leaves, {{0, 2, 0x756e6547, 0x6c65746e, 0x49656e69},
					   {2, 0x00302c01, 0x00000043, 0, 0x0000007d}}),
		 2560, BAD_LLC_ID, "<6>CPU: L2 cache: 2560K\n"},
		{"family 15 with leaf 4: leaf 2 adds only the trace cache",
		 replaced(with_signature(nehalem_leaves, 0x00000f41), {{2, 0x00702c01, 0x00000043, 0, 0}}),
		 16384, 0, "<6>CPU: Trace cache: 12K uops, L1 D cache: 32K\n<6>CPU: L2 cache: 4096K\n"},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		boot(k.leaves);
		EXPECT_EQ(boot_cpu_data.x86_cache_size, k.cache_size);
		EXPECT_EQ(per_cpu(cpu_llc_id, 0), k.llc_id);
		// Only a part of the log is compared, so a case can name just the lines that it is about.
		EXPECT_NE(host_log.find(k.log), std::string::npos) << host_log;
	}
}
