#pragma once
// What the read, write and seek code shares with the stat and sendfile
// paths and its tests.
#include <quarn/fs.h>

EXTERN_C_BEGIN
// The check every read (0) and write (1) passes: the count to transfer
// (at most MAX_RW_COUNT) or a negated error.
ssize_t rw_area_check(int type, struct file *file, loff_t *ppos, size_t count);
// The position a seek from origin reaches, computed with wrap-around so
// that an overflow shows as a negative result.
loff_t seek_target(loff_t offset, int origin, loff_t size, loff_t cur);
// sendfile's position limit: 0 with *count cut to end at limit, or
// -EOVERFLOW when pos is already there, -EINVAL when it is negative.
int sendfile_limit(loff_t pos, size_t *count, u64 limit);
// limit 0 takes the smaller of the two filesystems' largest sizes.
ssize_t sendfile_common(int out_fd, int in_fd, loff_t *ppos, size_t count, u64 limit);
EXTERN_C_END
