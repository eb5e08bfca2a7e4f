// The filesystem's side of the flash path: node reads and writes through
// the write buffer, the buffer's list moves and accounting, and the
// pending-erase loop moving blocks from erase_pending to free.
#include "jffs2_fs.h"
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/sched.h>

namespace {

struct jffs2_block *block_at(struct jffs2_fs_info *c, u32 ofs) { return &c->blocks[ofs / c->sector_size]; }

} // namespace

extern "C" void jffs2_wbuf_account_padding(struct jffs2_fs_info *c, u32 ofs, u32 len)
{
	struct jffs2_block *jeb = block_at(c, ofs);
	spin_guard g(c->erase_completion_lock);
	if (jeb->free_size < len) {
		printk(KERN_CRIT "jffs2_flush_wbuf(): Accounting error. wbuf at 0x%08x has 0x%03x bytes, 0x%03x left.\n",
		       c->io.wbuf_ofs, c->io.wbuf_len, len);
		printk(KERN_CRIT "jffs2_flush_wbuf(): But free_size for block at 0x%08x is only 0x%08x\n", jeb->offset,
		       jeb->free_size);
		BUG();
	}
	if (!jffs2_link_node_ref(c, jeb, ofs | REF_STALE, len, nullptr))
		return;
	jeb->dirty_size -= len;
	c->dirty_size -= len;
	jeb->wasted_size += len;
	c->wasted_size += len;
}

// Blocks emptied while their last nodes sat in the buffer may go now.
extern "C" void jffs2_wbuf_flushed(struct jffs2_fs_info *c)
{
	spin_guard g(c->erase_completion_lock);
	for (unsigned long n = 0; !list_empty(&c->erasable_pending_wbuf_list); n++) {
		struct jffs2_block *jeb = list_entry(c->erasable_pending_wbuf_list.next, struct jffs2_block, list);
		if ((jiffies + n) & 127) {
			list_move_tail(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			jffs2_erase_pending_trigger(c);
		} else {
			list_move_tail(&jeb->list, &c->erasable_list);
		}
	}
}

namespace {

// A page could not be written: the block takes no more nodes, and its
// free tail is linked as wasted so that its last node keeps its length.
// Under erase_completion_lock.
void refile_locked(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	if (jeb == c->nextblock)
		c->nextblock = nullptr;
	else
		list_del(&jeb->list);
	if (!jeb->first_node) {
		// Nothing of it is worth keeping: it is simply erased.
		jffs2_free_space_to_dirt(c, jeb);
		list_add_tail(&jeb->list, &c->erase_pending_list);
		c->nr_erasing_blocks++;
		jffs2_erase_pending_trigger(c);
		return;
	}
	list_add(&jeb->list, &c->bad_used_list);
	if (u32 len = jeb->free_size) {
		if (jffs2_link_node_ref(c, jeb, (jeb->offset + c->sector_size - len) | REF_STALE, len, nullptr)) {
			jeb->dirty_size -= len;
			c->dirty_size -= len;
		} else {
			jeb->free_size = 0;
			c->free_size -= len;
		}
		jeb->wasted_size += len;
		c->wasted_size += len;
	}
}

int same_ino(struct inode *inode, void *data) { return inode->i_ino == *static_cast<unsigned long *>(data); }

} // namespace

extern "C" void jffs2_wbuf_refile(struct jffs2_fs_info *c, u32 block_ofs)
{
	(void)jffs2_prealloc_raw_node_refs(c, block_at(c, block_ofs), 1);
	spin_guard g(c->erase_completion_lock);
	refile_locked(c, block_at(c, block_ofs));
}

extern "C" struct jffs2_inode_cache *jffs2_ref_owner(struct jffs2_node_ref *ref)
{
	if (!ref->next_in_ino)
		return nullptr;
	while (ref->next_in_ino)
		ref = ref->next_in_ino;
	return reinterpret_cast<struct jffs2_inode_cache *>(ref);
}

// Points what the inode of ic holds in core at the node's new place. The
// writer whose page failed may hold the inode's mutex itself; another
// holder waits on our locks, so the mutex is only taken when free.
extern "C" void jffs2_repoint_moved_node(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic,
					 struct jffs2_node_ref *old, struct jffs2_node_ref *moved)
{
	for (struct jffs2_dirent_entry *fd = ic->dents; fd; fd = fd->next)
		if (fd->raw == old)
			fd->raw = moved;
	unsigned long ino = ic->ino;
	struct inode *inode = ilookup5_nowait(c->os_priv, ino, same_ino, &ino);
	if (!inode)
		return;
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	bool locked = f->sem.owner != current && mutex_trylock(&f->sem);
	if (f->metadata && f->metadata->raw == old)
		f->metadata->raw = moved;
	for (struct jffs2_node_frag *fr = frag_first(&f->fragtree); fr; fr = frag_next(fr))
		if (fr->node && fr->node->raw == old)
			fr->node->raw = moved;
	if (locked)
		mutex_unlock(&f->sem);
	iput(inode);
}

namespace {

// The nodes of the failed page's block still to be written: from the
// first live one ending past the buffer's start up to the block's
// accounted end. Under erase_completion_lock, before the block is refiled.
struct jffs2_node_ref *first_to_save(struct jffs2_fs_info *c, struct jffs2_block *jeb, u32 wbuf_ofs, u32 *end)
{
	*end = jeb->offset + c->sector_size - jeb->free_size;
	for (struct jffs2_node_ref *r = jeb->first_node; r && ref_offset(r) < *end; r = ref_next(r))
		if (!ref_obsolete(r) && ref_offset(r) + jffs2_ref_totlen(c, jeb, r) > wbuf_ofs)
			return r;
	return nullptr;
}

// Step 5: each saved node gets a reference at its new place; the live
// ones take over from the old, which become dirt.
void move_refs(struct jffs2_fs_info *c, struct jffs2_node_ref *from, u32 start, u32 end, u32 new_ofs)
{
	for (struct jffs2_node_ref *r = from, *next; r && ref_offset(r) < end; r = next) {
		next = ref_next(r);
		u32 len = jffs2_ref_totlen(c, nullptr, r);
		struct jffs2_inode_cache *ic = ref_obsolete(r) ? nullptr : jffs2_ref_owner(r);
		struct jffs2_node_ref *moved =
			jffs2_add_physical_node_ref(c, (ref_offset(r) - start + new_ofs) | ref_flags(r), len, ic);
		if (IS_ERR(moved) || ref_obsolete(r))
			continue;
		if (ic)
			jffs2_repoint_moved_node(c, ic, r, moved);
		jffs2_mark_node_obsolete(c, r);
	}
}

// Step 3: room in a new block for the nodes from first to end.
int reserve_for_recovery(struct jffs2_fs_info *c, struct jffs2_node_ref *first, u32 end, u32 *new_ofs)
{
	u32 len, need = PAD(end - ref_offset(first));
	bool room;
	{
		// The reservation must not flush the buffer held here.
		spin_guard g(c->erase_completion_lock);
		room = c->nextblock ? c->nextblock->free_size >= need
				    : !list_empty(&c->free_list) || c->nr_erasing_blocks ||
					      !list_empty(&c->erasable_list);
	}
	if (!room || jffs2_reserve_space_recovery(c, need, &len)) {
		printk(KERN_WARNING "Failed to allocate space for wbuf recovery. Data loss ensues.\n");
		return -ENOSPC;
	}
	u32 n = 0;
	for (struct jffs2_node_ref *r = first; r && ref_offset(r) < end; r = ref_next(r))
		n++;
	if (jffs2_prealloc_raw_node_refs(c, c->nextblock, n + 1)) {
		printk(KERN_WARNING "Failed to allocate node refs for wbuf recovery. Data loss ensues.\n");
		return -ENOMEM;
	}
	*new_ofs = jffs2_write_address(c);
	return 0;
}

// Step 4: the bytes moved. The first node is given up when its beginning
// cannot be read back.
int move_bytes(struct jffs2_flash_io *io, struct jffs2_node_ref **first, u32 end, u32 new_ofs)
{
	for (;;) {
		int ret = jffs2_wbuf_relocate(io, ref_offset(*first), new_ofs);
		if (ret != -ENOMEM && ret != -ENODATA)
			return ret;
		*first = ref_next(*first);
		if (!*first || ref_offset(*first) >= end)
			return ret;
	}
}

// Steps 4 and 5 under erase_free_sem: once the buffer may be empty, the
// old block can go to be erased as its last live node is obsoleted, and
// its references must stay until they are all moved.
int move_nodes(struct jffs2_fs_info *c, struct jffs2_flash_io *io, struct jffs2_node_ref *first, u32 end, u32 new_ofs)
{
	mutex_guard m(c->erase_free_sem);
	int ret = move_bytes(io, &first, end, new_ofs);
	if (ret == -EIO) {
		// A second write error: what went out is dirt in the new block.
		if (u32 written = io->wbuf_ofs - new_ofs)
			(void)jffs2_add_physical_node_ref(c, new_ofs | REF_STALE, written, nullptr);
		return ret;
	}
	if (!ret && first && ref_offset(first) < end) {
		move_refs(c, first, ref_offset(first), end, new_ofs);
		return 0;
	}
	io->wbuf_ofs = JFFS2_WBUF_UNPOSITIONED;
	io->wbuf_len = 0;
	return ret ? ret : -ENOENT;
}

} // namespace

// What the buffer held, with the beginning of a node begun on an earlier
// page, is written again in a new block.
extern "C" int jffs2_wbuf_recover(struct jffs2_fs_info *c)
{
	struct jffs2_flash_io *io = &c->io;
	struct jffs2_block *jeb = block_at(c, io->wbuf_ofs);
	struct jffs2_node_ref *first;
	u32 end;
	(void)jffs2_prealloc_raw_node_refs(c, jeb, 1);
	{
		spin_guard g(c->erase_completion_lock);
		first = first_to_save(c, jeb, io->wbuf_ofs, &end);
		refile_locked(c, jeb);
	}
	// Bytes past the accounted end belong to a node whose writer will
	// write it again.
	if (first && end > io->wbuf_ofs && end < io->wbuf_ofs + io->wbuf_len)
		io->wbuf_len = end - io->wbuf_ofs;
	u32 new_ofs = 0;
	int ret = first ? reserve_for_recovery(c, first, end, &new_ofs) : -ENOENT;
	if (ret) {
		io->wbuf_ofs = JFFS2_WBUF_UNPOSITIONED;
		io->wbuf_len = 0;
		return ret;
	}
	return move_nodes(c, io, first, end, new_ofs);
}

extern "C" void jffs2_erase_done(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	mutex_lock(&c->erase_free_sem);
	{
		spin_guard g(c->erase_completion_lock);
		list_move_tail(&jeb->list, &c->erase_complete_list);
		jffs2_erase_pending_trigger(c);
	}
	mutex_unlock(&c->erase_free_sem);
	wake_up(&c->erase_wait);
}

extern "C" void jffs2_erase_failed(struct jffs2_fs_info *c, struct jffs2_block *jeb, u32 fail_addr)
{
	int fate = jffs2_erase_failure_fate(&c->io, jeb->offset, &jeb->erase_failures, fail_addr);
	mutex_lock(&c->erase_free_sem);
	{
		spin_guard g(c->erase_completion_lock);
		c->erasing_size -= c->sector_size;
		if (fate == JFFS2_ERASE_RETRY) {
			c->dirty_size += c->sector_size;
			jeb->dirty_size = c->sector_size;
			list_move_tail(&jeb->list, &c->erase_pending_list);
			// Tried again at the next write-back, not only when a
			// writer runs short of blocks.
			jffs2_erase_pending_trigger(c);
		} else {
			c->bad_size += c->sector_size;
			c->nr_erasing_blocks--;
			list_move_tail(&jeb->list, &c->bad_list);
		}
	}
	mutex_unlock(&c->erase_free_sem);
	wake_up(&c->erase_wait);
}

namespace {

// One walk of ref's inode chain takes out every reference of jeb, ref
// last; an unlinked inode left with none loses its cache entry. Under
// erase_completion_lock.
void jffs2_remove_node_refs_from_ino_list(struct jffs2_fs_info *c, struct jffs2_node_ref *ref,
					  struct jffs2_block *jeb)
{
	struct jffs2_inode_cache *ic = nullptr;
	struct jffs2_node_ref **prev = &ref->next_in_ino;
	while (*prev) {
		if (!(*prev)->next_in_ino) {
			// The cache entry ends the chain: go on from its head.
			if (ic)
				break; // ref is not on its own chain
			ic = reinterpret_cast<struct jffs2_inode_cache *>(*prev);
			prev = &ic->nodes;
			continue;
		}
		struct jffs2_node_ref *r = *prev;
		if (ref_offset(r) / c->sector_size == jeb->offset / c->sector_size) {
			*prev = r->next_in_ino;
			r->next_in_ino = nullptr;
			if (r == ref)
				break;
			continue;
		}
		prev = &r->next_in_ino;
	}
	if (!ic) {
		printk(KERN_WARNING "JFFS2 warning: (%d) %s: inode_cache/xattr_datum/xattr_ref not found in "
				    "remove_node_refs()!!\n",
		       current->pid, "jffs2_remove_node_refs_from_ino_list");
		return;
	}
	if (reinterpret_cast<void *>(ic->nodes) == ic && !ic->pino_nlink && ic->state != INO_STATE_READING &&
	    ic->state != INO_STATE_CLEARING && ic->state != INO_STATE_PRESENT) {
		spin_unlock(&c->erase_completion_lock);
		jffs2_del_ino_cache(c, ic);
		spin_lock(&c->erase_completion_lock);
	}
}

// Under both locks: the block's space and nodes leave the accounting.
void take_for_erasing(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	c->erasing_size += c->sector_size;
	c->used_size -= jeb->used_size;
	c->dirty_size -= jeb->dirty_size;
	c->wasted_size -= jeb->wasted_size;
	c->unchecked_size -= jeb->unchecked_size;
	c->free_size -= jeb->free_size;
	jeb->used_size = jeb->dirty_size = jeb->wasted_size = jeb->unchecked_size = jeb->free_size = 0;
	for (struct jffs2_node_ref *r = jeb->first_node; r; r = ref_next(r))
		if (r->next_in_ino)
			jffs2_remove_node_refs_from_ino_list(c, r, jeb);
	list_move_tail(&jeb->list, &c->erasing_list);
}

void start_erase(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	u32 fail_addr = MTD_FAIL_ADDR_UNKNOWN;
	int err = jffs2_erase_start(&c->io, jeb->offset, jeb, &fail_addr);
	if (!err)
		return;
	if (err != -ENOMEM && err != -EAGAIN) {
		jffs2_erase_failed(c, jeb, fail_addr);
		return;
	}
	mutex_lock(&c->erase_free_sem);
	{
		spin_guard g(c->erase_completion_lock);
		c->erasing_size -= c->sector_size;
		c->dirty_size += c->sector_size;
		jeb->dirty_size = c->sector_size;
		list_move_tail(&jeb->list, &c->erase_pending_list);
	}
	mutex_unlock(&c->erase_free_sem);
}

void mark_erased(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	u32 bad_offset = MTD_FAIL_ADDR_UNKNOWN;
	(void)jffs2_prealloc_raw_node_refs(c, jeb, 1);
	int ret = jffs2_erase_check_and_mark(&c->io, jeb->offset, &bad_offset);
	if (ret == -ENOMEM) {
		jffs2_erase_pending_trigger(c);
		mutex_guard m(c->erase_free_sem);
		spin_guard g(c->erase_completion_lock);
		list_move_tail(&jeb->list, &c->erase_complete_list);
		return;
	}
	if (ret) {
		{
			mutex_guard m(c->erase_free_sem);
			spin_guard g(c->erase_completion_lock);
			list_move_tail(&jeb->list, &c->erasing_list);
		}
		jffs2_erase_failed(c, jeb, bad_offset);
		return;
	}
	{
		mutex_guard m(c->erase_free_sem);
		spin_guard g(c->erase_completion_lock);
		c->erasing_size -= c->sector_size;
		c->free_size += c->sector_size;
		jeb->free_size = c->sector_size;
		if (c->cleanmarker_size && c->mtd->type != MTD_TYPE_NAND)
			(void)jffs2_link_node_ref(c, jeb, jeb->offset | REF_IN_USE, c->cleanmarker_size, nullptr);
		list_move_tail(&jeb->list, &c->free_list);
		c->nr_erasing_blocks--;
		c->nr_free_blocks++;
		jffs2_dbg_acct_sanity_check(c, jeb);
	}
	wake_up(&c->erase_wait);
}

bool erase_progress(struct jffs2_fs_info *c)
{
	spin_guard g(c->erase_completion_lock);
	return !list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list) ||
	       list_empty(&c->erasing_list);
}

// One step of the loop: 1 when a finished block was checked, 0 when an
// erase was started, -1 when nothing is left to do.
int erase_step(struct jffs2_fs_info *c)
{
	struct jffs2_block *jeb;
	bool finished;
	{
		mutex_guard m(c->erase_free_sem);
		spin_guard g(c->erase_completion_lock);
		finished = !list_empty(&c->erase_complete_list);
		if (finished) {
			jeb = list_entry(c->erase_complete_list.next, struct jffs2_block, list);
			list_move_tail(&jeb->list, &c->erase_checking_list);
		} else if (!list_empty(&c->erase_pending_list)) {
			jeb = list_entry(c->erase_pending_list.next, struct jffs2_block, list);
			take_for_erasing(c, jeb);
		} else {
			return -1;
		}
	}
	if (finished) {
		mark_erased(c, jeb);
		return 1;
	}
	jffs2_free_jeb_node_refs(jeb);
	start_erase(c, jeb);
	return 0;
}

} // namespace

extern "C" void jffs2_erase_pending_trigger(struct jffs2_fs_info *c)
{
	c->os_priv->s_dirt = 1;
}

// count 0: everything pending. A caller asking for a count waits for
// erases it started, as a writer short of free blocks needs them.
extern "C" void jffs2_erase_pending_blocks(struct jffs2_fs_info *c, int count)
{
	for (;;) {
		int step = erase_step(c);
		if (step > 0 && !--count)
			return;
		if (step < 0) {
			if (count <= 0 || erase_progress(c))
				return;
			wait_event(c->erase_wait, erase_progress(c));
		}
		cond_resched();
	}
}

extern "C" int jffs2_flash_read(struct jffs2_fs_info *c, u32 ofs, size_t len, void *buf)
{
	size_t retlen = 0;
	int err = jffs2_io_read(&c->io, ofs, len, &retlen, static_cast<u8 *>(buf));
	// Corrected bit flips leave good data.
	if (err == -EUCLEAN)
		err = 0;
	if (!err && retlen != len)
		err = -EIO;
	return err;
}

extern "C" int jffs2_flash_writev(struct jffs2_fs_info *c, const struct mtd_kvec *vecs, unsigned long count, u32 to,
				  size_t *retlen, u32 ino)
{
	return jffs2_io_writev(&c->io, vecs, count, to, retlen, ino);
}

extern "C" int jffs2_flash_write(struct jffs2_fs_info *c, u32 ofs, size_t len, size_t *retlen, const u8 *buf)
{
	return jffs2_io_write(&c->io, ofs, len, retlen, buf);
}

extern "C" int jffs2_flush_wbuf_pad(struct jffs2_fs_info *c)
{
	return jffs2_io_flush_pad(&c->io);
}

extern "C" int jffs2_flush_wbuf_gc(struct jffs2_fs_info *c, u32 ino)
{
	return jffs2_io_flush_gc(&c->io, ino);
}

extern "C" bool jffs2_wbuf_dirty(struct jffs2_fs_info *c)
{
	return c->io.wbuf_pagesize && c->io.wbuf_len;
}
