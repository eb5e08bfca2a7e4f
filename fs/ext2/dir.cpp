// ext2 directories: linear entries in the directory's page cache, each
// page checked once before use; listing, search and lookup.
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/writeback.h>

#include "ext2.h"

namespace {

// The shifts by 12 in this code rely on this value, so the two must change together.
constexpr unsigned long DIR_PAGE_SIZE = 4096;

// Directory blocks are flushed before the inode. With datasync, an inode without I_DIRTY_DATASYNC
// is left unwritten. The first failure is the one reported, but a failed buffer flush does not
// stop the inode write.
int ext2_dir_fsync(struct file *file, struct dentry *dentry, int datasync)
{
	struct inode *inode = dentry->d_inode;
	int ret = sync_mapping_buffers(inode->i_mapping);
	if (!(inode->i_state & I_DIRTY) || (datasync && !(inode->i_state & I_DIRTY_DATASYNC)))
		return ret;
	int err = ext2_sync_inode(inode);
	return ret ? ret : err;
}
// Set once a page has been through check_page, so the entry scan is not repeated while the page
// stays cached.
constexpr int PG_checked = PG_owner_priv_1;

// The 16-bit field cannot hold 65536, so 0xFFFF stands for it. No real length is lost, since
// lengths are multiples of 4.
unsigned rec_len_from_disk(u16 dlen) { return dlen == 0xFFFF ? 65536 : dlen; }
// An 8-byte header plus the name, rounded up to 4: a name of 1 needs 12 bytes, a name of 5 needs
// 16.
unsigned rec_len_needed(unsigned name_len) { return (name_len + 8 + 3) & ~3u; }

unsigned long dir_pages(struct inode *dir) { return (unsigned long)((dir->i_size + DIR_PAGE_SIZE - 1) / DIR_PAGE_SIZE); }

// The bytes of page n that hold entries.
unsigned last_byte(struct inode *dir, unsigned long n)
{
	// With a size of 5120, page 0 gives 4096 and page 1 gives 1024. A page that starts exactly at
	// the end gives 0, which ext2_add_link uses to append.
	loff_t rest = dir->i_size - (loff_t)n * DIR_PAGE_SIZE;
	return rest > (loff_t)DIR_PAGE_SIZE ? DIR_PAGE_SIZE : (unsigned)rest;
}

void put_page_ref(struct page *page) { page_cache_release(page); }

// Walks the whole chain of entries and leaves the verdict in the page flags. The quiet argument
// silences the messages, not the verdict.
void check_page(struct page *page, bool quiet)
{
	struct inode *dir = page->mapping->host;
	struct super_block *sb = dir->i_sb;
	const unsigned chunk = (unsigned)sb->s_blocksize;
	const char *kaddr = (const char *)page_address(page);
	const u32 max_inumber = EXT2_SB(sb)->s_es->inodes_count;
	unsigned limit = DIR_PAGE_SIZE;
	unsigned offs = 0;
	const char *error = nullptr;
	const struct ext3_dir_entry *p = nullptr;
	unsigned rec_len = 0;
	// This page holds the end of the directory, so only the tail is checked: size 5120 leaves 1024
	// bytes in page 1. A limit of 0 is the page just past an aligned end, which has no entries yet
	// and passes.
	if ((unsigned long)(dir->i_size >> 12) == page->index) {
		limit = (unsigned)(dir->i_size & (DIR_PAGE_SIZE - 1));
		if (limit & (chunk - 1)) {
			if (!quiet)
				ext2_error(sb, "ext2_check_page", "size of directory #%lu is not a multiple of chunk size",
					   dir->i_ino);
			goto fail;
		}
		if (!limit)
			goto out;
	}
	// The last offset tried is the last one where a 12-byte entry still fits. The limit is a
	// nonzero multiple of the chunk here, so the subtraction cannot wrap.
	for (offs = 0; offs <= limit - rec_len_needed(1); offs += rec_len) {
		p = (const struct ext3_dir_entry *)(kaddr + offs);
		rec_len = rec_len_from_disk(p->rec_len);
		// The minimum comes first because a length of 0 would keep the loop in place. The chunk
		// test compares the first and last byte: with 1024-byte chunks, offset 1020 and length 12
		// end at 1031, in the next chunk, and are refused, while offset 1012 ends at 1023 and
		// passes.
		if (rec_len < rec_len_needed(1))
			error = "rec_len is smaller than minimal";
		else if (rec_len & 3)
			error = "unaligned directory entry";
		else if (rec_len < rec_len_needed(p->name_len))
			error = "rec_len is too small for name_len";
		else if (((offs + rec_len - 1) ^ offs) & ~(chunk - 1))
			error = "directory entry across blocks";
		else if (p->inode > max_inumber)
			error = "inode out of bounds";
		if (error) {
			if (!quiet)
				ext2_error(sb, "ext2_check_page",
					   "bad entry in directory #%lu: : %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d",
					   dir->i_ino, error, (unsigned long)page->index * DIR_PAGE_SIZE + offs,
					   (unsigned long)p->inode, (int)rec_len, (int)p->name_len);
			goto fail;
		}
	}
	// The chain must end exactly at the limit. Stopping at 4088 of 4096 leaves 8 bytes that no
	// entry can fill.
	if (offs != limit) {
		p = (const struct ext3_dir_entry *)(kaddr + offs);
		if (!quiet)
			ext2_error(sb, "ext2_check_page", "entry in directory #%lu spans the page boundaryoffset=%lu, inode=%lu",
				   dir->i_ino, (unsigned long)page->index * DIR_PAGE_SIZE + offs,
				   offs + 4 <= DIR_PAGE_SIZE ? (unsigned long)p->inode : 0ul);
		goto fail;
	}
out:
	page_flag_set_atomic(page, PG_checked);
	return;
fail:
	// A bad page is marked checked too, so later calls fail on PG_error without scanning or
	// reporting it again.
	page_flag_set_atomic(page, PG_checked);
	page_flag_set_atomic(page, PG_error);
}

// Returns the page with a reference the caller must drop, or an ERR_PTR with nothing held. A page
// that failed its check gives -EIO on each call while it stays cached.
struct page *ext2_get_page(struct inode *dir, unsigned long n, bool quiet)
{
	struct address_space *mapping = dir->i_mapping;
	page_filler_t filler = [](void *data, struct page *page) {
		auto *m = (struct address_space *)data;
		return m->a_ops->readpage(nullptr, page);
	};
	struct page *page = read_cache_page(mapping, n, filler, mapping);
	if (IS_ERR(page))
		return page;
	if (!page_flag_test(page, PG_checked))
		check_page(page, quiet);
	if (page_flag_test(page, PG_error)) {
		put_page_ref(page);
		return (struct page *)ERR_PTR(-EIO);
	}
	return page;
}

const struct ext3_dir_entry *next_entry(const struct ext3_dir_entry *p)
{
	return (const struct ext3_dir_entry *)((const char *)p + rec_len_from_disk(p->rec_len));
}

// Indexed by the entry's file_type, giving the d_type handed to filldir. It is the inverse of
// type_by_mode: a regular file is 1 on disk and 8 here.
constexpr unsigned char ext2_filetype_table[8] = {0 /* unknown */, 8, 4, 2, 6, 1, 12, 10};

// The file position is a byte offset into the directory: 5000 resumes in page 1 at offset 904. It
// moves past an entry only after filldir has taken it.
int ext2_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	loff_t pos = filp->f_pos;
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct super_block *sb = inode->i_sb;
	unsigned offset = (unsigned)(pos & (DIR_PAGE_SIZE - 1));
	unsigned long n = (unsigned long)(pos >> 12);
	const unsigned long npages = dir_pages(inode);
	const unsigned chunk_mask = ~((unsigned)sb->s_blocksize - 1);
	bool need_revalidate = filp->f_version != inode->i_version;
	const bool types = EXT2_SB(sb)->s_es->feature_incompat & EXT2_FEATURE_INCOMPAT_FILETYPE;
	// The difference is signed, so an empty directory gives -12 and returns at once.
	if (pos > inode->i_size - (loff_t)rec_len_needed(1))
		return 0;
	for (; n < npages; n++, offset = 0) {
		struct page *page = ext2_get_page(inode, n, false);
		if (IS_ERR(page)) {
			ext2_error(sb, "ext2_readdir", "bad page in #%lu", inode->i_ino);
			// Moves to the start of the next page, so a caller that goes on after the error does
			// not meet the same page again.
			filp->f_pos += DIR_PAGE_SIZE - offset;
			return (int)PTR_ERR(page);
		}
		const char *kaddr = (const char *)page_address(page);
		// The directory changed since this position was stored, so it may now lie inside a merged
		// entry. A chunk always begins with an entry, so the walk restarts there: offset 1100 with
		// 1024-byte chunks is sought from 1024. Offset 0 needs no walk.
		if (need_revalidate) {
			if (offset) {
				// Move on to the first entry at or after the position.
				const char *p = kaddr + (offset & chunk_mask);
				while (p < kaddr + offset) {
					unsigned len = rec_len_from_disk(((const struct ext3_dir_entry *)p)->rec_len);
					if (!len)
						break;
					p += len;
				}
				offset = (unsigned)(p - kaddr);
				filp->f_pos = ((loff_t)n << 12) + offset;
			}
			filp->f_version = inode->i_version;
			need_revalidate = false;
		}
		const auto *de = (const struct ext3_dir_entry *)(kaddr + offset);
		const char *limit = kaddr + last_byte(inode, n) - rec_len_needed(1);
		for (; (const char *)de <= limit; de = next_entry(de)) {
			if (!de->rec_len) {
				ext2_error(sb, "ext2_readdir", "zero-length directory entry");
				put_page_ref(page);
				return -EIO;
			}
			if (de->inode) {
				unsigned char d_type = 0;
				// The bound keeps the index inside the table; a larger type is passed on as
				// unknown.
				if (types && de->file_type < 8)
					d_type = ext2_filetype_table[de->file_type];
				offset = (unsigned)((const char *)de - kaddr);
				int over = filldir(dirent, de->name, de->name_len, ((loff_t)n << 12) | offset, de->inode,
						   d_type);
				// The caller's buffer took no more. The position still names this entry, so the
				// next call offers it again.
				if (over) {
					put_page_ref(page);
					return 0;
				}
			}
			filp->f_pos += rec_len_from_disk(de->rec_len);
		}
		put_page_ref(page);
	}
	return 0;
}

// Names on disk have no terminator, so the lengths must agree before the bytes are compared. Inode
// 0 marks an unused entry, which never matches.
bool names_match(unsigned len, const char *name, const struct ext3_dir_entry *de)
{
	return len == de->name_len && de->inode && !memcmp(name, de->name, len);
}

// The entry of name with its page still held, or none.
struct ext3_dir_entry *ext2_find_entry(struct inode *dir, const struct qstr *child, struct page **res_page)
{
	const unsigned reclen = rec_len_needed(child->len);
	const unsigned long npages = dir_pages(dir);
	struct ext2_incore_inode *ei = EXT2_I(dir);
	*res_page = nullptr;
	if (!npages)
		return nullptr;
	// The search begins at the page of the last hit and wraps around: with 5 pages and a start of
	// 3 it visits 3, 4, 0, 1, 2. A remembered page beyond the present size falls back to 0.
	unsigned long start = ei->i_dir_start_lookup;
	if (start >= npages)
		start = 0;
	unsigned long n = start;
	bool quiet = false;
	do {
		struct page *page = ext2_get_page(dir, n, quiet);
		if (!IS_ERR(page)) {
			const char *kaddr = (const char *)page_address(page);
			const auto *de = (const struct ext3_dir_entry *)kaddr;
			// An entry starting after this point has no room for a name of this length.
			const char *end = kaddr + last_byte(dir, n) - reclen;
			for (; (const char *)de <= end; de = next_entry(de)) {
				if (!de->rec_len) {
					ext2_error(dir->i_sb, "ext2_find_entry", "zero-length directory entry");
					put_page_ref(page);
					return nullptr;
				}
				if (names_match(child->len, (const char *)child->name, de)) {
					ei->i_dir_start_lookup = (u32)n;
					*res_page = page;
					return (struct ext3_dir_entry *)de;
				}
			}
			put_page_ref(page);
		} else {
			// An unreadable page is skipped and the search goes on, with check messages off for
			// the remaining pages.
			quiet = true;
		}
		if (++n >= npages)
			n = 0;
		// A size past what the blocks can hold would loop over holes.
		if (n > (unsigned long)(dir->i_blocks >> 3)) {
			// i_blocks counts 512-byte sectors, eight to a page: with 16 sectors n may reach 2 but
			// not 3.
			ext2_error(dir->i_sb, "ext2_find_entry", "dir %lu size %lld exceeds block count %llu", dir->i_ino,
				   (long long)dir->i_size, (unsigned long long)dir->i_blocks);
			return nullptr;
		}
	} while (n != start);
	return nullptr;
}

u16 rec_len_to_disk(unsigned len) { return len == 65536 ? 0xFFFF : (u16)len; }

// Indexed by the top four bits of the mode: 0100644 shifted right by 12 is 8, a regular file,
// stored as 1.
constexpr unsigned char type_by_mode[16] = {0, 5 /* fifo */, 3 /* chr */, 0, 2 /* dir */, 0, 4 /* blk */, 0,
					    1 /* reg */, 0, 7 /* lnk */, 0, 6 /* sock */, 0, 0, 0};

// Without the filetype feature this byte is the high half of a 16-bit name length, so it must be
// 0.
void set_de_type(struct ext3_dir_entry *de, struct inode *inode)
{
	if (EXT2_SB(inode->i_sb)->s_es->feature_incompat & EXT2_FEATURE_INCOMPAT_FILETYPE)
		de->file_type = type_by_mode[(inode->i_mode >> 12) & 15];
	else
		de->file_type = 0;
}

// Readies the buffers under a range about to be edited, mapping blocks through ext2_get_block. The
// caller holds the page lock, and on failure still has to release it.
int prepare_chunk(struct page *page, loff_t pos, unsigned len)
{
	return block_write_begin(nullptr, page->mapping, pos, len, 0, &page, nullptr, ext2_get_block);
}

// Completes the edit that prepare_chunk began and gives up the page lock on both paths, so callers
// must not unlock afterwards. Their page reference remains theirs to drop.
int commit_chunk(struct page *page, loff_t pos, unsigned len)
{
	struct address_space *mapping = page->mapping;
	struct inode *dir = mapping->host;
	// The new version makes ext2_readdir recheck positions saved before this edit.
	dir->i_version++;
	block_write_end(nullptr, mapping, pos, len, len, page, nullptr);
	if (pos + len > dir->i_size) {
		dir->i_size = pos + len;
		mark_inode_dirty(dir);
	}
	if ((dir->i_sb->s_flags & MS_DIRSYNC) || (dir->i_flags & 0x41))
		return write_one_page(page, 1);
	unlock_page(page);
	return 0;
}

// Run after an edit of the entries. They are changed here as a plain list, so the index flag
// cannot stay set.
void dir_changed(struct inode *dir)
{
	dir->i_mtime = dir->i_ctime = {(long)get_seconds(), 0};
	EXT2_I(dir)->i_flags &= ~0x1000u; // no index
	mark_inode_dirty(dir);
}

// Byte position in the directory: 24 bytes into page 2 is 8192 + 24 = 8216.
loff_t page_pos(struct page *page, const void *p)
{
	return ((loff_t)page->index << 12) + ((const char *)p - (const char *)page_address(page));
}

} // namespace

unsigned long ext2_inode_by_name(struct inode *dir, struct dentry *dentry)
{
	struct page *page;
	struct ext3_dir_entry *de = ext2_find_entry(dir, &dentry->d_name, &page);
	if (!de)
		return 0;
	// The number is copied out before the reference that keeps the entry's page is dropped.
	unsigned long ino = de->inode;
	put_page_ref(page);
	return ino;
}

// On a hit the page reference passes to the caller. ext2_set_link and ext2_delete_entry consume
// it; otherwise it goes back through ext2_put_page.
struct ext3_dir_entry *ext2_find_entry_by_name(struct inode *dir, const struct qstr *name, struct page **page)
{
	return ext2_find_entry(dir, name, page);
}

void ext2_put_page(struct page *page) { put_page_ref(page); }

// Takes the second entry of the first page, where ext2_make_empty puts "..", without comparing the
// name. On success the caller owns the page reference; on failure *p is left untouched.
struct ext3_dir_entry *ext2_dotdot(struct inode *dir, struct page **p)
{
	struct page *page = ext2_get_page(dir, 0, false);
	if (IS_ERR(page))
		return nullptr;
	*p = page;
	return (struct ext3_dir_entry *)next_entry((const struct ext3_dir_entry *)page_address(page));
}

// Points an existing entry at another inode, keeping its name and length. The caller's page
// reference is dropped on success and failure alike.
void ext2_set_link(struct inode *dir, struct ext3_dir_entry *de, struct page *page, struct inode *inode)
{
	loff_t pos = page_pos(page, de);
	unsigned len = rec_len_from_disk(de->rec_len);
	lock_page(page);
	int err = prepare_chunk(page, pos, len);
	if (err) {
		unlock_page(page);
		put_page_ref(page);
		return;
	}
	de->inode = (u32)inode->i_ino;
	set_de_type(de, inode);
	(void)commit_chunk(page, pos, len);
	put_page_ref(page);
	dir_changed(dir);
}

// First fit: takes an unused entry that is large enough, the slack behind a live one, or a fresh
// chunk at the end of the directory.
int ext2_add_link(struct dentry *dentry, struct inode *inode)
{
	struct inode *dir = dentry->d_parent->d_inode;
	const char *name = (const char *)dentry->d_name.name;
	const unsigned namelen = dentry->d_name.len;
	const unsigned chunk = (unsigned)dir->i_sb->s_blocksize;
	const unsigned reclen = rec_len_needed(namelen);
	const unsigned long npages = dir_pages(dir);
	struct page *page = nullptr;
	struct ext3_dir_entry *de = nullptr;
	unsigned rec_len = 0, name_len = 0;
	int err;
	// One page past the last: a new block when every page is full.
	for (unsigned long n = 0; n <= npages; n++) {
		page = ext2_get_page(dir, n, false);
		if (IS_ERR(page))
			return (int)PTR_ERR(page);
		// The lock is held from the scan until commit_chunk, so the slot found is still the slot
		// written.
		lock_page(page);
		char *kaddr = (char *)page_address(page);
		char *dir_end = kaddr + last_byte(dir, n);
		de = (struct ext3_dir_entry *)kaddr;
		// Measured from the page's end, not the directory's, so the scan can reach dir_end and
		// grow the directory inside this page.
		char *limit = kaddr + DIR_PAGE_SIZE - reclen;
		for (; (char *)de <= limit; de = (struct ext3_dir_entry *)((char *)de + rec_len)) {
			if ((char *)de == dir_end) {
				// The end of the directory: a fresh chunk.
				name_len = 0;
				// The new entry spans the whole chunk and is unused, so it is filled like any free
				// one. commit_chunk then raises the size: 4096 becomes 5120 with 1024-byte chunks.
				rec_len = chunk;
				de->rec_len = rec_len_to_disk(chunk);
				de->inode = 0;
				goto got_it;
			}
			if (!de->rec_len) {
				ext2_error(dir->i_sb, "ext2_add_link", "zero-length directory entry");
				err = -EIO;
				goto out_unlock;
			}
			if (names_match(namelen, name, de)) {
				err = -EEXIST;
				goto out_unlock;
			}
			// From here name_len is the space the existing entry really needs, not the length of
			// its name.
			name_len = rec_len_needed(de->name_len);
			rec_len = rec_len_from_disk(de->rec_len);
			if (!de->inode && rec_len >= reclen)
				goto got_it;
			// Room behind a live entry: ".." with a length of 1012 needs 12, so a 5-letter name
			// needing 16 fits, as 1012 is at least 28.
			if (rec_len >= name_len + reclen)
				goto got_it;
		}
		unlock_page(page);
		put_page_ref(page);
	}
	return -EINVAL;
got_it: {
	// Taken before de may move to the split-off half, so the range prepared and committed covers
	// both halves.
	loff_t pos = page_pos(page, de);
	err = prepare_chunk(page, pos, rec_len);
	if (err)
		goto out_unlock;
	// Splits the live entry: 1012 becomes 12 for the old name and 1000 for the new one. The sum is
	// unchanged, so the chain still ends at the chunk's end.
	if (de->inode) {
		auto *de1 = (struct ext3_dir_entry *)((char *)de + name_len);
		de1->rec_len = rec_len_to_disk(rec_len - name_len);
		de->rec_len = rec_len_to_disk(name_len);
		de = de1;
	}
	de->name_len = (u8)namelen;
	memcpy(de->name, name, namelen);
	de->inode = (u32)inode->i_ino;
	set_de_type(de, inode);
	// The page is unlocked by now even on an error, so this path must not go through out_unlock.
	err = commit_chunk(page, pos, rec_len);
	dir_changed(dir);
	put_page_ref(page);
	return err;
}
out_unlock:
	unlock_page(page);
	put_page_ref(page);
	return err;
}

// Removes an entry by letting its predecessor in the same chunk absorb its length. The caller's
// page reference is dropped on all paths.
int ext2_delete_entry(struct ext3_dir_entry *dir_entry, struct page *page)
{
	struct inode *inode = page->mapping->host;
	char *kaddr = (char *)page_address(page);
	// Lengths only lead forward, so the predecessor is found by walking from the chunk's start.
	unsigned from = (unsigned)((char *)dir_entry - kaddr) & ~((unsigned)inode->i_sb->s_blocksize - 1);
	unsigned to = (unsigned)((char *)dir_entry - kaddr) + rec_len_from_disk(dir_entry->rec_len);
	struct ext3_dir_entry *pde = nullptr;
	auto *de = (struct ext3_dir_entry *)(kaddr + from);
	int err;
	while ((char *)de < (char *)dir_entry) {
		if (!de->rec_len) {
			ext2_error(inode->i_sb, "ext2_delete_entry", "zero-length directory entry");
			err = -EIO;
			goto out;
		}
		pde = de;
		de = (struct ext3_dir_entry *)((char *)de + rec_len_from_disk(de->rec_len));
	}
	// The range now starts at the predecessor. With entries at 12 (length 12) and 24 (length 16),
	// deleting the second gives 12 to 40 and a merged length of 28.
	if (pde)
		from = (unsigned)((char *)pde - kaddr);
	{
		loff_t pos = ((loff_t)page->index << 12) + from;
		lock_page(page);
		err = prepare_chunk(page, pos, to - from);
		if (err) {
			unlock_page(page);
			goto out;
		}
		if (pde)
			pde->rec_len = rec_len_to_disk(to - from);
		// The first entry of a chunk has no predecessor to absorb it, so there inode 0 alone marks
		// it free for reuse.
		dir_entry->inode = 0;
		err = commit_chunk(page, pos, to - from);
	}
	dir_changed(inode);
out:
	put_page_ref(page);
	return err;
}

// Writes the first chunk of a new directory, holding "." and "..". commit_chunk sets the size from
// it.
int ext2_make_empty(struct inode *inode, struct inode *parent)
{
	const unsigned chunk = (unsigned)inode->i_sb->s_blocksize;
	struct page *page = grab_cache_page_write_begin(inode->i_mapping, 0, 0);
	if (!page)
		return -ENOMEM;
	int err = prepare_chunk(page, 0, chunk);
	if (err) {
		unlock_page(page);
		put_page_ref(page);
		return err;
	}
	char *kaddr = (char *)page_address(page);
	memset(kaddr, 0, chunk);
	auto *de = (struct ext3_dir_entry *)kaddr;
	de->name_len = 1;
	de->rec_len = rec_len_to_disk(rec_len_needed(1));
	// The literal has four bytes with its terminator, so the name is padded to the 4-byte
	// boundary.
	memcpy(de->name, ".\0\0", 4);
	de->inode = (u32)inode->i_ino;
	set_de_type(de, inode);
	de = (struct ext3_dir_entry *)(kaddr + rec_len_needed(1));
	de->name_len = 2;
	// ".." takes the rest of the chunk, 1012 of 1024 bytes, which is the slack ext2_add_link later
	// splits.
	de->rec_len = rec_len_to_disk(chunk - rec_len_needed(1));
	de->inode = (u32)parent->i_ino;
	memcpy(de->name, "..\0", 4);
	// The type comes from the new directory, which serves for the parent too, as both are
	// directories.
	set_de_type(de, inode);
	err = commit_chunk(page, 0, chunk);
	put_page_ref(page);
	return err;
}

// Returns 1 when no live entry besides "." and ".." is met, and 0 at the first other one or at a
// zero length.
int ext2_empty_dir(struct inode *inode)
{
	const unsigned long npages = dir_pages(inode);
	bool quiet = false;
	for (unsigned long n = 0; n < npages; n++) {
		struct page *page = ext2_get_page(inode, n, quiet);
		if (IS_ERR(page)) {
			quiet = true;
			continue;
		}
		char *kaddr = (char *)page_address(page);
		auto *de = (const struct ext3_dir_entry *)kaddr;
		const char *limit = kaddr + last_byte(inode, n) - rec_len_needed(1);
		for (; (const char *)de <= limit; de = next_entry(de)) {
			if (!de->rec_len) {
				ext2_error(inode->i_sb, "ext2_empty_dir", "zero-length directory entry");
				printk("kaddr=%p, de=%p\n", kaddr, de);
				put_page_ref(page);
				return 0;
			}
			if (!de->inode)
				continue;
			// "." must name this very inode, while ".." may point to any.
			bool ok = de->name[0] == '.' &&
				  ((de->name_len == 1 && de->inode == inode->i_ino) ||
				   (de->name_len == 2 && de->name[1] == '.'));
			if (!ok) {
				put_page_ref(page);
				return 0;
			}
		}
		put_page_ref(page);
	}
	return 1;
}

const struct file_operations ext2_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = ext2_readdir,
	.unlocked_ioctl = ext2_ioctl,
	.compat_ioctl = ext2_compat_ioctl,
	.fsync = ext2_dir_fsync,
};
