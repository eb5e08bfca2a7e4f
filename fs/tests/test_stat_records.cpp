// The user records of the stat and getdents calls, byte for byte: the
// 64-bit and the old 32-byte stat encoders, and the two directory-entry
// fillers with their buffer accounting.
#include <quarn/dirent.h>
#include <quarn/stat.h>
#include <quarn/identity.h>
#include <quarn/string.h>
#include "fake_user_copy.h"
#include "record_bytes.h"
#include "host_shims.h"

#include <gtest/gtest.h>

// The identity code's default overflow ids.
int overflowuid = 65534, overflowgid = 65534;

namespace {

// Neighbouring fields get different values, so a value stored at the wrong offset shows. Several
// are wider than the old record's fields, to bring out what each encoder keeps.
struct kstat sample_kstat()
{
	struct kstat k = {};
	k.dev = MKDEV(8, 1);
	k.ino = 1234;
	k.mode = S_IFREG | 0644;
	k.nlink = 3;
	k.uid = 1000;
	k.gid = 100;
	// Minor 300 needs more than eight bits, which makes the two device encodings differ.
	k.rdev = MKDEV(8, 300);
	k.size = 5ll << 30 | 17;
	// The seconds have bits above the low 32: the 64-bit record keeps them, the old one is left
	// with 1, 2 and 3.
	k.atime = {0x1'0000'0001, 11};
	k.mtime = {0x2'0000'0002, 22};
	k.ctime = {0x3'0000'0003, 33};
	k.blksize = 4096;
	k.blocks = 8;
	return k;
}

TEST(stat_new, fields_land_at_their_offsets)
{
	struct kstat k = sample_kstat();
	unsigned char rec[sizeof(struct stat)];
	// The fill pattern makes skipped bytes visible: padding and reserved bytes read as 0 only if
	// the encoder writes them.
	memset(rec, 0xaa, sizeof(rec));
	stat_fill_new(&k, (struct stat *)rec);
	EXPECT_EQ(at<u64>(rec, 0), 0x801u);
	EXPECT_EQ(at<u64>(rec, 8), 1234u);
	EXPECT_EQ(at<u64>(rec, 16), 3u);
	EXPECT_EQ(at<u32>(rec, 24), (u32)(S_IFREG | 0644));
	EXPECT_EQ(at<u32>(rec, 28), 1000u);
	EXPECT_EQ(at<u32>(rec, 32), 100u);
	// Padding between the group id and the device number, which has to be cleared.
	EXPECT_EQ(at<u32>(rec, 36), 0u);
	EXPECT_EQ(at<u64>(rec, 40), 0x10082cu); // 8:300
	EXPECT_EQ(at<s64>(rec, 48), 5ll << 30 | 17);
	EXPECT_EQ(at<s64>(rec, 56), 4096);
	EXPECT_EQ(at<s64>(rec, 64), 8);
	EXPECT_EQ(at<u64>(rec, 72), 0x100000001u);
	EXPECT_EQ(at<u64>(rec, 80), 11u);
	EXPECT_EQ(at<u64>(rec, 88), 0x200000002u);
	EXPECT_EQ(at<u64>(rec, 96), 22u);
	EXPECT_EQ(at<u64>(rec, 104), 0x300000003u);
	EXPECT_EQ(at<u64>(rec, 112), 33u);
	for (size_t i = 120; i < 144; i++)
		EXPECT_EQ(rec[i], 0) << "reserved byte " << i;
}

TEST(stat_new, device_numbers_split_the_minor)
{
	struct {
		// The low eight minor bits stay at the bottom, the major goes to bit 8, and the rest of
		// the minor starts at bit 20. For 8:300, or 0x12c, that is 0x2c + 0x800 + 0x100000 =
		// 0x10082c.
		u32 major, minor, user;
	} rows[] = {
		{0, 0, 0},
		{8, 1, 0x801},
		{8, 300, 0x10082c},
		{0xfff, 0xfffff, 0xffffffff},
	};
	for (auto &r : rows)
		EXPECT_EQ(new_encode_dev(MKDEV(r.major, r.minor)), r.user) << r.major << ":" << r.minor;
}

TEST(stat_old, fields_land_at_their_offsets_with_low_halves)
{
	struct kstat k = sample_kstat();
	unsigned char rec[sizeof(struct old_stat)];
	memset(rec, 0xaa, sizeof(rec));
	EXPECT_EQ(stat_fill_old(&k, (struct old_stat *)rec), 0);
	EXPECT_EQ(at<u16>(rec, 0), 0x801u);
	EXPECT_EQ(at<u16>(rec, 2), 1234u);
	EXPECT_EQ(at<u16>(rec, 4), (u16)(S_IFREG | 0644));
	EXPECT_EQ(at<u16>(rec, 6), 3u);
	EXPECT_EQ(at<u16>(rec, 8), 1000u);
	EXPECT_EQ(at<u16>(rec, 10), 100u);
	EXPECT_EQ(at<u16>(rec, 12), (u16)((8 << 8) | 300)); // truncated, not split
	EXPECT_EQ(at<u16>(rec, 14), 0u);
	EXPECT_EQ(at<u32>(rec, 16), 0x40000011u); // 5 GiB + 17: the low 32 bits
	EXPECT_EQ(at<u32>(rec, 20), 1u);
	EXPECT_EQ(at<u32>(rec, 24), 2u);
	EXPECT_EQ(at<u32>(rec, 28), 3u);
}

TEST(stat_old, what_does_not_fit_overflows_or_takes_the_overflow_id)
{
	struct row {
		const char *what;
		u64 ino;
		unsigned int nlink;
		u32 uid, gid;
		int result;
		// Only ids above 65535 are replaced by the overflow id. 65535 itself still fits in 16 bits
		// and is stored as it is.
		u16 want_uid, want_gid;
	} rows[] = {
		{"the largest inode number", 65535, 1, 0, 0, 0, 0, 0},
		{"an inode number above 65535", 65536, 1, 0, 0, -EOVERFLOW, 0, 0},
		{"a wide inode number", 1ull << 32, 1, 0, 0, -EOVERFLOW, 0, 0},
		{"65536 links", 1, 65536, 0, 0, -EOVERFLOW, 0, 0},
		{"owner 100000", 1, 1, 100000, 70000, 0, 65534, 65534},
		{"owner 65535", 1, 1, 65535, 65535, 0, 65535, 65535},
	};
	for (const row &r : rows) {
		struct kstat k = sample_kstat();
		k.ino = r.ino;
		k.nlink = r.nlink;
		k.uid = r.uid;
		k.gid = r.gid;
		struct old_stat out;
		EXPECT_EQ(stat_fill_old(&k, &out), r.result) << r.what;
		// out starts uninitialised, so its ids are only read after a successful fill.
		if (!r.result) {
			EXPECT_EQ(out.st_uid, r.want_uid) << r.what;
			EXPECT_EQ(out.st_gid, r.want_gid) << r.what;
		}
	}
}

TEST(stat_copy, a_faulting_record_is_a_fault)
{
	struct kstat k = sample_kstat();
	EXPECT_EQ(stat_copy_new(&k, user_out<struct stat>((struct stat *)(bad_page + 100))), -EFAULT);
	// The record starts 8 bytes before the faulting page, so its remaining 24 bytes fall into it.
	EXPECT_EQ(stat_copy_old(&k, user_out<struct old_stat>((struct old_stat *)(bad_page - 8))), -EFAULT);
	k.ino = 70000;
	// Zeros over the whole 32-byte record, so that any byte copied out before the overflow is
	// noticed could show.
	unsigned char rec[32] = {};
	EXPECT_EQ(stat_copy_old(&k, user_out<struct old_stat>((struct old_stat *)rec)), -EOVERFLOW);
	EXPECT_EQ(at<u64>(rec, 0), 0u); // nothing copied out
}

TEST(dirent_records, record_lengths_round_up_to_eight)
{
	struct {
		int namelen;
		// The sum is 18 bytes of fixed fields, the name, its terminator and the type byte, rounded
		// up to eight: 4 + 20 is exactly 24, 5 + 20 becomes 32, and 255 + 20 becomes 280.
		unsigned int reclen;
	} rows[] = {{1, 24}, {4, 24}, {5, 32}, {12, 32}, {13, 40}, {255, 280}};
	for (auto &r : rows)
		EXPECT_EQ(dirent_reclen(r.namelen), r.reclen) << r.namelen;
}

TEST(dirent_records, the_old_layout_puts_the_type_last)
{
	dir_buffer b(256);
	// The arguments after the name are its length, the entry's offset, the inode number and the
	// type. Offset 7 appears nowhere in the buffer, since there is no earlier record to take it.
	EXPECT_EQ(filldir(&b.cb, "hello", 5, 7, 42, 8), 0);
	EXPECT_EQ(b.used(), 32);
	EXPECT_EQ(b.cb.count, 256 - 32);
	EXPECT_EQ(at<u64>(b.bytes, 0), 42u);
	EXPECT_EQ(at<u16>(b.bytes, 16), 32u);
	// Six bytes, to include the terminating zero.
	EXPECT_EQ(memcmp(b.bytes + 18, "hello", 6), 0);
	EXPECT_EQ(b.bytes[31], 8);
	EXPECT_EQ(at<u64>(b.bytes, 8), 0xaaaaaaaaaaaaaaaau); // set by the next entry or the call
	// The next entry's offset is where a later call resumes after this one.
	EXPECT_EQ(filldir(&b.cb, "ab", 2, 9, 43, 4), 0);
	EXPECT_EQ(at<u64>(b.bytes, 8), 9u);
	EXPECT_EQ(b.previous(), b.bytes + 32);
	// "ab" takes 2 + 20 bytes, rounded up to 24, so the type sits in byte 23 of the second record.
	EXPECT_EQ(b.bytes[32 + 23], 4);
}

TEST(dirent_records, the_64_bit_layout_puts_the_type_before_the_name)
{
	dir_buffer b(256);
	EXPECT_EQ(filldir64(&b.cb, "hello", 5, 7, 42, 8), 0);
	EXPECT_EQ(b.used(), 32);
	EXPECT_EQ(at<u64>(b.bytes, 0), 42u);
	EXPECT_EQ(at<s64>(b.bytes, 8), 0); // provisional
	EXPECT_EQ(at<u16>(b.bytes, 16), 32u);
	EXPECT_EQ(b.bytes[18], 8);
	EXPECT_EQ(memcmp(b.bytes + 19, "hello", 6), 0);
	// The negative offset checks that the field keeps its sign. It lands in the first record,
	// while the new one starts with 0.
	EXPECT_EQ(filldir64(&b.cb, "ab", 2, -9, 43, 4), 0);
	EXPECT_EQ(at<s64>(b.bytes, 8), -9);
	EXPECT_EQ(at<s64>(b.bytes, 32 + 8), 0);
	EXPECT_EQ(filldir64(&b.cb, "c", 1, 11, 44, 4), 0);
	EXPECT_EQ(at<s64>(b.bytes, 32 + 8), 11);
}

TEST(dirent_records, a_buffer_too_small_for_the_first_entry_is_invalid)
{
	for (auto fill : {filldir, filldir64}) {
		// The entry needs 32 bytes and only 16 are there. With no record stored, previous stays
		// null.
		dir_buffer b(16);
		EXPECT_EQ(fill(&b.cb, "hello", 5, 1, 2, 8), -EINVAL);
		EXPECT_EQ(b.cb.error, -EINVAL);
		EXPECT_EQ(b.used(), 0);
		EXPECT_EQ(b.previous(), nullptr);
		EXPECT_EQ(b.bytes[0], 0xaa);
	}
}

TEST(dirent_records, a_full_buffer_stops_with_the_records_it_holds)
{
	for (auto fill : {filldir, filldir64}) {
		// Each "abc" record takes 24 bytes in either layout. Three use 72 of the 92, and the 20
		// left over are too few for a fourth.
		dir_buffer b(24 * 3 + 20);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(fill(&b.cb, "abc", 3, i + 1, 100 + i, 4), 0);
		EXPECT_EQ(fill(&b.cb, "abc", 3, 4, 103, 4), -EINVAL);
		EXPECT_EQ(b.used(), 72);
		EXPECT_EQ(b.cb.count, 20);
		// Still the third record, so a caller can tell a full buffer from one that never held an
		// entry, although both return -EINVAL.
		EXPECT_EQ(b.previous(), b.bytes + 48);
		EXPECT_EQ(at<u64>(b.bytes, 48), 102u);
		EXPECT_EQ(b.bytes[72], 0xaa);
	}
}

TEST(dirent_records, a_faulting_buffer_is_a_fault)
{
	for (auto fill : {filldir, filldir64}) {
		// The count is ample but the memory faults, so the error is -EFAULT and no record is
		// counted as stored.
		dir_buffer b(256, bad_page);
		EXPECT_EQ(fill(&b.cb, "hello", 5, 1, 2, 8), -EFAULT);
		EXPECT_EQ(b.cb.error, -EFAULT);
		EXPECT_EQ(b.previous(), nullptr);
	}
}

} // namespace
