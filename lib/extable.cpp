// The exception table: sorted once at start-up, searched on every fault
// taken on a user address.
#include <quarn/sort.h>
#include <quarn/extable.h>

static int cmp_ex(const void *a, const void *b)
{
	const exception_table_entry *x = static_cast<const exception_table_entry *>(a);
	const exception_table_entry *y = static_cast<const exception_table_entry *>(b);
	if (x->insn > y->insn)
		return 1;
	if (x->insn < y->insn)
		return -1;
	return 0;
}

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	sort(start, finish - start, sizeof(*start), cmp_ex, nullptr);
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
						   const struct exception_table_entry *last,
						   unsigned long value)
{
	// Some processors report a faulting kernel address with its upper
	// half cleared; kernel text lives at the top of the address space.
	if ((value >> 32) == 0)
		value |= 0xffffffffUL << 32;

	long lo = 0, hi = last - first;
	while (lo <= hi) {
		long mid = lo + (hi - lo) / 2;
		long diff = (long)(first[mid].insn - value);
		if (diff == 0)
			return &first[mid];
		if (diff < 0)
			lo = mid + 1;
		else
			hi = mid - 1;
	}
	return nullptr;
}
