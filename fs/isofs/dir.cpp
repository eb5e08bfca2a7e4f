// Directories: the walk over their records, the names they show, readdir.
#include "isofs.h"
#include <quarn/buffer_head.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/dcache.h>
#include <quarn/libfs.h>

// Rock Ridge, then Joliet, then the mapping.
extern "C" int isofs_display_name(const u8 *de, char *out, struct inode *dir)
{
	struct isofs_mount_info *sbi = ISOFS_SB(dir->i_sb);
	// A zero from the Rock Ridge lookup means it has no name for this record, so the next scheme
	// is tried; any other value, a negative one included, goes straight to the caller.
	if (sbi->rock) {
		int len = isofs_rr_get_name(de, out, dir);
		if (len)
			return len;
	}
	if (sbi->joliet_level)
		return isofs_joliet_name(de, out, dir);
	int len = de[ISO_REC_NAME_LEN];
	if (sbi->mapping == 'a')
		return isofs_acorn_name(de, len, out, dir);
	if (sbi->mapping == 'n')
		return isofs_normal_name_map(de + ISO_REC_NAME, len, out);
	// No terminator is written, so callers must use the returned length.
	memcpy(out, de + ISO_REC_NAME, (size_t)len);
	return len;
}

extern "C" bool isofs_entry_shown(const struct isofs_mount_info *sbi, const u8 *de)
{
	u8 flags = iso_rec_flags(sbi, de);
	// The two options have opposite senses: hidden entries are dropped only when hide is 'y',
	// associated ones unless showassoc is 'y'.
	if (sbi->hide == 'y' && (flags & ISO_FLAG_HIDDEN))
		return false;
	if (sbi->showassoc != 'y' && (flags & ISO_FLAG_ASSOCIATED))
		return false;
	return true;
}

extern "C" void isofs_dir_done(struct isofs_dir_cursor *c)
{
	brelse(c->bh);
	// The null pointer makes isofs_dir_next read the block at pos afresh.
	c->bh = nullptr;
}

// On 1, *rec points into c->bh or c->tmp, so it holds only until the next call or isofs_dir_done.
extern "C" int isofs_dir_next(struct isofs_dir_cursor *c, const u8 **rec)
{
	struct inode *dir = c->dir;
	unsigned long bufsize = dir->i_sb->s_blocksize;
	unsigned bits = dir->i_sb->s_blocksize_bits;
	while (c->pos < dir->i_size) {
		unsigned long offset = (unsigned long)c->pos & (bufsize - 1);
		if (!c->bh) {
			c->bh = isofs_read_file_block(dir, (unsigned long)(c->pos >> bits));
			if (!c->bh)
				return 0;
		}
		const u8 *de = (const u8 *)c->bh->data + offset;
		unsigned len = de[ISO_REC_LENGTH];
		// A zero length means the rest of this 2048-byte sector is unused. The position rounds up
		// to the next sector: 2148 becomes 4196, then 4096 after masking.
		if (!len) {
			isofs_dir_done(c);
			c->pos = (c->pos + ISOFS_BLOCK_SIZE) & ~(loff_t)(ISOFS_BLOCK_SIZE - 1);
			continue;
		}
		// Saved before a split record swaps the buffer, so the place is where the record starts.
		c->rec_block = (unsigned long)c->bh->blocknr;
		c->rec_offset = offset;
		unsigned long next = offset + len;
		// With 1024-byte blocks, a 60-byte record at offset 1000 gives 24 bytes from this block
		// and 36 from the next. The second buffer is kept, since pos then lands at offset 36
		// inside it.
		if (next > bufsize) {
			unsigned frag = (unsigned)(bufsize - offset);
			memcpy(c->tmp, de, frag);
			isofs_dir_done(c);
			c->bh = isofs_read_file_block(dir, (unsigned long)(c->pos >> bits) + 1);
			if (!c->bh)
				return 0;
			memcpy(c->tmp + frag, c->bh->data, len - frag);
			de = c->tmp;
		} else if (next == bufsize) {
			// The record stays readable in tmp after its block goes.
			memcpy(c->tmp, de, len);
			de = c->tmp;
			isofs_dir_done(c);
		}
		c->pos += len;
		// Checked after assembly because the name length, byte 32, may lie in the second block. A
		// 12-byte name needs a record of at least 45 bytes.
		if (len < ISO_REC_NAME || len < (unsigned)(ISO_REC_NAME + de[ISO_REC_NAME_LEN])) {
			printk(KERN_NOTICE "iso9660: Corrupted directory entry in block %lu of inode %lu\n",
			       (unsigned long)(c->pos >> bits), dir->i_ino);
			isofs_dir_done(c);
			return -EIO;
		}
		*rec = de;
		return 1;
	}
	return 0;
}

constexpr unsigned dt_unknown = 0, dt_dir = 4;

static u64 parent_ino(struct dentry *dentry)
{
	// The lock keeps d_parent from changing while its inode number is read.
	spin_lock(&dentry->d_lock);
	u64 ino = dentry->d_parent->d_inode->i_ino;
	spin_unlock(&dentry->d_lock);
	return ino;
}

static int do_readdir(struct file *filp, void *dirent, filldir_t filldir, char *names, u8 *tmp)
{
	struct inode *dir = filp->f_path.dentry->d_inode;
	struct isofs_mount_info *sbi = ISOFS_SB(dir->i_sb);
	unsigned bits = dir->i_sb->s_blocksize_bits;
	struct isofs_dir_cursor c = {dir, filp->f_pos, nullptr, tmp, 0, 0};
	bool in_sections = false;
	unsigned long first_block = 0, first_offset = 0;
	const u8 *de;
	int r;
	for (;;) {
		loff_t here = c.pos;
		r = isofs_dir_next(&c, &de);
		if (r <= 0)
			break;
		u8 flags = iso_rec_flags(sbi, de);
		// A file of several sections is numbered by its first record. A directory is numbered by
		// the start of its own extent, at offset 0.
		if (!in_sections) {
			first_block = c.rec_block;
			first_offset = c.rec_offset;
			if (flags & ISO_FLAG_DIRECTORY) {
				first_block = isonum_733(de + ISO_REC_EXTENT) + de[ISO_REC_EXT_ATTR];
				first_offset = 0;
			}
		}
		// Only the last section's record goes on to filldir, so the file is listed once.
		in_sections = flags & ISO_FLAG_MORE_SECTIONS;
		if (in_sections) {
			filp->f_pos = c.pos;
			continue;
		}
		// Numbers count 32-byte slots, as in read_inode: with 2048-byte blocks, block 20 and
		// offset 96 give 1280 + 3 = 1283. Records are at least 33 bytes long, so two in one block
		// never share a slot.
		unsigned long ino = (first_block << (bits - 5)) | (first_offset >> 5);
		int fill;
		if (de[ISO_REC_NAME_LEN] == 1 && de[ISO_REC_NAME] == 0)
			fill = filldir(dirent, ".", 1, here, dir->i_ino, dt_dir);
		else if (de[ISO_REC_NAME_LEN] == 1 && de[ISO_REC_NAME] == 1)
			fill = filldir(dirent, "..", 2, here, parent_ino(filp->f_path.dentry), dt_dir);
		else if (!isofs_entry_shown(sbi, de))
			fill = 0;
		else {
			int len = isofs_display_name(de, names, dir);
			fill = len > 0 ? filldir(dirent, names, len, here, ino, dt_unknown) : 0;
		}
		// A refusal from filldir ends the call without an error. f_pos has not moved past the
		// refused entry, so the next call offers it again.
		if (fill < 0) {
			r = 0;
			break;
		}
		filp->f_pos = c.pos;
	}
	isofs_dir_done(&c);
	return r < 0 ? r : 0;
}

static int isofs_fop_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	lock_kernel();
	// One page serves both buffers: names are built from its start, split records from byte 1024.
	int r = do_readdir(filp, dirent, filldir, page, (u8 *)page + 1024);
	unlock_kernel();
	free_page((unsigned long)page);
	return r;
}

const struct file_operations isofs_dir_operations = {
	.read = generic_read_dir,
	.readdir = isofs_fop_readdir,
};
