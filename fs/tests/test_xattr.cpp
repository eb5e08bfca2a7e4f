// Extended attributes on the host: who may read and change which
// namespace, and how the generic dispatch hands names, values and lists
// to a filesystem's handlers, over a fake inode whose handlers record
// what they were asked.
#include <quarn/xattr.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/inotify.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include <quarn/file.h>
#include <quarn/mount.h>
#include <quarn/path.h>
#include <quarn/vmalloc.h>
#include <quarn/uaccess.h>
#include "host_shims.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::string_literals;

// Raised and lowered by the fake mutex calls below and read by the recording handlers, which is
// how a case notices a handler run on the wrong side of the lock. It counts every mutex, not just
// the inode's.
int mutex_depth;

namespace {

// Inode and parent announcements land in this one list, so a successful change adds two entries.
std::vector<u32> inotify_events;

// One request as a handler saw it. has_value keeps a null value, which means remove, apart from an
// empty one, since both leave the value string empty.
struct handler_call {
	std::string handler, name;
	bool has_value;
	std::string value;
	// For a get, which has no flags, this holds the buffer size.
	int flags;
};
std::vector<handler_call> calls;
// What each recorded get and set returns; a case sets it to play a filesystem's success, length or
// error.
int handler_result;
// What the "user." handler lists: its names with the prefix.
std::string user_names, trusted_names;

// Returns the full length whether or not it copied, so a null list serves to ask for the size, and
// a caller with too small a buffer can tell from the result being larger than what it offered.
size_t list_names(const std::string &names, char *list, size_t size)
{
	if (list && names.size() <= size)
		memcpy(list, names.data(), names.size());
	return names.size();
}

size_t user_list(struct inode *, char *list, size_t size, const char *, size_t) { return list_names(user_names, list, size); }
size_t trusted_list(struct inode *, char *list, size_t size, const char *, size_t)
{
	return list_names(trusted_names, list, size);
}
// A get must run without the inode mutex, so the depth has to be 0 here.
int record_get(const char *handler, const char *name, void *buffer, size_t size)
{
	EXPECT_EQ(mutex_depth, 0) << "get under the inode mutex";
	calls.push_back({handler, name, buffer != nullptr, "", (int)size});
	return handler_result;
}
int user_get(struct inode *, const char *name, void *buffer, size_t size) { return record_get("user", name, buffer, size); }
int trusted_get(struct inode *, const char *name, void *buffer, size_t size)
{
	return record_get("trusted", name, buffer, size);
}
// Serves both set and remove, and both must hold the mutex exactly once.
int record_set(const char *handler, const char *name, const void *value, size_t size, int flags)
{
	EXPECT_EQ(mutex_depth, 1) << "set without the inode mutex";
	// The value has no terminating zero, so its size bounds the copy; a null value must not reach
	// the string constructor.
	calls.push_back({handler, name, value != nullptr, value ? std::string((const char *)value, size) : "", flags});
	return handler_result;
}
int user_set(struct inode *, const char *name, const void *value, size_t size, int flags)
{
	return record_set("user", name, value, size, flags);
}
int trusted_set(struct inode *, const char *name, const void *value, size_t size, int flags)
{
	return record_set("trusted", name, value, size, flags);
}

const struct xattr_handler user_handler = {
	.prefix = XATTR_USER_PREFIX, .list = user_list, .get = user_get, .set = user_set};
const struct xattr_handler trusted_handler = {
	.prefix = XATTR_TRUSTED_PREFIX, .list = trusted_list, .get = trusted_get, .set = trusted_set};
// The order is what the list case checks, user names before trusted ones, and the null entry ends
// the table.
const struct xattr_handler *handlers[] = {&user_handler, &trusted_handler, nullptr};

// These generic operations pick a handler by prefix from the superblock's table, so the cases run
// the real dispatch down to the recorders.
const struct inode_operations generic_ops = {
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = generic_listxattr,
	.removexattr = generic_removexattr,
};
// An inode whose filesystem offers no attribute calls at all.
const struct inode_operations no_ops = {};

} // namespace

// The inode mutex: held by set and remove around the handler, never by
// get and list.
extern "C" void __mutex_init(struct mutex *lock, const char *name, void *key) {}
extern "C" void mutex_lock(struct mutex *lock) { mutex_depth++; }
extern "C" void mutex_unlock(struct mutex *lock) { mutex_depth--; }

// The calls' object lookups: these cases go straight to the VFS entries.
extern "C" int user_path_at(int dfd, user_in<char> name, unsigned int flags, struct path *path) { return -ENOENT; }
extern "C" void path_put(struct path *path) {}
extern "C" struct file *fget(unsigned int fd) { return nullptr; }
extern "C" void fput(struct file *file) {}
extern "C" int mnt_want_write(struct vfsmount *mnt) { return 0; }
extern "C" void mnt_drop_write(struct vfsmount *mnt) {}
extern "C" long strncpy_from_user(char *dst, const char *src, long count) { return -EFAULT; }
// Returns the number of bytes left uncopied, so all of n means that the whole copy failed.
extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n) { return n; }
extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n) { return n; }
// The identity code's other needs, which these credentials never reach.
extern "C" int pid_vnr(struct pid *pid) { return 0; }
extern "C" int task_rlimit(struct task_struct *p, unsigned int resource, unsigned long *cur, unsigned long *max)
{
	*cur = *max = ~0ul;
	return 0;
}
extern "C" void *vmalloc(unsigned long size) { return malloc(size); }
extern "C" void vfree(const void *p) { free((void *)p); }

extern "C" void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const unsigned char *name,
					  struct inode *n_inode)
{
	inotify_events.push_back(mask);
}
extern "C" void inotify_dentry_parent_queue_event(struct dentry *dentry, u32 mask, u32 cookie,
						  const unsigned char *name)
{
	inotify_events.push_back(mask);
}

namespace {

// The caller is one of these two users, and the inode always belongs to the first.
constexpr u32 owner = 1000, other = 1001;

// Builds one inode, its dentry and superblock, and a current task whose identity each case can
// change with be(). The members hold pointers to one another, so the fixture must outlive every
// call made on them.
struct xattr_fixture : testing::Test {
	struct task_struct me{};
	struct super_block sb{};
	struct inode inode{};
	struct dentry dentry{};

	void SetUp() override
	{
		// The table starts with only a name; security_fixup_ops has to complete it before it
		// becomes the active one.
		default_security_ops = {.name = "default"};
		security_fixup_ops(&default_security_ops);
		security_ops = &default_security_ops;
		host_pda.pcurrent = &me;
		be(owner, {});
		sb.s_xattr = handlers;
		inode.i_sb = &sb;
		inode.i_op = &generic_ops;
		inode.i_uid = owner;
		// The same group be() gives to the caller, so a caller who is not the owner is judged by
		// the group bits: mode 0644 lets them read, 0600 does not.
		inode.i_gid = 100;
		inode.i_mode = S_IFREG | 0644;
		spin_lock_init(&inode.i_lock);
		mutex_init(&inode.i_mutex);
		dentry.d_inode = &inode;
		// The dentry is its own parent, as a root is, so there is always a parent to announce a
		// change to.
		dentry.d_parent = &dentry;
		inotify_events.clear();
		calls.clear();
		handler_result = 0;
		// The s suffix keeps the embedded zeroes. The names take 7 and 8 bytes with their
		// terminators, 15 in all, and the trusted name below takes 10.
		user_names = "user.a\0user.bb\0"s;
		trusted_names = "trusted.t\0"s;
	}
	// The task is a member of the fixture and dies with it, so the current pointer must not go on
	// naming it.
	void TearDown() override { host_pda.pcurrent = &init_task; }

	// Replaces the whole identity, and starts from an empty capability set so that nothing carries
	// over from the previous row.
	void be(u32 fsuid, std::initializer_list<int> caps)
	{
		me.uid = me.euid = me.fsuid = fsuid;
		me.gid = me.egid = me.fsgid = 100;
		me.cap_effective = __cap_empty_set;
		for (int c : caps)
			cap_raise(&me.cap_effective, c);
	}
};

// One caller, inode state and name, with the results expected. want_set holds for both set and
// remove, which must pass the same checks.
struct access_row {
	const char *what;
	const char *name;
	unsigned short mode;
	unsigned int iflags;
	u32 fsuid;
	std::initializer_list<int> caps;
	int want_set, want_get;
};

// Every row runs set, remove and get. The sticky directory is open to all by its mode, yet only
// its owner or CAP_FOWNER may change user attributes there. Immutable and append-only stop changes
// but not reads. An unknown prefix fails the ordinary permission check with -EACCES before any
// handler is sought, while "system." skips that check and fails only for want of a handler.
TEST_F(xattr_fixture, access_by_namespace)
{
	const access_row rows[] = {
		{"user on a file", "user.x", S_IFREG | 0644, 0, owner, {}, 0, 0},
		{"user on a directory", "user.x", S_IFDIR | 0755, 0, owner, {}, 0, 0},
		{"user on a link", "user.x", S_IFLNK | 0777, 0, owner, {}, -EPERM, -EPERM},
		{"user on a device", "user.x", S_IFCHR | 0666, 0, owner, {}, -EPERM, -EPERM},
		{"user, not the owner, mode 0644", "user.x", S_IFREG | 0644, 0, other, {}, -EACCES, 0},
		{"user, not the owner, mode 0600", "user.x", S_IFREG | 0600, 0, other, {}, -EACCES, -EACCES},
		{"sticky directory, not the owner", "user.x", S_IFDIR | 01777, 0, other, {}, -EPERM, 0},
		{"sticky directory, owner override", "user.x", S_IFDIR | 01777, 0, other, {CAP_FOWNER}, 0, 0},
		{"trusted without the capability", "trusted.x", S_IFREG | 0644, 0, owner, {}, -EPERM, -EPERM},
		{"trusted with it", "trusted.x", S_IFREG | 0644, 0, other, {CAP_SYS_ADMIN}, 0, 0},
		{"immutable", "user.x", S_IFREG | 0644, INODE_IMMUTABLE, owner, {}, -EPERM, 0},
		{"append-only", "trusted.x", S_IFREG | 0644, INODE_APPEND_ONLY, owner, {CAP_SYS_ADMIN}, -EPERM, 0},
		// No handler takes these: the filesystem refuses them.
		{"system, nobody checks here", "system.x", S_IFLNK | 0777, 0, other, {}, -EOPNOTSUPP, -EOPNOTSUPP},
		{"no known prefix, ordinary check", "odd.x", S_IFREG | 0600, 0, other, {}, -EACCES, -EACCES},
	};
	for (const access_row &r : rows) {
		inode.i_mode = r.mode;
		inode.i_flags = r.iflags;
		be(r.fsuid, r.caps);
		calls.clear();
		EXPECT_EQ(vfs_setxattr(&dentry, r.name, "v", 1, 0), r.want_set) << r.what;
		EXPECT_EQ(vfs_removexattr(&dentry, r.name), r.want_set) << r.what;
		// A null buffer of size 0 asks only for the length, here the handler's 0.
		EXPECT_EQ(vfs_getxattr(&dentry, r.name, nullptr, 0), r.want_get) << r.what;
		// Refused before the handler: it never saw the request.
		size_t reached = (r.want_set == 0) * 2 + (r.want_get == 0);
		// A permitted set and remove bring two calls and a permitted get one. The immutable row
		// expects 0 + 1 = 1, the plain owner 2 + 1 = 3.
		EXPECT_EQ(calls.size(), reached) << r.what;
	}
}

// The handler sees only what follows the prefix: "user.colour" arrives as "colour" and "trusted."
// as an empty name. Three changes succeed, each announced twice, which makes the six events
// expected below.
TEST_F(xattr_fixture, dispatch_hands_the_rest_of_the_name)
{
	be(owner, {CAP_SYS_ADMIN});
	ASSERT_EQ(vfs_setxattr(&dentry, "user.colour", "blue", 4, XATTR_CREATE), 0);
	// An empty value is an attribute: the handler gets "" and size 0.
	ASSERT_EQ(vfs_setxattr(&dentry, "trusted.", nullptr, 0, XATTR_CREATE | XATTR_REPLACE), 0);
	ASSERT_EQ(vfs_removexattr(&dentry, "user.colour"), 0);
	// Set only after the changes, so that the 7 can come back from the get alone.
	handler_result = 7;
	char buf[16];
	EXPECT_EQ(vfs_getxattr(&dentry, "trusted.t", buf, sizeof buf), 7);
	ASSERT_EQ(calls.size(), 4u);
	EXPECT_EQ(calls[0].handler, "user");
	EXPECT_EQ(calls[0].name, "colour");
	EXPECT_EQ(calls[0].value, "blue");
	EXPECT_EQ(calls[0].flags, XATTR_CREATE);
	EXPECT_EQ(calls[1].handler, "trusted");
	EXPECT_EQ(calls[1].name, "");
	EXPECT_TRUE(calls[1].has_value);
	EXPECT_EQ(calls[1].flags, XATTR_CREATE | XATTR_REPLACE);
	// A remove is a set with no value and the replace flag.
	EXPECT_EQ(calls[2].handler, "user");
	EXPECT_FALSE(calls[2].has_value);
	EXPECT_EQ(calls[2].flags, XATTR_REPLACE);
	EXPECT_EQ(calls[3].name, "t");
	// The size slot of a get: the buffer's 16 bytes arrive unchanged.
	EXPECT_EQ(calls[3].flags, (int)sizeof buf);
	// Each change that went through was announced to the inode and its
	// parent; the get was not.
	EXPECT_EQ(inotify_events, std::vector<u32>(6, IN_ATTRIB));

	// Back to success, so the refusals below must come from the dispatch and not from a handler.
	handler_result = 0;
	EXPECT_EQ(vfs_setxattr(&dentry, "usr.x", "v", 1, 0), -EOPNOTSUPP);
	EXPECT_EQ(vfs_getxattr(&dentry, "", buf, sizeof buf), -EOPNOTSUPP);
	// Without a handler table a get is refused, but a list is merely empty and returns 0.
	sb.s_xattr = nullptr;
	EXPECT_EQ(vfs_getxattr(&dentry, "user.x", buf, sizeof buf), -EOPNOTSUPP);
	EXPECT_EQ(vfs_listxattr(&dentry, buf, sizeof buf), 0);
}

// The directory bit is added to the event for both inode and parent. The remove then fails in the
// handler, and the count staying at 2 shows that a failed change is not announced.
TEST_F(xattr_fixture, a_directory_change_says_so)
{
	inode.i_mode = S_IFDIR | 0755;
	ASSERT_EQ(vfs_setxattr(&dentry, "user.x", "v", 1, 0), 0);
	EXPECT_EQ(inotify_events, std::vector<u32>(2, IN_ATTRIB | IN_ISDIR));
	handler_result = -ENODATA;
	EXPECT_EQ(vfs_removexattr(&dentry, "user.x"), -ENODATA);
	EXPECT_EQ(inotify_events.size(), 2u);
}

// The complete list is 15 + 10 = 25 bytes. With 24 offered the user names fit and leave 9 for a
// trusted name that needs 10; with 3 even the first handler does not fit.
TEST_F(xattr_fixture, lists_join_the_handlers_in_order)
{
	const std::string all = user_names + trusted_names;
	EXPECT_EQ(vfs_listxattr(&dentry, nullptr, 0), (ssize_t)all.size());
	char buf[64];
	// Filled with a letter, so that the terminators in the result must have been written by the
	// handlers.
	memset(buf, 'x', sizeof buf);
	ASSERT_EQ(vfs_listxattr(&dentry, buf, all.size()), (ssize_t)all.size());
	EXPECT_EQ(std::string(buf, all.size()), all);
	// One byte short: the second handler does not fit.
	EXPECT_EQ(vfs_listxattr(&dentry, buf, all.size() - 1), -ERANGE);
	EXPECT_EQ(vfs_listxattr(&dentry, buf, 3), -ERANGE);
}

// Names outside "security." end at the missing operation, whereas security names go on to the
// module, which refuses them too. Nothing may be recorded or announced on either way.
TEST_F(xattr_fixture, without_operations_only_security_names_reach_the_module)
{
	inode.i_op = &no_ops;
	EXPECT_EQ(vfs_setxattr(&dentry, "user.x", "v", 1, 0), -EOPNOTSUPP);
	EXPECT_EQ(vfs_removexattr(&dentry, "user.x"), -EOPNOTSUPP);
	EXPECT_EQ(vfs_getxattr(&dentry, "user.x", nullptr, 0), -EOPNOTSUPP);
	// The default module keeps no labels.
	be(owner, {CAP_SYS_ADMIN});
	EXPECT_EQ(vfs_setxattr(&dentry, "security.x", "v", 1, 0), -EOPNOTSUPP);
	EXPECT_EQ(vfs_getxattr(&dentry, "security.x", nullptr, 0), -EOPNOTSUPP);
	// A list has nothing to refuse, so it succeeds with no names.
	EXPECT_EQ(vfs_listxattr(&dentry, nullptr, 0), 0);
	EXPECT_TRUE(inotify_events.empty());
	EXPECT_TRUE(calls.empty());
}

} // namespace
