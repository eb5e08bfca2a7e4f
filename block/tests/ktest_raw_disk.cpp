// sda read and written as a user's dd would, through a device node: a
// 64 MiB pattern in 1 MiB writes then fsync, read back cold through the
// page cache in 4 KiB and in 1 MiB reads and with O_DIRECT, each read
// compared here, then written and read back with O_DIRECT; ata_boot.py
// compares the image with the same pattern on the host after the boot.
// "bench" prints each path's instructions per byte on one processor under
// -icount shift=0.
#include "raw_disk.h"
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/err.h>
#include <quarn/cpumask.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/sort.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <asm/idle.h>
#include <asm/processor.h>

namespace {

struct workload {
	const char *name;
	int flags;
	unsigned long bs;
	bool write;
};

constexpr workload rows[] = {
	{"buffered write 1 MiB, fsync", O_RDWR, raw_mib, true},
	{"buffered cold read 4 KiB", O_RDONLY, PAGE_SIZE, false},
	{"buffered cold read 1 MiB", O_RDONLY, raw_mib, false},
	{"O_DIRECT read 1 MiB", O_RDONLY | O_DIRECT, raw_mib, false},
};

// Moves raw_span bytes through a new descriptor in w.bs pieces at the
// buffer (then fsync when writing) and closes it; with check, fills each
// write with the pattern and compares each read. False (the case failed)
// on a short or refused call or a byte that differs.
bool move_span(struct raw_disk *d, const workload &w, bool check)
{
	long fd = raw_disk_open(d, w.flags);
	if (fd < 0) {
		ktest_fail(d->t, __FILE__, __LINE__, "%s: open: %ld", w.name, fd);
		return false;
	}
	bool ok = true;
	for (u64 off = 0; ok && off < raw_span; off += w.bs) {
		if (check && w.write)
			raw_disk_fill(d, off);
		long n = w.write ? sys_write((unsigned)fd, user_in<char>((const char *)d->buf), w.bs)
				 : sys_read((unsigned)fd, user_out<char>((char *)d->buf), w.bs);
		if (n != (long)w.bs) {
			ktest_fail(d->t, __FILE__, __LINE__, "%s at %llu: %ld", w.name, (unsigned long long)off, n);
			ok = false;
		} else if (check && !w.write) {
			if (u64 bad = raw_disk_mismatch(d, off, w.bs); bad != ~0ull) {
				ktest_fail(d->t, __FILE__, __LINE__, "%s: byte %llu differs", w.name, (unsigned long long)bad);
				ok = false;
			}
		}
	}
	if (ok && w.write && sys_fsync((unsigned)fd)) {
		ktest_fail(d->t, __FILE__, __LINE__, "%s: fsync failed", w.name);
		ok = false;
	}
	// the last close drops the device's pages: the next read starts cold
	(void)sys_close((unsigned)fd);
	return ok;
}

void round_trip_body(struct raw_disk *d, void *)
{
	for (const workload &w : rows)
		if (!move_span(d, w, true))
			return;
}

void pattern_reads_back_through_each_path(struct ktest *t)
{
	(void)raw_disk_run(t, "raw_disk", round_trip_body, nullptr);
}

// O_DIRECT in 1 MiB pieces both ways: each page given the next page's
// pattern (so a write that never lands shows), read back, then the
// pattern itself written and read back the same way.
bool direct_span(struct raw_disk *d, u64 shift, bool write)
{
	long fd = raw_disk_open(d, O_RDWR | O_DIRECT);
	if (fd < 0) {
		ktest_fail(d->t, __FILE__, __LINE__, "O_DIRECT open: %ld", fd);
		return false;
	}
	bool ok = true;
	for (u64 off = 0; ok && off < raw_span; off += raw_mib) {
		if (write)
			raw_disk_fill(d, off + shift);
		long n = write ? sys_pwrite64((unsigned)fd, user_in<char>((const char *)d->buf), raw_mib, (loff_t)off)
			       : sys_pread64((unsigned)fd, user_out<char>((char *)d->buf), raw_mib, (loff_t)off);
		if (n != (long)raw_mib) {
			ktest_fail(d->t, __FILE__, __LINE__, "O_DIRECT %s at %llu: %ld", write ? "write" : "read",
				   (unsigned long long)off, n);
			ok = false;
		} else if (!write && raw_disk_mismatch(d, off + shift, raw_mib) != ~0ull) {
			ktest_fail(d->t, __FILE__, __LINE__, "O_DIRECT read at %llu differs (shift %llu)",
				   (unsigned long long)off, (unsigned long long)shift);
			ok = false;
		}
	}
	(void)sys_close((unsigned)fd);
	return ok;
}

void direct_writes_body(struct raw_disk *d, void *)
{
	constexpr u64 shifts[] = {PAGE_SIZE, 0};
	for (u64 shift : shifts)
		if (!direct_span(d, shift, true) || !direct_span(d, shift, false))
			return;
}

void direct_writes_land_in_place(struct ktest *t) { (void)raw_disk_run(t, "raw_disk", direct_writes_body, nullptr); }

// Pieces written over whole pages still in the cache, across a page end
// and inside one: after the drop at the last close the device holds the
// pattern with each piece in place; then the pattern is written back.
struct piece {
	u64 at;
	unsigned len;
	unsigned char byte;
};
constexpr piece pieces[] = {{3 * PAGE_SIZE + 7, 100, 0xa5}, {10 * PAGE_SIZE + 4000, 6000, 0x5a}, {20 * PAGE_SIZE, 512, 0x3c}};

bool write_pieces(struct raw_disk *d, long fd)
{
	static unsigned char bytes[8192];
	for (const piece &p : pieces) {
		memset(bytes, p.byte, p.len);
		if (copy_to_user((void *)d->buf, bytes, p.len) ||
		    sys_pwrite64((unsigned)fd, user_in<char>((const char *)d->buf), p.len, (loff_t)p.at) != (long)p.len)
			return false;
	}
	return true;
}

u64 first_difference_with_pieces(struct raw_disk *d)
{
	static unsigned char want[PAGE_SIZE], got[PAGE_SIZE];
	for (u64 off = 0; off < raw_mib; off += PAGE_SIZE) {
		raw_disk_pattern(off / PAGE_SIZE, want);
		for (const piece &p : pieces)
			for (u64 b = p.at; b < p.at + p.len; b++)
				if (b >= off && b < off + PAGE_SIZE)
					want[b - off] = p.byte;
		if (copy_from_user(got, (const void *)(d->buf + off), PAGE_SIZE))
			return off;
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			if (got[i] != want[i])
				return off + i;
	}
	return ~0ull;
}

void pieces_body(struct raw_disk *d, void *)
{
	long fd = raw_disk_open(d, O_RDWR);
	KEXPECT(d->t, fd >= 0);
	if (fd < 0)
		return;
	raw_disk_fill(d, 0);
	KEXPECT_EQ(d->t, sys_write((unsigned)fd, user_in<char>((const char *)d->buf), raw_mib), (long)raw_mib);
	KEXPECT(d->t, write_pieces(d, fd));
	KEXPECT_EQ(d->t, sys_fsync((unsigned)fd), 0l);
	(void)sys_close((unsigned)fd);
	fd = raw_disk_open(d, O_RDONLY);
	KEXPECT(d->t, fd >= 0);
	if (fd < 0)
		return;
	KEXPECT_EQ(d->t, sys_read((unsigned)fd, user_out<char>((char *)d->buf), raw_mib), (long)raw_mib);
	(void)sys_close((unsigned)fd);
	if (u64 bad = first_difference_with_pieces(d); bad != ~0ull)
		ktest_fail(d->t, __FILE__, __LINE__, "byte %llu differs", (unsigned long long)bad);
	// the pattern back, for the host's comparison after the boot
	fd = raw_disk_open(d, O_RDWR);
	KEXPECT(d->t, fd >= 0);
	if (fd < 0)
		return;
	raw_disk_fill(d, 0);
	KEXPECT_EQ(d->t, sys_write((unsigned)fd, user_in<char>((const char *)d->buf), raw_mib), (long)raw_mib);
	KEXPECT_EQ(d->t, sys_fsync((unsigned)fd), 0l);
	(void)sys_close((unsigned)fd);
}

void pieces_over_whole_pages_land_in_place(struct ktest *t) { (void)raw_disk_run(t, "raw_disk", pieces_body, nullptr); }

// A page written whole has no buffers; a block look-up that gives it some
// (a file system's metadata read) before write-back must keep its dirt.
void buffers_given_to_a_dirty_page_stay_dirty_body(struct raw_disk *d, void *)
{
	constexpr u64 page_no = 40;
	static unsigned char bytes[PAGE_SIZE];
	long fd = raw_disk_open(d, O_RDWR);
	KEXPECT(d->t, fd >= 0);
	if (fd < 0)
		return;
	memset(bytes, 0x77, PAGE_SIZE);
	KEXPECT_EQ(d->t, copy_to_user((void *)d->buf, bytes, PAGE_SIZE), 0ul);
	KEXPECT_EQ(d->t, sys_pwrite64((unsigned)fd, user_in<char>((const char *)d->buf), PAGE_SIZE, page_no * PAGE_SIZE),
		   (long)PAGE_SIZE);
	struct block_device *bdev = open_by_devnum(MKDEV(8, 0), BDEV_MODE_READ);
	KEXPECT(d->t, !IS_ERR(bdev));
	if (!IS_ERR(bdev)) {
		unsigned bits = bdev->inode->i_blkbits;
		struct buffer_head *bh = __getblk(bdev, page_no << (PAGE_SHIFT - bits), 1u << bits);
		KEXPECT(d->t, bh);
		if (bh)
			brelse(bh);
		(void)blkdev_put(bdev);
	}
	KEXPECT_EQ(d->t, sys_fsync((unsigned)fd), 0l);
	(void)sys_close((unsigned)fd);

	fd = raw_disk_open(d, O_RDWR);
	KEXPECT(d->t, fd >= 0);
	if (fd < 0)
		return;
	KEXPECT_EQ(d->t, sys_pread64((unsigned)fd, user_out<char>((char *)d->buf), PAGE_SIZE, page_no * PAGE_SIZE),
		   (long)PAGE_SIZE);
	static unsigned char got[PAGE_SIZE];
	KEXPECT_EQ(d->t, copy_from_user(got, (const void *)d->buf, PAGE_SIZE), 0ul);
	KEXPECT(d->t, memcmp(got, bytes, PAGE_SIZE) == 0);
	// the pattern back, for the host's comparison after the boot
	raw_disk_pattern(page_no, bytes);
	KEXPECT_EQ(d->t, copy_to_user((void *)d->buf, bytes, PAGE_SIZE), 0ul);
	KEXPECT_EQ(d->t, sys_pwrite64((unsigned)fd, user_in<char>((const char *)d->buf), PAGE_SIZE, page_no * PAGE_SIZE),
		   (long)PAGE_SIZE);
	KEXPECT_EQ(d->t, sys_fsync((unsigned)fd), 0l);
	(void)sys_close((unsigned)fd);
}

void buffers_given_to_a_dirty_page_stay_dirty(struct ktest *t)
{
	(void)raw_disk_run(t, "raw_disk", buffers_given_to_a_dirty_page_stay_dirty_body, nullptr);
}

// Under -icount the counter also runs on while the processor idles for
// the disk (host time): the idle notifier's spans are taken out.
volatile u64 idle_total, idle_from;

int idle_event(struct notifier_block *, unsigned long event, void *)
{
	u64 now = rdtsc();
	if (event == IDLE_NOTIFY_START) {
		idle_from = now;
	} else if (idle_from) {
		idle_total = idle_total + (now - idle_from);
		idle_from = 0;
	}
	return NOTIFY_OK;
}

struct notifier_block idle_nb = {idle_event, nullptr, 0};

int cmp_u64(const void *a, const void *b)
{
	u64 x = *(const u64 *)a, y = *(const u64 *)b;
	return x < y ? -1 : x > y;
}

void bench_body(struct raw_disk *d, void *)
{
	constexpr int runs = 3;
	for (const workload &w : rows) {
		u64 cost[runs];
		for (int i = 0; i < runs; i++) {
			u64 idle0 = idle_total, t0 = rdtsc();
			if (!move_span(d, w, false))
				return;
			cost[i] = rdtsc() - t0 - (idle_total - idle0);
		}
		sort(cost, runs, sizeof(cost[0]), cmp_u64, nullptr);
		u64 hundredths = cost[runs / 2] * 100 / raw_span;
		printk(KERN_INFO "bench: raw disk %s: %llu.%02llu instructions per byte (median of %d, 64 MiB)\n",
		       w.name, (unsigned long long)(hundredths / 100), (unsigned long long)(hundredths % 100), runs);
	}
}

void raw_disk_instructions_per_byte(struct ktest *t)
{
	if (num_online_cpus() != 1) {
		printk(KERN_INFO "bench: raw disk: skipped (one processor only)\n");
		return;
	}
	static bool registered;
	if (!registered) {
		register_idle_notifier(&idle_nb);
		registered = true;
	}
	(void)raw_disk_run(t, "bench", bench_body, nullptr);
}

} // namespace

KTEST_SUITE_EXPLICIT(raw_disk, "raw_disk", KTEST_LATE,
		     {"pattern_reads_back_through_each_path", pattern_reads_back_through_each_path},
		     {"direct_writes_land_in_place", direct_writes_land_in_place},
		     {"pieces_over_whole_pages_land_in_place", pieces_over_whole_pages_land_in_place},
		     {"buffers_given_to_a_dirty_page_stay_dirty", buffers_given_to_a_dirty_page_stay_dirty});
KTEST_SUITE_EXPLICIT(raw_disk_bench, "bench", KTEST_LATE,
		     {"raw_disk_instructions_per_byte", raw_disk_instructions_per_byte});
