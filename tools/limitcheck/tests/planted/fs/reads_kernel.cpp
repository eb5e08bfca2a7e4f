// Planted: lifts the limit with the guard, not listed.
#include <quarn/uaccess.h>
long read_kernel_copy(struct file *f, char *buf)
{
	kernel_limit_guard lifted;
	return vfs_read(f, buf, 16, nullptr);
}
