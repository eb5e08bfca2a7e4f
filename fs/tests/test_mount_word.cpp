// The mount word as a user request gives it: the old tag in the top 16 bits
// goes first, the per-mount bits become mount flags and leave the word,
// and mount data longer than a page ends NUL at the page's last byte.
#include <gtest/gtest.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/string.h>
#include "host_shims.h"

namespace {

struct word_case {
	const char *what;
	unsigned long flags;
	unsigned long sb_flags;
	int mnt_flags;
};

const word_case word_cases[] = {
	{"plain read-only is both", MS_RDONLY, MS_RDONLY, MOUNT_READONLY},
	{"the old tag is dropped", MS_MGC_VAL | MS_RDONLY | MS_NOSUID, MS_RDONLY, MOUNT_READONLY | MOUNT_NOSUID},
	{"a top half other than the tag stays", 0x0c000000ul | MS_NODEV, 0x0c000000ul,
	 MOUNT_NODEV},
	{"per-mount bits leave the word",
	 MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_KERNMOUNT | MS_ACTIVE, 0,
	 MOUNT_NOSUID | MOUNT_NODEV | MOUNT_NOEXEC | MOUNT_NOATIME | MOUNT_NODIRATIME | MOUNT_RELATIME},
	{"filesystem bits pass unchanged", MS_SYNCHRONOUS | MS_MANDLOCK | MS_DIRSYNC | MS_SILENT | MS_REMOUNT,
	 MS_SYNCHRONOUS | MS_MANDLOCK | MS_DIRSYNC | MS_SILENT | MS_REMOUNT, 0},
	{"no user is kept for the filesystem", MS_NOUSER, MS_NOUSER, 0},
};

TEST(mount_word, split_by_the_rules)
{
	EXPECT_EQ(MS_PER_MOUNT_BITS, 0x40600c0eul);
	for (const auto &c : word_cases) {
		struct mount_word w = mount_word_split(c.flags);
		EXPECT_EQ(w.sb_flags, c.sb_flags) << c.what;
		EXPECT_EQ(w.mnt_flags, c.mnt_flags) << c.what;
	}
}

TEST(mount_word, data_over_a_page_is_cut_with_the_last_byte_nul)
{
	static char page[MOUNT_PAGE_SIZE];
	memset(page, 'x', sizeof(page));
	mount_data_terminate(page);
	EXPECT_EQ(strlen(page), (size_t)MOUNT_PAGE_SIZE - 1);
	EXPECT_EQ(page[MOUNT_PAGE_SIZE - 2], 'x');
	mount_data_terminate(nullptr); // no data page: nothing to do
}

} // namespace
