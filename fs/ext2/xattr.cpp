// ext2 extended attributes: at most one block per inode, entries sorted
// at its start and values packed from its end; equal blocks are shared
// between inodes through the block cache, keyed by the block's hash, with
// a reference count in the block.
#include <quarn/buffer_head.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/mbcache.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/writeback.h>
#include <quarn/xattr.h>

#include "ext2.h"

namespace {

constexpr u32 EXT2_XATTR_MAGIC = 0xEA020000;
// A block is shared only below this many users.
constexpr u32 EXT2_XATTR_REFCOUNT_MAX = 1024;
// Stored in e_name_index in place of the textual prefix. They are also the first sort key of the
// entries.
constexpr int INDEX_USER = 1, INDEX_TRUSTED = 4;
// Set in the superblock the first time a mount allocates an attribute block and finds it missing.
constexpr u32 EXT2_FEATURE_COMPAT_EXT_ATTR = 0x8;

// The first 16 bytes are left out when two blocks are compared for sharing, since the count may
// differ between equal contents.
struct xattr_header {
	u32 h_magic;
	u32 h_refcount;
	u32 h_blocks;
	// Folded from the entries' hashes by rehash; 0 means that no equal block is looked for.
	u32 h_hash;
	u32 h_reserved[4];
};
static_assert(sizeof(struct xattr_header) == 32);

// The name follows without a closing zero and is padded to four bytes. A zero 32-bit word where an
// entry would start ends the chain.
struct xattr_entry {
	u8 e_name_len;
	u8 e_name_index;
	// Counted from the start of the block, not from the entry.
	u16 e_value_offs;
	u32 e_value_block;
	u32 e_value_size;
	u32 e_hash;
	char e_name[];
};
static_assert(sizeof(struct xattr_entry) == 16);

// 16 bytes of fixed fields plus the name, rounded up to four: a 5-byte name takes (5 + 19) & ~3 =
// 24 bytes.
constexpr size_t entry_len(size_t name_len) { return (name_len + 16 + 3) & ~(size_t)3; }
// Rounds up to four, so 5 becomes 8 and 0 stays 0: an empty value takes no room.
constexpr size_t value_pad(size_t size) { return (size + 3) & ~(size_t)3; }

struct xattr_header *header(struct buffer_head *bh) { return (struct xattr_header *)bh->data; }
struct xattr_entry *first_entry(void *block) { return (struct xattr_entry *)((char *)block + 32); }
// Reads name length, name index and value offset as one word, so at least four bytes must remain
// in the block at e.
bool is_last(const struct xattr_entry *e) { return *(const u32 *)e == 0; }
struct xattr_entry *next_entry(struct xattr_entry *e) { return (struct xattr_entry *)((char *)e + entry_len(e->e_name_len)); }

const struct xattr_handler *handler_of(int index);

// The header and the chain of entries stay inside the block.
bool block_is_sound(struct buffer_head *bh)
{
	struct xattr_header *h = header(bh);
	if (h->h_magic != EXT2_XATTR_MAGIC || h->h_blocks != 1)
		return false;
	// Each step is checked before the next entry is read. Entry lengths are multiples of four, so
	// a next entry that starts before the end has its first word inside the block. Values are not
	// looked at here; value_is_sound does that per entry.
	char *end = bh->data + bh->size;
	struct xattr_entry *e = first_entry(bh->data);
	while ((char *)e + sizeof(u32) <= end && !is_last(e)) {
		struct xattr_entry *next = next_entry(e);
		if ((char *)next >= end)
			return false;
		e = next;
	}
	return (char *)e + sizeof(u32) <= end;
}

bool value_is_sound(struct buffer_head *bh, const struct xattr_entry *e)
{
	// The offset is widened before the addition, and the size is bounded first, so a huge
	// e_value_size cannot wrap round and pass. A value held in another block is refused.
	return !e->e_value_block && e->e_value_size <= bh->size &&
	       (size_t)e->e_value_offs + e->e_value_size <= bh->size;
}

void cache_insert(struct buffer_head *bh)
{
	// Failing to get an entry is no error: the block just cannot be found for sharing. GFP_NOFS
	// keeps memory reclaim from calling back into the filesystem while the caller holds xattr_sem.
	struct mb_cache_entry *ce = mb_cache_entry_alloc(ext2_xattr_cache, GFP_NOFS);
	if (!ce)
		return;
	unsigned int hash = header(bh)->h_hash;
	if (mb_cache_entry_insert(ce, bh->bdev, bh->blocknr, &hash))
		mb_cache_entry_free(ce); // already there
	else
		mb_cache_entry_release(ce);
}

// n must lie between 1 and 31; at 0 the right shift would be by 32, which is undefined.
u32 rotl(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

// Rotates by 5 for each name byte and by 16 for each value word. The name "ab" gives 0x61, then
// 0xC20 ^ 0x62 = 0xC42. Name bytes are sign-extended, so 0xFF flips all 32 bits.
void hash_entry(struct xattr_header *h, struct xattr_entry *e)
{
	u32 hash = 0;
	for (int n = 0; n < e->e_name_len; n++)
		hash = rotl(hash, 5) ^ (u32)(s32)(signed char)e->e_name[n];
	if (!e->e_value_block && e->e_value_size) {
		const u32 *value = (const u32 *)((char *)h + e->e_value_offs);
		// Takes in whole padded words, so the padding must be zero or equal values would hash
		// differently; edit_xattr_block clears it.
		for (size_t n = value_pad(e->e_value_size) / 4; n; n--)
			hash = rotl(hash, 16) ^ *value++;
	}
	e->e_hash = hash;
}

// Only the changed entry is hashed from its contents; the others contribute their stored e_hash,
// in chain order. After a removal, changed is the entry that moved up, or the zeroed end of the
// chain, whose hash comes out as 0.
void rehash(struct xattr_header *h, struct xattr_entry *changed)
{
	hash_entry(h, changed);
	u32 hash = 0;
	for (struct xattr_entry *e = first_entry(h); !is_last(e); e = next_entry(e)) {
		if (!e->e_hash) {
			// An entry without a hash: the block is never shared.
			hash = 0;
			break;
		}
		hash = rotl(hash, 16) ^ e->e_hash;
	}
	h->h_hash = hash;
}

// Returns the block with a reference the caller must release, or null with *err set. Callers hold
// xattr_sem and have checked that i_file_acl is not 0.
struct buffer_head *read_xattr_block(struct inode *inode, const char *function, int *err)
{
	struct super_block *sb = inode->i_sb;
	u32 block = EXT2_I(inode)->i_file_acl;
	*err = -EIO;
	// Checked before the read, so a block number past the end of the filesystem never reaches the
	// device.
	if (block >= EXT2_SB(sb)->s_es->blocks_count) {
		ext2_error(sb, function, "inode %ld: bad block %d", (long)inode->i_ino, (int)block);
		return nullptr;
	}
	struct buffer_head *bh = __bread(sb->s_bdev, block, sb->s_blocksize);
	if (!bh)
		return nullptr;
	if (!block_is_sound(bh)) {
		ext2_error(sb, function, "inode %ld: bad block %d", (long)inode->i_ino, (int)block);
		brelse(bh);
		return nullptr;
	}
	*err = 0;
	return bh;
}

// A cached block equal to the new contents, locked, or none.
struct buffer_head *cache_find(struct inode *inode, struct xattr_header *h)
{
	if (!h->h_hash)
		return nullptr;
	struct super_block *sb = inode->i_sb;
	for (;;) {
		struct mb_cache_entry *ce = mb_cache_entry_find_first(ext2_xattr_cache, 0, sb->s_bdev, h->h_hash);
		bool again = false;
		while (ce) {
			// An error pointer ends this walk, and the search starts over from the first entry
			// with this hash.
			if (IS_ERR(ce)) {
				again = true;
				break;
			}
			struct buffer_head *bh = __bread(sb->s_bdev, ce->e_block, sb->s_blocksize);
			if (!bh) {
				ext2_error(sb, "ext2_xattr_cache_find", "inode %ld: block %ld read error", (long)inode->i_ino,
					   (long)ce->e_block);
			} else {
				// The count and contents are examined under the buffer lock, which release_block
				// also takes to lower the count. On a match the lock stays held, so the caller can
				// raise the count before anyone else changes it.
				lock_buffer(bh);
				if (header(bh)->h_refcount < EXT2_XATTR_REFCOUNT_MAX && block_is_sound(bh) &&
				    header(bh)->h_hash == h->h_hash) {
					// Equal entries and values: the blocks are equal
					// from the first entry to the block's end.
					if (!memcmp((char *)h + 16, bh->data + 16, bh->size - 16)) {
						mb_cache_entry_release(ce);
						return bh;
					}
				}
				unlock_buffer(bh);
				brelse(bh);
			}
			ce = mb_cache_entry_find_next(ce, 0, sb->s_bdev, h->h_hash);
		}
		if (!again)
			return nullptr;
	}
}

// Used before a block is edited or freed: its key is the old hash, and a freed block must not be
// offered for sharing.
void drop_cache_entry(struct buffer_head *bh)
{
	struct mb_cache_entry *ce = mb_cache_entry_get(ext2_xattr_cache, bh->bdev, bh->blocknr);
	if (ce)
		mb_cache_entry_free(ce);
}

// Lowers the old block's count, or frees it when this inode was its last
// user.
void release_block(struct inode *inode, struct buffer_head *old)
{
	// Consumes the caller's reference on both paths, through bforget or brelse, so old must not be
	// used afterwards.
	lock_buffer(old);
	if (header(old)->h_refcount == 1) {
		drop_cache_entry(old);
		u64 block = old->blocknr;
		unlock_buffer(old);
		ext2_free_blocks(inode, (unsigned long)block, 1);
		// bforget instead of brelse: the block is free now, so its pending contents need not be
		// written.
		bforget(old);
		return;
	}
	header(old)->h_refcount--;
	struct mb_cache_entry *ce = mb_cache_entry_get(ext2_xattr_cache, old->bdev, old->blocknr);
	if (ce)
		mb_cache_entry_release(ce);
	// The block stays allocated for its other users; only this inode's charge for it goes.
	inode_sub_bytes(inode, (loff_t)inode->i_sb->s_blocksize);
	mark_buffer_dirty(old);
	unlock_buffer(old);
	brelse(old);
}

bool sync_wanted(struct inode *inode) { return (inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & 1); }

// Stores new contents (none: no block) for inode, whose old block was
// old_bh; edited_in_place says the contents are old_bh's own data.
int ext2_xattr_set2(struct inode *inode, struct buffer_head *old_bh, struct xattr_header *h, bool edited_in_place)
{
	struct super_block *sb = inode->i_sb;
	struct buffer_head *new_bh = nullptr;
	bool charged = false;
	int err = 0;
	if (h) {
		// There are three sources for the block, tried in order: an equal cached block, the
		// inode's own block just edited, then a newly allocated one.
		new_bh = cache_find(inode, h);
		if (new_bh) {
			// The count and the charge go up only for a block this inode does not already use.
			// cache_find left the buffer locked, which covers the increment.
			if (new_bh != old_bh && new_bh->blocknr != (old_bh ? old_bh->blocknr : ~0ull)) {
				inode_add_bytes(inode, (loff_t)sb->s_blocksize);
				charged = true;
				header(new_bh)->h_refcount++;
			}
			unlock_buffer(new_bh);
		} else if (old_bh && edited_in_place) {
			new_bh = old_bh;
			// old_bh and new_bh are now the same buffer and are released separately below, so it
			// needs a second reference.
			get_bh(new_bh);
			cache_insert(new_bh);
		} else {
			struct ext2_mount_info *sbi = EXT2_SB(sb);
			// Aims at the start of the inode's own group: group 2 with 8192 blocks per group and
			// first data block 1 gives 16385.
			unsigned long goal = EXT2_I(inode)->i_block_group * sbi->s_blocks_per_group + sbi->s_es->first_data_block;
			unsigned long count = 1;
			unsigned long block = ext2_new_blocks(inode, goal, &count, &err);
			if (err)
				return err;
			new_bh = __getblk(sb->s_bdev, block, sb->s_blocksize);
			if (!new_bh) {
				ext2_free_blocks(inode, block, 1);
				return -EIO;
			}
			lock_buffer(new_bh);
			memcpy(new_bh->data, h, new_bh->size);
			set_buffer_uptodate(new_bh);
			unlock_buffer(new_bh);
			// Put in the cache only after the data is copied and marked up to date, so a search
			// cannot find it half filled.
			cache_insert(new_bh);
			if (!(sbi->s_es->feature_compat & EXT2_FEATURE_COMPAT_EXT_ATTR)) {
				sbi->s_es->feature_compat |= EXT2_FEATURE_COMPAT_EXT_ATTR;
				sb->s_dirt = 1;
				mark_buffer_dirty(sbi->s_sbh);
			}
		}
		// All three sources come through here; a shared block is dirty too, because its count went
		// up.
		mark_buffer_dirty(new_bh);
		// On a synchronous mount or inode the block is written before the inode that will point to
		// it.
		if (sync_wanted(inode) && (sync_dirty_buffer(new_bh) || !buffer_uptodate(new_bh))) {
			err = -EIO;
			goto cleanup;
		}
	}
	// The inode is switched to the new block, or to none, before the old one is released below.
	EXT2_I(inode)->i_file_acl = new_bh ? (u32)new_bh->blocknr : 0;
	inode->i_ctime = {(long)get_seconds(), 0};
	if (sync_wanted(inode)) {
		err = ext2_sync_inode(inode);
		if (err && err != -ENOSPC) {
			if (charged)
				inode_sub_bytes(inode, (loff_t)sb->s_blocksize);
			goto cleanup;
		}
		err = 0;
	} else {
		mark_inode_dirty(inode);
	}
	// release_block gives up this inode's use of the old block as well as the buffer reference.
	// When the block was edited in place or found again, the use continues and only the reference
	// goes.
	if (old_bh && old_bh != new_bh)
		release_block(inode, old_bh);
	else
		brelse(old_bh);
	// Both branches used up the reference, so cleanup must not release it again.
	old_bh = nullptr;
cleanup:
	brelse(old_bh);
	brelse(new_bh);
	return err;
}

} // namespace

// Returns the value's size, also when buffer is null, which lets a caller ask how much room it
// needs. A buffer that is too small gets -ERANGE and no data.
int ext2_xattr_get(struct inode *inode, int index, const char *name, void *buffer, size_t size)
{
	if (!name)
		return -EINVAL;
	size_t name_len = strlen(name);
	if (name_len > 255)
		return -ERANGE;
	struct ext2_incore_inode *ei = EXT2_I(inode);
	// Readers share the semaphore; ext2_xattr_set and ext2_xattr_delete_inode take it for writing,
	// so i_file_acl and the entries hold still during the search.
	down_read(&ei->xattr_sem);
	int err = -ENODATA;
	struct buffer_head *bh = nullptr;
	if (ei->i_file_acl) {
		bh = read_xattr_block(inode, "ext2_xattr_get", &err);
		if (bh) {
			err = -ENODATA;
			struct xattr_entry *e;
			for (e = first_entry(bh->data); !is_last(e); e = next_entry(e))
				if (e->e_name_index == index && e->e_name_len == name_len && !memcmp(e->e_name, name, name_len))
					break;
			if (!is_last(e)) {
				if (!value_is_sound(bh, e)) {
					ext2_error(inode->i_sb, "ext2_xattr_get", "inode %ld: bad block %d", (long)inode->i_ino,
						   (int)ei->i_file_acl);
					err = -EIO;
				} else {
					// Reading also enters the block in the cache, so blocks already on disk become
					// candidates for sharing.
					cache_insert(bh);
					err = (int)e->e_value_size;
					if (buffer) {
						if (e->e_value_size > size)
							err = -ERANGE;
						else
							memcpy(buffer, bh->data + e->e_value_offs, e->e_value_size);
					}
				}
			} else {
				cache_insert(bh);
			}
		}
	}
	brelse(bh);
	up_read(&ei->xattr_sem);
	return err;
}

ssize_t ext2_xattr_list(struct dentry *dentry, char *buffer, size_t size)
{
	struct inode *inode = dentry->d_inode;
	struct ext2_incore_inode *ei = EXT2_I(inode);
	down_read(&ei->xattr_sem);
	ssize_t ret = 0;
	if (ei->i_file_acl) {
		int err;
		struct buffer_head *bh = read_xattr_block(inode, "ext2_xattr_list", &err);
		if (!bh) {
			ret = err;
		} else {
			cache_insert(bh);
			// Without a buffer, rest may drop below zero and wrap, but size - rest still gives the
			// total: with size 0 and names needing 10 and 12 bytes, rest wraps to -22 and the
			// result is 22.
			size_t rest = size;
			for (struct xattr_entry *e = first_entry(bh->data); !is_last(e); e = next_entry(e)) {
				const struct xattr_handler *handler = handler_of(e->e_name_index);
				// Entries of an unknown kind are left out of the listing but stay in the block.
				if (!handler)
					continue;
				// The handler returns the room the name needs even when it did not fit and was not
				// written; the check below relies on that.
				size_t n = handler->list(inode, buffer, rest, e->e_name, e->e_name_len);
				if (buffer) {
					if (n > rest) {
						ret = -ERANGE;
						break;
					}
					buffer += n;
				}
				rest -= n;
			}
			if (!ret)
				ret = (ssize_t)(size - rest);
			brelse(bh);
		}
	}
	up_read(&ei->xattr_sem);
	return ret;
}

namespace {

// Where a name goes in an attribute block: the entry that holds it or
// stands after it, the end of the entries, and the lowest value offset.
struct xattr_place {
	struct xattr_entry *here, *last;
	// The caller presets this to the block size, and the scan only lowers it; with no values
	// stored it stays there.
	size_t min_offs;
	// The caller presets this to true, and the scan clears it only on an exact match.
	bool not_found;
};

// Scans the block's entries for (index, name), each value checked to lie
// in the block. 0 with *at filled, or -EIO for a bad block.
int find_xattr_place(struct inode *inode, struct buffer_head *bh, int index, const char *name, size_t name_len,
		     struct xattr_place *at)
{
	struct xattr_entry *last;
	at->here = nullptr;
	for (last = first_entry(bh->data); !is_last(last); last = next_entry(last)) {
		if (!last->e_value_block && last->e_value_size) {
			if (!value_is_sound(bh, last)) {
				ext2_error(inode->i_sb, "ext2_xattr_set", "inode %ld: bad block %d", (long)inode->i_ino,
					   (int)EXT2_I(inode)->i_file_acl);
				return -EIO;
			}
			// The scan runs on after here is found, because min_offs and last need the whole
			// chain.
			if (last->e_value_offs < at->min_offs)
				at->min_offs = last->e_value_offs;
		}
		if (!at->here) {
			// Order is by index, then name length, then bytes, so within one index "z" stands
			// before "ab". The first entry not below the wanted name is either the match or the
			// place to insert.
			int c = index - last->e_name_index;
			if (!c)
				c = (int)name_len - last->e_name_len;
			if (!c)
				c = memcmp(name, last->e_name, name_len);
			if (c <= 0) {
				at->here = last;
				at->not_found = c != 0;
			}
		}
	}
	// The name sorts after everything present, or the chain is empty: insert at the end.
	if (!at->here)
		at->here = last;
	at->last = last;
	return 0;
}

// Writes the change into the block at base: a new entry for a name not
// found, the old value taken out (or overwritten when its padded size
// stays), then the entry removed for no value or given the new one.
void edit_xattr_block(char *base, struct xattr_place *at, int index, const char *name, size_t name_len,
		      const void *value, size_t value_len)
{
	struct xattr_entry *here = at->here;
	if (at->not_found) {
		size_t size = entry_len(name_len);
		// Shifts the rest of the chain, including its closing zero word. ext2_xattr_set has
		// already checked that the gap is large enough.
		memmove((char *)here + size, here, (size_t)((char *)at->last - (char *)here) + sizeof(u32));
		// Clears the name's padding too, so blocks with equal attributes can compare equal byte
		// for byte.
		memset(here, 0, size);
		here->e_name_index = (u8)index;
		here->e_name_len = (u8)name_len;
		memcpy(here->e_name, name, name_len);
	} else if (!here->e_value_block && here->e_value_size) {
		char *val = base + here->e_value_offs;
		size_t size = value_pad(here->e_value_size);
		// Never true for a removal: the old padded size is at least 4, while a missing value has
		// length 0.
		if (size == value_pad(value_len)) {
			// Same padded size: overwrite in place.
			here->e_value_size = (u32)value_len;
			// Clears the last word before the copy, so the padding is zero: a 5-byte value in 8
			// bytes leaves bytes 5 to 7 clear.
			memset(val + size - 4, 0, 4);
			memcpy(val, value, value_len);
			return;
		}
		// Take the old value out: the values below it move up.
		size_t offs = here->e_value_offs;
		// Example: values start at 976 (8 bytes), 984 (16) and 1000. Taking out the one at 984
		// moves the 8 bytes from 976 to 992, clears 976 to 991 and makes min_offs 992.
		char *first_val = base + at->min_offs;
		memmove(first_val + size, first_val, (size_t)(val - first_val));
		memset(first_val, 0, size);
		here->e_value_offs = 0;
		here->e_value_size = 0;
		at->min_offs += size;
		// Entries whose values lay below the removed one follow them up. The changed entry is
		// skipped because its size was just set to 0.
		for (struct xattr_entry *e = first_entry(base); !is_last(e); e = next_entry(e))
			if (!e->e_value_block && e->e_value_size && e->e_value_offs < offs)
				e->e_value_offs = (u16)(e->e_value_offs + size);
	}
	if (!value) {
		// Remove the entry.
		size_t size = entry_len(name_len);
		// The end is moved back first, so the memmove length covers the entries after here plus
		// the closing zero word. Clearing from the new end then wipes what the shift left behind.
		at->last = (struct xattr_entry *)((char *)at->last - size);
		memmove(here, (char *)here + size, (size_t)((char *)at->last - (char *)here) + sizeof(u32));
		memset(at->last, 0, size);
	} else {
		// An empty value takes no room in the block.
		here->e_value_size = (u32)value_len;
		if (value_len) {
			// New values go directly below the lowest one: with min_offs 992 and a length of 5,
			// the value starts at 984.
			here->e_value_offs = (u16)(at->min_offs - value_pad(value_len));
			char *val = base + here->e_value_offs;
			memset(val + value_pad(value_len) - 4, 0, 4);
			memcpy(val, value, value_len);
		}
	}
}

} // namespace

// Sets, replaces or (without a value) removes the attribute (index, name)
// of inode as flags allow, in its block or in a new one when the block is
// shared. 0 or the error, the inode's attributes unchanged on failure.
int ext2_xattr_set(struct inode *inode, int index, const char *name, const void *value, size_t value_len, int flags)
{
	struct super_block *sb = inode->i_sb;
	struct ext2_incore_inode *ei = EXT2_I(inode);
	// A null value means removal, whatever length came with it.
	if (!value)
		value_len = 0;
	if (!name)
		return -EINVAL;
	size_t name_len = strlen(name);
	// The name length is stored in one byte. Bounding value_len here also keeps the padding and
	// the sum in the space check from overflowing.
	if (name_len > 255 || value_len > sb->s_blocksize)
		return -ERANGE;
	down_write(&ei->xattr_sem);
	struct buffer_head *bh = nullptr;
	struct xattr_header *h = nullptr;
	// These settings describe an inode without a block: nothing found, and values may start from
	// the block's end.
	struct xattr_place at = {nullptr, nullptr, sb->s_blocksize, true};
	size_t free_space;
	bool in_place = false;
	char *copy = nullptr;
	int err = 0;
	if (ei->i_file_acl) {
		bh = read_xattr_block(inode, "ext2_xattr_set", &err);
		if (!bh)
			goto out;
		h = header(bh);
		if ((err = find_xattr_place(inode, bh, index, name, name_len, &at)))
			goto out;
		// The gap between the closing zero word and the lowest value: last at 72 and min_offs 1000
		// leave 1000 - 72 - 4 = 924 bytes.
		free_space = at.min_offs - (size_t)((char *)at.last - bh->data) - sizeof(u32);
	} else {
		free_space = sb->s_blocksize - sizeof(struct xattr_header) - sizeof(u32);
	}
	if (at.not_found) {
		// XATTR_REPLACE needs an existing attribute. Without that flag, removing one that is not
		// there succeeds and changes nothing.
		err = (flags & XATTR_REPLACE) ? -ENODATA : 0;
		if (err || !value)
			goto out;
	} else {
		err = -EEXIST;
		if (flags & XATTR_CREATE)
			goto out;
		// The old value and entry count as free, because edit_xattr_block takes them out or reuses
		// them; a nearly full block can still have a value replaced by one of equal size.
		if (!at.here->e_value_block && at.here->e_value_size)
			free_space += value_pad(at.here->e_value_size);
		free_space += entry_len(name_len);
	}
	err = -ENOSPC;
	if (free_space < entry_len(name_len) + value_pad(value_len))
		goto out;

	// The buffer to edit: the block itself when this inode is its only
	// user, else a copy; a fresh one without a block.
	if (h && h->h_refcount == 1) {
		lock_buffer(bh);
		// The cached key is the old hash. ext2_xattr_set2 enters the block again under its new
		// hash.
		drop_cache_entry(bh);
		in_place = true;
	} else {
		copy = (char *)kmalloc(sb->s_blocksize, GFP_KERNEL);
		err = -ENOMEM;
		if (!copy)
			goto out;
		if (h) {
			memcpy(copy, bh->data, sb->s_blocksize);
			struct mb_cache_entry *ce = mb_cache_entry_get(ext2_xattr_cache, bh->bdev, bh->blocknr);
			if (ce)
				mb_cache_entry_release(ce);
			// The places found point into the shared buffer and are moved to the same offsets in
			// the copy. min_offs is an offset already and needs no change.
			at.here = (struct xattr_entry *)(copy + ((char *)at.here - bh->data));
			at.last = (struct xattr_entry *)(copy + ((char *)at.last - bh->data));
		} else {
			// Unused bytes must be zero, since cache_find compares the block through to its end.
			memset(copy, 0, sb->s_blocksize);
			at.here = at.last = first_entry(copy);
			at.min_offs = sb->s_blocksize;
		}
		h = (struct xattr_header *)copy;
		h->h_magic = EXT2_XATTR_MAGIC;
		h->h_blocks = 1;
		// The copy may have brought along the shared block's count, say 3, but the new block
		// starts with one user.
		h->h_refcount = 1;
	}
	edit_xattr_block((char *)h, &at, index, name, name_len, value, value_len);
	// The last attribute is gone: the inode ends up with no block at all, not an empty one.
	if (is_last(first_entry(h))) {
		if (in_place)
			unlock_buffer(bh);
		err = ext2_xattr_set2(inode, bh, nullptr, false);
	} else {
		rehash(h, at.here);
		// Unlocked before ext2_xattr_set2, which may lock buffers itself; the removal path above
		// needs this too, as release_block locks the old block again.
		if (in_place)
			unlock_buffer(bh);
		err = ext2_xattr_set2(inode, bh, h, in_place);
	}
	bh = nullptr; // set2 took it
out:
	brelse(bh);
	// ext2_xattr_set2 copies the contents into a buffer of its own, so the scratch copy is
	// released on success as well.
	kfree(copy);
	up_write(&ei->xattr_sem);
	return err;
}

// Cache entries name blocks by device, so those of this device are dropped together.
void ext2_xattr_put_super(struct super_block *sb)
{
	if (ext2_xattr_cache)
		mb_cache_shrink(sb->s_bdev);
}

// Gives up the inode's use of its block, which survives if other inodes share it. i_file_acl is
// cleared only when that happened; a block that cannot be read or fails the check is reported and
// left alone.
void ext2_xattr_delete_inode(struct inode *inode)
{
	struct ext2_incore_inode *ei = EXT2_I(inode);
	down_write(&ei->xattr_sem);
	if (ei->i_file_acl) {
		struct super_block *sb = inode->i_sb;
		struct buffer_head *bh = __bread(sb->s_bdev, ei->i_file_acl, sb->s_blocksize);
		if (!bh) {
			ext2_error(sb, "ext2_xattr_delete_inode", "inode %ld: block %d read error", (long)inode->i_ino,
				   (int)ei->i_file_acl);
		} else if (!block_is_sound(bh)) {
			ext2_error(sb, "ext2_xattr_delete_inode", "inode %ld: bad block %d", (long)inode->i_ino,
				   (int)ei->i_file_acl);
			brelse(bh);
		} else {
			release_block(inode, bh);
			ei->i_file_acl = 0;
		}
	}
	up_write(&ei->xattr_sem);
}

namespace {

// Returns the room needed for prefix, name and closing zero, and writes only when that fits.
// Returning 0 hides the name from both the listing and its size when the mount does not enable
// user attributes.
size_t user_list(struct inode *inode, char *list, size_t list_size, const char *name, size_t name_len)
{
	if (!(EXT2_SB(inode->i_sb)->s_mount_opt & opt_xattr_user))
		return 0;
	size_t total = XATTR_USER_PREFIX_LEN + name_len + 1;
	if (list && total <= list_size) {
		memcpy(list, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN);
		memcpy(list + XATTR_USER_PREFIX_LEN, name, name_len);
		list[total - 1] = 0;
	}
	return total;
}

int user_get(struct inode *inode, const char *name, void *buffer, size_t size)
{
	// Tested before the mount option, so an empty name gives -EINVAL even where user attributes
	// are off.
	if (!*name)
		return -EINVAL;
	if (!(EXT2_SB(inode->i_sb)->s_mount_opt & opt_xattr_user))
		return -EOPNOTSUPP;
	return ext2_xattr_get(inode, INDEX_USER, name, buffer, size);
}

int user_set(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	if (!*name)
		return -EINVAL;
	if (!(EXT2_SB(inode->i_sb)->s_mount_opt & opt_xattr_user))
		return -EOPNOTSUPP;
	// A null value passes through and removes the attribute.
	return ext2_xattr_set(inode, INDEX_USER, name, value, size, flags);
}

size_t trusted_list(struct inode *inode, char *list, size_t list_size, const char *name, size_t name_len)
{
	// Without CAP_SYS_ADMIN the name is neither written nor counted, so the listing gives no sign
	// of it.
	if (!capable(CAP_SYS_ADMIN))
		return 0;
	size_t total = XATTR_TRUSTED_PREFIX_LEN + name_len + 1;
	if (list && total <= list_size) {
		memcpy(list, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN);
		memcpy(list + XATTR_TRUSTED_PREFIX_LEN, name, name_len);
		list[total - 1] = 0;
	}
	return total;
}

int trusted_get(struct inode *inode, const char *name, void *buffer, size_t size)
{
	if (!*name)
		return -EINVAL;
	return ext2_xattr_get(inode, INDEX_TRUSTED, name, buffer, size);
}

int trusted_set(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	if (!*name)
		return -EINVAL;
	return ext2_xattr_set(inode, INDEX_TRUSTED, name, value, size, flags);
}

// The entries on disk hold names without the prefix; the handler supplies it when listing, and get
// and set store under the matching index.
const struct xattr_handler user_handler = {
	.prefix = XATTR_USER_PREFIX, .list = user_list, .get = user_get, .set = user_set};
const struct xattr_handler trusted_handler = {
	.prefix = XATTR_TRUSTED_PREFIX, .list = trusted_list, .get = trusted_get, .set = trusted_set};

// Null for an unknown index makes ext2_xattr_list pass over the entry. A new kind of attribute
// needs a case here as well as a place in the table below.
const struct xattr_handler *handler_of(int index)
{
	switch (index) {
	case INDEX_USER:
		return &user_handler;
	case INDEX_TRUSTED:
		return &trusted_handler;
	default:
		return nullptr;
	}
}

} // namespace

// The closing null marks the end of the table.
const struct xattr_handler *ext2_xattr_handlers[] = {&user_handler, &trusted_handler, nullptr};
