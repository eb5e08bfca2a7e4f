// The cost of one 4 KiB read request through reqdisk, from submission to
// the bio's end, with each scheduler: run only when named
// ("ktest=blk_bench"), under "-icount shift=0" for repeatable figures.
#include "reqdisk.h"
#include <quarn/bio.h>
#include <quarn/blockdev.h>
#include <quarn/completion.h>
#include <quarn/elevator.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/sort.h>
#include <quarn/string.h>
#include <asm/processor.h>

namespace {

// Times 4 KiB reads one at a time on a reqdisk unit, with its queue switched to each named
// scheduler in turn. Every run submits a bio and waits; bench_end stamps the counter and wakes it,
// and the difference goes into samples, which is reused for each scheduler and sorted for the
// median.
constexpr int runs = 1001;
u64 samples[runs];

int cmp_u64(const void *a, const void *b)
{
	u64 x = *(const u64 *)a, y = *(const u64 *)b;
	// Compared, not subtracted: a u64 difference cut to int can lose its sign, as 1ull << 32 less
	// 0 would give 0, meaning equal.
	return x < y ? -1 : x > y;
}

struct bench_bio {
	struct bio bio;
	struct bio_vec vec;
	struct completion done;
	volatile u64 ended;
};

void bench_end(struct bio *bio, int error)
{
	auto *b = container_of(bio, struct bench_bio, bio);
	// Stamped before complete(), so the waiter's wake-up stays out of the figure.
	b->ended = rdtsc();
	complete(&b->done);
}

void read_request_per_scheduler(struct ktest *t)
{
	struct reqdisk_config cfg;
	struct reqdisk *rd = reqdisk_add(&cfg);
	if (!rd) {
		ktest_fail(t, __FILE__, __LINE__, "no reqdisk unit");
		return;
	}
	static struct inode inode;
	static struct block_device bdev;
	inode.i_size = get_capacity(rd->disk) * 512;
	bdev.dev_number = MKDEV(rd->disk->major, rd->disk->minor_base);
	bdev.inode = &inode;
	bdev.disk = rd->disk;
	bdev.contains = &bdev;
	struct page *page = alloc_page(GFP_KERNEL);
	static const char *const names[] = {"noop", "anticipatory", "deadline", "cfq"};
	for (const char *name : names) {
		(void)elv_iosched_store(rd->queue, name, strlen(name));
		int n = 0;
		for (int i = 0; i < runs; i++) {
			static struct bench_bio b;
			memset(&b, 0, sizeof(b));
			init_completion(&b.done);
			b.vec = {page, 4096, 0};
			// A 4 KiB read spans 8 sectors of 512 bytes: run 511 starts at sector 4088, and run
			// 512 is back at 0.
			b.bio.sector = 8 * (i % 512);
			b.bio.bdev = &bdev;
			b.bio.flags = 1ul << BIO_UPTODATE;
			b.bio.rw = READ | (1 << BIO_RW_SYNC);
			b.bio.vec_count = 1;
			b.bio.max_vecs = 1;
			b.bio.vecs = &b.vec;
			b.bio.size = 4096;
			b.bio.end_io = bench_end;
			atomic_set(&b.bio.refcount, 1);
			u64 start = rdtsc();
			submit_bio(0, &b.bio);
			wait_for_completion(&b.done);
			// A stamp not after start would wrap to a huge unsigned cost, so that run is dropped
			// and n stays below runs.
			if (b.ended > start)
				samples[n++] = b.ended - start;
		}
		sort(samples, n, sizeof(samples[0]), cmp_u64, nullptr);
		printk(KERN_INFO "bench: blk 4k read request, %s: median %llu cycles (%d runs)\n", name,
		       (unsigned long long)samples[n / 2], n);
	}
	__free_page(page);
}

} // namespace

KTEST_SUITE_EXPLICIT(blk_bench, "blk_bench", KTEST_LATE, {"read_request_per_scheduler", read_request_per_scheduler});
