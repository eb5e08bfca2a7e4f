// The firmware memory map: sanitising, the memory options, retyping, the
// gap and free-area searches, the end of RAM and publishing.
#include <quarn/errno.h>
#include <quarn/ioport.h>
#include <quarn/panic.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include "host_shims.h"

// Feeds hand-built memory maps and boot options to the e820 code and compares the resulting map,
// log and return values as text. The C functions defined here stand under that code: some record
// what they are given in vectors, one turns a panic into a C++ exception, and the rest do nothing.
// Cases usually fill the global map with load(), call one operation and compare show() with an
// expected string. The maps, reservations, log and recording vectors are shared globals, so the
// fixture clears them before each case, and tests that loop over whole set-ups call SetUp() again
// themselves.
extern "C" void host_early_res_reset(void);

namespace {
// Carries the formatted panic message from panic() to panic_of(), as a copy that outlives the
// buffer it was formatted in.
struct panic_report {
	std::string text;
};
std::vector<std::string> firmware_entries;
std::vector<std::pair<unsigned long, unsigned long>> active_ranges;
// Every block handed out by bootmem_alloc(), kept so that TearDown() can free it. SetUp() leaves
// this list alone, so blocks from earlier rows of a looping test survive until the case ends.
std::vector<void *> boot_blocks;
} // namespace

EXTERN_C_BEGIN
struct boot_params boot_params;
unsigned long highest_ram_pfn, low_ram_end_pfn, low_mapped_end_pfn, mapped_end_pfn;

// The caller must not continue after a panic, so this throws instead of returning, which unwinds
// to panic_of(). Outside panic_of() the exception fails the running test. Messages longer than 255
// characters are cut.
void panic(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	__builtin_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	throw panic_report{buf};
}
void early_printk(const char *fmt, ...) {}
int sprint_symbol(char *buffer, unsigned long address)
{
	buffer[0] = 0;
	return 0;
}
int reserve_boot_memory(unsigned long phys, unsigned long len, int flags) { return 0; }
// Memory comes back zeroed, as calloc gives it; align and goal are ignored, so nothing here can
// check placement.
void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal)
{
	void *p = calloc(1, size);
	boot_blocks.push_back(p);
	return p;
}
// Drops the node number and keeps page frame numbers, not byte addresses, in call order.
void add_active_range(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	active_ranges.push_back({start_pfn, end_pfn});
}
void *early_ioremap(unsigned long phys, unsigned long size) { return nullptr; }
void early_iounmap(void *addr, unsigned long size) {}
// Prints the end just as it was passed in, so a test sees whether the caller gave an inclusive or
// exclusive end.
int firmware_map_add_early(u64 start, u64 end, const char *type)
{
	char buf[96];
	__builtin_snprintf(buf, sizeof(buf), "%llx-%llx %s", (unsigned long long)start,
			   (unsigned long long)end, type);
	firmware_entries.push_back(buf);
	return 0;
}
EXTERN_C_END

namespace {

// One map entry written with an exclusive end, the way show() prints it, whereas the map itself
// stores address and size.
struct range {
	u64 start, end;
	u32 type;
};

// Replaces the whole map by resetting the count first. Slots beyond the new count keep their old
// contents, and entries go in as given, neither sorted nor merged. The size is end - start in
// unsigned 64-bit arithmetic, so an end below the start wraps round.
void load(struct e820map &m, std::initializer_list<range> rs)
{
	m.nr_map = 0;
	for (auto &r : rs)
		m.map[m.nr_map++] = {r.start, r.end - r.start, r.type};
}

// Renders entries in stored order as hex start, exclusive end and decimal type, each followed by a
// space. {0x1000, size 0x2000, type 2} becomes "1000-3000:2 ", so expected strings need the
// trailing space too.
std::string show(const struct e820map &m)
{
	std::string s;
	for (u32 i = 0; i < m.nr_map; i++) {
		char buf[64];
		__builtin_snprintf(buf, sizeof(buf), "%llx-%llx:%u ", (unsigned long long)m.map[i].addr,
				   (unsigned long long)(m.map[i].addr + m.map[i].size), m.map[i].type);
		s += buf;
	}
	return s;
}

struct e820_fixture : ::testing::Test {
	void SetUp() override
	{
		e820 = {};
		e820_firmware = {};
		e820_user_defined = 0;
		highest_ram_pfn = 0;
		host_early_res_reset();
		host_log.clear();
		firmware_entries.clear();
		active_ranges.clear();
		// TearDown() frees the boot blocks but does not touch this pointer, so the tree a previous
		// case built has to be detached here before anything walks it.
		iomem_resource.child = nullptr;
	}
	void TearDown() override
	{
		for (void *p : boot_blocks)
			free(p);
		boot_blocks.clear();
	}
	// Returns the panic text, or an empty string when f comes back normally. Anything else thrown
	// passes through.
	std::string panic_of(const std::function<void()> &f)
	{
		try {
			f();
		} catch (const panic_report &p) {
			return p.text;
		}
		return "";
	}
	// The option parsers take a writable char *, so each call gets its own copy of the literal,
	// which lives only until the parser returns.
	int option(int (*fn)(char *), const char *arg)
	{
		std::string copy = arg;
		return fn(copy.data());
	}
};

TEST_F(e820_fixture, sanitise_resolves_overlaps_and_merges)
{
	struct {
		const char *what;
		std::initializer_list<range> in;
		const char *out;
	} rows[] = {
		{"reserved wins where it overlaps RAM", {{0, 0x9f000, 1}, {0x9e000, 0xa0000, 2}},
		 "0-9e000:1 9e000-a0000:2 "},
		{"adjacent RAM merges", {{0x100000, 0x200000, 1}, {0x200000, 0x300000, 1}},
		 "100000-300000:1 "},
		{"an empty entry disappears", {{0, 0x1000, 1}, {0x5000, 0x5000, 2}, {0x1000, 0x2000, 2}},
		 "0-1000:1 1000-2000:2 "},
		{"RAM inside reserved is covered", {{0x1000, 0x9000, 2}, {0x2000, 0x3000, 1}},
		 "1000-9000:2 "},
		{"unsorted input comes out sorted", {{0x100000, 0x200000, 1}, {0, 0x9f000, 1}, {0xf0000, 0x100000, 2}},
		 "0-9f000:1 f0000-100000:2 100000-200000:1 "},
		{"kernel-reserved inside RAM splits it", {{0, 0x10000, 1}, {0x4000, 0x5000, 128}},
		 "0-4000:1 4000-5000:128 5000-10000:1 "},
	};
	for (auto &r : rows) {
		struct e820map m;
		load(m, r.in);
		// The input count goes in through nr_map and the resulting count comes back the same way;
		// E820MAX is the room available, not the number of entries.
		EXPECT_EQ(e820_sanitize(m.map, E820MAX, &m.nr_map), 0) << r.what;
		EXPECT_EQ(show(m), r.out) << r.what;
	}
}

TEST_F(e820_fixture, sanitise_refuses_short_or_overflowing_maps)
{
	struct {
		const char *what;
		std::initializer_list<range> in;
	} rows[] = {
		{"a single entry", {{0, 0x1000, 1}}},
		{"an end past 2^64", {{0, 0x1000, 1}, {0xfffffffffffff000ull, 0x2000, 2}}},
	};
	for (auto &r : rows) {
		struct e820map m;
		load(m, r.in);
		// The second row writes a size where range expects an end, so load() stores 0x2000 -
		// 0xfffffffffffff000, which wraps to 0x3000. Setting 0x2000 here gives the intended entry,
		// whose end wraps past 2^64 to 0x1000.
		if (m.nr_map == 2)
			m.map[1].size = 0x2000;
		std::string before = show(m);
		EXPECT_EQ(e820_sanitize(m.map, E820MAX, &m.nr_map), -1) << r.what;
		// A refused map must be left exactly as it was, count included.
		EXPECT_EQ(show(m), before) << r.what;
	}
}

// A map that sanitises into more entries than max_entries is cut to the
// first max_entries in address order; the count is all that says so.
TEST_F(e820_fixture, sanitise_writes_past_max_entries)
{
	// Three reserved blocks inside one RAM entry leave four RAM pieces between and around them:
	// seven entries out of four in.
	const std::initializer_list<range> holes = {
		{0, 0x100000, 1}, {0x10000, 0x20000, 2}, {0x30000, 0x40000, 2}, {0x50000, 0x60000, 2}};
	const std::initializer_list<range> kernel_block = {{0, 0x10000, 1}, {0x4000, 0x5000, 128}};
	struct {
		const char *what;
		std::initializer_list<range> in;
		u32 max_entries;
		const char *out;
	} rows[] = {
		{"seven pieces, room for four", holes, 4, "0-10000:1 10000-20000:2 20000-30000:1 30000-40000:2 "},
		{"seven pieces, room for five", holes, 5,
		 "0-10000:1 10000-20000:2 20000-30000:1 30000-40000:2 40000-50000:1 "},
		{"seven pieces, room for six", holes, 6,
		 "0-10000:1 10000-20000:2 20000-30000:1 30000-40000:2 40000-50000:1 50000-60000:2 "},
		{"seven pieces fit exactly", holes, 7,
		 "0-10000:1 10000-20000:2 20000-30000:1 30000-40000:2 40000-50000:1 50000-60000:2 60000-100000:1 "},
		{"three pieces, room for two", kernel_block, 2, "0-4000:1 4000-5000:128 "},
	};
	const struct e820entry guard = {0xdead0000, 0x1000, 99};
	for (auto &r : rows) {
		struct e820map m;
		load(m, r.in);
		// Fill the unused slots with a recognisable entry so that a stray write shows up. The
		// later check expects the guard from max_entries on, so a row's max_entries must not be
		// smaller than its number of input ranges, or an input entry would sit where the guard is
		// looked for.
		for (u32 i = m.nr_map; i < E820MAX; i++)
			m.map[i] = guard;
		host_log.clear();
		EXPECT_EQ(e820_sanitize(m.map, r.max_entries, &m.nr_map), 0) << r.what;
		EXPECT_EQ(show(m), r.out) << r.what;
		for (u32 i = r.max_entries; i < E820MAX; i++)
			EXPECT_TRUE(m.map[i].addr == guard.addr && m.map[i].size == guard.size &&
				    m.map[i].type == guard.type)
				<< r.what << ": slot " << i << " past max_entries was written";
		EXPECT_EQ(host_log, "") << r.what;
	}
}

TEST_F(e820_fixture, full_map_drops_the_extra_entry)
{
	// The regions are 0x1000 long and 0x2000 apart, so no two touch and each needs a slot of its
	// own.
	for (int i = 0; i < E820MAX; i++)
		e820_add_region(i * 0x2000ull, 0x1000, 1);
	e820_add_region(0x10000000, 0x1000, 1);
	EXPECT_EQ(e820.nr_map, (u32)E820MAX);
	EXPECT_EQ(host_log, "<3>Ooops! Too many entries in the memory map!\n");
}

TEST_F(e820_fixture, exact_map_is_built_from_the_options)
{
	load(e820, {{0, 0x9f000, 1}, {0x100000, 0x40000000, 1}});
	// The firmware map loaded above must vanish completely: the expected result holds only the two
	// ranges given after exactmap. 640K@0 ends at 0xa0000, and 511M@1M ends at 0x100000 +
	// 0x1ff00000 = 0x20000000.
	EXPECT_EQ(option(e820_parse_memmap, "exactmap"), 0);
	EXPECT_EQ(option(e820_parse_memmap, "640K@0"), 0);
	EXPECT_EQ(option(e820_parse_memmap, "511M@1M"), 0);
	host_log.clear();
	finish_e820_parsing();
	EXPECT_EQ(show(e820), "0-a0000:1 100000-20000000:1 ");
	EXPECT_EQ(host_log, "<6>user-defined physical RAM map:\n"
			    "<6> user: 0000000000000000 - 00000000000a0000 (usable)\n"
			    "<6> user: 0000000000100000 - 0000000020000000 (usable)\n");
}

TEST_F(e820_fixture, invalid_user_map_panics)
{
	struct {
		const char *what;
		std::vector<const char *> options;
	} rows[] = {
		{"exactmap with no map", {"exactmap"}},
		{"exactmap with a single range", {"exactmap", "512M@0"}},
	};
	for (auto &r : rows) {
		load(e820, {{0, 0x9f000, 1}, {0x100000, 0x40000000, 1}});
		for (const char *o : r.options)
			EXPECT_EQ(option(e820_parse_memmap, o), 0) << r.what;
		// Parsing the options succeeds in both rows; the failure appears only when parsing is
		// finished. One range is not enough because sanitising refuses a map with a single entry.
		EXPECT_EQ(panic_of(finish_e820_parsing), "Invalid user supplied memory map") << r.what;
	}
}

// The character after the size picks the action: # adds ACPI data, $ adds a reserved range, and a
// size alone removes RAM from that address up. In the trailing-text row the range is already in
// the map when -EINVAL is returned, so an error does not mean the map is unchanged.
TEST_F(e820_fixture, memmap_forms)
{
	struct {
		const char *what, *arg;
		int result, user_defined;
		const char *map;
	} rows[] = {
		{"ACPI data", "1M#0x200000", 0, 1, "0-9f000:1 100000-40000000:1 200000-300000:3 "},
		{"reserved with trailing text", "64M$0x10000000x", -EINVAL, 1,
		 "0-9f000:1 100000-40000000:1 10000000-14000000:2 "},
		{"size alone cuts RAM above it", "512M", 0, 1, "0-9f000:1 100000-20000000:1 "},
		{"no number", "x@0", -EINVAL, 0, "0-9f000:1 100000-40000000:1 "},
	};
	for (auto &r : rows) {
		// Each row starts from a clean state, since an earlier row leaves both the map and
		// e820_user_defined changed.
		SetUp();
		load(e820, {{0, 0x9f000, 1}, {0x100000, 0x40000000, 1}});
		EXPECT_EQ(option(e820_parse_memmap, r.arg), r.result) << r.what;
		EXPECT_EQ(e820_user_defined, r.user_defined) << r.what;
		EXPECT_EQ(show(e820), r.map) << r.what;
	}
	EXPECT_EQ(e820_parse_memmap(nullptr), -EINVAL);
	EXPECT_EQ(e820_parse_mem(nullptr), -EINVAL);
	// Relies on the last row leaving the flag at 0. A row that sets it, added at the end of the
	// table, would break this check.
	EXPECT_EQ(e820_user_defined, 0);
}

// mem=512M removes RAM from 0x20000000 up, including the piece above 4 GiB, but the reserved range
// at 0xbffe0000 stays. The end of RAM is then 0x20000000 >> 12 = 0x20000, unaffected by that
// reserved range.
TEST_F(e820_fixture, mem_option_keeps_reserved_above_the_limit)
{
	load(e820, {{0, 0x9f000, 1}, {0x100000, 0xbffe0000, 1}, {0xbffe0000, 0xc0000000, 2},
		    {0x100000000ull, 0x140000000ull, 1}});
	EXPECT_EQ(option(e820_parse_mem, "512M"), 0);
	EXPECT_EQ(e820_user_defined, 1);
	finish_e820_parsing();
	EXPECT_EQ(show(e820), "0-9f000:1 100000-20000000:1 bffe0000-c0000000:2 ");
	EXPECT_EQ(e820_ram_end_pfn(), 0x20000ul);
}

TEST_F(e820_fixture, retype_inside_an_entry_keeps_its_tail)
{
	load(e820, {{0, 0x9f000, 1}, {0x100000, 0x1000000, 1}});
	// The return value is the number of bytes changed. The length is deliberately not a whole
	// page: the tail has to begin at 0x200000 + 0x1010 = 0x201010, with no rounding.
	EXPECT_EQ(e820_retype(0x200000, 0x1010, E820_RAM, E820_RESERVED_KERN), 0x1010u);
	EXPECT_EQ(e820_sanitize(e820.map, E820MAX, &e820.nr_map), 0);
	EXPECT_EQ(show(e820), "0-9f000:1 100000-200000:1 200000-201010:128 201010-1000000:1 ");
}

TEST_F(e820_fixture, retype_and_cut_at_the_edges)
{
	load(e820, {{0x100000, 0x200000, 1}, {0x200000, 0x300000, 2}});
	// A size of ~0 means "to the end" and must not wrap when added to the start. Only RAM counts,
	// so the result is 0x200000 - 0x180000 = 0x80000; the new reserved piece then merges with its
	// neighbour when sanitised.
	EXPECT_EQ(e820_retype(0x180000, ~0ull, E820_RAM, E820_RESERVED), 0x80000u);
	EXPECT_EQ(e820_sanitize(e820.map, E820MAX, &e820.nr_map), 0);
	EXPECT_EQ(show(e820), "100000-180000:1 180000-300000:2 ");
	// Removes 0x140000-0x180000, the RAM left above the start, and returns its 0x40000 bytes; the
	// reserved entry lies in the range as well but has another type.
	EXPECT_EQ(e820_cut_range(0x140000, ~0ull, E820_RAM, 1), 0x40000u);
	EXPECT_EQ(show(e820), "100000-140000:1 180000-300000:2 ");
}

// Type 0 matches any type. "Any" needs only one overlapping entry, while "covers" needs the whole
// range filled, possibly by several adjoining entries.
TEST_F(e820_fixture, coverage_queries)
{
	load(e820, {{0, 0x9f000, 1}, {0x9f000, 0xa0000, 2}, {0x100000, 0x200000, 1}});
	struct {
		const char *what;
		int (*fn)(u64, u64, u32);
		u64 start, end;
		u32 type;
		int want;
	} rows[] = {
		{"any: reserved meets the range", e820_any_mapped, 0x9e000, 0x9f800, E820_RESERVED, 1},
		{"any: hole only", e820_any_mapped, 0xa0000, 0x100000, 0, 0},
		{"covers: two entries of any type", e820_covers_range, 0, 0xa0000, 0, 1},
		{"covers: RAM stops at the reserved part", e820_covers_range, 0, 0xa0000, E820_RAM, 0},
		{"covers: across the hole", e820_covers_range, 0x9f000, 0x101000, 0, 0},
	};
	for (auto &r : rows)
		EXPECT_EQ(r.fn(r.start, r.end, r.type), r.want) << r.what;
	// Everything that is not RAM counts as a hole: the reserved page at 0x9f000 plus
	// 0xa0000-0x100000, so 0x1000 + 0x60000 = 0x61000.
	EXPECT_EQ(e820_hole_bytes(0, 0x200000), 0x61000u);
}

TEST_F(e820_fixture, pci_gap_below_four_gi_b)
{
	load(e820, {{0, 0x9f000, 1}, {0x100000, 0xbffe0000, 1}, {0xfffc0000, 0x100000000ull, 2}});
	e820_choose_pci_gap();
	// A 1 GiB gap rounds the start to 64 MiB.
	EXPECT_EQ(pci_mem_start, 0xc0000000ul);
	EXPECT_EQ(host_log, "<6>Allocating PCI resources starting at c0000000 (gap: bffe0000:3ffe0000)\n");
}

TEST_F(e820_fixture, no_pci_gap_falls_above_ram)
{
	load(e820, {{0, 0xfffc0000, 1}, {0xfffc0000, 0x100000000ull, 2}});
	// The fallback address is derived from this value, not from the map, so it has to be set by
	// hand. 0xfffc0 pages end at 0xfffc0000; adding 1 MiB gives 0x1000c0000, which is then rounded
	// up to 0x100100000.
	highest_ram_pfn = 0xfffc0;
	e820_choose_pci_gap();
	EXPECT_EQ(pci_mem_start, 0x100100000ul);
	EXPECT_EQ(host_log, "<3>PCI: Warning: Cannot find a gap in the 32bit address range\n"
			    "<3>PCI: Unassigned devices with 32bit resource registers may break!\n"
			    "<6>Allocating PCI resources starting at 100100000 (gap: 1000c0000:400000)\n");
}

TEST_F(e820_fixture, last_pfn_stops_at_the_limit)
{
	load(e820, {{0, 0x9f000, 1}, {0x100000, 0xc0000000, 1}, {0x100000000ull, 0x140000000ull, 1}});
	EXPECT_EQ(e820_ram_end_pfn(), 0x140000ul);
	EXPECT_EQ(e820_low_ram_end_pfn(), 0xc0000ul);
	// An entry across the limit ends at the limit.
	load(e820, {{0, 0x9f000, 1}, {0x100000, 0x140000000ull, 1}});
	EXPECT_EQ(e820_low_ram_end_pfn(), 0x100000ul);
}

TEST_F(e820_fixture, register_ram_clips_to_whole_pages)
{
	load(e820, {{0, 0x9fc00, 1}, {0x9fc00, 0xa0000, 2}, {0x100800, 0x200000, 1}});
	// The start rounds up and the end rounds down, so partly covered pages are left out: 0x9fc00
	// ends at frame 0x9f and 0x100800 starts at frame 0x101. The last range would reach frame
	// 0x200 but is cut to the limit 0x150.
	e820_register_ram(0, 0, 0x150);
	std::vector<std::pair<unsigned long, unsigned long>> want = {{0, 0x9f}, {0x101, 0x150}};
	EXPECT_EQ(active_ranges, want);
}

TEST_F(e820_fixture, free_area_search_avoids_reservations)
{
	load(e820, {{0, 0x9f000, 1}, {0x100000, 0x1000000, 1}});
	// With the image reserved, a search from 0x100000 resumes at 0x300000, and an alignment of
	// 0x400000 moves it on to 0x400000. A search that finds nothing returns ~0, not 0. The first
	// two rows also depend on low reservations present after the reset, not made here.
	early_reserve(0x100000, 0x300000, "TEXT");
	struct {
		const char *what;
		u64 start, end, size, align, want;
	} rows[] = {
		{"first fit low", 0, 0x1000000, 0x1000, 0x1000, 0x1000},
		{"skips the trampoline", 0x5000, 0x1000000, 0x3000, 0x1000, 0x8000},
		{"past the image, aligned", 0x100000, 0x1000000, 0x100000, 0x400000, 0x400000},
		{"nothing below the limit", 0x100000, 0x300000, 0x1000, 0x1000, ~0ull},
		{"larger than any entry", 0, ~0ull, 0x2000000, 0x1000, ~0ull},
	};
	for (auto &r : rows)
		EXPECT_EQ(e820_find_free_area(r.start, r.end, r.size, r.align), r.want) << r.what;
	u64 len = 0;
	// Returns the start of the free piece and, through len, its full length: 0x1000000 - 0x300000
	// = 0xd00000.
	EXPECT_EQ(e820_find_free_piece(0x100000, &len, 0x1000), 0x300000u);
	EXPECT_EQ(len, 0xd00000u);
}

TEST_F(e820_fixture, early_reserve_takes_the_top_of_a_free_piece)
{
	load(e820, {{0, 0x9f000, 1}, {0x9f000, 0xa0000, 2}, {0x100000, 0x1000000, 1}});
	e820_firmware = e820;
	// The piece from 0x8000 ends at the reserved range.
	EXPECT_EQ(e820_early_reserve(0x6000, 0x1000, 4), 0x9e000u);
	EXPECT_EQ(show(e820), "0-9e000:1 9e000-a0000:2 100000-1000000:1 ");
	// The reservation has to reach the firmware copy as well as the working map, which is why the
	// two were made equal beforehand.
	EXPECT_EQ(show(e820_firmware), show(e820));
	// Too short a first piece: the search goes on to the next one.
	early_reserve(0x8000, 0x9e000, "low");
	EXPECT_EQ(e820_early_reserve(0x6000, 0x1000, 4), 0xfff000u);
}

// One boot entry is too few to sanitise, so the map is built from the older size fields, the
// larger winning. Both count KiB above 1 MiB: 0x10000 KiB is 64 MiB, ending at 0x4100000, and
// 0x3c00 KiB is 15 MiB, ending at 0x1000000.
TEST_F(e820_fixture, setup_falls_back_to_the_old_memory_sizes)
{
	struct {
		const char *what;
		u32 alt_k;
		u16 ext_k;
		const char *label, *map;
	} rows[] = {
		{"e801 larger", 0x10000, 0x3c00, "BIOS-e801", "0-9f000:1 100000-4100000:1 "},
		{"88 larger", 0x1000, 0x3c00, "BIOS-88", "0-9f000:1 100000-1000000:1 "},
	};
	for (auto &r : rows) {
		SetUp();
		boot_params = {};
		boot_params.alt_mem_k = r.alt_k;
		boot_params.screen_info.ext_mem_k = r.ext_k;
		boot_params.e820_entries = 1;
		e820_setup();
		EXPECT_EQ(show(e820), r.map) << r.what;
		EXPECT_EQ(show(e820_firmware), r.map) << r.what;
		EXPECT_NE(host_log.find(std::string("<6> ") + r.label + ": "), std::string::npos) << r.what;
	}
}

TEST_F(e820_fixture, setup_sanitises_the_boot_map)
{
	boot_params = {};
	// These are raw entries holding address and size, not start and end as in load(), and they are
	// out of order so that the log shows the sorted result.
	struct e820entry in[] = {{0x100000, 0x100000, 1}, {0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}};
	__builtin_memcpy(boot_params.e820_map, in, sizeof(in));
	boot_params.e820_entries = 3;
	e820_setup();
	EXPECT_EQ(boot_params.e820_entries, 3);
	EXPECT_EQ(host_log, "<6>BIOS-provided physical RAM map:\n"
			    "<6> BIOS-e820: 0000000000000000 - 000000000009fc00 (usable)\n"
			    "<6> BIOS-e820: 000000000009fc00 - 00000000000a0000 (reserved)\n"
			    "<6> BIOS-e820: 0000000000100000 - 0000000000200000 (usable)\n");
}

// The reserved block at 0xfed1c000 must be missing from the resource tree yet still be reported to
// the firmware map. Type 128 is published as "System RAM", and the reported ends are inclusive, so
// 0x9f000 appears as 9efff.
TEST_F(e820_fixture, publish_skips_the_chipset_block)
{
	load(e820, {{0, 0x9f000, 1}, {0x100000, 0x200000, 128}, {0xfed1c000, 0xfed20000, 2},
		    {0xfee00000, 0xfee01000, 4}, {0xfef00000, 0xfef01000, 3}});
	e820_firmware = e820;
	e820_publish_resources();
	std::string tree;
	// Only the top level is walked, in sibling order; resources nested under an entry would not
	// show in the string.
	for (resource *r = iomem_resource.child; r; r = r->sibling)
		tree += std::string(r->name) + ";";
	EXPECT_EQ(tree, "System RAM;System RAM;ACPI Non-volatile Storage;ACPI Tables;");
	std::vector<std::string> want = {"0-9efff System RAM", "100000-1fffff System RAM",
					 "fed1c000-fed1ffff reserved",
					 "fee00000-fee00fff ACPI Non-volatile Storage",
					 "fef00000-fef00fff ACPI Tables"};
	EXPECT_EQ(firmware_entries, want);
}

} // namespace
