// Swap area records and their slots: header checks, extents, the ordered
// list of active areas, and slot allocation in clusters with reference
// counts. Everything here works under swap_lock on plain records, so the
// files and the swap cache stay out of it.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysinfo.h>
#include "swap_internal.h"

// Keeps the table of swap area records and hands out, counts and takes back their slots.
// swap_record_alloc claims a record, swap_map_setup and the extent functions fill it in, and
// swap_area_enable puts it on the priority list from which swap_slot_alloc draws. The slot counts
// of active areas, the list links and the totals change under swap_lock; the long searches drop
// the lock and test their result again after retaking it. A slot count of 0 means free, and slot 0
// is never handed out, so 0 can stand for failure.
EXTERN_C_BEGIN
DEFINE_SPINLOCK(swap_lock);
struct swap_info swap_info[MAX_SWAPFILES];
unsigned int nr_swapfiles;
struct swap_area_list_t swap_area_list = {-1, -1};
int least_priority;
int swap_overflow_count;
EXTERN_C_END

namespace {

const char bad_entry[] = "Bad swap file entry ";
const char unused_file[] = "Unused swap file entry ";
const char bad_offset[] = "Bad swap offset entry ";
const char unused_offset[] = "Unused swap offset entry ";

// Looks for a free count from slot up to highest_free with the lock
// dropped (the area counts as scanned meanwhile); 0 when none.
unsigned long scan_up(struct swap_info *si, unsigned long slot)
{
	unsigned long found = 0;
	// The map is read without the lock here. The caller's SWP_SCANNING count makes swap_off_file
	// wait before it frees the map, and the slot found is a hint to be tested again under the
	// lock.
	spin_unlock(&swap_lock);
	for (unsigned long n = 0; slot <= si->highest_free; slot++, n++) {
		if (!si->slot_counts[slot]) {
			found = slot;
			break;
		}
		if ((n & 255) == 255)
			cond_resched();
	}
	spin_lock(&swap_lock);
	return found;
}

unsigned long swap_slot_scan(struct swap_info *si)
{
	// Added, not or-ed: the bits from SWP_SCANNING up count the scans under way, so two at once
	// count as two. Each way out takes one off.
	si->flags += SWP_SCANNING;
	unsigned long slot;
	if (si->cluster_left) {
		si->cluster_left--;
		slot = si->cluster_next;
		if (slot > si->highest_free)
			slot = si->lowest_free;
	} else {
		si->cluster_left = SWAPFILE_CLUSTER - 1;
		slot = si->lowest_free;
		if (si->good_pages - si->used_slots >= SWAPFILE_CLUSTER) {
			// A run of a whole cluster of free slots, searched unlocked.
			spin_unlock(&swap_lock);
			unsigned long start = si->lowest_free, last = start + SWAPFILE_CLUSTER - 1;
			bool found = false;
			// start and last frame the candidate run, and a used slot moves the frame just past
			// itself. With a cluster of 4, start 1 and slot 3 in use, n = 3 moves the frame to
			// 4..7, and n = 7 completes the run.
			for (unsigned long n = start; last <= si->highest_free; n++) {
				if (si->slot_counts[n]) {
					start = n + 1;
					last = start + SWAPFILE_CLUSTER - 1;
				} else if (n == last) {
					found = true;
					break;
				}
				if ((n & 255) == 255)
					cond_resched();
			}
			spin_lock(&swap_lock);
			if (found) {
				si->cluster_next = (unsigned int)start;
				slot = start;
			}
		}
	}
	for (;;) {
		// Tested again on each round, since scan_up drops the lock: swapoff may have cleared
		// SWP_WRITEOK, or others taken the last slot.
		if (!(si->flags & SWP_WRITEOK) || !si->highest_free)
			break;
		if (slot && slot < si->max_slots && !si->slot_counts[slot]) {
			if (slot == si->lowest_free)
				si->lowest_free++;
			if (slot == si->highest_free)
				si->highest_free--;
			// Full: highest_free = 0 makes swap_slot_alloc pass the area by, and the first slot
			// freed resets both bounds in swap_slot_put. With 8 slots the bounds become 8 and 0,
			// and freeing slot 5 sets both to 5.
			if (++si->used_slots == si->good_pages) {
				si->lowest_free = si->max_slots;
				si->highest_free = 0;
			}
			si->slot_counts[slot] = 1;
			si->cluster_next = (unsigned int)slot + 1;
			si->flags -= SWP_SCANNING;
			return slot;
		}
		unsigned long next = scan_up(si, slot + 1);
		if (!next) {
			if (slot == si->lowest_free)
				break; // nothing above the bottom either
			slot = si->lowest_free;
			continue;
		}
		slot = next;
	}
	si->flags -= SWP_SCANNING;
	return 0;
}

// Keeps priorities descending, a newcomer going ahead of its equals: 3 put into 5, 3 lands between
// them. The caller holds swap_lock.
void list_insert(int type)
{
	struct swap_info *si = &swap_info[type];
	int prev = -1, i;
	for (i = swap_area_list.head; i >= 0; i = swap_info[i].next) {
		if (si->priority >= swap_info[i].priority)
			break;
		prev = i;
	}
	si->next = i;
	if (prev < 0)
		swap_area_list.head = swap_area_list.next = type;
	else
		swap_info[prev].next = type;
}

} // namespace

EXTERN_C_BEGIN

int swap_record_alloc(void)
{
	spin_guard g(swap_lock);
	unsigned int type;
	for (type = 0; type < nr_swapfiles; type++)
		if (!(swap_info[type].flags & SWP_USED))
			break;
	if (type >= MAX_SWAPFILES)
		return -EPERM;
	if (type >= nr_swapfiles)
		nr_swapfiles = type + 1;
	struct swap_info *si = &swap_info[type];
	*si = {};
	INIT_LIST_HEAD(&si->extents);
	si->flags = SWP_USED;
	si->next = -1;
	return (int)type;
}

void swap_record_release(struct swap_info *si)
{
	swap_extents_free(si);
	spin_guard g(swap_lock);
	si->file = nullptr;
	si->slot_counts = nullptr;
	si->flags = 0;
}

long swap_header_check(struct swap_header *hdr, bool regular_file, unsigned long file_pages, const char *path)
{
	const char *sig = (const char *)hdr + 4086;
	if (!memcmp(sig, "SWAP-SPACE", 10)) {
		printk(KERN_ERR "version 0 swap is no longer supported. Use mkswap -v1 %s\n", path);
		return -EINVAL;
	}
	if (memcmp(sig, "SWAPSPACE2", 10)) {
		printk(KERN_ERR "Unable to find swap-space signature\n");
		return -EINVAL;
	}
	// Version 1 in the other byte order. The header is swapped in place because swap_map_setup
	// reads the same page later, and nr_badpages is checked first because it bounds the writes
	// into badpages.
	if (hdr->version == 0x01000000) {
		hdr->version = __builtin_bswap32(hdr->version);
		hdr->last_page = __builtin_bswap32(hdr->last_page);
		hdr->nr_badpages = __builtin_bswap32(hdr->nr_badpages);
		if (hdr->nr_badpages > SWAP_HEADER_MAX_BAD)
			return -EINVAL;
		for (u32 i = 0; i < hdr->nr_badpages; i++)
			hdr->badpages[i] = __builtin_bswap32(hdr->badpages[i]);
	}
	if (hdr->version != 1) {
		printk(KERN_WARNING "Unable to handle swap header version %d\n", (int)hdr->version);
		return -EINVAL;
	}
	unsigned long slots = hdr->last_page;
	if (!slots)
		return -EINVAL;
	if (file_pages && file_pages < slots) {
		printk(KERN_WARNING "Swap area shorter than signature indicates\n");
		return -EINVAL;
	}
	// The limit is tested again for native headers, which skipped the block above.
	// swap_extents_from_bmap relies on regular files having no bad pages when it sets good_pages.
	if ((regular_file && hdr->nr_badpages) || hdr->nr_badpages > SWAP_HEADER_MAX_BAD)
		return -EINVAL;
	return (long)slots;
}

int swap_map_setup(struct swap_info *si, const struct swap_header *hdr, u16 *map, unsigned int slots)
{
	int err = 0;
	for (u32 i = 0; i < hdr->nr_badpages; i++) {
		u32 n = hdr->badpages[i];
		if (n > 0 && n < hdr->last_page)
			map[n] = SWAP_MAP_BAD;
		else
			err = -EINVAL;
	}
	if (err)
		return err;
	// The extra 1 is the header slot: last_page 100 with 2 bad pages leaves 97. The sum is signed
	// so that too many bad pages give a negative number.
	long good = (long)hdr->last_page - (long)hdr->nr_badpages - 1;
	if (good <= 0) {
		printk(KERN_WARNING "Empty swap-file\n");
		return -EINVAL;
	}
	map[0] = SWAP_MAP_BAD;
	si->slot_counts = map;
	si->max_slots = slots;
	si->good_pages = (unsigned int)good;
	si->lowest_free = 1;
	si->cluster_next = 1;
	si->highest_free = slots - 1;
	return 0;
}

// Slots must arrive in rising order without gaps. A piece that also follows on disk is merged:
// after slots 0..3 at disk page 100, slot 4 at 104 grows the extent, while 200 starts a new one.
// The allocation may sleep, so swap_lock must not be held.
int swap_extent_add(struct swap_info *si, unsigned long page, unsigned long n, u64 block)
{
	if (!list_empty(&si->extents)) {
		struct swap_extent *last = list_entry(si->extents.prev, struct swap_extent, list);
		BUG_ON(last->first_slot + last->slot_count != page);
		if (last->first_disk_page + last->slot_count == block) {
			last->slot_count += n;
			return 0;
		}
	}
	auto *e = (struct swap_extent *)kmalloc(sizeof(struct swap_extent), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	e->first_slot = page;
	e->slot_count = n;
	e->first_disk_page = block;
	list_add_tail(&e->list, &si->extents);
	return 1;
}

void swap_extents_free(struct swap_info *si)
{
	while (!list_empty(&si->extents)) {
		struct swap_extent *e = list_entry(si->extents.next, struct swap_extent, list);
		list_del(&e->list);
		kfree(e);
	}
	si->current_extent = nullptr;
}

int swap_extent_count(struct swap_info *si)
{
	int n = 0;
	struct swap_extent *e;
	list_for_each_entry(e, &si->extents, list) n++;
	return n;
}

// Each run of blocks_per_page blocks that is contiguous and page-aligned on disk becomes the next
// slot; other blocks are passed over, so a file can give fewer slots than it has pages. After an
// error, swap_record_release frees the extents made so far.
int swap_extents_from_bmap(struct swap_info *si, swap_bmap_fn bmap, void *data, unsigned int blocks_per_page,
			   unsigned long file_blocks, u64 *span)
{
	unsigned long page = 0, probe = 0;
	u64 lowest = ~0ull, highest = 0;
	int extents = 0;
	while (probe + blocks_per_page <= file_blocks && page < si->max_slots) {
		unsigned long first = bmap(data, probe);
		if (!first)
			goto holes;
		// With 4 blocks to a page and the file on disk blocks 9 to 15, probes 0 to 2 see 9, 10 and
		// 11 and move on; probe 3 sees 12, finds 13 to 15 behind it and yields disk page 3.
		if (first % blocks_per_page) {
			probe++;
			continue;
		}
		{
			bool contiguous = true;
			for (unsigned int i = 1; i < blocks_per_page; i++) {
				unsigned long b = bmap(data, probe + i);
				if (!b)
					goto holes;
				if (b != first + i) {
					contiguous = false;
					break;
				}
			}
			if (!contiguous) {
				probe++;
				continue;
			}
		}
		{
			u64 disk_page = first / blocks_per_page;
			// The header page is left out of the span: slots 1 to 3 at disk pages 10, 11 and 20
			// give 20 - 10 + 1 = 11.
			if (page) {
				if (disk_page < lowest)
					lowest = disk_page;
				if (disk_page > highest)
					highest = disk_page;
			}
			int r = swap_extent_add(si, page, 1, disk_page);
			if (r < 0)
				return r;
			extents += r;
			page++;
			probe += blocks_per_page;
		}
	}
	{
		unsigned long found = page ? page : 1;
		*span = lowest <= highest ? highest - lowest + 1 : 0;
		si->max_slots = (unsigned int)found;
		si->good_pages = (unsigned int)found - 1;
		si->highest_free = (unsigned int)found - 1;
		if (!list_empty(&si->extents))
			si->current_extent = list_entry(si->extents.prev, struct swap_extent, list);
		return extents;
	}
holes:
	printk(KERN_ERR "swapon: swapfile has holes\n");
	return -EINVAL;
}

// The map and extents must be complete by now, as swap_slot_alloc can use the area once the lock
// is dropped. Without SWAP_FLAG_PREFER, areas get -1, -2 and so on in order of activation.
void swap_area_enable(struct swap_info *si, int flags, const char *path, u64 span)
{
	spin_guard g(swap_lock);
	if (flags & SWAP_FLAG_PREFER)
		si->priority = flags & SWAP_FLAG_PRIO_MASK;
	else
		si->priority = --least_priority;
	si->flags = SWP_ACTIVE;
	swap_pages_free += si->good_pages;
	swap_pages_total += si->good_pages;
	printk(KERN_INFO "Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk\n", si->good_pages * 4, path,
	       si->priority, swap_extent_count(si), (unsigned long long)span * 4);
	list_insert((int)(si - swap_info));
}

void swap_area_unlink(struct swap_info *si)
{
	int type = (int)(si - swap_info), prev = -1, i;
	for (i = swap_area_list.head; i >= 0 && i != type; i = swap_info[i].next)
		prev = i;
	BUG_ON(i < 0);
	if (prev < 0)
		swap_area_list.head = si->next;
	else
		swap_info[prev].next = si->next;
	if (swap_area_list.next == type)
		swap_area_list.next = swap_area_list.head;
	if (si->priority < 0) {
		// Close the gap among the automatic priorities.
		int p = si->priority;
		// Each area behind this one takes over the priority of the one before it. Removing -2 from
		// -1, -2, -3 turns -3 into -2, and least_priority rises to -2, so the next automatic area
		// gets -3.
		for (i = si->next; i >= 0; i = swap_info[i].next) {
			int own = swap_info[i].priority;
			swap_info[i].priority = p;
			p = own;
		}
		least_priority++;
	}
	si->next = -1;
	// Slots in use were already off the free total, so it can fall below 0: a single area of 100
	// pages with 30 in use goes from 70 to -30. swap_slot_put brings it back up as swapoff empties
	// the slots.
	swap_pages_free -= si->good_pages;
	swap_pages_total -= si->good_pages;
	si->flags &= ~SWP_WRITEOK;
}

void swap_area_relink(struct swap_info *si)
{
	if (si->priority < 0)
		si->priority = --least_priority;
	list_insert((int)(si - swap_info));
	swap_pages_free += si->good_pages;
	swap_pages_total += si->good_pages;
	si->flags |= SWP_WRITEOK;
}

unsigned long swap_slot_alloc(void)
{
	spin_guard g(swap_lock);
	if (swap_pages_free <= 0)
		return 0;
	// Reserved before the search, because swap_slot_scan can drop the lock; given back below when
	// no area has a slot.
	swap_pages_free--;
	int wrapped = 0;
	// Areas of equal priority take turns. With A and B at 5 and C at -1, allocations go A, B, A,
	// B. When both are full, the walk wraps once, no longer stops at the change of priority, and
	// reaches C; the second wrap ends it.
	for (int type = swap_area_list.next, next; type >= 0 && wrapped < 2; type = next) {
		struct swap_info *si = &swap_info[type];
		next = si->next;
		if (next < 0 || (!wrapped && swap_info[next].priority != si->priority)) {
			next = swap_area_list.head;
			wrapped++;
		}
		if (!si->highest_free || !(si->flags & SWP_WRITEOK))
			continue;
		swap_area_list.next = next;
		unsigned long slot = swap_slot_scan(si);
		if (slot)
			return swp_entry((unsigned int)type, slot);
		next = swap_area_list.next;
	}
	swap_pages_free++;
	return 0;
}

int swap_slot_dup(unsigned long entry)
{
	unsigned int type = swp_type(entry);
	if (type >= nr_swapfiles) {
		printk(KERN_ERR "swap_dup: %s%08lx\n", bad_entry, entry);
		return 0;
	}
	struct swap_info *si = &swap_info[type];
	unsigned long offset = swp_offset(entry);
	spin_guard g(swap_lock);
	if (offset >= si->max_slots || !si->slot_counts)
		return 0;
	u16 &count = si->slot_counts[offset];
	if (!count || count == SWAP_MAP_BAD)
		return 0;
	// A count that reaches SWAP_MAP_MAX stays there. The true number is lost from then on, so
	// swap_slot_put does not lower it either.
	if (count < SWAP_MAP_MAX - 1) {
		count++;
		return 1;
	}
	count = SWAP_MAP_MAX;
	if (swap_overflow_count < 5) {
		swap_overflow_count++;
		printk(KERN_WARNING "swap_dup: swap entry overflow\n");
	}
	return 1;
}

// On success swap_lock is held and the caller must drop it; on null it is not held. Entry 0 gives
// null without a message.
struct swap_info *swap_entry_check(unsigned long entry)
{
	if (!entry)
		return nullptr;
	unsigned int type = swp_type(entry);
	const char *why;
	struct swap_info *si = &swap_info[type];
	unsigned long offset = swp_offset(entry);
	if (type >= nr_swapfiles)
		why = bad_entry;
	else if (!(si->flags & SWP_USED))
		why = unused_file;
	else if (offset >= si->max_slots)
		why = bad_offset;
	else {
		spin_lock(&swap_lock);
		if (si->slot_counts && si->slot_counts[offset])
			return si;
		spin_unlock(&swap_lock);
		why = unused_offset;
	}
	printk(KERN_ERR "swap_free: %s%08lx\n", why, entry);
	return nullptr;
}

void swap_entry_unlock(struct swap_info *) { spin_unlock(&swap_lock); }

// The count must not be 0 on entry, or the decrement would wrap; swap_entry_check rules that out
// for the callers here.
int swap_slot_put(struct swap_info *si, unsigned long offset)
{
	u16 &count = si->slot_counts[offset];
	if (count >= SWAP_MAP_MAX)
		return count;
	if (--count)
		return count;
	if (offset < si->lowest_free)
		si->lowest_free = (unsigned int)offset;
	if (offset > si->highest_free)
		si->highest_free = (unsigned int)offset;
	int type = (int)(si - swap_info);
	if (swap_area_list.next >= 0 && si->priority > swap_info[swap_area_list.next].priority)
		swap_area_list.next = type;
	swap_pages_free++;
	si->used_slots--;
	return 0;
}

void swap_slot_free(unsigned long entry)
{
	struct swap_info *si = swap_entry_check(entry);
	if (!si)
		return;
	swap_slot_put(si, swp_offset(entry));
	spin_unlock(&swap_lock);
}

int swap_slot_count(unsigned long entry)
{
	unsigned int type = swp_type(entry);
	if (type >= nr_swapfiles)
		return 0;
	struct swap_info *si = &swap_info[type];
	spin_guard g(swap_lock);
	unsigned long offset = swp_offset(entry);
	if (!si->slot_counts || offset >= si->max_slots)
		return 0;
	return si->slot_counts[offset];
}

struct swap_info *swap_area_of(unsigned int type)
{
	return type < nr_swapfiles ? &swap_info[type] : nullptr;
}

// Starts at the extent used last and goes round the list, stepping over its head. Slot 13 in an
// extent with first_slot 10 and disk page 500 gives 503; a slot in no extent hits BUG_ON.
u64 swap_extent_map(struct swap_info *si, unsigned long slot)
{
	struct swap_extent *start = si->current_extent, *e = start;
	BUG_ON(!e);
	for (;;) {
		if (e->first_slot <= slot && slot < e->first_slot + e->slot_count) {
			si->current_extent = e;
			return e->first_disk_page + (slot - e->first_slot);
		}
		struct list_head *next = e->list.next;
		if (next == &si->extents)
			next = next->next;
		e = list_entry(next, struct swap_extent, list);
		BUG_ON(e == start);
	}
}

int swap_readaround_range(unsigned long entry, unsigned long *first)
{
	// The tunable feeds a shift: keep it within a word.
	int c = page_cluster < 0 ? 0 : page_cluster > 30 ? 30 : page_cluster;
	if (!c)
		return 0;
	struct swap_info *si = &swap_info[swp_type(entry)];
	unsigned long target = swp_offset(entry);
	// An aligned window of 2^c slots holds the target: c = 3 and slot 13 give 8 to 15. The range
	// grows from the target both ways up to a free or bad slot, so with 10 and 15 free it is 11 to
	// 14.
	unsigned long base = target & ~((1ul << c) - 1), end = base + (1ul << c);
	if (!base)
		base = 1;
	spin_guard g(swap_lock);
	if (end > si->max_slots)
		end = si->max_slots;
	auto used = [&](unsigned long s) { return si->slot_counts[s] && si->slot_counts[s] != SWAP_MAP_BAD; };
	unsigned long hi = target, lo = target;
	while (hi + 1 < end && used(hi + 1))
		hi++;
	while (lo > base && used(lo - 1))
		lo--;
	*first = lo;
	unsigned long n = hi - lo + 1;
	return n > 1 ? (int)n : 0;
}

void swap_info_totals(struct sysinfo *val)
{
	spin_guard g(swap_lock);
	val->freeswap = (u64)(swap_pages_free > 0 ? swap_pages_free : 0);
	val->totalswap = (u64)(swap_pages_total > 0 ? swap_pages_total : 0);
}

int swap_format_line(char *out, unsigned long size, const char *path, bool partition, unsigned int good,
		     unsigned int used, int priority)
{
	// n also counts characters that do not fit, so the result is the length the whole line needs,
	// as with snprintf.
	unsigned long n = 0;
	auto put = [&](char c) {
		if (n + 1 < size)
			out[n] = c;
		n++;
	};
	for (const char *p = path; *p; p++) {
		if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\\') {
			// Octal, like every escaped path of /proc.
			put('\\');
			put((char)('0' + ((*p >> 6) & 7)));
			put((char)('0' + ((*p >> 3) & 7)));
			put((char)('0' + (*p & 7)));
		} else {
			put(*p);
		}
	}
	int pad = n < 40 ? (int)(40 - n) : 1;
	if (n < size)
		out[n] = 0;
	else if (size)
		out[size - 1] = 0;
	unsigned long at = n < size ? n : (size ? size - 1 : 0);
	int rest = snprintf(out + at, size - at, "%*s%s\t%u\t%u\t%d\n", pad, " ", partition ? "partition" : "file\t",
			    good * 4, used * 4, priority);
	return (int)n + rest;
}

EXTERN_C_END
