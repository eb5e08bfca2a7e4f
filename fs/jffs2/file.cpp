// Regular files: reads through the page cache; every write_end commits
// the changed part of its page as data nodes at once.
#include "jffs2_fs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/stat.h>
#include <quarn/string.h>

extern "C" int jffs2_readpage_entry(struct file *file, struct page *page);
extern "C" int jffs2_do_readpage_nolock(struct inode *inode, struct page *page);
extern "C" u32 jffs2_now(struct inode *inode);

// write_end has already turned the data into nodes, so only what still sits in the write buffer is
// left to push out.
extern "C" int jffs2_fsync(struct file *filp, struct dentry *dentry, int datasync)
{
	(void)filp;
	(void)datasync;
	struct inode *inode = dentry->d_inode;
	(void)jffs2_flush_wbuf_gc(JFFS2_SB_INFO(inode->i_sb), (u32)inode->i_ino);
	return 0;
}

namespace {

// A page past the end of the file first gets the hole before it: one
// zero-fill node from the old size to the page's start.
int fill_hole_before(struct inode *inode, u32 pageofs)
{
	struct jffs2_fs_info *c = JFFS2_SB_INFO(inode->i_sb);
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	u32 alloclen;
	// Claimed before f->sem is taken: collection may run in a writer short of space and locks
	// inode mutexes itself.
	if (int err = jffs2_claim_space(c, sizeof(struct jffs2_raw_inode), &alloclen, ALLOC_NORMAL); err)
		return err;
	mutex_lock(&f->sem);
	struct jffs2_raw_inode ri = {};
	ri.magic = JFFS2_MAGIC_BITMASK;
	ri.nodetype = JFFS2_NODETYPE_INODE;
	ri.totlen = sizeof(ri);
	ri.hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(&ri));
	ri.ino = (u32)inode->i_ino;
	ri.version = ++f->inocache->highest_version;
	ri.mode = inode->i_mode;
	ri.uid = (u16)inode->i_uid;
	ri.gid = (u16)inode->i_gid;
	ri.isize = (u32)inode->i_size > pageofs ? (u32)inode->i_size : pageofs;
	ri.atime = ri.ctime = ri.mtime = jffs2_now(inode);
	// The caller made sure pageofs lies past i_size, so the difference below cannot wrap: size
	// 5000 and page start 12288 give a hole at 5000 of 7288 bytes.
	ri.offset = (u32)inode->i_size;
	ri.dsize = pageofs - (u32)inode->i_size;
	ri.compr = JFFS2_COMPR_ZERO;
	ri.node_crc = jffs2_crc(&ri, 60);
	struct jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_NORMAL);
	int err = IS_ERR(fn) ? (int)PTR_ERR(fn) : 0;
	if (!err) {
		err = jffs2_add_full_dnode_to_inode(c, f, fn);
		if (err) {
			// The node is on flash but did not get into the inode's tree, so its space becomes
			// dirt.
			jffs2_mark_node_obsolete(c, fn->raw);
			jffs2_free_full_dnode(fn);
		} else {
			// The new node carries the inode's attributes too, which makes a separate metadata
			// node redundant.
			if (f->metadata) {
				jffs2_mark_node_obsolete(c, f->metadata->raw);
				jffs2_free_full_dnode(f->metadata);
				f->metadata = nullptr;
			}
			inode->i_size = pageofs;
		}
	}
	mutex_unlock(&f->sem);
	jffs2_complete_reservation(c);
	return err;
}

// On success the page is handed over locked and referenced, and write_end lets go of it; on an
// error both are undone here.
int jffs2_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		      unsigned int flags, struct page **pagep, void **fsdata)
{
	(void)file;
	(void)len;
	(void)fsdata;
	struct inode *inode = mapping->host;
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	u32 pageofs = (u32)(index << PAGE_SHIFT);
	struct page *pg = grab_cache_page_write_begin(mapping, index, flags);
	if (!pg)
		return -ENOMEM;
	int err = 0;
	if (pageofs > inode->i_size)
		err = fill_hole_before(inode, pageofs);
	// Filled even when only part is about to be written: write_end may write the page from its
	// start and then marks all of it up to date.
	if (!err && !PageUptodate(pg)) {
		struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
		mutex_lock(&f->sem);
		err = jffs2_do_readpage_nolock(inode, pg);
		mutex_unlock(&f->sem);
	}
	if (err) {
		unlock_page(pg);
		put_page(pg);
		return err;
	}
	*pagep = pg;
	return 0;
}

int jffs2_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		    unsigned int copied, struct page *pg, void *fsdata)
{
	(void)file;
	(void)len;
	(void)fsdata;
	struct inode *inode = mapping->host;
	struct jffs2_fs_info *c = JFFS2_SB_INFO(inode->i_sb);
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	u32 start = (u32)(pos & (PAGE_SIZE - 1));
	u32 end = start + copied;
	// A write reaching the page's end rewrites the whole page, keeping
	// files of many small appends to few nodes.
	u32 aligned_start = end == PAGE_SIZE ? 0 : start & ~3u;
	struct jffs2_raw_inode ri = {};
	ri.ino = (u32)inode->i_ino;
	ri.mode = inode->i_mode;
	ri.uid = (u16)inode->i_uid;
	ri.gid = (u16)inode->i_gid;
	ri.isize = (u32)inode->i_size;
	ri.atime = ri.ctime = ri.mtime = jffs2_now(inode);
	u32 writtenlen = 0;
	u8 *base = static_cast<u8 *>(page_address(pg));
	// With 4096-byte pages, 6 bytes at 5 go out as the 7 from 4 to 10; 96 bytes at 4000 reach the
	// page's end and take the whole page along.
	int ret = jffs2_write_inode_range(c, f, &ri, base + aligned_start, (u32)(pg->index << PAGE_SHIFT) + aligned_start,
					  end - aligned_start, &writtenlen);
	if (ret)
		SetPageError(pg);
	// The caller hears only of its own bytes: with start 5 and aligned_start 4, 7 written count as
	// 6, and 1 counts as none.
	if (writtenlen > start - aligned_start)
		writtenlen -= start - aligned_start;
	else
		writtenlen = 0;
	if (writtenlen) {
		// An overwrite inside the file leaves the size alone. Blocks are rounded up, so 1000 bytes
		// make 2.
		if ((u64)inode->i_size < (u64)pos + writtenlen) {
			inode->i_size = pos + writtenlen;
			inode->i_blocks = (inode->i_size + 511) >> 9;
		}
		inode->i_ctime = inode->i_mtime = {(long)ri.ctime, 0};
	}
	// After a short write the page holds bytes the flash lacks, so it has to be read again before
	// use.
	if (start + writtenlen < end)
		ClearPageUptodate(pg);
	else
		SetPageUptodate(pg);
	unlock_page(pg);
	put_page(pg);
	return writtenlen > 0 ? (int)writtenlen : ret;
}

long jffs2_ioctl(struct file *, unsigned int, unsigned long) { return -ENOTTY; }

} // namespace

// No writepage is set, since write_end writes the nodes itself and leaves no page dirty for later.
const struct address_space_operations jffs2_file_address_operations = {
	.readpage = jffs2_readpage_entry,
	.write_begin = jffs2_write_begin,
	.write_end = jffs2_write_end,
};

// The mmap operation refuses shared writable mappings: stores through one would change pages
// without passing write_end.
const struct file_operations jffs2_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.unlocked_ioctl = jffs2_ioctl,
	.mmap = generic_file_readonly_mmap,
	.open = generic_file_open,
	.fsync = jffs2_fsync,
	.splice_read = generic_file_splice_read,
};
