// Reading file data through the fragment tree: each piece from its node,
// re-read and checked every time, zeros in holes and gaps.
#include "jffs2_fs.h"
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Fills a buffer with a range of an inode's data and, on top of that, whole page cache pages. Both
// page functions go through jffs2_read_inode_range, which walks the fragments in offset order and
// calls jffs2_read_dnode for those backed by a node. The walk needs f->sem held: jffs2_readpage
// takes it, while jffs2_do_readpage_nolock relies on its caller. Errors come back as negative
// codes and end up in the page's flags.
int read_node_header(struct jffs2_fs_info *c, u32 ofs, struct jffs2_raw_inode *ri)
{
	if (int err = jffs2_flash_read(c, ofs, sizeof(*ri), ri); err) {
		printk(KERN_WARNING "Error reading node from 0x%08x: %d\n", ofs, err);
		return -EIO;
	}
	u32 crc = jffs2_crc(ri, 60);
	if (crc != ri->node_crc) {
		printk(KERN_WARNING "Node CRC %08x != calculated CRC %08x for node at %08x\n", ri->node_crc, crc, ofs);
		return -EIO;
	}
	// The scan refused these; a node written since could not have them.
	if (jffs2_check_inode(ri) != JFFS2_NODE_OK)
		return -EIO;
	return 0;
}

// The node's data, decompressed whole into dst of dsize bytes.
int read_node_data(struct jffs2_fs_info *c, u32 ofs, const struct jffs2_raw_inode *ri, u8 *dst)
{
	// Asking for at least one byte keeps an empty node from depending on what a zero-sized
	// allocation returns.
	u8 *stored = static_cast<u8 *>(kmalloc(ri->csize ? ri->csize : 1, GFP_KERNEL));
	if (!stored)
		return -ENOMEM;
	int err = jffs2_flash_read(c, ofs + sizeof(*ri), ri->csize, stored);
	u32 crc = err ? 0 : jffs2_crc(stored, ri->csize);
	if (!err && crc != ri->data_crc) {
		printk(KERN_WARNING "Data CRC %08x != calculated CRC %08x for node at %08x\n", ri->data_crc, crc, ofs);
		err = -EIO;
	}
	if (!err) {
		// The workspace is shared by the whole filesystem, so only one decompression may use it at
		// a time; the flash read stays outside the mutex.
		mutex_lock(&c->read_mutex);
		err = jffs2_decompress(ri->compr, stored, ri->csize, dst, ri->dsize, c->workspace);
		mutex_unlock(&c->read_mutex);
		if (err)
			printk(KERN_WARNING "Error: jffs2_decompress returned %d\n", err);
	}
	kfree(stored);
	return err;
}

} // namespace

extern "C" int jffs2_read_dnode(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fd,
				unsigned char *buf, int ofs, int len)
{
	(void)f;
	struct jffs2_raw_inode ri;
	if (int err = read_node_header(c, ref_offset(fd->raw), &ri); err)
		return err;
	// This must come before the dsize check: a zero node may have dsize 0 and carry its length in
	// csize, and the check would refuse it.
	if (ri.compr == JFFS2_COMPR_ZERO) {
		memset(buf, 0, len);
		return 0;
	}
	if ((u32)ofs + (u32)len > ri.dsize)
		return -EIO;
	// A node can only be decompressed whole. A request for all of it goes straight into buf; 100
	// bytes at offset 500 of a 4096-byte node go through a temporary buffer of 4096.
	u8 *whole = ofs == 0 && (u32)len == ri.dsize ? buf : static_cast<u8 *>(kmalloc(ri.dsize ? ri.dsize : 1, GFP_KERNEL));
	if (!whole)
		return -ENOMEM;
	int err = read_node_data(c, ref_offset(fd->raw), &ri, whole);
	if (!err && whole != buf)
		memcpy(buf, whole + ofs, len);
	if (whole != buf)
		kfree(whole);
	return err;
}

// For offset 4096 and len 4096, with fragments at 0 to 5000 and from 6000 to 9000, the loop copies
// 904 bytes, zeroes a gap of 1000 and copies 2192 more.
extern "C" int jffs2_read_inode_range(struct jffs2_fs_info *c, struct jffs2_inode_info *f, unsigned char *buf,
				      u32 offset, u32 len)
{
	u32 end = offset + len;
	struct jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, offset);
	while (offset < end) {
		if (!frag || frag->ofs > offset) {
			// A gap before the next fragment, or past the last one.
			u32 gap = frag ? frag->ofs - offset : end - offset;
			if (gap > end - offset)
				gap = end - offset;
			memset(buf, 0, gap);
			buf += gap;
			offset += gap;
			continue;
		}
		u32 fend = frag->ofs + frag->size;
		// The lookup can return a fragment that ends before offset; without this skip the unsigned
		// piece below would wrap.
		if (fend <= offset) {
			frag = frag_next(frag);
			continue;
		}
		u32 piece = (fend < end ? fend : end) - offset;
		if (!frag->node) {
			memset(buf, 0, piece);
		} else {
			// A fragment may start in the middle of its node: for a node at 4096 and an offset of
			// 5000, reading starts 904 bytes into the node's data.
			u32 in_node = offset - frag->node->ofs;
			if (int err = jffs2_read_dnode(c, f, frag->node, buf, (int)in_node, (int)piece); err) {
				// Only the failed piece is zeroed: earlier pieces keep their data and the rest of
				// buf is left untouched.
				memset(buf, 0, piece);
				return err;
			}
		}
		buf += piece;
		offset += piece;
		frag = frag_next(frag);
	}
	return 0;
}

namespace {

int jffs2_readpage(struct file *file, struct page *page)
{
	(void)file;
	struct inode *inode = page->mapping->host;
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	struct jffs2_fs_info *c = JFFS2_SB_INFO(inode->i_sb);
	u8 *buf = static_cast<u8 *>(page_address(page));
	mutex_lock(&f->sem);
	int err = jffs2_read_inode_range(c, f, buf, (u32)(page->index << PAGE_SHIFT), PAGE_SIZE);
	mutex_unlock(&f->sem);
	if (err) {
		// The whole page is blanked, since a failed read may have filled only part of it.
		memset(buf, 0, PAGE_SIZE);
		ClearPageUptodate(page);
		SetPageError(page);
	} else {
		SetPageUptodate(page);
		ClearPageError(page);
	}
	// The page is unlocked last, on failure too, so that whoever waits for it finds the flags
	// already set.
	unlock_page(page);
	return err;
}

} // namespace

// For write_begin: the page read in with the inode's mutex already held.
extern "C" int jffs2_do_readpage_nolock(struct inode *inode, struct page *page)
{
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	struct jffs2_fs_info *c = JFFS2_SB_INFO(inode->i_sb);
	u8 *buf = static_cast<u8 *>(page_address(page));
	// Unlike jffs2_readpage, this leaves the page locked and does not blank it after an error.
	int err = jffs2_read_inode_range(c, f, buf, (u32)(page->index << PAGE_SHIFT), PAGE_SIZE);
	if (err) {
		ClearPageUptodate(page);
		SetPageError(page);
	} else {
		SetPageUptodate(page);
		ClearPageError(page);
	}
	return err;
}

extern "C" int jffs2_readpage_entry(struct file *file, struct page *page) { return jffs2_readpage(file, page); }
