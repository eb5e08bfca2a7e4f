// The tracing engine. Engines attach to a task; the task reports its
// events about itself, runs every interested engine's callback without the
// lock, combines the answers (the smallest action wins) and stops, steps or
// goes on. Other tasks only change engine lists and flags under the lock;
// what they ask for takes effect at the task's next report or reset.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/ptrace.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/utrace.h>
#include <asm/thread_info.h>

#define ENGINE_EVENTS ((1ul << UTRACE_EVENT_MAX) - 1)

static struct kmem_cache *utrace_cachep, *engine_cachep;

// Detached engines carry this table until the next reset releases them.
static const struct utrace_engine_ops utrace_detached_ops = {};

static bool engine_wants_stop(const struct utrace_attached_engine *e) { return e->flags & ENGINE_STOP; }
static bool engine_wants(const struct utrace_attached_engine *e, int event) { return e->flags & (1ul << event); }

static struct utrace *task_utrace(struct task_struct *t) { return __atomic_load_n(&t->utrace, __ATOMIC_ACQUIRE); }

static void free_utrace_rcu(struct rcu_head *rhead)
{
	struct utrace *u = container_of(rhead, struct utrace, rcu);
	kmem_cache_free(utrace_cachep, u);
}

static void free_utrace(struct utrace *u) { call_rcu(&u->rcu, free_utrace_rcu); }

extern "C" void __utrace_engine_release(struct kref *kref)
{
	auto *engine = container_of(kref, struct utrace_attached_engine, kref);
	BUG_ON(!list_empty(&engine->entry));
	kmem_cache_free(engine_cachep, engine);
}
EXPORT_SYMBOL(__utrace_engine_release);

static bool engine_matches(struct utrace_attached_engine *e, int flags, const struct utrace_engine_ops *ops, void *data)
{
	if (!e->ops || e->ops == &utrace_detached_ops)
		return false;
	if ((flags & UTRACE_ATTACH_MATCH_OPS) && e->ops != ops)
		return false;
	if ((flags & UTRACE_ATTACH_MATCH_DATA) && e->data != data)
		return false;
	return true;
}

static struct utrace_attached_engine *find_matching_engine(struct utrace *u, int flags,
							    const struct utrace_engine_ops *ops, void *data)
{
	struct utrace_attached_engine *e;
	list_for_each_entry(e, &u->attached, entry)
		if (engine_matches(e, flags, ops, data))
			return e;
	list_for_each_entry(e, &u->attaching, entry)
		if (engine_matches(e, flags, ops, data))
			return e;
	return nullptr;
}

// Kicks the task toward a report when it was not already on its way.
static void request_report(struct task_struct *t, struct utrace *u)
{
	__set_bit(UTRACE_REPORT_DUE, &u->state);
	if (!test_and_set_ti_thread_flag(task_thread_info(t), TI_NOTIFY_RESUME))
		kick_process(t);
}

extern "C" struct utrace_attached_engine *utrace_attach_task(struct task_struct *target, int flags,
							      const struct utrace_engine_ops *ops, void *data)
{
	if (target->exit_state == EXIT_DEAD)
		return (struct utrace_attached_engine *)ERR_PTR((flags & UTRACE_ATTACH_CREATE) ? -ESRCH : -ENOENT);
	if (!(flags & UTRACE_ATTACH_CREATE)) {
		rcu_read_lock();
		struct utrace *u = task_utrace(target);
		struct utrace_attached_engine *e = nullptr;
		if (u) {
			spin_guard g(u->lock);
			e = find_matching_engine(u, flags, ops, data);
			if (e)
				kref_get(&e->kref);
		}
		rcu_read_unlock();
		return e ? e : (struct utrace_attached_engine *)ERR_PTR(-ENOENT);
	}
	if (!ops || ops == &utrace_detached_ops)
		return (struct utrace_attached_engine *)ERR_PTR(-EINVAL);
	auto *engine = (struct utrace_attached_engine *)kmem_cache_alloc(engine_cachep, GFP_KERNEL);
	if (!engine)
		return (struct utrace_attached_engine *)ERR_PTR(-ENOMEM);
	memset(engine, 0, sizeof(*engine));
	kref_init(&engine->kref);
	kref_get(&engine->kref); // one for the caller, one for the list
	INIT_LIST_HEAD(&engine->entry);
	engine->ops = ops;
	engine->data = data;

	for (;;) {
		rcu_read_lock();
		struct utrace *u = task_utrace(target);
		if (u) {
			spin_lock(&u->lock);
			rcu_read_unlock();
			if (task_utrace(target) != u) {
				spin_unlock(&u->lock);
				continue;
			}
			if ((flags & UTRACE_ATTACH_EXCLUSIVE) && find_matching_engine(u, flags, ops, data)) {
				spin_unlock(&u->lock);
				kmem_cache_free(engine_cachep, engine);
				return (struct utrace_attached_engine *)ERR_PTR(-EEXIST);
			}
			list_add_tail(&engine->entry, &u->attaching);
			request_report(target, u);
			spin_unlock(&u->lock);
			return engine;
		}
		rcu_read_unlock();
		if (target->flags & TASK_IS_KTHREAD) {
			kmem_cache_free(engine_cachep, engine);
			return (struct utrace_attached_engine *)ERR_PTR(-EPERM);
		}
		// A task still being created is waited for, unless it is the
		// child the caller is cloning now.
		if (target->flags & TASK_STARTING) {
			struct utrace *mine = task_utrace(current);
			if (!mine || mine->cloning != target) {
				if (signal_pending(current)) {
					kmem_cache_free(engine_cachep, engine);
					return (struct utrace_attached_engine *)ERR_PTR(-ERESTARTNOINTR);
				}
				yield();
				continue;
			}
		}
		auto *nu = (struct utrace *)kmem_cache_alloc(utrace_cachep, GFP_KERNEL);
		if (!nu) {
			kmem_cache_free(engine_cachep, engine);
			return (struct utrace_attached_engine *)ERR_PTR(-ENOMEM);
		}
		memset(nu, 0, sizeof(*nu));
		__spin_lock_init(&nu->lock, "&utrace->lock", nullptr);
		INIT_LIST_HEAD(&nu->attached);
		INIT_LIST_HEAD(&nu->attaching);
		list_add(&engine->entry, &nu->attached);
		bool installed = false;
		{
			spin_guard g(target->alloc_lock);
			if (!target->utrace && target->exit_state != EXIT_DEAD) {
				__atomic_store_n(&target->utrace, nu, __ATOMIC_RELEASE);
				installed = true;
			}
		}
		if (installed)
			return engine;
		list_del_init(&engine->entry);
		kmem_cache_free(utrace_cachep, nu);
		if (target->exit_state == EXIT_DEAD) {
			kmem_cache_free(engine_cachep, engine);
			return (struct utrace_attached_engine *)ERR_PTR(-ESRCH);
		}
	}
}
EXPORT_SYMBOL(utrace_attach_task);

extern "C" struct utrace_attached_engine *utrace_attach_pid(int pid, int flags, const struct utrace_engine_ops *ops,
							     void *data)
{
	rcu_read_lock();
	struct task_struct *t = find_task_by_vpid(pid);
	if (t)
		get_task_struct(t);
	rcu_read_unlock();
	if (!t)
		return (struct utrace_attached_engine *)ERR_PTR(-ESRCH);
	struct utrace_attached_engine *e = utrace_attach_task(t, flags, ops, data);
	put_task_struct(t);
	return e;
}
EXPORT_SYMBOL(utrace_attach_pid);

// The task's record locked, after checking that the engine is still one
// of its own. An error pointer otherwise.
static struct utrace *get_utrace_lock(struct task_struct *target, struct utrace_attached_engine *engine)
{
	if (atomic_read(&engine->kref.refcount) <= 0)
		return (struct utrace *)ERR_PTR(-EINVAL);
	rcu_read_lock();
	struct utrace *u = task_utrace(target);
	if (!u || !engine->ops || engine->ops == &utrace_detached_ops || target->exit_state == EXIT_DEAD) {
		rcu_read_unlock();
		return (struct utrace *)ERR_PTR(-ESRCH);
	}
	spin_lock(&u->lock);
	rcu_read_unlock();
	if (!engine->ops || engine->ops == &utrace_detached_ops || task_utrace(target) != u) {
		spin_unlock(&u->lock);
		return (struct utrace *)ERR_PTR(-ESRCH);
	}
	return u;
}

static void splice_attaching(struct utrace *u) { list_splice_tail_init(&u->attaching, &u->attached); }

// A task let go by its engines: a member of a stopped group goes back to
// the group's stop, any other runs on.
static void release_stopped(struct task_struct *task)
{
	unsigned long flags;
	if (!lock_task_sighand(task, &flags))
		return;
	if (task->state & (TASK_STOPPED | TASK_TRACED)) {
		if (task->signal->flags & SIGNAL_STOP_STOPPED)
			task->state = TASK_STOPPED | TASK_WAKEKILL;
		else
			(void)wake_up_state(task, TASK_TRACED); // a job-control stop stays one
	}
	unlock_task_sighand(task, &flags);
}

// Under u->lock; returns with it released. Recomputes the flags from the
// engines left and frees what detached. by_other: the reset is done by
// another task, which lets a task that nobody wants stopped run again.
// True when the record went with the last engine.
static bool utrace_reset(struct task_struct *task, struct utrace *u, bool by_other)
{
	LIST_HEAD(detached);
	splice_attaching(u);
	unsigned long flags = 0;
	bool stop = false;
	struct utrace_attached_engine *e, *next;
	list_for_each_entry_safe(e, next, &u->attached, entry) {
		if (e->ops == &utrace_detached_ops) {
			e->ops = nullptr;
			list_move(&e->entry, &detached);
			continue;
		}
		flags |= e->flags | UTRACE_EVENT(REAP);
		stop |= engine_wants_stop(e);
	}
	if (task->exit_state) {
		WARN_ON(test_bit(UTRACE_DEATH_REPORTING, &u->state));
		flags &= UTRACE_EVENT(REAP);
	} else if (!(flags & UTRACE_EVENT_SYSCALL) && !(task->ptrace & PT_PTRACED)) {
		clear_ti_thread_flag(task_thread_info(task), TI_SYSCALL_TRACE);
	}
	task->utrace_flags = flags;
	bool wake = false;
	if (by_other && !stop && test_bit(UTRACE_STOPPED, &u->state)) {
		__clear_bit(UTRACE_STOPPED, &u->state);
		wake = !task->exit_state; // a dying task is not sent back to user mode
	}
	// A release that already took the pointer finds the list empty and
	// leaves the record to us.
	bool gone = !flags;
	if (gone) {
		spin_guard g(task->alloc_lock);
		if (task->utrace == u)
			__atomic_store_n(&task->utrace, (struct utrace *)nullptr, __ATOMIC_RELEASE);
	}
	spin_unlock(&u->lock);
	if (wake)
		release_stopped(task);
	if (gone)
		free_utrace(u);
	list_for_each_entry_safe(e, next, &detached, entry) {
		list_del_init(&e->entry);
		utrace_engine_put(e);
	}
	return gone;
}

// Under u->lock: true when the task already counts as stopped.
static bool utrace_do_stop(struct task_struct *target, struct utrace *u)
{
	// Only a job-control stop: a ptrace stop is not ours to end at the
	// next reset.
	if (target->state & TASK_STOPPED) {
		bool jctl_wanted = false;
		struct utrace_attached_engine *e;
		list_for_each_entry(e, &u->attached, entry)
			jctl_wanted |= engine_wants(e, UTRACE_EVENT_JCTL);
		if (!jctl_wanted) {
			__set_bit(UTRACE_STOPPED, &u->state);
			return true;
		}
	}
	// Exit sets its state under the signal lock.
	unsigned long irqflags;
	bool dead = true; // no signal handlers left: being released
	if (lock_task_sighand(target, &irqflags)) {
		dead = target->exit_state != 0;
		unlock_task_sighand(target, &irqflags);
	}
	if (dead && !(target->utrace_flags & (UTRACE_EVENT(QUIESCE) | UTRACE_EVENT(DEATH)))) {
		__set_bit(UTRACE_STOPPED, &u->state);
		return true;
	}
	if (!test_bit(UTRACE_REPORT_DUE, &u->state) && !test_bit(UTRACE_INTERRUPT_DUE, &u->state))
		request_report(target, u);
	return false;
}

static void arm_step(struct task_struct *t, int action)
{
	if (action == UTRACE_SINGLESTEP || action == UTRACE_BLOCKSTEP)
		user_enable_single_step(t);
	else
		user_disable_single_step(t);
}

extern "C" int utrace_control(struct task_struct *target, struct utrace_attached_engine *engine,
			      enum utrace_resume_action action)
{
	if ((unsigned int)action > UTRACE_DETACH)
		return -EINVAL;
	struct utrace *u = get_utrace_lock(target, engine);
	if (IS_ERR(u))
		return (int)PTR_ERR(u);
	if (target->exit_state) {
		if (action != UTRACE_DETACH || test_bit(UTRACE_REAPED, &u->state)) {
			spin_unlock(&u->lock);
			return -ESRCH;
		}
		if ((target->utrace_flags & (UTRACE_EVENT(QUIESCE) | UTRACE_EVENT(DEATH))) ||
		    test_bit(UTRACE_DEATH_REPORTING, &u->state)) {
			spin_unlock(&u->lock);
			return -EALREADY;
		}
	}
	bool stopped = test_bit(UTRACE_STOPPED, &u->state);
	engine->flags &= ~ENGINE_STOP;
	int ret = 0;
	bool reset = stopped;
	switch (action) {
	case UTRACE_STOP:
		engine->flags |= ENGINE_STOP;
		if (!stopped && !utrace_do_stop(target, u))
			ret = -EINPROGRESS;
		reset = false;
		break;
	case UTRACE_REPORT:
		if (!test_bit(UTRACE_REPORT_DUE, &u->state) && !test_bit(UTRACE_INTERRUPT_DUE, &u->state))
			request_report(target, u);
		break;
	case UTRACE_INTERRUPT:
		if (!test_bit(UTRACE_INTERRUPT_DUE, &u->state)) {
			__set_bit(UTRACE_INTERRUPT_DUE, &u->state);
			set_ti_thread_flag(task_thread_info(target), TI_NOTIFY_RESUME);
			if (stopped)
				set_ti_thread_flag(task_thread_info(target), TI_SIGPENDING);
			else
				signal_wake_up(target, 0);
		}
		break;
	case UTRACE_SINGLESTEP:
	case UTRACE_BLOCKSTEP:
		if (!stopped) {
			spin_unlock(&u->lock);
			return -EAGAIN;
		}
		arm_step(target, action);
		break;
	case UTRACE_RESUME:
		if (stopped)
			arm_step(target, UTRACE_RESUME);
		break;
	case UTRACE_DETACH:
		engine->ops = &utrace_detached_ops;
		engine->flags = UTRACE_EVENT(QUIESCE);
		if (stopped || utrace_do_stop(target, u)) {
			arm_step(target, UTRACE_RESUME);
			reset = true;
		} else if (u->reporting == engine) {
			ret = -EINPROGRESS;
		}
		break;
	}
	if (reset)
		(void)utrace_reset(target, u, true);
	else
		spin_unlock(&u->lock);
	return ret;
}
EXPORT_SYMBOL(utrace_control);

extern "C" int utrace_set_events(struct task_struct *target, struct utrace_attached_engine *engine,
				 unsigned long events)
{
	struct utrace *u = get_utrace_lock(target, engine);
	if (IS_ERR(u))
		return (int)PTR_ERR(u);
	events &= ENGINE_EVENTS;
	unsigned long old = engine->flags & ENGINE_EVENTS;
	const unsigned long watch = UTRACE_EVENT(QUIESCE) | UTRACE_EVENT(DEATH);
	if (target->exit_state &&
	    (((events & ~old) & watch) || (test_bit(UTRACE_DEATH_REPORTING, &u->state) && ((old & ~events) & watch)) ||
	     (test_bit(UTRACE_REAPED, &u->state) && ((old & ~events) & UTRACE_EVENT(REAP))))) {
		spin_unlock(&u->lock);
		return -EALREADY;
	}
	// Exit decides under the task-list lock whether a death report is
	// due: the first watcher of death joins before or after that, never
	// between the test and the report.
	if ((events & watch) && !(target->utrace_flags & watch)) {
		read_lock(&tasklist_lock);
		bool exiting = target->exit_state != 0;
		if (!exiting)
			target->utrace_flags |= events;
		read_unlock(&tasklist_lock);
		if (exiting) {
			spin_unlock(&u->lock);
			return -EALREADY;
		}
	}
	if ((events & UTRACE_EVENT(JCTL)) && !(target->utrace_flags & UTRACE_EVENT(JCTL)) &&
	    !test_bit(UTRACE_STOPPED, &u->state) && (target->state & TASK_STOPPED))
		__set_bit(UTRACE_STOPPED, &u->state);
	if ((events & UTRACE_EVENT_SYSCALL) && !(target->utrace_flags & UTRACE_EVENT_SYSCALL))
		set_ti_thread_flag(task_thread_info(target), TI_SYSCALL_TRACE);
	engine->flags = events | (engine->flags & ENGINE_STOP);
	target->utrace_flags |= events;
	int ret = 0;
	if (!test_bit(UTRACE_STOPPED, &u->state) && target != current && u->reporting == engine)
		ret = -EINPROGRESS;
	spin_unlock(&u->lock);
	return ret;
}
EXPORT_SYMBOL(utrace_set_events);

extern "C" int utrace_barrier(struct task_struct *target, struct utrace_attached_engine *engine)
{
	if (target == current)
		return 0;
	for (;;) {
		if (atomic_read(&engine->kref.refcount) <= 0)
			return -EINVAL;
		rcu_read_lock();
		struct utrace *u = task_utrace(target);
		if (!u || !engine->ops || target->exit_state == EXIT_DEAD) {
			rcu_read_unlock();
			return -ESRCH;
		}
		bool wait;
		{
			spin_guard g(u->lock);
			wait = engine->ops == &utrace_detached_ops ||
			       (u->reporting == engine && !test_bit(UTRACE_STOPPED, &u->state));
		}
		rcu_read_unlock();
		if (!wait)
			return 0;
		schedule_timeout_interruptible(1);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
}
EXPORT_SYMBOL(utrace_barrier);

static bool engine_wants_stopped(struct task_struct *target, struct utrace_attached_engine *engine)
{
	return engine_wants_stop(engine);
}

extern "C" int utrace_prepare_examine(struct task_struct *target, struct utrace_attached_engine *engine,
				      struct utrace_examiner *exam)
{
	if (target == current)
		return 0;
	if (!engine_wants_stopped(target, engine))
		return -EINVAL;
	if (target->exit_state)
		return -ESRCH;
	exam->state = target->state;
	if (exam->state == TASK_RUNNING)
		return -EAGAIN;
	exam->ncsw = wait_task_inactive(target, exam->state);
	return exam->ncsw ? 0 : -EAGAIN;
}
EXPORT_SYMBOL(utrace_prepare_examine);

extern "C" int utrace_finish_examine(struct task_struct *target, struct utrace_attached_engine *engine,
				     struct utrace_examiner *exam)
{
	if (target == current)
		return 0;
	if (!engine_wants_stopped(target, engine))
		return -EINVAL;
	if (target->state != exam->state)
		return -EAGAIN;
	if (wait_task_inactive(target, exam->state) != exam->ncsw)
		return -EAGAIN;
	return 0;
}
EXPORT_SYMBOL(utrace_finish_examine);

// ---- Reports ----

struct utrace_report {
	u32 result;
	int action;
	bool reports;
	bool detaches;
	bool killed;
};

static void start_report(struct utrace *u)
{
	if (test_bit(UTRACE_REPORT_DUE, &u->state)) {
		spin_guard g(u->lock);
		__clear_bit(UTRACE_REPORT_DUE, &u->state);
		splice_attaching(u);
	}
}

// Folds one engine's answer into the report.
static void finish_callback(struct utrace *u, struct utrace_report *report, struct utrace_attached_engine *engine,
			    u32 ret)
{
	int action = (int)(ret & UTRACE_RESUME_MASK);
	u->reporting = nullptr;
	report->result = ret & ~UTRACE_RESUME_MASK;
	if (action == UTRACE_DETACH || engine->ops == &utrace_detached_ops) {
		engine->ops = &utrace_detached_ops;
		report->detaches = true;
		return;
	}
	if (action < report->action)
		report->action = action;
	if (action == UTRACE_STOP)
		engine->flags |= ENGINE_STOP;
	else
		engine->flags &= ~ENGINE_STOP;
}

// The quiesce callback first, when wanted (it is told the event's
// number); true when the engine is done for this report: it detached, does
// not want the event, or the event is quiescence itself.
static bool start_callback(struct utrace *u, struct utrace_report *report, struct utrace_attached_engine *engine,
			   struct task_struct *task, int event)
{
	u->reporting = engine;
	bool quiesce = engine_wants(engine, UTRACE_EVENT_QUIESCE);
	if (quiesce) {
		u32 ret = engine->ops->report_quiesce((u32)report->action, engine, task, (unsigned long)event);
		finish_callback(u, report, engine, ret);
		if (engine->ops == &utrace_detached_ops)
			return true;
		u->reporting = engine;
	}
	if (engine_wants_stop(engine))
		report->action = UTRACE_STOP;
	if (event == UTRACE_EVENT_QUIESCE) {
		report->reports |= quiesce;
		u->reporting = nullptr;
		return true;
	}
	if (!engine_wants(engine, event)) {
		u->reporting = nullptr;
		return true;
	}
	report->reports = true;
	return false;
}

static void utrace_stop(struct task_struct *task, struct utrace *u, struct utrace_report *report);

// After all engines answered: what is due next, and the reset.
// True when the record went with the last engine: the caller must not
// touch it again.
static bool finish_report(struct utrace_report *report, struct task_struct *task, struct utrace *u)
{
	spin_lock(&u->lock);
	if (report->action <= UTRACE_REPORT && !test_bit(UTRACE_REPORT_DUE, &u->state))
		request_report(task, u);
	else if (report->action == UTRACE_INTERRUPT && !test_bit(UTRACE_INTERRUPT_DUE, &u->state)) {
		__set_bit(UTRACE_INTERRUPT_DUE, &u->state);
		set_ti_thread_flag(task_thread_info(task), TI_SIGPENDING);
		set_ti_thread_flag(task_thread_info(task), TI_NOTIFY_RESUME);
	}
	if (!report->reports || report->detaches) {
		if (utrace_reset(task, u, false)) {
			report->action = UTRACE_RESUME;
			return true;
		}
		return false;
	}
	spin_unlock(&u->lock);
	return false;
}

// Every engine's callback for one event (a number), answers folded into
// the report; finish_report follows, which may free the record.
#define REPORT_CALLBACKS(task, u, report, event, callback, ...)                                        \
	do {                                                                                           \
		start_report(u);                                                                       \
		struct utrace_attached_engine *engine_, *next_;                                        \
		list_for_each_entry_safe(engine_, next_, &(u)->attached, entry) {                      \
			if (engine_->ops == &utrace_detached_ops || !engine_->ops)                     \
				continue;                                                              \
			if (start_callback(u, report, engine_, task, event))                           \
				continue;                                                              \
			u32 ret_ = engine_->ops->callback((u32)((report)->action | (report)->result),  \
							  engine_, __VA_ARGS__);                      \
			finish_callback(u, report, engine_, ret_);                                     \
		}                                                                                      \
	} while (0)

#define REPORT(task, u, report, event, callback, ...)                                                  \
	do {                                                                                           \
		REPORT_CALLBACKS(task, u, report, event, callback, __VA_ARGS__);                       \
		finish_report(report, task, u);                                                        \
	} while (0)

static struct utrace_report fresh_report() { return {0, UTRACE_RESUME, false, false, false}; }

// The task stops in the traced state until a reset by another task, or
// SIGKILL, lets it go.
static void utrace_stop(struct task_struct *task, struct utrace *u, struct utrace_report *report)
{
	spin_lock(&u->lock);
	spin_lock_irq(&task->sighand->siglock);
	if (sigismember(&task->pending.signal, SIGKILL)) {
		spin_unlock_irq(&task->sighand->siglock);
		spin_unlock(&u->lock);
		report->killed = true;
		return;
	}
	__set_bit(UTRACE_STOPPED, &u->state);
	__set_current_state(TASK_TRACED | TASK_WAKEKILL);
	// Stopped for the engine, the task also counts for a group stop.
	if (task->signal->group_stop_count > 0)
		--task->signal->group_stop_count;
	spin_unlock_irq(&task->sighand->siglock);
	spin_unlock(&u->lock);
	schedule();
	spin_lock(&u->lock);
	if (test_bit(UTRACE_STOPPED, &u->state)) {
		// Woken by SIGKILL, not resumed by a reset.
		__clear_bit(UTRACE_STOPPED, &u->state);
		report->killed = true;
		WARN_ON(!sigismember(&task->pending.signal, SIGKILL));
	}
	spin_unlock(&u->lock);
	spin_lock_irq(&task->sighand->siglock);
	recalc_sigpending();
	spin_unlock_irq(&task->sighand->siglock);
}

static struct utrace *reporting_utrace(struct task_struct *task, unsigned long event)
{
	if (!(task->utrace_flags & event))
		return nullptr;
	return task_utrace(task);
}

extern "C" void utrace_report_clone(unsigned long clone_flags, struct task_struct *child)
{
	struct task_struct *task = current;
	struct utrace *u = reporting_utrace(task, UTRACE_EVENT(CLONE));
	if (!u)
		return;
	struct utrace_report report = fresh_report();
	u->cloning = child;
	REPORT_CALLBACKS(task, u, &report, UTRACE_EVENT_CLONE, report_clone, task, clone_flags, child);
	u->cloning = nullptr;
	if (finish_report(&report, task, u))
		return;
	if (report.action == UTRACE_STOP && (clone_flags & CLONE_VFORK))
		set_bit(UTRACE_VFORK_STOP, &u->state);
}

extern "C" void utrace_finish_vfork(struct task_struct *child)
{
	struct task_struct *task = current;
	struct utrace *u = task_utrace(task);
	if (!u || !test_and_clear_bit(UTRACE_VFORK_STOP, &u->state))
		return;
	struct utrace_report report = fresh_report();
	utrace_stop(task, u, &report);
}

extern "C" void utrace_report_exec(const struct binary_format *fmt, const struct exec_request *bprm,
				   struct entry_regs *regs)
{
	struct task_struct *task = current;
	struct utrace *u = reporting_utrace(task, UTRACE_EVENT(EXEC));
	if (!u)
		return;
	struct utrace_report report = fresh_report();
	REPORT(task, u, &report, UTRACE_EVENT_EXEC, report_exec, task, fmt, bprm, regs);
}

// True: the system call is skipped.
extern "C" bool utrace_report_syscall_entry(struct entry_regs *regs)
{
	struct task_struct *task = current;
	struct utrace *u = reporting_utrace(task, UTRACE_EVENT(SYSCALL_ENTRY));
	if (!u)
		return false;
	struct utrace_report report = fresh_report();
	REPORT(task, u, &report, UTRACE_EVENT_SYSCALL_ENTRY, report_syscall_entry, task, regs);
	if (report.action == UTRACE_STOP)
		utrace_stop(task, u, &report);
	if (report.killed || (report.result & UTRACE_SYSCALL_ABORT))
		return true;
	if (signal_pending(task)) {
		spin_lock_irq(&task->sighand->siglock);
		recalc_sigpending();
		spin_unlock_irq(&task->sighand->siglock);
	}
	return false;
}

extern "C" void utrace_report_syscall_exit(struct entry_regs *regs)
{
	struct task_struct *task = current;
	struct utrace *u = reporting_utrace(task, UTRACE_EVENT(SYSCALL_EXIT));
	if (!u)
		return;
	struct utrace_report report = fresh_report();
	REPORT(task, u, &report, UTRACE_EVENT_SYSCALL_EXIT, report_syscall_exit, task, regs);
}

extern "C" void utrace_report_exit(long *exit_code)
{
	struct task_struct *task = current;
	struct utrace *u = reporting_utrace(task, UTRACE_EVENT(EXIT));
	if (!u)
		return;
	long orig = *exit_code;
	struct utrace_report report = fresh_report();
	REPORT(task, u, &report, UTRACE_EVENT_EXIT, report_exit, task, orig, exit_code);
	if (report.action == UTRACE_STOP)
		utrace_stop(task, u, &report);
}

static void utrace_reap(struct task_struct *target, struct utrace *u);

extern "C" void utrace_report_death(struct task_struct *task, struct utrace *u, bool group_dead, int signal)
{
	BUG_ON(!task->exit_state);
	{
		spin_guard g(u->lock);
		__clear_bit(UTRACE_REPORT_DUE, &u->state);
		__clear_bit(UTRACE_INTERRUPT_DUE, &u->state);
		__set_bit(UTRACE_DEATH_REPORTING, &u->state);
		splice_attaching(u);
	}
	struct utrace_attached_engine *e, *next;
	struct utrace_report report = fresh_report();
	list_for_each_entry_safe(e, next, &u->attached, entry) {
		if (e->ops == &utrace_detached_ops || !e->ops)
			continue;
		if (start_callback(u, &report, e, task, UTRACE_EVENT_DEATH))
			continue;
		u32 ret = e->ops->report_death(e, task, group_dead, signal);
		finish_callback(u, &report, e, ret);
	}
	spin_lock(&u->lock);
	__clear_bit(UTRACE_DEATH_REPORTING, &u->state);
	if (test_bit(UTRACE_REAPED, &u->state)) {
		spin_unlock(&u->lock);
		utrace_reap(task, u);
	} else {
		(void)utrace_reset(task, u, false);
	}
}

// Every engine goes, told first (without the lock) when it asked for
// the reap; the record last.
static void utrace_reap(struct task_struct *target, struct utrace *u)
{
	spin_lock(&u->lock);
	splice_attaching(u);
	for (;;) {
		if (list_empty(&u->attached))
			break;
		struct utrace_attached_engine *e = list_first_entry(&u->attached, struct utrace_attached_engine, entry);
		const struct utrace_engine_ops *ops = e->ops;
		e->ops = nullptr;
		list_del_init(&e->entry);
		spin_unlock(&u->lock);
		if (ops && ops != &utrace_detached_ops && engine_wants(e, UTRACE_EVENT_REAP) && ops->report_reap)
			ops->report_reap(e, target);
		utrace_engine_put(e);
		spin_lock(&u->lock);
	}
	spin_unlock(&u->lock);
	free_utrace(u);
}

extern "C" void utrace_release_task(struct task_struct *target)
{
	struct utrace *u;
	// A concurrent reset may free the record: RCU keeps it until the
	// list has been looked at.
	rcu_read_lock();
	{
		spin_guard g(target->alloc_lock);
		u = target->utrace;
		__atomic_store_n(&target->utrace, (struct utrace *)nullptr, __ATOMIC_RELEASE);
	}
	if (!u) {
		rcu_read_unlock();
		return;
	}
	spin_lock(&u->lock);
	rcu_read_unlock();
	// An empty list: a concurrent detach is freeing the record.
	if (list_empty(&u->attached) && list_empty(&u->attaching)) {
		spin_unlock(&u->lock);
		return;
	}
	__set_bit(UTRACE_REAPED, &u->state);
	if (target->utrace_flags & (UTRACE_EVENT(QUIESCE) | UTRACE_EVENT(DEATH))) {
		spin_unlock(&u->lock); // the death report reaps when it is done
		return;
	}
	spin_unlock(&u->lock);
	utrace_reap(target, u);
}

extern "C" void utrace_resume(struct task_struct *task, struct entry_regs *regs)
{
	struct utrace *u = task_utrace(task);
	if (!u)
		return;
	if (test_and_clear_bit(UTRACE_SIGNAL_HANDLER_SET, &u->state) && !test_bit(UTRACE_REPORT_DUE, &u->state))
		return;
	if (test_bit(UTRACE_INTERRUPT_DUE, &u->state))
		return; // signal delivery reports it
	struct utrace_report report = fresh_report();
	start_report(u);
	struct utrace_attached_engine *e, *next;
	list_for_each_entry_safe(e, next, &u->attached, entry) {
		if (e->ops == &utrace_detached_ops || !e->ops)
			continue;
		(void)start_callback(u, &report, e, task, UTRACE_EVENT_QUIESCE);
	}
	// A record that went with its last engine leaves the action resume.
	(void)finish_report(&report, task, u);
	switch (report.action) {
	case UTRACE_STOP:
		utrace_stop(task, u, &report);
		break;
	case UTRACE_INTERRUPT:
		set_ti_thread_flag(task_thread_info(task), TI_SIGPENDING);
		break;
	default:
		arm_step(task, report.action);
		break;
	}
}

// ---- Signals ----

// The signal action a signal's own action amounts to, and its event.
static u32 classify_signal(int sig, const struct k_sigaction *ka, unsigned long *event)
{
	__sighandler_t h = ka->sa.sa_handler;
	if (h == SIG_IGN) {
		*event = UTRACE_EVENT(SIGNAL_IGN);
		return UTRACE_SIGNAL_IGN;
	}
	if (h != SIG_DFL) {
		*event = UTRACE_EVENT(SIGNAL);
		return UTRACE_SIGNAL_DELIVER;
	}
	// The sig_kernel_ sets hold no real-time signal: those terminate.
	if (sig_kernel_coredump(sig)) {
		*event = UTRACE_EVENT(SIGNAL_CORE);
		return UTRACE_SIGNAL_CORE;
	}
	if (sig_kernel_ignore(sig)) {
		*event = UTRACE_EVENT(SIGNAL_IGN);
		return UTRACE_SIGNAL_IGN;
	}
	if (sig_kernel_stop(sig)) {
		*event = UTRACE_EVENT(SIGNAL_STOP);
		return sig == SIGSTOP ? UTRACE_SIGNAL_STOP : UTRACE_SIGNAL_TSTP;
	}
	*event = UTRACE_EVENT(SIGNAL_TERM);
	return UTRACE_SIGNAL_TERM;
}

// The state reset and the combined action taken now, as on the way back
// to user mode. True when the task was killed in the stop.
static bool apply_report_now(struct utrace_report *report, struct task_struct *task, struct utrace *u)
{
	spin_lock(&u->lock);
	if (utrace_reset(task, u, false))
		report->action = UTRACE_RESUME;
	switch (report->action) {
	case UTRACE_STOP:
		utrace_stop(task, u, report);
		break;
	case UTRACE_INTERRUPT:
		set_ti_thread_flag(task_thread_info(task), TI_SIGPENDING);
		break;
	default:
		arm_step(task, report->action);
		break;
	}
	return report->killed;
}

// The report asked for before any signal is looked at: called with the
// signal lock held and under RCU, returns with neither. Sets the report's
// verdict and clears the due marks; 0 to go on to the engines with an
// empty signal, -1 when there is nothing to report (or the tracing went).
static int take_due_report(struct task_struct *task, struct utrace *u, struct utrace_report *report,
			   struct siginfo *info, struct k_sigaction *return_ka)
{
	const unsigned long due =
		(1ul << UTRACE_REPORT_DUE) | (1ul << UTRACE_INTERRUPT_DUE) | (1ul << UTRACE_SIGNAL_HANDLER_SET);
	irq_spinlock_t *siglock = &task->sighand->siglock;
	spin_unlock_irq(siglock);
	spin_lock(&u->lock);
	rcu_read_unlock();
	if (task_utrace(task) != u) {
		spin_unlock(&u->lock);
		cond_resched();
		return -1;
	}
	splice_attaching(u);
	if (!test_bit(UTRACE_REPORT_DUE, &u->state) && !test_bit(UTRACE_INTERRUPT_DUE, &u->state))
		report->result = UTRACE_SIGNAL_IGN; // only the handler mark to clear
	else if (test_bit(UTRACE_SIGNAL_HANDLER_SET, &u->state))
		report->result = UTRACE_SIGNAL_HANDLER;
	else
		report->result = UTRACE_SIGNAL_REPORT;
	u->state &= ~(due | (1ul << UTRACE_STOPPED)); // running now, whatever stopped it
	if (signal_pending(task)) {
		spin_lock_irq(siglock);
		recalc_sigpending();
		spin_unlock_irq(siglock);
	}
	spin_unlock(&u->lock);
	if (report->result == UTRACE_SIGNAL_IGN)
		return -1;
	memset(return_ka, 0, sizeof(*return_ka));
	// Engines may make a signal here; nothing stale reaches them.
	memset(info, 0, sizeof(*info));
	return 0;
}

// Dequeues the next signal for engines that watch signals: called with the
// signal lock held and under RCU, leaves RCU. Sets *go_on, with the
// signal's action in *orig and the lock dropped, when engines are to see
// it; otherwise returns what utrace_get_signal returns (the signal, with
// the lock held, or 0 or -1).
static int dequeue_watched(struct task_struct *task, struct utrace *u, struct siginfo *info,
			   struct k_sigaction *return_ka, struct utrace_report *report, unsigned long *event,
			   struct k_sigaction *orig, bool *go_on)
{
	irq_spinlock_t *siglock = &task->sighand->siglock;
	if (test_bit(UTRACE_STOPPED, &u->state)) {
		// Back from a job-control stop in which it counted as stopped.
		spin_unlock_irq(siglock);
		spin_lock(&u->lock);
		rcu_read_unlock();
		if (task_utrace(task) != u) {
			spin_unlock(&u->lock);
			cond_resched();
			return -1;
		}
		__clear_bit(UTRACE_STOPPED, &u->state);
		spin_unlock(&u->lock);
		spin_lock_irq(siglock);
	} else {
		rcu_read_unlock();
	}
	int signr = dequeue_signal(task, &task->blocked, info);
	if (!signr)
		return 0;
	struct k_sigaction *ka = &task->sighand->action[signr - 1];
	*return_ka = *ka;
	if (signr == SIGKILL)
		return signr;
	report->result = classify_signal(signr, ka, event);
	if (!(task->utrace_flags & (*event | UTRACE_EVENT(QUIESCE))))
		return signr;
	*orig = *ka;
	spin_unlock_irq(siglock);
	*go_on = true;
	return 0;
}

// Asks every engine that watches event (or quiescence) for its verdict on
// the signal, each answer folded into the report.
static void report_signal_to_engines(struct utrace *u, struct utrace_report *report, struct task_struct *task,
				     struct entry_regs *regs, struct siginfo *info,
				     const struct k_sigaction *orig_ka, struct k_sigaction *return_ka,
				     unsigned long event)
{
	struct utrace_attached_engine *e, *next;
	list_for_each_entry_safe(e, next, &u->attached, entry) {
		const struct utrace_engine_ops *ops = e->ops;
		if (!ops || ops == &utrace_detached_ops || !(e->flags & (event | UTRACE_EVENT(QUIESCE))))
			continue;
		if (!ops->report_signal && !ops->report_quiesce)
			continue;
		u->reporting = e;
		report->reports = true;
		u32 ret;
		if (ops->report_signal)
			ret = ops->report_signal(report->result | (u32)report->action, e, task, regs, info, orig_ka,
						 return_ka);
		else // a quiesce answer carries no signal action: the report's stays
			ret = report->result | (ops->report_quiesce((u32)report->action, e, task,
								   event ? __builtin_ctzl(event) : 0) &
						UTRACE_RESUME_MASK);
		// Asking for another report here would only come back here.
		u32 action = ret & UTRACE_RESUME_MASK;
		if (action == UTRACE_REPORT || action == UTRACE_INTERRUPT)
			ret = (ret & ~UTRACE_RESUME_MASK) | UTRACE_RESUME;
		finish_callback(u, report, e, ret);
	}
}

// The signal is not delivered: the report is carried out now (a kill in
// the stop makes it SIGKILL, returned with the signal lock held), a held
// signal goes back on the queue. -1 or SIGKILL.
static int ignore_reported_signal(struct task_struct *task, struct utrace *u, struct utrace_report *report,
				  struct siginfo *info, struct k_sigaction *return_ka)
{
	irq_spinlock_t *siglock = &task->sighand->siglock;
	if (apply_report_now(report, task, u)) {
		// Killed in the stop: die of SIGKILL and of nothing else.
		sigset_t all_but_kill = ~sigmask(SIGKILL);
		spin_lock_irq(siglock);
		if (dequeue_signal(task, &all_but_kill, info) == SIGKILL) {
			*return_ka = task->sighand->action[SIGKILL - 1];
			return SIGKILL;
		}
		spin_unlock_irq(siglock);
		return -1;
	}
	if (report->result & UTRACE_SIGNAL_HOLD) {
		spin_lock_irq(siglock);
		push_back_signal(task, info);
		spin_unlock_irq(siglock);
	}
	return -1;
}

// The engines' verdict as a signal whose default action carries it out;
// info still names the signal itself. Returns the signal to act on with
// the signal lock held, or what ignore_reported_signal returns.
static int carry_out_verdict(struct task_struct *task, struct utrace *u, struct utrace_report *report,
			     struct siginfo *info, struct k_sigaction *return_ka)
{
	irq_spinlock_t *siglock = &task->sighand->siglock;
	int signr = info->si_signo;
	switch (report->result & UTRACE_SIGNAL_MASK) {
	case UTRACE_SIGNAL_TERM:
		signr = SIGTERM;
		break;
	case UTRACE_SIGNAL_CORE:
		signr = SIGQUIT;
		break;
	case UTRACE_SIGNAL_STOP:
		signr = SIGSTOP;
		break;
	case UTRACE_SIGNAL_TSTP:
		signr = SIGTSTP;
		break;
	case UTRACE_SIGNAL_DELIVER:
		if (signr < 1 || signr > _NSIG)
			return ignore_reported_signal(task, u, report, info, return_ka);
		if (return_ka->sa.sa_handler == SIG_DFL) {
			if (!sig_kernel_ignore(signr))
				break;
			return ignore_reported_signal(task, u, report, info, return_ka);
		}
		if (return_ka->sa.sa_handler == SIG_IGN)
			return ignore_reported_signal(task, u, report, info, return_ka);
		// The handler runs; an engine that wanted more than resume is
		// asked again once the frame is built.
		if (report->action != UTRACE_RESUME)
			report->action = UTRACE_INTERRUPT;
		finish_report(report, task, u);
		spin_lock_irq(siglock);
		if (report->result & UTRACE_SIGNAL_HOLD)
			push_back_signal(task, info);
		if (return_ka->sa.sa_flags & SA_RESETHAND) {
			return_ka->sa.sa_flags &= ~SA_RESETHAND;
			task->sighand->action[signr - 1].sa.sa_handler = SIG_DFL;
		}
		return signr;
	default:
		return ignore_reported_signal(task, u, report, info, return_ka);
	}
	finish_report(report, task, u);
	return_ka->sa.sa_handler = SIG_DFL;
	spin_lock_irq(siglock);
	if (report->result & UTRACE_SIGNAL_HOLD)
		push_back_signal(task, info);
	if (sig_kernel_stop(signr))
		task->signal->flags |= SIGNAL_STOP_DEQUEUED;
	return signr;
}

// Signal delivery's question to the engines, called with the signal lock
// held: a report that is due, or the next signal and their verdict on it.
// Returns the signal to act on (its action in *return_ka) with the lock
// held, 0 when no engine watches signals or none is pending, or -1 when there
// is nothing to act on (the lock dropped).
extern "C" int utrace_get_signal(struct task_struct *task, struct entry_regs *regs, struct siginfo *info,
				 struct k_sigaction *return_ka)
{
	rcu_read_lock();
	struct utrace *u = task_utrace(task);
	if (!u) {
		rcu_read_unlock();
		return 0;
	}
	struct utrace_report report = fresh_report();
	unsigned long event = 0;
	const struct k_sigaction *orig_ka = nullptr;
	struct k_sigaction orig;
	const unsigned long due =
		(1ul << UTRACE_REPORT_DUE) | (1ul << UTRACE_INTERRUPT_DUE) | (1ul << UTRACE_SIGNAL_HANDLER_SET);
	if (u->state & due) {
		if (take_due_report(task, u, &report, info, return_ka) < 0)
			return -1;
	} else if (!(task->utrace_flags & UTRACE_EVENT_SIGNAL_ALL)) {
		rcu_read_unlock();
		return 0;
	} else {
		bool go_on = false;
		int signr = dequeue_watched(task, u, info, return_ka, &report, &event, &orig, &go_on);
		if (!go_on)
			return signr;
		orig_ka = &orig;
	}
	report_signal_to_engines(u, &report, task, regs, info, orig_ka, return_ka, event);
	return carry_out_verdict(task, u, &report, info, return_ka);
}

// ---- Job control ----

extern "C" void utrace_report_jctl(int notify)
{
	struct task_struct *task = current;
	rcu_read_lock();
	struct utrace *u = task_utrace(task);
	if (!u) {
		rcu_read_unlock();
		return;
	}
	spin_lock(&u->lock);
	rcu_read_unlock();
	if (task_utrace(task) != u) {
		spin_unlock(&u->lock);
		return;
	}
	// Not stopped while the callbacks run.
	__clear_bit(UTRACE_STOPPED, &u->state);
	__clear_bit(UTRACE_REPORT_DUE, &u->state);
	spin_unlock(&u->lock);
	bool was_stopped = task->state & TASK_STOPPED;
	struct utrace_report report = fresh_report();
	REPORT(task, u, &report, UTRACE_EVENT_JCTL, report_jctl, task, was_stopped ? CLD_STOPPED : CLD_CONTINUED,
	       notify);
	if (was_stopped && !(task->state & TASK_STOPPED)) {
		// A callback slept: back to the group's stop unless it ended.
		spin_lock_irq(&task->sighand->siglock);
		if (task->signal->flags & SIGNAL_STOP_STOPPED)
			__set_current_state(TASK_STOPPED | TASK_WAKEKILL);
		spin_unlock_irq(&task->sighand->siglock);
	}
	// In a job-control stop the task counts as stopped for its engines.
	rcu_read_lock();
	if (task_utrace(task) == u) {
		spin_guard g(u->lock);
		if (task_utrace(task) == u && (task->state & TASK_STOPPED))
			__set_bit(UTRACE_STOPPED, &u->state);
	}
	rcu_read_unlock();
}

extern "C" void utrace_signal_handler(struct task_struct *task, int stepping)
{
	rcu_read_lock();
	if (struct utrace *u = task_utrace(task)) {
		spin_guard g(u->lock);
		__set_bit(UTRACE_SIGNAL_HANDLER_SET, &u->state);
		// A stepped task reports at the handler's first instruction.
		if (stepping) {
			__set_bit(UTRACE_INTERRUPT_DUE, &u->state);
			set_ti_thread_flag(task_thread_info(task), TI_SIGPENDING);
		} else {
			set_ti_thread_flag(task_thread_info(task), TI_NOTIFY_RESUME);
		}
	}
	rcu_read_unlock();
}

extern "C" bool utrace_interrupt_pending(void)
{
	rcu_read_lock();
	struct utrace *u = task_utrace(current);
	bool due = u && test_bit(UTRACE_INTERRUPT_DUE, &u->state);
	rcu_read_unlock();
	return due;
}

extern "C" int utrace_unsafe_exec(struct task_struct *task)
{
	int unsafe = 0;
	rcu_read_lock();
	struct utrace *u = task_utrace(task);
	if (u) {
		spin_guard g(u->lock);
		struct utrace_attached_engine *e;
		struct list_head *lists[] = {&u->attached, &u->attaching};
		for (struct list_head *l : lists)
			list_for_each_entry(e, l, entry)
				if (e->ops && e->ops != &utrace_detached_ops && e->ops->unsafe_exec)
					unsafe |= e->ops->unsafe_exec(e, task);
	}
	rcu_read_unlock();
	return unsafe;
}

extern "C" struct task_struct *utrace_tracer_task(struct task_struct *task)
{
	struct task_struct *tracer = nullptr;
	rcu_read_lock();
	struct utrace *u = task_utrace(task);
	if (u) {
		spin_guard g(u->lock);
		struct utrace_attached_engine *e;
		struct list_head *lists[] = {&u->attached, &u->attaching};
		for (struct list_head *l : lists) {
			list_for_each_entry(e, l, entry)
				if (e->ops && e->ops != &utrace_detached_ops && e->ops->tracer_task &&
				    (tracer = e->ops->tracer_task(e, task)))
					break;
			if (tracer)
				break;
		}
	}
	rcu_read_unlock();
	return tracer;
}

extern "C" int utrace_status_line(struct task_struct *task, char *buf, size_t size)
{
	rcu_read_lock();
	struct utrace *u = task_utrace(task);
	int n = 0;
	if (u)
		n = snprintf(buf, size, "Utrace: %lx%s%s%s\n", task->utrace_flags,
			     test_bit(UTRACE_STOPPED, &u->state) ? " (stopped)" : "",
			     test_bit(UTRACE_REPORT_DUE, &u->state) ? " (report)" : "",
			     test_bit(UTRACE_INTERRUPT_DUE, &u->state) ? " (interrupt)" : "");
	rcu_read_unlock();
	return n;
}

static int __init utrace_init(void)
{
	utrace_cachep = kmem_cache_create("utrace", sizeof(struct utrace), 0, SLAB_PANIC, nullptr);
	engine_cachep =
		kmem_cache_create("utrace_attached_engine", sizeof(struct utrace_attached_engine), 0, SLAB_PANIC, nullptr);
	return 0;
}
core_initcall(utrace_init);
