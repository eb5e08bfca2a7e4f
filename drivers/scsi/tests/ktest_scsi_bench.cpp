// The cost of reads and writes through sd on a ramhost disk, from
// submission to the bio's end, in TSC cycles (instructions under
// "-icount shift=0"): run only when named ("ktest=scsi_bench").
#include "ramhost.h"
#include "../sd.h"
#include <quarn/bio.h>
#include <quarn/blockdev.h>
#include <quarn/completion.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/sort.h>
#include <quarn/string.h>
#include <asm/processor.h>

namespace {

constexpr int runs = 501;
u64 samples[runs];

int cmp_u64(const void *a, const void *b)
{
	u64 x = *(const u64 *)a, y = *(const u64 *)b;
	return x < y ? -1 : x > y;
}

struct bench_bio {
	struct bio bio;
	struct bio_vec vecs[16];
	struct completion done;
	volatile u64 ended;
};

void bench_end(struct bio *bio, int error)
{
	auto *b = container_of(bio, struct bench_bio, bio);
	b->ended = rdtsc();
	complete(&b->done);
}

void read_and_write_through_sd(struct ktest *t)
{
	struct ramhost_config cfg;
	cfg.store_blocks = 8192;
	struct ramhost *rh = ramhost_add(&cfg);
	struct scsi_device *sdev = rh ? scsi_device_lookup(rh->host, 0, 0, 0) : nullptr;
	struct gendisk *disk = nullptr;
	for (unsigned idx = 0; sdev && idx < 64 && !disk; idx++) {
		int part;
		struct gendisk *g = disk_for_number(MKDEV(sd_major(idx), sd_first_minor(idx)), &part);
		if (g && g->parent_dev == &sdev->sdev_gendev)
			disk = g;
	}
	if (!disk) {
		ktest_fail(t, __FILE__, __LINE__, "no ramhost disk");
		return;
	}
	static struct inode inode;
	static struct block_device bdev;
	inode.i_size = get_capacity(disk) * 512;
	bdev.dev_number = MKDEV(disk->major, disk->minor_base);
	bdev.inode = &inode;
	bdev.disk = disk;
	bdev.contains = &bdev;
	struct page *pages = alloc_pages(GFP_KERNEL, 4);
	static const struct {
		unsigned bytes;
		bool write;
		const char *what;
	} shapes[] = {{4096, false, "4 KiB read"}, {4096, true, "4 KiB write"}, {65536, false, "64 KiB read"},
		      {65536, true, "64 KiB write"}};
	for (const auto &shape : shapes) {
		int n = 0;
		unsigned vecs = shape.bytes / PAGE_SIZE;
		for (int i = 0; i < runs; i++) {
			static struct bench_bio b;
			memset(&b, 0, sizeof(b));
			init_completion(&b.done);
			for (unsigned v = 0; v < vecs; v++)
				b.vecs[v] = {pages + v, PAGE_SIZE, 0};
			b.bio.sector = (shape.bytes / 512) * (i % 64);
			b.bio.bdev = &bdev;
			b.bio.flags = 1ul << BIO_UPTODATE;
			b.bio.rw = (shape.write ? WRITE : READ) | (1 << BIO_RW_SYNC);
			b.bio.vec_count = vecs;
			b.bio.max_vecs = 16;
			b.bio.vecs = b.vecs;
			b.bio.size = shape.bytes;
			b.bio.end_io = bench_end;
			atomic_set(&b.bio.refcount, 1);
			u64 start = rdtsc();
			submit_bio(b.bio.rw, &b.bio);
			wait_for_completion(&b.done);
			if (b.ended > start)
				samples[n++] = b.ended - start;
		}
		sort(samples, n, sizeof(samples[0]), cmp_u64, nullptr);
		printk(KERN_INFO "bench: sd %s on ramhost: median %llu cycles (%d runs)\n", shape.what,
		       (unsigned long long)samples[n / 2], n);
	}
	__free_pages(pages, 4);
	scsi_device_put(sdev);
	ramhost_remove(rh);
}

} // namespace

KTEST_SUITE_EXPLICIT(scsi_bench, "scsi_bench", KTEST_LATE, {"read_and_write_through_sd", read_and_write_through_sd});
