// The "queue" directory of a request-based disk: limits, pool size, merging
// and the scheduler, readable and some of them tunable.
#include "blk.h"
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/sysfs.h>

// Turns reads and writes of the files in a queue's sysfs directory into reads and changes of its
// request_queue. The two dispatchers recover the queue_sysfs_entry and the queue from the embedded
// attribute and kobject, then call the entry's handler under sysfs_mutex unless the queue is dead.
// The store handlers defined here also take q->lock around their change. blk_queue_sysfs_add
// brings up the directory before the elevator, and blk_queue_sysfs_del undoes those steps in
// reverse.
struct queue_sysfs_entry {
	struct attribute attr;
	long (*show)(struct request_queue *q, char *page);
	long (*store)(struct request_queue *q, const char *page, unsigned long count);
};

static long queue_var_show(unsigned long var, char *page) { return snprintf(page, PAGE_SIZE, "%d\n", (int)var); }

static unsigned long queue_var_store(unsigned long *var, const char *page)
{
	*var = simple_strtoul(page, nullptr, 10);
	return 0;
}

static long queue_requests_show(struct request_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }

static long queue_requests_store(struct request_queue *q, const char *page, unsigned long count)
{
	unsigned long nr;
	queue_var_store(&nr, page);
	if (nr < BLKDEV_MIN_RQ)
		nr = BLKDEV_MIN_RQ;
	spin_irq_guard g(*q->lock);
	q->nr_requests = nr;
	// The loop below compares against congestion_on_level and congestion_off_level, so they must
	// be refreshed before it runs.
	blk_congestion_thresholds_update(q);
	struct request_pool *rl = &q->pool;
	for (int rw = 0; rw < 2; rw++) {
		// Counts from the off level up to just below the on level leave the congestion state as it
		// was, so it does not flap.
		if ((unsigned)rl->allocated[rw] >= q->congestion_on_level)
			set_bdi_congested(&q->backing_info, rw);
		else if ((unsigned)rl->allocated[rw] < q->congestion_off_level)
			clear_bdi_congested(&q->backing_info, rw);
		const int full = rw ? QUEUE_FLAG_WRITEFULL : QUEUE_FLAG_READFULL;
		// With 100 requests allocated, a new limit of 64 sets the full flag, while 128 clears it
		// and wakes the waiters, who could otherwise sleep on although there is room again.
		if ((unsigned long)rl->allocated[rw] >= q->nr_requests) {
			blk_queue_flag_set(q, full);
		} else if ((unsigned long)rl->allocated[rw] + 1 <= q->nr_requests) {
			blk_queue_flag_clear(q, full);
			wake_up(&rl->waiters[rw]);
		}
	}
	return count;
}

static long queue_ra_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->backing_info.readahead_pages << (PAGE_SHIFT - 10), page);
}

static long queue_ra_store(struct request_queue *q, const char *page, unsigned long count)
{
	unsigned long kb;
	queue_var_store(&kb, page);
	spin_irq_guard g(*q->lock);
	// Rounds down to whole pages: with 4 KiB pages, 130 becomes 32 pages and reads back as 128,
	// and a value below 4 becomes 0.
	q->backing_info.readahead_pages = kb >> (PAGE_SHIFT - 10);
	return count;
}

static long queue_max_hw_sectors_show(struct request_queue *q, char *page)
{
	return queue_var_show(q->max_hw_sectors >> 1, page);
}

static long queue_max_sectors_show(struct request_queue *q, char *page) { return queue_var_show(q->max_sectors >> 1, page); }

static long queue_max_sectors_store(struct request_queue *q, const char *page, unsigned long count)
{
	unsigned long kb;
	queue_var_store(&kb, page);
	// The ceiling is the hardware limit, the floor one page. With max_hw_sectors 255 and 4 KiB
	// pages, 4 to 127 is accepted, and 127 is stored as 254 sectors.
	if (kb > (q->max_hw_sectors >> 1) || kb < (PAGE_SIZE >> 10))
		return -EINVAL;
	spin_irq_guard g(*q->lock);
	q->max_sectors = kb << 1;
	return count;
}

static long queue_hw_sector_size_show(struct request_queue *q, char *page)
{
	return queue_var_show(queue_hardsect_size(q), page);
}

static long queue_nomerges_show(struct request_queue *q, char *page)
{
	return queue_var_show(blk_queue_nomerges(q), page);
}

static long queue_nomerges_store(struct request_queue *q, const char *page, unsigned long count)
{
	unsigned long v;
	queue_var_store(&v, page);
	spin_irq_guard g(*q->lock);
	if (v)
		blk_queue_flag_set(q, QUEUE_FLAG_NOMERGES);
	else
		blk_queue_flag_clear(q, QUEUE_FLAG_NOMERGES);
	return count;
}

static struct queue_sysfs_entry queue_entries[] = {
	{{"nr_requests", nullptr, 0644}, queue_requests_show, queue_requests_store},
	{{"read_ahead_kb", nullptr, 0644}, queue_ra_show, queue_ra_store},
	{{"max_hw_sectors_kb", nullptr, 0444}, queue_max_hw_sectors_show, nullptr},
	{{"max_sectors_kb", nullptr, 0644}, queue_max_sectors_show, queue_max_sectors_store},
	{{"scheduler", nullptr, 0644}, elv_iosched_show, elv_iosched_store},
	{{"hw_sector_size", nullptr, 0444}, queue_hw_sector_size_show, nullptr},
	{{"nomerges", nullptr, 0644}, queue_nomerges_show, queue_nomerges_store},
};

// Points at the attr inside each queue_entries element, which is what lets container_of find the
// handlers again. A new entry needs its own pointer here, before the closing null.
struct attribute *queue_default_attrs[] = {
	&queue_entries[0].attr, &queue_entries[1].attr, &queue_entries[2].attr, &queue_entries[3].attr,
	&queue_entries[4].attr, &queue_entries[5].attr, &queue_entries[6].attr, nullptr,
};

static ssize_t queue_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
	auto *q = container_of(kobj, struct request_queue, sysfs_obj);
	if (!entry->show)
		return -EIO;
	mutex_lock(&q->sysfs_mutex);
	ssize_t r = blk_queue_dead(q) ? -ENOENT : entry->show(q, page);
	mutex_unlock(&q->sysfs_mutex);
	return r;
}

static ssize_t queue_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
	auto *q = container_of(kobj, struct request_queue, sysfs_obj);
	if (!entry->store)
		return -EIO;
	mutex_lock(&q->sysfs_mutex);
	ssize_t r = blk_queue_dead(q) ? -ENOENT : entry->store(q, page, length);
	mutex_unlock(&q->sysfs_mutex);
	return r;
}

// A const object at namespace scope has internal linkage in C++; this declaration gives the table
// external linkage.
extern const struct sysfs_ops queue_sysfs_ops;
const struct sysfs_ops queue_sysfs_ops = {queue_sysfs_show, queue_sysfs_store};

extern "C" int blk_queue_sysfs_add(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	if (WARN_ON(!q))
		return -ENXIO;
	// A queue without request_hook gets no directory, and that counts as success.
	// blk_queue_sysfs_del makes the same test, so the hook must not change between the two calls.
	if (!q->request_hook)
		return 0;
	// The directory keeps a reference on the disk's kobject, taken here; both failure paths and
	// the removal drop it.
	int err = kobject_add(&q->sysfs_obj, kobject_get(&disk->dev.kobj), "%s", "queue");
	if (err) {
		kobject_put(&disk->dev.kobj);
		return err;
	}
	(void)kobject_uevent(&q->sysfs_obj, KOBJ_ADD);
	err = elv_register_queue(q);
	if (err) {
		(void)kobject_uevent(&q->sysfs_obj, KOBJ_REMOVE);
		kobject_del(&q->sysfs_obj);
		kobject_put(&disk->dev.kobj);
		return err;
	}
	return 0;
}

extern "C" void blk_queue_sysfs_del(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	if (WARN_ON(!q))
		return;
	if (q->request_hook) {
		elv_unregister_queue(q);
		(void)kobject_uevent(&q->sysfs_obj, KOBJ_REMOVE);
		kobject_del(&q->sysfs_obj);
		kobject_put(&disk->dev.kobj);
	}
}
