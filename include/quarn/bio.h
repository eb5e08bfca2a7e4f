#pragma once
// One contiguous run of sectors on one block device and the pages its data
// moves to or from. Bios and their vector arrays come from mempools with a
// reserve, so write-back always makes progress when memory is short.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/fs.h>
#include <quarn/mempool.h>
#include <quarn/types.h>

struct page;
struct block_device;
struct request_queue;
struct bio;

struct bio_vec {
	struct page *page;
	u32 len;    // bytes in this segment
	u32 offset; // of the segment in its page
};
static_assert(sizeof(struct bio_vec) == 16);

typedef void(bio_end_io_t)(struct bio *bio, int error);
typedef void(bio_destructor_t)(struct bio *bio);

struct bio {
	u64 sector; // first 512-byte sector; advanced by partial completion
	struct bio *next; // in a request's chain
	struct block_device *bdev;
	unsigned long flags; // BIO_* bits; bits 60-63 the vector pool index
	unsigned long rw;    // BIO_RW_* bits; bits 48-63 the I/O priority
	u16 vec_count;	     // vectors in use
	u16 vec_index;	     // current vector (advanced by partial completion)
	// Segment counts, kept by the queue's segment counter; valid while
	// BIO_SEG_VALID is set.
	u16 phys_segments;
	u16 hw_segments;
	u32 size; // residual bytes
	u32 hw_front_size;
	u32 hw_back_size;
	u32 seg_front_size;
	u32 seg_back_size;
	u32 max_vecs;	      // capacity of vecs
	struct bio_vec *vecs; // null for a bio of no vectors
	bio_end_io_t *end_io; // may be null
	atomic_t refcount;
	void *private_data;
	bio_destructor_t *destructor; // at the last reference
};

// bits of bio::flags
enum {
	BIO_UPTODATE = 0,
	BIO_EOF = 2, // reached beyond the device end
	BIO_SEG_VALID = 3,
	BIO_CLONED = 4, // vecs shared with another bio: nothing may be added
	BIO_BOUNCED = 5,
	BIO_USER_MAPPED = 6,
	BIO_EOPNOTSUPP = 7, // the device refused a barrier
};
constexpr unsigned BIO_POOL_OFFSET = 60;
constexpr unsigned long BIO_POOL_MASK = ~0UL >> BIO_POOL_OFFSET << BIO_POOL_OFFSET;
constexpr unsigned BIO_POOL_NONE = 15; // no vector array

// bits of bio::rw
enum {
	BIO_RW = 0, // set: data goes to the device
	BIO_RW_AHEAD = 1,
	BIO_RW_BARRIER = 2,
	BIO_RW_FAILFAST = 3,
	BIO_RW_SYNC = 4,
	BIO_RW_META = 5,
};
constexpr unsigned BIO_PRIO_SHIFT = 48;

// Directions as callers pass them (ll_rw_block, submit_bh, submit_bio).
// READ (0) and WRITE (1) come from fs.h.
constexpr int READA = 2;
constexpr int SWRITE = 3;
constexpr int READ_SYNC = 0 | (1 << BIO_RW_SYNC);
constexpr int WRITE_SYNC = 1 | (1 << BIO_RW_SYNC);
constexpr int SWRITE_SYNC = SWRITE | (1 << BIO_RW_SYNC);
constexpr int WRITE_BARRIER = 1 | (1 << BIO_RW_BARRIER);

constexpr int BIO_MAX_PAGES = 256;
constexpr int BIOVEC_NR_POOLS = 6;

static inline bool bio_flagged(const struct bio *bio, int bit) { return bio->flags & (1UL << bit); }
static inline bool bio_data_dir_write(const struct bio *bio) { return bio->rw & (1UL << BIO_RW); }
static inline unsigned long bio_pool_index(const struct bio *bio) { return bio->flags >> BIO_POOL_OFFSET; }
static inline struct bio_vec *bio_iovec_idx(struct bio *bio, int i) { return &bio->vecs[i]; }
static inline struct bio_vec *bio_iovec(struct bio *bio) { return &bio->vecs[bio->vec_index]; }
static inline u32 bio_sectors(const struct bio *bio) { return bio->size >> 9; }

struct bio_set {
	mempool_t *bio_pool;
	mempool_t *vec_pools[BIOVEC_NR_POOLS];
};

// Two halves of a one-vector bio split at a sector; the source ends once
// both halves and the splitter have let go.
struct bio_pair {
	struct bio bio1, bio2;
	struct bio_vec vec1, vec2;
	atomic_t pending; // starts at 3
	int error;
};

// A user segment as the mapping and copying calls take it.
struct bio_user_seg {
	unsigned long base;
	unsigned long len;
};
static_assert(sizeof(struct bio_user_seg) == 16);

// What a copying bio needs to copy back: the vectors as built and the
// caller's segments. Allocated with its two arrays in one piece.
struct bio_map_data {
	struct bio_vec *saved_vecs;
	int user_vec_count;
	struct bio_user_seg *user_vecs;
};

EXTERN_C_BEGIN
extern struct bio_set *default_bioset;
extern mempool_t *bio_split_pool;

// Start-up: the slabs, the default set and the split pool; panics on failure.
void bio_setup(void);

void bio_init(struct bio *bio);
struct bio *bio_alloc_bioset(gfp_t gfp, int nr_vecs, struct bio_set *bs);
struct bio *bio_alloc(gfp_t gfp, int nr_vecs);
void bio_free(struct bio *bio, struct bio_set *bs);
void bio_default_destructor(struct bio *bio);
void bio_put(struct bio *bio);
void bio_get(struct bio *bio);
void bio_endio(struct bio *bio, int error);
void __bio_clone(struct bio *bio, struct bio *bio_src);
struct bio *bio_clone(struct bio *bio, gfp_t gfp);
int bio_get_nr_vecs(struct block_device *bdev);
// Bytes added: the length or 0.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		    unsigned int offset);
int bio_phys_segments(struct request_queue *q, struct bio *bio);
int bio_hw_segments(struct request_queue *q, struct bio *bio);
struct bio_pair *bio_split(struct bio *bio, mempool_t *pool, int first_sectors);
void bio_pair_release(struct bio_pair *bp);

// Error pointers: -EINVAL, -ENOMEM, -EFAULT.
struct bio *bio_map_user(struct request_queue *q, struct block_device *bdev, unsigned long uaddr,
			 unsigned int len, int write_to_vm);
struct bio *bio_map_user_segments(struct request_queue *q, struct block_device *bdev,
				  const struct bio_user_seg *segs, int count, int write_to_vm);
void bio_unmap_user(struct bio *bio);
struct bio *bio_copy_user(struct request_queue *q, unsigned long uaddr, unsigned int len, int write_to_vm);
struct bio *bio_copy_user_segments(struct request_queue *q, const struct bio_user_seg *segs, int count,
				   int write_to_vm);
[[nodiscard]] int bio_uncopy_user(struct bio *bio);
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp);
struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp, int reading);

void zero_fill_bio(struct bio *bio);
void bio_check_dirty_pages(struct bio *bio);
void bio_dirty_pages(struct bio *bio);

struct bio_set *bioset_create(int bio_pool_size, int vec_pool_size);
void bioset_free(struct bio_set *bs);
EXTERN_C_END
