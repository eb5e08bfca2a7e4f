// epoll: a set registers once on the wait queues of every watched file;
// their wake-ups move items onto the set's ready list, so a wait costs in
// proportion to what is ready, not to what is watched.
//
// Lock order: epmutex, then a set's mtx, then a watched file's f_ep_lock
// or the set's lock. The wake-up callback runs under the watched file's
// wait-queue lock and takes only the set's lock, so hooks are removed
// without holding it.
#include <quarn/user_copies.h>
#include <quarn/eventpoll.h>
#include <quarn/anon_inodes.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user.h>
#include <asm/thread_info.h>

#include "eventpoll_internal.h"
#include "wait_locked.h"

// Wake-ups of epoll files nested deeper than this are given up: they can
// only come from sets watching each other.
#define EP_MAX_POLLWAKE_NESTS 4

// Means "not in use" for both a set's ovflist and an item's next. A null pointer cannot serve,
// because it is an open but empty overflow chain in the one and the end of the chain in the other.
#define EP_UNACTIVE_PTR ((struct epoll_item *)-1l)

// One hook of an item on a watched file's wait queue.
struct epoll_wait_hook {
	struct list_head llink;
	wait_queue_t wait;
	// Kept so that ep_unregister_pollwait can take the entry off the right queue; one item may
	// have hooks on several.
	wait_queue_head_t *whead;
	struct epoll_item *base;
};

// The items a user may have in all sets; 200 bytes charged per item.
constinit int max_user_watches;

namespace {

// Serialises the releases of sets and watched files, and the loop check.
DEFINE_MUTEX(epmutex);

struct kmem_cache *epi_cache;
struct kmem_cache *pwq_cache;

// The wake-ups of epoll files in progress, to break loops.
struct wake_task_node {
	struct list_head llink;
	struct task_struct *task;
	wait_queue_head_t *wq;
};

struct poll_safewake {
	struct list_head wake_task_list;
	spinlock_t lock;
};
constinit struct poll_safewake psw;

// Wakes the pollers of an epoll file, which may themselves be other sets whose callbacks come back
// here. Each call in progress is listed in psw; a call is dropped if its queue is already listed,
// or if this task has more than EP_MAX_POLLWAKE_NESTS entries. With 4 entries of its own a task
// may still start a fifth wake-up, while with 5 the next one is given up.
void epoll_safe_wakeup(wait_queue_head_t *wq)
{
	struct task_struct *this_task = current;
	int wake_nests = 0;
	struct wake_task_node tnode;
	{
		irqsave_guard g(psw.lock);
		struct wake_task_node *tncur;
		list_for_each_entry(tncur, &psw.wake_task_list, llink) {
			if (tncur->wq == wq || (tncur->task == this_task && ++wake_nests > EP_MAX_POLLWAKE_NESTS))
				return;
		}
		tnode.task = this_task;
		tnode.wq = wq;
		list_add(&tnode.llink, &psw.wake_task_list);
	}
	// Called without psw.lock, since a callback may re-enter this function and take it.
	wake_up_all(wq);
	irqsave_guard g(psw.lock);
	// The node is on this stack, so it must leave the list before the function returns.
	list_del(&tnode.llink);
}

bool ep_is_linked(const struct list_head *p) { return !list_empty(p); }

// Every waiter, exclusive or not, with the queue's entries under a lock
// the caller holds.
void wake_all_locked(wait_queue_head_t *q)
{
	wait_queue_t *curr, *next;
	list_for_each_entry_safe(curr, next, &q->task_list, task_list)
		curr->func(curr, TASK_NORMAL_SLEEP, 0, nullptr);
}

// Appends a ready item and wakes the set's waiters, under ep->lock; true
// when the set's own pollers are to be woken once it is released.
bool ep_make_ready(struct epoll_instance *ep, struct epoll_item *epi)
{
	if (!ep_is_linked(&epi->rdllink))
		list_add_tail(&epi->rdllink, &ep->rdllist);
	if (waitqueue_active(&ep->wq))
		wake_all_locked(&ep->wq);
	return waitqueue_active(&ep->poll_wait);
}

// Runs when a watched file wakes its queue. It queues the item without asking the file which
// events are ready; epoll_transfer_events polls again and drops items that turn out to have
// nothing to report.
int epoll_wakeup_callback(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	struct epoll_item *epi = container_of(wait, struct epoll_wait_hook, wait)->base;
	struct epoll_instance *ep = epi->ep;
	bool pwake = false;
	{
		irqsave_guard g(ep->lock);
		// A one-shot item that has fired keeps only its private bits and stays silent until
		// EPOLL_CTL_MOD gives it a new mask.
		if (!(epi->event.events & ~EP_PRIVATE_BITS))
			return 1;
		if (ep->ovflist != EP_UNACTIVE_PTR) {
			// A transfer runs: it picks the item up when it ends.
			if (epi->next == EP_UNACTIVE_PTR) {
				// Pushed at the front: the first item gets the null next that ends the chain. An
				// item already chained is skipped above, as linking it twice would corrupt the
				// chain.
				epi->next = ep->ovflist;
				ep->ovflist = epi;
			}
			return 1;
		}
		if (!ep_is_linked(&epi->rdllink))
			list_add_tail(&epi->rdllink, &ep->rdllist);
		if (waitqueue_active(&ep->wq))
			__wake_up_locked(&ep->wq, TASK_NORMAL_SLEEP);
		pwake = waitqueue_active(&ep->poll_wait);
	}
	// Done after ep->lock is released, because in a loop of sets the wake-up can lead to callbacks
	// that take a set's lock again.
	if (pwake)
		epoll_safe_wakeup(&ep->poll_wait);
	return 1;
}

// Carries the item through the file's poll method, which passes on just the poll_table;
// epoll_queue_hook gets back to the item with container_of.
struct ep_pqueue {
	poll_table pt;
	struct epoll_item *epi;
};

// Called through poll_wait while ep_insert polls the file, once for each queue the file offers. A
// failed allocation sets nwait to -1, which makes later calls add nothing and tells ep_insert to
// undo the whole item.
void epoll_queue_hook(struct file *file, wait_queue_head_t *whead, poll_table *pt)
{
	struct epoll_item *epi = container_of(pt, struct ep_pqueue, pt)->epi;
	struct epoll_wait_hook *pwq;
	if (epi->nwait >= 0 && (pwq = (struct epoll_wait_hook *)kmem_cache_alloc(pwq_cache, GFP_KERNEL))) {
		init_waitqueue_func_entry(&pwq->wait, epoll_wakeup_callback);
		pwq->whead = whead;
		pwq->base = epi;
		add_wait_queue(whead, &pwq->wait);
		list_add_tail(&pwq->llink, &epi->pwqlist);
		epi->nwait++;
	} else {
		epi->nwait = -1;
	}
}

void ep_unregister_pollwait(struct epoll_instance *ep, struct epoll_item *epi)
{
	// Zero means no hooks, or hooks already removed, so a second call is harmless. A value of -1
	// goes on, since hooks made before the failure still have to be removed.
	if (!__atomic_exchange_n(&epi->nwait, 0, __ATOMIC_SEQ_CST))
		return;
	while (!list_empty(&epi->pwqlist)) {
		struct epoll_wait_hook *pwq = list_first_entry(&epi->pwqlist, struct epoll_wait_hook, llink);
		list_del_init(&pwq->llink);
		remove_wait_queue(pwq->whead, &pwq->wait);
		kmem_cache_free(pwq_cache, pwq);
	}
}

// Orders by file address, then by descriptor, so one open file added under two descriptors gives
// two separate items.
int ep_cmp(const struct file *f1, int fd1, const struct file *f2, int fd2)
{
	if (f1 != f2)
		return f1 > f2 ? 1 : -1;
	return fd1 > fd2 ? 1 : fd1 < fd2 ? -1 : 0;
}

struct epoll_item *ep_find(struct epoll_instance *ep, struct file *file, int fd)
{
	struct rb_node *rbp = ep->rbr.rb_node;
	while (rbp) {
		struct epoll_item *epi = rb_entry(rbp, struct epoll_item, rbn);
		int kcmp = ep_cmp(file, fd, epi->file, epi->fd);
		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return nullptr;
}

// The caller must have ruled out an equal key with ep_find while holding ep->mtx; here a duplicate
// would simply be linked to the left.
void ep_rbtree_insert(struct epoll_instance *ep, struct epoll_item *epi)
{
	struct rb_node **p = &ep->rbr.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct epoll_item *epic = rb_entry(parent, struct epoll_item, rbn);
		if (ep_cmp(epi->file, epi->fd, epic->file, epic->fd) > 0)
			p = &parent->rb_right;
		else
			p = &parent->rb_left;
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color(&epi->rbn, &ep->rbr);
}

// Under ep->mtx.
void epoll_remove_item(struct epoll_instance *ep, struct epoll_item *epi)
{
	struct file *file = epi->file;
	// Hooks go first: after this no callback can put the item back on the ready list while it is
	// being taken apart. With ep->mtx held no transfer runs either, so the item cannot be on
	// ovflist.
	ep_unregister_pollwait(ep, epi);
	{
		spin_guard g(file->f_ep_lock);
		// epoll_file_released has already unlinked the item when it calls here, hence the test.
		if (ep_is_linked(&epi->fllink))
			list_del_init(&epi->fllink);
	}
	rb_erase(&epi->rbn, &ep->rbr);
	{
		irqsave_guard g(ep->lock);
		if (ep_is_linked(&epi->rdllink))
			list_del_init(&epi->rdllink);
	}
	kmem_cache_free(epi_cache, epi);
	atomic_dec(&ep->user->epoll_watches);
}

int epoll_file_release(struct inode *inode, struct file *file);

const struct file_operations eventpoll_fops = {
	.poll = epoll_file_poll,
	.release = epoll_file_release,
};

bool is_file_epoll(const struct file *f) { return f->f_op == &eventpoll_fops; }

void epoll_instance_free(struct epoll_instance *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		epoll_safe_wakeup(&ep->poll_wait);
	{
		mutex_guard g(epmutex);
		// Hooks first, so no callback can find an item being freed.
		for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp))
			ep_unregister_pollwait(ep, rb_entry(rbp, struct epoll_item, rbn));
		// The hooks are gone by now, so the ep_unregister_pollwait inside each removal returns at
		// once.
		while (struct rb_node *rbp = rb_first(&ep->rbr))
			epoll_remove_item(ep, rb_entry(rbp, struct epoll_item, rbn));
	}
	mutex_destroy(&ep->mtx);
	// Dropped only after the items, whose removal still updates the user's watch count.
	free_uid(ep->user);
	kfree(ep);
}

int epoll_file_release(struct inode *inode, struct file *file)
{
	if (file->private_data)
		epoll_instance_free((struct epoll_instance *)file->private_data);
	return 0;
}

// Runs under ep->mtx. The item takes no reference on the file; epoll_file_released removes it when
// the file goes away.
int ep_insert(struct epoll_instance *ep, const struct epoll_event *event, struct file *tfile, int fd)
{
	if (atomic_read(&ep->user->epoll_watches) >= max_user_watches)
		return -ENOSPC;
	auto *epi = (struct epoll_item *)kmem_cache_alloc(epi_cache, GFP_KERNEL);
	if (!epi)
		return -ENOMEM;
	INIT_LIST_HEAD(&epi->rdllink);
	INIT_LIST_HEAD(&epi->fllink);
	INIT_LIST_HEAD(&epi->pwqlist);
	RB_CLEAR_NODE(&epi->rbn);
	epi->ep = ep;
	epi->file = tfile;
	epi->fd = fd;
	epi->event = *event;
	epi->nwait = 0;
	// Has to be set before the poll below, because from the first hook on the callback may run and
	// test it.
	epi->next = EP_UNACTIVE_PTR;

	struct ep_pqueue epq;
	epq.epi = epi;
	init_poll_funcptr(&epq.pt, epoll_queue_hook);
	// One call does two things: it places the hooks through epoll_queue_hook and reports what is
	// ready now. Events that come after a hook is in place arrive through the callback, so none
	// falls between the two.
	unsigned int revents = tfile->f_op->poll(tfile, &epq.pt);
	if (epi->nwait < 0) {
		ep_unregister_pollwait(ep, epi);
		{
			irqsave_guard g(ep->lock);
			// A hook that was made before the failure may already have queued the item.
			if (ep_is_linked(&epi->rdllink))
				list_del_init(&epi->rdllink);
		}
		kmem_cache_free(epi_cache, epi);
		return -ENOMEM;
	}
	{
		spin_guard g(tfile->f_ep_lock);
		list_add_tail(&epi->fllink, &tfile->f_ep_links);
	}
	ep_rbtree_insert(ep, epi);
	bool pwake = false;
	{
		irqsave_guard g(ep->lock);
		// The callback may have queued the item since it was hooked, and a second link would
		// damage the list.
		if ((revents & event->events) && !ep_is_linked(&epi->rdllink))
			pwake = ep_make_ready(ep, epi);
	}
	atomic_inc(&ep->user->epoll_watches);
	if (pwake)
		epoll_safe_wakeup(&ep->poll_wait);
	return 0;
}

int ep_modify(struct epoll_instance *ep, struct epoll_item *epi, const struct epoll_event *event)
{
	// Stored before the poll: if a disabled item were polled first, an event arriving before the
	// new mask was in place would be ignored by the callback and missed by the poll.
	epi->event.events = event->events;
	// A null table asks for the current state without adding hooks again; those from ep_insert
	// stay in place.
	unsigned int revents = epi->file->f_op->poll(epi->file, nullptr);
	bool pwake = false;
	{
		irqsave_guard g(ep->lock);
		epi->event.data = event->data;
		if ((revents & event->events) && !ep_is_linked(&epi->rdllink))
			pwake = ep_make_ready(ep, epi);
	}
	if (pwake)
		epoll_safe_wakeup(&ep->poll_wait);
	return 0;
}

// Moves the ready list to a private one, so that files can be polled and events copied without
// ep->lock, which a sleeping copy could not hold. Meanwhile callbacks collect items on ovflist.
// Returns the number of events copied, 0 if nothing was still ready, or -EFAULT if the very first
// copy failed; a later failure returns the count so far.
int epoll_transfer_events(struct epoll_instance *ep, user_out<struct epoll_event> events, int maxevents)
{
	LIST_HEAD(txlist);
	int eventcnt = 0;
	bool pwake = false;
	mutex_guard m(ep->mtx);
	{
		irqsave_guard g(ep->lock);
		list_splice_init(&ep->rdllist, &txlist);
		ep->ovflist = nullptr;
	}
	while (!list_empty(&txlist) && eventcnt < maxevents) {
		struct epoll_item *epi = list_first_entry(&txlist, struct epoll_item, rdllink);
		list_del_init(&epi->rdllink);
		// Asks the file afresh, as the event that queued the item may since have been consumed. An
		// item with no result here is left off the list until its next wake-up.
		unsigned int revents = epi->file->f_op->poll(epi->file, nullptr) & epi->event.events;
		if (revents) {
			struct epoll_event ev = {revents, epi->event.data};
			if (copy_to(events.at(eventcnt), &ev)) {
				// Still ready: back at the head, not lost.
				list_add(&epi->rdllink, &txlist);
				if (!eventcnt)
					eventcnt = -EFAULT;
				break;
			}
			if (epi->event.events & EPOLLONESHOT)
				epi->event.events &= EP_PRIVATE_BITS;
			eventcnt++;
		}
		// Level-triggered items stay ready while their events last.
		if (!(epi->event.events & EPOLLET) && (revents & epi->event.events)) {
			// The private list needs no lock, but rdllist is also read by ep_poll and
			// epoll_file_poll.
			irqsave_guard g(ep->lock);
			list_add_tail(&epi->rdllink, &ep->rdllist);
		}
	}
	{
		irqsave_guard g(ep->lock);
		for (struct epoll_item *nepi = ep->ovflist, *epi; (epi = nepi) != nullptr;) {
			nepi = epi->next;
			epi->next = EP_UNACTIVE_PTR;
			// An item still on txlist is linked too, so it is not added here; the splice below
			// brings it back.
			if (!ep_is_linked(&epi->rdllink) && (epi->event.events & ~EP_PRIVATE_BITS))
				list_add_tail(&epi->rdllink, &ep->rdllist);
		}
		ep->ovflist = EP_UNACTIVE_PTR;
		// Leftovers go in front of items that were just reported, so a small maxevents does not
		// starve the rest. With level-triggered a, b, c, d ready and maxevents 2, a and b are
		// returned and the list becomes c, d, a, b.
		list_splice(&txlist, &ep->rdllist);
		if (!list_empty(&ep->rdllist)) {
			if (waitqueue_active(&ep->wq))
				__wake_up_locked(&ep->wq, TASK_NORMAL_SLEEP);
			pwake = waitqueue_active(&ep->poll_wait);
		}
	}
	// Released early so that the pollers' callbacks run without this set's mutex.
	m.unlock();
	if (pwake)
		epoll_safe_wakeup(&ep->poll_wait);
	return eventcnt;
}

int ep_poll(struct epoll_instance *ep, user_out<struct epoll_event> events, int maxevents, long timeout)
{
	// Rounds up to whole ticks so that a short wait does not become no wait: at an HZ of 250, 10
	// ms is (2500 + 999) / 1000 = 3 ticks, and 0 stays 0. A negative timeout waits without limit.
	long jtimeout = timeout < 0 ? MAX_SCHEDULE_TIMEOUT : (timeout * HZ + 999) / 1000;
	for (;;) {
		int res = 0;
		bool eavail;
		{
			spin_irq_guard g(ep->lock);
			if (list_empty(&ep->rdllist)) {
				res = wait_locked_interruptible(
					&ep->wq, [&] { return !list_empty(&ep->rdllist); }, &ep->lock, true, &jtimeout);
				if (res)
					res = -EINTR;
			}
			eavail = !list_empty(&ep->rdllist);
		}
		// No error and nothing ready means the time ran out, and the caller gets 0.
		if (res || !eavail)
			return res;
		res = epoll_transfer_events(ep, events, maxevents);
		// The transfer may find nothing, when another waiter took the items first or their events
		// have passed; then the wait resumes unless no time is left.
		if (res || !jtimeout)
			return res;
	}
}

struct epoll_instance *epoll_instance_alloc(void)
{
	auto *ep = (struct epoll_instance *)kzalloc(sizeof(struct epoll_instance), GFP_KERNEL);
	if (!ep)
		return nullptr;
	spin_lock_init(&ep->lock);
	mutex_init(&ep->mtx);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr = RB_ROOT;
	ep->ovflist = EP_UNACTIVE_PTR;
	ep->user = current->user;
	// Paired with free_uid in epoll_instance_free.
	atomic_inc(&ep->user->count);
	return ep;
}

} // namespace

EXTERN_C_BEGIN

unsigned int epoll_file_poll(struct file *file, poll_table *wait)
{
	auto *ep = (struct epoll_instance *)file->private_data;
	// Registers before looking at the list, so an item that becomes ready in between still wakes
	// the poller.
	poll_wait(file, &ep->poll_wait, wait);
	irqsave_guard g(ep->lock);
	return list_empty(&ep->rdllist) ? 0 : POLLIN | POLLRDNORM;
}

// Removes a watched file from all sets that hold it. Holding epmutex keeps each epi->ep alive,
// because epoll_instance_free needs the same mutex before it can free a set. Every pass unlinks
// the first item, which ends the loop.
void epoll_file_released(struct file *file)
{
	mutex_guard g(epmutex);
	while (!list_empty(&file->f_ep_links)) {
		struct epoll_item *epi = list_first_entry(&file->f_ep_links, struct epoll_item, fllink);
		struct epoll_instance *ep = epi->ep;
		list_del_init(&epi->fllink);
		mutex_guard m(ep->mtx);
		epoll_remove_item(ep, epi);
	}
}

long sys_epoll_create1(int flags)
{
	if (flags & ~EPOLL_CLOEXEC)
		return -EINVAL;
	struct epoll_instance *ep = epoll_instance_alloc();
	if (!ep)
		return -ENOMEM;
	int fd = anon_inode_getfd("[eventpoll]", &eventpoll_fops, ep, flags & O_CLOEXEC);
	// No file took over the set, so it is freed here; otherwise epoll_file_release does that.
	if (fd < 0)
		epoll_instance_free(ep);
	return fd;
}

long sys_epoll_create(int size)
{
	// The size is checked for being positive and then ignored; sets have no fixed capacity.
	if (size <= 0)
		return -EINVAL;
	return sys_epoll_create1(0);
}

long sys_epoll_ctl(int epfd, int op, int fd, user_in<struct epoll_event> event)
{
	struct epoll_event epds;
	// A delete does not read the event, so its pointer may be anything, null included.
	if (op != EPOLL_CTL_DEL && copy_from(&epds, event))
		return -EFAULT;
	struct file *file = fget(epfd);
	if (!file)
		return -EBADF;
	int error = -EBADF;
	// This reference keeps the target from being released while the item is looked up or inserted;
	// it is dropped on return whatever the outcome.
	struct file *tfile = fget(fd);
	if (!tfile)
		goto error_fput;
	error = -EPERM;
	if (!tfile->f_op || !tfile->f_op->poll)
		goto error_tgt_fput;
	error = -EINVAL;
	if (file == tfile || !is_file_epoll(file))
		goto error_tgt_fput;
	{
		auto *ep = (struct epoll_instance *)file->private_data;
		// Sets may watch each other, in loops too: a set's poll looks at
		// its own ready list only, and wake-ups through a loop stop at
		// the queue already being woken (epoll_safe_wakeup).
		mutex_lock(&ep->mtx);
		struct epoll_item *epi = ep_find(ep, tfile, fd);
		error = -EINVAL;
		switch (op) {
		case EPOLL_CTL_ADD:
			if (epi) {
				error = -EEXIST;
			} else {
				// Errors and hang-ups are reported whether asked for or not. This also means that
				// a mask of 0 does not disable an item.
				epds.events |= POLLERR | POLLHUP;
				error = ep_insert(ep, &epds, tfile, fd);
			}
			break;
		case EPOLL_CTL_DEL:
			error = -ENOENT;
			if (epi) {
				epoll_remove_item(ep, epi);
				error = 0;
			}
			break;
		case EPOLL_CTL_MOD:
			error = -ENOENT;
			if (epi) {
				epds.events |= POLLERR | POLLHUP;
				error = ep_modify(ep, epi, &epds);
			}
			break;
		}
		mutex_unlock(&ep->mtx);
	}
error_tgt_fput:
	fput(tfile);
error_fput:
	fput(file);
	return error;
}

long sys_epoll_wait(int epfd, user_out<struct epoll_event> events, int maxevents, int timeout)
{
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	// Checks the whole array up front, so a bad range fails before any waiting and before an event
	// is taken.
	if (!user_range_ok(events, (unsigned long)maxevents))
		return -EFAULT;
	struct file *file = fget(epfd);
	if (!file)
		return -EBADF;
	int error = -EINVAL;
	if (is_file_epoll(file))
		error = ep_poll((struct epoll_instance *)file->private_data, events, maxevents, timeout);
	fput(file);
	return error;
}

long sys_epoll_pwait(int epfd, user_out<struct epoll_event> events, int maxevents, int timeout, user_in<sigset_t> sigmask_ptr,
		     size_t sigsetsize)
{
	sigset_t ksigmask, sigsaved;
	if (!sigmask_ptr.is_null()) {
		if (sigsetsize != sizeof(sigset_t))
			return -EINVAL;
		if (copy_from(&ksigmask, sigmask_ptr))
			return -EFAULT;
		// These two signals cannot be blocked, so they are dropped from the caller's mask without
		// an error.
		sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		(void)sigprocmask(SIG_SETMASK, &ksigmask, &sigsaved);
	}
	long error = sys_epoll_wait(epfd, events, maxevents, timeout);
	if (!sigmask_ptr.is_null()) {
		if (error == -EINTR) {
			// The handler runs under the temporary mask.
			current->saved_sigmask = sigsaved;
			current_thread_info()->status |= TST_RESTORE_SIGMASK;
		} else {
			(void)sigprocmask(SIG_SETMASK, &sigsaved, nullptr);
		}
	}
	return error;
}

EXTERN_C_END

static int epoll_setup(void)
{
	// Lets one user's items take up about 4% of memory. With 262144 pages of 4096 bytes, 262144 /
	// 25 = 10485 pages, or 42946560 bytes, which at 200 each allows 214732 items.
	max_user_watches = (int)(((totalram_pages / 25) << PAGE_SHIFT) / 200);
	INIT_LIST_HEAD(&psw.wake_task_list);
	spin_lock_init(&psw.lock);
	// SLAB_PANIC stops the boot if a cache cannot be made, so neither result is checked.
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epoll_item), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct epoll_wait_hook), 0, SLAB_PANIC, nullptr);
	return 0;
}
fs_initcall(epoll_setup);
