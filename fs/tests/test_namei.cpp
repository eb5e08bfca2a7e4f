// The access decisions on the host: the mode-bit check with its capability
// overrides over a fake inode, the full check's read-only and immutable
// rules, and the open-flag conversion.
#include <quarn/namei.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include "host_shims.h"

#include <gtest/gtest.h>

// Group membership is the filesystem group alone here: the identity code
// and its supplementary lists are not linked.
extern "C" int in_group_p(u32 grp) { return grp == current->fsgid; }

namespace {

// Each case runs with `me` as the current task against the one fake inode. The in_group_p above
// compares with current->fsgid, so changing the task's ids moves a row into another permission
// class.
struct permission : ::testing::Test {
	struct task_struct me{};
	struct super_block sb{};
	struct inode inode{};
	void SetUp() override
	{
		// With both ids 1000, a row whose uid is 1000 tests the owner digit, one with another uid
		// and gid 1000 the group digit, and one with 0 and 0 the others digit.
		me.fsuid = 1000;
		me.fsgid = 1000;
		me.cap_effective = __cap_empty_set;
		host_pda.pcurrent = &me;
		// Assigning the whole table anew clears the hooks, so nothing set in it by an earlier test
		// carries over; security_fixup_ops then works on a table that holds only its name.
		default_security_ops = {.name = "default"};
		security_fixup_ops(&default_security_ops);
		security_ops = &default_security_ops;
		inode.i_sb = &sb;
		spin_lock_init(&inode.i_lock);
	}
	// `me` is part of the fixture and dies with it, so the current pointer has to go back to
	// init_task, or later code would read a dead task.
	void TearDown() override { host_pda.pcurrent = &init_task; }
	// Replaces the set rather than adding to it: an empty list takes every capability away, so one
	// row's overrides cannot leak into the next.
	void caps(std::initializer_list<int> list)
	{
		me.cap_effective = __cap_empty_set;
		for (int n : list)
			cap_raise(&me.cap_effective, n);
	}
};

struct perm_row {
	const char *what;
	unsigned int mode;
	u32 uid, gid;
	int mask;
	// An initializer_list only refers to its elements. Bracing the rows directly in a local table
	// keeps those elements alive as long as the table.
	std::initializer_list<int> caps;
	int want;
};

// For 0044 with uid 1000 the owner digit is 0, so the read fails although others hold 4; for 0406
// with gid 1000 the group digit 0 decides and the 6 for others is not looked at.
TEST_F(permission, unix_check_and_capability_overrides)
{
	const int dac = CAP_DAC_OVERRIDE, search = CAP_DAC_READ_SEARCH;
	const perm_row rows[] = {
		// the class is chosen by owner, then group, then others; never merged
		{"owner read", S_IFREG | 0400, 1000, 0, PERM_READ, {}, 0},
		{"owner without, others with", S_IFREG | 0044, 1000, 0, PERM_READ, {}, -EACCES},
		{"group write", S_IFREG | 0020, 0, 1000, PERM_WRITE, {}, 0},
		{"group without, others with", S_IFREG | 0406, 0, 1000, PERM_WRITE, {}, -EACCES},
		{"others read+write", S_IFREG | 0006, 0, 0, PERM_READ | PERM_WRITE, {}, 0},
		{"others read only", S_IFREG | 0004, 0, 0, PERM_READ | PERM_WRITE, {}, -EACCES},
		{"append and open bits are not mode bits", S_IFREG | 0004, 0, 0, PERM_READ | PERM_APPEND | PERM_OPEN, {}, 0},
		// overriding: any access except execution of a file with no x bit
		{"override write", S_IFREG | 0000, 0, 0, PERM_WRITE, {dac}, 0},
		{"override exec with some x bit", S_IFREG | 0100, 0, 0, PERM_EXEC, {dac}, 0},
		{"override exec without x bits", S_IFREG | 0666, 0, 0, PERM_EXEC, {dac, search}, -EACCES},
		{"override search of a directory", S_IFDIR | 0000, 0, 0, PERM_EXEC, {dac}, 0},
		// read-search: reading anything, searching and reading directories
		{"read-search read", S_IFREG | 0000, 0, 0, PERM_READ, {search}, 0},
		{"read-search read+write", S_IFREG | 0000, 0, 0, PERM_READ | PERM_WRITE, {search}, -EACCES},
		{"read-search exec of a file", S_IFREG | 0110, 0, 0, PERM_EXEC, {search}, -EACCES},
		{"read-search directory search", S_IFDIR | 0000, 0, 0, PERM_EXEC | PERM_READ, {search}, 0},
		{"read-search directory write", S_IFDIR | 0000, 0, 0, PERM_WRITE, {search}, -EACCES},
		{"no capability", S_IFDIR | 0000, 0, 0, PERM_EXEC, {}, -EACCES},
	};
	for (auto &r : rows) {
		inode.i_mode = (unsigned short)r.mode;
		inode.i_uid = r.uid;
		inode.i_gid = r.gid;
		caps(r.caps);
		// The null callback leaves ACLs out, so mode bits and capabilities alone decide.
		EXPECT_EQ(generic_permission(&inode, r.mask, nullptr), r.want) << r.what;
	}
}

// Plain globals, because the callback is a bare function pointer with no context argument. SetUp
// does not reset them; whoever passes fake_acl sets them first.
int acl_answer;
int acl_calls;
int fake_acl(struct inode *inode, int mask)
{
	acl_calls++;
	return acl_answer;
}

TEST_F(permission, acl_check_only_for_the_group_class)
{
	// Uid and gid 0 keep the caller out of the owner and group classes. Mode 0070 would then
	// refuse a read by its others digit, so a result of 0 can only come from the ACL's grant.
	inode.i_uid = 0;
	inode.i_gid = 0;
	sb.s_flags = MS_POSIXACL;
	struct {
		unsigned int mode;
		int answer;
		std::initializer_list<int> caps;
		int want, calls;
	} rows[] = {
		{S_IFREG | 0070, 0, {}, 0, 1},		      // the ACL grants
		{S_IFREG | 0070, -EPERM, {}, -EPERM, 1},      // its own error
		{S_IFREG | 0074, -EAGAIN, {}, 0, 1},	      // no ACL: the mode's others class
		{S_IFREG | 0074, -EACCES, {CAP_DAC_OVERRIDE}, 0, 1}, // refused: capabilities still count
		{S_IFREG | 0074, -EACCES, {}, -EACCES, 1},    // refused despite the others' bit
		{S_IFREG | 0004, -EPERM, {}, 0, 0},	      // no group bits: not asked
	};
	for (auto &r : rows) {
		inode.i_mode = (unsigned short)r.mode;
		acl_answer = r.answer;
		acl_calls = 0;
		caps(r.caps);
		EXPECT_EQ(generic_permission(&inode, PERM_READ, fake_acl), r.want) << std::oct << r.mode;
		// The count separates "asked" from "not asked" where the result alone could mislead: mode
		// 0004 has group digit 0, so the -EPERM waiting in acl_answer must not surface and the
		// count stays 0.
		EXPECT_EQ(acl_calls, r.calls) << std::oct << r.mode;
	}
	// acl_answer still holds -EPERM from the last row, so the -EACCES expected here comes from the
	// owner digit 0 of 0070 and not from the callback.
	inode.i_uid = 1000; // the owner is never asked about
	inode.i_mode = S_IFREG | 0070;
	acl_calls = 0;
	EXPECT_EQ(generic_permission(&inode, PERM_READ, fake_acl), -EACCES);
	EXPECT_EQ(acl_calls, 0);
}

TEST_F(permission, read_only_and_immutable_refuse_writes)
{
	// With the override held, the mode bits cannot be what refuses a write, so each refusal below
	// comes from the superblock or inode flag: -EROFS for the first, -EACCES for the second.
	caps({CAP_DAC_OVERRIDE});
	struct {
		unsigned int mode, sb_flags, i_flags;
		int mask, want;
	} rows[] = {
		{S_IFREG | 0666, MS_RDONLY, 0, PERM_WRITE, -EROFS},
		{S_IFDIR | 0777, MS_RDONLY, 0, PERM_WRITE, -EROFS},
		{S_IFLNK | 0777, MS_RDONLY, 0, PERM_WRITE, -EROFS},
		{S_IFCHR | 0666, MS_RDONLY, 0, PERM_WRITE, 0}, // devices are written elsewhere
		{S_IFIFO | 0666, MS_RDONLY, 0, PERM_WRITE, 0},
		{S_IFREG | 0666, MS_RDONLY, 0, PERM_READ, 0},
		{S_IFREG | 0666, 0, INODE_IMMUTABLE, PERM_WRITE, -EACCES},
		{S_IFREG | 0666, 0, INODE_IMMUTABLE, PERM_READ, 0},
	};
	for (auto &r : rows) {
		// All three inputs are set in every round, so a read-only or immutable flag does not
		// outlast its row.
		inode.i_mode = (unsigned short)r.mode;
		sb.s_flags = r.sb_flags;
		inode.i_flags = r.i_flags;
		EXPECT_EQ(inode_permission(&inode, r.mask), r.want) << std::oct << r.mode;
	}
}

int fs_says_yes(struct inode *inode, int mask, struct nameidata *nd) { return 0; }

// Mode 0666 has no x bit, so execution fails even though the filesystem's method returns 0. One x
// bit in any class, as in 0001, is enough to let the method's answer stand.
TEST_F(permission, execution_needs_an_execute_bit_whatever_the_filesystem_says)
{
	const struct inode_operations ops = {.permission = fs_says_yes};
	inode.i_op = &ops;
	inode.i_mode = S_IFREG | 0666;
	EXPECT_EQ(inode_permission(&inode, PERM_EXEC), -EACCES);
	EXPECT_EQ(inode_permission(&inode, PERM_READ | PERM_WRITE), 0);
	inode.i_mode = S_IFREG | 0001;
	EXPECT_EQ(inode_permission(&inode, PERM_EXEC), 0);
}

// One signed counter serves both sides: positive counts writers, negative counts deniers. Here it
// goes 0, 1, 0, -1, -2, and a refused call leaves it as it was, which the final -2 confirms.
TEST_F(permission, writers_and_deniers_exclude_each_other)
{
	struct dentry d{};
	d.d_inode = &inode;
	struct file f{};
	f.f_path.dentry = &d;
	EXPECT_EQ(get_write_access(&inode), 0);
	EXPECT_EQ(write_access_deny(&f), -ETXTBSY);
	writer_count_put(&inode);
	EXPECT_EQ(write_access_deny(&f), 0);
	EXPECT_EQ(write_access_deny(&f), 0);
	EXPECT_EQ(get_write_access(&inode), -ETXTBSY);
	EXPECT_EQ(atomic_read(&inode.i_writecount), -2);
}

// The low two bits go up by one, so 0, 1 and 2 become 1 (read), 2 (write) and 3 (both). The value
// 3 stays 3, since adding one would carry into the next bit. Higher flags pass through untouched.
TEST(open_flags, access_mode_becomes_a_read_write_mask)
{
	struct {
		int flags, want;
	} rows[] = {
		{O_RDONLY, 1},
		{O_WRONLY, 2},
		{O_RDWR, 3},
		{3, 3},
		{O_RDONLY | O_CREAT | O_TRUNC, 1 | O_CREAT | O_TRUNC},
		{3 | O_APPEND, 3 | O_APPEND},
		{O_RDWR | O_EXCL, 3 | O_EXCL},
	};
	for (auto &r : rows)
		EXPECT_EQ(open_flags_converted(r.flags), r.want) << std::hex << r.flags;
}

} // namespace
