// A loaded image: its segments checked, its pages gathered and the entry
// list the relocation code walks to put them in place.
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/ioport.h>
#include <quarn/kexec.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/page.h>

namespace {

// Builds a kexec image in memory and the entry list that tells the relocation code which page goes
// where. kimage_alloc checks the segments and takes control pages, kimage_load_segment brings in
// the user's bytes, kimage_terminate closes the list and kimage_free gives the pages back. A
// normal image gathers its data in spare pages, chosen so that relocation does not overwrite one
// before it is read. A crash image is written straight into its reserved area and adds no source
// entries.
constexpr unsigned long no_dest = ~0ul;

unsigned long page_phys(const struct page *page) { return page_to_pfn(page) << PAGE_SHIFT; }
void *page_virt(const struct page *page) { return __va(page_phys(page)); }

// Pages an image holds are reserved until it lets them go: nothing else
// may take them while a relocation may still overwrite them.
struct page *kimage_alloc_pages(gfp_t gfp, unsigned int order)
{
	struct page *pages = alloc_pages(gfp, order);
	if (!pages)
		return nullptr;
	// The order is kept in the page so that kimage_free_pages knows the block's size from its
	// first page alone.
	set_page_private(pages, order);
	for (unsigned long i = 0; i < 1ul << order; i++)
		SetPageReserved(pages + i);
	return pages;
}

void kimage_free_pages(struct page *page)
{
	unsigned int order = (unsigned int)page_private(page);
	for (unsigned long i = 0; i < 1ul << order; i++)
		ClearPageReserved(page + i);
	__free_pages(page, order);
}

void kimage_free_page_list(struct list_head *list)
{
	struct page *page, *next;
	list_for_each_entry_safe(page, next, list, lru) {
		list_del(&page->lru);
		kimage_free_pages(page);
	}
}

// Whether [start, end) meets any segment's destination.
bool kimage_is_destination_range(const struct kimage *image, unsigned long start, unsigned long end)
{
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz;
		// Both ranges exclude their end, so a range that stops exactly where a segment begins does
		// not meet it.
		if (end > mstart && start < mend)
			return true;
	}
	return false;
}

template <typename F> void for_each_kimage_entry(struct kimage *image, F f)
{
	kimage_entry_t *ptr = &image->head;
	// An empty entry ends the walk as well as IND_DONE, so a list still being built can be walked.
	for (kimage_entry_t entry; (entry = *ptr) && !(entry & IND_DONE);) {
		f(ptr, entry);
		// An indirection entry holds the physical address of the next page of entries; other
		// entries are followed by their neighbour.
		ptr = (entry & IND_INDIRECTION) ? (kimage_entry_t *)__va(entry & PAGE_MASK) : ptr + 1;
	}
}

// The source entry already bound for destination page addr, if any.
kimage_entry_t *kimage_dst_used(struct kimage *image, unsigned long addr)
{
	unsigned long destination = 0;
	kimage_entry_t *found = nullptr;
	for_each_kimage_entry(image, [&](kimage_entry_t *ptr, kimage_entry_t entry) {
		if (found)
			return;
		if (entry & IND_DESTINATION) {
			destination = entry & PAGE_MASK;
		} else if (entry & IND_SOURCE) {
			if (destination == addr)
				found = ptr;
			// Source entries carry no destination of their own. After a destination entry of
			// 0x200000, with 4 KiB pages, the first source is bound for 0x200000 and the second
			// for 0x201000.
			destination += PAGE_SIZE;
		}
	});
	return found;
}

// A page for destination (no_dest: for the list itself). A page is never
// one that another source page will be copied over before it is read.
struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp, unsigned long destination)
{
	struct page *page, *next;
	list_for_each_entry_safe(page, next, &image->dest_pages, lru) {
		// A page set aside earlier because it lay on this destination needs no move now. no_dest
		// matches none, as a page address has its low bits clear.
		if (page_phys(page) == destination) {
			list_del(&page->lru);
			return page;
		}
	}
	for (;;) {
		page = kimage_alloc_pages(gfp, 0);
		if (!page)
			return nullptr;
		unsigned long addr = page_phys(page);
		if (addr >= KEXEC_ADDR_LIMIT) {
			// Kept on a list instead of freed at once, or the allocator could hand the same page
			// back; kimage_free releases it.
			list_add(&page->lru, &image->unuseable_pages);
			continue;
		}
		if (addr == destination || !kimage_is_destination_range(image, addr, addr + PAGE_SIZE))
			return page;
		// Someone's destination: a source page already bound there moves
		// into it, and its old page, outside every destination, serves.
		if (kimage_entry_t *old = kimage_dst_used(image, addr)) {
			unsigned long old_addr = *old & PAGE_MASK;
			// The contents must move before the entry is redirected and the old page handed out,
			// since the caller will overwrite that page. The entry's flag bits are kept.
			memcpy(page_virt(page), __va(old_addr), PAGE_SIZE);
			*old = addr | (*old & ~PAGE_MASK);
			return pfn_to_page(old_addr >> PAGE_SHIFT);
		}
		// No source is bound for this address yet. The page waits here until the loader asks for
		// that destination or the image is freed.
		list_add(&page->lru, &image->dest_pages);
	}
}

int kimage_add_entry(struct kimage *image, kimage_entry_t entry)
{
	if (*image->entry != 0)
		image->entry++;
	// At the start entry and last_entry both point at head, so the first add turns head into a
	// link to a page of entries. In such a page the last slot is reserved for the link to the next
	// page, or for the closing mark.
	if (image->entry == image->last_entry) {
		struct page *page = kimage_alloc_page(image, GFP_KERNEL_NORMAL, no_dest);
		if (!page)
			return -ENOMEM;
		auto ind = static_cast<kimage_entry_t *>(page_virt(page));
		*image->entry = page_phys(page) | IND_INDIRECTION;
		image->entry = ind;
		image->last_entry = ind + KIMAGE_ENTRIES_PER_PAGE - 1;
	}
	*image->entry = entry;
	// The slot after the newest entry is set to 0 because a new page of entries is not cleared,
	// and kimage_dst_used may walk the list before the next add.
	image->entry++;
	*image->entry = 0;
	return 0;
}

int kimage_set_destination(struct kimage *image, unsigned long destination)
{
	destination &= PAGE_MASK;
	int err = kimage_add_entry(image, destination | IND_DESTINATION);
	if (!err)
		image->destination = destination;
	return err;
}

int kimage_add_page(struct kimage *image, unsigned long page)
{
	int err = kimage_add_entry(image, (page & PAGE_MASK) | IND_SOURCE);
	if (!err)
		image->destination += PAGE_SIZE;
	return err;
}

// Copies up to n user bytes: -EFAULT when none arrive, -EIO when some do.
int copy_chunk(void *to, const char *from, unsigned long n)
{
	if (!n)
		return 0;
	// copy_from_user returns the number of bytes it could not copy, so a remainder equal to n
	// means none arrived.
	unsigned long left = copy_from_user(to, from, n);
	if (!left)
		return 0;
	return left == n ? -EFAULT : -EIO;
}

int kimage_load_normal_segment(struct kimage *image, const struct kexec_segment *segment)
{
	auto buf = static_cast<const char *>(segment->buf);
	unsigned long ubytes = segment->bufsz, maddr = segment->mem, mbytes = segment->memsz;
	if (int err = kimage_set_destination(image, maddr); err)
		return err;
	while (mbytes) {
		struct page *page = kimage_alloc_page(image, GFP_USER_NORMAL, maddr);
		if (!page)
			return -ENOMEM;
		if (int err = kimage_add_page(image, page_phys(page)); err) {
			// The page is not on the entry list yet, so kimage_free would not find it. Once it is
			// added, later failures leave it to kimage_free.
			kimage_free_pages(page);
			return err;
		}
		auto ptr = static_cast<char *>(page_virt(page));
		// The page may have served as another source before being swapped out, and the part past
		// the user's bytes has to read as zero.
		memset(ptr, 0, PAGE_SIZE);
		unsigned long off = maddr & ~PAGE_MASK;
		unsigned long mchunk = min(PAGE_SIZE - off, mbytes);
		// With 4 KiB pages, 0x1800 bytes of data and a size of 0x3000, the three rounds copy
		// 0x1000, 0x800 and 0 bytes.
		unsigned long uchunk = min(ubytes, mchunk);
		if (int err = copy_chunk(ptr + off, buf, uchunk); err)
			return err;
		ubytes -= uchunk;
		buf += uchunk;
		maddr += mchunk;
		mbytes -= mchunk;
	}
	return 0;
}

// The crash area is this image's alone: the bytes go straight to their place.
int kimage_load_crash_segment(struct kimage *image, const struct kexec_segment *segment)
{
	auto buf = static_cast<const char *>(segment->buf);
	unsigned long ubytes = segment->bufsz, maddr = segment->mem, mbytes = segment->memsz;
	while (mbytes) {
		auto ptr = static_cast<char *>(__va(maddr));
		unsigned long mchunk = min(PAGE_SIZE - (maddr & ~PAGE_MASK), mbytes);
		unsigned long uchunk = min(ubytes, mchunk);
		// Only the tail beyond the user's bytes is cleared; once the data runs out, uchunk is 0
		// and the whole chunk is.
		if (mchunk > uchunk)
			memset(ptr + uchunk, 0, mchunk - uchunk);
		if (int err = copy_chunk(ptr, buf, uchunk); err)
			return err;
		ubytes -= uchunk;
		buf += uchunk;
		maddr += mchunk;
		mbytes -= mchunk;
	}
	return 0;
}

struct page *kimage_alloc_normal_control_pages(struct kimage *image, unsigned int order)
{
	LIST_HEAD(extra);
	struct page *pages = nullptr;
	unsigned long size = PAGE_SIZE << order;
	for (;;) {
		struct page *p = kimage_alloc_pages(GFP_KERNEL_NORMAL, order);
		if (!p)
			break;
		unsigned long addr = page_phys(p);
		if (addr + size > KEXEC_ADDR_LIMIT || kimage_is_destination_range(image, addr, addr + size)) {
			// Blocks that do not fit are held until the search ends, so that the allocator has to
			// offer different ones, and are then freed together.
			list_add(&p->lru, &extra);
			continue;
		}
		pages = p;
		list_add(&p->lru, &image->control_pages);
		break;
	}
	kimage_free_page_list(&extra);
	return pages;
}

// The crash area's pages outside every segment, lowest first; they stay
// the area's and are never freed.
struct page *kimage_alloc_crash_control_pages(struct kimage *image, unsigned int order)
{
	unsigned long size = PAGE_SIZE << order;
	// control_page marks where the unused part of the area begins, so successive calls do not
	// return the same pages.
	unsigned long hole_start = ALIGN(image->control_page, size);
	for (;;) {
		unsigned long hole_end = hole_start + size - 1;
		// hole_end is the last byte of the hole, as crashk_res.end is of the area. The middle test
		// catches an address that wrapped.
		if (hole_end > crashk_res.end || hole_end < hole_start || hole_end >= KEXEC_ADDR_LIMIT)
			return nullptr;
		bool clear = true;
		for (unsigned long i = 0; i < image->nr_segments; i++) {
			unsigned long mstart = image->segment[i].mem;
			unsigned long mend = mstart + image->segment[i].memsz - 1;
			if (image->segment[i].memsz && hole_end >= mstart && hole_start <= mend) {
				// With 4 KiB blocks, a hole at 0x1000000 and a segment from there to 0x1002000,
				// the search resumes at 0x1002000 and checks the segments again from the first, as
				// the new hole may meet an earlier one.
				hole_start = ALIGN(mend + 1, size);
				clear = false;
				break;
			}
		}
		if (clear) {
			image->control_page = hole_end + 1;
			return pfn_to_page(hole_start >> PAGE_SHIFT);
		}
	}
}

int sanity_check_segments(const struct kimage *image)
{
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem, mend;
		// A range that wraps past the top would walk the whole space.
		if (__builtin_add_overflow(mstart, image->segment[i].memsz, &mend))
			return -EADDRNOTAVAIL;
		// Or-ing the two ends checks both for page alignment at once. Loading relies on this,
		// since a destination entry has room only for a page address.
		if ((mstart | mend) & ~PAGE_MASK || mend >= KEXEC_ADDR_LIMIT)
			return -EADDRNOTAVAIL;
	}
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem, mend = mstart + image->segment[i].memsz;
		// Comparing with earlier segments alone covers each pair once; segments that merely touch
		// are accepted.
		for (unsigned long j = 0; j < i; j++) {
			unsigned long pstart = image->segment[j].mem, pend = pstart + image->segment[j].memsz;
			if (mend > pstart && mstart < pend)
				return -EINVAL;
		}
	}
	for (unsigned long i = 0; i < image->nr_segments; i++)
		if (image->segment[i].bufsz > image->segment[i].memsz)
			return -EINVAL;
	return 0;
}

bool in_crash_area(unsigned long start, unsigned long end)
{
	// crashk_res.end is the area's last byte while end is one past the segment, hence the + 1. The
	// last test refuses a range that wrapped.
	return crashk_res.end > crashk_res.start && start >= crashk_res.start && end <= crashk_res.end + 1 &&
	       start <= end;
}

} // namespace

EXTERN_C_BEGIN

struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order)
{
	if (image->type == KEXEC_TYPE_CRASH)
		return kimage_alloc_crash_control_pages(image, order);
	return kimage_alloc_normal_control_pages(image, order);
}

int kimage_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
		 const struct kexec_segment *segments, unsigned int type)
{
	if (nr_segments > KEXEC_SEGMENT_MAX)
		return -EINVAL;
	auto image = static_cast<struct kimage *>(kzalloc(sizeof(struct kimage), GFP_KERNEL_NORMAL));
	if (!image)
		return -ENOMEM;
	image->entry = &image->head;
	image->last_entry = &image->head;
	image->start = entry;
	image->type = type;
	INIT_LIST_HEAD(&image->control_pages);
	INIT_LIST_HEAD(&image->dest_pages);
	INIT_LIST_HEAD(&image->unuseable_pages);
	image->nr_segments = nr_segments;
	memcpy(image->segment, segments, nr_segments * sizeof(*segments));

	// The checks come before any control page is taken, because both searches for one trust the
	// segment ranges.
	int err = sanity_check_segments(image);
	if (!err && type == KEXEC_TYPE_CRASH) {
		image->control_page = crashk_res.start;
		for (unsigned long i = 0; i < nr_segments && !err; i++)
			if (!in_crash_area(segments[i].mem, segments[i].mem + segments[i].memsz))
				err = -EADDRNOTAVAIL;
	}
	if (!err) {
		image->control_code_page = kimage_alloc_control_pages(image, KEXEC_CONTROL_CODE_ORDER);
		if (!image->control_code_page) {
			printk(KERN_ERR "Could not allocate control_code_buffer\n");
			err = -ENOMEM;
		}
	}
	if (!err && type == KEXEC_TYPE_DEFAULT) {
		// Only a default image gets a swap page; a crash image has no pages to move into place.
		image->swap_page = kimage_alloc_control_pages(image, 0);
		if (!image->swap_page) {
			printk(KERN_ERR "Could not allocate swap buffer\n");
			err = -ENOMEM;
		}
	}
	if (err) {
		// On failure the caller's pointer is not written. Crash control pages are not on this list
		// and so stay with the area.
		kimage_free_page_list(&image->control_pages);
		kfree(image);
		return err;
	}
	*rimage = image;
	return 0;
}

int kimage_load_segment(struct kimage *image, const struct kexec_segment *segment)
{
	if (image->type == KEXEC_TYPE_CRASH)
		return kimage_load_crash_segment(image, segment);
	return kimage_load_normal_segment(image, segment);
}

// Puts IND_DONE in the free slot after the last entry. With no entries added, as in a crash image,
// the mark goes into head itself.
int kimage_terminate(struct kimage *image)
{
	if (*image->entry != 0)
		image->entry++;
	*image->entry = IND_DONE;
	return 0;
}

void kimage_free(struct kimage *image)
{
	if (!image)
		return;
	kimage_free_page_list(&image->dest_pages);
	kimage_free_page_list(&image->unuseable_pages);
	// An indirection page goes only once the walk has left it.
	kimage_entry_t ind = 0;
	for_each_kimage_entry(image, [&](kimage_entry_t *, kimage_entry_t entry) {
		if (entry & IND_INDIRECTION) {
			// The previous indirection page is freed when the next one is met, since the walk has
			// then read its last entry; the final one is freed after the walk.
			if (ind)
				kimage_free_pages(pfn_to_page((ind & PAGE_MASK) >> PAGE_SHIFT));
			ind = entry;
		} else if (entry & IND_SOURCE) {
			kimage_free_pages(pfn_to_page((entry & PAGE_MASK) >> PAGE_SHIFT));
		}
	});
	if (ind)
		kimage_free_pages(pfn_to_page((ind & PAGE_MASK) >> PAGE_SHIFT));
	machine_kexec_cleanup(image);
	kimage_free_page_list(&image->control_pages);
	kfree(image);
}

EXTERN_C_END
