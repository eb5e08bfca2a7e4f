// The log's allocator: room for a node is reserved in the block being
// filled, the written node is accounted, and superseded nodes are marked
// obsolete, moving their blocks between the lists as dirt grows.
#include "jffs2_fs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/panic.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>

namespace {

bool very_dirty(const struct jffs2_fs_info *c, const struct jffs2_block *jeb)
{
	return jeb->dirty_size >= c->sector_size / 2;
}

// Leaves nextblock for good: its free tail becomes wasted and the block
// goes where its dirt says. Under erase_completion_lock.
int close_nextblock(struct jffs2_fs_info *c)
{
	struct jffs2_block *jeb = c->nextblock;
	if (jeb->free_size) {
		u32 ofs = jeb->offset + c->sector_size - jeb->free_size;
		u32 len = jeb->free_size;
		if (!jffs2_link_node_ref(c, jeb, ofs | REF_STALE, len, nullptr))
			return -ENOMEM;
		jeb->dirty_size -= len;
		c->dirty_size -= len;
		jeb->wasted_size += len;
		c->wasted_size += len;
	}
	if (jeb->wasted_size + jeb->dirty_size > JFFS2_DIRTY_THRESHOLD) {
		jeb->dirty_size += jeb->wasted_size;
		c->dirty_size += jeb->wasted_size;
		c->wasted_size -= jeb->wasted_size;
		jeb->wasted_size = 0;
		list_add_tail(&jeb->list, very_dirty(c, jeb) ? &c->very_dirty_list : &c->dirty_list);
	} else {
		list_add_tail(&jeb->list, &c->clean_list);
	}
	c->nextblock = nullptr;
	return 0;
}

const char *yn(const struct list_head *l) { return list_empty(l) ? "yes" : "no"; }

// Makes a free block nextblock, or says why none can be had yet.
int open_nextblock(struct jffs2_fs_info *c)
{
	if (list_empty(&c->free_list)) {
		if (!c->nr_erasing_blocks && !list_empty(&c->erasable_list)) {
			struct jffs2_block *ejeb = list_entry(c->erasable_list.next, struct jffs2_block, list);
			list_move_tail(&ejeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			jffs2_erase_pending_trigger(c);
		}
		if (!c->nr_erasing_blocks && !list_empty(&c->erasable_pending_wbuf_list)) {
			spin_unlock(&c->erase_completion_lock);
			(void)jffs2_flush_wbuf_pad(c);
			spin_lock(&c->erase_completion_lock);
			return -EAGAIN;
		}
		if (!c->nr_erasing_blocks) {
			printk(KERN_CRIT "Argh. No free space left for GC. nr_erasing_blocks is %d. nr_free_blocks is %d. "
					 "(erasableempty: %s, erasingempty: %s, erasependingempty: %s)\n",
			       c->nr_erasing_blocks, c->nr_free_blocks, yn(&c->erasable_list), yn(&c->erasing_list),
			       yn(&c->erase_pending_list));
			return -ENOSPC;
		}
		spin_unlock(&c->erase_completion_lock);
		jffs2_erase_pending_blocks(c, 1);
		spin_lock(&c->erase_completion_lock);
		return -EAGAIN;
	}
	struct jffs2_block *jeb = list_entry(c->free_list.next, struct jffs2_block, list);
	list_del(&jeb->list);
	c->nr_free_blocks--;
	c->nextblock = jeb;
	if (jeb->free_size != c->sector_size - c->cleanmarker_size)
		printk(KERN_WARNING "Eep. Block 0x%08x taken from free_list had free_size of 0x%08x!!\n", jeb->offset,
		       jeb->free_size);
	return 0;
}

// Called and returning with erase_completion_lock held.
int do_reserve_space(struct jffs2_fs_info *c, u32 minsize, u32 *len)
{
	struct jffs2_block *jeb = c->nextblock;
	if (jeb && minsize > jeb->free_size) {
		if (jffs2_wbuf_dirty(c)) {
			spin_unlock(&c->erase_completion_lock);
			(void)jffs2_flush_wbuf_pad(c);
			spin_lock(&c->erase_completion_lock);
			return -EAGAIN;
		}
		if (int err = close_nextblock(c); err)
			return err;
	}
	if (!c->nextblock) {
		if (int err = open_nextblock(c); err)
			return err;
	}
	jeb = c->nextblock;
	*len = jeb->free_size;
	// Another node joins the block: its clean marker is no longer needed
	// to tell an erased block from a used one.
	if (c->cleanmarker_size && jeb->used_size == c->cleanmarker_size && jeb->first_node &&
	    !ref_next(jeb->first_node)) {
		struct jffs2_node_ref *marker = jeb->first_node;
		spin_unlock(&c->erase_completion_lock);
		jffs2_mark_node_obsolete(c, marker);
		spin_lock(&c->erase_completion_lock);
	}
	return 0;
}

// Whether a writer must wait for collection: -ENOSPC when it cannot help,
// 1 when a pass should run, 0 when the writer may go on. Under the lock.
int space_verdict(struct jffs2_fs_info *c, int prio)
{
	if (c->nr_free_blocks + c->nr_erasing_blocks >= c->resv_blocks_write)
		return 0;
	// Blocks queued for erasing still count their dirt here: never below 0.
	s64 dirty = (s64)c->dirty_size + c->erasing_size - (s64)c->nr_erasing_blocks * c->sector_size + c->unchecked_size;
	u32 avail = c->free_size + c->dirty_size + c->erasing_size + c->unchecked_size;
	if (dirty < (s64)c->nospc_dirty_size || avail / c->sector_size <= c->resv_blocks_write) {
		if (prio == ALLOC_DELETION && c->nr_free_blocks + c->nr_erasing_blocks >= c->resv_blocks_deletion)
			return 0;
		// More than a block of dirt wins one back: else a store left short
		// of its deletion reserve (a cut while the collector held a block)
		// could never be emptied again.
		if (prio == ALLOC_DELETION && dirty >= (s64)c->sector_size)
			return 1;
		return -ENOSPC;
	}
	return 1;
}

} // namespace

extern "C" int jffs2_claim_space(struct jffs2_fs_info *c, u32 minsize, u32 *len, int prio)
{
	minsize = PAD(minsize);
	// Collecting two blocks of the smallest nodes wins a block back if
	// anything can: past that the space is live data moved in circles.
	u32 passes = 2 * (c->sector_size / JFFS2_INODE_SIZE + 1);
	mutex_lock(&c->alloc_sem);
	spin_lock(&c->erase_completion_lock);
	for (;;) {
		int v = space_verdict(c, prio);
		if (v <= 0) {
			if (v < 0) {
				spin_unlock(&c->erase_completion_lock);
				mutex_unlock(&c->alloc_sem);
				return v;
			}
			break;
		}
		// Passes that check inodes found at mount end with the last one.
		if (!c->unchecked_size && !passes--) {
			// What collection could not win, a deletion may still take
			// from its own reserve.
			if (prio == ALLOC_DELETION && c->nr_free_blocks + c->nr_erasing_blocks >= c->resv_blocks_deletion)
				break;
			spin_unlock(&c->erase_completion_lock);
			mutex_unlock(&c->alloc_sem);
			return -ENOSPC;
		}
		spin_unlock(&c->erase_completion_lock);
		mutex_unlock(&c->alloc_sem);
		int ret = jffs2_garbage_collect_pass(c);
		if (ret == -EAGAIN)
			jffs2_erase_pending_blocks(c, 1);
		else if (ret)
			return ret;
		cond_resched();
		if (signal_pending(current))
			return -EINTR;
		mutex_lock(&c->alloc_sem);
		spin_lock(&c->erase_completion_lock);
	}
	int ret;
	while ((ret = do_reserve_space(c, minsize, len)) == -EAGAIN)
		;
	spin_unlock(&c->erase_completion_lock);
	if (!ret)
		ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 2);
	if (ret)
		mutex_unlock(&c->alloc_sem);
	return ret;
}

extern "C" u32 jffs2_gc_live_size(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	u32 live = jeb->used_size + jeb->unchecked_size;
	u32 marker = PAD(c->cleanmarker_size);
	struct jffs2_node_ref *r = jeb->first_node;
	while (r && ref_obsolete(r))
		r = ref_next(r);
	if (marker && r && ref_offset(r) == jeb->offset && !r->next_in_ino && live >= marker &&
	    jffs2_ref_totlen(c, jeb, r) == marker)
		live -= marker;
	return live;
}

namespace {

// The collector opens the last free block only for a block it can finish
// there: else it fills it and stops part way with nowhere left to copy.
// Under erase_completion_lock.
bool last_block_will_not_do(struct jffs2_fs_info *c, u32 minsize)
{
	struct jffs2_block *jeb = c->nextblock;
	if (!c->gcblock || (jeb && minsize <= jeb->free_size) || c->nr_free_blocks + c->nr_erasing_blocks != 1)
		return false;
	return jffs2_gc_live_size(c, c->gcblock) > c->sector_size - c->cleanmarker_size;
}

int reserve_without_waiting(struct jffs2_fs_info *c, u32 minsize, u32 *len, bool collecting)
{
	minsize = PAD(minsize);
	int ret;
	spin_lock(&c->erase_completion_lock);
	do
		ret = collecting && last_block_will_not_do(c, minsize) ? -ENOSPC : do_reserve_space(c, minsize, len);
	while (ret == -EAGAIN);
	spin_unlock(&c->erase_completion_lock);
	return ret ? ret : jffs2_prealloc_raw_node_refs(c, c->nextblock, 2);
}

} // namespace

extern "C" int jffs2_reserve_space_gc(struct jffs2_fs_info *c, u32 minsize, u32 *len)
{
	return reserve_without_waiting(c, minsize, len, true);
}

extern "C" int jffs2_reserve_space_recovery(struct jffs2_fs_info *c, u32 minsize, u32 *len)
{
	return reserve_without_waiting(c, minsize, len, false);
}

extern "C" void jffs2_complete_reservation(struct jffs2_fs_info *c)
{
	jffs2_garbage_collect_trigger(c);
	mutex_unlock(&c->alloc_sem);
}

extern "C" struct jffs2_node_ref *jffs2_add_physical_node_ref(struct jffs2_fs_info *c, u32 ofs, u32 len,
							      struct jffs2_inode_cache *ic)
{
	struct jffs2_block *jeb = c->nextblock;
	if ((!jeb || (ofs & ~3u) != jffs2_write_address(c)) && !(!jeb && (ofs & 3) == REF_STALE)) {
		printk(KERN_WARNING "argh. node added in wrong place at 0x%08x(%d)\n", ofs & ~3u, ofs & 3);
		if (jeb)
			printk(KERN_WARNING "nextblock 0x%08x, expected at %08x\n", jeb->offset, jffs2_write_address(c));
		else
			printk(KERN_WARNING "No nextblock, expected at %08x\n", 0u);
		return (struct jffs2_node_ref *)ERR_PTR(-EINVAL);
	}
	spin_lock(&c->erase_completion_lock);
	jeb = &c->blocks[ofs / c->sector_size];
	struct jffs2_node_ref *ref = jffs2_link_node_ref(c, jeb, ofs, len, ic);
	if (ref && !jeb->free_size && !jeb->dirty_size && jeb->wasted_size <= JFFS2_DIRTY_THRESHOLD &&
	    jeb == c->nextblock) {
		if (jffs2_wbuf_dirty(c)) {
			spin_unlock(&c->erase_completion_lock);
			(void)jffs2_flush_wbuf_pad(c);
			spin_lock(&c->erase_completion_lock);
		}
		list_add_tail(&jeb->list, &c->clean_list);
		c->nextblock = nullptr;
	}
	jffs2_dbg_acct_sanity_check(c, jeb);
	spin_unlock(&c->erase_completion_lock);
	return ref ? ref : (struct jffs2_node_ref *)ERR_PTR(-ENOMEM);
}

namespace {

// Moves the obsoleted length out of used or unchecked space. Returns the
// bytes that became dirty. Under erase_completion_lock.
u32 account_obsolete(struct jffs2_fs_info *c, struct jffs2_block *jeb, struct jffs2_node_ref *ref)
{
	u32 len = jffs2_ref_totlen(c, jeb, ref);
	if (ref_flags(ref) == REF_UNCHECKED) {
		jeb->unchecked_size -= len;
		c->unchecked_size -= len;
	} else {
		jeb->used_size -= len;
		c->used_size -= len;
	}
	u32 added = 0;
	if ((!jeb->dirty_size && jeb->wasted_size + len <= JFFS2_DIRTY_THRESHOLD) || jeb == c->nextblock) {
		jeb->wasted_size += len;
		c->wasted_size += len;
	} else {
		added = len;
		jeb->dirty_size += len;
		c->dirty_size += len;
		bool bad_with_nodes = false;
		struct list_head *p;
		list_for_each(p, &c->bad_used_list) if (p == &jeb->list) bad_with_nodes = true;
		if (jeb->wasted_size && !bad_with_nodes) {
			added += jeb->wasted_size;
			jeb->dirty_size += jeb->wasted_size;
			c->dirty_size += jeb->wasted_size;
			c->wasted_size -= jeb->wasted_size;
			jeb->wasted_size = 0;
		} else if (bad_with_nodes) {
			added = 0;
		}
	}
	ref->flash_offset = ref_offset(ref) | REF_STALE;
	jffs2_dbg_acct_sanity_check(c, jeb);
	return added;
}

// Files a block whose dirt just grew by added. Under erase_completion_lock.
void refile_block(struct jffs2_fs_info *c, struct jffs2_block *jeb, u32 added)
{
	if (jeb == c->nextblock)
		return;
	if (!jeb->used_size && !jeb->unchecked_size) {
		if (jeb == c->gcblock)
			c->gcblock = nullptr;
		else
			list_del(&jeb->list);
		if (jffs2_wbuf_dirty(c)) {
			list_add_tail(&jeb->list, &c->erasable_pending_wbuf_list);
		} else if (jiffies & 127) {
			list_add_tail(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			jffs2_erase_pending_trigger(c);
		} else {
			// Now and then left aside so that it is not reused at once.
			list_add_tail(&jeb->list, &c->erasable_list);
		}
		return;
	}
	if (jeb == c->gcblock)
		return;
	if (jeb->dirty_size > JFFS2_DIRTY_THRESHOLD && jeb->dirty_size - added <= JFFS2_DIRTY_THRESHOLD)
		list_move_tail(&jeb->list, &c->dirty_list);
	if (very_dirty(c, jeb) && jeb->dirty_size - added < c->sector_size / 2)
		list_move_tail(&jeb->list, &c->very_dirty_list);
}

} // namespace

// Takes ref out of its inode's chain and drops the inode cache entry once
// nothing of an unlinked inode is left. Under erase_completion_lock.
extern "C" void jffs2_unlink_ref_from_inode(struct jffs2_fs_info *c, struct jffs2_node_ref *ref)
{
	if (!ref->next_in_ino)
		return;
	struct jffs2_node_ref **p = &ref->next_in_ino;
	while (*p)
		p = &(*p)->next_in_ino;
	auto *ic = reinterpret_cast<struct jffs2_inode_cache *>(p);
	for (p = &ic->nodes; *p != ref; p = &(*p)->next_in_ino)
		if (reinterpret_cast<void *>(*p) == ic)
			return;
	*p = ref->next_in_ino;
	ref->next_in_ino = nullptr;
	if (reinterpret_cast<void *>(ic->nodes) == ic && !ic->pino_nlink && ic->state != INO_STATE_READING &&
	    ic->state != INO_STATE_CLEARING && ic->state != INO_STATE_PRESENT) {
		spin_unlock(&c->erase_completion_lock);
		jffs2_del_ino_cache(c, ic);
		spin_lock(&c->erase_completion_lock);
	}
}

namespace {

// Clears the accurate bit of the node's header on flash, so that a later
// scan skips it without reading it.
void obliterate(struct jffs2_fs_info *c, struct jffs2_node_ref *ref, u32 len)
{
	struct jffs2_unknown_node n;
	size_t got = 0;
	int err = c->mtd->read(c->mtd, ref_offset(ref), sizeof(n), &got, reinterpret_cast<u8 *>(&n));
	if (err && err != -EUCLEAN) {
		printk(KERN_WARNING "Read error reading from obsoleted node at 0x%08x: %d\n", ref_offset(ref), err);
		return;
	}
	if (got != sizeof(n)) {
		printk(KERN_WARNING "Short read from obsoleted node at 0x%08x: %zd\n", ref_offset(ref), (ssize_t)got);
		return;
	}
	if (PAD(n.totlen) != PAD(len)) {
		printk(KERN_WARNING "Node totlen on flash (0x%08x) != totlen from node ref (0x%08x)\n", n.totlen, len);
		return;
	}
	if (!(n.nodetype & JFFS2_ACCURATE_BIT))
		return;
	n.nodetype &= (u16)~JFFS2_ACCURATE_BIT;
	err = jffs2_flash_write(c, ref_offset(ref), sizeof(n), &got, reinterpret_cast<const u8 *>(&n));
	if (err) {
		printk(KERN_WARNING "Write error in obliterating obsoleted node at 0x%08x: %d\n", ref_offset(ref), err);
		return;
	}
	if (got != sizeof(n)) {
		printk(KERN_WARNING "Short write in obliterating obsoleted node at 0x%08x: %zd\n", ref_offset(ref),
		       (ssize_t)got);
		return;
	}
	spin_lock(&c->erase_completion_lock);
	jffs2_unlink_ref_from_inode(c, ref);
	spin_unlock(&c->erase_completion_lock);
}

bool rewrite_allowed(const struct jffs2_fs_info *c, u32 flags_tested)
{
	return jffs2_can_mark_obsolete(c) && !(c->os_priv->s_flags & MS_RDONLY) && !(c->flags & flags_tested);
}

} // namespace

extern "C" void jffs2_mark_node_obsolete(struct jffs2_fs_info *c, struct jffs2_node_ref *ref)
{
	if (!ref) {
		printk(KERN_NOTICE "EEEEEK. jffs2_mark_node_obsolete called with NULL node\n");
		return;
	}
	if (ref_obsolete(ref))
		return;
	u32 blocknr = ref->flash_offset / c->sector_size;
	if (blocknr >= c->nr_blocks) {
		printk(KERN_NOTICE "raw node at 0x%08x is off the end of device!\n", ref->flash_offset);
		panic("JFFS2: node past the device");
	}
	struct jffs2_block *jeb = &c->blocks[blocknr];
	bool take = rewrite_allowed(c, JFFS2_SB_FLAG_SCANNING | JFFS2_SB_FLAG_BUILDING);
	if (take)
		mutex_lock(&c->erase_free_sem);
	spin_lock(&c->erase_completion_lock);
	u32 len = jffs2_ref_totlen(c, jeb, ref);
	u32 added = account_obsolete(c, jeb, ref);
	if (!(c->flags & JFFS2_SB_FLAG_SCANNING))
		refile_block(c, jeb, added);
	spin_unlock(&c->erase_completion_lock);
	if (rewrite_allowed(c, JFFS2_SB_FLAG_BUILDING))
		obliterate(c, ref, len);
	if (take)
		mutex_unlock(&c->erase_free_sem);
}

// Files a block found partly used at mount as dirty: its free tail can
// no longer be written.
extern "C" void jffs2_file_dirty(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	if (jeb->free_size)
		(void)jffs2_prealloc_raw_node_refs(c, jeb, 1);
	(void)jffs2_scan_dirty_space(c, jeb, jeb->free_size);
	c->dirty_size += jeb->wasted_size;
	c->wasted_size -= jeb->wasted_size;
	jeb->dirty_size += jeb->wasted_size;
	jeb->wasted_size = 0;
	list_add_tail(&jeb->list, very_dirty(c, jeb) ? &c->very_dirty_list : &c->dirty_list);
}

// Mostly the dirtiest blocks; now and then an erasable or a clean one, so
// that the static data moves and every block wears alike.
extern "C" struct list_head *jffs2_gc_block_list(struct jffs2_fs_info *c, unsigned long n)
{
	n &= 127;
	if (!list_empty(&c->bad_used_list) && c->nr_free_blocks > c->resv_blocks_gcbad)
		return &c->bad_used_list;
	if (n < 50 && !list_empty(&c->erasable_list))
		return &c->erasable_list;
	if (n < 110 && !list_empty(&c->very_dirty_list))
		return &c->very_dirty_list;
	if (n < 126 && !list_empty(&c->dirty_list))
		return &c->dirty_list;
	struct list_head *rest[] = {&c->clean_list, &c->dirty_list, &c->very_dirty_list, &c->erasable_list};
	for (struct list_head *l : rest)
		if (!list_empty(l))
			return l;
	return nullptr;
}

extern "C" void jffs2_calc_trigger_levels(struct jffs2_fs_info *c)
{
	u32 size = c->flash_size / 50 + c->nr_blocks * 100 + c->sector_size - 1;
	c->resv_blocks_deletion = 2;
	c->resv_blocks_write = (u8)(c->resv_blocks_deletion + size / c->sector_size);
	c->resv_blocks_gctrigger = (u8)(c->resv_blocks_write + 1);
	c->resv_blocks_gcmerge = 3;
	c->resv_blocks_gcbad = 0;
	c->vdirty_blocks_gctrigger = c->resv_blocks_gctrigger;
	if (jffs2_can_mark_obsolete(c))
		c->vdirty_blocks_gctrigger = (u8)(c->vdirty_blocks_gctrigger * 10);
	c->nospc_dirty_size = c->sector_size + c->flash_size / 100;
}
