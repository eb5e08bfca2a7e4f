// Signal generation, queueing and delivery. Lock order: tasklist_lock,
// then a group's siglock, always taken with interrupts off.
#include <quarn/signal.h>
#include <quarn/coredump.h>
#include <quarn/sched.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/pid.h>
#include <quarn/ptrace.h>
#include <quarn/mm_types.h>
#include <quarn/printk.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/user_copies.h>
#include <quarn/user_ptr.h>
#include <quarn/kernel.h>
#include <quarn/user.h>
#include <quarn/bug.h>
#include <quarn/panic.h>
#include <quarn/utrace.h>
#include <asm/traps.h>
#include "sched_rq.h"

// Carries a signal from its sender to the thread that acts on it. Senders pass through
// send_signal, which marks the number in a thread's private queue or the group's shared one,
// usually with a record of who sent it, and then has complete_signal choose a thread to wake. That
// thread calls get_signal_to_deliver, which takes signals off both queues, lets a tracer step in,
// and either returns a handler to run or stops or ends the group. The queues, actions and
// job-control counters are shared under siglock, and the TI_SIGPENDING thread flag is a summary of
// them that has to be recomputed when queues or masks change.
static inline void set_tsk_thread_flag(struct task_struct *t, int flag)
{
	set_ti_thread_flag(task_thread_info(t), flag);
}
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag)
{
	clear_ti_thread_flag(task_thread_info(t), flag);
}
static inline int sender_tid(void) { return pid_vnr(task_pid(current)); }

// Holds the queued-signal records. signals_init creates it and must have run before the first
// record is allocated.
static struct kmem_cache *sigqueue_cachep;

int print_fatal_signals;

static int __init setup_print_fatal_signals(char *str)
{
	// Base 0 lets the option be given in decimal, octal or hexadecimal. Text that is no number
	// gives 0, which leaves the reports off.
	print_fatal_signals = (int)simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

// Signal numbers start at 1 and the table at 0, so SIGKILL, 9, is found at index 8. The caller
// must have ruled out 0 and numbers above _NSIG, as nothing is checked here.
static inline struct k_sigaction *action_of(struct task_struct *t, int sig)
{
	return &t->sighand->action[sig - 1];
}

static int sig_ignored(struct task_struct *t, int sig)
{
	// A blocked signal is kept: it may be unblocked once its action changed.
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return 0;
	// A tracer sees every signal, ignored ones too.
	if ((t->ptrace & PT_PTRACED) || (t->utrace_flags & UTRACE_EVENT(SIGNAL_IGN)))
		return 0;
	__sighandler_t handler = action_of(t, sig)->sa.sa_handler;
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// The lowest pending signal in pending and not in *blocked, or 0.
static int next_signal(struct sigpending *pending, sigset_t *mask)
{
	// Signal n is bit n - 1. With signals 3 and 9 pending and 3 blocked only bit 8 is left, ctz
	// gives 8 and the result is 9. The zero test is needed because ctz of 0 is undefined.
	sigset_t ready = pending->signal & ~*mask;
	return ready ? __builtin_ctzll(ready) + 1 : 0;
}

static int has_pending_signals(sigset_t *signal, sigset_t *blocked) { return (*signal & ~*blocked) != 0; }

extern "C" int recalc_sigpending_tsk(struct task_struct *t)
{
	// A group stop under way counts as pending work although no signal is queued for it, since
	// each thread must come to get_signal_to_deliver to take part in the stop.
	if (t->signal->group_stop_count > 0 || has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_tsk_thread_flag(t, TI_SIGPENDING);
		return 1;
	}
	// Another task's flag is never cleared from outside.
	return 0;
}

extern "C" void recalc_sigpending_and_wake(struct task_struct *t)
{
	if (recalc_sigpending_tsk(t))
		signal_wake_up(t, 0);
}

extern "C" void recalc_sigpending(void)
{
	// An engine's interrupt keeps the task coming to signal delivery.
	if (current->utrace_flags && utrace_interrupt_pending()) {
		set_thread_flag(TI_SIGPENDING);
		return;
	}
	// Only the running task clears its own flag, and only after both queues and the group stop
	// count were found to hold nothing for it.
	if (!recalc_sigpending_tsk(current))
		clear_thread_flag(TI_SIGPENDING);
}
EXPORT_SYMBOL(recalc_sigpending);

extern "C" int signal_pending(struct task_struct *p) { return test_tsk_thread_flag(p, TI_SIGPENDING); }

// Looking at the private queue is enough for a group's death: complete_signal and
// zap_other_threads add SIGKILL to the private set of each thread they end.
extern "C" int __fatal_signal_pending(struct task_struct *p) { return sigismember(&p->pending.signal, SIGKILL); }
EXPORT_SYMBOL(__fatal_signal_pending);

extern "C" int fatal_signal_pending(struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}

extern "C" void signal_wake_up(struct task_struct *t, int resume)
{
	// The flag is set before the wakeup, so a task that wakes at once already finds it. With
	// resume set the wakeup also reaches sleepers marked TASK_WAKEKILL, which includes the stopped
	// and traced states set in this file; without it only interruptible sleepers wake.
	set_tsk_thread_flag(t, TI_SIGPENDING);
	unsigned int mask = TASK_INTERRUPTIBLE;
	if (resume)
		mask |= TASK_WAKEKILL;
	// A running task notices the flag on its way out of the kernel.
	if (!wake_up_state(t, mask))
		kick_process(t);
}

// Record allocation, charged to the receiver's user.
static struct sigqueue *__sigqueue_alloc(struct task_struct *t, gfp_t flags, int override_rlimit)
{
	struct user_struct *user = t->user;
	// The charge is made first and compared afterwards, so simultaneous senders cannot all slip
	// under the limit. With a limit of 10 and 9 records held, the count becomes 10 and passes; the
	// next sender sees 11, is refused and takes its charge back.
	atomic_inc(&user->sigpending);
	struct sigqueue *q = nullptr;
	if (override_rlimit ||
	    (unsigned long)atomic_read(&user->sigpending) <= t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur)
		q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, flags);
	if (unlikely(!q)) {
		atomic_dec(&user->sigpending);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = 0;
	// The record keeps its own reference to the user, because it may outlive the receiver's use of
	// that user. __sigqueue_free drops both this reference and the pending charge.
	atomic_inc(&user->count);
	q->user = user;
	return q;
}

static void __sigqueue_free(struct sigqueue *q)
{
	// A preallocated record belongs to whoever called sigqueue_alloc. Flushing or dequeueing only
	// unlinks it, so that the owner can send it again; sigqueue_free clears the flag when the
	// owner is done.
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	atomic_dec(&q->user->sigpending);
	free_uid(q->user);
	kmem_cache_free(sigqueue_cachep, q);
}

extern "C" void flush_sigqueue(struct sigpending *queue)
{
	// Clearing the set also drops signals that are pending as a bare number without a record,
	// which the walk over the list would not meet.
	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

extern "C" void flush_signals(struct task_struct *t)
{
	irqsave_guard guard(t->sighand->siglock);
	clear_tsk_thread_flag(t, TI_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
}
EXPORT_SYMBOL(flush_signals);

static void flush_timer_records(struct sigpending *pending)
{
	// For example, signal 14 with a timer record and a record from kill is in both sets and stays
	// pending. Signal 34 with a timer record alone is only in recorded and is dropped. Signal 10
	// pending without a record is in neither set and is left as it was.
	sigset_t recorded = 0, kept = 0;
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &pending->list, list) {
		sigaddset(&recorded, q->info.si_signo);
		if (q->info.si_code == SI_TIMER) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		} else {
			sigaddset(&kept, q->info.si_signo);
		}
	}
	// A number stays pending when another record of it remains or it
	// was pending without one.
	pending->signal = (pending->signal & ~recorded) | kept;
}

extern "C" void flush_itimer_signals(void)
{
	struct task_struct *t = current;
	irqsave_guard guard(t->sighand->siglock);
	flush_timer_records(&t->pending);
	flush_timer_records(&t->signal->shared_pending);
}

extern "C" void ignore_signals(struct task_struct *t)
{
	for (int i = 0; i < _NSIG; i++)
		t->sighand->action[i].sa.sa_handler = SIG_IGN;
	flush_signals(t);
}

extern "C" void flush_signal_handlers(struct task_struct *t, int force_default)
{
	for (auto &ka : t->sighand->action) {
		// Without force_default an ignored signal stays ignored while handlers fall back to the
		// default. Flags and masks are cleared in either case.
		if (force_default || ka.sa.sa_handler != SIG_IGN)
			ka.sa.sa_handler = SIG_DFL;
		ka.sa.sa_flags = 0;
		sigemptyset(&ka.sa.sa_mask);
	}
}

// A ptrace tracer, or an engine that watches fatal signals.
static bool tracer_takes_fatal(struct task_struct *t)
{
	return (t->ptrace & PT_PTRACED) || (t->utrace_flags & (UTRACE_EVENT(SIGNAL_TERM) | UTRACE_EVENT(SIGNAL_CORE)));
}

extern "C" int unhandled_signal(struct task_struct *tsk, int sig)
{
	// Process 1 is reported as unhandled whatever its action is. For other tasks an ignored signal
	// counts as unhandled too, because only a real handler function returns 0 below.
	if (tsk->tgid == 1)
		return 1;
	__sighandler_t handler = action_of(tsk, sig)->sa.sa_handler;
	if (handler != SIG_IGN && handler != SIG_DFL)
		return 0;
	// A tracer takes the fatal signals of its tracee.
	return !tracer_takes_fatal(tsk);
}

extern "C" void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask)
{
	irqsave_guard guard(current->sighand->siglock);
	// The mask is kept by pointer, not copied, so the caller's set must stay valid until
	// unblock_all_signals. The notifier is stored last, as __dequeue_signal reads the mask only
	// when a notifier is present.
	current->notifier_mask = mask;
	current->notifier_data = priv;
	current->notifier = notifier;
}
EXPORT_SYMBOL(block_all_signals);

extern "C" void unblock_all_signals(void)
{
	irqsave_guard guard(current->sighand->siglock);
	current->notifier = nullptr;
	current->notifier_data = nullptr;
	recalc_sigpending();
}
EXPORT_SYMBOL(unblock_all_signals);

// The information of the first record for sig, which is unlinked and
// freed; the number stays pending while a second record remains.
static void collect_signal(int sig, struct sigpending *list, struct siginfo *info)
{
	struct sigqueue *first = nullptr, *q;
	int more = 0;
	// The walk goes on past the first match only to learn whether a second exists. Records are
	// appended on sending, so instances of one number come out in the order they were sent.
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo != sig)
			continue;
		if (first) {
			more = 1;
			break;
		}
		first = q;
	}
	if (!more)
		sigdelset(&list->signal, sig);
	if (first) {
		// The link must be reinitialized, not just removed: send_sigqueue and sigqueue_free use
		// list_empty on a preallocated record to tell whether it is still queued.
		list_del_init(&first->list);
		memcpy(info, &first->info, first->info.si_code < 0 ? sizeof(*info) : 48);
		__sigqueue_free(first);
	} else {
		// Sent without information, or when no record could be had.
		info->si_signo = sig;
		info->si_errno = 0;
		info->si_code = 0;
		info->si_pid = 0;
		info->si_uid = 0;
	}
}

static int __dequeue_signal(struct sigpending *pending, sigset_t *mask, struct siginfo *info)
{
	int sig = next_signal(pending, mask);
	if (!sig)
		return 0;
	struct task_struct *t = current;
	// The notifier can hold back a signal in its mask by returning 0. The signal then stays in its
	// queue and the caller is told that there was none.
	if (t->notifier && sigismember(t->notifier_mask, sig) && !t->notifier(t->notifier_data)) {
		clear_thread_flag(TI_SIGPENDING);
		return 0;
	}
	collect_signal(sig, pending, info);
	return sig;
}

extern "C" int dequeue_signal(struct task_struct *tsk, sigset_t *mask, struct siginfo *info)
{
	// Called with siglock held. The thread's own queue is emptied before the group's, so a signal
	// sent to this very thread comes ahead of a shared one, even of a lower number.
	int sig = __dequeue_signal(&tsk->pending, mask, info);
	if (!sig) {
		sig = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
		// The interval timer re-arms at delivery, not at expiry.
		struct signal_struct *s = tsk->signal;
		if (sig == SIGALRM && !hrtimer_is_queued(&s->real_timer) && s->it_real_incr) {
			// The expiry advances by whole intervals until it lies in the future, which keeps the
			// original rhythm. An expiry at 100 with an interval of 30, delivered at 170, is set
			// to 190, and the missed expiries raise no signals of their own.
			hrtimer_forward(&s->real_timer, ktime_get(), s->it_real_incr);
			hrtimer_start(&s->real_timer, s->real_timer.expires, HRTIMER_MODE_ABS);
		}
	}
	recalc_sigpending();
	if (!sig)
		return 0;
	// do_signal_stop starts a stop only while this mark is set. A SIGCONT generated after the
	// dequeue clears it, so a stop signal already in hand cannot take effect after the SIGCONT
	// that should cancel it.
	if (sig_kernel_stop(sig))
		tsk->signal->flags |= SIGNAL_STOP_DEQUEUED;
	if ((info->si_code & __SI_MASK) == __SI_TIMER && info->si_sys_private) {
		// The timer code takes its own locks; interrupts stay off.
		spin_unlock_irqs_off(&tsk->sighand->siglock);
		do_schedule_next_timer(info);
		spin_lock_irqs_off(&tsk->sighand->siglock);
	}
	return sig;
}
EXPORT_SYMBOL(dequeue_signal);

// Removes the signals in mask from a queue; whether any was pending.
extern "C" void push_back_signal(struct task_struct *t, const struct siginfo *info)
{
	// Returns a dequeued signal to the thread's private queue. The record goes to the head of the
	// list, ahead of later instances of the same number.
	int sig = info->si_signo;
	if (sig < 1 || sig > _NSIG)
		return;
	// A classic signal pending again meanwhile stays one instance.
	if (sig >= SIGRTMIN || !sigismember(&t->pending.signal, sig)) {
		// Already counted once: no limit refuses it now.
		if (struct sigqueue *q = __sigqueue_alloc(t, GFP_ATOMIC, 1)) {
			memcpy(&q->info, info, sizeof(q->info));
			list_add(&q->list, &t->pending.list);
		}
	}
	// The number is marked even if no record could be had. The signal then still arrives, with the
	// zeroed information that collect_signal fills in.
	sigaddset(&t->pending.signal, sig);
	set_tsk_thread_flag(t, TI_SIGPENDING);
}

// Drops the signals in mask from one queue, bits and records together, and tells whether any was
// pending. The set is tested first, so a queue that holds none of them is not walked.
static int rm_from_queue(sigset_t mask, struct sigpending *s)
{
	if (!(s->signal & mask))
		return 0;
	sigdelsetmask(&s->signal, mask);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(&mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	return 1;
}

// Covers the shared queue and the private queue of each thread in the group. The ring of threads
// is walked once, starting and ending at p. It takes no lock itself; prepare_signal runs it under
// siglock.
extern "C" void rm_from_group_queues(struct task_struct *p, sigset_t mask)
{
	rm_from_queue(mask, &p->signal->shared_pending);
	struct task_struct *t = p;
	do {
		rm_from_queue(mask, &t->pending);
	} while ((t = next_thread(t)) != p);
}

static int from_kernel(struct siginfo *info)
{
	// The special senders are small constants, not addresses, so info may be dereferenced only
	// when it compares above SEND_SIG_FORCED. SEND_SIG_NOINFO stands for a user's signal and gives
	// 0 here.
	return info == SEND_SIG_PRIV || info == SEND_SIG_FORCED || (info > SEND_SIG_FORCED && info->si_code > 0);
}

extern "C" int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
	if (!valid_signal(sig))
		return -EINVAL;
	if (from_kernel(info))
		return 0;
	struct task_struct *me = current;
	if (me->euid != t->suid && me->euid != t->uid && me->uid != t->suid && me->uid != t->uid &&
	    !capable(CAP_KILL)) {
		// SIGCONT is let through without matching ids when sender and target share a session, so
		// that job control also works on programs that changed their user.
		if (sig != SIGCONT)
			return -EPERM;
		struct pid *sid = task_session(t);
		if (sid && sid != task_session(me))
			return -EPERM;
	}
	return security_task_kill(t, info, sig, 0);
}

// Job-control effects at generation; whether the signal is to be queued.
static int prepare_signal(int sig, struct task_struct *p)
{
	struct signal_struct *signal = p->signal;
	if (signal->flags & SIGNAL_GROUP_EXIT) {
		// A dying group has no job control left.
	} else if (sig_kernel_stop(sig)) {
		// Stop signals and SIGCONT cancel each other at the moment of sending, in every thread of
		// the group and even when blocked or ignored. This is why it happens before the
		// sig_ignored test, whose result only decides about queueing.
		rm_from_group_queues(p, sigmask(SIGCONT));
	} else if (sig == SIGCONT) {
		rm_from_group_queues(p, SIG_KERNEL_STOP_MASK);
		struct task_struct *t = p;
		do {
			wake_up_state(t, TASK_STOPPED);
			// A handler for SIGCONT runs before any user code.
			if (!sigismember(&t->blocked, SIGCONT) && action_of(t, SIGCONT)->sa.sa_handler != SIG_DFL &&
			    action_of(t, SIGCONT)->sa.sa_handler != SIG_IGN) {
				set_tsk_thread_flag(t, TI_SIGPENDING);
				wake_up_state(t, TASK_INTERRUPTIBLE);
			}
		} while ((t = next_thread(t)) != p);
		unsigned int why = 0;
		// A completed stop is recorded as continued. A stop still gathering its threads is
		// abandoned by zeroing the count. The parent is not told here, since siglock is held;
		// get_signal_to_deliver sees the mark and sends the report.
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why = SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why = SIGNAL_CLD_STOPPED;
		if (why) {
			signal->flags = why | SIGNAL_STOP_CONTINUED;
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		} else {
			signal->flags &= ~SIGNAL_STOP_DEQUEUED;
		}
	}
	return !sig_ignored(p, sig);
}

static int wants_signal(int sig, struct task_struct *p)
{
	// The order of the tests matters: SIGKILL is accepted even by a stopped or traced thread, but
	// not by one that is exiting. Other signals prefer a thread with nothing pending, as one with
	// the flag set is already on its way to look at the queues.
	if (sigismember(&p->blocked, sig) || (p->flags & TASK_EXITING))
		return 0;
	if (sig == SIGKILL)
		return 1;
	if (p->state & (TASK_STOPPED | TASK_TRACED))
		return 0;
	return task_is_current(p) || !signal_pending(p);
}

static void complete_signal(int sig, struct task_struct *p, int group)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;
	if (wants_signal(sig, p)) {
		t = p;
	} else if (!group || thread_group_empty(p)) {
		return; // it sees the signal when it next checks
	} else {
		// The search resumes at the thread chosen last, which spreads group signals over the
		// threads. If a full round finds nobody, the signal waits in the shared queue until some
		// thread unblocks it or checks again.
		t = signal->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == signal->curr_target)
				return;
		}
		signal->curr_target = t;
	}
	// A fatal default ends the whole group now, not at delivery.
	if (action_of(p, sig)->sa.sa_handler == SIG_DFL && !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) &&
	    !(signal->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) && !sigismember(&t->real_blocked, sig) &&
	    (sig == SIGKILL || !tracer_takes_fatal(t)) && !sig_kernel_coredump(sig)) {
		// Signals that dump core are kept out of this shortcut, because the dump is made by the
		// receiving thread in get_signal_to_deliver. group_exit_code keeps the real cause, while
		// the SIGKILL marked in each thread merely makes it come and die.
		signal->flags = SIGNAL_GROUP_EXIT;
		signal->group_exit_code = sig;
		signal->group_stop_count = 0;
		t = p;
		do {
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up(t, 1);
		} while ((t = next_thread(t)) != p);
		return;
	}
	signal_wake_up(t, sig == SIGKILL);
}

// A classic signal already pending is not queued again: two SIGUSR1 sent before delivery arrive as
// one. Real-time signals skip this test, so two of them give two records.
static int legacy_queue(struct sigpending *signals, int sig)
{
	return sig < SIGRTMIN && sigismember(&signals->signal, sig);
}

static int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group)
{
	if (!prepare_signal(sig, t))
		return 0;
	struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
	if (legacy_queue(pending, sig))
		return 0;
	if (info != SEND_SIG_FORCED) {
		// Classic signals from the kernel or from kill may exceed the receiver's limit. Real-time
		// signals, and those whose negative si_code marks information supplied by a user, must
		// stay within it. A classic signal refused a record is still marked pending below.
		int override = sig < SIGRTMIN && (info <= SEND_SIG_PRIV || info->si_code >= 0);
		struct sigqueue *q = __sigqueue_alloc(t, GFP_ATOMIC, override);
		if (q) {
			list_add_tail(&q->list, &pending->list);
			if (info == SEND_SIG_NOINFO) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = sig;
				q->info.si_code = SI_USER;
				q->info.si_pid = sender_tid();
				q->info.si_uid = current->uid;
			} else if (info == SEND_SIG_PRIV) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = sig;
				q->info.si_code = SI_KERNEL;
			} else {
				memcpy(&q->info, info, info->si_code < 0 ? sizeof(*info) : 48);
			}
		} else if (sig >= SIGRTMIN && info > SEND_SIG_FORCED && info->si_code != SI_USER) {
			// Real-time signals with information are not lost silently.
			return -EAGAIN;
		}
	}
	wake_up_interruptible(&t->sighand->signalfd_wqh);
	// The bit must be set before complete_signal wakes a thread, or the thread could find nothing
	// to deliver.
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, group);
	return 0;
}

static int specific_send_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
	return send_signal(sig, info, t, 0);
}

extern "C" int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	if (sig < 1 || !valid_signal(sig))
		return -EINVAL;
	irqsave_guard guard(p->sighand->siglock);
	return specific_send_sig_info(sig, info, p);
}
EXPORT_SYMBOL(send_sig_info);

extern "C" int send_sig(int sig, struct task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}
EXPORT_SYMBOL(send_sig);

extern "C" int force_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
	irqsave_guard guard(t->sighand->siglock);
	struct k_sigaction *action = action_of(t, sig);
	int blocked = sigismember(&t->blocked, sig);
	// A forced signal may be neither blocked nor ignored, as the task could not go on sensibly
	// from a fault. Its action is reset to the default, which also takes away a handler if the
	// signal was blocked. An unblocked handler is kept and will run.
	if (blocked || action->sa.sa_handler == SIG_IGN) {
		action->sa.sa_handler = SIG_DFL;
		if (blocked) {
			sigdelset(&t->blocked, sig);
			recalc_sigpending_and_wake(t);
		}
	}
	// Not even process 1 survives a fault it cannot handle.
	if (action->sa.sa_handler == SIG_DFL)
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	return specific_send_sig_info(sig, info, t);
}

extern "C" void force_sig(int sig, struct task_struct *p) { (void)force_sig_info(sig, SEND_SIG_PRIV, p); }
EXPORT_SYMBOL(force_sig);

extern "C" void force_sig_specific(int sig, struct task_struct *t) { (void)force_sig_info(sig, SEND_SIG_FORCED, t); }

extern "C" int force_sigsegv(int sig, struct task_struct *p)
{
	if (sig == SIGSEGV) {
		// With SIGSEGV itself as the failed signal, its handler is removed first so that the same
		// failure cannot repeat forever. The guard must end before force_sig, which takes the same
		// siglock.
		irqsave_guard guard(p->sighand->siglock);
		action_of(p, SIGSEGV)->sa.sa_handler = SIG_DFL;
	}
	force_sig(SIGSEGV, p);
	return 0;
}

// Locks the task's handler table, or returns null when the task has none any more. The table may
// be replaced between reading the pointer and getting the lock, so the pointer is compared again
// under the lock and the attempt repeated on a change. After success the caller must call
// unlock_task_sighand with the same flags.
extern "C" struct sighand_struct *lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	for (;;) {
		struct sighand_struct *sighand = READ_ONCE(tsk->sighand);
		if (unlikely(!sighand))
			return nullptr;
		spin_lock_irqsave(&sighand->siglock, *flags);
		// Freed tables stay type-stable, so a stale one is safe to lock.
		if (likely(sighand == tsk->sighand))
			return sighand;
		spin_unlock_irqrestore(&sighand->siglock, *flags);
	}
}

extern "C" void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

extern "C" int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	return send_signal(sig, info, p, 1);
}

extern "C" int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	int ret = check_kill_permission(sig, info, p);
	// Signal 0 ends here after the permission check: it sends nothing and only tells whether the
	// target exists and could be signalled.
	if (ret || !sig)
		return ret;
	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return -ESRCH;
	ret = __group_send_sig_info(sig, info, p);
	unlock_task_sighand(p, &flags);
	return ret;
}

extern "C" int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
	if (!pgrp)
		return -ESRCH;
	// One accepted signal makes the whole call succeed. If none is accepted the error of the last
	// member visited is returned, and an empty group gives -ESRCH.
	int success = 0, retval = -ESRCH;
	struct task_struct *p;
	struct hlist_node *pos;
	hlist_for_each_entry(p, pos, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
		int err = group_send_sig_info(sig, info, p);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

extern "C" int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
	for (;;) {
		read_lock(&tasklist_lock);
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		int error = p ? group_send_sig_info(sig, info, p) : -ESRCH;
		read_unlock(&tasklist_lock);
		// The task may have gone between the lookup and the send.
		if (likely(!p || error != -ESRCH))
			return error;
	}
}

extern "C" int kill_proc_info(int sig, struct siginfo *info, int nr)
{
	// The read section keeps the pid found by find_vpid valid until kill_pid_info is done with it.
	rcu_read_lock();
	int error = kill_pid_info(sig, info, find_vpid(nr));
	rcu_read_unlock();
	return error;
}
EXPORT_SYMBOL(kill_proc_info);

extern "C" int kill_pid(struct pid *pid, int sig, int priv)
{
	return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}
EXPORT_SYMBOL(kill_pid);

extern "C" int kill_pgrp(struct pid *pid, int sig, int priv)
{
	read_lock(&tasklist_lock);
	int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
	read_unlock(&tasklist_lock);
	return ret;
}
EXPORT_SYMBOL(kill_pgrp);

extern "C" int kill_pid_info_as_uid(int sig, struct siginfo *info, struct pid *pid, u32 uid, u32 euid, u32 secid)
{
	if (!valid_signal(sig))
		return -EINVAL;
	read_lock(&tasklist_lock);
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	int ret = -ESRCH;
	if (p) {
		ret = 0;
		// The caller supplies the ids to compare, for a sender that may not be the current task.
		// Only signals from users are tested this way; the security hook is asked for both kinds.
		if ((info == SEND_SIG_NOINFO || (info > SEND_SIG_FORCED && SI_FROMUSER(info))) && euid != p->suid &&
		    euid != p->uid && uid != p->suid && uid != p->uid)
			ret = -EPERM;
		if (!ret)
			ret = security_task_kill(p, info, sig, secid);
		if (!ret && sig) {
			unsigned long flags;
			if (lock_task_sighand(p, &flags)) {
				ret = __group_send_sig_info(sig, info, p);
				unlock_task_sighand(p, &flags);
			}
		}
	}
	read_unlock(&tasklist_lock);
	return ret;
}
EXPORT_SYMBOL(kill_pid_info_as_uid);

extern "C" struct sigqueue *sigqueue_alloc(void)
{
	// Taken in advance, so that a later send_sigqueue cannot fail for lack of memory or because of
	// the limit. The record is charged to the current user until sigqueue_free.
	struct sigqueue *q = __sigqueue_alloc(current, GFP_KERNEL, 0);
	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

extern "C" void sigqueue_free(struct sigqueue *q)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	irq_spinlock_t *lock = &current->sighand->siglock;
	int queued;
	{
		irqsave_guard guard(*lock);
		// Once the flag is gone, __sigqueue_free treats the record as an ordinary one. Clearing
		// the flag and testing the list under one lock decides who frees it: the dequeue if it is
		// still queued, this call otherwise.
		q->flags &= ~SIGQUEUE_PREALLOC;
		// Still queued: the dequeue frees it.
		queued = !list_empty(&q->list);
	}
	if (!queued)
		__sigqueue_free(q);
}

extern "C" int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	int sig = q->info.si_signo;
	unsigned long flags;
	if (!lock_task_sighand(t, &flags))
		return -1;
	// The result is 1 when the signal is ignored, 0 when it was queued or counted as an overrun,
	// and -1 when the task has no handler table left.
	int ret = 1;
	if (prepare_signal(sig, t)) {
		ret = 0;
		if (unlikely(!list_empty(&q->list))) {
			// The previous expiry is not delivered yet.
			q->info.si_overrun++;
		} else {
			// A fresh delivery starts counting at 0. If the timer expires three more times before
			// the record is dequeued, the branch above raises the count to 3 and the signal still
			// arrives once.
			q->info.si_overrun = 0;
			wake_up_interruptible(&t->sighand->signalfd_wqh);
			struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
			list_add_tail(&q->list, &pending->list);
			sigaddset(&pending->signal, sig);
			complete_signal(sig, t, group);
		}
	}
	unlock_task_sighand(t, &flags);
	return ret;
}

extern "C" void do_notify_parent_cldstop(struct task_struct *tsk, int why)
{
	// A tracee's own report goes to its tracer; else the group leader's
	// goes to its real parent.
	struct task_struct *parent;
	if (tsk->ptrace & PT_PTRACED) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}
	struct siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGCHLD;
	info.si_code = why;
	info.si_pid = pid_vnr(task_pid(tsk));
	info.si_uid = tsk->uid;
	info.si_utime = (long)nsec_to_clock_t(tsk->utime);
	info.si_stime = (long)nsec_to_clock_t(tsk->stime);
	switch (why) {
	case CLD_CONTINUED:
		info.si_status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.si_status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.si_status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}
	// The parent's siglock is taken here, so the callers in this file first drop their own and
	// hold tasklist_lock for reading, which also keeps the parent from changing.
	struct sighand_struct *sighand = parent->sighand;
	irqsave_guard guard(sighand->siglock);
	struct k_sigaction *ka = &sighand->action[SIGCHLD - 1];
	if (ka->sa.sa_handler != SIG_IGN && !(ka->sa.sa_flags & SA_NOCLDSTOP))
		(void)__group_send_sig_info(SIGCHLD, &info, parent);
	// The waiters are told even when the signal is not sent.
	wake_up_interruptible_sync(&parent->signal->wait_chldexit);
}

// Whether the task and its tracer share an address space whose core dump
// is under way: the tracer cannot let it go, so it must not stop.
static bool core_dump_shared_with_tracer(struct task_struct *t)
{
	return t->mm && t->mm->core_state && t->mm == t->parent->mm;
}

// Called with siglock held; it is dropped and taken again.
static void ptrace_stop(int exit_code, int clear_code, struct siginfo *info)
{
	struct task_struct *me = current;
	if (me->signal->group_stop_count > 0)
		--me->signal->group_stop_count;
	me->last_siginfo = info;
	me->exit_code = exit_code;
	// The state is set before siglock is dropped. A wakeup that comes between the unlock and
	// schedule then makes the task runnable again instead of being lost.
	__set_current_state(TASK_TRACED | TASK_WAKEKILL);
	spin_unlock_irq(&me->sighand->siglock);
	read_lock(&tasklist_lock);
	if ((me->ptrace & PT_PTRACED) && !core_dump_shared_with_tracer(me)) {
		do_notify_parent_cldstop(me, CLD_TRAPPED);
		read_unlock(&tasklist_lock);
		schedule();
	} else {
		__set_current_state(TASK_RUNNING);
		read_unlock(&tasklist_lock);
		// Without a tracer to answer, ptrace_notify wants the code cleared. get_signal_to_deliver
		// passes 0 so that the signal number stays in exit_code and is delivered as if a tracer
		// had let it pass.
		if (clear_code)
			me->exit_code = 0;
	}
	spin_lock_irq(&me->sighand->siglock);
	me->last_siginfo = nullptr;
	recalc_sigpending_tsk(me);
}

extern "C" void ptrace_notify(int exit_code)
{
	// The low seven bits must be SIGTRAP, 5, and nothing may be set above bit 15. Bits 7 to 15 are
	// free for an event: 0x0105 and 0x85 both pass, 0x10005 does not.
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	struct siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGTRAP;
	info.si_code = exit_code;
	info.si_pid = sender_tid();
	info.si_uid = current->uid;
	spin_lock_irq(&current->sighand->siglock);
	ptrace_stop(exit_code, 1, &info);
	spin_unlock_irq(&current->sighand->siglock);
}

// Takes part in or starts a group stop; siglock held, dropped when the
// thread stopped. 1 when it stopped.
static int do_signal_stop(int signr)
{
	struct task_struct *me = current;
	struct signal_struct *sig = me->signal;
	int stop_count;
	if (sig->group_stop_count > 0) {
		// Joins a stop another thread began. If the starter counted two others, the first to
		// arrive leaves 1 and the second 0, and that last one marks the group stopped and reports
		// to the parent.
		stop_count = --sig->group_stop_count;
	} else {
		if (!(sig->flags & SIGNAL_STOP_DEQUEUED) || unlikely(sig->flags & SIGNAL_GROUP_EXIT))
			return 0;
		sig->group_exit_code = signr;
		stop_count = 0;
		for (struct task_struct *t = next_thread(me); t != me; t = next_thread(t)) {
			// Exiting threads and those already stopped or traced are left out, since they would
			// not come to take themselves off the count and the stop would never complete.
			if (!(t->flags & TASK_EXITING) && !(t->state & (TASK_STOPPED | TASK_TRACED))) {
				stop_count++;
				signal_wake_up(t, 0);
			}
		}
		sig->group_stop_count = stop_count;
	}
	if (stop_count == 0)
		sig->flags = SIGNAL_STOP_STOPPED;
	me->exit_code = sig->group_exit_code;
	__set_current_state(TASK_STOPPED | TASK_WAKEKILL);
	spin_unlock_irq(&me->sighand->siglock);
	if (me->utrace_flags & UTRACE_EVENT(JCTL))
		utrace_report_jctl(stop_count == 0);
	// The parent hears once, from the thread that completes the stop. A traced thread reports its
	// own stop to its tracer in any case.
	if (stop_count == 0 || (me->ptrace & PT_PTRACED)) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(me, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
	schedule();
	me->exit_code = 0;
	return 1;
}

// The parent of a fault-notifying task hears of each thread that dies of
// a fatal signal other than SIGTERM.
static void notify_fault_death(int signr)
{
	struct task_struct *me = current;
	struct signal_struct *sig = me->signal;
	if (signr == SIGTERM || sig->group_exit_code == SIGTERM)
		return;
	if (signr == SIGKILL && (sig->flags & SIGNAL_GROUP_EXIT) && (unsigned int)sig->group_exit_code > _NSIG)
		return;
	struct task_struct *parent = me->real_parent;
	if (!parent || parent == me || !parent->fault_notify)
		return;
	(void)send_sig(SIGUSR1, parent, 0);
	yield();
}

extern "C" int get_signal_to_deliver(struct siginfo *info, struct k_sigaction *return_ka, struct entry_regs *regs,
				     void *cookie)
{
	struct task_struct *me = current;
	struct sighand_struct *sighand = me->sighand;
	struct signal_struct *signal = me->signal;
	int signr;
relock:
	// The lock must not be held when control reaches relock. Each path that jumps there has slept
	// or reported with it dropped, so all shared state is examined afresh.
	spin_lock_irq(&sighand->siglock);
	if (unlikely(signal->flags & (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED))) {
		int why = (signal->flags & SIGNAL_STOP_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		// Clearing the marks under the lock makes one thread alone send the report, whichever
		// comes first. The lock is then dropped because the report takes the parent's siglock.
		signal->flags &= ~(SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED);
		spin_unlock_irq(&sighand->siglock);
		if (me->utrace_flags & UTRACE_EVENT(JCTL))
			utrace_report_jctl(1);
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(me->group_leader, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}
	for (;;) {
		// The argument is 0 because a stop in progress already has its signal in group_exit_code;
		// do_signal_stop uses signr only when it starts a new one.
		if (unlikely(signal->group_stop_count > 0) && do_signal_stop(0))
			goto relock;
		// An engine may take the signal, or make one, with its own
		// action; signr then picks the default action to take, while
		// info names the signal.
		signr = me->utrace_flags ? utrace_get_signal(me, regs, info, return_ka) : 0;
		if (signr < 0)
			goto relock;
		struct k_sigaction *ka = return_ka;
		if (signr)
			goto act;
		signr = dequeue_signal(me, &me->blocked, info);
		if (!signr)
			break;
		if ((me->ptrace & PT_PTRACED) && signr != SIGKILL) {
			// The tracer sees the signal first and may cancel or change it.
			ptrace_stop(signr, 0, info);
			// The tracer leaves its decision in exit_code: 0 cancels the signal, the same number
			// passes it on, and another number replaces it. In the last case the old information
			// no longer fits and is rewritten to name the tracer as sender.
			signr = me->exit_code;
			if (!signr)
				continue;
			me->exit_code = 0;
			if (signr != info->si_signo) {
				info->si_signo = signr;
				info->si_errno = 0;
				info->si_code = SI_USER;
				info->si_pid = pid_vnr(task_pid(me->parent));
				info->si_uid = me->parent->uid;
			}
			// The signal now chosen may be one the task blocks. It is queued again to wait for its
			// unblocking instead of being delivered against the mask.
			if (sigismember(&me->blocked, signr)) {
				(void)specific_send_sig_info(signr, info, me);
				continue;
			}
		}
		ka = &sighand->action[signr - 1];
		*return_ka = *ka;
	act:
		if (ka->sa.sa_handler == SIG_IGN)
			continue;
		if (ka->sa.sa_handler != SIG_DFL) {
			// The copy keeps the flag; the task's own action loses
			// its handler (an engine that changed the action already
			// did that part).
			if (return_ka->sa.sa_flags & SA_RESETHAND)
				sighand->action[signr - 1].sa.sa_handler = SIG_DFL;
			break;
		}
		if (sig_kernel_ignore(signr))
			continue;
		// A task marked unkillable ignores signals that would take their default action, until its
		// group is already exiting. force_sig_info removes the mark for faults.
		if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !(signal->flags & SIGNAL_GROUP_EXIT))
			continue;
		if (sig_kernel_stop(signr)) {
			// Job control in an orphaned group would stop it for good.
			if (signr != SIGSTOP) {
				// The orphan test needs the lock dropped, and a SIGCONT may slip in meanwhile.
				// do_signal_stop notices this by the missing SIGNAL_STOP_DEQUEUED mark and returns
				// 0 with the lock still held, so the loop simply goes on. SIGSTOP skips the test
				// and always tries to stop.
				spin_unlock_irq(&sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop(info->si_signo)))
				goto relock;
			continue;
		}
		spin_unlock_irq(&sighand->siglock);
		// The group dies of the signal that came; signr may only stand
		// for an engine's verdict.
		int came = info->si_signo >= 1 && info->si_signo <= _NSIG ? info->si_signo : signr;
		me->flags |= TASK_KILLED_BY_SIGNAL;
		notify_fault_death(came);
		if (sig_kernel_coredump(signr)) {
			if (print_fatal_signals) {
				printk("%s/%d: potentially unexpected fatal signal %d.\n", me->comm, me->pid, came);
				printk("\n");
				if (regs)
					show_regs(regs);
			}
			dump_core_file(came, came, regs);
		}
		// This call must not return: siglock was dropped above, and another turn of the loop would
		// touch the queues without it.
		do_group_exit(came);
	}
	spin_unlock_irq(&sighand->siglock);
	// A positive result comes with the action to run in return_ka and the details in info. Zero
	// means there is nothing left to deliver.
	return signr;
}

extern "C" void zap_other_threads(struct task_struct *p)
{
	// A stop in progress is called off first, so that the threads do not halt on their way to
	// dying. Threads that already have an exit_state are past receiving a signal.
	p->signal->group_stop_count = 0;
	for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up(t, 1);
	}
}

extern "C" void exit_signals(struct task_struct *tsk)
{
	// When the thread is alone or the whole group is ending, there is nobody to hand signals to,
	// so marking it as exiting is enough.
	if (thread_group_empty(tsk) || (tsk->signal->flags & SIGNAL_GROUP_EXIT) || tsk->signal->group_exit_task) {
		tsk->flags |= TASK_EXITING;
		return;
	}
	int group_stop = 0;
	{
		irqsave_guard guard(tsk->sighand->siglock);
		// Set under siglock, so that a sender in complete_signal either sees the mark and picks
		// another thread or has already flagged this one. The pending test below catches the
		// second case. A thread counted in a group stop was flagged as well, so the early return
		// cannot skip the count.
		tsk->flags |= TASK_EXITING;
		if (!signal_pending(tsk))
			return;
		// A group signal this thread was chosen for goes to another.
		for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t))
			if (!signal_pending(t) && !(t->flags & TASK_EXITING))
				recalc_sigpending_and_wake(t);
		if (unlikely(tsk->signal->group_stop_count) && !--tsk->signal->group_stop_count) {
			tsk->signal->flags = SIGNAL_STOP_STOPPED;
			group_stop = 1;
		}
	}
	if (group_stop) {
		if (tsk->utrace_flags & UTRACE_EVENT(JCTL))
			utrace_report_jctl(1);
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(tsk, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
}

// Writes each field of its class only, so no kernel bytes leak through
// the gaps of the union.
template <typename T> static int put_field(T *field, T value)
{
	// The size copied is that of the field's own type, so a call cannot write beyond its field. A
	// nonzero result means the copy failed.
	return copy_to(user_out<T>(field), &value);
}

extern "C" int copy_siginfo_to_user(user_out<struct siginfo> uto, const struct siginfo *from)
{
	if (!user_range_ok(uto))
		return -EFAULT;
	// Negative codes mark information that a user supplied, so the whole structure is passed on
	// unchanged. The kernel's own kinds are written field by field below.
	if (from->si_code < 0)
		return copy_to(uto, from);
	// A copy primitive: the fields are reached through their union names.
	struct siginfo *to = uto.raw();
	int err = put_field(&to->si_signo, from->si_signo);
	err |= put_field(&to->si_errno, from->si_errno);
	// The upper half of the kernel's si_code holds the class that the switch below reads. The cut
	// to short removes it for the user: 0x30001 is written as 1.
	err |= put_field(&to->si_code, (int)(short)from->si_code);
	switch (from->si_code & __SI_MASK) {
	case __SI_TIMER:
		err |= put_field(&to->si_tid, from->si_tid);
		err |= put_field(&to->si_overrun, from->si_overrun);
		err |= put_field(&to->si_ptr, from->si_ptr);
		break;
	case __SI_POLL:
		err |= put_field(&to->si_band, from->si_band);
		err |= put_field(&to->si_fd, from->si_fd);
		break;
	case __SI_FAULT:
		err |= put_field(&to->si_addr, from->si_addr);
		break;
	case __SI_CHLD:
		err |= put_field(&to->si_pid, from->si_pid);
		err |= put_field(&to->si_uid, from->si_uid);
		err |= put_field(&to->si_status, from->si_status);
		err |= put_field(&to->si_utime, from->si_utime);
		err |= put_field(&to->si_stime, from->si_stime);
		break;
	case __SI_RT:
	case __SI_MESGQ:
		err |= put_field(&to->si_pid, from->si_pid);
		err |= put_field(&to->si_uid, from->si_uid);
		err |= put_field(&to->si_ptr, from->si_ptr);
		break;
	default: // the kill class and unknown ones
		err |= put_field(&to->si_pid, from->si_pid);
		err |= put_field(&to->si_uid, from->si_uid);
		break;
	}
	return err ? -EFAULT : 0;
}

extern "C" void signals_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, so no caller has to test the pointer.
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 0, SLAB_PANIC, nullptr);
}
