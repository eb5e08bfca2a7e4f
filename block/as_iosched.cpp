// The anticipatory scheduler: sorted requests in synchronous and
// asynchronous batches, and after a process's synchronous request a short
// wait for that process's next, nearby request, judged by its history.
#include "blk.h"
#include <quarn/bug.h>
#include <quarn/elevator.h>
#include <quarn/rcupdate.h>
#include <quarn/percpu.h>
#include <quarn/completion.h>
#include <asm/irqflags.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/timer.h>
#include <quarn/workqueue.h>
#include <asm/irqflags.h>

namespace {

// Keeps each class's requests in a tree sorted by sector and in a FIFO for age, and alternates
// batches of the two classes. as_add_req queues a request, as_dispatch picks one, move_to_dispatch
// hands it over and as_completed closes its account. After a synchronous request as_dispatch may
// hold everything back until a promising request or the timer ends the wait; restart_work then
// starts the queue again. The timer and the work take the queue lock, while the queueing hooks
// touch the same state without locking and rely on their caller to hold it.
enum { ASYNC = 0, SYNC = 1 };
// A request goes from new through queued, dispatched and in-driver to done; as_deactivate takes it
// back from in-driver to dispatched, and a request merged into another ends as merged.
enum { RQ_NEW = 0, RQ_QUEUED = 1, RQ_DISPATCHED = 2, RQ_INDRIVER = 4, RQ_MERGED = 5, RQ_DONE = 6 };
// ANTIC_WAIT_REQ waits for the last synchronous request to complete, with no timer;
// ANTIC_WAIT_NEXT waits for the process's next one, with the timer armed. ANTIC_FINISHED keeps
// as_dispatch from waiting again until move_to_dispatch resets it to ANTIC_OFF.
enum { ANTIC_OFF = 0, ANTIC_WAIT_REQ = 1, ANTIC_WAIT_NEXT = 2, ANTIC_FINISHED = 3 };
enum { AS_RUNNING = 0, AS_HAS_STARTED = 1, AS_HAS_DONE = 2 };

constexpr u64 MAX_BACK_SEEK = 1024 * 1024;
constexpr unsigned long MAX_THINK = 19;

// Hangs off an io_context, so it is one history for that context's requests on every queue under
// this scheduler. base must stay the first member: stats_of and stats_free cast between the two
// pointers.
struct as_stats {
	struct as_io_context base;
	spinlock_t lock;
	unsigned long state;
	atomic_t queued;
	atomic_t dispatched;
	unsigned long last_done_time;
	unsigned long think_sum, think_weight, think_avg;
	u32 seek_weight;
	u64 last_end_pos;
	u64 seek_sum;
	u64 seek_avg;
};

struct as_sched {
	struct request_queue *queue;
	struct rb_root sort_tree[2];
	struct list_head fifo[2];
	struct request *next_req[2];
	u64 class_end_sector[2];
	unsigned long exit_odds, exit_alone_odds;
	unsigned long fresh_think_sum, fresh_think_avg;
	u64 fresh_seek_sum, fresh_seek_avg;
	unsigned long batch_deadline;
	unsigned long fifo_checked_at[2];
	int batch_switch_pending, batch_first_pending;
	int batch_class;
	int async_batch_size, async_batch_left, async_batch_idled;
	int wait_state;
	unsigned long wait_start;
	struct wheel_timer wait_timer;
	struct work_struct restart_work;
	// Holds its own reference, taken in move_to_dispatch; null after an asynchronous request, when
	// nobody is waited for.
	struct io_context *awaited_ioc;
	int awaited_done;
	// Requests between move_to_dispatch and completion, including those with the driver, which
	// as_stats.dispatched leaves out.
	int dispatched;
	unsigned long fifo_expire[2];
	unsigned long batch_expire[2];
	unsigned long antic_expire;
};

struct as_sched *ad_of(struct request_queue *q) { return static_cast<struct as_sched *>(q->scheduler->sched_private); }
bool rq_sync(struct request *rq) { return !rq_data_dir(rq) || (rq->flags & REQ_RW_SYNC); }
int rq_class(struct request *rq) { return rq_sync(rq) ? SYNC : ASYNC; }
// A sorted request is a file-system one, which never retries here: that
// word holds its state under this scheduler, the second private word its
// FIFO expiry.
int &rq_state(struct request *rq) { return rq->retries; }
struct io_context *rq_ioc(struct request *rq) { return static_cast<struct io_context *>(rq->sched_data); }
unsigned long &rq_expiry(struct request *rq) { return reinterpret_cast<unsigned long &>(rq->sched_data2); }
struct as_stats *stats_of(struct io_context *ioc)
{
	return ioc ? reinterpret_cast<struct as_stats *>(ioc->as_context) : nullptr;
}

// Live records, counted where each was made or freed; only the sum means anything.
DEFINE_PER_CPU(long, as_ioc_count);
// An unregistration waiting for the last record to go.
struct completion *ioc_gone;

void count_stats(long d)
{
	unsigned long flags;
	local_irq_save(flags);
	__get_cpu_var(as_ioc_count) += d;
	local_irq_restore(flags);
}

long live_stats(void)
{
	long n = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		n += per_cpu(as_ioc_count, cpu);
	return n;
}

void stats_free(struct as_io_context *aic)
{
	kfree(reinterpret_cast<struct as_stats *>(aic));
	count_stats(-1);
	// The count goes down first, so that the last record can see a zero sum. The exchange lets
	// just one caller take the completion, even if two see zero.
	if (READ_ONCE(ioc_gone) && !live_stats())
		if (struct completion *c = __atomic_exchange_n(&ioc_gone, nullptr, __ATOMIC_SEQ_CST))
			complete(c);
}
void stats_exit(struct as_io_context *aic)
{
	auto *s = reinterpret_cast<struct as_stats *>(aic);
	WARN_ON(!test_bit(AS_RUNNING, &s->state));
	clear_bit(AS_RUNNING, &s->state);
}

// Returns the context with a reference that the request keeps until release_ioc, making the
// history record on first use. If the record cannot be allocated, the reference is given back and
// null returned; the request is then scheduled without a history.
struct io_context *as_get_ioc(struct request_queue *q)
{
	struct io_context *ioc = get_io_context(GFP_ATOMIC, q->mem_node);
	if (ioc && !ioc->as_context) {
		auto *s = static_cast<struct as_stats *>(kzalloc(sizeof(struct as_stats), GFP_ATOMIC));
		if (!s) {
			put_io_context(ioc);
			return nullptr;
		}
		count_stats(1);
		s->base.dtor = stats_free;
		s->base.exit = stats_exit;
		__spin_lock_init(&s->lock, "&ret->lock", nullptr);
		s->state = 1ul << AS_RUNNING;
		ioc->as_context = &s->base;
	}
	return ioc;
}

// Folds a synchronous request into its process's averages, each new sample weighing one eighth.
// With a first think time of 8, the weight becomes 32 and the sum 256, so the average is (256 +
// 128) / 32 = 12; as the weight climbs towards 256 the rounding matters less.
void update_history(struct as_sched *ad, struct as_stats *s, struct request *rq)
{
	if (!s || !rq_sync(rq))
		return;
	spin_guard g(s->lock);
	unsigned long think = 0;
	// A pause counts as thinking only when the process has nothing outstanding here; otherwise the
	// sample is 0.
	if (test_bit(AS_HAS_DONE, &s->state) && !atomic_read(&s->queued) && !atomic_read(&s->dispatched)) {
		think = jiffies - s->last_done_time;
		if (think > MAX_THINK)
			think = MAX_THINK;
	}
	if (test_bit(AS_HAS_STARTED, &s->state) || test_bit(AS_HAS_DONE, &s->state)) {
		if (!s->think_weight) {
			ad->fresh_think_sum = (7 * ad->fresh_think_sum + 256 * think) / 8;
			ad->fresh_think_avg = ad->fresh_think_sum / 256;
			ad->exit_odds = 7 * ad->exit_odds / 8;
		}
		s->think_weight = (7 * s->think_weight + 256) / 8;
		s->think_sum = (7 * s->think_sum + 256 * think) / 8;
		s->think_avg = (s->think_sum + 128) / s->think_weight;

		u64 d = rq->sector > s->last_end_pos ? rq->sector - s->last_end_pos : s->last_end_pos - rq->sector;
		if (!s->seek_weight) {
			ad->fresh_seek_sum = (7 * ad->fresh_seek_sum + 256 * d) / 8;
			ad->fresh_seek_avg = ad->fresh_seek_sum / 256;
		}
		// The looser cap covers the first three samples, while the weight is 0, 32 and 60; after
		// that a single far seek can add less.
		u64 cap = s->seek_weight <= 60 ? s->seek_avg * 4 + 2097152 : s->seek_avg * 4 + 131072;
		if (d > cap)
			d = cap;
		s->seek_weight = (7 * s->seek_weight + 256) / 8;
		s->seek_sum = (7 * s->seek_sum + 256 * d) / 8;
		s->seek_avg = (s->seek_sum + s->seek_weight / 2) / s->seek_weight;
	}
	s->last_end_pos = rq->sector + rq->sectors_left;
	set_bit(AS_HAS_STARTED, &s->state);
}

// Prefers the request nearest the class's last end sector, a backward sector costing double. With
// last at 10000, sector 9960 costs 80 and beats 10100 at 100. More than MAX_BACK_SEEK behind
// counts as a wrap and loses to a request that does not; of two wrapped ones the lower sector
// wins, to begin a new sweep.
struct request *choose_req(struct as_sched *ad, struct request *r1, struct request *r2)
{
	if (!r1 || r1 == r2)
		return r2;
	if (!r2)
		return r1;
	BUG_ON(rq_class(r1) != rq_class(r2));
	const u64 last = ad->class_end_sector[rq_class(r1)];
	u64 s[2] = {r1->sector, r2->sector}, d[2] = {0, 0};
	bool wrap[2] = {false, false};
	for (int i = 0; i < 2; i++) {
		if (s[i] >= last)
			d[i] = s[i] - last;
		else if (s[i] + MAX_BACK_SEEK >= last)
			d[i] = 2 * (last - s[i]);
		else
			wrap[i] = true;
	}
	if (wrap[0] != wrap[1])
		return wrap[0] ? r2 : r1;
	if (wrap[0])
		return s[0] <= s[1] ? r1 : r2;
	if (d[0] != d[1])
		return d[0] < d[1] ? r1 : r2;
	return s[0] >= s[1] ? r1 : r2;
}

// Weighs last's neighbours in the tree, going round to the first node when nothing follows. last
// must still be linked; the result is null when it is alone.
struct request *find_next(struct as_sched *ad, struct request *last)
{
	struct rb_root *root = &ad->sort_tree[rq_class(last)];
	struct rb_node *n = rb_next(&last->sched_node), *p = rb_prev(&last->sched_node);
	struct request *next = nullptr;
	if (n)
		next = rb_entry(n, struct request, sched_node);
	else if (struct rb_node *f = rb_first(root); f && f != &last->sched_node)
		next = rb_entry(f, struct request, sched_node);
	return choose_req(ad, next, p ? rb_entry(p, struct request, sched_node) : nullptr);
}

void antic_stop(struct as_sched *ad)
{
	if (ad->wait_state == ANTIC_WAIT_REQ || ad->wait_state == ANTIC_WAIT_NEXT) {
		if (ad->wait_state == ANTIC_WAIT_NEXT)
			del_timer(&ad->wait_timer);
		ad->wait_state = ANTIC_FINISHED;
		kblockd_schedule_work(&ad->restart_work);
	}
}

void antic_waitnext(struct as_sched *ad)
{
	BUG_ON(ad->wait_state != ANTIC_OFF && ad->wait_state != ANTIC_WAIT_REQ);
	// Counted from the completion noted in wait_start, not from now, so time already spent is part
	// of the wait.
	mod_timer(&ad->wait_timer, ad->wait_start + ad->antic_expire);
	ad->wait_state = ANTIC_WAIT_NEXT;
}

void antic_waitreq(struct as_sched *ad)
{
	BUG_ON(ad->wait_state == ANTIC_FINISHED);
	if (ad->wait_state == ANTIC_OFF) {
		if (!ad->awaited_ioc || ad->awaited_done)
			antic_waitnext(ad);
		else
			ad->wait_state = ANTIC_WAIT_REQ;
	}
}

// The window widens as the wait goes on: 8192 sectors at first, and after 3 jiffies 65536,
// reaching 32768 behind last and 65536 ahead. Past the limit any request is close enough. Outside
// the window the distance must be below the process's usual seek or, without samples, the queue's
// figure for new processes.
bool close_req(struct as_sched *ad, struct as_stats *s, struct request *rq)
{
	const u64 last = ad->class_end_sector[ad->batch_class];
	unsigned long delay = (ad->wait_state == ANTIC_OFF || !ad->awaited_done) ? 0 : jiffies - ad->wait_start;
	u64 window;
	if (delay == 0)
		window = 8192;
	else if (delay <= 20 && delay <= ad->antic_expire)
		window = 8192ull << delay;
	else
		return true;
	const u64 start = rq->sector;
	if (last <= start + window / 2 && start <= last + window)
		return true;
	u64 dist = last > start ? last - start : start - last;
	u64 avg = s && s->seek_weight ? s->seek_avg : ad->fresh_seek_avg;
	return dist < avg;
}

// Whether rq (or, without one, the wait itself) should end anticipation.
bool can_break_anticipation(struct as_sched *ad, struct request *rq)
{
	struct io_context *ioc = ad->awaited_ioc;
	BUG_ON(!ioc);
	spin_guard g(ioc->lock);
	if (rq && rq_ioc(rq) == ioc)
		return true;
	if (ad->awaited_done && (long)(jiffies - ad->wait_start) >= (long)ad->antic_expire)
		return true;
	struct as_stats *s = stats_of(ioc);
	if (!s)
		return false;
	if (atomic_read(&s->queued) || atomic_read(&s->dispatched))
		return true;
	const bool running = test_bit(AS_RUNNING, &s->state);
	// A nearby synchronous request from another process is as good as the awaited one. It is added
	// to the awaited process's history too, and if that process has exited it lowers
	// exit_alone_odds.
	if (rq && rq_sync(rq) && close_req(ad, s, rq)) {
		if (!running) {
			if (!s->think_weight)
				ad->exit_odds = (7 * ad->exit_odds + 256) / 8;
			ad->exit_alone_odds = 7 * ad->exit_alone_odds / 8;
		}
		g.unlock();
		update_history(ad, s, rq);
		return true;
	}
	if (!running) {
		if (!s->think_weight)
			ad->exit_odds = (7 * ad->exit_odds + 256) / 8;
		if (ad->exit_alone_odds > 128)
			return true;
	}
	// Without samples the queue's figures for new processes decide. Both odds are out of 256, so
	// 32768 is half of 256 * 256: 200 and 200 give 40000 and end the wait, 180 and 180 give 32400
	// and do not.
	if (!s->think_weight)
		return ad->fresh_think_avg > ad->antic_expire || ad->exit_odds * ad->exit_alone_odds > 32768;
	return s->think_avg > ad->antic_expire;
}

void antic_timeout(unsigned long data)
{
	auto *q = reinterpret_cast<struct request_queue *>(data);
	struct as_sched *ad = ad_of(q);
	irqsave_guard g(*q->lock);
	// del_timer in antic_stop does not wait for a handler already running, so the state is looked
	// at again under the queue lock.
	if (ad->wait_state != ANTIC_WAIT_REQ && ad->wait_state != ANTIC_WAIT_NEXT)
		return;
	ad->wait_state = ANTIC_FINISHED;
	kblockd_schedule_work(&ad->restart_work);
	if (struct io_context *ioc = ad->awaited_ioc) {
		spin_guard g2(ioc->lock);
		if (struct as_stats *s = stats_of(ioc)) {
			if (!s->think_weight)
				ad->exit_odds = (7 * ad->exit_odds + 256) / 8;
			if (!test_bit(AS_RUNNING, &s->state))
				ad->exit_alone_odds = (7 * ad->exit_alone_odds + 256) / 8;
		}
	}
}

void restart_queue(struct work_struct *work)
{
	auto *ad = container_of(work, struct as_sched, restart_work);
	irqsave_guard g(*ad->queue->lock);
	blk_start_queueing(ad->queue);
}

void sort_add(struct as_sched *ad, struct request *rq);

void remove_queued(struct as_sched *ad, struct request *rq)
{
	const int c = rq_class(rq);
	WARN_ON(rq_state(rq) != RQ_QUEUED);
	if (struct as_stats *s = stats_of(rq_ioc(rq))) {
		BUG_ON(!atomic_read(&s->queued));
		atomic_dec(&s->queued);
	}
	// find_next walks from rq's own node, so it must run before elv_rb_del.
	if (ad->next_req[c] == rq)
		ad->next_req[c] = find_next(ad, rq);
	list_del_init(&rq->list);
	elv_rb_del(&ad->sort_tree[c], rq);
}

void move_to_dispatch(struct as_sched *ad, struct request *rq)
{
	const int c = rq_class(rq);
	BUG_ON(RB_EMPTY_NODE(&rq->sched_node));
	// Cancels any wait together with its timer; going straight to ANTIC_OFF would leave the timer
	// armed.
	antic_stop(ad);
	ad->wait_state = ANTIC_OFF;
	ad->class_end_sector[c] = rq->sector + rq->sectors_left;
	if (c == SYNC) {
		// awaited_ioc takes its own reference, since the request's goes at completion, when the
		// wait may only be starting.
		struct io_context *ioc = rq_ioc(rq);
		if (ioc)
			atomic_inc(&ioc->refcount);
		put_io_context(ad->awaited_ioc);
		ad->awaited_ioc = ioc;
	} else {
		put_io_context(ad->awaited_ioc);
		ad->awaited_ioc = nullptr;
		if (ad->async_batch_left > 0)
			ad->async_batch_left--;
	}
	ad->awaited_done = 0;
	// class_end_sector is already this request's end, so find_next measures from there.
	// remove_queued then finds next_req changed and does not search again.
	ad->next_req[c] = find_next(ad, rq);
	remove_queued(ad, rq);
	elv_dispatch_sort(ad->queue, rq);
	rq_state(rq) = RQ_DISPATCHED;
	if (struct as_stats *s = stats_of(rq_ioc(rq)))
		atomic_inc(&s->dispatched);
	ad->dispatched++;
}

// Two requests at one sector cannot share the tree: the one already there is dispatched and the
// insertion tried again.
void sort_add(struct as_sched *ad, struct request *rq)
{
	struct rb_root *root = &ad->sort_tree[rq_class(rq)];
	while (struct request *alias = elv_rb_add(root, rq)) {
		move_to_dispatch(ad, alias);
		antic_stop(ad);
	}
}

void as_add_req(struct request_queue *q, struct request *rq)
{
	struct as_sched *ad = ad_of(q);
	const int c = rq_class(rq);
	rq_state(rq) = RQ_NEW;
	rq->sched_data = as_get_ioc(q);
	if (struct as_stats *s = stats_of(rq_ioc(rq))) {
		// Comes before the count goes up, or the new request itself would hide the think time.
		update_history(ad, s, rq);
		atomic_inc(&s->queued);
	}
	sort_add(ad, rq);
	rq_expiry(rq) = jiffies + ad->fifo_expire[c];
	list_add_tail(&rq->list, &ad->fifo[c]);
	ad->next_req[c] = choose_req(ad, rq, ad->next_req[c]);
	if ((ad->wait_state == ANTIC_WAIT_REQ || ad->wait_state == ANTIC_WAIT_NEXT) && can_break_anticipation(ad, rq))
		antic_stop(ad);
	rq_state(rq) = RQ_QUEUED;
}

bool fifo_expired(struct as_sched *ad, int c)
{
	// The head is looked at once per expiry period at most, so a backlog of old requests does not
	// turn sorted dispatching into FIFO order.
	if ((long)(jiffies - ad->fifo_checked_at[c]) < (long)ad->fifo_expire[c] &&
	    (long)(ad->fifo_checked_at[c] - jiffies) < (long)ad->fifo_expire[c])
		return false;
	ad->fifo_checked_at[c] = jiffies;
	if (list_empty(&ad->fifo[c]))
		return false;
	struct request *old = list_entry(ad->fifo[c].next, struct request, list);
	return time_after(jiffies, rq_expiry(old));
}

struct request *fifo_head(struct as_sched *ad, int c) { return list_entry(ad->fifo[c].next, struct request, list); }

int as_dispatch(struct request_queue *q, int force)
{
	struct as_sched *ad = ad_of(q);
	const bool reads = !list_empty(&ad->fifo[SYNC]), writes = !list_empty(&ad->fifo[ASYNC]);
	struct request *rq;

	if (force) {
		int n = 0;
		ad->batch_class = SYNC;
		ad->batch_switch_pending = ad->batch_first_pending = 0;
		static constexpr int order[] = {SYNC, ASYNC};
		for (int c : order) {
			while (ad->next_req[c]) {
				move_to_dispatch(ad, ad->next_req[c]);
				n++;
			}
			ad->fifo_checked_at[c] = jiffies;
		}
		return n;
	}
	// The batch ran out of work, or of budget with no reads waiting, so update_batch_size must not
	// take a late finish as a sign that it was too big.
	if (ad->batch_class == ASYNC && !reads && (!ad->async_batch_left || !writes))
		ad->async_batch_idled = 1;
	if (!(reads || writes) || ad->wait_state == ANTIC_WAIT_REQ || ad->wait_state == ANTIC_WAIT_NEXT ||
	    ad->batch_switch_pending)
		return 0;

	{
		// A batch expires only when both classes have requests, and not while a synchronous batch
		// still waits for its first completion to start its clock.
		bool expired = reads && writes && !ad->batch_switch_pending && !ad->batch_first_pending &&
			       (time_after(jiffies, ad->batch_deadline) ||
				(ad->batch_class == ASYNC && !ad->async_batch_left));
		if (!expired) {
			rq = ad->next_req[ad->batch_class];
			if (ad->batch_class == SYNC && ad->antic_expire) {
				if (fifo_expired(ad, SYNC)) {
					rq = fifo_head(ad, SYNC);
					goto fifo_expired_rq;
				}
				// rq may be null here: a wait can begin with no synchronous request queued at all,
				// holding back the asynchronous ones.
				if (ad->awaited_ioc && ad->wait_state != ANTIC_FINISHED &&
				    !can_break_anticipation(ad, rq)) {
					antic_waitreq(ad);
					return 0;
				}
			}
			if (rq) {
				// With no writes waiting the deadline keeps moving, so the synchronous batch's
				// time runs from when there is someone to take turns with.
				if (reads && !writes)
					ad->batch_deadline = jiffies + ad->batch_expire[SYNC];
				goto fifo_check;
			}
		}
	}

	if (reads) {
		BUG_ON(RB_EMPTY_ROOT(&ad->sort_tree[SYNC]));
		if (writes && ad->batch_class == SYNC)
			goto dispatch_writes;
		if (ad->batch_class == ASYNC) {
			WARN_ON(ad->batch_first_pending);
			ad->batch_switch_pending = 1;
		}
		ad->batch_class = SYNC;
		rq = fifo_head(ad, SYNC);
		ad->fifo_checked_at[SYNC] = jiffies;
		goto fifo_check;
	}
	if (writes) {
dispatch_writes:
		BUG_ON(RB_EMPTY_ROOT(&ad->sort_tree[ASYNC]));
		if (ad->batch_class == SYNC) {
			ad->batch_switch_pending = 1;
			ad->batch_first_pending = 0;
		}
		ad->batch_class = ASYNC;
		ad->async_batch_left = ad->async_batch_size;
		ad->async_batch_idled = 0;
		rq = fifo_head(ad, ASYNC);
		ad->fifo_checked_at[ASYNC] = jiffies;
		goto fifo_check;
	}
	BUG();
	return 0;

fifo_check:
	if (fifo_expired(ad, ad->batch_class))
		rq = fifo_head(ad, ad->batch_class);
fifo_expired_rq:
	// A new batch's first request waits until the old batch has completed. rq stays queued when
	// this returns 0, and as_completed ends the switch and restarts the queue.
	if (ad->batch_switch_pending) {
		WARN_ON(ad->batch_first_pending);
		if (ad->dispatched)
			return 0;
		ad->batch_switch_pending = 0;
		if (ad->batch_class == SYNC)
			ad->batch_first_pending = 1;
		else
			ad->batch_deadline = jiffies + ad->batch_expire[ASYNC];
	}
	move_to_dispatch(ad, rq);
	return 1;
}

void update_batch_size(struct as_sched *ad)
{
	long b = ad->batch_expire[ASYNC];
	// With b at 125, a time 75 past batch_deadline gives t = 200 and takes one off the size; 300
	// past gives 425, over 3 * 125, and halves it, 12 to 6. A time 100 before the deadline gives
	// 25 and doubles it, if the whole budget was used.
	long t = (long)(jiffies - ad->batch_deadline) + b;
	if (t < 0)
		t = 0;
	if (t > b && !ad->async_batch_idled) {
		if (t > 3 * b)
			ad->async_batch_size /= 2;
		else
			ad->async_batch_size--;
	} else if (t < b && !ad->async_batch_left) {
		if (b > 3 * t)
			ad->async_batch_size *= 2;
		else
			ad->async_batch_size++;
	}
	if (ad->async_batch_size < 1)
		ad->async_batch_size = 1;
}

// The request's process gives back its context reference; a synchronous
// completion is its last done time.
void release_ioc(struct request *rq)
{
	struct io_context *ioc = rq_ioc(rq);
	if (!ioc)
		return;
	if (struct as_stats *s = stats_of(ioc); s && rq_sync(rq)) {
		unsigned long flags;
		spin_lock_irqsave(&s->lock, flags);
		set_bit(AS_HAS_DONE, &s->state);
		s->last_done_time = jiffies;
		spin_unlock_irqrestore(&s->lock, flags);
	}
	put_io_context(ioc);
	rq->sched_data = nullptr;
}

void as_completed(struct request_queue *q, struct request *rq)
{
	struct as_sched *ad = ad_of(q);
	WARN_ON(!list_empty(&rq->list));
	if (rq_state(rq) != RQ_INDRIVER) {
		printk(KERN_WARNING "rq->state %d\n", (int)rq_state(rq));
		WARN_ON(1);
		goto out;
	}
	// This is the old batch's last request, as dispatched still counts it. as_dispatch has been
	// returning 0 during the switch, so the work restarts the queue.
	if (ad->batch_switch_pending && ad->dispatched == 1) {
		ad->batch_deadline = jiffies + ad->batch_expire[ad->batch_class];
		kblockd_schedule_work(&ad->restart_work);
		ad->batch_switch_pending = 0;
		if (ad->batch_class == SYNC)
			ad->batch_first_pending = 1;
	}
	WARN_ON(!ad->dispatched);
	ad->dispatched--;
	if (ad->batch_first_pending && rq_class(rq) == ad->batch_class) {
		update_batch_size(ad);
		ad->batch_deadline = jiffies + ad->batch_expire[SYNC];
		ad->batch_first_pending = 0;
	}
	// Must come before release_ioc, which clears the request's context. The time allowed for the
	// process's next request begins now.
	if (ad->awaited_ioc && rq_ioc(rq) == ad->awaited_ioc) {
		ad->wait_start = jiffies;
		ad->awaited_done = 1;
		if (ad->wait_state == ANTIC_WAIT_REQ)
			antic_waitnext(ad);
	}
	release_ioc(rq);
out:
	rq_state(rq) = RQ_DONE;
}

void as_activate(struct request_queue *q, struct request *rq)
{
	WARN_ON(rq_state(rq) != RQ_DISPATCHED);
	rq_state(rq) = RQ_INDRIVER;
	if (struct as_stats *s = stats_of(rq_ioc(rq)))
		atomic_dec(&s->dispatched);
}

void as_deactivate(struct request_queue *q, struct request *rq)
{
	WARN_ON(rq_state(rq) != RQ_INDRIVER);
	rq_state(rq) = RQ_DISPATCHED;
	if (struct as_stats *s = stats_of(rq_ioc(rq)))
		atomic_inc(&s->dispatched);
}

int as_queue_empty(struct request_queue *q)
{
	struct as_sched *ad = ad_of(q);
	return list_empty(&ad->fifo[0]) && list_empty(&ad->fifo[1]);
}

int as_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct as_sched *ad = ad_of(q);
	const int c = (!bio_dir(bio) || bio_is_sync(bio)) ? SYNC : ASYNC;
	// Looks for a request that starts where the bio ends: a bio of 8 sectors at 1000 goes in front
	// of a request at 1008.
	struct request *rq = elv_rb_find(&ad->sort_tree[c], bio->sector + bio_sectors(bio));
	if (rq && elv_rq_merge_ok(rq, bio)) {
		*req = rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

void as_merged(struct request_queue *q, struct request *rq, int kind)
{
	if (kind != ELEVATOR_FRONT_MERGE)
		return;
	struct as_sched *ad = ad_of(q);
	// A front merge moves the request's start sector, which is the tree's key, so the request is
	// taken out and put in again.
	elv_rb_del(&ad->sort_tree[rq_class(rq)], rq);
	sort_add(ad, rq);
}

void as_merge_req(struct request_queue *q, struct request *rq, struct request *next)
{
	// The surviving request takes over the earlier expiry and, with it, next's place in the FIFO.
	if (!list_empty(&rq->list) && !list_empty(&next->list) && time_before(rq_expiry(next), rq_expiry(rq))) {
		list_move(&rq->list, &next->list);
		rq_expiry(rq) = rq_expiry(next);
	}
	// remove_queued needs next's context for the queued count, so release_ioc comes after it.
	remove_queued(ad_of(q), next);
	release_ioc(next);
	rq_state(next) = RQ_MERGED;
}

int as_may_queue(struct request_queue *q, int rw)
{
	struct as_sched *ad = ad_of(q);
	// The awaited process must get its request, or the wait could run out while that process is
	// itself held up for one.
	if ((ad->wait_state == ANTIC_WAIT_REQ || ad->wait_state == ANTIC_WAIT_NEXT) && current->io_context &&
	    current->io_context == ad->awaited_ioc)
		return ELV_MQUEUE_MUST;
	return ELV_MQUEUE_MAY;
}

void *as_init(struct request_queue *q)
{
	// Zeroed memory is a valid start: an asynchronous batch with no budget, no wait and nobody
	// awaited. The first synchronous request then switches the batch at once, since nothing is
	// dispatched.
	auto *ad = static_cast<struct as_sched *>(kzalloc(sizeof(struct as_sched), GFP_KERNEL));
	if (!ad)
		return nullptr;
	ad->queue = q;
	for (int c = 0; c < 2; c++) {
		ad->sort_tree[c] = RB_ROOT;
		INIT_LIST_HEAD(&ad->fifo[c]);
	}
	init_timer(&ad->wait_timer);
	ad->wait_timer.function = antic_timeout;
	ad->wait_timer.data = (unsigned long)q;
	INIT_WORK(&ad->restart_work, restart_queue);
	ad->fifo_expire[SYNC] = msecs_to_jiffies(125);
	ad->fifo_expire[ASYNC] = msecs_to_jiffies(250);
	ad->antic_expire = msecs_to_jiffies(6);
	ad->batch_expire[SYNC] = msecs_to_jiffies(500);
	ad->batch_expire[ASYNC] = msecs_to_jiffies(125);
	ad->async_batch_size = 12;
	ad->batch_deadline = jiffies + ad->batch_expire[SYNC];
	return ad;
}

void as_exit(struct elevator *e)
{
	auto *ad = static_cast<struct as_sched *>(e->sched_private);
	// The timer goes first, as its handler can schedule the work; both must be finished before ad
	// is freed.
	del_timer_sync(&ad->wait_timer);
	kblockd_flush_work(&ad->restart_work);
	BUG_ON(!list_empty(&ad->fifo[0]));
	BUG_ON(!list_empty(&ad->fifo[1]));
	put_io_context(ad->awaited_ioc);
	kfree(ad);
}

void as_trim(struct io_context *ioc)
{
	if (ioc->as_context) {
		stats_free(ioc->as_context);
		ioc->as_context = nullptr;
	}
}

struct as_sched *ad_e(struct elevator *e) { return static_cast<struct as_sched *>(e->sched_private); }

long as_est_show(struct elevator *e, char *page)
{
	struct as_sched *ad = ad_e(e);
	return snprintf(page, PAGE_SIZE,
			"%lu %% exit probability\n"
			"%lu %% probability of exiting without a cooperating process submitting IO\n"
			"%lu ms new thinktime\n"
			"%llu sectors new seek distance\n",
			ad->exit_odds * 100 / 256, ad->exit_alone_odds * 100 / 256, ad->fresh_think_avg,
			(unsigned long long)ad->fresh_seek_avg);
}

long as_ms_store(unsigned long *field, const char *page, unsigned long count)
{
	// Text that is no number reads as 0; for antic_expire that switches anticipation off.
	unsigned long v = simple_strtoul(page, nullptr, 10);
	if (v > INT_MAX)
		v = INT_MAX;
	*field = msecs_to_jiffies(v);
	return count;
}

#define AS_ATTR(name, field)                                                                      \
	long as_##name##_show(struct elevator *e, char *page)                                     \
	{                                                                                         \
		return snprintf(page, PAGE_SIZE, "%d\n", (int)jiffies_to_msecs(ad_e(e)->field));  \
	}                                                                                         \
	long as_##name##_store(struct elevator *e, const char *page, unsigned long count)        \
	{                                                                                         \
		return as_ms_store(&ad_e(e)->field, page, count);                                 \
	}
// Kept in jiffies but shown and set in milliseconds, so a value can come back rounded: at 250
// ticks a second, 6 ms is kept as 2 jiffies and read as 8.
AS_ATTR(read_expire, fifo_expire[SYNC])
AS_ATTR(write_expire, fifo_expire[ASYNC])
AS_ATTR(antic_expire, antic_expire)
AS_ATTR(read_batch_expire, batch_expire[SYNC])
AS_ATTR(write_batch_expire, batch_expire[ASYNC])

#define AS_ENTRY(name) {{#name, nullptr, 0644}, as_##name##_show, as_##name##_store}
const struct iosched_attr as_attrs[] = {
	{{"est_time", nullptr, 0444}, as_est_show, nullptr},
	AS_ENTRY(read_expire), AS_ENTRY(write_expire), AS_ENTRY(antic_expire),
	AS_ENTRY(read_batch_expire), AS_ENTRY(write_batch_expire), {},
};

} // namespace

struct iosched_type iosched_as = {
	.ops = {
		.merge = as_merge,
		.merged = as_merged,
		.merge_req = as_merge_req,
		.dispatch = as_dispatch,
		.add_req = as_add_req,
		.activate_req = as_activate,
		.deactivate_req = as_deactivate,
		.queue_empty = as_queue_empty,
		.completed_req = as_completed,
		.former_req = elv_rb_former_request,
		.latter_req = elv_rb_latter_request,
		.may_queue = as_may_queue,
		.init = as_init,
		.exit = as_exit,
		.trim = as_trim,
	},
	.attrs = as_attrs,
	.name = "anticipatory",
};

// Built in, the scheduler is never unregistered; this is what an unload
// would run. Unregistering trims every task's record; the last one freed
// ends the wait.
extern "C" void as_iosched_exit(void)
{
	struct completion all_gone;
	init_completion(&all_gone);
	elv_unregister(&iosched_as);
	// Set before the count is read, so a record freed after a nonzero sum finds the completion to
	// signal.
	WRITE_ONCE(ioc_gone, &all_gone);
	if (live_stats())
		wait_for_completion(&all_gone);
	WRITE_ONCE(ioc_gone, nullptr);
	synchronize_rcu();
}
