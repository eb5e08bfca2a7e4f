// Rock Ridge: POSIX attributes, names, links and relocations from the
// System Use area after each record's name, and continuation areas.
#include "isofs.h"
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/stat.h>
#include <quarn/string.h>

namespace {

// A chain of continuation areas longer than this loops or is damage.
constexpr int max_ce_areas = 32;

// Holds one parse of a record's System Use area: init_state clears it, isofs_rr_locate_area points
// chr and len at the area, and next_entry hands out entries and moves on into continuation areas.
// The readers of attributes, names and link text each run that sequence on a state of their own
// and free buffer at the end. What outlives a parse goes to the inode or the caller's buffer or,
// for the SP skip and the ER mark, to the mount's isofs_mount_info.
struct isofs_rr_state {
	const u8 *chr;
	int len;
	u8 *buffer; // the continuation area being parsed, or none
	// Where the latest CE entry points; zero when no continuation is pending.
	unsigned long cont_extent, cont_offset, cont_size;
	int areas;
	long long symlink_len; // the link text counted over the SL entries so far
	struct inode *inode;
};

// Packs the two signature letters into one switchable number: 'S', 'P' (0x53, 0x50) gives 0x5350.
constexpr u16 sig(char a, char b) { return (u16)((u8)a << 8 | (u8)b); }

// The least length an entry must claim before its handler may read its fixed fields. CE needs 28,
// for instance, because record_ce reads an 8-byte both-endian number at offset 20. A new handler
// that reads fixed fields needs a case here too.
int min_length(u16 s)
{
	switch (s) {
	case sig('S', 'P'):
		return 7;
	case sig('C', 'E'):
		return 28;
	case sig('E', 'R'):
		return 8;
	case sig('R', 'R'):
		return 5;
	case sig('P', 'X'):
		return 36;
	case sig('P', 'N'):
		return 20;
	case sig('S', 'L'):
		return 7;
	case sig('N', 'M'):
		return 5;
	case sig('C', 'L'):
	case sig('P', 'L'):
		return 12;
	case sig('T', 'F'):
		return 5;
	case sig('Z', 'F'):
		return 16;
	default:
		return 4;
	}
}

void init_state(isofs_rr_state *rs, struct inode *inode)
{
	*rs = {};
	rs->inode = inode;
}

void isofs_rr_locate_area(const u8 *de, isofs_rr_state *rs, struct inode *inode, int skip)
{
	// The area starts after the name, at an even offset, so an odd end of name is followed by one
	// pad byte.
	int start = ISO_REC_NAME + de[ISO_REC_NAME_LEN];
	if (start & 1)
		start++;
	int len = de[ISO_REC_LENGTH] - start;
	if (len < 0)
		len = 0;
	int su_skip = ISOFS_SB(inode->i_sb)->su_area_skip;
	// -1 means that no SP entry has been seen on this mount; otherwise its skip is added to the
	// caller's.
	if (su_skip != -1)
		skip += su_skip;
	start += skip;
	len -= skip;
	// A skip past the record's end leaves length 0, and next_entry then reads nothing from chr.
	if (len < 0)
		len = 0;
	rs->chr = de + start;
	rs->len = len;
}

// When the area is used up: 1 to go on in the continuation area, 0 to end
// the parse, or -EIO.
int isofs_rr_follow_ce(isofs_rr_state *rs)
{
	struct super_block *sb = rs->inode->i_sb;
	// This frees the area the previous entries lay in, so an entry pointer is good only until the
	// following next_entry call.
	kfree(rs->buffer);
	rs->buffer = nullptr;
	unsigned long blocksize = sb->s_blocksize;
	// Offset and size are bounded one by one before they are added, so the sum cannot wrap. With
	// 2048-byte blocks, offset 2000 and size 48 just fit, while size 49 is refused. Counting the
	// areas stops a chain that leads back to itself.
	if (rs->cont_offset > blocksize - 4 || rs->cont_size > blocksize ||
	    rs->cont_offset + rs->cont_size > blocksize || ++rs->areas > max_ce_areas) {
		printk(KERN_NOTICE "rock: corrupted directory entry. extent=%d, offset=%d, size=%d\n",
		       (int)rs->cont_extent, (int)rs->cont_offset, (int)rs->cont_size);
		return -EIO;
	}
	// No CE was recorded since the last area, so this is the normal end of the parse.
	if (!rs->cont_extent)
		return 0;
	rs->buffer = (u8 *)kmalloc(rs->cont_size, GFP_KERNEL);
	if (!rs->buffer)
		return -ENOMEM;
	struct buffer_head *bh = isofs_bread(sb, rs->cont_extent);
	if (!bh) {
		kfree(rs->buffer);
		rs->buffer = nullptr;
		printk("Unable to read rock-ridge attributes\n");
		return -EIO;
	}
	// The area is copied so that the block can be released at once, while its entries are still to
	// be read.
	memcpy(rs->buffer, bh->data + rs->cont_offset, rs->cont_size);
	brelse(bh);
	rs->chr = rs->buffer;
	rs->len = (int)rs->cont_size;
	// Cleared so that the new area ends the parse unless it brings a CE of its own.
	rs->cont_extent = rs->cont_offset = rs->cont_size = 0;
	return 1;
}

// The next entry of the area (and its continuations): 1 with *entry set,
// 0 at the end, or -EIO.
int next_entry(isofs_rr_state *rs, const u8 **entry)
{
	for (;;) {
		// The length byte is at offset 2, so at least three bytes must remain before it is read.
		if (rs->len > 2) {
			const u8 *e = rs->chr;
			// A length below 3 counts as padding and ends the parse quietly; the min_length test
			// below would make it -EIO.
			if (e[2] < 3)
				return 0;
			u16 s = sig((char)e[0], (char)e[1]);
			if (e[2] < min_length(s)) {
				printk(KERN_NOTICE "rock: directory entry would overflow storage\n");
				printk(KERN_NOTICE "rock: sig=0x%02x, size=%d, remaining=%d\n", s, e[2], rs->len);
				return -EIO;
			}
			// An entry that claims more than what is left is not handed out; with this, handlers
			// may rely on e[2] bytes being there.
			if (e[2] > rs->len)
				return 0;
			rs->chr += e[2];
			rs->len -= e[2];
			*entry = e;
			return 1;
		}
		int r = isofs_rr_follow_ce(rs);
		if (r <= 0)
			return r;
	}
}

// The place is merely noted here. Entries after the CE in the same area are still read first, and
// next_entry follows it once the area is used up.
void record_ce(isofs_rr_state *rs, const u8 *e)
{
	rs->cont_extent = isonum_733(e + 4);
	rs->cont_offset = isonum_733(e + 12);
	rs->cont_size = isonum_733(e + 20);
}

// True when the SP entry's magic is right (and the skip is then known).
bool take_sp(struct isofs_mount_info *sbi, const u8 *e)
{
	if (e[4] != 0xbe || e[5] != 0xef)
		return false;
	// Kept for the whole mount: isofs_rr_locate_area applies it to the records parsed from now on.
	sbi->su_area_skip = e[6];
	return true;
}

// TF: the 7-byte times present, in their order.
void take_times(struct inode *inode, const u8 *e)
{
	int flags = e[4], cnt = 0;
	// How many 7-byte times fit: a length of 26 gives (26 - 5) / 7 = 3. Flags that promise more
	// leave the remaining inode times as they were.
	int room = (e[2] - 5) / 7;
	auto next = [&](struct timespec *ts) {
		if (cnt >= room)
			return;
		ts->tv_sec = isofs_time_to_unix(e + 5 + 7 * cnt++, 0);
		ts->tv_nsec = 0;
	};
	if (flags & 0x80) // the long form is not read
		return;
	// The flag tests must stay in rising bit order, since each time taken moves cnt to the next
	// slot. Flags 0x0e take mtime at e + 5, atime at e + 12 and ctime at e + 19.
	if (flags & 1)
		next(&inode->i_ctime);
	if (flags & 2)
		next(&inode->i_mtime);
	if (flags & 4)
		next(&inode->i_atime);
	// Bit 8 comes after bit 1 and overwrites the ctime that one may have set.
	if (flags & 8)
		next(&inode->i_ctime);
}

// SL's share of the link text's length, added to that of the entries
// before it.
void count_link(isofs_rr_state *rs, struct inode *inode, const u8 *e)
{
	// Restarts from the running total, which is 0 for the first SL, so a size set earlier from the
	// record does not leak into the link's length.
	inode->i_size = rs->symlink_len;
	int slen = e[2] - 5;
	const u8 *p = e + 5;
	const u8 *last = nullptr;
	while (slen > 1) {
		int cflags = p[0], clen = p[1];
		int rootflag = 0;
		if (clen + 2 > slen) // a component past its entry
			break;
		// Bit 0 says that the component goes on in the next one, so it is masked out here and
		// suppresses the slash below. Plain "usr" and "lib" count 3 + 1 + 3 = 7; with bit 0 on the
		// first they would count 6.
		switch (cflags & ~1) {
		case 0:
			inode->i_size += clen;
			break;
		case 2:
			inode->i_size += 1;
			break;
		case 4:
			inode->i_size += 2;
			break;
		case 8:
			rootflag = 1;
			inode->i_size += 1;
			break;
		default:
			printk("Symlink component flag not implemented\n");
		}
		last = p;
		slen -= clen + 2;
		p += clen + 2;
		if (slen < 2) {
			// The link goes on in another SL entry, so the slash between the two entries is
			// counted here, unless the component itself is continued.
			if ((e[4] & 1) && !(last[0] & 1))
				inode->i_size += 1;
			break;
		}
		// Root already is a slash, so root and "etc" count 1 + 3 = 4 for "/etc".
		if (!rootflag && !(cflags & 1))
			inode->i_size += 1;
	}
	rs->symlink_len = inode->i_size;
}

// CL: the relocated directory's attributes stand for the placeholder's.
int take_child_link(struct inode *inode, const u8 *e, bool follow_cl)
{
	unsigned long block = isonum_733(e + 4);
	// A caller passing follow_cl false gets an error instead of a further hop, and a link to the
	// inode's own block is refused, as it would stand for itself.
	if (!follow_cl || block == ISOFS_I(inode)->record_block)
		return -EIO;
	ISOFS_I(inode)->first_extent_block = block;
	struct inode *reloc = isofs_inode_at_nocl(inode->i_sb, block, 0);
	if (IS_ERR(reloc))
		return (int)PTR_ERR(reloc);
	inode->i_mode = reloc->i_mode;
	inode->i_nlink = reloc->i_nlink;
	inode->i_uid = reloc->i_uid;
	inode->i_gid = reloc->i_gid;
	inode->i_rdev = reloc->i_rdev;
	inode->i_size = reloc->i_size;
	inode->i_blocks = reloc->i_blocks;
	inode->i_atime = reloc->i_atime;
	inode->i_mtime = reloc->i_mtime;
	inode->i_ctime = reloc->i_ctime;
	// Only values were copied, so the target's reference can be dropped.
	iput(reloc);
	return 0;
}

void take_zf(struct inode *inode, const u8 *e)
{
	// With "nocompress" the inode keeps its plain format and stored size.
	if (ISOFS_SB(inode->i_sb)->nocompress)
		return;
	if (e[4] != 'p' || e[5] != 'z') {
		printk(KERN_WARNING "isofs: Unknown ZF compression algorithm: %c%c\n", e[4], e[5]);
		return;
	}
	int block_shift = e[7];
	// Shifts 12 to 17 allow blocks of 4 KiB to 128 KiB. The inode is not touched until this has
	// passed, so a refused entry leaves an ordinary file.
	if (block_shift < 12 || block_shift > 17) {
		printk(KERN_WARNING "isofs: Can't handle ZF block size of 2^%d\n", block_shift);
		return;
	}
	struct isofs_inode_info *ei = ISOFS_I(inode);
	ei->data_format = ISOFS_FORMAT_ZISOFS;
	ei->compress_params[ZF_HEADER_SIZE] = e[6];
	ei->compress_params[ZF_BLOCK_LOG2] = (u8)block_shift;
	// From here on i_size is the size after decompression, not that of the stored data.
	inode->i_size = isonum_731(e + 8);
}

void take_device(struct inode *inode, const u8 *e)
{
	u32 high = isonum_733(e + 4), low = isonum_733(e + 12);
	// Some discs put the whole device number in the low word: high 0 and low 0x0801 become major
	// 8, minor 1. High 0 with low 5 is taken as major 0, minor 5.
	if (high == 0 && (low & ~0xffu))
		inode->i_rdev = MKDEV(low >> 8, low & 0xff);
	else
		inode->i_rdev = MKDEV(high, low);
}

void print_er(const u8 *e)
{
	int len = e[4];
	// The text starts at offset 8, so at most 255 - 8 = 247 bytes are copied, and id has room for
	// the null.
	if (len > e[2] - 8)
		len = e[2] - 8;
	char id[256];
	memcpy(id, e + 8, (size_t)(len > 0 ? len : 0));
	id[len > 0 ? len : 0] = 0;
	printk(KERN_DEBUG "ISO 9660 Extensions: %s\n", id);
}

// One entry's effect on the inode: 0 to go on, 1 to stop, or an error.
int attribute_entry(isofs_rr_state *rs, const u8 *e, bool follow_cl)
{
	struct inode *inode = rs->inode;
	struct isofs_mount_info *sbi = ISOFS_SB(inode->i_sb);
	switch (sig((char)e[0], (char)e[1])) {
	case sig('S', 'P'):
		return take_sp(sbi, e) ? 0 : 1;
	case sig('C', 'E'):
		record_ce(rs, e);
		return 0;
	case sig('E', 'R'):
		// Turns rock from 2 (allowed, not yet seen) to 1 (found), which read_root tests after it
		// has read the root.
		sbi->rock = 1;
		print_er(e);
		return 0;
	case sig('P', 'X'):
		inode->i_mode = (unsigned short)isonum_733(e + 4);
		inode->i_nlink = isonum_733(e + 12);
		inode->i_uid = isonum_733(e + 20);
		inode->i_gid = isonum_733(e + 28);
		return 0;
	case sig('P', 'N'):
		take_device(inode, e);
		return 0;
	case sig('T', 'F'):
		take_times(inode, e);
		return 0;
	case sig('S', 'L'):
		count_link(rs, inode, e);
		return 0;
	case sig('R', 'E'):
		printk(KERN_WARNING "Attempt to read inode for relocated directory\n");
		return 1;
	case sig('C', 'L'):
		return take_child_link(inode, e, follow_cl);
	case sig('Z', 'F'):
		take_zf(inode, e);
		return 0;
	default:
		return 0;
	}
}

int isofs_rr_parse_inode_pass(const u8 *de, struct inode *inode, int skip, bool follow_cl)
{
	isofs_rr_state rs;
	init_state(&rs, inode);
	isofs_rr_locate_area(de, &rs, inode, skip);
	const u8 *e;
	int r;
	while ((r = next_entry(&rs, &e)) > 0) {
		r = attribute_entry(&rs, e, follow_cl);
		if (r) {
			// A positive result means "stop here" and is no failure, so callers see 0.
			if (r > 0)
				r = 0;
			break;
		}
	}
	kfree(rs.buffer);
	return r;
}

} // namespace

extern "C" int isofs_rr_parse_inode(const u8 *de, struct inode *inode, bool follow_cl)
{
	struct isofs_mount_info *sbi = ISOFS_SB(inode->i_sb);
	if (!sbi->rock)
		return 0;
	// The second pass, 14 bytes further on, runs only while neither an SP nor an ER entry has been
	// seen; once SP has set the skip, one pass is enough.
	int r = isofs_rr_parse_inode_pass(de, inode, 0, follow_cl);
	// An XA extension may sit before the area.
	if (!r && sbi->su_area_skip == -1 && sbi->rock == 2)
		r = isofs_rr_parse_inode_pass(de, inode, 14, follow_cl);
	return r;
}

// Appends NM payloads; a name that would reach 254 bytes keeps what it has.
extern "C" int isofs_rr_get_name(const u8 *de, char *out, struct inode *inode)
{
	// The result is the name's length, 0 when Rock Ridge gives none, or negative for an error or a
	// relocated directory's entry.
	struct isofs_mount_info *sbi = ISOFS_SB(inode->i_sb);
	if (!sbi->rock)
		return 0;
	*out = 0;
	isofs_rr_state rs;
	init_state(&rs, inode);
	isofs_rr_locate_area(de, &rs, inode, 0);
	int retnamlen = 0, truncate = 0, r;
	const u8 *e;
	while ((r = next_entry(&rs, &e)) > 0) {
		switch (sig((char)e[0], (char)e[1])) {
		case sig('R', 'R'):
			// The RR bits list which entries exist; without 0x08 there is no NM to look for.
			if (!(e[4] & 0x08))
				goto out;
			break;
		case sig('S', 'P'):
			if (!take_sp(sbi, e))
				goto out;
			break;
		case sig('C', 'E'):
			record_ce(&rs, e);
			break;
		case sig('N', 'M'): {
			// Once one piece was refused, later ones are too, as a shorter piece would otherwise
			// join the name after a gap.
			if (truncate)
				break;
			if (e[2] < 5)
				break;
			int flags = e[4];
			// Bits 2 and 4 stand for the current and parent directory, and such entries carry no
			// name to append.
			if (flags & 6)
				break;
			if (flags & ~1) {
				printk("Unsupported NM flag settings (%d)\n", flags);
				break;
			}
			int len = e[2] - 5;
			// Names end at 253 bytes: after 200 bytes a piece of 53 fits, and one of 54 is
			// dropped.
			if (len + retnamlen >= 254) {
				truncate = 1;
				break;
			}
			memcpy(out + retnamlen, e + 5, (size_t)len);
			retnamlen += len;
			out[retnamlen] = 0;
			break;
		}
		case sig('R', 'E'):
			kfree(rs.buffer);
			return -1;
		default:
			break;
		}
	}
out:
	kfree(rs.buffer);
	return r < 0 ? r : retnamlen;
}

// Writes one SL entry's components at rpnt, up to plimit; none on overflow.
static char *get_symlink_chunk(char *rpnt, const u8 *e, char *plimit)
{
	// Walks the components as count_link does; both must place slashes alike, or i_size would not
	// match the text written here.
	int slen = e[2] - 5;
	const u8 *p = e + 5;
	while (slen > 1) {
		int cflags = p[0], clen = p[1];
		int rootflag = 0;
		if (clen + 2 > slen) // a component past its entry
			break;
		switch (cflags & ~1) {
		case 0:
			// Compares with the room left, so no pointer past the buffer is ever formed.
			if (clen > plimit - rpnt)
				return nullptr;
			memcpy(rpnt, p + 2, (size_t)clen);
			rpnt += clen;
			break;
		case 2:
			if (rpnt >= plimit)
				return nullptr;
			*rpnt++ = '.';
			break;
		case 4:
			if (2 > plimit - rpnt)
				return nullptr;
			*rpnt++ = '.';
			*rpnt++ = '.';
			break;
		case 8:
			if (rpnt >= plimit)
				return nullptr;
			rootflag = 1;
			*rpnt++ = '/';
			break;
		default:
			printk("Symlink component flag not implemented (%d)\n", cflags);
		}
		const u8 *last = p;
		slen -= clen + 2;
		p += clen + 2;
		if (slen < 2) {
			if ((e[4] & 1) && !(last[0] & 1)) {
				if (rpnt >= plimit)
					return nullptr;
				*rpnt++ = '/';
			}
			break;
		}
		if (!rootflag && !(cflags & 1)) {
			if (rpnt >= plimit)
				return nullptr;
			*rpnt++ = '/';
		}
	}
	return rpnt;
}

// The link's target from its record's SL entries; -EIO when there is none.
static int read_link_text(struct inode *inode, const u8 *de, char *link)
{
	isofs_rr_state rs;
	init_state(&rs, inode);
	isofs_rr_locate_area(de, &rs, inode, 0);
	// One byte of the page is held back for the closing null.
	char *rpnt = link, *plimit = link + PAGE_SIZE - 1;
	const u8 *e;
	int r;
	while ((r = next_entry(&rs, &e)) > 0) {
		switch (sig((char)e[0], (char)e[1])) {
		case sig('R', 'R'):
			// r is positive on entry to the body; a case ends the loop by setting it to 0 or to an
			// error, and the test after the switch acts on that.
			if (!(e[4] & 0x04))
				r = -EIO;
			break;
		case sig('S', 'P'):
			if (!take_sp(ISOFS_SB(inode->i_sb), e))
				r = 0;
			break;
		case sig('S', 'L'):
			rpnt = get_symlink_chunk(rpnt, e, plimit);
			if (!rpnt)
				r = -EIO;
			break;
		case sig('C', 'E'):
			record_ce(&rs, e);
			break;
		default:
			break;
		}
		if (r <= 0)
			break;
	}
	kfree(rs.buffer);
	// Failures are all reported as -EIO, and so is a parse that wrote no text.
	if (r < 0 || rpnt == link)
		return -EIO;
	*rpnt = 0;
	return 0;
}

static int isofs_rr_symlink_readpage(struct file *file, struct page *page)
{
	struct inode *inode = page->mapping->host;
	struct isofs_inode_info *ei = ISOFS_I(inode);
	char *link = (char *)page_address(page);
	unsigned long bufsize = inode->i_sb->s_blocksize;
	int err = -EIO;
	if (!ISOFS_SB(inode->i_sb)->rock)
		goto error;
	lock_kernel();
	{
		// The inode keeps only the place of its record, so the record is read again and its SL
		// entries are parsed afresh.
		struct buffer_head *bh = isofs_bread(inode->i_sb, ei->record_block);
		if (!bh) {
			printk("unable to read i-node block");
			unlock_kernel();
			goto error;
		}
		const u8 *de = (const u8 *)bh->data + ei->record_offset;
		// The whole record must lie in this one block, since the parser reads it straight from the
		// buffer.
		if (ei->record_offset + de[ISO_REC_LENGTH] > bufsize) {
			printk("symlink spans iso9660 blocks\n");
			err = -EIO;
		} else if (de[ISO_REC_LENGTH] < ISO_REC_NAME + de[ISO_REC_NAME_LEN]) {
			err = -EIO;
		} else {
			err = read_link_text(inode, de, link);
		}
		brelse(bh);
	}
	unlock_kernel();
	if (err)
		goto error;
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
// The page arrives locked, so both exits unlock it, after marking it up to date or failed.
error:
	SetPageError(page);
	unlock_page(page);
	return -EIO;
}

const struct address_space_operations isofs_symlink_aops = {
	.readpage = isofs_rr_symlink_readpage,
};
