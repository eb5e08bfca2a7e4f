// Bios: allocation from reserved pools, page addition within a queue's
// limits, completion, cloning, splitting, and mapping or copying of user
// and kernel buffers.
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/memory.h>
#include <quarn/mempool.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/panic.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/workqueue.h>
#include <quarn/writeback.h>
#include <quarn/export.h>

namespace {

// One size class of vector array. Its position in bvec_slabs is the pool index that
// bio_set::vec_pools uses and that each bio stores in its flags.
struct biovec_slab {
	int nr_vecs;
	const char *name;
	struct kmem_cache *slab;
};

// Sizes must stay ascending, since biovec_index takes the first entry that fits. The slab pointers
// stay null until bio_setup creates the caches.
constinit biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
	{1, "biovec-1", nullptr},	{4, "biovec-4", nullptr},     {16, "biovec-16", nullptr},
	{64, "biovec-64", nullptr},	{128, "biovec-128", nullptr}, {256, "biovec-256", nullptr},
};

constinit struct kmem_cache *bio_slab;

// The pool index for nr vectors, or -1 for none that fits.
int biovec_index(int nr)
{
	// First fit rounds up: nr 5 passes over 1 and 4 and gives index 2, an array of 16. 257 fits
	// none.
	for (int i = 0; i < BIOVEC_NR_POOLS; i++)
		if (nr <= bvec_slabs[i].nr_vecs)
			return i;
	return -1;
}

// Returns null both for a count too large for the pools and for a failed allocation. *idx is
// written only on success.
struct bio_vec *biovec_alloc(gfp_t gfp, int nr, unsigned long *idx, struct bio_set *bs)
{
	int i = biovec_index(nr);
	if (i < 0)
		return nullptr;
	auto *bv = static_cast<struct bio_vec *>(mempool_alloc(bs->vec_pools[i], gfp));
	if (bv) {
		// Clears the whole pool element, not just nr entries, because max_vecs later exposes its
		// full size to page adds.
		memset(bv, 0, bvec_slabs[i].nr_vecs * sizeof(*bv));
		*idx = i;
	}
	return bv;
}

// Without an IOMMU nothing merges virtually.
constexpr unsigned long bio_vmerge_boundary = 0;

unsigned long page_phys(struct page *page) { return __page_to_pfn(page) << PAGE_SHIFT; }

// Would a segment at phys_next directly follow or share a merge boundary
// with the segment ending at phys_end? Then the cached counts go stale.
bool bvec_may_merge(unsigned long phys_end, unsigned long phys_next, unsigned long boundary)
{
	// With bio_vmerge_boundary at 0 the second test cannot hold, so just exact adjacency counts:
	// an end of 0x5000 and a next start of 0x5000.
	return phys_end == phys_next || (boundary && !((phys_end | phys_next) & (boundary - 1)));
}

} // namespace

EXTERN_C_BEGIN

struct bio_set *default_bioset;
mempool_t *bio_split_pool;
EXPORT_SYMBOL(bio_split_pool);

// Leaves one reference, owned by the caller, and no destructor; whoever allocates must set one
// before the last bio_put.
void bio_init(struct bio *bio)
{
	memset(bio, 0, sizeof(*bio));
	bio->flags = 1UL << BIO_UPTODATE;
	atomic_set(&bio->refcount, 1);
}

// Takes the bio and its vector array from the set's pools and records the array's pool index in
// the high flag bits, where bio_free finds it again. The destructor is left null for the caller to
// fill in, as bio_alloc and bio_clone do.
struct bio *bio_alloc_bioset(gfp_t gfp, int nr_vecs, struct bio_set *bs)
{
	auto *bio = static_cast<struct bio *>(mempool_alloc(bs->bio_pool, gfp));
	if (!bio)
		return nullptr;
	bio_init(bio);
	if (nr_vecs) {
		unsigned long idx = 0;
		struct bio_vec *bv = biovec_alloc(gfp, nr_vecs, &idx, bs);
		if (!bv) {
			// The bio has no vectors yet, so it goes straight back to its pool.
			mempool_free(bio, bs->bio_pool);
			return nullptr;
		}
		bio->flags |= idx << BIO_POOL_OFFSET;
		// Capacity is that of the pool element, so a request for 5 vectors yields a max_vecs of
		// 16.
		bio->max_vecs = bvec_slabs[idx].nr_vecs;
		bio->vecs = bv;
	} else {
		bio->flags |= (unsigned long)BIO_POOL_NONE << BIO_POOL_OFFSET;
	}
	return bio;
}

// bs must be the set the bio was allocated from, since the stored index is looked up in that set's
// vec_pools.
void bio_free(struct bio *bio, struct bio_set *bs)
{
	if (bio->vecs) {
		unsigned long idx = bio_pool_index(bio);
		// An index out of range means the flag bits were overwritten; stopping here avoids freeing
		// into a wrong pool.
		BUG_ON(idx >= BIOVEC_NR_POOLS);
		mempool_free(bio->vecs, bs->vec_pools[idx]);
	}
	mempool_free(bio, bs->bio_pool);
}

void bio_default_destructor(struct bio *bio) { bio_free(bio, default_bioset); }

struct bio *bio_alloc(gfp_t gfp, int nr_vecs)
{
	struct bio *bio = bio_alloc_bioset(gfp, nr_vecs, default_bioset);
	if (bio)
		bio->destructor = bio_default_destructor;
	return bio;
}

void bio_get(struct bio *bio) { atomic_inc(&bio->refcount); }

// Drops one reference; the last one runs the destructor, so the caller must not touch the bio
// afterwards.
void bio_put(struct bio *bio)
{
	BUG_ON(atomic_read(&bio->refcount) <= 0);
	if (atomic_dec_and_test(&bio->refcount)) {
		bio->next = nullptr;
		bio->destructor(bio);
	}
}

// Settles the final status: an error clears BIO_UPTODATE, and a zero error on a bio whose flag was
// already cleared becomes -EIO. The bio is not touched after end_io, which may drop the last
// reference.
void bio_endio(struct bio *bio, int error)
{
	if (error)
		__atomic_fetch_and(&bio->flags, ~(1UL << BIO_UPTODATE), __ATOMIC_SEQ_CST);
	else if (!bio_flagged(bio, BIO_UPTODATE))
		error = -EIO;
	if (bio->end_io)
		bio->end_io(bio, error);
}

// Copies max_vecs entries, so bio must have room for at least bio_src->max_vecs. end_io,
// private_data and the segment counts are not carried over.
void __bio_clone(struct bio *bio, struct bio *bio_src)
{
	memcpy(bio->vecs, bio_src->vecs, bio_src->max_vecs * sizeof(struct bio_vec));
	bio->sector = bio_src->sector;
	bio->bdev = bio_src->bdev;
	// Or-ed in rather than copied from the source, so that bio keeps its own pool index in the
	// high bits.
	bio->flags |= 1UL << BIO_CLONED;
	bio->rw = bio_src->rw;
	bio->vec_count = bio_src->vec_count;
	bio->vec_index = bio_src->vec_index;
	bio->size = bio_src->size;
}

struct bio *bio_clone(struct bio *bio, gfp_t gfp)
{
	// Asks for max_vecs rather than vec_count because __bio_clone copies the full capacity.
	struct bio *b = bio_alloc_bioset(gfp, bio->max_vecs, default_bioset);
	if (!b)
		return nullptr;
	b->destructor = bio_default_destructor;
	__bio_clone(b, bio);
	return b;
}

int bio_get_nr_vecs(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);
	// Rounds up to whole pages: with 4096-byte pages, 255 sectors are 130560 bytes, which gives 32
	// pages. The segment limits then cap it, on the assumption of one segment per page.
	unsigned long pages = ((unsigned long)q->max_sectors * 512 + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (pages > q->max_phys_segments)
		pages = q->max_phys_segments;
	if (pages > q->max_hw_segments)
		pages = q->max_hw_segments;
	return (int)pages;
}

EXTERN_C_END

namespace {

// How many bytes of the vector the queue's page-add hook allows.
int merge_hook_allows(struct request_queue *q, struct bio *bio, struct bio_vec *bv)
{
	return q->merge_page_hook(q, bio, bv);
}

// Adds the page whole or not at all, returning len or 0; a refusal leaves the vectors and size as
// they were. It first tries to extend the last vector, then appends a new one.
int bio_add_page_limited(struct request_queue *q, struct bio *bio, struct page *page, unsigned len,
			 unsigned offset, unsigned long max_sectors)
{
	if (bio_flagged(bio, BIO_CLONED))
		return 0;
	// Compared in 512-byte sectors: with a limit of 8, a total of 4096 bytes passes and 4608 is
	// refused.
	if (((unsigned long)bio->size + len) >> 9 > max_sectors)
		return 0;

	// Data that continues the last vector within the same page grows it in place. This comes
	// before the capacity check, so it works even when the vectors are full, and it leaves the
	// segment counts alone.
	if (bio->vec_count) {
		struct bio_vec *prev = &bio->vecs[bio->vec_count - 1];
		if (page == prev->page && offset == prev->offset + prev->len) {
			prev->len += len;
			// The hook is shown the vector already grown while bio->size still has the old total,
			// so a refusal has to take the length back.
			if (q->merge_page_hook && merge_hook_allows(q, bio, prev) < (int)len) {
				prev->len -= len;
				return 0;
			}
			bio->size += len;
			return len;
		}
	}

	if (bio->vec_count >= bio->max_vecs)
		return 0;

	// The running counts go up by one per vector and may overstate the real segments, as
	// neighbours can merge. One recount gets a chance to lower them; still being at the limit
	// after that is a refusal.
	bool retried = false;
	while (bio->phys_segments >= q->max_phys_segments || bio->hw_segments >= q->max_hw_segments) {
		if (retried)
			return 0;
		blk_recount_segments(q, bio);
		retried = true;
	}

	// The slot is filled before vec_count moves, so the hook can look at it and a refusal just
	// clears it again.
	struct bio_vec *bv = &bio->vecs[bio->vec_count];
	bv->page = page;
	bv->len = len;
	bv->offset = offset;
	if (q->merge_page_hook && merge_hook_allows(q, bio, bv) < (int)len) {
		*bv = {};
		return 0;
	}

	// A vector that directly follows the previous one may share its segment, which makes the
	// increments below too high. Clearing BIO_SEG_VALID makes bio_phys_segments and
	// bio_hw_segments recount.
	if (bio->vec_count) {
		struct bio_vec *prev = bv - 1;
		unsigned long prev_end = page_phys(prev->page) + prev->offset + prev->len;
		unsigned long next = page_phys(page) + offset;
		if (bvec_may_merge(prev_end, next, bio_vmerge_boundary))
			__atomic_fetch_and(&bio->flags, ~(1UL << BIO_SEG_VALID), __ATOMIC_RELAXED);
	}
	bio->vec_count++;
	bio->phys_segments++;
	bio->hw_segments++;
	bio->size += len;
	return len;
}

} // namespace

EXTERN_C_BEGIN

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	// The queue comes from bio->bdev, so that must be set before the first page is added.
	struct request_queue *q = bdev_get_queue(bio->bdev);
	// The short path needs n nonzero, as it reads vecs[n - 1]. A page other than the last one
	// rules out growing a vector in place, and counts below the limits rule out a recount. Any
	// change to the full add must be mirrored here.
	const unsigned n = bio->vec_count;
	// The common case first, in few registers: a new vector with room
	// left and no hook to ask; the same steps as the full add.
	if (!q->merge_page_hook && !bio_flagged(bio, BIO_CLONED) &&
	    ((unsigned long)bio->size + len) >> 9 <= q->max_sectors && n && n < bio->max_vecs &&
	    bio->vecs[n - 1].page != page && bio->phys_segments < q->max_phys_segments &&
	    bio->hw_segments < q->max_hw_segments) {
		struct bio_vec *bv = &bio->vecs[n];
		const struct bio_vec *prev = bv - 1;
		bv->page = page;
		bv->len = len;
		bv->offset = offset;
		if (bvec_may_merge(page_phys(prev->page) + prev->offset + prev->len, page_phys(page) + offset,
				   bio_vmerge_boundary))
			__atomic_fetch_and(&bio->flags, ~(1UL << BIO_SEG_VALID), __ATOMIC_RELAXED);
		bio->vec_count = (unsigned short)(n + 1);
		bio->phys_segments++;
		bio->hw_segments++;
		bio->size += len;
		return (int)len;
	}
	return bio_add_page_limited(q, bio, page, len, offset, q->max_sectors);
}

// Bounded by max_hw_sectors instead of max_sectors. The queue is passed in, so bio->bdev need not
// be set yet; bio_map_user_segments sets it after adding its pages.
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		    unsigned int offset)
{
	return bio_add_page_limited(q, bio, page, len, offset, q->max_hw_sectors);
}

int bio_phys_segments(struct request_queue *q, struct bio *bio)
{
	if (!bio_flagged(bio, BIO_SEG_VALID))
		blk_recount_segments(q, bio);
	return bio->phys_segments;
}

int bio_hw_segments(struct request_queue *q, struct bio *bio)
{
	if (!bio_flagged(bio, BIO_SEG_VALID))
		blk_recount_segments(q, bio);
	return bio->hw_segments;
}

// Splitting --------------------------------------------------------------

void bio_pair_release(struct bio_pair *bp)
{
	if (atomic_dec_and_test(&bp->pending)) {
		// The halves' own private_data fields carry the original bio and the pool, so both must be
		// read before the pair is freed.
		struct bio *master = static_cast<struct bio *>(bp->bio1.private_data);
		mempool_t *pool = static_cast<mempool_t *>(bp->bio2.private_data);
		bio_endio(master, bp->error);
		mempool_free(bp, pool);
	}
}

static void bio_pair_end_first(struct bio *bi, int err)
{
	struct bio_pair *bp = container_of(bi, struct bio_pair, bio1);
	if (err)
		bp->error = err;
	bio_pair_release(bp);
}

static void bio_pair_end_second(struct bio *bi, int err)
{
	struct bio_pair *bp = container_of(bi, struct bio_pair, bio2);
	if (err)
		bp->error = err;
	bio_pair_release(bp);
}

// Cuts a single-vector bio in two. For 4096 bytes at sector 100 and first_sectors 3, the first
// half gets 1536 bytes at sector 100, the second 2560 bytes at sector 103 with its page offset
// 1536 further on. The original completes once both halves have ended and the caller has called
// bio_pair_release.
struct bio_pair *bio_split(struct bio *bi, mempool_t *pool, int first_sectors)
{
	BUG_ON(bi->vec_count != 1 || bi->vec_index != 0);
	auto *bp = static_cast<struct bio_pair *>(mempool_alloc(pool, GFP_NOIO));
	if (!bp)
		return nullptr;

	// One hold for each half and one for the caller, so the pair outlives a half that completes
	// before the caller is done with it.
	atomic_set(&bp->pending, 3);
	bp->error = 0;
	bp->bio1 = *bi;
	bp->bio2 = *bi;
	bp->vec1 = bi->vecs[0];
	bp->vec2 = bi->vecs[0];
	unsigned first_bytes = (unsigned)first_sectors << 9;

	bp->bio1.size = first_bytes;
	bp->vec1.len = first_bytes;
	bp->bio2.sector += first_sectors;
	bp->bio2.size -= first_bytes;
	bp->vec2.offset += first_bytes;
	bp->vec2.len -= first_bytes;

	// The struct copies still point at the original's vector; each half must use its own trimmed
	// one.
	bp->bio1.vecs = &bp->vec1;
	bp->bio2.vecs = &bp->vec2;
	bp->bio1.max_vecs = 1;
	bp->bio2.max_vecs = 1;
	bp->bio1.end_io = bio_pair_end_first;
	bp->bio2.end_io = bio_pair_end_second;
	bp->bio1.private_data = bi;
	bp->bio2.private_data = pool;
	return bp;
}

EXTERN_C_END

// User and kernel buffers -------------------------------------------------

namespace {

// Pages spanned by a segment, or 0 for an empty or wrapping one.
unsigned long seg_pages(unsigned long base, unsigned long len)
{
	if (!len || base + len < base)
		return 0;
	// Counts from first to last page touched: with 4096-byte pages, base 0x1ff0 and length 0x20
	// end at 0x200f, so two pages.
	return ((base + len - 1) >> PAGE_SHIFT) - (base >> PAGE_SHIFT) + 1;
}

// The page total of a segment list, or -EINVAL. Sums stay bounded so the
// page array sized from them cannot be overrun.
long segs_page_total(const struct bio_user_seg *segs, int count, unsigned long align)
{
	// align is a mask of address bits that must be clear: 511 demands 512-byte alignment, 0
	// accepts any base.
	unsigned long total = 0;
	for (int i = 0; i < count; i++) {
		if (segs[i].base & align)
			return -EINVAL;
		unsigned long n = seg_pages(segs[i].base, segs[i].len);
		if (!n)
			return -EINVAL;
		total += n;
		if (total > (unsigned long)BIO_MAX_PAGES + 1)
			total = BIO_MAX_PAGES + 1; // too many either way; allocation refuses it
	}
	return total ? (long)total : -EINVAL;
}

void free_bio_map_data(struct bio_map_data *bmd) { kfree(bmd); }

// One allocation holds the header, then nr_vecs saved vectors, then nr_segs segments, so a single
// kfree releases everything.
struct bio_map_data *alloc_bio_map_data(int nr_vecs, int nr_segs, gfp_t gfp)
{
	size_t sz = sizeof(struct bio_map_data) + nr_vecs * sizeof(struct bio_vec) +
		    nr_segs * sizeof(struct bio_user_seg);
	auto *bmd = static_cast<struct bio_map_data *>(kmalloc(sz, gfp | __GFP_ZERO));
	if (!bmd)
		return nullptr;
	bmd->saved_vecs = reinterpret_cast<struct bio_vec *>(bmd + 1);
	bmd->user_vecs = reinterpret_cast<struct bio_user_seg *>(bmd->saved_vecs + nr_vecs);
	return bmd;
}

// Moves data between the bio's pages and the user segments: into the pages
// for a write before submission, out of them for a read after completion
// (when it also frees the pages). Keeps walking after a fault.
enum class copy_dir { none, to_pages, to_user };

// Walks vectors and segments with separate cursors, as their edges need not line up. Segments of
// 3000 and 5000 bytes over 4096-byte pages: the first page takes 3000 and then 1096 bytes, the
// second the remaining 3904. vecs is a parameter so that completion can pass the saved copy.
int bio_copy_segments_data(struct bio *bio, const struct bio_user_seg *segs, int count, struct bio_vec *vecs,
			   copy_dir dir, bool do_free)
{
	int ret = 0;
	int si = 0;
	unsigned long seg_done = 0;
	for (int i = 0; i < bio->vec_count; i++) {
		struct bio_vec *bv = &vecs[i];
		char *addr = static_cast<char *>(page_address(bv->page)) + bv->offset;
		unsigned left = bv->len;
		while (left && si < count) {
			unsigned long n = segs[si].len - seg_done;
			if (n > left)
				n = left;
			// After a fault the copying stops but the cursors move on, so every page is still
			// reached and freed when do_free is set.
			if (!ret && dir != copy_dir::none) {
				void *u = reinterpret_cast<void *>(segs[si].base + seg_done);
				unsigned long miss =
					dir == copy_dir::to_user ? copy_to_user(u, addr, n) : copy_from_user(addr, u, n);
				if (miss)
					ret = -EFAULT;
			}
			addr += n;
			left -= n;
			seg_done += n;
			if (seg_done == segs[si].len) {
				si++;
				seg_done = 0;
			}
		}
		if (do_free)
			__free_page(bv->page);
	}
	return ret;
}

void bio_free_pages(struct bio *bio)
{
	for (int i = 0; i < bio->vec_count; i++)
		__free_page(bio->vecs[i].page);
}

} // namespace

EXTERN_C_BEGIN

struct bio *bio_map_user_segments(struct request_queue *q, struct block_device *bdev,
				  const struct bio_user_seg *segs, int count, int write_to_vm)
{
	unsigned long align = q ? q->dma_alignment : 511;
	long nr_pages = segs_page_total(segs, count, align);
	if (nr_pages < 0)
		return static_cast<struct bio *>(ERR_PTR(nr_pages));
	if (nr_pages > BIO_MAX_PAGES)
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));

	struct bio *bio = bio_alloc(GFP_KERNEL, (int)nr_pages);
	// Sized for all segments together and refilled from the start for each, so any one segment
	// fits.
	auto **pages = static_cast<struct page **>(kmalloc(nr_pages * sizeof(struct page *), GFP_KERNEL | __GFP_ZERO));
	if (!bio || !pages) {
		kfree(pages);
		if (bio)
			bio_put(bio);
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	}

	long err = 0;
	for (int i = 0; i < count; i++) {
		unsigned long uaddr = segs[i].base;
		unsigned long len = segs[i].len;
		int n = (int)seg_pages(uaddr, len);
		int got = get_user_pages_fast(uaddr & PAGE_MASK, n, write_to_vm, pages);
		// A partial pin fails the whole mapping. Pages pinned for this segment are dropped here,
		// those already in the bio after the loop; a negative got skips the inner loop.
		if (got < n) {
			for (int j = 0; j < got; j++)
				put_page(pages[j]);
			err = -EFAULT;
			break;
		}
		unsigned offset = uaddr & ~PAGE_MASK;
		int j = 0;
		for (; j < n && len; j++) {
			unsigned bytes = PAGE_SIZE - offset;
			if (bytes > len)
				bytes = len;
			if (bio_add_pc_page(q, bio, pages[j], bytes, offset) < (int)bytes)
				break;
			len -= bytes;
			offset = 0;
		}
		// the refused page and the segment's rest are not the bio's
		for (; j < n; j++)
			put_page(pages[j]);
	}
	kfree(pages);
	if (err) {
		for (int i = 0; i < bio->vec_count; i++)
			put_page(bio->vecs[i].page);
		bio_put(bio);
		return static_cast<struct bio *>(ERR_PTR(err));
	}
	if (!write_to_vm)
		bio->rw |= 1UL << BIO_RW;
	bio->bdev = bdev;
	bio->flags |= 1UL << BIO_USER_MAPPED;
	// survives its own completion until bio_unmap_user
	bio_get(bio);
	return bio;
}

struct bio *bio_map_user(struct request_queue *q, struct block_device *bdev, unsigned long uaddr,
			 unsigned int len, int write_to_vm)
{
	struct bio_user_seg seg = {uaddr, len};
	return bio_map_user_segments(q, bdev, &seg, 1, write_to_vm);
}

// After a read the device has changed the pages, so they are marked dirty before the pins go. The
// two bio_put calls match the reference from allocation and the extra one taken when mapping.
void bio_unmap_user(struct bio *bio)
{
	for (int i = 0; i < bio->vec_count; i++) {
		if (!bio_data_dir_write(bio))
			(void)set_page_dirty_lock(bio->vecs[i].page);
		put_page(bio->vecs[i].page);
	}
	bio_put(bio);
	bio_put(bio);
}

struct bio *bio_copy_user_segments(struct request_queue *q, const struct bio_user_seg *segs, int count,
				   int write_to_vm)
{
	// Rejects empty segments, wrapping ones and a total that overflows, before any length is used.
	unsigned long len = 0;
	for (int i = 0; i < count; i++) {
		if (!segs[i].len || segs[i].base + segs[i].len < segs[i].base || len + segs[i].len < len)
			return static_cast<struct bio *>(ERR_PTR(-EINVAL));
		len += segs[i].len;
	}
	// No alignment is asked for, as the device sees kernel pages. The count of user pages touched
	// is enough, since the data is packed: two 100-byte segments on separate pages count as 2 but
	// fill 1.
	long nr_pages = segs_page_total(segs, count, 0);
	if (nr_pages < 0)
		return static_cast<struct bio *>(ERR_PTR(nr_pages));
	if (nr_pages > BIO_MAX_PAGES)
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));

	struct bio_map_data *bmd = alloc_bio_map_data((int)nr_pages, count, GFP_KERNEL);
	if (!bmd)
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	struct bio *bio = bio_alloc(GFP_KERNEL, (int)nr_pages);
	if (!bio) {
		free_bio_map_data(bmd);
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	}
	if (!write_to_vm)
		bio->rw |= 1UL << BIO_RW;

	long err = 0;
	gfp_t page_gfp = GFP_KERNEL | (q ? q->bounce_alloc_flags : 0);
	// what a short read leaves unwritten goes back to the caller
	if (write_to_vm)
		page_gfp |= __GFP_ZERO;
	while (len) {
		unsigned bytes = len < PAGE_SIZE ? (unsigned)len : (unsigned)PAGE_SIZE;
		struct page *page = alloc_page(page_gfp);
		if (!page) {
			err = -ENOMEM;
			break;
		}
		// A refused page is not an error here: the bio stays shorter, and bio->size tells how much
		// it covers.
		if (bio_add_pc_page(q, bio, page, bytes, 0) < (int)bytes) {
			__free_page(page);
			break;
		}
		len -= bytes;
	}
	if (!err && !write_to_vm)
		err = bio_copy_segments_data(bio, segs, count, bio->vecs, copy_dir::to_pages, false);
	if (err) {
		bio_free_pages(bio);
		bio_put(bio);
		free_bio_map_data(bmd);
		return static_cast<struct bio *>(ERR_PTR(err));
	}
	// The segments are copied because the caller's array may be gone by completion; bio_copy_user
	// passes one from its own stack. bio_uncopy_user works from these saved vectors.
	memcpy(bmd->saved_vecs, bio->vecs, bio->vec_count * sizeof(struct bio_vec));
	memcpy(bmd->user_vecs, segs, count * sizeof(*segs));
	bmd->user_vec_count = count;
	bio->private_data = bmd;
	return bio;
}

struct bio *bio_copy_user(struct request_queue *q, unsigned long uaddr, unsigned int len, int write_to_vm)
{
	struct bio_user_seg seg = {uaddr, len};
	return bio_copy_user_segments(q, &seg, 1, write_to_vm);
}

// Finishes a bio from bio_copy_user_segments: copies data out after a read, frees the pages in
// either direction, then drops the bio. It must run in the address space the segments belong to,
// and returns -EFAULT if a copy failed.
int bio_uncopy_user(struct bio *bio)
{
	auto *bmd = static_cast<struct bio_map_data *>(bio->private_data);
	copy_dir dir = bio_data_dir_write(bio) ? copy_dir::none : copy_dir::to_user;
	int ret = bio_copy_segments_data(bio, bmd->user_vecs, bmd->user_vec_count, bmd->saved_vecs, dir, true);
	free_bio_map_data(bmd);
	bio_put(bio);
	return ret;
}

static void bio_map_kern_end_io(struct bio *bio, int err) { bio_put(bio); }

// Builds a bio over the buffer's own pages and takes no references on them, so the buffer must
// stay allocated until completion.
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp)
{
	unsigned long kaddr = (unsigned long)data;
	int nr_pages = (int)seg_pages(kaddr, len);
	if (!nr_pages || nr_pages > BIO_MAX_PAGES)
		return static_cast<struct bio *>(ERR_PTR(nr_pages ? -ENOMEM : -EINVAL));
	struct bio *bio = bio_alloc(gfp, nr_pages);
	if (!bio)
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	unsigned offset = kaddr & ~PAGE_MASK;
	unsigned long left = len;
	for (int i = 0; i < nr_pages && left; i++) {
		unsigned bytes = PAGE_SIZE - offset;
		if (bytes > left)
			bytes = left;
		// Adding whole pages to kaddr keeps its offset, so step i lands in the i-th page touched:
		// 0x1e00 and then 0x2e00 with 4096-byte pages.
		struct page *page = virt_to_page(reinterpret_cast<void *>(kaddr + ((unsigned long)i << PAGE_SHIFT)));
		if (bio_add_pc_page(q, bio, page, bytes, offset) < (int)bytes)
			break;
		left -= bytes;
		offset = 0;
	}
	// All or nothing: if the queue refused any page, the partial bio is dropped.
	if (bio->size != len) {
		bio_put(bio);
		return static_cast<struct bio *>(ERR_PTR(-EINVAL));
	}
	bio->end_io = bio_map_kern_end_io;
	return bio;
}

// Completes a bio_copy_kern bio without help from the submitter: it copies back after a successful
// read, then frees the pages, the map data and the bio. A failed read leaves the caller's buffer
// untouched.
static void bio_copy_kern_end_io(struct bio *bio, int err)
{
	auto *bmd = static_cast<struct bio_map_data *>(bio->private_data);
	char *p = reinterpret_cast<char *>(bmd->user_vecs[0].base);
	bool copy_back = !bio_data_dir_write(bio) && !err;
	for (int i = 0; i < bio->vec_count; i++) {
		struct bio_vec *bv = &bmd->saved_vecs[i];
		if (copy_back) {
			memcpy(p, page_address(bv->page), bv->len);
			p += bv->len;
		}
		__free_page(bv->page);
	}
	free_bio_map_data(bmd);
	bio_put(bio);
}

// Goes through freshly allocated pages instead of the caller's buffer. A write is copied in before
// returning; a read is copied out at completion, so its buffer must live until then.
struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp, int reading)
{
	unsigned long kaddr = (unsigned long)data;
	int nr_pages = (int)seg_pages(kaddr, len);
	if (!nr_pages || nr_pages > BIO_MAX_PAGES)
		return static_cast<struct bio *>(ERR_PTR(nr_pages ? -ENOMEM : -EINVAL));
	struct bio_map_data *bmd = alloc_bio_map_data(nr_pages, 1, gfp);
	if (!bmd)
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	struct bio *bio = bio_alloc(gfp, nr_pages);
	if (!bio) {
		free_bio_map_data(bmd);
		return static_cast<struct bio *>(ERR_PTR(-ENOMEM));
	}
	long err = 0;
	unsigned long left = len;
	gfp_t page_gfp = gfp | (q ? q->bounce_alloc_flags : 0);
	while (left) {
		unsigned bytes = left < PAGE_SIZE ? (unsigned)left : (unsigned)PAGE_SIZE;
		struct page *page = alloc_page(page_gfp);
		if (!page) {
			err = -ENOMEM;
			break;
		}
		// Unlike the user copy, a refused page fails the whole call, and the pages added so far
		// are freed.
		if (bio_add_pc_page(q, bio, page, bytes, 0) < (int)bytes) {
			__free_page(page);
			err = -EINVAL;
			break;
		}
		left -= bytes;
	}
	if (err) {
		bio_free_pages(bio);
		bio_put(bio);
		free_bio_map_data(bmd);
		return static_cast<struct bio *>(ERR_PTR(err));
	}
	if (!reading) {
		bio->rw |= 1UL << BIO_RW;
		const char *p = static_cast<const char *>(data);
		for (int i = 0; i < bio->vec_count; i++) {
			memcpy(page_address(bio->vecs[i].page), p, bio->vecs[i].len);
			p += bio->vecs[i].len;
		}
	}
	memcpy(bmd->saved_vecs, bio->vecs, bio->vec_count * sizeof(struct bio_vec));
	// The kernel address is kept in the user segment slot, where bio_copy_kern_end_io reads it
	// back.
	bmd->user_vecs[0] = {kaddr, len};
	bmd->user_vec_count = 1;
	bio->private_data = bmd;
	bio->end_io = bio_copy_kern_end_io;
	return bio;
}

void zero_fill_bio(struct bio *bio)
{
	// Starts at vec_index, so vectors before the current position keep their data.
	for (int i = bio->vec_index; i < bio->vec_count; i++) {
		struct bio_vec *bv = &bio->vecs[i];
		memset(static_cast<char *>(page_address(bv->page)) + bv->offset, 0, bv->len);
	}
}

EXTERN_C_END

// Deferred dirtying of pages read into user memory ------------------------

namespace {
constinit irq_spinlock_t bio_dirty_lock = __IRQ_SPIN_LOCK_UNLOCKED(bio_dirty_lock);
// Bios waiting for the worker, chained through private_data and guarded by bio_dirty_lock.
constinit struct bio *bio_dirty_list;

void bio_release_pages(struct bio *bio)
{
	// Null slots are pages that bio_check_dirty_pages has already released.
	for (int i = 0; i < bio->vec_count; i++)
		if (bio->vecs[i].page)
			put_page(bio->vecs[i].page);
}

void bio_dirty_work_fn(struct work_struct *work)
{
	struct bio *bio;
	{
		// Takes the entire list in one step, so the page work below runs without the lock and with
		// interrupts restored.
		irqsave_guard g(bio_dirty_lock);
		bio = bio_dirty_list;
		bio_dirty_list = nullptr;
	}
	while (bio) {
		// Read before bio_put, which may free the bio and the link with it.
		struct bio *next = static_cast<struct bio *>(bio->private_data);
		bio_dirty_pages(bio);
		bio_release_pages(bio);
		bio_put(bio);
		bio = next;
	}
}

DECLARE_WORK(bio_dirty_work, bio_dirty_work_fn);
} // namespace

EXTERN_C_BEGIN

void bio_dirty_pages(struct bio *bio)
{
	for (int i = 0; i < bio->vec_count; i++) {
		struct page *page = bio->vecs[i].page;
		if (page && !PageCompound(page))
			(void)set_page_dirty_lock(page);
	}
}

// Takes over the caller's reference to the bio and its pages. Pages that are still dirty, or
// compound, are released at once; if others remain, the bio goes to the worker, because
// set_page_dirty_lock may sleep.
void bio_check_dirty_pages(struct bio *bio)
{
	int left = 0;
	for (int i = 0; i < bio->vec_count; i++) {
		struct page *page = bio->vecs[i].page;
		if (PageDirty(page) || PageCompound(page)) {
			put_page(page);
			bio->vecs[i].page = nullptr;
		} else {
			left++;
		}
	}
	if (!left) {
		bio_put(bio);
		return;
	}
	{
		irqsave_guard g(bio_dirty_lock);
		// Overwrites private_data, so an end_io that needs its own value must read it before
		// calling this.
		bio->private_data = bio_dirty_list;
		bio_dirty_list = bio;
	}
	// If the work is already pending, that run picks up this bio too, since it takes the full
	// list.
	schedule_work(&bio_dirty_work);
}

// Sets ----------------------------------------------------------------------

void bioset_free(struct bio_set *bs)
{
	if (bs->bio_pool)
		mempool_destroy(bs->bio_pool);
	for (auto *p : bs->vec_pools)
		if (p)
			mempool_destroy(p);
	kfree(bs);
}

struct bio_set *bioset_create(int bio_pool_size, int vec_pool_size)
{
	auto *bs = static_cast<struct bio_set *>(kmalloc(sizeof(struct bio_set), GFP_KERNEL | __GFP_ZERO));
	if (!bs)
		return nullptr;
	// The caches must exist by now, so bio_setup creates them before its first set.
	bs->bio_pool = mempool_create(bio_pool_size, mempool_alloc_slab, mempool_free_slab, bio_slab);
	if (!bs->bio_pool)
		goto bad;
	for (int i = 0; i < BIOVEC_NR_POOLS; i++) {
		bs->vec_pools[i] = mempool_create(vec_pool_size, mempool_alloc_slab, mempool_free_slab,
						  bvec_slabs[i].slab);
		if (!bs->vec_pools[i])
			goto bad;
	}
	return bs;
bad:
	bioset_free(bs);
	return nullptr;
}

void bio_setup(void)
{
	bio_slab = kmem_cache_create("bio", sizeof(struct bio), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	for (auto &s : bvec_slabs)
		s.slab = kmem_cache_create(s.name, s.nr_vecs * sizeof(struct bio_vec), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// Each pool of the default set keeps two elements in reserve.
	default_bioset = bioset_create(2, 2);
	if (!default_bioset)
		panic("bio: can't allocate bios\n");
	// For mempool_kmalloc the last argument is the element size cast to a pointer, not an address.
	bio_split_pool = mempool_create(2, mempool_kmalloc, mempool_kfree, (void *)sizeof(struct bio_pair));
	if (!bio_split_pool)
		panic("bio: can't create split pool\n");
}

EXTERN_C_END

static int bio_setup_call(void)
{
	bio_setup();
	return 0;
}
subsys_initcall(bio_setup_call);
