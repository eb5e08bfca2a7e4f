// The change events of the namespace operations on the host, over fake
// directories whose operations only record: which directory requests and
// watches hear of a create, link, unlink, rmdir or rename, with which
// names, cookie and subject, and that a failed operation sends nothing.
#include <quarn/fs.h>
#include <quarn/dnotify.h>
#include <quarn/errno.h>
#include <quarn/inotify.h>
#include <quarn/namei.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include "host_shims.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One recorded call of inotify_inode_queue_event. The name is copied, because a rename swaps the
// entry's name after or around the sending; the inodes are compared by address only.
struct event {
	struct inode *to;
	u32 mask;
	u32 cookie;
	std::string name;
	struct inode *subject;
};

// The fakes below append to these lists and the tests compare them, order included. They outlive
// each test, so SetUp empties them.
std::vector<event> events;
std::vector<std::pair<struct inode *, unsigned long>> dir_events;
std::vector<struct inode *> dead;
std::vector<struct dentry *> deleted, moved, dropped;
// The result the fake directory operations return: 0 for success, or a negative errno to make the
// filesystem's half of an operation fail.
int op_result;
constexpr u32 rename_cookie = 42;

// Lets EXPECT_EQ compare whole vectors of events, so a missing, extra or reordered event fails as
// well as a wrong field.
bool operator==(const event &a, const event &b)
{
	return a.to == b.to && a.mask == b.mask && a.cookie == b.cookie && a.name == b.name && a.subject == b.subject;
}
std::ostream &operator<<(std::ostream &o, const event &e)
{
	// The switch back to decimal matters: hex sticks to the stream, and the cookie 42 would print
	// as 2a.
	return o << "{" << e.to << " " << std::hex << e.mask << std::dec << " " << e.cookie << " \"" << e.name << "\" "
		 << e.subject << "}";
}

} // namespace

extern "C" void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const unsigned char *name,
					  struct inode *n_inode)
{
	// An event about the inode itself comes without a name. It is stored as "", since building a
	// std::string from a null pointer is undefined.
	events.push_back({inode, mask, cookie, name ? (const char *)name : "", n_inode});
}
extern "C" void inotify_inode_is_dead(struct inode *inode) { dead.push_back(inode); }
extern "C" u32 inotify_get_cookie(void) { return rename_cookie; }
// This fake does not look at i_dnotify_mask. A directory that did not ask stays out of dir_events
// only because the check is made before this call.
extern "C" void __inode_dir_notify(struct inode *inode, unsigned long event) { dir_events.push_back({inode, event}); }
// Grants everything, so the results seen below come from the operations and not from the mode
// bits.
extern "C" int inode_permission(struct inode *inode, int mask) { return 0; }
// Only records the entry; its inode stays attached and no event is sent from here.
extern "C" void d_delete(struct dentry *dentry) { deleted.push_back(dentry); }
// The cache's move: the moved entry takes the target's name and parent.
extern "C" void d_move(struct dentry *dentry, struct dentry *target)
{
	moved.push_back(dentry);
	// After the swap the moved entry carries the new name and the target the old one, which the
	// rename test checks by finding "new" in `from`.
	std::swap(dentry->d_name, target->d_name);
	std::swap(dentry->d_parent, target->d_parent);
}
extern "C" void d_rehash(struct dentry *entry) { entry->d_flags &= ~DENTRY_UNHASHED; }
// Takes a reference that the caller must give back through dput. The tests check the balance by
// expecting d_count at 1 again.
extern "C" void dentry_unhash(struct dentry *dentry) { atomic_inc(&dentry->d_count); }
extern "C" void dput(struct dentry *dentry)
{
	dropped.push_back(dentry);
	// Nothing is freed at zero, since the entries here are fixture members or locals.
	atomic_dec(&dentry->d_count);
}
// The system calls in the same file are not reached here.
extern "C" char *getname(user_in<char> filename) { return nullptr; }
extern "C" void putname(const char *name) {}
extern "C" int lookup_user_parent(int dfd, user_in<char> name, struct nameidata *nd, char **name_out) { return -ENOSYS; }
extern "C" struct dentry *lookup_create(struct nameidata *nd, int is_dir) { return nullptr; }
extern "C" struct dentry *lookup_last_component(struct nameidata *nd) { return nullptr; }
extern "C" int user_path_at(int dfd, user_in<char> name, unsigned int flags, struct path *path) { return -ENOSYS; }
extern "C" void path_put(struct path *path) {}

namespace {

// SetUp clears it along with the fixture's own inodes, as it outlives them. The rename test also
// uses it as the directory that gets replaced.
struct inode made; // what the fake create operations instantiate

// Success attaches `made` to the entry, as a real filesystem would instantiate it; failure leaves
// the entry without an inode. mkdir, mknod and symlink come through here too, so op_result steers
// all four.
int fake_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd)
{
	if (!op_result)
		dentry->d_inode = &made;
	return op_result;
}
int fake_mkdir(struct inode *dir, struct dentry *dentry, int mode) { return fake_create(dir, dentry, mode, nullptr); }
int fake_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev)
{
	return fake_create(dir, dentry, mode, nullptr);
}
int fake_symlink(struct inode *dir, struct dentry *dentry, const char *target)
{
	return fake_create(dir, dentry, 0, nullptr);
}
// Leaves the new entry without an inode, so the subject of the create event has to come from the
// old entry.
int fake_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) { return op_result; }
bool keep_aside; // the unlink of a network filesystem whose file is still open
// Serves as both unlink and rmdir. The flag stays on the entry after the call, so a later unlink
// of the same entry still sees it when keep_aside is off again.
int fake_unlink(struct inode *dir, struct dentry *dentry)
{
	if (keep_aside)
		dentry->d_flags |= DENTRY_KEPT_ASIDE;
	return op_result;
}
// Moves nothing itself: the change in the entries is left to the d_move that vfs_rename calls.
int fake_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	return op_result;
}

const struct inode_operations dir_ops = {
	.create = fake_create,
	.link = fake_link,
	.unlink = fake_unlink,
	.symlink = fake_symlink,
	.mkdir = fake_mkdir,
	.rmdir = fake_unlink,
	.mknod = fake_mknod,
	.rename = fake_rename,
};

// A small tree: the root holds directories a and b, whose inodes are dir_a and dir_b. The files
// and the subdirectory have inodes here but get their entries in each test.
struct namespace_fixture : testing::Test {
	struct file_system_type type{};
	struct super_block sb{};
	struct inode root_inode{}, dir_a{}, dir_b{}, file{}, other{}, subdir{};
	struct dentry root{}, a{}, b{};

	void SetUp() override
	{
		default_security_ops = {.name = "default"};
		security_fixup_ops(&default_security_ops);
		security_ops = &default_security_ops;
		sb.s_type = &type;
		for (struct inode *i : {&root_inode, &dir_a, &dir_b, &file, &other, &subdir, &made}) {
			*i = {};
			i->i_sb = &sb;
			i->i_mode = S_IFREG | 0644;
		}
		// Directories alone get the operation table, and they must come after the loop above,
		// which clears each inode and marks it a regular file.
		for (struct inode *i : {&root_inode, &dir_a, &dir_b, &subdir}) {
			i->i_mode = S_IFDIR | 0755;
			i->i_op = &dir_ops;
		}
		entry(&root, &root, "", &root_inode);
		entry(&a, &root, "a", &dir_a);
		entry(&b, &root, "b", &dir_b);
		events.clear();
		dir_events.clear();
		dead.clear();
		deleted.clear();
		moved.clear();
		dropped.clear();
		op_result = 0;
		keep_aside = false;
	}

	// Builds an entry with one reference, so an unbalanced get or put shows in d_count. A null
	// inode makes a negative entry, a name with no file yet. The name is not copied and must
	// outlive the entry.
	static void entry(struct dentry *d, struct dentry *parent, const char *name, struct inode *inode)
	{
		*d = {};
		atomic_set(&d->d_count, 1);
		d->d_parent = parent;
		d->d_name = {0, (u32)strlen(name), (const unsigned char *)name};
		d->d_inode = inode;
	}
};

// Each operation runs under three masks. The watch event is expected under all of them, the
// directory event only when DN_CREATE is in the mask; DN_DELETE shows that asking for something
// else is not enough.
TEST_F(namespace_fixture, creates_tell_the_directory_and_its_watches)
{
	const struct {
		const char *what;
		int (*make)(struct inode *dir, struct dentry *d);
		u32 in_mask;
	} rows[] = {
		{"create", [](struct inode *dir, struct dentry *d) { return vfs_create(dir, d, 0644, nullptr); }, IN_CREATE},
		{"mkdir", [](struct inode *dir, struct dentry *d) { return vfs_mkdir(dir, d, 0755); }, IN_CREATE | IN_ISDIR},
		{"mknod", [](struct inode *dir, struct dentry *d) { return vfs_mknod(dir, d, S_IFIFO | 0644, 0); },
		 IN_CREATE},
		{"symlink", [](struct inode *dir, struct dentry *d) { return vfs_symlink(dir, d, "/x"); }, IN_CREATE},
	};
	for (const auto &row : rows) {
		for (unsigned long mask : {0ul, (unsigned long)DN_CREATE, (unsigned long)DN_DELETE}) {
			events.clear();
			dir_events.clear();
			dir_a.i_dnotify_mask = mask;
			struct dentry child;
			// A new entry each round, since a successful create leaves `made` attached to the one
			// before.
			entry(&child, &a, "new", nullptr);
			ASSERT_EQ(row.make(&dir_a, &child), 0) << row.what;
			EXPECT_EQ(events, (std::vector<event>{{&dir_a, row.in_mask, 0, "new", &made}})) << row.what;
			if (mask & DN_CREATE)
				EXPECT_EQ(dir_events, (std::vector<std::pair<struct inode *, unsigned long>>{{&dir_a, DN_CREATE}}))
					<< row.what;
			else
				EXPECT_TRUE(dir_events.empty()) << row.what << " to a directory not asking, mask " << mask;
		}
		// A failed operation tells nobody.
		events.clear();
		dir_events.clear();
		// The directory asks for creates here, so the silence checked below is due to the failure
		// and not to the mask.
		dir_a.i_dnotify_mask = DN_CREATE;
		op_result = -ENOSPC;
		struct dentry child;
		entry(&child, &a, "new", nullptr);
		EXPECT_EQ(row.make(&dir_a, &child), -ENOSPC) << row.what;
		EXPECT_TRUE(events.empty() && dir_events.empty()) << row.what;
		// Without this reset the next row's first create would fail with -ENOSPC.
		op_result = 0;
	}
}

TEST_F(namespace_fixture, link_tells_the_directory_and_the_inode_of_its_count)
{
	dir_a.i_dnotify_mask = DN_CREATE;
	struct dentry old, fresh;
	entry(&old, &b, "f", &file);
	entry(&fresh, &a, "g", nullptr);
	ASSERT_EQ(vfs_link(&old, &dir_a, &fresh), 0);
	// The directory hears first, with the new name and the linked inode. The inode's own watches
	// then get IN_ATTRIB, without name or subject, for its changed link count.
	EXPECT_EQ(events, (std::vector<event>{{&dir_a, IN_CREATE, 0, "g", &file}, {&file, IN_ATTRIB, 0, "", nullptr}}));
	EXPECT_EQ(dir_events.size(), 1u);
}

TEST_F(namespace_fixture, unlink_and_rmdir_leave_the_delete_events_to_the_cache)
{
	struct dentry victim, kept, dir;
	entry(&victim, &a, "f", &file);
	entry(&kept, &a, "k", &other);
	entry(&dir, &a, "d", &subdir);
	ASSERT_EQ(vfs_unlink(&dir_a, &victim), 0);
	// Only the link count change is announced by vfs_unlink itself. The entry goes to d_delete,
	// whose fake sends nothing, so a delete event sent twice would show up here.
	EXPECT_EQ(events, (std::vector<event>{{&file, IN_ATTRIB, 0, "", nullptr}}));
	EXPECT_EQ(deleted, (std::vector<struct dentry *>{&victim}));
	// An entry the filesystem kept aside stays in the cache, unannounced,
	// and is busy from then on.
	events.clear();
	deleted.clear();
	keep_aside = true;
	// The first unlink succeeds and leaves its mark on the entry. The second finds the mark and
	// returns -EBUSY, although op_result is still 0.
	ASSERT_EQ(vfs_unlink(&dir_a, &kept), 0);
	EXPECT_TRUE(events.empty() && deleted.empty());
	EXPECT_EQ(vfs_unlink(&dir_a, &kept), -EBUSY);
	keep_aside = false;

	// rmdir marks the directory dead and always drops its unhash reference.
	op_result = -EBUSY;
	EXPECT_EQ(vfs_rmdir(&dir_a, &dir), -EBUSY);
	EXPECT_FALSE(subdir.i_flags & INODE_DEAD);
	// The unhash raised the count from 1 to 2, and the failing path has to bring it back just as
	// the successful one below does.
	EXPECT_EQ(atomic_read(&dir.d_count), 1);
	op_result = 0;
	ASSERT_EQ(vfs_rmdir(&dir_a, &dir), 0);
	EXPECT_TRUE(subdir.i_flags & INODE_DEAD);
	EXPECT_EQ(atomic_read(&dir.d_count), 1);
	// The list was emptied before the kept entry, so a single element also shows that the failed
	// rmdir did not delete the entry.
	EXPECT_EQ(deleted, (std::vector<struct dentry *>{&dir}));
	EXPECT_TRUE(dir_events.empty());
}

TEST_F(namespace_fixture, rename_pairs_its_halves_with_one_cookie)
{
	struct {
		const char *what;
		bool across, dir, replaces;
	} rows[] = {
		{"a file within a directory", false, false, false},
		{"a file across directories", true, false, false},
		{"a file over another", true, false, true},
		{"a directory across directories", true, true, false},
		{"a directory over an empty one", false, true, true},
	};
	for (const auto &row : rows) {
		events.clear();
		dir_events.clear();
		dead.clear();
		moved.clear();
		// Both directories ask for all three kinds, so the kind that arrives is vfs_rename's
		// choice: DN_DELETE to the old and DN_CREATE to the new directory when they differ, one
		// DN_RENAME when they are the same.
		dir_a.i_dnotify_mask = dir_b.i_dnotify_mask = DN_CREATE | DN_DELETE | DN_RENAME;
		struct inode *source = row.dir ? &subdir : &file;
		// The replaced inode matches the source's type, `made` for a directory and `other` for a
		// file. Null means the new name was free.
		struct inode *target = row.replaces ? (row.dir ? &made : &other) : nullptr;
		if (target)
			*target = {.i_mode = (unsigned short)(row.dir ? S_IFDIR | 0755 : S_IFREG | 0644), .i_sb = &sb};
		subdir.i_flags = 0;
		struct dentry from, to;
		struct dentry *new_parent = row.across ? &b : &a;
		struct inode *new_dir = row.across ? &dir_b : &dir_a;
		entry(&from, &a, "old", source);
		entry(&to, new_parent, "new", target);
		ASSERT_EQ(vfs_rename(&dir_a, &from, new_dir, &to), 0) << row.what;
		EXPECT_EQ(moved, (std::vector<struct dentry *>{&from})) << row.what;
		EXPECT_EQ(std::string((const char *)from.d_name.name), "new") << row.what;
		u32 isdir = row.dir ? IN_ISDIR : 0;
		// Order counts. A file over another gives four events: moved-from with "old", moved-to
		// with "new", both with cookie 42, then IN_DELETE_SELF to the replaced inode and
		// IN_MOVE_SELF to the source. Without a target the third is absent.
		std::vector<event> want = {{&dir_a, IN_MOVED_FROM | isdir, rename_cookie, "old", source},
					   {new_dir, IN_MOVED_TO | isdir, rename_cookie, "new", source}};
		if (target)
			want.push_back({target, IN_DELETE_SELF, 0, "", nullptr});
		want.push_back({source, IN_MOVE_SELF, 0, "", nullptr});
		EXPECT_EQ(events, want) << row.what;
		// Only a replaced inode is reported dead; the source lives on under its new name.
		EXPECT_EQ(dead, target ? std::vector<struct inode *>{target} : std::vector<struct inode *>{}) << row.what;
		std::vector<std::pair<struct inode *, unsigned long>> want_dir =
			row.across ? std::vector<std::pair<struct inode *, unsigned long>>{{&dir_a, DN_DELETE},
											   {&dir_b, DN_CREATE}}
				   : std::vector<std::pair<struct inode *, unsigned long>>{{&dir_a, DN_RENAME}};
		EXPECT_EQ(dir_events, want_dir) << row.what;
		// A replaced directory is dead; the new entry's unhash reference is back.
		if (target && row.dir) {
			EXPECT_TRUE(target->i_flags & INODE_DEAD) << row.what;
		}
		// The fake d_move leaves counts alone, so this is the target entry's own count. Where a
		// directory was replaced it rose to 2 in dentry_unhash and must be back.
		EXPECT_EQ(atomic_read(&to.d_count), 1) << row.what;
	}
}

TEST_F(namespace_fixture, rename_that_fails_or_changes_nothing_tells_nobody)
{
	struct dentry from, to, link;
	entry(&from, &a, "old", &file);
	entry(&to, &b, "new", nullptr);
	entry(&link, &b, "hard", &file);
	// Both names already lead to the same inode, so the rename succeeds without doing anything.
	// The 0 alone would not show that, but the empty lists checked after the next call do, for
	// both calls.
	EXPECT_EQ(vfs_rename(&dir_a, &from, &dir_b, &link), 0);
	op_result = -EIO;
	EXPECT_EQ(vfs_rename(&dir_a, &from, &dir_b, &to), -EIO);
	EXPECT_TRUE(events.empty() && dir_events.empty() && moved.empty());
	// Filesystems that move the entries themselves are left to it.
	op_result = 0;
	// The flag is found through the superblock's type, which SetUp points at this member.
	type.fs_flags = FS_RENAME_DOES_D_MOVE;
	EXPECT_EQ(vfs_rename(&dir_a, &from, &dir_b, &to), 0);
	EXPECT_TRUE(moved.empty());
	// Skipping d_move does not skip the events: moved-from, moved-to and IN_MOVE_SELF make three,
	// and as the new name had no inode there is no IN_DELETE_SELF.
	EXPECT_EQ(events.size(), 3u);
}

} // namespace
