// The write buffer: one page collecting nodes for flash programmed only
// in whole pages, seen by reads before it reaches the flash; the NAND
// spare area's clean marker and bad-block marks.
#include "jffs2_fs.h"
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Node writes enter through jffs2_io_writev(), which places a one-page buffer at the write
// address, tops it up, programs it when full and sends whole pages beyond it straight to the
// device. wbuf_ofs and wbuf_len describe the page being gathered, and jffs2_io_read() lays those
// bytes over what the device returns. A flush needs alloc_sem held; when it fails, recovery gets
// its turn, and jffs2_wbuf_relocate() can move the nodes to a new place. jffs2_flash_setup() has
// to run first, since a zero wbuf_pagesize is what turns the buffer paths off.
constexpr u8 oob_cleanmarker[8] = {0x85, 0x19, 0x03, 0x20, 0x08, 0x00, 0x00, 0x00};

constexpr u8 TYPE_NOR = 3, TYPE_DATAFLASH = 6, TYPE_UBI = 7;

// Without a spare area this returns 0 with wbuf_pagesize still 0, so the device is written
// unbuffered. A spare area whose layout is missing or has no free bytes is refused. oobbuf is as
// large as the one request jffs2_check_oob_empty() makes.
int setup_nand(struct jffs2_flash_io *io, struct mtd_device *mtd)
{
	jffs2_io_fs(io)->cleanmarker_size = 0;
	if (!mtd->oobsize)
		return 0;
	if (!mtd->ecclayout || !mtd->ecclayout->oobavail) {
		printk(KERN_ERR "inconsistent device description\n");
		return -EINVAL;
	}
	io->oobavail = mtd->ecclayout->oobavail;
	io->oobbuf = static_cast<u8 *>(kmalloc(4 * io->oobavail, GFP_KERNEL));
	if (!io->oobbuf)
		return -ENOMEM;
	io->wbuf_pagesize = mtd->writesize;
	return 0;
}

void setup_dataflash(struct jffs2_flash_io *io, struct mtd_device *mtd)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	c->cleanmarker_size = 0;
	io->wbuf_pagesize = mtd->erasesize;
	// Erase units are joined into blocks of at least 8192 bytes: 528-byte units give 4224, doubled
	// once to 8448. The flash size is then cut to a multiple of that, so no block runs past the
	// end of the device.
	c->sector_size = mtd->erasesize * 8;
	while (c->sector_size < 8192)
		c->sector_size *= 2;
	if (c->flash_size % c->sector_size) {
		c->flash_size -= c->flash_size % c->sector_size;
		printk(KERN_WARNING "JFFS2 flash size adjusted to %dKiB\n", (int)(c->flash_size / 1024));
	}
}

} // namespace

// The common sizes are set first because the device branches override them, and setup_dataflash()
// works on the flash_size computed here. A device that matches no branch keeps the default clean
// marker and gets no buffer.
extern "C" int jffs2_flash_setup(struct jffs2_flash_io *io, struct mtd_device *mtd)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	c->mtd = mtd;
	c->sector_size = mtd->erasesize;
	c->flash_size = mtd->size - mtd->size % mtd->erasesize;
	c->cleanmarker_size = JFFS2_DEFAULT_CLEANMARKER_SIZE;
	io->wbuf_pagesize = 0;
	if (mtd->type == MTD_TYPE_NAND) {
		if (int err = setup_nand(io, mtd))
			return err;
	} else if (mtd->type == TYPE_DATAFLASH) {
		setup_dataflash(io, mtd);
	} else if (mtd->type == TYPE_NOR && !(mtd->flags & MTD_FLAG_BIT_WRITEABLE)) {
		c->cleanmarker_size = max_t(u32, 16, mtd->writesize);
		// Pages smaller than the nodes' 4-byte alignment are programmed
		// whole by any node write; a buffer could not stay contiguous.
		io->wbuf_pagesize = mtd->writesize >= 4 ? mtd->writesize : 0;
	} else if (mtd->type == TYPE_UBI) {
		c->cleanmarker_size = 0;
		io->wbuf_pagesize = mtd->writesize > 1 ? mtd->writesize : 0;
	}
	if (!io->wbuf_pagesize)
		return 0;
	// The semaphore is initialised for buffered devices only, so code must test wbuf_pagesize
	// before it takes wbuf_sem.
	init_rwsem(&io->wbuf_sem);
	io->wbuf_ofs = JFFS2_WBUF_UNPOSITIONED;
	io->wbuf_len = 0;
	io->wbuf = static_cast<u8 *>(kmalloc(io->wbuf_pagesize, GFP_KERNEL));
	if (!io->wbuf) {
		kfree(io->oobbuf);
		io->oobbuf = nullptr;
		return -ENOMEM;
	}
	// 0xFF is the erased state of flash, so page bytes that no node has filled program nothing.
	memset(io->wbuf, 0xFF, io->wbuf_pagesize);
	if (mtd->type != TYPE_NOR)
		printk(KERN_INFO "JFFS2 write-buffering enabled buffer (%d) erasesize (%d)\n", (int)io->wbuf_pagesize,
		       (int)c->sector_size);
	return 0;
}

namespace {

void clear_pending(struct jffs2_flash_io *io)
{
	// The head may be the marker value, which is not a real pointer, so it is tested before the
	// list is walked.
	struct jffs2_inodirty *p = io->wbuf_inodes;
	io->wbuf_inodes = nullptr;
	if (p == JFFS2_ALL_INODES_PENDING)
		return;
	while (p) {
		struct jffs2_inodirty *next = p->next;
		kfree(p);
		p = next;
	}
}

// An inode is listed once at most. Running out of memory does not fail the write: the list gives
// way to the marker, and jffs2_wbuf_pending() then answers true for every inode until the next
// flush clears it. That can cause a needless flush but not a missed one.
void add_pending(struct jffs2_flash_io *io, u32 ino)
{
	if (io->wbuf_inodes == JFFS2_ALL_INODES_PENDING || jffs2_wbuf_pending(io, ino))
		return;
	auto *n = static_cast<struct jffs2_inodirty *>(kmalloc(sizeof(struct jffs2_inodirty), GFP_KERNEL));
	if (!n) {
		clear_pending(io);
		io->wbuf_inodes = JFFS2_ALL_INODES_PENDING;
		return;
	}
	n->ino = ino;
	n->next = io->wbuf_inodes;
	io->wbuf_inodes = n;
}

} // namespace

extern "C" bool jffs2_wbuf_pending(const struct jffs2_flash_io *io, u32 ino)
{
	if (io->wbuf_inodes == JFFS2_ALL_INODES_PENDING)
		return true;
	// Inode 0 asks whether anything is listed. Data written with ino 0, as jffs2_io_write() does,
	// is not listed, so false here does not prove that the buffer is empty.
	if (!ino)
		return io->wbuf_inodes;
	for (const struct jffs2_inodirty *p = io->wbuf_inodes; p; p = p->next)
		if (p->ino == ino)
			return true;
	return false;
}

// Nothing is written out here: bytes still buffered are lost unless they were flushed before.
extern "C" void jffs2_flash_cleanup(struct jffs2_flash_io *io)
{
	clear_pending(io);
	kfree(io->wbuf);
	kfree(io->oobbuf);
	io->wbuf = io->oobbuf = nullptr;
}

// Any offset inside the block will do, as both sides are divided by the block size. wbuf_len also
// counts the bytes before the first node, so a buffer just placed in the middle of a page already
// holds its block.
extern "C" bool jffs2_wbuf_holds(const struct jffs2_flash_io *io, u32 block_ofs)
{
	const struct jffs2_fs_info *c = jffs2_io_fs(io);
	return io->wbuf_pagesize && io->wbuf_ofs != JFFS2_WBUF_UNPOSITIONED && io->wbuf_len &&
	       io->wbuf_ofs / c->sector_size == block_ofs / c->sector_size;
}

// Bytes still in the buffer are laid over what the flash holds.
extern "C" int jffs2_io_read(struct jffs2_flash_io *io, u32 ofs, size_t len, size_t *retlen, u8 *buf)
{
	struct mtd_device *mtd = jffs2_io_fs(io)->mtd;
	if (!io->wbuf_pagesize)
		return mtd->read(mtd, ofs, len, retlen, buf);
	down_read(&io->wbuf_sem);
	int ret = mtd->read(mtd, ofs, len, retlen, buf);
	if ((ret == -EBADMSG || ret == -EUCLEAN) && *retlen == len) {
		if (ret == -EBADMSG)
			printk(KERN_WARNING "mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len,
			       (unsigned long long)ofs);
		ret = 0; // the node CRCs decide
	}
	if (jffs2_wbuf_holds(io, ofs)) {
		// Only the overlap is copied, computed in 64 bits so that ofs + len cannot wrap. With
		// wbuf_ofs 4096, wbuf_len 100 and a read of 300 bytes at 4000, from is 4096 and to is
		// 4196, so 100 bytes land at buf + 96.
		u64 from = max_t(u64, ofs, io->wbuf_ofs), to = min_t(u64, (u64)ofs + len, (u64)io->wbuf_ofs + io->wbuf_len);
		if (from < to)
			memcpy(buf + (from - ofs), io->wbuf + (from - io->wbuf_ofs), (size_t)(to - from));
	}
	up_read(&io->wbuf_sem);
	return ret;
}

// Without a device writev, each vector is written right behind the bytes done so far, until an
// error or a short write. A short write may come back as 0, so the caller has to compare *retlen
// with the length it asked for.
extern "C" int jffs2_io_direct_writev(struct jffs2_flash_io *io, const struct mtd_kvec *vecs, unsigned long count,
				      u32 to, size_t *retlen)
{
	struct mtd_device *mtd = jffs2_io_fs(io)->mtd;
	if (mtd->writev)
		return mtd->writev(mtd, vecs, count, to, retlen);
	size_t total = 0;
	int ret = 0;
	for (unsigned long i = 0; i < count; i++) {
		if (!vecs[i].len)
			continue;
		size_t done = 0;
		ret = mtd->write(mtd, to + (u32)total, vecs[i].len, &done, static_cast<const u8 *>(vecs[i].base));
		total += done;
		if (ret || done != vecs[i].len)
			break;
	}
	*retlen = total;
	return ret;
}

namespace {

// With 2048-byte pages, 4196 gives wbuf_ofs 4096 and wbuf_len 100, and those first 100 bytes stay
// 0xFF. Whatever the buffer held is wiped, so callers flush or save it beforehand.
void position(struct jffs2_flash_io *io, u32 to)
{
	io->wbuf_ofs = to - to % io->wbuf_pagesize;
	io->wbuf_len = to % io->wbuf_pagesize;
	memset(io->wbuf, 0xFF, io->wbuf_pagesize);
}

// The rest of the page zeroed, and a padding node there when it has room.
void pad_page(struct jffs2_flash_io *io)
{
	// Nodes start on 4-byte boundaries, so the length is rounded up before the padding node goes
	// in. In a 2048-byte page with 1001 bytes filled, wbuf_len becomes 1004 and rest 1044, which
	// is the totlen that leads a scan to the page's end.
	io->wbuf_len = (io->wbuf_len + 3) & ~3u;
	u32 rest = io->wbuf_pagesize - io->wbuf_len;
	memset(io->wbuf + io->wbuf_len, 0, rest);
	if (rest < JFFS2_HEADER_SIZE)
		return;
	auto *pad = reinterpret_cast<struct jffs2_unknown_node *>(io->wbuf + io->wbuf_len);
	pad->magic = JFFS2_MAGIC_BITMASK;
	pad->nodetype = JFFS2_NODETYPE_PADDING;
	pad->totlen = rest;
	pad->hdr_crc = jffs2_header_crc(pad);
}

// After a failed page write the buffer's nodes are saved elsewhere.
int write_failed(struct jffs2_flash_io *io, int err)
{
	(void)jffs2_wbuf_recover(jffs2_io_fs(io));
	return err;
}

} // namespace

// Programs the page whole, whatever wbuf_len says, then moves the empty buffer to the next page.
// JFFS2_NOPAD suits a page that is already full; of the two padding modes, only
// JFFS2_PAD_ACCOUNTING reports the tail to the block's accounting. A failed write returns its
// error even after recovery has run, so jffs2_io_flush_pad() and pad_accounted() call a second
// time for what recovery left buffered.
extern "C" int jffs2_flush_wbuf(struct jffs2_flash_io *io, int pad)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	if (!mutex_is_locked(&c->alloc_sem)) {
		printk(KERN_CRIT "jffs2_flush_wbuf() called with alloc_sem not locked!\n");
		BUG();
	}
	if (!io->wbuf_pagesize || !io->wbuf_len || io->wbuf_ofs == JFFS2_WBUF_UNPOSITIONED)
		return 0;
	// The node reference that padding may need is reserved before the write, so running out of
	// memory leaves both the buffer and the flash untouched.
	if (int err = jffs2_prealloc_raw_node_refs(c, &c->blocks[io->wbuf_ofs / c->sector_size], 1))
		return err;
	u32 filled = io->wbuf_len;
	if (pad)
		pad_page(io);
	size_t done = 0;
	int ret = c->mtd->write(c->mtd, io->wbuf_ofs, io->wbuf_pagesize, &done, io->wbuf);
	if (ret) {
		printk(KERN_WARNING "jffs2_flush_wbuf(): Write failed with %d\n", ret);
		// Back to the length before padding, so that recovery does not take the padding for node
		// data.
		io->wbuf_len = filled;
		return write_failed(io, ret);
	}
	if (done != io->wbuf_pagesize) {
		printk(KERN_WARNING "jffs2_flush_wbuf(): Write was short: %zd instead of %d\n", done,
		       (int)io->wbuf_pagesize);
		io->wbuf_len = filled;
		return write_failed(io, -EIO);
	}
	if (pad == JFFS2_PAD_ACCOUNTING && io->wbuf_len < io->wbuf_pagesize)
		jffs2_wbuf_account_padding(c, io->wbuf_ofs + io->wbuf_len, io->wbuf_pagesize - io->wbuf_len);
	jffs2_wbuf_flushed(c);
	clear_pending(io);
	memset(io->wbuf, 0xFF, io->wbuf_pagesize);
	// This may step into the following block. With wbuf_len 0 that does no harm, because
	// place_buffer() repositions an empty buffer.
	io->wbuf_ofs += io->wbuf_pagesize;
	io->wbuf_len = 0;
	return 0;
}

namespace {

// The saved bytes: the head read back from flash, then the buffer's.
u8 *saved_nodes(struct jffs2_flash_io *io, u32 start, size_t len)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!buf) {
		printk(KERN_CRIT "Malloc failure in wbuf recovery. Data loss ensues.\n");
		return static_cast<u8 *>(ERR_PTR(-ENOMEM));
	}
	// A node that began on an earlier page has its head on the flash already. With start 4000,
	// wbuf_ofs 4096 and wbuf_len 100, 96 bytes are read back and 100 come from the buffer. ECC
	// errors are tolerated if the full length arrived, as in jffs2_io_read().
	if (start < io->wbuf_ofs) {
		size_t head = io->wbuf_ofs - start, got = 0;
		int ret = c->mtd->read(c->mtd, start, head, &got, buf);
		if ((ret && !((ret == -EUCLEAN || ret == -EBADMSG) && got == head)) || got != head) {
			printk(KERN_CRIT "Old data are already lost in wbuf recovery. Data loss ensues.\n");
			kfree(buf);
			return static_cast<u8 *>(ERR_PTR(-ENODATA));
		}
		memcpy(buf + head, io->wbuf, io->wbuf_len);
	} else {
		memcpy(buf, io->wbuf + (start - io->wbuf_ofs), len);
	}
	return buf;
}

} // namespace

extern "C" int jffs2_wbuf_relocate(struct jffs2_flash_io *io, u32 start, u32 new_ofs)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	u32 end = io->wbuf_ofs + io->wbuf_len, page = io->wbuf_pagesize;
	if (start >= end) {
		position(io, new_ofs);
		return 0;
	}
	size_t len = end - start;
	// Unaligned, the nodes must fit what is left of that page.
	if (new_ofs % page && len > page - new_ofs % page)
		return -EINVAL;
	// The bytes must be copied out before position() runs, since it wipes the buffer.
	u8 *buf = saved_nodes(io, start, len);
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	// At an aligned target the full pages are written now and the tail is buffered: with 2048-byte
	// pages, 5000 bytes split into 4096 and 904. At an unaligned target everything goes into the
	// buffer, and the check above made sure it fits.
	size_t whole = new_ofs % page ? 0 : len - len % page;
	if (whole) {
		size_t done = 0;
		int ret = c->mtd->write(c->mtd, new_ofs, whole, &done, buf);
		if (ret || done != whole) {
			printk(KERN_CRIT "Recovery of wbuf failed due to a second write error\n");
			kfree(buf);
			position(io, new_ofs + (u32)whole);
			return -EIO;
		}
		printk(KERN_NOTICE "Recovery of wbuf succeeded to %08x\n", new_ofs);
	}
	position(io, new_ofs + (u32)whole);
	memcpy(io->wbuf + io->wbuf_len, buf + whole, len - whole);
	io->wbuf_len += (u32)(len - whole);
	kfree(buf);
	return 0;
}

extern "C" int jffs2_io_flush_pad(struct jffs2_flash_io *io)
{
	if (!io->wbuf_pagesize)
		return 0;
	// Accounted: unaccounted padding would leave the block's free space
	// pointing before the next page, where the next write must land.
	down_write(&io->wbuf_sem);
	int ret = jffs2_flush_wbuf(io, JFFS2_PAD_ACCOUNTING);
	if (ret)
		ret = jffs2_flush_wbuf(io, JFFS2_PAD_ACCOUNTING);
	up_write(&io->wbuf_sem);
	return ret;
}

namespace {

int pad_accounted(struct jffs2_flash_io *io)
{
	down_write(&io->wbuf_sem);
	int ret = jffs2_flush_wbuf(io, JFFS2_PAD_ACCOUNTING);
	if (ret)
		ret = jffs2_flush_wbuf(io, JFFS2_PAD_ACCOUNTING);
	up_write(&io->wbuf_sem);
	return ret;
}

// Collection passes write nodes that fill the page; the lock is dropped
// around each, so the buffer is looked at again after it.
int collect_until_moved(struct jffs2_flash_io *io)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	u32 old_ofs = io->wbuf_ofs;
	// The old page is dealt with once the buffer is empty or stands at another offset. If a pass
	// fails, padding gets the data out instead.
	while (io->wbuf_len && io->wbuf_ofs == old_ofs) {
		mutex_unlock(&c->alloc_sem);
		int ret = jffs2_garbage_collect_pass(c);
		mutex_lock(&c->alloc_sem);
		if (ret)
			return pad_accounted(io);
	}
	return 0;
}

} // namespace

extern "C" int jffs2_io_flush_gc(struct jffs2_flash_io *io, u32 ino)
{
	if (!io->wbuf_pagesize)
		return 0;
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	mutex_lock(&c->alloc_sem);
	int ret = 0;
	if (jffs2_wbuf_pending(io, ino)) {
		// Collection would check data CRCs first: just pad.
		if (c->unchecked_size)
			ret = pad_accounted(io);
		else
			ret = collect_until_moved(io);
	}
	mutex_unlock(&c->alloc_sem);
	return ret;
}

namespace {

// Steps 1 to 4: the buffer placed on the target, which must continue it.
int place_buffer(struct jffs2_flash_io *io, u32 to)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	if (io->wbuf_ofs == JFFS2_WBUF_UNPOSITIONED)
		position(io, to);
	// An empty buffer may be left behind in a block erased and reused
	// since; it simply moves.
	if (to / c->sector_size != io->wbuf_ofs / c->sector_size || !io->wbuf_len) {
		if (io->wbuf_len)
			if (int err = jffs2_flush_wbuf(io, JFFS2_PAD_NOACCOUNT))
				return err;
		position(io, to);
	}
	// A buffer at 4096 with 70 bytes filled continues at 4168 and nowhere else. Another address
	// would leave a hole or an overlap within the page.
	u32 end = io->wbuf_ofs + ((io->wbuf_len + 3) & ~3u);
	if (to < io->wbuf_ofs || to != end) {
		printk(KERN_CRIT "jffs2_flash_writev(): Non-contiguous write to %08lx\n", (unsigned long)to);
		if (io->wbuf_len)
			printk(KERN_CRIT "wbuf was previously %08x-%08x\n", io->wbuf_ofs, io->wbuf_ofs + io->wbuf_len);
		BUG();
	}
	// Takes the skipped alignment bytes into the length. If they complete the page, it is flushed
	// here, so filling starts on an empty one.
	io->wbuf_len = to - io->wbuf_ofs;
	if (io->wbuf_len == io->wbuf_pagesize)
		return jffs2_flush_wbuf(io, JFFS2_NOPAD);
	return 0;
}

// Fills the buffer from p; flushes it when full. Returns the bytes taken.
int buffer_bytes(struct jffs2_flash_io *io, const u8 *p, size_t n, size_t *taken)
{
	size_t room = io->wbuf_pagesize - io->wbuf_len;
	*taken = min_t(size_t, room, n);
	memcpy(io->wbuf + io->wbuf_len, p, *taken);
	io->wbuf_len += (u32)*taken;
	return io->wbuf_len == io->wbuf_pagesize ? jffs2_flush_wbuf(io, JFFS2_NOPAD) : 0;
}

// Whole pages past an empty buffer go straight to the flash.
int write_pages(struct jffs2_flash_io *io, const u8 *p, size_t n, size_t *taken)
{
	struct jffs2_fs_info *c = jffs2_io_fs(io);
	*taken = 0;
	if (io->wbuf_len || n < io->wbuf_pagesize)
		return 0;
	size_t whole = n - n % io->wbuf_pagesize, done = 0;
	int ret = c->mtd->write(c->mtd, io->wbuf_ofs, whole, &done, p);
	if (ret || done != whole) {
		// The buffer is empty at this point, so there are no nodes to recover; the block is handed
		// over by its start offset.
		jffs2_wbuf_refile(c, io->wbuf_ofs - io->wbuf_ofs % c->sector_size);
		return ret ? ret : -EIO;
	}
	io->wbuf_ofs += (u32)whole;
	*taken = whole;
	return 0;
}

int write_element(struct jffs2_flash_io *io, const u8 *p, size_t n)
{
	size_t taken;
	// Each turn tops up the buffer and, if that emptied it, writes whole pages directly. With
	// 2048-byte pages, 1000 bytes buffered and n 6000, 1048 bytes complete the page, 4096 go
	// direct and the next turn buffers 856.
	while (n) {
		if (int err = buffer_bytes(io, p, n, &taken))
			return err;
		p += taken;
		n -= taken;
		if (int err = write_pages(io, p, n, &taken))
			return err;
		p += taken;
		n -= taken;
	}
	return 0;
}

} // namespace

extern "C" int jffs2_io_writev(struct jffs2_flash_io *io, const struct mtd_kvec *vecs, unsigned long count, u32 to,
			       size_t *retlen, u32 ino)
{
	if (!io->wbuf_pagesize)
		return jffs2_io_direct_writev(io, vecs, count, to, retlen);
	*retlen = 0;
	down_write(&io->wbuf_sem);
	int ret = place_buffer(io, to);
	size_t total = 0;
	for (unsigned long i = 0; !ret && i < count; i++) {
		ret = write_element(io, static_cast<const u8 *>(vecs[i].base), vecs[i].len);
		if (!ret)
			total += vecs[i].len;
	}
	// A write that ended exactly on a page boundary is already on the flash, so nothing is marked
	// dirty or pending for it.
	if (!ret && io->wbuf_len && ino) {
		jffs2_io_fs(io)->os_priv->s_dirt = 1;
		add_pending(io, ino);
	}
	up_write(&io->wbuf_sem);
	// On an error *retlen stays 0, even if some pages went out before it.
	if (!ret)
		*retlen = total;
	return ret;
}

extern "C" int jffs2_io_write(struct jffs2_flash_io *io, u32 ofs, size_t len, size_t *retlen, const u8 *buf)
{
	struct mtd_kvec vec = {buf, len};
	return jffs2_io_writev(io, &vec, 1, ofs, retlen, 0);
}

namespace {

int oob_io(struct jffs2_flash_io *io, u32 block_ofs, u8 *buf, size_t len, bool write)
{
	struct mtd_oob_request ops = {};
	ops.mode = MTD_OOB_AUTO;
	ops.ooblen = len;
	ops.oobbuf = buf;
	struct mtd_device *mtd = jffs2_io_fs(io)->mtd;
	int ret = write ? mtd->oob_write(mtd, block_ofs, &ops) : mtd->oob_read(mtd, block_ofs, &ops);
	if (ret || ops.oobretlen != len) {
		printk(KERN_ERR "cannot %s OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n",
		       write ? "write" : "read", block_ofs, len, ops.oobretlen, ret);
		return ret ? ret : -EIO;
	}
	return 0;
}

// With fewer than 8 free spare bytes the marker is cut short. Writing and checking share this
// length, so a cut marker still matches.
size_t marker_len(const struct jffs2_flash_io *io) { return min_t(size_t, io->oobavail, sizeof(oob_cleanmarker)); }

} // namespace

// Returns 0 when the marker is there, 1 when it is not, or the read's error. This and
// jffs2_check_oob_empty() read into the same oobbuf, so they must not run at the same time.
extern "C" int jffs2_check_nand_cleanmarker(struct jffs2_flash_io *io, u32 block_ofs)
{
	size_t n = marker_len(io);
	if (int err = oob_io(io, block_ofs, io->oobbuf, n, false))
		return err;
	return memcmp(io->oobbuf, oob_cleanmarker, n) ? 1 : 0;
}

extern "C" int jffs2_check_oob_empty(struct jffs2_flash_io *io, u32 block_ofs, int skip_marker)
{
	size_t n = 4 * io->oobavail;
	if (int err = oob_io(io, block_ofs, io->oobbuf, n, false))
		return err;
	// With skip_marker the scan starts behind the marker, so a block carrying nothing but its
	// marker counts as empty.
	for (size_t i = skip_marker ? marker_len(io) : 0; i < n; i++)
		if (io->oobbuf[i] != 0xFF)
			return 1;
	return 0;
}

extern "C" int jffs2_write_nand_cleanmarker(struct jffs2_flash_io *io, u32 block_ofs)
{
	u8 marker[sizeof(oob_cleanmarker)];
	memcpy(marker, oob_cleanmarker, sizeof(marker));
	return oob_io(io, block_ofs, marker, marker_len(io), true);
}

// The first failure returns 0 for another try; after that the block is marked bad. 1 gives the
// block up, also on a device that cannot mark it, and another value is the marking's own error.
extern "C" int jffs2_write_nand_badblock(struct jffs2_flash_io *io, u32 block_ofs, u32 *erase_failures, u32)
{
	if (++*erase_failures == 1)
		return 0; // try again
	struct mtd_device *mtd = jffs2_io_fs(io)->mtd;
	if (!mtd->mark_bad_block)
		return 1;
	printk(KERN_WARNING "JFFS2: marking eraseblock at %08x\n as bad\n", block_ofs);
	int ret = mtd->mark_bad_block(mtd, block_ofs);
	return ret ? ret : 1;
}
