// A test module that exports a name the kernel exports: refused.
#include <quarn/module.h>
#include <quarn/string.h>

extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
	auto *d = (char *)dst;
	auto *s = (const char *)src;
	while (n--)
		*d++ = *s++;
	return dst;
}
EXPORT_SYMBOL(memcpy);

static int __init qtest_dup_init(void) { return 0; }
static void qtest_dup_exit(void) {}

module_init(qtest_dup_init);
module_exit(qtest_dup_exit);
