// The generator's table read back through the kernel's own lookups.
#include <quarn/kallsyms.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include "symtab.h"
#include "exports.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using ksymgen::symbol;

namespace {

// The same address as _text in image_nm, so expected values can be written as text plus an offset.
constexpr unsigned long text = 0xffffffff80200000ul;

// Points the kernel's table at one built from rows; the bounds are those of
// a small image: text, rodata, data, init text, uninitialised data.
struct table_fixture : ::testing::Test {
	// kernel_symbols only points into t and count, so both are members that live as long as the
	// test's lookups.
	ksymgen::table t;
	unsigned long count = 0;
	unsigned long inittext = text + 0x4000, inittext_end = text + 0x4100;
	unsigned long image_end = text + 0x6000;

	void install(std::vector<symbol> rows, bool sort = true)
	{
		if (sort)
			ksymgen::sort_symbols(rows);
		// The pointers below are taken after this assignment, which replaces the vectors' buffers;
		// that is why a test may call install twice.
		t = ksymgen::compress(rows);
		count = t.count();
		kernel_symbols = {
			.addresses = (const unsigned long *)t.addresses.data(),
			.count = &count,
			.names = t.names.data(),
			.markers = (const unsigned long *)t.markers.data(),
			.token_table = t.token_table.data(),
			.token_index = t.token_index.data(),
			.text_start = (const char *)text,
			.text_end = (const char *)(text + 0x2000),
			.inittext_start = (const char *)inittext,
			.inittext_end = (const char *)inittext_end,
			.image_end = (const char *)image_end,
		};
	}
	// Clears the kernel's pointers before the fixture and the vectors they point into are
	// destroyed.
	void TearDown() override { kernel_symbols = {}; }

	static std::string sym(unsigned long addr)
	{
		char buf[KSYM_SYMBOL_LEN];
		int n = sprint_symbol(buf, addr);
		// sprint_symbol has to return the length of the text it wrote.
		EXPECT_EQ((size_t)n, std::string(buf).size());
		return buf;
	}
};

// What the image's nm gives, in nm's order: among aliases, names sort
// alphabetically, so linker marks often come first.
const char *image_nm = R"(ffffffff80200000 T _text
ffffffff80200000 0000000000000010 T image_entry
ffffffff80201000 0000000000000040 t _ZL16param_name_equalPKcS0_
ffffffff80201000 T _stext
ffffffff80201040 0000000000000020 T printk
ffffffff80201040 0000000000000020 T printk_alias
ffffffff80201060 W weak_fn
ffffffff80201080 t .L_local
ffffffff80202000 T _etext
ffffffff80202000 R __start_rodata
ffffffff80203000 0000000000000008 D some_data
ffffffff80204000 T _sinittext
ffffffff80204000 0000000000000100 t start_kernel
ffffffff80204100 T _einittext
ffffffff80205000 B __bss_start
ffffffff80205000 0000000000000008 b counter
ffffffff80206000 B _end
ffffffff80300000 0000000000000008 d beyond_end
                 U undefined_thing
                 w undefined_weak
0000000000001000 A abs_value
)";

// Sizes come from the distance to the next higher address, not from nm's size column: image_entry
// is listed with 0x10 bytes but shows 0x1000, as the next symbol is at text + 0x1000. weak_fn has
// no size in nm and shows 0xfa0, from 0x1060 to 0x2000, because .L_local at 0x1080 was dropped.
TEST_F(table_fixture, address_lookups_name_the_symbol_with_offset_and_size)
{
	install(ksymgen::parse_nm(image_nm));
	struct {
		const char *shows;
		unsigned long addr;
		const char *text;
	} rows[] = {
		{"a symbol with a size wins over a linker mark", text, "image_entry+0x0/0x1000"},
		{"a size reaches the next higher address", text + 0x20, "image_entry+0x20/0x1000"},
		{"C++ names lose mangling and parameters", text + 0x1008, "param_name_equal+0x8/0x40"},
		{"the first alias wins", text + 0x1040, "printk+0x0/0x20"},
		{"inside the first alias", text + 0x105f, "printk+0x1f/0x20"},
		{"assembler-local labels are not symbols", text + 0x1090, "weak_fn+0x30/0xfa0"},
		{"data", text + 0x3004, "some_data+0x4/0x1000"},
		{"init text", text + 0x4010, "start_kernel+0x10/0x100"},
		{"uninitialised data", text + 0x5007, "counter+0x7/0x1000"},
		{"the image's last byte is its own", text + 0x6000, "_end+0x0/0x0"},
		{"past every symbol: the hex form", text + 0x6001, "0xffffffff80206001"},
		{"symbols past _end are left out", 0xffffffff80300000ul, "0xffffffff80300000"},
		{"below the image", text - 1, "0xffffffff801fffff"},
		{"user addresses", 0x400000, "0x400000"},
	};
	for (const auto &r : rows)
		EXPECT_EQ(sym(r.addr), r.text) << r.shows << " (" << std::hex << r.addr << ")";
}

// An alias that address lookups never show, such as printk_alias, must still be found by name.
// "print" and "printk_alias_" check that a match covers the whole name, neither a prefix nor a
// longer word. A name outside the table gives 0, including beyond_end, which parse_nm cuts because
// it lies above _end.
TEST_F(table_fixture, name_lookups_find_the_first_entry_of_a_name)
{
	install(ksymgen::parse_nm(image_nm));
	struct {
		const char *name;
		unsigned long addr;
	} rows[] = {
		{"printk", text + 0x1040},        {"printk_alias", text + 0x1040},
		{"param_name_equal", text + 0x1000}, {"start_kernel", text + 0x4000},
		{"_end", text + 0x6000},          {"undefined_thing", 0},
		{"abs_value", 0},                 {"beyond_end", 0},
		{"print", 0},                     {"printk_alias_", 0},
		{"", 0},
	};
	for (const auto &r : rows)
		EXPECT_EQ(kallsyms_lookup_name(r.name), r.addr) << "\"" << r.name << "\"";
}

TEST_F(table_fixture, lookup_forms_agree_and_report_no_symbol_as_erange)
{
	install(ksymgen::parse_nm(image_nm));
	// The outputs start with recognisable wrong values, so a lookup that fails to write one of
	// them shows up.
	char name[KSYM_NAME_LEN] = "stale";
	char mod[MODULE_NAME_LEN] = "stale";
	unsigned long size = 1, offset = 1;
	char *modname = (char *)"stale";

	// The return value is the caller's own buffer. printk runs from 0x1040 to 0x1060, hence size
	// 0x20 and, for 0x1044, offset 4.
	EXPECT_EQ(kallsyms_lookup(text + 0x1044, &size, &offset, &modname, name), name);
	EXPECT_STREQ(name, "printk");
	EXPECT_EQ(size, 0x20u);
	EXPECT_EQ(offset, 4u);
	EXPECT_EQ(modname, nullptr);

	EXPECT_EQ(lookup_symbol_name(text + 0x4001, name), 0);
	EXPECT_STREQ(name, "start_kernel");
	EXPECT_EQ(kallsyms_lookup_attrs(text + 0x3000, &size, &offset, mod, name), 0);
	EXPECT_STREQ(name, "some_data");
	EXPECT_STREQ(mod, "");
	EXPECT_TRUE(kallsyms_size_offset(text + 0x3001, &size, &offset));
	EXPECT_EQ(size, 0x1000u);
	EXPECT_EQ(offset, 1u);

	// No symbol: the name is cleared, the outputs are left alone.
	size = offset = 7;
	// Six bytes are the five letters and the NUL. The buffer is refilled so that the empty name
	// below can only come from the failing lookup.
	__builtin_memcpy(name, "stale", 6);
	// text + 0x7000 lies above the image's end at 0x6000, and the 0x1000 used below lies under its
	// start, so both sides are covered.
	EXPECT_EQ(kallsyms_lookup(text + 0x7000, &size, &offset, &modname, name), nullptr);
	EXPECT_STREQ(name, "");
	EXPECT_EQ(lookup_symbol_name(text + 0x7000, name), -ERANGE);
	EXPECT_EQ(kallsyms_lookup_attrs(0x1000, &size, &offset, mod, name), -ERANGE);
	EXPECT_FALSE(kallsyms_size_offset(0x1000, &size, &offset));
	EXPECT_EQ(size, 7u);
	EXPECT_EQ(offset, 7u);
}

TEST_F(table_fixture, the_last_symbol_reaches_the_end_of_its_region)
{
	// No _end row: the bounds decide the last symbol's size.
	install({{text + 0x4000, true, 't', "init_fn"}, {text + 0x5000, true, 'b', "last_bss"}});
	// No higher symbol follows, so the end of the image closes it: 0x6000 - 0x5000 = 0x1000.
	EXPECT_EQ(sym(text + 0x5010), "last_bss+0x10/0x1000");
	install({{text, true, 'T', "first"}, {text + 0x4000, true, 't', "last_init"}});
	// Inside init text the end of that region counts: 0x4100 - 0x4000 = 0x100.
	EXPECT_EQ(sym(text + 0x4010), "last_init+0x10/0x100");
	// The looked-up address picks the region, not the symbol's start: 0x4101 is past init text, so
	// the same symbol now reaches the image's end, 0x6000 - 0x4000 = 0x2000.
	EXPECT_EQ(sym(text + 0x4101), "last_init+0x101/0x2000");
}

TEST_F(table_fixture, the_empty_table_of_the_first_link_answers_in_hex)
{
	// With no rows compress gives a count of 0, no markers and 256 empty tokens, so lookups must
	// stop at the count before they read a marker.
	install({});
	EXPECT_EQ(sym(text + 0x10), "0xffffffff80200010");
	EXPECT_EQ(kallsyms_lookup_name("printk"), 0u);
	char name[KSYM_NAME_LEN];
	EXPECT_EQ(lookup_symbol_name(text, name), -ERANGE);
	// Before any table is installed at all (host start), likewise.
	kernel_symbols = {};
	// Here even the pointer to the count is null, unlike the empty table above, where it points to
	// a 0.
	EXPECT_EQ(sym(text), "0xffffffff80200000");
}

TEST_F(table_fixture, many_symbols_cross_the_markers)
{
	std::vector<symbol> rows;
	// Type letters and name endings vary, so entries differ in length and a wrong step between
	// them would give wrong text.
	for (int i = 0; i < 700; i++)
		rows.push_back({text + 0x10ul * i, true, i % 2 ? 't' : 'T',
				"fn_" + std::to_string(i) + (i % 3 ? "_helper" : "")});
	install(rows);
	// One marker each for entries 0, 256 and 512.
	ASSERT_EQ(t.markers.size(), 3u);
	// Indexes at and next to the marker boundaries, plus the first and last entry.
	for (int i : {0, 255, 256, 257, 511, 512, 699}) {
		char want[64];
		// Symbols are 0x10 apart. The last one, at 0x2bb0, reaches the image's end instead and
		// shows 0x3450.
		snprintf(want, sizeof(want), "%s+0x4/%#lx", rows[i].name.c_str(),
			 i == 699 ? image_end - (text + 0x10ul * i) : 0x10ul);
		EXPECT_EQ(sym(text + 0x10ul * i + 4), want) << i;
		EXPECT_EQ(kallsyms_lookup_name(rows[i].name.c_str()), text + 0x10ul * i) << i;
		EXPECT_EQ(ksymgen::expand(t, i), rows[i].type + rows[i].name) << i;
	}
}

TEST_F(table_fixture, names_longer_than_the_buffer_are_cut_at_127)
{
	std::string longname(300, 'x');
	install({{text, true, 'T', longname}, {text + 0x10, true, 'T', "after"}});
	char name[KSYM_NAME_LEN];
	ASSERT_EQ(lookup_symbol_name(text + 1, name), 0);
	// 127 characters and the NUL fill the 128-byte buffer.
	EXPECT_EQ(std::string(name), longname.substr(0, 127));
	// The entry after the cut name must still decode, so the stored length has to match the
	// shortened text. Its size is 0x6000 - 0x10: a last symbol in text reaches the image's end,
	// not text_end at 0x2000.
	EXPECT_EQ(sym(text + 0x10), "after+0x0/0x5ff0");
}

// The constructor row keeps its class, and the static inside start_kernel keeps the "()" because
// that list is not at the end of the name. "_Znot_mangled" has the prefix but does not demangle,
// so it comes back as it was.
TEST(kallsyms_gen, plain_names_of_linkage_names)
{
	struct {
		const char *linkage, *plain;
	} rows[] = {
		{"printk", "printk"},
		{"_ZL23warn_returns_and_taintsP5ktest", "warn_returns_and_taints"},
		{"_ZN10spin_guardC2EP10spinlock_t", "spin_guard::spin_guard"},
		{"_ZNK3foo3barEv", "foo::bar"},
		{"_ZL3fooi.isra.0", "foo.isra.0"},
		{"_ZZ12start_kernelvE4once", "start_kernel()::once"},
		{"_Znot_mangled", "_Znot_mangled"},
		{"f.cold", "f.cold"},
	};
	for (const auto &r : rows)
		EXPECT_EQ(ksymgen::plain_name(r.linkage), r.plain) << r.linkage;
}

TEST(kallsyms_gen, same_names_in_another_order_give_a_table_of_the_same_size)
{
	// The image's second and third links rely on this: their tables hold the
	// same names, possibly in another order among aliases.
	std::vector<symbol> rows = ksymgen::parse_nm(image_nm), rev(rows.rbegin(), rows.rend());
	// compress does not sort, so b really holds its entries in reverse.
	ksymgen::table a = ksymgen::compress(rows), b = ksymgen::compress(rev);
	EXPECT_EQ(a.token_table, b.token_table);
	EXPECT_EQ(a.names.size(), b.names.size());
	// The entries' bytes are only rearranged and the single marker is 0 in both, so the printed
	// digits add up to the same length.
	EXPECT_EQ(ksymgen::emit_assembly(a).size(), ksymgen::emit_assembly(b).size());
}

TEST(ksymtab_check, export_tables_problems)
{
	using ksymgen::export_table;
	export_table good{"__ksymtab", {"printk", "panic"}, {1, 2}, true, {0x1234, 0x5678}};
	export_table gpl{"__ksymtab_gpl", {"idr_get"}, {3}, true, {0x9}};
	// Each row expects the exact list of problems, so an extra message fails as well as a missing
	// one. In the checksum row, 1ull << 32 is the smallest value that no longer fits 32 bits.
	struct {
		const char *shows;
		std::vector<export_table> tables;
		std::vector<std::string> problems;
	} rows[] = {
		{"sound tables", {good, gpl}, {}},
		{"empty tables need no checksums", {{"__ksymtab", {}, {}, false, {}}}, {}},
		{"a table without its checksum section",
		 {{"__ksymtab", {"a"}, {1}, false, {}}},
		 {"__ksymtab: 1 symbols but 0 checksums"}},
		{"a symbol without its checksum",
		 {{"__ksymtab", {"a", "b"}, {1, 2}, true, {5}}},
		 {"__ksymtab: 2 symbols but 1 checksums"}},
		{"a name in both tables",
		 {good, {"__ksymtab_gpl", {"panic"}, {4}, true, {1}}},
		 {"panic: exported twice (__ksymtab, __ksymtab_gpl)"}},
		{"a name twice in one table",
		 {{"__ksymtab", {"a", "a"}, {1, 2}, true, {1, 1}}},
		 {"a: exported twice (__ksymtab, __ksymtab)"}},
		{"a checksum wider than 32 bits",
		 {{"__ksymtab", {"a"}, {1}, true, {1ull << 32}}},
		 {"a: checksum wider than 32 bits"}},
		{"an entry without a name",
		 {{"__ksymtab", {""}, {1}, true, {1}}},
		 {"__ksymtab: entry 0 has no name or no address"}},
	};
	for (const auto &r : rows)
		EXPECT_EQ(ksymgen::export_problems(r.tables), r.problems) << r.shows;
}

TEST(ksymtab_check, required_exports)
{
	using ksymgen::export_table;
	std::vector<export_table> tables{{"__ksymtab", {"printk", "jiffies"}, {1, 2}, true, {1, 2}},
					 {"__ksymtab_gpl", {"queue_work"}, {3}, true, {3}}};
	// Seven lines with five requirements: the comment and the blank line do not count, and a
	// comment after a name is cut off. queue_work is asked for once in each table, so just one of
	// the two can be met.
	std::istringstream list("# a comment line\n"
				"printk\n"
				"\n"
				"queue_work gpl # in the second table\n"
				"jiffies gpl\n"
				"queue_work\n"
				"request_irq\n");
	std::vector<std::string> bad;
	std::vector<ksymgen::required_export> req = ksymgen::parse_required_exports(list, bad);
	EXPECT_TRUE(bad.empty());
	ASSERT_EQ(req.size(), 5u);
	// Problems follow the order of the list, not that of the tables.
	EXPECT_EQ(ksymgen::missing_exports(tables, req),
		  (std::vector<std::string>{"jiffies: exported in __ksymtab, wanted in __ksymtab_gpl",
					    "queue_work: exported in __ksymtab_gpl, wanted in __ksymtab",
					    "request_irq: not exported"}));

	// A word the list does not know is refused, not read as a name.
	std::istringstream broken("printk\nfree_irq GPL\nmod_timer gpl extra\n");
	// Emptied so that the comparison below sees the second list's lines alone.
	bad.clear();
	req = ksymgen::parse_required_exports(broken, bad);
	// Line numbers start at 1, and "GPL" in capitals is not the word "gpl". The good first line is
	// still returned.
	EXPECT_EQ(bad, (std::vector<std::string>{"line 2: free_irq GPL", "line 3: mod_timer gpl extra"}));
	EXPECT_EQ(req.size(), 1u);
}

} // namespace
