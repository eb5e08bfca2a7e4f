// The mount scan: every erase block read whole and walked node by node;
// the nodes that check are filed under their inode numbers.
#include "jffs2_fs.h"
#include <quarn/errno.h>
#include <quarn/mtd.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

constexpr u32 ALIGN4(u32 x) { return (x + 3) & ~3u; }

struct block_scan {
	struct jffs2_sb_info *c;
	const u8 *buf;
	u32 base; // the block's flash offset
	u32 used; // nodes kept
	bool incompat;
	bool backwards;
};

u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

int add_dnode(struct jffs2_sb_info *c, const struct jffs2_raw_inode *ri, u32 ofs)
{
	struct jffs2_inode_cache *ic = jffs2_ino_cache_add(c, ri->ino);
	if (!ic)
		return -ENOMEM;
	auto *ref = static_cast<struct jffs2_dnode_ref *>(kmalloc(sizeof(struct jffs2_dnode_ref), GFP_KERNEL));
	if (!ref)
		return -ENOMEM;
	// A zero-fill node stored the wrong way round covers csize bytes.
	u32 dsize = ri->compr == JFFS2_COMPR_ZERO && !ri->dsize ? ri->csize : ri->dsize;
	*ref = {ofs, ri->version, ri->offset, dsize, ri->compr, ic->nodes};
	ic->nodes = ref;
	if (!ic->has_meta || ri->version >= ic->meta_version) {
		ic->has_meta = true;
		ic->meta_ofs = ofs;
		ic->meta_version = ri->version;
	}
	if (ri->ino > c->highest_ino)
		c->highest_ino = ri->ino;
	return 0;
}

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
	u32 crc = jffs2_crc(s->buf + pos + JFFS2_INODE_SIZE, ri.csize);
	if (crc != ri.data_crc) {
		printk(KERN_NOTICE "JFFS2 notice: (%d) %s: wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n",
		       current->pid, "check_node_data", ofs, ri.data_crc, crc);
		return 0;
	}
	s->used++;
	return add_dnode(s->c, &ri, ofs);
}

int add_dirent(struct jffs2_sb_info *c, const struct jffs2_raw_dirent *rd, u32 nsize)
{
	struct jffs2_inode_cache *ic = jffs2_ino_cache_add(c, rd->pino);
	if (!ic)
		return -ENOMEM;
	auto *fd = static_cast<struct jffs2_dirent_ref *>(kmalloc(sizeof(struct jffs2_dirent_ref) + nsize + 1, GFP_KERNEL));
	if (!fd)
		return -ENOMEM;
	fd->version = rd->version;
	fd->ino = rd->ino;
	fd->type = rd->type;
	fd->nsize = (u8)nsize;
	memcpy(fd->name, rd->name, nsize);
	fd->name[nsize] = 0;
	fd->next = ic->dirents;
	ic->dirents = fd;
	return 0;
}

int scan_dirent(struct block_scan *s, u32 pos)
{
	const auto *rd = reinterpret_cast<const struct jffs2_raw_dirent *>(s->buf + pos);
	u32 ofs = s->base + pos;
	if (jffs2_check_dirent(rd) != JFFS2_NODE_OK) {
		printk(KERN_NOTICE "jffs2_scan_dirent_node(): Node CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
		       ofs, rd->node_crc, jffs2_crc(rd, 32));
		return 0;
	}
	u32 nsize = (u32)strnlen(reinterpret_cast<const char *>(rd->name), rd->nsize);
	if (nsize != rd->nsize)
		printk(KERN_ERR "Dirent at %08x has zeroes in name. Truncating to %d chars\n", ofs, nsize);
	s->used++;
	return add_dirent(s->c, rd, nsize);
}

// A node of a type this code does not know, by its compatibility class.
void scan_unknown(struct block_scan *s, u16 type, u32 ofs)
{
	switch (type & JFFS2_COMPAT_MASK) {
	case JFFS2_FEATURE_INCOMPAT:
		printk(KERN_NOTICE "Incompatible feature node (0x%04x) found at offset 0x%08x\n", type, ofs);
		s->incompat = true;
		break;
	case JFFS2_FEATURE_ROCOMPAT:
		printk(KERN_NOTICE "Read-only compatible feature node (0x%04x) found at offset 0x%08x\n", type, ofs);
		s->c->rocompat = true;
		break;
	default:
		break;
	}
}

// The step to the next node from pos, after filing this one.
u32 scan_node(struct block_scan *s, u32 pos, u32 room)
{
	const u8 *p = s->buf + pos;
	u32 ofs = s->base + pos;
	u16 magic = get16(p);
	if (magic == KSAMTIB_CIGAM_2SFFJ) {
		printk(KERN_WARNING "Magic bitmask is backwards at offset 0x%08x. Wrong endian filesystem?\n", ofs);
		s->backwards = true;
		return 4;
	}
	if (magic == JFFS2_OLD_MAGIC_BITMASK) {
		printk(KERN_WARNING "Old JFFS2 bitmask found at 0x%08x\n", ofs);
		printk(KERN_WARNING "You cannot use older JFFS2 filesystems with newer kernels\n");
		return 4;
	}
	int v = jffs2_check_header(p, room);
	u32 totlen = get32(p + 4);
	if (v == JFFS2_NODE_BAD_HEADER) {
		if (magic == JFFS2_MAGIC_BITMASK && totlen > room && jffs2_check_header(p, totlen) == JFFS2_NODE_OK) {
			printk(KERN_WARNING "Node at 0x%08x with length 0x%08x would run over the end of the erase block\n", ofs, totlen);
			printk(KERN_WARNING "Perhaps the file system was created with the wrong erase size?\n");
		}
		return 4;
	}
	if (v == JFFS2_NODE_OBSOLETE)
		return ALIGN4(totlen);
	u16 type = get16(p + 2);
	int err = 0;
	if (type == JFFS2_NODETYPE_INODE)
		err = scan_inode(s, pos);
	else if (type == JFFS2_NODETYPE_DIRENT)
		err = scan_dirent(s, pos);
	else if (type != JFFS2_NODETYPE_CLEANMARKER && type != JFFS2_NODETYPE_PADDING)
		scan_unknown(s, type, ofs);
	return err ? 0 : ALIGN4(totlen);
}

int scan_block(struct jffs2_sb_info *c, u32 base, struct block_scan *s)
{
	if (int err = jffs2_flash_read(c, base, c->sector_size, c->node_buf); err)
		return err;
	s->buf = c->node_buf;
	s->base = base;
	u32 pos = 0;
	while (pos + JFFS2_HEADER_SIZE <= c->sector_size) {
		if (get32(s->buf + pos) == 0xFFFFFFFF) {
			pos += 4;
			continue;
		}
		u32 step = scan_node(s, pos, c->sector_size - pos);
		if (!step)
			return -ENOMEM;
		pos += step;
	}
	return 0;
}

} // namespace

extern "C" int jffs2_flash_read(struct jffs2_sb_info *c, u32 ofs, size_t len, void *buf)
{
	size_t retlen = 0;
	int err = c->mtd->read(c->mtd, ofs, len, &retlen, static_cast<u8 *>(buf));
	// Corrected bit flips leave good data.
	if (err == -EUCLEAN)
		err = 0;
	if (!err && retlen != len)
		err = -EIO;
	return err;
}

extern "C" int jffs2_scan_medium(struct jffs2_sb_info *c)
{
	struct block_scan s = {};
	s.c = c;
	for (u32 base = 0; base + c->sector_size <= c->flash_size; base += c->sector_size) {
		if (int err = scan_block(c, base, &s); err)
			return err == -ENOMEM ? err : -EIO;
	}
	if (s.incompat)
		return -EIO;
	if (!s.used && s.backwards) {
		printk(KERN_NOTICE "Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n");
		return -EIO;
	}
	return 0;
}
