// ISO 9660 inodes: reading one from its directory record, files of several
// sections, the block map and the inode cache keyed by the record's place.
#include "isofs.h"
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>

namespace {

// read_level3_size tests this after counting, so a 101st record is still summed before the walk
// stops.
constexpr int max_sections = 100;

struct inode_place {
	unsigned long block, offset;
};

// Different places may share a hash value, so the cache needs this exact comparison of block and
// offset.
int place_test(struct inode *inode, void *data)
{
	auto *p = (inode_place *)data;
	return ISOFS_I(inode)->record_block == p->block && ISOFS_I(inode)->record_offset == p->offset;
}

// Fills in the key of a new inode before read_inode runs, which finds the record through these two
// fields.
int place_set(struct inode *inode, void *data)
{
	auto *p = (inode_place *)data;
	ISOFS_I(inode)->record_block = p->block;
	ISOFS_I(inode)->record_offset = p->offset;
	return 0;
}

// The record at (block, offset): in *bh when it lies inside the block,
// else assembled into *copy (the caller frees it). 0 or an error.
int fetch_record(struct super_block *sb, unsigned long block, unsigned long offset, struct buffer_head **bh,
		 u8 **copy, const u8 **de)
{
	unsigned long bufsize = sb->s_blocksize;
	*copy = nullptr;
	*bh = isofs_bread(sb, block);
	if (!*bh) {
		printk(KERN_WARNING "ISOFS: unable to read i-node block\n");
		return -EIO;
	}
	const u8 *rec = (const u8 *)(*bh)->data + offset;
	unsigned len = rec[ISO_REC_LENGTH];
	// Here *de points into the buffer, so the caller must hold *bh for as long as it uses the
	// record.
	if (offset + len <= bufsize) {
		*de = rec;
		return 0;
	}
	u8 *tmp = (u8 *)kmalloc(len, GFP_KERNEL);
	if (!tmp) {
		printk(KERN_INFO "%s: out of memory\n", "isofs_read_inode");
		brelse(*bh);
		*bh = nullptr;
		return -ENOMEM;
	}
	// With 2048-byte blocks, a 100-byte record at offset 2000 takes 48 bytes from this block and
	// 52 from the next.
	unsigned frag = (unsigned)(bufsize - offset);
	memcpy(tmp, rec, frag);
	brelse(*bh);
	*bh = isofs_bread(sb, block + 1);
	// On this path nothing is left for the caller to release: the first buffer is gone, tmp is
	// freed and *copy is still null.
	if (!*bh) {
		kfree(tmp);
		printk(KERN_WARNING "ISOFS: unable to read i-node block\n");
		return -EIO;
	}
	memcpy(tmp + frag, (*bh)->data, len - frag);
	*copy = tmp;
	*de = tmp;
	return 0;
}

// Walks the sections of a file from its own record: their sizes summed,
// the second one's place stored as the next section.
int read_level3_size(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned long bufsize = sb->s_blocksize;
	struct isofs_inode_info *ei = ISOFS_I(inode);
	unsigned long block = ei->record_block, offset = ei->record_offset;
	struct buffer_head *bh = nullptr;
	// A record's length is a single byte, so 256 bytes hold any record.
	u8 tmp[256];
	int sections = 0;
	inode->i_size = 0;
	ei->following_section_block = ei->following_section_offset = 0;
	for (;;) {
		if (!bh) {
			bh = isofs_bread(sb, block);
			if (!bh) {
				printk(KERN_INFO "ISOFS: unable to read i-node block %lu\n", block);
				return -EIO;
			}
		}
		const u8 *de = (const u8 *)bh->data + offset;
		unsigned len = de[ISO_REC_LENGTH];
		// A zero length means no further record in this block; the walk goes on at the start of
		// the next one.
		if (!len) {
			brelse(bh);
			bh = nullptr;
			offset = 0;
			block++;
			continue;
		}
		// The record's starting place is kept, since block and offset move on before it is known
		// whether this is the second section.
		unsigned long here_block = block, here_offset = offset;
		if (offset + len > bufsize) {
			unsigned frag = (unsigned)(bufsize - offset);
			memcpy(tmp, de, frag);
			brelse(bh);
			bh = isofs_bread(sb, ++block);
			if (!bh) {
				printk(KERN_INFO "ISOFS: unable to read i-node block %lu\n", block);
				return -EIO;
			}
			memcpy(tmp + frag, bh->data, len - frag);
			// The next record starts right after the tail just copied from the new block.
			offset = len - frag;
			de = tmp;
		} else {
			offset += len;
			if (offset == bufsize) {
				brelse(bh);
				bh = nullptr;
				offset = 0;
				block++;
			}
		}
		// The size and flags fields read below lie within the first 33 bytes.
		if (len < ISO_REC_NAME) {
			brelse(bh);
			return -EIO;
		}
		inode->i_size += isonum_733(de + ISO_REC_SIZE);
		// The count is still that of the records before this one, so 1 means the second section.
		// Later places need no storing: the second section's record, read as an inode of its own,
		// runs this same walk and stores the third as its follower.
		if (sections == 1) {
			ei->following_section_block = here_block;
			ei->following_section_offset = here_offset;
		}
		sections++;
		if (!(iso_rec_flags(ISOFS_SB(sb), de) & ISO_FLAG_MORE_SECTIONS))
			break;
		// Stopping here still returns 0, with i_size holding the sum so far.
		if (sections > max_sections) {
			printk(KERN_INFO "%s: More than 100 file sections ?!?, aborting...\n"
					 "isofs_read_level3_size: inode=%lu\n",
			       "isofs_read_level3_size", inode->i_ino);
			break;
		}
	}
	brelse(bh);
	return 0;
}

const struct file_operations isofs_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.aio_read = generic_file_aio_read,
	.mmap = generic_file_readonly_mmap,
	.splice_read = generic_file_splice_read,
};

int isofs_readpage(struct file *file, struct page *page) { return block_read_full_page(page, isofs_get_block); }

u64 isofs_bmap(struct address_space *mapping, u64 block)
{
	return generic_block_bmap(mapping, block, isofs_get_block);
}

const struct address_space_operations isofs_aops = {
	.readpage = isofs_readpage,
	.sync_page = block_sync_page,
	.bmap = isofs_bmap,
};

const struct inode_operations isofs_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
};

// read_inode itself sets only directory and regular modes, so it must call this after
// isofs_rr_parse_inode, with the mode and data format final.
void set_operations(struct inode *inode)
{
	if (S_ISREG(inode->i_mode)) {
		inode->i_fop = &isofs_file_operations;
		inode->i_data.a_ops = ISOFS_I(inode)->data_format == ISOFS_FORMAT_ZISOFS ? &zisofs_aops : &isofs_aops;
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = &isofs_dir_inode_operations;
		inode->i_fop = &isofs_dir_operations;
	} else if (S_ISLNK(inode->i_mode)) {
		// The link text is read through the page cache, which is why a symlink needs both inode
		// and address space operations.
		inode->i_op = &isofs_symlink_inode_operations;
		inode->i_data.a_ops = &isofs_symlink_aops;
	} else {
		init_special_inode(inode, inode->i_mode, inode->i_rdev);
	}
}

// Must run once i_size is set and before i_blocks is computed from it.
void apply_size_rules(struct inode *inode, const u8 *de)
{
	// With cruft set only the low 24 bits of the size count: 0x01000800 becomes 0x800.
	if (ISOFS_SB(inode->i_sb)->cruft)
		inode->i_size &= 0x00ffffff;
	// An interleaved file keeps its inode but appears empty, whereas a nonzero unit size is only
	// logged.
	if (de[ISO_REC_INTERLEAVE]) {
		printk(KERN_DEBUG "ISOFS: Interleaved files not (yet) supported.\n");
		inode->i_size = 0;
	}
	if (de[ISO_REC_UNIT_SIZE])
		printk(KERN_DEBUG "ISOFS: File unit size != 0 for ISO file (%ld).\n", (long)inode->i_ino);
}

int read_inode(struct inode *inode, bool follow_cl)
{
	struct super_block *sb = inode->i_sb;
	struct isofs_mount_info *sbi = ISOFS_SB(sb);
	struct isofs_inode_info *ei = ISOFS_I(inode);
	struct buffer_head *bh;
	u8 *copy;
	const u8 *de;
	// A failed fetch has already released everything, so this returns directly instead of going
	// through out.
	if (int err = fetch_record(sb, ei->record_block, ei->record_offset, &bh, &copy, &de); err)
		return err;
	int err = 0;
	// Fixed fields and the name must lie inside the record.
	if (de[ISO_REC_LENGTH] < ISO_REC_NAME || de[ISO_REC_LENGTH] < ISO_REC_NAME + de[ISO_REC_NAME_LEN]) {
		err = -EIO;
		goto out;
	}
	// The same packing as in do_readdir, so a listed number agrees with the inode's for the same
	// place.
	inode->i_ino = (ei->record_block << (sb->s_blocksize_bits - 5)) | (ei->record_offset >> 5);
	ei->data_format = ISOFS_FORMAT_NORMAL;
	memset(ei->compress_params, 0, sizeof(ei->compress_params));
	if (iso_rec_flags(sbi, de) & ISO_FLAG_DIRECTORY)
		inode->i_mode = (unsigned short)(S_IFDIR | sbi->dmode);
	else
		inode->i_mode = (unsigned short)(S_IFREG | sbi->fmode);
	inode->i_nlink = 1;
	inode->i_uid = sbi->uid;
	inode->i_gid = sbi->gid;
	inode->i_blocks = 0;
	// This is the size of this record's section alone, while i_size covers all sections.
	// isofs_get_blocks needs the separate value to tell where one section ends.
	ei->first_section_bytes = isonum_733(de + ISO_REC_SIZE);
	if (iso_rec_flags(sbi, de) & ISO_FLAG_MORE_SECTIONS) {
		err = read_level3_size(inode);
		if (err)
			goto out;
	} else {
		// A zero block marks the last section and ends the walk in isofs_get_blocks.
		ei->following_section_block = ei->following_section_offset = 0;
		inode->i_size = isonum_733(de + ISO_REC_SIZE);
	}
	apply_size_rules(inode, de);
	inode->i_mtime.tv_sec = inode->i_atime.tv_sec = inode->i_ctime.tv_sec =
		isofs_time_to_unix(de + ISO_REC_DATE, sbi->high_sierra);
	inode->i_mtime.tv_nsec = inode->i_atime.tv_nsec = inode->i_ctime.tv_nsec = 0;
	// Extended attribute blocks come before the data: extent 100 with 2 of them puts the first
	// data block at 102.
	ei->first_extent_block = isonum_733(de + ISO_REC_EXTENT) + de[ISO_REC_EXT_ATTR];
	// Counted in 512-byte units, rounded up: 1000 bytes give 2.
	inode->i_blocks = (u64)((inode->i_size + 511) >> 9);
	if (!sbi->high_sierra) {
		err = isofs_rr_parse_inode(de, inode, follow_cl);
		if (err)
			goto out;
		// A nonzero owner from the mount wins over whatever the Rock Ridge parse left; 0 leaves
		// that in place. The group works the same way.
		if (sbi->uid)
			inode->i_uid = sbi->uid;
		if (sbi->gid)
			inode->i_gid = sbi->gid;
	}
	set_operations(inode);
out:
	// Freed only here, since de points into one of the two until the parsing is over.
	kfree(copy);
	brelse(bh);
	return err;
}

struct inode *inode_at(struct super_block *sb, unsigned long block, unsigned long offset, bool follow_cl)
{
	// An offset below the block size also keeps the hash value's low bits apart from the block
	// number: with 2048-byte blocks, block 20 and offset 96 give 40960 + 96 = 41056.
	if (offset >= sb->s_blocksize)
		return (struct inode *)ERR_PTR(-EINVAL);
	inode_place place = {block, offset};
	unsigned long hashval = (block << sb->s_blocksize_bits) | offset;
	struct inode *inode = iget5_locked(sb, hashval, place_test, place_set, &place);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	// Only a new inode is read from disc. A cached one is returned as it stands, so follow_cl has
	// no effect on it.
	if (inode->i_state & I_NEW) {
		int err = read_inode(inode, follow_cl);
		if (err) {
			// A new inode comes back locked, so both paths must end that state: iget_failed after
			// an error, unlock_new_inode after success.
			iget_failed(inode);
			return (struct inode *)ERR_PTR(err);
		}
		unlock_new_inode(inode);
	}
	return inode;
}

} // namespace

extern "C" struct inode *isofs_inode_at(struct super_block *sb, unsigned long block, unsigned long offset)
{
	return inode_at(sb, block, offset, true);
}

extern "C" struct inode *isofs_inode_at_nocl(struct super_block *sb, unsigned long block, unsigned long offset)
{
	return inode_at(sb, block, offset, false);
}

// The next section's record: its first extent, size and follower.
static int next_section(struct inode *inode, unsigned long *firstext, unsigned long *sect_size,
			unsigned long *nextblk, unsigned long *nextoff)
{
	// The follower's record is read as a full inode through the cache, so repeated walks can find
	// it there.
	struct inode *ninode = isofs_inode_at(inode->i_sb, *nextblk, *nextoff);
	if (IS_ERR(ninode))
		return (int)PTR_ERR(ninode);
	*firstext = ISOFS_I(ninode)->first_extent_block;
	*sect_size = ISOFS_I(ninode)->first_section_bytes >> inode->i_sb->s_blocksize_bits;
	*nextblk = ISOFS_I(ninode)->following_section_block;
	*nextoff = ISOFS_I(ninode)->following_section_offset;
	// The reference is dropped only after the four values are copied out.
	iput(ninode);
	return 0;
}

// Maps up to nblocks consecutive file blocks from iblock on. A buffer already in bh[] gets its
// mapping set; a null entry is filled with a device buffer.
extern "C" int isofs_get_blocks(struct inode *inode, long iblock, struct buffer_head **bh, unsigned long nblocks)
{
	struct isofs_inode_info *ei = ISOFS_I(inode);
	unsigned bits = inode->i_sb->s_blocksize_bits;
	if (iblock < 0) {
		printk(KERN_DEBUG "%s: block number too large\n", "isofs_get_blocks");
		return -EIO;
	}
	unsigned long b_off = (unsigned long)iblock, offset = 0, section = 0;
	unsigned long firstext = ei->first_extent_block;
	unsigned long sect_size = ei->first_section_bytes >> bits;
	unsigned long nextblk = ei->following_section_block, nextoff = ei->following_section_offset;
	int rv = 0, err = 0;
	lock_kernel();
	while (nblocks) {
		// Reads of a whole page may run past the end of the file, so the limit is rounded up by a
		// page. With 4096-byte pages, 2048-byte blocks and a 100-byte file it is 2. Going beyond
		// ends the loop without an error.
		if (b_off > (unsigned long)((inode->i_size + PAGE_SIZE - 1) >> bits)) {
			printk(KERN_DEBUG "%s: block >= EOF (%ld, %ld)\n", "isofs_get_blocks", (long)b_off,
			       (long)((inode->i_size + PAGE_SIZE - 1) >> bits));
			break;
		}
		// offset is the file block where the current section starts. With sections of 10 and 5
		// blocks, file block 12 moves offset to 10 and maps to the second section's first block
		// plus 2. The state carries over to the following blocks, so the walk does not restart.
		while (b_off >= offset + sect_size && nextblk) {
			offset += sect_size;
			err = next_section(inode, &firstext, &sect_size, &nextblk, &nextoff);
			if (err)
				goto out;
			if (++section > 100) {
				printk(KERN_DEBUG "%s: More than 100 file sections ?!? aborting...\n", "isofs_get_blocks");
				printk(KERN_DEBUG "%s: block=%ld firstext=%u sect_size=%u nextblk=%lu nextoff=%lu\n",
				       "isofs_get_blocks", (long)iblock, (unsigned)firstext, (unsigned)sect_size, nextblk,
				       nextoff);
				goto out;
			}
		}
		if (*bh) {
			map_bh(*bh, inode->i_sb->s_bdev, firstext + b_off - offset);
		} else {
			*bh = __getblk(inode->i_sb->s_bdev, firstext + b_off - offset, (unsigned)inode->i_sb->s_blocksize);
			if (!*bh) {
				err = -EIO;
				goto out;
			}
		}
		bh++;
		b_off++;
		nblocks--;
		rv++;
	}
out:
	unlock_kernel();
	// Blocks already mapped take precedence over a later error; the error is returned only when
	// none were.
	return rv ? rv : err;
}

extern "C" int isofs_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh_result, int create)
{
	if (create) {
		printk(KERN_DEBUG "%s: Kernel tries to allocate a block\n", "isofs_get_block");
		return -EROFS;
	}
	int ret = isofs_get_blocks(inode, (long)iblock, &bh_result, 1);
	// A count of 0 also becomes 0 here, with bh_result left as it was, so success alone does not
	// prove a mapping.
	return ret < 0 ? ret : 0;
}

extern "C" struct buffer_head *isofs_read_file_block(struct inode *inode, unsigned long block)
{
	// This buffer head only carries the block number out of isofs_get_block; the data is read into
	// a separate buffer, which the caller must release.
	struct buffer_head dummy = {};
	dummy.blocknr = ~0ull;
	// The mapped test catches blocks beyond the end of the file, for which isofs_get_block returns
	// 0 without mapping anything.
	if (isofs_get_block(inode, block, &dummy, 0) || !buffer_mapped(&dummy))
		return nullptr;
	return isofs_bread(inode->i_sb, (unsigned long)dummy.blocknr);
}
