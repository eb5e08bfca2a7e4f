// Backing devices: the record's life, congestion and its wait, and the
// readahead size attribute. Class devices and debugfs statistics come with
// the driver model and debugfs.
#include <quarn/backing-dev.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/wait.h>

EXTERN_C_BEGIN

void default_unplug_io_fn(struct backing_dev_info *bdi, struct page *page) {}

constinit struct backing_dev_info default_backing_dev_info = {
	.readahead_pages = 32, // 128 KiB
	.state = 0,
	.capabilities = BDI_CAP_MAP_COPY,
	.unplug = default_unplug_io_fn,
};

EXTERN_C_END

namespace {

constinit struct wait_queue_head congestion_wqh[2] = {
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1]),
};

int congestion_bit(int rw) { return rw == 1 ? BDI_WRITE_CONGESTED : BDI_READ_CONGESTED; }

} // namespace

EXTERN_C_BEGIN

int bdi_init(struct backing_dev_info *bdi)
{
	bdi->dev = nullptr;
	bdi->min_ratio = 0;
	bdi->max_ratio = 100;
	bdi->max_prop_frac = 32768;
	bdi->dirty_exceeded = 0;
	int i, err = 0;
	for (i = 0; i < NR_BDI_STAT_ITEMS; i++) {
		err = percpu_counter_init(&bdi->counters[i], 0);
		if (err)
			goto undo;
	}
	err = prop_local_init_percpu(&bdi->completions);
	if (!err)
		return 0;
undo:
	while (i--)
		percpu_counter_destroy(&bdi->counters[i]);
	return err;
}

void bdi_unregister(struct backing_dev_info *bdi)
{
	// Registration comes with the driver model; an unregistered record
	// has nothing to remove.
	bdi->dev = nullptr;
}

void bdi_destroy(struct backing_dev_info *bdi)
{
	bdi_unregister(bdi);
	for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
		percpu_counter_destroy(&bdi->counters[i]);
	prop_local_destroy_percpu(&bdi->completions);
}

void set_bdi_congested(struct backing_dev_info *bdi, int rw)
{
	__atomic_fetch_or(&bdi->state, 1ul << congestion_bit(rw), __ATOMIC_SEQ_CST);
}

void clear_bdi_congested(struct backing_dev_info *bdi, int rw)
{
	__atomic_fetch_and(&bdi->state, ~(1ul << congestion_bit(rw)), __ATOMIC_SEQ_CST);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	struct wait_queue_head *wqh = &congestion_wqh[rw == 1];
	if (waitqueue_active(wqh))
		__wake_up(wqh, TASK_NORMAL_SLEEP, 1, nullptr);
}

long congestion_wait(int rw, long timeout)
{
	DEFINE_WAIT(wait);
	struct wait_queue_head *wqh = &congestion_wqh[rw == 1];
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	long left = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	return left;
}

int bdi_writeback_busy(struct backing_dev_info *bdi)
{
	return (int)((__atomic_load_n(&bdi->state, __ATOMIC_RELAXED) >> BDI_WRITEBACK_RUNNING) & 1);
}

long bdi_read_ahead_kb_show(struct backing_dev_info *bdi, char *buf)
{
	return snprintf(buf, 4095, "%lld\n", (long long)(bdi->readahead_pages * 4));
}

long bdi_read_ahead_kb_store(struct backing_dev_info *bdi, const char *buf, unsigned long count)
{
	unsigned long i = 0, kb = 0;
	while (i < count && buf[i] >= '0' && buf[i] <= '9')
		kb = kb * 10 + (unsigned long)(buf[i++] - '0');
	if (i == 0)
		return -EINVAL;
	if (i < count && buf[i] == '\n')
		i++;
	if (i < count && buf[i] != '\0')
		return -EINVAL;
	bdi->readahead_pages = kb / 4;
	return (long)count;
}

int default_bdi_init(void) { return bdi_init(&default_backing_dev_info); }

EXTERN_C_END

#include <quarn/init.h>
subsys_initcall(default_bdi_init);
