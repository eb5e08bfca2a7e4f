// Attribute changes on the host, over a fake inode and the current task's
// credentials: who may change owner, group, mode and times; how a change is
// applied (times cut to the filesystem's granularity, nothing changed when
// the size change fails); and what notify_change adds and sends.
#include <quarn/fs.h>
#include <quarn/capability.h>
#include <quarn/dnotify.h>
#include <quarn/errno.h>
#include <quarn/inotify.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include "host_shims.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// The kernel code under test calls plain C functions that carry no fixture pointer, so what they
// record lives in file-wide variables. They outlive a test, and SetUp resets them all except
// fs_now, which the tests only read.
int dirty_marks;
int truncate_result;
std::vector<loff_t> truncations;
std::vector<u32> inotify_events;
std::vector<unsigned long> dnotify_events;
// The tests' other times, 1 to 20 seconds, all lie before this one, so a time that became "now"
// can't be mistaken for one that was left alone.
struct timespec fs_now = {100, 500};
int writers_taken, writers_given_back, want_write_result;

} // namespace

// The identity code's other needs, which these credentials never reach.
extern "C" int pid_vnr(struct pid *pid) { return 0; }
extern "C" int task_rlimit(struct task_struct *p, unsigned int resource, unsigned long *cur, unsigned long *max)
{
	*cur = *max = ~0ul;
	return 0;
}
extern "C" struct timespec current_fs_time(struct super_block *sb) { return fs_now; }
// A refusal returns before the count, because a caller that got no write access has none to give
// back. The balance checked in TearDown then holds for refused mounts too.
extern "C" int mnt_want_write(struct vfsmount *mnt)
{
	if (want_write_result)
		return want_write_result;
	writers_taken++;
	return 0;
}
extern "C" void mnt_drop_write(struct vfsmount *mnt) { writers_given_back++; }

extern "C" void __mark_inode_dirty(struct inode *inode, int flags) { dirty_marks++; }
// The offset is recorded before the failure is decided, so a failed call leaves a trace too. The
// inode's size moves only on success, which lets a later request compare against the real current
// size.
extern "C" int vmtruncate(struct inode *inode, loff_t offset)
{
	truncations.push_back(offset);
	if (truncate_result)
		return truncate_result;
	inode->i_size = offset;
	return 0;
}
extern "C" void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const unsigned char *name,
					  struct inode *n_inode)
{
	inotify_events.push_back(mask);
}
// Events for the parent are dropped, so inotify_events holds only those queued on the inode itself
// and its size can be read as events per change.
extern "C" void inotify_dentry_parent_queue_event(struct dentry *dentry, u32 mask, u32 cookie,
						  const unsigned char *name)
{
}
extern "C" void dnotify_parent(struct dentry *dentry, unsigned long event) { dnotify_events.push_back(event); }

namespace {

constexpr u32 owner = 1000, other = 1001, my_group = 100, other_group = 200;

// googletest builds a new fixture object for each test, so the task, super block, inode and dentry
// start zeroed. SetUp then makes a regular file, mode 0644, whose owner is also the current task.
struct attr_fixture : testing::Test {
	struct task_struct me{};
	struct super_block sb{};
	struct inode inode{};
	struct dentry dentry{};
	// A table with no operation set: the inode supplies no attribute method of its own.
	const struct inode_operations no_ops{};

	void SetUp() override
	{
		// Only the name is filled in here, so security_fixup_ops has to run on the table before
		// security_ops points to it.
		default_security_ops = {.name = "default"};
		security_fixup_ops(&default_security_ops);
		security_ops = &default_security_ops;
		// The identity checks read the current task from here. It points into the fixture, so
		// TearDown must put init_task back before the fixture object is destroyed.
		host_pda.pcurrent = &me;
		be(owner, my_group, {});
		sb.s_time_gran = 1;
		inode.i_sb = &sb;
		inode.i_op = &no_ops;
		inode.i_uid = owner;
		inode.i_gid = my_group;
		inode.i_mode = S_IFREG | 0644;
		spin_lock_init(&inode.i_lock);
		dentry.d_inode = &inode;
		// The dentry is its own parent, as a root is, so a step to the parent stays inside the
		// fixture.
		dentry.d_parent = &dentry;
		dirty_marks = 0;
		truncate_result = 0;
		truncations.clear();
		inotify_events.clear();
		dnotify_events.clear();
		writers_taken = writers_given_back = want_write_result = 0;
	}
	void TearDown() override
	{
		host_pda.pcurrent = &init_task;
		// This runs after every test, so write access that was taken and kept fails even a test
		// that never looks at the counts.
		EXPECT_EQ(writers_taken, writers_given_back) << "mount write access kept";
	}

	// A task with these file-system ids, no supplementary groups and
	// exactly the capabilities given.
	void be(u32 fsuid, u32 fsgid, std::initializer_list<int> caps)
	{
		me.uid = me.euid = me.fsuid = fsuid;
		me.gid = me.egid = me.fsgid = fsgid;
		// Emptied first, since several tests call this repeatedly and a capability from an earlier
		// call would otherwise carry over to the next.
		me.cap_effective = __cap_empty_set;
		for (int c : caps)
			cap_raise(&me.cap_effective, c);
	}
};

// One request by one task. The uid, gid and mode are the requested values, left 0 where valid
// doesn't name them. The inode is the same for all rows: owner 1000, group 100.
struct change_row {
	const char *what;
	u32 fsuid, fsgid;
	std::initializer_list<int> caps;
	unsigned int valid;
	u32 uid, gid;
	unsigned short mode;
	int want;
	// Checked for refused requests and for those without a mode as well, where it must equal the
	// mode passed in.
	unsigned short want_mode; // what the request's mode became
};

TEST_F(attr_fixture, inode_change_ok_rules)
{
	const unsigned short sgid_mode = S_IFREG | S_ISGID | 0755;
	// Set-group-id survives if the task is in the file's group or has CAP_FSETID. With fsgid 200
	// against group 100, 02755 becomes 0755 and the call still succeeds. When the same request
	// also moves the file to group 200, that group is the one compared, and the bit stays.
	const change_row rows[] = {
		{"owner chown to itself", owner, my_group, {}, IATTR_UID, owner, 0, 0, 0, 0},
		{"owner chown away", owner, my_group, {}, IATTR_UID, other, 0, 0, -EPERM, 0},
		{"other chown to the owner", other, my_group, {}, IATTR_UID, owner, 0, 0, -EPERM, 0},
		{"other chown with CAP_CHOWN", other, my_group, {CAP_CHOWN}, IATTR_UID, other, 0, 0, 0, 0},
		{"owner chgrp to its group", owner, other_group, {}, IATTR_GID, 0, other_group, 0, 0, 0},
		{"owner chgrp to a foreign group", owner, my_group, {}, IATTR_GID, 0, other_group, 0, -EPERM, 0},
		{"owner chgrp to the same group", owner, other_group, {}, IATTR_GID, 0, my_group, 0, 0, 0},
		{"other chgrp to its group", other, other_group, {}, IATTR_GID, 0, other_group, 0, -EPERM, 0},
		{"other chgrp with CAP_CHOWN", other, 0, {CAP_CHOWN}, IATTR_GID, 0, other_group, 0, 0, 0},
		{"other chmod", other, my_group, {}, IATTR_MODE, 0, 0, 0600, -EPERM, 0600},
		{"other chmod with CAP_FOWNER", other, my_group, {CAP_FOWNER}, IATTR_MODE, 0, 0, 0600, 0, 0600},
		{"owner in the group keeps set-group-id", owner, my_group, {}, IATTR_MODE, 0, 0, sgid_mode, 0,
		 sgid_mode},
		{"owner outside the group loses set-group-id", owner, other_group, {}, IATTR_MODE, 0, 0, sgid_mode, 0,
		 S_IFREG | 0755},
		{"CAP_FSETID keeps set-group-id", owner, other_group, {CAP_FSETID}, IATTR_MODE, 0, 0, sgid_mode, 0,
		 sgid_mode},
		{"the new group decides set-group-id", owner, other_group, {}, IATTR_MODE | IATTR_GID, 0, other_group,
		 sgid_mode, 0, sgid_mode},
		{"other sets an explicit time", other, my_group, {}, IATTR_ATIME | IATTR_ATIME_SET, 0, 0, 0, -EPERM, 0},
		{"other asks times, even to now", other, my_group, {}, IATTR_ATIME | IATTR_MTIME | IATTR_TIMES_SET, 0, 0,
		 0, -EPERM, 0},
		{"other sets times to now without the mark", other, my_group, {}, IATTR_ATIME | IATTR_MTIME, 0, 0, 0, 0,
		 0},
		{"owner sets explicit times", owner, my_group, {}, IATTR_MTIME | IATTR_MTIME_SET | IATTR_TIMES_SET, 0, 0,
		 0, 0, 0},
		{"CAP_FOWNER sets explicit times", other, my_group, {CAP_FOWNER}, IATTR_MTIME | IATTR_MTIME_SET, 0, 0, 0,
		 0, 0},
		{"force skips every rule", other, other_group, {}, IATTR_FORCE | IATTR_UID | IATTR_MODE, other, 0,
		 sgid_mode, 0, sgid_mode},
	};
	for (const change_row &row : rows) {
		be(row.fsuid, row.fsgid, row.caps);
		struct iattr req = {.ia_valid = row.valid, .ia_mode = row.mode, .ia_uid = row.uid, .ia_gid = row.gid};
		EXPECT_EQ(inode_change_ok(&inode, &req), row.want) << row.what;
		EXPECT_EQ(req.ia_mode, row.want_mode) << row.what;
		// The inode isn't set up again between rows, so these two checks also show that each later
		// row starts from the same owner and mode.
		EXPECT_EQ(inode.i_uid, owner) << row.what << ": only a check";
		EXPECT_EQ(inode.i_mode, S_IFREG | 0644) << row.what << ": only a check";
	}
}

TEST_F(attr_fixture, inode_setattr_cuts_times_to_the_granularity)
{
	// Nanoseconds are rounded down to a multiple of the granularity: 123456789 less its remainder
	// 3456789 gives 120000000 for 10 ms. At 1 ms a plain cut would give 123000000, but the value
	// is kept whole.
	const struct {
		u32 gran;
		long want_nsec;
	} rows[] = {// a jiffy or finer keeps every digit
		    {1, 123456789},
		    {1000000, 123456789},
		    {10000000, 120000000},
		    {1000000000, 0}};
	for (const auto &row : rows) {
		sb.s_time_gran = row.gran;
		struct timespec t = {.tv_sec = 5, .tv_nsec = 123456789};
		struct iattr req = {.ia_valid = IATTR_ATIME | IATTR_MTIME | IATTR_CTIME,
				    .ia_atime = t, .ia_mtime = t, .ia_ctime = t};
		ASSERT_EQ(inode_setattr(&inode, &req), 0);
		for (const struct timespec *got : {&inode.i_atime, &inode.i_mtime, &inode.i_ctime}) {
			EXPECT_EQ(got->tv_sec, 5) << row.gran;
			EXPECT_EQ(got->tv_nsec, row.want_nsec) << row.gran;
		}
	}
	// The count isn't cleared in the loop: four rows, one mark each, although each request sets
	// three times.
	EXPECT_EQ(dirty_marks, 4);
}

TEST_F(attr_fixture, inode_setattr_changes_nothing_when_the_size_change_fails)
{
	truncate_result = -EFBIG;
	inode.i_size = 10;
	// Owner, mode and time travel with the size so that anything applied ahead of the truncation
	// would show. The size must therefore be tried first, and its error returned before the other
	// fields are touched.
	struct iattr req = {.ia_valid = IATTR_SIZE | IATTR_UID | IATTR_MODE | IATTR_MTIME,
			    .ia_mode = S_IFREG | 0600,
			    .ia_uid = other,
			    .ia_size = 1 << 20,
			    .ia_mtime = {7, 0}};
	EXPECT_EQ(inode_setattr(&inode, &req), -EFBIG);
	EXPECT_EQ(inode.i_uid, owner);
	EXPECT_EQ(inode.i_mode, S_IFREG | 0644);
	EXPECT_EQ(inode.i_mtime.tv_sec, 0);
	EXPECT_EQ(dirty_marks, 0);
	// The same size is no change at all.
	truncate_result = 0;
	truncations.clear();
	req = {.ia_valid = IATTR_SIZE, .ia_size = 10};
	EXPECT_EQ(inode_setattr(&inode, &req), 0);
	EXPECT_TRUE(truncations.empty());
}

TEST_F(attr_fixture, inode_setattr_drops_set_group_id_outside_the_new_group)
{
	// The task is in the old group, 100, but not in the new one, 200, and has no CAP_FSETID. The
	// bit goes only if the new group is in place when the mode is judged; against the old group it
	// would stay.
	struct iattr req = {.ia_valid = IATTR_GID | IATTR_MODE, .ia_mode = S_IFREG | S_ISGID | 0755,
			    .ia_gid = other_group};
	ASSERT_EQ(inode_setattr(&inode, &req), 0);
	EXPECT_EQ(inode.i_gid, other_group);
	EXPECT_EQ(inode.i_mode, S_IFREG | 0755);
}

// Here mode is what the inode has before the call, not a requested mode as in change_row.
struct kill_row {
	const char *what;
	unsigned short mode;
	unsigned int valid;
	unsigned short want_mode;
};

TEST_F(attr_fixture, notify_change_clears_set_id_bits_on_request)
{
	const unsigned int chown_bits = IATTR_CTIME | IATTR_KILL_SUID | IATTR_KILL_SGID;
	// None of these requests carries a mode, so the new one has to be worked out from the inode's:
	// 06775 becomes 0775. Set-group-id is removed only together with group execute, so 02745 is
	// left whole, and asking for set-user-id alone turns 06755 into 02755.
	const kill_row rows[] = {
		{"set-user-id goes", S_IFREG | S_ISUID | 0755, chown_bits, S_IFREG | 0755},
		{"set-group-id with group execute goes", S_IFREG | S_ISGID | 0755, chown_bits, S_IFREG | 0755},
		{"both go", S_IFREG | S_ISUID | S_ISGID | 0775, chown_bits, S_IFREG | 0775},
		{"set-group-id without group execute (mandatory locking) stays", S_IFREG | S_ISGID | 0745, chown_bits,
		 S_IFREG | S_ISGID | 0745},
		{"only set-user-id asked", S_IFREG | S_ISUID | S_ISGID | 0755, IATTR_CTIME | IATTR_KILL_SUID,
		 S_IFREG | S_ISGID | 0755},
	};
	for (const kill_row &row : rows) {
		// Set for each row, because the call before it changed the inode.
		inode.i_mode = row.mode;
		struct iattr req = {.ia_valid = row.valid};
		EXPECT_EQ(notify_change(&dentry, &req), 0) << row.what;
		EXPECT_EQ(inode.i_mode, row.want_mode) << row.what;
	}
}

TEST_F(attr_fixture, notify_change_refuses_immutable_and_append_only_inodes)
{
	// These capabilities get past the ownership rules, which leaves the inode flag as the reason
	// for each refusal.
	be(0, 0, {CAP_CHOWN, CAP_FOWNER, CAP_FSETID});
	for (unsigned int flag : {INODE_IMMUTABLE, INODE_APPEND_ONLY}) {
		inode.i_flags = flag;
		for (unsigned int valid : {IATTR_MODE, IATTR_UID, IATTR_GID, IATTR_ATIME | IATTR_TIMES_SET}) {
			struct iattr req = {.ia_valid = valid | IATTR_CTIME, .ia_mode = S_IFREG | 0600};
			EXPECT_EQ(notify_change(&dentry, &req), -EPERM) << flag << " " << valid;
		}
		// Times to now, as a write makes them, are allowed.
		struct iattr req = {.ia_valid = IATTR_MTIME | IATTR_CTIME};
		EXPECT_EQ(notify_change(&dentry, &req), 0) << flag;
	}
	EXPECT_EQ(inode.i_mode, S_IFREG | 0644);
	// The two flags allow one request each, and the eight refused ones add nothing.
	EXPECT_EQ(inotify_events.size(), 2u) << "one event per allowed change";
}

TEST_F(attr_fixture, notify_change_sends_one_event_per_change)
{
	// The mask follows the bits of the request, not what really changed. By the third row the size
	// is already 4 and the owner is the same, yet both modify and attribute are reported. One time
	// alone counts as an access or a modification, while both together count as an attribute
	// change.
	const struct {
		const char *what;
		unsigned int valid;
		u32 in_mask;
		unsigned long dn_mask;
	} rows[] = {
		{"mode", IATTR_MODE | IATTR_CTIME, IN_ATTRIB, DN_ATTRIB},
		{"size", IATTR_SIZE | IATTR_CTIME, IN_MODIFY, DN_MODIFY},
		{"size and owner", IATTR_SIZE | IATTR_UID, IN_MODIFY | IN_ATTRIB, DN_MODIFY | DN_ATTRIB},
		{"both times", IATTR_ATIME | IATTR_MTIME | IATTR_CTIME, IN_ATTRIB, DN_ATTRIB},
		{"access time", IATTR_ATIME, IN_ACCESS, DN_ACCESS},
		{"modification time", IATTR_MTIME | IATTR_CTIME, IN_MODIFY, DN_MODIFY},
	};
	for (const auto &row : rows) {
		inotify_events.clear();
		dnotify_events.clear();
		struct iattr req = {.ia_valid = row.valid, .ia_mode = S_IFREG | 0640, .ia_uid = owner, .ia_size = 4};
		ASSERT_EQ(notify_change(&dentry, &req), 0) << row.what;
		ASSERT_EQ(inotify_events.size(), 1u) << row.what;
		EXPECT_EQ(inotify_events[0], row.in_mask) << row.what;
		ASSERT_EQ(dnotify_events.size(), 1u) << row.what;
		EXPECT_EQ(dnotify_events[0], row.dn_mask) << row.what;
	}
	// A refused change sends nothing; a directory's event says so.
	inotify_events.clear();
	// The task no longer owns the file, so the mode change is refused before any event is queued.
	be(other, other_group, {});
	struct iattr refused = {.ia_valid = IATTR_MODE, .ia_mode = S_IFREG | 0777};
	EXPECT_EQ(notify_change(&dentry, &refused), -EPERM);
	EXPECT_TRUE(inotify_events.empty());
	be(owner, my_group, {});
	inode.i_mode = S_IFDIR | 0755;
	struct iattr dir = {.ia_valid = IATTR_MODE, .ia_mode = S_IFDIR | 0700};
	ASSERT_EQ(notify_change(&dentry, &dir), 0);
	ASSERT_EQ(inotify_events.size(), 1u);
	EXPECT_EQ(inotify_events[0], IN_ATTRIB | IN_ISDIR);
}

TEST_F(attr_fixture, notify_change_sets_unset_times_to_now)
{
	// The access time has its "set" bit and keeps the given 3 s and 4 ns. The modification time
	// lacks one, so its zero value in the request is replaced by the current time, as is the
	// change time.
	struct iattr req = {.ia_valid = IATTR_ATIME | IATTR_MTIME | IATTR_ATIME_SET | IATTR_CTIME,
			    .ia_atime = {3, 4}};
	ASSERT_EQ(notify_change(&dentry, &req), 0);
	EXPECT_EQ(inode.i_atime.tv_sec, 3);
	EXPECT_EQ(inode.i_atime.tv_nsec, 4);
	EXPECT_TRUE(timespec_equal(&inode.i_mtime, &fs_now));
	EXPECT_TRUE(timespec_equal(&inode.i_ctime, &fs_now));
}

struct atime_row {
	const char *what;
	unsigned short mode;
	unsigned int i_flags;
	unsigned long s_flags;
	int mnt_flags;
	struct timespec atime, mtime, ctime;
	// Whether the access time is written, which is not the same as whether it equals now
	// afterwards.
	bool updated;
};

TEST_F(attr_fixture, touch_atime_rules_and_the_mount_write_access)
{
	const struct timespec old = {10, 0}, older = {5, 0}, newer = {20, 0};
	const unsigned short reg = S_IFREG | 0644, dir = S_IFDIR | 0755;
	// Under the relative rule an access time is renewed unless it is later than both other times:
	// 20 against 10 and 5 is left alone, while 10 against 10 and 5 is renewed, since equal counts
	// as stale.
	const atime_row rows[] = {
		{"a plain read", reg, 0, 0, 0, old, old, old, true},
		{"inode without access times", reg, INODE_NOATIME, 0, 0, old, old, old, false},
		{"read-only super block", reg, 0, MS_RDONLY, 0, old, old, old, false},
		{"super block without access times", reg, 0, MS_NOATIME, 0, old, old, old, false},
		{"directory on a no-directory-atime super block", dir, 0, MS_NODIRATIME, 0, old, old, old, false},
		{"file on a no-directory-atime super block", reg, 0, MS_NODIRATIME, 0, old, old, old, true},
		{"mount without access times", reg, 0, 0, MOUNT_NOATIME, old, old, old, false},
		{"directory on a no-directory-atime mount", dir, 0, 0, MOUNT_NODIRATIME, old, old, old, false},
		{"relative: access after both changes", reg, 0, 0, MOUNT_RELATIME, newer, old, older, false},
		{"relative: access before the modification", reg, 0, 0, MOUNT_RELATIME, old, newer, older, true},
		{"relative: access before the change", reg, 0, 0, MOUNT_RELATIME, old, older, newer, true},
		{"relative: access equal to the modification", reg, 0, 0, MOUNT_RELATIME, old, old, older, true},
		{"already now", reg, 0, 0, 0, fs_now, old, old, false},
	};
	struct vfsmount mnt{};
	for (const atime_row &row : rows) {
		inode.i_mode = row.mode;
		inode.i_flags = row.i_flags;
		sb.s_flags = row.s_flags;
		mnt.mnt_flags = row.mnt_flags;
		inode.i_atime = row.atime;
		inode.i_mtime = row.mtime;
		inode.i_ctime = row.ctime;
		// All rows run inside one test, so the counts SetUp cleared must be cleared again for each
		// row to be judged alone.
		dirty_marks = 0;
		writers_taken = writers_given_back = 0;
		touch_atime(&mnt, &dentry);
		// In the "already now" row the time equals now without an update, which the second half of
		// the condition allows for. The dirty count below tells the two cases apart.
		EXPECT_EQ(timespec_equal(&inode.i_atime, &fs_now), row.updated || timespec_equal(&row.atime, &fs_now))
			<< row.what;
		EXPECT_EQ(dirty_marks, row.updated ? 1 : 0) << row.what;
		// Write access is asked for only by an update, and given back.
		EXPECT_EQ(writers_taken, row.updated ? 1 : 0) << row.what;
		EXPECT_EQ(writers_given_back, writers_taken) << row.what << ": write access given back on every path";
	}
	// A mount that refuses writers: nothing is taken, nothing changes.
	want_write_result = -EROFS;
	// With these values the plain read at the top of the table was updated, so only the mount's
	// refusal can keep the old time here.
	inode.i_atime = old;
	sb.s_flags = 0;
	mnt.mnt_flags = 0;
	touch_atime(&mnt, &dentry);
	EXPECT_TRUE(timespec_equal(&inode.i_atime, &old));
}

TEST_F(attr_fixture, file_update_time_marks_dirty_only_on_a_change)
{
	struct vfsmount mnt{};
	struct file file{};
	file.f_path = {&mnt, &dentry};
	inode.i_mtime = inode.i_ctime = fs_now;
	file_update_time(&file);
	EXPECT_EQ(dirty_marks, 0) << "times already now";
	EXPECT_EQ(writers_taken, 0) << "times already now: no write access asked for";
	// Only the change time is out of date now, and that alone must be enough for an update.
	inode.i_ctime = {1, 0};
	file_update_time(&file);
	EXPECT_EQ(dirty_marks, 1);
	EXPECT_TRUE(timespec_equal(&inode.i_ctime, &fs_now));
	// Versions count every write, even one that leaves the times.
	sb.s_flags = MS_I_VERSION;
	// Both times are already now, so the step from 7 to 8 is the only reason for the second dirty
	// mark.
	inode.i_version = 7;
	file_update_time(&file);
	EXPECT_EQ(inode.i_version, 8u);
	EXPECT_EQ(dirty_marks, 2);
	// No modification times, or no write access: nothing at all.
	inode.i_mtime = {1, 0};
	// The stale modification time would show an update, and version counting is still on. A
	// version that stays 8 means both calls stopped before counting.
	inode.i_flags = INODE_NOCMTIME;
	file_update_time(&file);
	// Cleared so that the next call gets as far as asking the mount for write access, which is
	// then refused.
	inode.i_flags = 0;
	want_write_result = -EROFS;
	file_update_time(&file);
	EXPECT_EQ(inode.i_mtime.tv_sec, 1);
	EXPECT_EQ(inode.i_version, 8u);
	EXPECT_EQ(dirty_marks, 2);
}

} // namespace
