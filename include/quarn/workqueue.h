#pragma once
// Workqueues: deferred functions run in process context by worker threads
// that may sleep. A queue has one worker per online processor ("name/cpu")
// or a single worker ("name"). Work queued on a per-processor queue runs on
// the processor that queued it unless another one is named.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/timer.h>

struct work_struct;
struct workqueue_struct;
struct notifier_block;
typedef void (*work_func_t)(struct work_struct *work);

// Bits of work_struct.data; the rest is the address of the cwq the item
// was last queued on, so a cwq is at least 4-byte aligned.
#define WORK_PENDING 0
#define WORK_STRUCT_FLAG_MASK 3ul
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)

struct work_struct {
	unsigned long data; // atomic: pending bit, reserved bit, last cwq
	struct list_head entry; // self-linked when on no list
	work_func_t func;
};

// The timer's data is the delayed_work itself.
struct delayed_work {
	struct work_struct work;
	struct wheel_timer timer;
};

// The caller's record for execute_in_process_context.
struct execute_work {
	struct work_struct work;
};

#define __WORK_INITIALIZER(n, f) {0, LIST_HEAD_INIT((n).entry), (f)}
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

#define PREPARE_WORK(w, f) ((w)->func = (f))
#define INIT_WORK(w, f)                           \
	do {                                      \
		(w)->data = 0;                    \
		INIT_LIST_HEAD(&(w)->entry);      \
		PREPARE_WORK((w), (f));           \
	} while (0)
#define INIT_DELAYED_WORK(d, f)                   \
	do {                                      \
		INIT_WORK(&(d)->work, (f));       \
		init_timer(&(d)->timer);          \
	} while (0)
#define INIT_DELAYED_WORK_DEFERRABLE(d, f)        \
	do {                                      \
		INIT_WORK(&(d)->work, (f));       \
		init_timer_deferrable(&(d)->timer); \
	} while (0)

static inline int work_pending(const struct work_struct *w)
{
	return (int)(__atomic_load_n(&w->data, __ATOMIC_RELAXED) & 1ul);
}
static inline int delayed_work_pending(const struct delayed_work *d) { return work_pending(&d->work); }
static inline void work_clear_pending(struct work_struct *w)
{
	__atomic_fetch_and(&w->data, ~1ul, __ATOMIC_SEQ_CST);
}

EXTERN_C_BEGIN
extern struct workqueue_struct *keventd_wq;

// key and lock_name are accepted for the lock checker and ignored.
struct workqueue_struct *__create_workqueue_key(const char *name, int singlethread, int freezeable,
						void *key, const char *lock_name);
void destroy_workqueue(struct workqueue_struct *wq);

// 1 when queued now, 0 when it was already pending (nothing changed).
int queue_work(struct workqueue_struct *wq, struct work_struct *work);
int queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
int queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
// cpu -1: the processor whose timer wheel fires.
int queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			  unsigned long delay);
void delayed_work_timer_fn(unsigned long data);

int schedule_work(struct work_struct *work);
int schedule_work_on(int cpu, struct work_struct *work);
int schedule_delayed_work(struct delayed_work *dwork, unsigned long delay);
int schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);
[[nodiscard]] int schedule_on_each_cpu(work_func_t func);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

void flush_workqueue(struct workqueue_struct *wq);
void flush_scheduled_work(void);
int flush_work(struct work_struct *work);
int cancel_work_sync(struct work_struct *work);
int cancel_delayed_work_sync(struct delayed_work *dwork);

int keventd_up(void);
int current_is_keventd(void);
void init_workqueues(void);
int workqueue_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
EXTERN_C_END

#define create_workqueue(name) __create_workqueue_key((name), 0, 0, nullptr, nullptr)
#define create_freezeable_workqueue(name) __create_workqueue_key((name), 1, 1, nullptr, nullptr)
#define create_singlethread_workqueue(name) __create_workqueue_key((name), 1, 0, nullptr, nullptr)

// Stops the timer; when that succeeded the item is no longer pending.
// Returns whether the timer was deleted. The work may still be running.
static inline int cancel_delayed_work(struct delayed_work *dwork)
{
	int ret = del_timer(&dwork->timer);
	if (ret)
		work_clear_pending(&dwork->work);
	return ret;
}
