// Collection: the live nodes of one block are moved, one a pass, until
// the block holds only dirt and goes to be erased. A node whose inode is
// not in core is copied as it is where it may be; the rest is written anew
// through its inode as its newest node, data merged within its page.
// Passes run in writers short of space and in a thread per mount.
#include "jffs2_fs.h"
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/bug.h>
#include <quarn/string.h>

namespace {

// Bytes collection copies can still take before a block is won back.
// Under erase_completion_lock.
u64 room_for_copies(struct jffs2_fs_info *c)
{
	u64 room = (u64)(c->nr_free_blocks + c->nr_erasing_blocks) * (c->sector_size - c->cleanmarker_size);
	return room + (c->nextblock ? c->nextblock->free_size : 0);
}

// The block other than skip with the least to copy that the room left
// takes, or null. Under erase_completion_lock.
struct jffs2_block *least_to_copy(struct jffs2_fs_info *c, struct jffs2_block *skip)
{
	const u64 room = room_for_copies(c);
	struct jffs2_block *best = nullptr;
	u32 least = 0;
	struct list_head *lists[] = {&c->erasable_list, &c->very_dirty_list, &c->dirty_list, &c->clean_list};
	for (struct list_head *l : lists) {
		struct list_head *p;
		list_for_each(p, l)
		{
			struct jffs2_block *jeb = list_entry(p, struct jffs2_block, list);
			u32 live = jffs2_gc_live_size(c, jeb);
			if (jeb != skip && live <= room && (!best || live < least)) {
				best = jeb;
				least = live;
			}
		}
	}
	return best;
}

// The tick's choice, unless the room left cannot take its live data: a
// collection that cannot finish stops part way, so the block with the
// least to copy that fits goes first (one whose only live node is its
// clean marker needs none). Under erase_completion_lock.
struct jffs2_block *block_that_fits(struct jffs2_fs_info *c, struct jffs2_block *choice)
{
	if (jffs2_gc_live_size(c, choice) <= room_for_copies(c))
		return choice;
	struct jffs2_block *jeb = least_to_copy(c, nullptr);
	return jeb ? jeb : choice;
}

// The block to collect: the one under way, else the first of the list the
// tick chooses; its wasted space counts as dirt from now on. Under
// erase_completion_lock, which a flush of the write buffer drops.
struct jffs2_block *pick_block(struct jffs2_fs_info *c)
{
	if (c->gcblock)
		return c->gcblock;
	struct list_head *l = jffs2_gc_block_list(c, jiffies);
	if (!l && !list_empty(&c->erasable_pending_wbuf_list)) {
		// Blocks emptied behind the buffer become erasable once it is out.
		spin_unlock(&c->erase_completion_lock);
		(void)jffs2_flush_wbuf_pad(c);
		spin_lock(&c->erase_completion_lock);
		l = c->gcblock ? nullptr : jffs2_gc_block_list(c, jiffies);
	}
	if (c->gcblock || !l)
		return c->gcblock;
	struct jffs2_block *jeb = block_that_fits(c, list_entry(l->next, struct jffs2_block, list));
	list_del(&jeb->list);
	c->gcblock = jeb;
	jeb->gc_node = jeb->first_node;
	if (!jeb->gc_node) {
		printk(KERN_WARNING "Eep. ret->gc_node for block at 0x%08x is NULL\n", jeb->offset);
		BUG();
	}
	c->dirty_size += jeb->wasted_size;
	c->wasted_size -= jeb->wasted_size;
	jeb->dirty_size += jeb->wasted_size;
	jeb->wasted_size = 0;
	return jeb;
}

// The block's collection found no room part way through: it goes back
// to its list for a later pass, which can choose one the room left takes.
// Whether one is there. Under alloc_sem.
bool let_go_of_block(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	spin_guard g(c->erase_completion_lock);
	if (c->gcblock != jeb)
		return true; // emptied meanwhile: on its way to be erased
	c->gcblock = nullptr;
	struct list_head *l = &c->clean_list;
	if (jeb->dirty_size > JFFS2_DIRTY_THRESHOLD)
		l = jeb->dirty_size >= c->sector_size / 2 ? &c->very_dirty_list : &c->dirty_list;
	list_add_tail(&jeb->list, l);
	return least_to_copy(c, jeb) != nullptr;
}

// Nothing to collect: a writer waits for erases under way, else there is
// no space to win. Under erase_completion_lock.
int nothing_to_collect(struct jffs2_fs_info *c)
{
	bool erasing = !list_empty(&c->erase_pending_list) || !list_empty(&c->erasing_list) ||
		       !list_empty(&c->erase_complete_list) || !list_empty(&c->erase_checking_list);
	return erasing ? -EAGAIN : -EIO;
}

struct jffs2_inode_cache *owner_of(struct jffs2_node_ref *ref)
{
	if (!ref->next_in_ino)
		return nullptr;
	struct jffs2_node_ref *r = ref;
	while (r->next_in_ino)
		r = r->next_in_ino;
	return reinterpret_cast<struct jffs2_inode_cache *>(r);
}

// Offsets of the inode's obsolete nodes of len bytes outside block blk, at
// most max of them: flash is read later, without the lock.
u32 obsolete_like(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, u32 len, u32 blk, u32 *out, u32 max)
{
	spin_guard g(c->erase_completion_lock);
	u32 n = 0;
	for (struct jffs2_node_ref *r = ic->nodes; reinterpret_cast<void *>(r) != ic; r = r->next_in_ino) {
		if (!ref_obsolete(r) || ref_offset(r) / c->sector_size == blk || jffs2_ref_totlen(c, nullptr, r) != len)
			continue;
		if (out && n < max)
			out[n] = ref_offset(r);
		n++;
	}
	return n;
}

bool older_name_at(struct jffs2_fs_info *c, u32 ofs, const struct jffs2_raw_dirent *del, u8 *buf)
{
	u32 len = sizeof(*del) + del->nsize;
	size_t got = 0;
	int err = jffs2_io_read(&c->io, ofs, len, &got, buf);
	if (err && err != -EUCLEAN) {
		printk(KERN_WARNING "jffs2_g_c_deletion_dirent(): Read error (%d) reading obsolete node at %08x\n", err, ofs);
		return false;
	}
	if (got != len) {
		printk(KERN_WARNING "jffs2_g_c_deletion_dirent(): Short read (%zd not %u) reading header from obsolete node "
				    "at %08x\n",
		       (ssize_t)got, len, ofs);
		return false;
	}
	auto *rd = reinterpret_cast<const struct jffs2_raw_dirent *>(buf);
	return rd->magic == JFFS2_MAGIC_BITMASK && (rd->nodetype | JFFS2_ACCURATE_BIT) == JFFS2_NODETYPE_DIRENT &&
	       rd->nsize == del->nsize && rd->ino && rd->name_crc == del->name_crc && !memcmp(rd->name, del->name, rd->nsize);
}

// Where nodes cannot be obsoleted in place, a deletion dirent is needed
// while an older dirent of its name lies unerased in another block: else
// the name would come back at the next mount. Not needed, it can go.
bool deletion_needed(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, struct jffs2_node_ref *ref,
		     const struct jffs2_raw_dirent *del, u32 len)
{
	u32 blk = ref_offset(ref) / c->sector_size;
	u32 n = obsolete_like(c, ic, len, blk, nullptr, 0);
	if (!n)
		return false;
	auto *ofs = static_cast<u32 *>(kmalloc(n * sizeof(u32), GFP_KERNEL));
	auto *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	bool needed = !ofs || !buf; // unsure: keep it
	n = ofs ? obsolete_like(c, ic, len, blk, ofs, n) : 0;
	for (u32 i = 0; buf && !needed && i < n; i++)
		needed = older_name_at(c, ofs[i], del, buf);
	kfree(buf);
	kfree(ofs);
	return needed;
}

// Points whatever in core names the old node at its copy. Not for the
// collector's live step, which holds the inode's mutex already.
void repoint(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, struct jffs2_node_ref *old,
	     struct jffs2_node_ref *copy)
{
	struct inode *inode = ilookup(c->os_priv, ic->ino);
	struct jffs2_inode_info *f = inode ? JFFS2_INODE_INFO(inode) : nullptr;
	if (f)
		mutex_lock(&f->sem);
	for (struct jffs2_dirent_entry *fd = ic->dents; fd; fd = fd->next)
		if (fd->raw == old)
			fd->raw = copy;
	if (f) {
		if (f->metadata && f->metadata->raw == old)
			f->metadata->raw = copy;
		for (struct jffs2_node_frag *fr = frag_first(&f->fragtree); fr; fr = frag_next(fr))
			if (fr->node && fr->node->raw == old)
				fr->node->raw = copy;
		mutex_unlock(&f->sem);
	}
	if (inode)
		iput(inode);
}

bool inode_node_sound(u32 ofs, const struct jffs2_raw_inode *ri, u32 len)
{
	if (len < sizeof(*ri))
		return false;
	u32 crc = jffs2_crc(ri, 60);
	if (crc != ri->node_crc) {
		printk(KERN_WARNING "Node CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
		       ofs, ri->node_crc, crc);
		return false;
	}
	if (!ri->dsize)
		return true;
	if (ri->csize > len - sizeof(*ri))
		return false;
	crc = jffs2_crc(ri + 1, ri->csize);
	if (crc != ri->data_crc) {
		printk(KERN_WARNING "Data CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
		       ofs, ri->data_crc, crc);
		return false;
	}
	return true;
}

bool dirent_sound(u32 ofs, const struct jffs2_raw_dirent *rd, u32 len)
{
	if (len < sizeof(*rd))
		return false;
	u32 crc = jffs2_crc(rd, 32);
	if (crc != rd->node_crc) {
		printk(KERN_WARNING "Node CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
		       ofs, rd->node_crc, crc);
		return false;
	}
	if (rd->nsize > len - sizeof(*rd))
		return false;
	if (memchr(rd->name, 0, rd->nsize)) {
		printk(KERN_WARNING "Name in dirent node at 0x%08x contains zeroes\n", ofs);
		return false;
	}
	crc = jffs2_crc(rd->name, rd->nsize);
	if (crc != rd->name_crc) {
		printk(KERN_WARNING "Name CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
		       ofs, rd->name_crc, crc);
		return false;
	}
	return true;
}

// A node copied unchanged must still be what was written: a copy would
// give a corrupt node a new life.
bool pristine_sound(u32 ofs, const u8 *buf, u32 len, bool of_inode)
{
	auto *n = reinterpret_cast<const struct jffs2_unknown_node *>(buf);
	u32 crc = jffs2_header_crc(n);
	if (crc != n->hdr_crc) {
		printk(KERN_WARNING "Header CRC failed on REF_PRISTINE node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", ofs,
		       n->hdr_crc, crc);
		return false;
	}
	if (n->magic != JFFS2_MAGIC_BITMASK || PAD(n->totlen) != len)
		return false;
	switch (n->nodetype | JFFS2_ACCURATE_BIT) {
	case JFFS2_NODETYPE_INODE:
		return inode_node_sound(ofs, reinterpret_cast<const struct jffs2_raw_inode *>(buf), len);
	case JFFS2_NODETYPE_DIRENT:
		return dirent_sound(ofs, reinterpret_cast<const struct jffs2_raw_dirent *>(buf), len);
	}
	if (of_inode) {
		// An inode's node of a kind not known here cannot be judged.
		printk(KERN_WARNING "Unknown node type for REF_PRISTINE node at 0x%08x: 0x%04x\n", ofs, n->nodetype);
		return false;
	}
	return true;
}

// Writes the len bytes of buf at the write position, once more after a
// fresh reservation when the flash refuses them; the reference or null.
struct jffs2_node_ref *write_copy(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, const u8 *buf, u32 len,
				  int *err)
{
	for (bool retried = false;; retried = true) {
		u32 ofs = jffs2_write_address(c);
		size_t retlen = 0;
		*err = jffs2_flash_write(c, ofs, len, &retlen, buf);
		if (!*err && retlen == len) {
			struct jffs2_node_ref *copy = jffs2_add_physical_node_ref(c, ofs | REF_PRISTINE, len, ic);
			*err = IS_ERR(copy) ? (int)PTR_ERR(copy) : 0;
			return IS_ERR(copy) ? nullptr : copy;
		}
		printk(KERN_NOTICE "Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", (int)len, ofs, *err,
		       (ssize_t)retlen);
		if (retlen)
			(void)jffs2_add_physical_node_ref(c, ofs | REF_STALE, PAD((u32)retlen), nullptr);
		else
			printk(KERN_NOTICE "Not marking the space at 0x%08x as dirty because the flash driver returned "
					   "retlen zero\n",
			       ofs);
		u32 dummy;
		if (retried || (*err = jffs2_reserve_space_gc(c, len, &dummy)) != 0)
			break;
	}
	*err = *err ? *err : -EIO;
	return nullptr;
}

// The node copied as it is. -EBADFD: it does not fit where the copy
// would go or fails its checks, so it has to be written anew instead.
// An inode's node asks for no more than a rewrite would need. as_it_is:
// whole and unchecked, for a node nothing can rewrite.
int jffs2_garbage_collect_pristine(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, struct jffs2_node_ref *ref,
				   bool as_it_is, struct jffs2_node_ref **copy)
{
	u32 len = jffs2_ref_totlen(c, nullptr, ref), alloclen;
	u32 ask = ic && !as_it_is && len > JFFS2_DIRTY_THRESHOLD ? JFFS2_DIRTY_THRESHOLD : len;
	if (int err = jffs2_reserve_space_gc(c, ask, &alloclen); err)
		return err;
	if (alloclen < len)
		return -EBADFD;
	auto *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int err = jffs2_flash_read(c, ref_offset(ref), len, buf);
	if (!err && !as_it_is && !pristine_sound(ref_offset(ref), buf, len, ic != nullptr))
		err = -EBADFD;
	if (!err)
		*copy = write_copy(c, ic, buf, len, &err);
	if (!err)
		jffs2_mark_node_obsolete(c, ref);
	kfree(buf);
	return err;
}

// A node nothing in core can rewrite keeps what it says on flash, bad
// CRCs and all: whoever reads it next judges it as before.
int copy_as_it_is(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, struct jffs2_node_ref *ref, bool in_live)
{
	struct jffs2_node_ref *copy = nullptr;
	int err = jffs2_garbage_collect_pristine(c, ic, ref, true, &copy);
	if (!err && ic && !in_live)
		repoint(c, ic, ref, copy);
	return err;
}

// An inode node of the inode's current attributes, for offset and data
// to be filled in before sealing.
void new_inode_node(struct jffs2_raw_inode *ri, struct jffs2_inode_info *f, u32 version, u32 isize)
{
	struct inode *inode = &f->vfs_inode;
	memset(ri, 0, sizeof(*ri));
	ri->magic = JFFS2_MAGIC_BITMASK;
	ri->nodetype = JFFS2_NODETYPE_INODE;
	ri->ino = f->inocache->ino;
	ri->version = version;
	ri->mode = inode->i_mode;
	ri->uid = (u16)inode->i_uid;
	ri->gid = (u16)inode->i_gid;
	ri->isize = isize;
	ri->atime = (u32)inode->i_atime.tv_sec;
	ri->mtime = (u32)inode->i_mtime.tv_sec;
	ri->ctime = (u32)inode->i_ctime.tv_sec;
}

void seal_inode_node(struct jffs2_raw_inode *ri, const u8 *data, u32 csize)
{
	ri->totlen = sizeof(*ri) + csize;
	ri->hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(ri));
	ri->csize = csize;
	ri->data_crc = csize ? jffs2_crc(data, csize) : 0;
	ri->node_crc = jffs2_crc(ri, 60);
}

// The end of the data the tree holds: the size may not have caught up.
u32 tree_end(struct jffs2_inode_info *f)
{
	struct jffs2_node_frag *last = frag_last(&f->fragtree);
	return last ? last->ofs + last->size : (u32)f->vfs_inode.i_size;
}

void drop_metadata(struct jffs2_fs_info *c, struct jffs2_inode_info *f)
{
	if (f->metadata) {
		jffs2_mark_node_obsolete(c, f->metadata->raw);
		jffs2_free_full_dnode(f->metadata);
		f->metadata = nullptr;
	}
}

// A special file's data: its device number from the inode, or its link
// target read back. Null data and length 0 for every other kind.
int metadata_of(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fn, u8 *dev, u8 **mdata,
		u32 *len)
{
	struct inode *inode = &f->vfs_inode;
	*mdata = nullptr;
	*len = 0;
	if (S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)) {
		u32 maj = MAJOR(inode->i_rdev), min = MINOR(inode->i_rdev);
		bool old = maj < 256 && min < 256;
		u32 v = old ? maj << 8 | min : (min & 0xff) | maj << 8 | (min & ~0xffu) << 12;
		memcpy(dev, &v, 4);
		*mdata = dev;
		*len = old ? 2 : 4;
	} else if (S_ISLNK(inode->i_mode)) {
		*mdata = static_cast<u8 *>(kmalloc(fn->size ? fn->size : 1, GFP_KERNEL));
		if (!*mdata) {
			printk(KERN_WARNING "kmalloc of mdata failed in jffs2_garbage_collect_metadata()\n");
			return -ENOMEM;
		}
		*len = fn->size;
		if (int err = jffs2_read_dnode(c, f, fn, *mdata, 0, (int)fn->size); err) {
			printk(KERN_WARNING "read of old metadata failed in jffs2_garbage_collect_metadata(): %d\n", err);
			return err;
		}
	}
	return 0;
}

int jffs2_garbage_collect_metadata(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fn)
{
	u8 dev[4], *mdata;
	u32 mdatalen, alloclen;
	int err = metadata_of(c, f, fn, dev, &mdata, &mdatalen);
	if (!err && (err = jffs2_reserve_space_gc(c, sizeof(struct jffs2_raw_inode) + mdatalen, &alloclen)) != 0)
		printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_metadata failed: %d\n",
		       (ssize_t)(sizeof(struct jffs2_raw_inode) + mdatalen), err);
	if (!err) {
		struct jffs2_raw_inode ri;
		new_inode_node(&ri, f, ++f->inocache->highest_version, tree_end(f));
		ri.dsize = mdatalen;
		ri.compr = JFFS2_COMPR_NONE;
		seal_inode_node(&ri, mdata, mdatalen);
		struct jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, ALLOC_GC);
		if (IS_ERR(new_fn)) {
			err = (int)PTR_ERR(new_fn);
			printk(KERN_WARNING "Error writing new dnode: %ld\n", (long)err);
		} else {
			jffs2_mark_node_obsolete(c, fn->raw);
			jffs2_free_full_dnode(fn);
			f->metadata = new_fn;
		}
	}
	if (mdata != dev)
		kfree(mdata);
	return err;
}

// A fragment at the page's edge joins a merge only when its node's block
// is dirty anyway: else merging would dirty clean blocks, round and round.
bool worth_merging(struct jffs2_fs_info *c, const struct jffs2_node_frag *frag)
{
	if (!frag->node || !frag->node->raw)
		return false;
	const struct jffs2_block *jeb = &c->blocks[ref_offset(frag->node->raw) / c->sector_size];
	return jeb == c->gcblock || jeb->dirty_size + jeb->wasted_size > JFFS2_DIRTY_THRESHOLD;
}

// Widens [start, end) inside its page over the fragments around it.
void widen_in_page(struct jffs2_fs_info *c, struct jffs2_inode_info *f, u32 *start, u32 *end)
{
	u32 min = *start & ~4095u, max = min + 4096;
	struct jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, *start);
	for (frag = frag ? frag_prev(frag) : nullptr; frag && frag->ofs >= min; frag = frag_prev(frag)) {
		if (frag->ofs > min) {
			*start = frag->ofs;
			continue;
		}
		if (worth_merging(c, frag))
			*start = frag->ofs;
		break;
	}
	frag = jffs2_lookup_node_frag(&f->fragtree, *end - 1);
	for (frag = frag ? frag_next(frag) : nullptr; frag && frag->ofs + frag->size <= max; frag = frag_next(frag)) {
		if (frag->ofs + frag->size < max) {
			*end = frag->ofs + frag->size;
			continue;
		}
		if (worth_merging(c, frag))
			*end = frag->ofs + frag->size;
		break;
	}
}

// One new node from the data at offset, never past its page or end:
// the bytes of data it covers, or the error.
int write_merged(struct jffs2_fs_info *c, struct jffs2_inode_info *f, u8 *data, u32 offset, u32 end)
{
	u32 alloclen;
	if (int err = jffs2_reserve_space_gc(c, JFFS2_DIRTY_THRESHOLD, &alloclen); err) {
		printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_dnode failed: %d\n",
		       (ssize_t)JFFS2_DIRTY_THRESHOLD, err);
		return err;
	}
	u32 page_end = (offset | 4095) + 1;
	u32 datalen = (end < page_end ? end : page_end) - offset;
	u32 cdatalen = alloclen - sizeof(struct jffs2_raw_inode) < datalen ? alloclen - sizeof(struct jffs2_raw_inode)
									  : datalen;
	u8 *comprbuf = nullptr;
	u16 comprtype = jffs2_try_compressors(c, f, data, &comprbuf, &datalen, &cdatalen);
	struct jffs2_raw_inode ri;
	// The size may lag behind a write whose nodes are in the tree already:
	// a smaller one in the newest node would cut the file at the next mount.
	u32 isize = tree_end(f) > (u32)f->vfs_inode.i_size ? tree_end(f) : (u32)f->vfs_inode.i_size;
	new_inode_node(&ri, f, ++f->inocache->highest_version, isize);
	ri.offset = offset;
	ri.dsize = datalen;
	ri.compr = (u8)(comprtype & 0xff);
	ri.usercompr = (u8)(comprtype >> 8);
	seal_inode_node(&ri, comprbuf, cdatalen);
	struct jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, comprbuf, cdatalen, ALLOC_GC);
	jffs2_free_comprbuf(comprbuf, data);
	if (IS_ERR(fn)) {
		printk(KERN_WARNING "Error writing new dnode: %ld\n", PTR_ERR(fn));
		return (int)PTR_ERR(fn);
	}
	if (int err = jffs2_add_full_dnode_to_inode(c, f, fn); err) {
		jffs2_mark_node_obsolete(c, fn->raw);
		jffs2_free_full_dnode(fn);
		return err;
	}
	drop_metadata(c, f);
	return datalen ? (int)datalen : -EIO;
}

// The range's data, read through the inode's tree, written anew as new
// nodes, merged with its neighbours in the page while space allows.
int jffs2_garbage_collect_dnode(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fn,
				u32 start, u32 end)
{
	u32 orig_end = end;
	bool one_page = start >> 12 == (end - 1) >> 12;
	if (one_page && c->nr_free_blocks + c->nr_erasing_blocks > c->resv_blocks_gcmerge)
		widen_in_page(c, f, &start, &end);
	auto *buf = static_cast<u8 *>(kmalloc(end - start, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	// Not through the page cache: a reader holds a page's lock while it
	// waits for the inode's mutex, which the collector holds.
	int err = jffs2_read_inode_range(c, f, buf, start, end - start);
	if (err) {
		// Data we cannot read is kept as the flash holds it.
		printk(KERN_WARNING "read_cache_page() returned error: %ld\n", (long)err);
		kfree(buf);
		struct jffs2_node_ref *copy = nullptr;
		err = jffs2_garbage_collect_pristine(c, f->inocache, fn->raw, true, &copy);
		if (!err)
			fn->raw = copy;
		return err;
	}
	for (u32 offset = start; !err && offset < orig_end;) {
		int got = write_merged(c, f, buf + (offset - start), offset, end);
		if (got < 0)
			err = got;
		else
			offset += (u32)got;
	}
	kfree(buf);
	return err;
}

// The old hole node read back: 1 when it is sound and can be written again
// with its own version, 0 when a new version must cover the range instead.
int old_hole(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fn, u32 start, u32 end,
	     struct jffs2_raw_inode *ri)
{
	u32 ofs = ref_offset(fn->raw);
	if (int err = jffs2_flash_read(c, ofs, sizeof(*ri), ri); err) {
		printk(KERN_WARNING "Node read failed in jffs2_garbage_collect_hole. Ret %d, retlen %zd. Data will be lost by "
				    "writing new hole node\n",
		       err, (ssize_t)0);
		return 0;
	}
	if ((ri->nodetype | JFFS2_ACCURATE_BIT) != JFFS2_NODETYPE_INODE) {
		printk(KERN_WARNING "jffs2_garbage_collect_hole: Node at 0x%08x had node type 0x%04x instead of "
				    "JFFS2_NODETYPE_INODE(0x%04x)\n",
		       ofs, ri->nodetype, JFFS2_NODETYPE_INODE);
		return -EIO;
	}
	if (ri->totlen != sizeof(*ri)) {
		printk(KERN_WARNING "jffs2_garbage_collect_hole: Node at 0x%08x had totlen 0x%x instead of expected 0x%zx\n",
		       ofs, ri->totlen, sizeof(*ri));
		return -EIO;
	}
	u32 crc = jffs2_crc(ri, 60);
	if (crc != ri->node_crc)
		printk(KERN_WARNING "jffs2_garbage_collect_hole: Node at 0x%08x had CRC 0x%08x which doesn't match "
				    "calculated CRC 0x%08x\n",
		       ofs, ri->node_crc, crc);
	else if (ri->compr != JFFS2_COMPR_ZERO)
		printk(KERN_WARNING "jffs2_garbage_collect_hole: Node 0x%08x wasn't a hole node!\n", ofs);
	else
		return 1;
	printk(KERN_WARNING "Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end, f->inocache->ino);
	return 0;
}

// The old node's fragments pass one by one to the node that replaces it
// with the same version.
void hand_over_frags(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fn,
		     struct jffs2_full_dnode *new_fn)
{
	for (struct jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, fn->ofs); frag; frag = frag_next(frag)) {
		if (frag->ofs > fn->size + fn->ofs)
			break;
		if (frag->node == fn) {
			frag->node = new_fn;
			new_fn->frags++;
			fn->frags--;
		}
	}
	if (fn->frags) {
		printk(KERN_WARNING "jffs2_garbage_collect_hole: Old node still has frags!\n");
		BUG();
	}
	if (!new_fn->frags) {
		printk(KERN_WARNING "jffs2_garbage_collect_hole: New node has no frags!\n");
		BUG();
	}
	jffs2_mark_node_obsolete(c, fn->raw);
	jffs2_free_full_dnode(fn);
}

// A hole partly covered by newer writes keeps its version, so that what
// covers it stays newer; one left whole is written as a new version.
int jffs2_garbage_collect_hole(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fn,
			       u32 start, u32 end)
{
	struct jffs2_raw_inode ri, old;
	int keep = fn->frags > 1 ? old_hole(c, f, fn, start, end, &old) : 0;
	if (keep < 0)
		return keep;
	new_inode_node(&ri, f, keep ? old.version : ++f->inocache->highest_version, tree_end(f));
	ri.offset = keep ? old.offset : start;
	ri.dsize = keep ? old.dsize : end - start;
	ri.compr = JFFS2_COMPR_ZERO;
	seal_inode_node(&ri, nullptr, 0);
	u32 alloclen;
	if (int err = jffs2_reserve_space_gc(c, sizeof(ri), &alloclen); err) {
		printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_hole failed: %d\n",
		       sizeof(ri), err);
		return err;
	}
	// A retry would give the kept hole a new version, over newer data.
	struct jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, keep ? ALLOC_NORETRY : ALLOC_GC);
	if (IS_ERR(new_fn)) {
		printk(KERN_WARNING "Error writing new hole node: %ld\n", PTR_ERR(new_fn));
		return (int)PTR_ERR(new_fn);
	}
	if (ri.version == f->inocache->highest_version) {
		if (int err = jffs2_add_full_dnode_to_inode(c, f, new_fn); err) {
			jffs2_mark_node_obsolete(c, new_fn->raw);
			jffs2_free_full_dnode(new_fn);
			return err;
		}
		drop_metadata(c, f);
		return 0;
	}
	// Partly covered: never a whole page of its own.
	if (!ref_obsolete(new_fn->raw))
		new_fn->raw->flash_offset = ref_offset(new_fn->raw) | REF_IN_USE;
	hand_over_frags(c, f, fn, new_fn);
	return 0;
}

// A data node of the inode: copied as it is when it may be, else written
// anew. 1: no fragment names the node.
int collect_data(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_node_ref *ref)
{
	struct jffs2_full_dnode *fn = nullptr;
	u32 start = 0, end = 0, nrfrags = 0;
	for (struct jffs2_node_frag *frag = frag_first(&f->fragtree); frag; frag = frag_next(frag)) {
		if (!frag->node || frag->node->raw != ref)
			continue;
		if (!nrfrags++) {
			fn = frag->node;
			start = frag->ofs;
		}
		end = frag->ofs + frag->size;
		if (nrfrags == fn->frags)
			break;
	}
	if (!fn)
		return 1;
	if (ref_flags(ref) == REF_PRISTINE) {
		struct jffs2_node_ref *copy = nullptr;
		int err = jffs2_garbage_collect_pristine(c, f->inocache, ref, false, &copy);
		if (!err)
			fn->raw = copy;
		if (err != -EBADFD)
			return err;
	}
	if (start >> 12 == (end - 1) >> 12)
		return jffs2_garbage_collect_dnode(c, f, fn, start, end);
	// Across pages it is a hole, unless another page size wrote it.
	struct jffs2_raw_inode ri;
	bool data = !jffs2_flash_read(c, ref_offset(ref), sizeof(ri), &ri) && jffs2_crc(&ri, 60) == ri.node_crc &&
		    ri.compr != JFFS2_COMPR_ZERO;
	return data ? jffs2_garbage_collect_dnode(c, f, fn, start, end) : jffs2_garbage_collect_hole(c, f, fn, start, end);
}

// A name written anew as the directory's newest node; its entry replaces
// the old one, whose node goes.
int jffs2_garbage_collect_dirent(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_dirent_entry *fd)
{
	struct inode *inode = &f->vfs_inode;
	u32 nsize = (u32)strnlen(fd->name, fd->nsize), alloclen;
	struct jffs2_raw_dirent rd = {};
	rd.magic = JFFS2_MAGIC_BITMASK;
	rd.nodetype = JFFS2_NODETYPE_DIRENT;
	rd.totlen = sizeof(rd) + nsize;
	rd.hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(&rd));
	rd.pino = f->inocache->ino;
	rd.version = ++f->inocache->highest_version;
	rd.ino = fd->ino;
	rd.nsize = (u8)nsize;
	rd.type = fd->type;
	rd.mctime = inode->i_mtime.tv_sec == inode->i_ctime.tv_sec ? (u32)inode->i_mtime.tv_sec : 0;
	rd.node_crc = jffs2_crc(&rd, 32);
	rd.name_crc = jffs2_crc(fd->name, nsize);
	if (int err = jffs2_reserve_space_gc(c, rd.totlen, &alloclen); err) {
		printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_dirent failed: %d\n",
		       (ssize_t)rd.totlen, err);
		return err;
	}
	struct jffs2_dirent_entry *new_fd =
		jffs2_write_dirent(c, f, &rd, reinterpret_cast<const unsigned char *>(fd->name), nsize, ALLOC_GC);
	if (IS_ERR(new_fd)) {
		printk(KERN_WARNING "jffs2_write_dirent in garbage_collect_dirent failed: %ld\n", PTR_ERR(new_fd));
		return (int)PTR_ERR(new_fd);
	}
	jffs2_add_fd_to_list(c, new_fd, &f->inocache->dents);
	return 0;
}

// Where nodes cannot be obsoleted in place, a deletion dirent stays while
// an older name it hides lies unerased elsewhere. Else it goes, its entry
// left as a placeholder without a node, as an in-place unlink leaves it.
int jffs2_garbage_collect_deletion_dirent(struct jffs2_fs_info *c, struct jffs2_inode_info *f,
					  struct jffs2_dirent_entry *fd, struct jffs2_node_ref *ref)
{
	if (!jffs2_can_mark_obsolete(c)) {
		u32 len = jffs2_ref_totlen(c, nullptr, ref);
		auto *del = static_cast<struct jffs2_raw_dirent *>(kzalloc(sizeof(struct jffs2_raw_dirent) + fd->nsize,
									     GFP_KERNEL));
		bool needed = !del; // unsure: keep it
		if (del) {
			del->nsize = fd->nsize;
			memcpy(del->name, fd->name, fd->nsize);
			del->name_crc = jffs2_crc(fd->name, fd->nsize);
			needed = deletion_needed(c, f->inocache, ref, del, len);
			kfree(del);
		}
		if (needed)
			return jffs2_garbage_collect_dirent(c, f, fd);
	}
	struct jffs2_dirent_entry *e = f->inocache->dents;
	while (e && e != fd)
		e = e->next;
	if (!e)
		printk(KERN_WARNING "Deletion dirent \"%s\" not found in list for ino #%u\n", fd->name, f->inocache->ino);
	fd->raw = nullptr;
	jffs2_mark_node_obsolete(c, ref);
	return 0;
}

// The node rewritten through its inode, by what in the inode names it.
int jffs2_garbage_collect_live(struct jffs2_fs_info *c, struct jffs2_block *jeb, struct jffs2_node_ref *ref,
			       struct jffs2_inode_info *f)
{
	mutex_guard g(f->sem);
	{
		spin_guard s(c->erase_completion_lock);
		if (c->gcblock != jeb || ref_obsolete(ref))
			return 0;
	}
	if (f->metadata && f->metadata->raw == ref)
		return jffs2_garbage_collect_metadata(c, f, f->metadata);
	if (int err = collect_data(c, f, ref); err != 1)
		return err;
	for (struct jffs2_dirent_entry *fd = f->inocache->dents; fd; fd = fd->next) {
		if (fd->raw == ref)
			return fd->ino ? jffs2_garbage_collect_dirent(c, f, fd)
				       : jffs2_garbage_collect_deletion_dirent(c, f, fd, ref);
	}
	printk(KERN_WARNING "Raw node at 0x%08x wasn't in node lists for ino #%u\n", ref_offset(ref), f->inocache->ino);
	if (ref_obsolete(ref)) {
		printk(KERN_WARNING "But it's obsolete so we don't mind too much\n");
		return 0;
	}
	// Whatever the next mount makes of it stays as it is.
	return copy_as_it_is(c, f->inocache, ref, true);
}

// The node's inode is being built from its nodes: the pass lets go of
// alloc_sem and waits for the inode's state to change, then is done.
bool waited_for_reader(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(&c->inocache_wq, &wait, TASK_UNINTERRUPTIBLE);
	bool reading;
	{
		spin_guard g(c->inocache_lock);
		reading = ic->state == INO_STATE_READING;
	}
	if (reading) {
		mutex_unlock(&c->alloc_sem);
		schedule();
	}
	finish_wait(&c->inocache_wq, &wait);
	return reading;
}

// A pass that claims success but left its node live and the block's dirt
// as it was would be repeated forever: the caller is told there is no space.
bool won_anything(struct jffs2_fs_info *c, struct jffs2_block *jeb, struct jffs2_node_ref *ref, u32 dirty)
{
	spin_guard g(c->erase_completion_lock);
	if (jeb->dirty_size != dirty || ref_obsolete(ref))
		return true;
	printk(KERN_ERR "Error garbage collecting node at %08x!\n", ref_offset(ref));
	return false;
}

// The cache entry of ino with its state, read together: an entry may go
// once the lock is let go.
struct jffs2_inode_cache *ino_cache_state(struct jffs2_fs_info *c, u32 ino, u16 *state)
{
	spin_guard g(c->inocache_lock);
	struct jffs2_inode_cache *ic = c->inocache_list[ino % JFFS2_INOCACHE_HASHSIZE];
	while (ic && ic->ino < ino)
		ic = ic->next;
	if (!ic || ic->ino != ino || !ic->pino_nlink)
		return nullptr;
	*state = ic->state;
	if (*state == INO_STATE_UNCHECKED)
		ic->state = INO_STATE_CHECKING;
	return ic;
}

// Inodes found at mount are checked, one a pass, before anything is
// collected: until then what newer nodes cover counts as unchecked, not
// as dirt. 1: nothing is left unchecked; else the pass is over and
// alloc_sem let go.
int check_next_inode(struct jffs2_fs_info *c)
{
	for (bool advanced = false;; advanced = true) {
		u32 unchecked;
		{
			spin_guard g(c->erase_completion_lock);
			unchecked = c->unchecked_size;
		}
		if (!unchecked)
			return 1;
		if (c->checked_ino > c->highest_ino && advanced) {
			printk(KERN_CRIT "Checked all inodes but still 0x%x bytes of unchecked space?\n", unchecked);
			mutex_unlock(&c->alloc_sem);
			return -ENOSPC;
		}
		u32 ino = c->checked_ino++;
		u16 state = INO_STATE_PRESENT;
		DEFINE_WAIT(wait);
		prepare_to_wait(&c->inocache_wq, &wait, TASK_UNINTERRUPTIBLE);
		struct jffs2_inode_cache *ic = ino_cache_state(c, ino, &state);
		if (ic && state == INO_STATE_READING) {
			// Its reader checks it; look again once it is done.
			c->checked_ino--;
			mutex_unlock(&c->alloc_sem);
			schedule();
			finish_wait(&c->inocache_wq, &wait);
			return 0;
		}
		finish_wait(&c->inocache_wq, &wait);
		if (!ic || state == INO_STATE_PRESENT || state == INO_STATE_CHECKEDABSENT || state == INO_STATE_CLEARING)
			continue;
		if (state == INO_STATE_CHECKING || state == INO_STATE_GC) {
			printk(KERN_WARNING "Inode #%u is in state %d during CRC check phase!\n", ino, state);
			BUG();
		}
		int err = jffs2_check_inode_nodes(c, ic);
		if (err)
			printk(KERN_WARNING "Returned error for crccheck of ino #%u. Expect badness...\n", ino);
		mutex_unlock(&c->alloc_sem);
		return err;
	}
}

// What the pass does after the node was handled.
enum { GC_CHECK_WON = 0, GC_DONE = 1, GC_LET_GO = 2 };

bool absent(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic)
{
	spin_guard g(c->inocache_lock);
	return ic->state == INO_STATE_CHECKEDABSENT;
}

// An unlinked inode not in core: while it is being cleared the pass waits
// for that and is done; one already gone keeps its nodes as they are
// until the next mount drops them.
int collect_of_dead_inode(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, struct jffs2_node_ref *ref, int *how)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(&c->inocache_wq, &wait, TASK_UNINTERRUPTIBLE);
	bool busy = !absent(c, ic);
	if (busy)
		schedule_timeout(HZ);
	finish_wait(&c->inocache_wq, &wait);
	if (busy) {
		*how = GC_DONE;
		return 0;
	}
	return copy_as_it_is(c, ic, ref, false);
}

// The node collected through its inode, fetched into core: an unlinked
// one only when it is there already.
int collect_through_inode(struct jffs2_fs_info *c, struct jffs2_block *jeb, struct jffs2_node_ref *ref,
			  struct jffs2_inode_cache *ic, u32 ino, u32 nlink, int *how)
{
	struct inode *inode = nlink ? jffs2_get_vfs_inode(c->os_priv, ino) : ilookup(c->os_priv, ino);
	if (!inode)
		return collect_of_dead_inode(c, ic, ref, how);
	if (IS_ERR(inode) && PTR_ERR(inode) == -ENOMEM)
		return -ENOMEM;
	if (IS_ERR(inode) || is_bad_inode(inode)) {
		printk(KERN_NOTICE "Eep. read_inode() failed for ino #%u. unlinked %d\n", ino, !nlink);
		if (!IS_ERR(inode))
			iput(inode);
		// What cannot be read in cannot be rewritten: it moves unchanged,
		// so that its block can still be erased.
		return copy_as_it_is(c, ic, ref, false);
	}
	int err = jffs2_garbage_collect_live(c, jeb, ref, JFFS2_INODE_INFO(inode));
	iput(inode);
	return err;
}

// Back to checked-absent unless a reader took the inode meanwhile.
void end_collecting(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic)
{
	{
		spin_guard g(c->inocache_lock);
		if (ic->state == INO_STATE_GC)
			ic->state = INO_STATE_CHECKEDABSENT;
	}
	wake_up(&c->inocache_wq);
}

// A node of an inode, by the state of its cache entry.
int collect_of_inode(struct jffs2_fs_info *c, struct jffs2_block *jeb, struct jffs2_node_ref *ref,
		     struct jffs2_inode_cache *ic, int *how)
{
	u16 state;
	u32 ino, nlink;
	{
		spin_guard g(c->inocache_lock);
		state = ic->state;
		ino = ic->ino;
		nlink = ic->pino_nlink;
	}
	switch (state) {
	case INO_STATE_UNCHECKED:
	case INO_STATE_CHECKING:
	case INO_STATE_GC:
		printk(KERN_CRIT "Inode #%u already in state %d in jffs2_garbage_collect_pass()!\n", ino, state);
		BUG();
	case INO_STATE_READING:
		*how = waited_for_reader(c, ic) ? GC_LET_GO : GC_DONE;
		return 0;
	case INO_STATE_CHECKEDABSENT:
		if (ref_flags(ref) == REF_PRISTINE) {
			jffs2_set_inocache_state(c, ic, INO_STATE_GC);
			struct jffs2_node_ref *copy = nullptr;
			int err = jffs2_garbage_collect_pristine(c, ic, ref, false, &copy);
			end_collecting(c, ic);
			if (!err)
				repoint(c, ic, ref, copy);
			if (err != -EBADFD)
				return err;
		}
		break;
	}
	return collect_through_inode(c, jeb, ref, ic, ino, nlink, how);
}

// A node without an inode: a copy-compatible one moves as it is, the rest
// (clean markers: the erase writes a new one) is dirt.
int collect_inodeless(struct jffs2_fs_info *c, struct jffs2_node_ref *ref)
{
	struct jffs2_node_ref *copy = nullptr;
	int err = ref_flags(ref) == REF_PRISTINE ? jffs2_garbage_collect_pristine(c, nullptr, ref, false, &copy)
						 : -EBADFD;
	// Nothing names such a node: one failing its checks is dropped.
	if (err == -EBADFD) {
		jffs2_mark_node_obsolete(c, ref);
		err = 0;
	}
	return err;
}

} // namespace

extern "C" int jffs2_garbage_collect_pass(struct jffs2_fs_info *c)
{
	mutex_lock(&c->alloc_sem);
	if (int ret = check_next_inode(c); ret <= 0)
		return ret;
	spin_lock(&c->erase_completion_lock);
	struct jffs2_block *jeb = pick_block(c);
	int none = jeb ? 0 : nothing_to_collect(c);
	struct jffs2_node_ref *ref = jeb ? jeb->gc_node : nullptr;
	while (ref && ref_obsolete(ref))
		ref = ref_next(ref);
	if (jeb)
		jeb->gc_node = ref;
	if (jeb && !ref && (jeb->used_size || jeb->unchecked_size)) {
		printk(KERN_WARNING "eep. End of raw list while still supposedly nodes to GC\n");
		printk(KERN_WARNING "erase block at 0x%08x. free_size 0x%08x, dirty_size 0x%08x, used_size 0x%08x\n",
		       jeb->offset, jeb->free_size, jeb->dirty_size, jeb->used_size);
		BUG();
	}
	if (jeb && !ref) {
		// Everything in it went obsolete while it waited: erase it.
		c->gcblock = nullptr;
		list_add_tail(&jeb->list, &c->erase_pending_list);
		c->nr_erasing_blocks++;
		jffs2_erase_pending_trigger(c);
	}
	struct jffs2_inode_cache *ic = ref ? owner_of(ref) : nullptr;
	u32 dirty = jeb ? jeb->dirty_size : 0;
	spin_unlock(&c->erase_completion_lock);
	int how = GC_CHECK_WON;
	int err = !jeb ? none : !ref ? 0 : ic ? collect_of_inode(c, jeb, ref, ic, &how) : collect_inodeless(c, ref);
	if (how == GC_LET_GO)
		return 0;
	if (err == -ENOSPC && ref)
		err = let_go_of_block(c, jeb) ? 0 : -ENOSPC;
	else if (!err && ref && how == GC_CHECK_WON && !won_anything(c, jeb, ref, dirty))
		err = -ENOSPC;
	mutex_unlock(&c->alloc_sem);
	return err;
}

namespace {

// Under erase_completion_lock.
bool thread_should_wake(struct jffs2_fs_info *c)
{
	if (c->unchecked_size)
		return true;
	s64 dirty = (s64)c->dirty_size + c->erasing_size - (s64)c->nr_erasing_blocks * c->sector_size;
	if (c->nr_free_blocks + c->nr_erasing_blocks < c->resv_blocks_gctrigger && dirty > (s64)c->nospc_dirty_size)
		return true;
	u32 n = 0;
	struct list_head *p;
	list_for_each(p, &c->very_dirty_list)
	{
		if (++n >= c->vdirty_blocks_gctrigger)
			return true;
	}
	return false;
}

// Takes what signals came: false once SIGKILL asks the thread to end.
bool handle_signals(void)
{
	while (signal_pending(current)) {
		struct siginfo info;
		int sig = dequeue_signal(current, &current->blocked, &info);
		if (sig == SIGKILL)
			return false;
		if (sig == SIGSTOP) {
			set_current_state(TASK_STOPPED);
			schedule();
		}
		if (sig <= 0)
			break;
	}
	return true;
}

int gc_thread(void *arg)
{
	auto *c = static_cast<struct jffs2_fs_info *>(arg);
	daemonize("jffs2_gcd_mtd%d", c->mtd->index);
	(void)allow_signal(SIGKILL);
	(void)allow_signal(SIGSTOP);
	(void)allow_signal(SIGCONT);
	c->gc_task = current;
	complete(&c->gc_thread_start);
	set_user_nice(current, 10);
	// Passes without a block won back before the thread waits for the next
	// wake-up: on a full device it would otherwise move live data forever.
	const u32 limit = 2 * (c->sector_size / JFFS2_INODE_SIZE + 1);
	u32 budget = limit;
	for (;;) {
		(void)allow_signal(SIGHUP);
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock(&c->erase_completion_lock);
		bool wake = budget && thread_should_wake(c);
		u32 blocks = c->nr_free_blocks + c->nr_erasing_blocks;
		spin_unlock(&c->erase_completion_lock);
		if (!wake && !signal_pending(current))
			schedule();
		__set_current_state(TASK_RUNNING);
		cond_resched();
		if (signal_pending(current))
			budget = limit;
		if (!handle_signals())
			break;
		(void)disallow_signal(SIGHUP);
		if (!budget)
			continue;
		if (jffs2_garbage_collect_pass(c) == -ENOSPC) {
			printk(KERN_NOTICE "No space for garbage collection. Aborting GC thread\n");
			break;
		}
		spin_lock(&c->erase_completion_lock);
		// Checking inodes wins nothing yet, but it ends.
		budget = c->unchecked_size || c->nr_free_blocks + c->nr_erasing_blocks > blocks ? limit : budget - 1;
		spin_unlock(&c->erase_completion_lock);
	}
	spin_lock(&c->erase_completion_lock);
	c->gc_task = nullptr;
	spin_unlock(&c->erase_completion_lock);
	complete_and_exit(&c->gc_thread_exit, 0);
}

} // namespace

extern "C" void jffs2_garbage_collect_trigger(struct jffs2_fs_info *c)
{
	spin_guard g(c->erase_completion_lock);
	if (c->gc_task && thread_should_wake(c))
		(void)send_sig(SIGHUP, c->gc_task, 1);
}

extern "C" int jffs2_start_garbage_collect_thread(struct jffs2_fs_info *c)
{
	init_completion(&c->gc_thread_start);
	init_completion(&c->gc_thread_exit);
	long pid = kernel_thread(gc_thread, c, CLONE_FS | CLONE_FILES);
	if (pid < 0) {
		printk(KERN_WARNING "fork failed for JFFS2 garbage collect thread: %ld\n", -pid);
		complete(&c->gc_thread_exit);
		return (int)pid;
	}
	wait_for_completion(&c->gc_thread_start);
	return 0;
}

extern "C" void jffs2_stop_garbage_collect_thread(struct jffs2_fs_info *c)
{
	bool wait = false;
	{
		spin_guard g(c->erase_completion_lock);
		if (c->gc_task) {
			(void)send_sig(SIGKILL, c->gc_task, 1);
			wait = true;
		}
	}
	if (wait)
		wait_for_completion(&c->gc_thread_exit);
}
