// The cluster chain walk and its cache of runs on the host, over a fake
// FAT: cached runs answer without reading, a snapshot taken before the
// cache was dropped is not stored, loops are found past the size limit,
// and values outside the volume end the walk.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/fat_fs.h>
#include <quarn/kernel.h>
#include "host_shims.h"
#include <cstdarg>
#include <functional>
#include <map>
#include <string>

namespace {

// Runs the cluster walk and sector mapping against a map that takes the place of the on-disk
// table. The driver's calls land in the fat_entry_fetch defined here, which counts them, runs an
// optional hook and answers from the map. The fixture resets these shared variables and builds a
// bare inode before each test; a test then lays out a chain and judges the result by the cluster
// returned, the number of fetches, the cached entries and the recorded panic text.
std::map<int, int> fat; // entry -> next
int fetches;
// Runs inside a fetch, before the entry is read, which lets a test change state in the middle of a
// walk.
std::function<void()> on_fetch;
std::string panics;

} // namespace

extern "C" {
int fat_entry_fetch(struct inode *inode, struct fat_entry_cursor *c, int entry)
{
	fetches++;
	if (on_fetch)
		on_fetch();
	// Numbers outside 2 to cluster_limit - 1 give an error, while an entry absent from the map
	// reads as 0, that is, free.
	if (entry < 2 || (unsigned long)entry >= FAT_SB(inode->i_sb)->cluster_limit)
		return -EIO;
	auto it = fat.find(entry);
	return it == fat.end() ? 0 : it->second;
}
int fat_entry_store(struct inode *, struct fat_entry_cursor *, int, int) { return 0; }
void fatent_brelse(struct fat_entry_cursor *) {}
// Records the message and returns, so a test can check both the error code and the text.
void fat_fs_panic(struct super_block *, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	panics += buf;
	panics += "\n";
}
int fat_sync_inode(struct inode *) { return 0; }
void __mark_inode_dirty(struct inode *, int) {}
int inode_needs_sync(struct inode *) { return 0; }
}

namespace {

struct chain_walk : ::testing::Test {
	struct super_block sb{};
	struct fat_sb_info sbi{};
	struct fat_inode_info fi{};
	// The walk is given the embedded inode; the tests read the cache state beside it in fi.
	struct inode *inode = &fi.vfs_inode;
	void SetUp() override
	{
		ASSERT_EQ(fat_cache_init(), 0);
		sb.s_fs_info = &sbi;
		sb.s_maxbytes = 0x7FFFFFFF;
		sb.s_blocksize = 512;
		sb.s_blocksize_bits = 9;
		// One-sector clusters keep the numbers simple: a shift of 9 makes a cluster 512 bytes, and
		// valid clusters are 2 to 999.
		sbi.cluster_shift = 9;
		sbi.cluster_sectors = 1;
		sbi.cluster_bytes = 512;
		sbi.cluster_limit = 1000;
		sbi.fat_width = 16;
		fi.vfs_inode.i_sb = &sb;
		fi.vfs_inode.i_ino = 5;
		fat_cache_inode_init_once(&fi);
		fi.first_cluster = 2;
		fat.clear();
		fetches = 0;
		on_fetch = nullptr;
		panics.clear();
	}
	void TearDown() override
	{
		// The inode's runs are dropped before fat_cache_destroy takes down what fat_cache_init set
		// up.
		fat_cache_drop_inode(inode);
		fat_cache_destroy();
	}
	// Links each cluster to the next and ends with FAT_EOF: {2, 3, 4} gives 2->3, 3->4, 4->end.
	// The list must not be empty. Entries from an earlier chain are kept.
	void chain(std::initializer_list<int> clusters)
	{
		int prev = -1;
		for (int c : clusters) {
			if (prev >= 0)
				fat[prev] = c;
			prev = c;
		}
		fat[prev] = FAT_EOF;
		fi.first_cluster = *clusters.begin();
	}
};

TEST_F(chain_walk, runs_are_cached)
{
	chain({2, 3, 4, 10, 11, 12, 50});
	int f, d;
	ASSERT_EQ(fat_get_cluster(inode, 5, &f, &d), 0);
	EXPECT_EQ(f, 5);
	EXPECT_EQ(d, 12);
	// Reaching index 5 reads entries 2, 3, 4, 10 and 11; the entry of the target, 12, is not
	// needed.
	EXPECT_EQ(fetches, 5);
	fetches = 0;
	ASSERT_EQ(fat_get_cluster(inode, 4, &f, &d), 0);
	EXPECT_EQ(d, 11);
	EXPECT_EQ(fetches, 0) << "inside the cached run 10..12";
	// FAT_EOF as the index asks for the end of the chain: the result is FAT_EOF, with the last
	// index and cluster filled in.
	ASSERT_EQ(fat_get_cluster(inode, FAT_EOF, &f, &d), FAT_EOF);
	EXPECT_EQ(f, 6);
	EXPECT_EQ(d, 50);
	EXPECT_EQ(fetches, 2) << "from the run's end: 12, then 50's EOF";
	EXPECT_EQ(fat_bmap_cluster(inode, 6), 50);
	EXPECT_EQ(fat_bmap_cluster(inode, 7), -EIO);
	EXPECT_NE(panics.find("fat_bmap_cluster: request beyond EOF"), std::string::npos) << panics;
}

TEST_F(chain_walk, snapshot_from_before_a_drop_is_not_stored)
{
	chain({2, 3, 4, 5, 6, 20, 21});
	int f, d;
	ASSERT_EQ(fat_get_cluster(inode, 1, &f, &d), 0);
	ASSERT_EQ(fi.cache_entries, 1);
	// A truncation drops the cache while the next walk is under way.
	bool dropped = false;
	// Drops the cache on the first fetch only, after the walk has chosen its starting point.
	on_fetch = [&] {
		if (!dropped) {
			dropped = true;
			fat_cache_drop_inode(inode);
		}
	};
	ASSERT_EQ(fat_get_cluster(inode, 6, &f, &d), 0);
	EXPECT_EQ(d, 21);
	// The walk's answer is still right, but what it learned predates the drop and must not be
	// kept.
	EXPECT_EQ(fi.cache_entries, 0);
	// The same for a walk that found nothing cached to start from.
	dropped = false;
	ASSERT_EQ(fat_get_cluster(inode, 3, &f, &d), 0);
	EXPECT_EQ(fi.cache_entries, 0);
	on_fetch = nullptr;
	ASSERT_EQ(fat_get_cluster(inode, 6, &f, &d), 0);
	EXPECT_EQ(fi.cache_entries, 1) << "a walk after the drop is stored again";
}

TEST_F(chain_walk, at_most_eight_runs)
{
	std::vector<int> spread;
	// Clusters 2, 5, 8 up to 119: each is a run of its own.
	for (int i = 0; i < 40; i++)
		spread.push_back(2 + 3 * i);
	int prev = -1;
	for (int c : spread) {
		if (prev >= 0)
			fat[prev] = c;
		prev = c;
	}
	fat[prev] = FAT_EOF;
	int f, d;
	// 13 walks end in 13 different runs, so an unlimited cache would hold more than 8.
	for (int k = 1; k < 40; k += 3)
		ASSERT_EQ(fat_get_cluster(inode, k, &f, &d), 0);
	EXPECT_EQ(fi.cache_entries, 8);
	EXPECT_EQ(d, 2 + 3 * 37);
}

TEST_F(chain_walk, a_loop_is_found_past_the_size_limit)
{
	sb.s_maxbytes = 20 << 9; // 20 clusters
	chain({2, 3, 4});
	// Replaces the end mark, so the chain goes 2, 3, 4, 2 and on without end.
	fat[4] = 2;
	int f, d;
	EXPECT_EQ(fat_get_cluster(inode, 19, &f, &d), 0) << "within the limit it is only a long chain";
	EXPECT_EQ(panics, "");
	EXPECT_EQ(fat_get_cluster(inode, FAT_EOF, &f, &d), -EIO);
	EXPECT_NE(panics.find("fat_get_cluster: detected the cluster chain loop"), std::string::npos) << panics;
	// The limit allows 20 clusters, and the walk gives up at index 21, once it has gone past it.
	EXPECT_EQ(f, 21);
}

TEST_F(chain_walk, values_outside_the_volume_end_the_walk)
{
	struct {
		int next;
		const char *why;
	} cases[] = {{0, "a free entry"}, {1, "cluster 1"}, {1000, "the cluster limit"}, {0x0FFFFFF0, "reserved"}};
	for (const auto &c : cases) {
		fat.clear();
		fat[2] = c.next;
		fi.first_cluster = 2;
		// A run cached by the previous case could answer without reading the new entry.
		fat_cache_drop_inode(inode);
		panics.clear();
		int f, d;
		EXPECT_EQ(fat_get_cluster(inode, 1, &f, &d), -EIO) << c.why;
		EXPECT_NE(panics.find("fat_get_cluster: invalid cluster chain"), std::string::npos) << c.why;
	}
	fi.first_cluster = 1;
	panics.clear();
	int f, d;
	// Index 0 needs no step along the chain, so the first cluster itself has to be checked.
	EXPECT_EQ(fat_get_cluster(inode, 0, &f, &d), -EIO);
	EXPECT_NE(panics.find("invalid cluster chain"), std::string::npos);
}

TEST_F(chain_walk, sectors_of_the_fixed_root_and_of_files)
{
	sbi.root_dir_sector = 100;
	// 64 entries at 16 to a block fill 4 sectors, 100 to 103.
	sbi.root_dir_capacity = 64;
	sbi.dirents_per_block_log2 = 4;
	fi.vfs_inode.i_ino = FAT_ROOT_INO;
	u64 phys;
	unsigned long n;
	ASSERT_EQ(fat_map_sector(inode, 3, &phys, &n), 0);
	EXPECT_EQ(phys, 103u);
	EXPECT_EQ(n, 1u);
	ASSERT_EQ(fat_map_sector(inode, 4, &phys, &n), 0);
	EXPECT_EQ(phys, 0u) << "past the root's 4 sectors";
	// An ordinary inode number again, so the mapping now goes through the cluster chain.
	fi.vfs_inode.i_ino = 5;
	sbi.cluster_shift = 11;
	sbi.cluster_sectors = 4;
	sbi.first_data_sector = 200;
	chain({7, 8, 30});
	fi.zero_filled_size = 10 * 512;
	ASSERT_EQ(fat_map_sector(inode, 1, &phys, &n), 0);
	// Sector 1 lies in the first cluster, 7. Data starts at cluster 2, hence (7 - 2) * 4 sectors
	// in, plus 1: sector 221.
	EXPECT_EQ(phys, 200u + 5 * 4 + 1);
	EXPECT_EQ(n, 3u) << "to the end of the cluster";
	ASSERT_EQ(fat_map_sector(inode, 9, &phys, &n), 0);
	// Sector 9 is the second sector of the third cluster, 30: 200 + 112 + 1 = 313. Three sectors
	// remain in that cluster, but only one before the 10-sector size.
	EXPECT_EQ(phys, 200u + 28 * 4 + 1);
	EXPECT_EQ(n, 1u) << "capped at the allocated size";
	ASSERT_EQ(fat_map_sector(inode, 10, &phys, &n), 0);
	EXPECT_EQ(phys, 0u);
}

} // namespace
