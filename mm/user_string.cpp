// Kernel copies of user strings.
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/slab.h>
#include <quarn/user_copies.h>
#include <quarn/user_string.h>

extern "C" char *strndup_user(user_in<char> s, long n)
{
	long length = strnlen_from(s, n);
	if (!length)
		return (char *)ERR_PTR(-EFAULT);
	if (length > n)
		return (char *)ERR_PTR(-EINVAL);
	auto *p = (char *)kmalloc((size_t)length, GFP_KERNEL_NORMAL);
	if (!p)
		return (char *)ERR_PTR(-ENOMEM);
	if (copy_from(p, s, (unsigned long)length)) {
		kfree(p);
		return (char *)ERR_PTR(-EFAULT);
	}
	// The string may have changed under the copy.
	p[length - 1] = '\0';
	return p;
}
