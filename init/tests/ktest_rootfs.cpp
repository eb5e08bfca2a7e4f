// What the built-in archive left in the root filesystem by the time the
// suites run: its directories and device nodes with their modes.
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/stat.h>
#include <quarn/string.h>

namespace {

void archive_entries_are_in_the_root(struct ktest *t)
{
	const struct {
		const char *path;
		unsigned int mode;
		u32 rdev;
	} want[] = {
	    {"/dev", S_IFDIR | 0755, 0},
	    {"/dev/console", S_IFCHR | 0600, MKDEV(5, 1)},
	    {"/dev/null", S_IFCHR | 0666, MKDEV(1, 3)},
	    {"/dev/tty", S_IFCHR | 0666, MKDEV(5, 0)},
	    {"/root", S_IFDIR | 0700, 0},
	    {"/tmp", S_IFDIR | 01777, 0},
	    // The test image's own: the user-side runner.
	    {"/init", S_IFREG | 0755, 0},
	    {"/sys", S_IFDIR | 0755, 0},
	};
	for (const auto &w : want) {
		struct kstat st = {};
		const int err = vfs_lstat(user_in<char>(w.path), &st);
		if (err || st.mode != w.mode || st.rdev != w.rdev || st.uid || st.gid)
			ktest_fail(t, __FILE__, __LINE__, "%s: error %d, mode %o, device %x, owner %u:%u", w.path, err,
				   st.mode, st.rdev, st.uid, st.gid);
	}
}

} // namespace

KTEST_SUITE(rootfs, "rootfs", KTEST_LATE, {"archive entries are in the root", archive_entries_are_in_the_root});
