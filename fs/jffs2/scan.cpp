// The mount scan: every erase block read whole and walked node by node.
// Each node that checks gets a reference and is filed under its inode
// number; everything else is dirty space; the erased tail stays free.
// Each block is then classed and filed on its list.
#include "jffs2_fs.h"
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/mtd.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// classify() picks one of these from the block's accounting, and file_block() turns it into a
// list. BLK_EMPTY is an erased block that still has to go through the erase queue, while
// BLK_CLEANMARKER is one that can be handed out as free straight away.
enum block_class { BLK_EMPTY, BLK_CLEAN, BLK_PARTDIRTY, BLK_CLEANMARKER, BLK_ALLDIRTY };

// The smallest free tail worth writing into at mount.
constexpr u32 MIN_NEXTBLOCK_FREE = 136;

bool buffered_in_pages(const struct jffs2_fs_info *c)
{
	return c->io.wbuf_pagesize && !jffs2_can_mark_obsolete(c);
}

// A block must have more free space than this to become the next one written. With a 2048-byte
// write page the limit is 2048, with a 64-byte page it stays 136, and without page buffering it is
// 136.
u32 min_nextblock_free(const struct jffs2_fs_info *c)
{
	return buffered_in_pages(c) ? max_t(u32, c->io.wbuf_pagesize, MIN_NEXTBLOCK_FREE) : MIN_NEXTBLOCK_FREE;
}

// One instance serves the whole mount. scan_block() resets jeb, buf, base, dirt_end and noise for
// each block it reads, while empty_blocks adds up over all blocks and the two flags stay set for
// jffs2_scan_medium() to act on.
struct block_scan {
	struct jffs2_fs_info *c;
	struct jffs2_block *jeb;
	const u8 *buf;
	u32 base; // the block's flash offset
	u32 dirt_end; // block-relative end of the last bytes that were not erased
	int noise;
	int empty_blocks;
	bool incompat;
	bool rocompat_rw;
};

// Both readers put the low byte first whatever the host's byte order: bytes 34 12 give 0x1234.
u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Counts everything between the block's write position and pos as dirty.
int dirty_up_to(struct block_scan *s, u32 pos)
{
	// The write position follows from the free size, so nothing else has to track it. With a
	// sector of 65536 and 65000 free it is 536, and a pos of 600 then files 64 bytes as dirt. A
	// pos at or before it files nothing.
	u32 wpos = s->c->sector_size - s->jeb->free_size;
	return pos > wpos ? jffs2_scan_dirty_space(s->c, s->jeb, pos - wpos) : 0;
}

// A reference for the node at pos of len bytes; the gap before it is dirt.
struct jffs2_node_ref *link_at(struct block_scan *s, u32 pos, u32 state, u32 len, struct jffs2_inode_cache *ic)
{
	// Two references are reserved because one call can use two: one for the dirt in the gap and
	// one for the node. The gap must be filed first, since references are added in flash order at
	// the write position.
	if (jffs2_prealloc_raw_node_refs(s->c, s->jeb, 2) || dirty_up_to(s, pos))
		return nullptr;
	s->dirt_end = pos + len;
	return jffs2_link_node_ref(s->c, s->jeb, (s->base + pos) | state, len, ic);
}

struct jffs2_inode_cache *make_ino_cache(struct jffs2_fs_info *c, u32 ino)
{
	// An inode's nodes can be spread over many blocks, so later ones find the cache made by the
	// first.
	if (struct jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino))
		return ic;
	struct jffs2_inode_cache *ic = jffs2_alloc_inode_cache();
	if (!ic) {
		printk(KERN_NOTICE "jffs2_scan_make_inode_cache(): allocation of inode cache failed\n");
		return nullptr;
	}
	ic->ino = ino;
	// The node chain of a fresh cache ends at the cache itself rather than at null, so a walk
	// along the chain can arrive back at its inode.
	ic->nodes = reinterpret_cast<struct jffs2_node_ref *>(ic);
	ic->state = INO_STATE_UNCHECKED;
	jffs2_add_ino_cache(c, ic);
	if (ino > c->highest_ino)
		c->highest_ino = ino;
	return ic;
}

// Returns 0 for a node that fails its check as well: no reference is made, so its bytes fall to
// the dirt that scan_node() has already marked. Only a failed allocation is an error.
int scan_inode(struct block_scan *s, u32 pos)
{
	struct jffs2_raw_inode ri;
	memcpy(&ri, s->buf + pos, sizeof(ri));
	u32 ofs = s->base + pos;
	if (jffs2_check_inode(&ri) != JFFS2_NODE_OK) {
		printk(KERN_NOTICE "jffs2_scan_inode_node(): CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
		       ofs, ri.node_crc, jffs2_crc(&ri, 60));
		return 0;
	}
	// The data waits for the inode's first read or the collector's check:
	// until then its space is unchecked.
	struct jffs2_inode_cache *ic = make_ino_cache(s->c, ri.ino);
	if (!ic || !link_at(s, pos, REF_UNCHECKED, PAD(ri.totlen), ic))
		return -ENOMEM;
	if (ri.version > ic->highest_version)
		ic->highest_version = ri.version;
	jffs2_stir_pseudo_random(ri.version);
	return 0;
}

int scan_dirent(struct block_scan *s, u32 pos)
{
	const auto *rd = reinterpret_cast<const struct jffs2_raw_dirent *>(s->buf + pos);
	u32 ofs = s->base + pos;
	if (jffs2_check_dirent(rd) != JFFS2_NODE_OK) {
		// Tells a bad name from a bad node for the message. The name length is held against totlen
		// first, so the name CRC below never reads past the node.
		if (JFFS2_DIRENT_SIZE + (u32)rd->nsize <= rd->totlen && jffs2_crc(rd, 32) == rd->node_crc) {
			jffs2_stir_pseudo_random(rd->version);
			printk(KERN_NOTICE "jffs2_scan_dirent_node(): Name CRC failed on node at 0x%08x: Read 0x%08x, "
					   "calculated 0x%08x\n",
			       ofs, rd->name_crc, jffs2_crc(rd->name, rd->nsize));
		} else
			printk(KERN_NOTICE "jffs2_scan_dirent_node(): Node CRC failed on node at 0x%08x: Read 0x%08x, "
					   "calculated 0x%08x\n",
			       ofs, rd->node_crc, jffs2_crc(rd, 32));
		return 0;
	}
	jffs2_stir_pseudo_random(rd->version);
	// The name ends at its first zero byte: an nsize of 8 holding "abc" and then zeroes gives 3.
	// The reference below still covers the full totlen, as that is what the node takes up on
	// flash.
	u32 nsize = (u32)strnlen(reinterpret_cast<const char *>(rd->name), rd->nsize);
	if (nsize != rd->nsize)
		printk(KERN_ERR "Dirent at %08x has zeroes in name. Truncating to %d chars\n", ofs, nsize);
	struct jffs2_inode_cache *ic = make_ino_cache(s->c, rd->pino);
	struct jffs2_dirent_entry *fd = ic ? jffs2_alloc_dirent(reinterpret_cast<const char *>(rd->name), nsize) : nullptr;
	if (!fd)
		return -ENOMEM;
	// An inode number of 0 marks a deletion entry, which is filed as in use instead of pristine.
	fd->raw = link_at(s, pos, rd->ino ? REF_PRISTINE : REF_IN_USE, PAD(rd->totlen), ic);
	if (!fd->raw) {
		kfree(fd);
		return -ENOMEM;
	}
	fd->version = rd->version;
	fd->ino = rd->ino;
	fd->type = rd->type;
	if (rd->version > ic->highest_version)
		ic->highest_version = rd->version;
	// Goes last, once version, inode, type and reference are all set, as the list takes the entry
	// over from here.
	jffs2_add_fd_to_list(s->c, fd, &ic->dents);
	return 0;
}

int scan_cleanmarker(struct block_scan *s, u32 pos, u32 totlen)
{
	struct jffs2_fs_info *c = s->c;
	if (totlen != c->cleanmarker_size) {
		printk(KERN_NOTICE "CLEANMARKER node found at 0x%08x has totlen 0x%x != normal 0x%x\n", s->base + pos, totlen,
		       c->cleanmarker_size);
	} else if (s->jeb->first_node || pos) {
		printk(KERN_NOTICE "CLEANMARKER node found at 0x%08x, not first node in block (0x%08x)\n", s->base + pos,
		       s->base);
	} else {
		// A marker counts only with the expected length, at offset 0 and as the block's first
		// node. It belongs to no inode, hence the null cache.
		return link_at(s, pos, REF_IN_USE, c->cleanmarker_size, nullptr) ? 0 : -ENOMEM;
	}
	s->dirt_end = pos + 12;
	return 0;
}

// A node of a type this code does not know, by its compatibility class.
int scan_unknown(struct block_scan *s, u16 type, u32 pos, u32 totlen)
{
	u32 ofs = s->base + pos;
	switch (type & JFFS2_COMPAT_MASK) {
	case JFFS2_FEATURE_INCOMPAT:
		printk(KERN_NOTICE "Incompatible feature node (0x%04x) found at offset 0x%08x\n", type, ofs);
		s->incompat = true;
		break;
	case JFFS2_FEATURE_ROCOMPAT:
		printk(KERN_NOTICE "Read-only compatible feature node (0x%04x) found at offset 0x%08x\n", type, ofs);
		// The flag makes the filesystem read-only. If the mount asked for writing, rocompat_rw
		// makes jffs2_scan_medium() fail with -EROFS once this block is done.
		s->c->flags |= JFFS2_SB_FLAG_RO;
		if (!(s->c->os_priv->s_flags & MS_RDONLY))
			s->rocompat_rw = true;
		break;
	case JFFS2_FEATURE_RWCOMPAT_COPY:
		// Nodes of this class must be kept although their content is not understood, so they get a
		// reference without an inode. The other classes leave this switch and end up as dirt.
		return link_at(s, pos, REF_PRISTINE, PAD(totlen), nullptr) ? 0 : -ENOMEM;
	default:
		break;
	}
	s->dirt_end = pos + PAD(totlen);
	return 0;
}

// Allows ten messages per block, as scan_block() sets noise to 10. The tenth call prints the
// closing notice and still returns true, so that event's own message comes after it.
bool noisy(struct block_scan *s)
{
	if (s->noise <= 0)
		return false;
	if (--s->noise == 0)
		printk(KERN_NOTICE "Further such events for this erase block will not be printed\n");
	return true;
}

// Bytes that are not a node: 4 of them are dirt. Returns the step.
u32 scan_bad_magic(struct block_scan *s, u32 pos, u16 magic)
{
	u32 ofs = s->base + pos;
	if (magic == KSAMTIB_CIGAM_2SFFJ) {
		printk(KERN_WARNING "Magic bitmask is backwards at offset 0x%08x. Wrong endian filesystem?\n", ofs);
	} else if (magic == JFFS2_OLD_MAGIC_BITMASK) {
		printk(KERN_WARNING "Old JFFS2 bitmask found at 0x%08x\n", ofs);
		printk(KERN_WARNING "You cannot use older JFFS2 filesystems with newer kernels\n");
	} else if (magic && noisy(s)) {
		printk(KERN_NOTICE "jffs2_scan_eraseblock(): Magic bitmask 0x%04x not found at 0x%08x: 0x%04x instead\n",
		       JFFS2_MAGIC_BITMASK, ofs, magic);
	}
	// Nodes start on word boundaries, so moving on by one word finds the next intact node after
	// any stretch of garbage.
	s->dirt_end = pos + 4;
	return 4;
}

// The step to the next node from pos after filing this one, 0 on -ENOMEM.
u32 scan_node(struct block_scan *s, u32 pos, u32 room)
{
	const u8 *p = s->buf + pos;
	u16 magic = get16(p);
	if (magic != JFFS2_MAGIC_BITMASK)
		return scan_bad_magic(s, pos, magic);
	int v = jffs2_check_header(p, room);
	u32 totlen = get32(p + 4);
	if (v == JFFS2_NODE_BAD_HEADER) {
		// Checking again with the node's own length as the room tells a sound header that crosses
		// the block's end from a corrupt one. Either way the length is not used for the step, and
		// the walk goes on at the next word.
		if (totlen > room && jffs2_check_header(p, totlen) == JFFS2_NODE_OK) {
			printk(KERN_WARNING "Node at 0x%08x with length 0x%08x would run over the end of the erase block\n",
			       s->base + pos, totlen);
			printk(KERN_WARNING "Perhaps the file system was created with the wrong erase size?\n");
		} else if (noisy(s)) {
			auto *n = reinterpret_cast<const struct jffs2_unknown_node *>(p);
			printk(KERN_NOTICE "jffs2_scan_eraseblock(): Node at 0x%08x {0x%04x, 0x%04x, 0x%08x) has invalid CRC "
					   "0x%08x (calculated 0x%08x)\n",
			       s->base + pos, magic, get16(p + 2), totlen, get32(p + 8), jffs2_header_crc(n));
		}
		s->dirt_end = pos + 4;
		return 4;
	}
	u16 type = get16(p + 2);
	// Marks the whole padded node as not erased before its type is looked at: pos 100 with totlen
	// 70 gives 172. If no reference is made for it, the next link_at() or the end of walk_block()
	// files these bytes as dirt.
	s->dirt_end = pos + PAD(totlen);
	if (v == JFFS2_NODE_OBSOLETE || type == JFFS2_NODETYPE_PADDING)
		return PAD(totlen);
	int err = 0;
	if (type == JFFS2_NODETYPE_INODE)
		err = scan_inode(s, pos);
	else if (type == JFFS2_NODETYPE_DIRENT)
		err = scan_dirent(s, pos);
	else if (type == JFFS2_NODETYPE_CLEANMARKER)
		return scan_cleanmarker(s, pos, totlen) ? 0 : PAD(totlen);
	else
		err = scan_unknown(s, type, pos, totlen);
	s->dirt_end = pos + PAD(totlen);
	return err ? 0 : PAD(totlen);
}

// Dirt is not filed as it is met. dirt_end only moves forward, and the bytes are counted in one go
// when the next node is linked or at the end, so adjoining garbage forms a single stretch.
int walk_block(struct block_scan *s)
{
	struct jffs2_fs_info *c = s->c;
	u32 pos = 0;
	bool in_empty = false;
	u32 empty_start = 0;
	u32 last_seen = ~0u; // one before the block
	while (pos + JFFS2_HEADER_SIZE <= c->sector_size) {
		// Every step below moves forward by whole words: either check
		// failing means the walk itself went wrong, not the flash.
		if (pos & 3) {
			printk(KERN_WARNING "Eep. ofs 0x%08x not word-aligned!\n", s->base + pos);
			pos = (pos + 3) & ~3u;
			continue;
		}
		if (pos == last_seen) {
			printk(KERN_WARNING "ofs 0x%08x has already been seen. Skipping\n", s->base + pos);
			s->dirt_end = pos + 4;
			pos += 4;
			continue;
		}
		last_seen = pos;
		// An erased word leaves dirt_end alone. If a node is linked later the erased run becomes
		// part of the gap before it, so only erased space at the end of the block stays free.
		if (get32(s->buf + pos) == 0xFFFFFFFF) {
			if (!in_empty)
				empty_start = pos;
			in_empty = true;
			pos += 4;
			continue;
		}
		// A run starting at offset 0 gives no warning, because empty_start is then 0.
		if (in_empty && empty_start)
			printk(KERN_WARNING "Empty flash at 0x%08x ends at 0x%08x\n", s->base + empty_start, s->base + pos);
		in_empty = false;
		u32 step = scan_node(s, pos, c->sector_size - pos);
		if (!step)
			return -ENOMEM;
		pos += step;
	}
	// A short tail that is not erased is dirt too.
	for (u32 i = pos; i < c->sector_size; i++)
		if (s->buf[i] != 0xFF)
			s->dirt_end = c->sector_size;
	// The clamp keeps the comparison and the dirt below within the block. A reference is reserved
	// only if there is dirt left to file.
	u32 end = s->dirt_end > c->sector_size ? c->sector_size : s->dirt_end;
	if (end > c->sector_size - s->jeb->free_size)
		if (int err = jffs2_prealloc_raw_node_refs(c, s->jeb, 1); err)
			return err;
	return dirty_up_to(s, end);
}

enum block_class classify(struct jffs2_fs_info *c, struct jffs2_block *jeb, bool all_erased)
{
	if (all_erased)
		return c->cleanmarker_size ? BLK_EMPTY : BLK_CLEANMARKER;
	// Waste is counted as dirt first, so that the tests below see one figure. The block's and the
	// filesystem's totals change together here and must stay in step.
	jeb->dirty_size += jeb->wasted_size;
	c->dirty_size += jeb->wasted_size;
	c->wasted_size -= jeb->wasted_size;
	jeb->wasted_size = 0;
	u32 used = jeb->used_size + jeb->unchecked_size;
	// A block holding nothing but its marker: the used space is exactly the marker's, there is no
	// dirt, and no second reference follows the first.
	if (used == PAD(c->cleanmarker_size) && c->cleanmarker_size && !jeb->dirty_size && !ref_next(jeb->first_node))
		return BLK_CLEANMARKER;
	// What is not used, free space included, is too little to be worth reclaiming. The dirt is
	// turned into waste so that the block no longer counts as dirty.
	if (c->sector_size - used <= JFFS2_DIRTY_THRESHOLD) {
		c->wasted_size += jeb->dirty_size;
		c->dirty_size -= jeb->dirty_size;
		jeb->wasted_size = jeb->dirty_size;
		jeb->dirty_size = 0;
		return BLK_CLEAN;
	}
	return used ? BLK_PARTDIRTY : BLK_ALLDIRTY;
}

void to_erase_pending(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	// The free space becomes dirt first, so nothing counts it as writable while the block waits
	// for its erase.
	jffs2_free_space_to_dirt(c, jeb);
	list_add_tail(&jeb->list, &c->erase_pending_list);
	c->nr_erasing_blocks++;
}

void file_block(struct block_scan *s, enum block_class cls)
{
	struct jffs2_fs_info *c = s->c;
	struct jffs2_block *jeb = s->jeb;
	switch (cls) {
	case BLK_EMPTY:
		s->empty_blocks++;
		to_erase_pending(c, jeb);
		break;
	case BLK_CLEAN:
		list_add_tail(&jeb->list, &c->clean_list);
		break;
	case BLK_PARTDIRTY:
		// Keeps the block with the most free space as the one to write next. If one with 300 free
		// is held and one with 500 comes along, the first goes to the dirty lists and the second
		// takes its place; on a tie the earlier one stays. The held block is on no list.
		if (jeb->free_size > min_nextblock_free(c) && (!c->nextblock || c->nextblock->free_size < jeb->free_size)) {
			if (c->nextblock)
				jffs2_file_dirty(c, c->nextblock);
			c->nextblock = jeb;
		} else {
			jffs2_file_dirty(c, jeb);
		}
		break;
	case BLK_CLEANMARKER:
		if (!jeb->dirty_size) {
			list_add_tail(&jeb->list, &c->free_list);
			c->nr_free_blocks++;
		} else {
			to_erase_pending(c, jeb);
		}
		break;
	case BLK_ALLDIRTY:
		to_erase_pending(c, jeb);
		break;
	default:
		printk(KERN_WARNING "jffs2_scan_medium(): unknown block state\n");
		BUG();
	}
}

// Compares whole words, so len must be a multiple of 4.
bool all_ones(const u8 *p, u32 len)
{
	for (u32 i = 0; i < len; i += 4)
		if (get32(p + i) != 0xFFFFFFFF)
			return false;
	return true;
}

int scan_block(struct jffs2_fs_info *c, struct jffs2_block *jeb, struct block_scan *s)
{
	// A bad block is neither read nor classed. Its size moves from free to bad in the totals,
	// which refuse_to_erase() later divides back into a count of blocks.
	if (c->mtd->is_bad_block && c->mtd->is_bad_block(c->mtd, jeb->offset) > 0) {
		list_add(&jeb->list, &c->bad_list);
		c->bad_size += c->sector_size;
		c->free_size -= c->sector_size;
		jeb->free_size = 0;
		return 0;
	}
	if (int err = jffs2_flash_read(c, jeb->offset, c->sector_size, c->node_buf); err)
		return err;
	s->jeb = jeb;
	s->buf = c->node_buf;
	s->base = jeb->offset;
	s->dirt_end = 0;
	s->noise = 10;
	bool erased = all_ones(s->buf, c->sector_size);
	if (!erased) {
		if (int err = walk_block(s); err)
			return err;
	}
	enum block_class cls = classify(c, jeb, erased);
	// NAND keeps the clean marker in the spare area: without it an erased
	// block may be half erased.
	if (erased && c->mtd->type == MTD_TYPE_NAND && c->io.oobbuf) {
		// Overrides the class from classify(): 0 means the marker was found and the block is free,
		// a positive result sends it to be erased, and a negative one ends the mount.
		int ret = jffs2_check_nand_cleanmarker(&c->io, jeb->offset);
		if (ret < 0)
			return ret;
		cls = ret ? BLK_EMPTY : BLK_CLEANMARKER;
	}
	file_block(s, cls);
	jffs2_dbg_acct_sanity_check(c, jeb);
	return 0;
}

// Whether the medium holds nothing this filesystem wrote, so that erasing
// what was queued would destroy someone else's data.
bool refuse_to_erase(struct jffs2_fs_info *c, struct block_scan *s)
{
	if (!c->nr_erasing_blocks || c->used_size || c->unchecked_size)
		return false;
	u32 bad = c->bad_size / c->sector_size;
	// A blank medium passes: with 64 blocks, 60 empty and 4 bad add up to 64. If two of those 60
	// held foreign data the sum would be 62, and the mount is refused. A medium with only bad
	// blocks is refused too.
	return c->nr_free_blocks + s->empty_blocks + bad != c->nr_blocks || bad == c->nr_blocks;
}

} // namespace

extern "C" int jffs2_scan_medium(struct jffs2_fs_info *c)
{
	struct block_scan s = {};
	s.c = c;
	for (u32 i = 0; i < c->nr_blocks; i++) {
		if (int err = scan_block(c, &c->blocks[i], &s); err)
			return err;
		// Both flags are raised during the walk but acted on only here, after the block has been
		// filed and before another is read.
		if (s.incompat)
			return -EINVAL;
		if (s.rocompat_rw)
			return -EROFS;
		cond_resched();
	}
	if (struct jffs2_block *jeb = c->nextblock) {
		// The block about to be written is not a candidate for collection, so its dirt is carried
		// as waste.
		jeb->wasted_size += jeb->dirty_size;
		c->wasted_size += jeb->dirty_size;
		c->dirty_size -= jeb->dirty_size;
		jeb->dirty_size = 0;
		// Buffered writes start on a page: the part page before it is lost.
		if (buffered_in_pages(c)) {
			if (int err = jffs2_prealloc_raw_node_refs(c, jeb, 1); err)
				return err;
			// With 5000 bytes free and 2048-byte pages, 904 are given up and 4096 stay, which is
			// two whole pages.
			if (int err = jffs2_scan_dirty_space(c, jeb, jeb->free_size % c->io.wbuf_pagesize); err)
				return err;
		}
	}
	if (refuse_to_erase(c, &s)) {
		printk(KERN_NOTICE "Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n");
		printk(KERN_NOTICE "empty_blocks %d, bad_blocks %d, c->nr_blocks %d\n", s.empty_blocks,
		       (int)(c->bad_size / c->sector_size), (int)c->nr_blocks);
		return -EIO;
	}
	// Up to this point blocks have only been queued. Starting the erases after refuse_to_erase()
	// has passed is what keeps a refused medium untouched.
	if (c->nr_erasing_blocks)
		jffs2_erase_pending_trigger(c);
	return 0;
}
