// JFFS2's flash layer on the test flash: set-up by device type, the write
// buffer (nodes held and read back, padding, pages past it, a failed page
// write), ECC results on reads, erasing with its check, markers and
// failures.
#include "../../../drivers/mtd/tests/testflash.h"
#include "../wbuf.h"
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mutex.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// What the filesystem side was told.
struct fs_record {
	u32 pad_ofs, pad_len, flushes, recovers, refiled, pending_ino;
	void *done_block, *failed_block;
	u32 fail_addr;
	struct completion erased;
};

int rec_prealloc(void *, u32, int) { return 0; }
void rec_padding(void *fs, u32 ofs, u32 len)
{
	auto *r = static_cast<fs_record *>(fs);
	r->pad_ofs = ofs;
	r->pad_len = len;
}
void rec_flush(void *fs) { static_cast<fs_record *>(fs)->flushes++; }
// Set: recovery moves the nodes from recover_from to recover_to.
u32 recover_from, recover_to;
int recover_result;

int rec_recover(void *fs, struct jffs2_flash_io *io)
{
	static_cast<fs_record *>(fs)->recovers++;
	if (recover_to)
		recover_result = jffs2_wbuf_relocate(io, recover_from, recover_to);
	return recover_result;
}
void rec_refile(void *fs, u32 block) { static_cast<fs_record *>(fs)->refiled = block; }
void rec_pending(void *fs, u32 ino) { static_cast<fs_record *>(fs)->pending_ino = ino; }
void rec_done(void *fs, void *block)
{
	auto *r = static_cast<fs_record *>(fs);
	r->done_block = block;
	complete(&r->erased);
}
void rec_failed(void *fs, void *block, u32 fail_addr)
{
	auto *r = static_cast<fs_record *>(fs);
	r->failed_block = block;
	r->fail_addr = fail_addr;
	complete(&r->erased);
}

u32 unchecked_left;
int gc_passes, gc_result;
struct jffs2_flash_io *gc_io;

u32 rec_unchecked(void *) { return unchecked_left; }

// A pass that writes one node: enough to fill the page in two passes.
int rec_gc_pass(void *)
{
	gc_passes++;
	if (gc_result)
		return gc_result;
	static u8 node[40];
	memset(node, 0x77, sizeof(node));
	struct mtd_kvec vec = {node, sizeof(node)};
	size_t done;
	u32 to = gc_io->wbuf_ofs + gc_io->wbuf_len;
	mutex_guard g(*gc_io->alloc_sem); // as the collector's reservation holds it
	return jffs2_io_writev(gc_io, &vec, 1, to, &done, 0);
}

const struct jffs2_flash_ops rec_ops = {
	.prealloc_refs = rec_prealloc,
	.account_padding = rec_padding,
	.after_flush = rec_flush,
	.recover = rec_recover,
	.refile = rec_refile,
	.data_pending = rec_pending,
	.unchecked_size = rec_unchecked,
	.gc_pass = rec_gc_pass,
	.erase_done = rec_done,
	.erase_failed = rec_failed,
};

struct rig {
	struct testflash *tf = nullptr;
	struct jffs2_flash_io io = {};
	fs_record rec = {};
	int setup = -1;
};

bool make(struct ktest *t, rig *r, const char *desc)
{
	char buf[160];
	strlcpy(buf, desc, sizeof(buf));
	r->tf = testflash_create(buf);
	if (IS_ERR(r->tf)) {
		ktest_fail(t, __FILE__, __LINE__, "testflash_create(%s): %ld", desc, PTR_ERR(r->tf));
		r->tf = nullptr;
		return false;
	}
	init_completion(&r->rec.erased);
	r->setup = jffs2_flash_setup(&r->io, &r->tf->mtd);
	r->io.ops = &rec_ops;
	r->io.fs = &r->rec;
	return true;
}

void unmake(rig *r)
{
	if (!r->setup)
		jffs2_flash_cleanup(&r->io);
	if (r->tf)
		testflash_destroy(r->tf);
}

void setup_by_device_type(struct ktest *t)
{
	struct row {
		const char *desc;
		int ret;
		u32 page, marker, sector, flash;
		const char *line;
	} const rows[] = {
		{"size=0x100000,erase=0x10000", 0, 0, 12, 0x10000, 0x100000, nullptr},
		{"type=ecc,size=0x100000,erase=0x10000", 0, 64, 64, 0x10000, 0x100000, nullptr},
		{"type=ecc,write=8,size=0x100000,erase=0x10000", 0, 8, 16, 0x10000, 0x100000, nullptr},
		{"type=nand,size=0x100000,erase=0x20000", 0, 2048, 0, 0x20000, 0x100000,
		 "JFFS2 write-buffering enabled buffer (2048) erasesize (131072)"},
		{"type=nand,oob=0,size=0x100000,erase=0x20000", 0, 0, 0, 0x20000, 0x100000, nullptr},
		{"type=dataflash,size=1057056,erase=1056", 0, 1056, 0, 8448, 1056000,
		 "JFFS2 flash size adjusted to 1031KiB"},
		{"type=ubi,size=0x100000,erase=0x10000", 0, 0, 0, 0x10000, 0x100000, nullptr},
		{"type=ubi,write=512,size=0x100000,erase=0x10000", 0, 512, 0, 0x10000, 0x100000,
		 "JFFS2 write-buffering enabled buffer (512) erasesize (65536)"},
	};
	for (const row &w : rows) {
		rig r;
		ktest_capture_start();
		bool made = make(t, &r, w.desc);
		const char *log = ktest_capture_stop();
		if (!made)
			continue;
		KEXPECT_EQ(t, r.setup, w.ret);
		KEXPECT_EQ(t, r.io.wbuf_pagesize, w.page);
		KEXPECT_EQ(t, r.io.cleanmarker_size, w.marker);
		KEXPECT_EQ(t, r.io.sector_size, w.sector);
		KEXPECT_EQ(t, r.io.flash_size, w.flash);
		if (w.line)
			KEXPECT_STR_CONTAINS(t, log, w.line);
		unmake(&r);
	}
	// A NAND spare area with nothing free for users is refused.
	rig r;
	if (make(t, &r, "type=nand,size=0x100000,erase=0x20000")) {
		jffs2_flash_cleanup(&r.io);
		struct mtd_ecc_layout *saved = r.tf->mtd.ecclayout;
		r.tf->mtd.ecclayout = nullptr;
		ktest_capture_start();
		r.setup = jffs2_flash_setup(&r.io, &r.tf->mtd);
		KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "inconsistent device description");
		KEXPECT_EQ(t, r.setup, -EINVAL);
		r.tf->mtd.ecclayout = saved;
		unmake(&r);
	}
}

int write_at(struct jffs2_flash_io *io, u32 to, size_t len, u8 fill, u32 ino)
{
	u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	memset(buf, fill, len);
	struct mtd_kvec vec = {buf, len};
	size_t done = 0;
	int ret = jffs2_io_writev(io, &vec, 1, to, &done, ino);
	kfree(buf);
	return ret ? ret : (int)(len - done);
}

void buffer_holds_nodes_and_pads(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=nand,size=0x100000,erase=0x20000"))
		return;
	u8 *flash = r.tf->store;
	KEXPECT_EQ(t, write_at(&r.io, 0x20000, 100, 0x11, 5), 0);
	KEXPECT_EQ(t, write_at(&r.io, 0x20064, 60, 0x22, 5), 0);
	KEXPECT_EQ(t, r.io.wbuf_len, 160);
	KEXPECT_EQ(t, r.rec.pending_ino, 5);
	KEXPECT_EQ(t, flash[0x20000], 0xFF); // nothing on flash yet
	u8 back[200];
	size_t got = 0;
	KEXPECT_EQ(t, jffs2_io_read(&r.io, 0x20000, 200, &got, back), 0);
	KEXPECT(t, back[0] == 0x11 && back[99] == 0x11 && back[100] == 0x22 && back[159] == 0x22 && back[160] == 0xFF);
	// A node in another block first sends the old page out, padded.
	KEXPECT_EQ(t, write_at(&r.io, 0x40000, 8, 0x33, 0), 0);
	KEXPECT(t, flash[0x20000] == 0x11 && flash[0x2009F] == 0x22);
	auto *pad = reinterpret_cast<struct jffs2_unknown_node *>(flash + 0x200A0);
	KEXPECT_EQ(t, pad->nodetype, JFFS2_NODETYPE_PADDING);
	KEXPECT_EQ(t, pad->totlen, 2048 - 160);
	KEXPECT_EQ(t, jffs2_check_header(pad, 2048 - 160), JFFS2_NODE_OK);
	KEXPECT_EQ(t, r.rec.pad_len, 0); // that padding is not accounted
	// A sync pads with accounting: the rest of the page is counted wasted.
	KEXPECT_EQ(t, jffs2_flush_wbuf(&r.io, JFFS2_PAD_ACCOUNTING), 0);
	KEXPECT(t, r.rec.pad_ofs == 0x40008 && r.rec.pad_len == 2048 - 8);
	KEXPECT_EQ(t, r.io.wbuf_ofs, 0x40800);
	KEXPECT_EQ(t, r.io.wbuf_len, 0);
	// The first page fills the buffer, whole pages after it go straight
	// out, the tail stays.
	u32 flushes = r.rec.flushes;
	KEXPECT_EQ(t, write_at(&r.io, 0x40800, 5000, 0x44, 0), 0);
	KEXPECT(t, flash[0x40800] == 0x44 && flash[0x417FF] == 0x44 && flash[0x41800] == 0xFF);
	KEXPECT_EQ(t, r.io.wbuf_ofs, 0x41800);
	KEXPECT_EQ(t, r.io.wbuf_len, 5000 - 4096);
	KEXPECT_EQ(t, r.rec.flushes, flushes + 1);
	unmake(&r);
}

// A block erased and reused while the empty buffer still points past its
// start: the next node there moves the buffer, no stop.
void empty_buffer_moves_back(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=ecc,size=0x100000,erase=0x10000"))
		return;
	r.io.wbuf_ofs = 0x18000;
	r.io.wbuf_len = 0;
	KEXPECT_EQ(t, write_at(&r.io, 0x10040, 20, 0x77, 0), 0);
	KEXPECT_EQ(t, r.io.wbuf_ofs, 0x10040);
	KEXPECT_EQ(t, jffs2_flush_wbuf(&r.io, JFFS2_PAD_NOACCOUNT), 0);
	KEXPECT(t, r.tf->store[0x10040] == 0x77 && r.tf->store[0x10053] == 0x77);
	unmake(&r);
}

void failed_page_write(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=ecc,size=0x100000,erase=0x10000,fail_write=0x10040:1"))
		return;
	KEXPECT_EQ(t, write_at(&r.io, 0x10040, 20, 0x55, 7), 0);
	ktest_capture_start();
	KEXPECT_EQ(t, jffs2_io_flush_pad(&r.io), 0); // the second try goes through
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "jffs2_flush_wbuf(): Write failed with -5");
	KEXPECT_EQ(t, r.rec.recovers, 1);
	KEXPECT(t, r.tf->store[0x10040] == 0x55 && r.tf->store[0x10053] == 0x55);
	// Whole pages written past the buffer: a failure refiles the block.
	char fault[] = "fail_write=0x20040:1";
	KEXPECT_EQ(t, testflash_set_fault(r.tf, fault), 0);
	KEXPECT_EQ(t, write_at(&r.io, 0x20000, 128, 0x66, 0), -EIO);
	KEXPECT_EQ(t, r.rec.refiled, 0x20000);
	unmake(&r);
}

// A node that began on the page before the failed one is read back and
// moves with the buffer; whole pages are written at the new place.
void recovery_moves_the_nodes(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=ecc,size=0x100000,erase=0x10000,fail_write=0x10040:1"))
		return;
	KEXPECT_EQ(t, write_at(&r.io, 0x10000, 100, 0x11, 0), 0); // page 0x10000 out, 36 bytes buffered
	recover_from = 0x10000;
	recover_to = 0x20000;
	ktest_capture_start();
	KEXPECT_EQ(t, write_at(&r.io, 0x10064, 50, 0x22, 0), -EIO); // fills the page, whose write fails
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "jffs2_flush_wbuf(): Write failed with -5");
	KEXPECT_STR_CONTAINS(t, log, "Recovery of wbuf succeeded to 00020000");
	KEXPECT_EQ(t, recover_result, 0);
	const u8 *moved = r.tf->store + 0x20000;
	KEXPECT(t, moved[0] == 0x11 && moved[99] == 0x11 && moved[100] == 0x22 && moved[127] == 0x22);
	KEXPECT_EQ(t, r.io.wbuf_ofs, 0x20080);
	KEXPECT_EQ(t, r.io.wbuf_len, 0);
	// A range less than a page stays in the buffer at its new place.
	KEXPECT_EQ(t, write_at(&r.io, 0x20080, 10, 0x33, 0), 0);
	KEXPECT_EQ(t, jffs2_wbuf_relocate(&r.io, 0x20080, 0x30040), 0);
	KEXPECT(t, r.io.wbuf_ofs == 0x30040 && r.io.wbuf_len == 10 && r.io.wbuf[9] == 0x33);
	KEXPECT_EQ(t, jffs2_wbuf_relocate(&r.io, 0x30040, 0x4003C), -EINVAL); // 4 bytes left in that page
	recover_from = recover_to = 0;
	unmake(&r);
}

void ecc_results_on_reads(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=nand,size=0x100000,erase=0x20000,ecc=0x800:-74"))
		return;
	u8 buf[16];
	size_t got;
	ktest_capture_start();
	KEXPECT_EQ(t, jffs2_io_read(&r.io, 0x800, 16, &got, buf), 0);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "mtd->read(0x10 bytes from 0x800) returned ECC error");
	char fault[] = "ecc=0x800:-117";
	KEXPECT_EQ(t, testflash_set_fault(r.tf, fault), 0);
	KEXPECT_EQ(t, jffs2_io_read(&r.io, 0x800, 16, &got, buf), 0);
	KEXPECT_EQ(t, r.tf->mtd.corrected, 1);
	unmake(&r);
}

// The collector's flush: only for an inode with data waiting; padding
// while unchecked space remains, else passes until the page went out.
void collector_flush(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=ecc,size=0x100000,erase=0x10000"))
		return;
	DEFINE_MUTEX(alloc_sem);
	r.io.alloc_sem = &alloc_sem;
	gc_io = &r.io;
	KEXPECT_EQ(t, write_at(&r.io, 0x10000, 20, 0x55, 9), 0);
	KEXPECT(t, jffs2_wbuf_pending(&r.io, 9) && jffs2_wbuf_pending(&r.io, 0) && !jffs2_wbuf_pending(&r.io, 3));
	KEXPECT_EQ(t, jffs2_io_flush_gc(&r.io, 3), 0);
	KEXPECT_EQ(t, r.io.wbuf_len, 20);
	unchecked_left = 100;
	KEXPECT_EQ(t, jffs2_io_flush_gc(&r.io, 9), 0);
	KEXPECT(t, r.io.wbuf_len == 0 && r.io.wbuf_ofs == 0x10040 && !jffs2_wbuf_pending(&r.io, 0));
	KEXPECT(t, r.rec.pad_ofs == 0x10014 && r.rec.pad_len == 64 - 20);
	unchecked_left = 0;
	gc_passes = 0;
	KEXPECT_EQ(t, write_at(&r.io, 0x10040, 20, 0x55, 9), 0); // never flushes: no alloc_sem needed
	KEXPECT_EQ(t, jffs2_io_flush_gc(&r.io, 9), 0);
	KEXPECT_EQ(t, gc_passes, 2); // 20 + 40 in the page, then 40 more send it out
	KEXPECT_EQ(t, r.io.wbuf_ofs, 0x10080);
	KEXPECT(t, r.tf->store[0x10040] == 0x55 && r.tf->store[0x1007F] == 0x77);
	// A failing pass pads instead.
	KEXPECT_EQ(t, write_at(&r.io, r.io.wbuf_ofs + r.io.wbuf_len, 8, 0x55, 9), 0);
	gc_result = -ENOSPC;
	gc_passes = 0;
	KEXPECT_EQ(t, jffs2_io_flush_gc(&r.io, 9), 0);
	KEXPECT(t, gc_passes == 1 && r.io.wbuf_len == 0);
	gc_result = 0;
	KEXPECT(t, !mutex_is_locked(&alloc_sem));
	unmake(&r);
}

int erase_and_wait(rig *r, u32 block_ofs, void *block)
{
	init_completion(&r->rec.erased);
	r->rec.done_block = r->rec.failed_block = nullptr;
	u32 fail = 0;
	int ret = jffs2_erase_start(&r->io, block_ofs, block, &fail);
	if (!ret)
		wait_for_completion(&r->rec.erased);
	return ret;
}

void erase_check_and_markers(struct ktest *t)
{
	const char *descs[] = {"size=0x40000,erase=0x10000", "size=0x40000,erase=0x10000,direct=1",
			       "type=ecc,size=0x40000,erase=0x10000"};
	int block;
	for (const char *desc : descs) {
		rig r;
		if (!make(t, &r, desc))
			continue;
		memset(r.tf->store + 0x10000, 0, 0x100); // as a host image would have it
		KEXPECT_EQ(t, erase_and_wait(&r, 0x10000, &block), 0);
		KEXPECT(t, r.rec.done_block == &block);
		u32 bad = 0;
		KEXPECT_EQ(t, jffs2_erase_check_and_mark(&r.io, 0x10000, &bad), 0);
		auto *m = reinterpret_cast<struct jffs2_unknown_node *>(r.tf->store + 0x10000);
		KEXPECT_EQ(t, m->nodetype, JFFS2_NODETYPE_CLEANMARKER);
		KEXPECT_EQ(t, m->totlen, r.io.cleanmarker_size);
		KEXPECT_EQ(t, jffs2_check_header(m, 0x10000), JFFS2_NODE_OK);
		KEXPECT_EQ(t, r.tf->store[0x1000C], 0xFF);
		// A word that did not erase fails the block at its offset.
		r.tf->store[0x2F001] = 0;
		ktest_capture_start();
		KEXPECT_EQ(t, jffs2_erase_check_and_mark(&r.io, 0x20000, &bad), 1);
		KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "Newly-erased block contained word 0x");
		KEXPECT_EQ(t, bad, 0x2F000);
		unmake(&r);
	}
	rig r;
	if (!make(t, &r, "type=nand,size=0x100000,erase=0x20000"))
		return;
	u32 bad = 0;
	KEXPECT_EQ(t, jffs2_check_nand_cleanmarker(&r.io, 0x20000), 1);
	KEXPECT_EQ(t, jffs2_check_oob_empty(&r.io, 0x20000, 0), 0);
	KEXPECT_EQ(t, jffs2_erase_check_and_mark(&r.io, 0x20000, &bad), 0);
	KEXPECT_EQ(t, r.tf->store[0x20000], 0xFF); // no marker in the data
	const u8 marker[8] = {0x85, 0x19, 0x03, 0x20, 0x08, 0, 0, 0};
	KEXPECT(t, !memcmp(r.tf->store + r.tf->mtd.size + 0x20000 / 2048 * 64 + 2, marker, 8));
	KEXPECT_EQ(t, jffs2_check_nand_cleanmarker(&r.io, 0x20000), 0);
	KEXPECT_EQ(t, jffs2_check_oob_empty(&r.io, 0x20000, 1), 0);
	KEXPECT_EQ(t, jffs2_check_oob_empty(&r.io, 0x20000, 0), 1);
	unmake(&r);
}

void erase_failures(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=nand,size=0x100000,erase=0x20000,fail_erase=1:2"))
		return;
	int block;
	u32 failures = 0;
	for (int round = 0; round < 2; round++) {
		ktest_capture_start();
		KEXPECT_EQ(t, erase_and_wait(&r, 0x20000, &block), 0);
		KEXPECT_STR_CONTAINS(t, ktest_capture_stop(),
				     "Erase at 0x00020000 finished, but state != MTD_ERASE_DONE. State is 0x10 instead.");
		KEXPECT(t, r.rec.failed_block == &block && r.rec.fail_addr == 0x20000);
		ktest_capture_start();
		int fate = jffs2_erase_failure_fate(&r.io, 0x20000, &failures, r.rec.fail_addr);
		const char *log = ktest_capture_stop();
		KEXPECT_EQ(t, fate, round ? JFFS2_ERASE_BAD : JFFS2_ERASE_RETRY);
		if (round)
			KEXPECT_STR_CONTAINS(t, log, "JFFS2: marking eraseblock at 00020000\n as bad");
	}
	KEXPECT_EQ(t, r.tf->bad[1], 1);
	KEXPECT_EQ(t, r.tf->mtd.badblocks, 1);
	// Unknown failing address, or not NAND: bad at once.
	u32 once = 0;
	KEXPECT_EQ(t, jffs2_erase_failure_fate(&r.io, 0x40000, &once, MTD_FAIL_ADDR_UNKNOWN), JFFS2_ERASE_BAD);
	char fault[] = "fail_erase=2:1:-30";
	KEXPECT_EQ(t, testflash_set_fault(r.tf, fault), 0);
	ktest_capture_start();
	KEXPECT_EQ(t, erase_and_wait(&r, 0x40000, &block), -EROFS);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "Erase at 0x00040000 failed immediately: -EROFS. Is the sector locked?");
	// A read error while checking puts the block on the bad list.
	char ecc[] = "ecc=0x60010:-74";
	KEXPECT_EQ(t, testflash_set_fault(r.tf, ecc), 0);
	u32 bad = 0;
	ktest_capture_start();
	KEXPECT_EQ(t, jffs2_erase_check_and_mark(&r.io, 0x60000, &bad), 1);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "Read of newly-erased block at 0x00060000 failed: -74. Putting on bad_list");
	unmake(&r);
}

} // namespace

KTEST_SUITE(jffs2_flash, "jffs2_flash", KTEST_LATE, {"setup_by_device_type", setup_by_device_type},
	    {"buffer_holds_nodes_and_pads", buffer_holds_nodes_and_pads}, {"failed_page_write", failed_page_write},
	    {"empty_buffer_moves_back", empty_buffer_moves_back},
	    {"recovery_moves_the_nodes", recovery_moves_the_nodes},
	    {"ecc_results_on_reads", ecc_results_on_reads}, {"collector_flush", collector_flush}, {"erase_check_and_markers", erase_check_and_markers},
	    {"erase_failures", erase_failures});
