// The mount word of a user request, split before anything else looks at
// it; kept apart from the tree code so it can be tested alone.
#include <quarn/fs.h>
#include <quarn/mount.h>

extern "C" {

struct mount_word mount_word_split(unsigned long flags)
{
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	struct mount_word w = {flags, 0};
	static const struct {
		unsigned long word;
		int mnt;
	} bits[] = {{MS_NOSUID, MOUNT_NOSUID},	   {MS_NODEV, MOUNT_NODEV},	    {MS_NOEXEC, MOUNT_NOEXEC},
		    {MS_NOATIME, MOUNT_NOATIME},   {MS_NODIRATIME, MOUNT_NODIRATIME}, {MS_RELATIME, MOUNT_RELATIME},
		    {MS_RDONLY, MOUNT_READONLY}};
	for (const auto &b : bits)
		if (flags & b.word)
			w.mnt_flags |= b.mnt;
	w.sb_flags &= ~MS_PER_MOUNT_BITS;
	return w;
}

void mount_data_terminate(char *page)
{
	if (page)
		page[MOUNT_PAGE_SIZE - 1] = 0;
}

} // extern "C"
