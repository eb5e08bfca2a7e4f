#pragma once
// System-call bodies by their C names, for the table that dispatches them
// and for kernel code that calls them directly.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct iovec;

EXTERN_C_BEGIN
// Descriptor controls.
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

// Pipes, splice, tee and vmsplice.
long sys_pipe(int *fds);
long sys_pipe2(int *fds, int flags);
long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
long sys_tee(int fd_in, int fd_out, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const struct iovec *iov, unsigned long nr_segs, unsigned int flags);

// Closing a descriptor (the open code).
long sys_close(unsigned int fd);
EXTERN_C_END
