// The MTD core, partitions and the test flash in the running kernel: the
// programming rules of each kind of flash, erases finished from the
// driver's work item, spare bytes and bad-block marks, the injected faults
// as a flash filesystem meets them, and partitions forwarding all of it.
#include "testflash.h"
#include <quarn/completion.h>
#include <quarn/sched.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

struct erase_wait {
	struct completion done;
	u8 state;
	u32 addr, fail_addr;
};

void erase_done(struct mtd_erase_request *req)
{
	auto *w = static_cast<struct erase_wait *>(req->priv);
	w->state = req->state;
	w->addr = req->addr;
	w->fail_addr = req->fail_addr;
	complete(&w->done);
}

// The erase's immediate result; once started, w tells how it ended.
int erase_block(struct mtd_device *mtd, u32 addr, struct erase_wait *w)
{
	struct mtd_erase_request req = {};
	init_completion(&w->done);
	req.mtd = mtd;
	req.addr = addr;
	req.len = mtd->erasesize;
	req.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
	req.callback = erase_done;
	req.priv = w;
	int err = mtd->erase(mtd, &req);
	if (!err)
		wait_for_completion(&w->done);
	return err;
}

struct testflash *make(struct ktest *t, const char *desc)
{
	char buf[160];
	strlcpy(buf, desc, sizeof(buf));
	struct testflash *tf = testflash_create(buf);
	if (IS_ERR(tf)) {
		ktest_fail(t, __FILE__, __LINE__, "testflash_create(%s): %ld", desc, PTR_ERR(tf));
		return nullptr;
	}
	return tf;
}

int put(struct mtd_device *mtd, u32 to, size_t len, u8 value)
{
	u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	memset(buf, value, len);
	size_t done;
	int err = mtd->write(mtd, to, len, &done, buf);
	kfree(buf);
	return err ? err : (int)(len - done);
}

void nor_programs_by_and(struct ktest *t)
{
	struct testflash *tf = make(t, "size=0x40000,erase=0x10000");
	if (!tf)
		return;
	struct mtd_device *mtd = &tf->mtd;
	KEXPECT_EQ(t, mtd->type, 3);
	KEXPECT(t, mtd->flags & MTD_FLAG_BIT_WRITEABLE);
	KEXPECT_EQ(t, put(mtd, 0x100, 4, 0xF0), 0);
	KEXPECT_EQ(t, put(mtd, 0x100, 4, 0x30), 0); // clears more bits: allowed
	ktest_capture_start();
	KEXPECT_EQ(t, put(mtd, 0x102, 1, 0x70), -EIO);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "testflash: 0->1 at 0x102");
	KEXPECT_EQ(t, tf->store[0x102], 0x30);
	struct erase_wait w;
	KEXPECT_EQ(t, erase_block(mtd, 0, &w), 0);
	KEXPECT_EQ(t, w.state, MTD_ERASE_DONE);
	KEXPECT_EQ(t, tf->store[0x100], 0xFF);
	KEXPECT_EQ(t, tf->erase_count[0], 1);
	KEXPECT_EQ(t, tf->program_count[0], 2);
	KEXPECT_EQ(t, erase_block(mtd, 0x8000, &w), -EINVAL); // not a block start
	testflash_destroy(tf);
}

void pages_once_whole_from_start(struct ktest *t)
{
	struct testflash *tf = make(t, "type=ecc,size=0x40000,erase=0x10000");
	if (!tf)
		return;
	struct mtd_device *mtd = &tf->mtd;
	KEXPECT_EQ(t, mtd->type, 3);
	KEXPECT_EQ(t, mtd->writesize, 64);
	KEXPECT(t, !(mtd->flags & MTD_FLAG_BIT_WRITEABLE));
	struct {
		u32 to, len;
		int want;
		const char *line;
	} const rows[] = {
		{0x40, 64, 0, nullptr},
		{0x40, 64, -EIO, "testflash: page at 0x40 programmed twice"},
		{0x80, 12, 0, nullptr}, // a short write still takes its page
		{0x80, 64, -EIO, "testflash: page at 0x80 programmed twice"},
		{0xD0, 64, -EIO, "testflash: write at 0xd0 not at a page start"},
		{0x100, 200, 0, nullptr},
		{0x1C0, 64, -EIO, "testflash: page at 0x1c0 programmed twice"}, // the tail of the last one
	};
	for (const auto &r : rows) {
		ktest_capture_start();
		KEXPECT_EQ(t, put(mtd, r.to, r.len, 0x5A), r.want);
		const char *log = ktest_capture_stop();
		if (r.line)
			KEXPECT_STR_CONTAINS(t, log, r.line);
	}
	struct erase_wait w;
	KEXPECT_EQ(t, erase_block(mtd, 0, &w), 0);
	KEXPECT_EQ(t, put(mtd, 0x40, 64, 0x5A), 0); // erased pages take a program again
	testflash_destroy(tf);
}

int oob(struct mtd_device *mtd, u32 ofs, int mode, u32 ooboffs, u8 *buf, size_t len, bool write)
{
	struct mtd_oob_request ops = {};
	ops.mode = mode;
	ops.ooboffs = ooboffs;
	ops.ooblen = len;
	ops.oobbuf = buf;
	int err = write ? mtd->oob_write(mtd, ofs, &ops) : mtd->oob_read(mtd, ofs, &ops);
	return err ? err : (int)(len - ops.oobretlen);
}

void nand_spare_bytes_and_bad_blocks(struct ktest *t)
{
	struct testflash *tf = make(t, "type=nand,size=0x100000,erase=0x20000");
	if (!tf)
		return;
	struct mtd_device *mtd = &tf->mtd;
	KEXPECT_EQ(t, mtd->type, MTD_TYPE_NAND);
	KEXPECT_EQ(t, mtd->writesize, 2048);
	KEXPECT_EQ(t, mtd->oobsize, 64);
	KEXPECT(t, mtd->ecclayout && mtd->ecclayout->oobavail == 38 && mtd->ecclayout->oobfree[0].offset == 2);
	u8 marker[8] = {0x85, 0x19, 0x03, 0x20, 0x08, 0, 0, 0}, raw[10];
	KEXPECT_EQ(t, oob(mtd, 0x20000, MTD_OOB_AUTO, 0, marker, 8, true), 0);
	KEXPECT_EQ(t, oob(mtd, 0x20000, MTD_OOB_PLACE, 0, raw, 10, false), 0);
	KEXPECT(t, raw[0] == 0xFF && raw[1] == 0xFF && !memcmp(raw + 2, marker, 8));
	// The data of the same page can still be programmed once.
	KEXPECT_EQ(t, put(mtd, 0x20000, 2048, 0x11), 0);
	KEXPECT_EQ(t, oob(mtd, 0x20000, MTD_OOB_AUTO, 38, raw, 1, false), -EINVAL); // past the free bytes
	KEXPECT_EQ(t, oob(mtd, 0xFF800, MTD_OOB_AUTO, 0, raw, 39, false), -EINVAL); // past the last page
	KEXPECT_EQ(t, oob(mtd, 0x20001, MTD_OOB_AUTO, 0, raw, 1, false), -EINVAL);
	KEXPECT_EQ(t, put(mtd, 0x40010, 100, 0), -EIO);
	KEXPECT_EQ(t, mtd->is_bad_block(mtd, 0x60000), 0);
	KEXPECT_EQ(t, mtd->mark_bad_block(mtd, 0x60000), 0);
	KEXPECT_EQ(t, mtd->is_bad_block(mtd, 0x60000), 1);
	KEXPECT_EQ(t, mtd->badblocks, 1);
	KEXPECT_EQ(t, tf->store[mtd->size + 0x60000 / 2048 * 64], 0); // the mark, saved with the store
	struct erase_wait w;
	KEXPECT_EQ(t, erase_block(mtd, 0x60000, &w), -EIO);
	KEXPECT_EQ(t, erase_block(mtd, 0x20000, &w), 0);
	KEXPECT_EQ(t, oob(mtd, 0x20000, MTD_OOB_PLACE, 0, raw, 10, false), 0);
	KEXPECT(t, raw[2] == 0xFF && raw[9] == 0xFF);
	testflash_destroy(tf);
}

void injected_faults(struct ktest *t)
{
	struct testflash *tf = make(t, "size=0x40000,erase=0x10000,fail_write=0x200:2,fail_erase=1:2,ecc=0x300:-117");
	if (!tf)
		return;
	struct mtd_device *mtd = &tf->mtd;
	KEXPECT_EQ(t, put(mtd, 0x1F0, 0x20, 0), -EIO);
	KEXPECT_EQ(t, put(mtd, 0x1F0, 0x20, 0), -EIO);
	KEXPECT_EQ(t, tf->store[0x1F0], 0xFF); // a failed write stores nothing
	KEXPECT_EQ(t, put(mtd, 0x1F0, 0x20, 0), 0);
	struct erase_wait w;
	for (int i = 0; i < 2; i++) {
		KEXPECT_EQ(t, erase_block(mtd, 0x10000, &w), 0);
		KEXPECT_EQ(t, w.state, MTD_ERASE_FAILED);
		KEXPECT_EQ(t, w.fail_addr, 0x10000);
	}
	KEXPECT_EQ(t, erase_block(mtd, 0x10000, &w), 0);
	KEXPECT_EQ(t, w.state, MTD_ERASE_DONE);
	// Reads holding the byte report the error with the data right.
	KEXPECT_EQ(t, put(mtd, 0x2F8, 16, 0x42), 0);
	u8 buf[16];
	size_t got;
	KEXPECT_EQ(t, mtd->read(mtd, 0x2F8, 16, &got, buf), -EUCLEAN);
	KEXPECT(t, got == 16 && buf[15] == 0x42);
	KEXPECT_EQ(t, mtd->corrected, 1);
	char fault[] = "ecc=0x300:-74", erofs[] = "fail_erase=2:1:-30", bogus[] = "bogus=1", odd[] = "ecc=5:-3";
	KEXPECT_EQ(t, testflash_set_fault(tf, fault), 0);
	KEXPECT_EQ(t, mtd->read(mtd, 0x300, 1, &got, buf), -EBADMSG);
	KEXPECT_EQ(t, mtd->failed, 1);
	KEXPECT_EQ(t, mtd->read(mtd, 0x301, 1, &got, buf), 0);
	KEXPECT_EQ(t, testflash_set_fault(tf, erofs), 0);
	KEXPECT_EQ(t, erase_block(mtd, 0x20000, &w), -EROFS); // refused at once
	KEXPECT_EQ(t, erase_block(mtd, 0x20000, &w), 0);
	KEXPECT_EQ(t, testflash_set_fault(tf, bogus), -EINVAL);
	KEXPECT_EQ(t, testflash_set_fault(tf, odd), -EINVAL);
	testflash_destroy(tf);
}

// After a cut nothing reaches the store: writes and erases still answer
// as if they worked, since the machine is about to be stopped.
void power_cuts(struct ktest *t)
{
	struct testflash *tf = make(t, "size=0x40000,erase=0x10000,cut=0x1010");
	if (!tf)
		return;
	struct mtd_device *mtd = &tf->mtd;
	ktest_capture_start();
	KEXPECT_EQ(t, put(mtd, 0x1000, 0x40, 0), 0);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "testflash: power cut at 0x10");
	KEXPECT(t, tf->dead);
	u32 torn = 0;
	while (torn < 0x40 && tf->store[0x1000 + torn] == 0)
		torn++;
	KEXPECT(t, torn < 0x40);
	for (u32 i = torn + 1; i < 0x40; i++)
		KEXPECT_EQ(t, tf->store[0x1000 + i], 0xFF);
	KEXPECT_EQ(t, put(mtd, 0x2000, 4, 0), 0);
	KEXPECT_EQ(t, tf->store[0x2000], 0xFF);
	struct erase_wait w;
	KEXPECT_EQ(t, erase_block(mtd, 0, &w), 0);
	KEXPECT_EQ(t, tf->store[0x1000], 0);
	testflash_destroy(tf);

	tf = make(t, "size=0x40000,erase=0x10000,ecut=2");
	if (!tf)
		return;
	mtd = &tf->mtd;
	KEXPECT_EQ(t, put(mtd, 0x20000, 0x10000, 0), 0);
	ktest_capture_start();
	KEXPECT_EQ(t, erase_block(mtd, 0x20000, &w), 0);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "testflash: power cut at 0x28000");
	KEXPECT(t, tf->store[0x27FFF] == 0xFF && tf->store[0x28000] == 0);
	testflash_destroy(tf);
}

// A cut in the spare bytes (past the data in the store) tears the spare
// write that holds it: a clean marker there is left part written.
void spare_bytes_cut(struct ktest *t)
{
	struct testflash *tf = make(t, "type=nand,size=0x100000,erase=0x20000,cut=0x101005");
	if (!tf)
		return;
	struct mtd_device *mtd = &tf->mtd;
	u8 marker[8] = {0x85, 0x19, 0x03, 0x20, 0x08, 0, 0, 0}, raw[8];
	KEXPECT_EQ(t, oob(mtd, 0, MTD_OOB_AUTO, 0, marker, 8, true), 0);
	KEXPECT(t, !tf->dead);
	ktest_capture_start();
	KEXPECT_EQ(t, oob(mtd, 0x20000, MTD_OOB_AUTO, 0, marker, 8, true), 0);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "testflash: power cut at 0x10100");
	KEXPECT(t, tf->dead);
	KEXPECT_EQ(t, oob(mtd, 0x20000, MTD_OOB_AUTO, 0, raw, 8, false), 0);
	u32 torn = 0;
	while (torn < 8 && raw[torn] == marker[torn])
		torn++;
	KEXPECT(t, torn < 8);
	for (u32 i = torn + 1; i < 8; i++)
		KEXPECT_EQ(t, raw[i], 0xFF);
	KEXPECT_EQ(t, oob(mtd, 0x40000, MTD_OOB_AUTO, 0, marker, 8, true), 0);
	KEXPECT_EQ(t, oob(mtd, 0x40000, MTD_OOB_AUTO, 0, raw, 8, false), 0);
	KEXPECT_EQ(t, raw[0], 0xFF);
	testflash_destroy(tf);
}

void partitions_forward(struct ktest *t)
{
	struct testflash *tf = make(t, "size=0x40000,erase=0x10000,ecc=0x20010:-74,fail_erase=3:1");
	if (!tf)
		return;
	struct mtd_device *p0 = nullptr, *p1 = nullptr;
	struct mtd_partition_spec table[2] = {};
	table[0] = {"kp0", 0x10000, 0, 0, nullptr, &p0};
	table[1] = {"kp1", 0, 0x20000, 0, nullptr, &p1};
	KEXPECT_EQ(t, add_mtd_partitions(&tf->mtd, table, 2), 0);
	if (!p0 || !p1) {
		testflash_destroy(tf);
		return;
	}
	struct erase_wait w;
	KEXPECT_EQ(t, erase_block(p1, 0, &w), 0);
	KEXPECT(t, w.state == MTD_ERASE_DONE && w.addr == 0);
	KEXPECT_EQ(t, tf->erase_count[2], 1);
	KEXPECT_EQ(t, erase_block(p1, 0x10000, &w), 0);
	KEXPECT(t, w.state == MTD_ERASE_FAILED && w.addr == 0x10000 && w.fail_addr == 0x10000);
	u8 buf[100];
	size_t got = 0;
	KEXPECT_EQ(t, p1->read(p1, 0x20000 - 10, 100, &got, buf), 0);
	KEXPECT_EQ(t, got, 10);
	KEXPECT_EQ(t, p1->read(p1, 0x10, 1, &got, buf), -EBADMSG);
	KEXPECT_EQ(t, p1->failed, 1);
	KEXPECT_EQ(t, put(p0, 0xFFF0, 0x20, 0), 0x10); // clamped at the partition end
	KEXPECT_EQ(t, tf->store[0x10000], 0xFF);
	del_mtd_partitions(&tf->mtd);
	testflash_destroy(tf);
}

void removal_while_used(struct ktest *t)
{
	struct testflash *tf = make(t, "size=0x40000,erase=0x10000");
	if (!tf)
		return;
	tf->mtd.name = "ktestflash";
	KEXPECT_EQ(t, add_mtd_device(&tf->mtd), 0);
	int n = tf->mtd.index;
	char *page = static_cast<char *>(kmalloc(4096, GFP_KERNEL)), *start;
	int eof = 0;
	if (page) {
		int len = mtd_read_proc(page, &start, 0, 4095, &eof, nullptr);
		page[len] = 0;
		char line[64];
		snprintf(line, sizeof(line), "mtd%d: 00040000 00010000 \"ktestflash\"\n", n);
		KEXPECT_STR_CONTAINS(t, page, line);
		kfree(page);
	}
	struct mtd_device *got = get_mtd_device(nullptr, n);
	KEXPECT(t, got == &tf->mtd);
	ktest_capture_start();
	KEXPECT_EQ(t, del_mtd_device(&tf->mtd), -EBUSY);
	char want[64];
	snprintf(want, sizeof(want), "Removing MTD device #%d (ktestflash) with use count 1", n);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), want);
	if (!IS_ERR(got))
		put_mtd_device(got);
	KEXPECT_EQ(t, del_mtd_device(&tf->mtd), 0);
	testflash_destroy(tf);
}

int erases_called;
void count_erase(struct mtd_erase_request *) { __atomic_add_fetch(&erases_called, 1, __ATOMIC_RELAXED); }

// Erases end from the work item; a sync returns only once their
// callbacks ran, so that a user may free what they reach.
void sync_waits_for_queued_erases(struct ktest *t)
{
	struct testflash *tf = make(t, "size=0x40000,erase=0x10000");
	if (!tf)
		return;
	struct mtd_device *mtd = &tf->mtd;
	struct mtd_erase_request reqs[4] = {};
	erases_called = 0;
	for (u32 i = 0; i < 4; i++) {
		reqs[i].mtd = mtd;
		reqs[i].addr = i * mtd->erasesize;
		reqs[i].len = mtd->erasesize;
		reqs[i].fail_addr = MTD_FAIL_ADDR_UNKNOWN;
		reqs[i].callback = count_erase;
		KEXPECT_EQ(t, mtd->erase(mtd, &reqs[i]), 0);
	}
	KEXPECT(t, mtd->sync != nullptr);
	if (mtd->sync)
		mtd->sync(mtd);
	KEXPECT_EQ(t, __atomic_load_n(&erases_called, __ATOMIC_RELAXED), 4);
	for (const auto &r : reqs)
		KEXPECT_EQ(t, r.state, MTD_ERASE_DONE);
	testflash_destroy(tf);
}

} // namespace

KTEST_SUITE(mtd, "mtd", KTEST_LATE, {"nor_programs_by_and", nor_programs_by_and},
	    {"pages_once_whole_from_start", pages_once_whole_from_start},
	    {"nand_spare_bytes_and_bad_blocks", nand_spare_bytes_and_bad_blocks},
	    {"injected_faults", injected_faults}, {"power_cuts", power_cuts},
	    {"spare_bytes_cut", spare_bytes_cut},
	    {"partitions_forward", partitions_forward}, {"removal_while_used", removal_while_used},
	    {"sync_waits_for_queued_erases", sync_waits_for_queued_erases});

namespace {

// For the host's power-cut checks on a saved store (mtd0 is the test
// flash given by the option): a pattern at 0x1000, block 1 filled with
// zeros and erased.
void writes_for_the_host(struct ktest *t)
{
	struct mtd_device *mtd = get_mtd_device(nullptr, 0);
	if (IS_ERR(mtd)) {
		ktest_fail(t, __FILE__, __LINE__, "no mtd0");
		return;
	}
	u8 pattern[0x100];
	for (int i = 0; i < 0x100; i++)
		pattern[i] = (u8)i;
	size_t done;
	KEXPECT_EQ(t, mtd->write(mtd, 0x1000, sizeof(pattern), &done, pattern), 0);
	KEXPECT_EQ(t, put(mtd, 0x10000, 0x10000, 0), 0);
	struct erase_wait w;
	KEXPECT_EQ(t, erase_block(mtd, 0x10000, &w), 0);
	put_mtd_device(mtd);
	// The host saves the store on the cut's line: time for that before the
	// machine stops.
	msleep(10000);
}

} // namespace

KTEST_SUITE_EXPLICIT(testflash_writes, "testflash_writes", KTEST_LATE, {"writes_for_the_host", writes_for_the_host});
