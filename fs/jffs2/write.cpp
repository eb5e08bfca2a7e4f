// Appending nodes: inode nodes for data and metadata, dirents for names,
// each written once more in a fresh place when the flash refuses it.
#include "jffs2_fs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>

namespace {

// Accounts a failed write that reached the flash in part as dirt, the
// whole node's length of it: the header written may carry the node's full
// length, and a scan steps over that much to the node after it, where the
// retry must then be.
void account_failed_write(struct jffs2_fs_info *c, u32 flash_ofs, size_t retlen, size_t len, int ret)
{
	printk(KERN_NOTICE "Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n", (ssize_t)len, flash_ofs, ret,
	       (ssize_t)retlen);
	if (retlen)
		(void)jffs2_add_physical_node_ref(c, flash_ofs | REF_STALE, PAD((u32)len), nullptr);
	else
		printk(KERN_NOTICE "Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
		       flash_ofs);
}

// After a failed write: a new reservation of len bytes in the same mode,
// dropping and retaking the inode's mutex around it as the lock order asks.
int retry_reserve(struct jffs2_fs_info *c, struct jffs2_inode_info *f, u32 len, int alloc_mode)
{
	u32 dummy;
	// In the collector's mode nothing is released around the call. The other modes give up both
	// the reservation and the mutex, so other writers may run in between, and the write address
	// and the inode's highest version may have changed when this returns.
	if (alloc_mode == ALLOC_GC)
		return jffs2_reserve_space_gc(c, len, &dummy);
	jffs2_complete_reservation(c);
	mutex_unlock(&f->sem);
	int ret = jffs2_claim_space(c, len, &dummy, alloc_mode);
	mutex_lock(&f->sem);
	return ret;
}

// Writes the two-part node at the write address; on success its
// reference, else the error with the failure accounted.
struct jffs2_node_ref *write_node(struct jffs2_fs_info *c, const struct mtd_kvec *vecs, int cnt, u32 totlen,
				  u32 state, struct jffs2_inode_cache *ic, u32 ino, int *err)
{
	// Read afresh on each call, so a retry lands where its new reservation put it.
	u32 flash_ofs = jffs2_write_address(c);
	size_t retlen = 0;
	int ret = jffs2_flash_writev(c, vecs, (unsigned long)cnt, flash_ofs, &retlen, ino);
	// A short write is a failure even when the device reported none; it then becomes -EIO.
	if (ret || retlen != totlen) {
		account_failed_write(c, flash_ofs, retlen, totlen, ret);
		*err = ret ? ret : -EIO;
		return nullptr;
	}
	// The state shares a word with the offset, in the low bits that 4-byte alignment leaves free.
	// The length is padded for the same alignment, so that the next node starts on a boundary.
	struct jffs2_node_ref *ref = jffs2_add_physical_node_ref(c, flash_ofs | state, PAD(totlen), ic);
	if (IS_ERR(ref)) {
		*err = (int)PTR_ERR(ref);
		return nullptr;
	}
	return ref;
}

} // namespace

// Makes two attempts at most. On success the caller owns the returned descriptor, which has no
// fragments yet and still has to be added to the inode; on failure it is freed here and an error
// pointer comes back.
extern "C" struct jffs2_full_dnode *jffs2_write_dnode(struct jffs2_fs_info *c, struct jffs2_inode_info *f,
						      struct jffs2_raw_inode *ri, const unsigned char *data, u32 datalen,
						      int alloc_mode)
{
	struct jffs2_inode_cache *ic = f->inocache;
	if (ri->totlen != sizeof(*ri) + datalen)
		printk(KERN_WARNING "jffs2_write_dnode: ri->totlen (0x%08x) != sizeof(*ri) (0x%08zx) + datalen (0x%08x)\n",
		       ri->totlen, sizeof(*ri), datalen);
	struct jffs2_full_dnode *fn = jffs2_alloc_full_dnode();
	if (!fn)
		return (struct jffs2_full_dnode *)ERR_PTR(-ENOMEM);
	struct mtd_kvec vecs[2] = {{ri, sizeof(*ri)}, {data, datalen}};
	int cnt = datalen ? 2 : 1;
	// Pristine means a full page of data, or a node that starts on a page boundary and runs to the
	// end of the file. Offset 8192 with dsize 100 is pristine when isize is 8292, but only in use
	// when isize is 9000.
	u32 state = ri->dsize >= 4096 || (!(ri->offset & 4095) && ri->offset + ri->dsize == ri->isize) ? REF_PRISTINE
												  : REF_IN_USE;
	for (bool retried = false;; retried = true) {
		int err = 0;
		// The collector's nodes go out as inode 0, for which jffs2_io_writev() lists nothing as
		// pending.
		struct jffs2_node_ref *ref = write_node(c, vecs, cnt, sizeof(*ri) + datalen, state, ic,
							alloc_mode == ALLOC_GC ? 0 : ri->ino, &err);
		if (ref) {
			fn->raw = ref;
			fn->ofs = ri->offset;
			fn->size = ri->dsize;
			fn->frags = 0;
			return fn;
		}
		// The order of the tests matters: space is reserved last, once all else allows a retry.
		// Its result replaces err, so a failed reservation reports its own error and not that of
		// the write.
		if (retried || alloc_mode == ALLOC_NORETRY || err == -ENOMEM || err == -EINVAL ||
		    (err = retry_reserve(c, f, sizeof(*ri) + datalen, alloc_mode)) != 0) {
			jffs2_free_full_dnode(fn);
			return (struct jffs2_full_dnode *)ERR_PTR(err ? err : -EIO);
		}
		// A retried node must stay the newest of its inode.
		ri->version = ++ic->highest_version;
		// The checksum covers the version, so it has to be computed again after the change or the
		// node would be rejected when read.
		ri->node_crc = jffs2_crc(ri, 60);
	}
}

extern "C" struct jffs2_dirent_entry *jffs2_write_dirent(struct jffs2_fs_info *c, struct jffs2_inode_info *f,
							 struct jffs2_raw_dirent *rd, const unsigned char *name,
							 u32 namelen, int alloc_mode)
{
	struct jffs2_inode_cache *ic = f->inocache;
	// The name is counted, not terminated. A zero byte inside it means that the name and namelen
	// disagree, and the system is stopped before such a node reaches the flash.
	if (memchr(name, 0, namelen)) {
		printk(KERN_CRIT "Error in jffs2_write_dirent() -- name contains zero bytes!\n");
		printk(KERN_CRIT "Directory inode #%u, name at *0x%p \"%s\"->ino #%u, name_crc 0x%08x\n", rd->pino, name,
		       name, rd->ino, rd->name_crc);
		panic("JFFS2: zero byte in a name");
	}
	struct jffs2_dirent_entry *fd = jffs2_alloc_dirent(reinterpret_cast<const char *>(name), namelen);
	if (!fd)
		return (struct jffs2_dirent_entry *)ERR_PTR(-ENOMEM);
	fd->version = rd->version;
	fd->ino = rd->ino;
	fd->type = rd->type;
	struct mtd_kvec vecs[2] = {{rd, sizeof(*rd)}, {name, namelen}};
	// A dirent with inode number 0 records a deletion and is not filed as pristine.
	u32 state = rd->ino ? REF_PRISTINE : REF_IN_USE;
	for (bool retried = false;; retried = true) {
		int err = 0;
		struct jffs2_node_ref *ref = write_node(c, vecs, 2, sizeof(*rd) + namelen, state, ic,
							alloc_mode == ALLOC_GC ? 0 : rd->pino, &err);
		if (ref) {
			fd->raw = ref;
			return fd;
		}
		if (retried || alloc_mode == ALLOC_NORETRY || err == -ENOMEM || err == -EINVAL ||
		    (err = retry_reserve(c, f, sizeof(*rd) + namelen, alloc_mode)) != 0) {
			kfree(fd);
			return (struct jffs2_dirent_entry *)ERR_PTR(err ? err : -EIO);
		}
		rd->version = ++ic->highest_version;
		// The entry in memory must carry the same version as the node that finally reached the
		// flash.
		fd->version = rd->version;
		rd->node_crc = jffs2_crc(rd, 32);
	}
}

namespace {

// The order of the assignments counts: the header checksum needs totlen, and the node checksum
// needs every field in the first 32 bytes, which is why the structure is zeroed first. The name
// has its own checksum. nsize is a single byte, so a name must not exceed 255 bytes.
void fill_dirent(struct jffs2_raw_dirent *rd, u32 pino, u32 version, u32 ino, u8 type, u32 mctime, const char *name,
		 u32 namelen)
{
	memset(rd, 0, sizeof(*rd));
	rd->magic = JFFS2_MAGIC_BITMASK;
	rd->nodetype = JFFS2_NODETYPE_DIRENT;
	rd->totlen = sizeof(*rd) + namelen;
	rd->hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(rd));
	rd->pino = pino;
	rd->version = version;
	rd->ino = ino;
	rd->mctime = mctime;
	rd->nsize = (u8)namelen;
	rd->type = type;
	rd->node_crc = jffs2_crc(rd, 32);
	rd->name_crc = jffs2_crc(name, namelen);
}

// One piece of a range write, at most a page, in a reservation of its
// own. Returns the bytes of data it covered, or the error.
int write_range_piece(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_raw_inode *ri,
		      unsigned char *buf, u32 offset, u32 remaining)
{
	u32 alloclen;
	// Space is claimed before the inode's mutex is taken; retry_reserve() keeps to the same order.
	if (int err = jffs2_claim_space(c, JFFS2_INODE_SIZE + 128, &alloclen, ALLOC_NORMAL); err)
		return err;
	mutex_lock(&f->sem);
	// A piece stops at the page boundary. A write of 10000 bytes at offset 5000 starts with 3192
	// bytes, up to 8192, and goes on with at most 4096 and then 2712.
	u32 datalen = remaining < 4096 - (offset & 4095) ? remaining : 4096 - (offset & 4095);
	// The stored bytes must fit what the reservation leaves behind the header: if that is 500
	// bytes, 3192 bytes of data start with cdatalen 500.
	u32 cdatalen = alloclen - sizeof(*ri) < datalen ? alloclen - sizeof(*ri) : datalen;
	unsigned char *comprbuf = nullptr;
	// Both lengths are passed by address and may come back changed: datalen is the source data
	// covered, cdatalen the bytes to store. The fields below and the return value use the updated
	// figures, so a piece may cover less than was asked.
	u16 comprtype = jffs2_try_compressors(c, f, buf, &comprbuf, &datalen, &cdatalen);
	ri->magic = JFFS2_MAGIC_BITMASK;
	ri->nodetype = JFFS2_NODETYPE_INODE;
	ri->totlen = sizeof(*ri) + cdatalen;
	ri->hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(ri));
	ri->ino = f->inocache->ino;
	ri->version = ++f->inocache->highest_version;
	// The size only grows here. Writing 100 bytes at 8192 raises an isize of 8000 to 8292, while
	// an overwrite in the middle of the file leaves it alone.
	ri->isize = ri->isize > offset + datalen ? ri->isize : offset + datalen;
	ri->offset = offset;
	ri->csize = cdatalen;
	ri->dsize = datalen;
	ri->compr = (u8)(comprtype & 0xff);
	ri->usercompr = (u8)(comprtype >> 8);
	ri->node_crc = jffs2_crc(ri, 60);
	ri->data_crc = jffs2_crc(comprbuf, cdatalen);
	ri->node_crc = jffs2_crc(ri, 60);
	// No retry inside, because the data was cut to fit this very reservation.
	// jffs2_write_inode_range() repeats the whole piece with a new one instead.
	struct jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, comprbuf, cdatalen, ALLOC_NORETRY);
	jffs2_free_comprbuf(comprbuf, buf);
	int ret = (int)datalen;
	if (IS_ERR(fn)) {
		ret = (int)PTR_ERR(fn);
	} else if (int err = jffs2_add_full_dnode_to_inode(c, f, fn); err) {
		// The node is on the flash by now, so it is marked obsolete before its descriptor is
		// freed.
		jffs2_mark_node_obsolete(c, fn->raw);
		jffs2_free_full_dnode(fn);
		ret = err;
	} else if (f->metadata) {
		// The new data node carries the inode's attributes as well, so a separate metadata node is
		// superseded. It goes only after the new node has been added.
		jffs2_mark_node_obsolete(c, f->metadata->raw);
		jffs2_free_full_dnode(f->metadata);
		f->metadata = nullptr;
	}
	mutex_unlock(&f->sem);
	jffs2_complete_reservation(c);
	return ret;
}

} // namespace

// Writes piece by piece, and *retlen counts the finished pieces even when an error ends the loop.
// Each piece may be tried twice, since a success resets retried. Lack of space or memory and an
// interrupted wait are returned at once.
extern "C" int jffs2_write_inode_range(struct jffs2_fs_info *c, struct jffs2_inode_info *f,
				       struct jffs2_raw_inode *ri, unsigned char *buf, u32 offset, u32 writelen,
				       u32 *retlen)
{
	*retlen = 0;
	bool retried = false;
	while (writelen) {
		int got = write_range_piece(c, f, ri, buf, offset, writelen);
		if (got < 0 && got != -ENOSPC && got != -EINTR && got != -ENOMEM && !retried) {
			retried = true;
			continue;
		}
		if (got < 0)
			return got;
		// Without this check a piece that covers nothing would repeat forever.
		if (!got) {
			printk(KERN_WARNING "Eep. We didn't actually write any data in jffs2_write_inode_range()\n");
			return -EIO;
		}
		retried = false;
		buf += got;
		offset += (u32)got;
		writelen -= (u32)got;
		*retlen += (u32)got;
	}
	return 0;
}

extern "C" int jffs2_do_new_inode(struct jffs2_fs_info *c, struct jffs2_inode_info *f, u32 mode,
				  struct jffs2_raw_inode *ri)
{
	struct jffs2_inode_cache *ic = jffs2_alloc_inode_cache();
	if (!ic)
		return -ENOMEM;
	ic->pino_nlink = 1;
	// The node list ends at its owner instead of a null pointer, so an empty list points back to
	// the inode cache.
	ic->nodes = reinterpret_cast<struct jffs2_node_ref *>(ic);
	ic->state = INO_STATE_PRESENT;
	jffs2_add_ino_cache(c, ic);
	f->inocache = ic;
	// No number is chosen in this function, so it is read only after the cache has been added.
	ri->ino = ic->ino;
	ri->mode = mode;
	ri->version = ic->highest_version = 1;
	ri->magic = JFFS2_MAGIC_BITMASK;
	ri->nodetype = JFFS2_NODETYPE_INODE;
	ri->totlen = sizeof(*ri);
	ri->hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(ri));
	return 0;
}

// The inode's node is written before the name, each in a reservation of its own. An interruption
// between the two leaves an inode without a name, not a name that leads to a missing inode.
extern "C" int jffs2_do_create(struct jffs2_fs_info *c, struct jffs2_inode_info *dir_f, struct jffs2_inode_info *f,
			       struct jffs2_raw_inode *ri, const char *name, int namelen)
{
	u32 alloclen;
	if (int err = jffs2_claim_space(c, sizeof(*ri), &alloclen, ALLOC_NORMAL); err)
		return err;
	ri->data_crc = 0;
	ri->node_crc = jffs2_crc(ri, 60);
	struct jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, nullptr, 0, ALLOC_NORMAL);
	if (IS_ERR(fn)) {
		jffs2_complete_reservation(c);
		return (int)PTR_ERR(fn);
	}
	// Attached before the second reservation, so that if the name cannot be written the node is
	// still reachable through f.
	f->metadata = fn;
	jffs2_complete_reservation(c);
	if (int err = jffs2_claim_space(c, sizeof(struct jffs2_raw_dirent) + namelen, &alloclen, ALLOC_NORMAL); err)
		return err;
	mutex_lock(&dir_f->sem);
	struct jffs2_raw_dirent rd;
	// The type is the file-type part of the mode shifted down: a regular file, octal 0100000,
	// gives 8 and a directory, 0040000, gives 4.
	fill_dirent(&rd, dir_f->inocache->ino, ++dir_f->inocache->highest_version, ri->ino, (u8)((ri->mode & S_IFMT) >> 12),
		    ri->ctime, name, (u32)namelen);
	struct jffs2_dirent_entry *fd = jffs2_write_dirent(c, dir_f, &rd, reinterpret_cast<const unsigned char *>(name),
							   (u32)namelen, ALLOC_NORMAL);
	int err = IS_ERR(fd) ? (int)PTR_ERR(fd) : 0;
	if (!err)
		jffs2_add_fd_to_list(c, fd, &dir_f->inocache->dents);
	mutex_unlock(&dir_f->sem);
	jffs2_complete_reservation(c);
	return err;
}

// Adds a name for an inode that exists already. Only the directory changes here; the target's link
// count is left to the caller.
extern "C" int jffs2_do_link(struct jffs2_fs_info *c, struct jffs2_inode_info *dir_f, u32 ino, u8 type,
			     const char *name, int namelen, u32 time)
{
	u32 alloclen;
	if (int err = jffs2_claim_space(c, sizeof(struct jffs2_raw_dirent) + namelen, &alloclen, ALLOC_NORMAL); err)
		return err;
	mutex_lock(&dir_f->sem);
	struct jffs2_raw_dirent rd;
	fill_dirent(&rd, dir_f->inocache->ino, ++dir_f->inocache->highest_version, ino, type, time, name, (u32)namelen);
	struct jffs2_dirent_entry *fd = jffs2_write_dirent(c, dir_f, &rd, reinterpret_cast<const unsigned char *>(name),
							   (u32)namelen, ALLOC_NORMAL);
	int err = IS_ERR(fd) ? (int)PTR_ERR(fd) : 0;
	if (!err)
		jffs2_add_fd_to_list(c, fd, &dir_f->inocache->dents);
	mutex_unlock(&dir_f->sem);
	jffs2_complete_reservation(c);
	return err;
}

namespace {

// The deletion itself: a deletion dirent where nodes cannot be obsoleted
// in place, else the old entry's node obsoleted and a placeholder left.
int unlink_name(struct jffs2_fs_info *c, struct jffs2_inode_info *dir_f, const char *name, int namelen, u32 time)
{
	struct jffs2_inode_cache *dic = dir_f->inocache;
	if (!jffs2_can_mark_obsolete(c)) {
		u32 alloclen;
		if (int err = jffs2_claim_space(c, sizeof(struct jffs2_raw_dirent) + namelen, &alloclen, ALLOC_DELETION);
		    err)
			return err;
		mutex_lock(&dir_f->sem);
		struct jffs2_raw_dirent rd;
		// Inode number 0 makes this a deletion. Its higher version lets it win over the older
		// dirent of the same name, which stays on the flash.
		fill_dirent(&rd, dic->ino, ++dic->highest_version, 0, 0, time, name, (u32)namelen);
		struct jffs2_dirent_entry *fd = jffs2_write_dirent(
			c, dir_f, &rd, reinterpret_cast<const unsigned char *>(name), (u32)namelen, ALLOC_DELETION);
		int err = IS_ERR(fd) ? (int)PTR_ERR(fd) : 0;
		if (!err)
			jffs2_add_fd_to_list(c, fd, &dic->dents);
		mutex_unlock(&dir_f->sem);
		return err;
	}
	u32 nhash = jffs2_name_hash(name, (u32)namelen);
	// No new node is written on this path, so the lock is taken without reserving space. On
	// success it stays held, and jffs2_do_unlink() ends it with jffs2_complete_reservation().
	mutex_lock(&c->alloc_sem);
	mutex_lock(&dir_f->sem);
	for (struct jffs2_dirent_entry *fd = dic->dents; fd; fd = fd->next) {
		// The hash and the length rule out most entries before the names are compared. Entries
		// without a node are placeholders of earlier deletions and are passed over. A name that is
		// not found is no error.
		if (fd->nhash == nhash && fd->nsize == (u32)namelen && !memcmp(fd->name, name, (size_t)namelen) && fd->raw) {
			jffs2_mark_node_obsolete(c, fd->raw);
			fd->raw = nullptr;
			fd->ino = 0;
			break;
		}
	}
	mutex_unlock(&dir_f->sem);
	return 0;
}

// What unlinking does to the inode that lost the name.
void drop_dead(struct jffs2_fs_info *c, struct jffs2_inode_info *dead_f)
{
	struct jffs2_inode_cache *ic = dead_f->inocache;
	if (!ic)
		return;
	mutex_lock(&dead_f->sem);
	if (S_ISDIR(dead_f->vfs_inode.i_mode)) {
		// Entries still naming an inode are reported but removed all the same. The head moves on
		// before the entry is freed.
		while (struct jffs2_dirent_entry *fd = ic->dents) {
			ic->dents = fd->next;
			if (fd->ino)
				printk(KERN_WARNING "Deleting inode #%u with active dentry \"%s\"->ino #%u\n", ic->ino, fd->name,
				       fd->ino);
			if (fd->raw)
				jffs2_mark_node_obsolete(c, fd->raw);
			kfree(fd);
		}
		ic->pino_nlink = 0;
	} else if (ic->pino_nlink) {
		// The test above keeps the count from wrapping below zero.
		ic->pino_nlink--;
	}
	mutex_unlock(&dead_f->sem);
}

} // namespace

// The name goes first, and the inode that lost it is touched only if that succeeded. dead_f may be
// null, and then only the name is removed. The reservation is completed last, so that nodes are
// marked obsolete under it.
extern "C" int jffs2_do_unlink(struct jffs2_fs_info *c, struct jffs2_inode_info *dir_f, const char *name, int namelen,
			       struct jffs2_inode_info *dead_f, u32 time)
{
	if (int err = unlink_name(c, dir_f, name, namelen, time); err)
		return err;
	if (dead_f)
		drop_dead(c, dead_f);
	jffs2_complete_reservation(c);
	return 0;
}
