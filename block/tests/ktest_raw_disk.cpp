// sda read and written as a user's dd would, through a device node: a
// 64 MiB pattern in 1 MiB writes then fsync, read back cold through the
// page cache in 4 KiB and in 1 MiB reads and with O_DIRECT, each read
// compared here; ata_boot.py compares the image with the same pattern on
// the host after the boot. "bench" prints each path's instructions per
// byte on one processor under -icount shift=0.
#include "raw_disk.h"
#include <quarn/cpumask.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/sort.h>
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
		     {"pattern_reads_back_through_each_path", pattern_reads_back_through_each_path});
KTEST_SUITE_EXPLICIT(raw_disk_bench, "bench", KTEST_LATE,
		     {"raw_disk_instructions_per_byte", raw_disk_instructions_per_byte});
