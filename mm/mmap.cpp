// Address spaces' regions: the sorted list and the tree over it, the
// primitives that find, merge, split, resize, link and free regions, stack
// growth, committed-memory accounting and the tear-down of all regions.
#include <quarn/proc_fs.h>
#include <quarn/mm.h>
#include <quarn/pagevec.h>
#include <quarn/mman.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/export.h>
#include <quarn/resource.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmstat.h>
#include <quarn/bitops.h>
#include <quarn/fs.h>
#include <quarn/mutex.h>
#include <quarn/file.h>
#include <quarn/hugetlb.h>
#include "mmap_internal.h"

// Keeps the regions of an address space in two indexes that must agree: a list sorted by address
// and a red-black tree. find_vma_links finds the slot that link_vma fills, while vma_try_merge and
// vma_split work out new bounds and leave the change to vma_resize. That function updates the
// list, the tree, the file mapping and the anon_vma together, taking the mapping's lock before the
// anon_vma's, the order mm_lock_all follows too. mm->vma_cache remembers a recent find_vma result,
// so a region that is unlinked must not stay in it.
constinit int max_map_count = DEFAULT_MAX_MAP_COUNT;
constinit unsigned long mmap_min_addr = 4096;
constinit int overcommit_memory = OVERCOMMIT_GUESS;
constinit int overcommit_ratio = 50;
constinit int legacy_va_layout = 0;
constinit int randomize_va_space = 1;

constinit struct kmem_cache *vm_area_cachep;
constinit struct kmem_cache *mm_cachep;

// Private writable entries start read-only: the first write is a
// copy-on-write fault.
#define PROT_NONE_ENTRY 0xa0ul
#define PROT_RO 0x8000000000000025ul
#define PROT_RX 0x25ul
#define PROT_RW 0x8000000000000027ul
#define PROT_RWX 0x27ul
// Indexed by the low four flag bits. Entries 2 and 3 give PROT_RO where 10 and 11 give PROT_RW,
// and 6 and 7 give PROT_RX where 14 and 15 give PROT_RWX; that is the private and shared
// difference.
constinit const unsigned long protection_map[16] = {
	PROT_NONE_ENTRY, PROT_RO, PROT_RO, PROT_RO, PROT_RX, PROT_RX, PROT_RX, PROT_RX,
	PROT_NONE_ENTRY, PROT_RO, PROT_RW, PROT_RW, PROT_RX, PROT_RX, PROT_RWX, PROT_RWX,
};

static int norandmaps(char *str)
{
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", norandmaps);

EXTERN_C_BEGIN

unsigned long vm_get_page_prot(unsigned long vm_flags) { return protection_map[vm_flags & 0xf]; }
EXPORT_SYMBOL(vm_get_page_prot);

static inline struct vm_area_struct *rb_vma(struct rb_node *n)
{
	return n ? rb_entry(n, struct vm_area_struct, vm_rb) : nullptr;
}

// Returns the lowest region that ends above addr, which need not contain it. With regions [10,20)
// and [30,40), addr 25 yields the second, so a caller that needs addr mapped must also test
// vm_start. Null means that addr is at or past the end of the last region.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	if (!mm)
		return nullptr;
	// Read once into a local, since another lookup may replace the cached pointer between the test
	// and the return.
	struct vm_area_struct *vma = READ_ONCE(mm->vma_cache);
	if (vma && vma->vm_start <= addr && addr < vma->vm_end)
		return vma;
	vma = nullptr;
	for (struct rb_node *n = mm->vma_tree.rb_node; n;) {
		struct vm_area_struct *t = rb_vma(n);
		if (t->vm_end > addr) {
			vma = t;
			if (t->vm_start <= addr)
				break;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	if (vma)
		WRITE_ONCE(mm->vma_cache, vma);
	return vma;
}
EXPORT_SYMBOL(find_vma);

// Gives the same region as find_vma plus the one before it in the list. *pprev is null when addr
// lies below the end of the first region; when addr is past all regions, the result is null and
// *pprev is the last one.
struct vm_area_struct *find_vma_and_prev(struct mm_struct *mm, unsigned long addr,
					 struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = nullptr, *prev = nullptr;
	*pprev = nullptr;
	if (!mm)
		return nullptr;
	for (struct rb_node *n = mm->vma_tree.rb_node; n;) {
		struct vm_area_struct *t = rb_vma(n);
		if (addr < t->vm_end) {
			vma = t;
			n = n->rb_left;
		} else {
			prev = t;
			// t ends at or below addr and its successor does not, so t is the direct predecessor
			// and the search can stop.
			if (!t->vm_next || addr < t->vm_next->vm_end)
				break;
			n = n->rb_right;
		}
	}
	*pprev = prev;
	return prev ? prev->vm_next : vma;
}

struct vm_area_struct *find_vma_links(struct mm_struct *mm, unsigned long addr,
				      struct vm_area_struct **pprev, struct rb_node ***rb_link,
				      struct rb_node **rb_parent)
{
	struct rb_node **link = &mm->vma_tree.rb_node, *parent = nullptr, *prev = nullptr;
	struct vm_area_struct *vma = nullptr;
	while (*link) {
		parent = *link;
		struct vm_area_struct *t = rb_vma(parent);
		if (t->vm_end > addr) {
			vma = t;
			// Here addr is already mapped, and the link handed back names an occupied slot rather
			// than a free one. insert_vma and vma_insert_locked test for the overlap before they
			// link.
			if (t->vm_start <= addr)
				break;
			link = &parent->rb_left;
		} else {
			prev = parent;
			link = &parent->rb_right;
		}
	}
	*pprev = rb_vma(prev);
	*rb_link = link;
	*rb_parent = parent;
	return vma;
}

// pages is signed, so the same function can take pages off the counters. A file region counts as
// shared_vm whether or not it is a stack; exec_vm gets only those that are executable and not
// writable.
void mm_vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages)
{
	if (file) {
		mm->shared_vm += pages;
		if ((flags & (VM_EXEC | VM_WRITE)) == VM_EXEC)
			mm->exec_vm += pages;
	} else if (flags & VM_GROWSDOWN) {
		mm->stack_vm += pages;
	}
	if (flags & (VM_RESERVED | VM_IO))
		mm->reserved_vm += pages;
}

// Tells whether a write to a page of a shared writable region has to be noticed. A page_mkwrite
// handler decides it at once; otherwise the protection must still be the default for the flags,
// and the file must be one that accounts dirty pages.
bool vma_needs_write_notify(struct vm_area_struct *vma)
{
	unsigned long flags = vma->vm_flags;
	if ((flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return false;
	if (vma->vm_ops && vma->vm_ops->page_mkwrite)
		return true;
	if (vma->vm_page_prot != vm_get_page_prot(flags))
		return false;
	if (flags & (VM_PFNMAP | VM_INSERTPAGE))
		return false;
	return vma->vm_file && vma_file_accounts_dirty(vma->vm_file);
}

// The region's file reference and, for VM_EXECUTABLE, its count on the
// space's executable file.
static void vma_file_hold(struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	get_file(vma->vm_file);
	if (vma->vm_flags & VM_EXECUTABLE)
		mm_exe_file_vma_added(vma->vm_mm);
}

static void vma_file_release(struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	fput(vma->vm_file);
	struct mm_struct *mm = vma->vm_mm;
	if ((vma->vm_flags & VM_EXECUTABLE) && mm)
		mm_exe_file_vma_removed(mm);
}

struct vm_area_struct *vma_free_one(struct vm_area_struct *vma)
{
	// Read before the region is freed, so that a caller can walk a list while freeing it.
	struct vm_area_struct *next = vma->vm_next;
	might_sleep();
	// close runs while the region still holds its file reference, so the handler can use vm_file.
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	vma_file_release(vma);
	kmem_cache_free(vm_area_cachep, vma);
	return next;
}

void file_unlink_vma_locked(struct vm_area_struct *vma)
{
	if (vma->vm_file)
		vma_file_mapping_unlink(vma);
}

void file_unlink_vma(struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	vma_file_mapping_lock(vma->vm_file);
	file_unlink_vma_locked(vma);
	vma_file_mapping_unlock(vma->vm_file);
}

static void vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
			  struct rb_node *rb_parent)
{
	if (prev) {
		vma->vm_next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		mm->vma_list = vma;
		// Without a predecessor the search turned left at each step, so the tree parent is the
		// lowest region so far and becomes the successor. In an empty tree the parent is null, and
		// so is vm_next.
		vma->vm_next = rb_vma(rb_parent);
	}
}

static void vma_link_tree(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
			  struct rb_node *rb_parent)
{
	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	rb_insert_color(&vma->vm_rb, &mm->vma_tree);
}

// List and tree together, for a caller that holds the region's locks.
static void vma_link_index(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
			   struct rb_node **rb_link, struct rb_node *rb_parent)
{
	vma_link_list(mm, vma, prev, rb_parent);
	vma_link_tree(mm, vma, rb_link, rb_parent);
	if (vma->anon_vma)
		anon_vma_link_locked(vma);
}

void link_vma(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent)
{
	struct file *file = vma->vm_file;
	if (file) {
		// The mapping's lock is held from reading the truncate count until the region is linked
		// into the mapping, so the count cannot go stale in between. The anon_vma's lock nests
		// inside it.
		vma_file_mapping_lock(file);
		vma->vm_truncate_count = vma_file_truncate_seq(file);
	}
	struct anon_vma *anon = vma->anon_vma;
	if (anon)
		spin_lock(&anon->lock);
	vma_link_index(mm, vma, prev, rb_link, rb_parent);
	if (file)
		vma_file_mapping_link(vma);
	if (anon)
		spin_unlock(&anon->lock);
	if (file)
		vma_file_mapping_unlock(file);
	mm->map_count++;
}

// Links a region that no existing one overlaps (a fatal error otherwise);
// the caller holds the file mapping's and the anon_vma's locks.
static void vma_insert_locked(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	struct vm_area_struct *found = find_vma_links(mm, vma->vm_start, &prev, &rb_link, &rb_parent);
	BUG_ON(found && found->vm_start < vma->vm_end);
	vma_link_index(mm, vma, prev, rb_link, rb_parent);
	mm->map_count++;
}

// Takes next out of the list and the tree; the cache may not keep it.
static void vma_unlink_index(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev)
{
	prev->vm_next = vma->vm_next;
	rb_erase(&vma->vm_rb, &mm->vma_tree);
	// prev takes the cache slot, as the unlinked region is about to be freed.
	if (mm->vma_cache == vma)
		mm->vma_cache = prev;
}

// Moves the bounds of vma and, as needed, swallows the following regions, shifts the border with
// next, or links insert, the other half of a split. With insert given, next is left alone. Without
// it, lowering end hands the freed pages to next, so the two must touch. The function cannot fail,
// so callers do their checks and allocations first.
void vma_resize(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
		struct vm_area_struct *insert)
{
	struct mm_struct *mm = vma->vm_mm;
	bool second_pass = false;
again:
	struct vm_area_struct *next = vma->vm_next;
	struct vm_area_struct *importer = nullptr;
	int remove_next = 0; // 1: next goes; 2: next and the one after it
	long adjust_next = 0; // pages next's start moves by
	if (next && !insert) {
		// With vma [0,10), next [10,20) and a third region [20,30), an end of 30 gives remove_next
		// 1 + 1 = 2 and cuts end to 20. The second pass would fail the plain test, as 20 is below
		// 30, so second_pass forces the removal and raises end to 30.
		if (second_pass || end >= next->vm_end) {
			remove_next = 1 + (end > next->vm_end);
			end = next->vm_end;
			importer = vma;
		} else if (end > next->vm_start) {
			adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
			importer = vma;
		} else if (end < vma->vm_end) {
			// If vma ends at page 20 and the new end is page 16, adjust_next is -4: next starts
			// four pages lower and its offset drops by 4.
			adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);
			importer = next;
		}
	}

	struct file *file = vma->vm_file;
	if (file) {
		vma_file_mapping_lock(file);
		struct vm_area_struct *other = importer == vma ? next : vma;
		// The importer takes over pages that carried another truncate count, so its own count no
		// longer speaks for the whole region and is reset.
		if (importer && importer->vm_truncate_count != other->vm_truncate_count)
			importer->vm_truncate_count = 0;
		if (insert) {
			insert->vm_truncate_count = vma->vm_truncate_count;
			vma_file_mapping_link(insert);
		}
	}

	struct anon_vma *anon = nullptr;
	// Growing or cutting only the end of vma, with no other region involved, needs no anon_vma
	// lock.
	if (vma->anon_vma && (insert || importer || start != vma->vm_start))
		anon = vma->anon_vma;
	else if (importer && next->anon_vma)
		anon = next->anon_vma;
	if (anon) {
		spin_lock(&anon->lock);
		// The importer must be on the anon_vma's list before it takes over pages, or a reverse-map
		// walk would not find them through it.
		if (importer && !importer->anon_vma) {
			importer->anon_vma = anon;
			anon_vma_link_locked(importer);
		}
	}

	if (file) {
		// Regions leave the mapping under their old bounds and return under the new ones, so it
		// never indexes a region whose offsets changed in place.
		vma_file_mapping_unlink(vma);
		if (adjust_next)
			vma_file_mapping_unlink(next);
	}
	// Regions never overlap, so changing vm_end in place keeps the tree's order.
	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_pgoff = pgoff;
	if (adjust_next) {
		// A negative adjust_next becomes a large unsigned number, and the addition wraps around to
		// a subtraction.
		next->vm_start += (unsigned long)adjust_next << PAGE_SHIFT;
		next->vm_pgoff += adjust_next;
	}
	if (file) {
		if (adjust_next)
			vma_file_mapping_link(next);
		vma_file_mapping_link(vma);
	}

	if (remove_next) {
		vma_unlink_index(mm, next, vma);
		if (file)
			vma_file_mapping_unlink(next);
		if (next->anon_vma)
			anon_vma_merge_into(vma, next);
	} else if (insert) {
		vma_insert_locked(mm, insert);
	}

	if (anon)
		spin_unlock(&anon->lock);
	if (file)
		vma_file_mapping_unlock(file);

	if (remove_next) {
		// Dropping the file reference may sleep, so it waits until the anon_vma spinlock is
		// released.
		vma_file_release(next);
		mm->map_count--;
		kmem_cache_free(vm_area_cachep, next);
		if (remove_next == 2) {
			second_pass = true;
			goto again;
		}
	}
}

// Step 3 of the merge rule: equal flags, the same file, no close.
static bool vma_mergeable(struct vm_area_struct *vma, struct file *file, unsigned long vm_flags)
{
	if (vma->vm_flags != vm_flags || vma->vm_file != file)
		return false;
	return !(vma->vm_ops && vma->vm_ops->close);
}

// A missing anon_vma fits any other, so this test is not transitive: two regions may each fit a
// third and still not fit each other.
static bool anon_compatible(struct anon_vma *a, struct anon_vma *b) { return !a || !b || a == b; }

// Offsets must run on without a gap: a new range of 4 pages at offset 8 fits only before a region
// whose offset is 12.
static bool can_merge_before(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon,
			     struct file *file, unsigned long pgoff, unsigned long pages)
{
	return vma_mergeable(vma, file, vm_flags) && anon_compatible(anon, vma->anon_vma) &&
	       vma->vm_pgoff == pgoff + pages;
}

static bool can_merge_after(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon,
			    struct file *file, unsigned long pgoff)
{
	return vma_mergeable(vma, file, vm_flags) && anon_compatible(anon, vma->anon_vma) &&
	       vma->vm_pgoff + vma_pages(vma) == pgoff;
}

// Tries to cover [addr, end) by stretching a neighbour, whether the range is empty or belongs to a
// region whose flags are changing. Returns the region that now covers the range, or null with
// nothing changed. The pointers a caller held to regions in or after the range may be freed by a
// merge.
struct vm_area_struct *vma_try_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				     unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				     struct file *file, unsigned long pgoff)
{
	if (vm_flags & VM_SPECIAL)
		return nullptr;
	unsigned long pages = (end - addr) >> PAGE_SHIFT;
	struct vm_area_struct *next = prev ? prev->vm_next : mm->vma_list;
	// area stays the first region after prev, while next moves past it when area ends exactly at
	// end and is thus the one being replaced.
	struct vm_area_struct *area = next;
	if (next && next->vm_end == end)
		next = next->vm_next; // area is the region being overwritten

	if (prev && prev->vm_end == addr && can_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
		// The last test compares prev and next directly. If the new range has no anon_vma, both
		// can fit it while holding different ones, and a single region can carry only one.
		if (next && end == next->vm_start && can_merge_before(next, vm_flags, anon_vma, file, pgoff, pages) &&
		    anon_compatible(prev->anon_vma, next->anon_vma))
			vma_resize(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr);
		else
			vma_resize(prev, prev->vm_start, end, prev->vm_pgoff, nullptr);
		return prev;
	}
	if (next && end == next->vm_start && can_merge_before(next, vm_flags, anon_vma, file, pgoff, pages)) {
		// Here the range is the tail of prev itself. Cutting prev at addr makes vma_resize lower
		// the start of next, which is area, over that tail.
		if (prev && addr < prev->vm_end)
			vma_resize(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr);
		else
			vma_resize(area, addr, next->vm_end, next->vm_pgoff - pages, nullptr);
		return area;
	}
	return nullptr;
}

// Finds an anon_vma to share with a touching neighbour, so that different ones do not bar a later
// merge. The neighbour's own access bits replace those of vma in the comparison, so regions that
// differ only in read, write or execute permission still qualify.
struct anon_vma *anon_vma_neighbour(struct vm_area_struct *vma)
{
	const unsigned long rwx = VM_READ | VM_WRITE | VM_EXEC;
	struct vm_area_struct *near = vma->vm_next;
	if (near && vma->vm_end == near->vm_start && near->anon_vma &&
	    can_merge_before(near, (vma->vm_flags & ~rwx) | (near->vm_flags & rwx), nullptr, vma->vm_file,
			     vma->vm_pgoff, vma_pages(vma)))
		return near->anon_vma;
	// The list links run forward only, so the predecessor has to be looked up in the tree.
	struct vm_area_struct *prev;
	find_vma_and_prev(vma->vm_mm, vma->vm_start, &prev);
	near = prev;
	if (near && near->vm_end == vma->vm_start && near->anon_vma &&
	    can_merge_after(near, (vma->vm_flags & ~rwx) | (near->vm_flags & rwx), nullptr, vma->vm_file,
			    vma->vm_pgoff))
		return near->anon_vma;
	return nullptr;
}

// Cuts vma in two at addr. vma keeps the upper part when new_below is set and the lower part
// otherwise; the copy takes the rest. addr must lie strictly inside the region, or one part would
// be empty.
int vma_split(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if ((vma->vm_flags & VM_HUGETLB) && (addr & (HUGE_REGION_PAGE_SIZE - 1)))
		return -EINVAL;
	if (mm->map_count >= max_map_count)
		return -ENOMEM;
	auto *copy = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	*copy = *vma;
	// The structure copy also took the tree and list nodes of the original, which must be reset
	// before the copy is linked on its own.
	RB_CLEAR_NODE(&copy->vm_rb);
	INIT_LIST_HEAD(&copy->anon_vma_node);
	if (new_below) {
		copy->vm_end = addr;
	} else {
		copy->vm_start = addr;
		copy->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	// Each half drops a file reference when it is freed, so the copy needs one of its own.
	vma_file_hold(copy);
	if (copy->vm_ops && copy->vm_ops->open)
		copy->vm_ops->open(copy);
	// For pages 0 to 9 at offset 100, cut at page 4, the copy keeps pages 0 to 3 at offset 100 and
	// vma becomes pages 4 to 9 at offset 104.
	if (new_below)
		vma_resize(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - copy->vm_start) >> PAGE_SHIFT), copy);
	else
		vma_resize(vma, vma->vm_start, addr, vma->vm_pgoff, copy);
	return 0;
}

int insert_vma(struct mm_struct *mm, struct vm_area_struct *vma)
{
	if (!vma->vm_file) {
		// An anonymous region takes its page number as its offset, which lets neighbours line up
		// for merging. That is possible only before it has an anon_vma, whose pages would be tied
		// to the old offset.
		BUG_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	struct vm_area_struct *found = find_vma_links(mm, vma->vm_start, &prev, &rb_link, &rb_parent);
	if (found && found->vm_start < vma->vm_end)
		return -ENOMEM;
	// The charge is the last step that can fail, so no error path here has to give it back.
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)vma_pages(vma)))
		return -ENOMEM;
	link_vma(mm, vma, prev, rb_link, rb_parent);
	return 0;
}

bool vm_limit_check(struct mm_struct *mm, unsigned long npages)
{
	unsigned long limit = current->signal->rlim[RLIMIT_AS].rlim_cur >> PAGE_SHIFT;
	return mm->total_vm + npages <= limit;
}

struct vm_area_struct *vma_copy_to(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				   unsigned long pgoff)
{
	struct vm_area_struct *vma = *vmap;
	struct mm_struct *mm = vma->vm_mm;
	// With no file and no anon_vma, nothing is tied to the old offset, so it can follow the new
	// address and improve the chance of a merge.
	if (!vma->vm_file && !vma->anon_vma)
		pgoff = addr >> PAGE_SHIFT;
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	find_vma_links(mm, addr, &prev, &rb_link, &rb_parent);
	struct vm_area_struct *merged =
		vma_try_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff);
	if (merged) {
		// The source itself may have grown over the new place.
		if (vma->vm_start >= merged->vm_start && vma->vm_start < merged->vm_end)
			*vmap = merged;
		return merged;
	}
	auto *copy = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!copy)
		return nullptr;
	*copy = *vma;
	RB_CLEAR_NODE(&copy->vm_rb);
	INIT_LIST_HEAD(&copy->anon_vma_node);
	copy->vm_start = addr;
	copy->vm_end = addr + len;
	copy->vm_pgoff = pgoff;
	vma_file_hold(copy);
	if (copy->vm_ops && copy->vm_ops->open)
		copy->vm_ops->open(copy);
	link_vma(mm, copy, prev, rb_link, rb_parent);
	return copy;
}

// size is in bytes and grow in pages, as the limits they meet differ in unit. The counters change
// only after all checks have passed, so a refusal leaves them as they were.
static int stack_growth_check(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!vm_limit_check(mm, grow))
		return -ENOMEM;
	if (size > current->signal->rlim[RLIMIT_STACK].rlim_cur)
		return -ENOMEM;
	if (vma->vm_flags & VM_LOCKED) {
		unsigned long limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT;
		if (mm->locked_vm + grow > limit && !capable(CAP_IPC_LOCK))
			return -ENOMEM;
	}
	if (security_vm_enough_memory_mm(mm, (long)grow))
		return -ENOMEM;
	mm->total_vm += grow;
	if (vma->vm_flags & VM_LOCKED)
		mm->locked_vm += grow;
	mm_vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)grow);
	return 0;
}

int stack_expand(struct vm_area_struct *vma, unsigned long address)
{
	// Done before the lock is taken, since the anon_vma it provides holds that lock.
	if (anon_vma_prepare(vma))
		return -ENOMEM;
	address &= PAGE_MASK;
	if (int err = security_file_mmap(nullptr, 0, 0, 0, address, 1); err)
		return err;
	int err = 0;
	spin_lock(&vma->anon_vma->lock);
	// Compared under the lock, because another grower may have reached this address already; then
	// nothing is charged and the result is 0.
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address;
		unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
		err = stack_growth_check(vma, size, grow);
		if (!err) {
			vma->vm_start = address;
			// The offset falls with the start, so pages already in the stack keep their index.
			vma->vm_pgoff -= grow;
		}
	}
	spin_unlock(&vma->anon_vma->lock);
	return err;
}

struct vm_area_struct *find_vma_extend(struct mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return nullptr;
	// Saved before the growth so that only the new part, from addr to the old start, is faulted
	// in.
	unsigned long start = vma->vm_start;
	if (stack_expand(vma, addr))
		return nullptr;
	if (vma->vm_flags & VM_LOCKED)
		(void)fault_in_range(addr, start);
	return vma;
}

int vm_commit_check(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	// Charged before the test, so callers running at the same time see each other's requests. Each
	// refusal must reach the matching subtraction at the bottom.
	vm_commit_account(pages);
	if (overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;
	if (overcommit_memory == OVERCOMMIT_GUESS) {
		long file = (long)global_page_state(NR_FILE_PAGES);
		long swap = swap_pages_free;
		long slab = (long)global_page_state(NR_SLAB_RECLAIMABLE);
		// Negative counters are taken as zero so that they do not eat into the other sums.
		long free = (file > 0 ? file : 0) + (swap > 0 ? swap : 0) + (slab > 0 ? slab : 0);
		if (!cap_sys_admin)
			free -= free / 32;
		if (free > pages)
			return 0;
		long n = (long)global_page_state(NR_FREE_PAGES);
		if (n < 0)
			n = 0;
		// Free pages count only above the reserve, and a caller without cap_sys_admin again gives
		// up one part in 32.
		if (n > (long)total_reserve_pages) {
			n -= (long)total_reserve_pages;
			if (!cap_sys_admin)
				n -= n / 32;
			if (free + n > pages)
				return 0;
		}
	} else {
		// With 1000 pages of memory, ratio 50 and no huge pages, 500 are allowed. An ordinary
		// caller loses 500 / 32 = 15, a space of 320 pages another 10, and 100 pages of swap raise
		// the 475 to 575. The committed total, this request included, must stay below that.
		long allowed = (long)(totalram_pages - hugetlb_total_page_count()) * overcommit_ratio / 100;
		if (!cap_sys_admin)
			allowed -= allowed / 32;
		if (mm)
			allowed -= (long)(mm->total_vm / 32);
		allowed += swap_pages_total;
		if (atomic64_read(&vm_committed_space) < allowed)
			return 0;
	}
	vm_commit_account(-pages);
	return -ENOMEM;
}

// A special region hands out the pages of its array; an empty entry ends
// the array, and a fault at or past it is a bus error.
static int special_pages_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	// The region has no file, so insert_vma set its offset to its page number; subtracting it
	// leaves an index into the array.
	unsigned long pgoff = vmf->pgoff - vma->vm_pgoff;
	struct page **pages = (struct page **)vma->vm_private_data;
	for (; pgoff && *pages; pgoff--)
		pages++;
	if (!*pages)
		return VM_FAULT_SIGBUS;
	// The mapping gets its own reference, while the array keeps the one it has.
	get_page(*pages);
	vmf->page = *pages;
	return 0;
}

// Nothing to undo; its presence keeps the region from merging.
static void special_pages_close(struct vm_area_struct *vma) {}

static const struct vm_operations special_pages_ops = {
	.close = special_pages_close,
	.fault = special_pages_fault,
};

int map_special_pages(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
		      struct page **pages)
{
	auto *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return -ENOMEM;
	INIT_LIST_HEAD(&vma->anon_vma_node);
	vma->vm_mm = mm;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = &special_pages_ops;
	// Only the pointer is stored, so the array must live as long as the region.
	vma->vm_private_data = pages;
	if (insert_vma(mm, vma)) {
		kmem_cache_free(vm_area_cachep, vma);
		return -ENOMEM;
	}
	mm->total_vm += len >> PAGE_SHIFT;
	return 0;
}

// One caller at a time: the marks would mean nothing to a second.
static DEFINE_MUTEX(mm_all_locks_mutex);

// The anon_vma's mark is the low bit of its list head, set only while its
// lock is held (nobody changes the list then).
static unsigned long *anon_vma_mark(struct anon_vma *anon_vma)
{
	return (unsigned long *)&anon_vma->head.next;
}

static void lock_anon_vma_once(struct anon_vma *anon_vma)
{
	// Several regions can share one anon_vma, and taking its spinlock a second time would
	// deadlock.
	if (test_bit(0, anon_vma_mark(anon_vma)))
		return;
	spin_lock(&anon_vma->lock);
	BUG_ON(__test_and_set_bit(0, anon_vma_mark(anon_vma)));
}

static void unlock_anon_vma_once(struct anon_vma *anon_vma)
{
	if (!test_bit(0, anon_vma_mark(anon_vma)))
		return;
	// The mark goes before the lock does, since anyone who then walks the list needs a clean
	// pointer.
	BUG_ON(!__test_and_clear_bit(0, anon_vma_mark(anon_vma)));
	spin_unlock(&anon_vma->lock);
}

static void lock_mapping_once(struct address_space *mapping)
{
	if (test_bit(AS_MM_ALL_LOCKS, &mapping->flags))
		return;
	spin_lock(&mapping->i_mmap_lock);
	// The flags word holds other bits that may change without this lock, hence the atomic
	// operation; the anon_vma's mark is guarded by its lock and needs none.
	BUG_ON(test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->flags));
}

static void unlock_mapping_once(struct address_space *mapping)
{
	if (!test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->flags))
		return;
	spin_unlock(&mapping->i_mmap_lock);
}

static struct address_space *vma_mapping(struct vm_area_struct *vma)
{
	return vma->vm_file ? vma->vm_file->f_mapping : nullptr;
}

// Under mmap_sem held for writing, as is mm_unlock_all.
int mm_lock_all(struct mm_struct *mm)
{
	mutex_lock(&mm_all_locks_mutex);
	// Every mapping before any anon_vma: the order the reverse-map
	// walkers take them in.
	for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto interrupted;
		if (struct address_space *mapping = vma_mapping(vma))
			lock_mapping_once(mapping);
	}
	for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto interrupted;
		if (vma->anon_vma)
			lock_anon_vma_once(vma->anon_vma);
	}
	return 0;
interrupted:
	// Works on a half-finished pass too: unlocking skips whatever carries no mark, then releases
	// the mutex.
	mm_unlock_all(mm);
	return -EINTR;
}

void mm_unlock_all(struct mm_struct *mm)
{
	for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next) {
		if (vma->anon_vma)
			unlock_anon_vma_once(vma->anon_vma);
		if (struct address_space *mapping = vma_mapping(vma))
			unlock_mapping_once(mapping);
	}
	mutex_unlock(&mm_all_locks_mutex);
}

// Order matters: entries are cleared before their tables are freed, and the region structures,
// which both steps walk, go only after the gather is finished. Nobody else may still be using the
// space.
void mm_release_mappings(struct mm_struct *mm)
{
	struct vm_area_struct *vma = mm->vma_list;
	lru_drain_local();
	unsigned long nr_accounted = 0;
	struct mmu_gather *tlb = tlb_gather_begin(mm, 1);
	unsigned long end = unmap_vma_list(&tlb, vma, 0, ~0ul, &nr_accounted, nullptr);
	vm_commit_account(-(long)nr_accounted);
	free_region_tables(&tlb, vma, 0, 0);
	tlb_gather_finish(tlb, 0, end);
	while (vma)
		vma = vma_free_one(vma);
	// The regions are freed by now, so the list, tree and cache must not point to them any more.
	mm->vma_list = nullptr;
	mm->vma_tree = RB_ROOT;
	mm->vma_cache = nullptr;
	mm->map_count = 0;
	// A page table still counted here would mean that one was not freed.
	BUG_ON(mm->nr_ptes);
}

EXTERN_C_END
