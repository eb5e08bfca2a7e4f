#pragma once
// User memory for a host test: the one address space, with one page whose
// every byte faults. Defines the copies, so include it in one file of a
// test only.
alignas(4096) inline unsigned char bad_page[4096];

inline bool touches_bad_page(const void *p, unsigned long n)
{
	auto a = (const unsigned char *)p;
	return a < bad_page + sizeof(bad_page) && a + n > bad_page;
}

extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (touches_bad_page(from, n))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}
extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (touches_bad_page(to, n))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}
