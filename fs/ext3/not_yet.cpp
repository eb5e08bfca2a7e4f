// Not yet built: adding whole groups online, and extended attributes,
// which come with the attribute blocks.
#include <quarn/errno.h>

#include "ext3_internal.h"

int ext3_group_add(struct super_block *, struct ext3_new_group_data *) { return -EOPNOTSUPP; }
// Without attribute support no inode is given an attribute block to release.
void ext3_xattr_delete_inode(struct journal_handle *, struct inode *) {}
