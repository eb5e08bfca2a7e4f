#pragma once
// Direct I/O's entry, for file systems' direct-I/O operations.
#include <quarn/buffer_head.h>
#include <quarn/compiler.h>
#include <quarn/fs.h>

struct kiocb;
struct iovec;

// Lock types: the generic rules, none (block devices), the file system's own.
constexpr int DIO_LOCKING = 1;
constexpr int DIO_NO_LOCKING = 2;
constexpr int DIO_OWN_LOCKING = 3;

typedef void(dio_iodone_t)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *private_data);

EXTERN_C_BEGIN
// Bytes moved, -EIOCBQUEUED (queued, asynchronous only) or an error.
ssize_t __blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     const struct iovec *iov, loff_t offset, unsigned long nr_segs, get_block_t *get_block,
			     dio_iodone_t *end_io, int lock_type);
EXTERN_C_END
