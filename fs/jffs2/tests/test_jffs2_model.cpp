// JFFS2's in-core model without a flash: fragment trees as writes and
// truncations shape them, the space accounting of blocks as nodes are
// added and obsoleted, reservations across a block's end, and the reserve
// levels computed at mount.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <vector>
#include "../jffs2_fs.h"
#include "host_shims.h"

// What nodemgmt.cpp calls beyond this folder's model: nothing is buffered
// and erases are only counted.
static int erase_requests;
extern "C" void jffs2_erase_pending_trigger(struct jffs2_fs_info *) { erase_requests++; }
extern "C" bool jffs2_wbuf_dirty(struct jffs2_fs_info *) { return false; }
extern "C" int jffs2_flush_wbuf_pad(struct jffs2_fs_info *) { return 0; }
extern "C" void jffs2_erase_pending_blocks(struct jffs2_fs_info *, int) {}
static int (*gc_pass)(struct jffs2_fs_info *);
static int gc_passes;
extern "C" int jffs2_garbage_collect_pass(struct jffs2_fs_info *c)
{
	gc_passes++;
	return gc_pass ? gc_pass(c) : -ENOSPC;
}
extern "C" void jffs2_garbage_collect_trigger(struct jffs2_fs_info *) {}
extern "C" int jffs2_flash_write(struct jffs2_fs_info *, u32, size_t, size_t *, const u8 *) { return -EIO; }
extern "C" void __mutex_init(struct mutex *m, const char *, void *) { atomic_set(&m->count, 1); }
volatile unsigned long jiffies = 1;

namespace {

constexpr u32 S = 0x10000;

struct model {
	struct mtd_device mtd = {};
	struct super_block sb = {};
	struct jffs2_fs_info c = {};
	std::vector<struct jffs2_block> blocks;
	struct jffs2_inode_info f = {};
	struct jffs2_inode_cache ic = {};

	explicit model(u32 nr = 16, u32 mtd_flags = 0)
	{
		mtd.flags = mtd_flags;
		sb.s_flags = MS_RDONLY; // nothing is rewritten on a flash that is not there
		c.mtd = &mtd;
		c.os_priv = &sb;
		c.sector_size = S;
		c.flash_size = nr * S;
		c.nr_blocks = nr;
		c.free_size = c.flash_size;
		c.cleanmarker_size = 12;
		mutex_init(&c.alloc_sem);
		mutex_init(&c.erase_free_sem);
		spin_lock_init(&c.erase_completion_lock);
		spin_lock_init(&c.inocache_lock);
		struct list_head *lists[] = {&c.clean_list, &c.very_dirty_list, &c.dirty_list, &c.erasable_list,
					     &c.erasable_pending_wbuf_list, &c.erasing_list, &c.erase_checking_list,
					     &c.erase_pending_list, &c.erase_complete_list, &c.free_list, &c.bad_list,
					     &c.bad_used_list};
		for (struct list_head *l : lists)
			INIT_LIST_HEAD(l);
		blocks.resize(nr);
		for (u32 i = 0; i < nr; i++) {
			blocks[i] = {};
			INIT_LIST_HEAD(&blocks[i].list);
			blocks[i].offset = i * S;
			blocks[i].free_size = S;
		}
		c.blocks = blocks.data();
		ic.nodes = reinterpret_cast<struct jffs2_node_ref *>(&ic);
		ic.ino = 2;
		ic.pino_nlink = 1;
		f.inocache = &ic;
		f.fragtree = RB_ROOT;
		host_log.clear();
	}
	~model()
	{
		jffs2_kill_fragtree(&f.fragtree, nullptr);
		jffs2_free_raw_node_refs(&c);
		// A link into a block nobody preallocated for is a caller's fault.
		EXPECT_EQ(host_log.find("WARNING"), std::string::npos) << host_log;
	}

	// A data node of the inode at the write position of block b.
	struct jffs2_full_dnode *node(u32 b, u32 ofs, u32 size, u32 len = 0)
	{
		struct jffs2_block *jeb = &blocks[b];
		EXPECT_EQ(jffs2_prealloc_raw_node_refs(&c, jeb, 2), 0); // as a reservation does
		u32 at = jeb->offset + S - jeb->free_size;
		struct jffs2_full_dnode *fn = jffs2_alloc_full_dnode();
		fn->raw = jffs2_link_node_ref(&c, jeb, at | REF_PRISTINE, len ? len : PAD(68 + size), &ic);
		fn->ofs = ofs;
		fn->size = size;
		return fn;
	}

	// A node of len bytes at the write position of block b, with no data.
	struct jffs2_node_ref *ref(u32 b, u32 len)
	{
		struct jffs2_block *jeb = &blocks[b];
		EXPECT_EQ(jffs2_prealloc_raw_node_refs(&c, jeb, 2), 0); // as a reservation does
		return jffs2_link_node_ref(&c, jeb, (jeb->offset + S - jeb->free_size) | REF_PRISTINE, len, &ic);
	}

	std::vector<std::vector<u32>> frags()
	{
		std::vector<std::vector<u32>> out;
		for (struct jffs2_node_frag *fr = frag_first(&f.fragtree); fr; fr = frag_next(fr))
			out.push_back({fr->ofs, fr->size, fr->node ? fr->node->frags : 0u});
		return out;
	}
};

using frag_list = std::vector<std::vector<u32>>;

TEST(Jffs2Fragtree, SmallWriteInAnEmptyFileLeavesAHoleBeforeIt)
{
	model m;
	struct jffs2_full_dnode *fn = m.node(0, 100, 10);
	ASSERT_EQ(jffs2_add_full_dnode_to_inode(&m.c, &m.f, fn), 0);
	EXPECT_EQ(m.frags(), (frag_list{{0, 100, 0}, {100, 10, 1}}));
	EXPECT_EQ(frag_first(&m.f.fragtree)->node, nullptr);
	EXPECT_EQ(ref_flags(fn->raw), (u32)REF_IN_USE);
}

TEST(Jffs2Fragtree, OverwritesCutSplitAndDropOlderNodes)
{
	struct row {
		const char *what;
		u32 ofs, size;
		frag_list want;
		bool old_obsolete;
	};
	const row rows[] = {
		{"middle splits the old node in two", 1000, 100, {{0, 1000, 2}, {1000, 100, 1}, {1100, 2996, 2}}, false},
		{"head cuts it", 0, 100, {{0, 100, 1}, {100, 3996, 1}}, false},
		{"tail cuts it", 4000, 96, {{0, 4000, 1}, {4000, 96, 1}}, false},
		{"past its end extends the file", 4000, 200, {{0, 4000, 1}, {4000, 200, 1}}, false},
		{"the whole range drops it", 0, 4096, {{0, 4096, 1}}, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		model m;
		struct jffs2_full_dnode *old = m.node(0, 0, 4096);
		ASSERT_EQ(jffs2_add_full_dnode_to_inode(&m.c, &m.f, old), 0);
		struct jffs2_node_ref *old_ref = old->raw;
		ASSERT_EQ(jffs2_add_full_dnode_to_inode(&m.c, &m.f, m.node(0, r.ofs, r.size)), 0);
		EXPECT_EQ(m.frags(), r.want);
		EXPECT_EQ(ref_obsolete(old_ref), r.old_obsolete);
		jffs2_dbg_acct_sanity_check(&m.c, &m.blocks[0]);
	}
}

TEST(Jffs2Fragtree, TruncationDropsAndShortens)
{
	model m;
	for (u32 i = 0; i < 3; i++)
		ASSERT_EQ(jffs2_add_full_dnode_to_inode(&m.c, &m.f, m.node(0, i * 4096, 4096)), 0);
	EXPECT_EQ(jffs2_truncate_fragtree(&m.c, &m.f.fragtree, 5000), 5000u);
	EXPECT_EQ(m.frags(), (frag_list{{0, 4096, 1}, {4096, 904, 1}}));
	// Asked past the end, it says where the data stops.
	EXPECT_EQ(jffs2_truncate_fragtree(&m.c, &m.f.fragtree, 9000), 5000u);
	EXPECT_EQ(jffs2_truncate_fragtree(&m.c, &m.f.fragtree, 0), 0u);
	EXPECT_TRUE(m.frags().empty());
	// The three nodes are all obsolete now: dirt, no used space left.
	EXPECT_EQ(m.blocks[0].used_size, 0u);
	jffs2_dbg_acct_sanity_check(&m.c, &m.blocks[0]);
}

// A block's references fill arrays of 14 in flash order, each linked on
// by its last entry; lengths and the walk cross the link, and freeing the
// block's references frees its arrays, one preallocated but unused too.
TEST(Jffs2Refs, ReferencesFillArraysAndLinkOn)
{
	long live = host_kmalloc_live;
	{
		model m;
		std::vector<struct jffs2_node_ref *> refs;
		for (int i = 0; i < 20; i++)
			refs.push_back(m.ref(2, 40 + 4 * i));
		for (int i = 1; i < JFFS2_REFS_PER_BLOCK; i++)
			EXPECT_EQ(refs[i], refs[0] + i) << i;
		struct jffs2_node_ref *link = refs[JFFS2_REFS_PER_BLOCK - 1] + 1;
		EXPECT_EQ(link->flash_offset, REF_LINK_NODE);
		EXPECT_EQ(link->next_in_ino, refs[JFFS2_REFS_PER_BLOCK]);
		EXPECT_EQ(m.blocks[2].first_node, refs[0]);
		EXPECT_EQ(m.blocks[2].last_node, refs.back());
		std::vector<struct jffs2_node_ref *> walked;
		for (struct jffs2_node_ref *r = m.blocks[2].first_node; r; r = ref_next(r))
			walked.push_back(r);
		EXPECT_EQ(walked, refs);
		for (int i = 0; i < 20; i++)
			EXPECT_EQ(jffs2_ref_totlen(&m.c, &m.blocks[2], refs[i]), 40u + 4 * i) << i;
		EXPECT_EQ(m.blocks[2].refs_reserved, 1u);
		// Reserved before any node: the arrays hang from the block alone.
		ASSERT_EQ(jffs2_prealloc_raw_node_refs(&m.c, &m.blocks[5], 30), 0);
		EXPECT_EQ(m.blocks[5].first_node, nullptr);
		EXPECT_EQ(m.blocks[5].refs_reserved, 30u);
		// A flush's smaller reservation leaves the writer's standing.
		ASSERT_EQ(jffs2_prealloc_raw_node_refs(&m.c, &m.blocks[5], 1), 0);
		EXPECT_EQ(m.blocks[5].refs_reserved, 30u);
		jffs2_dbg_acct_sanity_check(&m.c, &m.blocks[2]);
	}
	EXPECT_EQ(host_kmalloc_live, live);
}

// Linking with nothing reserved is the caller's fault: said, and the
// reference still made rather than the node lost.
TEST(Jffs2Refs, LinkWithoutReservationWarns)
{
	model m;
	struct jffs2_node_ref *r = jffs2_link_node_ref(&m.c, &m.blocks[1], S | REF_PRISTINE, 40, &m.ic);
	ASSERT_NE(r, nullptr);
	EXPECT_NE(host_log.find("WARNING"), std::string::npos);
	host_log.clear();
	EXPECT_EQ(m.blocks[1].used_size, 40u);
	EXPECT_EQ(m.ic.nodes, r);
}

TEST(Jffs2Space, ObsoletingCountsWasteOrDirtByWhatTheBlockHolds)
{
	model m;
	// Block 1 holds two nodes, 100 bytes already wasted and no dirt.
	struct jffs2_node_ref *a = m.ref(1, 60);
	struct jffs2_node_ref *b = m.ref(1, 300);
	// Waste is a stale reference whose length counts as wasted, not dirty.
	ASSERT_EQ(jffs2_prealloc_raw_node_refs(&m.c, &m.blocks[1], 1), 0);
	ASSERT_NE(jffs2_link_node_ref(&m.c, &m.blocks[1], (S + 360) | REF_STALE, 100, nullptr), nullptr);
	m.blocks[1].dirty_size -= 100;
	m.blocks[1].wasted_size += 100;
	m.c.dirty_size -= 100;
	m.c.wasted_size += 100;
	list_add_tail(&m.blocks[1].list, &m.c.clean_list);
	jffs2_mark_node_obsolete(&m.c, a);
	EXPECT_EQ(m.blocks[1].wasted_size, 160u);
	EXPECT_EQ(m.blocks[1].dirty_size, 0u);
	// Past the threshold it is dirt, and the waste with it.
	int before = erase_requests;
	jffs2_mark_node_obsolete(&m.c, b);
	EXPECT_EQ(m.blocks[1].dirty_size, 460u);
	EXPECT_EQ(m.blocks[1].wasted_size, 0u);
	// Nothing valid left: queued for erasing at once.
	EXPECT_EQ(m.blocks[1].list.next, &m.c.erase_pending_list);
	EXPECT_EQ(m.c.nr_erasing_blocks, 1u);
	EXPECT_EQ(erase_requests, before + 1);
	jffs2_dbg_acct_sanity_check(&m.c, &m.blocks[1]);
}

TEST(Jffs2Space, OneEmptiedBlockIn128WaitsOnTheErasableList)
{
	model m;
	struct jffs2_node_ref *r = m.ref(3, 1000);
	list_add_tail(&m.blocks[3].list, &m.c.dirty_list);
	jiffies = 128;
	jffs2_mark_node_obsolete(&m.c, r);
	jiffies = 1;
	EXPECT_EQ(m.blocks[3].list.next, &m.c.erasable_list);
	EXPECT_EQ(m.c.nr_erasing_blocks, 0u);
}

TEST(Jffs2Space, ClaimPastTheBlockEndWastesItsTailAndOpensTheNext)
{
	model m;
	m.c.resv_blocks_write = 2;
	m.c.resv_blocks_deletion = 2;
	m.c.nextblock = &m.blocks[0];
	for (u32 i = 1; i < m.c.nr_blocks; i++) {
		// Each free block carries its clean marker.
		ASSERT_EQ(jffs2_prealloc_raw_node_refs(&m.c, &m.blocks[i], 1), 0);
		ASSERT_NE(jffs2_link_node_ref(&m.c, &m.blocks[i], m.blocks[i].offset | REF_IN_USE, 12, nullptr), nullptr);
		list_add_tail(&m.blocks[i].list, &m.c.free_list);
		m.c.nr_free_blocks++;
	}
	m.ref(0, S - 80);
	u32 len = 0;
	ASSERT_EQ(jffs2_claim_space(&m.c, 100, &len, ALLOC_NORMAL), 0);
	jffs2_complete_reservation(&m.c);
	EXPECT_EQ(m.blocks[0].wasted_size, 80u);
	EXPECT_EQ(m.blocks[0].free_size, 0u);
	EXPECT_EQ(m.c.nextblock, &m.blocks[1]);
	EXPECT_EQ(len, S - 12);
	// The new block's clean marker went obsolete as a node joins it.
	EXPECT_TRUE(ref_obsolete(m.blocks[1].first_node));
	jffs2_dbg_acct_sanity_check(&m.c, &m.blocks[0]);
	jffs2_dbg_acct_sanity_check(&m.c, &m.blocks[1]);
}

TEST(Jffs2Space, WritesStopAtTheReserveWhileDeletionsGoOn)
{
	model m(16);
	m.c.resv_blocks_write = 4;
	m.c.resv_blocks_deletion = 2;
	m.c.nospc_dirty_size = S + m.c.flash_size / 100;
	m.c.nextblock = &m.blocks[0];
	for (u32 i = 1; i < 4; i++) {
		list_add_tail(&m.blocks[i].list, &m.c.free_list);
		m.c.nr_free_blocks++;
	}
	for (u32 i = 4; i < 16; i++) {
		m.ref(i, S);
		list_add_tail(&m.blocks[i].list, &m.c.clean_list);
	}
	u32 len = 0;
	EXPECT_EQ(jffs2_claim_space(&m.c, 68, &len, ALLOC_NORMAL), -ENOSPC);
	ASSERT_EQ(jffs2_claim_space(&m.c, 68, &len, ALLOC_DELETION), 0);
	jffs2_complete_reservation(&m.c);
}

// Free + erasing one block, below the deletion reserve, with the dirt of
// two part-dirty blocks: a deletion collects when that dirt passes a block.
TEST(Jffs2Space, ADeletionShortOfItsReserveCollectsMoreThanABlockOfDirt)
{
	struct row {
		u32 dirt_per_block;
		int prio, result, passes;
	};
	const row rows[] = {
		{0x8800, ALLOC_DELETION, 0, 1},
		{0x8800, ALLOC_NORMAL, -ENOSPC, 0},
		{0x7000, ALLOC_DELETION, -ENOSPC, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.dirt_per_block);
		SCOPED_TRACE(r.prio);
		model m(16);
		jffs2_calc_trigger_levels(&m.c);
		m.c.nextblock = &m.blocks[0];
		m.ref(0, 0x1000);
		for (u32 i = 1; i < 15; i++) {
			struct jffs2_node_ref *dead = i < 3 ? m.ref(i, r.dirt_per_block) : nullptr;
			m.ref(i, S - (dead ? r.dirt_per_block : 0));
			list_add_tail(&m.blocks[i].list, &m.c.clean_list);
			if (dead)
				jffs2_mark_node_obsolete(&m.c, dead);
		}
		// The last block waits for its erase.
		m.blocks[15].free_size = 0;
		m.c.free_size -= S;
		m.c.erasing_size = S;
		m.c.nr_erasing_blocks = 1;
		list_add_tail(&m.blocks[15].list, &m.c.erase_pending_list);
		// A pass that wins the first dirty block back.
		gc_pass = [](struct jffs2_fs_info *c) {
			struct jffs2_block *jeb = &c->blocks[1];
			list_move_tail(&jeb->list, &c->erase_pending_list);
			c->dirty_size -= jeb->dirty_size;
			c->used_size -= jeb->used_size;
			c->erasing_size += S;
			c->nr_erasing_blocks++;
			return 0;
		};
		gc_passes = 0;
		u32 len = 0;
		int got = jffs2_claim_space(&m.c, 68, &len, r.prio);
		EXPECT_EQ(got, r.result);
		EXPECT_EQ(gc_passes, r.passes);
		if (!got)
			jffs2_complete_reservation(&m.c);
		gc_pass = nullptr;
	}
}

TEST(Jffs2Space, ReserveLevelsFromTheFlashSize)
{
	struct row {
		u32 blocks, flags;
		u8 write, trigger, vdirty;
		u32 nospc;
	};
	const row rows[] = {
		{16, 0, 3, 4, 4, 76021},
		{16, MTD_FLAG_BIT_WRITEABLE, 3, 4, 40, 76021},
		{64, 0, 4, 5, 5, 107479},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.blocks);
		model m(r.blocks, r.flags);
		jffs2_calc_trigger_levels(&m.c);
		EXPECT_EQ(m.c.resv_blocks_write, r.write);
		EXPECT_EQ(m.c.resv_blocks_gctrigger, r.trigger);
		EXPECT_EQ(m.c.vdirty_blocks_gctrigger, r.vdirty);
		EXPECT_EQ(m.c.nospc_dirty_size, r.nospc);
		EXPECT_EQ(m.c.resv_blocks_deletion, 2);
	}
}

TEST(Jffs2Dirents, TheNewerVersionOfANameWins)
{
	model m;
	auto entry = [&](u32 version, u32 ino) {
		struct jffs2_dirent_entry *fd = jffs2_alloc_dirent("name", 4);
		fd->version = version;
		fd->ino = ino;
		fd->raw = m.ref(2, 44);
		return fd;
	};
	struct jffs2_dirent_entry *list = nullptr;
	struct jffs2_dirent_entry *v5 = entry(5, 10), *v3 = entry(3, 11), *v7 = entry(7, 12);
	struct jffs2_node_ref *r5 = v5->raw, *r3 = v3->raw, *r7 = v7->raw;
	jffs2_add_fd_to_list(&m.c, v5, &list);
	jffs2_add_fd_to_list(&m.c, v3, &list); // older: dropped
	jffs2_add_fd_to_list(&m.c, v7, &list); // newer: replaces
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->next, nullptr);
	EXPECT_EQ(list->ino, 12u);
	EXPECT_TRUE(ref_obsolete(r5));
	EXPECT_TRUE(ref_obsolete(r3));
	EXPECT_FALSE(ref_obsolete(r7));
	kfree(list);
}

// The collector's block list by tick: mostly the dirtiest, now and then an
// erasable or a clean block; a block with nodes on bad flash first while
// free blocks are above the reserve kept for it.
TEST(Jffs2Collect, TheTickChoosesTheList)
{
	enum { BAD = 1, ERASABLE = 2, VDIRTY = 4, DIRTY = 8, CLEAN = 16, ALL = 31 & ~BAD };
	struct row {
		unsigned long tick;
		unsigned held;
		u32 nr_free;
		int want; // one of the flags, 0 for none
	} rows[] = {
		{30, ALL, 1, ERASABLE},
		{30, VDIRTY | DIRTY | CLEAN, 1, VDIRTY},
		{115, ALL, 1, DIRTY},
		{115, ERASABLE | VDIRTY | CLEAN, 1, CLEAN},
		{127, ALL, 1, CLEAN},
		{127, ERASABLE | VDIRTY | DIRTY, 1, DIRTY},
		{127, ERASABLE, 1, ERASABLE},
		{128 + 30, ALL, 1, ERASABLE},
		{30, ALL | BAD, 1, BAD},
		{30, ALL | BAD, 0, ERASABLE},
		{30, 0, 1, 0},
	};
	for (const row &r : rows) {
		model m;
		struct list_head *lists[] = {&m.c.bad_used_list, &m.c.erasable_list, &m.c.very_dirty_list,
					     &m.c.dirty_list, &m.c.clean_list};
		for (unsigned i = 0; i < 5; i++)
			if (r.held & (1u << i))
				list_add_tail(&m.blocks[i].list, lists[i]);
		m.c.nr_free_blocks = r.nr_free;
		struct list_head *want = nullptr;
		for (unsigned i = 0; i < 5; i++)
			if (r.want == (int)(1u << i))
				want = lists[i];
		EXPECT_EQ(jffs2_gc_block_list(&m.c, r.tick), want) << "tick " << r.tick << " held " << r.held;
	}
}

} // namespace
