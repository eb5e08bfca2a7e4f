// Copies between kernel and user memory. Until the exception table and
// the page-fault path exist, only the range check protects the kernel.
#include <quarn/compiler.h>
#include <quarn/uaccess.h>
#include <asm/thread_info.h>

// User addresses end below the last page of the lower canonical half.
static constexpr unsigned long user_space_end = 0x00007ffffffff000ul;

// Under the kernel address limit kernel code passes its own buffers to
// the bodies of system calls, so every address is in reach.
extern "C" int access_ok(const void *p, unsigned long n)
{
	unsigned long a = (unsigned long)p;
	if (current_thread_info()->addr_limit == KERNEL_ADDR_LIMIT)
		return n <= KERNEL_ADDR_LIMIT - a;
	return a <= user_space_end && n <= user_space_end - a;
}

extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}

extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!access_ok(from, n)) {
		__builtin_memset(to, 0, n);
		return n;
	}
	__builtin_memcpy(to, from, n);
	return 0;
}
