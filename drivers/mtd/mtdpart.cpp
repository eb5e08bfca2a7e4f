// Partitions: pieces of a master device that behave as devices of their
// own, every access shifted by the partition's offset and kept inside it.
#include <quarn/mtd.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/slab.h>

// Makes slices of a master flash device look like devices of their own. add_mtd_partitions copies
// the master's properties into each slice, installs forwarding hooks and works out offset, size
// and erase size. The hooks get from the embedded mtd back to the slice and call the master's
// hook, adding the offset to addresses. An erase may finish after its hook returned, so
// mtd_erase_callback turns the addresses back into the slice's own before the requester sees them.
// del_mtd_partitions unlinks and frees the slices of one master.
struct mtd_partition_dev {
	struct mtd_device mtd;
	// Borrowed, with no reference taken here: the master must outlive its partitions.
	struct mtd_device *master;
	u32 offset;
	int index;
	struct list_head list;
	// Set to 1 once add_mtd_device was tried, even if the table was full; 0 when the partition was
	// handed out through mtdp instead.
	int registered;
};

// Creation and deletion are serialised by their callers.
static LIST_HEAD(mtd_partition_list);

static struct mtd_partition_dev *part_of(struct mtd_device *mtd)
{
	return container_of(mtd, struct mtd_partition_dev, mtd);
}

// Shortens a range to what lies before the partition's end, so the caller sees success with a
// smaller count. In a partition of 0x20000 bytes, 100 bytes from 0x1FFF6 become 10. The start is
// checked first because size - from would wrap for a start past the end.
static size_t clamp_len(const struct mtd_device *mtd, u32 from, size_t len)
{
	if (from >= mtd->size)
		return 0;
	return len > mtd->size - from ? mtd->size - from : len;
}

// Counts on the partition, so its user sees the errors met through it. Other results, success
// included, change neither counter.
static void count_ecc(struct mtd_device *mtd, int ret)
{
	if (ret == -EUCLEAN)
		mtd->corrected++;
	else if (ret == -EBADMSG)
		mtd->failed++;
}

static int part_read(struct mtd_device *mtd, u32 from, size_t len, size_t *retlen, u8 *buf)
{
	struct mtd_partition_dev *p = part_of(mtd);
	len = clamp_len(mtd, from, len);
	int ret = p->master->read(p->master, from + p->offset, len, retlen, buf);
	count_ecc(mtd, ret);
	return ret;
}

static int part_write(struct mtd_device *mtd, u32 to, size_t len, size_t *retlen, const u8 *buf)
{
	struct mtd_partition_dev *p = part_of(mtd);
	// The partition's own flags decide, as it may be read-only on a writeable master.
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	len = clamp_len(mtd, to, len);
	return p->master->write(p->master, to + p->offset, len, retlen, buf);
}

static int part_alt_write(struct mtd_device *mtd, u32 to, size_t len, size_t *retlen, const u8 *buf)
{
	struct mtd_partition_dev *p = part_of(mtd);
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	len = clamp_len(mtd, to, len);
	return p->master->alt_write(p->master, to + p->offset, len, retlen, buf);
}

static int part_direct_map(struct mtd_device *mtd, u32 from, size_t len, size_t *retlen, void **virt, u64 *phys)
{
	struct mtd_partition_dev *p = part_of(mtd);
	len = clamp_len(mtd, from, len);
	return p->master->direct_map(p->master, from + p->offset, len, retlen, virt, phys);
}

static void part_direct_unmap(struct mtd_device *mtd, u32 from, size_t len)
{
	struct mtd_partition_dev *p = part_of(mtd);
	p->master->direct_unmap(p->master, from + p->offset, len);
}

// Spare-byte requests are refused rather than shortened. The data length counts only when there is
// a data buffer.
static int oob_range(const struct mtd_device *mtd, u32 from, const struct mtd_oob_request *ops)
{
	if (from >= mtd->size)
		return -EINVAL;
	if (ops->datbuf && ops->len > mtd->size - from)
		return -EINVAL;
	return 0;
}

static int part_oob_read(struct mtd_device *mtd, u32 from, struct mtd_oob_request *ops)
{
	struct mtd_partition_dev *p = part_of(mtd);
	if (int err = oob_range(mtd, from, ops))
		return err;
	int ret = p->master->oob_read(p->master, from + p->offset, ops);
	count_ecc(mtd, ret);
	return ret;
}

static int part_oob_write(struct mtd_device *mtd, u32 to, struct mtd_oob_request *ops)
{
	struct mtd_partition_dev *p = part_of(mtd);
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	if (int err = oob_range(mtd, to, ops))
		return err;
	return p->master->oob_write(p->master, to + p->offset, ops);
}

static int part_writev(struct mtd_device *mtd, const struct mtd_kvec *vecs, unsigned long count, u32 to,
		       size_t *retlen)
{
	struct mtd_partition_dev *p = part_of(mtd);
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	return p->master->writev(p->master, vecs, count, to + p->offset, retlen);
}

static int part_erase(struct mtd_device *mtd, struct mtd_erase_request *req)
{
	struct mtd_partition_dev *p = part_of(mtd);
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	if (req->addr >= mtd->size)
		return -EINVAL;
	// The request itself is rewritten to the master's address. On success it stays shifted and is
	// not touched again, since the callback may already have run and released it. On an immediate
	// error no callback is expected, so the shift is undone here; a driver doing both would have
	// the offset subtracted twice.
	req->addr += p->offset;
	int ret = p->master->erase(p->master, req);
	if (ret) {
		if (req->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
			req->fail_addr -= p->offset;
		req->addr -= p->offset;
	}
	return ret;
}

// Drivers call this when an erase they accepted has ended. The erase hook's address tells that
// req->mtd is a partition. For one at 0x20000, a failure at 0x30000 on the master reaches the
// requester as 0x10000. The unknown marker is no address and must stay as it is.
extern "C" void mtd_erase_callback(struct mtd_erase_request *req)
{
	if (req->mtd->erase == part_erase) {
		struct mtd_partition_dev *p = part_of(req->mtd);
		if (req->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
			req->fail_addr -= p->offset;
		req->addr -= p->offset;
	}
	if (req->callback)
		req->callback(req);
}
EXPORT_SYMBOL(mtd_erase_callback);

static int part_lock(struct mtd_device *mtd, u32 ofs, size_t len)
{
	struct mtd_partition_dev *p = part_of(mtd);
	// The sum is made in 64 bits so that it cannot wrap: 0xFFFFF000 + 0x2000 would be 0x1000 in 32
	// bits and pass the check.
	if ((u64)ofs + len > mtd->size)
		return -EINVAL;
	return p->master->lock(p->master, ofs + p->offset, len);
}

static int part_unlock(struct mtd_device *mtd, u32 ofs, size_t len)
{
	struct mtd_partition_dev *p = part_of(mtd);
	if ((u64)ofs + len > mtd->size)
		return -EINVAL;
	return p->master->unlock(p->master, ofs + p->offset, len);
}

static void part_sync(struct mtd_device *mtd)
{
	// Acts on the whole master, so it also waits on behalf of the other partitions.
	struct mtd_partition_dev *p = part_of(mtd);
	p->master->sync(p->master);
}

static int part_suspend(struct mtd_device *mtd)
{
	struct mtd_partition_dev *p = part_of(mtd);
	return p->master->suspend(p->master);
}

static void part_resume(struct mtd_device *mtd)
{
	struct mtd_partition_dev *p = part_of(mtd);
	p->master->resume(p->master);
}

static int part_is_bad_block(struct mtd_device *mtd, u32 ofs)
{
	struct mtd_partition_dev *p = part_of(mtd);
	if (ofs >= mtd->size)
		return -EINVAL;
	return p->master->is_bad_block(p->master, ofs + p->offset);
}

static int part_mark_bad_block(struct mtd_device *mtd, u32 ofs)
{
	struct mtd_partition_dev *p = part_of(mtd);
	if (!(mtd->flags & MTD_FLAG_WRITEABLE))
		return -EROFS;
	if (ofs >= mtd->size)
		return -EINVAL;
	int ret = p->master->mark_bad_block(p->master, ofs + p->offset);
	if (!ret)
		mtd->badblocks++;
	return ret;
}

// Pointers given out through mtdp are dead after this. A caller that registered such a partition
// itself must remove it from the table first.
extern "C" int del_mtd_partitions(struct mtd_device *master)
{
	struct mtd_partition_dev *p, *n;
	// The safe form of the loop fetches the next entry beforehand, as p is freed in the body.
	list_for_each_entry_safe(p, n, &mtd_partition_list, list) {
		if (p->master != master)
			continue;
		list_del(&p->list);
		if (p->registered)
			(void)del_mtd_device(&p->mtd);
		kfree(p);
	}
	return 0;
}
EXPORT_SYMBOL(del_mtd_partitions);

// The largest erase size of the regions the range [offset, end) touches.
static u32 region_erasesize(const struct mtd_device *master, u32 offset, u32 end)
{
	int i = 0;
	const int n = master->numeraseregions;
	const struct mtd_erase_region *r = master->eraseregions;
	// Finds the last region starting at or before offset, which needs the regions sorted by
	// offset. With regions at 0 (erase size 0x10000) and 0x30000 (0x4000), the range 0x20000 to
	// 0x38000 touches both and gives 0x10000, while 0x30000 to 0x38000 gives 0x4000.
	while (i + 1 < n && offset >= r[i + 1].offset)
		i++;
	u32 size = 0;
	for (; i < n && r[i].offset < end; i++)
		if (r[i].erasesize > size)
			size = r[i].erasesize;
	return size;
}

extern "C" int add_mtd_partitions(struct mtd_device *master, const struct mtd_partition_spec *parts, int count)
{
	printk(KERN_NOTICE "Creating %d MTD partitions on \"%s\":\n", count, master->name);
	u32 cur_offset = 0;
	for (int i = 0; i < count; i++) {
		auto *slave = (struct mtd_partition_dev *)kzalloc(sizeof(struct mtd_partition_dev), GFP_KERNEL);
		if (!slave) {
			printk(KERN_ERR "memory allocation error while creating partitions for \"%s\"\n",
			       master->name);
			// Drops all partitions of this master, including those made by earlier calls.
			del_mtd_partitions(master);
			return -ENOMEM;
		}
		list_add(&slave->list, &mtd_partition_list);
		struct mtd_device *m = &slave->mtd;
		m->type = master->type;
		// mask_flags can only take abilities away from what the master has.
		m->flags = master->flags & ~parts[i].mask_flags;
		m->size = parts[i].size;
		m->writesize = master->writesize;
		m->oobsize = master->oobsize;
		m->oobavail = master->oobavail;
		m->geometry = master->geometry;
		m->owner = master->owner;
		// Only the pointer is kept, so the name must live as long as the partition.
		m->name = parts[i].name;

		m->read = part_read;
		m->write = part_write;
		// Optional hooks stay null, from kzalloc, where the master has none. Callers can therefore
		// test the partition's hook, and the forwarding functions need no check of their own.
		if (master->alt_write)
			m->alt_write = part_alt_write;
		if (master->direct_map && master->direct_unmap) {
			m->direct_map = part_direct_map;
			m->direct_unmap = part_direct_unmap;
		}
		if (master->oob_read)
			m->oob_read = part_oob_read;
		if (master->oob_write)
			m->oob_write = part_oob_write;
		for (int k = 0; k < 6; k++)
			m->pass_through[k] = master->pass_through[k];
		if (master->sync)
			m->sync = part_sync;
		if (master->writev)
			m->writev = part_writev;
		if (master->lock)
			m->lock = part_lock;
		if (master->unlock)
			m->unlock = part_unlock;
		if (master->is_bad_block)
			m->is_bad_block = part_is_bad_block;
		if (master->mark_bad_block)
			m->mark_bad_block = part_mark_bad_block;
		// Suspend acts on the whole master, so only the first partition forwards it; otherwise the
		// chip would be suspended once per partition.
		if (i == 0 && master->suspend && master->resume) {
			m->suspend = part_suspend;
			m->resume = part_resume;
		}
		// mtd_erase_callback recognises partitions by this pointer, so replacing it would stop the
		// address translation.
		m->erase = part_erase;
		slave->master = master;
		slave->index = i;

		u32 offset = parts[i].offset;
		if (offset == MTD_PART_APPEND) {
			offset = cur_offset;
		} else if (offset == MTD_PART_NEXT_BLOCK) {
			offset = cur_offset;
			// Rounds up to the next erase block: with blocks of 0x10000, 0x12000 leaves a
			// remainder of 0x2000 and moves to 0x20000. An aligned offset stays.
			u32 rem = master->erasesize ? cur_offset % master->erasesize : 0;
			if (rem) {
				offset += master->erasesize - rem;
				printk(KERN_NOTICE "Moving partition %d: 0x%08x -> 0x%08x\n", i, cur_offset, offset);
			}
		}
		// A size of 0 means the rest of the master. If offset lies past the end the subtraction
		// wraps, but the reach check below then sets the size to 0.
		if (m->size == 0)
			m->size = master->size - offset;
		slave->offset = offset;
		printk(KERN_NOTICE "0x%08x-0x%08x : \"%s\"\n", offset, offset + m->size, m->name);

		// A disabled partition is still created and handed on, with size 0, so the entries after
		// it are still processed.
		if (offset >= master->size) {
			slave->offset = 0;
			m->size = 0;
			printk(KERN_ERR "mtd: partition \"%s\" is out of reach -- disabled\n", m->name);
		} else {
			if ((u64)offset + m->size > master->size) {
				m->size = master->size - offset;
				printk(KERN_WARNING
				       "mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#x\n",
				       m->name, master->name, m->size);
			}
			if (master->numeraseregions > 1) {
				m->erasesize = region_erasesize(master, offset, offset + m->size);
				// Regions start at 0, so one always covers the partition.
				MTD_BUG_ON_AT(m->erasesize == 0, "drivers/mtd/mtdpart", 445);
			} else {
				m->erasesize = master->erasesize;
			}
			// Erases work on whole blocks, so a partition sharing a block with its neighbour could
			// wipe the neighbour's data. The flag must be cleared before add_mtd_device, which
			// reads it to decide on unlocking.
			if ((m->flags & MTD_FLAG_WRITEABLE) && (offset % m->erasesize)) {
				m->flags &= ~MTD_FLAG_WRITEABLE;
				printk(KERN_WARNING
				       "mtd: partition \"%s\" doesn't start on an erase block boundary -- force read-only\n",
				       m->name);
			}
			if ((m->flags & MTD_FLAG_WRITEABLE) && (m->size % m->erasesize)) {
				m->flags &= ~MTD_FLAG_WRITEABLE;
				printk(KERN_WARNING "mtd: partition \"%s\" doesn't end on an erase block -- force read-only\n",
				       m->name);
			}
			m->ecclayout = master->ecclayout;
			if (master->is_bad_block) {
				// Uses the size after truncation, so the scan stays inside the master.
				for (u32 o = 0; o < m->size; o += m->erasesize)
					if (master->is_bad_block(master, o + offset))
						m->badblocks++;
			}
		}
		if (parts[i].mtdp) {
			*parts[i].mtdp = m;
			slave->registered = 0;
		} else {
			// A full table leaves the partition unlisted but usable by its master's driver.
			(void)add_mtd_device(m);
			slave->registered = 1;
		}
		cur_offset = slave->offset + m->size;
	}
	return 0;
}
EXPORT_SYMBOL(add_mtd_partitions);
