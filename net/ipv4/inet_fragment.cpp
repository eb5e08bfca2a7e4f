// The reassembly queue core shared by the protocols that reassemble:
// hashing, per-namespace memory accounting, LRU eviction and re-keying.
#include <net/inet_frag.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/mm.h>
#include <quarn/random.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/timer.h>

EXTERN_C_BEGIN

static void inet_frag_rekey(unsigned long data)
{
	struct frag_family *f = (struct frag_family *)data;
	unsigned long now = jiffies;
	{
		write_lock_guard<irq_mode::save> g(f->lock);
		get_random_bytes(&f->hash_key, sizeof(f->hash_key));
		for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++) {
			struct hlist_node *p, *n;
			hlist_for_each_safe(p, n, &f->hash[i]) {
				struct frag_queue_base *q = hlist_entry(p, struct frag_queue_base, bucket_link);
				unsigned int h = f->bucket_of(q);
				if (h != i) {
					hlist_del(&q->bucket_link);
					hlist_add_head(&q->bucket_link, &f->hash[h]);
				}
			}
		}
	}
	mod_timer(&f->rekey_timer, now + f->rekey_interval);
}

void inet_frags_init(struct frag_family *f)
{
	rwlock_init(&f->lock.raw);
	for (auto &h : f->hash)
		INIT_HLIST_HEAD(&h);
	unsigned long pages = totalram_pages;
	f->hash_key = (u32)((pages ^ (pages >> 7)) ^ (jiffies ^ (jiffies >> 6)));
	init_timer(&f->rekey_timer);
	f->rekey_timer.function = inet_frag_rekey;
	f->rekey_timer.data = (unsigned long)f;
	mod_timer(&f->rekey_timer, jiffies + f->rekey_interval);
}
EXPORT_SYMBOL(inet_frags_init);

void inet_frags_fini(struct frag_family *f) { del_timer(&f->rekey_timer); }
EXPORT_SYMBOL(inet_frags_fini);

void inet_frags_init_net(struct frag_netns *nf)
{
	atomic_set(&nf->nqueues, 0);
	atomic_set(&nf->mem, 0);
	INIT_LIST_HEAD(&nf->lru_list);
}
EXPORT_SYMBOL(inet_frags_init_net);

void inet_frags_exit_net(struct frag_netns *nf, struct frag_family *f)
{
	nf->mem_low = 0;
	local_bh_disable();
	inet_frag_evictor(nf, f);
	local_bh_enable();
}
EXPORT_SYMBOL(inet_frags_exit_net);

// Leaves the hash and the LRU list; the caller holds the queue's lock.
static void frag_unlink(struct frag_queue_base *q, struct frag_family *f)
{
	write_lock_guard<irq_mode::save> g(f->lock);
	hlist_del(&q->bucket_link);
	list_del(&q->lru_link);
	atomic_dec(&q->net->nqueues);
}

void inet_frag_kill(struct frag_queue_base *q, struct frag_family *f)
{
	if (del_timer(&q->timer))
		atomic_dec(&q->refcnt);
	if (!(q->seen_flags & INET_FRAG_COMPLETE)) {
		frag_unlink(q, f);
		atomic_dec(&q->refcnt);
		q->seen_flags |= INET_FRAG_COMPLETE;
	}
}
EXPORT_SYMBOL(inet_frag_kill);

static void frag_free_one(struct frag_netns *nf, struct frag_family *f, struct skbuff *skb, int *work)
{
	if (work)
		*work -= skb->true_size;
	atomic_sub(skb->true_size, &nf->mem);
	if (f->release_fragment)
		f->release_fragment(skb);
	kfree_skb(skb);
}

void inet_frag_destroy(struct frag_queue_base *q, struct frag_family *f, int *work)
{
	WARN_ON(!(q->seen_flags & INET_FRAG_COMPLETE));
	WARN_ON(timer_pending(&q->timer));
	struct frag_netns *nf = q->net;
	for (struct skbuff *fp = q->fragment_list; fp;) {
		struct skbuff *next = fp->next;
		frag_free_one(nf, f, fp, work);
		fp = next;
	}
	if (work)
		*work -= f->queue_charge;
	atomic_sub(f->queue_charge, &nf->mem);
	if (f->free_queue)
		f->free_queue(q);
	kfree(q);
}
EXPORT_SYMBOL(inet_frag_destroy);

// What a queue holds in the namespace's memory; under the queue's lock.
static int frag_queue_mem(const struct frag_queue_base *q, const struct frag_family *f)
{
	int mem = (int)f->queue_charge;
	for (const struct skbuff *fp = q->fragment_list; fp; fp = fp->next)
		mem += (int)fp->true_size;
	return mem;
}

// A killed queue's memory counts as given back even when another holder
// (an expiry or a receive on another processor) drops the last reference:
// otherwise younger queues, within the limits, would go for it.
int inet_frag_evictor(struct frag_netns *nf, struct frag_family *f)
{
	int evicted = 0;
	int work = atomic_read(&nf->mem) - nf->mem_low;
	while (work > 0 && atomic_read(&nf->mem) > nf->mem_low) {
		struct frag_queue_base *q;
		{
			read_lock_guard<irq_mode::unchanged> g(f->lock);
			if (list_empty(&nf->lru_list))
				break;
			q = list_first_entry(&nf->lru_list, struct frag_queue_base, lru_link);
			atomic_inc(&q->refcnt);
		}
		bool killed = false;
		{
			spin_bh_guard g(q->lock);
			if (!(q->seen_flags & INET_FRAG_COMPLETE)) {
				work -= frag_queue_mem(q, f);
				inet_frag_kill(q, f);
				killed = true;
			}
		}
		inet_frag_put(q, f);
		evicted += killed;
	}
	return evicted;
}
EXPORT_SYMBOL(inet_frag_evictor);

// Another CPU may have made the same queue while this one allocated.
static struct frag_queue_base *frag_intern(struct frag_netns *nf, struct frag_queue_base *qp_in,
					   struct frag_family *f, void *key)
{
	struct frag_queue_base *qp;
	{
		write_lock_guard<irq_mode::save> g(f->lock);
		unsigned int hash = f->bucket_of(qp_in);
		struct hlist_node *n;
		hlist_for_each(n, &f->hash[hash]) {
			qp = hlist_entry(n, struct frag_queue_base, bucket_link);
			if (qp->net == nf && f->matches(qp, key)) {
				atomic_inc(&qp->refcnt);
				g.unlock();
				qp_in->seen_flags |= INET_FRAG_COMPLETE;
				inet_frag_put(qp_in, f);
				return qp;
			}
		}
		qp = qp_in;
		if (!mod_timer(&qp->timer, jiffies + nf->queue_timeout))
			atomic_inc(&qp->refcnt);
		atomic_inc(&qp->refcnt);
		hlist_add_head(&qp->bucket_link, &f->hash[hash]);
		list_add_tail(&qp->lru_link, &nf->lru_list);
		atomic_inc(&nf->nqueues);
	}
	return qp;
}

static struct frag_queue_base *frag_alloc(struct frag_netns *nf, struct frag_family *f, void *key)
{
	struct frag_queue_base *q = (struct frag_queue_base *)kzalloc(f->queue_charge, GFP_ATOMIC);
	if (!q)
		return nullptr;
	f->init_queue(q, key);
	atomic_add(f->queue_charge, &nf->mem);
	init_timer(&q->timer);
	q->timer.function = f->expire;
	q->timer.data = (unsigned long)q;
	spin_lock_init(&q->lock.raw);
	INIT_LIST_HEAD(&q->lru_link);
	q->net = nf;
	atomic_set(&q->refcnt, 1);
	return q;
}

struct frag_queue_base *inet_frag_find(struct frag_netns *nf, struct frag_family *f, void *key, unsigned int hash)
{
	struct hlist_node *n;
	hlist_for_each(n, &f->hash[hash]) {
		struct frag_queue_base *q = hlist_entry(n, struct frag_queue_base, bucket_link);
		if (q->net == nf && f->matches(q, key)) {
			atomic_inc(&q->refcnt);
			_read_unlock(&f->lock.raw);
			return q;
		}
	}
	_read_unlock(&f->lock.raw);
	struct frag_queue_base *q = frag_alloc(nf, f, key);
	return q ? frag_intern(nf, q, f, key) : nullptr;
}
EXPORT_SYMBOL(inet_frag_find);

EXTERN_C_END
