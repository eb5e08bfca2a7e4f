#pragma once
// Descriptor controls and asynchronous notification: what the lock code
// takes of them, the lock commands and the notification lists.
#include <quarn/compiler.h>

struct file;
struct fasync_struct;

// fcntl commands; the values are part of the system-call interface.
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7

EXTERN_C_BEGIN
// Adds (on) or removes the file's entry: 1 when the list changed, 0 when
// not (an update of the descriptor counts as no change), or -ENOMEM.
[[nodiscard]] int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
EXTERN_C_END
