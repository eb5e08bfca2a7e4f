// report_bug and the bug tables: the image's own (a fixture placed in the
// table's section) and those of modules.
#include <quarn/bug.h>
#include <quarn/panic.h>
#include <quarn/list.h>
#include "host_shims.h"

// Feeds report_bug and bug_table_find the addresses of two-byte arrays in place of trapping
// instructions, so nothing here executes one. The table fixture and module_image tie some
// addresses to a file, a line and flags; others stay unlisted to show the fallback. Results are
// read from return values and from the globals host_log and taint_flags, which outlive a test and
// so are reset before the calls they judge. Module records must be added before a lookup can see
// them and removed before their objects die.
static const unsigned char warn_site[2] = {0x0f, 0x0b};
static const unsigned char warn_site_nofile[2] = {0x0f, 0x0b};
static const unsigned char bug_site[2] = {0x0f, 0x0b};
static const unsigned char bug_site_nofile[2] = {0x0f, 0x0b};
static const unsigned char unlisted_ud2[2] = {0x0f, 0x0b};
static const unsigned char not_ud2[2] = {0x0f, 0x0a};
static const unsigned char module_site[2] = {0x0f, 0x0b};

// Order matters: the module test expects bug_site at index 2. A zero file pointer selects the
// message without file and line.
__attribute__((section("__bug_table"), used)) static const bug_entry image_table[] = {
	{(unsigned long)warn_site, (unsigned long)"drivers/a.c", 12, BUGFLAG_WARNING, 0},
	{(unsigned long)warn_site_nofile, 0, 0, BUGFLAG_WARNING, 0},
	{(unsigned long)bug_site, (unsigned long)"kernel/b.c", 34, 0, 0},
	{(unsigned long)bug_site_nofile, 0, 0, 0, 0},
};

// Expected text may hold one "@" where the address is printed in hex; the
// digits' padding is the formatter's business.
static bool log_matches(const std::string &log, const std::string &expect)
{
	size_t at = expect.find('@');
	if (at == std::string::npos)
		return log == expect;
	std::string head = expect.substr(0, at), tail = expect.substr(at + 1);
	// The +1 demands at least one address character. Testing the length first keeps the
	// subtraction in the tail comparison from wrapping when the log is shorter than the tail.
	if (log.size() < head.size() + tail.size() + 1 || log.compare(0, head.size(), head) ||
	    log.compare(log.size() - tail.size(), tail.size(), tail))
		return false;
	std::string mid = log.substr(head.size(), log.size() - head.size() - tail.size());
	return mid.find_first_not_of("0123456789abcdefx") == std::string::npos;
}

TEST(report_bug, kind_text_and_taint_per_site)
{
	struct row {
		const char *what;
		const unsigned char *site;
		int result;
		std::string log;
		unsigned int taint;
	};
	const std::string cut = "<0>------------[ cut here ]------------\n";
	// With a file the message reads "kernel BUG", without one "Kernel BUG", and the comparison is
	// case-sensitive.
	const row rows[] = {
		{"warning site", warn_site, BUG_TRAP_TYPE_WARN, cut + "<3>Badness at drivers/a.c:12\n",
		 TAINT_WARN},
		{"warning site without file", warn_site_nofile, BUG_TRAP_TYPE_WARN,
		 cut + "<3>Badness at @ [verbose debug info unavailable]\n",
		 TAINT_WARN},
		{"BUG site", bug_site, BUG_TRAP_TYPE_BUG, cut + "<2>kernel BUG at kernel/b.c:34!\n", 0},
		{"BUG site without file", bug_site_nofile, BUG_TRAP_TYPE_BUG,
		 cut + "<2>Kernel BUG at @ [verbose debug info unavailable]\n",
		 0},
		{"ud2 in no table", unlisted_ud2, BUG_TRAP_TYPE_BUG,
		 cut + "<2>Kernel BUG at @ [verbose debug info unavailable]\n",
		 0},
		{"not a ud2", not_ud2, BUG_TRAP_TYPE_NONE, "", 0},
	};
	for (const row &r : rows) {
		host_log.clear();
		// A warning row leaves TAINT_WARN set, which would fail the later BUG rows that expect 0.
		taint_flags = 0;
		EXPECT_EQ(report_bug((unsigned long)r.site, nullptr), r.result) << r.what;
		EXPECT_TRUE(log_matches(host_log, r.log)) << r.what << ": " << host_log;
		EXPECT_EQ(taint_flags, r.taint) << r.what;
	}
	taint_flags = 0;
}

// A module image: ELF header, then section names, then four section
// headers (null, .text, __bug_table, .shstrtab).
struct module_image {
	unsigned char bytes[64 + 64 + 4 * 64] = {};
	bug_entry table[2];
	module_bug_table bugs{};

	// The section header stores the address of this object's own table, so an image must not be
	// copied or moved once built.
	module_image(bool with_table, unsigned long site)
	{
		const char names[] = "\0.text\0__bug_table\0.shstrtab\0.data";
		__builtin_memcpy(bytes + 64, names, sizeof(names));
		put16(60, 4);  // section count
		put16(62, 3);  // name table index
		section(1, 1, 0);
		// Offset 7 comes after a NUL, ".text" and its NUL, so it names __bug_table; the other
		// offset reads as a different name and no table is found. The size covers two entries,
		// hence the count of 2 checked later.
		section(2, with_table ? 7 : 30, 2 * sizeof(bug_entry));
		section(3, 19, sizeof(names));
		set64(shdr(3) + 24, 64); // names at offset 64
		set64(shdr(2) + 16, (unsigned long)table);
		// A decoy at another address: a hit on entry 1 shows that the search goes past the first
		// entry.
		table[0] = {0x1234, 0, 0, 0, 0};
		table[1] = {site, (unsigned long)"mod.c", 7, 0, 0};
	}
	unsigned char *shdr(int i) { return bytes + 128 + 64 * i; }
	void put16(int off, unsigned short v) { __builtin_memcpy(bytes + off, &v, 2); }
	void set64(unsigned char *p, unsigned long v) { __builtin_memcpy(p, &v, 8); }
	void section(int i, unsigned int name, unsigned long size)
	{
		__builtin_memcpy(shdr(i), &name, 4);
		set64(shdr(i) + 32, size);
	}
	int add() { return bug_table_module_add(bytes, shdr(0), &bugs); }
};

TEST(bug_table, modules_are_searched_last_registered_first)
{
	// Both images list the same address, so the entry returned tells which module was searched
	// first.
	module_image a(true, (unsigned long)module_site), b(true, (unsigned long)module_site);
	module_image none(false, 0);
	EXPECT_EQ(bug_table_find((unsigned long)module_site), nullptr);
	ASSERT_EQ(a.add(), 0);
	EXPECT_EQ(a.bugs.table, a.table);
	EXPECT_EQ(a.bugs.count, 2u);
	EXPECT_EQ(bug_table_find((unsigned long)module_site), &a.table[1]);
	ASSERT_EQ(b.add(), 0);
	EXPECT_EQ(bug_table_find((unsigned long)module_site), &b.table[1]) << "the last registered wins";
	ASSERT_EQ(none.add(), 0);
	EXPECT_EQ(none.bugs.table, nullptr);
	EXPECT_EQ(none.bugs.count, 0u);
	EXPECT_EQ(bug_table_find((unsigned long)bug_site), &image_table[2]) << "the image comes first";

	host_log.clear();
	EXPECT_EQ(report_bug((unsigned long)module_site, nullptr), BUG_TRAP_TYPE_BUG);
	EXPECT_EQ(host_log, "<0>------------[ cut here ]------------\n<2>kernel BUG at mod.c:7!\n");

	bug_table_module_remove(&b.bugs);
	EXPECT_EQ(bug_table_find((unsigned long)module_site), &a.table[1]);
	bug_table_module_remove(&a.bugs);
	EXPECT_EQ(bug_table_find((unsigned long)module_site), nullptr);
	bug_table_module_remove(&none.bugs);
}
