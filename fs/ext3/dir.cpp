// Directory listing: in block order the file position is the byte offset
// of the next entry, re-synchronised to an entry boundary when the
// directory changed between calls; in hash order (indexed directories) it
// is half the hash of the next entry, and the entries of a hash range are
// collected into an ordered tree first.
#include <quarn/bitops.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/libfs.h>
#include <quarn/rbtree.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#include "ext3_internal.h"

namespace {

// Lies outside the errno range, so ext3_readdir() can tell a bad index from a real error and fall
// back to block order.
constexpr int ERR_BAD_DX_DIR = -75000;
constexpr loff_t EXT3_HTREE_EOF_POS = 0x7FFFFFFF;

// One collected name. Only the first of several names with equal hashes is linked into the tree;
// the others hang off its next pointer.
struct ext3_name_node {
	u32 hash;
	u32 minor_hash;
	struct rb_node node;
	struct ext3_name_node *next; // equal (hash, minor hash)
	u32 inode;
	u8 name_len;
	u8 file_type;
	char name[];
};

// The state of a hash-order listing, kept in the open file's private_data between calls. curr_node
// is the place in the tree, extra_fname a name the caller had no room for, last_pos the position
// the previous call left, and next_hash the start of the range to collect next.
struct ext3_dir_cursor {
	struct rb_root root;
	struct rb_node *curr_node;
	struct ext3_name_node *extra_fname;
	loff_t last_pos;
	u32 curr_hash;
	u32 curr_minor_hash;
	u32 next_hash;
	u32 fill_hash; // where the last collection started
};

// Halving keeps positions within 31 bits but loses the lowest bit: hash 0x80000003 becomes
// position 0x40000001, which converts back to 0x80000002.
loff_t hash2pos(u32 major) { return major >> 1; }
u32 pos2maj_hash(loff_t pos) { return ((u32)pos << 1) & 0xFFFFFFFF; }

// Frees children before parents without recursion or rebalancing: go down to a leaf, free it,
// clear the parent's link to it and carry on from the parent.
void ext3_name_tree_free(struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		if (n->rb_left) {
			n = n->rb_left;
			continue;
		}
		if (n->rb_right) {
			n = n->rb_right;
			continue;
		}
		// Has to be read first, because the tree node lies inside the memory freed below.
		struct rb_node *parent = rb_parent(n);
		auto *fname = rb_entry(n, struct ext3_name_node, node);
		while (fname) {
			struct ext3_name_node *old = fname;
			fname = fname->next;
			kfree(old);
		}
		if (!parent)
			root->rb_node = nullptr;
		else if (parent->rb_left == n)
			parent->rb_left = nullptr;
		else
			parent->rb_right = nullptr;
		n = parent;
	}
	root->rb_node = nullptr;
}

void ext3_dir_cursor_free(struct ext3_dir_cursor *cursor)
{
	ext3_name_tree_free(&cursor->root);
	kfree(cursor);
}

struct ext3_dir_cursor *create_cursor(loff_t pos)
{
	auto *p = (struct ext3_dir_cursor *)kzalloc(sizeof(struct ext3_dir_cursor), GFP_KERNEL);
	if (!p)
		return nullptr;
	p->root = RB_ROOT;
	p->curr_hash = pos2maj_hash(pos);
	return p;
}

// Passes on a node's whole chain of equal hashes, all at one position. A non-zero return means
// that filldir refused a name.
int call_filldir(struct file *filp, void *dirent, filldir_t filldir, struct ext3_name_node *fname)
{
	auto *info = (struct ext3_dir_cursor *)filp->private_data;
	struct inode *inode = filp->f_dentry->d_inode;
	if (!fname) {
		printk("call_filldir: called with null fname?!?\n");
		return 0;
	}
	loff_t curr_pos = hash2pos(fname->hash);
	while (fname) {
		int error = filldir(dirent, fname->name, fname->name_len, curr_pos, fname->inode,
				    ext3_dtype(inode->i_sb, fname->file_type));
		if (error) {
			// The position cannot tell names of one chain apart, so the refused name itself is
			// remembered for the next call.
			filp->f_pos = curr_pos;
			info->extra_fname = fname;
			return error;
		}
		fname = fname->next;
	}
	return 0;
}

// Lists the tree in hash order and refills it one hash range at a time through
// ext3_name_tree_fill(), until no range is left or filldir refuses a name.
int ext3_dx_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	auto *info = (struct ext3_dir_cursor *)filp->private_data;
	struct inode *inode = filp->f_dentry->d_inode;
	if (!info) {
		info = create_cursor(filp->f_pos);
		if (!info)
			return -ENOMEM;
		filp->private_data = info;
	}
	if (filp->f_pos == EXT3_HTREE_EOF_POS)
		return 0;
	// The position was moved since the last call, so the collected names no longer apply and
	// collection restarts from the hash it stands for.
	if (info->last_pos != filp->f_pos) {
		ext3_name_tree_free(&info->root);
		info->curr_node = nullptr;
		info->extra_fname = nullptr;
		info->curr_hash = pos2maj_hash(filp->f_pos);
		info->curr_minor_hash = 0;
	}
	// Finishes the chain that was cut short. curr_node still points at its node, so the walk then
	// moves on to the next one.
	if (info->extra_fname) {
		if (call_filldir(filp, dirent, filldir, info->extra_fname))
			goto finished;
		info->extra_fname = nullptr;
		goto next_node;
	} else if (!info->curr_node) {
		info->curr_node = rb_first(&info->root);
	}
	for (;;) {
		// The tree is collected when it is used up, and again when the directory has changed; the
		// current hash pair makes a new collection resume where the listing stands.
		if (!info->curr_node || filp->f_version != inode->i_version) {
			info->curr_node = nullptr;
			ext3_name_tree_free(&info->root);
			filp->f_version = inode->i_version;
			info->fill_hash = info->curr_hash;
			int ret = ext3_name_tree_fill(filp, info->curr_hash, info->curr_minor_hash, &info->next_hash);
			// Also hands ERR_BAD_DX_DIR to ext3_readdir().
			if (ret < 0)
				return ret;
			if (ret == 0) {
				filp->f_pos = EXT3_HTREE_EOF_POS;
				break;
			}
			info->curr_node = rb_first(&info->root);
		}
		{
			auto *fname = rb_entry(info->curr_node, struct ext3_name_node, node);
			info->curr_hash = fname->hash;
			info->curr_minor_hash = fname->minor_hash;
			if (call_filldir(filp, dirent, filldir, fname))
				break;
		}
	next_node:
		info->curr_node = rb_next(info->curr_node);
		// Recording the next node's hashes before it is listed keeps a refill from starting over
		// at the node just finished.
		if (info->curr_node) {
			auto *fname = rb_entry(info->curr_node, struct ext3_name_node, node);
			info->curr_hash = fname->hash;
			info->curr_minor_hash = fname->minor_hash;
		} else {
			// An all-ones next_hash says that no range follows.
			if (info->next_hash == ~0u) {
				filp->f_pos = EXT3_HTREE_EOF_POS;
				break;
			}
			// Each collection starts above the one before, so the walk
			// ends; an index whose next range does not would collect
			// the same names for ever: end here. (Names hashed outside
			// their range may be listed twice, as without the check.)
			if (info->next_hash <= info->fill_hash) {
				if (!test_and_set_bit(0, &EXT3_SB(inode->i_sb)->s_reported))
					ext3_report_error(inode->i_sb, "ext3_dx_readdir",
							  "directory #%lu: index ranges do not ascend (%#x after %#x)",
							  inode->i_ino, info->next_hash, info->fill_hash);
				filp->f_pos = EXT3_HTREE_EOF_POS;
				break;
			}
			// curr_node is null now, so the next turn of the loop collects from this hash.
			info->curr_hash = info->next_hash;
			info->curr_minor_hash = 0;
		}
	}
// A refusal by filldir also ends here and returns 0; last_pos lets the next call see whether the
// position was moved.
finished:
	info->last_pos = filp->f_pos;
	return 0;
}

bool hash_order(struct inode *inode)
{
	if (!(EXT3_SB(inode->i_sb)->s_es->feature_compat & EXT3_FEATURE_COMPAT_DIR_INDEX))
		return false;
	// A one-block directory is listed by hash even without an index, so positions handed out keep
	// their meaning if it grows into an indexed one.
	return (EXT3_I(inode)->i_flags & EXT3_INDEX_FL) ||
	       (inode->i_size >> inode->i_sb->s_blocksize_bits) == 1;
}

// A directory block missing from the device's cache brings its page in
// first, the file's read-ahead window saying whether it was asked for.
void readahead_dir_block(struct file *filp, struct inode *inode, long blk)
{
	struct super_block *sb = inode->i_sb;
	struct buffer_head map;
	memset(&map, 0, sizeof(map));
	map.size = sb->s_blocksize;
	// A look-up only, with no handle and no allocation; for a hole there is nothing to read ahead.
	if (ext3_map_block_run(nullptr, inode, (u64)blk, 1, &map, 0, 0) <= 0 || !buffer_mapped(&map))
		return;
	struct file_ra_state *ra = &filp->f_ra;
	// The page lies in the block device's mapping, not the directory's: with 4096-byte pages and
	// 1024-byte blocks, block 4099 is in page 1024.
	unsigned long index = (unsigned long)(map.blocknr >> (PAGE_CACHE_SHIFT - sb->s_blocksize_bits));
	if (index < ra->start || index >= ra->start + ra->size)
		page_cache_sync_readahead(sb->s_bdev->inode->i_mapping, ra, filp, index, 1);
	ra->prev_pos = (loff_t)index << PAGE_CACHE_SHIFT;
}

int ext3_readdir_linear(struct file *filp, void *dirent, filldir_t filldir)
{
	struct inode *inode = filp->f_dentry->d_inode;
	struct super_block *sb = inode->i_sb;
	unsigned blocksize = sb->s_blocksize;
	unsigned long offset = (unsigned long)(filp->f_pos & (blocksize - 1));
	int stored = 0, err = 0;
	bool hole_reported = false;
	// Goes on block by block until one has yielded names, so blocks holding only unused entries do
	// not end the listing early.
	while (!err && !stored && filp->f_pos < inode->i_size) {
		long blk = (long)(filp->f_pos >> sb->s_blocksize_bits);
		readahead_dir_block(filp, inode, blk);
		struct buffer_head *bh = ext3_read_block(nullptr, inode, blk, 0, &err);
		if (!bh) {
			if (!hole_reported) {
				ext3_report_error(sb, "ext3_readdir", "directory #%lu contains a hole at offset %lld",
						  inode->i_ino, (long long)filp->f_pos);
				hole_reported = true;
			}
			err = 0;
			// i_blocks counts 512-byte units. Past the space the directory occupies there is no
			// point in stepping through the rest of a large i_size.
			if (filp->f_pos > (loff_t)(inode->i_blocks << 9))
				break;
			// Moves to the next block boundary: with 4096-byte blocks, position 5120 has offset
			// 1024 and advances by 3072 to 8192.
			filp->f_pos += blocksize - offset;
			offset = 0;
			continue;
		}
	revalidate:
		// After a change the saved offset may fall inside an entry, so the records are walked from
		// the block's start to the first boundary at or past it. With entries at 12, 24 and 64,
		// offset 36 becomes 64.
		if (filp->f_version != inode->i_version) {
			unsigned long i = 0;
			while (i < blocksize && i < offset) {
				auto *de = (struct ext3_dir_entry *)(bh->data + i);
				// A record length below the least entry would loop or mislead.
				if (ext3_rec_len_from_disk(de->rec_len) < ext3_dir_rec_len(1))
					break;
				i += ext3_rec_len_from_disk(de->rec_len);
			}
			offset = i;
			filp->f_pos = (filp->f_pos & ~(loff_t)(blocksize - 1)) | (loff_t)offset;
			filp->f_version = inode->i_version;
		}
		while (!err && filp->f_pos < inode->i_size && offset < blocksize) {
			auto *de = (struct ext3_dir_entry *)(bh->data + offset);
			if (!ext3_dir_entry_ok("ext3_readdir", inode, de, bh, (unsigned long)filp->f_pos)) {
				// Skip the rest of the block: the entry cannot be trusted.
				filp->f_pos = (filp->f_pos | (blocksize - 1)) + 1;
				brelse(bh);
				return stored;
			}
			// The offset moves on at once, but f_pos only after filldir has accepted the name, so
			// a refused name is still the one f_pos points at.
			offset += ext3_rec_len_from_disk(de->rec_len);
			// An inode number of 0 marks an unused record: it is not listed, but its length still
			// counts.
			if (de->inode) {
				u64 version = filp->f_version;
				int error = filldir(dirent, de->name, de->name_len, filp->f_pos, de->inode,
						    ext3_dtype(sb, de->file_type));
				if (error)
					break;
				if (version != filp->f_version)
					goto revalidate;
				stored++;
			}
			filp->f_pos += ext3_rec_len_from_disk(de->rec_len);
		}
		offset = 0;
		brelse(bh);
	}
	return 0;
}

int ext3_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct inode *inode = filp->f_dentry->d_inode;
	// A hash listing that reports a bad index clears the in-memory index flag and falls through to
	// block order.
	if (hash_order(inode)) {
		int err = ext3_dx_readdir(filp, dirent, filldir);
		if (err != ERR_BAD_DX_DIR)
			return err;
		// A corrupt index: list in block order, and leave the disk alone.
		EXT3_I(inode)->i_flags &= ~EXT3_INDEX_FL;
	}
	return ext3_readdir_linear(filp, dirent, filldir);
}

int ext3_dir_release(struct inode *, struct file *filp)
{
	auto *info = (struct ext3_dir_cursor *)filp->private_data;
	// Only hash-order listing creates a cursor, so a directory read in block order alone has none
	// to free.
	if (info) {
		ext3_dir_cursor_free(info);
		filp->private_data = nullptr;
	}
	return 0;
}

} // namespace

// Called while ext3_name_tree_fill() collects names; the cursor must already be in private_data,
// which ext3_dx_readdir() sees to. The name is copied, so it does not depend on the directory
// block's buffer.
int ext3_name_tree_insert(struct file *dir_file, u32 hash, u32 minor_hash, struct ext3_dir_entry *dirent)
{
	auto *info = (struct ext3_dir_cursor *)dir_file->private_data;
	struct rb_node **p = &info->root.rb_node, *parent = nullptr;
	auto *n = (struct ext3_name_node *)kzalloc(sizeof(struct ext3_name_node) + dirent->name_len + 1, GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	n->hash = hash;
	n->minor_hash = minor_hash;
	n->inode = dirent->inode;
	n->name_len = dirent->name_len;
	n->file_type = dirent->file_type;
	memcpy(n->name, dirent->name, dirent->name_len);
	n->name[dirent->name_len] = 0;
	while (*p) {
		parent = *p;
		auto *f = rb_entry(parent, struct ext3_name_node, node);
		// A full hash collision joins the existing node's chain just behind its first name, and
		// the tree keeps its shape.
		if (n->hash == f->hash && n->minor_hash == f->minor_hash) {
			n->next = f->next;
			f->next = n;
			return 0;
		}
		// Ordered by hash, then by minor hash, which is the order rb_first() and rb_next() give
		// the listing.
		if (n->hash < f->hash || (n->hash == f->hash && n->minor_hash < f->minor_hash))
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&n->node, parent, p);
	rb_insert_color(&n->node, &info->root);
	return 0;
}

unsigned char ext3_dtype(struct super_block *sb, unsigned char type)
{
	static constexpr unsigned char types[] = {0, 8, 4, 2, 6, 1, 12, 10};
	// Without the file type feature the byte in the entry is not a type; that case and values past
	// the table give 0.
	if (!(EXT3_SB(sb)->s_es->feature_incompat & EXT3_FEATURE_INCOMPAT_FILETYPE) || type >= sizeof(types))
		return 0;
	return types[type];
}

const struct file_operations ext3_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = ext3_readdir,
	.unlocked_ioctl = ext3_ioctl_entry,
	.compat_ioctl = ext3_ioctl32,
	.release = ext3_dir_release,
	.fsync = ext3_file_fsync,
};
