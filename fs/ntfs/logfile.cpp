// $LogFile's restart pages: checks that nothing waits to be replayed
// before a read-write mount. Log records themselves are never read.
#include "ntfs.h"
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

namespace {

// Decides before a read-write mount whether the journal is consistent and was closed cleanly.
// ntfs_scan_logfile probes the file for restart pages, tests a candidate's header and restart area
// on a 4096-byte buffer, then loads it whole with its fixups undone. Of two good copies the one
// with the higher LSN goes to the caller, who passes it to ntfs_is_logfile_clean and gives it back
// through ntfs_free_restart_page. The volume flag NV_LogFileEmpty, set when the probes meet
// nothing but empty pages, lets both calls succeed at once.
constexpr u32 magic_rstr = 0x52545352, magic_chkd = 0x444B4843, magic_rcrd = 0x44524352, magic_empty = 0xFFFFFFFF;
constexpr u32 log_page = 4096, header_size = 30, client_size = 160, first_sector_end = 510;
constexpr u16 no_client = 0xFFFF, restart_clean = 0x0002;

// A chkdsk page may come with a zero update sequence count: there are no fixups to check or undo
// then.
bool is_chkd_without_usa(const u8 *rp) { return le32(rp) == magic_chkd && !le16(rp + 6); }

bool ntfs_check_restart_page_header(struct ntfs_mount_info *vol, const u8 *rp, u64 pos)
{
	struct super_block *sb = vol->sb;
	u32 sys = le32(rp + 0x10), logp = le32(rp + 0x14);
	if (sys < 512 || (sys & (sys - 1)) || logp < 512 || (logp & (logp - 1))) {
		ntfs_error(sb, "$LogFile uses unsupported page size.");
		return false;
	}
	// The second copy starts right after a first page of sys bytes, so with 4096-byte pages a copy
	// is valid at 0 or 4096 alone.
	if (pos && pos != sys) {
		ntfs_error(sb, "Found restart area in incorrect position in $LogFile.");
		return false;
	}
	s16 minor = (s16)le16(rp + 0x1A), major = (s16)le16(rp + 0x1C);
	if (major != 1 || minor != 1) {
		ntfs_error(sb, "$LogFile version %i.%i is not supported.  (This driver supports version 1.1 only.)", major,
			   minor);
		return false;
	}
	u32 usa_end = header_size;
	if (!is_chkd_without_usa(rp)) {
		u32 ofs = le16(rp + 4), count = le16(rp + 6);
		// One entry for the sequence number and one per 512-byte sector: 4096-byte pages need 1 +
		// 8 = 9.
		if (count != 1 + sys / NTFS_BLOCK_SIZE) {
			ntfs_error(sb, "$LogFile restart page specifies inconsistent update sequence array count.");
			return false;
		}
		// Nine entries at offset 30 end at 48. The array has to stop before byte 510, since the
		// last two bytes of a sector are themselves replaced by fixups.
		usa_end = ofs + 2 * count;
		if (ofs < header_size || usa_end > first_sector_end) {
			ntfs_error(sb, "$LogFile restart page specifies inconsistent update sequence array offset.");
			return false;
		}
	}
	u32 ra = le16(rp + 0x18);
	if ((ra & 7) || ra < usa_end || ra > sys) {
		ntfs_error(sb, "$LogFile restart page specifies inconsistent restart area offset.");
		return false;
	}
	if (le32(rp) != magic_chkd && le64(rp + 8)) {
		ntfs_error(sb, "$LogFile restart page is not modified by chkdsk but a chkdsk LSN is specified.");
		return false;
	}
	return true;
}

// The restart area's fields all lie before the first sector's tail, so
// they are checked before the fixups are undone.
bool ntfs_check_restart_area(struct ntfs_mount_info *vol, const u8 *rp)
{
	struct super_block *sb = vol->sb;
	u32 sys = le32(rp + 0x10), ra_ofs = le16(rp + 0x18);
	// With the 8-byte alignment checked earlier this caps ra_ofs at 480, so the furthest read
	// below, at ra + 0x26, ends at 520 and stays in the caller's 4096-byte buffer.
	if (ra_ofs + 0x18 > first_sector_end) {
		ntfs_error(sb, "$LogFile restart area specifies inconsistent file offset.");
		return false;
	}
	const u8 *ra = rp + ra_ofs;
	u32 ca = le16(ra + 0x16), clients = le16(ra + 8), ra_len = le16(ra + 0x14);
	if ((ca & 7) || ra_ofs + ca > first_sector_end) {
		ntfs_error(sb, "$LogFile restart area specifies inconsistent client array offset.");
		return false;
	}
	u32 len = ca + clients * client_size;
	if (ra_ofs + len > sys || ra_ofs + ra_len > sys || len > ra_len) {
		ntfs_error(sb, "$LogFile restart area is out of bounds of the system page size specified by the restart "
			       "page header and/or the specified restart area length is inconsistent.");
		return false;
	}
	u16 free_head = le16(ra + 0xA), used_head = le16(ra + 0xC);
	if ((free_head != no_client && free_head >= clients) || (used_head != no_client && used_head >= clients)) {
		ntfs_error(sb, "$LogFile restart area specifies overflowing client free and/or in use lists.");
		return false;
	}
	u64 file_size = le64(ra + 0x18);
	// Bit length of the file size, guarded because __builtin_clzll(0) is undefined. For 64 MiB,
	// 2^26, it is 27 and the field must read 67 - 27 = 40.
	u32 bits = file_size ? 64 - (u32)__builtin_clzll(file_size) : 0;
	if (le32(ra + 0x10) != 67 - bits) {
		ntfs_error(sb, "$LogFile restart area specifies inconsistent sequence number bits.");
		return false;
	}
	if (le16(ra + 0x24) & 7) {
		ntfs_error(sb, "$LogFile restart area specifies inconsistent log record header length.");
		return false;
	}
	if (le16(ra + 0x26) & 7) {
		ntfs_error(sb, "$LogFile restart area specifies inconsistent log page data offset.");
		return false;
	}
	return true;
}

// One list of the client array, its visits charged to *budget shared by
// both lists, so a cycle anywhere runs out.
bool walk_clients(const u8 *ca, u32 clients, u16 idx, u32 *budget)
{
	for (bool first = true; idx != no_client; first = false) {
		if (!*budget || idx >= clients)
			return false;
		const u8 *c = ca + idx * client_size;
		if (first && le16(c + 0x10) != no_client)
			return false;
		--*budget;
		idx = le16(c + 0x12);
	}
	return true;
}

bool ntfs_check_log_client_array(struct ntfs_mount_info *vol, const u8 *rp)
{
	const u8 *ra = rp + le16(rp + 0x18);
	// A client sits on one list at most, so more visits than clients mean a loop or a shared
	// entry: with two clients the third visit fails.
	u32 clients = le16(ra + 8), budget = clients;
	const u8 *ca = ra + le16(ra + 0x16);
	if (walk_clients(ca, clients, le16(ra + 0xA), &budget) && walk_clients(ca, clients, le16(ra + 0xC), &budget))
		return true;
	ntfs_error(vol->sb, "$LogFile log client array is corrupt.");
	return false;
}

// The 4096 limit has to match the one in ntfs_free_restart_page, which picks kfree or vfree by it.
// GFP_NOFS keeps the allocation from re-entering the filesystem.
u8 *alloc_page_copy(u32 size)
{
	return size <= 4096 ? (u8 *)kmalloc(size, GFP_NOFS) : (u8 *)vmalloc(size);
}

// A restart page at pos checked and copied with its fixups undone: 0,
// -EINVAL for a page that fails a check, another error otherwise.
int ntfs_check_and_load_restart_page(struct ntfs_mount_info *vol, const struct ntfs_log_reader *rd, u64 pos, const u8 *head,
		      u8 **out, s64 *lsn)
{
	if (!ntfs_check_restart_page_header(vol, head, pos) || !ntfs_check_restart_area(vol, head))
		return -EINVAL;
	u32 sys = le32(head + 0x10);
	u8 *rp = alloc_page_copy(sys);
	if (!rp) {
		ntfs_error(vol->sb, "Failed to allocate memory for $LogFile restart page buffer.");
		return -ENOMEM;
	}
	int err = rd->read(rd->arg, pos, rp, sys);
	if (err) {
		ntfs_error(vol->sb, "Error mapping $LogFile page (index %lu).", (unsigned long)(pos / log_page));
		// -EINVAL is kept for pages that fail a check, which the scan passes over; read errors
		// must abort it, so they become -EIO.
		err = err == -ENOMEM ? err : -EIO;
	}
	const u8 *ra = rp + le16(rp + 0x18);
	if (!err && !is_chkd_without_usa(rp)) {
		// End of the restart area within the page. A torn page still counts when this is at most
		// 510.
		u32 reach = le16(rp + 0x18) + le16(ra + 0x14);
		u8 magic[4];
		memcpy(magic, rp, 4);
		if (mst_fixup_after_read(rp, sys)) {
			if (reach > first_sector_end) {
				ntfs_error(vol->sb, "Multi sector transfer error detected in $LogFile restart page.");
				err = -EINVAL;
			}
			// What is used lies in the first sector: the torn mark would only hide it.
			memcpy(rp, magic, 4);
		}
	}
	if (!err && le32(rp) == magic_rstr && le16(ra + 0xC) != no_client && !ntfs_check_log_client_array(vol, rp))
		err = -EINVAL;
	if (err) {
		// Chosen by sys, as a failed read may leave the size field in rp unset.
		if (sys <= 4096)
			kfree(rp);
		else
			vfree(rp);
		return err;
	}
	*lsn = le32(rp) == magic_rstr ? (s64)le64(ra) : (s64)le64(rp + 8);
	*out = rp;
	return 0;
}

} // namespace

// The page keeps its size field: it tells which allocator made it.
extern "C" void ntfs_free_restart_page(u8 *rp)
{
	if (rp && le32(rp + 0x10) <= 4096)
		kfree(rp);
	else if (rp)
		vfree(rp);
}

// Returns true with *rp null for an empty log. Otherwise the caller owns the page put in *rp, or
// passes a null rp to get the verdict alone.
extern "C" bool ntfs_scan_logfile(struct ntfs_mount_info *vol, s64 i_size, const struct ntfs_log_reader *rd, u8 **rp)
{
	if (rp)
		*rp = nullptr;
	if (NVolTest(vol, NV_LogFileEmpty))
		return true;
	u64 size = (u64)(i_size < (4LL << 30) ? i_size : 4LL << 30) & ~(u64)(log_page - 1);
	// Two restart pages and 48 more make 50 pages, 204800 bytes, the least accepted. The first
	// test keeps the subtraction from wrapping.
	if (size < 2 * log_page || (size - 2 * log_page) / log_page < 48) {
		ntfs_error_in(vol->sb, "ntfs_check_logfile", "$LogFile is too small.");
		return false;
	}
	u8 *slot[2] = {};
	s64 lsn[2] = {};
	int found = 0;
	bool empty = true;
	// The restart area's checks read past the first sector.
	u8 *head = (u8 *)kmalloc(log_page, GFP_NOFS);
	if (!head)
		return false;
	// Probes 0, 512, 1024, 2048 and so on, since the second copy lies at a page size that is a
	// power of two and not yet known.
	for (u64 pos = 0; pos < size && found < 2; pos = pos ? pos * 2 : 512) {
		if (rd->read(rd->arg, pos, head, (u32)(size - pos < log_page ? size - pos : log_page))) {
			ntfs_error_in(vol->sb, "ntfs_check_logfile", "Error mapping $LogFile page (index %lu).",
				      (unsigned long)(pos / log_page));
			goto fail;
		}
		u32 magic = le32(head);
		if (magic == magic_empty) {
			if (!empty)
				break;
			continue;
		}
		empty = false;
		if (magic == magic_rcrd)
			break;
		if (magic != magic_rstr && magic != magic_chkd)
			continue;
		int err = ntfs_check_and_load_restart_page(vol, rd, pos, head, &slot[found], &lsn[found]);
		// A page that fails its checks just moves the probe on; a good one past 0 is the second
		// copy and ends it.
		if (!err) {
			found++;
			if (pos)
				break;
		} else if (err != -EINVAL) {
			goto fail;
		}
	}
	kfree(head);
	if (empty) {
		NVolSet(vol, NV_LogFileEmpty);
		return true;
	}
	if (!found) {
		ntfs_error_in(vol->sb, "ntfs_check_logfile", "Did not find any restart pages in $LogFile and it was not empty.");
		return false;
	}
	// On a tie the first copy stays.
	if (found == 2 && lsn[1] > lsn[0]) {
		ntfs_free_restart_page(slot[0]);
		slot[0] = slot[1];
	} else if (found == 2) {
		ntfs_free_restart_page(slot[1]);
	}
	if (rp)
		*rp = slot[0];
	else
		ntfs_free_restart_page(slot[0]);
	return true;
fail:
	kfree(head);
	ntfs_free_restart_page(slot[0]);
	ntfs_free_restart_page(slot[1]);
	return false;
}

extern "C" bool ntfs_is_logfile_clean(struct ntfs_mount_info *vol, const u8 *rp)
{
	if (NVolTest(vol, NV_LogFileEmpty))
		return true;
	BUG_ON(!rp);
	if (le32(rp) != magic_rstr && le32(rp) != magic_chkd) {
		ntfs_error(vol->sb, "Restart page buffer is invalid.  This is probably a bug in that the $LogFile should "
				    "have been consistency checked before calling this function.");
		return false;
	}
	const u8 *ra = rp + le16(rp + 0x18);
	// Clean means no client is on the in-use list, or the clean flag 0x0002 was set.
	return le16(ra + 0xC) == no_client || (le16(ra + 0xE) & restart_clean);
}
