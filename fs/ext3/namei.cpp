// Names in directories: linear and hash-indexed lookup, insertion (with
// conversion to an index and leaf splits), deletion, the directory inode
// operations and the orphan list.
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jbd.h>
#include <quarn/namei.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/writeback.h>
#include <quarn/xattr.h>

#include "ext3_internal.h"

namespace {

// Names are looked up, added and removed in directory blocks, through a hash index when the
// directory has one and block by block otherwise. A look-up runs dx_probe down the index to a leaf
// and dx_next_leaf onward over hash collisions; a damaged index yields ERR_BAD_DX_DIR and the
// linear path takes over. Insertion tries the leaf first, then do_split, making room in a full
// index block beforehand. i_version ties the hints left by a look-up to an unchanged directory.
// Blocks get journal write access before they are changed, and inodes without links wait on the
// orphan list.
constexpr int ERR_BAD_DX_DIR = -75000;
constexpr int DX_MAX_LEVELS = 2;

struct ext3_dir_entry *next_entry(struct ext3_dir_entry *de)
{
	return (struct ext3_dir_entry *)((char *)de + ext3_rec_len_from_disk(de->rec_len));
}

u8 ftype_of(struct super_block *sb, unsigned mode)
{
	if (!(EXT3_SB(sb)->s_es->feature_incompat & EXT3_FEATURE_INCOMPAT_FILETYPE))
		return 0;
	switch (mode & S_IFMT) {
	case S_IFREG: return 1;
	case S_IFDIR: return 2;
	case S_IFCHR: return 3;
	case S_IFBLK: return 4;
	case S_IFIFO: return 5;
	case S_IFSOCK: return 6;
	case S_IFLNK: return 7;
	}
	return 0;
}

bool has_dir_index(struct super_block *sb)
{
	return EXT3_SB(sb)->s_es->feature_compat & EXT3_FEATURE_COMPAT_DIR_INDEX;
}

bool is_dx(struct inode *dir)
{
	return has_dir_index(dir->i_sb) && (EXT3_I(dir)->i_flags & EXT3_INDEX_FL);
}

// A directory that is changed while the file system lacks the index feature must not stay marked
// as indexed, because nothing keeps an index in step then.
void ext3_dx_flag_check(struct inode *dir)
{
	if (!has_dir_index(dir->i_sb))
		EXT3_I(dir)->i_flags &= ~EXT3_INDEX_FL;
}

// Names of 8 to 16 bytes as two words each, overlapping.
bool same_bytes(const char *a, const char *b, int len)
{
	// These are the lengths that two 8-byte words can cover: shorter names would be read past
	// their end, longer ones would leave a gap. For length 11 the words cover bytes 0 to 7 and 3
	// to 10.
	if (len < 8 || len > 16)
		return !memcmp(a, b, (size_t)len);
	u64 a0, b0, a1, b1;
	__builtin_memcpy(&a0, a, 8);
	__builtin_memcpy(&b0, b, 8);
	__builtin_memcpy(&a1, a + len - 8, 8);
	__builtin_memcpy(&b1, b + len - 8, 8);
	return a0 == b0 && a1 == b1;
}

// The length and the end bytes first: most names of a leaf differ there.
inline __attribute__((always_inline)) bool name_match(int len, const char *name, const struct ext3_dir_entry *de)
{
	// The length test stands first because it makes len - 1 a valid index into the entry's name;
	// the test of len rules out an index of -1. A deleted entry has inode 0 and does not match.
	return len == de->name_len && len && name[len - 1] == de->name[len - 1] && de->inode && name[0] == de->name[0] &&
	       same_bytes(name, de->name, len);
}

// Every entry of a directory block, once after the block is read; base is
// the block's offset in the directory, for the report. The entries this
// file writes keep a checked block sound, so the scans that follow trust
// it and skip the per-entry checks.
bool dir_block_ok(const char *fn, struct inode *dir, struct buffer_head *bh, unsigned long base)
{
	if (buffer_dir_checked(bh))
		return true;
	const unsigned blocksize = (unsigned)dir->i_sb->s_blocksize;
	// The step by rec_len cannot stall or leave the block, as ext3_dir_entry_ok has just refused
	// lengths that would do so. In a sound block off ends exactly at blocksize.
	for (unsigned off = 0; off < blocksize;) {
		auto *de = (struct ext3_dir_entry *)(bh->data + off);
		if (!ext3_dir_entry_ok(fn, dir, de, bh, base + off))
			return false;
		off += ext3_rec_len_from_disk(de->rec_len);
	}
	set_buffer_state(bh, BH_DirChecked);
	return true;
}

void set_sync(struct journal_handle *handle, struct inode *dir)
{
	if (ext3_dir_sync(dir))
		handle->h_sync = 1;
}

void touch(struct inode *inode)
{
	inode->i_mtime = inode->i_ctime = {(long)get_seconds(), 0};
}

// The blocks a directory really holds: a crafted size must not make a
// search run on for ever.
unsigned long dir_blocks(struct inode *dir)
{
	// i_blocks counts 512-byte units. With 4096-byte blocks, a size of 12288 says 3 and an
	// i_blocks of 16 says 2, so the result is 2.
	unsigned long by_size = (unsigned long)(dir->i_size >> dir->i_sb->s_blocksize_bits);
	unsigned long by_count = (unsigned long)((dir->i_blocks << 9) >> dir->i_sb->s_blocksize_bits);
	return by_size < by_count ? by_size : by_count;
}

// --- hash index ---------------------------------------------------------

struct dx_frame {
	// A frame is one level of the path through the index: the block that is held, its slot array
	// and the slot taken. In the last frame that slot names the leaf.
	struct buffer_head *bh;
	struct dx_slot *entries;
	struct dx_slot *at;
};

// Count and limit lie over the hash field of slot 0, which therefore has no hash of its own and
// stands for everything below slot 1. Copying slot 0 as a whole carries both along.
unsigned dx_get_count(struct dx_slot *e) { return ((struct dx_countlimit *)e)->count; }
unsigned dx_get_limit(struct dx_slot *e) { return ((struct dx_countlimit *)e)->limit; }
void dx_set_count(struct dx_slot *e, unsigned v) { ((struct dx_countlimit *)e)->count = (u16)v; }
void dx_set_limit(struct dx_slot *e, unsigned v) { ((struct dx_countlimit *)e)->limit = (u16)v; }
u32 dx_get_block(struct dx_slot *e) { return e->block & 0x00FFFFFF; }
// Counts the slots that fit behind the '.' and '..' entries and the info record, slot 0 included.
// With 4096-byte blocks and 8 bytes of info that is (4096 - 24 - 8) / 8 = 508.
unsigned dx_root_limit(struct inode *dir, unsigned infosize)
{
	return (unsigned)((dir->i_sb->s_blocksize - __builtin_offsetof(struct dx_root_block, info) - infosize) /
			  sizeof(struct dx_slot));
}
// A node has just an 8-byte entry header in front, so a 4096-byte block takes (4096 - 8) / 8 = 511
// slots.
unsigned dx_node_limit(struct inode *dir)
{
	return (unsigned)((dir->i_sb->s_blocksize - __builtin_offsetof(struct dx_node_block, entries)) /
			  sizeof(struct dx_slot));
}

struct dx_root_info *root_info(struct buffer_head *bh) { return &((struct dx_root_block *)bh->data)->info; }

// A null frames[0].bh means that nothing is held, which is how dx_probe leaves it on failure. The
// level count is read from the root's block, so the root has to be released last.
void dx_frames_release(struct dx_frame *frames)
{
	if (!frames[0].bh)
		return;
	if (root_info(frames[0].bh)->indirect_levels)
		brelse(frames[1].bh);
	brelse(frames[0].bh);
}

// Walks from the root to the slot of the leaf that covers the hash and returns the last frame
// filled, with a buffer reference in each frame used. With a null name the caller sets hinfo->hash
// beforehand. On failure nothing stays held and the result is null; ERR_BAD_DX_DIR in *err says
// that the index is unusable, other values are read errors.
struct dx_frame *dx_probe(const char *name, int len, struct inode *dir, struct ext3_hash_info *hinfo,
			  struct dx_frame *frame_in, int *err)
{
	struct dx_frame *frame = frame_in;
	struct buffer_head *bh;
	frame->bh = nullptr;
	bh = ext3_read_block(nullptr, dir, 0, 0, err);
	if (!bh) {
		if (!*err)
			*err = ERR_BAD_DX_DIR;
		return nullptr;
	}
	struct dx_root_info *info = root_info(bh);
	const char *why = nullptr;
	unsigned count, indirect;
	struct dx_slot *entries;
	if (info->hash_version > EXT3_HASH_TEA) {
		ext3_report_warning(dir->i_sb, "dx_probe", "Unrecognised inode hash code %d", info->hash_version);
		goto fail_quiet;
	}
	hinfo->hash_version = ext3_dir_hash_version(dir->i_sb, info->hash_version);
	hinfo->seed = EXT3_SB(dir->i_sb)->s_es->hash_seed;
	if (name)
		(void)ext3_name_hash(name, len, hinfo);
	if (info->unused_flags & 1) {
		ext3_report_warning(dir->i_sb, "dx_probe", "Unimplemented inode hash flags: %#06x", info->unused_flags);
		goto fail_quiet;
	}
	indirect = info->indirect_levels;
	if (indirect > 1) {
		ext3_report_warning(dir->i_sb, "dx_probe", "Unimplemented inode hash depth: %#06x", indirect);
		goto fail_quiet;
	}
	// info_length comes from disk and places the slot array, so it is bounded before use: 24 bytes
	// precede the info and at least one 8-byte slot must follow it.
	if (24 + (unsigned)info->info_length + 8 > dir->i_sb->s_blocksize) {
		why = "dx entry: limit != root limit";
		goto fail;
	}
	entries = (struct dx_slot *)((char *)info + info->info_length);
	if (dx_get_limit(entries) != dx_root_limit(dir, info->info_length)) {
		why = "dx entry: limit != root limit";
		goto fail;
	}
	for (;;) {
		count = dx_get_count(entries);
		if (!count || count > dx_get_limit(entries)) {
			why = "dx entry: no count or count > limit";
			goto fail;
		}
		// Finds the last slot whose hash is not above the target, or slot 0 when slot 1 is already
		// above it. With hashes 100 and 200 in slots 1 and 2 and a target of 150, p ends at slot 2
		// and the slot taken is 1.
		struct dx_slot *p = entries + 1, *q = entries + count - 1;
		while (p <= q) {
			struct dx_slot *m = p + (q - p) / 2;
			if (m->hash > hinfo->hash)
				q = m - 1;
			else
				p = m + 1;
		}
		frame->bh = bh;
		frame->entries = entries;
		frame->at = p - 1;
		if (!indirect--)
			return frame;
		bh = ext3_read_block(nullptr, dir, dx_get_block(frame->at), 0, err);
		if (!bh) {
			if (!*err)
				*err = ERR_BAD_DX_DIR;
			goto fail_release;
		}
		entries = (struct dx_slot *)(bh->data + 8);
		if (dx_get_limit(entries) != dx_node_limit(dir)) {
			why = "dx entry: limit != node limit";
			goto fail;
		}
		frame++;
		frame->bh = nullptr;
	}
fail:
	ext3_report_warning(dir->i_sb, "dx_probe", "%s", why);
fail_quiet:
	brelse(bh);
	*err = ERR_BAD_DX_DIR;
fail_release:
	while (frame >= frame_in) {
		if (frame->bh && frame->bh != bh)
			brelse(frame->bh);
		frame--;
	}
	frame_in->bh = nullptr;
	if (*err == ERR_BAD_DX_DIR)
		printk(KERN_WARNING "Corrupt dir inode %ld, running e2fsck is recommended.\n", (long)dir->i_ino);
	return nullptr;
}

// Moves the frames to the next leaf: 1 when there is one to read, 0 at the end or when the hash
// does not continue there, negative on a read error. It climbs while a level is used up, steps
// once, then reloads the levels below from their first slot.
int dx_next_leaf(struct inode *dir, u32 hash, struct dx_frame *frame, struct dx_frame *frames, u32 *start_hash)
{
	struct dx_frame *p = frame;
	int num_frames = 0;
	for (;;) {
		if (++p->at < p->entries + dx_get_count(p->entries))
			break;
		if (p == frames)
			return 0;
		num_frames++;
		p--;
	}
	u32 bhash = p->at->hash;
	if (start_hash)
		*start_hash = bhash;
	// A set low bit in a slot's hash marks a leaf that continues the hash of the one before. A
	// caller with hash 0x1000 goes on to a slot of 0x1001 and stops at 0x1002; an odd hash from
	// the caller skips this test.
	if (!(hash & 1) && (bhash & ~1u) != hash)
		return 0;
	while (num_frames--) {
		int err;
		// The new block is read before the old one is released, so after a failed read the frames
		// still hold valid references for the caller to release.
		struct buffer_head *bh = ext3_read_block(nullptr, dir, dx_get_block(p->at), 0, &err);
		if (!bh)
			return err ? err : -EIO;
		p++;
		brelse(p->bh);
		p->bh = bh;
		p->at = p->entries = (struct dx_slot *)(bh->data + 8);
	}
	return 1;
}

// Opens a gap behind the slot in use and fills it. The moved range begins at old + 1, so slot 0
// with its count and limit stays in place. The caller makes room and gets write access first; a
// full block here stops the system before anything is written past its end.
void dx_insert_entry(struct dx_frame *frame, u32 hash, u32 block)
{
	struct dx_slot *entries = frame->entries, *old = frame->at, *n = old + 1;
	unsigned count = dx_get_count(entries);
	if (count >= dx_get_limit(entries) || old >= entries + count)
		panic("ext3: index slot insertion beyond its block");
	memmove(n + 1, n, (size_t)((char *)(entries + count) - (char *)n));
	n->hash = hash;
	n->block = block;
	dx_set_count(entries, count + 1);
}

// --- search ---------------------------------------------------------------

// Looks for the name in one block: 1 found, 0 not, -1 a bad entry.
int search_dirblock(struct buffer_head *bh, struct inode *dir, const char *name, int len, unsigned long offset,
		    struct ext3_dir_entry **res_dir, const char *fn)
{
	char *dlimit = bh->data + dir->i_sb->s_blocksize;
	auto *de = (struct ext3_dir_entry *)bh->data;
	// Look at an entry only while its header lies in the block.
	while ((char *)de + 8 <= dlimit) {
		if ((char *)de + len <= dlimit && name_match(len, name, de)) {
			if (!ext3_dir_entry_ok(fn, dir, de, bh, offset))
				return -1;
			*res_dir = de;
			return 1;
		}
		unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		// A length of 0 would hold the scan at this entry for ever.
		if (!rlen)
			return -1;
		offset += rlen;
		de = (struct ext3_dir_entry *)((char *)de + rlen);
	}
	return 0;
}

// The name in a checked leaf, or null; *room (when given) becomes the
// offset of the first entry with room for it, or the block size; *prev
// the entry before the one found, or null.
struct ext3_dir_entry *leaf_find(struct buffer_head *bh, unsigned blocksize, const char *name, int len,
				 unsigned *room, struct ext3_dir_entry **prev)
{
	const unsigned reclen = ext3_dir_rec_len((unsigned)len);
	auto *de = (struct ext3_dir_entry *)bh->data;
	char *top = bh->data + blocksize - 8;
	*prev = nullptr;
	for (; (char *)de < top; *prev = de, de = next_entry(de)) {
		if (name_match(len, name, de))
			return de;
		if (room && *room == blocksize) {
			unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
			// A live entry offers what lies behind its own name, a deleted one its whole record. A
			// 5-byte name takes 16 bytes, so with rec_len 40 it offers 24, enough for a name of up
			// to 16 bytes.
			if ((de->inode ? rlen - ext3_dir_rec_len(de->name_len) : rlen) >= reclen)
				*room = (unsigned)((char *)de - bh->data);
		}
	}
	return nullptr;
}

// note_room: a look-up for a create, which notes where the name would fit.
struct buffer_head *dx_find_entry(struct inode *dir, const char *name, int len, struct ext3_dir_entry **res_dir,
				  int *err, bool note_room)
{
	struct super_block *sb = dir->i_sb;
	struct dx_frame frames[DX_MAX_LEVELS], *frame;
	struct ext3_hash_info hinfo = {};
	struct dx_frame dot_frame;
	// '.' and '..' lie in block 0, outside the hash order, so they get a made-up frame whose slot
	// names block 0. frames[0].bh stays null, which makes the release at the end do nothing.
	if (!(len == 1 && name[0] == '.') && !(len == 2 && name[0] == '.' && name[1] == '.')) {
		frame = dx_probe(name, len, dir, &hinfo, frames, err);
		if (!frame)
			return nullptr;
	} else {
		frame = &dot_frame;
		static struct dx_slot zero_slot;
		frame->bh = nullptr;
		frame->at = &zero_slot;
		frames[0].bh = nullptr;
	}
	u32 hash = hinfo.hash;
	// The offset starts as the block size, meaning no room seen, and leaf_find replaces it at most
	// once. The version is noted before the search, so a later change to the directory voids the
	// hint.
	struct ext3_dx_hint hint = {dir->i_version, hash, dx_get_block(frame->at), (u32)sb->s_blocksize, (u32)len,
				    note_room && frame != &dot_frame};
	for (;;) {
		u32 block = dx_get_block(frame->at);
		struct buffer_head *bh = ext3_read_block(nullptr, dir, block, 0, err);
		if (!bh)
			goto errout;
		if (!dir_block_ok("ext3_dx_find_entry", dir, bh, (unsigned long)block << sb->s_blocksize_bits)) {
			brelse(bh);
			*err = ERR_BAD_DX_DIR;
			goto errout;
		}
		struct ext3_dir_entry *prev;
		*res_dir = leaf_find(bh, (unsigned)sb->s_blocksize, name, len,
				     hint.valid && block == hint.block ? &hint.offset : nullptr, &prev);
		if (*res_dir) {
			// Remembers where the entry lies and what precedes it, for found_prev at a deletion
			// that follows. The block size stands for no predecessor.
			EXT3_I(dir)->i_found_hint = {dir->i_version, bh->blocknr, (u32)((char *)*res_dir - bh->data),
						     prev ? (u32)((char *)prev - bh->data) : (u32)sb->s_blocksize, true};
			dx_frames_release(frames);
			return bh;
		}
		brelse(bh);
		if (frame == &dot_frame)
			break;
		// Names with equal hashes can spill into the next leaf, so a miss here is final only when
		// dx_next_leaf returns 0.
		int retval = dx_next_leaf(dir, hash, frame, frames, nullptr);
		if (retval < 0) {
			ext3_report_warning(sb, "ext3_dx_find_entry", "error reading index page in directory #%lu",
					    dir->i_ino);
			*err = retval;
			goto errout;
		}
		if (!retval)
			break;
	}
	// Saved when the name is absent; the error exits jump past it.
	if (hint.valid)
		EXT3_I(dir)->i_dx_hint = hint;
	*err = -ENOENT;
errout:
	dx_frames_release(frames);
	return nullptr;
}

} // namespace

// The 8-byte header has to lie inside the block before the fields of the entry may be read. When
// it does not, the report prints zeros for inode, rec_len and name_len instead of loading them.
bool ext3_dir_entry_ok(const char *function, struct inode *dir, struct ext3_dir_entry *de, struct buffer_head *bh,
		       unsigned long offset)
{
	unsigned in_block = (unsigned)((char *)de - bh->data);
	const char *why = nullptr;
	if (in_block + 8 > dir->i_sb->s_blocksize)
		why = "directory entry across blocks";
	else
		why = ext3_dir_entry_problem(EXT3_SB(dir->i_sb), de, in_block, (unsigned)dir->i_sb->s_blocksize);
	if (!why)
		return true;
	ext3_report_error(dir->i_sb, function,
			  "bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d", dir->i_ino,
			  why, offset, in_block + 8 > dir->i_sb->s_blocksize ? 0ul : (unsigned long)de->inode,
			  in_block + 8 > dir->i_sb->s_blocksize ? 0 : (int)ext3_rec_len_from_disk(de->rec_len),
			  in_block + 8 > dir->i_sb->s_blocksize ? 0 : (int)de->name_len);
	return false;
}

namespace {

// Returns the buffer with a reference that the caller releases and *res_dir pointing into it, or
// null. Null also covers read errors, so callers see those as a name not found. The linear search
// starts at the block of the last hit and wraps round.
struct buffer_head *find_entry(struct inode *dir, const char *name, int namelen, struct ext3_dir_entry **res_dir,
			       bool note_room)
{
	struct super_block *sb = dir->i_sb;
	*res_dir = nullptr;
	if (namelen > (int)EXT3_NAME_LEN)
		return nullptr;
	if (is_dx(dir)) {
		int err = 0;
		struct buffer_head *bh = dx_find_entry(dir, name, namelen, res_dir, &err, note_room);
		// A damaged index falls through to the linear search. That works on an indexed directory
		// because index blocks look like blocks without further names: the root's '..' record and
		// a node's single empty record span the slots.
		if (bh || err != ERR_BAD_DX_DIR)
			return bh;
	}
	// Up to this many blocks are read ahead of the one being searched.
	constexpr int NAMEI_RA_SIZE = 8;
	struct buffer_head *bh_use[NAMEI_RA_SIZE];
	int ra_max = 0, ra_ptr = 0;
	struct buffer_head *ret = nullptr;
	unsigned long nblocks = dir_blocks(dir), start = EXT3_I(dir)->i_dir_start_lookup, block, num = 0;
	if (start >= nblocks)
		start = 0;
	block = start;
restart:
	do {
		// Starts the next batch when the last one is used up. The references in bh_use from ra_ptr
		// up to ra_max are still to be consumed, which is the range that cleanup releases when the
		// search ends early.
		if (ra_ptr >= ra_max) {
			ra_ptr = 0;
			unsigned long b = block;
			for (ra_max = 0; ra_max < NAMEI_RA_SIZE; ra_max++) {
				// Not past the end, and not round to the start again.
				if (b >= nblocks || (num && b == start)) {
					bh_use[ra_max] = nullptr;
					break;
				}
				num++;
				int err;
				struct buffer_head *rbh = ext3_getblk(nullptr, dir, (long)b++, 0, &err);
				bh_use[ra_max] = rbh;
				if (rbh)
					ll_rw_block(READ, 1, &rbh);
			}
		}
		struct buffer_head *bh = ra_ptr < ra_max ? bh_use[ra_ptr++] : nullptr;
		if (bh) {
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh)) {
				ext3_report_error(sb, "ext3_find_entry", "reading directory #%lu offset %lu", dir->i_ino,
						  block);
				brelse(bh);
			} else {
				int i = search_dirblock(bh, dir, name, namelen, block << sb->s_blocksize_bits, res_dir,
							"ext3_find_entry");
				if (i == 1) {
					EXT3_I(dir)->i_dir_start_lookup = (u32)block;
					ret = bh;
					goto cleanup;
				}
				brelse(bh);
				if (i < 0)
					goto cleanup;
			}
		}
		if (++block >= nblocks)
			block = 0;
	} while (block != start);
	// Blocks added while the search ran are searched too.
	block = nblocks;
	nblocks = dir_blocks(dir);
	// Walks the added range alone: from the old count up to the new one, where block wraps to 0
	// and meets start. With 3 blocks before and 5 now, blocks 3 and 4 are read.
	if (block < nblocks) {
		start = 0;
		goto restart;
	}
cleanup:
	for (; ra_ptr < ra_max; ra_ptr++)
		brelse(bh_use[ra_ptr]);
	return ret;
}

} // namespace

struct buffer_head *ext3_find_entry(struct inode *dir, const char *name, int namelen, struct ext3_dir_entry **res_dir)
{
	return find_entry(dir, name, namelen, res_dir, false);
}

namespace {

// Collects the entries of one leaf at or above (start_hash, start_minor).
int htree_dirblock_to_tree(struct file *dir_file, struct inode *dir, u32 block, struct ext3_hash_info *hinfo,
			   u32 start_hash, u32 start_minor_hash)
{
	int err, count = 0;
	struct buffer_head *bh = ext3_read_block(nullptr, dir, block, 0, &err);
	if (!bh)
		return err ? err : -EIO;
	unsigned blocksize = dir->i_sb->s_blocksize;
	auto *de = (struct ext3_dir_entry *)bh->data;
	char *top = bh->data + blocksize - 8;
	const bool checked = buffer_dir_checked(bh);
	for (; (char *)de < top; de = next_entry(de)) {
		unsigned long off = ((unsigned long)block << dir->i_sb->s_blocksize_bits) + (unsigned long)((char *)de - bh->data);
		if (!checked && !ext3_dir_entry_ok("htree_dirblock_to_tree", dir, de, bh, off)) {
			// Moves the file position to the start of the next block, past the damaged one: with
			// 4096-byte blocks 5000 becomes 8192. The entries collected before the bad one still
			// count.
			dir_file->f_pos = (dir_file->f_pos | (blocksize - 1)) + 1;
			brelse(bh);
			return count;
		}
		(void)ext3_name_hash(de->name, de->name_len, hinfo);
		if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash))
			continue;
		if (!de->inode)
			continue;
		err = ext3_name_tree_insert(dir_file, hinfo->hash, hinfo->minor_hash, de);
		if (err) {
			brelse(bh);
			return err;
		}
		count++;
	}
	brelse(bh);
	return count;
}

} // namespace

// Fills the tree with entries from the start position on and returns how many were added, or an
// error. *next_hash becomes the hash at which the following call goes on, ~0 when no leaf is left.
int ext3_name_tree_fill(struct file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash)
{
	struct inode *dir = dir_file->f_dentry->d_inode;
	struct ext3_hash_info hinfo = {};
	int count = 0, ret, err;
	if (!(EXT3_I(dir)->i_flags & EXT3_INDEX_FL)) {
		hinfo.hash_version = ext3_dir_hash_version(dir->i_sb, EXT3_SB(dir->i_sb)->s_es->def_hash_version);
		hinfo.seed = EXT3_SB(dir->i_sb)->s_es->hash_seed;
		count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
		*next_hash = ~0u;
		return count;
	}
	struct dx_frame frames[DX_MAX_LEVELS], *frame;
	hinfo.hash = start_hash;
	hinfo.minor_hash = 0;
	frame = dx_probe(nullptr, 0, dir, &hinfo, frames, &err);
	if (!frame)
		return err;
	// The root block keeps '.' and '..' outside the hashed leaves, so they are added by hand under
	// the fixed hashes 0 and 2, each just when the start position has not passed it.
	if (!start_hash && !start_minor_hash) {
		auto *de = (struct ext3_dir_entry *)frames[0].bh->data;
		if ((err = ext3_name_tree_insert(dir_file, 0, 0, de)) != 0)
			goto errout;
		count++;
	}
	if (start_hash < 2 || (start_hash == 2 && start_minor_hash == 0)) {
		auto *de = next_entry((struct ext3_dir_entry *)frames[0].bh->data);
		if ((char *)de + 8 <= frames[0].bh->data + dir->i_sb->s_blocksize) {
			if ((err = ext3_name_tree_insert(dir_file, 2, 0, de)) != 0)
				goto errout;
			count++;
		}
	}
	for (;;) {
		u32 block = dx_get_block(frame->at);
		ret = htree_dirblock_to_tree(dir_file, dir, block, &hinfo, start_hash, start_minor_hash);
		if (ret < 0) {
			err = ret;
			goto errout;
		}
		count += ret;
		u32 hashval = ~0u;
		// The odd hash 1 turns off the test for a matching hash, so the walk takes the next leaf
		// in order. hashval keeps ~0 when there is none.
		ret = dx_next_leaf(dir, 1, frame, frames, &hashval);
		*next_hash = hashval;
		if (ret < 0) {
			err = ret;
			goto errout;
		}
		// A leaf that continues the hash of the last one is read in the same call, so that a run
		// of equal hashes is not cut in two. The walk also goes on while nothing was found.
		if (!ret || (count && !(hashval & 1)))
			break;
	}
	dx_frames_release(frames);
	return count;
errout:
	dx_frames_release(frames);
	return err;
}

namespace {

// --- insertion --------------------------------------------------------------

struct buffer_head *ext3_append(struct journal_handle *handle, struct inode *inode, u32 *block, int *err)
{
	*block = (u32)(inode->i_size >> inode->i_sb->s_blocksize_bits);
	// Creates the block behind the current end, so its number is the old size in blocks: 8192
	// bytes with 4096-byte blocks give block 2. The caller receives the buffer with write access
	// already granted.
	struct buffer_head *bh = ext3_read_block(handle, inode, *block, 1, err);
	if (!bh)
		return nullptr;
	inode->i_size += inode->i_sb->s_blocksize;
	EXT3_I(inode)->i_disksize = inode->i_size;
	*err = __ext3_journal_get_write_access("ext3_append", handle, bh);
	if (*err) {
		brelse(bh);
		return nullptr;
	}
	return bh;
}

// Takes over the reference to bh and releases it, except when the scan finds no room: after that
// -ENOSPC the block is unchanged and still held, and the caller may split it or try another. A
// given de is a slot already known to have room, so the scan is skipped.
int add_dirent_to_buf(struct journal_handle *handle, struct dentry *dentry, struct inode *inode,
		      struct ext3_dir_entry *de, struct buffer_head *bh)
{
	struct inode *dir = dentry->d_parent->d_inode;
	const char *name = (const char *)dentry->d_name.name;
	int namelen = (int)dentry->d_name.len;
	unsigned reclen = ext3_dir_rec_len((unsigned)namelen), nlen = 0, rlen = 0;
	if (!de) {
		if (!dir_block_ok("ext3_add_entry", dir, bh, 0)) {
			brelse(bh);
			return -EIO;
		}
		de = (struct ext3_dir_entry *)bh->data;
		char *top = bh->data + dir->i_sb->s_blocksize - reclen;
		while ((char *)de <= top) {
			if (name_match(namelen, name, de)) {
				brelse(bh);
				return -EEXIST;
			}
			nlen = ext3_dir_rec_len(de->name_len);
			rlen = ext3_rec_len_from_disk(de->rec_len);
			if ((de->inode ? rlen - nlen : rlen) >= reclen)
				break;
			de = (struct ext3_dir_entry *)((char *)de + rlen);
		}
		if ((char *)de > top)
			return -ENOSPC;
	}
	int err = __ext3_journal_get_write_access("add_dirent_to_buf", handle, bh);
	if (err) {
		ext3_report_errno(dir->i_sb, "add_dirent_to_buf", err);
		brelse(bh);
		return err;
	}
	nlen = ext3_dir_rec_len(de->name_len);
	rlen = ext3_rec_len_from_disk(de->rec_len);
	// A live entry is cut to the length its name needs and the new one takes the tail. With
	// rec_len 40 and a 5-byte name, the old record shrinks to 16 and the new one gets 24. A
	// deleted entry is reused with its full length.
	if (de->inode) {
		auto *de1 = (struct ext3_dir_entry *)((char *)de + nlen);
		de1->rec_len = ext3_rec_len_to_disk(rlen - nlen);
		de->rec_len = ext3_rec_len_to_disk(nlen);
		de = de1;
	}
	de->file_type = 0;
	if (inode) {
		de->inode = (u32)inode->i_ino;
		de->file_type = ftype_of(dir->i_sb, inode->i_mode);
	} else {
		de->inode = 0;
	}
	de->name_len = (u8)namelen;
	memcpy(de->name, name, (size_t)namelen);
	touch(dir);
	ext3_dx_flag_check(dir);
	// The new version voids the look-up hints taken before this change.
	dir->i_version++;
	(void)ext3_mark_inode_changed(handle, dir);
	err = __ext3_journal_dirty_metadata("add_dirent_to_buf", handle, bh);
	if (err)
		ext3_report_errno(dir->i_sb, "add_dirent_to_buf", err);
	brelse(bh);
	return 0;
}

// One live entry of a leaf: its hash, its offset in the block and its record length. At 8 bytes it
// is smaller than the shortest record of 12, so the map of a whole leaf fits in one block.
struct dx_map_entry {
	u32 hash;
	u16 offs;
	u16 size;
};

int dx_make_map(struct ext3_dir_entry *de, unsigned blocksize, const struct ext3_hash_info *hinfo,
		struct dx_map_entry *map)
{
	// The caller's hash is the new name's: hash the entries in a copy.
	struct ext3_hash_info h = *hinfo;
	int count = 0;
	char *base = (char *)de;
	// Look at an entry only while its header lies in the block.
	while ((char *)de + 8 <= base + blocksize) {
		unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		if (!rlen)
			break;
		if (de->name_len && de->inode) {
			(void)ext3_name_hash(de->name, de->name_len, &h);
			map[count].hash = h.hash;
			map[count].offs = (u16)((char *)de - base);
			map[count].size = (u16)rlen;
			count++;
			cond_resched();
		}
		de = (struct ext3_dir_entry *)((char *)de + rlen);
	}
	return count;
}

// A comb sort by hash that works in place: the gap shrinks by 10/13 per pass, then neighbours are
// swapped until a pass changes nothing.
void dx_sort_map(struct dx_map_entry *map, unsigned count)
{
	struct dx_map_entry *p, *q, *top = map + count - 1;
	int more;
	while (count > 2) {
		count = count * 10 / 13;
		// Unsigned arithmetic makes this true for 9 and 10 alone, as smaller counts wrap to huge
		// values. From 13 the gap goes to 10 and so to 11.
		if (count - 9 < 2)
			count = 11;
		for (p = top, q = p - count; q >= map; p--, q--)
			if (p->hash < q->hash) {
				struct dx_map_entry t = *q;
				*q = *p;
				*p = t;
			}
	}
	do {
		more = 0;
		q = top;
		while (q-- > map) {
			if (q[1].hash >= q[0].hash)
				continue;
			struct dx_map_entry t = q[1];
			q[1] = q[0];
			q[0] = t;
			more = 1;
		}
	} while (more);
}

// Copies the listed entries to the new block, each cut to the length its name needs, and marks the
// originals deleted so that dx_pack_dirents drops them. Returns the last copy, whose length the
// caller stretches to the block's end; count has to be at least 1 for that.
struct ext3_dir_entry *dx_move_dirents(char *from, char *to, struct dx_map_entry *map, int count)
{
	unsigned rec_len = 0;
	while (count--) {
		auto *de = (struct ext3_dir_entry *)(from + map->offs);
		rec_len = ext3_dir_rec_len(de->name_len);
		memcpy(to, de, rec_len);
		((struct ext3_dir_entry *)to)->rec_len = ext3_rec_len_to_disk(rec_len);
		de->inode = 0;
		map++;
		to += rec_len;
	}
	return (struct ext3_dir_entry *)(to - rec_len);
}

// Slides the live entries to the front of the block, over the gaps. The target stays at or before
// the source, because an entry needs no more than its old record. Returns the last live entry for
// the caller to stretch.
struct ext3_dir_entry *dx_pack_dirents(char *base, unsigned size)
{
	auto *de = (struct ext3_dir_entry *)base, *prev = de;
	char *to = base;
	unsigned rec_len = 0;
	while ((char *)de + 8 <= base + size) {
		unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		if (!rlen)
			break;
		// Worked out before the move, since the memmove may overwrite this record's header.
		auto *next = (struct ext3_dir_entry *)((char *)de + rlen);
		if (de->inode && de->name_len) {
			rec_len = ext3_dir_rec_len(de->name_len);
			if ((char *)de > to)
				memmove(to, de, rec_len);
			((struct ext3_dir_entry *)to)->rec_len = ext3_rec_len_to_disk(rec_len);
			prev = (struct ext3_dir_entry *)to;
			to += rec_len;
		}
		de = next;
	}
	return prev;
}

// Moves the upper half of a full leaf, by hash, to an appended block and enters that block in the
// index behind frame->at, so the index block needs a free slot beforehand. On return *bh is the
// half where the new name belongs and the result is its last entry, which holds that half's free
// space; the other half is already journalled and released. On failure *bh is released and null.
struct ext3_dir_entry *do_split(struct journal_handle *handle, struct inode *dir, struct buffer_head **bh,
				struct dx_frame *frame, struct ext3_hash_info *hinfo, int *error)
{
	unsigned blocksize = dir->i_sb->s_blocksize;
	u32 newblock;
	struct buffer_head *bh2 = ext3_append(handle, dir, &newblock, error);
	if (!bh2) {
		brelse(*bh);
		*bh = nullptr;
		goto errout;
	}
	*error = __ext3_journal_get_write_access("do_split", handle, *bh);
	if (*error)
		goto journal_error;
	*error = __ext3_journal_get_write_access("do_split", handle, frame->bh);
	if (*error)
		goto journal_error;
	{
		char *data1 = (*bh)->data, *data2 = bh2->data;
		// The map lives at the end of the new block while it is still unused.
		unsigned max_entries = blocksize / 12;
		// The shortest record has 12 bytes, so a 4096-byte block holds at most 341 entries, or
		// 2728 bytes of map.
		auto *map = (struct dx_map_entry *)(data2 + blocksize) - max_entries;
		int count = dx_make_map((struct ext3_dir_entry *)data1, blocksize, hinfo, map);
		if (count <= 0) {
			*error = -EIO;
			goto journal_error;
		}
		// Packed against the block's end, the moved entries written from its
		// start never reach the map entries still to be read.
		auto *packed = (struct dx_map_entry *)(data2 + blocksize) - count;
		memmove(packed, map, (size_t)count * sizeof(*map));
		map = packed;
		dx_sort_map(map, (unsigned)count);
		unsigned size = 0, move = 0;
		// Counts from the highest hash down until about half a block is gathered; half of the next
		// entry's size decides on which side it falls. With 256 records of 16 bytes in 4096 bytes,
		// move ends at 128. i stops above 0, so at least one entry stays behind.
		for (int i = count - 1; i > 0; i--) {
			if (size + map[i].size / 2 > blocksize / 2)
				break;
			size += map[i].size;
			move++;
		}
		if (!move) {
			// One live entry cannot be split; the leaf is as full as it gets.
			*error = -ENOSPC;
			goto journal_error;
		}
		int split = count - (int)move;
		u32 hash2 = map[split].hash;
		// When one hash lies on both sides of the cut, its slot gets the low bit set. Hash 0x1000
		// is then entered as 0x1001: dx_probe still sends 0x1000 to the lower leaf, and
		// dx_next_leaf sees that it goes on in the upper one.
		int continued = hash2 == map[split - 1].hash;
		struct ext3_dir_entry *de2 = dx_move_dirents(data1, data2, map + split, (int)move);
		struct ext3_dir_entry *de = dx_pack_dirents(data1, blocksize);
		// The last record of either half is stretched to the end of its block, so that the records
		// cover the block without a gap.
		de->rec_len = ext3_rec_len_to_disk((unsigned)(data1 + blocksize - (char *)de));
		de2->rec_len = ext3_rec_len_to_disk((unsigned)(data2 + blocksize - (char *)de2));
		// After the swap bh2 is the half without the new name. It is journalled here, while *bh is
		// left to add_dirent_to_buf, which changes it once more.
		if (hinfo->hash >= hash2) {
			struct buffer_head *t = *bh;
			*bh = bh2;
			bh2 = t;
			de = de2;
		}
		dx_insert_entry(frame, hash2 + (u32)continued, newblock);
		*error = __ext3_journal_dirty_metadata("do_split", handle, bh2);
		if (*error)
			goto journal_error;
		*error = __ext3_journal_dirty_metadata("do_split", handle, frame->bh);
		if (*error)
			goto journal_error;
		brelse(bh2);
		return de;
	}
journal_error:
	brelse(*bh);
	brelse(bh2);
	*bh = nullptr;
	ext3_report_errno(dir->i_sb, "do_split", *error);
errout:
	return nullptr;
}

// Turns a full one-block directory into an indexed one: the entries behind '..' move to a new
// block, block 0 becomes the root, and the new leaf is split at once to make room for the name.
// The reference to bh is consumed on success and failure alike.
int make_indexed_dir(struct journal_handle *handle, struct dentry *dentry, struct inode *inode,
		     struct buffer_head *bh)
{
	struct inode *dir = dentry->d_parent->d_inode;
	unsigned blocksize = dir->i_sb->s_blocksize;
	int retval = __ext3_journal_get_write_access("make_indexed_dir", handle, bh);
	if (retval) {
		ext3_report_errno(dir->i_sb, "make_indexed_dir", retval);
		brelse(bh);
		return retval;
	}
	auto *dot = (struct ext3_dir_entry *)bh->data;
	auto *dotdot = next_entry(dot);
	auto *fde = next_entry(dotdot);
	if ((char *)fde >= bh->data + blocksize || (char *)fde < bh->data) {
		ext3_report_error(dir->i_sb, "make_indexed_dir", "invalid rec_len for '..' in inode %lu", dir->i_ino);
		brelse(bh);
		return -EIO;
	}
	unsigned len = (unsigned)(bh->data + blocksize - (char *)fde);
	u32 block;
	struct buffer_head *bh2 = ext3_append(handle, dir, &block, &retval);
	if (!bh2) {
		brelse(bh);
		return retval;
	}
	EXT3_I(dir)->i_flags |= EXT3_INDEX_FL;
	char *data1 = bh2->data;
	// The copy has to come before the root info is written, since info and slots are laid over the
	// old entries in block 0. With '.' and '..' taking 24 of 4096 bytes, 4072 bytes move.
	memcpy(data1, fde, len);
	auto *de = (struct ext3_dir_entry *)data1;
	char *top = data1 + len;
	while ((char *)next_entry(de) < top) {
		if (!ext3_rec_len_from_disk(de->rec_len))
			break;
		de = next_entry(de);
	}
	de->rec_len = ext3_rec_len_to_disk((unsigned)(data1 + blocksize - (char *)de));
	// '..' now covers everything behind it, 4084 bytes in a 4096-byte block, so a linear scan of
	// block 0 steps over the index and sees two entries.
	dotdot->rec_len = ext3_rec_len_to_disk(blocksize - 12);
	struct dx_root_info *info = root_info(bh);
	memset(info, 0, sizeof(*info));
	info->info_length = sizeof(*info);
	info->hash_version = EXT3_SB(dir->i_sb)->s_es->def_hash_version;
	auto *entries = (struct dx_slot *)((char *)info + sizeof(*info));
	entries[0].block = 1;
	dx_set_count(entries, 1);
	dx_set_limit(entries, dx_root_limit(dir, sizeof(*info)));
	struct ext3_hash_info hinfo = {};
	hinfo.hash_version = ext3_dir_hash_version(dir->i_sb, info->hash_version);
	hinfo.seed = EXT3_SB(dir->i_sb)->s_es->hash_seed;
	(void)ext3_name_hash((const char *)dentry->d_name.name, (int)dentry->d_name.len, &hinfo);
	// do_split needs a frame, so one is built by hand for the root. It takes over the reference to
	// block 0, and bh then stands for the leaf.
	struct dx_frame frames[DX_MAX_LEVELS] = {};
	struct dx_frame *frame = frames;
	frame->entries = entries;
	frame->at = entries;
	frame->bh = bh;
	bh = bh2;
	de = do_split(handle, dir, &bh, frame, &hinfo, &retval);
	dx_frames_release(frames);
	if (!de)
		return retval;
	return add_dirent_to_buf(handle, dentry, inode, de, bh);
}

// The slot the look-up that found nothing saw for a name of this length
// and hash in this leaf, if the directory has not changed since; the hint
// is used once.
struct ext3_dir_entry *hinted_slot(struct inode *dir, u32 block, const struct ext3_hash_info *hinfo,
				   struct dentry *dentry, struct buffer_head *bh)
{
	struct ext3_dx_hint *hint = &EXT3_I(dir)->i_dx_hint;
	// The offset test also throws out a hint that saw no room, since its offset equals the block
	// size.
	const bool same = hint->valid && hint->version == dir->i_version && hint->block == block &&
			  hint->hash == hinfo->hash && hint->name_len == dentry->d_name.len &&
			  hint->offset + 8 <= bh->size && buffer_dir_checked(bh);
	hint->valid = false;
	if (!same)
		return nullptr;
	auto *de = (struct ext3_dir_entry *)(bh->data + hint->offset);
	const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
	const unsigned room = de->inode ? rlen - ext3_dir_rec_len(de->name_len) : rlen;
	return room >= ext3_dir_rec_len(dentry->d_name.len) ? de : nullptr;
}

// Tries the leaf first and splits when that reports -ENOSPC. A full index block has to be dealt
// with before do_split, which adds a slot: a full node is halved, a full root is pushed down one
// level. bh is set to null once add_dirent_to_buf has consumed it, so that cleanup does not
// release it twice.
int dx_add_entry(struct journal_handle *handle, struct dentry *dentry, struct inode *inode)
{
	struct dx_frame frames[DX_MAX_LEVELS], *frame;
	struct inode *dir = dentry->d_parent->d_inode;
	struct super_block *sb = dir->i_sb;
	struct ext3_hash_info hinfo = {};
	struct buffer_head *bh = nullptr;
	struct ext3_dir_entry *de;
	int err;
	frame = dx_probe((const char *)dentry->d_name.name, (int)dentry->d_name.len, dir, &hinfo, frames, &err);
	if (!frame)
		return err;
	{
		struct dx_slot *entries = frame->entries, *at = frame->at;
		bh = ext3_read_block(nullptr, dir, dx_get_block(at), 0, &err);
		if (!bh) {
			if (!err)
				err = -EIO;
			goto cleanup;
		}
		err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, bh);
		if (err)
			goto journal_error;
		err = add_dirent_to_buf(handle, dentry, inode, hinted_slot(dir, dx_get_block(at), &hinfo, dentry, bh), bh);
		if (err != -ENOSPC) {
			bh = nullptr;
			goto cleanup;
		}
		if (dx_get_count(entries) == dx_get_limit(entries)) {
			unsigned icount = dx_get_count(entries);
			bool levels = frame > frames;
			struct dx_slot *entries2;
			// With the node and the root both full there is no slot for a new node and no third
			// level to add.
			if (levels && dx_get_count(frames[0].entries) == dx_get_limit(frames[0].entries)) {
				ext3_report_warning(sb, "ext3_dx_add_entry", "Directory index full!");
				err = -ENOSPC;
				goto cleanup;
			}
			u32 newblock;
			struct buffer_head *bh2 = ext3_append(handle, dir, &newblock, &err);
			if (!bh2)
				goto cleanup;
			// The node block opens with an empty directory entry that spans it, so that a linear
			// scan takes it for a block with no names.
			auto *node2 = (struct ext3_dir_entry *)bh2->data;
			memset(node2, 0, 8);
			node2->rec_len = ext3_rec_len_to_disk(sb->s_blocksize);
			node2->inode = 0;
			entries2 = (struct dx_slot *)(bh2->data + 8);
			err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, frame->bh);
			if (err) {
				brelse(bh2);
				goto journal_error;
			}
			if (levels) {
				// A full node of 511 slots keeps 255 and passes 256 on. The first slot passed on
				// loses its hash to count and limit, so the hash is read beforehand and goes into
				// the root as the key of the new node.
				unsigned icount1 = icount / 2, icount2 = icount - icount1;
				u32 hash2 = entries[icount1].hash;
				err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, frames[0].bh);
				if (err) {
					brelse(bh2);
					goto journal_error;
				}
				memcpy(entries2, entries + icount1, icount2 * sizeof(struct dx_slot));
				dx_set_count(entries, icount1);
				dx_set_count(entries2, icount2);
				dx_set_limit(entries2, dx_node_limit(dir));
				// The slot in use may have moved: index 300 becomes 300 - 255 = 45 in the new
				// node. The buffers change places as well, so that frame->bh holds the node
				// do_split will extend and bh2 the other, which is journalled and released here.
				if (at - entries >= (long)icount1) {
					frame->at = at = at - entries - icount1 + entries2;
					frame->entries = entries = entries2;
					struct buffer_head *t = frame->bh;
					frame->bh = bh2;
					bh2 = t;
				}
				dx_insert_entry(frames, hash2, newblock);
				err = __ext3_journal_dirty_metadata("ext3_dx_add_entry", handle, bh2);
				if (err) {
					brelse(bh2);
					goto journal_error;
				}
				brelse(bh2);
			} else {
				// The root's slots, count included, are copied to the new node, and the limit is
				// then set to that of a node. The root keeps slot 0 alone, pointing to the node,
				// so each search passes through it.
				memcpy(entries2, entries, icount * sizeof(struct dx_slot));
				dx_set_limit(entries2, dx_node_limit(dir));
				dx_set_count(entries, 1);
				entries[0].block = newblock;
				// From here on dx_frames_release also releases frames[1].bh, so that frame has to
				// be filled before the next exit.
				root_info(frames[0].bh)->indirect_levels = 1;
				frame = frames + 1;
				frame->at = at = at - entries + entries2;
				frame->entries = entries = entries2;
				frame->bh = bh2;
				err = __ext3_journal_get_write_access("ext3_dx_add_entry", handle, frame->bh);
				if (err)
					goto journal_error;
			}
			// The root is marked dirty here; the node in frame->bh is left to do_split, which adds
			// a slot to it.
			err = __ext3_journal_dirty_metadata("ext3_dx_add_entry", handle, frames[0].bh);
			if (err)
				goto journal_error;
		}
		de = do_split(handle, dir, &bh, frame, &hinfo, &err);
		if (!de)
			goto cleanup;
		err = add_dirent_to_buf(handle, dentry, inode, de, bh);
		bh = nullptr;
		goto cleanup;
	}
journal_error:
	ext3_report_errno(sb, "ext3_dx_add_entry", err);
cleanup:
	brelse(bh);
	dx_frames_release(frames);
	return err;
}

// Uses the index when there is one and otherwise offers the name to block after block. When no
// block has room, one is appended whose single empty record covers it whole.
int ext3_add_entry(struct journal_handle *handle, struct dentry *dentry, struct inode *inode)
{
	struct inode *dir = dentry->d_parent->d_inode;
	struct super_block *sb = dir->i_sb;
	unsigned blocksize = sb->s_blocksize;
	bool dx_fallback = false;
	int retval;
	if (!dentry->d_name.len)
		return -EINVAL;
	if (is_dx(dir)) {
		retval = dx_add_entry(handle, dentry, inode);
		if (retval != ERR_BAD_DX_DIR)
			return retval;
		// The damaged index is given up: the flag is cleared, so later look-ups go linear too, and
		// dx_fallback keeps this call from building a new index.
		EXT3_I(dir)->i_flags &= ~EXT3_INDEX_FL;
		dx_fallback = true;
		(void)ext3_mark_inode_changed(handle, dir);
	}
	unsigned long blocks = dir_blocks(dir);
	for (unsigned long block = 0; block < blocks; block++) {
		struct buffer_head *bh = ext3_read_block(handle, dir, (long)block, 0, &retval);
		if (!bh)
			return retval ? retval : -EIO;
		retval = add_dirent_to_buf(handle, dentry, inode, nullptr, bh);
		if (retval != -ENOSPC)
			return retval;
		// bh is still held after -ENOSPC, and make_indexed_dir takes the reference over.
		if (blocks == 1 && !dx_fallback && has_dir_index(sb))
			return make_indexed_dir(handle, dentry, inode, bh);
		brelse(bh);
	}
	u32 block;
	struct buffer_head *bh = ext3_append(handle, dir, &block, &retval);
	if (!bh)
		return retval;
	auto *de = (struct ext3_dir_entry *)bh->data;
	de->inode = 0;
	de->rec_len = ext3_rec_len_to_disk(blocksize);
	return add_dirent_to_buf(handle, dentry, inode, de, bh);
}

// From the hashed look-up that found de in this checked block, unchanged
// since: the entry before it, de itself when it is the block's first, or
// null when the hint does not hold. Used once.
struct ext3_dir_entry *found_prev(struct inode *dir, struct ext3_dir_entry *de, struct buffer_head *bh)
{
	struct ext3_found_hint *hint = &EXT3_I(dir)->i_found_hint;
	const bool same = hint->valid && hint->version == dir->i_version && hint->blocknr == bh->blocknr &&
			  hint->offset == (u32)((char *)de - bh->data) && buffer_dir_checked(bh);
	hint->valid = false;
	if (!same)
		return nullptr;
	// A prev of the block size means that the entry was first in its block, which has to agree
	// with an offset of 0.
	if (hint->prev >= bh->size)
		return hint->offset ? nullptr : de;
	auto *prev = (struct ext3_dir_entry *)(bh->data + hint->prev);
	return hint->prev < hint->offset && next_entry(prev) == de ? prev : nullptr;
}

// Removes the entry from its block and leaves bh, and the directory's times, to the caller. The
// predecessor absorbs the record: lengths 16 and 24 become 40. The first entry of a block has no
// predecessor and gets inode 0 instead. -ENOENT means that de_del does not lie on the chain of
// records.
int ext3_delete_entry(struct journal_handle *handle, struct inode *dir, struct ext3_dir_entry *de_del,
		      struct buffer_head *bh)
{
	struct ext3_dir_entry *de = (struct ext3_dir_entry *)bh->data, *pde = nullptr;
	unsigned long i = 0;
	if (!dir_block_ok("ext3_delete_entry", dir, bh, 0))
		return -EIO;
	if (struct ext3_dir_entry *hinted = found_prev(dir, de_del, bh)) {
		// The look-up saw what lies before the entry.
		de = de_del;
		pde = hinted == de_del ? nullptr : hinted;
		i = (unsigned long)((char *)de_del - bh->data);
	}
	while (i < bh->size) {
		if (de == de_del) {
			int err = __ext3_journal_get_write_access("ext3_delete_entry", handle, bh);
			if (err)
				return err;
			if (pde)
				pde->rec_len = ext3_rec_len_to_disk(ext3_rec_len_from_disk(pde->rec_len) +
								    ext3_rec_len_from_disk(de->rec_len));
			else
				de->inode = 0;
			dir->i_version++;
			(void)__ext3_journal_dirty_metadata("ext3_delete_entry", handle, bh);
			return 0;
		}
		i += ext3_rec_len_from_disk(de->rec_len);
		pde = de;
		de = next_entry(de);
	}
	return -ENOENT;
}

// True when nothing but '.' and '..' is left. A directory without a readable first block, or
// without proper '.' and '..', is reported and also counts as empty; an unreadable later block or
// a bad entry moves the scan on to the next block.
bool empty_dir(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	int err = 0;
	struct buffer_head *bh;
	if (inode->i_size < 24 || !(bh = ext3_read_block(nullptr, inode, 0, 0, &err))) {
		if (err)
			ext3_report_error(sb, "empty_dir", "error %d reading directory #%lu offset 0", err, inode->i_ino);
		else
			ext3_report_warning(sb, "empty_dir", "bad directory (dir #%lu) - no data block", inode->i_ino);
		return true;
	}
	auto *de = (struct ext3_dir_entry *)bh->data;
	auto *de1 = next_entry(de);
	if ((char *)de1 + 8 > bh->data + sb->s_blocksize || de->inode != inode->i_ino || !de1->inode ||
	    de->name_len != 1 || de->name[0] != '.' || de1->name_len != 2 || de1->name[0] != '.' ||
	    de1->name[1] != '.') {
		ext3_report_warning(sb, "empty_dir", "bad directory (dir #%lu) - no `.' or `..'", inode->i_ino);
		brelse(bh);
		return true;
	}
	unsigned long offset = ext3_rec_len_from_disk(de->rec_len) + ext3_rec_len_from_disk(de1->rec_len);
	de = next_entry(de1);
	while (offset < (unsigned long)inode->i_size) {
		if (!bh || (char *)de >= bh->data + sb->s_blocksize) {
			brelse(bh);
			bh = ext3_read_block(nullptr, inode, (long)(offset >> sb->s_blocksize_bits), 0, &err);
			if (!bh) {
				if (err)
					ext3_report_error(sb, "empty_dir", "error %d reading directory #%lu offset %lu", err,
							  inode->i_ino, offset);
				offset += sb->s_blocksize;
				continue;
			}
			de = (struct ext3_dir_entry *)bh->data;
		}
		if (!ext3_dir_entry_ok("empty_dir", inode, de, bh, offset)) {
			// Points de at the block's end to force the next read and rounds offset up to match:
			// 4200 becomes 8192 with 4096-byte blocks.
			de = (struct ext3_dir_entry *)(bh->data + sb->s_blocksize);
			offset = (offset | (sb->s_blocksize - 1)) + 1;
			continue;
		}
		if (de->inode) {
			brelse(bh);
			return false;
		}
		offset += ext3_rec_len_from_disk(de->rec_len);
		de = next_entry(de);
	}
	brelse(bh);
	return true;
}

// --- the operations ------------------------------------------------------

struct dentry *ext3_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	if (dentry->d_name.len > EXT3_NAME_LEN)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	struct ext3_dir_entry *de;
	struct inode *inode = nullptr;
	struct buffer_head *bh = find_entry(dir, (const char *)dentry->d_name.name, (int)dentry->d_name.len, &de, true);
	if (bh) {
		unsigned long ino = de->inode;
		brelse(bh);
		if (!ext3_valid_ino(EXT3_SB(dir->i_sb), ino)) {
			ext3_report_error(dir->i_sb, "ext3_lookup", "bad inode number: %lu", ino);
			return (struct dentry *)ERR_PTR(-EIO);
		}
		inode = ext3_load_inode(dir->i_sb, ino);
		if (IS_ERR(inode))
			return (struct dentry *)inode;
	}
	// A name that was not found arrives here with a null inode, which makes a negative dentry.
	return d_splice_alias(inode, dentry);
}

// The caller has already counted the link and holds an inode reference for it. On success the
// dentry takes that reference; on failure both are taken back.
int ext3_link_new_inode(struct journal_handle *handle, struct dentry *dentry, struct inode *inode)
{
	int err = ext3_add_entry(handle, dentry, inode);
	if (!err) {
		(void)ext3_mark_inode_changed(handle, inode);
		d_instantiate(dentry, inode);
		return 0;
	}
	inode->i_nlink--;
	(void)ext3_mark_inode_changed(handle, inode);
	iput(inode);
	return err;
}

// Runs body in a handle of its own and repeats it after -ENOSPC while ext3_retry_after_commit
// allows it. The handle is ended before that question is asked. body has to undo its work on
// failure, since a retry starts afresh with a new handle.
template <typename F> int with_retry(struct inode *dir, int credits, const char *where, F body)
{
	int retries = 0, err;
	do {
		struct journal_handle *handle = ext3_journal_start_sb(dir->i_sb, credits);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		set_sync(handle, dir);
		err = body(handle);
		(void)ext3_journal_end(where, handle);
	} while (err == -ENOSPC && ext3_retry_after_commit(dir->i_sb, &retries));
	return err;
}

int ext3_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *)
{
	return with_retry(dir, 23, "ext3_create", [&](struct journal_handle *handle) {
		struct inode *inode = ext3_new_inode(handle, dir, mode);
		if (IS_ERR(inode))
			return (int)PTR_ERR(inode);
		inode->i_op = &ext3_file_inode_ops;
		inode->i_fop = &ext3_file_ops;
		ext3_choose_aops(inode);
		return ext3_link_new_inode(handle, dentry, inode);
	});
}

int ext3_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 rdev)
{
	return with_retry(dir, 23, "ext3_mknod", [&](struct journal_handle *handle) {
		struct inode *inode = ext3_new_inode(handle, dir, mode);
		if (IS_ERR(inode))
			return (int)PTR_ERR(inode);
		init_special_inode(inode, inode->i_mode, rdev);
		inode->i_op = &ext3_special_ops;
		return ext3_link_new_inode(handle, dentry, inode);
	});
}

int ext3_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	int l = (int)strlen(symname) + 1;
	if (l > (int)dir->i_sb->s_blocksize)
		return -ENAMETOOLONG;
	return with_retry(dir, 25, "ext3_symlink", [&](struct journal_handle *handle) {
		struct inode *inode = ext3_new_inode(handle, dir, S_IFLNK | 0777);
		if (IS_ERR(inode))
			return (int)PTR_ERR(inode);
		struct ext3_incore_inode *ei = EXT3_I(inode);
		// A target that fits in i_data with its terminating zero is kept in the inode itself and
		// needs no data block; i_size leaves the zero out.
		if (l > (int)sizeof(ei->i_data)) {
			inode->i_op = &ext3_page_symlink_ops;
			ext3_choose_aops(inode);
			int err = page_symlink(inode, symname, l);
			if (err) {
				inode->i_nlink--;
				(void)ext3_mark_inode_changed(handle, inode);
				iput(inode);
				return err;
			}
		} else {
			inode->i_op = &ext3_inline_symlink_ops;
			memcpy(ei->i_data, symname, (size_t)l);
			inode->i_size = l - 1;
		}
		ei->i_disksize = inode->i_size;
		return ext3_link_new_inode(handle, dentry, inode);
	});
}

int ext3_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	if (inode->i_nlink >= EXT3_LINK_MAX)
		return -EMLINK;
	if (!inode->i_nlink)
		return -ENOENT;
	return with_retry(dir, 20, "ext3_link", [&](struct journal_handle *handle) {
		inode->i_ctime = {(long)get_seconds(), 0};
		// Link count and reference are raised for the new name first. ext3_link_new_inode takes
		// both back if the entry cannot be added, so a retry starts from the old values.
		inode->i_nlink++;
		atomic_inc(&inode->i_count);
		return ext3_link_new_inode(handle, dentry, inode);
	});
}

int ext3_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	if (dir->i_nlink >= EXT3_LINK_MAX)
		return -EMLINK;
	return with_retry(dir, 23, "ext3_mkdir", [&](struct journal_handle *handle) {
		struct super_block *sb = dir->i_sb;
		struct inode *inode = ext3_new_inode(handle, dir, S_IFDIR | mode);
		if (IS_ERR(inode))
			return (int)PTR_ERR(inode);
		inode->i_op = &ext3_dir_ops;
		inode->i_fop = &ext3_dir_file_ops;
		ext3_choose_aops(inode);
		inode->i_size = EXT3_I(inode)->i_disksize = sb->s_blocksize;
		int err;
		struct buffer_head *dir_block = ext3_read_block(handle, inode, 0, 1, &err);
		if (!dir_block) {
			if (!err)
				err = -EIO;
			inode->i_nlink--;
			(void)ext3_mark_inode_changed(handle, inode);
			iput(inode);
			return err;
		}
		err = __ext3_journal_get_write_access("ext3_mkdir", handle, dir_block);
		if (err) {
			brelse(dir_block);
			inode->i_nlink--;
			(void)ext3_mark_inode_changed(handle, inode);
			iput(inode);
			return err;
		}
		auto *de = (struct ext3_dir_entry *)dir_block->data;
		de->inode = (u32)inode->i_ino;
		de->name_len = 1;
		de->rec_len = ext3_rec_len_to_disk(ext3_dir_rec_len(1));
		memcpy(de->name, ".", 2);
		de->file_type = ftype_of(sb, S_IFDIR);
		de = next_entry(de);
		de->inode = (u32)dir->i_ino;
		de->rec_len = ext3_rec_len_to_disk(sb->s_blocksize - ext3_dir_rec_len(1));
		de->name_len = 2;
		memcpy(de->name, "..", 3);
		de->file_type = ftype_of(sb, S_IFDIR);
		// One link for the name in the parent and one for '.'. The count is set before the entry
		// is added, so the failure path below has to clear it to 0 for iput to free the inode.
		inode->i_nlink = 2;
		(void)__ext3_journal_dirty_metadata("ext3_mkdir", handle, dir_block);
		brelse(dir_block);
		(void)ext3_mark_inode_changed(handle, inode);
		err = ext3_add_entry(handle, dentry, inode);
		if (err) {
			inode->i_nlink = 0;
			(void)ext3_mark_inode_changed(handle, inode);
			iput(inode);
			return err;
		}
		// The '..' of the new directory is a link to the parent, counted once the entry is in
		// place.
		dir->i_nlink++;
		ext3_dx_flag_check(dir);
		(void)ext3_mark_inode_changed(handle, dir);
		d_instantiate(dentry, inode);
		return 0;
	});
}

int ext3_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct journal_handle *handle = ext3_journal_start_sb(dir->i_sb, 88);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	struct ext3_dir_entry *de;
	int retval = -ENOENT;
	struct inode *inode = dentry->d_inode;
	struct buffer_head *bh = ext3_find_entry(dir, (const char *)dentry->d_name.name, (int)dentry->d_name.len, &de);
	if (!bh)
		goto end_rmdir;
	set_sync(handle, dir);
	retval = -EIO;
	if (de->inode != inode->i_ino)
		goto end_rmdir;
	retval = -ENOTEMPTY;
	if (!empty_dir(inode))
		goto end_rmdir;
	retval = ext3_delete_entry(handle, dir, de, bh);
	if (retval)
		goto end_rmdir;
	if (inode->i_nlink != 2)
		ext3_report_warning(inode->i_sb, "ext3_rmdir", "empty directory has nlink!=2 (%d)", inode->i_nlink);
	inode->i_version++;
	// Both links go at once, the name and '.'. The inode joins the orphan list in the same handle
	// that removes its name, so after a crash recovery can still find it and free its blocks.
	inode->i_nlink = 0;
	inode->i_size = 0;
	(void)ext3_orphan_add(handle, inode);
	inode->i_ctime = dir->i_ctime = dir->i_mtime = {(long)get_seconds(), 0};
	(void)ext3_mark_inode_changed(handle, inode);
	if (dir->i_nlink)
		dir->i_nlink--;
	ext3_dx_flag_check(dir);
	(void)ext3_mark_inode_changed(handle, dir);
end_rmdir:
	(void)ext3_journal_end("ext3_rmdir", handle);
	brelse(bh);
	return retval;
}

int ext3_unlink(struct inode *dir, struct dentry *dentry)
{
	struct journal_handle *handle = ext3_journal_start_sb(dir->i_sb, 88);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	set_sync(handle, dir);
	struct ext3_dir_entry *de;
	int retval = -ENOENT;
	struct inode *inode = dentry->d_inode;
	struct buffer_head *bh = ext3_find_entry(dir, (const char *)dentry->d_name.name, (int)dentry->d_name.len, &de);
	if (!bh)
		goto end_unlink;
	retval = -EIO;
	if (de->inode != inode->i_ino)
		goto end_unlink;
	if (!inode->i_nlink) {
		ext3_report_warning(inode->i_sb, "ext3_unlink", "Deleting nonexistent file (%lu), %d", inode->i_ino,
				    inode->i_nlink);
		// Raised so that the decrement below ends at 0.
		inode->i_nlink = 1;
	}
	retval = ext3_delete_entry(handle, dir, de, bh);
	if (retval)
		goto end_unlink;
	touch(dir);
	ext3_dx_flag_check(dir);
	(void)ext3_mark_inode_changed(handle, dir);
	inode->i_nlink--;
	inode->i_ctime = dir->i_ctime;
	// Joining the orphan list writes the whole inode, this change with it.
	if (inode->i_nlink || !list_empty(&EXT3_I(inode)->i_orphan) || ext3_orphan_add(handle, inode))
		(void)ext3_mark_inode_changed(handle, inode);
	retval = 0;
end_unlink:
	(void)ext3_journal_end("ext3_unlink", handle);
	brelse(bh);
	return retval;
}

// '..' follows '.', whose length comes from disk. Below 12 that is no valid record, and above
// blocksize - 12 no '..' would fit behind it, so null is returned.
struct ext3_dir_entry *parent_entry(struct buffer_head *bh, unsigned blocksize)
{
	auto *de = (struct ext3_dir_entry *)bh->data;
	unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
	if (rlen < 12 || rlen + 12 > blocksize)
		return nullptr;
	return next_entry(de);
}

// Enters the new name before it removes the old one, in one handle, so the inode is not left
// without a name in between. The checks on inode numbers, emptiness and link limits come before
// the first change. A directory also gets its '..' pointed at the new parent, and a replaced inode
// loses its link and may become an orphan.
int ext3_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	struct super_block *sb = old_dir->i_sb;
	struct buffer_head *old_bh = nullptr, *new_bh = nullptr, *dir_bh = nullptr;
	struct ext3_dir_entry *old_de, *new_de;
	struct inode *old_inode = old_dentry->d_inode, *new_inode = new_dentry->d_inode;
	int retval;
	struct journal_handle *handle = ext3_journal_start_sb(sb, 34);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	set_sync(handle, old_dir);
	set_sync(handle, new_dir);
	old_bh = ext3_find_entry(old_dir, (const char *)old_dentry->d_name.name, (int)old_dentry->d_name.len, &old_de);
	retval = -ENOENT;
	if (!old_bh || old_de->inode != old_inode->i_ino)
		goto end_rename;
	new_bh = ext3_find_entry(new_dir, (const char *)new_dentry->d_name.name, (int)new_dentry->d_name.len, &new_de);
	if (new_bh && !new_inode) {
		brelse(new_bh);
		new_bh = nullptr;
	}
	if (S_ISDIR(old_inode->i_mode)) {
		if (new_inode) {
			retval = -ENOTEMPTY;
			if (!empty_dir(new_inode))
				goto end_rename;
		}
		retval = -EIO;
		dir_bh = ext3_read_block(handle, old_inode, 0, 0, &retval);
		if (!dir_bh) {
			retval = -EIO;
			goto end_rename;
		}
		struct ext3_dir_entry *pde = parent_entry(dir_bh, sb->s_blocksize);
		if (!pde || pde->inode != old_dir->i_ino) {
			retval = -EIO;
			goto end_rename;
		}
		retval = -EMLINK;
		// The new parent gains a link just when a directory arrives from elsewhere and replaces
		// nothing.
		if (!new_inode && new_dir != old_dir && new_dir->i_nlink >= EXT3_LINK_MAX)
			goto end_rename;
	}
	if (!new_bh) {
		retval = ext3_add_entry(handle, new_dentry, old_inode);
		if (retval)
			goto end_rename;
	} else {
		retval = __ext3_journal_get_write_access("ext3_rename", handle, new_bh);
		if (retval)
			goto end_rename;
		// An existing name is taken over in place: its record stays and points to the other inode,
		// so no space is needed.
		new_de->inode = (u32)old_inode->i_ino;
		if (EXT3_SB(sb)->s_es->feature_incompat & EXT3_FEATURE_INCOMPAT_FILETYPE)
			new_de->file_type = old_de->file_type;
		new_dir->i_version++;
		touch(new_dir);
		(void)ext3_mark_inode_changed(handle, new_dir);
		(void)__ext3_journal_dirty_metadata("ext3_rename", handle, new_bh);
		brelse(new_bh);
		new_bh = nullptr;
	}
	old_inode->i_ctime = {(long)get_seconds(), 0};
	(void)ext3_mark_inode_changed(handle, old_inode);
	{
		int err = -ENOENT;
		// old_de may be stale, since the insertion can have split or converted this very block.
		// Inode, name length and name are compared before the entry is deleted.
		if (old_de->inode == old_inode->i_ino && old_de->name_len == old_dentry->d_name.len &&
		    !memcmp(old_de->name, old_dentry->d_name.name, old_de->name_len))
			err = ext3_delete_entry(handle, old_dir, old_de, old_bh);
		if (err == -ENOENT) {
			// The insertion may have moved the old entry: find it again.
			struct ext3_dir_entry *de2;
			struct buffer_head *bh2 = ext3_find_entry(old_dir, (const char *)old_dentry->d_name.name,
								  (int)old_dentry->d_name.len, &de2);
			err = bh2 ? ext3_delete_entry(handle, old_dir, de2, bh2) : -ENOENT;
			brelse(bh2);
		}
		if (err)
			ext3_report_warning(sb, "ext3_rename", "Deleting old file (%lu), %d, error=%d", old_dir->i_ino,
					    old_dir->i_nlink, err);
	}
	if (new_inode) {
		new_inode->i_nlink--;
		new_inode->i_ctime = {(long)get_seconds(), 0};
	}
	touch(old_dir);
	ext3_dx_flag_check(old_dir);
	if (dir_bh) {
		retval = __ext3_journal_get_write_access("ext3_rename", handle, dir_bh);
		if (!retval) {
			parent_entry(dir_bh, sb->s_blocksize)->inode = (u32)new_dir->i_ino;
			(void)__ext3_journal_dirty_metadata("ext3_rename", handle, dir_bh);
		}
		if (old_dir->i_nlink)
			old_dir->i_nlink--;
		// A replaced directory loses its '.' link on top of the name, which brings it from 2 to 0.
		// Its '..' link to new_dir passes to the arriving directory, so new_dir's count rises only
		// when nothing was replaced.
		if (new_inode) {
			if (new_inode->i_nlink)
				new_inode->i_nlink--;
		} else {
			new_dir->i_nlink++;
			ext3_dx_flag_check(new_dir);
			(void)ext3_mark_inode_changed(handle, new_dir);
		}
	}
	(void)ext3_mark_inode_changed(handle, old_dir);
	if (new_inode) {
		(void)ext3_mark_inode_changed(handle, new_inode);
		if (!new_inode->i_nlink)
			(void)ext3_orphan_add(handle, new_inode);
	}
	retval = 0;
end_rename:
	brelse(dir_bh);
	brelse(old_bh);
	brelse(new_bh);
	(void)ext3_journal_end("ext3_rename", handle);
	return retval;
}

} // namespace

struct dentry *ext3_get_parent(struct dentry *child)
{
	struct inode *dir = child->d_inode;
	struct ext3_dir_entry *de;
	struct buffer_head *bh = ext3_find_entry(dir, "..", 2, &de);
	if (!bh)
		return (struct dentry *)ERR_PTR(-ENOENT);
	unsigned long ino = de->inode;
	brelse(bh);
	if (!ext3_valid_ino(EXT3_SB(dir->i_sb), ino)) {
		ext3_report_error(dir->i_sb, "ext3_get_parent", "bad inode number: %lu", ino);
		return (struct dentry *)ERR_PTR(-EIO);
	}
	struct inode *inode = ext3_load_inode(dir->i_sb, ino);
	if (IS_ERR(inode))
		return (struct dentry *)inode;
	// On success the dentry holds the inode reference; without a dentry it has to be dropped here.
	struct dentry *parent = d_alloc_anon(inode);
	if (!parent) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return parent;
}

const struct inode_operations ext3_dir_ops = {
	.create = ext3_create,
	.lookup = ext3_lookup,
	.link = ext3_link,
	.unlink = ext3_unlink,
	.symlink = ext3_symlink,
	.mkdir = ext3_mkdir,
	.rmdir = ext3_rmdir,
	.mknod = ext3_mknod,
	.rename = ext3_rename,
	.setattr = ext3_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext3_xattr_list,
	.removexattr = generic_removexattr,
};

// The on-disk list is a chain of inode numbers: last_orphan in the super block names the newest,
// and an orphan's i_dtime names the next older. If 12 is the head and 15 is added, 15's i_dtime
// becomes 12 and last_orphan 15. s_orphan holds the inodes in memory in the same order, and
// s_orphan_lock covers both.
int ext3_orphan_add(struct journal_handle *handle, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct ext3_fs_info *sbi = EXT3_SB(sb);
	struct ext3_iloc iloc;
	int err = 0, rc;
	mutex_lock(&sbi->s_orphan_lock);
	// Adding an inode that is already listed would make the chain point back into itself.
	if (!list_empty(&EXT3_I(inode)->i_orphan))
		goto out_unlock;
	if (!(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode) || !inode->i_nlink))
		panic("ext3_orphan_add: inode %lu of this type cannot be an orphan", inode->i_ino);
	err = __ext3_journal_get_write_access("ext3_orphan_add", handle, sbi->s_sbh);
	if (err)
		goto out_unlock;
	err = ext3_reserve_inode_write(handle, inode, &iloc);
	if (err)
		goto out_unlock;
	EXT3_I(inode)->i_dtime = sbi->s_es->last_orphan;
	sbi->s_es->last_orphan = (u32)inode->i_ino;
	err = __ext3_journal_dirty_metadata("ext3_orphan_add", handle, sbi->s_sbh);
	rc = ext3_do_update_inode(handle, inode, &iloc);
	if (!err)
		err = rc;
	// Goes to the front, like the new head on disk, and is skipped after an error.
	if (!err)
		list_add(&EXT3_I(inode)->i_orphan, &sbi->s_orphan);
out_unlock:
	mutex_unlock(&sbi->s_orphan_lock);
	if (err)
		ext3_report_errno(sb, "ext3_orphan_add", err);
	return err;
}

// Unhooks the inode by making whatever pointed to it point to its successor. With a null handle
// just the list in memory is changed.
int ext3_orphan_del(struct journal_handle *handle, struct inode *inode)
{
	struct ext3_fs_info *sbi = EXT3_SB(inode->i_sb);
	struct ext3_incore_inode *ei = EXT3_I(inode);
	struct ext3_iloc iloc;
	int err = 0;
	mutex_lock(&sbi->s_orphan_lock);
	if (list_empty(&ei->i_orphan)) {
		mutex_unlock(&sbi->s_orphan_lock);
		return 0;
	}
	// Successor and neighbour are noted before list_del_init resets the links.
	u32 ino_next = ext3_next_orphan(inode);
	struct list_head *prev = ei->i_orphan.prev;
	list_del_init(&ei->i_orphan);
	if (!handle)
		goto out;
	// An inode whose update is held for the end of the handle (a
	// delete) is written then, this change with it.
	if (!ext3_defer_inode_mark(handle, inode)) {
		err = ext3_reserve_inode_write(handle, inode, &iloc);
		if (err)
			goto out_err;
	} else {
		iloc.bh = nullptr;
	}
	// With no newer orphan before this inode, the pointer to change is the head in the super
	// block. Otherwise it is the i_dtime of the newer neighbour: in the chain 15, 12, 7, removing
	// 12 stores 7 in inode 15.
	if (prev == &sbi->s_orphan) {
		err = __ext3_journal_get_write_access("ext3_orphan_del", handle, sbi->s_sbh);
		if (err) {
			brelse(iloc.bh);
			goto out_err;
		}
		sbi->s_es->last_orphan = ino_next;
		err = __ext3_journal_dirty_metadata("ext3_orphan_del", handle, sbi->s_sbh);
	} else {
		struct ext3_iloc iloc2;
		struct inode *i_prev = &list_entry(prev, struct ext3_incore_inode, i_orphan)->vfs_inode;
		err = ext3_reserve_inode_write(handle, i_prev, &iloc2);
		if (err) {
			brelse(iloc.bh);
			goto out_err;
		}
		EXT3_I(i_prev)->i_dtime = ino_next;
		err = ext3_do_update_inode(handle, i_prev, &iloc2);
	}
	if (err) {
		brelse(iloc.bh);
		goto out_err;
	}
	// The field has done its service as a list link. The inode is written here unless its update
	// was deferred to the end of the handle.
	ei->i_dtime = 0;
	if (iloc.bh)
		err = ext3_do_update_inode(handle, inode, &iloc);
out_err:
	if (err)
		ext3_report_errno(inode->i_sb, "ext3_orphan_del", err);
out:
	mutex_unlock(&sbi->s_orphan_lock);
	return err;
}
