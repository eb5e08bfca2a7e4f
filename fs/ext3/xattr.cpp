// ext3 extended attributes: a table in the inode record past its extra
// fields, then one block per inode shared between inodes whose blocks are
// equal (found through the block cache by content hash, counted in the
// block). Every change runs in a journal handle.
#include <quarn/buffer_head.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/jbd.h>
#include <quarn/mbcache.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/writeback.h>
#include <quarn/xattr.h>

#include "ext3_internal.h"

// Stores, finds and removes named attributes of an inode, first in the free end of its own record
// and then in a separate block. Get and list look in both places under a shared xattr_sem;
// ext3_xattr_set_handle takes it exclusively, finds the name, checks the flags and edits through
// ext3_xattr_set_entry, which works on either kind of table. block_set edits a block in place when
// the inode is its only user and otherwise works on a private copy, then joins an equal cached
// block or allocates one. The handlers at the end map name prefixes to indexes and call the same
// get and set.
struct mb_cache *ext3_xattr_cache;

namespace {

constexpr u32 XATTR_MAGIC = 0xEA020000;
// A block is shared only below this many users.
constexpr u32 XATTR_REFCOUNT_MAX = 1024;
constexpr int INDEX_USER = 1, INDEX_TRUSTED = 4;
constexpr u32 FEATURE_COMPAT_EXT_ATTR = 0x8;
constexpr int XATTR_SET_CREDITS = 12;

// Starts an attribute block; the table in an inode has just the 4-byte magic. xh_refcount counts
// the inodes that use the block, and xh_hash is the key it is cached under, with 0 for not
// shareable.
struct xattr_header {
	u32 xh_magic;
	u32 xh_refcount;
	u32 xh_blocks;
	u32 xh_hash;
	u32 xh_reserved[4];
};
static_assert(sizeof(struct xattr_header) == 32);

// Entries grow up from the start of the table and values down from its end. xe_value_offs counts
// from the table's base: the block's first byte, or the first entry for a table in an inode.
struct xattr_entry {
	u8 xe_name_len;
	u8 xe_name_index;
	u16 xe_value_offs;
	u32 xe_value_block;
	u32 xe_value_size;
	u32 xe_hash;
	char xe_name[];
};
static_assert(sizeof(struct xattr_entry) == 16);

// The 16 fixed bytes plus the name, rounded up to 4: a 5-byte name takes 24 bytes.
constexpr size_t entry_len(size_t name_len) { return (name_len + 16 + 3) & ~(size_t)3; }
constexpr size_t value_pad(size_t size) { return (size + 3) & ~(size_t)3; }

struct xattr_header *header(struct buffer_head *bh) { return (struct xattr_header *)bh->data; }
struct xattr_entry *first_entry(void *block) { return (struct xattr_entry *)((char *)block + 32); }
// A zero word ends the table, so it has to be moved along whenever entries are.
bool is_last(const struct xattr_entry *e) { return *(const u32 *)e == 0; }
struct xattr_entry *next_entry(struct xattr_entry *e)
{
	return (struct xattr_entry *)((char *)e + entry_len(e->xe_name_len));
}
// An empty value takes no space and its offset means nothing, so such entries are left out of
// offset arithmetic.
bool value_here(const struct xattr_entry *e) { return !e->xe_value_block && e->xe_value_size; }

// The table in use: values lie at base + offset, entries end before end.
struct xattr_search {
	struct xattr_entry *first = nullptr;
	char *base = nullptr; // none: no table (yet)
	char *end = nullptr;
	struct xattr_entry *here = nullptr;
	// Starts as true, so a table that was never searched counts as not holding the name.
	bool not_found = true;
};

struct xattr_info {
	int name_index;
	const char *name;
	const void *value; // none: remove
	size_t value_len;
};

struct ibody_find {
	struct xattr_search s;
	struct ext3_iloc iloc{};
};

struct block_find {
	struct xattr_search s;
	struct buffer_head *bh = nullptr;
};

const struct xattr_handler *handler_of(int index);

// The chain of entries ends with its zero word inside [first, end).
int ext3_xattr_check_names(struct xattr_entry *e, char *end)
{
	while ((char *)e + sizeof(u32) <= end && !is_last(e)) {
		// The next entry must begin inside the area before the walk steps to it; otherwise is_last
		// would read past the end.
		struct xattr_entry *next = next_entry(e);
		if ((char *)next >= end)
			return -EIO;
		e = next;
	}
	return (char *)e + sizeof(u32) <= end ? 0 : -EIO;
}

// Called before the entries of a block just read are walked, since the loops elsewhere stop only
// at the zero word.
int check_block(struct buffer_head *bh)
{
	if (header(bh)->xh_magic != XATTR_MAGIC || header(bh)->xh_blocks != 1)
		return -EIO;
	return ext3_xattr_check_names(first_entry(bh->data), bh->data + bh->size);
}

// Leaves s->here at the entry or where it would go.
int ext3_xattr_find_entry(struct xattr_search *s, int index, const char *name, size_t size, bool sorted)
{
	if (!name)
		return -EINVAL;
	// Order is by index, then name length, then bytes. In a sorted block the search stops at the
	// first entry that is not smaller, which is also the place to insert. A table in an inode is
	// unsorted, so it is read to its end and new names go last.
	size_t name_len = strlen(name);
	int cmp = 1;
	struct xattr_entry *e;
	for (e = s->first; !is_last(e); e = next_entry(e)) {
		cmp = index - e->xe_name_index;
		if (!cmp)
			cmp = (int)name_len - e->xe_name_len;
		if (!cmp)
			cmp = memcmp(name, e->xe_name, name_len);
		if (cmp <= 0 && (sorted || cmp == 0))
			break;
	}
	s->here = e;
	if (cmp || is_last(e))
		return -ENODATA;
	// A value has to end within size bytes of the base; otherwise the table is reported as damaged
	// instead of being copied from.
	if (!e->xe_value_block && (e->xe_value_size > size || (size_t)e->xe_value_offs + e->xe_value_size > size))
		return -EIO;
	return 0;
}

u32 rotl(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

void hash_entry(char *base, struct xattr_entry *e)
{
	u32 hash = 0;
	// The cast to signed char fixes the sign of name bytes above 127, so the hash does not depend
	// on the platform's plain char.
	for (int n = 0; n < e->xe_name_len; n++)
		hash = rotl(hash, 5) ^ (u32)(s32)(signed char)e->xe_name[n];
	if (value_here(e)) {
		const char *value = base + e->xe_value_offs;
		// Hashes whole words, padding included. ext3_xattr_set_entry zeroes the padding, so equal
		// values give equal hashes.
		for (size_t n = 0; n < value_pad(e->xe_value_size); n += 4) {
			u32 word;
			memcpy(&word, value + n, 4);
			hash = rotl(hash, 16) ^ word;
		}
	}
	e->xe_hash = hash;
}

// Needs the changed entry's own hash first, because the block hash is built from the stored hashes
// of all entries in order. A single entry hash of 0 makes the block hash 0, and cache_find then
// looks for no partner.
void ext3_xattr_rehash(struct xattr_header *h, struct xattr_entry *changed)
{
	hash_entry((char *)h, changed);
	u32 hash = 0;
	for (struct xattr_entry *e = first_entry(h); !is_last(e); e = next_entry(e)) {
		if (!e->xe_hash) {
			hash = 0; // never shared
			break;
		}
		hash = rotl(hash, 16) ^ e->xe_hash;
	}
	h->xh_hash = hash;
}

void ext3_xattr_cache_insert(struct buffer_head *bh)
{
	struct mb_cache_entry *ce = mb_cache_entry_alloc(ext3_xattr_cache, GFP_NOFS);
	// Giving up is harmless: the block only misses a chance to be shared.
	if (!ce)
		return;
	unsigned int hash = header(bh)->xh_hash;
	if (mb_cache_entry_insert(ce, bh->bdev, bh->blocknr, &hash))
		mb_cache_entry_free(ce); // already cached
	else
		mb_cache_entry_release(ce);
}

void bad_block(struct inode *inode, const char *function)
{
	ext3_report_error(inode->i_sb, function, "inode %lu: bad block %lu", inode->i_ino,
			  (unsigned long)EXT3_I(inode)->i_file_acl);
}

// The in-inode table of a record read into iloc; false when the record
// has no room for one.
bool ibody_area(struct inode *inode, struct ext3_iloc *iloc, struct xattr_search *s, char **hdr)
{
	struct ext3_incore_inode *ei = EXT3_I(inode);
	int inode_size = EXT3_SB(inode->i_sb)->s_inode_size;
	if (!ei->i_extra_isize || EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 > (unsigned)inode_size)
		return false;
	char *raw = iloc->bh->data + iloc->offset;
	*hdr = raw + EXT3_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
	s->first = (struct xattr_entry *)(*hdr + 4);
	s->base = (char *)s->first;
	s->end = raw + inode_size;
	s->here = s->first;
	return true;
}

int copy_value(const char *base, const struct xattr_entry *e, void *buffer, size_t size)
{
	// A null buffer asks only for the size; a buffer that is too small gives -ERANGE and is left
	// untouched.
	if (buffer) {
		if (e->xe_value_size > size)
			return -ERANGE;
		memcpy(buffer, base + e->xe_value_offs, e->xe_value_size);
	}
	return (int)e->xe_value_size;
}

int ibody_get(struct inode *inode, int index, const char *name, void *buffer, size_t size)
{
	// Without this state bit the bytes there are not a table and must not be walked. -ENODATA
	// sends ext3_xattr_get on to the block.
	if (!(EXT3_I(inode)->i_state & EXT3_STATE_XATTR))
		return -ENODATA;
	struct ext3_iloc iloc;
	int err = ext3_get_inode_loc(inode, &iloc, 0);
	if (err)
		return err;
	struct xattr_search s;
	char *hdr;
	if (!ibody_area(inode, &iloc, &s, &hdr)) {
		brelse(iloc.bh);
		return -ENODATA;
	}
	err = ext3_xattr_check_names(s.first, s.end);
	if (!err)
		err = ext3_xattr_find_entry(&s, index, name, (size_t)(s.end - s.base), false);
	if (!err)
		err = copy_value(s.base, s.here, buffer, size);
	brelse(iloc.bh);
	return err;
}

int block_get(struct inode *inode, int index, const char *name, void *buffer, size_t size)
{
	struct super_block *sb = inode->i_sb;
	u32 block = EXT3_I(inode)->i_file_acl;
	if (!block)
		return -ENODATA;
	struct buffer_head *bh = __bread(sb->s_bdev, block, sb->s_blocksize);
	if (!bh)
		return -ENODATA;
	int err = -EIO;
	if (check_block(bh)) {
		bad_block(inode, "ext3_xattr_block_get");
		goto out;
	}
	// Reading a block also makes it known to the cache, so a later set on another inode can find
	// and share it.
	ext3_xattr_cache_insert(bh);
	{
		struct xattr_search s;
		s.first = first_entry(bh->data);
		err = ext3_xattr_find_entry(&s, index, name, bh->size, true);
		if (err == -EIO)
			bad_block(inode, "ext3_xattr_block_get");
		if (!err)
			err = copy_value(bh->data, s.here, buffer, size);
	}
out:
	brelse(bh);
	return err;
}

ssize_t list_entries(struct inode *inode, struct xattr_entry *e, char *buffer, size_t size)
{
	// For a size query, buffer is null and size may be 0, so rest wraps below zero. The unsigned
	// difference still comes out right: names of 10 and 12 bytes give 22.
	size_t rest = size;
	for (; !is_last(e); e = next_entry(e)) {
		const struct xattr_handler *handler = handler_of(e->xe_name_index);
		// Entries whose index has no handler are passed over.
		if (!handler)
			continue;
		size_t n = handler->list(inode, buffer, rest, e->xe_name, e->xe_name_len);
		if (buffer) {
			if (n > rest)
				return -ERANGE;
			buffer += n;
		}
		rest -= n;
	}
	return (ssize_t)(size - rest);
}

ssize_t ibody_list(struct inode *inode, char *buffer, size_t size)
{
	if (!(EXT3_I(inode)->i_state & EXT3_STATE_XATTR))
		return 0;
	struct ext3_iloc iloc;
	int err = ext3_get_inode_loc(inode, &iloc, 0);
	if (err)
		return err;
	struct xattr_search s;
	char *hdr;
	ssize_t ret = 0;
	if (ibody_area(inode, &iloc, &s, &hdr)) {
		// The names are checked first, because list_entries relies on the closing zero word.
		ret = ext3_xattr_check_names(s.first, s.end);
		if (!ret)
			ret = list_entries(inode, s.first, buffer, size);
	}
	brelse(iloc.bh);
	return ret;
}

ssize_t block_list(struct inode *inode, char *buffer, size_t size)
{
	struct super_block *sb = inode->i_sb;
	u32 block = EXT3_I(inode)->i_file_acl;
	if (!block)
		return 0;
	struct buffer_head *bh = __bread(sb->s_bdev, block, sb->s_blocksize);
	if (!bh)
		return -EIO;
	ssize_t ret;
	if (check_block(bh)) {
		bad_block(inode, "ext3_xattr_block_list");
		ret = -EIO;
	} else {
		ext3_xattr_cache_insert(bh);
		ret = list_entries(inode, first_entry(bh->data), buffer, size);
	}
	brelse(bh);
	return ret;
}

// Edits the table of s in place; the caller has checked the flags.
int ext3_xattr_set_entry(struct xattr_info *i, struct xattr_search *s)
{
	size_t name_len = strlen(i->name);
	// Becomes the lowest value offset in use, or the table's size when there are no values. New
	// values go just below it.
	size_t min_offs = (size_t)(s->end - s->base);
	struct xattr_entry *last = s->first;
	for (; !is_last(last); last = next_entry(last))
		if (value_here(last) && last->xe_value_offs < min_offs)
			min_offs = last->xe_value_offs;
	// The gap between entries and values, less the closing zero word. An empty 96-byte table has
	// 92 bytes free; a 5-byte name with a 10-byte value takes 24 + 12 = 36 of them.
	ssize_t free_space = (ssize_t)min_offs - ((char *)last - s->base) - (ssize_t)sizeof(u32);
	if (!s->not_found) {
		if (value_here(s->here))
			free_space += (ssize_t)value_pad(s->here->xe_value_size);
		// An existing entry counts as free space too, because the need below includes a whole
		// entry even for a replacement.
		free_space += (ssize_t)entry_len(name_len);
	}
	if (i->value) {
		ssize_t need = (ssize_t)value_pad(i->value_len);
		if (free_space < need || free_space < (ssize_t)entry_len(name_len) + need)
			return -ENOSPC;
	}
	struct xattr_entry *here = s->here;
	if (i->value && s->not_found) {
		size_t size = entry_len(name_len);
		// Opens a gap at here by moving the later entries and the zero word up together.
		memmove((char *)here + size, here, (size_t)((char *)last - (char *)here) + sizeof(u32));
		memset(here, 0, size);
		here->xe_name_index = (u8)i->name_index;
		here->xe_name_len = (u8)name_len;
		memcpy(here->xe_name, i->name, name_len);
	} else if (value_here(here)) {
		char *val = s->base + here->xe_value_offs;
		size_t size = value_pad(here->xe_value_size);
		// With the same padded size nothing has to move. The last word is zeroed before the copy,
		// so no old bytes stay in the padding.
		if (i->value && size == value_pad(i->value_len)) {
			here->xe_value_size = (u32)i->value_len;
			memset(val + size - 4, 0, 4);
			memcpy(val, i->value, i->value_len);
			return 0;
		}
		// Take the old value out: the values below it move up.
		size_t offs = here->xe_value_offs;
		// Example: values at 72, 76 and 84, and the 8-byte one at 76 goes. The 4 bytes at 72 move
		// to 80, their entry's offset becomes 80, and so does min_offs.
		char *first_val = s->base + min_offs;
		memmove(first_val + size, first_val, (size_t)(val - first_val));
		memset(first_val, 0, size);
		here->xe_value_offs = 0;
		// Cleared before the loop, so that value_here skips this entry while the others are
		// shifted.
		here->xe_value_size = 0;
		min_offs += size;
		for (struct xattr_entry *e = s->first; !is_last(e); e = next_entry(e))
			if (value_here(e) && e->xe_value_offs < offs)
				e->xe_value_offs = (u16)(e->xe_value_offs + size);
	}
	if (!i->value) {
		size_t size = entry_len(name_len);
		// last becomes the new place of the zero word. The entries after here close the gap, and
		// the bytes they leave behind are zeroed.
		last = (struct xattr_entry *)((char *)last - size);
		memmove(here, (char *)here + size, (size_t)((char *)last - (char *)here) + sizeof(u32));
		memset(last, 0, size);
	} else {
		here->xe_value_size = (u32)i->value_len;
		if (i->value_len) {
			size_t size = value_pad(i->value_len);
			// The value goes directly below the lowest one; an empty value gets no space.
			here->xe_value_offs = (u16)(min_offs - size);
			char *val = s->base + here->xe_value_offs;
			memset(val + size - 4, 0, 4);
			memcpy(val, i->value, i->value_len);
		}
	}
	return 0;
}

int ibody_find(struct inode *inode, struct xattr_info *i, struct ibody_find *is, bool *has_area)
{
	char *hdr;
	*has_area = ibody_area(inode, &is->iloc, &is->s, &hdr);
	// No room and no table yet are not errors: not_found stays true, and has_area tells the two
	// apart.
	if (!*has_area || !(EXT3_I(inode)->i_state & EXT3_STATE_XATTR))
		return 0;
	int err = ext3_xattr_check_names(is->s.first, is->s.end);
	if (err)
		return err;
	err = ext3_xattr_find_entry(&is->s, i->name_index, i->name, (size_t)(is->s.end - is->s.base), false);
	if (err && err != -ENODATA)
		return err;
	is->s.not_found = err != 0;
	return 0;
}

int ext3_xattr_ibody_set(struct inode *inode, struct xattr_info *i, struct ibody_find *is)
{
	char *hdr;
	struct xattr_search area;
	if (!ibody_area(inode, &is->iloc, &area, &hdr))
		return -ENOSPC;
	// Clearing the area puts a zero word at its start, which makes it an empty table, and keeps
	// old bytes out of the free space.
	if (!(EXT3_I(inode)->i_state & EXT3_STATE_XATTR)) {
		// No table yet: whatever lies there is not one.
		memset(hdr, 0, (size_t)(area.end - hdr));
		is->s = area;
		is->s.not_found = true;
	}
	int err = ext3_xattr_set_entry(i, &is->s);
	if (err)
		return err;
	// Only when storing: after a removal, here points at the next entry or at the end.
	if (i->value)
		hash_entry(is->s.base, is->s.here);
	struct ext3_incore_inode *ei = EXT3_I(inode);
	// Magic and state bit follow the contents: with the last entry gone both are cleared, and
	// readers again see no table.
	if (!is_last(is->s.first)) {
		u32 magic = XATTR_MAGIC;
		memcpy(hdr, &magic, 4);
		ei->i_state |= EXT3_STATE_XATTR;
	} else {
		memset(hdr, 0, 4);
		ei->i_state &= ~EXT3_STATE_XATTR;
	}
	return 0;
}

int block_find(struct inode *inode, struct xattr_info *i, struct block_find *bs)
{
	struct super_block *sb = inode->i_sb;
	u32 block = EXT3_I(inode)->i_file_acl;
	// With no block, s.base stays null, which tells block_set to build one from scratch.
	if (!block)
		return 0;
	bs->bh = __bread(sb->s_bdev, block, sb->s_blocksize);
	if (!bs->bh)
		return -EIO;
	if (check_block(bs->bh)) {
		bad_block(inode, "ext3_xattr_block_find");
		return -EIO;
	}
	bs->s.base = bs->bh->data;
	bs->s.first = first_entry(bs->bh->data);
	bs->s.end = bs->bh->data + bs->bh->size;
	bs->s.here = bs->s.first;
	int err = ext3_xattr_find_entry(&bs->s, i->name_index, i->name, bs->bh->size, true);
	// A missing name is not an error here; not_found records it, and here marks where the name
	// belongs in the order.
	if (err && err != -ENODATA)
		return err;
	bs->s.not_found = err != 0;
	return 0;
}

void drop_cache_entry(struct mb_cache_entry *ce)
{
	if (ce)
		mb_cache_entry_free(ce);
}

// The blocks are equal from the first entry on: same entries in the same
// order, same names and values.
bool blocks_equal(struct xattr_header *a, struct xattr_header *b)
{
	struct xattr_entry *ea = first_entry(a), *eb = first_entry(b);
	for (; !is_last(ea) && !is_last(eb); ea = next_entry(ea), eb = next_entry(eb)) {
		// Hashes and lengths come first as cheap tests, but names and values are compared as well,
		// since different contents can share a hash. An entry with its value in another block
		// never matches.
		if (ea->xe_hash != eb->xe_hash || ea->xe_name_index != eb->xe_name_index ||
		    ea->xe_name_len != eb->xe_name_len || ea->xe_value_size != eb->xe_value_size ||
		    ea->xe_value_block || eb->xe_value_block || memcmp(ea->xe_name, eb->xe_name, ea->xe_name_len))
			return false;
		if (memcmp((char *)a + ea->xe_value_offs, (char *)b + eb->xe_value_offs, ea->xe_value_size))
			return false;
	}
	// Both must end together; otherwise one block holds more entries than the other.
	return is_last(ea) && is_last(eb);
}

// A cached block equal to h with room for another user, locked, or none.
struct buffer_head *cache_find(struct inode *inode, struct xattr_header *h, struct mb_cache_entry **pce)
{
	*pce = nullptr;
	if (!h->xh_hash)
		return nullptr;
	struct super_block *sb = inode->i_sb;
	for (;;) {
		struct mb_cache_entry *ce = mb_cache_entry_find_first(ext3_xattr_cache, 0, sb->s_bdev, h->xh_hash);
		bool again = false;
		while (ce) {
			// An error pointer gives nothing to go on from, so the search starts again at the
			// first entry.
			if (IS_ERR(ce)) {
				again = true;
				break;
			}
			struct buffer_head *bh = __bread(sb->s_bdev, ce->e_block, sb->s_blocksize);
			if (!bh) {
				ext3_report_error(sb, "ext3_xattr_cache_find", "inode %lu: block %lu read error",
						  inode->i_ino, (unsigned long)ce->e_block);
			} else if (header(bh)->xh_refcount >= XATTR_REFCOUNT_MAX || check_block(bh) ||
				   !blocks_equal(h, header(bh))) {
				brelse(bh);
			} else {
				*pce = ce;
				return bh;
			}
			ce = mb_cache_entry_find_next(ce, 0, sb->s_bdev, h->xh_hash);
		}
		if (!again)
			return nullptr;
	}
}

// Takes away one user of bh. The caller keeps its own reference to bh on every path and has to
// drop it.
void release_block(struct journal_handle *handle, struct inode *inode, struct buffer_head *bh)
{
	struct super_block *sb = inode->i_sb;
	struct mb_cache_entry *ce = mb_cache_entry_get(ext3_xattr_cache, bh->bdev, bh->blocknr);
	int err = __ext3_journal_get_write_access("ext3_xattr_release_block", handle, bh);
	if (err) {
		if (ce)
			mb_cache_entry_release(ce);
		ext3_report_errno(sb, "ext3_xattr_release_block", err);
		return;
	}
	lock_buffer(bh);
	if (header(bh)->xh_refcount == 1) {
		// The cache entry goes before the block is freed, so no other inode can find and join a
		// block that is about to vanish.
		drop_cache_entry(ce);
		u64 block = bh->blocknr;
		unlock_buffer(bh);
		ext3_free_blocks(handle, inode, block, 1);
		// Forget and revoke each use up a reference, and the caller still has its own to drop.
		get_bh(bh);
		// A freed metadata block must not be replayed over its next user.
		if ((EXT3_SB(sb)->s_mount_options & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_JOURNAL_DATA)
			err = __ext3_journal_forget("ext3_xattr_release_block", handle, bh);
		else
			err = __ext3_journal_revoke("ext3_xattr_release_block", handle, block, bh);
	} else {
		header(bh)->xh_refcount--;
		unlock_buffer(bh);
		err = __ext3_journal_dirty_metadata("ext3_xattr_release_block", handle, bh);
		if (ext3_inode_sync(inode))
			handle->h_sync = 1;
		// A shared block is charged to each inode that uses it, so leaving it lowers this inode's
		// count though nothing is freed.
		inode_sub_bytes(inode, (loff_t)sb->s_blocksize);
		mark_inode_dirty(inode);
		if (ce)
			mb_cache_entry_release(ce);
	}
	if (err)
		ext3_report_errno(sb, "ext3_xattr_release_block", err);
}

// Stores or removes one attribute in the inode's block and updates i_file_acl. bs must come from
// block_find. Afterwards bs->s may point into the freed private copy, so it must not be used
// again; bs->bh stays the caller's to release.
int block_set(struct journal_handle *handle, struct inode *inode, struct xattr_info *i, struct block_find *bs)
{
	struct super_block *sb = inode->i_sb;
	struct buffer_head *new_bh = nullptr;
	struct xattr_search *s = &bs->s;
	struct mb_cache_entry *ce = nullptr;
	char *copy = nullptr;
	bool in_place = false;
	int err;
	if (i->value && i->value_len > sb->s_blocksize)
		return -ENOSPC;
	if (s->base) {
		ce = mb_cache_entry_get(ext3_xattr_cache, bs->bh->bdev, bs->bh->blocknr);
		err = __ext3_journal_get_write_access("ext3_xattr_block_set", handle, bs->bh);
		if (err)
			goto cleanup;
		lock_buffer(bs->bh);
		// The only user may edit in place. The buffer lock keeps another inode from raising the
		// count meanwhile, and the cache entry goes first because its hash is about to be
		// outdated.
		if (header(bs->bh)->xh_refcount == 1) {
			drop_cache_entry(ce);
			ce = nullptr;
			err = ext3_xattr_set_entry(i, s);
			if (!err) {
				if (!is_last(s->first))
					ext3_xattr_rehash(header(bs->bh), s->here);
				ext3_xattr_cache_insert(bs->bh);
			}
			unlock_buffer(bs->bh);
			if (err == -EIO)
				goto bad;
			if (!err)
				err = __ext3_journal_dirty_metadata("ext3_xattr_block_set", handle, bs->bh);
			if (err)
				goto cleanup;
			in_place = true;
			goto inserted;
		}
		unlock_buffer(bs->bh);
		if (ce) {
			mb_cache_entry_release(ce);
			ce = nullptr;
		}
		copy = (char *)kmalloc(sb->s_blocksize, GFP_NOFS);
		err = -ENOMEM;
		if (!copy)
			goto cleanup;
		memcpy(copy, bs->bh->data, sb->s_blocksize);
		((struct xattr_header *)copy)->xh_refcount = 1;
		// here is moved first, while s->base still points at the old block to measure the distance
		// from.
		s->here = (struct xattr_entry *)(copy + ((char *)s->here - s->base));
		s->first = first_entry(copy);
		s->end = copy + sb->s_blocksize;
		s->base = copy;
	} else {
		copy = (char *)kzalloc(sb->s_blocksize, GFP_NOFS);
		err = -ENOMEM;
		if (!copy)
			goto cleanup;
		// The zeroed buffer already holds the closing zero word, so the header alone makes it an
		// empty table.
		auto *h = (struct xattr_header *)copy;
		h->xh_magic = XATTR_MAGIC;
		h->xh_blocks = 1;
		h->xh_refcount = 1;
		s->base = copy;
		s->first = s->here = first_entry(copy);
		s->end = copy + sb->s_blocksize;
		s->not_found = true;
	}
	err = ext3_xattr_set_entry(i, s);
	if (err == -EIO)
		goto bad;
	if (err)
		goto cleanup;
	if (!is_last(s->first))
		ext3_xattr_rehash((struct xattr_header *)s->base, s->here);
inserted:
	// An empty table needs no block: new_bh stays null and the inode ends up without one.
	if (!is_last(s->first)) {
		new_bh = cache_find(inode, (struct xattr_header *)s->base, &ce);
		if (new_bh) {
			// An edit in place has just put this block in the cache, so it can be its own match.
			// It already counts this inode, and the count must not rise.
			if (bs->bh && new_bh->blocknr == bs->bh->blocknr) {
				// The block this inode already uses.
			} else {
				// Charged although nothing is allocated, to match the amount release_block takes
				// off; undone if the journal refuses access.
				inode_add_bytes(inode, (loff_t)sb->s_blocksize);
				err = __ext3_journal_get_write_access("ext3_xattr_block_set", handle, new_bh);
				if (err) {
					inode_sub_bytes(inode, (loff_t)sb->s_blocksize);
					goto cleanup;
				}
				lock_buffer(new_bh);
				header(new_bh)->xh_refcount++;
				unlock_buffer(new_bh);
				err = __ext3_journal_dirty_metadata("ext3_xattr_block_set", handle, new_bh);
				if (err)
					goto cleanup;
			}
			mb_cache_entry_release(ce);
			ce = nullptr;
		} else if (in_place) {
			// The extra reference pairs with the release of new_bh at cleanup, while the caller
			// drops bs->bh.
			new_bh = bs->bh;
			get_bh(new_bh);
		} else {
			struct ext3_fs_info *sbi = EXT3_SB(sb);
			// Aims for the start of the inode's own group: group 2 with 8192 blocks each and first
			// data block 1 gives 16385.
			u64 goal = (u64)EXT3_I(inode)->i_block_group * sbi->s_blocks_per_group + sbi->s_es->first_data_block;
			u64 block = ext3_new_one_block(handle, inode, goal, &err);
			if (err)
				goto cleanup;
			// Gets the buffer without reading the disk, since the whole block is about to be
			// overwritten.
			new_bh = __getblk(sb->s_bdev, block, sb->s_blocksize);
			if (!new_bh) {
				ext3_free_blocks(handle, inode, block, 1);
				err = -EIO;
				goto cleanup;
			}
			lock_buffer(new_bh);
			err = __ext3_journal_get_create_access("ext3_xattr_block_set", handle, new_bh);
			if (err) {
				unlock_buffer(new_bh);
				ext3_free_blocks(handle, inode, block, 1);
				err = -EIO;
				goto cleanup;
			}
			// The contents go in only after create access, and the buffer is marked valid before
			// it is unlocked.
			memcpy(new_bh->data, s->base, new_bh->size);
			set_buffer_uptodate(new_bh);
			unlock_buffer(new_bh);
			ext3_xattr_cache_insert(new_bh);
			err = __ext3_journal_dirty_metadata("ext3_xattr_block_set", handle, new_bh);
			if (err)
				goto cleanup;
		}
	}
	EXT3_I(inode)->i_file_acl = new_bh ? (u32)new_bh->blocknr : 0;
	// The old block loses this user only once the inode points elsewhere. An in-place edit keeps
	// the same number and skips this, unless the table became empty.
	if (bs->bh && (!new_bh || new_bh->blocknr != bs->bh->blocknr))
		release_block(handle, inode, bs->bh);
	err = 0;
cleanup:
	if (ce)
		mb_cache_entry_release(ce);
	brelse(new_bh);
	if (copy)
		kfree(copy);
	return err;
bad:
	bad_block(inode, "ext3_xattr_block_set");
	err = -EIO;
	goto cleanup;
}

} // namespace

int ext3_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
	struct ext3_incore_inode *ei = EXT3_I(inode);
	down_read(&ei->xattr_sem);
	int err = ibody_get(inode, name_index, name, buffer, buffer_size);
	// Only a missing name leads on to the block; -ERANGE or -EIO from the inode's table is final.
	if (err == -ENODATA)
		err = block_get(inode, name_index, name, buffer, buffer_size);
	up_read(&ei->xattr_sem);
	return err;
}

ssize_t ext3_xattr_list(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	struct inode *inode = dentry->d_inode;
	struct ext3_incore_inode *ei = EXT3_I(inode);
	down_read(&ei->xattr_sem);
	ssize_t ret = ibody_list(inode, buffer, buffer_size);
	if (ret >= 0) {
		size_t done = (size_t)ret;
		// The block's names follow the inode's in what is left of the buffer. A null buffer must
		// stay null, or adding done would make it look real.
		ssize_t more = block_list(inode, buffer ? buffer + done : nullptr, buffer ? buffer_size - done : 0);
		ret = more < 0 ? more : (ssize_t)done + more;
	}
	up_read(&ei->xattr_sem);
	return ret;
}

// Runs inside the caller's handle. A null value removes the name, and removing one that is absent
// succeeds unless XATTR_REPLACE is given.
int ext3_xattr_set_handle(struct journal_handle *handle, struct inode *inode, int name_index, const char *name,
			  const void *value, size_t value_len, int flags)
{
	if (!name)
		return -EINVAL;
	// The length is stored in one byte.
	if (strlen(name) > 255)
		return -ERANGE;
	struct xattr_info i = {name_index, name, value, value ? value_len : 0};
	struct ibody_find is;
	struct block_find bs;
	struct super_block *sb = inode->i_sb;
	struct ext3_incore_inode *ei = EXT3_I(inode);
	bool has_area = false;
	down_write(&ei->xattr_sem);
	int err = ext3_locate_inode(inode, &is.iloc);
	if (err)
		goto out;
	// The record of a new inode may still hold an earlier inode's bytes, so it is wiped before any
	// table is looked for.
	if (ei->i_state & EXT3_STATE_NEW) {
		memset(is.iloc.bh->data + is.iloc.offset, 0, EXT3_SB(sb)->s_inode_size);
		ei->i_state &= ~EXT3_STATE_NEW;
	}
	err = ibody_find(inode, &i, &is, &has_area);
	if (err)
		goto out;
	// The block is searched only if the name is not in the inode, so bs may still be empty further
	// down.
	if (is.s.not_found) {
		err = block_find(inode, &i, &bs);
		if (err)
			goto out;
	}
	// XATTR_REPLACE needs the name to exist, and XATTR_CREATE needs it not to, in either place.
	if (is.s.not_found && bs.s.not_found) {
		err = (flags & XATTR_REPLACE) ? -ENODATA : 0;
		if (err || !value)
			goto out;
	} else if (flags & XATTR_CREATE) {
		err = -EEXIST;
		goto out;
	}
	err = __ext3_journal_get_write_access("ext3_xattr_set_handle", handle, is.iloc.bh);
	if (err)
		goto out;
	if (!value) {
		if (!is.s.not_found)
			err = ext3_xattr_ibody_set(inode, &i, &is);
		else
			err = block_set(handle, inode, &i, &bs);
	} else {
		// The inode's own record is tried first. Whichever place takes the value, the copy in the
		// other is then removed, so the name does not appear twice. The new value is stored before
		// the old one goes, so a failed store does not lose it.
		err = has_area ? ext3_xattr_ibody_set(inode, &i, &is) : -ENOSPC;
		if (!err && !bs.s.not_found && bs.bh) {
			struct xattr_info rm = {name_index, name, nullptr, 0};
			err = block_set(handle, inode, &rm, &bs);
		} else if (err == -ENOSPC) {
			// The name was found in the inode, so the block has not been read yet; without this
			// block_set would start a fresh one and drop the attributes in the old.
			if (ei->i_file_acl && !bs.s.base) {
				err = block_find(inode, &i, &bs);
				if (err)
					goto out;
			}
			err = block_set(handle, inode, &i, &bs);
			if (!err && !is.s.not_found) {
				struct xattr_info rm = {name_index, name, nullptr, 0};
				err = ext3_xattr_ibody_set(inode, &rm, &is);
			}
		}
	}
	if (!err) {
		struct ext3_disk_super *es = EXT3_SB(sb)->s_es;
		// The first attribute stored on the filesystem also sets the feature flag in the
		// superblock; later calls find it set.
		if (!(es->feature_compat & FEATURE_COMPAT_EXT_ATTR) &&
		    !__ext3_journal_get_write_access("ext3_xattr_set_handle", handle, EXT3_SB(sb)->s_sbh)) {
			es->feature_compat |= FEATURE_COMPAT_EXT_ATTR;
			sb->s_dirt = 1;
			(void)__ext3_journal_dirty_metadata("ext3_xattr_set_handle", handle, EXT3_SB(sb)->s_sbh);
		}
		inode->i_ctime = {(long)get_seconds(), 0};
		err = ext3_do_update_inode(handle, inode, &is.iloc); // releases the record
		if (ext3_inode_sync(inode))
			handle->h_sync = 1;
	}
out:
	brelse(is.iloc.bh);
	brelse(bs.bh);
	up_write(&ei->xattr_sem);
	return err;
}

int ext3_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags)
{
	int retries = 0;
	for (;;) {
		struct journal_handle *handle = ext3_journal_start_sb(inode->i_sb, XATTR_SET_CREDITS);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		int err = ext3_xattr_set_handle(handle, inode, name_index, name, value, value_len, flags);
		int err2 = ext3_journal_end("ext3_xattr_set", handle);
		// The handle is closed before the retry, because blocks freed by a running transaction
		// become usable only after its commit. Each round starts a new handle, and retries bounds
		// the rounds.
		if (err == -ENOSPC && ext3_retry_after_commit(inode->i_sb, &retries))
			continue;
		// The set's own error wins over one from closing the handle.
		return err ? err : err2;
	}
}

// Gives up the inode's share of its block: the last user frees it, others only lower the count.
// The entries are not walked, as just the header matters here.
void ext3_xattr_delete_inode(struct journal_handle *handle, struct inode *inode)
{
	struct ext3_incore_inode *ei = EXT3_I(inode);
	if (!ei->i_file_acl)
		return;
	struct super_block *sb = inode->i_sb;
	struct buffer_head *bh = __bread(sb->s_bdev, ei->i_file_acl, sb->s_blocksize);
	if (!bh) {
		ext3_report_error(sb, "ext3_xattr_delete_inode", "inode %lu: block %lu read error", inode->i_ino,
				  (unsigned long)ei->i_file_acl);
		return;
	}
	if (header(bh)->xh_magic != XATTR_MAGIC || header(bh)->xh_blocks != 1) {
		bad_block(inode, "ext3_xattr_delete_inode");
	} else {
		release_block(handle, inode, bh);
		ei->i_file_acl = 0;
	}
	brelse(bh);
}

void ext3_xattr_put_super(struct super_block *sb) { mb_cache_shrink(sb->s_bdev); }

namespace {

bool user_xattr(struct inode *inode) { return EXT3_SB(inode->i_sb)->s_mount_options & EXT3_MOUNT_XATTR_USER; }

// Returns the length needed with the closing zero and writes only if it fits: a 5-byte prefix and
// a 4-byte name give 10. list_entries turns a length beyond the rest into -ERANGE.
size_t list_name(const char *prefix, size_t prefix_len, char *list, size_t list_size, const char *name,
		 size_t name_len)
{
	size_t total = prefix_len + name_len + 1;
	if (list && total <= list_size) {
		memcpy(list, prefix, prefix_len);
		memcpy(list + prefix_len, name, name_len);
		list[total - 1] = 0;
	}
	return total;
}

size_t user_list(struct inode *inode, char *list, size_t list_size, const char *name, size_t name_len)
{
	// With user attributes switched off the names are left out of listings, while get and set
	// answer -EOPNOTSUPP.
	if (!user_xattr(inode))
		return 0;
	return list_name(XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN, list, list_size, name, name_len);
}

int user_get(struct inode *inode, const char *name, void *buffer, size_t size)
{
	if (!*name)
		return -EINVAL;
	if (!user_xattr(inode))
		return -EOPNOTSUPP;
	return ext3_xattr_get(inode, INDEX_USER, name, buffer, size);
}

int user_set(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	// A bare prefix with nothing after it is not a name.
	if (!*name)
		return -EINVAL;
	if (!user_xattr(inode))
		return -EOPNOTSUPP;
	return ext3_xattr_set(inode, INDEX_USER, name, value, size, flags);
}

size_t trusted_list(struct inode *, char *list, size_t list_size, const char *name, size_t name_len)
{
	// Names under this prefix are hidden from callers without the capability; the listing itself
	// still succeeds.
	if (!capable(CAP_SYS_ADMIN))
		return 0;
	return list_name(XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN, list, list_size, name, name_len);
}

int trusted_get(struct inode *inode, const char *name, void *buffer, size_t size)
{
	if (!*name)
		return -EINVAL;
	return ext3_xattr_get(inode, INDEX_TRUSTED, name, buffer, size);
}

int trusted_set(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	if (!*name)
		return -EINVAL;
	return ext3_xattr_set(inode, INDEX_TRUSTED, name, value, size, flags);
}

const struct xattr_handler user_handler = {
	.prefix = XATTR_USER_PREFIX, .list = user_list, .get = user_get, .set = user_set};
const struct xattr_handler trusted_handler = {
	.prefix = XATTR_TRUSTED_PREFIX, .list = trusted_list, .get = trusted_get, .set = trusted_set};

// Goes from the index stored in an entry back to its handler; null makes list_entries skip the
// entry.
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

// The null ends the table and has to stay last.
const struct xattr_handler *ext3_xattr_handlers[] = {&user_handler, &trusted_handler, nullptr};
