// The text of the "cpuinfo" file: one record per online processor.
#include <quarn/compiler.h>
#include <quarn/kernel.h>
#include <quarn/cpumask.h>
#include <quarn/seq_file.h>
#include <asm/timer.h>
#include <asm/tsc.h>
#include "cpu.h"

// Turns a processor's identification record into the text of one cpuinfo entry and supplies the
// sequence operations that walk the online processors. Capability names are spread at compile time
// into a table indexed by bit number, which the formatter scans in bit order. The show step
// appends through a bounded writer to the sequence buffer, while start and next keep the position
// equal to a processor number, so gaps in the online map are skipped.
struct cap_name {
	u16 bit;
	const char *name;
};

// Capabilities with a printed name; the others stay out of "flags".
static constexpr struct cap_name cap_names[] = {
	{0, "fpu"}, {1, "vme"}, {2, "de"}, {3, "pse"}, {4, "tsc"}, {5, "msr"}, {6, "pae"},
	{7, "mce"}, {8, "cx8"}, {9, "apic"}, {11, "sep"}, {12, "mtrr"}, {13, "pge"},
	{14, "mca"}, {15, "cmov"}, {16, "pat"}, {17, "pse36"}, {18, "pn"}, {19, "clflush"},
	{21, "dts"}, {22, "acpi"}, {23, "mmx"}, {24, "fxsr"}, {25, "sse"}, {26, "sse2"},
	{27, "ss"}, {28, "ht"}, {29, "tm"}, {30, "ia64"}, {31, "pbe"},
	{32 + 11, "syscall"}, {32 + 19, "mp"}, {32 + 20, "nx"}, {32 + 22, "mmxext"},
	{32 + 25, "fxsr_opt"}, {32 + 26, "pdpe1gb"}, {32 + 27, "rdtscp"}, {32 + 29, "lm"},
	{32 + 30, "3dnowext"}, {32 + 31, "3dnow"},
	{64 + 0, "recovery"}, {64 + 1, "longrun"}, {64 + 3, "lrti"},
	{96 + 0, "cxmmx"}, {96 + 1, "k6_mtrr"}, {96 + 2, "cyrix_arr"}, {96 + 3, "centaur_mcr"},
	{96 + 8, "constant_tsc"}, {96 + 9, "up"}, {96 + 11, "arch_perfmon"}, {96 + 12, "pebs"},
	{96 + 13, "bts"}, {96 + 16, "rep_good"}, {96 + 20, "nopl"},
	{128 + 0, "pni"}, {128 + 3, "monitor"}, {128 + 4, "ds_cpl"}, {128 + 5, "vmx"},
	{128 + 6, "smx"}, {128 + 7, "est"}, {128 + 8, "tm2"}, {128 + 9, "ssse3"},
	{128 + 10, "cid"}, {128 + 13, "cx16"}, {128 + 14, "xtpr"}, {128 + 18, "dca"},
	{128 + 19, "sse4_1"}, {128 + 20, "sse4_2"}, {128 + 23, "popcnt"},
	{160 + 2, "rng"}, {160 + 3, "rng_en"}, {160 + 6, "ace"}, {160 + 7, "ace_en"},
	{160 + 8, "ace2"}, {160 + 9, "ace2_en"}, {160 + 10, "phe"}, {160 + 11, "phe_en"},
	{160 + 12, "pmm"}, {160 + 13, "pmm_en"},
	{192 + 0, "lahf_lm"}, {192 + 1, "cmp_legacy"}, {192 + 2, "svm"}, {192 + 3, "extapic"},
	{192 + 4, "cr8_legacy"}, {192 + 5, "abm"}, {192 + 6, "sse4a"}, {192 + 7, "misalignsse"},
	{192 + 8, "3dnowprefetch"}, {192 + 9, "osvw"}, {192 + 10, "ibs"}, {192 + 11, "sse5"},
	{192 + 12, "skinit"}, {192 + 13, "wdt"},
	{224 + 0, "ida"},
};

// Indexed by capability bit; a null entry means the bit has no printed name, and the formatter
// tests for that.
struct cap_flag_table {
	const char *name[NCAPINTS * 32];
};

// Evaluated at compile time for x86_cap_flags, so a bit number beyond the table would fail the
// build instead of writing out of bounds. For example, {32 + 11, "syscall"} lands at index 43.
static constexpr cap_flag_table make_cap_flags()
{
	cap_flag_table t{};
	for (const cap_name &n : cap_names)
		t.name[n.bit] = n.name;
	return t;
}

constinit const cap_flag_table x86_cap_flags = make_cap_flags();

// Power-management bits; bit 8 has an empty name and prints nothing.
static constexpr const char *x86_power_flags[32] = {
	"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate", "",
};

namespace {
// Bounded appender. len counts the characters stored, without the terminating zero, and with a
// nonzero size it stops at size - 1, because vscnprintf returns what it stored and not what it
// wanted to store. With size 0 nothing is touched.
struct text_out {
	char *buf;
	size_t size;
	size_t len;

	__printf(2, 3) void put(const char *fmt, ...)
	{
		va_list ap;
		va_start(ap, fmt);
		if (len < size)
			len += (size_t)vscnprintf(buf + len, size - len, fmt, ap);
		va_end(ap);
	}
};
} // namespace

// khz: the processor's clock; siblings: the processors in its core map.
extern "C" int cpuinfo_format(char *buf, size_t size, const struct cpu_info *c, unsigned int khz,
			      int siblings)
{
	text_out m{buf, size, 0};
	if (size)
		buf[0] = 0;

	m.put("processor\t: %u\nvendor_id\t: %s\ncpu family\t: %d\nmodel\t\t: %u\nmodel name\t: %s\n",
	      c->cpu_index, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86,
	      (unsigned int)c->x86_model, c->x86_model_id[0] ? c->x86_model_id : "unknown");
	// A stepping of 0 is a real value only if CPUID exists; with a negative level it cannot be
	// told from "never read".
	if (c->x86_mask || c->cpuid_level >= 0)
		m.put("stepping\t: %d\n", c->x86_mask);
	else
		m.put("stepping\t: unknown\n");
	// Three padded decimals keep the kHz: 2500123 prints as 2500.123.
	if (cpu_has(c, X86_FEATURE_TSC))
		m.put("cpu MHz\t\t: %u.%03u\n", khz / 1000, khz % 1000);
	// A negative size means the cache size is not known, and the line is left out; 0 is still
	// printed.
	if (c->x86_cache_size >= 0)
		m.put("cache size\t: %d KB\n", c->x86_cache_size);
	// Topology lines appear only if a package can hold more than one thread.
	if (c->x86_max_cores * smp_num_siblings > 1) {
		m.put("physical id\t: %d\n", c->phys_proc_id);
		m.put("siblings\t: %d\n", siblings);
		m.put("core id\t\t: %d\n", c->cpu_core_id);
		m.put("cpu cores\t: %d\n", c->booted_cores);
		m.put("apicid\t\t: %d\n", c->apicid);
		m.put("initial apicid\t: %d\n", c->initial_apicid);
	}
	m.put("fpu\t\t: yes\nfpu_exception\t: yes\ncpuid level\t: %d\nwp\t\t: yes\n", c->cpuid_level);

	// The line stays open: each name brings its own leading space, and the newline comes from the
	// start of the bogomips format.
	m.put("flags\t\t:");
	for (unsigned int i = 0; i < NCAPINTS * 32; i++)
		if (cpu_has(c, i) && x86_cap_flags.name[i])
			m.put(" %s", x86_cap_flags.name[i]);

	// HZ is 1000: a BogoMIPS is 500 loops per jiffy.
	m.put("\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / 500, (c->loops_per_jiffy / 5) % 100);
	if (c->x86_tlbsize > 0)
		m.put("TLB size\t: %d 4K pages\n", c->x86_tlbsize);
	m.put("clflush size\t: %u\n", (unsigned int)c->x86_clflush_size);
	m.put("cache_alignment\t: %d\n", c->x86_cache_alignment);
	m.put("address sizes\t: %u bits physical, %u bits virtual\n", (unsigned int)c->x86_phys_bits,
	      (unsigned int)c->x86_virt_bits);

	m.put("power management:");
	// Entries after the initialised ones are null, so a set bit without a name prints its number:
	// bit 9 gives " [9]".
	for (int i = 0; i < 32; i++) {
		if (!(c->x86_power & (1u << i)))
			continue;
		if (!x86_power_flags[i])
			m.put(" [%d]", i);
		else if (x86_power_flags[i][0])
			m.put("%s%s", " ", x86_power_flags[i]);
	}
	m.put("\n\n");
	// This is the stored length, so a cut text shows only as size - 1.
	return (int)m.len;
}

// The record sequence of the file: positions are processor numbers.
extern "C" void *cpuinfo_start(struct seq_file *m, long long *pos)
{
	// Processor 0 may be offline, so position 0 stands for the first online processor.
	if (*pos == 0)
		*pos = first_cpu(cpu_online_map);
	// A position outside the processor range, as after the last online one, returns null and ends
	// the walk.
	if (*pos >= 0 && *pos < nr_cpu_ids && cpu_online((int)*pos))
		return &cpu_data(*pos);
	return nullptr;
}

extern "C" void *cpuinfo_next(struct seq_file *m, void *v, long long *pos)
{
	*pos = next_cpu((int)*pos, cpu_online_map);
	return cpuinfo_start(m, pos);
}

extern "C" void cpuinfo_stop(struct seq_file *m, void *v) {}

// Optional hook for the current clock; while it is null, or when it returns 0, cpu_khz is printed.
unsigned int (*cpuinfo_cur_khz)(unsigned int cpu);

// Formats straight into the sequence's buffer; a cut text marks it full
// so that the read renders the processor again in a larger one.
static int cpuinfo_show(struct seq_file *m, void *v)
{
	auto *c = static_cast<const struct cpu_info *>(v);
	size_t room = m->size - m->count;
	unsigned int khz = cpuinfo_cur_khz ? cpuinfo_cur_khz(c->cpu_index) : 0;
	if (!khz)
		khz = cpu_khz;
	int n = cpuinfo_format(m->buf + m->count, room, c, khz, c->x86_max_cores * smp_num_siblings);
	// The formatter stores at most room - 1 characters, so an exact fit looks like a cut and is
	// treated as one. With room 0 it returns 0, and 0 + 1 >= 0 also ends up here.
	if (n < 0 || (size_t)n + 1 >= room) {
		m->count = m->size;
		return 0;
	}
	m->count += (size_t)n;
	return 0;
}

// The sequence counts positions in s64; the walk above in long long.
static void *cpuinfo_seq_start(struct seq_file *m, s64 *pos)
{
	// The copy is needed because s64 and long long can be distinct types whose pointers do not
	// convert; the write-back keeps the move to the first online processor.
	long long p = *pos;
	void *v = cpuinfo_start(m, &p);
	*pos = p;
	return v;
}

static void *cpuinfo_seq_next(struct seq_file *m, void *v, s64 *pos)
{
	long long p = *pos;
	v = cpuinfo_next(m, v, &p);
	*pos = p;
	return v;
}

extern "C" const struct seq_operations cpuinfo_op = {
	.start = cpuinfo_seq_start,
	.stop = cpuinfo_stop,
	.next = cpuinfo_seq_next,
	.show = cpuinfo_show,
};
