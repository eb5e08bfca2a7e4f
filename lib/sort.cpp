// Heap sort: bounded time and stack, no allocation.
#include <quarn/sort.h>
#include <quarn/export.h>

namespace {

void u32_swap(void *a, void *b, size_t)
{
	u32 x, y;
	__builtin_memcpy(&x, a, 4);
	__builtin_memcpy(&y, b, 4);
	__builtin_memcpy(a, &y, 4);
	__builtin_memcpy(b, &x, 4);
}

void generic_swap(void *a, void *b, size_t size)
{
	char *p = static_cast<char *>(a), *q = static_cast<char *>(b);
	for (size_t i = 0; i < size; i++) {
		char t = p[i];
		p[i] = q[i];
		q[i] = t;
	}
}

} // namespace

void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
	  void (*swap)(void *, void *, size_t size))
{
	char *b = static_cast<char *>(base);
	auto at = [&](size_t i) { return b + i * size; };

	if (!swap)
		swap = size == 4 ? u32_swap : generic_swap;

	// Sift element r down within the first n elements: the larger child
	// rises while it is larger than its parent.
	auto sift = [&](size_t r, size_t n) {
		for (size_t c; (c = 2 * r + 1) < n; r = c) {
			if (c + 1 < n && cmp(at(c), at(c + 1)) < 0)
				c++;
			if (cmp(at(r), at(c)) >= 0)
				break;
			swap(at(r), at(c), size);
		}
	};

	for (size_t i = num / 2; i-- > 0;)
		sift(i, num);
	for (size_t n = num; n-- > 1;) {
		swap(at(0), at(n), size);
		sift(0, n);
	}
}
EXPORT_SYMBOL(sort);
