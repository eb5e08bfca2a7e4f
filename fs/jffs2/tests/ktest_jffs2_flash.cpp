// JFFS2's flash layer on the test flash, on a record set up as mount sets
// it: set-up by device type, the write buffer (nodes held and read back,
// padding and its accounting, pages past it, a failed page write and the
// recovery of its nodes, the collector's flush), ECC results on reads,
// erasing with its check, markers and failures, and the lists each moves.
#include "../../../drivers/mtd/tests/testflash.h"
#include "../jffs2_fs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

extern "C" void jffs2_free_blocks(struct jffs2_fs_info *c);

namespace {

struct rig {
	struct testflash *tf = nullptr;
	struct jffs2_fs_info *c = nullptr;
	struct super_block *sb = nullptr;
	int setup = -1;
};

void init_record(struct jffs2_fs_info *c, struct super_block *sb, struct mtd_device *mtd)
{
	jffs2_init_fs_info(c, sb, mtd);
	sb->s_fs_info = c;
	struct list_head *all[] = {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list,
				   &c->erasable_pending_wbuf_list, &c->erasing_list, &c->erase_checking_list,
				   &c->erase_pending_list, &c->erase_complete_list, &c->free_list, &c->bad_list,
				   &c->bad_used_list};
	for (struct list_head *l : all)
		INIT_LIST_HEAD(l);
}

// Every block erased, with its clean marker where the device keeps it in
// the data, and free in ascending order.
int add_blocks(struct jffs2_fs_info *c)
{
	c->nr_blocks = c->flash_size / c->sector_size;
	c->blocks = static_cast<struct jffs2_block *>(kzalloc(c->nr_blocks * sizeof(struct jffs2_block), GFP_KERNEL));
	if (!c->blocks)
		return -ENOMEM;
	for (u32 i = 0; i < c->nr_blocks; i++) {
		struct jffs2_block *jeb = &c->blocks[i];
		jeb->offset = i * c->sector_size;
		jeb->free_size = c->sector_size;
		c->free_size += c->sector_size;
		if (c->cleanmarker_size && c->mtd->type != MTD_TYPE_NAND) {
			if (jffs2_prealloc_raw_node_refs(c, jeb, 1))
				return -ENOMEM;
			spin_guard g(c->erase_completion_lock);
			(void)jffs2_link_node_ref(c, jeb, jeb->offset | REF_IN_USE, c->cleanmarker_size, nullptr);
		}
		list_add_tail(&jeb->list, &c->free_list);
	}
	c->nr_free_blocks = c->nr_blocks;
	return 0;
}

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
	r->c = static_cast<struct jffs2_fs_info *>(kzalloc(sizeof(struct jffs2_fs_info), GFP_KERNEL));
	r->sb = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
	if (!r->c || !r->sb) {
		ktest_fail(t, __FILE__, __LINE__, "no memory for the record");
		return false;
	}
	init_record(r->c, r->sb, &r->tf->mtd);
	r->setup = jffs2_flash_setup(&r->c->io, &r->tf->mtd);
	if (!r->setup && add_blocks(r->c)) {
		ktest_fail(t, __FILE__, __LINE__, "no memory for the blocks");
		return false;
	}
	return true;
}

void unmake(rig *r)
{
	if (r->c) {
		jffs2_free_ino_caches(r->c);
		jffs2_free_blocks(r->c);
		if (!r->setup)
			jffs2_flash_cleanup(&r->c->io);
		kfree(r->c);
	}
	kfree(r->sb);
	if (r->tf)
		testflash_destroy(r->tf);
}

struct jffs2_block *block_at(rig *r, u32 ofs) { return &r->c->blocks[ofs / r->c->sector_size]; }

bool on_list(struct list_head *head, struct jffs2_block *jeb)
{
	struct list_head *p;
	list_for_each(p, head)
	{
		if (p == &jeb->list)
			return true;
	}
	return false;
}

// Writers' next block, as a reservation takes it from the free list.
void use_block(rig *r, u32 ofs)
{
	struct jffs2_fs_info *c = r->c;
	struct jffs2_block *jeb = block_at(r, ofs);
	spin_guard g(c->erase_completion_lock);
	if (c->nextblock == jeb)
		return;
	if (c->nextblock)
		list_add_tail(&c->nextblock->list, &c->clean_list);
	list_del_init(&jeb->list);
	c->nr_free_blocks--;
	c->nextblock = jeb;
}

struct jffs2_inode_cache *new_ino(rig *r, u32 ino)
{
	struct jffs2_inode_cache *ic = jffs2_alloc_inode_cache();
	if (!ic)
		return nullptr;
	memset(ic, 0, sizeof(*ic));
	ic->ino = ino;
	ic->nodes = reinterpret_cast<struct jffs2_node_ref *>(ic);
	ic->pino_nlink = 1;
	ic->state = INO_STATE_PRESENT;
	jffs2_add_ino_cache(r->c, ic);
	return ic;
}

// Raw bytes through the buffer, as a writer does under alloc_sem.
int write_at(rig *r, u32 to, size_t len, u8 fill, u32 ino)
{
	u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	memset(buf, fill, len);
	struct mtd_kvec vec = {buf, len};
	size_t done = 0;
	mutex_lock(&r->c->alloc_sem);
	int ret = jffs2_flash_writev(r->c, &vec, 1, to, &done, ino);
	mutex_unlock(&r->c->alloc_sem);
	kfree(buf);
	return ret ? ret : (int)(len - done);
}

// A node of ic written at the write position of the block at to and
// accounted; null when the write failed.
struct jffs2_node_ref *node_at(rig *r, u32 to, size_t len, u8 fill, struct jffs2_inode_cache *ic)
{
	use_block(r, to);
	if (jffs2_prealloc_raw_node_refs(r->c, block_at(r, to), 1) || write_at(r, to, len, fill, ic ? ic->ino : 0))
		return nullptr;
	struct jffs2_node_ref *ref = jffs2_add_physical_node_ref(r->c, to | REF_IN_USE, PAD(len), ic);
	return IS_ERR(ref) ? nullptr : ref;
}

int flush(rig *r, int pad)
{
	mutex_guard g(r->c->alloc_sem);
	return jffs2_flush_wbuf(&r->c->io, pad);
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
		if (made) {
			KEXPECT_EQ(t, r.setup, w.ret);
			KEXPECT_EQ(t, r.c->io.wbuf_pagesize, w.page);
			KEXPECT_EQ(t, r.c->cleanmarker_size, w.marker);
			KEXPECT_EQ(t, r.c->sector_size, w.sector);
			KEXPECT_EQ(t, r.c->flash_size, w.flash);
			if (w.line)
				KEXPECT_STR_CONTAINS(t, log, w.line);
		}
		unmake(&r);
	}
	// A NAND spare area with nothing free for users is refused.
	rig r;
	if (make(t, &r, "type=nand,size=0x100000,erase=0x20000")) {
		jffs2_flash_cleanup(&r.c->io);
		struct mtd_ecc_layout *saved = r.tf->mtd.ecclayout;
		r.tf->mtd.ecclayout = nullptr;
		ktest_capture_start();
		r.setup = jffs2_flash_setup(&r.c->io, &r.tf->mtd);
		KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "inconsistent device description");
		KEXPECT_EQ(t, r.setup, -EINVAL);
		r.tf->mtd.ecclayout = saved;
	}
	unmake(&r);
}

void buffer_holds_nodes_and_pads(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=nand,size=0x100000,erase=0x20000")) {
		unmake(&r);
		return;
	}
	struct jffs2_fs_info *c = r.c;
	u8 *flash = r.tf->store;
	struct jffs2_inode_cache *ic = new_ino(&r, 5);
	KEXPECT(t, node_at(&r, 0x20000, 100, 0x11, ic) && node_at(&r, 0x20064, 60, 0x22, ic));
	KEXPECT_EQ(t, c->io.wbuf_len, 160);
	KEXPECT_EQ(t, r.sb->s_dirt, 1); // data waiting: the write-back must come
	KEXPECT(t, jffs2_wbuf_pending(&c->io, 5) && !jffs2_wbuf_pending(&c->io, 6));
	KEXPECT_EQ(t, flash[0x20000], 0xFF); // nothing on flash yet
	u8 back[200];
	KEXPECT_EQ(t, jffs2_flash_read(c, 0x20000, 200, back), 0);
	KEXPECT(t, back[0] == 0x11 && back[99] == 0x11 && back[100] == 0x22 && back[159] == 0x22 && back[160] == 0xFF);
	// A node in another block first sends the old page out, padded.
	KEXPECT(t, node_at(&r, 0x40000, 8, 0x33, nullptr));
	KEXPECT(t, flash[0x20000] == 0x11 && flash[0x2009F] == 0x22);
	auto *pad = reinterpret_cast<struct jffs2_unknown_node *>(flash + 0x200A0);
	KEXPECT_EQ(t, pad->nodetype, JFFS2_NODETYPE_PADDING);
	KEXPECT_EQ(t, pad->totlen, 2048 - 160);
	KEXPECT_EQ(t, jffs2_check_header(pad, 2048 - 160), JFFS2_NODE_OK);
	// That padding is not accounted: the old block's tail was wasted when
	// it was closed.
	KEXPECT(t, c->wasted_size == 0 && block_at(&r, 0x20000)->last_node &&
			   ref_offset(block_at(&r, 0x20000)->last_node) == 0x20064);
	// A sync pads with accounting: the rest of the page is counted wasted.
	KEXPECT_EQ(t, flush(&r, JFFS2_PAD_ACCOUNTING), 0);
	struct jffs2_block *b2 = block_at(&r, 0x40000);
	KEXPECT(t, ref_offset(b2->last_node) == 0x40008 && ref_obsolete(b2->last_node));
	KEXPECT(t, b2->wasted_size == 2048 - 8 && b2->dirty_size == 0 && b2->free_size == 0x20000 - 2048);
	KEXPECT(t, c->wasted_size == 2048 - 8 && c->dirty_size == 0);
	KEXPECT_EQ(t, c->io.wbuf_ofs, 0x40800);
	KEXPECT_EQ(t, c->io.wbuf_len, 0);
	// The first page fills the buffer, whole pages after it go straight
	// out in one write, the tail stays; the page that went out lets a
	// block waiting for it go to be erased.
	struct jffs2_block *waiting = block_at(&r, 0xA0000);
	list_move_tail(&waiting->list, &c->erasable_pending_wbuf_list);
	u32 programs = r.tf->program_count[2];
	KEXPECT_EQ(t, write_at(&r, 0x40800, 7000, 0x44, 0), 0);
	KEXPECT(t, flash[0x40800] == 0x44 && flash[0x41FFF] == 0x44 && flash[0x42000] == 0xFF);
	KEXPECT_EQ(t, c->io.wbuf_ofs, 0x42000);
	KEXPECT_EQ(t, c->io.wbuf_len, 7000 - 6144);
	KEXPECT_EQ(t, r.tf->program_count[2], programs + 2);
	KEXPECT(t, list_empty(&c->erasable_pending_wbuf_list) &&
			   (on_list(&c->erase_pending_list, waiting) || on_list(&c->erasable_list, waiting)));
	unmake(&r);
}

// A block erased and reused while the empty buffer still points past its
// start: the next node there moves the buffer, no stop.
void empty_buffer_moves_back(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=ecc,size=0x100000,erase=0x10000")) {
		unmake(&r);
		return;
	}
	r.c->io.wbuf_ofs = 0x18000;
	r.c->io.wbuf_len = 0;
	KEXPECT_EQ(t, write_at(&r, 0x10040, 20, 0x77, 0), 0);
	KEXPECT_EQ(t, r.c->io.wbuf_ofs, 0x10040);
	KEXPECT_EQ(t, flush(&r, JFFS2_PAD_NOACCOUNT), 0);
	KEXPECT(t, r.tf->store[0x10040] == 0x77 && r.tf->store[0x10053] == 0x77);
	unmake(&r);
}

// A failed page write: the block takes no more nodes and its node is
// written again elsewhere, which the second try of a sync sends out.
// Whole pages failing past the buffer refile the block, its free tail
// wasted so that its last node keeps its length.
void failed_page_write(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=ecc,size=0x100000,erase=0x10000,fail_write=0x10040:1")) {
		unmake(&r);
		return;
	}
	struct jffs2_fs_info *c = r.c;
	struct jffs2_inode_cache *ic = new_ino(&r, 7);
	struct jffs2_node_ref *old = node_at(&r, 0x10040, 20, 0x55, ic);
	KEXPECT(t, old != nullptr);
	ktest_capture_start();
	{
		mutex_guard g(c->alloc_sem);
		KEXPECT_EQ(t, jffs2_flush_wbuf_pad(c), 0);
	}
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "jffs2_flush_wbuf(): Write failed with -5");
	struct jffs2_block *b1 = block_at(&r, 0x10000);
	KEXPECT(t, on_list(&c->bad_used_list, b1) && c->nextblock != b1 && b1->free_size == 0);
	KEXPECT_EQ(t, b1->wasted_size, 0x10000 - 0x40 - 20);
	struct jffs2_node_ref *moved = ic->nodes;
	KEXPECT(t, old && ref_obsolete(old) && moved != old && !ref_obsolete(moved));
	u32 at = ref_offset(moved);
	KEXPECT(t, at / 0x10000 != 1 && r.tf->store[at] == 0x55 && r.tf->store[at + 19] == 0x55);
	KEXPECT_EQ(t, c->io.wbuf_len, 0);
	char fault[] = "fail_write=0x20040:1";
	KEXPECT_EQ(t, testflash_set_fault(r.tf, fault), 0);
	use_block(&r, 0x20000);
	KEXPECT_EQ(t, write_at(&r, 0x20040, 128, 0x66, 0), -EIO);
	struct jffs2_block *b2 = block_at(&r, 0x20000);
	KEXPECT(t, on_list(&c->bad_used_list, b2) && c->nextblock != b2);
	KEXPECT(t, b2->free_size == 0 && b2->wasted_size == 0x10000 - 0x40 && ref_obsolete(b2->last_node) &&
			   ref_offset(b2->last_node) == 0x20040);
	unmake(&r);
}

// A node that began on the page before the failed one is read back and
// moves with the buffer, whole pages written at the new place; the bytes
// of a node not yet accounted stay for its writer to write again.
void recovery_moves_the_nodes(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=ecc,size=0x100000,erase=0x10000,fail_write=0x10080:1")) {
		unmake(&r);
		return;
	}
	struct jffs2_fs_info *c = r.c;
	struct jffs2_inode_cache *ic = new_ino(&r, 3);
	struct jffs2_node_ref *old = node_at(&r, 0x10040, 100, 0x11, ic); // page 0x10040 out, 36 bytes buffered
	KEXPECT(t, old != nullptr);
	u32 to = list_entry(c->free_list.next, struct jffs2_block, list)->offset + c->cleanmarker_size;
	char line[64];
	snprintf(line, sizeof(line), "Recovery of wbuf succeeded to %08x", to);
	ktest_capture_start();
	KEXPECT_EQ(t, write_at(&r, 0x100A4, 50, 0x22, 3), -EIO); // fills the page, whose write fails
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "jffs2_flush_wbuf(): Write failed with -5");
	KEXPECT_STR_CONTAINS(t, log, line);
	KEXPECT(t, old && ref_obsolete(old) && ic->nodes != old && ref_offset(ic->nodes) == to);
	KEXPECT(t, on_list(&c->bad_used_list, block_at(&r, 0x10000)));
	const u8 *moved = r.tf->store + to;
	KEXPECT(t, moved[0] == 0x11 && moved[63] == 0x11 && moved[64] == 0xFF);
	KEXPECT_EQ(t, c->io.wbuf_ofs, to + 64);
	KEXPECT_EQ(t, c->io.wbuf_len, 36);
	u8 back[104];
	KEXPECT_EQ(t, jffs2_flash_read(c, to, sizeof(back), back), 0);
	KEXPECT(t, back[0] == 0x11 && back[99] == 0x11 && back[100] == 0xFF);
	// A range less than a page stays in the buffer at its new place.
	KEXPECT_EQ(t, write_at(&r, to + 100, 10, 0x33, 0), 0);
	KEXPECT_EQ(t, jffs2_wbuf_relocate(&c->io, to + 100, 0x30040), 0);
	KEXPECT(t, c->io.wbuf_ofs == 0x30040 && c->io.wbuf_len == 10 && c->io.wbuf[9] == 0x33);
	KEXPECT_EQ(t, jffs2_wbuf_relocate(&c->io, 0x30040, 0x4003C), -EINVAL); // 4 bytes left in that page
	unmake(&r);
}

void ecc_results_on_reads(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=nand,size=0x100000,erase=0x20000,ecc=0x800:-74")) {
		unmake(&r);
		return;
	}
	u8 buf[16];
	size_t got;
	ktest_capture_start();
	KEXPECT_EQ(t, jffs2_io_read(&r.c->io, 0x800, 16, &got, buf), 0);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "mtd->read(0x10 bytes from 0x800) returned ECC error");
	char fault[] = "ecc=0x800:-117";
	KEXPECT_EQ(t, testflash_set_fault(r.tf, fault), 0);
	KEXPECT_EQ(t, jffs2_io_read(&r.c->io, 0x800, 16, &got, buf), 0);
	KEXPECT_EQ(t, r.tf->mtd.corrected, 1);
	unmake(&r);
}

// A dirty block holding its clean marker, dirt and three live 40-byte
// dirents of ic, for collection.
struct jffs2_block *dirty_block(rig *r, u32 ofs, struct jffs2_inode_cache *ic, struct jffs2_node_ref **refs)
{
	struct jffs2_fs_info *c = r->c;
	struct jffs2_block *jeb = block_at(r, ofs);
	(void)jffs2_prealloc_raw_node_refs(c, jeb, 4);
	spin_guard g(c->erase_completion_lock);
	list_del_init(&jeb->list);
	c->nr_free_blocks--;
	u32 at = ofs + c->sector_size - jeb->free_size;
	if (at != ofs) {
		// Its clean marker, which collection drops.
		auto *m = reinterpret_cast<struct jffs2_unknown_node *>(r->tf->store + ofs);
		m->magic = JFFS2_MAGIC_BITMASK;
		m->nodetype = JFFS2_NODETYPE_CLEANMARKER;
		m->totlen = at - ofs;
		m->hdr_crc = jffs2_header_crc(m);
	}
	(void)jffs2_link_node_ref(c, jeb, at | REF_STALE, 40, nullptr);
	for (u32 i = 0; i < 3; i++) {
		auto *n = reinterpret_cast<struct jffs2_raw_dirent *>(r->tf->store + at + 40 * (i + 1));
		memset(n, 0x70 + i, 40);
		n->magic = JFFS2_MAGIC_BITMASK;
		n->nodetype = JFFS2_NODETYPE_DIRENT;
		n->totlen = 40;
		n->hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(n));
		n->pino = ic->ino;
		n->nsize = 0;
		n->node_crc = jffs2_crc(n, 32);
		n->name_crc = jffs2_crc(n->name, 0);
		// Sound and of a directory not in core: copied as they are.
		refs[i] = jffs2_link_node_ref(c, jeb, (at + 40 * (i + 1)) | REF_PRISTINE, 40, ic);
	}
	list_add_tail(&jeb->list, &c->dirty_list);
	return jeb;
}

// The collector's flush: only for an inode with data waiting; padding
// while unchecked space remains, else collection passes until the page
// went out; a failing pass pads instead.
void collector_flush(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=ecc,size=0x100000,erase=0x10000")) {
		unmake(&r);
		return;
	}
	struct jffs2_fs_info *c = r.c;
	const u32 B = 0x10000 + c->cleanmarker_size; // past the clean marker
	struct jffs2_inode_cache *ic = new_ino(&r, 9);
	ic->state = INO_STATE_CHECKEDABSENT;
	KEXPECT(t, node_at(&r, B, 20, 0x55, ic));
	KEXPECT(t, jffs2_wbuf_pending(&c->io, 9) && jffs2_wbuf_pending(&c->io, 0) && !jffs2_wbuf_pending(&c->io, 3));
	KEXPECT_EQ(t, jffs2_flush_wbuf_gc(c, 3), 0);
	KEXPECT_EQ(t, c->io.wbuf_len, 20);
	c->unchecked_size = 100;
	KEXPECT_EQ(t, jffs2_flush_wbuf_gc(c, 9), 0);
	c->unchecked_size = 0;
	KEXPECT(t, c->io.wbuf_len == 0 && c->io.wbuf_ofs == B + 0x40 && !jffs2_wbuf_pending(&c->io, 0));
	struct jffs2_block *b1 = block_at(&r, B);
	KEXPECT(t, ref_offset(b1->last_node) == B + 0x14 && ref_obsolete(b1->last_node) && b1->wasted_size == 64 - 20);
	struct jffs2_node_ref *src[3];
	dirty_block(&r, 0x30000, ic, src);
	KEXPECT(t, node_at(&r, B + 0x40, 20, 0x55, ic));
	KEXPECT_EQ(t, jffs2_flush_wbuf_gc(c, 9), 0);
	// 20 + 40 in the page, then the next 40 send it out: two copied.
	KEXPECT(t, ref_obsolete(src[0]) && ref_obsolete(src[1]) && !ref_obsolete(src[2]));
	KEXPECT_EQ(t, c->io.wbuf_ofs, B + 0x80);
	KEXPECT_EQ(t, c->io.wbuf_len, 0xA4 - 0x80);
	KEXPECT(t, r.tf->store[B + 0x40] == 0x55 && !memcmp(r.tf->store + B + 0x54, r.tf->store + ref_offset(src[0]), 40) &&
			   !memcmp(r.tf->store + B + 0x7C, r.tf->store + ref_offset(src[1]), 4));
	// A failing pass (nothing to collect) pads instead: the collector
	// chooses from every list, so the block is left on none.
	{
		spin_guard g(c->erase_completion_lock);
		c->gcblock = nullptr;
	}
	KEXPECT(t, node_at(&r, B + 0xA4, 8, 0x55, ic));
	u32 wasted = c->wasted_size;
	KEXPECT_EQ(t, jffs2_flush_wbuf_gc(c, 9), 0);
	KEXPECT(t, c->io.wbuf_len == 0 && c->io.wbuf_ofs == B + 0xC0 && !ref_obsolete(src[2]));
	KEXPECT(t, c->wasted_size == wasted + 20 && ref_offset(b1->last_node) == B + 0xAC);
	KEXPECT(t, !mutex_is_locked(&c->alloc_sem));
	unmake(&r);
}

// Out of the lists and the accounting, as the erase loop takes a block.
void take_for_erasing(rig *r, struct jffs2_block *jeb)
{
	struct jffs2_fs_info *c = r->c;
	mutex_guard m(c->erase_free_sem);
	spin_guard g(c->erase_completion_lock);
	if (on_list(&c->free_list, jeb)) {
		c->nr_free_blocks--;
		c->nr_erasing_blocks++;
	}
	c->free_size -= jeb->free_size;
	c->dirty_size -= jeb->dirty_size;
	c->used_size -= jeb->used_size;
	jeb->free_size = jeb->dirty_size = jeb->used_size = 0;
	c->erasing_size += c->sector_size;
	list_move_tail(&jeb->list, &c->erasing_list);
}

bool erase_ended(struct jffs2_fs_info *c)
{
	spin_guard g(c->erase_completion_lock);
	return list_empty(&c->erasing_list);
}

int erase_and_wait(rig *r, u32 block_ofs)
{
	struct jffs2_block *jeb = block_at(r, block_ofs);
	take_for_erasing(r, jeb);
	u32 fail = 0;
	int ret = jffs2_erase_start(&r->c->io, block_ofs, jeb, &fail);
	if (!ret)
		wait_event(r->c->erase_wait, erase_ended(r->c));
	return ret;
}

void erase_check_and_markers(struct ktest *t)
{
	const char *descs[] = {"size=0x40000,erase=0x10000", "size=0x40000,erase=0x10000,direct=1",
			       "type=ecc,size=0x40000,erase=0x10000"};
	for (const char *desc : descs) {
		rig r;
		if (!make(t, &r, desc)) {
			unmake(&r);
			continue;
		}
		memset(r.tf->store + 0x10000, 0, 0x100); // as a host image would have it
		r.sb->s_dirt = 0;
		KEXPECT_EQ(t, erase_and_wait(&r, 0x10000), 0);
		// Done: queued for its check, and the write-back asked for.
		KEXPECT(t, on_list(&r.c->erase_complete_list, block_at(&r, 0x10000)) && r.sb->s_dirt);
		u32 bad = 0;
		KEXPECT_EQ(t, jffs2_erase_check_and_mark(&r.c->io, 0x10000, &bad), 0);
		auto *m = reinterpret_cast<struct jffs2_unknown_node *>(r.tf->store + 0x10000);
		KEXPECT_EQ(t, m->nodetype, JFFS2_NODETYPE_CLEANMARKER);
		KEXPECT_EQ(t, m->totlen, r.c->cleanmarker_size);
		KEXPECT_EQ(t, jffs2_check_header(m, 0x10000), JFFS2_NODE_OK);
		KEXPECT_EQ(t, r.tf->store[0x1000C], 0xFF);
		// A word that did not erase fails the block at its offset.
		r.tf->store[0x2F001] = 0;
		ktest_capture_start();
		KEXPECT_EQ(t, jffs2_erase_check_and_mark(&r.c->io, 0x20000, &bad), 1);
		KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "Newly-erased block contained word 0x");
		KEXPECT_EQ(t, bad, 0x2F000);
		unmake(&r);
	}
	rig r;
	if (!make(t, &r, "type=nand,size=0x100000,erase=0x20000")) {
		unmake(&r);
		return;
	}
	struct jffs2_flash_io *io = &r.c->io;
	u32 bad = 0;
	KEXPECT_EQ(t, jffs2_check_nand_cleanmarker(io, 0x20000), 1);
	KEXPECT_EQ(t, jffs2_check_oob_empty(io, 0x20000, 0), 0);
	KEXPECT_EQ(t, jffs2_erase_check_and_mark(io, 0x20000, &bad), 0);
	KEXPECT_EQ(t, r.tf->store[0x20000], 0xFF); // no marker in the data
	const u8 marker[8] = {0x85, 0x19, 0x03, 0x20, 0x08, 0, 0, 0};
	KEXPECT(t, !memcmp(r.tf->store + r.tf->mtd.size + 0x20000 / 2048 * 64 + 2, marker, 8));
	KEXPECT_EQ(t, jffs2_check_nand_cleanmarker(io, 0x20000), 0);
	KEXPECT_EQ(t, jffs2_check_oob_empty(io, 0x20000, 1), 0);
	KEXPECT_EQ(t, jffs2_check_oob_empty(io, 0x20000, 0), 1);
	unmake(&r);
}

// NAND: a failed erase at a known address is tried once more (the block
// back on erase_pending, counted dirty), the second marks it bad.
void erase_failures(struct ktest *t)
{
	rig r;
	if (!make(t, &r, "type=nand,size=0x100000,erase=0x20000,fail_erase=1:2")) {
		unmake(&r);
		return;
	}
	struct jffs2_fs_info *c = r.c;
	struct jffs2_block *b1 = block_at(&r, 0x20000);
	for (int round = 0; round < 2; round++) {
		ktest_capture_start();
		KEXPECT_EQ(t, erase_and_wait(&r, 0x20000), 0);
		const char *log = ktest_capture_stop();
		KEXPECT_STR_CONTAINS(t, log,
				     "Erase at 0x00020000 finished, but state != MTD_ERASE_DONE. State is 0x10 instead.");
		KEXPECT_EQ(t, b1->erase_failures, (u32)round + 1);
		KEXPECT_EQ(t, c->erasing_size, 0);
		if (round) {
			KEXPECT_STR_CONTAINS(t, log, "JFFS2: marking eraseblock at 00020000\n as bad");
			KEXPECT(t, on_list(&c->bad_list, b1) && c->bad_size == 0x20000 && c->nr_erasing_blocks == 0);
		} else {
			KEXPECT(t, on_list(&c->erase_pending_list, b1) && b1->dirty_size == 0x20000 &&
					   c->dirty_size == 0x20000);
		}
	}
	KEXPECT_EQ(t, r.tf->bad[1], 1);
	KEXPECT_EQ(t, r.tf->mtd.badblocks, 1);
	// Unknown failing address, or not NAND: bad at once.
	u32 once = 0;
	KEXPECT_EQ(t, jffs2_erase_failure_fate(&c->io, 0x40000, &once, MTD_FAIL_ADDR_UNKNOWN), JFFS2_ERASE_BAD);
	char fault[] = "fail_erase=2:1:-30";
	KEXPECT_EQ(t, testflash_set_fault(r.tf, fault), 0);
	ktest_capture_start();
	u32 fail = 0;
	KEXPECT_EQ(t, jffs2_erase_start(&c->io, 0x40000, block_at(&r, 0x40000), &fail), -EROFS);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "Erase at 0x00040000 failed immediately: -EROFS. Is the sector locked?");
	// A read error while checking puts the block on the bad list.
	char ecc[] = "ecc=0x60010:-74";
	KEXPECT_EQ(t, testflash_set_fault(r.tf, ecc), 0);
	u32 bad = 0;
	ktest_capture_start();
	KEXPECT_EQ(t, jffs2_erase_check_and_mark(&c->io, 0x60000, &bad), 1);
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
