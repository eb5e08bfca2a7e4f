// Early reservations: the ranges of physical memory that must survive
// until the boot allocator takes them over. Used slots stay contiguous.
#include <quarn/compiler.h>
#include <quarn/panic.h>
#include <asm/e820.h>

namespace {

constexpr int max_early_res = 20;

struct early_res {
	u64 start, end; // end 0: free slot
	char name[16];
	u8 overlap_ok;
};

__initdata early_res early_res_table[max_early_res] = {
	{0x0, 0x1000, "BIOS data page", 0},
	{0x6000, 0x8000, "TRAMPOLINE", 0},
};

void set_name(early_res &r, const char *name)
{
	int i = 0;
	for (; name && name[i] && i < 15; i++)
		r.name[i] = name[i];
	r.name[i] = 0;
}

int early_res_find(u64 start, u64 end)
{
	int i = 0;
	for (; i < max_early_res; i++) {
		const early_res &r = early_res_table[i];
		if (!r.end || (r.start < end && start < r.end))
			break;
	}
	return i;
}

void early_res_drop(int i)
{
	int last = i;
	while (last + 1 < max_early_res && early_res_table[last + 1].end)
		last++;
	for (int j = i; j < last; j++)
		early_res_table[j] = early_res_table[j + 1];
	early_res_table[last] = {};
}

void early_res_add(u64 start, u64 end, const char *name, u8 overlap_ok);

// Soft reservations that intersect give way, keeping what lies outside.
void early_res_yield(u64 start, u64 end)
{
	for (int i = 0; i < max_early_res && early_res_table[i].end;) {
		early_res r = early_res_table[i];
		if (!(r.start < end && start < r.end)) {
			i++;
			continue;
		}
		if (!r.overlap_ok)
			return;
		early_res_drop(i);
		if (r.start < start)
			early_res_add(r.start, start, r.name, 1);
		if (r.end > end)
			early_res_add(end, r.end, r.name, 1);
	}
}

void early_res_add(u64 start, u64 end, const char *name, u8 overlap_ok)
{
	int i = early_res_find(start, end);
	if (i == max_early_res)
		panic("Too many early reservations");
	early_res &r = early_res_table[i];
	if (r.end)
		panic("Overlapping early reservations %llx-%llx %s to %llx-%llx %s\n",
		      (unsigned long long)start, (unsigned long long)end - 1, name ? name : "",
		      (unsigned long long)r.start, (unsigned long long)r.end - 1, r.name);
	r.start = start;
	r.end = end;
	r.overlap_ok = overlap_ok;
	set_name(r, name);
}

} // namespace

extern "C" void __init early_reserve(u64 start, u64 end, const char *name)
{
	early_res_yield(start, end);
	early_res_add(start, end, name, 0);
}

extern "C" void __init early_reserve_soft(u64 start, u64 end, const char *name)
{
	early_res_yield(start, end);
	early_res_add(start, end, name, 1);
}

extern "C" void __init early_unreserve(u64 start, u64 end)
{
	int i = early_res_find(start, end);
	if (i == max_early_res || early_res_table[i].start != start || early_res_table[i].end != end)
		panic("free_early on not reserved area: %llx-%llx!", (unsigned long long)start,
		      (unsigned long long)end - 1);
	early_res_drop(i);
}
