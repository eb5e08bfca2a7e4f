// Copies between kernel and user memory. Until the exception table and
// the page-fault path exist, only the range check protects the kernel.
#include <quarn/compiler.h>
#include <quarn/uaccess.h>

// User addresses end below the last page of the lower canonical half.
static constexpr unsigned long user_space_end = 0x00007ffffffff000ul;

static bool user_range_ok(const void *p, unsigned long n)
{
	unsigned long a = (unsigned long)p;
	return a <= user_space_end && n <= user_space_end - a;
}

extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!user_range_ok(to, n))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}

extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!user_range_ok(from, n)) {
		__builtin_memset(to, 0, n);
		return n;
	}
	__builtin_memcpy(to, from, n);
	return 0;
}
