// Not yet built: adding whole groups online.
#include <quarn/errno.h>

#include "ext3_internal.h"

int ext3_group_add(struct super_block *, struct ext3_new_group_data *) { return -EOPNOTSUPP; }
