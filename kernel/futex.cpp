// Futexes. Sleepers wait in a hash of keys; a word's key is its page and
// address space (private) or, for a shared mapping, what backs the page.
// Lock order: the address space's mmap_sem, the bucket locks (two in
// address order), a pi_record's rt_mutex wait_lock, task pi_locks.
#include <quarn/futex.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/hrtimer.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/memory.h>
#include <quarn/pagevec.h>
#include <quarn/rwsem.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>
#include <asm/futex.h>
#include <asm/thread_info.h>

int futex_atomic_ok;

namespace {

constexpr unsigned int futex_hash_bits = 8;

struct futex_bucket {
	spinlock_t lock;
	struct plist_head chain; // of futex_waiter.list
};

futex_bucket futex_queues[1u << futex_hash_bits];

// Jenkins' one-at-a-time-by-three mix over 32-bit words.
inline void jhash_mix(u32 &a, u32 &b, u32 &c)
{
	a -= b; a -= c; a ^= (c >> 13);
	b -= c; b -= a; b ^= (a << 8);
	c -= a; c -= b; c ^= (b >> 13);
	a -= b; a -= c; a ^= (c >> 12);
	b -= c; b -= a; b ^= (a << 16);
	c -= a; c -= b; c ^= (b >> 5);
	a -= b; a -= c; a ^= (c >> 3);
	b -= c; b -= a; b ^= (a << 10);
	c -= a; c -= b; c ^= (b >> 15);
}

u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	u32 a = 0x9e3779b9, b = 0x9e3779b9, c = initval, len = length;
	for (; len >= 3; k += 3, len -= 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		jhash_mix(a, b, c);
	}
	c += length * 4;
	if (len == 2)
		b += k[1];
	if (len >= 1)
		a += k[0];
	jhash_mix(a, b, c);
	return c;
}

futex_bucket *hash_futex(const futex_id *key)
{
	u32 words[4];
	__builtin_memcpy(words, key, sizeof(words));
	return &futex_queues[jhash2(words, 4, (u32)key->offset) & ((1u << futex_hash_bits) - 1)];
}

futex_bucket *bucket_of(spinlock_t *lock) { return container_of(lock, futex_bucket, lock); }

bool match_key(const futex_id *a, const futex_id *b)
{
	return a->word == b->word && a->ptr == b->ptr && a->offset == b->offset;
}

// Keys of shared memory pin what backs the word while a waiter holds them.
void get_futex_id_ref(const futex_id *key)
{
	if (key->offset & FUTEX_ID_MM)
		mmgrab((struct mm_struct *)key->ptr);
	else if (key->offset & FUTEX_ID_INODE)
		igrab((struct inode *)key->word);
}

void drop_futex_id_ref(const futex_id *key)
{
	if (key->offset & FUTEX_ID_MM)
		mmdrop((struct mm_struct *)key->ptr);
	else if (key->offset & FUTEX_ID_INODE)
		iput((struct inode *)key->word);
}

// No page faults are taken while a bucket lock is held: the copies of
// this tree never sleep, and a fault comes back as -EFAULT.
int get_futex_value(u32 *dest, u32 *uaddr) { return copy_from(dest, user_in<u32>(uaddr)); }

// From a word's second fault on, its page is brought in for writing: the
// plain read maps it for reading only, so a copy-on-write word would
// fault for ever. attempt counts the faults so far.
int futex_fault_in(u32 *uaddr, int attempt)
{
	struct mm_struct *mm = current->mm;
	if (attempt > 2 || !mm)
		return -EFAULT;
	unsigned long addr = (unsigned long)uaddr;
	read_guard g(mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || addr < vma->vm_start || !(vma->vm_flags & VM_WRITE))
		return -EFAULT;
	int fault = mm_handle_fault(mm, vma, addr, 1);
	if (fault & VM_FAULT_ERROR)
		return -EFAULT;
	if (fault & VM_FAULT_MAJOR)
		current->maj_flt++;
	else
		current->min_flt++;
	return 0;
}

void lock_two(futex_bucket *a, futex_bucket *b)
{
	if (a > b) {
		futex_bucket *t = a;
		a = b;
		b = t;
	}
	spin_lock(&a->lock);
	if (a != b)
		spin_lock(&b->lock);
}

void unlock_two(futex_bucket *a, futex_bucket *b)
{
	spin_unlock(&a->lock);
	if (a != b)
		spin_unlock(&b->lock);
}

// The keys of two words and both their buckets, locked.
int lock_two_keys(u32 *uaddr1, u32 *uaddr2, int shared, futex_id *key1, futex_id *key2, futex_bucket **hb1,
		  futex_bucket **hb2)
{
	if (int err = futex_id_lookup(uaddr1, shared, key1); err < 0)
		return err;
	if (int err = futex_id_lookup(uaddr2, shared, key2); err < 0)
		return err;
	*hb1 = hash_futex(key1);
	*hb2 = hash_futex(key2);
	lock_two(*hb1, *hb2);
	return 0;
}

// Under the bucket lock, which it releases.
void queue_me(futex_waiter *q, futex_bucket *hb)
{
	int prio = current->normal_prio < MAX_RT_PRIO ? current->normal_prio : MAX_RT_PRIO;
	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = current;
	spin_unlock(&hb->lock);
}

// Under the waiter's bucket lock. The waiter may be gone once bucket_lock
// is empty, so that is the last touch.
void wake_futex(futex_waiter *q)
{
	plist_del(&q->list, &bucket_of(q->bucket_lock)->chain);
	wake_up_all(&q->sleep_queue);
	__atomic_store_n(&q->bucket_lock, nullptr, __ATOMIC_RELEASE);
}

// 1 when the waiter took itself off (it was not woken), 0 when a waker did.
int unqueue_me(futex_waiter *q)
{
	int ret = 0;
	for (;;) {
		spinlock_t *lock = __atomic_load_n(&q->bucket_lock, __ATOMIC_ACQUIRE);
		if (!lock)
			break;
		spin_lock(lock);
		// A requeue may have moved the waiter to another bucket meanwhile.
		if (lock != q->bucket_lock) {
			spin_unlock(lock);
			continue;
		}
		WARN_ON(plist_node_empty(&q->list));
		plist_del(&q->list, &bucket_of(lock)->chain);
		BUG_ON(q->pi_record);
		spin_unlock(lock);
		ret = 1;
		break;
	}
	drop_futex_id_ref(&q->key);
	return ret;
}

int futex_wait(u32 *uaddr, int shared, u32 val, const ktime_t *abs_time, u32 bitset);

long futex_wait_resume(struct restart_block *restart)
{
	u32 *uaddr = (u32 *)restart->arg0;
	u32 val = (u32)restart->arg1, bitset = (u32)(restart->arg1 >> 32);
	ktime_t t = (ktime_t)restart->arg2;
	// Spent: a later restart_syscall must not wait again unless this
	// wait is interrupted and installs itself anew.
	restart->fn = no_restart_syscall;
	return futex_wait(uaddr, restart->arg3 & 1, val, &t, bitset);
}

// Finds the waiter's key, takes a reference on it and locks its bucket.
static int lock_waiter_bucket(u32 *uaddr, int shared, futex_waiter *q, futex_bucket **hb)
{
	if (int err = futex_id_lookup(uaddr, shared, &q->key); err < 0)
		return err;
	get_futex_id_ref(&q->key);
	init_waitqueue_head(&q->sleep_queue);
	*hb = hash_futex(&q->key);
	q->bucket_lock = &(*hb)->lock;
	spin_lock(&(*hb)->lock);
	return 0;
}

int futex_wait(u32 *uaddr, int shared, u32 val, const ktime_t *abs_time, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	futex_waiter q = {};
	q.pi_record = nullptr;
	q.wake_mask = bitset;
	futex_bucket *hb;
	for (;;) {
		if (int err = lock_waiter_bucket(uaddr, shared, &q, &hb); err < 0)
			return err;
		u32 uval;
		if (get_futex_value(&uval, uaddr) == 0) {
			if (uval != val) {
				spin_unlock(&hb->lock);
				drop_futex_id_ref(&q.key);
				return -EAGAIN;
			}
			break;
		}
		spin_unlock(&hb->lock);
		drop_futex_id_ref(&q.key);
		if (int err = get_futex_value(&uval, uaddr); err < 0)
			return err;
	}
	queue_me(&q, hb);

	DECLARE_WAITQUEUE(wait, current);
	set_current_state(TASK_INTERRUPTIBLE);
	add_wait_queue(&q.sleep_queue, &wait);
	bool fired = false;
	// A wake between queue_me and here took the waiter off the list first.
	if (!plist_node_empty(&q.list)) {
		if (!abs_time) {
			schedule();
		} else {
			struct hrtimer_sleeper t;
			hrtimer_init(&t.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
			hrtimer_init_sleeper(&t, current);
			t.timer.expires = *abs_time;
			hrtimer_start(&t.timer, *abs_time, HRTIMER_MODE_ABS);
			if (!hrtimer_active(&t.timer))
				t.task = nullptr;
			if (t.task)
				schedule();
			hrtimer_cancel(&t.timer);
			fired = !t.task;
		}
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&q.sleep_queue, &wait);

	if (!unqueue_me(&q))
		return 0;
	if (fired)
		return -ETIMEDOUT;
	if (!abs_time)
		return -ERESTARTSYS;
	struct restart_block *restart = &current_thread_info()->restart_block;
	restart->fn = futex_wait_resume;
	restart->arg0 = (unsigned long)uaddr;
	restart->arg1 = (unsigned long)val | (unsigned long)bitset << 32;
	restart->arg2 = (unsigned long)*abs_time;
	restart->arg3 = shared ? 1 : 0;
	return -ERESTART_RESTARTBLOCK;
}

// Under the bucket lock: wakes up to n waiters of key sharing a bit with
// bitset; -EINVAL when a priority-inheriting waiter is among them.
int wake_matching(futex_bucket *hb, const futex_id *key, int n, u32 bitset)
{
	int ret = 0;
	futex_waiter *this_, *next;
	list_for_each_entry_safe(this_, next, &hb->chain.node_list, list.node_list) {
		if (ret >= n)
			break;
		if (!match_key(&this_->key, key))
			continue;
		if (this_->pi_record)
			return -EINVAL;
		if (!(this_->wake_mask & bitset))
			continue;
		wake_futex(this_);
		ret++;
	}
	return ret;
}

int futex_wake(u32 *uaddr, int shared, int n, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	futex_id key;
	if (int err = futex_id_lookup(uaddr, shared, &key); err < 0)
		return err;
	futex_bucket *hb = hash_futex(&key);
	spin_guard g(hb->lock);
	return wake_matching(hb, &key, n, bitset);
}

int futex_requeue(u32 *uaddr1, int shared, u32 *uaddr2, int nr_wake, int nr_requeue, const u32 *cmpval)
{
	futex_id key1, key2;
	futex_bucket *hb1, *hb2;
	for (;;) {
		if (int err = lock_two_keys(uaddr1, uaddr2, shared, &key1, &key2, &hb1, &hb2); err < 0)
			return err;
		if (!cmpval)
			break;
		u32 curval;
		if (get_futex_value(&curval, uaddr1) == 0) {
			if (curval != *cmpval) {
				unlock_two(hb1, hb2);
				return -EAGAIN;
			}
			break;
		}
		unlock_two(hb1, hb2);
		if (int err = get_futex_value(&curval, uaddr1); err < 0)
			return err;
	}

	int woken = 0, moved = 0;
	futex_waiter *this_, *next;
	list_for_each_entry_safe(this_, next, &hb1->chain.node_list, list.node_list) {
		if (!match_key(&this_->key, &key1))
			continue;
		if (woken < nr_wake) {
			wake_futex(this_);
			woken++;
			continue;
		}
		if (moved >= nr_requeue)
			break;
		if (hb1 != hb2) {
			plist_del(&this_->list, &hb1->chain);
			plist_add(&this_->list, &hb2->chain);
			this_->bucket_lock = &hb2->lock;
		}
		this_->key = key2;
		get_futex_id_ref(&key2);
		moved++;
	}
	unlock_two(hb1, hb2);
	// The moved waiters' references on the first key, outside the locks.
	for (int i = 0; i < moved; i++)
		drop_futex_id_ref(&key1);
	return woken + moved;
}

int futex_wake_op(u32 *uaddr1, int shared, u32 *uaddr2, int nr_wake, int nr_wake2, int op)
{
	futex_id key1, key2;
	futex_bucket *hb1, *hb2;
	int op_ret;
	for (int attempt = 0;;) {
		if (int err = lock_two_keys(uaddr1, uaddr2, shared, &key1, &key2, &hb1, &hb2); err < 0)
			return err;
		op_ret = futex_atomic_op_inuser(op, uaddr2);
		if (op_ret != -EFAULT)
			break;
		unlock_two(hb1, hb2);
		u32 dummy;
		if (attempt++ ? futex_fault_in(uaddr2, attempt) : get_futex_value(&dummy, uaddr2))
			return -EFAULT;
	}
	if (op_ret < 0) {
		unlock_two(hb1, hb2);
		return op_ret;
	}
	int ret = wake_matching(hb1, &key1, nr_wake, FUTEX_BITSET_MATCH_ANY);
	if (ret >= 0 && op_ret > 0) {
		int ret2 = wake_matching(hb2, &key2, nr_wake2, FUTEX_BITSET_MATCH_ANY);
		ret = ret2 < 0 ? ret2 : ret + ret2;
	}
	unlock_two(hb1, hb2);
	return ret;
}

// Priority-inheriting futexes.

int refill_pi_state_cache(void)
{
	if (current->pi_state_cache)
		return 0;
	auto *pi = static_cast<pi_record *>(kzalloc(sizeof(pi_record), GFP_KERNEL));
	if (!pi)
		return -ENOMEM;
	INIT_LIST_HEAD(&pi->list);
	atomic_set(&pi->refcount, 1);
	current->pi_state_cache = pi;
	return 0;
}

pi_record *alloc_pi_state(void)
{
	pi_record *pi = current->pi_state_cache;
	WARN_ON(!pi);
	current->pi_state_cache = nullptr;
	return pi;
}

void free_pi_state(pi_record *pi)
{
	if (!atomic_dec_and_test(&pi->refcount))
		return;
	if (struct task_struct *owner = pi->owner) {
		irqsave_guard g(owner->pi_lock);
		list_del_init(&pi->list);
		rt_mutex_clear_owner(&pi->pi_rtmutex, owner);
	}
	if (current->pi_state_cache) {
		kfree(pi);
		return;
	}
	pi->owner = nullptr;
	atomic_set(&pi->refcount, 1);
	current->pi_state_cache = pi;
}

// Under the bucket lock: the pi_record of the futex whose word holds uval,
// found on a queued waiter or made for the owner the word names.
int lookup_pi_state(u32 uval, futex_bucket *hb, const futex_id *key, pi_record **ps)
{
	futex_waiter *this_;
	plist_for_each_entry(this_, &hb->chain, list) {
		if (!match_key(&this_->key, key))
			continue;
		// Plain and priority-inheriting operations mixed on one word.
		if (!this_->pi_record)
			return -EINVAL;
		atomic_inc(&this_->pi_record->refcount);
		*ps = this_->pi_record;
		return 0;
	}
	int pid = (int)(uval & FUTEX_TID_MASK);
	if (!pid)
		return -ESRCH;
	struct task_struct *p;
	{
		read_lock_guard<irq_mode::unchanged> g(tasklist_lock);
		p = find_task_by_vpid(pid);
		// Only a futex of one's own user may lend its owner priority.
		if (!p || (p->euid != current->euid && p->uid != current->euid))
			return -ESRCH;
		get_task_struct(p);
	}
	int ret = 0;
	{
		irqsave_guard g(p->pi_lock);
		if (p->flags & TASK_EXITING) {
			// Its clean-up is over once the flag is set: nobody will
			// release a record made now.
			ret = (p->flags & TASK_EXIT_FUTEX_DONE) ? -ESRCH : -EAGAIN;
		} else {
			pi_record *pi = alloc_pi_state();
			rt_mutex_init_owned(&pi->pi_rtmutex, p);
			pi->key = *key;
			list_add(&pi->list, &p->pi_state_list);
			pi->owner = p;
			*ps = pi;
		}
	}
	put_task_struct(p);
	return ret;
}

// Under the waiter's bucket lock: makes newowner the owner of the word and
// of the pi_record.
int pi_owner_fixup(u32 *uaddr, futex_waiter *q, struct task_struct *newowner)
{
	pi_record *pi = q->pi_record;
	struct task_struct *oldowner = pi->owner;
	u32 newtid = (u32)newowner->pid | FUTEX_WAITERS;
	if (!pi->owner)
		newtid |= FUTEX_OWNER_DIED;
	for (;;) {
		u32 uval, curval;
		int err = get_futex_value(&uval, uaddr);
		while (!err) {
			err = futex_atomic_cmpxchg_inatomic(uaddr, uval, (uval & FUTEX_OWNER_DIED) | newtid, &curval);
			if (!err && curval == uval)
				break;
			uval = curval;
		}
		if (!err)
			break;
		spinlock_t *lock = q->bucket_lock;
		spin_unlock(lock);
		err = get_futex_value(&uval, uaddr);
		spin_lock(lock);
		if (err < 0)
			return err;
		// Someone else fixed the owner while the lock was dropped.
		if (pi->owner != oldowner)
			return 0;
	}
	if (oldowner) {
		irqsave_guard g(oldowner->pi_lock);
		WARN_ON(list_empty(&pi->list));
		list_del_init(&pi->list);
	}
	irqsave_guard g(newowner->pi_lock);
	list_add(&pi->list, &newowner->pi_state_list);
	pi->owner = newowner;
	return 0;
}

// Takes the waiter off its bucket and drops its pi_record and key.
void unqueue_me_pi(futex_waiter *q)
{
	WARN_ON(plist_node_empty(&q->list));
	plist_del(&q->list, &bucket_of(q->bucket_lock)->chain);
	BUG_ON(!q->pi_record);
	free_pi_state(q->pi_record);
	q->pi_record = nullptr;
	spin_unlock(q->bucket_lock);
	drop_futex_id_ref(&q->key);
}

int futex_lock_pi(u32 *uaddr, int shared, int detect, const ktime_t *abs_time, int trylock)
{
	if (refill_pi_state_cache())
		return -ENOMEM;
	futex_waiter q = {};
	q.wake_mask = FUTEX_BITSET_MATCH_ANY;
	int attempt = 0;
	bool ownerdied = false;
	u32 pid = (u32)current->pid;
	futex_bucket *hb;
	int ret;
retry:
	q.pi_record = nullptr;
	if (int err = lock_waiter_bucket(uaddr, shared, &q, &hb); err < 0)
		return err;
retry_locked: {
	ret = 0;
	bool taken = false;
	u32 curval, uval, newval;
	if (futex_atomic_cmpxchg_inatomic(uaddr, 0, pid, &curval) < 0)
		goto faulted;
	if ((curval & FUTEX_TID_MASK) == pid) {
		ret = -EDEADLK;
		goto out_unlock;
	}
	if (!curval)
		goto out_unlock;
	uval = curval;
	newval = curval | FUTEX_WAITERS;
	if (ownerdied) {
		newval = pid | FUTEX_WAITERS | (curval & FUTEX_OWNER_DIED);
		ownerdied = false;
		taken = true;
	}
	if (futex_atomic_cmpxchg_inatomic(uaddr, uval, newval, &curval) < 0)
		goto faulted;
	if (curval != uval)
		goto retry_locked;
	if (taken)
		goto out_unlock;
	ret = lookup_pi_state(uval, hb, &q.key, &q.pi_record);
	if (ret == -EAGAIN) {
		// The owner is in its exit: let it finish its futex clean-up.
		spin_unlock(&hb->lock);
		drop_futex_id_ref(&q.key);
		yield();
		goto retry;
	}
	if (ret == -ESRCH) {
		if (get_futex_value(&curval, uaddr) < 0)
			goto faulted;
		if (curval & FUTEX_OWNER_DIED) {
			ownerdied = true;
			goto retry_locked;
		}
	}
	if (ret)
		goto out_unlock;
}
	queue_me(&q, hb);
	if (trylock) {
		ret = rt_mutex_trylock(&q.pi_record->pi_rtmutex) ? 0 : -EAGAIN;
	} else if (abs_time) {
		struct hrtimer_sleeper t;
		hrtimer_init(&t.timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
		hrtimer_init_sleeper(&t, current);
		t.timer.expires = *abs_time;
		ret = rt_mutex_timed_lock(&q.pi_record->pi_rtmutex, &t, 1);
	} else {
		ret = rt_mutex_timed_lock(&q.pi_record->pi_rtmutex, nullptr, 1);
	}
	spin_lock(q.bucket_lock);
	if (!ret) {
		// Taken, but stolen from the pending owner the record names.
		if (q.pi_record->owner != current)
			ret = pi_owner_fixup(uaddr, &q, current);
	} else if (q.pi_record->owner == current) {
		// Released to us just before the bucket lock was retaken.
		if (rt_mutex_trylock(&q.pi_record->pi_rtmutex)) {
			ret = 0;
		} else {
			struct task_struct *owner = rt_mutex_owner(&q.pi_record->pi_rtmutex);
			if (int res = pi_owner_fixup(uaddr, &q, owner ? owner : current); res)
				ret = res;
		}
	} else if (rt_mutex_owner(&q.pi_record->pi_rtmutex) == current) {
		printk(KERN_ERR "futex_lock_pi: ret = %d pi-mutex: %p pi-state %p\n", ret,
		       (void *)q.pi_record->pi_rtmutex.owner, (void *)q.pi_record->owner);
	}
	unqueue_me_pi(&q);
	return ret == -EINTR ? -ERESTARTNOINTR : ret;

out_unlock:
	spin_unlock(&hb->lock);
	drop_futex_id_ref(&q.key);
	return ret;

faulted:
	spin_unlock(&hb->lock);
	drop_futex_id_ref(&q.key);
	{
		u32 dummy;
		if (attempt++ ? futex_fault_in(uaddr, attempt) : get_futex_value(&dummy, uaddr))
			return -EFAULT;
	}
	goto retry;
}

// Under the bucket lock: hands the futex to the most urgent waiter of its
// rt_mutex, or to this waiter when the rt_mutex has none.
int pi_handover(u32 *uaddr, futex_waiter *this_, u32 uval)
{
	pi_record *pi = this_->pi_record;
	if (!pi)
		return -EINVAL;
	spin_lock(&pi->pi_rtmutex.wait_lock);
	struct task_struct *new_owner = rt_mutex_top_waiter_task(&pi->pi_rtmutex);
	if (!new_owner)
		new_owner = this_->task;
	if (!(uval & FUTEX_OWNER_DIED)) {
		u32 curval;
		int err = futex_atomic_cmpxchg_inatomic(uaddr, uval, FUTEX_WAITERS | (u32)new_owner->pid, &curval);
		if (!err && curval != uval)
			err = -EINVAL;
		if (err) {
			spin_unlock(&pi->pi_rtmutex.wait_lock);
			return err;
		}
	}
	if (struct task_struct *old = pi->owner) {
		irqsave_guard g(old->pi_lock);
		WARN_ON(list_empty(&pi->list));
		list_del_init(&pi->list);
	}
	{
		irqsave_guard g(new_owner->pi_lock);
		list_add(&pi->list, &new_owner->pi_state_list);
		pi->owner = new_owner;
	}
	spin_unlock(&pi->pi_rtmutex.wait_lock);
	rt_mutex_unlock(&pi->pi_rtmutex);
	return 0;
}

int futex_unlock_pi(u32 *uaddr, int shared)
{
	u32 pid = (u32)current->pid;
	for (int attempt = 0;;) {
		u32 uval;
		if (get_futex_value(&uval, uaddr) < 0)
			return -EFAULT;
		if ((uval & FUTEX_TID_MASK) != pid)
			return -EPERM;
		futex_id key;
		if (int err = futex_id_lookup(uaddr, shared, &key); err < 0)
			return err;
		futex_bucket *hb = hash_futex(&key);
		spin_lock(&hb->lock);
		int ret = 0;
		bool done = false;
		if (!(uval & FUTEX_OWNER_DIED)) {
			u32 curval;
			ret = futex_atomic_cmpxchg_inatomic(uaddr, pid, 0, &curval);
			if (!ret && curval == pid)
				done = true; // nobody waited
			uval = curval;
		}
		if (!ret && !done) {
			futex_waiter *this_;
			bool found = false;
			plist_for_each_entry(this_, &hb->chain, list) {
				if (!match_key(&this_->key, &key))
					continue;
				ret = pi_handover(uaddr, this_, uval);
				found = true;
				break;
			}
			if (!found && !(uval & FUTEX_OWNER_DIED)) {
				u32 curval;
				ret = futex_atomic_cmpxchg_inatomic(uaddr, uval, 0, &curval);
				if (!ret && curval != uval)
					ret = -EAGAIN;
			}
		}
		spin_unlock(&hb->lock);
		if (ret != -EFAULT)
			return ret;
		// The first retry's read at the top is the plain one.
		if (attempt++ && futex_fault_in(uaddr, attempt))
			return -EFAULT;
	}
}

// Robust lists.

// Reads a list pointer (8 or 4 bytes) and splits off its mark bit.
int fetch_robust_entry(unsigned long addr, bool compat, unsigned long *entry, int *pi)
{
	unsigned long v = 0;
	int err;
	if (compat) {
		u32 w;
		err = copy_from(&w, user_in<u32>((const u32 *)addr));
		v = w;
	} else {
		err = copy_from(&v, user_in<unsigned long>((const unsigned long *)addr));
	}
	if (err)
		return err;
	*entry = v & ~1ul;
	*pi = (int)(v & 1);
	return 0;
}

// The dying owner lets go of one word: waiters learn from the owner-died
// bit, and a plain futex's sleeper is woken to see it.
int handle_futex_death(u32 *uaddr, struct task_struct *curr, int pi)
{
	for (;;) {
		u32 uval, curval;
		if (get_futex_value(&uval, uaddr) < 0)
			return -EFAULT;
		if ((uval & FUTEX_TID_MASK) != (u32)curr->pid)
			return 0;
		u32 nval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
		if (futex_atomic_cmpxchg_inatomic(uaddr, uval, nval, &curval) < 0)
			return -EFAULT;
		if (curval != uval)
			continue;
		if (!pi && (uval & FUTEX_WAITERS))
			(void)futex_wake(uaddr, curr->mm != nullptr, 1, FUTEX_BITSET_MATCH_ANY);
		return 0;
	}
}

void walk_robust_list(struct task_struct *curr, unsigned long head, bool compat)
{
	if (!futex_atomic_ok)
		return;
	unsigned long ptr_size = compat ? 4 : 8;
	unsigned long entry, pending, next_entry;
	int pi, pending_pi, next_pi;
	long offset;
	if (fetch_robust_entry(head, compat, &entry, &pi))
		return;
	if (compat) {
		s32 off;
		if (copy_from(&off, user_in<s32>((const s32 *)(head + ptr_size))))
			return;
		offset = off;
	} else if (copy_from(&offset, user_in<long>((const long *)(head + ptr_size)))) {
		return;
	}
	if (fetch_robust_entry(head + 2 * ptr_size, compat, &pending, &pending_pi))
		return;
	int limit = ROBUST_LIST_LIMIT;
	while (entry != head) {
		// The next entry is read before this one's word is let go: after
		// that, another thread may reuse the entry.
		int rc = fetch_robust_entry(entry, compat, &next_entry, &next_pi);
		if (entry != pending && handle_futex_death((u32 *)(entry + offset), curr, pi))
			return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		(void)handle_futex_death((u32 *)(pending + offset), curr, pending_pi);
}

int copy_timespec_in(struct timespec *ts, user_in<struct timespec> utime)
{
	return copy_from(ts, utime);
}

// C libraries time their bitset waits by the real-time clock; with any
// other operation that bit stays an unknown operation.
int futex_cmd(int op)
{
	int cmd = op & ~FUTEX_PRIVATE_FLAG;
	return cmd == (FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME) ? FUTEX_WAIT_BITSET : cmd;
}

long do_futex(user_inout<u32> uword, int op, u32 val, const ktime_t *timeout, user_inout<u32> uword2, u32 val2, u32 val3)
{
	// The operations key on the addresses and reach the words with their
	// own fault-handled atomics.
	u32 *uaddr = uword.raw(), *uaddr2 = uword2.raw();
	int cmd = futex_cmd(op);
	int shared = !(op & FUTEX_PRIVATE_FLAG);
	switch (cmd) {
	case FUTEX_WAIT:
		return futex_wait(uaddr, shared, val, timeout, FUTEX_BITSET_MATCH_ANY);
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, shared, val, timeout, val3);
	case FUTEX_WAKE:
		return futex_wake(uaddr, shared, (int)val, FUTEX_BITSET_MATCH_ANY);
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, shared, (int)val, val3);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, shared, uaddr2, (int)val, (int)val2, nullptr);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, shared, uaddr2, (int)val, (int)val2, &val3);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, shared, uaddr2, (int)val, (int)val2, (int)val3);
	case FUTEX_LOCK_PI:
		return futex_atomic_ok ? futex_lock_pi(uaddr, shared, (int)val, timeout, 0) : -ENOSYS;
	case FUTEX_UNLOCK_PI:
		return futex_atomic_ok ? futex_unlock_pi(uaddr, shared) : -ENOSYS;
	case FUTEX_TRYLOCK_PI:
		return futex_atomic_ok ? futex_lock_pi(uaddr, shared, 0, timeout, 1) : -ENOSYS;
	default:
		return -ENOSYS;
	}
}

bool takes_timeout(int cmd) { return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET; }
bool takes_val2(int cmd) { return cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_WAKE_OP; }

} // namespace

extern "C" int futex_id_lookup(u32 *uaddr, int shared, struct futex_id *key)
{
	unsigned long addr = (unsigned long)uaddr;
	unsigned long offset = addr % PAGE_SIZE;
	if (offset % sizeof(u32))
		return -EINVAL;
	unsigned long page = addr - offset;
	struct mm_struct *mm = current->mm;
	if (!shared) {
		if (!access_ok(uaddr, sizeof(u32)))
			return -EFAULT;
		key->word = page;
		key->ptr = (unsigned long)mm;
		key->offset = offset;
		return 0;
	}
	if (!mm)
		return -EFAULT;
	read_guard g(mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, page);
	if (vma && vma->vm_start > page && (!(vma->vm_flags & VM_GROWSDOWN) || stack_expand(vma, page) < 0))
		vma = nullptr;
	if (!vma)
		return -EFAULT;
	if (vma->vm_flags & VM_IO)
		return -EPERM;
	if (!(vma->vm_flags & VM_READ))
		return -EACCES;
	if (!(vma->vm_flags & VM_MAYSHARE) || !vma->vm_file) {
		key->word = page;
		key->ptr = (unsigned long)mm;
		key->offset = offset | FUTEX_ID_MM;
		return 0;
	}
	// A non-linear mapping's page index is the page's own, found by
	// faulting it in.
	unsigned long index = ((page - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	if (vma->vm_flags & VM_NONLINEAR) {
		struct page *p;
		int err = get_user_pages(current, mm, page, 1, 0, 0, &p, nullptr);
		if (err < 0)
			return err;
		index = p->index;
		put_page(p);
	}
	key->word = (unsigned long)file_inode(vma->vm_file);
	key->ptr = index;
	key->offset = offset | FUTEX_ID_INODE;
	return 0;
}

extern "C" int futex_timeout(const struct timespec *ts, int cmd, ktime_t now, ktime_t *expires)
{
	if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	// Seconds beyond the last whole second of the range saturate.
	ktime_t t = ts->tv_sec > KTIME_MAX / NSEC_PER_SEC - 1 ? KTIME_MAX : ktime_from_timespec(ts);
	// A saturated time-out stays saturated: the sum must not wrap into
	// the past and expire at once.
	if (cmd == FUTEX_WAIT)
		t = ktime_add_safe(now, t);
	*expires = t;
	return 0;
}

extern "C" ktime_t futex_realtime_deadline(ktime_t t, ktime_t real_now, ktime_t mono_now)
{
	if (t == KTIME_MAX)
		return t;
	// A deadline already past, or before the monotonic clock's start,
	// expires at once.
	ktime_t offset = real_now - mono_now;
	return t > offset ? t - offset : 0;
}

// The wait's expiry on the monotonic clock the sleep runs by.
static int futex_expiry(const struct timespec *ts, int op, ktime_t *expires)
{
	int cmd = futex_cmd(op);
	if (int err = futex_timeout(ts, cmd, ktime_get(), expires); err < 0)
		return err;
	if (op & FUTEX_CLOCK_REALTIME)
		*expires = futex_realtime_deadline(*expires, ktime_get_real(), ktime_get());
	return 0;
}

extern "C" long sys_futex(user_inout<u32> uaddr, int op, u32 val, user_in<struct timespec> utime, user_inout<u32> uaddr2, u32 val3)
{
	int cmd = futex_cmd(op);
	ktime_t t;
	const ktime_t *timeout = nullptr;
	u32 val2 = 0;
	if (!utime.is_null() && takes_timeout(cmd)) {
		struct timespec ts;
		if (copy_timespec_in(&ts, utime))
			return -EFAULT;
		if (int err = futex_expiry(&ts, op, &t); err < 0)
			return err;
		timeout = &t;
	}
	if (takes_val2(cmd))
		val2 = (u32)utime.addr();
	return do_futex(uaddr, op, val, timeout, uaddr2, val2, val3);
}
EXPORT_SYMBOL(sys_futex);

extern "C" long compat_sys_futex(user_inout<u32> uaddr, int op, u32 val, user_in<struct compat_timespec> utime, user_inout<u32> uaddr2,
				 u32 val3)
{
	int cmd = futex_cmd(op);
	ktime_t t;
	const ktime_t *timeout = nullptr;
	u32 val2 = 0;
	if (!utime.is_null() && takes_timeout(cmd)) {
		struct compat_timespec cts;
		if (copy_from(&cts, utime))
			return -EFAULT;
		struct timespec ts = {cts.tv_sec, cts.tv_nsec};
		if (int err = futex_expiry(&ts, op, &t); err < 0)
			return err;
		timeout = &t;
	}
	if (takes_val2(cmd))
		val2 = (u32)utime.addr();
	return do_futex(uaddr, op, val, timeout, uaddr2, val2, val3);
}

extern "C" long sys_set_robust_list(user_inout<struct robust_list_head> head, unsigned long len)
{
	if (!futex_atomic_ok)
		return -ENOSYS;
	if (len != sizeof(struct robust_list_head))
		return -EINVAL;
	// Kept for the exit path, which walks the list with its own copies.
	current->robust_list = head.raw();
	return 0;
}

extern "C" long compat_sys_set_robust_list(u32 head, u32 len)
{
	if (!futex_atomic_ok)
		return -ENOSYS;
	if (len != sizeof(struct compat_robust_list_head))
		return -EINVAL;
	current->compat_robust_list = head;
	return 0;
}

// The head of pid's list (0: the caller's). Another user's list takes
// the capability to trace.
static int robust_head_of(int pid, unsigned long *head, bool compat)
{
	if (!pid) {
		*head = compat ? current->compat_robust_list : (unsigned long)current->robust_list;
		return 0;
	}
	read_lock_guard<irq_mode::unchanged> g(tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p)
		return -ESRCH;
	if (current->euid != p->euid && current->euid != p->uid && !capable(CAP_SYS_PTRACE))
		return -EPERM;
	*head = compat ? p->compat_robust_list : (unsigned long)p->robust_list;
	return 0;
}

extern "C" long sys_get_robust_list(int pid, user_out<struct robust_list_head *> head_ptr, user_out<unsigned long> len_ptr)
{
	if (!futex_atomic_ok)
		return -ENOSYS;
	unsigned long head;
	if (int err = robust_head_of(pid, &head, false); err < 0)
		return err;
	unsigned long len = sizeof(struct robust_list_head);
	auto *h = (struct robust_list_head *)head;
	if (copy_to(len_ptr, &len))
		return -EFAULT;
	return copy_to(head_ptr, &h);
}

extern "C" long compat_sys_get_robust_list(int pid, user_out<u32> head_ptr, user_out<u32> len_ptr)
{
	if (!futex_atomic_ok)
		return -ENOSYS;
	unsigned long head;
	if (int err = robust_head_of(pid, &head, true); err < 0)
		return err;
	u32 len = sizeof(struct compat_robust_list_head), h = (u32)head;
	if (copy_to(len_ptr, &len))
		return -EFAULT;
	return copy_to(head_ptr, &h);
}

extern "C" void robust_list_exit(struct task_struct *tsk)
{
	walk_robust_list(tsk, (unsigned long)tsk->robust_list, false);
}

extern "C" void robust_list_exit_compat(struct task_struct *tsk)
{
	walk_robust_list(tsk, tsk->compat_robust_list, true);
}

// Waiters on the dying task's priority-inheriting futexes get their
// rt_mutexes released; the records stay with their words, ownerless.
extern "C" void pi_records_release(struct task_struct *curr)
{
	if (!futex_atomic_ok)
		return;
	struct list_head *head = &curr->pi_state_list;
	spin_lock_irq(&curr->pi_lock);
	while (!list_empty(head)) {
		struct list_head *next = head->next;
		pi_record *pi = list_entry(next, pi_record, list);
		futex_id key = pi->key;
		futex_bucket *hb = hash_futex(&key);
		spin_unlock_irq(&curr->pi_lock);
		spin_lock(&hb->lock);
		spin_lock_irq(&curr->pi_lock);
		if (head->next != next) {
			spin_unlock(&hb->lock);
			continue;
		}
		WARN_ON(pi->owner != curr);
		WARN_ON(list_empty(&pi->list));
		list_del_init(&pi->list);
		pi->owner = nullptr;
		spin_unlock_irq(&curr->pi_lock);
		rt_mutex_unlock(&pi->pi_rtmutex);
		spin_unlock(&hb->lock);
		spin_lock_irq(&curr->pi_lock);
	}
	spin_unlock_irq(&curr->pi_lock);
}

static int __init futex_setup(void)
{
	u32 curval;
	// Address 0 is never mapped: a clean -EFAULT shows that faults on
	// futex words are caught.
	if (futex_atomic_cmpxchg_inatomic(nullptr, 0, 0, &curval) == -EFAULT)
		futex_atomic_ok = 1;
	for (auto &hb : futex_queues) {
		plist_head_init(&hb.chain);
		__spin_lock_init(&hb.lock, "&futex_queues[i].lock", nullptr);
	}
	return 0;
}
core_initcall(futex_setup);
