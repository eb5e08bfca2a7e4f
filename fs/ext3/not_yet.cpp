// Not yet built: directory operations, which come with files, and online
// growth, which comes with resizing.
#include <quarn/err.h>
#include <quarn/errno.h>

#include "ext3_internal.h"

namespace {
// A directory can be entered but nothing below it found yet.
struct dentry *ext3_lookup(struct inode *, struct dentry *, struct nameidata *)
{
	return (struct dentry *)ERR_PTR(-ENOTDIR);
}
} // namespace

const struct inode_operations ext3_dir_ops = {
	.lookup = ext3_lookup,
};

int ext3_group_extend(struct super_block *, struct ext3_disk_super *, u32) { return -EOPNOTSUPP; }
