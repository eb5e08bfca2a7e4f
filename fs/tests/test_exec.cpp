// The format search with fake formats and a recording module loader, and
// the "#!" and misc-rule parsers.
#include <quarn/binfmts.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include "fake_kmod.h"
#include "host_shims.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts handler calls over both formats together, so one full pass of the search adds 2.
int calls;
// Refusing with -ENOEXEC lets the search go on to the next format, so both are reached in a pass.
int refuse(struct exec_request *, struct entry_regs *)
{
	calls++;
	return -ENOEXEC;
}

struct format_search : ::testing::Test {
	// Zeroed, so a null load_binary marks a format that was not registered; TearDown relies on
	// this.
	struct binary_format fmts[2] = {};
	struct exec_request req = {};
	void SetUp() override
	{
		// The table is rebuilt with just a name, fixed up and then made current, in that order, so
		// hooks set by another test do not carry over.
		default_security_ops = {.name = "default"};
		security_fixup_ops(&default_security_ops);
		security_ops = &default_security_ops;
		module_requests.clear();
		calls = 0;
		req.mm = (struct mm_struct *)&req; // still before the point of no return
		req.file = (struct file *)&fmts; // held, never touched by the fakes
	}
	void TearDown() override
	{
		// The formats live in the fixture, which is destroyed after each test; one left registered
		// would leave the search with a dangling pointer.
		for (auto &f : fmts)
			if (f.load_binary)
				unregister_binfmt(&f);
	}
	void add_formats()
	{
		for (auto &f : fmts) {
			f.load_binary = refuse;
			ASSERT_EQ(register_binfmt(&f), 0);
		}
	}
	void header(const char *bytes) { memcpy(req.header, bytes, 4); }
};

// The tab counts as printable here. The search ends after one pass over the two formats, hence 2
// calls.
TEST_F(format_search, printable_header_asks_no_module)
{
	add_formats();
	header("abc\t");
	EXPECT_EQ(search_binary_handler(&req, nullptr), -ENOEXEC);
	EXPECT_TRUE(module_requests.empty());
	EXPECT_EQ(calls, 2);
}

// Bytes 2 and 3 are 01 and 02, read as a little-endian 16-bit number: 0x0201. Two passes over two
// formats make 4 calls, with one request for each pass.
TEST_F(format_search, other_header_asks_twice_for_bytes_2_and_3)
{
	add_formats();
	// The literal is split because E is a hex digit and would otherwise join the \x7f escape.
	header("\x7f" "E\x01\x02");
	EXPECT_EQ(search_binary_handler(&req, nullptr), -ENOEXEC);
	EXPECT_EQ(module_requests, (std::vector<std::string>{"binfmt-0201", "binfmt-0201"}));
	EXPECT_EQ(calls, 4);
}

// With nothing registered no handler returns -ENOEXEC, so the result stays -ENOENT and even an
// unprintable header asks for no module.
TEST_F(format_search, no_format_is_enoent)
{
	header("\x7f" "E\x01\x02");
	EXPECT_EQ(search_binary_handler(&req, nullptr), -ENOENT);
	EXPECT_TRUE(module_requests.empty());
}

TEST(format_table, registering_none_is_einval) { EXPECT_EQ(register_binfmt(nullptr), -EINVAL); }

// interp and arg are compared just for rows that want 0; a null arg means the line has no
// argument.
struct script_row {
	const char *line;
	int want;
	const char *interp, *arg;
};

TEST(script_line, interpreter_and_one_argument)
{
	// Blanks around the interpreter and at the end are dropped, while those inside the argument
	// stay, since everything after the interpreter is one argument.
	const script_row rows[] = {
		{"#!/x -e -x\nrest", 0, "/x", "-e -x"},
		{"#! \t/bin/sh  \t\n", 0, "/bin/sh", nullptr},
		{"#!/bin/sh \t arg with  blanks \t \n", 0, "/bin/sh", "arg with  blanks"},
		{"#!", -ENOEXEC, nullptr, nullptr},
		{"#! \t \n/bin/sh", -ENOEXEC, nullptr, nullptr},
	};
	for (const auto &r : rows) {
		char header[EXEC_HEADER_SIZE] = {};
		strncpy(header, r.line, sizeof(header));
		char *interp = nullptr, *arg = nullptr;
		ASSERT_EQ(script_parse_line(header, &interp, &arg), r.want) << r.line;
		if (r.want)
			continue;
		EXPECT_STREQ(interp, r.interp) << r.line;
		if (r.arg)
			EXPECT_STREQ(arg, r.arg) << r.line;
		else
			EXPECT_EQ(arg, nullptr) << r.line;
	}
}

// The buffer is filled without a terminator, so the parser has to end the line itself. "#!/i "
// takes 5 of the 127 bytes, which leaves an argument of 122.
TEST(script_line, only_127_bytes_of_a_line_without_newline_count)
{
	char header[EXEC_HEADER_SIZE];
	memset(header, 'x', sizeof(header));
	memcpy(header, "#!/i ", 5);
	char *interp, *arg;
	ASSERT_EQ(script_parse_line(header, &interp, &arg), 0);
	EXPECT_STREQ(interp, "/i");
	EXPECT_EQ(strlen(arg), 127u - 5);
}

// A rule as written to "register", with the room the parser needs.
struct rule_text {
	std::vector<char> buf;
	explicit rule_text(const std::string &s) : buf(s.begin(), s.end()) { buf.resize(s.size() + 9); }
	size_t count() const { return buf.size() - 9; }
};

int parse(const std::string &s, struct misc_entry *e)
{
	// Growing the outer vector moves the inner ones, which keep their heap storage, so entries
	// parsed earlier still point at live text.
	static std::vector<rule_text> keep; // the entry points into its text
	keep.emplace_back(s);
	*e = {};
	return misc_parse_rule(e, keep.back().buf.data(), keep.back().count());
}

TEST(misc_rule, magic_rule_unquotes_in_place)
{
	struct misc_entry e;
	// The first character is the separator, ':' here and ',' below. The doubled backslash reaches
	// the parser as an escape of four characters that shrinks to one byte, so the magic's size is
	// 4.
	ASSERT_EQ(parse(":elf:M::\\x7fELF::/bin/run:", &e), 0);
	EXPECT_STREQ(e.name, "elf");
	EXPECT_EQ(e.size, 4);
	EXPECT_EQ(memcmp(e.magic, "\x7f" "ELF", 4), 0);
	EXPECT_EQ(e.mask, nullptr);
	EXPECT_EQ(e.offset, 0);
	EXPECT_STREQ(e.interpreter, "/bin/run");
	EXPECT_EQ(e.flags, 3ul);

	// Offset 126 plus 2 bytes of magic just fits the header; 127 plus 2 is refused below. An
	// escape takes two hex digits, so \xAbc is the byte 0xAB and then 'c'.
	ASSERT_EQ(parse(",m,M,126,\\xAbc,\\xff\\x0f,/i,OP\n", &e), 0);
	EXPECT_EQ(e.offset, 126);
	EXPECT_EQ(e.size, 2);
	EXPECT_EQ(memcmp(e.mask, "\xff\x0f", 2), 0);
	EXPECT_EQ(e.flags, 3ul | MISC_FLAG_OPEN_BINARY | MISC_FLAG_PRESERVE_ARGV0);
}

// An extension rule takes its text from the magic field and disregards offset and mask. Flag C
// sets the open-binary flag as well.
TEST(misc_rule, extension_rule_and_credentials_imply_open)
{
	struct misc_entry e;
	ASSERT_EQ(parse(":txt:E:ignored:txt:ignored:/bin/show:C", &e), 0);
	EXPECT_STREQ(e.magic, "txt");
	EXPECT_EQ(e.flags, 1ul | MISC_FLAG_CREDENTIALS | MISC_FLAG_OPEN_BINARY);
}

TEST(misc_rule, refused_rules)
{
	const char *const rules[] = {
		":elf:M::\\x7fELF:\\xff\\xff\\xff:/bin/run:", // mask of 3 bytes for a magic of 4
		"::M::\\x7fELF::/bin/run:",		   // no name
		":..:M::ab::/bin/run:",
		":a/b:M::ab::/bin/run:",
		":x:Q::ab::/bin/run:",		// unknown type
		":x:M:1a:ab::/bin/run:",	// offset not decimal
		":x:M:128:ab::/bin/run:",	// offset past the header
		":x:M:127:ab::/bin/run:",	// magic past the header
		":x:M::\\x7g::/bin/run:",	// bad escape
		":x:M::::/bin/run:",		// empty magic
		":x:E::a/b::/bin/run:",		// extension with a slash
		":x:M::ab:::",			// no interpreter
		":x:M::ab::/bin/run:X",		// unknown flag
		":x:M::ab::/bin/run:P\n\n",	// more after the newline
	};
	for (const char *r : rules) {
		struct misc_entry e;
		EXPECT_EQ(parse(r, &e), -EINVAL) << r;
	}
}

TEST(misc_rule, commands)
{
	// A single trailing newline is accepted, but the rest must match in full: "10" is not taken
	// for "1".
	struct row {
		const char *text;
		int want;
	} rows[] = {{"", 0}, {"0", 1}, {"1\n", 2}, {"-1", 3}, {"-1\n", 3}, {"2", -EINVAL}, {"-1\n\n", -EINVAL},
		    {"10", -EINVAL}};
	for (const auto &r : rows)
		EXPECT_EQ(misc_parse_command(r.text, strlen(r.text)), r.want) << r.text;
}

} // namespace
