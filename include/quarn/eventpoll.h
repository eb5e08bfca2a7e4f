#pragma once
// epoll sets as the file layer sees them.
#include <quarn/compiler.h>

struct file;

EXTERN_C_BEGIN
// Detaches a file that is being released from every set watching it.
void epoll_file_released(struct file *file);
EXTERN_C_END
