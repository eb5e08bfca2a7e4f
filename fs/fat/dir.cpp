// FAT directories: walking the 32-byte entries, assembling long names from
// their slots, names as user space sees them, searches, readdir and its
// two ioctls.
#include <quarn/buffer_head.h>
#include <quarn/ctype.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fat_fs.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/nls.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/uaccess.h>
#include <quarn/writeback.h>

#include "dir_walk.h"

namespace {

constexpr int DT_DIR = 4, DT_REG = 8;
// Room for a long name as user bytes: PATH_MAX less two short names.
constexpr int LONG_NAME_ROOM = PATH_MAX - 2 * 261;

// On FAT12 and FAT16 the root directory lies in a fixed area outside the clusters, so cluster
// arithmetic does not apply to it. FAT32 keeps its root in an ordinary cluster chain.
bool fixed_root(struct inode *dir)
{
	return dir->i_ino == FAT_ROOT_INO && FAT_SB(dir->i_sb)->fat_width != 32;
}

// Requests a whole directory cluster when the walk enters its first sector. The mask relies on
// cluster_sectors being a power of two: with 8 sectors, block 16 goes on and block 17 returns at
// once.
void read_ahead_cluster(struct inode *dir, u64 iblock, u64 phys)
{
	struct super_block *sb = dir->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	if ((iblock & (sbi->cluster_sectors - 1)) || sbi->cluster_sectors == 1 || fixed_root(dir))
		return;
	// The first sector stands for the whole cluster: if it is cached and up to date, no read-ahead
	// is issued.
	struct buffer_head *bh = __find_get_block(sb->s_bdev, phys, (unsigned)sb->s_blocksize);
	bool cached = bh && buffer_uptodate(bh);
	brelse(bh);
	if (cached)
		return;
	for (unsigned i = 0; i < sbi->cluster_sectors; i++)
		__breadahead(sb->s_bdev, phys + i, (unsigned)sb->s_blocksize);
}

} // namespace

// Encodes an entry's place on disk as one number, the block in the high bits and the index within
// it in the low ones. With 16 entries per block, entry 3 of block 100 gives 1603. de must point
// into bh's data.
loff_t fat_make_i_pos(struct super_block *sb, struct buffer_head *bh, struct msdos_dir_entry *de)
{
	return ((loff_t)bh->blocknr << FAT_SB(sb)->dirents_per_block_log2) |
	       (de - (struct msdos_dir_entry *)bh->data);
}

// The walk owns one buffer reference and swaps it when it crosses into another block, so an entry
// pointer into the old block is dead after that unless the caller took its own reference. Start
// with *bh null; at the end it is null again.
int fat_next_dirent(struct inode *dir, loff_t *pos, struct buffer_head **bh, struct msdos_dir_entry **de)
{
	struct super_block *sb = dir->i_sb;
	struct fat_sb_info *sbi = FAT_SB(sb);
	// Testing *bh first lets callers start with *de unset. With 16 entries per block, index 14
	// steps to 15 here, while index 15 falls through to load the next block.
	if (*bh && *de && (*de - (struct msdos_dir_entry *)(*bh)->data) < sbi->dirents_per_block - 1) {
		*pos += FAT_DIR_ENTRY_SIZE;
		(*de)++;
		return 0;
	}
	brelse(*bh);
	*bh = nullptr;
	for (;;) {
		u64 iblock = (u64)*pos >> sb->s_blocksize_bits;
		u64 phys;
		unsigned long mapped;
		// A mapping error and an unmapped block look the same to callers: both end the directory.
		if (fat_map_sector(dir, iblock, &phys, &mapped) || !phys)
			return -1;
		read_ahead_cluster(dir, iblock, phys);
		*bh = fat_bread(sb, phys);
		if (*bh)
			break;
		// An unreadable block is passed over.
		*pos = (loff_t)(iblock + 1) << sb->s_blocksize_bits;
	}
	// The offset comes from *pos because a resumed readdir can start inside a block. With 512-byte
	// blocks, position 1088 is block 2, offset 64.
	unsigned offset = (unsigned)(*pos & (sb->s_blocksize - 1));
	*pos += FAT_DIR_ENTRY_SIZE;
	*de = (struct msdos_dir_entry *)((*bh)->data + offset);
	return 0;
}

// The volume test drops long-name slots as well as labels, since ATTR_EXT includes the ATTR_VOLUME
// bit. On success the caller owns *bh; after -ENOENT it is null.
int fat_next_short_dirent(struct inode *dir, loff_t *pos, struct buffer_head **bh, struct msdos_dir_entry **de)
{
	while (fat_next_dirent(dir, pos, bh, de) >= 0)
		if (!IS_FREE((*de)->name) && !((*de)->attr & ATTR_VOLUME))
			return 0;
	return -ENOENT;
}

namespace {

// A slot scatters its 13 UTF-16 units over three fields of 5, 6 and 2 units, hence the byte counts
// 10, 12 and 4.
void slot_chars(const struct msdos_dir_slot *ds, u16 *out)
{
	memcpy(out, ds->name0_4, 10);
	memcpy(out + 5, ds->name5_10, 12);
	memcpy(out + 11, ds->name11_12, 4);
}

} // namespace

// Must be entered with the walk on an ATTR_EXT entry. The slots lie on disk last part first,
// followed by the 8.3 entry they describe, and a return of 0 leaves the walk on that entry. The
// buffer is kept in the walk for later names, so the walk's owner has to free it.
int fat_assemble_long_name(struct inode *dir, struct long_name_walk *w)
{
	if (!w->unicode) {
		w->unicode = (u16 *)kmalloc(PATH_MAX, GFP_KERNEL);
		if (!w->unicode)
			return -ENOMEM;
	}
parse_record:
	w->long_slots = 0;
	{
		auto *ds = (struct msdos_dir_slot *)w->de;
		// Bit 0x40 marks the slot that comes first on disk, and the other bits then give the slot
		// count: id 0x43 opens a three-slot name. Without the bit this is a leftover from the
		// middle of some name.
		if (!(ds->id & 0x40))
			return PARSE_INVALID;
		int slots = ds->id & ~0x40;
		// The upper bound also keeps the offsets computed below inside the unicode buffer.
		if (!slots || slots > FAT_MAX_SLOTS)
			return PARSE_INVALID;
		w->long_slots = slots;
		u8 alias_checksum = ds->alias_checksum;
		for (int slot = slots;;) {
			// The buffer is filled from the back: for three slots the writes start at units 26, 13
			// and 0.
			int offset = (slot - 1) * FAT_SLOT_CHARS;
			slot_chars(ds, w->unicode + offset);
			// A name that fills its last slot completely has no terminator on disk, so one is put
			// after it.
			if (ds->id & 0x40)
				w->unicode[offset + FAT_SLOT_CHARS] = 0;
			if (fat_next_dirent(dir, &w->pos, &w->bh, &w->de) < 0)
				return PARSE_EOF;
			if (--slot == 0)
				break;
			ds = (struct msdos_dir_slot *)w->de;
			// The slots broke off at an ordinary entry. It has not been examined yet, so the
			// caller must look at it before moving on.
			if (ds->attr != ATTR_EXT)
				return PARSE_NOT_LONGNAME;
			// A wrong sequence number or checksum may mean that another name starts here, so this
			// slot is tried as a first one.
			if ((ds->id & ~0x40) != slot || ds->alias_checksum != alias_checksum)
				goto parse_record;
		}
		// This comes before the attribute test because a deleted slot keeps ATTR_EXT and would
		// otherwise be parsed as a live one.
		if (w->de->name[0] == DELETED_FLAG)
			return PARSE_INVALID;
		if (w->de->attr == ATTR_EXT)
			goto parse_record;
		if (IS_FREE(w->de->name) || (w->de->attr & ATTR_VOLUME))
			return PARSE_INVALID;
		// The checksum ties the slots to the 11 bytes of the 8.3 name. On a mismatch the long name
		// belongs to something else, but the entry itself is still good and is returned with its
		// short name alone.
		if (fat_checksum(w->de->name) != alias_checksum)
			w->long_slots = 0;
	}
	return 0;
}

int fat_wide_to_user_bytes(struct super_block *sb, unsigned char *out, const u16 *uni, int room)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	if (sbi->options.utf8)
		return utf8_wcstombs(out, uni, room);
	struct nls_table *nls = sbi->user_charset;
	int n = 0;
	const u16 *ip = uni;
	// The margin leaves space for the longest converted character and the terminator after it.
	while (*ip && room - n > NLS_MAX_CHARSET_SIZE) {
		int len = nls ? nls->unicode_to_bytes(*ip, out + n, NLS_MAX_CHARSET_SIZE) : -1;
		if (len > 0) {
			n += len;
		} else if (sbi->options.escape_untranslatable) {
			// The escape is a colon and four hex digits, high digit first: U+263A becomes ":263a".
			static const char hex[] = "0123456789abcdef";
			out[n++] = ':';
			for (int k = 0; k < 4; k++)
				out[n++] = (unsigned char)hex[(*ip >> (12 - 4 * k)) & 15];
		} else {
			out[n++] = '?';
		}
		ip++;
	}
	if (*ip)
		printk(KERN_WARNING "FAT: filename was truncated while converting.");
	out[n] = 0;
	return n;
}

namespace {

// The mount's shortname option decides first; the case bits stored in the entry count only under
// the WINNT rule, with one flag for the base and another for the extension.
bool lower_part(unsigned short shortname, u8 lcase, u8 flag)
{
	if (shortname & VFAT_SFN_DISPLAY_LOWER)
		return true;
	if (shortname & VFAT_SFN_DISPLAY_WIN95)
		return false;
	return (shortname & VFAT_SFN_DISPLAY_WINNT) && (lcase & flag);
}

// One part of an 8.3 name as Unicode; the characters written, trailing
// spaces dropped.
int short_part_to_wide(struct nls_table *cp, const u8 *bytes, int len, bool lower, u16 *out)
{
	// kept follows n only past non-spaces, so inner spaces survive while padding goes: "A B"
	// padded to eight bytes yields 3.
	int n = 0, kept = 0;
	for (int i = 0; i < len;) {
		u8 c = bytes[i];
		int used;
		if (lower) {
			u8 lc = nls_tolower(cp, c);
			used = cp->bytes_to_unicode(&lc, 1, &out[n]) > 0 ? 1 : 0;
		} else {
			used = cp->bytes_to_unicode(bytes + i, len - i, &out[n]);
		}
		// A byte the code page cannot decode becomes '?' and counts as one byte, which keeps the
		// loop moving.
		if (used <= 0) {
			out[n] = '?';
			used = 1;
		}
		bool space = used == 1 && c == ' ';
		n++;
		i += used;
		if (!space)
			kept = n;
	}
	return kept;
}

// The 8.3 name as the msdos type shows it.
int msdos_short_display(struct fat_sb_info *sbi, const struct msdos_dir_entry *de, const u8 *name, u8 *out)
{
	int n = 0;
	if (sbi->options.dotsOK && (de->attr & ATTR_HIDDEN))
		out[n++] = '.';
	int base = 8;
	while (base && name[base - 1] == ' ')
		base--;
	int ext = 3;
	while (ext && name[8 + ext - 1] == ' ')
		ext--;
	if (!base && !ext)
		return 0;
	// Letters are lowered unless nocase is set: "README  TXT" comes out as "readme.txt". No
	// terminator is written, so callers depend on the returned length.
	auto put = [&](u8 c) { out[n++] = !sbi->options.nocase && c >= 'A' && c <= 'Z' ? (u8)(c + 32) : c; };
	for (int i = 0; i < base; i++)
		put(name[i]);
	if (ext) {
		out[n++] = '.';
		for (int i = 0; i < ext; i++)
			put(name[8 + i]);
	}
	return n;
}

} // namespace

// Returns the length written, or 0 for an all-blank name, which callers treat as having no short
// name.
int fat_short_name_display(struct super_block *sb, const struct msdos_dir_entry *de, unsigned char *out,
			   int out_size)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	u8 name[FAT_NAME_LEN];
	memcpy(name, de->name, FAT_NAME_LEN);
	// A first byte equal to DELETED_FLAG would mark the entry as deleted, so a name that really
	// begins with that byte is stored with 0x05. The change is made in a copy, leaving the disk
	// buffer alone.
	if (name[0] == 0x05)
		name[0] = DELETED_FLAG;
	if (!sbi->options.vfat_mode)
		return msdos_short_display(sbi, de, name, out);
	// Eight base characters, a dot, three extension characters and the terminator need 13 units.
	u16 wide[16];
	unsigned short sn = sbi->options.shortname;
	int base = short_part_to_wide(sbi->disk_codepage, name, 8, lower_part(sn, de->lcase, CASE_LOWER_BASE), wide);
	u16 ext_wide[4];
	int ext = short_part_to_wide(sbi->disk_codepage, name + 8, 3, lower_part(sn, de->lcase, CASE_LOWER_EXT),
				     ext_wide);
	if (!base && !ext)
		return 0;
	int n = base;
	if (ext) {
		wide[n++] = '.';
		for (int i = 0; i < ext; i++)
			wide[n++] = ext_wide[i];
	}
	wide[n] = 0;
	return fat_wide_to_user_bytes(sb, out, wide, out_size);
}

// Lengths are compared first, then bytes: exactly under strictness 's', otherwise with case folded
// one byte at a time through the user charset or plain tolower.
int fat_names_equal(struct super_block *sb, const unsigned char *a, int alen, const unsigned char *b, int blen)
{
	struct fat_sb_info *sbi = FAT_SB(sb);
	if (alen != blen)
		return 0;
	if (sbi->options.name_strictness == 's')
		return !memcmp(a, b, (size_t)alen);
	struct nls_table *t = sbi->user_charset;
	for (int i = 0; i < alen; i++) {
		unsigned char x = t ? nls_tolower(t, a[i]) : (unsigned char)tolower(a[i]);
		unsigned char y = t ? nls_tolower(t, b[i]) : (unsigned char)tolower(b[i]);
		if (x != y)
			return 0;
	}
	return 1;
}

namespace {

// Whether a readdir of this kind lists the entry under the walk.
bool skipped_entry(const struct msdos_dir_entry *de, bool long_names)
{
	// Without long names the slots are skipped too, through their volume bit. With them, live
	// slots must get through so that the name can be assembled.
	if (!long_names)
		return IS_FREE(de->name) || (de->attr & ATTR_VOLUME);
	if (de->name[0] == DELETED_FLAG)
		return true;
	return de->attr != ATTR_EXT && ((de->attr & ATTR_VOLUME) || IS_FREE(de->name));
}

// Moves the walk to the next 8.3 entry it lists, with its long name
// assembled: 0, 1 at the end, or an error.
int next_listed(struct inode *dir, struct long_name_walk *w, bool long_names)
{
	for (;;) {
		if (fat_next_dirent(dir, &w->pos, &w->bh, &w->de) < 0)
			return 1;
parse:
		// Clears the count an earlier or failed parse left behind, so a plain 8.3 entry never
		// appears to own the previous long name.
		w->long_slots = 0;
		if (skipped_entry(w->de, long_names))
			continue;
		if (w->de->attr != ATTR_EXT)
			return 0;
		int status = fat_assemble_long_name(dir, w);
		if (status < 0)
			return status;
		if (status == PARSE_INVALID)
			continue;
		// The walk already stands on an entry nobody has judged; advancing here would lose a file
		// that follows broken slots.
		if (status == PARSE_NOT_LONGNAME)
			goto parse;
		if (status == PARSE_EOF)
			return 1;
		return 0;
	}
}

void walk_release(struct long_name_walk *w)
{
	brelse(w->bh);
	w->bh = nullptr;
	kfree(w->unicode);
	w->unicode = nullptr;
}

} // namespace

// Tries each entry's short name before its long one, so either form finds the file. On success
// sinfo receives the buffer reference and the caller must release it; on failure sinfo is left
// untouched.
int fat_search_long(struct inode *dir, const unsigned char *name, int name_len, struct fat_name_slots *sinfo)
{
	struct super_block *sb = dir->i_sb;
	struct long_name_walk w = {};
	auto *buf = (unsigned char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	int err;
	while (!(err = next_listed(dir, &w, true))) {
		int len = fat_short_name_display(sb, w.de, buf, 2 * 261);
		if (len && fat_names_equal(sb, name, name_len, buf, len))
			goto found;
		if (w.long_slots) {
			len = fat_wide_to_user_bytes(sb, buf, w.unicode, LONG_NAME_ROOM);
			if (fat_names_equal(sb, name, name_len, buf, len))
				goto found;
		}
	}
	kfree(buf);
	walk_release(&w);
	return err == 1 ? -ENOENT : err;
found:
	kfree(buf);
	// Only the name buffer is freed here, not the whole walk, because w.bh passes to sinfo below.
	kfree(w.unicode);
	sinfo->slot_count = w.long_slots + 1;
	// The walk's position is just past the 8.3 entry. With three long slots and position 160,
	// slot_count is 4 and the name starts at 160 - 128 = 32.
	sinfo->first_slot_offset = w.pos - (loff_t)sinfo->slot_count * FAT_DIR_ENTRY_SIZE;
	sinfo->de = w.de;
	sinfo->bh = w.bh;
	sinfo->i_pos = fat_make_i_pos(sb, w.bh, w.de);
	return 0;
}
EXPORT_SYMBOL(fat_search_long);

namespace {

// Where readdir puts each entry: the names (long may be none), the
// position of its first slot, the inode number and the type.
struct readdir_sink {
	// A negative return stops the walk, and the refused entry is offered again by the next call.
	int (*emit)(struct readdir_sink *s, const unsigned char *long_name, int llen, const unsigned char *short_name,
		    int slen, loff_t off, u64 ino, unsigned type);
	bool long_names;
};

struct filldir_sink {
	struct readdir_sink base;
	void *dirent;
	filldir_t filldir;
};

int emit_filldir(struct readdir_sink *s, const unsigned char *long_name, int llen, const unsigned char *short_name,
		 int slen, loff_t off, u64 ino, unsigned type)
{
	auto *f = (struct filldir_sink *)s;
	if (long_name)
		return f->filldir(f->dirent, (const char *)long_name, llen, off, ino, type);
	return f->filldir(f->dirent, (const char *)short_name, slen, off, ino, type);
}

// Dot entries take the numbers of live inodes. Others use the cached inode found by disk position,
// so readdir agrees with stat for files in use; the rest get a fresh number above FAT_ROOT_INO.
u64 entry_ino(struct file *filp, struct inode *dir, struct long_name_walk *w)
{
	if (!memcmp(w->de->name, ".          ", FAT_NAME_LEN))
		return dir->i_ino;
	if (!memcmp(w->de->name, "..         ", FAT_NAME_LEN))
		return filp->f_path.dentry->d_parent->d_inode->i_ino;
	struct inode *cached = fat_find_cached_inode(dir->i_sb, fat_make_i_pos(dir->i_sb, w->bh, w->de));
	if (cached) {
		u64 ino = cached->i_ino;
		iput(cached);
		return ino;
	}
	return iunique(dir->i_sb, FAT_ROOT_INO);
}

// The root has no dot entries on disk, so positions 0 and 1 stand for them. The length is the
// position plus one, which cuts "." or ".." from the same string.
int readdir_root_dots(struct file *filp, struct readdir_sink *sink, loff_t *cpos)
{
	static const unsigned char dots[] = "..";
	while (*cpos < 2) {
		if (sink->emit(sink, nullptr, 0, dots, (int)*cpos + 1, *cpos, FAT_ROOT_INO, DT_DIR) < 0)
			return 1;
		(*cpos)++;
		filp->f_pos++;
	}
	return 0;
}

int emit_entry(struct file *filp, struct inode *dir, struct long_name_walk *w, struct readdir_sink *sink,
	       unsigned char *buf, loff_t off)
{
	struct super_block *sb = dir->i_sb;
	// Both names share one buffer: the long one has the first LONG_NAME_ROOM bytes and the short
	// one starts 8 bytes after that.
	unsigned char *short_name = buf + LONG_NAME_ROOM + 8;
	int slen = fat_short_name_display(sb, w->de, short_name, PATH_MAX - LONG_NAME_ROOM - 8);
	int llen = 0;
	if (w->long_slots)
		llen = fat_wide_to_user_bytes(sb, buf, w->unicode, LONG_NAME_ROOM);
	if (!w->long_slots && !slen)
		return 0;
	u64 ino = entry_ino(filp, dir, w);
	unsigned type = (w->de->attr & ATTR_DIR) ? DT_DIR : DT_REG;
	return sink->emit(sink, w->long_slots ? buf : nullptr, llen, short_name, slen, off, ino, type);
}

// Runs under lock_super. f_pos moves only after an entry was accepted, so a full user buffer loses
// nothing.
int fat_readdir_common(struct file *filp, struct readdir_sink *sink)
{
	struct inode *dir = file_inode(filp);
	struct super_block *sb = dir->i_sb;
	struct long_name_walk w = {};
	int ret = 0;
	lock_super(sb);
	loff_t cpos = filp->f_pos;
	loff_t first_report = -1;
	if (dir->i_ino == FAT_ROOT_INO) {
		if (readdir_root_dots(filp, sink, &cpos))
			goto out;
		// Position 2 in the root means the first entry on disk, which is really at byte 0. The
		// walk starts there but reports offset 2, as 0 already belongs to ".".
		if (cpos == 2) {
			first_report = 2;
			cpos = 0;
		}
	}
	// Beyond the root's special positions, a valid position is a multiple of the entry size.
	if (cpos & (FAT_DIR_ENTRY_SIZE - 1)) {
		ret = -ENOENT;
		goto out;
	}
	{
		auto *buf = (unsigned char *)kmalloc(PATH_MAX, GFP_KERNEL);
		if (!buf) {
			ret = -ENOMEM;
			goto out;
		}
		w.pos = cpos;
		for (;;) {
			int err = next_listed(dir, &w, sink->long_names);
			if (err) {
				if (err < 0)
					ret = err;
				else
					filp->f_pos = w.pos;
				break;
			}
			// The reported offset is that of the first long slot, so a seek back to it can
			// assemble the whole name again.
			loff_t off = w.pos - (loff_t)(w.long_slots + 1) * FAT_DIR_ENTRY_SIZE;
			if (first_report >= 0)
				off = first_report;
			if (emit_entry(filp, dir, &w, sink, buf, off) < 0)
				break;
			first_report = -1;
			filp->f_pos = w.pos;
		}
		kfree(buf);
	}
out:
	walk_release(&w);
	unlock_super(sb);
	return ret;
}

int fat_fop_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct inode *dir = file_inode(filp);
	struct filldir_sink sink = {{emit_filldir, (bool)FAT_SB(dir->i_sb)->options.vfat_mode}, dirent, filldir};
	return fat_readdir_common(filp, &sink.base);
}

// The ioctls' records, native or 32-bit: one entry per call.
struct ioctl_sink {
	struct readdir_sink base;
	void *user;
	bool compat;
	// Zero until an entry is delivered, then 1, or the negative error from copying it out.
	int result;
};

template <typename Rec>
void fill_record(Rec *r, const unsigned char *name, int len, loff_t off, u64 ino)
{
	// Clearing the whole record keeps stale stack bytes in the padding and the name's tail from
	// reaching user space.
	memset(r, 0, sizeof(*r));
	if (len > 255)
		len = 255;
	memcpy(r->d_name, name, (size_t)len);
	r->d_name[len] = 0;
	r->d_reclen = (u16)len;
	r->d_ino = (decltype(r->d_ino))ino;
	r->d_off = (decltype(r->d_off))off;
}

template <typename Rec>
int emit_records(struct ioctl_sink *s, const unsigned char *long_name, int llen, const unsigned char *short_name,
		 int slen, loff_t off, u64 ino)
{
	Rec recs[2];
	fill_record(&recs[0], short_name, slen, off, ino);
	// The first record holds the short name and the second the long one; an all-zero second record
	// tells the caller there is none.
	if (long_name) {
		fill_record(&recs[1], long_name, llen, off, ino);
	} else {
		memset(&recs[1], 0, sizeof(recs[1]));
	}
	if (copy_to_user(s->user, recs, sizeof(recs)))
		return -EFAULT;
	return 0;
}

int emit_ioctl(struct readdir_sink *base, const unsigned char *long_name, int llen, const unsigned char *short_name,
	       int slen, loff_t off, u64 ino, unsigned type)
{
	auto *s = (struct ioctl_sink *)base;
	// The refusal leaves f_pos before this second entry, so the next ioctl starts with it, and
	// result keeps its 1.
	if (s->result)
		return -EINVAL; // one entry per call: stop before this one
	int err = s->compat ? emit_records<struct compat_fat_dirent_user>(s, long_name, llen, short_name, slen, off, ino)
			    : emit_records<struct fat_dirent_user>(s, long_name, llen, short_name, slen, off, ino);
	if (err) {
		s->result = err;
		return err;
	}
	s->result = 1;
	return 0;
}

long dir_ioctl_common(struct file *filp, void *user, bool both, bool compat)
{
	struct inode *inode = file_inode(filp);
	size_t rec = compat ? sizeof(struct compat_fat_dirent_user) : sizeof(struct fat_dirent_user);
	if (!access_ok(user, 2 * rec))
		return -EFAULT;
	u16 zero = 0;
	size_t reclen_at = compat ? __builtin_offsetof(struct compat_fat_dirent_user, d_reclen)
				  : __builtin_offsetof(struct fat_dirent_user, d_reclen);
	// A zero length is stored up front because nothing else is written at the end of the
	// directory.
	if (copy_to_user((char *)user + reclen_at, &zero, sizeof(zero)))
		return -EFAULT;
	struct ioctl_sink sink = {{emit_ioctl, both && FAT_SB(inode->i_sb)->options.vfat_mode}, user, compat, 0};
	mutex_lock(&inode->i_mutex);
	long ret = -ENOENT;
	// A directory removed while still open is refused; the test is made under i_mutex, which is
	// held across the walk.
	if (!(inode->i_flags & INODE_DEAD))
		ret = fat_readdir_common(filp, &sink.base);
	mutex_unlock(&inode->i_mutex);
	// A walk that went well or was stopped by the sink returns 0, so the real outcome is in
	// sink.result: 1 for an entry, 0 at the end, or the copy error.
	if (ret >= 0)
		ret = sink.result;
	return ret;
}

long fat_fop_dir_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case VFAT_IOCTL_READDIR_BOTH: return dir_ioctl_common(filp, (void *)arg, true, false);
	case VFAT_IOCTL_READDIR_SHORT: return dir_ioctl_common(filp, (void *)arg, false, false);
	}
	return fat_fop_ioctl(filp, cmd, arg);
}

long fat_fop_compat_dir_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	// A 32-bit caller's pointer has 32 significant bits, so the upper half is cleared.
	void *user = (void *)(unsigned long)(u32)arg;
	switch (cmd) {
	case VFAT_IOCTL_READDIR_BOTH32: return dir_ioctl_common(filp, user, true, true);
	case VFAT_IOCTL_READDIR_SHORT32: return dir_ioctl_common(filp, user, false, true);
	}
	return -ENOIOCTLCMD;
}

} // namespace

const struct file_operations fat_dir_operations = {
	.read = generic_read_dir,
	.readdir = fat_fop_readdir,
	.unlocked_ioctl = fat_fop_dir_ioctl,
	.compat_ioctl = fat_fop_compat_dir_ioctl,
	.fsync = file_fsync,
};
