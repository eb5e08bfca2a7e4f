// The arithmetic of reads, writes and seeks on the host: the range check
// every transfer passes, the segment copy of vectored calls, the three
// seek methods and sendfile's position limit.
#include <quarn/fs.h>
#include <quarn/slab.h>
#include <quarn/uio.h>
#include <quarn/aio.h>
#include <quarn/dnotify.h>
#include <quarn/file_lock.h>
#include <quarn/inotify.h>
#include "../read_write_internal.h"
#include "fake_user_copy.h"
#include "host_shims.h"

#include <gtest/gtest.h>

// What the checks and seeks here never reach: descriptors, notification,
// locks and splicing.
extern "C" {
// The user range check: no wrap, and the faulting page refused.
int access_ok(const void *p, unsigned long n)
{
	// The builtin returns true when the sum wraps, as ~0ul plus 2 does, and the range is then
	// refused at once. The && keeps this order, so touches_bad_page is only asked about ranges
	// that do not wrap.
	unsigned long end;
	return !__builtin_add_overflow((unsigned long)p, n, &end) && !touches_bad_page(p, n);
}
// Returning 0 grants the request, so this hook adds no refusal of its own to the results below.
int security_file_permission(struct file *file, int mask) { return 0; }
void lock_kernel(void) {}
void unlock_kernel(void) {}
void init_sync_kiocb(struct kiocb *iocb, struct file *file) {}
ssize_t wait_on_sync_kiocb(struct kiocb *iocb) { return 0; }
// Finds no file for any descriptor; the tests pass their struct file directly instead.
struct file *fget_fast(unsigned int fd, int *fput_needed) { return nullptr; }
void fput(struct file *file) {}
// Notification: what was sent, to whom.
struct sent_events {
	// These count calls, while the event and masks below keep only the last value sent. A test
	// must clear the record before each case, or earlier calls add up.
	int dnotify, parent, inode;
	unsigned long dnotify_event;
	u32 parent_mask, inode_mask;
} sent;
void dnotify_parent(struct dentry *dentry, unsigned long event)
{
	sent.dnotify++;
	sent.dnotify_event = event;
}
void inotify_dentry_parent_queue_event(struct dentry *dentry, u32 mask, u32 cookie, const unsigned char *name)
{
	sent.parent++;
	sent.parent_mask = mask;
}
void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const unsigned char *name,
			       struct inode *n_inode)
{
	sent.inode++;
	sent.inode_mask = mask;
}
// The mandatory-lock check: records what it was asked and answers as told.
struct mandatory_call {
	// Counting calls separates "not asked" from "asked with zeros", which the other fields alone
	// could not tell.
	int calls, kind;
	loff_t offset;
	size_t count;
	// Set by the test before the call and returned until it is changed, so a leftover error would
	// refuse later transfers that reach this check.
	int answer;
} mandatory;
int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset, size_t count)
{
	mandatory.calls++;
	mandatory.kind = read_write;
	mandatory.offset = offset;
	mandatory.count = count;
	return mandatory.answer;
}
long splice_direct(struct file *in, loff_t *ppos, struct file *out, size_t len, unsigned int flags) { return 0; }
}

namespace {

constexpr loff_t loff_max = 0x7fffffffffffffffl;

// A file on an inode of a super block, reached through its dentry and its
// mapping as the generic code reaches them.
struct fake_file {
	struct super_block sb = {};
	struct inode inode = {};
	struct dentry dentry = {};
	struct file file = {};
	// The default maxbytes equals the largest loff_t, so the super block limits nothing unless a
	// test passes a smaller value.
	explicit fake_file(loff_t size, u64 maxbytes = 0x7fffffffffffffffull)
	{
		sb.s_maxbytes = maxbytes;
		inode.i_sb = &sb;
		inode.i_size = size;
		// This and the pointers below aim at members of the same object. A copied fake_file would
		// still point into the one it was copied from, so use each where it was built.
		inode.i_mapping = &inode.i_data;
		inode.i_data.host = &inode;
		dentry.d_inode = &inode;
		file.f_path.dentry = &dentry;
		file.f_mapping = &inode.i_data;
		// FILE_MODE_SEEK has to be set for vfs_llseek to move the file; the seek mode test clears
		// it to get -ESPIPE.
		file.f_mode = FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_SEEK;
	}
};

TEST(rw_area, refuses_negative_counts_positions_and_their_overflowing_sum)
{
	fake_file f(0);
	struct row {
		const char *what;
		// The sum is judged against loff_max: loff_max - 9 plus 10 is one past it and refused,
		// loff_max - 10 plus 10 lands on it and passes. A count that is valid but too large is cut
		// rather than refused, so 0xc0000000 comes back as 0x7ffff000.
		loff_t pos;
		size_t count;
		ssize_t result;
	} rows[] = {
		{"a count with its top bit set", 0, 1ul << 63, -EINVAL},
		{"a negative position", -1, 1, -EINVAL},
		{"a sum past the largest position", loff_max - 9, 10, -EINVAL},
		{"a sum ending on the largest position", loff_max - 10, 10, 10},
		{"3 GiB is cut to the largest transfer", 0, 3ul << 30, 0x7ffff000},
		{"the largest transfer itself", 4096, 0x7ffff000, 0x7ffff000},
		{"nothing", 0, 0, 0},
	};
	for (const row &r : rows) {
		// A fresh copy, so that the last check of the loop can show that the range check leaves
		// the position alone.
		loff_t pos = r.pos;
		EXPECT_EQ(rw_area_check(READ, &f.file, &pos, r.count), r.result) << r.what;
		EXPECT_EQ(rw_area_check(WRITE, &f.file, &pos, r.count), r.result) << r.what;
		EXPECT_EQ(pos, r.pos) << r.what;
	}
}

TEST(rw_area, asks_the_lock_code_only_under_mandatory_locking)
{
	struct row {
		const char *what;
		bool has_locks;
		unsigned long s_flags;
		// The mode marks mandatory locking when set-group-id (02000) is on and group execute
		// (0010) is off. Masked with 02010, 02644 leaves 02000 and qualifies, 02654 leaves 02010
		// and does not, and 0644 leaves 0.
		unsigned short mode;
		bool asked;
	} rows[] = {
		{"set-group-id without group execute", true, MS_MANDLOCK, S_IFREG | 02644, true},
		{"no locks on the inode", false, MS_MANDLOCK, S_IFREG | 02644, false},
		{"a mount without mandatory locks", true, 0, S_IFREG | 02644, false},
		{"group execute too", true, MS_MANDLOCK, S_IFREG | 02654, false},
		{"no set-group-id", true, MS_MANDLOCK, S_IFREG | 0644, false},
	};
	// Only a non-null i_flock is wanted, so the address of the table will do. No file_lock lies
	// there, and the pointer must not be followed.
	struct file_lock *some_lock = (struct file_lock *)&rows;
	for (const row &r : rows) {
		fake_file f(0);
		f.inode.i_flock = r.has_locks ? some_lock : nullptr;
		f.sb.s_flags = r.s_flags;
		f.inode.i_mode = r.mode;
		// Clears the call count for this row and has the lock check refuse. An asked row then
		// returns -EAGAIN, and a row that skips the check returns the cut count.
		mandatory = {0, 0, 0, 0, -EAGAIN};
		loff_t pos = 100;
		EXPECT_EQ(rw_area_check(WRITE, &f.file, &pos, 3ul << 30), r.asked ? -EAGAIN : 0x7ffff000) << r.what;
		EXPECT_EQ(mandatory.calls, r.asked ? 1 : 0) << r.what;
		if (r.asked) {
			// The whole request, before the cut to the largest transfer.
			EXPECT_EQ(mandatory.kind, FLOCK_VERIFY_WRITE) << r.what;
			EXPECT_EQ(mandatory.offset, 100) << r.what;
			EXPECT_EQ(mandatory.count, 3ul << 30) << r.what;
			// With the lock check now agreeing, the second call gets through and returns its own
			// count of 10, this time as a read.
			mandatory.answer = 0;
			EXPECT_EQ(rw_area_check(READ, &f.file, &pos, 10), 10) << r.what;
			EXPECT_EQ(mandatory.kind, FLOCK_VERIFY_READ) << r.what;
		}
	}
}

// These methods report success for the full count without touching buf or pos, so a row's result
// follows from its count alone.
ssize_t answer_count(struct file *file, char *buf, size_t count, loff_t *pos) { return (ssize_t)count; }
ssize_t answer_count_w(struct file *file, const char *buf, size_t count, loff_t *pos) { return (ssize_t)count; }
ssize_t answer_eio(struct file *file, const char *buf, size_t count, loff_t *pos) { return -EIO; }

// Plain reads and writes notify on a positive result, and so do vectored writes; a vectored read
// also notifies on 0. For a directory the inotify masks gain IN_ISDIR, while the dnotify event
// stays DN_ACCESS.
TEST(notify, only_transfers_that_moved_data_notify_but_a_vectored_read_of_nothing_does)
{
	const struct file_operations ops = {.read = answer_count, .write = answer_count_w};
	const struct file_operations failing = {.write = answer_eio};
	struct row {
		const char *what;
		const struct file_operations *op;
		unsigned short mode;
		int call; // 0 read, 1 write, 2 readv, 3 writev
		size_t count;
		ssize_t result;
		// Calls expected at each of the three hooks, 0 or 1. They are compared one by one, so a
		// hook that is left out or called twice shows.
		int sent;
		u32 mask;
		unsigned long event;
	} rows[] = {
		{"a read of bytes", &ops, S_IFREG, 0, 5, 5, 1, IN_ACCESS, DN_ACCESS},
		{"a read of nothing", &ops, S_IFREG, 0, 0, 0, 0, 0, 0},
		{"a write of bytes", &ops, S_IFREG, 1, 5, 5, 1, IN_MODIFY, DN_MODIFY},
		{"a failed write", &failing, S_IFREG, 1, 5, -EIO, 0, 0, 0},
		{"a vectored read of nothing", &ops, S_IFREG, 2, 0, 0, 1, IN_ACCESS, DN_ACCESS},
		{"a vectored write of nothing", &ops, S_IFREG, 3, 0, 0, 0, 0, 0},
		{"a vectored write of bytes", &ops, S_IFREG, 3, 5, 5, 1, IN_MODIFY, DN_MODIFY},
		{"a read of a directory", &ops, S_IFDIR, 0, 5, 5, 1, IN_ACCESS | IN_ISDIR, DN_ACCESS},
	};
	char buf[8] = {};
	for (const row &r : rows) {
		fake_file f(0);
		f.inode.i_mode = r.mode;
		f.file.f_op = r.op;
		// Without this reset the counts of the previous row would carry over and break the
		// comparison with 0 or 1.
		sent = {};
		loff_t pos = 0;
		struct iovec iov = {buf, r.count};
		// A count of 0 passes an empty vector, not one segment of length 0. The ops table has no
		// vectored methods, so the vectored calls have to go through the plain read and write
		// methods.
		unsigned long segs = r.count ? 1 : 0;
		ssize_t got = r.call == 0 ? vfs_read(&f.file, buf, r.count, &pos)
			      : r.call == 1 ? vfs_write(&f.file, buf, r.count, &pos)
			      : r.call == 2 ? vfs_readv(&f.file, user_in<struct iovec>(&iov), segs, &pos)
					    : vfs_writev(&f.file, user_in<struct iovec>(&iov), segs, &pos);
		EXPECT_EQ(got, r.result) << r.what;
		EXPECT_EQ(sent.dnotify, r.sent) << r.what;
		EXPECT_EQ(sent.parent, r.sent) << r.what;
		EXPECT_EQ(sent.inode, r.sent) << r.what;
		if (r.sent) {
			EXPECT_EQ(sent.parent_mask, r.mask) << r.what;
			EXPECT_EQ(sent.inode_mask, r.mask) << r.what;
			EXPECT_EQ(sent.dnotify_event, r.event) << r.what;
		}
	}
}

TEST(seek, target_wraps_instead_of_overflowing)
{
	struct row {
		const char *what;
		loff_t offset;
		int origin;
		// The result may be negative: -1 from the end of an empty file gives -1, and loff_max plus
		// 1 wraps to the lowest loff_t. Refusing such targets is left to the seek methods, tested
		// next.
		loff_t size, cur, result;
	} rows[] = {
		{"set takes the offset", 77, SEEK_SET, 1000, 5, 77},
		{"cur adds the position", -5, SEEK_CUR, 1000, 5, 0},
		{"end adds the size", -1000, SEEK_END, 1000, 5, 0},
		{"before the start", -1, SEEK_END, 0, 5, -1},
		{"past the largest position", 1, SEEK_CUR, 1000, loff_max, (loff_t)(1ull << 63)},
		{"other origins take the offset", 9, 7, 1000, 5, 9},
	};
	for (const row &r : rows)
		EXPECT_EQ(seek_target(r.offset, r.origin, r.size, r.cur), r.result) << r.what;
}

TEST(seek, generic_seek_keeps_to_the_size_limit_and_default_seek_does_not)
{
	// A size of 100 and a limit of 1000. The calls below build on each other through f_pos, so
	// their order matters.
	fake_file f(100, 1000);
	EXPECT_EQ(generic_file_llseek(&f.file, 1001, SEEK_SET), -EINVAL);
	EXPECT_EQ(generic_file_llseek(&f.file, 1000, SEEK_SET), 1000);
	// 100 - 101 is -1, a target before the start.
	EXPECT_EQ(generic_file_llseek(&f.file, -101, SEEK_END), -EINVAL);
	// The position is 1000 by now, so adding loff_max wraps to a negative target. The next check
	// shows that refused seeks leave f_pos where it was.
	EXPECT_EQ(generic_file_llseek(&f.file, loff_max, SEEK_CUR), -EINVAL);
	EXPECT_EQ(f.file.f_pos, 1000);
	// The target lies beyond the limit of 1000, yet default_llseek takes it.
	EXPECT_EQ(default_llseek(&f.file, 5000, SEEK_SET), 5000);
	EXPECT_EQ(default_llseek(&f.file, loff_max, SEEK_CUR), -EINVAL);
	// The result 4999 also proves that the refused seek before it left the position at 5000.
	EXPECT_EQ(default_llseek(&f.file, -1, SEEK_CUR), 4999);
	EXPECT_EQ(default_llseek(&f.file, 1, SEEK_END), 101);
	EXPECT_EQ(f.file.f_pos, 101);
	EXPECT_EQ(no_llseek(&f.file, 0, SEEK_SET), -ESPIPE);
}

TEST(seek, only_a_move_clears_the_version)
{
	for (auto fn : {generic_file_llseek, default_llseek}) {
		fake_file f(100);
		f.file.f_pos = 10;
		f.file.f_version = 7;
		// Both seeks land on the position the file already has: 10 + 0, and 100 - 90. The version
		// therefore has to survive them, and only the step to 11 sets it to 0.
		EXPECT_EQ(fn(&f.file, 0, SEEK_CUR), 10);
		EXPECT_EQ(fn(&f.file, -90, SEEK_END), 10);
		EXPECT_EQ(f.file.f_version, 7u);
		EXPECT_EQ(fn(&f.file, 11, SEEK_SET), 11);
		EXPECT_EQ(f.file.f_version, 0u);
	}
}

// Returns a number no default seek to offset 3 would give and leaves f_pos alone, so the result
// tells which method ran.
loff_t seek_method(struct file *file, loff_t offset, int origin) { return 4242; }

TEST(seek, the_method_follows_the_seek_mode)
{
	fake_file f(100);
	struct file_operations with_llseek = {.llseek = seek_method};
	struct file_operations without = {};
	f.file.f_op = &with_llseek;
	EXPECT_EQ(vfs_llseek(&f.file, 3, SEEK_SET), 4242);
	f.file.f_op = &without;
	// With no llseek method the call falls back to a seek that really moves f_pos to 3.
	EXPECT_EQ(vfs_llseek(&f.file, 3, SEEK_SET), 3);
	f.file.f_mode &= ~FILE_MODE_SEEK;
	// The method is back in place, so -ESPIPE shows that the missing mode bit wins over it. The
	// final position of 3 dates from the fallback seek.
	f.file.f_op = &with_llseek;
	EXPECT_EQ(vfs_llseek(&f.file, 3, SEEK_SET), -ESPIPE);
	EXPECT_EQ(f.file.f_pos, 3);
}

TEST(sendfile, the_position_limit_cuts_or_refuses)
{
	struct row {
		const char *what;
		loff_t pos;
		size_t count;
		u64 limit;
		int result;
		// A request that crosses the limit shrinks to limit - pos: 100 - 90 leaves 10, and
		// 0x7fffffff - 0x7ffffff0 leaves 0xf. A refused request keeps its count.
		size_t count_after;
	} rows[] = {
		{"well inside", 10, 20, 100, 0, 20},
		{"ending on the limit", 80, 20, 100, 0, 20},
		{"past the limit is cut", 90, 20, 100, 0, 10},
		{"at the limit", 100, 20, 100, -EOVERFLOW, 20},
		{"beyond the limit", 101, 1, 100, -EOVERFLOW, 1},
		{"a negative position", -1, 1, 100, -EINVAL, 1},
		{"the 32-bit limit", 0x7ffffff0, 0x100, 0x7fffffff, 0, 0xf},
	};
	for (const row &r : rows) {
		size_t count = r.count;
		EXPECT_EQ(sendfile_limit(r.pos, &count, r.limit), r.result) << r.what;
		EXPECT_EQ(count, r.count_after) << r.what;
	}
}


struct iovec_row {
	const char *what;
	unsigned long nr_segs;
	size_t len; // of every segment but the last
	size_t last_len;
	ssize_t result;
	// True when the vector needed more room than the caller's fast array and was allocated.
	// Refused rows expect false too, so a count of 1025 is turned down before any allocation.
	bool allocated;
};

TEST(iovec_copy, checks_counts_lengths_and_the_running_total)
{
	// Never dereferenced; above the faulting page, so only a wrap faults.
	char *data = (char *)bad_page + 2 * sizeof(bad_page);
	const iovec_row rows[] = {
		{"no segments", 0, 1, 1, 0, false},
		{"eight stay on the stack", 8, 2, 2, 16, false},
		{"nine are allocated", 9, 2, 2, 18, true},
		{"1024 segments", 1024, 1, 1, 1024, true},
		{"1025 segments", 1025, 1, 1, -EINVAL, false},
		{"a length with its top bit set", 2, 1, 1ul << 63, -EINVAL, false},
		{"a total past the largest", 3, 1ul << 62, 1ul << 62, -EINVAL, false},
		{"a total on the largest", 2, 1ul << 62, (1ul << 62) - 1, (ssize_t)(loff_max), false},
	};
	for (const iovec_row &r : rows) {
		// At least one element, since data() of an empty vector may be null and the row without
		// segments should still pass a real pointer.
		std::vector<struct iovec> user(r.nr_segs ? r.nr_segs : 1);
		// Lengths add up across segments: 2^62 + (2^62 - 1) is exactly loff_max and passes, while
		// three times 2^62 goes past it although each length is valid alone.
		for (unsigned long i = 0; i < r.nr_segs; i++)
			user[i] = {data, i + 1 == r.nr_segs ? r.last_len : r.len};
		struct iovec fast[UIO_FASTIOV];
		// Starting from null makes the comparison with fast meaningful: the call has to set the
		// pointer in every row, even those it refuses.
		struct iovec *got = nullptr;
		long live = host_kmalloc_live;
		EXPECT_EQ(iovec_copy_check(READ, user_in<struct iovec>(user.data()), r.nr_segs, UIO_FASTIOV, fast, &got), r.result) << r.what;
		EXPECT_EQ(got != fast, r.allocated) << r.what;
		// An allocated vector belongs to the caller, and fast must never reach kfree. The live
		// count returning to its earlier value shows that nothing else stayed allocated.
		if (got != fast)
			kfree(got);
		EXPECT_EQ(host_kmalloc_live, live) << r.what;
	}
}

TEST(iovec_copy, a_faulting_vector_or_a_wrapping_segment_is_a_fault)
{
	struct iovec fast[UIO_FASTIOV];
	struct iovec *got = nullptr;
	EXPECT_EQ(iovec_copy_check(WRITE, user_in<struct iovec>((const struct iovec *)bad_page), 2, UIO_FASTIOV, fast, &got), -EFAULT);
	EXPECT_EQ(got, fast);
	// The vector straddles into the faulting page: allocated, then freed.
	auto *edge = (struct iovec *)(bad_page - 16 * sizeof(struct iovec));
	long live = host_kmalloc_live;
	// 17 segments exceed the fast array, so a vector is allocated first. The copy then fails,
	// because 16 entries fit before the faulting page and the last lies in it.
	EXPECT_EQ(iovec_copy_check(WRITE, user_in<struct iovec>(edge), 17, UIO_FASTIOV, fast, &got), -EFAULT);
	EXPECT_NE(got, fast);
	// Even after -EFAULT the allocated vector is the caller's to free.
	kfree(got);
	EXPECT_EQ(host_kmalloc_live, live);
	// A segment that wraps, behind one that is fine.
	struct iovec wraps[] = {{bad_page + 8192, 2}, {(void *)~0ul, 2}};
	EXPECT_EQ(iovec_copy_check(WRITE, user_in<struct iovec>(wraps), 2, UIO_FASTIOV, fast, &got), -EFAULT);
	// The vector itself can be read here; its one segment starts inside the faulting page, so the
	// range check refuses it.
	struct iovec into_bad[] = {{bad_page + 4000, 200}};
	EXPECT_EQ(iovec_copy_check(READ, user_in<struct iovec>(into_bad), 1, UIO_FASTIOV, fast, &got), -EFAULT);
}

TEST(iov_shorten, keeps_the_segments_the_new_total_reaches)
{
	struct row {
		const char *what;
		size_t to;
		// For 25 the walk takes 10 and 10 and cuts the third segment to 5. A total of 10 ends on
		// the first segment and keeps just that one, with no empty second.
		unsigned long kept;
		size_t last_len;
	} rows[] = {
		{"inside the first", 5, 1, 5},
		{"on the first's end", 10, 1, 10},
		{"into the third", 25, 3, 5},
		{"the whole total", 40, 4, 10},
		{"never reached", 99, 4, 10},
	};
	for (const row &r : rows) {
		// Built anew for each row because iov_shorten cuts the last kept segment in place.
		struct iovec iov[4] = {{nullptr, 10}, {nullptr, 10}, {nullptr, 10}, {nullptr, 10}};
		EXPECT_EQ(iov_shorten(iov, 4, r.to), r.kept) << r.what;
		// Each row keeps at least one segment, so the index cannot fall below 0.
		EXPECT_EQ(iov[r.kept - 1].iov_len, r.last_len) << r.what;
	}
}

} // namespace
