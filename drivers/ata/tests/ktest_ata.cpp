// libata on the running kernel, over the disk that ata_boot.py puts on
// q35's own AHCI controller: host suspend and resume, and the PCI pair,
// bring the link back and the disk reads the host's sector again; a
// port frozen under queued reads is reset and every read comes back.
#include <quarn/acpi_ns.h>
#include <quarn/acpi_status.h>
#include "../ahci.h"
#include <quarn/bio.h>
#include <quarn/bitops.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/completion.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/libata.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/scsi.h>
#include <quarn/slab.h>
#include <quarn/sort.h>
#include <quarn/string.h>
#include <asm/processor.h>

// Set while the benchmark runs and null otherwise. The driver calls it with 0 at the command-issue
// write and with another value at the interrupt's entry; bench_stamp turns both into time stamps.
extern "C" void (*ahci_bench_hook)(int event);

namespace {

// Finds the controller by its PCI ID and takes the ata_host from the driver data. A null result
// has already been recorded as a failed expectation, so callers just return.
struct ata_host *q35_host(struct ktest *t)
{
	struct pci_dev *pdev = pci_get_device(0x8086, 0x2922, nullptr);
	KEXPECT(t, pdev != nullptr);
	if (!pdev)
		return nullptr;
	auto *host = static_cast<struct ata_host *>(dev_get_drvdata(&pdev->dev));
	pci_dev_put(pdev);
	KEXPECT(t, host != nullptr);
	return host;
}

// Whether LBA 2048 holds the pattern the host wrote there.
bool reads_host_sector(struct ktest *t, struct ata_device *dev)
{
	if (!dev->sdev)
		return false;
	// Bytes 2 to 5 hold the block address, highest byte first: 0x08, 0x00 at the end make 0x800,
	// which is 2048. Bytes 7 and 8 ask for one block.
	unsigned char cmd[10] = {READ_10, 0, 0, 0, 0x08, 0x00, 0, 0, 1, 0};
	auto *buf = static_cast<char *>(kzalloc(512, GFP_KERNEL));
	if (!buf)
		return false;
	int res = scsi_execute(dev->sdev, cmd, DMA_FROM_DEVICE, buf, 512, nullptr, 10 * HZ, 3, 0);
	KEXPECT_EQ(t, res, 0);
	// The pattern spells the sector number in sixteen hex digits. The 27 characters compared end
	// with the space after it and leave out the literal's terminator.
	bool ok = res == 0 && memcmp(buf, "QUARN LBA 0000000000000800 ", 27) == 0;
	kfree(buf);
	return ok;
}

void host_suspend_and_resume_bring_the_link_back(struct ktest *t)
{
	struct ata_host *host = q35_host(t);
	if (!host)
		return;
	struct ata_port *ap = host->ports[0];
	struct ata_device *dev = &ap->link.device[0];
	KEXPECT(t, reads_host_sector(t, dev));
	KEXPECT_EQ(t, ata_host_suspend(host, 2), 0);
	KEXPECT(t, ap->pflags & ATA_PFLAG_SUSPENDED);
	ata_host_resume(host);
	// The link comes back in error handling, not in the resume call itself, so the flags and the
	// link state are looked at after this wait.
	ata_port_wait_eh(ap);
	KEXPECT(t, !(ap->pflags & ATA_PFLAG_SUSPENDED));
	KEXPECT(t, ata_link_online(&ap->link));
	KEXPECT(t, ata_dev_enabled(dev));
	KEXPECT(t, reads_host_sector(t, dev));
}

void pci_suspend_and_resume_reset_the_controller(struct ktest *t)
{
	struct ata_host *host = q35_host(t);
	if (!host)
		return;
	struct pci_dev *pdev = to_pci_dev(host->dev);
	struct ata_port *ap = host->ports[0];
	struct pci_driver *drv = pdev->driver;
	// A failed expectation does not end the test, so the same condition is tested again below
	// before the callbacks are called.
	KEXPECT(t, drv && drv->suspend && drv->resume);
	if (!drv || !drv->suspend || !drv->resume)
		return;
	pm_message_t msg = {2};
	KEXPECT_EQ(t, drv->suspend(pdev, msg), 0);
	// The driver's callbacks are called directly here, so the test itself records the new power
	// state on the device between the two.
	pdev->dev.power.power_state = msg;
	KEXPECT_EQ(t, drv->resume(pdev), 0);
	ata_port_wait_eh(ap);
	KEXPECT(t, ata_link_online(&ap->link));
	KEXPECT(t, reads_host_sector(t, &ap->link.device[0]));
}

constexpr unsigned FREEZE_READS = 8;
constexpr unsigned FREEZE_LBA = 65536;

// Byte j of block i is j * 7 + i * 31 + 1 modulo 256: block 0 begins 1, 8, 15 and block 1 begins
// 32. The eight blocks differ at every offset, so data landing in the wrong buffer shows up.
void fill_block(char *buf, unsigned i)
{
	for (unsigned j = 0; j < 4096; j++)
		buf[j] = (char)(j * 7 + i * 31 + 1);
}

// Submits a 4096-byte read (8 sectors) without waiting for it. The caller owns one reference to
// the returned request and must put it; on null nothing was submitted and done will not be
// completed.
struct request *queued_read(struct request_queue *q, unsigned i, char *buf, struct completion *done)
{
	struct request *rq = blk_get_request(q, 0, __GFP_WAIT);
	if (!rq)
		return nullptr;
	if (blk_rq_map_kern(q, rq, buf, 4096, __GFP_WAIT)) {
		blk_put_request(rq);
		return nullptr;
	}
	unsigned lba = FREEZE_LBA + i * 8;
	unsigned char cdb[10] = {READ_10, 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba, 0, 0, 8, 0};
	rq->command_length = 10;
	memcpy(rq->command, cdb, 10);
	rq->sense = nullptr;
	rq->sense_length = 0;
	rq->retries = 3;
	rq->timeout = 30 * HZ;
	rq->type = REQ_TYPE_BLOCK_PC;
	rq->flags |= REQ_QUIET;
	rq->done_data = done;
	// The completion drops one reference; the test reads the result first.
	rq->refs++;
	blk_execute_rq_nowait(q, nullptr, rq, 0, blk_end_sync_rq);
	return rq;
}

// The port's interrupt is masked while the reads go out, so that all
// eight are still in flight when the port is frozen: error handling
// must reset the link and retry each of them.
void freeze_with_reads_in_flight_resets_and_retries(struct ktest *t)
{
	struct ata_host *host = q35_host(t);
	if (!host)
		return;
	struct ata_port *ap = host->ports[0];
	struct scsi_device *sdev = ap->link.device[0].sdev;
	KEXPECT(t, sdev != nullptr);
	if (!sdev)
		return;
	char *bufs = static_cast<char *>(kzalloc(FREEZE_READS * 4096, GFP_KERNEL));
	char *want = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	if (!bufs || !want) {
		kfree(bufs);
		kfree(want);
		KEXPECT(t, false);
		return;
	}
	// The known data is written first, through the ordinary waiting path, because that path needs
	// the interrupt which is masked next.
	for (unsigned i = 0; i < FREEZE_READS; i++) {
		unsigned lba = FREEZE_LBA + i * 8;
		unsigned char cdb[10] = {WRITE_10, 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba, 0, 0, 8, 0};
		fill_block(want, i);
		KEXPECT_EQ(t, scsi_execute(sdev, cdb, DMA_TO_DEVICE, want, 4096, nullptr, 10 * HZ, 3, 0), 0);
	}
	{
		irqsave_guard g(*ap->lock);
		// This masks the interrupt without aborting commands. ata_port_freeze further down also
		// aborts what is in flight and returns how many commands that was.
		ap->ops->freeze(ap);
	}
	struct completion done[FREEZE_READS];
	struct request *rqs[FREEZE_READS] = {};
	for (unsigned i = 0; i < FREEZE_READS; i++) {
		init_completion(&done[i]);
		rqs[i] = queued_read(sdev->request_queue, i, bufs + i * 4096, &done[i]);
		KEXPECT(t, rqs[i] != nullptr);
	}
	// Declared outside the lambda so that the last count survives a wait that runs out, and the
	// expectation can report it. One bit of qc_active stands for one command: 0xff counts as 8.
	unsigned in_flight = 0;
	(void)ktest_wait_until([&] {
		irqsave_guard g(*ap->lock);
		in_flight = hweight32(ap->qc_active);
		return in_flight >= FREEZE_READS;
	});
	KEXPECT_EQ(t, in_flight, FREEZE_READS);
	unsigned long reset_before = ap->link.eh_context.last_reset;
	int aborted;
	{
		irqsave_guard g(*ap->lock);
		aborted = ata_port_freeze(ap);
	}
	KEXPECT_EQ(t, aborted, (int)FREEZE_READS);
	for (unsigned i = 0; i < FREEZE_READS; i++) {
		// A read that was not submitted has no request to inspect, and waiting on its completion
		// would last until the time limit.
		if (!rqs[i])
			continue;
		KEXPECT(t, wait_for_completion_timeout(&done[i], KTEST_HANG_TICKS) != 0);
		KEXPECT_EQ(t, rqs[i]->error_status, 0);
		// Drops the reference taken in queued_read, after error_status has been read; the request
		// may be gone from here on.
		blk_put_request(rqs[i]);
		fill_block(want, i);
		KEXPECT(t, memcmp(bufs + i * 4096, want, 4096) == 0);
	}
	ata_port_wait_eh(ap);
	KEXPECT(t, ap->link.eh_context.last_reset != reset_before);
	KEXPECT(t, !(ap->pflags & ATA_PFLAG_FROZEN));
	KEXPECT(t, ata_link_online(&ap->link));
	KEXPECT(t, reads_host_sector(t, &ap->link.device[0]));
	kfree(bufs);
	kfree(want);
}

// With ata_ssdt.py's table: the port's node kept what _SDD was handed,
// the disk's IDENTIFY data (word 88's current mode aside, which the mode
// setting after the push may change).
void firmware_holds_the_identify_data(struct ktest *t)
{
	struct ata_host *host = q35_host(t);
	if (!host)
		return;
	struct ata_device *dev = &host->ports[0]->link.device[0];
	KEXPECT(t, host->acpi_handle != nullptr);
	KEXPECT(t, dev->acpi_handle != nullptr);
	if (!dev->acpi_handle)
		return;
	struct acpi_buffer out = {ACPI_ALLOCATE_BUFFER, nullptr};
	KEXPECT_EQ(t, acpi_evaluate_object(dev->acpi_handle, "SDDB", nullptr, &out), (acpi_status)AE_OK);
	auto *obj = static_cast<const union acpi_object *>(out.pointer);
	KEXPECT(t, obj && obj->type == ACPI_TYPE_BUFFER);
	if (obj && obj->type == ACPI_TYPE_BUFFER) {
		KEXPECT_EQ(t, obj->buffer.length, 512u);
		// The length is tested again because the copy below takes 512 bytes regardless.
		if (obj->buffer.length == 512) {
			u16 got[ATA_ID_WORDS];
			memcpy(got, obj->buffer.pointer, sizeof(got));
			// Overwriting word 88 in the copy makes it equal by construction, so the comparison
			// covers the other 255 words.
			got[88] = dev->id[88];
			KEXPECT(t, memcmp(got, dev->id, sizeof(got)) == 0);
		}
	}
	kfree(out.pointer);
}

// The benchmark: the CPU's instructions per read and write through sd and
// AHCI, from the submission to the command-issue write and from the
// interrupt's entry to the bio's completion, leaving out the device's time
// in between (under -icount it runs in host time).
constexpr int BENCH_RUNS = 201;
constexpr u64 BENCH_LBA = 32768;
u64 bench_samples[BENCH_RUNS];

// The stamps of one transfer. They are volatile because the hook and the completion write them
// while the submitter waits. The object lives on bench_one's stack.
struct bench_io {
	volatile u64 issue, irq, done;
	volatile int error;
	struct completion finished;
};
// The hook receives just an event number, so this pointer tells it which transfer to stamp. It has
// to be set before the bio is submitted.
bench_io *bench_now;

void bench_stamp(int event)
{
	u64 now = rdtsc();
	if (event == 0)
		bench_now->issue = now;
	else
		bench_now->irq = now;
}

void bench_end_io(struct bio *bio, int error)
{
	bench_now->done = rdtsc();
	bench_now->error = error;
	// This comes last: once woken, bench_one may return, and the object bench_now points to is
	// gone.
	complete(&bench_now->finished);
}

int bench_cmp(const void *a, const void *b)
{
	u64 x = *(const u64 *)a, y = *(const u64 *)b;
	// Compares instead of subtracting, since a 64-bit difference cut down to int can come out with
	// the wrong sign.
	return x < y ? -1 : x > y;
}

// One transfer of n pages; its CPU cost, or 0 when it failed.
u64 bench_one(struct block_device *bdev, struct page **pages, unsigned n, int write)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, n);
	if (!bio)
		return 0;
	bio->bdev = bdev;
	bio->sector = BENCH_LBA;
	for (unsigned i = 0; i < n; i++)
		(void)bio_add_page(bio, pages[i], 4096, 0);
	bio->end_io = bench_end_io;
	bench_io io = {};
	init_completion(&io.finished);
	bench_now = &io;
	u64 start = rdtsc();
	submit_bio(write ? WRITE_SYNC : READ_SYNC, bio);
	blk_unplug(bdev_get_queue(bdev));
	wait_for_completion(&io.finished);
	bio_put(bio);
	// A stage that left no stamp is still 0, which is below start, so it fails the order test
	// along with stamps out of sequence.
	if (io.error || io.issue < start || io.irq < io.issue || io.done < io.irq)
		return 0;
	// With start 100, issue 400, irq 9000 and done 9250 the cost is 300 + 250 = 550; the 8600 in
	// between belong to the device.
	return (io.issue - start) + (io.done - io.irq);
}

void ata_io_instructions(struct ktest *t)
{
	struct pci_dev *pdev = pci_get_device(0x8086, 0x2922, nullptr);
	auto *host = pdev ? static_cast<struct ata_host *>(dev_get_drvdata(&pdev->dev)) : nullptr;
	if (pdev)
		pci_dev_put(pdev);
	// Without a disk the benchmark is skipped, not failed, which is why it looks the host up
	// itself: q35_host would record a failure.
	struct scsi_device *sdev = host ? host->ports[0]->link.device[0].sdev : nullptr;
	if (!sdev) {
		printk(KERN_INFO "bench: ata: skipped (no disk on q35's AHCI port 1)\n");
		return;
	}
	struct block_device *bdev = open_by_devnum(MKDEV(8, 0), BDEV_MODE_READ | BDEV_MODE_WRITE);
	KEXPECT(t, !IS_ERR(bdev));
	if (IS_ERR(bdev))
		return;
	struct page *pages[16] = {};
	bool have_pages = true;
	// The &= tries every slot even after one allocation fails. Slots that failed hold null, which
	// the cleanup loop passes over.
	for (auto &pg : pages)
		have_pages &= (pg = alloc_page(GFP_KERNEL | __GFP_ZERO)) != nullptr;
	KEXPECT(t, have_pages);
	ahci_bench_hook = have_pages ? bench_stamp : nullptr;
	for (int ncq = 1; have_pages && ncq >= 0; ncq--) {
		(void)ata_scsi_change_queue_depth(sdev, ncq ? 31 : 1);
		KEXPECT_EQ(t, ata_ncq_enabled(&host->ports[0]->link.device[0]), ncq == 1);
		// Takes the values 1 and 16, that is, transfers of 4 KiB and 64 KiB.
		for (unsigned n = 1; n <= 16; n += 15) {
			for (int write = 0; write < 2; write++) {
				int got = 0;
				for (int i = 0; i < BENCH_RUNS; i++) {
					u64 c = bench_one(bdev, pages, n, write);
					if (c)
						bench_samples[got++] = c;
				}
				KEXPECT_EQ(t, got, BENCH_RUNS);
				if (!got)
					continue;
				// Successful runs are packed at the front of the array, so after sorting, index
				// got / 2 is the median: with 201 samples, index 100 has 100 on either side.
				sort(bench_samples, got, sizeof(bench_samples[0]), bench_cmp, nullptr);
				printk(KERN_INFO "bench: ata %s %u KiB, %s: median %llu cycles (%d runs)\n",
				       write ? "write" : "read", n * 4, ncq ? "NCQ" : "no NCQ",
				       (unsigned long long)bench_samples[got / 2], got);
			}
		}
	}
	ahci_bench_hook = nullptr;
	(void)ata_scsi_change_queue_depth(sdev, 31);
	for (auto *pg : pages)
		if (pg)
			__free_page(pg);
	blkdev_put(bdev);
}

} // namespace

KTEST_SUITE_EXPLICIT(ata_bench, "bench", KTEST_LATE, {"ata_io_instructions", ata_io_instructions});
KTEST_SUITE_EXPLICIT(ata_acpi, "ata_acpi", KTEST_LATE,
		     {"firmware_holds_the_identify_data", firmware_holds_the_identify_data});
KTEST_SUITE_EXPLICIT(ata, "ata", KTEST_LATE,
		     {"host_suspend_and_resume_bring_the_link_back", host_suspend_and_resume_bring_the_link_back},
		     {"pci_suspend_and_resume_reset_the_controller", pci_suspend_and_resume_reset_the_controller},
		     {"freeze_with_reads_in_flight_resets_and_retries", freeze_with_reads_in_flight_resets_and_retries});
