// System V semaphore sets: arrays of operations applied all at once or
// slept on, and the per-process undo records that exit applies.
#include "ids.h"
#include "sem_ops.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/list.h>
#include <quarn/nsproxy.h>
#include <quarn/pid.h>
#include <quarn/rculist.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/sem.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>

// Creates, operates on, reports and removes semaphore sets. An operation array is tried at once
// under the set's lock; if it would block, the caller queues an entry from its own stack on
// sem_pending and sleeps. Whoever changes values then runs sem_update_queue, which completes
// arrays on the sleepers' behalf and hands each its result through the entry's status. Undo
// records sit on two lists, one per undo list and one per set, so that both task exit and set
// removal can find them. Locks nest as rw_mutex, the set's lock, then the undo list's lock.
struct sem_array {
	struct kern_ipc_perm sem_perm;
	// under sem_perm.lock:
	long sem_otime, sem_ctime;
	struct sem *sem_base; // right after the record
	struct list_head sem_pending; // sem_queue; zero-waiters at the head
	struct list_head list_id; // sem_undo
	unsigned long sem_nsems; // constant after creation
};

// Interim status while a waker is still using the entry. Final results are 0 or negative, so 1
// cannot be taken for one.
#define IN_WAKEUP 1

// One sleeping semop call. The entry lives on the sleeper's stack, so a waker must not touch it
// once the final status is written.
struct sem_queue {
	struct list_head list;
	struct task_struct *sleeper;
	struct sem_undo *undo;
	// Saved because another task may complete the array, and sempid must still name the sleeper's
	// process.
	int pid;
	// Volatile because the sleeper polls it without the set's lock.
	volatile int status;
	// The sleeper's own buffer, on its stack or allocated; it stays valid until the sleeper
	// returns.
	struct sembuf *sops;
	unsigned long nsops;
	int alter;
};

// What one undo list owes to one set. The record is freed through RCU, since a reader of list_proc
// may still be standing on it after it is unlinked.
struct sem_undo {
	struct list_head list_proc; // under ulp->lock; read under RCU
	struct rcu_head rcu;
	struct sem_undo_list *ulp;
	struct list_head list_id; // under the set's lock
	int semid; // -1 once the set is gone
	short *semadj; // one per semaphore, after the record
};

// Shared by tasks cloned with CLONE_SYSVSEM; the adjustments are applied when the last of them
// exits, not at each exit.
struct sem_undo_list {
	atomic_t refcnt;
	spinlock_t lock; // "&undo_list->lock"; after a set's lock
	struct list_head list_proc;
};

// Arrays up to these sizes use a buffer on the stack; larger ones are allocated.
#define SEMOPM_FAST 64
#define SEMMSL_FAST 256

static struct ipc_ids *sem_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_SEM_IDS]; }
static struct sem_array *sma_of(struct kern_ipc_perm *p) { return container_of(p, struct sem_array, sem_perm); }

static struct sem_array *sem_lock_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *p = ipc_lock_check(sem_ids(ns), id);
	// An error pointer must go back as it is, because it does not point into a set.
	return IS_ERR(p) ? (struct sem_array *)p : sma_of(p);
}

static struct sem_array *sem_lock(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *p = ipc_lock(sem_ids(ns), id);
	return IS_ERR(p) ? (struct sem_array *)p : sma_of(p);
}

static void sem_unlock(struct sem_array *sma) { ipc_unlock(&sma->sem_perm); }

static int sem_newary(struct ipc_namespace *ns, struct ipc_params *params)
{
	unsigned long nsems = params->size_or_nsems;
	// Zero passes sys_semget, since it is a valid request for an existing set, so creation has to
	// refuse it here.
	if (!nsems)
		return -EINVAL;
	// Both sides 64-bit: the tunables are unbounded.
	if ((u64)ns->used_sems + nsems > (u64)(unsigned)ns->sem_ctls[1])
		return -ENOSPC;
	// Record and semaphores share one block, so a single reference count covers both.
	unsigned long size = sizeof(struct sem_array) + sizeof(struct sem) * nsems;
	auto *sma = static_cast<struct sem_array *>(ipc_rcu_alloc(size));
	if (!sma)
		return -ENOMEM;
	// Zeroing gives every semaphore the value 0 and no last changer.
	memset(sma, 0, size);
	sma->sem_perm.mode = params->flg & 0777;
	sma->sem_perm.key = params->key;
	sma->sem_perm.security = nullptr;
	if (int err = security_sem_alloc(sma); err) {
		ipc_rcu_putref(sma);
		return err;
	}
	// On success the set comes back locked. It can be found by id from here on, but the lock keeps
	// others out until the fields below are filled in.
	int idx = ipc_addid(sem_ids(ns), &sma->sem_perm, ns->sem_ctls[3]);
	if (idx < 0) {
		// No id was given out, so undoing the security data and the sole reference is enough.
		security_sem_free(sma);
		ipc_rcu_putref(sma);
		return idx;
	}
	ns->used_sems += (int)nsems;
	sma->sem_base = reinterpret_cast<struct sem *>(sma + 1);
	INIT_LIST_HEAD(&sma->sem_pending);
	INIT_LIST_HEAD(&sma->list_id);
	sma->sem_nsems = nsems;
	sma->sem_ctime = get_seconds();
	sem_unlock(sma);
	return sma->sem_perm.id;
}

static int sem_security(struct kern_ipc_perm *perm, int flg) { return security_sem_associate(sma_of(perm), flg); }

static int sem_more_checks(struct kern_ipc_perm *perm, struct ipc_params *params)
{
	// Asking for fewer semaphores than the set has is fine: with 4 in the set, 0 to 4 pass and 5
	// gives -EINVAL.
	return params->size_or_nsems > sma_of(perm)->sem_nsems ? -EINVAL : 0;
}

static const struct ipc_ops sem_ops = {.getnew = sem_newary, .associate = sem_security, .more_checks = sem_more_checks};

extern "C" long sys_semget(int key, int nsems, int semflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (nsems < 0 || nsems > ns->sem_ctls[0])
		return -EINVAL;
	struct ipc_params params = {.key = key, .flg = semflg, .size_or_nsems = (unsigned long)nsems};
	return ipcget(ns, sem_ids(ns), &sem_ops, &params);
}

static int try_atomic_semop(struct sem_array *sma, struct sembuf *sops, unsigned long nsops, struct sem_undo *un,
			    int pid)
{
	// With no undo record the adjustments are skipped. A result of 1 means the array would block
	// and nothing was changed.
	int result = sem_apply_ops(sma->sem_base, sops, nsops, un ? un->semadj : nullptr, pid);
	if (result == 0)
		sma->sem_otime = get_seconds();
	return result;
}

static void wake_sleeper(struct sem_queue *q, int status)
{
	// Order matters. The sleeper spins while it sees IN_WAKEUP, which keeps its stack entry alive
	// through wake_up_process; the fence keeps the final store last, because after it the sleeper
	// may return and the entry is gone.
	q->status = IN_WAKEUP;
	wake_up_process(q->sleeper);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	q->status = status;
}

// After any change: every sleeper whose array now completes or fails is
// woken; an altering one's completion rescans from the head.
static void sem_update_queue(struct sem_array *sma)
{
	struct sem_queue *q = list_entry(sma->sem_pending.next, struct sem_queue, list);
	while (&q->list != &sma->sem_pending) {
		int error = try_atomic_semop(sma, q->sops, q->nsops, q->undo, q->pid);
		// Still blocked: leave the entry queued and try the next one.
		if (error > 0) {
			q = list_entry(q->list.next, struct sem_queue, list);
			continue;
		}
		struct sem_queue *after = list_entry(q->list.next, struct sem_queue, list);
		list_del(&q->list);
		// The next entry is picked before the wake, as q may vanish afterwards. Example: semaphore
		// 0 is 0, A waits for -2 on it, and B behind A waits to add 2 to it and take 1 from
		// semaphore 1. When semaphore 1 becomes 1, A still blocks and B completes, so only a
		// rescan from the head finds that A can run. Zero-waiters change no value, so the scan
		// just moves on.
		struct sem_queue *n = q->alter ? list_entry(sma->sem_pending.next, struct sem_queue, list) : after;
		wake_sleeper(q, error);
		q = n;
	}
}

static int count_semncnt(struct sem_array *sma, unsigned long semnum)
{
	int semncnt = 0;
	struct sem_queue *q;
	// Walks the queue under the set's lock, held by semctl_main. Operations with IPC_NOWAIT are
	// left out, since they never sleep for their own semaphore.
	list_for_each_entry(q, &sma->sem_pending, list)
	{
		for (unsigned long i = 0; i < q->nsops; i++)
			if (q->sops[i].sem_num == semnum && q->sops[i].sem_op < 0 && !(q->sops[i].sem_flg & IPC_NOWAIT))
				semncnt++;
	}
	return semncnt;
}

static int count_semzcnt(struct sem_array *sma, unsigned long semnum)
{
	int semzcnt = 0;
	struct sem_queue *q;
	list_for_each_entry(q, &sma->sem_pending, list)
	{
		// Same walk as count_semncnt, but for operations that wait for the value to reach zero.
		for (unsigned long i = 0; i < q->nsops; i++)
			if (q->sops[i].sem_num == semnum && q->sops[i].sem_op == 0 && !(q->sops[i].sem_flg & IPC_NOWAIT))
				semzcnt++;
	}
	return semzcnt;
}

static void free_un(struct rcu_head *head) { kfree(container_of(head, struct sem_undo, rcu)); }

// Set locked, rw_mutex held for writing; ends unlocked.
static void freeary(struct ipc_namespace *ns, struct kern_ipc_perm *perm)
{
	struct sem_array *sma = sma_of(perm);
	struct sem_undo *un, *tu;
	// The safe form of the loop is needed because each record is unlinked inside it.
	list_for_each_entry_safe(un, tu, &sma->list_id, list_id)
	{
		list_del(&un->list_id);
		spin_lock(&un->ulp->lock);
		// Callers cannot pass a negative id, so lookup_undo no longer matches this record.
		un->semid = -1;
		list_del_rcu(&un->list_proc);
		spin_unlock(&un->ulp->lock);
		// Freed only after a grace period, because list_proc is also walked under RCU without the
		// undo list's lock.
		call_rcu(&un->rcu, free_un);
	}
	struct sem_queue *q, *tq;
	list_for_each_entry_safe(q, tq, &sma->sem_pending, list)
	{
		list_del(&q->list);
		// The sleeper returns -EIDRM without taking the set's lock again, so it does not depend on
		// the set still existing.
		wake_sleeper(q, -EIDRM);
	}
	ipc_rmid(sem_ids(ns), &sma->sem_perm);
	sem_unlock(sma);
	// Reading sem_nsems after the unlock works because it never changes and the reference is
	// dropped only at the end.
	ns->used_sems -= (int)sma->sem_nsems;
	security_sem_free(sma);
	ipc_rcu_putref(sma);
}

// --- Undo records ---

static struct sem_undo_list *get_undo_list(void)
{
	// The list is created on first use, so tasks that never ask for SEM_UNDO have none. The
	// returned pointer carries no extra reference.
	struct sem_undo_list *ulp = current->sysvsem_undo;
	if (ulp)
		return ulp;
	ulp = static_cast<struct sem_undo_list *>(kzalloc(sizeof(*ulp), GFP_KERNEL));
	if (!ulp)
		return nullptr;
	__spin_lock_init(&ulp->lock, "&undo_list->lock", nullptr);
	// This one reference belongs to the current task.
	atomic_set(&ulp->refcnt, 1);
	INIT_LIST_HEAD(&ulp->list_proc);
	current->sysvsem_undo = ulp;
	return ulp;
}

static struct sem_undo *lookup_undo(struct sem_undo_list *ulp, int semid)
{
	struct sem_undo *un;
	list_for_each_entry_rcu(un, &ulp->list_proc, list_proc)
	{
		if (un->semid == semid)
			return un;
	}
	return nullptr;
}

// Returns the caller's record for the set, making one if needed, with no lock held. The allocation
// may sleep, so the set is unlocked around it, and everything learned before must be checked again
// afterwards.
static struct sem_undo *find_alloc_undo(struct ipc_namespace *ns, int semid)
{
	struct sem_undo_list *ulp = get_undo_list();
	if (!ulp)
		return (struct sem_undo *)ERR_PTR(-ENOMEM);
	rcu_read_lock();
	spin_lock(&ulp->lock);
	struct sem_undo *un = lookup_undo(ulp, semid);
	spin_unlock(&ulp->lock);
	rcu_read_unlock();
	if (un)
		return un;
	struct sem_array *sma = sem_lock_check(ns, semid);
	if (IS_ERR(sma))
		return (struct sem_undo *)sma;
	unsigned long nsems = sma->sem_nsems;
	// Keeps the set's memory in place while its lock is dropped; it does not stop the set from
	// being removed.
	ipc_rcu_getref(sma);
	sem_unlock(sma);
	// One short per semaphore follows the record, so 3 semaphores add 6 bytes. Zeroed memory means
	// nothing to undo yet.
	auto *fresh = static_cast<struct sem_undo *>(kzalloc(sizeof(struct sem_undo) + sizeof(short) * nsems, GFP_KERNEL));
	ipc_lock_by_ptr(&sma->sem_perm);
	ipc_rcu_putref(sma);
	if (!fresh) {
		sem_unlock(sma);
		return (struct sem_undo *)ERR_PTR(-ENOMEM);
	}
	// The set was removed during the allocation, and linking a record to it would leave that
	// record with no owner to clean it up.
	if (sma->sem_perm.deleted) {
		sem_unlock(sma);
		kfree(fresh);
		return (struct sem_undo *)ERR_PTR(-EIDRM);
	}
	spin_lock(&ulp->lock);
	// Another task sharing this undo list may have added the record meanwhile. Two records for one
	// set would split the adjustments, so the existing one wins.
	un = lookup_undo(ulp, semid);
	if (un) {
		// Never linked anywhere, so it can be freed at once without RCU.
		kfree(fresh);
	} else {
		fresh->semadj = reinterpret_cast<short *>(fresh + 1);
		fresh->ulp = ulp;
		fresh->semid = semid;
		// Joined to both lists under both locks, so exit_sem and freeary each see a fully set up
		// record.
		list_add_rcu(&fresh->list_proc, &ulp->list_proc);
		list_add(&fresh->list_id, &sma->list_id);
		un = fresh;
	}
	spin_unlock(&ulp->lock);
	sem_unlock(sma);
	return un;
}

extern "C" int copy_semundo(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_SYSVSEM) {
		// The parent's list is created now even if it has none. Otherwise parent and child would
		// each make their own later and not share.
		struct sem_undo_list *ulp = get_undo_list();
		if (!ulp)
			return -ENOMEM;
		atomic_inc(&ulp->refcnt);
		tsk->sysvsem_undo = ulp;
	} else {
		tsk->sysvsem_undo = nullptr;
	}
	return 0;
}

extern "C" void exit_sem(struct task_struct *tsk)
{
	struct sem_undo_list *ulp = tsk->sysvsem_undo;
	if (!ulp)
		return;
	tsk->sysvsem_undo = nullptr;
	// Other tasks still share the list, so the adjustments stay pending for the last one.
	if (!atomic_dec_and_test(&ulp->refcnt))
		return;
	struct ipc_namespace *ns = tsk->nsproxy ? tsk->nsproxy->ipc_ns : current_ipc_ns();
	for (;;) {
		rcu_read_lock();
		// Takes the first record on each pass until the list is empty. On an empty list next is
		// the head itself, which the address comparison turns into -1 before any field is read.
		struct sem_undo *un = list_entry(rcu_dereference(ulp->list_proc.next), struct sem_undo, list_proc);
		int semid = &un->list_proc == &ulp->list_proc ? -1 : un->semid;
		rcu_read_unlock();
		if (semid == -1)
			break;
		struct sem_array *sma = sem_lock_check(ns, semid);
		if (IS_ERR(sma))
			continue; // removed meanwhile: freeary unlinked the record
		un = lookup_undo(ulp, semid);
		// The id was read before the set was locked, so the record may have gone in between; start
		// over with the list as it is now.
		if (!un) {
			sem_unlock(sma);
			continue;
		}
		// Same lock order as freeary: the set's lock is already held, and the undo list's lock
		// goes inside it.
		list_del(&un->list_id);
		spin_lock(&ulp->lock);
		list_del_rcu(&un->list_proc);
		spin_unlock(&ulp->lock);
		int pid = pid_vnr(task_tgid(tsk));
		for (unsigned long i = 0; i < sma->sem_nsems; i++) {
			struct sem *semaphore = &sma->sem_base[i];
			if (!un->semadj[i])
				continue;
			// Exit must not block, so the result is clamped. Example: a task adds 3 to a value of
			// 0 and records -3; another takes 2, leaving 1. At exit 1 - 3 is -2, which becomes 0.
			int v = semaphore->semval + un->semadj[i];
			semaphore->semval = v < 0 ? 0 : v > SEMVMX ? SEMVMX : v;
			semaphore->sempid = pid;
		}
		sma->sem_otime = get_seconds();
		// The new values may let sleepers finish.
		sem_update_queue(sma);
		sem_unlock(sma);
		call_rcu(&un->rcu, free_un);
	}
	kfree(ulp);
}

// --- Operations ---

extern "C" long sys_semtimedop(int semid, user_in<struct sembuf> tsops, unsigned int nsops,
			       user_in<struct timespec> timeout)
{
	// Copies and checks the whole request first, since those steps may sleep, then takes the set's
	// lock and tries the array once. Every path after the copy leaves through out_free, so a large
	// buffer is released.
	struct ipc_namespace *ns = current_ipc_ns();
	if (nsops < 1 || semid < 0)
		return -EINVAL;
	if (nsops > (unsigned)ns->sem_ctls[2])
		return -E2BIG;
	struct sembuf fast_sops[SEMOPM_FAST];
	struct sembuf *sops = fast_sops;
	// With the default limit of 32 operations the stack buffer is enough; the allocation matters
	// only once the limit is raised.
	if (nsops > SEMOPM_FAST) {
		sops = static_cast<struct sembuf *>(kmalloc(sizeof(*sops) * (u64)nsops, GFP_KERNEL));
		if (!sops)
			return -ENOMEM;
	}
	long error;
	long jiffies_left = 0;
	int undos = 0, alter = 0;
	unsigned max = 0;
	struct sem_undo *un = nullptr;
	struct sem_array *sma;
	struct sem_queue queue;
	if (copy_from(sops, tsops, nsops)) {
		error = -EFAULT;
		goto out_free;
	}
	if (!timeout.is_null()) {
		struct timespec ts;
		if (copy_from(&ts, timeout)) {
			error = -EFAULT;
			goto out_free;
		}
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L) {
			error = -EINVAL;
			goto out_free;
		}
		jiffies_left = (long)timespec_to_jiffies(&ts);
	}
	for (unsigned i = 0; i < nsops; i++) {
		// The highest index is kept, so one comparison with sem_nsems covers the array once the
		// set is locked.
		if (sops[i].sem_num >= max)
			max = sops[i].sem_num;
		if (sops[i].sem_flg & SEM_UNDO)
			undos = 1;
		// An array made only of waits for zero needs just read permission and never causes a
		// rescan.
		if (sops[i].sem_op != 0)
			alter = 1;
	}
	if (undos) {
		// Done before the set is locked, because it may sleep and takes the same lock itself.
		un = find_alloc_undo(ns, semid);
		if (IS_ERR(un)) {
			error = PTR_ERR(un);
			goto out_free;
		}
	}
	sma = sem_lock_check(ns, semid);
	if (IS_ERR(sma)) {
		error = PTR_ERR(sma);
		goto out_free;
	}
	// A record made for a set that was removed and whose id came back.
	error = -EIDRM;
	if (un && un->semid == -1)
		goto out_unlock;
	error = -EFBIG;
	if (max >= sma->sem_nsems)
		goto out_unlock;
	error = -EACCES;
	if (ipc_access_check(&sma->sem_perm, alter ? 0222 : 0444))
		goto out_unlock;
	error = security_sem_semop(sma, sops, nsops, alter);
	if (error)
		goto out_unlock;
	error = try_atomic_semop(sma, sops, nsops, un, ipc_caller_tgid());
	if (error <= 0) {
		// Only a completed, altering array can have unblocked anyone.
		if (alter && error == 0)
			sem_update_queue(sma);
		goto out_unlock;
	}
	queue.sops = sops;
	queue.nsops = nsops;
	queue.undo = un;
	queue.pid = ipc_caller_tgid();
	queue.alter = alter;
	// At the head, a zero-waiter is tried before an altering sleeper can raise the value again.
	if (alter)
		list_add_tail(&queue.list, &sma->sem_pending);
	else
		list_add(&queue.list, &sma->sem_pending);
	// Stands until a waker changes it, so finding -EINTR later means nobody completed the array.
	queue.status = -EINTR;
	queue.sleeper = current;
	// Set before the unlock, so a wake that arrives before schedule is not lost.
	set_current_state(TASK_INTERRUPTIBLE);
	sem_unlock(sma);
	if (!timeout.is_null())
		jiffies_left = schedule_timeout(jiffies_left);
	else
		schedule();
	error = queue.status;
	// The waker is still using the entry on this stack, so returning now would pull it away.
	while (error == IN_WAKEUP) {
		cpu_relax();
		error = queue.status;
	}
	if (error != -EINTR)
		goto out_free; // the waker unlinked the entry
	sma = sem_lock(ns, semid);
	if (IS_ERR(sma)) {
		error = -EIDRM;
		goto out_free;
	}
	// Read again under the lock, as a waker may have finished the array after the first look. Its
	// result wins over the signal or timeout.
	error = queue.status;
	if (error != -EINTR)
		goto out_unlock;
	// No time left means the timeout ran out; otherwise a signal ended the sleep and -EINTR
	// stands.
	if (!timeout.is_null() && !jiffies_left)
		error = -EAGAIN;
	// Nobody unlinked the entry, so it must come off the queue before this stack frame goes.
	list_del(&queue.list);
out_unlock:
	sem_unlock(sma);
out_free:
	if (sops != fast_sops)
		kfree(sops);
	return error;
}

extern "C" long sys_semop(int semid, user_in<struct sembuf> tsops, unsigned int nsops)
{
	return sys_semtimedop(semid, tsops, nsops, user_in<struct timespec>(nullptr));
}

// --- Control ---

static long semctl_info(struct ipc_namespace *ns, int cmd, unsigned long arg)
{
	if (int err = security_sem_semctl(nullptr, cmd); err)
		return err;
	struct seminfo info = {};
	info.semmni = ns->sem_ctls[3];
	info.semmns = ns->sem_ctls[1];
	info.semmsl = ns->sem_ctls[0];
	info.semopm = ns->sem_ctls[2];
	info.semvmx = SEMVMX;
	info.semmnu = 32000;
	info.semmap = 32000;
	info.semume = 32;
	down_read(&sem_ids(ns)->rw_mutex);
	// SEM_INFO reuses two fields for current use: the number of sets and the number of semaphores
	// in them.
	if (cmd == SEM_INFO) {
		info.semusz = sem_ids(ns)->in_use;
		info.semaem = ns->used_sems;
	} else {
		info.semusz = 20;
		info.semaem = SEMAEM;
	}
	int max_id = ipc_get_maxid(sem_ids(ns));
	up_read(&sem_ids(ns)->rw_mutex);
	if (copy_to_user(reinterpret_cast<void *>(arg), &info, sizeof(info)))
		return -EFAULT;
	// With no sets the index is negative, and returning it would look like an error.
	return max_id < 0 ? 0 : max_id;
}

static long semctl_stat(struct ipc_namespace *ns, int semid, int cmd, unsigned long arg)
{
	struct sem_array *sma = cmd == SEM_STAT ? sem_lock(ns, semid) : sem_lock_check(ns, semid);
	if (IS_ERR(sma))
		return PTR_ERR(sma);
	// SEM_STAT hands back the id of the set it found, so a caller can step through sets and learn
	// their ids.
	long result = cmd == SEM_STAT ? sma->sem_perm.id : 0;
	long err = -EACCES;
	if (ipc_access_check(&sma->sem_perm, 0444))
		goto out_unlock;
	err = security_sem_semctl(sma, cmd);
	if (err)
		goto out_unlock;
	{
		// Starts zeroed so that fields not filled in reach the user as 0. The copy out may sleep,
		// so it is made from this snapshot after the unlock.
		struct semid64_ds out = {};
		kernel_to_ipc64_perm(&sma->sem_perm, &out.sem_perm);
		out.sem_otime = sma->sem_otime;
		out.sem_ctime = sma->sem_ctime;
		out.sem_nsems = sma->sem_nsems;
		sem_unlock(sma);
		if (copy_to_user(reinterpret_cast<void *>(arg), &out, sizeof(out)))
			return -EFAULT;
		return result;
	}
out_unlock:
	sem_unlock(sma);
	return err;
}

// Takes a reference across the unlocked allocation; -EIDRM when the set
// went meanwhile (the set is then unlocked).
static int sem_relock(struct sem_array *sma)
{
	ipc_lock_by_ptr(&sma->sem_perm);
	ipc_rcu_putref(sma);
	if (sma->sem_perm.deleted) {
		sem_unlock(sma);
		return -EIDRM;
	}
	return 0;
}

static long semctl_main(struct ipc_namespace *ns, int semid, int semnum, int cmd, unsigned long arg)
{
	struct sem_array *sma = sem_lock_check(ns, semid);
	if (IS_ERR(sma))
		return PTR_ERR(sma);
	unsigned long nsems = sma->sem_nsems;
	u16 fast_sem_io[SEMMSL_FAST];
	u16 *sem_io = fast_sem_io;
	long err = -EACCES;
	if (ipc_access_check(&sma->sem_perm, (cmd == SETVAL || cmd == SETALL) ? 0222 : 0444))
		goto out_unlock;
	err = security_sem_semctl(sma, cmd);
	if (err)
		goto out_unlock;
	switch (cmd) {
	case GETALL: {
		// Too large for the stack buffer, so allocate with the set unlocked. nsems cannot change
		// meanwhile, so the size still fits.
		if (nsems > SEMMSL_FAST) {
			ipc_rcu_getref(sma);
			sem_unlock(sma);
			sem_io = static_cast<u16 *>(ipc_alloc(sizeof(u16) * nsems));
			if (!sem_io) {
				// The lock is taken again just to drop the reference.
				ipc_lock_by_ptr(&sma->sem_perm);
				ipc_rcu_putref(sma);
				sem_unlock(sma);
				return -ENOMEM;
			}
			if ((err = sem_relock(sma)))
				goto out_free;
		}
		for (unsigned long i = 0; i < nsems; i++)
			sem_io[i] = (u16)sma->sem_base[i].semval;
		sem_unlock(sma);
		err = copy_to_user(reinterpret_cast<void *>(arg), sem_io, nsems * sizeof(u16)) ? -EFAULT : 0;
		goto out_free;
	}
	case SETALL: {
		// Unlocked even for small sets, because reading user memory may sleep.
		ipc_rcu_getref(sma);
		sem_unlock(sma);
		if (nsems > SEMMSL_FAST) {
			sem_io = static_cast<u16 *>(ipc_alloc(sizeof(u16) * nsems));
			if (!sem_io) {
				ipc_lock_by_ptr(&sma->sem_perm);
				ipc_rcu_putref(sma);
				sem_unlock(sma);
				return -ENOMEM;
			}
		}
		err = 0;
		if (copy_from_user(sem_io, reinterpret_cast<const void *>(arg), nsems * sizeof(u16)))
			err = -EFAULT;
		// Every value is checked before the first is stored, so a bad one leaves the whole set as
		// it was. The values are unsigned, so only the upper bound matters.
		for (unsigned long i = 0; !err && i < nsems; i++)
			if (sem_io[i] > SEMVMX)
				err = -ERANGE;
		if (err) {
			ipc_lock_by_ptr(&sma->sem_perm);
			ipc_rcu_putref(sma);
			sem_unlock(sma);
			goto out_free;
		}
		if ((err = sem_relock(sma)))
			goto out_free;
		for (unsigned long i = 0; i < nsems; i++)
			sma->sem_base[i].semval = sem_io[i];
		struct sem_undo *un;
		list_for_each_entry(un, &sma->list_id, list_id)
		{
			// Old adjustments would corrupt the new values: a task that took 1 holds +1, and after
			// SETALL to 0 its exit would raise the value to 1.
			for (unsigned long i = 0; i < nsems; i++)
				un->semadj[i] = 0;
		}
		sma->sem_ctime = get_seconds();
		sem_update_queue(sma);
		err = 0;
		goto out_unlock;
	}
	}
	err = -EINVAL;
	// GETALL and SETALL ignore semnum, so the index is checked only for the commands on a single
	// semaphore.
	if (semnum < 0 || (unsigned long)semnum >= nsems)
		goto out_unlock;
	{
		struct sem *curr = &sma->sem_base[semnum];
		switch (cmd) {
		case GETVAL:
			err = curr->semval;
			break;
		case GETPID:
			err = curr->sempid;
			break;
		case GETNCNT:
			err = count_semncnt(sma, semnum);
			break;
		case GETZCNT:
			err = count_semzcnt(sma, semnum);
			break;
		case SETVAL: {
			int val = (int)arg;
			err = -ERANGE;
			if (val > SEMVMX || val < 0)
				break;
			struct sem_undo *un;
			// As in SETALL, but only this semaphore's adjustments are dropped.
			list_for_each_entry(un, &sma->list_id, list_id) un->semadj[semnum] = 0;
			curr->semval = val;
			curr->sempid = ipc_caller_tgid();
			sma->sem_ctime = get_seconds();
			sem_update_queue(sma);
			err = 0;
			break;
		}
		}
	}
out_unlock:
	sem_unlock(sma);
out_free:
	if (sem_io != fast_sem_io)
		ipc_free(sem_io, sizeof(u16) * nsems);
	return err;
}

static long semctl_down(struct ipc_namespace *ns, int semid, int cmd, unsigned long arg)
{
	struct semid64_ds in;
	// Read before any lock is taken, since it may sleep. IPC_RMID takes no input, so the record
	// stays unfilled then.
	if (cmd == IPC_SET && copy_from_user(&in, reinterpret_cast<const void *>(arg), sizeof(in)))
		return -EFAULT;
	// On success both rw_mutex, for writing, and the set's lock are held; on error neither is.
	struct kern_ipc_perm *perm = ipcctl_pre_down(sem_ids(ns), semid, cmd, &in.sem_perm);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	struct sem_array *sma = sma_of(perm);
	long err = security_sem_semctl(sma, cmd);
	if (err) {
		sem_unlock(sma);
	} else if (cmd == IPC_RMID) {
		// freeary unlocks the set itself, unlike the other two branches.
		freeary(ns, perm);
	} else {
		ipc_update_perm(&in.sem_perm, perm);
		sma->sem_ctime = get_seconds();
		sem_unlock(sma);
	}
	up_write(&sem_ids(ns)->rw_mutex);
	return err;
}

extern "C" long sys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (semid < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return semctl_info(ns, cmd, arg);
	case IPC_STAT:
	case SEM_STAT:
		return semctl_stat(ns, semid, cmd, arg);
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETVAL:
	case SETALL:
		return semctl_main(ns, semid, semnum, cmd, arg);
	case IPC_RMID:
	case IPC_SET:
		return semctl_down(ns, semid, cmd, arg);
	}
	return -EINVAL;
}

// --- Namespaces and /proc ---

static int sysvipc_sem_proc_show(struct seq_file *s, void *it)
{
	struct sem_array *sma = sma_of(static_cast<struct kern_ipc_perm *>(it));
	return seq_printf(s, "%10d %10d  %4o %10lu %5u %5u %5u %5u %10lu %10lu\n", sma->sem_perm.key, sma->sem_perm.id,
			  sma->sem_perm.mode, sma->sem_nsems, sma->sem_perm.uid, sma->sem_perm.gid, sma->sem_perm.cuid,
			  sma->sem_perm.cgid, sma->sem_otime, sma->sem_ctime);
}

extern "C" void sem_init_ns(struct ipc_namespace *ns)
{
	// In order: semaphores per set, semaphores in total, operations per call, and sets. 128 sets
	// of 250 semaphores make exactly the total of 32000.
	ns->sem_ctls[0] = 250;
	ns->sem_ctls[1] = 32000;
	ns->sem_ctls[2] = 32;
	ns->sem_ctls[3] = 128;
	ns->used_sems = 0;
	ipc_init_ids(sem_ids(ns));
}

extern "C" void sem_exit_ns(struct ipc_namespace *ns)
{
	struct ipc_ids *ids = sem_ids(ns);
	down_write(&ids->rw_mutex);
	// Each set is passed in locked and freeary unlocks it, which is why rw_mutex is held for
	// writing around the walk.
	ipc_for_each_locked(ids, freeary, ns);
	up_write(&ids->rw_mutex);
	idr_destroy(&ids->ipcs_idr);
}

extern "C" void sem_init(void)
{
	sem_init_ns(&init_ipc_ns);
	// The heading's columns follow the format in sysvipc_sem_proc_show; change both together.
	ipc_init_proc_interface("sysvipc/sem",
				"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
				IPC_SEM_IDS, sysvipc_sem_proc_show);
}
