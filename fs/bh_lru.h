#pragma once
// The order kept by a processor's cache of recent buffer lookups: most
// recent first, one reference per entry. Pure, so that it runs on the host.
#include <quarn/buffer_head.h>

constexpr int BH_LRU_SIZE = 8;

struct bh_lru {
	struct buffer_head *bhs[BH_LRU_SIZE];
};

// The entry for (bdev, block, size), moved to the front with a new
// reference, or null.
static inline struct buffer_head *bh_lru_lookup(struct bh_lru *lru, struct block_device *bdev, u64 block,
						unsigned size)
{
	// Unrolled, the block number first: the entries mostly share the
	// device and size, so a miss is settled by one compare.
#pragma GCC unroll 8
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		struct buffer_head *bh = lru->bhs[i];
		if (bh && bh->blocknr == block && bh->bdev == bdev && bh->size == size) {
			for (; i > 0; i--)
				lru->bhs[i] = lru->bhs[i - 1];
			lru->bhs[0] = bh;
			get_bh(bh);
			return bh;
		}
	}
	return nullptr;
}

// Puts bh at the front with a reference of its own; a duplicate entry's
// reference is dropped. Returns the entry pushed off the end, whose
// reference the caller releases once interrupts are on again.
static inline struct buffer_head *bh_lru_insert(struct bh_lru *lru, struct buffer_head *bh)
{
	if (lru->bhs[0] == bh)
		return nullptr;
	struct buffer_head *bhs[BH_LRU_SIZE] = {};
	struct buffer_head *evictee = nullptr;
	int out = 0;
	get_bh(bh);
	bhs[out++] = bh;
	for (struct buffer_head *b : lru->bhs) {
		if (b == bh)
			put_bh(b);
		else if (b && out < BH_LRU_SIZE)
			bhs[out++] = b;
		else if (b)
			evictee = b;
	}
	for (int i = 0; i < BH_LRU_SIZE; i++)
		lru->bhs[i] = bhs[i];
	return evictee;
}
