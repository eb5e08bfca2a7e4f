#pragma once
// JFFS2's path to the flash: the write buffer that turns small node writes
// into whole pages on flash that can only be programmed that way, the
// NAND spare-area clean marker and bad blocks, and erasing with its check
// and clean marker. The buffer and the erase requests belong to a mounted
// filesystem's record, whose lists and accounting they move directly.
#include "jffs2_nodes.h"
#include <quarn/mtd.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>

#define JFFS2_WBUF_UNPOSITIONED 0xFFFFFFFFu
#define JFFS2_DEFAULT_CLEANMARKER_SIZE 12
// Out of memory for the list: every inode counts as pending.
#define JFFS2_ALL_INODES_PENDING ((struct jffs2_inodirty *)1)

enum jffs2_pad_mode {
	JFFS2_NOPAD = 0,
	JFFS2_PAD_NOACCOUNT = 1,
	JFFS2_PAD_ACCOUNTING = 2,
};

// What an erase failure does to the block.
enum jffs2_erase_fate {
	JFFS2_ERASE_RETRY = 0, // back to erase_pending
	JFFS2_ERASE_BAD = 1,
};

struct jffs2_flash_io;
struct jffs2_block;

// An inode with data in the write buffer.
struct jffs2_inodirty {
	u32 ino;
	struct jffs2_inodirty *next;
};

// Embedded in the record (jffs2_fs_info), whose device, block and marker
// sizes it uses.
struct jffs2_flash_io {
	// The write buffer: none when wbuf_pagesize is 0.
	u32 wbuf_pagesize;
	u8 *wbuf;
	u32 wbuf_ofs; // page-aligned, or JFFS2_WBUF_UNPOSITIONED
	u32 wbuf_len; // filled bytes of the page, those before its first node included
	struct rwsem wbuf_sem;
	struct jffs2_inodirty *wbuf_inodes; // or JFFS2_ALL_INODES_PENDING
	u8 *oobbuf; // 4 x oobavail
	u32 oobavail;
};

EXTERN_C_BEGIN
// The record's device, sizes and clean marker, and the buffer, by device
// type; -EINVAL or -ENOMEM.
int jffs2_flash_setup(struct jffs2_flash_io *io, struct mtd_device *mtd);
void jffs2_flash_cleanup(struct jffs2_flash_io *io);
int jffs2_io_read(struct jffs2_flash_io *io, u32 ofs, size_t len, size_t *retlen, u8 *buf);
int jffs2_io_write(struct jffs2_flash_io *io, u32 ofs, size_t len, size_t *retlen, const u8 *buf);
int jffs2_io_writev(struct jffs2_flash_io *io, const struct mtd_kvec *vecs, unsigned long count, u32 to,
		       size_t *retlen, u32 ino);
int jffs2_io_direct_writev(struct jffs2_flash_io *io, const struct mtd_kvec *vecs, unsigned long count, u32 to,
			      size_t *retlen);
// The caller holds alloc_sem (flushing without it stops the system).
int jffs2_flush_wbuf(struct jffs2_flash_io *io, int pad);
int jffs2_io_flush_pad(struct jffs2_flash_io *io);
bool jffs2_wbuf_holds(const struct jffs2_flash_io *io, u32 block_ofs);
// Recovery's flash side: the nodes from start (in the failed buffer's
// block; before the buffer when a node began on an earlier page) up to the
// buffer's end go to new_ofs, whole pages written, the rest left buffered
// there. 0, -ENOMEM or -ENODATA when the old bytes are lost (the caller
// gives up that node and tries from the next), -EIO after a second write
// error, -EINVAL when the nodes do not fit the page left at new_ofs.
int jffs2_wbuf_relocate(struct jffs2_flash_io *io, u32 start, u32 new_ofs);
// Whether data of ino (0: of any inode) wait in the buffer.
bool jffs2_wbuf_pending(const struct jffs2_flash_io *io, u32 ino);
// Gets the data of ino (0: any) out of the buffer for the collector.
int jffs2_io_flush_gc(struct jffs2_flash_io *io, u32 ino);

int jffs2_check_nand_cleanmarker(struct jffs2_flash_io *io, u32 block_ofs);
int jffs2_check_oob_empty(struct jffs2_flash_io *io, u32 block_ofs, int skip_marker);
int jffs2_write_nand_cleanmarker(struct jffs2_flash_io *io, u32 block_ofs);
int jffs2_write_nand_badblock(struct jffs2_flash_io *io, u32 block_ofs, u32 *erase_failures, u32 bad_offset);

// Erasing: start (0, -ENOMEM/-EAGAIN to refile, or another error with
// *fail_addr set), then once done check the block and give it its marker
// (0; 1 with *bad_offset set when it failed; -ENOMEM to try again later).
int jffs2_erase_start(struct jffs2_flash_io *io, u32 block_ofs, struct jffs2_block *block, u32 *fail_addr);
int jffs2_erase_check_and_mark(struct jffs2_flash_io *io, u32 block_ofs, u32 *bad_offset);
int jffs2_erase_failure_fate(struct jffs2_flash_io *io, u32 block_ofs, u32 *erase_failures, u32 fail_addr);
void jffs2_erase_callback(struct mtd_erase_request *req);
EXTERN_C_END
