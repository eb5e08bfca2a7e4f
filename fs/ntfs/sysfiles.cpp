// The system files at mount: $MFT and its mirror, $Volume and its flags,
// $UpCase, $AttrDef, $Bitmap, $LogFile, hibernation, $Quota and $UsnJrnl;
// and the read-only fallback that keeps a damaged volume readable.
#include "ntfs.h"
#include <quarn/bitops.h>
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/vmalloc.h>
#include <quarn/writeback.h>

namespace {

// The first attribute of a type and name in a base record (no list).
u8 *find_attr(struct ntfs_mount_info *vol, u8 *rec, u32 type, const char *name)
{
	// The walk starts at the offset the record header keeps at 0x14. Every attribute step goes
	// through ntfs_attr_next, which gets the record size as its bound, so a lookup here never
	// steps by hand.
	u32 off = le16(rec + 0x14), nlen = (u32)strlen(name);
	const u8 *a;
	while (ntfs_attr_next(rec, vol->mft_record_bytes, &off, &a) > 0) {
		// Byte 9 holds the name length in 16-bit units, so it is compared with the ASCII length
		// before any character is looked at.
		if (le32(a) != type || a[9] != nlen)
			continue;
		bool same = true;
		// The comparison is exact, case included. An empty name runs the loop zero times and so
		// matches the unnamed attribute.
		for (u32 i = 0; same && i < nlen; i++)
			same = le16(a + le16(a + 0xA) + 2 * i) == (u8)name[i];
		if (same)
			return (u8 *)a;
	}
	// The pointer returned above points into the caller's record buffer: edits through it change
	// that buffer, and it dies when the record is freed.
	return nullptr;
}

// A name of a system directory by its ASCII name: 0, -ENOENT or an error.
int lookup_ascii(struct inode *dir, const char *name, u64 *mref)
{
	// The name is widened without a length check, so callers must keep it to 32 characters; the
	// longest one used here is hiberfil.sys with 12.
	u16 uname[32];
	u32 len = (u32)strlen(name);
	for (u32 i = 0; i < len; i++)
		uname[i] = (u8)name[i];
	*mref = ntfs_lookup_inode_by_name(dir, uname, len, nullptr);
	// The lookup packs its error into the reference itself, so *mref is a usable record reference
	// only when 0 is returned.
	return IS_ERR_MREF(*mref) ? (int)MREF_ERR(*mref) : 0;
}

// Bytes of an inode's runs, the extents behind them mapped first.
int read_mapped(struct ntfs_mount_info *vol, struct ntfs_inode_info *ni, s64 pos, u8 *buf, u32 len)
{
	u8 bits = vol->cluster_log2;
	down_read(&ni->runlist_lock);
	// The end cluster is exclusive. With 4096-byte clusters, pos 4000 and len 200 touch bytes 4000
	// to 4199, giving clusters 0 up to but not including 2. The lock stays held across the read so
	// the runs cannot change between mapping and use.
	int err = ntfs_attr_map_range_nolock(ni, pos >> bits, ((pos + len - 1) >> bits) + 1, false);
	if (!err)
		err = ntfs_read_runs(vol, &ni->runs, pos, buf, len);
	up_read(&ni->runlist_lock);
	return err;
}

// Sizes as their writers leave them.
s64 init_of(struct ntfs_inode_info *ni)
{
	read_lock_guard<irq_mode::save> g(ni->size_lock);
	return ni->initialized_size;
}

s64 data_size_of(struct ntfs_inode_info *ni)
{
	read_lock_guard<irq_mode::save> g(ni->size_lock);
	return ni->data_size;
}

// The first len bytes of an inode's data (zeros past its initialized size).
int read_head(struct ntfs_mount_info *vol, struct ntfs_inode_info *ni, u8 *buf, u32 len)
{
	// Clearing the whole buffer first means a short resident value or a small initialized size
	// needs no padding later.
	memset(buf, 0, len);
	if (!ni->non_resident) {
		memcpy(buf, ni->resident, ni->resident_len < len ? ni->resident_len : len);
		return 0;
	}
	s64 init = init_of(ni);
	// With an initialized size of 100 and len 4096, 100 bytes come from disk and 3996 stay zero.
	// An initialized size of 0 skips the read, which would otherwise be given an empty range.
	u32 n = init < len ? (u32)init : len;
	return n ? read_mapped(vol, ni, 0, buf, n) : 0;
}

} // namespace

// Reads the $Volume record, patches the two flag bytes in place and writes the record back.
// Returns 0 or a negative error; the whole flag word is replaced, so callers pass the old bits
// along with the new one.
extern "C" int ntfs_write_volume_flags(struct ntfs_mount_info *vol, u16 flags)
{
	u8 *rec = ntfs_read_mft_record(vol, FILE_Volume);
	if (IS_ERR(rec))
		return (int)PTR_ERR(rec);
	u8 *a = find_attr(vol, rec, AT_VOLUME_INFORMATION, "");
	int err = -EIO;
	// The flags are bytes 10 and 11 of the value, so the attribute must be resident (byte 8 zero)
	// and its value at least 12 bytes long before they are touched.
	if (a && !a[8] && le32(a + 0x10) >= 12) {
		u8 *v = a + le16(a + 0x14);
		v[10] = (u8)flags, v[11] = (u8)(flags >> 8);
		err = ntfs_write_mft_record(vol, FILE_Volume, rec);
	}
	kfree(rec);
	// The copy in memory follows the disk: after a failed write it still holds the old flags.
	if (!err)
		vol->volume_flags = flags;
	return err;
}

namespace {

// Fills the blocks of one run with 0xFF and waits for every one of them:
// a write that failed past the first must not pass for an emptied log.
int fill_run(struct ntfs_mount_info *vol, s64 lcn, s64 clusters)
{
	struct super_block *sb = vol->sb;
	u32 bits = sb->s_blocksize_bits;
	// Clusters become device blocks by a shift. With 4096-byte clusters and 512-byte blocks the
	// shift is 3, so lcn 10 and 2 clusters give blocks 80 up to but not including 96.
	u64 block = (u64)lcn << (vol->cluster_log2 - bits), end = block + ((u64)clusters << (vol->cluster_log2 - bits));
	constexpr int batch = 32;
	struct buffer_head *bhs[batch];
	int err = 0;
	while (block < end) {
		int n = 0;
		for (; n < batch && block < end; n++, block++) {
			struct buffer_head *bh = __getblk(sb->s_bdev, block, (unsigned)sb->s_blocksize);
			if (!bh)
				break;
			lock_buffer(bh);
			memset(bh->data, 0xFF, sb->s_blocksize);
			// The block is overwritten whole, so it counts as up to date without being read. The
			// same bit reports the result later: the end_io handler clears it when the write
			// fails.
			set_buffer_uptodate(bh);
			// A dirty bit left from earlier use would have the block written a second time by
			// writeback.
			clear_buffer_dirty(bh);
			// end_buffer_write_sync unlocks the buffer and drops one reference. This extra one is
			// for it; the one from __getblk keeps the buffer alive until the wait below has read
			// the result.
			get_bh(bh);
			bh->end_io = end_buffer_write_sync;
			(void)submit_bh(WRITE, bh);
			bhs[n] = bh;
		}
		// A batch that stops short of both 32 and the end means __getblk gave no buffer. The
		// writes already submitted are still waited for and released before the error is returned.
		if (block < end && n < batch)
			err = -EIO;
		for (int i = 0; i < n; i++) {
			wait_on_buffer(bhs[i]);
			if (!buffer_uptodate(bhs[i]))
				err = -EIO;
			brelse(bhs[i]);
		}
		if (err)
			return err;
	}
	return 0;
}

} // namespace

// Overwrites the initialized part of the log with 0xFF, run by run, past the page cache. Returns
// true when the log is emptied now or was earlier; a failure marks the volume as having errors.
extern "C" bool ntfs_empty_logfile(struct ntfs_mount_info *vol, struct inode *log_vi)
{
	if (NVolTest(vol, NV_LogFileEmpty))
		return true;
	struct ntfs_inode_info *ni = NTFS_I(log_vi);
	// Rounded up to whole clusters: with 4096-byte clusters, an initialized size of 4097 gives 2.
	s64 end_vcn = (init_of(ni) + vol->cluster_bytes - 1) >> vol->cluster_log2;
	// The fill goes straight to the device's buffers, so cached pages of the log are dropped
	// before it, and again after it, lest old contents be read from them.
	truncate_inode_pages(log_vi->i_mapping, 0);
	int err = ni->non_resident ? 0 : -EIO;
	if (!err) {
		// Mapping with true as the last argument is done under the write side of the lock; the
		// calls that pass false hold the read side.
		down_write(&ni->runlist_lock);
		err = ntfs_attr_map_range_nolock(ni, 0, end_vcn, true);
		up_write(&ni->runlist_lock);
		if (err)
			ntfs_error(vol->sb, "Failed to map runlist fragment (error %d).", -err);
	}
	for (int i = 0; !err && i < ni->runs.count; i++) {
		const struct runlist_entry *r = &ni->runs.runs[i];
		if (r->vcn >= end_vcn)
			break;
		// Each run is checked before anything is written to it: a bad length, a special value
		// below LCN_HOLE or an end past the volume would send the 0xFF bytes to clusters that are
		// not the log's.
		if (r->length <= 0 || r->lcn < LCN_HOLE || (r->lcn >= 0 && r->lcn + r->length > vol->total_clusters)) {
			ntfs_error(vol->sb, "Runlist is corrupt.  Unmount and run chkdsk.");
			err = -EIO;
			break;
		}
		// A hole has no clusters on disk, so there is nothing to fill.
		if (r->lcn == LCN_HOLE)
			continue;
		// The last run is clipped at the initialized size: with end_vcn 12, a run at vcn 8 of
		// length 10 gets 4 clusters filled.
		s64 len = r->vcn + r->length > end_vcn ? end_vcn - r->vcn : r->length;
		err = fill_run(vol, r->lcn, len);
		if (err)
			ntfs_error(vol->sb, "Failed to write buffer.  Unmount and run chkdsk.");
	}
	truncate_inode_pages(log_vi->i_mapping, 0);
	if (err) {
		NVolSetErrors(vol);
		ntfs_error(vol->sb, "Failed to fill $LogFile with 0xff bytes (error %d).", -err);
		return false;
	}
	// Set after complete success alone, so a failed attempt is made again on the next call.
	NVolSet(vol, NV_LogFileEmpty);
	return true;
}

namespace {

// What read_log needs, handed through the reader's untyped argument. It borrows both pointers and
// lives on the caller's stack for the length of one scan.
struct log_source {
	struct ntfs_mount_info *vol;
	struct ntfs_inode_info *ni;
};

int read_log(void *arg, u64 pos, u8 *buf, u32 len)
{
	auto *s = (struct log_source *)arg;
	// Unlike read_head, a range reaching past the initialized size is an error and not zeros, so
	// the scan never takes made-up bytes for log contents.
	if (!s->ni->non_resident || (s64)(pos + len) > init_of(s->ni))
		return -EIO;
	return len ? read_mapped(s->vol, s->ni, (s64)pos, buf, len) : 0;
}

} // namespace

// Wraps the log inode in a reader and leaves the parsing to ntfs_scan_logfile. The restart page
// comes back through rp, and the caller releases it with ntfs_free_restart_page.
extern "C" bool ntfs_check_logfile(struct ntfs_mount_info *vol, struct inode *log_vi, u8 **rp)
{
	struct log_source src = {vol, NTFS_I(log_vi)};
	struct ntfs_log_reader rd = {read_log, &src};
	return ntfs_scan_logfile(vol, data_size_of(NTFS_I(log_vi)), &rd, rp);
}

namespace {

// Sixteen-bit units with no terminator, so the length 2 is passed beside it at each use.
const u16 q_name[] = {'$', 'Q'};

#define quota_error(sb, fmt, ...) ntfs_error_in(sb, "ntfs_mark_quotas_out_of_date", fmt, ##__VA_ARGS__)

// Sets "out of date" on the defaults entry (key 1) when quotas are tracked.
bool mark_defaults(struct super_block *sb, struct ntfs_index_ctx *ictx)
{
	const u32 key = 1;
	int err = ntfs_index_lookup(&key, sizeof(key), ictx);
	if (err) {
		if (err == -ENOENT)
			quota_error(sb, "Quota defaults entry is not present.");
		else
			quota_error(sb, "Lookup of quota defaults entry failed.");
		return false;
	}
	// The version is read at byte 0 and the flags at byte 4, but an entry shorter than 48 bytes is
	// refused as a whole before either is used.
	if (ictx->data_len < 48) {
		quota_error(sb, "Quota defaults entry size is invalid.  Run chkdsk.");
		return false;
	}
	u8 *d = ictx->data;
	if (le32(d) != 2) {
		quota_error(sb, "Quota defaults entry version 0x%x is not supported.", le32(d));
		return false;
	}
	u32 flags = le32(d + 4);
	// Nothing needs writing when 0x200 is already set or when none of the three tracking bits is.
	// Flags 0x210 or 0 return true untouched, while 0x10 becomes 0x210 and is stored as bytes 10
	// 02 00 00.
	if ((flags & 0x200) || !(flags & (0x10 | 0x40 | 0x800)))
		return true;
	flags |= 0x200;
	d[4] = (u8)flags, d[5] = (u8)(flags >> 8), d[6] = (u8)(flags >> 16), d[7] = (u8)(flags >> 24);
	// The entry was edited in the index's own buffer; marking it dirty is what hands the change on
	// for writing, so a failure there fails the whole call.
	return !ntfs_index_entry_mark_dirty(ictx);
}

} // namespace

// Marks $Quota's $Q index once per mount. The index inode's mutex is held from opening the index
// until it is closed again, which serializes callers around the lookup and the change.
extern "C" bool ntfs_mark_quotas_out_of_date(struct ntfs_mount_info *vol)
{
	if (NVolTest(vol, NV_QuotaOutOfDate))
		return true;
	if (!vol->quota_inode || !vol->quota_index_inode) {
		ntfs_error(vol->sb, "Quota inodes are not open.");
		return false;
	}
	struct inode *qvi = vol->quota_index_inode;
	mutex_lock(&qvi->i_mutex);
	struct ntfs_index *q = ntfs_index_open(vol, vol->quota_inode->i_ino, q_name, 2);
	struct ntfs_index_ctx *ictx = IS_ERR(q) ? nullptr : ntfs_index_ctx_alloc(q);
	// Either the open or the context allocation may have failed; the index is closed only in the
	// second case, as q is an error pointer in the first.
	if (!ictx) {
		ntfs_error(vol->sb, "Failed to get index context.");
		if (!IS_ERR(q))
			ntfs_index_close(q);
		mutex_unlock(&qvi->i_mutex);
		return false;
	}
	bool ok = mark_defaults(vol->sb, ictx);
	ntfs_index_ctx_free(ictx);
	ntfs_index_close(q);
	mutex_unlock(&qvi->i_mutex);
	// The flag also covers the case where nothing had to change, so later calls return at the top
	// without opening the index.
	if (ok)
		NVolSet(vol, NV_QuotaOutOfDate);
	return ok;
}

namespace {

const u16 name_Max[4] = {'$', 'M', 'a', 'x'}, name_J[2] = {'$', 'J'};

#define usn_error(sb, fmt, ...) ntfs_error_in(sb, "load_and_init_usnjrnl", fmt, ##__VA_ARGS__)

// Fits ntfs_read_attr_page to the filler signature that read_cache_page expects; the untyped
// argument is not used.
int fill_attr_page(void *, struct page *page) { return ntfs_read_attr_page(nullptr, page); }

// Page 0 of $Max through its attribute inode; an error pointer.
struct page *read_max_page(struct ntfs_mount_info *vol)
{
	return read_cache_page(vol->usnjrnl_max_inode->i_mapping, 0, fill_attr_page, nullptr);
}

s64 size_of(struct inode *vi)
{
	read_lock_guard<irq_mode::save> g(NTFS_I(vi)->size_lock);
	return vi->i_size;
}

// $UsnJrnl's $Max and $J opened as attribute inodes: 0, or a message and -EIO.
int open_usnjrnl_attrs(struct ntfs_mount_info *vol)
{
	struct super_block *sb = vol->sb;
	struct inode *vi = ntfs_get_attr_inode(vol->usnjrnl_inode, AT_DATA, name_Max, 4);
	if (IS_ERR(vi)) {
		usn_error(sb, "Failed to load $UsnJrnl/$DATA/$Max attribute.");
		return -EIO;
	}
	// The slot is filled before the size is checked, so an inode that fails the check is still
	// held by the volume and let go with the other system inodes.
	vol->usnjrnl_max_inode = vi;
	// The header read and stamped below ends at byte 0x20, so a smaller $Max cannot hold it.
	if (size_of(vi) < 0x20) {
		usn_error(sb, "Found corrupt $UsnJrnl/$DATA/$Max attribute (size is 0x%llx but should be at least 0x%zx "
			      "bytes).", (unsigned long long)size_of(vi), (size_t)0x20);
		return -EIO;
	}
	vi = ntfs_get_attr_inode(vol->usnjrnl_inode, AT_DATA, name_J, 2);
	if (IS_ERR(vi)) {
		usn_error(sb, "Failed to load $UsnJrnl/$DATA/$J attribute.");
		return -EIO;
	}
	vol->usnjrnl_data_inode = vi;
	if (!NTFS_I(vi)->non_resident || !NTFS_I(vi)->sparse) {
		usn_error(sb, "$UsnJrnl/$DATA/$J attribute is resident and/or not sparse.");
		return -EIO;
	}
	return 0;
}

// The header's checks: 1 in use, 0 nothing logged since the last stamp, -EIO.
int check_usn_header(struct ntfs_mount_info *vol)
{
	struct page *page = read_max_page(vol);
	if (IS_ERR(page)) {
		usn_error(vol->sb, "Failed to read from $UsnJrnl/$DATA/$Max attribute.");
		return -EIO;
	}
	const u8 *h = (const u8 *)page_address(page);
	u64 max = le64(h), delta = le64(h + 8);
	// The fields are copied out before the page is released, since the mapping gives no claim to
	// its contents afterwards.
	s64 lowest = (s64)le64(h + 0x18), j_size = size_of(vol->usnjrnl_data_inode);
	page_cache_release(page);
	if (delta > max) {
		usn_error(vol->sb, "Allocation delta (0x%llx) exceeds maximum size (0x%llx).  $UsnJrnl is corrupt.",
			  (unsigned long long)delta, (unsigned long long)max);
		return -EIO;
	}
	// Suppose $J is 0x5000 bytes long. A lowest valid usn of 0x5000 returns 0, 0x3000 returns 1,
	// and 0x6000 is out of bounds and returns -EIO.
	if (lowest == j_size)
		return 0;
	if (lowest > j_size) {
		usn_error(vol->sb, "$UsnJrnl has lowest valid usn (0x%llx) which is out of bounds (0x%llx).  $UsnJrnl is "
				   "corrupt.", (unsigned long long)lowest, (unsigned long long)j_size);
		return -EIO;
	}
	return 1;
}

// The stamped header (bytes 0x10 to 0x20) into $Max's record and its
// inode's copy, so the page, the copy and the disk agree.
int write_max_header(struct ntfs_mount_info *vol, const u8 *h)
{
	unsigned long ino = vol->usnjrnl_inode->i_ino;
	u8 *rec = ntfs_read_mft_record(vol, ino);
	if (IS_ERR(rec))
		return (int)PTR_ERR(rec);
	u8 *a = find_attr(vol, rec, AT_DATA, "$Max");
	// The header is patched inside the record, so $Max must be resident in the base record with at
	// least 0x20 bytes of value.
	int err = !a || a[8] || le32(a + 0x10) < 0x20 ? -EIO : 0;
	if (!err) {
		memcpy(a + le16(a + 0x14) + 0x10, h + 0x10, 0x10);
		err = ntfs_write_mft_record(vol, ino, rec);
	}
	kfree(rec);
	struct ntfs_inode_info *ni = NTFS_I(vol->usnjrnl_max_inode);
	// The inode's resident copy changes only after the record write succeeded, and under the
	// runlist lock, so that readers holding that lock do not see a half-copied header.
	if (!err && !ni->non_resident && ni->resident_len >= 0x20) {
		down_write(&ni->runlist_lock);
		memcpy(ni->resident + 0x10, h + 0x10, 0x10);
		up_write(&ni->runlist_lock);
	}
	return err;
}

} // namespace

// Gives the journal a new stamp: the current time at 0x10 and the present size of $J at 0x18. Done
// at most once per mount, as the volume flag short-cuts later calls.
extern "C" bool ntfs_stamp_usnjrnl(struct ntfs_mount_info *vol)
{
	if (NVolTest(vol, NV_UsnJrnlStamped))
		return true;
	// Journal inodes that are not open become an error pointer here and share the message for a
	// failed read.
	struct page *page = vol->usnjrnl_max_inode && vol->usnjrnl_data_inode ? read_max_page(vol)
										  : (struct page *)ERR_PTR(-EIO);
	if (IS_ERR(page)) {
		ntfs_error(vol->sb, "Failed to read from $UsnJrnl/$DATA/$Max attribute.");
		return false;
	}
	// The page stays locked until the record is written, so another holder of the page lock cannot
	// see or change the header midway.
	lock_page(page);
	u8 *h = (u8 *)page_address(page);
	put_le64(h + 0x10, (u64)utc2ntfs(current_kernel_time()));
	// Making the lowest valid usn equal to the size of $J puts all existing entries below it;
	// check_usn_header then answers 0 until the journal grows.
	put_le64(h + 0x18, (u64)size_of(vol->usnjrnl_data_inode));
	int err = write_max_header(vol, h);
	unlock_page(page);
	page_cache_release(page);
	if (err)
		return false;
	NVolSet(vol, NV_UsnJrnlStamped);
	return true;
}

namespace {

// A condition a damaged but readable volume survives read-only: false when
// the options ask for the mount to fail instead.
bool fall_back(struct ntfs_mount_info *vol, const char *es1, const char *es2, bool errors)
{
	// There are three outcomes. A mount that is already read-only gets a warning and goes on. A
	// read-write one without either on_errors option fails. Otherwise it turns read-only here, so
	// each later problem in the same mount takes the first branch.
	struct super_block *sb = vol->sb;
	if (sb->s_flags & MS_RDONLY) {
		ntfs_warning_in(sb, "load_system_files", "%s.  Will not be able to remount read-write%s", es1, es2);
	} else if (!(vol->on_errors & (ON_ERRORS_REMOUNT_RO | ON_ERRORS_CONTINUE))) {
		ntfs_error_in(sb, "load_system_files", "%s and neither on_errors=continue nor on_errors=remount-ro was specified%s", es1, es2);
		return false;
	} else {
		sb->s_flags |= MS_RDONLY;
		ntfs_error_in(sb, "load_system_files", "%s.  Mounting read-only%s", es1, es2);
	}
	// With errors true the volume is also flagged as having errors; callers pass false for
	// conditions that the volume's own flags already record.
	if (errors)
		NVolSetErrors(vol);
	return true;
}

// Opens a system file into the volume's slot: false (slot empty) on failure.
bool take_system_inode(struct ntfs_mount_info *vol, unsigned long mft_no, struct inode **slot)
{
	struct inode *vi = ntfs_iget(vol->sb, mft_no);
	*slot = IS_ERR(vi) ? nullptr : vi;
	return *slot;
}

// The unnamed $DATA of a system file whole, at most max bytes.
u8 *read_system_data(struct ntfs_mount_info *vol, unsigned long mft_no, u32 max, u32 *len)
{
	// The inode is held just for the read. On success the caller owns the buffer and frees it with
	// vfree; on failure an error pointer comes back. An empty file succeeds with a length of 0,
	// which callers must test for.
	struct inode *vi = ntfs_iget(vol->sb, mft_no);
	if (IS_ERR(vi))
		return (u8 *)vi;
	struct ntfs_inode_info *ni = NTFS_I(vi);
	u8 *buf = nullptr;
	int err = -EIO;
	s64 size = data_size_of(ni);
	// A compressed file is refused because read_head copies the clusters as they lie on disk.
	if (size <= max && !ni->compressed) {
		*len = (u32)size;
		// vmalloc fails for a size of 0, which would make an empty file look like a lack of
		// memory.
		buf = (u8 *)vmalloc(*len ? *len : 1);
		err = buf ? read_head(vol, ni, buf, *len) : -ENOMEM;
	}
	iput(vi);
	if (err) {
		vfree(buf);
		return (u8 *)ERR_PTR(err);
	}
	return buf;
}

// Compares the mirrored records with $MFT's and checks the mirror's place:
// false (the reason printed) when they disagree.
bool check_mft_mirror(struct ntfs_mount_info *vol)
{
	struct super_block *sb = vol->sb;
	u32 size = vol->mft_record_bytes;
	// One allocation holds both records: $MFT's in the first half and the mirror's in the second.
	u8 *a = (u8 *)kmalloc(2 * size, GFP_NOFS);
	if (!a)
		return false;
	bool ok = true;
	for (u32 i = 0; i < vol->mirror_records && ok; i++) {
		u8 *m = a + size;
		// The first copy comes through $MFT's runs, the second from the boot sector's mirror
		// position and not through $MFTMirr's own runs; check_mft_mirror_location compares those
		// separately.
		if (ntfs_read_runs(vol, &vol->mft_runs, (s64)i * size, a, size)) {
			ntfs_error(sb, "Failed to read $MFT.");
			ok = false;
		} else if (ntfs_read_volume(vol, (vol->mirror_start_lcn << vol->cluster_log2) + (s64)i * size, m, size)) {
			ntfs_error(sb, "Failed to read $MFTMirr.");
			ok = false;
		} else if (le16(a + 0x16) & MFT_RECORD_IN_USE) {
			// Only the bytes in use are compared, as the slack behind them may differ. With
			// 1024-byte records and 416 in use, 416 bytes are compared. If $MFT's count is
			// implausible the mirror's is taken, and failing that the whole record.
			u32 used = le32(a + 0x18), mused = le32(m + 0x18);
			u32 n = used >= 42 && used <= size && memcmp(a, "BAAD", 4) ? used
				: mused >= 42 && mused <= size && memcmp(m, "BAAD", 4) ? mused : size;
			if (!memcmp(a, "BAAD", 4))
				ntfs_error(sb, "Incomplete multi sector transfer detected in mft record %i.", i);
			else if (!memcmp(m, "BAAD", 4))
				ntfs_error(sb, "Incomplete multi sector transfer detected in mft mirror record %i.", i);
			// A record marked BAAD fails the check even if both copies are equal.
			ok = memcmp(a, "BAAD", 4) && memcmp(m, "BAAD", 4);
			if (ok && memcmp(a, m, n)) {
				ntfs_error(sb, "$MFT and $MFTMirr (record %i) do not match.  Run ntfsfix or chkdsk.", i);
				ok = false;
			}
		}
	}
	kfree(a);
	return ok;
}

// The mirror's runs: one run at the boot sector's LCN, just long enough.
bool check_mft_mirror_location(struct ntfs_mount_info *vol)
{
	struct ntfs_inode_info *ni = NTFS_I(vol->mft_mirror_inode);
	const struct ntfs_runlist *rl = &ni->runs;
	// Rounded up to whole clusters: four 1024-byte records need 1 cluster of 4096 bytes, or 8 of
	// 512.
	s64 want = ((s64)vol->mft_record_bytes * vol->mirror_records + vol->cluster_bytes - 1) >> vol->cluster_log2;
	down_read(&ni->runlist_lock);
	// The count is tested first, so runs[0] and the end marker after it are looked at only when
	// there is exactly one run.
	bool ok = rl->count == 1 && rl->runs[0].lcn == vol->mirror_start_lcn && rl->runs[0].length == want &&
		  rl->runs[1].lcn == LCN_ENOENT;
	up_read(&ni->runlist_lock);
	if (!ok)
		ntfs_error_in(vol->sb, "check_mft_mirror", "$MFTMirr location mismatch.  Run chkdsk.");
	return ok;
}

// Callback for ntfs_walk_attrs. It returns 1 once the version and flags are stored, which
// load_volume tells apart from 0 (no such attribute) and from errors.
int take_volume_info(void *arg, const u8 *a)
{
	auto *vol = (struct ntfs_mount_info *)arg;
	// Refuses a non-resident attribute, one with any attribute flags set, and a value too short to
	// reach the flags at bytes 10 and 11.
	if (a[8] || le16(a + 0xC) || le32(a + 0x10) < 12)
		return -EIO;
	const u8 *v = a + le16(a + 0x14);
	vol->version_major = v[8];
	vol->version_minor = v[9];
	vol->volume_flags = le16(v + 10);
	return 1;
}

int load_volume(struct ntfs_mount_info *vol)
{
	u8 *rec = ntfs_read_mft_record(vol, FILE_Volume);
	if (IS_ERR(rec))
		return (int)PTR_ERR(rec);
	int r = ntfs_walk_attrs(vol, rec, FILE_Volume, AT_VOLUME_INFORMATION, nullptr, 0, take_volume_info, vol);
	kfree(rec);
	// Lack of memory gets its own message, but the caller still sees -EIO, as for the other
	// failures of the walk.
	if (r == -ENOMEM)
		ntfs_error_in(vol->sb, "load_system_files", "Failed to get attribute search context.");
	if (r <= 0)
		return -EIO;
	printk(KERN_INFO "NTFS volume version %i.%i.\n", vol->version_major, vol->version_minor);
	// Sparse files came with NTFS 3.0, so on an older volume the option is switched off instead of
	// failing the mount.
	if (vol->version_major < 3 && NVolTest(vol, NV_SparseEnabled)) {
		ntfs_warning_in(vol->sb, "load_system_files", "Disabling sparse support due to NTFS volume version %i.%i "
				"(need at least version 3.0).", vol->version_major, vol->version_minor);
		NVolClear(vol, NV_SparseEnabled);
	}
	return 0;
}

// The volume's table, or the default one when it equals it (shared, one
// use taken) or cannot be loaded. False when neither is there.
bool load_and_init_upcase(struct ntfs_mount_info *vol)
{
	u32 len = 0;
	u8 *uc = read_system_data(vol, FILE_UpCase, 0x20000, &len);
	// A table of 16-bit entries cannot be empty or have an odd number of bytes; either is treated
	// like a failed load.
	if (IS_ERR(uc) || !len || (len & 1)) {
		if (!IS_ERR(uc))
			vfree(uc);
		vol->upcase = ntfs_hold_builtin_upcase();
		if (!vol->upcase) {
			ntfs_error(vol->sb, "Failed to initialize upcase table.");
			return false;
		}
		vol->upcase_entries = 65536;
		vol->upcase_builtin = true;
		ntfs_error(vol->sb, "Failed to load $UpCase from the volume. Using default.");
		return true;
	}
	vol->upcase = (u16 *)uc;
	vol->upcase_entries = len / 2;
	// Holding the built-in table takes a use of it. That use is kept if the tables match and
	// dropped if they differ, so upcase_builtin is true exactly when the volume holds one.
	u16 *builtin = ntfs_hold_builtin_upcase();
	// The read was capped at 0x20000 bytes, the size of 65536 entries, so the comparison stays
	// inside the built-in table. A shorter table that equals its beginning matches too, and
	// upcase_entries keeps the shorter count.
	if (builtin && !memcmp(builtin, uc, len)) {
		vfree(uc);
		vol->upcase = builtin;
		vol->upcase_builtin = true;
	} else if (builtin) {
		ntfs_drop_builtin_upcase();
	}
	return true;
}

bool load_and_init_attrdef(struct ntfs_mount_info *vol)
{
	u32 len = 0;
	u8 *ad = read_system_data(vol, FILE_AttrDef, 0x7FFFFFFF, &len);
	if (IS_ERR(ad) || !len) {
		if (!IS_ERR(ad))
			vfree(ad);
		ntfs_error(vol->sb, "Failed to initialize attribute definition table.");
		return false;
	}
	// The volume takes over the buffer from here on.
	vol->attrdef_table = ad;
	vol->attrdef_bytes = len;
	return true;
}

// Loads and checks $LogFile: false when it holds something to replay.
bool logfile_is_clean(struct ntfs_mount_info *vol, bool *loaded)
{
	struct inode *vi = ntfs_iget(vol->sb, FILE_LogFile);
	*loaded = false;
	if (IS_ERR(vi))
		return false;
	u8 *rp = nullptr;
	bool clean = false;
	// *loaded lets the caller word its message: false for a log that could not be read or checked,
	// true for one that was checked and found to need replay.
	if (ntfs_check_logfile(vol, vi, &rp)) {
		*loaded = true;
		clean = ntfs_is_logfile_clean(vol, rp);
	}
	ntfs_free_restart_page(rp);
	// The inode is kept even when the check failed, since emptying the log later on needs it.
	vol->logfile_inode = vi;
	return clean;
}

// 0 not hibernated, 1 hibernated, -1 unknown.
int check_windows_hibernation_status(struct ntfs_mount_info *vol, struct inode *root)
{
	struct super_block *sb = vol->sb;
	u64 mref;
	int err = lookup_ascii(root, "hiberfil.sys", &mref);
	if (err == -ENOENT)
		return 0;
	if (err) {
		ntfs_error(sb, "Failed to find inode number for hiberfil.sys.");
		return -1;
	}
	struct inode *vi = ntfs_iget(sb, (unsigned long)MREF(mref));
	if (IS_ERR(vi)) {
		ntfs_error(sb, "Failed to load hiberfil.sys.");
		return -1;
	}
	// Hibernated is the starting answer, so a file under 4096 bytes, for which no page is read,
	// reports 1.
	int r = 1;
	s64 size = data_size_of(NTFS_I(vi));
	u8 *page = size > 4095 ? (u8 *)kmalloc(4096, GFP_NOFS) : nullptr;
	if (page && read_head(vol, NTFS_I(vi), page, 4096)) {
		ntfs_error(sb, "Failed to read from hiberfil.sys.");
		r = -1;
	} else if (page && le32(page) != 0x72626968) {
		// Without the signature, a first page of nothing but zeros means not hibernated; a single
		// nonzero word in it is enough to answer 1.
		r = 0;
		for (u32 i = 0; i < 4096 && !r; i += 4)
			r = le32(page + i) != 0;
	} else if (!page && size > 4095) {
		// The file was large enough but the page could not be allocated, so nothing is known about
		// it.
		r = -1;
	}
	kfree(page);
	iput(vi);
	return r;
}

// A file of $Extend by name: 0 with its record number, -ENOENT or an error.
int find_extend_file(struct ntfs_mount_info *vol, const char *name, unsigned long *ino)
{
	struct inode *ext = ntfs_iget(vol->sb, FILE_Extend);
	if (IS_ERR(ext))
		return (int)PTR_ERR(ext);
	u64 mref;
	// mref is set only when the lookup runs, and is read below only when it succeeded.
	int err = S_ISDIR(ext->i_mode) ? lookup_ascii(ext, name, &mref) : -EIO;
	iput(ext);
	if (!err)
		*ino = (unsigned long)MREF(mref);
	return err;
}

// Opens $Quota and its $Q index, then marks the quotas out of date on a read-write mount. False
// comes only from fall_back, when the options ask for the mount to fail.
bool load_and_init_quota(struct ntfs_mount_info *vol)
{
	int err = find_extend_file(vol, "$Quota", &vol->quota_ino);
	if (err == -ENOENT) {
		// With no $Quota file there is nothing to mark; setting the flag lets later
		// ntfs_mark_quotas_out_of_date calls succeed without the inodes.
		NVolSet(vol, NV_QuotaOutOfDate);
		return true;
	}
	if (err)
		ntfs_error(vol->sb, "Failed to find inode number for $Quota.");
	else if (!take_system_inode(vol, vol->quota_ino, &vol->quota_inode))
		ntfs_error(vol->sb, "Failed to load $Quota.");
	if (!vol->quota_inode)
		vol->quota_ino = 0;
	// Without the quota inode q is null and not an error pointer, so the slot ends up empty either
	// way and the one test below covers each failure.
	struct inode *q = vol->quota_inode ? ntfs_get_index_inode(vol->quota_inode, q_name, 2) : nullptr;
	if (vol->quota_inode && IS_ERR(q))
		ntfs_error(vol->sb, "Failed to load $Quota/$Q index.");
	vol->quota_index_inode = IS_ERR(q) ? nullptr : q;
	if (!vol->quota_index_inode)
		return fall_back(vol, "Failed to load $Quota", ".  Run chkdsk.", true);
	if (!(vol->sb->s_flags & MS_RDONLY) && !ntfs_mark_quotas_out_of_date(vol))
		return fall_back(vol, "Failed to mark quotas out of date", ".  Run chkdsk.", true);
	return true;
}

// Finds $UsnJrnl, opens its two attributes, checks the header and stamps the journal on a
// read-write mount. Failures go through fall_back, so they cost write access or the mount,
// depending on the options.
bool load_and_init_usnjrnl(struct ntfs_mount_info *vol)
{
	int err = find_extend_file(vol, "$UsnJrnl", &vol->usnjrnl_ino);
	if (err && err != -ENOENT) {
		ntfs_error(vol->sb, "Failed to find inode number for $UsnJrnl.");
	} else if (!err && !take_system_inode(vol, vol->usnjrnl_ino, &vol->usnjrnl_inode)) {
		ntfs_error(vol->sb, "Failed to load $UsnJrnl.");
		err = -EIO;
	}
	// A missing journal, or one being deleted, must not be stamped; the flag makes
	// ntfs_stamp_usnjrnl return true at once.
	if (err == -ENOENT || (!err && (vol->volume_flags & VOLUME_DELETE_USN_UNDERWAY))) {
		NVolSet(vol, NV_UsnJrnlStamped);
		return true;
	}
	int r = err ? -EIO : open_usnjrnl_attrs(vol);
	if (!r)
		r = check_usn_header(vol);
	if (r < 0)
		return fall_back(vol, "Failed to load $UsnJrnl", ".  Run chkdsk.", true);
	// Nothing has been logged since the last stamp, so that stamp still serves and the call below
	// finds the flag set and writes nothing.
	if (!r)
		NVolSet(vol, NV_UsnJrnlStamped);
	if (!(vol->sb->s_flags & MS_RDONLY) && !ntfs_stamp_usnjrnl(vol))
		return fall_back(vol, "Failed to stamp transaction log ($UsnJrnl)", ".  Run chkdsk.", true);
	return true;
}

// The flags that keep a volume read-only: false when the mount must fail.
bool check_volume_flags(struct ntfs_mount_info *vol)
{
	u16 f = vol->volume_flags;
	if (!(f & VOLUME_MUST_MOUNT_RO_MASK))
		return true;
	// The order decides which message is printed: a volume both dirty and modified by chkdsk is
	// reported as dirty.
	if (f & VOLUME_IS_DIRTY)
		return fall_back(vol, "Volume is dirty", ".  Run chkdsk and mount in Windows.", false);
	if (f & VOLUME_MODIFIED_BY_CHKDSK)
		return fall_back(vol, "Volume has been modified by chkdsk", ".  Mount in Windows.", false);
	ntfs_warning_in(vol->sb, "load_system_files", "Unsupported volume flags 0x%x encountered.", f);
	return fall_back(vol, "Volume has unsupported flags set", ".  Run chkdsk and mount in Windows.", false);
}

// Sets the dirty bit of a read-write mount: false when the mount must fail.
bool set_dirty(struct ntfs_mount_info *vol)
{
	// The old flags are passed along because the write replaces the whole word.
	if (!ntfs_write_volume_flags(vol, vol->volume_flags | VOLUME_IS_DIRTY))
		return true;
	const char *es1 = "Failed to set dirty bit in volume information flags", *es2 = ".  Run chkdsk.";
	if (!(vol->on_errors & (ON_ERRORS_REMOUNT_RO | ON_ERRORS_CONTINUE))) {
		ntfs_error_in(vol->sb, "load_system_files", "%s and neither on_errors=continue nor on_errors=remount-ro was specified%s", es1, es2);
		return false;
	}
	// No errors bit: a later read-write remount may try again.
	vol->sb->s_flags |= MS_RDONLY;
	ntfs_error_in(vol->sb, "load_system_files", "%s.  Mounting read-only%s", es1, es2);
	// True means the mount goes on, not that the bit was set; load_system_files tests MS_RDONLY
	// again before it writes anything more.
	return true;
}

// $MFTMirr, $UpCase, $AttrDef, $Bitmap and $Volume: false when the mount must fail.
bool load_metadata(struct ntfs_mount_info *vol)
{
	struct inode *mirr = ntfs_iget(vol->sb, FILE_MFTMirr);
	vol->mft_mirror_inode = IS_ERR(mirr) ? nullptr : mirr;
	// The checks run left to right, so the mirror is compared only if its inode opened. This is
	// the one failure here that fall_back can turn into a read-only mount; those further down end
	// the mount whatever the options say.
	if ((!vol->mft_mirror_inode || !check_mft_mirror(vol) || !check_mft_mirror_location(vol)) &&
	    !fall_back(vol, vol->mft_mirror_inode ? "$MFTMirr does not match $MFT" : "Failed to load $MFTMirr",
		       ".  Run ntfsfix and/or chkdsk.", true))
		return false;
	struct inode *bm = ntfs_get_attr_inode(vol->mft_file_inode, AT_BITMAP, nullptr, 0);
	vol->mft_bitmap_inode = IS_ERR(bm) ? nullptr : bm;
	if (!vol->mft_bitmap_inode) {
		ntfs_error_in(vol->sb, "load_system_files", "Failed to load $MFT/$BITMAP attribute.");
		return false;
	}
	// The result is not needed, as upcase stays unset exactly when no table could be had, and that
	// is tested next.
	load_and_init_upcase(vol);
	if (!vol->upcase) {
		ntfs_error_in(vol->sb, "load_system_files", "Failed to initialize upcase table.");
		return false;
	}
	if (!load_and_init_attrdef(vol))
		return false;
	// $Bitmap needs one bit per cluster: 1000 clusters take 125 bytes and 1001 take 126. A shorter
	// one would leave clusters without a bit.
	bool bm_ok = take_system_inode(vol, FILE_Bitmap, &vol->cluster_bitmap_inode) &&
		     data_size_of(NTFS_I(vol->cluster_bitmap_inode)) >= (vol->total_clusters + 7) / 8;
	if (!bm_ok) {
		ntfs_error_in(vol->sb, "load_system_files", "Failed to load $Bitmap.");
		return false;
	}
	if (!take_system_inode(vol, FILE_Volume, &vol->volume_inode) || load_volume(vol)) {
		ntfs_error_in(vol->sb, "load_system_files", "Failed to load $Volume.");
		return false;
	}
	return true;
}

} // namespace

extern "C" bool ntfs_empty_logfile_of(struct ntfs_mount_info *vol)
{
	if (NVolTest(vol, NV_LogFileEmpty))
		return true;
	return vol->logfile_inode && ntfs_empty_logfile(vol, vol->logfile_inode);
}

// Runs the mount steps in order: metadata, volume flags, log, hibernation, then the first writes,
// then the files of version 3 volumes. Returns 0 or -EINVAL. On failure the slots filled so far
// stay filled; nothing is released here.
extern "C" int load_system_files(struct ntfs_mount_info *vol, struct inode *root)
{
	struct super_block *sb = vol->sb;
	if (!load_metadata(vol) || !check_volume_flags(vol))
		return -EINVAL;
	bool loaded;
	if (!logfile_is_clean(vol, &loaded) &&
	    !fall_back(vol, loaded ? "$LogFile is not clean" : "Failed to load $LogFile", ".  Mount in Windows.", true))
		return -EINVAL;
	int hib = check_windows_hibernation_status(vol, root);
	if (hib && !fall_back(vol, hib > 0 ? "Windows is hibernated" : "Failed to determine if Windows is hibernated",
			      ".  Run chkdsk.", true))
		return -EINVAL;
	// MS_RDONLY is read afresh before each write because any fall_back or set_dirty above may have
	// set it. These writes come after the log and hibernation checks, so a volume that fails those
	// is not written to.
	if (!(sb->s_flags & MS_RDONLY) && !set_dirty(vol))
		return -EINVAL;
	if (!(sb->s_flags & MS_RDONLY) && !ntfs_empty_logfile_of(vol) &&
	    !fall_back(vol, "Failed to empty $LogFile", ".  Mount in Windows.", true))
		return -EINVAL;
	// Volumes before version 3 are done here, and their $Secure, $Extend, quota and journal slots
	// are left alone.
	if (vol->version_major < 3)
		return 0;
	// Each row pairs a record number with the volume member that receives its inode, so both files
	// share one loop and one way to fail.
	static const struct {
		unsigned long ino;
		struct inode *ntfs_mount_info::*slot;
		const char *fail;
	} v3[] = {{FILE_Secure, &ntfs_mount_info::secure_inode, "Failed to load $Secure."},
		  {FILE_Extend, &ntfs_mount_info::extend_inode, "Failed to load $Extend."}};
	for (const auto &f : v3)
		if (!take_system_inode(vol, f.ino, &(vol->*f.slot))) {
			ntfs_error_in(sb, "load_system_files", "%s", f.fail);
			return -EINVAL;
		}
	if (!load_and_init_quota(vol) || !load_and_init_usnjrnl(vol))
		return -EINVAL;
	return 0;
}

namespace {

// The order umount commits and lets go of them in.
constexpr struct inode *ntfs_mount_info::*held_inodes[] = {
	&ntfs_mount_info::volume_inode,		&ntfs_mount_info::usnjrnl_data_inode,
	&ntfs_mount_info::usnjrnl_max_inode,	&ntfs_mount_info::usnjrnl_inode,
	&ntfs_mount_info::quota_index_inode,	&ntfs_mount_info::quota_inode,
	&ntfs_mount_info::extend_inode,		&ntfs_mount_info::secure_inode,
	&ntfs_mount_info::root_dir_inode,	&ntfs_mount_info::cluster_bitmap_inode,
	&ntfs_mount_info::mft_bitmap_inode,	&ntfs_mount_info::logfile_inode,
	&ntfs_mount_info::mft_mirror_inode,
};

// $MFT/$BITMAP goes under mftbmp_lock.
void put_held(struct ntfs_mount_info *vol, struct inode *ntfs_mount_info::*slot, bool commit)
{
	struct inode *vi = vol->*slot;
	if (!vi)
		return;
	bool bm = slot == &ntfs_mount_info::mft_bitmap_inode;
	if (bm)
		down_write(&vol->mftbmp_lock);
	// Letting go empties the slot before the reference is dropped, so the volume never points to
	// an inode it no longer holds. Committing leaves the slot and its reference in place.
	if (!commit) {
		vol->*slot = nullptr;
		iput(vi);
	} else if ((vi->i_state & I_DIRTY) && !is_bad_inode(vi)) {
		(void)write_inode_now(vi, 1);
	}
	if (bm)
		up_write(&vol->mftbmp_lock);
}

} // namespace

// Writes out the dirty inodes and waits for each, but keeps them all held, so it can be followed
// by ntfs_put_system_inodes.
extern "C" void ntfs_commit_system_inodes(struct ntfs_mount_info *vol)
{
	for (auto slot : held_inodes)
		put_held(vol, slot, true);
}

// Drops the volume's references in table order and empties the slots. Slots that were never filled
// are skipped, so it also suits a partly loaded volume. $MFT's own inode is not in the table and
// stays held.
extern "C" void ntfs_put_system_inodes(struct ntfs_mount_info *vol)
{
	for (auto slot : held_inodes) {
		if (slot == &ntfs_mount_info::mft_mirror_inode && vol->mft_mirror_inode && vol->mft_file_inode) {
			// $MFT's records reach the mirror only while it is held.
			put_held(vol, slot, true);
			(void)write_inode_now(vol->mft_file_inode, 1);
			(void)filemap_write_and_wait(vol->mft_file_inode->i_mapping);
		}
		put_held(vol, slot, false);
	}
}


namespace {

// Set bits of the first `pages` pages of a bitmap (rl as ntfs_bitmap_io's;
// zeros past its initialized size); a page that cannot be read counts as all set.
s64 count_set_bits(struct ntfs_mount_info *vol, const struct ntfs_runlist *rl, s64 init, s64 pages, u8 *page)
{
	s64 set = 0;
	for (s64 i = 0; i < pages; i++) {
		s64 off = i << 12;
		// The last page may be read in part: with an initialized size of 5000, page 0 reads 4096
		// bytes and page 1 reads 904, the rest of it staying zero.
		u32 n = init > off ? (init - off < 4096 ? (u32)(init - off) : 4096) : 0;
		memset(page, 0, 4096);
		if (n && ntfs_bitmap_io(vol, rl, off, page, n, false)) {
			// A page of 4096 bytes holds 32768 bits.
			set += 32768;
			continue;
		}
		for (u32 w = 0; w < 4096; w += 4)
			set += hweight32(le32(page + w));
	}
	return set;
}

} // namespace

// Counts down from the total by the set bits of $Bitmap. If memory or the bitmap cannot be had,
// every page counts as fully set and the result is 0.
extern "C" s64 ntfs_count_free_clusters(struct ntfs_mount_info *vol)
{
	// The count assumes that the bits past the volume's end in the last 64-bit word are set, and
	// gives them back at the end. With 100 clusters those are bits 100 to 127, 28 of them, and the
	// correction adds 64 - 36 = 28.
	s64 total = vol->total_clusters, free = total;
	// Rounded up twice, to bytes and then to pages: 100000 clusters take 12500 bytes, so 4 pages.
	s64 pages = (((total + 7) >> 3) + 4095) >> 12;
	u8 *page = (u8 *)kmalloc(4096, GFP_NOFS);
	// $Bitmap read as the allocator reads it, through its runs rather than
	// its page cache, which the allocator bypasses.
	if (!page || ntfs_lcnbmp_load(vol, false))
		free -= pages * 32768;
	else
		free -= count_set_bits(vol, nullptr, vol->lcnbmp_size, pages, page);
	// The last 64-bit word's bits past the end count as set.
	if (total & 63)
		free = free - (total & 63) + 64;
	kfree(page);
	return free < 0 ? 0 : free;
}

// Subtracts the set bits of $MFT's bitmap from the number of records that fit in its data size.
// Returns 0 when the bitmap is not open or memory is short.
extern "C" s64 ntfs_count_free_mft_records(struct ntfs_mount_info *vol)
{
	struct ntfs_inode_info *mft = NTFS_I(vol->mft_file_inode);
	s64 total, init;
	{
		// Both sizes are read under one hold of the lock, so they belong to the same moment.
		read_lock_guard<irq_mode::save> g(mft->size_lock);
		total = mft->data_size >> vol->mft_record_log2;
		init = mft->initialized_size >> vol->mft_record_log2;
	}
	if (!vol->mft_bitmap_inode)
		return 0;
	struct ntfs_inode_info *bm = NTFS_I(vol->mft_bitmap_inode);
	s64 bm_init;
	{
		read_lock_guard<irq_mode::save> g(bm->size_lock);
		bm_init = bm->initialized_size;
	}
	// The pages to scan follow from the initialized records, not the total: 40000 of them take
	// 5000 bytes, so 2 pages. Records past those pages are counted as free.
	s64 pages = (((init + 7) >> 3) + 4095) >> 12, set = 0;
	u8 *page = (u8 *)kmalloc(4096, GFP_NOFS);
	if (!page)
		return 0;
	if (!bm->non_resident) {
		for (u32 i = 0; i < bm->resident_len; i++)
			set += hweight32(bm->resident[i]);
	} else {
		// The bitmap's bytes go through the device's buffers, as its writer's do.
		u8 bits = vol->cluster_log2;
		down_read(&bm->runlist_lock);
		// An empty bitmap has no range to map. If mapping fails, all scanned pages count as set,
		// in line with count_set_bits on an unreadable page.
		if (bm_init && ntfs_attr_map_range_nolock(bm, 0, ((bm_init - 1) >> bits) + 1, false))
			set = pages * 32768;
		else
			set = count_set_bits(vol, &bm->runs, bm_init, pages, page);
		up_read(&bm->runlist_lock);
	}
	kfree(page);
	// Bits set beyond the total could push the difference below zero, so it is held at 0.
	return total - set < 0 ? 0 : total - set;
}
