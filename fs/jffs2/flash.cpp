// The filesystem's side of the flash path: node reads and writes through
// the write buffer, the buffer's list moves and accounting, and the
// pending-erase loop moving blocks from erase_pending to free.
#include "jffs2_fs.h"
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/sched.h>

namespace {

struct jffs2_fs_info *fs_of(void *fs) { return static_cast<struct jffs2_fs_info *>(fs); }

struct jffs2_block *block_at(struct jffs2_fs_info *c, u32 ofs) { return &c->blocks[ofs / c->sector_size]; }

int prealloc_refs(void *fs, u32, int n) { return jffs2_prealloc_raw_node_refs(fs_of(fs), (u32)n); }

void account_padding(void *fs, u32 ofs, u32 len)
{
	struct jffs2_fs_info *c = fs_of(fs);
	struct jffs2_block *jeb = block_at(c, ofs);
	spin_guard g(c->erase_completion_lock);
	if (jeb->free_size < len) {
		printk(KERN_CRIT "jffs2_flush_wbuf(): Accounting error. wbuf at 0x%08x has 0x%03x bytes, 0x%03x left.\n",
		       c->io.wbuf_ofs, c->io.wbuf_len, len);
		printk(KERN_CRIT "jffs2_flush_wbuf(): But free_size for block at 0x%08x is only 0x%08x\n", jeb->offset,
		       jeb->free_size);
		BUG();
	}
	if (!jffs2_link_node_ref(c, jeb, ofs | REF_STALE, len, nullptr))
		return;
	jeb->dirty_size -= len;
	c->dirty_size -= len;
	jeb->wasted_size += len;
	c->wasted_size += len;
}

// Blocks emptied while their last nodes sat in the buffer may go now.
void after_flush(void *fs)
{
	struct jffs2_fs_info *c = fs_of(fs);
	spin_guard g(c->erase_completion_lock);
	for (unsigned long n = 0; !list_empty(&c->erasable_pending_wbuf_list); n++) {
		struct jffs2_block *jeb = list_entry(c->erasable_pending_wbuf_list.next, struct jffs2_block, list);
		if ((jiffies + n) & 127) {
			list_move_tail(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			jffs2_erase_pending_trigger(c);
		} else {
			list_move_tail(&jeb->list, &c->erasable_list);
		}
	}
}

// A page could not be written: the block takes no more nodes.
void refile(void *fs, u32 block_ofs)
{
	struct jffs2_fs_info *c = fs_of(fs);
	struct jffs2_block *jeb = block_at(c, block_ofs);
	spin_guard g(c->erase_completion_lock);
	if (jeb == c->nextblock)
		c->nextblock = nullptr;
	else
		list_del(&jeb->list);
	BUG_ON(!jeb->first_node);
	list_add(&jeb->list, &c->bad_used_list);
	c->wasted_size += jeb->free_size;
	c->free_size -= jeb->free_size;
	jeb->wasted_size += jeb->free_size;
	jeb->free_size = 0;
}

void data_pending(void *fs, u32) { fs_of(fs)->os_priv->s_dirt = 1; }

u32 unchecked_size(void *fs) { return fs_of(fs)->unchecked_size; }

int gc_pass(void *fs) { return jffs2_garbage_collect_pass(fs_of(fs)); }

void erase_done(void *fs, void *block)
{
	struct jffs2_fs_info *c = fs_of(fs);
	auto *jeb = static_cast<struct jffs2_block *>(block);
	mutex_lock(&c->erase_free_sem);
	{
		spin_guard g(c->erase_completion_lock);
		list_move_tail(&jeb->list, &c->erase_complete_list);
		jffs2_erase_pending_trigger(c);
	}
	mutex_unlock(&c->erase_free_sem);
	wake_up(&c->erase_wait);
}

void erase_failed(void *fs, void *block, u32 fail_addr)
{
	struct jffs2_fs_info *c = fs_of(fs);
	auto *jeb = static_cast<struct jffs2_block *>(block);
	int fate = jffs2_erase_failure_fate(&c->io, jeb->offset, &jeb->erase_failures, fail_addr);
	mutex_lock(&c->erase_free_sem);
	{
		spin_guard g(c->erase_completion_lock);
		c->erasing_size -= c->sector_size;
		if (fate == JFFS2_ERASE_RETRY) {
			c->dirty_size += c->sector_size;
			jeb->dirty_size = c->sector_size;
			list_move_tail(&jeb->list, &c->erase_pending_list);
		} else {
			c->bad_size += c->sector_size;
			c->nr_erasing_blocks--;
			list_move_tail(&jeb->list, &c->bad_list);
		}
	}
	mutex_unlock(&c->erase_free_sem);
	wake_up(&c->erase_wait);
}

const struct jffs2_flash_ops fs_flash_ops = {
	.prealloc_refs = prealloc_refs,
	.account_padding = account_padding,
	.after_flush = after_flush,
	.recover = nullptr,
	.refile = refile,
	.data_pending = data_pending,
	.unchecked_size = unchecked_size,
	.gc_pass = gc_pass,
	.erase_done = erase_done,
	.erase_failed = erase_failed,
};

void free_block_refs(struct jffs2_block *jeb)
{
	for (struct jffs2_node_ref *r = jeb->first_node; r;) {
		struct jffs2_node_ref *next = r->next_phys;
		jffs2_free_node_ref(r);
		r = next;
	}
	jeb->first_node = jeb->last_node = jeb->gc_node = nullptr;
}

// Under both locks: the block's space and nodes leave the accounting.
void take_for_erasing(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	c->erasing_size += c->sector_size;
	c->used_size -= jeb->used_size;
	c->dirty_size -= jeb->dirty_size;
	c->wasted_size -= jeb->wasted_size;
	c->unchecked_size -= jeb->unchecked_size;
	c->free_size -= jeb->free_size;
	jeb->used_size = jeb->dirty_size = jeb->wasted_size = jeb->unchecked_size = jeb->free_size = 0;
	for (struct jffs2_node_ref *r = jeb->first_node; r; r = r->next_phys)
		jffs2_unlink_ref_from_inode(c, r);
	list_move_tail(&jeb->list, &c->erasing_list);
}

void start_erase(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	u32 fail_addr = MTD_FAIL_ADDR_UNKNOWN;
	int err = jffs2_erase_start(&c->io, jeb->offset, jeb, &fail_addr);
	if (!err)
		return;
	if (err != -ENOMEM && err != -EAGAIN) {
		erase_failed(c, jeb, fail_addr);
		return;
	}
	mutex_lock(&c->erase_free_sem);
	{
		spin_guard g(c->erase_completion_lock);
		c->erasing_size -= c->sector_size;
		c->dirty_size += c->sector_size;
		jeb->dirty_size = c->sector_size;
		list_move_tail(&jeb->list, &c->erase_pending_list);
	}
	mutex_unlock(&c->erase_free_sem);
}

void mark_erased(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	u32 bad_offset = MTD_FAIL_ADDR_UNKNOWN;
	(void)jffs2_prealloc_raw_node_refs(c, 1);
	int ret = jffs2_erase_check_and_mark(&c->io, jeb->offset, &bad_offset);
	if (ret == -ENOMEM) {
		jffs2_erase_pending_trigger(c);
		mutex_guard m(c->erase_free_sem);
		spin_guard g(c->erase_completion_lock);
		list_move_tail(&jeb->list, &c->erase_complete_list);
		return;
	}
	if (ret) {
		{
			mutex_guard m(c->erase_free_sem);
			spin_guard g(c->erase_completion_lock);
			list_move_tail(&jeb->list, &c->erasing_list);
		}
		erase_failed(c, jeb, bad_offset);
		return;
	}
	{
		mutex_guard m(c->erase_free_sem);
		spin_guard g(c->erase_completion_lock);
		c->erasing_size -= c->sector_size;
		c->free_size += c->sector_size;
		jeb->free_size = c->sector_size;
		if (c->cleanmarker_size && c->mtd->type != MTD_TYPE_NAND)
			(void)jffs2_link_node_ref(c, jeb, jeb->offset | REF_IN_USE, c->cleanmarker_size, nullptr);
		list_move_tail(&jeb->list, &c->free_list);
		c->nr_erasing_blocks--;
		c->nr_free_blocks++;
		jffs2_dbg_acct_sanity_check(c, jeb);
	}
	wake_up(&c->erase_wait);
}

bool erase_progress(struct jffs2_fs_info *c)
{
	spin_guard g(c->erase_completion_lock);
	return !list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list) ||
	       list_empty(&c->erasing_list);
}

// One step of the loop: 1 when a finished block was checked, 0 when an
// erase was started, -1 when nothing is left to do.
int erase_step(struct jffs2_fs_info *c)
{
	struct jffs2_block *jeb;
	bool finished;
	{
		mutex_guard m(c->erase_free_sem);
		spin_guard g(c->erase_completion_lock);
		finished = !list_empty(&c->erase_complete_list);
		if (finished) {
			jeb = list_entry(c->erase_complete_list.next, struct jffs2_block, list);
			list_move_tail(&jeb->list, &c->erase_checking_list);
		} else if (!list_empty(&c->erase_pending_list)) {
			jeb = list_entry(c->erase_pending_list.next, struct jffs2_block, list);
			take_for_erasing(c, jeb);
		} else {
			return -1;
		}
	}
	if (finished) {
		mark_erased(c, jeb);
		return 1;
	}
	free_block_refs(jeb);
	start_erase(c, jeb);
	return 0;
}

} // namespace

extern "C" void jffs2_flash_io_init(struct jffs2_fs_info *c)
{
	c->io.ops = &fs_flash_ops;
	c->io.fs = c;
	c->io.alloc_sem = &c->alloc_sem;
}

extern "C" void jffs2_erase_pending_trigger(struct jffs2_fs_info *c)
{
	c->os_priv->s_dirt = 1;
}

// count 0: everything pending. A caller asking for a count waits for
// erases it started, as a writer short of free blocks needs them.
extern "C" void jffs2_erase_pending_blocks(struct jffs2_fs_info *c, int count)
{
	for (;;) {
		int step = erase_step(c);
		if (step > 0 && !--count)
			return;
		if (step < 0) {
			if (count <= 0 || erase_progress(c))
				return;
			wait_event(c->erase_wait, erase_progress(c));
		}
		cond_resched();
	}
}

extern "C" int jffs2_flash_read(struct jffs2_fs_info *c, u32 ofs, size_t len, void *buf)
{
	size_t retlen = 0;
	int err = jffs2_io_read(&c->io, ofs, len, &retlen, static_cast<u8 *>(buf));
	// Corrected bit flips leave good data.
	if (err == -EUCLEAN)
		err = 0;
	if (!err && retlen != len)
		err = -EIO;
	return err;
}

extern "C" int jffs2_flash_writev(struct jffs2_fs_info *c, const struct mtd_kvec *vecs, unsigned long count, u32 to,
				  size_t *retlen, u32 ino)
{
	return jffs2_io_writev(&c->io, vecs, count, to, retlen, ino);
}

extern "C" int jffs2_flash_write(struct jffs2_fs_info *c, u32 ofs, size_t len, size_t *retlen, const u8 *buf)
{
	return jffs2_io_write(&c->io, ofs, len, retlen, buf);
}

extern "C" int jffs2_flush_wbuf_pad(struct jffs2_fs_info *c)
{
	return jffs2_io_flush_pad(&c->io);
}

extern "C" int jffs2_flush_wbuf_gc(struct jffs2_fs_info *c, u32 ino)
{
	return jffs2_io_flush_gc(&c->io, ino);
}

extern "C" bool jffs2_wbuf_dirty(struct jffs2_fs_info *c)
{
	return c->io.wbuf_pagesize && c->io.wbuf_len;
}
