// Stand-ins until the compressors, the write buffer and erasing are built:
// data stored as it is, writes straight to the device, erases run at once.
#include "jffs2_fs.h"
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/printk.h>

// Turns blocks queued for erasing into free ones, and gives compression and flash writes their
// simplest form, with no buffering in between. Erasing takes blocks off erase_pending_list one at
// a time: accounting and node references go first, then the device erases, and the block ends on
// free_list or, after a failure, on bad_list. The size counters and block lists change under
// erase_completion_lock, while erase_free_sem lets one erasing pass run at a time.
extern "C" u16 jffs2_compress(struct jffs2_fs_info *c, struct jffs2_inode_info *f, unsigned char *data_in,
			      unsigned char **cpage_out, u32 *datalen, u32 *cdatalen)
{
	(void)c;
	(void)f;
	*cpage_out = data_in;
	// With 4096 bytes offered and room for 3000, both lengths become 3000 and the remaining 1096
	// bytes are left to the caller.
	if (*datalen > *cdatalen)
		*datalen = *cdatalen;
	*cdatalen = *datalen;
	return JFFS2_COMPR_NONE;
}

// Nothing to free: jffs2_compress hands back data_in itself, so freeing comprbuf would free the
// caller's own data.
extern "C" void jffs2_free_comprbuf(unsigned char *comprbuf, unsigned char *orig)
{
	(void)comprbuf;
	(void)orig;
}

extern "C" int jffs2_flash_writev(struct jffs2_fs_info *c, const struct mtd_kvec *vecs, unsigned long count, u32 to,
				  size_t *retlen, u32 ino)
{
	(void)ino;
	if (c->mtd->writev)
		return c->mtd->writev(c->mtd, vecs, count, to, retlen);
	*retlen = 0;
	for (unsigned long i = 0; i < count; i++) {
		if (!vecs[i].len)
			continue;
		size_t done = 0;
		int err = c->mtd->write(c->mtd, to, vecs[i].len, &done, static_cast<const u8 *>(vecs[i].base));
		*retlen += done;
		// Advancing by what was written makes the next piece follow directly on flash.
		to += (u32)done;
		// A short write without a device error also stops here and returns 0, so success is known
		// only once retlen matches the length asked for.
		if (err || done != vecs[i].len)
			return err;
	}
	return 0;
}

extern "C" int jffs2_flash_write(struct jffs2_fs_info *c, u32 ofs, size_t len, size_t *retlen, const u8 *buf)
{
	return c->mtd->write(c->mtd, ofs, len, retlen, buf);
}

extern "C" int jffs2_flush_wbuf_pad(struct jffs2_fs_info *c)
{
	(void)c;
	return 0;
}

extern "C" int jffs2_flush_wbuf_gc(struct jffs2_fs_info *c, u32 ino)
{
	(void)c;
	(void)ino;
	return 0;
}

extern "C" bool jffs2_wbuf_dirty(struct jffs2_fs_info *c)
{
	(void)c;
	return false;
}

namespace {

void erase_done(struct mtd_erase_request *req)
{
	complete(static_cast<struct completion *>(req->priv));
}

// Takes the block's accounting and references away, as erasing starts.
void start_erase(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	spin_guard g(c->erase_completion_lock);
	// The references must leave their inodes' chains before free_block_refs frees them, or those
	// chains would point at freed memory.
	for (struct jffs2_node_ref *r = jeb->first_node; r; r = r->next_phys)
		jffs2_unlink_ref_from_inode(c, r);
	// The block's shares move into erasing_size. With 40000 bytes used and 25536 dirty in a
	// 65536-byte sector, those totals fall by that much and erasing_size rises by 65536, so the
	// sum stays the same.
	c->used_size -= jeb->used_size;
	c->dirty_size -= jeb->dirty_size;
	c->wasted_size -= jeb->wasted_size;
	c->unchecked_size -= jeb->unchecked_size;
	c->free_size -= jeb->free_size;
	c->erasing_size += c->sector_size;
	jeb->used_size = jeb->dirty_size = jeb->wasted_size = jeb->unchecked_size = jeb->free_size = 0;
}

// An erased block with its clean marker, ready to fill.
int finish_erase(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	struct jffs2_unknown_node marker = {JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_CLEANMARKER, c->cleanmarker_size, 0};
	// The CRC covers the first 8 bytes only, so the zero in hdr_crc does not affect it.
	marker.hdr_crc = jffs2_header_crc(&marker);
	size_t got = 0;
	if (c->cleanmarker_size) {
		int err = jffs2_flash_write(c, jeb->offset, sizeof(marker), &got, reinterpret_cast<u8 *>(&marker));
		// Failing before any counter changes matters: on an error the caller itself takes the
		// sector out of erasing_size.
		if (err || got != sizeof(marker))
			return err ? err : -EIO;
	}
	spin_guard g(c->erase_completion_lock);
	c->erasing_size -= c->sector_size;
	c->free_size += c->sector_size;
	jeb->free_size = c->sector_size;
	if (c->cleanmarker_size)
		(void)jffs2_link_node_ref(c, jeb, jeb->offset | REF_IN_USE, c->cleanmarker_size, nullptr);
	list_add_tail(&jeb->list, &c->free_list);
	c->nr_free_blocks++;
	c->nr_erasing_blocks--;
	jffs2_dbg_acct_sanity_check(c, jeb);
	return 0;
}

void free_block_refs(struct jffs2_block *jeb);

} // namespace

extern "C" void jffs2_erase_pending_trigger(struct jffs2_fs_info *c)
{
	c->os_priv->s_dirt = 1;
}

extern "C" void jffs2_erase_pending_blocks(struct jffs2_fs_info *c, int count)
{
	mutex_lock(&c->erase_free_sem);
	// A count of 0 runs until the pending list is empty; otherwise blocks that fail use up the
	// count too.
	for (int done = 0; !count || done < count; done++) {
		struct jffs2_block *jeb;
		{
			// The lock is held only while the block is taken, because waiting for the erase can
			// sleep.
			spin_guard g(c->erase_completion_lock);
			if (list_empty(&c->erase_pending_list))
				break;
			jeb = list_entry(c->erase_pending_list.next, struct jffs2_block, list);
			list_del(&jeb->list);
		}
		(void)jffs2_prealloc_raw_node_refs(c, 1);
		start_erase(c, jeb);
		free_block_refs(jeb);
		// This lives on the stack and the device reaches it through req.priv, so once an erase is
		// accepted the round must not end before erase_done has run.
		struct completion done_erase;
		init_completion(&done_erase);
		struct mtd_erase_request req = {};
		req.mtd = c->mtd;
		req.addr = jeb->offset;
		req.len = c->sector_size;
		req.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
		req.callback = erase_done;
		req.priv = &done_erase;
		int err = c->mtd->erase(c->mtd, &req);
		if (!err) {
			wait_for_completion(&done_erase);
			// A failed marker write is treated like a failed erase and sends the block to
			// bad_list.
			err = req.state == MTD_ERASE_DONE ? finish_erase(c, jeb) : -EIO;
		}
		if (err) {
			printk(KERN_WARNING "Erase at 0x%08x failed: %d\n", jeb->offset, err);
			spin_guard g(c->erase_completion_lock);
			c->erasing_size -= c->sector_size;
			c->bad_size += c->sector_size;
			c->nr_erasing_blocks--;
			list_add_tail(&jeb->list, &c->bad_list);
		}
	}
	mutex_unlock(&c->erase_free_sem);
	// Waiters are woken even if nothing was erased, so they have to test their condition again.
	wake_up(&c->erase_wait);
}

namespace {

void free_block_refs(struct jffs2_block *jeb)
{
	for (struct jffs2_node_ref *r = jeb->first_node; r;) {
		struct jffs2_node_ref *next = r->next_phys;
		jffs2_free_node_ref(r);
		r = next;
	}
	jeb->first_node = jeb->last_node = jeb->gc_node = nullptr;
}

} // namespace
