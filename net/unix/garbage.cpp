// The collector of local sockets that only their own queued messages keep
// alive: a socket passed in flight whose every file reference is such a
// passing, and whose passings all sit in queues of sockets of the same
// set, can never be received.
#include "af_unix.h"
#include <quarn/bug.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

namespace {

constinit DEFINE_SPINLOCK(gc_lock);
// under gc_lock:
constinit struct list_head inflight_list = LIST_HEAD_INIT(inflight_list);
constinit struct list_head candidate_list = LIST_HEAD_INIT(candidate_list);
constinit long inflight_total;
constinit bool gc_running;
constinit struct wait_queue_head gc_done_wait = __WAIT_QUEUE_HEAD_INITIALIZER(gc_done_wait);

struct unix_sock *usk(struct sock *sk) { return (struct unix_sock *)sk; }
struct local_buffer_info *lbi(struct skbuff *skb) { return (struct local_buffer_info *)skb->control; }

enum class gc_action { dec, inc, inc_and_requeue };

void apply(struct unix_sock *u, gc_action action)
{
	if (action == gc_action::dec) {
		atomic_dec(&u->inflight_count);
		return;
	}
	atomic_inc(&u->inflight_count);
	if (action == gc_action::inc_and_requeue && u->gc_in_cycle)
		list_move_tail(&u->gc_link, &candidate_list);
}

// Applies action to every candidate passed in sk's queue; with a hit list,
// moves the buffers that carry one there.
void gc_scan_queue(struct sock *sk, gc_action action, struct packet_queue *hit)
{
	struct packet_queue *q = &sk->recv_queue;
	irqsave_guard g(q->lock);
	for (struct skbuff *skb = q->next, *next; skb != (struct skbuff *)q; skb = next) {
		next = skb->next;
		struct scm_fp_list *fpl = lbi(skb)->passed_files;
		if (!fpl)
			continue;
		bool hit_one = false;
		for (int i = 0; i < fpl->count; i++) {
			struct sock *s = local_sock_of_file(fpl->fp[i]);
			if (s && usk(s)->gc_is_candidate) {
				hit_one = true;
				apply(usk(s), action);
			}
		}
		if (hit_one && hit) {
			skb->prev->next = skb->next;
			skb->next->prev = skb->prev;
			q->qlen--;
			skb->next = skb->prev = nullptr;
			skb_queue_tail(hit, skb);
		}
	}
}

void gc_scan_children(struct unix_sock *u, gc_action action, struct packet_queue *hit)
{
	struct sock *sk = &u->sk;
	if (sk->state != 10) {
		gc_scan_queue(sk, action, hit);
		return;
	}
	// A listener's children are the queues of its embryos.
	LIST_HEAD(embryos);
	{
		irqsave_guard g(sk->recv_queue.lock);
		for (struct skbuff *skb = sk->recv_queue.next; skb != (struct skbuff *)&sk->recv_queue;
		     skb = skb->next) {
			struct unix_sock *e = usk(skb->sk);
			BUG_ON(!list_empty(&e->gc_link));
			list_add_tail(&e->gc_link, &embryos);
		}
	}
	while (!list_empty(&embryos)) {
		struct unix_sock *e = list_entry(embryos.next, struct unix_sock, gc_link);
		gc_scan_queue(&e->sk, action, hit);
		list_del_init(&e->gc_link);
	}
}

} // namespace

void local_mark_inflight(struct file *file)
{
	struct sock *s = local_sock_of_file(file);
	if (!s)
		return;
	struct unix_sock *u = usk(s);
	spin_guard g(gc_lock);
	if (atomic_inc_return(&u->inflight_count) == 1) {
		BUG_ON(!list_empty(&u->gc_link));
		list_add_tail(&u->gc_link, &inflight_list);
	} else {
		BUG_ON(list_empty(&u->gc_link));
	}
	inflight_total++;
}

void local_unmark_inflight(struct file *file)
{
	struct sock *s = local_sock_of_file(file);
	if (!s)
		return;
	struct unix_sock *u = usk(s);
	spin_guard g(gc_lock);
	BUG_ON(list_empty(&u->gc_link));
	if (atomic_dec_and_test(&u->inflight_count))
		list_del_init(&u->gc_link);
	inflight_total--;
}

bool local_inflight_any(void)
{
	spin_guard g(gc_lock);
	return inflight_total != 0;
}

void local_gc_wait(void) { wait_event(gc_done_wait, !__atomic_load_n(&gc_running, __ATOMIC_ACQUIRE)); }

namespace {

// One collection; closing, when not none, is a file whose descriptor is
// being closed: the reference that close still holds counts as gone.
// False when another collection was running.
bool collect(struct file *closing)
{
	struct packet_queue hit;
	skb_queue_init(&hit);
	LIST_HEAD(not_cycle);
	spin_lock(&gc_lock);
	if (gc_running) {
		spin_unlock(&gc_lock);
		return false;
	}
	__atomic_store_n(&gc_running, true, __ATOMIC_RELEASE);

	struct unix_sock *u, *n;
	list_for_each_entry_safe(u, n, &inflight_list, gc_link) {
		// Only a socket's own file holds it in flight.
		if (!u->sk.socket || !u->sk.socket->file)
			continue;
		struct file *file = u->sk.socket->file;
		long total = file_count(file) - (file == closing ? 1 : 0);
		long inflight = atomic_read(&u->inflight_count);
		BUG_ON(inflight < 1 || total < inflight);
		if (total == inflight) {
			list_move_tail(&u->gc_link, &candidate_list);
			u->gc_is_candidate = u->gc_in_cycle = true;
		}
	}
	list_for_each_entry(u, &candidate_list, gc_link)
		gc_scan_children(u, gc_action::dec, nullptr);

	// A cursor keeps the walk valid while sockets move behind it.
	struct list_head cursor;
	list_add(&cursor, &candidate_list);
	while (cursor.next != &candidate_list) {
		u = list_entry(cursor.next, struct unix_sock, gc_link);
		list_move(&cursor, &u->gc_link);
		if (atomic_read(&u->inflight_count) > 0) {
			list_move_tail(&u->gc_link, &not_cycle);
			u->gc_in_cycle = false;
			gc_scan_children(u, gc_action::inc_and_requeue, nullptr);
		}
	}
	list_del(&cursor);

	while (!list_empty(&not_cycle)) {
		u = list_entry(not_cycle.next, struct unix_sock, gc_link);
		u->gc_is_candidate = false;
		list_move_tail(&u->gc_link, &inflight_list);
	}
	list_for_each_entry(u, &candidate_list, gc_link)
		gc_scan_children(u, gc_action::inc, &hit);
	spin_unlock(&gc_lock);

	skb_queue_purge(&hit);

	spin_lock(&gc_lock);
	BUG_ON(!list_empty(&candidate_list));
	__atomic_store_n(&gc_running, false, __ATOMIC_RELEASE);
	wake_up(&gc_done_wait);
	spin_unlock(&gc_lock);
	return true;
}

} // namespace

void local_collect_garbage(void) { (void)collect(nullptr); }

// A close that leaves the socket's file referenced only by passings in
// flight releases nothing, so no release would collect the cycle it may
// have closed: the close collects, with its own reference counted out.
// A collection already running may have looked before this close, so
// this one waits for it and runs its own.
void local_collect_on_close(struct file *file)
{
	struct sock *s = local_sock_of_file(file);
	if (!s || atomic_read(&usk(s)->inflight_count) == 0)
		return;
	while (!collect(file))
		local_gc_wait();
}
