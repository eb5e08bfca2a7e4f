// $LogFile restart pages: the scan's choices and every check's refusal.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "../ntfs.h"
#include "host_shims.h"

extern "C" void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }
// Pairs with the vmalloc above, which takes its memory from kmalloc.
extern "C" void vfree(const void *p) { kfree(p); }

namespace {

// Writes the low byte first whatever the host's byte order, and needs no alignment. The wider
// versions are built from this one.
void put16(u8 *p, u16 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
void put32(u8 *p, u32 v) { put16(p, (u16)v), put16(p + 2, (u16)(v >> 16)); }
void put64(u8 *p, u64 v) { put32(p, (u32)v), put32(p + 4, (u32)(v >> 32)); }

// ra_ofs is counted from the start of the page, ca_ofs from the start of the restart area, so the
// client array begins at 0x70 in the page.
constexpr u32 ra_ofs = 0x30, ca_ofs = 0x40;

// A log of `pages` 4 KiB pages, never written.
std::vector<u8> empty_log(u32 pages) { return std::vector<u8>((size_t)pages * 4096, 0xFF); }

// The defaults describe an acceptable page with one client in use and no clean flag. Tests change
// single fields, so a refusal can be put down to the field changed.
struct restart {
	u32 sys = 4096;
	const char *magic = "RSTR";
	s64 lsn = 100;
	u16 clients = 1, free_head = 0xFFFF, used_head = 0, flags = 0;
	u64 file_size = 1 << 22;
	u32 seq_bits = 44;
	u16 major = 1, minor = 1;
	u8 mark = 0; // an uninterpreted byte telling copies apart
};

// A restart page at pos, protected as the disk holds it (usn 1).
void put_restart(std::vector<u8> &log, u64 pos, const restart &r)
{
	u8 *p = &log[pos];
	memset(p, 0, r.sys);
	memcpy(p, r.magic, 4);
	// One entry for the update sequence number and one per 512-byte sector: 9 for a 4096-byte
	// page. From 0x1E these 18 bytes end at 0x30, exactly where the restart area begins.
	u16 count = (u16)(1 + r.sys / 512);
	put16(p + 4, 0x1E);
	put16(p + 6, count);
	put32(p + 0x10, r.sys);
	put32(p + 0x14, 4096);
	put16(p + 0x18, ra_ofs);
	put16(p + 0x1A, r.minor);
	put16(p + 0x1C, r.major);
	u8 *ra = p + ra_ofs;
	put64(ra, (u64)r.lsn);
	put16(ra + 8, r.clients);
	put16(ra + 0xA, r.free_head);
	put16(ra + 0xC, r.used_head);
	put16(ra + 0xE, r.flags);
	put32(ra + 0x10, r.seq_bits);
	// The area's length covers the client array at 160 bytes a client. Four clients give 64 + 640
	// = 704 bytes, which from 0x30 reach offset 752, in the second sector.
	put16(ra + 0x14, (u16)(ca_ofs + r.clients * 160));
	put16(ra + 0x16, ca_ofs);
	put64(ra + 0x18, r.file_size);
	put16(ra + 0x24, 0x30);
	put16(ra + 0x26, 0x40);
	ra[0x28] = r.mark;
	// Links all clients into one list in index order, with 0xFFFF for no neighbour. Whether they
	// count as free or in use depends on which head points at client 0.
	for (u16 i = 0; i < r.clients; i++) {
		put16(ra + ca_ofs + i * 160 + 0x10, i ? (u16)(i - 1) : 0xFFFF);
		put16(ra + ca_ofs + i * 160 + 0x12, i + 1 < r.clients ? (u16)(i + 1) : 0xFFFF);
	}
	put16(p + 0x1E, 1);
	// Saves the last two bytes of each sector in the array and puts the sequence number in their
	// place. This has to come last, since later writes to a sector's tail would spoil the
	// protection.
	for (u16 i = 1; i < count; i++) {
		memcpy(p + 0x1E + 2 * i, p + i * 512 - 2, 2);
		put16(p + i * 512 - 2, 1);
	}
}

int read_log(void *arg, u64 pos, u8 *buf, u32 len)
{
	auto *log = (std::vector<u8> *)arg;
	// A read that would pass the end fails as a whole, so the scan never sees a partly filled
	// buffer.
	if (pos + len > log->size())
		return -EIO;
	memcpy(buf, log->data() + pos, len);
	return 0;
}

struct fixture {
	struct super_block sb = {};
	struct ntfs_mount_info vol = {};
	fixture()
	{
		strcpy(sb.s_id, "sda");
		vol.sb = &sb;
		// The captured log is global. Clearing it for each fixture keeps a search for a message
		// from matching one left by an earlier case.
		host_log.clear();
	}
	// The scan's result and the chosen copy's mark (-1: no copy).
	bool scan(std::vector<u8> &log, int *mark = nullptr, bool *clean = nullptr)
	{
		struct ntfs_log_reader rd = {read_log, &log};
		u8 *rp = nullptr;
		bool ok = ntfs_scan_logfile(&vol, (s64)log.size(), &rd, &rp);
		if (mark)
			*mark = rp ? rp[ra_ofs + 0x28] : -1;
		// Set only when the scan succeeds; after a failure the caller's value stays as it was.
		if (clean && ok)
			*clean = ntfs_is_logfile_clean(&vol, rp);
		// The page belongs to the caller once the scan hands it out, so the mark and the clean
		// state are read before it is freed.
		ntfs_free_restart_page(rp);
		return ok;
	}
};

TEST(ntfs_logfile, size_and_empty_log)
{
	fixture f;
	// Two restart pages and 47 more are one page short of the minimum; the 50 pages used further
	// down are just enough.
	auto small = empty_log(2 + 47);
	EXPECT_FALSE(f.scan(small));
	EXPECT_NE(host_log.find("$LogFile is too small."), std::string::npos);
	EXPECT_FALSE(NVolTest(&f.vol, NV_LogFileEmpty));

	fixture g;
	auto enough = empty_log(2 + 48);
	int mark;
	bool clean = false;
	EXPECT_TRUE(g.scan(enough, &mark, &clean));
	EXPECT_EQ(mark, -1) << "an empty log hands out no page";
	EXPECT_TRUE(clean);
	EXPECT_TRUE(NVolTest(&g.vol, NV_LogFileEmpty));
	// Every allocation must have been returned by now, on the refused scan as well as on the
	// successful one.
	EXPECT_EQ(host_kmalloc_live, 0);
}

TEST(ntfs_logfile, newer_copy_wins_and_tie_keeps_first)
{
	static const struct {
		s64 lsn0, lsn1;
		int mark;
	} cases[] = {{100, 200, 2}, {200, 100, 1}, {150, 150, 1}};
	for (const auto &c : cases) {
		fixture f;
		auto log = empty_log(64);
		restart a, b;
		a.lsn = c.lsn0, a.mark = 1;
		b.lsn = c.lsn1, b.mark = 2;
		put_restart(log, 0, a);
		put_restart(log, 4096, b);
		int mark;
		EXPECT_TRUE(f.scan(log, &mark)) << host_log;
		EXPECT_EQ(mark, c.mark) << c.lsn0 << " vs " << c.lsn1;
		EXPECT_FALSE(NVolTest(&f.vol, NV_LogFileEmpty));
	}
	EXPECT_EQ(host_kmalloc_live, 0);
}

TEST(ntfs_logfile, damaged_first_copy_uses_second)
{
	fixture f;
	auto log = empty_log(64);
	restart bad, good;
	// Both copies keep the default LSN of 100, and a tie would go to the first. Mark 2 can
	// therefore win only because the first copy was refused.
	bad.major = 2, bad.mark = 1;
	good.mark = 2;
	put_restart(log, 0, bad);
	put_restart(log, 4096, good);
	int mark;
	EXPECT_TRUE(f.scan(log, &mark));
	EXPECT_EQ(mark, 2);
	EXPECT_NE(host_log.find("$LogFile version 2.1 is not supported."), std::string::npos);
}

TEST(ntfs_logfile, second_copy_position_follows_page_size)
{
	// Only the copy at 4096 is valid: it counts where the page size says so.
	for (u32 sys : {4096u, 8192u}) {
		fixture f;
		auto log = empty_log(64);
		// A first page of zeros: page size 0 is refused, and its later
		// positions are neither empty nor a restart page.
		memset(&log[0], 0, 4096);
		memcpy(&log[0], "RSTR", 4);
		restart r;
		// A page size of 8192 puts the second copy at 8192, so the one written at 4096 is out of
		// place. With 4096 it is just where it belongs.
		r.sys = sys;
		put_restart(log, 4096, r);
		bool ok = f.scan(log);
		EXPECT_EQ(ok, sys == 4096) << sys;
		if (sys == 8192) {
			EXPECT_NE(host_log.find("Found restart area in incorrect position in $LogFile."), std::string::npos);
			EXPECT_NE(host_log.find("Did not find any restart pages in $LogFile and it was not empty."),
				  std::string::npos);
		}
	}
}

TEST(ntfs_logfile, restart_page_refusals)
{
	static const struct {
		const char *name;
		// A case changes either the description r or the finished bytes in log, so spoil is given
		// both.
		void (*spoil)(restart &r, std::vector<u8> &log);
		const char *line;
	} cases[] = {
		{"bits of a 2^22 log must be 44", [](restart &r, std::vector<u8> &) { r.seq_bits = 45; },
		 "inconsistent sequence number bits."},
		{"free head past the clients", [](restart &r, std::vector<u8> &) { r.free_head = 9; },
		 "overflowing client free and/or in use lists."},
		{"version 1.2", [](restart &r, std::vector<u8> &) { r.minor = 2; }, "version 1.2 is not supported."},
		{"array count", [](restart &, std::vector<u8> &log) { put16(&log[6], 8); },
		 "inconsistent update sequence array count."},
		{"restart area not 8-aligned", [](restart &, std::vector<u8> &log) { put16(&log[0x18], 0x34); },
		 "inconsistent restart area offset."},
		{"chkdsk LSN on an RSTR page", [](restart &, std::vector<u8> &log) { put64(&log[8], 5); },
		 "not modified by chkdsk but a chkdsk LSN is specified."},
		{"area length below the client array",
		 [](restart &, std::vector<u8> &log) { put16(&log[ra_ofs + 0x14], ca_ofs); }, "is out of bounds"},
		{"record header length", [](restart &, std::vector<u8> &log) { put16(&log[ra_ofs + 0x24], 0x31); },
		 "inconsistent log record header length."},
		{"torn sector under the client array",
		 [](restart &, std::vector<u8> &log) { put16(&log[1022], 9); },
		 "Multi sector transfer error detected in $LogFile restart page."},
	};
	for (const auto &c : cases) {
		fixture f;
		auto log = empty_log(64);
		restart r;
		r.clients = 4; // the area then reaches past the first sector
		// spoil runs twice. This first call makes changes to r count, while its changes to log are
		// wiped by put_restart. The second call makes the changes to log last, when r no longer
		// matters.
		c.spoil(r, log);
		put_restart(log, 0, r);
		c.spoil(r, log);
		EXPECT_FALSE(f.scan(log)) << c.name;
		EXPECT_NE(host_log.find(c.line), std::string::npos) << c.name << ": " << host_log;
		// A refused page must be freed by the scan itself, since the caller is given none.
		EXPECT_EQ(host_kmalloc_live, 0) << c.name;
	}
}

TEST(ntfs_logfile, client_list_cycle_is_corrupt)
{
	fixture f;
	auto log = empty_log(64);
	restart r;
	// The list is built as 0, 1, end. The link changed below lies at offset 290, clear of the
	// sector tails, so the page still passes its sector check and the list walk is what fails.
	r.clients = 2;
	put_restart(log, 0, r);
	// Client 1 points back to 0: the in-use walk would never end.
	put16(&log[ra_ofs + ca_ofs + 160 + 0x12], 0);
	EXPECT_FALSE(f.scan(log));
	EXPECT_NE(host_log.find("$LogFile log client array is corrupt."), std::string::npos);
}

TEST(ntfs_logfile, clean_states)
{
	// A client in use with no flag is not clean. Flag value 2 makes the log clean even so, and so
	// does an in-use list that is empty (0xFFFF).
	static const struct {
		u16 used_head, flags;
		bool clean;
	} cases[] = {{0, 0, false}, {0, 2, true}, {0xFFFF, 0, true}};
	for (const auto &c : cases) {
		fixture f;
		auto log = empty_log(64);
		restart r;
		r.used_head = c.used_head, r.flags = c.flags;
		// The one client still has to be on a list, so with the in-use list empty it becomes the
		// head of the free list.
		if (c.used_head == 0xFFFF)
			r.free_head = 0;
		put_restart(log, 0, r);
		// Starts as the opposite of the expected answer, so the check fails if scan() never sets
		// it.
		bool clean = !c.clean;
		EXPECT_TRUE(f.scan(log, nullptr, &clean));
		EXPECT_EQ(clean, c.clean) << c.used_head << " " << c.flags;
	}
}

} // namespace
