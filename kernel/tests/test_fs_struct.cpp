// The file-system context: a copy holds its own references on both paths,
// only the last put gives them back, and empty paths hold nothing.
#include <quarn/fs_struct.h>
#include <quarn/sched.h>

namespace {
// Counts the path references that a file-system context takes when copied and gives back when
// dropped. Counters replace path_get and path_put, so made-up dentry addresses will do, and the
// fixture zeroes them before each test. A context's count is its number of users, and its paths
// are released when the last user goes.
int path_gets, path_puts;
}

extern "C" {
void path_get(struct path *path) { path_gets++; }
void path_put(struct path *path) { path_puts++; }
}

namespace {

class fs_struct_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool cache_made;
		if (!cache_made)
			fs_cache_init();
		cache_made = true;
		path_gets = path_puts = 0;
	}
};

TEST_F(fs_struct_test, empty_paths_take_and_give_nothing)
{
	struct fs_struct *copy = copy_fs_struct(&init_fs);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(atomic_read(&copy->count), 1);
	EXPECT_EQ(copy->umask, 0022);
	EXPECT_EQ(copy->root.dentry, nullptr);
	put_fs_struct(copy);
	EXPECT_EQ(path_gets, 0);
	EXPECT_EQ(path_puts, 0);
}

TEST_F(fs_struct_test, copy_holds_both_paths_until_its_last_put)
{
	struct fs_struct orig = init_fs;
	orig.umask = 077;
	orig.root.dentry = (struct dentry *)0x1000;
	orig.pwd.dentry = (struct dentry *)0x2000;
	struct fs_struct *copy = copy_fs_struct(&orig);
	ASSERT_NE(copy, nullptr);
	// One reference for root and one for pwd.
	EXPECT_EQ(path_gets, 2);
	EXPECT_EQ(copy->umask, 077);
	EXPECT_EQ(copy->pwd.dentry, orig.pwd.dentry);
	// With the count at 2, the first put only lowers it to 1 and the second releases both paths.
	atomic_inc(&copy->count); // a second sharer
	put_fs_struct(copy);
	EXPECT_EQ(path_puts, 0);
	put_fs_struct(copy);
	EXPECT_EQ(path_puts, 2);
}

TEST_F(fs_struct_test, exit_fs_detaches_and_drops_one_user)
{
	struct fs_struct *fs = copy_fs_struct(&init_fs);
	ASSERT_NE(fs, nullptr);
	// The extra user keeps the context alive past exit_fs, so its count can still be read
	// afterwards.
	atomic_inc(&fs->count);
	struct task_struct task = {};
	__spin_lock_init(&task.alloc_lock, "&p->alloc_lock", nullptr);
	task.fs = fs;
	exit_fs(&task);
	EXPECT_EQ(task.fs, nullptr);
	EXPECT_EQ(atomic_read(&fs->count), 1);
	exit_fs(&task); // nothing left to drop
	put_fs_struct(fs);
}

} // namespace
