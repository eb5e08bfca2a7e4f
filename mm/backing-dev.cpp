// Backing devices: the record's life, congestion and its wait, and the
// stores of their attributes (the class itself is in bdi_class.cpp).
#include <quarn/backing-dev.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/wait.h>

// Sets up a backing device's limits and counters, tracks its read and write congestion, and
// converts readahead text to pages and back. Congestion is one bit per direction in each device's
// own state word, but waiters sleep on two queues shared by all devices. A waiter can thus be
// woken when a device other than its own clears that direction, or leave when its timeout ends.
// bdi_init must succeed before the counters are used; it leaves readahead_pages, state,
// capabilities and unplug as they were.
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

s32 bdi_stat_batch(void)
{
	// The floor of 1 keeps 0 out of __builtin_clz, where the result is undefined. One CPU gives a
	// batch of 8, four give 8 * (1 + 2) = 24.
	const unsigned int cpus = nr_cpu_ids > 1 ? (unsigned int)nr_cpu_ids : 1;
	return 8 * (1 + (31 - __builtin_clz(cpus)));
}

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
// Here i is the number of counters that were set up: the index of the failing one, or
// NR_BDI_STAT_ITEMS when prop_local_init_percpu failed. The loop destroys just those.
undo:
	while (i--)
		percpu_counter_destroy(&bdi->counters[i]);
	return err;
}

void set_bdi_congested(struct backing_dev_info *bdi, int rw)
{
	__atomic_fetch_or(&bdi->state, 1ul << congestion_bit(rw), __ATOMIC_SEQ_CST);
}

void clear_bdi_congested(struct backing_dev_info *bdi, int rw)
{
	__atomic_fetch_and(&bdi->state, ~(1ul << congestion_bit(rw)), __ATOMIC_SEQ_CST);
	// Orders the cleared bit before the unlocked look at the queue, so that a task which queues
	// itself and then tests the bit is not missed.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	struct wait_queue_head *wqh = &congestion_wqh[rw == 1];
	if (waitqueue_active(wqh))
		__wake_up(wqh, TASK_NORMAL_SLEEP, 1, nullptr);
}

long congestion_wait(int rw, long timeout)
{
	DEFINE_WAIT(wait);
	struct wait_queue_head *wqh = &congestion_wqh[rw == 1];
	// Queued before sleeping, so a wake-up that comes ahead of the schedule call is not lost. The
	// congestion bit is not tested here.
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

// *value is written only on success. 128 with or without a newline gives 128; text with no leading
// digit, 12k, or a number too big for unsigned long fails.
bool bdi_attr_parse(const char *buf, unsigned long count, unsigned long *value)
{
	unsigned long i = 0, v = 0;
	while (i < count && buf[i] >= '0' && buf[i] <= '9') {
		if (__builtin_mul_overflow(v, 10ul, &v) || __builtin_add_overflow(v, (unsigned long)(buf[i] - '0'), &v))
			return false;
		i++;
	}
	if (i == 0)
		return false;
	if (i < count && buf[i] == '\n')
		i++;
	if (i < count && buf[i] != '\0')
		return false;
	*value = v;
	return true;
}

long bdi_read_ahead_kb_store(struct backing_dev_info *bdi, const char *buf, unsigned long count)
{
	unsigned long kb;
	if (!bdi_attr_parse(buf, count, &kb))
		return -EINVAL;
	// Rounds down to whole 4 KiB pages: 130 stores 32 pages and reads back as 128, and 3 stores 0.
	bdi->readahead_pages = kb / 4;
	return (long)count;
}

EXTERN_C_END
