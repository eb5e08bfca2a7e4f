// ext2 directories: linear entries in the directory's page cache, each
// page checked once before use; listing, search and lookup.
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/string.h>

#include "ext2.h"

namespace {

constexpr unsigned long DIR_PAGE_SIZE = 4096;
constexpr int PG_checked = PG_owner_priv_1;

unsigned rec_len_from_disk(u16 dlen) { return dlen == 0xFFFF ? 65536 : dlen; }
unsigned rec_len_needed(unsigned name_len) { return (name_len + 8 + 3) & ~3u; }

unsigned long dir_pages(struct inode *dir) { return (unsigned long)((dir->i_size + DIR_PAGE_SIZE - 1) / DIR_PAGE_SIZE); }

// The bytes of page n that hold entries.
unsigned last_byte(struct inode *dir, unsigned long n)
{
	loff_t rest = dir->i_size - (loff_t)n * DIR_PAGE_SIZE;
	return rest > (loff_t)DIR_PAGE_SIZE ? DIR_PAGE_SIZE : (unsigned)rest;
}

void put_page_ref(struct page *page) { page_cache_release(page); }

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
	for (offs = 0; offs <= limit - rec_len_needed(1); offs += rec_len) {
		p = (const struct ext3_dir_entry *)(kaddr + offs);
		rec_len = rec_len_from_disk(p->rec_len);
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
	page_flag_set_atomic(page, PG_checked);
	page_flag_set_atomic(page, PG_error);
}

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

constexpr unsigned char ext2_filetype_table[8] = {0 /* unknown */, 8, 4, 2, 6, 1, 12, 10};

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
	if (pos > inode->i_size - (loff_t)rec_len_needed(1))
		return 0;
	for (; n < npages; n++, offset = 0) {
		struct page *page = ext2_get_page(inode, n, false);
		if (IS_ERR(page)) {
			ext2_error(sb, "ext2_readdir", "bad page in #%lu", inode->i_ino);
			filp->f_pos += DIR_PAGE_SIZE - offset;
			return (int)PTR_ERR(page);
		}
		const char *kaddr = (const char *)page_address(page);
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
				if (types && de->file_type < 8)
					d_type = ext2_filetype_table[de->file_type];
				offset = (unsigned)((const char *)de - kaddr);
				int over = filldir(dirent, de->name, de->name_len, ((loff_t)n << 12) | offset, de->inode,
						   d_type);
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

bool names_match(unsigned len, const char *name, const struct ext3_dir_entry *de)
{
	return len == de->name_len && de->inode && !memcmp(name, de->name, len);
}

// The entry of name with its page still held, or none.
const struct ext3_dir_entry *ext2_find_entry(struct inode *dir, const struct qstr *child, struct page **res_page)
{
	const unsigned reclen = rec_len_needed(child->len);
	const unsigned long npages = dir_pages(dir);
	struct ext2_inode_info *ei = EXT2_I(dir);
	*res_page = nullptr;
	if (!npages)
		return nullptr;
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
					return de;
				}
			}
			put_page_ref(page);
		} else {
			quiet = true;
		}
		if (++n >= npages)
			n = 0;
		// A size past what the blocks can hold would loop over holes.
		if (n > (unsigned long)(dir->i_blocks >> 3)) {
			ext2_error(dir->i_sb, "ext2_find_entry", "dir %lu size %lld exceeds block count %llu", dir->i_ino,
				   (long long)dir->i_size, (unsigned long long)dir->i_blocks);
			return nullptr;
		}
	} while (n != start);
	return nullptr;
}

struct dentry *ext2_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	if (dentry->d_name.len > EXT2_NAME_LEN)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	struct inode *inode = nullptr;
	unsigned long ino = ext2_inode_by_name(dir, dentry);
	if (ino) {
		inode = ext2_iget(dir->i_sb, ino);
		if (IS_ERR(inode))
			return (struct dentry *)inode;
	}
	return d_splice_alias(inode, dentry);
}

} // namespace

unsigned long ext2_inode_by_name(struct inode *dir, struct dentry *dentry)
{
	struct page *page;
	const struct ext3_dir_entry *de = ext2_find_entry(dir, &dentry->d_name, &page);
	if (!de)
		return 0;
	unsigned long ino = de->inode;
	put_page_ref(page);
	return ino;
}

const struct file_operations ext2_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = ext2_readdir,
};

const struct inode_operations ext2_dir_inode_operations = {
	.lookup = ext2_lookup,
};
