// The 64-bit table's list against the numbers user programs depend on:
// the slots that must stay unimplemented and those that need the whole
// frame through their entry stub.
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

// Expands the table's list into a map from slot number to symbol name, afresh for each test.
std::map<unsigned int, std::string> table_rows()
{
	std::map<unsigned int, std::string> rows;
// Must be defined before the include, which expands it once per entry. emplace refuses a number
// already present, so a duplicate is reported and the first name is kept.
#define SYSCALL(nr, sym) EXPECT_TRUE(rows.emplace(nr, #sym).second) << "slot " << nr << " listed twice";
#include "../syscall_table_64.h"
#undef SYSCALL
	return rows;
}

TEST(syscall_table, every_slot_fits_the_table)
{
	auto rows = table_rows();
	// Has to stop the test here, since rbegin() of an empty map may not be dereferenced.
	ASSERT_FALSE(rows.empty());
	// The map is ordered by number, so its last key is the highest slot; 294 is the largest that
	// fits.
	EXPECT_LT(rows.rbegin()->first, 295u);
}

TEST(syscall_table, unimplemented_slots_stay_empty)
{
	const unsigned int ni[] = {134, 163, 174, 177, 178, 179, 181, 182, 183, 184, 185, 205, 211, 214,
				   215, 236, 237, 238, 239, 240, 241, 242, 243, 244, 245, 256, 279, 288};
	// Losing or adding a number by accident fails the build.
	static_assert(sizeof(ni) / sizeof(ni[0]) == 28);
	auto rows = table_rows();
	for (unsigned int nr : ni)
		EXPECT_EQ(rows.count(nr), 0u) << "slot " << nr << " must lead to sys_ni_syscall";
}

TEST(syscall_table, whole_frame_calls_go_through_their_stubs)
{
	const std::map<unsigned int, std::string> stubs = {
		{15, "stub_rt_sigreturn"}, {56, "stub_clone"}, {57, "stub_fork"}, {58, "stub_vfork"},
		{59, "stub_execve"},	   {131, "stub_sigaltstack"}, {172, "stub_iopl"},
	};
	auto rows = table_rows();
	// Indexing a missing slot inserts an empty name, which then fails the comparison.
	for (auto &[nr, name] : stubs)
		EXPECT_EQ(rows[nr], name) << "slot " << nr;
	// The other direction: a name starting with stub_ in a slot outside the list above is an error
	// too.
	for (auto &[nr, name] : rows) {
		if (name.rfind("stub_", 0) == 0) {
			EXPECT_EQ(stubs.count(nr), 1u) << name << " in slot " << nr << " is no entry stub";
		}
	}
}

TEST(syscall_table, calls_user_programs_rely_on_keep_their_numbers)
{
	const std::map<unsigned int, std::string> known = {
		{9, "sys_mmap"},	  {12, "sys_brk"},	    {13, "sys_rt_sigaction"}, {39, "sys_getpid"},
		{60, "sys_exit"},	  {61, "sys_wait4"},	    {62, "sys_kill"},	      {110, "sys_getppid"},
		{154, "sys_modify_ldt"}, {158, "sys_arch_prctl"}, {173, "sys_ioperm"},     {219, "sys_restart_syscall"},
		{231, "sys_exit_group"},
	};
	auto rows = table_rows();
	// A slot that was renumbered or dropped reads back as another name or an empty one.
	for (auto &[nr, name] : known)
		EXPECT_EQ(rows[nr], name) << "slot " << nr;
}

} // namespace
