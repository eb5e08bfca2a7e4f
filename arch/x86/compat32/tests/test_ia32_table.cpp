// The 32-bit table against the kinds its slots must have: which numbers
// are stubs, wrappers, the file-system, process, 16-bit id and legacy
// calls, and which reuse the 64-bit handler.
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <string>
#include <asm/ia32.h>

namespace {

struct row {
	unsigned int nr;
	char kind;
	const char *sym;
};

const row rows[] = {
#define IA32_SYSCALL(nr, kind, sym) {nr, #kind[0], #sym},
#include "../ia32_syscall_table.h"
#undef IA32_SYSCALL
};

const std::set<std::string> table64 = {
#define SYSCALL(nr, sym) #sym,
#include "../../kernel/syscall_table_64.h"
#undef SYSCALL
};

struct kind_case {
	char kind;
	std::set<unsigned int> numbers;
};

const kind_case kinds[] = {
	{'Q', {17, 31, 32, 35, 44, 53, 56, 58, 98, 112, 127, 130, 134, 137, 167, 188, 189, 222, 223, 251, 273, 285}},
	{'G', {51, 131, 274, 275, 276, 277, 278, 279, 280, 281, 282, 294, 317}},
	{'W', {2,   7,   11,  19,  37,  42,  59,  62,  67,  72,  78,  79,  82,  90,  109, 110,
	       113, 117, 119, 120, 125, 149, 161, 166, 173, 174, 175, 176, 178, 180, 181, 186,
	       187, 190, 192, 193, 194, 195, 196, 197, 225, 250, 253, 272, 300, 314, 324}},
	{'F', {5,   21,  30,  54,  55,  89,  99,  100, 106, 107, 108, 141, 142, 145, 146, 169, 220,
	       221, 245, 247, 248, 268, 269, 271, 295, 299, 308, 309, 316, 320, 321, 325, 326, 327}},
	{'P', {13,  25,  43,  73,  75,  76,  77,  104, 105, 114, 116, 124, 126, 162,
	       177, 191, 241, 242, 259, 260, 261, 264, 265, 266, 267, 283, 284}},
	{'U', {16, 23, 24, 46, 47, 49, 50, 70, 71, 80, 81, 95, 138, 139, 164, 165, 170, 171, 182}},
	{'L', {18, 22, 26, 28, 34, 48, 68, 69, 84, 86, 102, 140, 240, 243, 244, 311, 312, 318}},
};

TEST(ia32_table, every_slot_has_the_kind_of_its_number)
{
	ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), (size_t)IA32_NR_syscalls);
	std::set<unsigned int> listed;
	for (const auto &k : kinds) {
		for (unsigned int n : k.numbers) {
			ASSERT_LT(n, (unsigned int)IA32_NR_syscalls);
			EXPECT_EQ(rows[n].kind, k.kind) << "slot " << n;
			EXPECT_TRUE(listed.insert(n).second) << "slot " << n << " in two kinds";
		}
	}
	unsigned int native = 0;
	for (unsigned int n = 0; n < IA32_NR_syscalls; n++) {
		EXPECT_EQ(rows[n].nr, n);
		if (!listed.count(n)) {
			EXPECT_EQ(rows[n].kind, 'N') << "slot " << n;
			native++;
		}
	}
	EXPECT_EQ(native, 153u);
}

// Both stubs give -ENOSYS, each through its own routine; a 64-bit entry
// stub expects the 64-bit frame and must never be reached from here.
TEST(ia32_table, stubs_and_handlers_are_the_right_routines)
{
	for (const auto &r : rows) {
		std::string sym = r.sym;
		if (r.kind == 'Q')
			EXPECT_EQ(sym, "quiet_ni_syscall") << "slot " << r.nr;
		else if (r.kind == 'G')
			EXPECT_EQ(sym, "sys_ni_syscall") << "slot " << r.nr;
		else
			EXPECT_NE(sym, "quiet_ni_syscall") << "slot " << r.nr;
		EXPECT_NE(sym.rfind("stub_", 0), 0u) << "slot " << r.nr << ": " << sym;
	}
}

// Slots whose 32-bit call is the 64-bit one reach the 64-bit handler of
// that call: a sample checked by name, so a row shifted by one shows.
TEST(ia32_table, native_rows_name_their_64_bit_handler)
{
	const struct {
		unsigned int nr;
		const char *sym;
	} cases[] = {
		{0, "sys_restart_syscall"}, {1, "sys_exit"},	  {3, "sys_read"},	 {4, "sys_write"},
		{20, "sys_getpid"},	    {45, "sys_brk"},	  {52, "sys_umount"},	 {64, "sys_getppid"},
		{122, "sys_uname"},	    {199, "sys_getuid"}, {239, "sys_sendfile64"}, {252, "sys_exit_group"},
		{332, "sys_inotify_init1"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(rows[c.nr].sym, c.sym) << "slot " << c.nr;
	// The 64-bit table's names are the ones the native rows must use.
	for (unsigned int n : {0u, 1u, 3u, 4u, 20u, 45u, 52u, 64u, 122u, 199u, 239u, 252u})
		EXPECT_TRUE(table64.count(rows[n].sym)) << "slot " << n << ": " << rows[n].sym;
}

// The calls that take the whole frame go through the 32-bit stubs, which
// leave by the 32-bit road.
TEST(ia32_table, frame_calls_take_the_32_bit_stubs)
{
	const struct {
		unsigned int nr;
		const char *sym;
	} cases[] = {
		{2, "stub32_fork"}, {11, "stub32_execve"}, {110, "stub32_iopl"}, {120, "stub32_clone"}, {190, "stub32_vfork"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(rows[c.nr].sym, c.sym) << "slot " << c.nr;
}

} // namespace
