// Early reservations: the ranges of physical memory that must survive
// until the boot allocator takes them over. Used slots stay contiguous.
#include <quarn/compiler.h>
#include <quarn/bootmem.h>
#include <quarn/kernel.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <asm/e820.h>

namespace {

// Keeps a small fixed table of half-open ranges, [start, end), each either hard or soft. A new
// reservation first makes the soft entries it meets give way and is then added, so entries in the
// table never intersect; meeting a hard entry ends in a panic. Removal closes the gap at once,
// because every search stops at the first free slot. The table is finally copied into bootmem, and
// two helpers move or shrink a candidate range around the reservations.
constexpr int max_early_res = 20;

struct early_res {
	u64 start, end; // end 0: free slot
	char name[16];
	// 1 lets a later reservation cut or replace this range; 0 makes an overlap fatal.
	u8 overlap_ok;
};

#define EARLY_RES_AT_LOAD                                   \
	{0x0, 0x1000, "BIOS data page", 0}, {0x6000, 0x8000, "TRAMPOLINE", 0}

__initdata early_res early_res_table[max_early_res] = {EARLY_RES_AT_LOAD};

bool intersects(const early_res &r, u64 start, u64 end) { return r.start < end && start < r.end; }

void set_name(early_res &r, const char *name)
{
	int i = 0;
	// Stops at 15 characters so the terminator still fits; a null name becomes an empty one.
	for (; name && name[i] && i < 15; i++)
		r.name[i] = name[i];
	r.name[i] = 0;
}

// Returns the first slot that intersects the range or is free, or max_early_res if there is
// neither. Used slots come first, so reaching a free one proves that nothing intersects; callers
// tell the two cases apart by the slot's end.
int early_res_find(u64 start, u64 end)
{
	int i = 0;
	for (; i < max_early_res; i++) {
		const early_res &r = early_res_table[i];
		if (!r.end || intersects(r, start, end))
			break;
	}
	return i;
}

void early_res_drop(int i)
{
	int last = i;
	while (last + 1 < max_early_res && early_res_table[last + 1].end)
		last++;
	// Dropping slot 1 of four used ones copies 2 to 1 and 3 to 2, then clears 3.
	for (int j = i; j < last; j++)
		early_res_table[j] = early_res_table[j + 1];
	early_res_table[last] = {};
}

void early_res_add(u64 start, u64 end, const char *name, u8 overlap_ok);

// Soft reservations that intersect give way, keeping what lies outside.
void early_res_yield(u64 start, u64 end)
{
	for (int i = 0; i < max_early_res && early_res_table[i].end;) {
		// A copy, because the drop overwrites the slot while its bounds and name are still needed.
		early_res r = early_res_table[i];
		if (!intersects(r, start, end)) {
			i++;
			continue;
		}
		if (!r.overlap_ok)
			return;
		// i stays put, as the next entry has moved into this slot. Reserving 0x2000-0x3000 inside
		// a soft 0x1000-0x5000 leaves 0x1000-0x2000 and 0x3000-0x5000, both still soft.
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
	// The bounds must match one entry exactly; giving back part of a reservation panics.
	if (i == max_early_res || early_res_table[i].start != start || early_res_table[i].end != end)
		panic("free_early on not reserved area: %llx-%llx!", (unsigned long long)start,
		      (unsigned long long)end - 1);
	early_res_drop(i);
}

extern "C" void __init early_res_to_bootmem(u64 start, u64 end)
{
	int used = 0;
	while (used < max_early_res && early_res_table[used].end)
		used++;
	printk(KERN_INFO "(%d early reservations) ==> bootmem [%010llx - %010llx]\n", used,
	       (unsigned long long)start, (unsigned long long)end);
	for (int i = 0; i < used; i++) {
		const early_res &r = early_res_table[i];
		printk(KERN_INFO "  #%d [%010llx - %010llx] %16s", i, (unsigned long long)r.start,
		       (unsigned long long)r.end, r.name);
		u64 s = max(r.start, start), e = min(r.end, end);
		if (s >= e) {
			printk("\n");
			continue;
		}
		printk(" ==> [%010llx - %010llx]\n", (unsigned long long)s, (unsigned long long)e);
		// Overlaps among reservations are expected and accepted here.
		(void)reserve_boot_memory(s, e - s, 0);
	}
}

// Moves the address at most once per call, and the new place is not checked against the other
// entries. A return of 1 therefore means ask again; 0 means the range is clear.
extern "C" int __init early_res_push_past(u64 *addr, u64 size, u64 align)
{
	for (int i = 0; i < max_early_res && early_res_table[i].end; i++) {
		const early_res &r = early_res_table[i];
		if (intersects(r, *addr, *addr + size)) {
			*addr = ALIGN(u64(r.end), align);
			return 1;
		}
	}
	return 0;
}

extern "C" int __init early_res_trim_piece(u64 *addr, u64 *size, u64 align)
{
	u64 start = *addr, end = *addr + *size;
	int changed = 0;
again:
	for (int i = 0; i < max_early_res && early_res_table[i].end; i++) {
		const early_res &r = early_res_table[i];
		if (!intersects(r, start, end))
			continue;
		if (r.start > start) {
			// Starts inside the piece: the piece ends where it begins.
			end = r.start;
			changed = 1;
			continue;
		}
		if (r.end >= end) {
			// Covers the piece entirely: nothing is left of it.
			start = end;
			changed = 1;
			break;
		}
		// The reservation covers the front of the piece, so the piece restarts behind it. Rounding
		// up may pass the end, which is clamped below to an empty piece.
		start = ALIGN(u64(r.end), align);
		changed = 1;
		if (start >= end)
			break;
		goto again;
	}
	if (start > end)
		start = end;
	*addr = start;
	*size = end - start;
	return changed;
}

#ifdef QUARN_HOST
// Host tests start every case from the table as it is at load.
extern "C" void host_early_res_reset(void)
{
	for (auto &r : early_res_table)
		r = {};
	early_res r0[] = {EARLY_RES_AT_LOAD};
	early_res_table[0] = r0[0];
	early_res_table[1] = r0[1];
}
#endif
