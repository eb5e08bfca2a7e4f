// File locks. One list per inode holds its leases, then its flock locks,
// then its POSIX locks, each owner's POSIX locks contiguous, sorted by
// start and never touching another of the same type. A request that must
// wait is queued on the lock in its way and retried from the start once
// that lock goes, shrinks or changes. The big kernel lock guards it all;
// sleeping drops it.
#include <quarn/file_lock.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/signal_types.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/user_ptr.h>

// Grants, queues and removes locks by editing the singly linked list at i_flock. An entry point
// fills in a request, and posix_lock_apply, flock_lock_file or generic_setlease compares it with
// the list. What goes into the list is a separate record, so the request stays with its caller. A
// waiter hangs on its blocker's fl_block with fl_next set, and lock_wake_waiters clears both
// before waking it, after which the waiter tries again from the beginning. Opens that clash with a
// lease go through __break_lease, which signals the holders and waits for them or for a deadline.
EXTERN_C_BEGIN
struct kmem_cache *filelock_cache;
// Holds the records that lock_insert put on an inode, for /proc/locks to walk.
LIST_HEAD(locks_active_list);
// Holds the waiting POSIX requests, which is where deadlock detection looks. A record is linked
// through fl_link, so it can be on one of these two lists at a time.
LIST_HEAD(locks_blocked_list);
EXTERN_C_END

namespace {

// The big kernel lock, which nests.
struct bkl_guard {
	bkl_guard() { lock_kernel(); }
	~bkl_guard() { unlock_kernel(); }
	bkl_guard(const bkl_guard &) = delete;
	bkl_guard &operator=(const bkl_guard &) = delete;
};

bool is_posix(const struct file_lock *fl) { return fl->fl_flags & FL_POSIX; }
bool is_flock(const struct file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
bool is_lease(const struct file_lock *fl) { return fl->fl_flags & FL_LEASE; }

struct inode *file_inode_of(struct file *file) { return file->f_path.dentry->d_inode; }

// The pointers are cleared after the hooks have run, so a second call on the same record does
// nothing.
void lock_private_release(struct file_lock *fl)
{
	if (fl->fl_ops) {
		if (fl->fl_ops->release_private)
			fl->fl_ops->release_private(fl);
		fl->fl_ops = nullptr;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->release_private)
			fl->fl_lmops->release_private(fl);
		fl->fl_lmops = nullptr;
	}
}

void lock_private_copy(struct file_lock *dst, struct file_lock *src)
{
	dst->fl_ops = src->fl_ops;
	dst->fl_lmops = src->fl_lmops;
}

// A lock manager that supplies compare_owner decides for itself, and then both records must belong
// to that manager. Otherwise the owner is the files_struct pointer, so threads sharing a
// descriptor table share their locks.
bool posix_owner_equal(struct file_lock *a, struct file_lock *b)
{
	if (a->fl_lmops && a->fl_lmops->compare_owner)
		return b->fl_lmops == a->fl_lmops && a->fl_lmops->compare_owner(a, b);
	return a->fl_owner == b->fl_owner;
}

bool posix_conflict(struct file_lock *request, struct file_lock *fl)
{
	if (!is_posix(fl) || posix_owner_equal(request, fl))
		return false;
	// Both ends are inclusive: 0 to 9 and 10 to 19 do not overlap, 0 to 10 and 10 to 19 do.
	if (fl->fl_start > request->fl_end || fl->fl_end < request->fl_start)
		return false;
	return request->fl_type == F_WRLCK || fl->fl_type == F_WRLCK;
}

// A flock lock belongs to the open file, so duplicated descriptors do not conflict with each
// other, while two opens by one process do. LOCK_MAND share modes block nothing here;
// lock_may_access is what looks at them.
bool flock_conflict(struct file_lock *request, struct file_lock *fl)
{
	if (!is_flock(fl) || request->fl_file == fl->fl_file)
		return false;
	if ((request->fl_type & LOCK_MAND) || (fl->fl_type & LOCK_MAND))
		return false;
	return request->fl_type == F_WRLCK || fl->fl_type == F_WRLCK;
}

// Waiter lists.

void lock_insert_waiter(struct file_lock *blocker, struct file_lock *waiter)
{
	// In a held lock fl_block is the head of its waiters, in a waiting request it is the link. It
	// must be empty here, or the request would be on two queues.
	BUG_ON(!list_empty(&waiter->fl_block));
	list_add_tail(&waiter->fl_block, &blocker->fl_block);
	// For a waiter, fl_next means "blocked by" and not "next in the inode's list". Sleepers wait
	// for it to become null.
	waiter->fl_next = blocker;
	if (is_posix(blocker))
		list_add(&waiter->fl_link, &locks_blocked_list);
}

// list_del_init leaves the links empty, so unlinking a request that was already woken does no
// harm. __break_lease relies on this.
void lock_unlink_waiter(struct file_lock *waiter)
{
	list_del_init(&waiter->fl_block);
	list_del_init(&waiter->fl_link);
	waiter->fl_next = nullptr;
}

void lock_delete_waiter(struct file_lock *waiter)
{
	bkl_guard g;
	lock_unlink_waiter(waiter);
}

void lock_wake_waiters(struct file_lock *blocker)
{
	while (!list_empty(&blocker->fl_block)) {
		struct file_lock *waiter = list_first_entry(&blocker->fl_block, struct file_lock, fl_block);
		// The request is unlinked before it is woken, because the sleeper's condition is a null
		// fl_next. Waking hands over no lock: the waiters compete again, and losers queue anew.
		lock_unlink_waiter(waiter);
		if (waiter->fl_lmops && waiter->fl_lmops->notify)
			waiter->fl_lmops->notify(waiter);
		else
			wake_up(&waiter->fl_wait);
	}
}

// The inode list.

void lock_insert(struct file_lock **pos, struct file_lock *fl)
{
	list_add(&fl->fl_link, &locks_active_list);
	fl->fl_nspid = get_pid(task_tgid(current));
	fl->fl_next = *pos;
	*pos = fl;
}

// Unlinks and frees the lock, leaving *pos at its successor. A loop must therefore not advance
// after calling this, nor follow its old pointer.
void lock_delete(struct file_lock **pos)
{
	struct file_lock *fl = *pos;
	*pos = fl->fl_next;
	fl->fl_next = nullptr;
	list_del_init(&fl->fl_link);
	if (fl->fl_fasync) {
		(void)fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
		if (fl->fl_fasync) {
			printk(KERN_ERR "locks_delete_lock: fasync == %p\n", (void *)fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
	}
	if (fl->fl_nspid) {
		put_pid(fl->fl_nspid);
		fl->fl_nspid = nullptr;
	}
	// Waiters have to go before the free, as locks_free_lock stops the kernel on a record that
	// still has any.
	lock_wake_waiters(fl);
	locks_free_lock(fl);
}

// Deadlock detection: follow "the owner of the lock in the way waits for"
// from the conflicting lock; a chain that comes back to the requester is a
// cycle. Chains are cut after this many steps.
constexpr int deadlock_max_steps = 11;

struct file_lock *blocked_request_of(struct file_lock *holder)
{
	struct file_lock *waiter;
	list_for_each_entry(waiter, &locks_blocked_list, fl_link)
		if (posix_owner_equal(waiter, holder))
			return waiter;
	return nullptr;
}

// Say A waits for a lock of B's and B now asks for a range A holds. The blocker is A's lock, A's
// waiting request leads to B's lock, and B is the requester, so the answer is true.
bool posix_deadlock(struct file_lock *request, struct file_lock *blocker)
{
	for (int steps = 0;; steps++) {
		struct file_lock *waiter = blocked_request_of(blocker);
		if (!waiter || !waiter->fl_next)
			return false;
		blocker = waiter->fl_next;
		// Eleven links are compared before this gives up. Giving up counts as no deadlock, so the
		// request is queued.
		if (steps == deadlock_max_steps)
			return false;
		if (posix_owner_equal(blocker, request))
			return true;
	}
}

// What a walk over the requester's own locks finds; the same walk runs
// once without changing anything, so that a missing spare is known before
// any lock is touched.
struct owner_walk {
	struct file_lock **pos; // where a new record goes
	struct file_lock *left, *right;
	loff_t start, end; // the range the request covers after its merges
	bool added; // the request lives on in an existing record (or is an unlock)
};

// Step over the owner's consecutive locks from pos; with apply, merge,
// delete and retype them as the request says.
struct owner_walk posix_owner_walk(struct file_lock **pos, struct file_lock *request, bool apply)
{
	struct owner_walk w = {pos, nullptr, nullptr, 0, 0, false};
	struct file_lock *owner = request;
	struct file_lock *cur = request; // the record that carries the result
	loff_t start = request->fl_start, end = request->fl_end;
	const int type = request->fl_type;
	// A lock the request swallows: gone, or in the dry run passed over.
	auto drop = [&](struct file_lock *fl) {
		if (apply)
			lock_delete(w.pos);
		else
			w.pos = &fl->fl_next;
	};
	struct file_lock *fl;
	// The first record that is not POSIX or has another owner ends the walk, since nothing of the
	// requester's can follow it.
	while ((fl = *w.pos) && is_posix(fl) && posix_owner_equal(owner, fl)) {
		if (fl->fl_type == type) {
			// start - 1 and fl_start - 1 cannot overflow: starts are
			// never negative, and end may be LOCK_OFFSET_MAX.
			if (fl->fl_end < start - 1) {
				w.pos = &fl->fl_next;
				continue;
			}
			if (fl->fl_start - 1 > end)
				break;
			start = min(start, fl->fl_start);
			end = max(end, fl->fl_end);
			// At the first merge cur is still the request, so the caller's own fl_start and fl_end
			// are widened as well. lock_set saves its range beforehand for this reason.
			if (apply) {
				fl->fl_start = cur->fl_start = start;
				fl->fl_end = cur->fl_end = end;
			}
			// An earlier record already carries the result and has just been widened over this
			// one, which is now redundant.
			if (w.added) {
				drop(fl);
				continue;
			}
			cur = fl;
			w.added = true;
		} else {
			if (fl->fl_end < start) {
				w.pos = &fl->fl_next;
				continue;
			}
			if (fl->fl_start > end)
				break;
			// An unlock that touches something needs no record of its own. If added is still false
			// at the end, the unlock found nothing.
			if (type == F_UNLCK)
				w.added = true;
			// The cut is left to posix_lock_apply, because a split must copy the lock while it is
			// still whole.
			if (fl->fl_start < start)
				w.left = fl;
			// This lock reaches past the range, and the list is sorted, so nothing after it can
			// overlap. w.pos stays in front of it, which is where new records belong.
			if (fl->fl_end > end) {
				w.right = fl;
				break;
			}
			// The range covers this lock completely. The first such lock is retyped and reused;
			// later ones are dropped.
			if (fl->fl_start >= start) {
				if (w.added) {
					drop(fl);
					continue;
				}
				if (apply) {
					// Its waiters may fit the new type, for instance readers when a write lock
					// becomes a read lock, so they get to try again.
					lock_wake_waiters(fl);
					fl->fl_start = start;
					fl->fl_end = end;
					fl->fl_type = (u8)type;
					lock_private_release(fl);
					lock_private_copy(fl, request);
				}
				cur = fl;
				w.added = true;
			}
		}
		w.pos = &fl->fl_next;
	}
	w.start = start;
	w.end = end;
	return w;
}

bool whole_file_unlock(const struct file_lock *fl)
{
	return fl->fl_type == F_UNLCK && fl->fl_start == 0 && fl->fl_end == LOCK_OFFSET_MAX;
}

int posix_lock_apply(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
	// Up to two new records may be needed: one for the request and one for the left part of a
	// split. They are allocated before the big kernel lock is taken, since allocation may sleep. A
	// failure matters only if the dry run shows that the record is needed. Pure tests and
	// whole-file unlocks add nothing.
	struct file_lock *spare = nullptr, *spare2 = nullptr;
	if (!(request->fl_flags & FL_ACCESS) && !whole_file_unlock(request)) {
		spare = locks_alloc_lock();
		spare2 = locks_alloc_lock();
	}
	int error = 0;
	{
		bkl_guard g;
		struct file_lock **pos;
		struct file_lock *fl;
		// An unlock conflicts with nobody, so it skips the search.
		if (request->fl_type != F_UNLCK) {
			for (pos = &inode->i_flock; (fl = *pos); pos = &fl->fl_next) {
				if (!posix_conflict(request, fl))
					continue;
				if (conflock)
					__locks_copy_lock(conflock, fl);
				if (!(request->fl_flags & FL_SLEEP)) {
					error = -EAGAIN;
				} else if (posix_deadlock(request, fl)) {
					error = -EDEADLK;
				} else {
					// From here the request is on the blocker's queue. The caller must wait until
					// fl_next is null and then call again, or take the request off.
					lock_insert_waiter(fl, request);
					error = LOCK_DEFERRED;
				}
				goto out;
			}
		}
		if (request->fl_flags & FL_ACCESS)
			goto out;

		pos = &inode->i_flock;
		// Finds the owner's first lock. Without one, pos ends at the tail, which keeps POSIX locks
		// behind leases and flock locks.
		while ((fl = *pos) && (!is_posix(fl) || !posix_owner_equal(request, fl)))
			pos = &fl->fl_next;

		// Decide on the spares before anything changes.
		struct owner_walk w = posix_owner_walk(pos, request, false);
		// A missing spare is reported as -ENOLCK while the list is still untouched, so the owner
		// keeps exactly the locks it had.
		bool need_spare = !w.added && request->fl_type != F_UNLCK;
		bool need_spare2 = w.right && w.right == w.left;
		if ((need_spare && !spare) || (need_spare2 && !spare2)) {
			error = -ENOLCK;
			goto out;
		}
		if (!w.added && request->fl_type == F_UNLCK) {
			if (request->fl_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}

		// The big kernel lock has been held since the dry run, so this walk meets the same locks
		// and takes the same turns.
		w = posix_owner_walk(pos, request, true);
		if (!w.added) {
			locks_copy_lock(spare, request);
			lock_insert(w.pos, spare);
			spare = nullptr;
		}
		if (w.right) {
			// Holding 0 to 99 and unlocking 40 to 59: the copy goes in front and becomes 0 to 39,
			// the original becomes 60 to 99. If the request changes the type instead, its own
			// record already stands at w.pos and the copy lands in front of that, so the order by
			// start holds.
			if (w.left == w.right) {
				locks_copy_lock(spare2, w.right);
				lock_insert(w.pos, spare2);
				w.left = spare2;
				spare2 = nullptr;
			}
			// A shrunk lock may no longer be in its waiters' way, so they are woken to look again.
			w.right->fl_start = w.end + 1;
			lock_wake_waiters(w.right);
		}
		if (w.left) {
			w.left->fl_end = w.start - 1;
			lock_wake_waiters(w.left);
		}
	}
out:
	// Spares that were used have been set to null. The guard's block has ended by now, so the rest
	// are freed without the big kernel lock.
	if (spare)
		locks_free_lock(spare);
	if (spare2)
		locks_free_lock(spare2);
	return error;
}

// Sleeps until the request is no longer queued on a lock: 0, or
// -ERESTARTSYS with the request taken off its blocker.
int wait_until_unblocked(struct file_lock *fl)
{
	int err = wait_event_interruptible(fl->fl_wait, !fl->fl_next);
	if (err)
		lock_delete_waiter(fl);
	return err;
}

// Returns 0, an error, or LOCK_DEFERRED with the request queued on the lock in its way. An open
// file has at most one flock lock on the list, so the search for an old one stops at the first
// match.
int flock_lock_file(struct file *file, struct file_lock *request)
{
	struct inode *inode = file_inode_of(file);
	struct file_lock *spare = nullptr;
	struct file_lock **pos;
	struct file_lock *fl;
	int error = 0;
	bool found = false;
	bkl_guard g;
	if (request->fl_flags & FL_ACCESS)
		goto find_conflict;
	if (request->fl_type != F_UNLCK) {
		spare = locks_alloc_lock();
		if (!spare)
			return -ENOMEM;
	}
	for (pos = &inode->i_flock; (fl = *pos); pos = &fl->fl_next) {
		if (is_posix(fl))
			break;
		if (is_lease(fl) || request->fl_file != fl->fl_file)
			continue;
		if (request->fl_type == fl->fl_type)
			goto out;
		found = true;
		// The old lock goes before the new one is tried, so a conversion that fails or has to wait
		// no longer holds it.
		lock_delete(pos);
		break;
	}
	if (request->fl_type == F_UNLCK) {
		if (!found && (request->fl_flags & FL_EXISTS))
			error = -ENOENT;
		goto out;
	}
	// Shared to exclusive is not atomic: let those woken by the delete in.
	if (found)
		cond_resched();

find_conflict:
	for (pos = &inode->i_flock; (fl = *pos); pos = &fl->fl_next) {
		if (is_posix(fl))
			break;
		if (is_lease(fl))
			continue;
		if (!flock_conflict(request, fl))
			continue;
		error = -EAGAIN;
		if (request->fl_flags & FL_SLEEP) {
			lock_insert_waiter(fl, request);
			error = LOCK_DEFERRED;
		}
		goto out;
	}
	if (request->fl_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(spare, request);
	// pos has stopped at the first POSIX lock or the end of the list, so the new lock goes behind
	// the leases and other flock locks.
	lock_insert(pos, spare);
	spare = nullptr;
out:
	if (spare)
		locks_free_lock(spare);
	return error;
}

// The descriptor's file now, under the table lock.
struct file *descriptor_file(unsigned int fd)
{
	struct files_struct *files = current->files;
	spin_guard g(files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	return fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
}

int mapped_shared_writable(struct address_space *mapping)
{
	return mapping && mapping->shared_writable_maps;
}

// 0 when a POSIX lock in the way (only a write lock for a read) overlaps
// the len bytes at start, or a share mode without the access exists, else 1.
int lock_may_access(struct inode *inode, loff_t start, unsigned long len, bool write)
{
	// Both ends are inclusive: start 0 and len 100 give last 99. Owners are not compared, so the
	// caller's own POSIX locks count too.
	const loff_t last = start + (loff_t)len - 1;
	bkl_guard g;
	for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next) {
		if (is_posix(fl)) {
			if ((!write && fl->fl_type == F_RDLCK) || fl->fl_end < start || fl->fl_start > last)
				continue;
		} else if (is_flock(fl)) {
			if (!(fl->fl_type & LOCK_MAND) || (fl->fl_type & (write ? LOCK_WRITE : LOCK_READ)))
				continue;
		} else {
			continue;
		}
		return 0;
	}
	return 1;
}

} // namespace

EXTERN_C_BEGIN

int flock_record_to_lock(struct file *file, struct file_lock *fl, const struct flock *l)
{
	u64 base;
	switch (l->l_whence) {
	case 0: // from the start
		base = 0;
		break;
	case 1: // from the position
		base = (u64)file->f_pos;
		break;
	case 2: // from the end
		base = (u64)file_inode_of(file)->i_size;
		break;
	default:
		return -EINVAL;
	}
	// Unsigned arithmetic: a sum that wraps shows up as a negative start
	// or an end before the start.
	loff_t start = (loff_t)(base + (u64)l->l_start);
	if (start < 0)
		return -EINVAL;
	loff_t end = LOCK_OFFSET_MAX;
	// With a start of 100, a length of 10 covers 100 to 109, a length of -10 covers 90 to 99, and
	// 0 reaches to LOCK_OFFSET_MAX, however far the file grows.
	if (l->l_len > 0) {
		end = (loff_t)((u64)start + (u64)l->l_len - 1);
	} else if (l->l_len < 0) {
		end = start - 1;
		start = (loff_t)((u64)start + (u64)l->l_len);
		if (start < 0)
			return -EINVAL;
	}
	if (end < start)
		return -EOVERFLOW;
	fl->fl_start = start;
	fl->fl_end = end;
	fl->fl_owner = current->files;
	fl->fl_pid = current->tgid;
	fl->fl_file = file;
	fl->fl_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;
	// The cast turns a negative type into a large number, so one comparison rejects both ends.
	if ((u16)l->l_type > F_UNLCK)
		return -EINVAL;
	fl->fl_type = (u8)l->l_type;
	return 0;
}

void locks_init_lock(struct file_lock *fl)
{
	memset(fl, 0, sizeof(*fl));
	INIT_LIST_HEAD(&fl->fl_link);
	INIT_LIST_HEAD(&fl->fl_block);
	init_waitqueue_head(&fl->fl_wait);
}
EXPORT_SYMBOL(locks_init_lock);

void locks_cache_ctor(void *obj) { locks_init_lock(static_cast<struct file_lock *>(obj)); }

struct file_lock *locks_alloc_lock(void)
{
	auto *fl = static_cast<struct file_lock *>(kmem_cache_alloc(filelock_cache, GFP_KERNEL));
	if (fl)
		locks_init_lock(fl);
	return fl;
}

// The record must be off its lists and have no sleepers, or the kernel stops here, because another
// list would still point into freed memory.
void locks_free_lock(struct file_lock *fl)
{
	BUG_ON(waitqueue_active(&fl->fl_wait));
	BUG_ON(!list_empty(&fl->fl_block));
	BUG_ON(!list_empty(&fl->fl_link));
	lock_private_release(fl);
	kmem_cache_free(filelock_cache, fl);
}

// Copies what describes a lock, for reporting a conflict. File and hooks are left out, so the copy
// owns nothing that needs releasing.
void __locks_copy_lock(struct file_lock *dst, const struct file_lock *src)
{
	dst->fl_owner = src->fl_owner;
	dst->fl_pid = src->fl_pid;
	dst->fl_file = nullptr;
	dst->fl_flags = src->fl_flags;
	dst->fl_type = src->fl_type;
	dst->fl_start = src->fl_start;
	dst->fl_end = src->fl_end;
	dst->fl_ops = nullptr;
	dst->fl_lmops = nullptr;
}
EXPORT_SYMBOL(__locks_copy_lock);

// Makes a full copy that can stand on the inode's list. The copy_lock hooks run last, when dst is
// filled in, so that a filesystem or lock manager can set up private state for the second record.
void locks_copy_lock(struct file_lock *dst, struct file_lock *src)
{
	lock_private_release(dst);
	__locks_copy_lock(dst, src);
	dst->fl_file = src->fl_file;
	dst->fl_ops = src->fl_ops;
	dst->fl_lmops = src->fl_lmops;
	if (src->fl_ops && src->fl_ops->copy_lock)
		src->fl_ops->copy_lock(dst, src);
	if (src->fl_lmops && src->fl_lmops->copy_lock)
		src->fl_lmops->copy_lock(dst, src);
}
EXPORT_SYMBOL(locks_copy_lock);

// fl is both question and answer: it is overwritten with the first conflicting lock, or gets type
// F_UNLCK if there is none. The pid is translated for the caller's pid namespace.
void posix_test_lock(struct file *file, struct file_lock *fl)
{
	bkl_guard g;
	for (struct file_lock *cfl = file_inode_of(file)->i_flock; cfl; cfl = cfl->fl_next) {
		if (!posix_conflict(fl, cfl))
			continue;
		__locks_copy_lock(fl, cfl);
		if (cfl->fl_nspid)
			fl->fl_pid = pid_vnr(cfl->fl_nspid);
		return;
	}
	fl->fl_type = F_UNLCK;
}
EXPORT_SYMBOL(posix_test_lock);

int posix_lock_file(struct file *file, struct file_lock *fl, struct file_lock *conflock)
{
	return posix_lock_apply(file_inode_of(file), fl, conflock);
}
EXPORT_SYMBOL(posix_lock_file);

int posix_lock_file_wait(struct file *file, struct file_lock *fl)
{
	for (;;) {
		int error = posix_lock_file(file, fl, nullptr);
		if (error != LOCK_DEFERRED)
			return error;
		if (int err = wait_until_unblocked(fl); err)
			return err;
	}
}
EXPORT_SYMBOL(posix_lock_file_wait);

// -ENOENT means the request was no longer queued, for example because its blocker had already
// gone.
int posix_unblock_lock(struct file *file, struct file_lock *waiter)
{
	bkl_guard g;
	if (!waiter->fl_next)
		return -ENOENT;
	lock_unlink_waiter(waiter);
	return 0;
}
EXPORT_SYMBOL(posix_unblock_lock);

int vfs_test_lock(struct file *file, struct file_lock *fl)
{
	if (file->f_op && file->f_op->lock)
		return file->f_op->lock(file, F_GETLK, fl);
	posix_test_lock(file, fl);
	return 0;
}
EXPORT_SYMBOL(vfs_test_lock);

int vfs_lock_file(struct file *file, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	if (file->f_op && file->f_op->lock)
		return file->f_op->lock(file, (int)cmd, fl);
	return posix_lock_file(file, fl, conf);
}
EXPORT_SYMBOL(vfs_lock_file);

int vfs_cancel_lock(struct file *file, struct file_lock *fl)
{
	if (file->f_op && file->f_op->lock)
		return file->f_op->lock(file, F_CANCELLK, fl);
	return 0;
}
EXPORT_SYMBOL(vfs_cancel_lock);

int flock_lock_file_wait(struct file *file, struct file_lock *fl)
{
	for (;;) {
		int error = flock_lock_file(file, fl);
		if (error != LOCK_DEFERRED)
			return error;
		if (int err = wait_until_unblocked(fl); err)
			return err;
	}
}
EXPORT_SYMBOL(flock_lock_file_wait);

int lock_may_read(struct inode *inode, loff_t start, unsigned long len)
{
	return lock_may_access(inode, start, len, false);
}
EXPORT_SYMBOL(lock_may_read);

int lock_may_write(struct inode *inode, loff_t start, unsigned long len)
{
	return lock_may_access(inode, start, len, true);
}
EXPORT_SYMBOL(lock_may_write);

int lock_query(struct file *file, struct flock *lock)
{
	struct flock l;
	if (int err = copy_from(&l, user_in<struct flock>(lock)); err)
		return err;
	if ((u16)l.l_type > F_WRLCK)
		return -EINVAL;
	struct file_lock fl;
	locks_init_lock(&fl);
	if (int err = flock_record_to_lock(file, &fl, &l); err)
		return err;
	if (int err = vfs_test_lock(file, &fl); err)
		return err;
	l.l_type = (short)fl.fl_type;
	if (fl.fl_type != F_UNLCK) {
		l.l_pid = fl.fl_pid;
		l.l_start = fl.fl_start;
		// Turns inclusive ends back into a length: 100 to 109 is reported as 10, and a lock
		// without an end as 0.
		l.l_len = fl.fl_end == LOCK_OFFSET_MAX ? 0 : fl.fl_end - fl.fl_start + 1;
		l.l_whence = 0;
	}
	return copy_to(user_out<struct flock>(lock), &l);
}
EXPORT_SYMBOL(lock_query);

int lock_set(unsigned int fd, struct file *file, unsigned int cmd, struct flock *lock)
{
	struct inode *inode = file_inode_of(file);
	struct file_lock *fl = locks_alloc_lock();
	if (!fl)
		return -ENOLCK;
	struct flock l;
	int error = copy_from(&l, user_in<struct flock>(lock));
	if (error)
		goto out;
	// A mandatory lock could not be enforced against stores through a shared writable mapping, so
	// it is refused while one exists.
	if (mandatory_lock(inode) && mapped_shared_writable(file->f_mapping)) {
		error = -EAGAIN;
		goto out;
	}
	error = flock_record_to_lock(file, fl, &l);
	if (error)
		goto out;
	if (cmd == F_SETLKW)
		fl->fl_flags |= FL_SLEEP;
	if ((fl->fl_type == F_RDLCK && !(file->f_mode & FILE_MODE_READ)) ||
	    (fl->fl_type == F_WRLCK && !(file->f_mode & FILE_MODE_WRITE))) {
		error = -EBADF;
		goto out;
	}
	error = security_file_lock(file, fl->fl_type);
	if (error)
		goto out;
	{
		// A close may have raced the wait: what was taken is taken again
		// off this very range, whatever the position or size is now.
		const loff_t start = fl->fl_start, end = fl->fl_end;
		for (;;) {
			error = vfs_lock_file(file, cmd, fl, nullptr);
			if (error != LOCK_DEFERRED)
				break;
			error = wait_until_unblocked(fl);
			if (error)
				break;
		}
		// If another thread closed the descriptor during the wait, that close removed locks before
		// this one was granted, and no later close of fd would remove it. The range is the saved
		// one, as merging may have widened the one in fl.
		if (!error && fl->fl_type != F_UNLCK && descriptor_file(fd) != file) {
			fl->fl_type = F_UNLCK;
			fl->fl_flags &= (u8)~FL_SLEEP;
			fl->fl_start = start;
			fl->fl_end = end;
			error = vfs_lock_file(file, F_SETLK, fl, nullptr);
		}
	}
out:
	locks_free_lock(fl);
	return error;
}
EXPORT_SYMBOL(lock_set);

int fcntl_getlk(struct file *file, struct flock *lock) { return lock_query(file, lock); }
EXPORT_SYMBOL(fcntl_getlk);
int fcntl_setlk(unsigned int fd, struct file *file, unsigned int cmd, struct flock *lock)
{
	return lock_set(fd, file, cmd, lock);
}
EXPORT_SYMBOL(fcntl_setlk);

long sys_flock(unsigned int fd, unsigned int cmd)
{
	int fput_needed;
	struct file *file = fget_fast(fd, &fput_needed);
	if (!file)
		return -EBADF;
	// LOCK_NB is taken out first so that the switch below sees the bare operation.
	bool can_sleep = !(cmd & LOCK_NB);
	cmd &= ~LOCK_NB;
	int error = -EBADF;
	struct file_lock *fl = nullptr;
	int type;
	// Locking needs a file opened for reading or writing. Unlocking and LOCK_MAND requests are
	// exempt.
	if (cmd != LOCK_UN && !(cmd & LOCK_MAND) && !(file->f_mode & (FILE_MODE_READ | FILE_MODE_WRITE)))
		goto out;
	if (cmd & LOCK_MAND) {
		type = (int)(cmd & (LOCK_MAND | LOCK_READ | LOCK_WRITE));
	} else {
		switch (cmd) {
		case LOCK_SH:
			type = F_RDLCK;
			break;
		case LOCK_EX:
			type = F_WRLCK;
			break;
		case LOCK_UN:
			type = F_UNLCK;
			break;
		default:
			error = -EINVAL;
			goto out;
		}
	}
	fl = locks_alloc_lock();
	error = -ENOMEM;
	if (!fl)
		goto out;
	fl->fl_file = file;
	fl->fl_pid = current->tgid;
	fl->fl_flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
	fl->fl_type = (u8)type;
	fl->fl_end = LOCK_OFFSET_MAX;
	error = security_file_lock(file, cmd);
	if (error)
		goto out;
	if (file->f_op && file->f_op->flock)
		error = file->f_op->flock(file, can_sleep ? F_SETLKW : F_SETLK, fl);
	else
		error = flock_lock_file_wait(file, fl);
out:
	// The request is freed on success too, since flock_lock_file puts its own copy on the list.
	if (fl)
		locks_free_lock(fl);
	if (fput_needed)
		fput(file);
	return error;
}

// Unlocks the whole file for one owner. As POSIX locks belong to the descriptor table, closing one
// descriptor also drops locks taken through another descriptor of the same file.
void locks_remove_posix(struct file *file, struct files_struct *owner)
{
	// A file that never had a path (one a table was filled with) has no
	// inode to hold locks.
	struct dentry *dentry = file->f_path.dentry;
	if (!dentry || !dentry->d_inode || !dentry->d_inode->i_flock)
		return;
	struct file_lock lock;
	locks_init_lock(&lock);
	lock.fl_type = F_UNLCK;
	lock.fl_flags = FL_POSIX | FL_CLOSE;
	lock.fl_start = 0;
	lock.fl_end = LOCK_OFFSET_MAX;
	lock.fl_owner = owner;
	lock.fl_pid = current->tgid;
	lock.fl_file = file;
	(void)vfs_lock_file(file, F_SETLK, &lock, nullptr);
	// The request is on the stack and does not pass through locks_free_lock, so private state left
	// by the filesystem is released by hand.
	if (lock.fl_ops && lock.fl_ops->release_private)
		lock.fl_ops->release_private(&lock);
}
EXPORT_SYMBOL(locks_remove_posix);

void locks_release_file(struct file *file)
{
	struct inode *inode = file_inode_of(file);
	if (!inode->i_flock)
		return;
	if (file->f_op && file->f_op->flock) {
		struct file_lock fl;
		locks_init_lock(&fl);
		fl.fl_flags = FL_FLOCK;
		fl.fl_type = F_UNLCK;
		fl.fl_file = file;
		fl.fl_pid = current->tgid;
		fl.fl_end = LOCK_OFFSET_MAX;
		(void)file->f_op->flock(file, F_SETLKW, &fl);
		if (fl.fl_ops && fl.fl_ops->release_private)
			fl.fl_ops->release_private(&fl);
	}
	bkl_guard g;
	struct file_lock **pos = &inode->i_flock;
	struct file_lock *fl;
	// lock_delete already moves *pos to the next record, so the loop continues without advancing.
	// The same holds for a lease, which lease_modify deletes for F_UNLCK; comparing *pos with fl
	// detects that without touching freed memory.
	while ((fl = *pos)) {
		if (fl->fl_file == file) {
			// Every close of a descriptor removed its POSIX locks.
			BUG_ON(is_posix(fl));
			if (is_flock(fl)) {
				lock_delete(pos);
				continue;
			}
			if (is_lease(fl)) {
				(void)lease_modify(pos, F_UNLCK);
				if (*pos != fl)
					continue;
			}
		}
		pos = &fl->fl_next;
	}
}

void locks_remove_flock(struct file *file) { locks_release_file(file); }
EXPORT_SYMBOL(locks_remove_flock);

int locks_mandatory_check(struct inode *inode)
{
	fl_owner_t owner = current->files;
	bkl_guard g;
	for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next)
		if (is_posix(fl) && fl->fl_owner != owner)
			return -EAGAIN;
	return 0;
}
EXPORT_SYMBOL(locks_mandatory_check);

int locks_mandatory_locked(struct inode *inode) { return locks_mandatory_check(inode); }
EXPORT_SYMBOL(locks_mandatory_locked);

int locks_mandatory_area(int read_write, struct inode *inode, struct file *file, loff_t offset, size_t count)
{
	struct file_lock fl;
	locks_init_lock(&fl);
	fl.fl_owner = current->files;
	fl.fl_pid = current->tgid;
	fl.fl_file = file;
	// FL_ACCESS makes posix_lock_apply test and perhaps wait, without adding a lock to the list.
	fl.fl_flags = FL_POSIX | FL_ACCESS;
	if (!file || !(file->f_flags & O_NONBLOCK))
		fl.fl_flags |= FL_SLEEP;
	fl.fl_type = read_write == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
	fl.fl_start = offset;
	fl.fl_end = offset + (loff_t)count - 1;
	for (;;) {
		int error = posix_lock_apply(inode, &fl, nullptr);
		if (error != LOCK_DEFERRED)
			return error;
		if (int err = wait_until_unblocked(&fl); err)
			return err;
		// The inode may have stopped using mandatory locking during the sleep, and then there is
		// nothing left to wait for.
		if (!mandatory_lock(inode)) {
			lock_delete_waiter(&fl);
			return 0;
		}
	}
}
EXPORT_SYMBOL(locks_mandatory_area);

EXTERN_C_END

// /proc/locks
namespace {

void lock_print_status(struct seq_file *m, struct file_lock *fl, long id, const char *pfx)
{
	// A breaker's request has no file and so no inode to show.
	struct inode *inode = fl->fl_file ? file_inode_of(fl->fl_file) : nullptr;
	seq_printf(m, "%ld:%s ", id, pfx);
	if (is_posix(fl)) {
		seq_printf(m, "%6s %s ", (fl->fl_flags & FL_ACCESS) ? "ACCESS" : "POSIX ",
			   !inode ? "*NOINODE*" : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
	} else if (is_flock(fl)) {
		seq_printf(m, "%s", (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
	} else if (is_lease(fl)) {
		seq_printf(m, "LEASE  %s", (fl->fl_type & LEASE_BREAKING) ? "BREAKING  "
					   : fl->fl_file			? "ACTIVE    "
										: "BREAKER   ");
	} else {
		seq_printf(m, "UNKNOWN UNKNOWN  ");
	}
	const char *type;
	if (fl->fl_type & LOCK_MAND)
		type = (fl->fl_type & LOCK_READ) ? ((fl->fl_type & LOCK_WRITE) ? "RW   " : "READ ")
						 : ((fl->fl_type & LOCK_WRITE) ? "WRITE" : "NONE ");
	else if (fl->fl_type & LEASE_BREAKING)
		type = (fl->fl_type & F_UNLCK) ? "UNLCK" : "READ ";
	else
		type = (fl->fl_type & F_WRLCK) ? "WRITE" : "READ ";
	seq_printf(m, "%s ", type);
	// Locks on an inode's list carry a pid reference that can be translated for the reader.
	// Waiting requests do not, and show the number stored in them.
	int pid = fl->fl_nspid ? pid_vnr(fl->fl_nspid) : fl->fl_pid;
	if (inode)
		seq_printf(m, "%d %02x:%02x:%ld ", pid, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
			   (long)inode->i_ino);
	else
		seq_printf(m, "%d <none>:0 ", pid);
	if (is_posix(fl)) {
		if (fl->fl_end == LOCK_OFFSET_MAX)
			seq_printf(m, "%lld EOF\n", (long long)fl->fl_start);
		else
			seq_printf(m, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
	} else {
		seq_printf(m, "0 EOF\n");
	}
}

// The entry counter lives in the seq_file's private word.
void *locks_seq_start(struct seq_file *m, s64 *pos)
{
	// Held from start to stop, so that records are not freed between one show and the next.
	lock_kernel();
	m->priv = (void *)1L;
	return seq_list_start(&locks_active_list, *pos);
}

void *locks_seq_next(struct seq_file *m, void *v, s64 *pos) { return seq_list_next(v, &locks_active_list, pos); }

void locks_seq_stop(struct seq_file *m, void *v) { unlock_kernel(); }

// Waiters are printed under their blocker with the same number and an arrow.
int locks_seq_show(struct seq_file *m, void *v)
{
	struct file_lock *fl = list_entry(static_cast<struct list_head *>(v), struct file_lock, fl_link);
	long id = (long)m->priv;
	lock_print_status(m, fl, id, "");
	struct file_lock *waiter;
	list_for_each_entry(waiter, &fl->fl_block, fl_block)
		lock_print_status(m, waiter, id, " ->");
	m->priv = (void *)(id + 1);
	return 0;
}

} // namespace

const struct seq_operations locks_seq_operations = {
	.start = locks_seq_start,
	.stop = locks_seq_stop,
	.next = locks_seq_next,
	.show = locks_seq_show,
};

static int locks_proc_open(struct inode *inode, struct file *file) { return seq_open(file, &locks_seq_operations); }

// Registered as "locks" once the /proc tree lands.
const struct file_operations proc_locks_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = locks_proc_open,
	.release = seq_release,
};

static int __init file_lock_cache_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no test.
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC,
					   locks_cache_ctor);
	return 0;
}
core_initcall(file_lock_cache_init);

// --- Leases: always at the head of the inode's list ---

// fs.leases-enable and fs.lease-break-time (seconds).
extern "C" {
// Zero refuses new leases, while those already held can still be changed or removed.
int leases_enable = 1;
// Zero or less sets no deadline, and breakers then wait until the holder acts.
int lease_break_time = 45;
}

#define CAP_LEASE 28

namespace {

void lease_break_notify(struct file_lock *fl) { kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG); }

// Clears who is to be signalled, so that a file without its lease sends no more break signals.
void lease_release_owner(struct file_lock *fl)
{
	struct file *filp = fl->fl_file;
	if (!filp)
		return; // a breaker's request
	file_owner_clear(filp);
	filp->f_owner.signum = 0;
}

int lease_is_mine(struct file_lock *lease, struct file_lock *request) { return lease->fl_file == request->fl_file; }

const struct lock_manager_operations lease_manager_operations = {
	.release_private = lease_release_owner,
	.break_notify = lease_break_notify,
	.is_mine = lease_is_mine,
	.change = lease_modify,
};

int lease_setup(struct file *filp, int type, struct file_lock *fl)
{
	if (type < 0 || type > F_UNLCK)
		return -EINVAL;
	fl->fl_owner = current->files;
	fl->fl_pid = current->tgid;
	fl->fl_file = filp;
	fl->fl_flags = FL_LEASE;
	fl->fl_type = (u8)type;
	fl->fl_start = 0;
	fl->fl_end = LOCK_OFFSET_MAX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = &lease_manager_operations;
	return 0;
}

// Under the big kernel lock: a lease whose deadline passed takes its target type.
void leases_time_out(struct inode *inode)
{
	struct file_lock **pos = &inode->i_flock;
	while (struct file_lock *fl = *pos) {
		if (!is_lease(fl) || !(fl->fl_type & LEASE_BREAKING))
			break;
		// A zero deadline means none was set. Stripping LEASE_BREAKING leaves the target: a read
		// lease stays on the list, while F_UNLCK deletes the record, so *pos is already the next
		// one.
		if (fl->fl_break_time && time_after_eq(jiffies, fl->fl_break_time)) {
			(void)lease_modify(pos, fl->fl_type & ~LEASE_BREAKING);
			if (*pos != fl)
				continue;
		}
		pos = &fl->fl_next;
	}
}

int generic_setlease(struct file *filp, long arg, struct file_lock **flp)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	struct file_lock *lease = *flp;
	if (current->fsuid != inode->i_uid && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	if (int err = security_file_lock(filp, (unsigned int)arg); err)
		return err;
	leases_time_out(inode);
	// A read lease promises that nobody has the file open for writing. A write lease promises that
	// nobody else uses it at all, hence the reference counts of at most one.
	if (arg == F_RDLCK && atomic_read(&inode->i_writecount) > 0)
		return -EAGAIN;
	if (arg == F_WRLCK && (atomic_read(&dentry->d_count) > 1 || atomic_read(&inode->i_count) > 1))
		return -EAGAIN;
	struct file_lock **before, **my_before = nullptr;
	int rdlease_count = 0, wrlease_count = 0;
	// Ends with before behind the last lease, where a new one goes, and with the caller's own
	// lease and the others counted.
	for (before = &inode->i_flock; *before && is_lease(*before); before = &(*before)->fl_next) {
		struct file_lock *fl = *before;
		if (lease->fl_lmops->is_mine(lease, fl))
			my_before = before;
		else if (fl->fl_type == (F_UNLCK | LEASE_BREAKING))
			wrlease_count++; // a writer is waiting for this one to go
		else
			rdlease_count++;
	}
	// The caller's own lease being broken to nothing is a pending writer
	// too: a read lease now would stand unbroken in its way.
	if (my_before && (*my_before)->fl_type == (F_UNLCK | LEASE_BREAKING))
		wrlease_count++;
	if ((arg == F_RDLCK && wrlease_count > 0) || (arg == F_WRLCK && (rdlease_count + wrlease_count) > 0))
		return -EAGAIN;
	// An existing lease is changed in place, and *flp is pointed at the record on the list instead
	// of the caller's.
	if (my_before) {
		*flp = *my_before;
		return (*my_before)->fl_lmops->change(my_before, (int)arg);
	}
	if (arg == F_UNLCK)
		return 0;
	if (!leases_enable)
		return -EINVAL;
	struct file_lock *fl = locks_alloc_lock();
	if (!fl)
		return -ENOMEM;
	locks_copy_lock(fl, lease);
	lock_insert(before, fl);
	*flp = fl;
	return 0;
}

int vfs_setlease(struct file *filp, long arg, struct file_lock **lease)
{
	bkl_guard g;
	if (filp->f_op && filp->f_op->setlease)
		return filp->f_op->setlease(filp, arg, lease);
	return generic_setlease(filp, arg, lease);
}

// Sleeps on the request until it is unblocked or the time passes: the
// remaining time, 0 on time-out, or -ERESTARTSYS.
long lease_wait(struct file_lock *request, long timeout)
{
	long ret = timeout;
	long err = 0;
	__wait_event_state(request->fl_wait, !request->fl_next, TASK_INTERRUPTIBLE, err, {
		ret = timeout ? schedule_timeout(ret) : (schedule(), 1);
		if (timeout && !ret)
			break;
	});
	return err ? err : ret;
}

} // namespace

extern "C" {

// Overwriting the type also clears LEASE_BREAKING, and this is how a holder answers a break.
// Breakers are woken to look again. With F_UNLCK the record is freed and *before becomes the next
// one.
int lease_modify(struct file_lock **before, int arg)
{
	if (arg < 0 || arg > F_UNLCK)
		return -EINVAL;
	struct file_lock *fl = *before;
	fl->fl_type = (u8)arg;
	lock_wake_waiters(fl);
	if (arg == F_UNLCK)
		lock_delete(before);
	return 0;
}

int lease_set(unsigned int fd, struct file *filp, long arg)
{
	// The stack record is only a template. After vfs_setlease flp points at the real lease, and
	// fasync has to be attached to that one.
	struct file_lock fl, *flp = &fl;
	locks_init_lock(&fl);
	if (int err = lease_setup(filp, (int)arg, &fl); err)
		return err;
	bkl_guard g;
	if (int err = vfs_setlease(filp, arg, &flp); err)
		return err;
	if (arg == F_UNLCK)
		return 0;
	if (int err = fasync_helper((int)fd, filp, 1, &flp->fl_fasync); err < 0) {
		flp->fl_type = F_UNLCK | LEASE_BREAKING;
		flp->fl_break_time = jiffies - 10;
		leases_time_out(file_inode_of(filp));
		return err;
	}
	return __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
}

// For a lease being broken this reports the type it must come down to: F_UNLCK when a writer
// waits, F_RDLCK when a reader does.
int lease_query(struct file *filp)
{
	struct inode *inode = file_inode_of(filp);
	bkl_guard g;
	leases_time_out(inode);
	for (struct file_lock *fl = inode->i_flock; fl && is_lease(fl); fl = fl->fl_next) {
		if (fl->fl_file == filp)
			return fl->fl_type & ~LEASE_BREAKING;
	}
	return F_UNLCK;
}

int __break_lease(struct inode *inode, unsigned int mode)
{
	struct file_lock *request = locks_alloc_lock();
	int error = 0;
	int want_write = (mode & FILE_MODE_WRITE) != 0;
	// A failed allocation is only noted, because the request is needed just for waiting. With no
	// lease in the way, or a caller that may not wait, the failure has no effect.
	int alloc_err = 0;
	if (!request)
		alloc_err = -ENOMEM;
	else if ((error = lease_setup(nullptr, want_write ? F_WRLCK : F_RDLCK, request)))
		alloc_err = error;
	error = 0;
	{
		bkl_guard g;
		leases_time_out(inode);
		struct file_lock *flock = inode->i_flock;
		if (!flock || !is_lease(flock))
			goto out;
		bool i_have_this_lease = false;
		for (struct file_lock *fl = flock; fl && is_lease(fl); fl = fl->fl_next)
			if (fl->fl_owner == current->files)
				i_have_this_lease = true;
		// A writer needs all leases gone. A reader only needs a write lease brought down to a read
		// lease, and a break already under way keeps its target.
		int future;
		if (want_write)
			future = F_UNLCK | LEASE_BREAKING;
		else if (flock->fl_type & LEASE_BREAKING)
			future = flock->fl_type;
		else if (flock->fl_type & F_WRLCK)
			future = F_RDLCK | LEASE_BREAKING;
		else
			goto out; // read leases only: a reader fits
		if (alloc_err && !i_have_this_lease && !(mode & O_NONBLOCK)) {
			error = alloc_err;
			goto out;
		}
		unsigned long break_time = 0;
		if (lease_break_time > 0) {
			break_time = jiffies + (unsigned long)lease_break_time * HZ;
			// Zero is taken to mean "no deadline", so a sum that happens to wrap to 0 is moved on
			// by one tick.
			if (break_time == 0)
				break_time++;
		}
		for (struct file_lock *fl = flock; fl && is_lease(fl); fl = fl->fl_next) {
			// A lease already heading for this type is left alone, so a second opener neither
			// signals the holder again nor pushes the deadline back.
			if (fl->fl_type != future) {
				fl->fl_type = (u8)future;
				fl->fl_break_time = break_time;
				fl->fl_lmops->break_notify(fl);
			}
		}
		if (i_have_this_lease || (mode & O_NONBLOCK)) {
			error = -EAGAIN; // the caller would wait on itself, or may not wait
			goto out;
		}
		for (;;) {
			flock = inode->i_flock;
			long timeout = 0;
			if (flock->fl_break_time) {
				// The signed difference stays right when jiffies wraps. A deadline already past
				// becomes one tick, since 0 would ask lease_wait to sleep without limit.
				timeout = (long)(flock->fl_break_time - jiffies);
				if (timeout <= 0)
					timeout = 1;
			}
			lock_insert_waiter(flock, request);
			long rc = lease_wait(request, timeout);
			// After a time-out or a signal the request is still queued. It must come off before it
			// is queued again or freed.
			lock_unlink_waiter(request);
			if (rc < 0) {
				error = (int)rc;
				goto out;
			}
			// The holder did not answer in time, so the overdue leases are brought to their target
			// type by force.
			if (rc == 0)
				leases_time_out(inode);
			// Still breaking: wait on whoever is now first.
			flock = inode->i_flock;
			if (!flock || !is_lease(flock) || !(flock->fl_type & LEASE_BREAKING))
				break;
		}
	}
out:
	if (request)
		locks_free_lock(request);
	return error;
}

} // extern "C"
