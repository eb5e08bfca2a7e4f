// The 32-bit file-system records, byte for byte, and the conversions
// between them and the native ones: what overflows, what is cut, and how
// directory entries fill a caller's buffer.
#include <quarn/compat_fs.h>
#include <quarn/errno.h>
#include <quarn/file_lock.h>
#include <quarn/nfsctl.h>
#include <quarn/stat.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/uio.h>
#include <quarn/dirent.h>
#include "fake_user_copy.h"
#include "record_bytes.h"
#include "host_shims.h"

#include <gtest/gtest.h>

// An id too wide for a 16-bit field is replaced by this value, not refused: uid 100000 in
// small_kstat comes out as 65534.
int overflowuid = 65534, overflowgid = 65534;

namespace {

// The starting point for both stat tests. It converts without error, so when a row changes one
// field a failure can be blamed on that field. The size, 0x7ffffffe, is one below the first size
// refused.
struct kstat small_kstat()
{
	struct kstat k = {};
	k.dev = MKDEV(8, 1);
	k.ino = 0x12345678;
	k.mode = S_IFREG | 0644;
	k.nlink = 3;
	k.uid = 100000;
	k.gid = 100;
	k.rdev = MKDEV(4, 64);
	k.size = 0x7ffffffe;
	// These seconds need 33 bits. They are cut to their low half, 1, without an error, unlike a
	// wide size or inode number.
	k.atime = {0x1'0000'0001, 11};
	k.mtime = {2, 22};
	k.ctime = {3, 33};
	k.blksize = 4096;
	k.blocks = 8;
	return k;
}

} // namespace

TEST(compat_stat, fields_land_at_their_offsets)
{
	struct kstat k = small_kstat();
	unsigned char rec[sizeof(struct compat_stat)];
	// Filling with 0xaa first makes a byte the conversion never writes stand out, padding
	// included.
	memset(rec, 0xaa, sizeof(rec));
	ASSERT_EQ(compat_stat_fill(&k, (struct compat_stat *)rec), 0);
	// Major and minor share 16 bits, the major in the high byte: 8 and 1 give 0x801, and below 4
	// and 64 give 0x440.
	EXPECT_EQ(at<u16>(rec, 0), 0x801u);
	EXPECT_EQ(at<u16>(rec, 2), 0u);
	EXPECT_EQ(at<u32>(rec, 4), 0x12345678u);
	EXPECT_EQ(at<u16>(rec, 8), (u16)(S_IFREG | 0644));
	EXPECT_EQ(at<u16>(rec, 10), 3u);
	EXPECT_EQ(at<u16>(rec, 12), 65534u); // the overflow id
	EXPECT_EQ(at<u16>(rec, 14), 100u);
	EXPECT_EQ(at<u16>(rec, 16), 0x440u);
	EXPECT_EQ(at<u32>(rec, 20), 0x7ffffffeu);
	EXPECT_EQ(at<u32>(rec, 24), 4096u);
	EXPECT_EQ(at<u32>(rec, 28), 8u);
	EXPECT_EQ(at<u32>(rec, 32), 1u);
	EXPECT_EQ(at<u32>(rec, 36), 11u);
	EXPECT_EQ(at<u32>(rec, 40), 2u);
	EXPECT_EQ(at<u32>(rec, 52), 33u);
	// The end of the record belongs to no field but must still be cleared.
	EXPECT_EQ(at<u64>(rec, 56), 0u);
}

TEST(compat_stat, what_the_record_cannot_hold_overflows)
{
	struct row {
		const char *what;
		// A lambda without captures converts to a plain function pointer, so each row can carry
		// its own change.
		void (*change)(struct kstat *);
		int result;
	} rows[] = {
		{"2 GiB - 1 bytes", [](struct kstat *k) { k->size = 0x7fffffff; }, -EOVERFLOW},
		{"a 5 GiB file", [](struct kstat *k) { k->size = 5ll << 30; }, -EOVERFLOW},
		{"a 33-bit inode number", [](struct kstat *k) { k->ino = 1ull << 32; }, -EOVERFLOW},
		{"a major of 256", [](struct kstat *k) { k->dev = MKDEV(256, 0); }, -EOVERFLOW},
		{"a minor of 256 in the raw device", [](struct kstat *k) { k->rdev = MKDEV(1, 256); }, -EOVERFLOW},
		{"65536 links", [](struct kstat *k) { k->nlink = 65536; }, -EOVERFLOW},
		{"the largest that fits", [](struct kstat *k) { k->ino = 0xffffffff; }, 0},
	};
	// Each row starts from a fresh small_kstat, so changes don't add up. Majors and minors have 8
	// bits each and links 16, which makes 256 and 65536 the first values refused.
	for (const row &r : rows) {
		struct kstat k = small_kstat();
		r.change(&k);
		struct compat_stat out;
		EXPECT_EQ(compat_stat_fill(&k, &out), r.result) << r.what;
	}
}

TEST(compat_statfs, counts_past_32_bits_overflow_but_unknown_passes)
{
	struct row {
		const char *what;
		void (*change)(struct kstatfs *);
		int result;
	} rows[] = {
		{"all small", [](struct kstatfs *) {}, 0},
		{"blocks past 32 bits", [](struct kstatfs *b) { b->f_blocks = 1ull << 32; }, -EOVERFLOW},
		{"free blocks past 32 bits", [](struct kstatfs *b) { b->f_bavail = 1ull << 33; }, -EOVERFLOW},
		{"a huge block size", [](struct kstatfs *b) { b->f_bsize = 1l << 32; }, -EOVERFLOW},
		{"a huge fragment size", [](struct kstatfs *b) { b->f_frsize = 1l << 40; }, -EOVERFLOW},
		{"files past 32 bits", [](struct kstatfs *b) { b->f_files = 1ull << 32; }, -EOVERFLOW},
		{"files unknown", [](struct kstatfs *b) { b->f_files = b->f_ffree = ~0ull; }, 0},
	};
	// All ones in f_files and f_ffree marks an unknown count and is let through, though 1ull <<
	// 32, a far smaller number, is refused.
	for (const row &r : rows) {
		struct kstatfs k = {};
		k.f_type = 0x858458f6;
		k.f_bsize = 4096;
		k.f_blocks = 100;
		k.f_files = 7;
		k.f_fsid.val[1] = -2;
		k.f_namelen = 255;
		k.f_frsize = 4096;
		r.change(&k);
		unsigned char rec[sizeof(struct compat_statfs)];
		memset(rec, 0xaa, sizeof(rec));
		EXPECT_EQ(compat_statfs_fill(&k, (struct compat_statfs *)rec), r.result) << r.what;
		// After an overflow only the result counts; what the record then holds is left open.
		if (r.result)
			continue;
		EXPECT_EQ(at<u32>(rec, 0), 0x858458f6u) << r.what;
		EXPECT_EQ(at<u32>(rec, 8), 100u) << r.what;
		// The second half of the file-system id keeps its sign bits; it sits at 32, so the first
		// half is at 28.
		EXPECT_EQ(at<s32>(rec, 32), -2) << r.what;
		EXPECT_EQ(at<u32>(rec, 36), 255u) << r.what;
		EXPECT_EQ(at<u32>(rec, 60), 0u) << r.what;
	}
}

// No result is checked here: the counts keep all 64 bits, so the cases that overflow in
// compat_statfs have no counterpart.
TEST(compat_statfs64, wide_counts_are_packed_at_four_byte_alignment)
{
	struct kstatfs k = {};
	k.f_bsize = 4096;
	k.f_blocks = 0x1'2345'6789ull;
	k.f_ffree = ~0ull;
	k.f_fsid.val[0] = 5;
	k.f_namelen = 255;
	k.f_frsize = 512;
	unsigned char rec[sizeof(struct compat_statfs64)];
	memset(rec, 0xaa, sizeof(rec));
	compat_statfs64_fill(&k, (struct compat_statfs64 *)rec);
	EXPECT_EQ(at<u32>(rec, 4), 4096u);
	EXPECT_EQ(at<u64>(rec, 8), 0x1'2345'6789ull);
	EXPECT_EQ(at<u64>(rec, 40), ~0ull);
	EXPECT_EQ(at<s32>(rec, 48), 5);
	EXPECT_EQ(at<u32>(rec, 56), 255u);
	EXPECT_EQ(at<u32>(rec, 60), 512u);
	EXPECT_EQ(at<u32>(rec, 80), 0u);
}

// The start alone decides on overflow. Start 0x7fffffff with length 10 passes although the range
// ends past 2 GiB, while start 0x80000000 fails. A length that is too long is clipped to
// 0x7fffffff instead.
TEST(compat_flock, an_answer_past_2_gib_overflows_its_start_and_cuts_its_length)
{
	struct row {
		loff_t start, len;
		int result;
		s32 want_len;
	} rows[] = {
		{0, 0, 0, 0},
		{0x7fffffff, 10, 0, 10},
		{0x80000000, 10, -EOVERFLOW, 0},
		{1ll << 32, 1, -EOVERFLOW, 0},
		{100, 0x80000000, 0, 0x7fffffff},
		{100, 1ll << 40, 0, 0x7fffffff},
	};
	for (const row &r : rows) {
		struct flock l = {.l_type = F_WRLCK, .l_whence = 0, .l_start = r.start, .l_len = r.len, .l_pid = 42};
		struct compat_flock out = {};
		EXPECT_EQ(compat_flock_narrow(&l, &out), r.result) << r.start << " " << r.len;
		if (!r.result) {
			EXPECT_EQ(out.l_start, (s32)r.start);
			EXPECT_EQ(out.l_len, r.want_len);
			EXPECT_EQ(out.l_pid, 42);
			EXPECT_EQ(out.l_type, F_WRLCK);
		}
	}
	// Negative 32-bit values widen with their sign: a length back from the start.
	const struct compat_flock in = {F_RDLCK, 1, -20, -5, 0};
	struct flock l;
	compat_flock_widen(&in, &l);
	// Widening without the sign would give 4294967276 here, a place far into the file instead of
	// 20 bytes back.
	EXPECT_EQ(l.l_start, -20);
	EXPECT_EQ(l.l_len, -5);
	EXPECT_EQ(l.l_whence, 1);
}

// The start follows the two 16-bit fields directly at offset 4; natural 8-byte alignment would
// move it to 8 and shift all that follows.
TEST(compat_flock64, the_packed_record_round_trips)
{
	unsigned char rec[sizeof(struct compat_flock64)] = {};
	const struct flock l = {.l_type = F_RDLCK, .l_whence = 2, .l_start = 1ll << 33, .l_len = -1, .l_pid = 7};
	compat_flock64_narrow(&l, (struct compat_flock64 *)rec);
	EXPECT_EQ(at<s16>(rec, 0), F_RDLCK);
	EXPECT_EQ(at<s16>(rec, 2), 2);
	EXPECT_EQ(at<s64>(rec, 4), 1ll << 33);
	EXPECT_EQ(at<s64>(rec, 12), -1);
	EXPECT_EQ(at<s32>(rec, 20), 7);
	struct flock back;
	compat_flock64_widen((const struct compat_flock64 *)rec, &back);
	EXPECT_EQ(back.l_start, l.l_start);
	EXPECT_EQ(back.l_len, l.l_len);
	EXPECT_EQ(back.l_pid, l.l_pid);
}

// The total must fit a signed 32-bit result. Twice 0x7fffffff is 0xfffffffe, which would fit
// unsigned but is refused; 0x7fffffff with an empty second entry is the largest total accepted
// here.
TEST(compat_iovec, lengths_widen_and_a_total_past_32_bits_is_refused)
{
	struct row {
		const char *what;
		struct compat_iovec in[2];
		long result;
	} rows[] = {
		{"two small", {{0x1000, 3}, {0xfffff000, 5}}, 8},
		{"a negative length", {{0x1000, -1}, {0x2000, 1}}, -EINVAL},
		{"two of 0x7fffffff", {{0x1000, 0x7fffffff}, {0x2000, 0x7fffffff}}, -EINVAL},
		{"one of 0x7fffffff", {{0x1000, 0x7fffffff}, {0x2000, 0}}, 0x7fffffff},
	};
	for (const row &r : rows) {
		struct iovec out[2];
		EXPECT_EQ(compat_iovec_widen(r.in, 2, out), r.result) << r.what;
		if (r.result >= 0) {
			// Addresses widen without sign: 0xfffff000 must not turn into 0xfffffffffffff000.
			EXPECT_EQ((unsigned long)out[1].iov_base, (unsigned long)r.in[1].iov_base) << r.what;
			EXPECT_EQ(out[1].iov_len, (size_t)r.in[1].iov_len) << r.what;
		}
	}
}

TEST(compat_time, microseconds_widen_to_nanoseconds_in_range_only)
{
	// Negative seconds are valid; the range check concerns the microseconds, 0 to 999999. 999999
	// times 1000 gives 999999000 nanoseconds.
	const struct compat_timeval good[2] = {{-5, 999999}, {7, 0}};
	struct timespec ts[2];
	ASSERT_EQ(compat_timeval_widen(good, ts, 2), 0);
	EXPECT_EQ(ts[0].tv_sec, -5);
	EXPECT_EQ(ts[0].tv_nsec, 999999000);
	EXPECT_EQ(ts[1].tv_sec, 7);
	// The first entry is good and the second is one past the limit, so checking just the first
	// would miss it.
	const struct compat_timeval too_many[2] = {{1, 0}, {2, 1000000}};
	EXPECT_EQ(compat_timeval_widen(too_many, ts, 2), -EINVAL);
	const struct compat_timeval negative[1] = {{1, -1}};
	EXPECT_EQ(compat_timeval_widen(negative, ts, 1), -EINVAL);
}

// One jiffy is a millisecond here. A single microsecond or nanosecond still costs a whole one, so
// a short wait never becomes no wait, and 2 s plus 999999999 ns gives 3000.
TEST(compat_time, time_outs_round_up_to_milliseconds_at_64_bit_width)
{
	struct row {
		s32 secs, sub, per_sec;
		// 30 days are 2592000000 ms, more than a signed 32-bit number holds, so the multiplication
		// has to be done in 64 bits.
		s64 jiffies;
	} rows[] = {
		{0, 0, 1000000, 0},
		{0, 1, 1000000, 1},
		{1, 500000, 1000000, 1500},
		{0, 1, 1000000000, 1},
		{2, 999999999, 1000000000, 3000},
		{30 * 86400, 0, 1000000, 30ll * 86400 * 1000},
		{0x7fffffff, 0, 1000000, 0x7fffffffll * 1000},
	};
	for (const row &r : rows)
		EXPECT_EQ(compat_timeout_jiffies(r.secs, r.sub, r.per_sec), r.jiffies) << r.secs << "." << r.sub;
}

TEST(compat_dirent, records_take_header_name_zero_and_type_rounded_to_four)
{
	struct row {
		int namelen;
		unsigned int reclen;
	} rows[] = {{1, 16}, {2, 16}, {4, 16}, {5, 20}, {8, 20}, {9, 24}, {255, 268}};
	// The fixed part takes 10 bytes, the closing zero and the type one each: a name of 4 needs 16
	// and stays 16, a name of 5 needs 17 and becomes 20.
	for (const row &r : rows)
		EXPECT_EQ(compat_dirent_reclen(r.namelen), r.reclen) << r.namelen;
}

TEST(compat_dirent, entries_chain_their_offsets_and_end_with_the_type)
{
	dir_buffer b(256);
	ASSERT_EQ(compat_fill_dirent(&b.cb, "hello", 5, 7, 42, 8), 0);
	EXPECT_EQ(b.used(), 20);
	EXPECT_EQ(at<u32>(b.bytes, 0), 42u);
	EXPECT_EQ(at<u32>(b.bytes, 4), 0xaaaaaaaau); // set by the next entry or the call
	EXPECT_EQ(at<u16>(b.bytes, 8), 20u);
	// Six bytes are compared so that the closing zero is covered too.
	EXPECT_EQ(memcmp(b.bytes + 10, "hello", 6), 0);
	// The type sits in the record's last byte, 20 - 1, after the padding and not right behind the
	// name's zero at 15.
	EXPECT_EQ(b.bytes[19], 8);
	// The offset passed with an entry goes into the record before it, so each record ends up
	// pointing to where its successor starts.
	ASSERT_EQ(compat_fill_dirent(&b.cb, "abcd", 4, 0x1'0000'0009ll, 43, 4), 0);
	EXPECT_EQ(at<u32>(b.bytes, 4), 9u); // the offset's low half
	EXPECT_EQ(b.previous(), b.bytes + 20);
	EXPECT_EQ(at<u16>(b.bytes, 20 + 8), 16u);
	EXPECT_EQ(b.bytes[20 + 15], 4);
	// The space left shrinks by the rounded lengths, 20 + 16.
	EXPECT_EQ(b.cb.count, 256 - 36);
}

TEST(compat_dirent, what_does_not_fit_stops_the_walk_with_nothing_written)
{
	struct row {
		const char *what;
		int size;
		u64 ino;
		int result;
	} rows[] = {
		{"a buffer one byte short", 19, 1, -EINVAL},
		{"an inode number past 32 bits", 256, 1ull << 32, -EOVERFLOW},
		{"a record at a faulting address", 256, 1, -EFAULT},
	};
	for (const row &r : rows) {
		// "hello" takes 20 bytes, so a size of 19 is one short. The -EFAULT row alone aims the
		// buffer at bad_page.
		dir_buffer b(r.size, r.result == -EFAULT ? (void *)bad_page : nullptr);
		EXPECT_EQ(compat_fill_dirent(&b.cb, "hello", 5, 1, r.ino, 8), r.result) << r.what;
		// The error is kept in the callback state as well as returned, so it can still be read
		// there once the walk has stopped.
		EXPECT_EQ(b.cb.error, r.result) << r.what;
		// A failed entry must not become the previous record, or a later offset would be written
		// into something that was never filled.
		EXPECT_EQ(b.previous(), nullptr) << r.what;
		EXPECT_EQ(b.bytes[0], 0xaa) << r.what;
	}
}

TEST(compat_old_dirent, one_entry_a_call)
{
	unsigned char rec[64];
	memset(rec, 0xaa, sizeof(rec));
	// A result of 0 means no entry has been taken yet; it becomes 1 on success or the error on
	// failure.
	struct compat_readdir_one one = {user_out<struct compat_old_dirent>((struct compat_old_dirent *)rec), 0};
	ASSERT_EQ(compat_fill_old_dirent(&one, "name", 4, 3, 77, 8), 0);
	EXPECT_EQ(one.result, 1);
	EXPECT_EQ(at<u32>(rec, 0), 77u);
	EXPECT_EQ(at<u32>(rec, 4), 3u);
	// This field holds the name's length, 4, not a rounded record length as in compat_dirent.
	EXPECT_EQ(at<u16>(rec, 8), 4u);
	EXPECT_EQ(memcmp(rec + 10, "name", 5), 0);
	// A second entry stops the walk and leaves the first alone.
	EXPECT_EQ(compat_fill_old_dirent(&one, "other", 5, 4, 78, 8), -EINVAL);
	// The refusal must not overwrite the count, since the first entry is still a good answer.
	EXPECT_EQ(one.result, 1);
	EXPECT_EQ(at<u32>(rec, 0), 77u);

	// A new request is needed, because the one above has its entry and refuses further ones with
	// -EINVAL before the inode number could matter.
	struct compat_readdir_one wide = {user_out<struct compat_old_dirent>((struct compat_old_dirent *)rec), 0};
	EXPECT_EQ(compat_fill_old_dirent(&wide, "x", 1, 1, 1ull << 32, 8), -EOVERFLOW);
	EXPECT_EQ(wide.result, -EOVERFLOW);
	struct compat_readdir_one faulting = {user_out<struct compat_old_dirent>((struct compat_old_dirent *)bad_page), 0};
	EXPECT_EQ(compat_fill_old_dirent(&faulting, "x", 1, 1, 5, 8), -EFAULT);
	EXPECT_EQ(faulting.result, -EFAULT);
}

TEST(compat_nfsctl, each_command_reads_its_own_record_length)
{
	struct row {
		int cmd;
		long bytes;
	} rows[] = {{0, 12}, {1, 1140}, {2, 1140}, {3, 2068}, {4, 2068}, {5, -EINVAL}, {6, -EINVAL},
		    {7, 1052}, {8, 1052}, {9, -EINVAL}, {-1, -EINVAL}};
	// Commands 5 and 6 lie between valid ones but have no record, so a plain range check would
	// wrongly accept them; -1 and 9 test the two ends.
	for (const row &r : rows)
		EXPECT_EQ(compat_nfsctl_arg_bytes(r.cmd), r.bytes) << r.cmd;
}

TEST(compat_nfsctl, an_export_widens_its_device_inode_and_ids)
{
	static struct compat_nfsctl_arg in;
	static struct nfsctl_arg out;
	memset(&in, 'x', sizeof(in));
	// The destination has to be zeroed beforehand: a name that fills all 1024 copied bytes brings
	// no terminator of its own.
	memset(&out, 0, sizeof(out));
	in.ca_version = NFSCTL_VERSION;
	in.u.u_export.ex_dev = 0x0801;
	in.u.u_export.ex_ino = 0xfffffff0u;
	in.u.u_export.ex_flags = -3;
	// 16-bit all ones becomes 32-bit all ones; plain widening would give 65535, an ordinary id.
	// The 65534 below, one less, is kept as it is.
	in.u.u_export.ex_anon_uid = 0xffff; // "none" stays none
	in.u.u_export.ex_anon_gid = 65534;
	ASSERT_EQ(compat_nfsctl_widen(NFSCTL_EXPORT, &in, &out), 0);
	EXPECT_EQ(out.ca_version, NFSCTL_VERSION);
	EXPECT_EQ(out.u.u_export.ex_dev, 0x0801ul);
	EXPECT_EQ(out.u.u_export.ex_ino, 0xfffffff0ull);
	EXPECT_EQ(out.u.u_export.ex_flags, -3);
	EXPECT_EQ(out.u.u_export.ex_anon_uid, 0xffffffffu);
	EXPECT_EQ(out.u.u_export.ex_anon_gid, 65534u);
	// 1024 bytes of each name; the last byte is the zeroed record's.
	EXPECT_EQ(out.u.u_export.ex_client[1023], 'x');
	EXPECT_EQ(out.u.u_export.ex_client[1024], 0);
	EXPECT_EQ(out.u.u_export.ex_path[1023], 'x');
	EXPECT_EQ(out.u.u_export.ex_path[1024], 0);
}

TEST(compat_nfsctl, the_other_records_move_field_by_field)
{
	static struct compat_nfsctl_arg in;
	static struct nfsctl_arg out;
	// Only the input is cleared between commands. The output keeps earlier values, so each check
	// reads just the fields its own command writes.
	memset(&in, 0, sizeof(in));
	in.u.u_svc = {2049, 8};
	ASSERT_EQ(compat_nfsctl_widen(NFSCTL_SVC, &in, &out), 0);
	EXPECT_EQ(out.u.u_svc.svc_port, 2049);
	EXPECT_EQ(out.u.u_svc.svc_nthreads, 8);

	memset(&in, 0, sizeof(in));
	in.u.u_client.cl_naddr = 2;
	in.u.u_client.cl_addrlist[15] = 0x0100007f;
	in.u.u_client.cl_fhkeylen = 32;
	in.u.u_client.cl_fhkey[31] = 0x5a;
	ASSERT_EQ(compat_nfsctl_widen(NFSCTL_ADDCLIENT, &in, &out), 0);
	EXPECT_EQ(out.u.u_client.cl_naddr, 2);
	EXPECT_EQ(out.u.u_client.cl_addrlist[15], 0x0100007fu);
	EXPECT_EQ(out.u.u_client.cl_fhkeylen, 32);
	EXPECT_EQ(out.u.u_client.cl_fhkey[31], 0x5a);

	memset(&in, 0, sizeof(in));
	in.u.u_getfd.gd_addr[15] = 9;
	// Byte 1024 of this path is copied from the input, unlike the export names, which stop after
	// 1024 bytes.
	in.u.u_getfd.gd_path[1024] = 'p';
	in.u.u_getfd.gd_version = 3;
	ASSERT_EQ(compat_nfsctl_widen(NFSCTL_GETFS, &in, &out), 0);
	EXPECT_EQ(out.u.u_getfd.gd_addr[15], 9);
	EXPECT_EQ(out.u.u_getfd.gd_path[1024], 'p');
	EXPECT_EQ(out.u.u_getfd.gd_version, 3);

	EXPECT_EQ(compat_nfsctl_widen(6, &in, &out), -EINVAL);
}

// The network filesystems' mount records as the two interfaces lay them out.
struct smb6_32 {
	s32 version;
	u16 mounted_uid, uid, gid, file_mode, dir_mode;
};
struct smb6_64 {
	s32 version;
	u32 mounted_uid, uid, gid, file_mode, dir_mode;
};
// The volume name and the numbers after it have the same offsets in both layouts. From 48 on, the
// ids and modes are 2 bytes apart here and 4 in the wide record, so widening in place must go from
// the last field back: writing gid at 52 first would destroy both modes at 52 and 54.
struct ncp3_32 {
	s32 version;
	u32 fd;
	u16 mounted_uid;
	s32 wdog_pid;
	char vol[17];
	u32 time_out, retry, flags;
	u16 uid, gid, file_mode, dir_mode;
};
struct ncp3_64 {
	s32 version;
	u32 fd, mounted_uid;
	s32 wdog_pid;
	char vol[17];
	u32 time_out, retry, flags;
	u32 uid, gid, file_mode, dir_mode;
};
struct ncp4_32 {
	s32 version;
	u32 flags, mounted_uid;
	s32 wdog_pid;
	u32 fd, time_out, retry, uid, gid, file_mode, dir_mode;
};
// The 64-bit fields need 8-byte alignment, which leaves gaps after version and after retry; that
// is why uid lands at 48.
struct ncp4_64 {
	s32 version;
	u64 flags, mounted_uid;
	s64 wdog_pid;
	u32 fd, time_out, retry;
	u64 uid, gid, file_mode, dir_mode;
};
struct nfs_str32 {
	u32 len, ptr;
};
// Alignment moves the pointer to offset 8, so each string takes 16 bytes instead of 8 and pushes
// everything behind it further back.
struct nfs_str64 {
	u32 len;
	u64 ptr;
};
struct nfs4_32 {
	u32 words[10];
	nfs_str32 client, path, host;
	u32 addrlen, addr, proto, nflavours, flavours;
};
struct nfs4_64 {
	u32 words[10];
	nfs_str64 client, path, host;
	u32 addrlen;
	u64 addr;
	u32 proto, nflavours;
	u64 flavours;
};
// These pin the layouts at build time, so a mistake in the structs above can't pass for a
// conversion error.
static_assert(offsetof(ncp3_32, uid) == 48 && offsetof(ncp3_64, dir_mode) == 60);
static_assert(offsetof(ncp4_64, uid) == 48 && sizeof(ncp4_32) == 44);
static_assert(offsetof(nfs4_32, flavours) == 80 && offsetof(nfs4_64, flavours) == 112);

template <class T> T *on_page(u8 *page) { return reinterpret_cast<T *>(page); }

TEST(compat_mount_data, network_records_widen_every_field)
{
	// The page holds the narrow record before the call and the wide one after it, in the same
	// place. It is aligned to 8 for the structs with 64-bit fields.
	alignas(8) static u8 page[4096];

	// The wide dir_mode at offset 20 lies beyond the 16-byte narrow record and would read
	// 0xeeeeeeee if it were not written.
	memset(page, 0xee, sizeof(page));
	*on_page<smb6_32>(page) = {6, 1001, 1002, 1003, 0644, 0755};
	compat_mount_data_widen("smbfs", page);
	const smb6_64 *s = on_page<smb6_64>(page);
	EXPECT_EQ(s->version, 6);
	EXPECT_EQ(s->mounted_uid, 1001u);
	EXPECT_EQ(s->uid, 1002u);
	EXPECT_EQ(s->gid, 1003u);
	EXPECT_EQ(s->file_mode, 0644u);
	EXPECT_EQ(s->dir_mode, 0755u);

	memset(page, 0xee, sizeof(page));
	*on_page<ncp3_32>(page) = {3, 7, 0xfffe, -5, "VOLUME_NAME_16ch", 60, 3, 0x11, 0xffff, 20, 0600, 0700};
	// Versions 3 and 4 share this type name, so the version at the start of the page selects the
	// layout.
	compat_mount_data_widen("ncpfs", page);
	const ncp3_64 *n3 = on_page<ncp3_64>(page);
	EXPECT_EQ(n3->fd, 7u);
	EXPECT_EQ(n3->mounted_uid, 0xfffeu);
	EXPECT_EQ(n3->wdog_pid, -5);
	// Sixteen characters and the zero fill all 17 bytes, so a copy that is one short would show.
	EXPECT_STREQ(n3->vol, "VOLUME_NAME_16ch");
	EXPECT_EQ(n3->time_out, 60u);
	EXPECT_EQ(n3->retry, 3u);
	EXPECT_EQ(n3->flags, 0x11u);
	// Here 0xffff stays 65535; it is not turned into 32-bit all ones as the export's anonymous uid
	// is.
	EXPECT_EQ(n3->uid, 0xffffu);
	EXPECT_EQ(n3->gid, 20u);
	EXPECT_EQ(n3->file_mode, 0600u);
	EXPECT_EQ(n3->dir_mode, 0700u);

	memset(page, 0xee, sizeof(page));
	*on_page<ncp4_32>(page) = {4, 0x80000001u, 0xfffffff0u, -2, 9, 61, 4, 100000, 100, 0640, 0750};
	compat_mount_data_widen("ncpfs", page);
	const ncp4_64 *n4 = on_page<ncp4_64>(page);
	EXPECT_EQ(n4->version, 4);
	EXPECT_EQ(n4->flags, 0x80000001ull);
	EXPECT_EQ(n4->mounted_uid, 0xfffffff0ull); // unsigned: not extended
	EXPECT_EQ(n4->wdog_pid, -2);               // signed: extended
	EXPECT_EQ(n4->fd, 9u);
	EXPECT_EQ(n4->time_out, 61u);
	EXPECT_EQ(n4->retry, 4u);
	EXPECT_EQ(n4->uid, 100000ull);
	EXPECT_EQ(n4->gid, 100ull);
	EXPECT_EQ(n4->file_mode, 0640ull);
	EXPECT_EQ(n4->dir_mode, 0750ull);

	memset(page, 0xee, sizeof(page));
	*on_page<nfs4_32>(page) = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11, 0xfff00001u}, {12, 0xfff00002u},
				   {13, 0xfff00003u}, 16, 0xfff00004u, 6, 2, 0xfff00005u};
	compat_mount_data_widen("nfs4", page);
	const nfs4_64 *f = on_page<nfs4_64>(page);
	for (u32 i = 0; i < 10; i++)
		EXPECT_EQ(f->words[i], i + 1);
	EXPECT_EQ(f->client.len, 11u);
	// The top bit is set in each of these addresses, so extending the sign would corrupt the upper
	// half.
	EXPECT_EQ(f->client.ptr, 0xfff00001ull);
	EXPECT_EQ(f->path.len, 12u);
	EXPECT_EQ(f->path.ptr, 0xfff00002ull);
	EXPECT_EQ(f->host.len, 13u);
	EXPECT_EQ(f->host.ptr, 0xfff00003ull);
	EXPECT_EQ(f->addrlen, 16u);
	EXPECT_EQ(f->addr, 0xfff00004ull);
	EXPECT_EQ(f->proto, 6u);
	EXPECT_EQ(f->nflavours, 2u);
	EXPECT_EQ(f->flavours, 0xfff00005ull);
}

// The first three rows pair a known type with a version it doesn't convert. The others carry other
// types, and "smbfs2" with version 6 catches a comparison that looks only at the first five
// letters.
TEST(compat_mount_data, other_types_and_versions_pass_unchanged)
{
	struct row {
		const char *type;
		s32 version;
	} rows[] = {{"smbfs", 5}, {"ncpfs", 5}, {"nfs4", 2}, {"nfs", 1}, {"ext2", 6}, {"smbfs2", 6}, {nullptr, 6}};
	alignas(8) static u8 page[4096], before[4096];
	for (const row &r : rows) {
		// Since 7 is odd, the pattern repeats only after 256 bytes, so data moved by a shorter
		// distance is noticed.
		for (size_t i = 0; i < sizeof(page); i++)
			page[i] = (u8)(i * 7);
		memcpy(page, &r.version, sizeof(r.version));
		// The copy is taken after the version is stored, so the comparison covers those four bytes
		// too.
		memcpy(before, page, sizeof(page));
		compat_mount_data_widen(r.type, page);
		EXPECT_EQ(memcmp(page, before, sizeof(page)), 0) << (r.type ? r.type : "(none)") << " " << r.version;
	}
}
