// Early reservations: soft ones give way, hard overlaps and a full table
// panic, removal must match exactly, and the hand-over lists every slot.
#include <quarn/panic.h>
#include <asm/e820.h>
#include "host_shims.h"

// Run before each test, this brings the table back to the two entries that the string load spells
// out, so slot numbers and the count of free slots are predictable.
extern "C" void host_early_res_reset(void);

namespace {
// Thrown by panic and caught in panic_of, it carries the formatted message out of the code under
// test without returning into it.
struct panic_report {
	std::string text;
};
// Pairs of address and length, not start and end: 0x6000-0x8000 is recorded as {0x6000, 0x2000}.
std::vector<std::pair<unsigned long, unsigned long>> bootmem_reserved;
} // namespace

extern "C" void panic(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	// Output is cut to the buffer, and the text is copied into a string by the throw, so it
	// outlives this frame.
	__builtin_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	throw panic_report{buf};
}

extern "C" int reserve_boot_memory(unsigned long phys, unsigned long len, int flags)
{
	bootmem_reserved.push_back({phys, len});
	return 0;
}

namespace {

struct early_res_fixture : ::testing::Test {
	void SetUp() override
	{
		host_early_res_reset();
		host_log.clear();
		bootmem_reserved.clear();
	}
	// The table as the hand-over lists it, one "start-end name" per slot.
	std::string slots()
	{
		// Listing the table wipes host_log, so a test that wants to check logged text must do so
		// before calling this.
		host_log.clear();
		// The empty range 0-0 serves to print the table; the slots are listed whether or not they
		// fall in the range.
		early_res_to_bootmem(0, 0);
		std::string out;
		std::istringstream in(host_log);
		std::string line;
		// Drops the first line, which holds the count and the range rather than a slot.
		std::getline(in, line);
		while (std::getline(in, line)) {
			unsigned long long s, e;
			char name[32] = "";
			int idx;
			// Three conversions suffice, because a slot without a name yields no fourth. The width
			// 31 leaves room for the terminator in name.
			if (__builtin_sscanf(line.c_str(), "<6>  #%d [%llx - %llx] %31[^\n]", &idx, &s, &e, name) < 3)
				continue;
			std::string n = name;
			// For an empty name the search returns npos, and erasing npos characters simply leaves
			// the string empty.
			n.erase(0, n.find_first_not_of(' '));
			char buf[96];
			__builtin_snprintf(buf, sizeof(buf), "%llx-%llx %s;", s, e, n.c_str());
			out += buf;
		}
		return out;
	}
	// Returns an empty string when nothing panicked, so an expected but absent panic shows up as a
	// mismatch of the text.
	std::string panic_of(const std::function<void()> &f)
	{
		try {
			f();
		} catch (const panic_report &p) {
			return p.text;
		}
		return "";
	}
};

// Ends here are exclusive, while the panic messages print the last byte: 0-1000 appears there as
// 0-fff.
const char *const load = "0-1000 BIOS data page;6000-8000 TRAMPOLINE;";

TEST_F(early_res_fixture, soft_reservation_splits_around_a_hard_one)
{
	early_reserve_soft(0x9f000, 0x100000, "BIOS reserved");
	early_reserve(0x9fc00, 0xa0000, "EBDA");
	// The soft one's pieces are re-added first, then the new one.
	EXPECT_EQ(slots(), std::string(load) +
				   "9f000-9fc00 BIOS reserved;a0000-100000 BIOS reserved;9fc00-a0000 EBDA;");
	// Both pieces stay soft: a later hard reservation may take them.
	early_reserve(0xa0000, 0xc0000, "VGA");
	// The piece a0000-100000 is taken out, its remainder c0000-100000 is added at the end and VGA
	// follows, which is why EBDA now stands before both.
	EXPECT_EQ(slots(), std::string(load) + "9f000-9fc00 BIOS reserved;9fc00-a0000 EBDA;"
					       "c0000-100000 BIOS reserved;a0000-c0000 VGA;");
}

TEST_F(early_res_fixture, forbidden_overlaps_panic_and_name_both_ranges)
{
	struct {
		const char *what;
		u64 start, end;
		const char *name, *message;
	} rows[] = {
		{"inside the trampoline", 0x7000, 0x9000, "MP table",
		 "Overlapping early reservations 7000-8fff MP table to 6000-7fff TRAMPOLINE\n"},
		{"no name", 0x800, 0x1800, nullptr,
		 "Overlapping early reservations 800-17ff  to 0-fff BIOS data page\n"},
	};
	for (auto &r : rows) {
		EXPECT_EQ(panic_of([&] { early_reserve(r.start, r.end, r.name); }), r.message) << r.what;
		// The table must be unchanged after the panic, so the overlap has to be found before
		// anything is stored.
		EXPECT_EQ(slots(), load) << r.what;
	}
}

TEST_F(early_res_fixture, twenty_first_reservation_panics)
{
	// Eighteen reservations join the two from the reset and make twenty. They lie 1 MiB apart and
	// the next one starts at 128 MiB, so the panic can come only from the count, not from an
	// overlap.
	for (int i = 2; i < 20; i++)
		early_reserve(0x100000 * i, 0x100000 * i + 0x1000, "slot");
	EXPECT_EQ(panic_of([] { early_reserve(0x8000000, 0x8001000, "one too many"); }),
		  "Too many early reservations");
}

TEST_F(early_res_fixture, unreserve_needs_the_exact_range)
{
	early_reserve(0x100000, 0x200000, "RAMDISK");
	// The start matches and the end does not, which shows that both ends are compared.
	EXPECT_EQ(panic_of([] { early_unreserve(0x100000, 0x180000); }),
		  "free_early on not reserved area: 100000-17ffff!");
	EXPECT_EQ(panic_of([] { early_unreserve(0x300000, 0x400000); }),
		  "free_early on not reserved area: 300000-3fffff!");
	EXPECT_EQ(slots(), std::string(load) + "100000-200000 RAMDISK;");
	early_unreserve(0x100000, 0x200000);
	EXPECT_EQ(slots(), load);
}

TEST_F(early_res_fixture, hand_over_reserves_only_what_lies_in_the_range)
{
	early_reserve(0x200000, 0x300000, "A name longer than fifteen");
	host_log.clear();
	early_res_to_bootmem(0x1000, 0x280000);
	// Slot 0 ends exactly where the range begins, so it is listed without a reservation. Slot 2 is
	// clipped at 280000, giving a length of 0x80000. Its name was cut to fifteen characters.
	EXPECT_EQ(host_log, "<6>(3 early reservations) ==> bootmem [0000001000 - 0000280000]\n"
			    "<6>  #0 [0000000000 - 0000001000]   BIOS data page\n"
			    "<6>  #1 [0000006000 - 0000008000]       TRAMPOLINE ==> [0000006000 - 0000008000]\n"
			    "<6>  #2 [0000200000 - 0000300000]  A name longer t ==> [0000200000 - 0000280000]\n");
	std::vector<std::pair<unsigned long, unsigned long>> want = {{0x6000, 0x2000}, {0x200000, 0x80000}};
	EXPECT_EQ(bootmem_reserved, want);
}

TEST_F(early_res_fixture, search_helpers_step_past_reservations)
{
	early_reserve(0x10000, 0x20000, "A");
	early_reserve(0x30000, 0x38000, "B");
	// Ends are exclusive: 0x20000-0x30000 touches both A and B yet meets neither. In the last row
	// B ends at 0x38000, which aligned up to 0x10000 gives 0x40000.
	struct {
		const char *what;
		u64 addr, size, align, moved_to;
		int moved;
	} push[] = {
		{"clear of every reservation", 0x20000, 0x10000, 0x1000, 0x20000, 0},
		{"meets A", 0xf000, 0x2000, 0x1000, 0x20000, 1},
		{"meets B, end aligned up", 0x2f000, 0x2000, 0x10000, 0x40000, 1},
	};
	for (auto &r : push) {
		u64 a = r.addr;
		EXPECT_EQ(early_res_push_past(&a, r.size, r.align), r.moved) << r.what;
		EXPECT_EQ(a, r.moved_to) << r.what;
	}
	// In the first row 0x8000-0x28000 is cut where A starts, at 0x10000, leaving 0x8000 bytes. In
	// the second the start moves to A's end and 0x20000-0x28000 remains.
	struct {
		const char *what;
		u64 addr, size, start, len;
	} trim[] = {
		{"A starts inside: end cut back", 0x8000, 0x20000, 0x8000, 0x8000},
		{"A covers the start: start moved", 0x18000, 0x10000, 0x20000, 0x8000},
		{"inside B: nothing left", 0x31000, 0x1000, 0x32000, 0},
	};
	for (auto &r : trim) {
		u64 a = r.addr, n = r.size;
		early_res_trim_piece(&a, &n, 0x1000);
		EXPECT_EQ(n, r.len) << r.what;
		// With nothing left the start has no meaning, so it is compared only for a nonzero length.
		if (r.len) {
			EXPECT_EQ(a, r.start) << r.what;
		}
	}
}

} // namespace
