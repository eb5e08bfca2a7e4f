// Erasing a block: the request to the device, its completion, the check
// that the block reads all ones and its new clean marker.
#include "jffs2_fs.h"
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Allocated behind the request: which block of which filesystem.
struct erase_priv {
	struct jffs2_block *block;
	struct jffs2_flash_io *io;
};

// One allocation for both, so container_of leads from the request back to the whole and a single
// kfree releases everything.
struct erase_alloc {
	struct mtd_erase_request req;
	struct erase_priv priv;
};

// In place when the device maps the whole block; -1 when it does not.
int check_mapped(struct jffs2_flash_io *io, u32 block_ofs, u32 *bad_offset)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	struct mtd_device *mtd = c->mtd;
	void *virt = nullptr;
	size_t len = 0;
	if (!mtd->direct_map || mtd->direct_map(mtd, block_ofs, c->sector_size, &len, &virt, nullptr))
		return -1;
	// A mapping shorter than the block is no use for the check; it is given back before check_read
	// takes over, and a length of 0 leaves nothing to unmap.
	if (len < c->sector_size) {
		if (len)
			mtd->direct_unmap(mtd, block_ofs, len);
		return -1;
	}
	const u64 *w = static_cast<const u64 *>(virt);
	int ret = 0;
	// The first word that is not all ones ends the scan; at i = 3 the offset reported is block_ofs
	// + 24.
	for (u32 i = 0; i < c->sector_size / 8; i++)
		if (w[i] != ~0ull) {
			printk(KERN_WARNING "Newly-erased block contained word 0x%lx at offset 0x%08tx\n",
			       (unsigned long)w[i], (ptrdiff_t)(block_ofs + i * 8));
			*bad_offset = block_ofs + i * 8;
			ret = 1;
			break;
		}
	mtd->direct_unmap(mtd, block_ofs, len);
	return ret;
}

// A failed read gives 1 just as wrong data does, and mark_erased then treats the block as failed.
// Negative results are left for a check that could not be made.
int check_piece(struct jffs2_flash_io *io, u32 ofs, u32 n, u8 *buf, u32 *bad_offset)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	size_t got = 0;
	int ret = c->mtd->read(c->mtd, ofs, n, &got, buf);
	if (ret) {
		printk(KERN_WARNING "Read of newly-erased block at 0x%08x failed: %d. Putting on bad_list\n", ofs, ret);
		*bad_offset = ofs;
		return 1;
	}
	// The tail of a short read was not filled by this call, so comparing it would say nothing
	// about the flash.
	if (got != n) {
		printk(KERN_WARNING "Short read from newly-erased block at 0x%08x. Wanted %d, got %zd\n", ofs, (int)n, got);
		*bad_offset = ofs;
		return 1;
	}
	for (u32 i = 0; i + 8 <= n; i += 8) {
		u64 w;
		memcpy(&w, buf + i, 8);
		if (w != ~0ull) {
			printk(KERN_WARNING "Newly-erased block contained word 0x%lx at offset 0x%08x\n", (unsigned long)w,
			       ofs + i);
			*bad_offset = ofs + i;
			return 1;
		}
	}
	return 0;
}

int check_read(struct jffs2_flash_io *io, u32 block_ofs, u32 *bad_offset)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	u8 *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
	if (!buf) {
		printk(KERN_WARNING "Failed to allocate page buffer for verifying erase at 0x%08x. Refiling\n", block_ofs);
		// Not 1: on -ENOMEM mark_erased puts the block back on erase_complete_list to be checked
		// again, instead of failing it.
		return -ENOMEM;
	}
	int ret = 0;
	// Stops after the first bad piece. A sector of 10240 bytes would go as 4096, 4096 and 2048.
	for (u32 done = 0; !ret && done < c->sector_size;) {
		u32 n = min_t(u32, 4096, c->sector_size - done);
		ret = check_piece(io, block_ofs + done, n, buf, bad_offset);
		done += n;
	}
	kfree(buf);
	return ret;
}

int write_marker(struct jffs2_flash_io *io, u32 block_ofs, u32 *bad_offset)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	if (c->mtd->type == MTD_TYPE_NAND) {
		int ret = jffs2_write_nand_cleanmarker(io, block_ofs);
		*bad_offset = block_ofs;
		// Errors become 1, since mark_erased would take a plain -ENOMEM for a check to repeat.
		return ret ? 1 : 0;
	}
	if (!c->cleanmarker_size)
		return 0;
	struct jffs2_unknown_node marker = {};
	marker.magic = JFFS2_MAGIC_BITMASK;
	marker.nodetype = JFFS2_NODETYPE_CLEANMARKER;
	// Only the header is written below; with a larger cleanmarker_size the rest stays all ones,
	// while mark_erased accounts the full length.
	marker.totlen = c->cleanmarker_size;
	marker.hdr_crc = jffs2_header_crc(&marker);
	struct mtd_kvec vec = {&marker, sizeof(marker)};
	size_t done = 0;
	int ret = jffs2_io_direct_writev(io, &vec, 1, block_ofs, &done);
	*bad_offset = block_ofs;
	if (ret) {
		printk(KERN_WARNING "Write clean marker to block at 0x%08x failed: %d\n", block_ofs, ret);
		return 1;
	}
	if (done != sizeof(marker)) {
		printk(KERN_WARNING "Short write to newly-erased block at 0x%08x: Wanted %zd, got %zd\n", block_ofs,
		       sizeof(marker), done);
		return 1;
	}
	return 0;
}

} // namespace

// A finished block is only queued from here, on erase_complete_list; the pending-erase loop checks
// and marks it later.
extern "C" void jffs2_erase_callback(struct mtd_erase_request *req)
{
	auto *a = container_of(req, struct erase_alloc, req);
	struct jffs2_fs_info *c = jffs2_io_fs(a->priv.io);
	if (req->state == MTD_ERASE_DONE) {
		jffs2_erase_done(c, a->priv.block);
	} else {
		printk(KERN_WARNING "Erase at 0x%08x finished, but state != MTD_ERASE_DONE. State is 0x%x instead.\n",
		       req->addr, req->state);
		jffs2_erase_failed(c, a->priv.block, req->fail_addr);
	}
	// Comes last, as the calls above still read the request and priv.
	kfree(a);
}

extern "C" int jffs2_erase_start(struct jffs2_flash_io *io, u32 block_ofs, struct jffs2_block *block, u32 *fail_addr)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	auto *a = static_cast<struct erase_alloc *>(kzalloc(sizeof(struct erase_alloc), GFP_KERNEL));
	if (!a) {
		printk(KERN_WARNING "kmalloc for struct erase_info in jffs2_erase_block failed. Refiling block for later\n");
		return -ENOMEM;
	}
	a->priv = {block, io};
	a->req.mtd = c->mtd;
	a->req.addr = block_ofs;
	a->req.len = c->sector_size;
	// Preset, so a device that names no address leaves the unknown value, which
	// jffs2_erase_failure_fate answers with JFFS2_ERASE_BAD.
	a->req.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
	a->req.callback = jffs2_erase_callback;
	a->req.priv = &a->priv;
	int ret = c->mtd->erase(c->mtd, &a->req);
	// Once accepted, the request belongs to the callback, which may have freed it already, so
	// nothing in it is touched after success.
	if (!ret)
		return 0;
	*fail_addr = a->req.fail_addr;
	kfree(a);
	if (ret == -ENOMEM || ret == -EAGAIN)
		return ret;
	if (ret == -EROFS)
		printk(KERN_WARNING "Erase at 0x%08x failed immediately: -EROFS. Is the sector locked?\n", block_ofs);
	else
		printk(KERN_WARNING "Erase at 0x%08x failed immediately: errno %d\n", block_ofs, ret);
	return ret;
}

// The check comes first because the marker itself puts bits other than ones into the block. Gives
// 0 for a block ready for use, 1 for a bad one and -ENOMEM when the check has to be repeated.
extern "C" int jffs2_erase_check_and_mark(struct jffs2_flash_io *io, u32 block_ofs, u32 *bad_offset)
{
	int ret = check_mapped(io, block_ofs, bad_offset);
	if (ret < 0)
		ret = check_read(io, block_ofs, bad_offset);
	if (ret)
		return ret;
	return write_marker(io, block_ofs, bad_offset);
}

// NAND with a known failing address gets one more try, then is marked
// bad on the device; anything else is bad at once.
extern "C" int jffs2_erase_failure_fate(struct jffs2_flash_io *io, u32 block_ofs, u32 *erase_failures, u32 fail_addr)
{
	if (jffs2_io_fs(io)->mtd->type != MTD_TYPE_NAND || fail_addr == MTD_FAIL_ADDR_UNKNOWN)
		return JFFS2_ERASE_BAD;
	return jffs2_write_nand_badblock(io, block_ofs, erase_failures, fail_addr) ? JFFS2_ERASE_BAD
										   : JFFS2_ERASE_RETRY;
}
