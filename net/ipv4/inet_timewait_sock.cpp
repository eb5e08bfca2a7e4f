// Time-wait sockets and the death row: a calendar of 32 short slots for
// short time-outs and a slow wheel of 8 for ordinary ones, whose large
// slots the kill work finishes in process context.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/module.h>
#include <quarn/sched.h>
#include <quarn/slab.h>

// Replaces closing sockets with small time-wait records and destroys these when their time is up.
// A record is allocated from its socket, enters the bind and established tables through
// __inet_twsk_hashdance, and is queued by inet_twsk_schedule on the calendar or the slow wheel. A
// timer, the kill work or inet_twsk_deschedule takes it off again, and inet_twsk_retire then
// clears it from the tables. The established table and the queue hold one reference each, besides
// the allocating caller's. death_row_lock guards both wheels and doomed_count, which counts the
// records on both.
static inline bool time_after_eq_j(unsigned long a, unsigned long b) { return (long)(a - b) >= 0; }

static const struct timewait_sock_ops *tw_ops_of(const struct transport_protocol *prot)
{
	return (const struct timewait_sock_ops *)prot->timewait_ops;
}

extern "C" {

struct inet_timewait_death_row tcp_death_row = {
	.calendar_hand = -1,
	.death_row_lock = __BH_SPIN_LOCK_UNLOCKED(tcp_death_row.death_row_lock),
	.period = TCP_TW_PERIOD / INET_TWDR_TWKILL_SLOTS,
	.hashinfo = &tcp_hashinfo,
	.tcp_max_tw_buckets = 16384,
};
EXPORT_SYMBOL(tcp_death_row);

void inet_twdr_init(struct inet_timewait_death_row *twdr, struct inet_hash_tables *hashinfo)
{
	twdr->calendar_hand = -1;
	twdr->hashinfo = hashinfo;
	// A period set beforehand, as in tcp_death_row, is kept. It must not stay zero, because
	// inet_twsk_schedule divides by it.
	if (!twdr->period)
		twdr->period = TCP_TW_PERIOD / INET_TWDR_TWKILL_SLOTS;
	init_timer(&twdr->calendar_timer);
	twdr->calendar_timer.function = inet_twdr_twcal_tick;
	twdr->calendar_timer.data = (unsigned long)twdr;
	init_timer(&twdr->slow_slot_timer);
	twdr->slow_slot_timer.function = inet_twdr_hangman;
	twdr->slow_slot_timer.data = (unsigned long)twdr;
	INIT_WORK(&twdr->kill_work, inet_twdr_twkill_work);
}

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, int substate)
{
	const struct timewait_sock_ops *ops = tw_ops_of(sk->prot);
	if (!ops || !ops->slab)
		return nullptr; // a protocol without time-wait sockets closes at once
	auto *tw = (struct inet_timewait_sock *)kmem_cache_alloc(ops->slab, GFP_ATOMIC);
	if (!tw)
		return nullptr;
	const struct inet_sock_part *inet = inet_sk(sk);
	tw->family = sk->family;
	tw->state = TCP_TIME_WAIT;
	tw->reuse = sk->reuse;
	tw->bound_ifindex = sk->bound_ifindex;
	INIT_HLIST_NODE(&tw->hash_link);
	INIT_HLIST_NODE(&tw->bind_link);
	// This reference is the caller's; the hash table and the death row take their own.
	atomic_set(&tw->refcnt, 1);
	tw->hash = sk->hash;
	tw->prot = sk->prot;
	tw->net = sk->net;
	tw->tw_timeout = 0;
	tw->tw_prior_state = (u8)substate;
	tw->tw_recv_scale = 0;
	tw->tw_source_port = inet->source_port;
	tw->tw_dest_addr = inet->dest_addr;
	tw->tw_bound_addr = inet->bound_addr;
	tw->tw_dest_port = inet->dest_port;
	tw->tw_local_port = inet->local_port;
	tw->tw_ipv6only = 0;
	tw->tw_addr6_offset = 0;
	tw->tw_death_time = 0;
	tw->tw_bucket = nullptr;
	INIT_HLIST_NODE(&tw->tw_death_link);
	try_module_get(sk->prot->owner);
	return tw;
}
EXPORT_SYMBOL(inet_twsk_alloc);

void inet_twsk_put(struct inet_timewait_sock *tw)
{
	if (!atomic_dec_and_test(&tw->refcnt))
		return;
	// prot is copied out because tw is gone after the free. The module reference goes last, as the
	// protocol's destructor and slab are in use until then.
	struct transport_protocol *prot = tw->prot;
	const struct timewait_sock_ops *ops = tw_ops_of(prot);
	if (ops->twsk_destructor)
		ops->twsk_destructor(tw);
	kmem_cache_free(ops->slab, tw);
	module_put(prot->owner);
}
EXPORT_SYMBOL(inet_twsk_put);

void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hash_tables *h)
{
	{
		struct bind_hash_head *head = &h->bhash[inet_bhashfn(sk->net, inet_sk(sk)->local_port, h->bhash_count)];
		// tw joins the bind bucket before sk leaves the established table. The two locks are taken
		// one after the other, never nested.
		spin_bh_guard guard(head->lock);
		struct bind_bucket *tb = inet_csk(sk)->bind_bucket;
		WARN_ON(!tb);
		tw->tw_bucket = tb;
		if (tb)
			hlist_add_head(&tw->bind_link, &tb->owners);
	}
	bool was_hashed;
	{
		// Removing sk and adding tw share one write-locked section, so a lookup that holds this
		// lock cannot fall into a gap between the two.
		rw_lock_guard<true, irq_mode::save> guard(*inet_ehash_lockp(h, sk->hash));
		was_hashed = !hlist_unhashed(&sk->hash_link);
		hlist_del_init(&sk->hash_link);
		hlist_add_head(&tw->hash_link, &inet_ehash_bucket(h, sk->hash)->twchain);
		atomic_inc(&tw->refcnt);
	}
	if (was_hashed)
		sock_prot_inuse_add(sk->net, sk->prot, -1);
}
EXPORT_SYMBOL(__inet_twsk_hashdance);

// Takes tw out of the tables and its bind bucket; the table's reference goes.
static void inet_twsk_retire(struct inet_timewait_sock *tw, struct inet_hash_tables *h)
{
	{
		rw_lock_guard<true, irq_mode::save> guard(*inet_ehash_lockp(h, tw->hash));
		// Two paths can reach the same record, such as a timer and inet_twsk_deschedule. Only the
		// one that still finds it hashed goes on, so the table's reference is dropped once.
		if (hlist_unhashed(&tw->hash_link))
			return;
		hlist_del_init(&tw->hash_link);
	}
	{
		struct bind_hash_head *head = &h->bhash[inet_bhashfn(tw->net, tw->tw_local_port, h->bhash_count)];
		spin_bh_guard guard(head->lock);
		struct bind_bucket *tb = tw->tw_bucket;
		hlist_del_init(&tw->bind_link);
		tw->tw_bucket = nullptr;
		if (tb)
			bind_bucket_destroy(h->bind_bucket_cache, tb);
	}
	inet_twsk_put(tw);
}

// Kills up to the quota of a slow slot; true when socks are left. Called
// and returns with death_row_lock held (bottom halves off), dropping it
// around each kill.
static bool inet_twdr_do_twkill_work(struct inet_timewait_death_row *twdr, int slot)
{
	unsigned int killed = 0;
	bool left = false;
	while (!hlist_empty(&twdr->cells[slot])) {
		// The head is read afresh each round, since the list may change while the lock is dropped.
		auto *tw = hlist_entry(twdr->cells[slot].first, struct inet_timewait_sock, tw_death_link);
		hlist_del_init(&tw->tw_death_link);
		_spin_unlock(&twdr->death_row_lock.raw);
		struct net_namespace *net = tw->net;
		inet_twsk_retire(tw, twdr->hashinfo);
		net_inc_stats_bh(net, NET_MIB_TW);
		// This is the queue's reference; inet_twsk_retire dropped the table's.
		inet_twsk_put(tw);
		killed++;
		_spin_lock(&twdr->death_row_lock.raw);
		// The test follows the kill, so one call can take INET_TWDR_TWKILL_QUOTA + 1 records. True
		// can also come back when the last kill emptied the slot; the next call then returns
		// false.
		if (killed > INET_TWDR_TWKILL_QUOTA) {
			left = true;
			break;
		}
	}
	twdr->doomed_count -= killed;
	return left;
}

// Handles the slot whose turn it is, once per period. A slot over the quota is marked in
// work_slots and left to the kill work, so the wheel moves on without waiting for it. When no
// records remain the timer is not rearmed, and the next inet_twsk_schedule starts it again.
void inet_twdr_hangman(unsigned long data)
{
	auto *twdr = (struct inet_timewait_death_row *)data;
	spin_bh_guard guard(twdr->death_row_lock);
	if (twdr->doomed_count == 0)
		return;
	bool rearm;
	if (inet_twdr_do_twkill_work(twdr, twdr->slot)) {
		twdr->work_slots |= 1u << twdr->slot;
		schedule_work(&twdr->kill_work);
		rearm = true;
	} else {
		rearm = twdr->doomed_count != 0;
	}
	if (rearm)
		mod_timer(&twdr->slow_slot_timer, jiffies + twdr->period);
	twdr->slot = (twdr->slot + 1) & (INET_TWDR_TWKILL_SLOTS - 1);
}
EXPORT_SYMBOL(inet_twdr_hangman);

// Finishes the marked slots, giving up the lock and the CPU between batches when needed. A slot's
// bit is cleared only once its list is empty, and the outer loop picks up slots that
// inet_twdr_hangman marked meanwhile.
void inet_twdr_twkill_work(struct work_struct *work)
{
	auto *twdr = container_of(work, struct inet_timewait_death_row, kill_work);
	while (twdr->work_slots) {
		spin_lock_bh(&twdr->death_row_lock);
		for (int i = 0; i < INET_TWDR_TWKILL_SLOTS; i++) {
			if (!(twdr->work_slots & (1u << i)))
				continue;
			while (inet_twdr_do_twkill_work(twdr, i)) {
				if (need_resched()) {
					spin_unlock_bh(&twdr->death_row_lock);
					schedule();
					spin_lock_bh(&twdr->death_row_lock);
				}
			}
			twdr->work_slots &= ~(1u << i);
		}
		spin_unlock_bh(&twdr->death_row_lock);
	}
}
EXPORT_SYMBOL(inet_twdr_twkill_work);

// Ends a record before its time. The caller needs a reference of its own: once the queue's is
// dropped, another CPU could retire tw before the last call here reads it.
void inet_twsk_deschedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr)
{
	{
		spin_bh_guard guard(twdr->death_row_lock);
		if (!hlist_unhashed(&tw->tw_death_link)) {
			hlist_del_init(&tw->tw_death_link);
			inet_twsk_put(tw);
			if (--twdr->doomed_count == 0)
				del_timer(&twdr->slow_slot_timer);
		}
	}
	inet_twsk_retire(tw, twdr->hashinfo);
}
EXPORT_SYMBOL(inet_twsk_deschedule);

void inet_twsk_schedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr, unsigned long timeo,
			unsigned long timewait_len)
{
	// The time-out in calendar ticks, rounded up: two ticks and one jiffy give 3.
	unsigned long slot = (timeo + (1ul << INET_TWDR_RECYCLE_TICK) - 1) >> INET_TWDR_RECYCLE_TICK;
	spin_bh_guard guard(twdr->death_row_lock);
	// A record already queued is moved and keeps the queue's reference; a new one gains it. The
	// count drops here for a move because it is raised again below.
	if (!hlist_unhashed(&tw->tw_death_link)) {
		hlist_del_init(&tw->tw_death_link);
		twdr->doomed_count--;
	} else {
		atomic_inc(&tw->refcnt);
	}
	struct hlist_head *list;
	if (slot >= INET_TWDR_RECYCLE_SLOTS) {
		// The offset stops at 7, since 8 would wrap round to the slot that is due next.
		if (timeo >= timewait_len) {
			slot = INET_TWDR_TWKILL_SLOTS - 1;
		} else {
			// Rounded up too: two and a half periods give 3. With the wheel at slot 6, (6 + 3) & 7
			// then selects cell 1.
			slot = (timeo + twdr->period - 1) / twdr->period;
			if (slot >= INET_TWDR_TWKILL_SLOTS)
				slot = INET_TWDR_TWKILL_SLOTS - 1;
		}
		tw->tw_death_time = jiffies + timeo;
		list = &twdr->cells[(twdr->slot + slot) & (INET_TWDR_TWKILL_SLOTS - 1)];
	} else {
		unsigned long when = jiffies + (slot << INET_TWDR_RECYCLE_TICK);
		tw->tw_death_time = when;
		// A negative hand marks an idle calendar, which starts afresh at slot 0 from now. In a
		// running one, offsets count from the hand, so hand 30 and offset 3 give slot 1, and the
		// timer is only ever moved to an earlier time.
		if (twdr->calendar_hand < 0) {
			twdr->calendar_hand = 0;
			twdr->calendar_start = jiffies;
			mod_timer(&twdr->calendar_timer, when);
		} else {
			if ((long)(twdr->calendar_timer.expires - when) > 0)
				mod_timer(&twdr->calendar_timer, when);
			slot = (twdr->calendar_hand + slot) & (INET_TWDR_RECYCLE_SLOTS - 1);
		}
		list = &twdr->calendar_slots[slot];
	}
	hlist_add_head(&tw->tw_death_link, list);
	// Calendar records count as well, so the first one also starts the slow timer.
	if (twdr->doomed_count++ == 0)
		mod_timer(&twdr->slow_slot_timer, jiffies + twdr->period);
}
EXPORT_SYMBOL(inet_twsk_schedule);

// Goes round the calendar once from the hand, with j as the time at which each slot falls due. Due
// slots are emptied, and the first later slot that holds records sets the next timer.
void inet_twdr_twcal_tick(unsigned long data)
{
	auto *twdr = (struct inet_timewait_death_row *)data;
	spin_lock_bh(&twdr->death_row_lock);
	if (twdr->calendar_hand < 0) {
		spin_unlock_bh(&twdr->death_row_lock);
		return;
	}
	unsigned long now = jiffies, j = twdr->calendar_start;
	int slot = twdr->calendar_hand, killed = 0;
	bool adv = false;
	int n;
	for (n = 0; n < INET_TWDR_RECYCLE_SLOTS; n++) {
		if (time_after_eq_j(now, j)) {
			while (!hlist_empty(&twdr->calendar_slots[slot])) {
				auto *tw = hlist_entry(twdr->calendar_slots[slot].first, struct inet_timewait_sock,
						       tw_death_link);
				hlist_del_init(&tw->tw_death_link);
				// the tables' locks are never taken under death_row_lock
				_spin_unlock(&twdr->death_row_lock.raw);
				struct net_namespace *net = tw->net;
				inet_twsk_retire(tw, twdr->hashinfo);
				net_inc_stats_bh(net, NET_MIB_TWKILLED);
				inet_twsk_put(tw);
				killed++;
				_spin_lock(&twdr->death_row_lock.raw);
			}
		} else {
			// The first slot not yet due becomes the new origin. Hand and start time must move
			// together, because slot times are counted from this pair.
			if (!adv) {
				adv = true;
				twdr->calendar_hand = slot;
				twdr->calendar_start = j;
			}
			if (!hlist_empty(&twdr->calendar_slots[slot])) {
				mod_timer(&twdr->calendar_timer, j);
				break;
			}
		}
		j += 1ul << INET_TWDR_RECYCLE_TICK;
		slot = (slot + 1) & (INET_TWDR_RECYCLE_SLOTS - 1);
	}
	// No later slot held a record, so the calendar goes idle until inet_twsk_schedule restarts it.
	if (n == INET_TWDR_RECYCLE_SLOTS)
		twdr->calendar_hand = -1;
	if ((twdr->doomed_count -= killed) == 0)
		del_timer(&twdr->slow_slot_timer);
	spin_unlock_bh(&twdr->death_row_lock);
}
EXPORT_SYMBOL(inet_twdr_twcal_tick);

void inet_twsk_purge(struct net_namespace *net, struct inet_hash_tables *h, struct inet_timewait_death_row *twdr,
		     int family)
{
	local_bh_disable();
	for (unsigned int b = 0; b < h->ehash_bucket_count; b++) {
	// inet_twsk_deschedule takes this bucket's lock for writing, so the read lock must go first.
	// The chain may change after that, hence the new scan from its head. The scan moves forward
	// because the record found has left the chain by then.
	restart:
		struct inet_timewait_sock *found = nullptr;
		{
			rw_lock_guard<false, irq_mode::unchanged> guard(*inet_ehash_lockp(h, b));
			struct hlist_node *node;
			struct sock *sk;
			hlist_for_each_entry(sk, node, &h->ehash_buckets[b].twchain, hash_link) {
				auto *tw = (struct inet_timewait_sock *)sk;
				if (tw->net == net && tw->family == family) {
					// Keeps the record alive between the unlock and inet_twsk_deschedule.
					atomic_inc(&tw->refcnt);
					found = tw;
					break;
				}
			}
		}
		if (found) {
			inet_twsk_deschedule(found, twdr);
			inet_twsk_put(found);
			goto restart;
		}
	}
	local_bh_enable();
}
EXPORT_SYMBOL(inet_twsk_purge);

} // extern "C"
