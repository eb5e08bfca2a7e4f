// The order of a processor's cache of recent buffer lookups.
#include <gtest/gtest.h>
#include "../bh_lru.h"

namespace {

struct buffer_head bhs[10];
struct block_device *const dev = reinterpret_cast<struct block_device *>(0x1000);

void reset()
{
	for (int i = 0; i < 10; i++) {
		bhs[i] = {};
		bhs[i].bdev = dev;
		bhs[i].blocknr = 100 + i;
		bhs[i].size = 1024;
	}
}

} // namespace

TEST(bh_lru, a_hit_moves_to_the_front_and_shifts_the_ones_before_it)
{
	reset();
	struct bh_lru lru = {};
	for (int i = 7; i >= 0; i--)
		EXPECT_EQ(bh_lru_insert(&lru, &bhs[i]), nullptr);
	// front to back: bhs[0] .. bhs[7]
	EXPECT_EQ(bh_lru_lookup(&lru, dev, 103, 1024), &bhs[3]);
	struct buffer_head *want[] = {&bhs[3], &bhs[0], &bhs[1], &bhs[2], &bhs[4], &bhs[5], &bhs[6], &bhs[7]};
	for (int i = 0; i < BH_LRU_SIZE; i++)
		EXPECT_EQ(lru.bhs[i], want[i]) << "position " << i;
	EXPECT_EQ(atomic_read(&bhs[3].count), 2) << "the entry's reference and the caller's";
	// another size or device is another buffer
	EXPECT_EQ(bh_lru_lookup(&lru, dev, 103, 2048), nullptr);
	EXPECT_EQ(bh_lru_lookup(&lru, nullptr, 103, 1024), nullptr);
}

TEST(bh_lru, a_ninth_buffer_pushes_out_the_last_and_a_duplicate_gives_back_its_reference)
{
	reset();
	struct bh_lru lru = {};
	for (int i = 7; i >= 0; i--)
		(void)bh_lru_insert(&lru, &bhs[i]);
	EXPECT_EQ(bh_lru_insert(&lru, &bhs[8]), &bhs[7]);
	EXPECT_EQ(lru.bhs[0], &bhs[8]);
	EXPECT_EQ(lru.bhs[7], &bhs[6]);
	EXPECT_EQ(atomic_read(&bhs[7].count), 1) << "the caller releases the evicted reference";

	// reinstalling one already cached moves it without a second entry
	EXPECT_EQ(bh_lru_insert(&lru, &bhs[4]), nullptr);
	EXPECT_EQ(lru.bhs[0], &bhs[4]);
	EXPECT_EQ(atomic_read(&bhs[4].count), 1);
	int seen = 0;
	for (auto *b : lru.bhs)
		seen += b == &bhs[4];
	EXPECT_EQ(seen, 1);
}
