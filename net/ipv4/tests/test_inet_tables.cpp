// The connection tables: bind conflicts, listener choice, established and
// time-wait look-ups, connect-time port choice and the death row.
#include <gtest/gtest.h>
#include "inet_tables_fakes.h"

namespace {

// An address of 0 is the any address, and an ifindex of 0 means not bound to an interface.
struct Binder {
	u32 addr;
	bool reuse, listening;
	int ifindex;
};

// Binds each owner to port 8080 in turn (listening ones pass through
// listen's second port check); the last is the one under test.
int bind_all(inet_tables_fixture &f, const std::vector<Binder> &owners, struct sock **last = nullptr)
{
	int ret = 0;
	for (const Binder &b : owners) {
		struct sock *sk = f.new_sock(b.addr, b.reuse, b.ifindex);
		// The return value is that of the last owner only, as each turn overwrites the one before.
		// The earlier owners are expected to succeed.
		ret = inet_csk_get_port(sk, 8080);
		if (!ret && b.listening) {
			sk->state = TCP_LISTEN;
			// The sock is already in the listening state here, so the port is checked again by the
			// stricter rule for listeners.
			ret = inet_csk_get_port(sk, 8080);
		}
		if (last)
			*last = sk;
	}
	return ret;
}

// Two socks conflict when three things hold together. Their interfaces overlap, being equal or one
// of them unbound; their addresses overlap in the same way; and it is not the case that both allow
// reuse with neither listening. Each row changes one of these conditions.
TEST(InetBind, ConflictRules)
{
	const u32 a1 = ip4(10, 0, 0, 1), a2 = ip4(10, 0, 0, 2);
	struct Case {
		const char *name;
		std::vector<Binder> owners;
		int refused;
	} cases[] = {
		{"different addresses share a port", {{a1, false, false, 0}, {a2, false, false, 0}}, 0},
		{"the any address overlaps a bound one", {{a1, false, false, 0}, {0, false, false, 0}}, 1},
		{"a bound one overlaps the any address", {{0, false, false, 0}, {a1, false, false, 0}}, 1},
		{"the same address without reuse", {{a1, false, false, 0}, {a1, false, false, 0}}, 1},
		{"reusers on the same address", {{a1, true, false, 0}, {a1, true, false, 0}}, 0},
		{"reusers, the any address and a bound one", {{0, true, false, 0}, {a1, true, false, 0}}, 0},
		{"a reuser against a listening reuser", {{a1, true, true, 0}, {a1, true, false, 0}}, 1},
		{"a reuser against a plain owner", {{a1, false, false, 0}, {a1, true, false, 0}}, 1},
		{"different interfaces share an address", {{a1, false, false, 2}, {a1, false, false, 3}}, 0},
		{"an unbound interface shares with any", {{a1, false, false, 2}, {a1, false, false, 0}}, 1},
	};
	for (const Case &c : cases) {
		// A new fixture for each case gives empty tables, so owners from the row before cannot
		// cause a conflict.
		inet_tables_fixture f;
		EXPECT_EQ(bind_all(f, c.owners), c.refused) << c.name;
	}
}

TEST(InetBind, ReuseStateFollowsOwners)
{
	inet_tables_fixture f;
	const u32 a1 = ip4(10, 0, 0, 1);
	struct sock *first = f.new_sock(a1, true), *second = f.new_sock(a1, true);
	ASSERT_EQ(inet_csk_get_port(first, 8080), 0);
	ASSERT_EQ(inet_csk_get_port(second, 8080), 0);
	struct bind_bucket *tb = inet_csk(first)->bind_bucket;
	ASSERT_EQ(tb, inet_csk(second)->bind_bucket) << "one bucket per port";
	// 1 says that every owner allows reuse and none listens, so a further reuser may join without
	// going through the owners.
	EXPECT_EQ(tb->reuse_state, 1);
	EXPECT_EQ(inet_sk(second)->local_port, 8080);

	// The state must change before the second call, since get_port looks at it to decide whether
	// the bucket may keep its shortcut.
	second->state = TCP_LISTEN; // listen's second look at the port
	ASSERT_EQ(inet_csk_get_port(second, 8080), 0);
	EXPECT_EQ(tb->reuse_state, 0) << "a listener ends joining without checks";
	// A reuser on the any address would have been let in a moment ago. With the shortcut gone the
	// owners are compared, and the listener refuses it.
	struct sock *third = f.new_sock(0, true);
	EXPECT_EQ(inet_csk_get_port(third, 8080), 1) << "overlaps the listener";
	// A refused bind leaves no trace on the sock: it has no bucket and no port to give back.
	EXPECT_EQ(inet_csk(third)->bind_bucket, nullptr);
	EXPECT_EQ(inet_sk(third)->local_port, 0);

	// leaving the port: the bucket goes with its last owner
	inet_put_port(first);
	EXPECT_EQ(inet_sk(first)->local_port, 0);
	// The second owner is the last one, so this put also frees the bucket. After the first put
	// alone the bucket still has to exist.
	inet_put_port(second);
	for (auto &head : f.bheads)
		EXPECT_TRUE(hlist_empty(&head.chain));
}

TEST(InetBind, AutomaticPortSkipsUsedOnes)
{
	inet_tables_fixture f;
	host_port_low = 40000;
	host_port_high = 40002;
	// random32 is 0 here: the walk starts at the range's low end
	ASSERT_EQ(inet_csk_get_port(f.new_sock(), 40000), 0);
	// 40000 is taken, so the walk moves on to 40001, and the next sock gets 40002. That uses up
	// the range of three, and the last request fails.
	struct sock *sk = f.new_sock();
	ASSERT_EQ(inet_csk_get_port(sk, 0), 0);
	EXPECT_EQ(inet_sk(sk)->local_port, 40001);
	ASSERT_EQ(inet_csk_get_port(f.new_sock(), 0), 0);
	EXPECT_EQ(inet_csk_get_port(f.new_sock(), 0), 1) << "every port of the range has a bucket";
}

// Sets the port directly and takes no bind bucket, since the listener look-up works from the hash
// table alone. The state must be set before inet_hash, which picks the table by it.
struct sock *listener(inet_tables_fixture &f, u32 addr, int ifindex)
{
	struct sock *sk = f.new_sock(addr, false, ifindex);
	inet_sk(sk)->local_port = 8080;
	sk->state = TCP_LISTEN;
	inet_hash(sk);
	return sk;
}

// A listener on any address and any interface scores 1. A matching address adds 2 and a matching
// interface adds 2, so the scores seen here are 1, 3 and 5. A bound address or interface that does
// not match rules the listener out, whatever else fits.
TEST(InetLookup, ListenerScores)
{
	inet_tables_fixture f;
	const u32 dst = ip4(192, 0, 2, 1);
	struct sock *any = listener(f, 0, 0);
	EXPECT_EQ(__inet_lookup_listener(f.net.net.get(), &f.h, dst, 8080, 4), any) << "the only listener";
	EXPECT_EQ(__inet_lookup_listener(f.net.net.get(), &f.h, dst, 8081, 4), nullptr);
	struct sock *bound = listener(f, dst, 0);
	// Bound to a different address and so ruled out. It only has to stay out of the results.
	struct sock *other = listener(f, ip4(192, 0, 2, 9), 0);
	EXPECT_EQ(__inet_lookup_listener(f.net.net.get(), &f.h, dst, 8080, 4), bound) << "score 3 beats 1";
	struct sock *with_if = listener(f, dst, 4);
	listener(f, dst, 0); // hashed after: nearer the head, but 5 ends the walk first only if reached
	EXPECT_EQ(__inet_lookup_listener(f.net.net.get(), &f.h, dst, 8080, 4), with_if) << "score 5";
	EXPECT_EQ(__inet_lookup_listener(f.net.net.get(), &f.h, dst, 8080, 7), f.socks.back()->sk())
		<< "another interface: of the two score-3 ones the later hashed";
	// One is the sock's own reference and one comes from the single look-up above that returned
	// it. The look-ups that merely passed over it must not have kept any.
	EXPECT_EQ(atomic_read(&bound->refcnt), 2) << "a result comes referenced";

	// ties among any-address listeners: the head of the chain wins
	inet_tables_fixture g;
	listener(g, 0, 0);
	struct sock *later = listener(g, 0, 0);
	EXPECT_EQ(__inet_lookup_listener(g.net.net.get(), &g.h, dst, 8080, 1), later);
	(void)other;
}

// Makes an established sock without going through bind or connect, so it has a port number but no
// bind bucket. The local port is kept in host order and the remote one in network order, as the
// look-ups take them.
struct sock *connected(inet_tables_fixture &f, u32 laddr, u16 lport, u32 raddr, u16 rport, int ifindex)
{
	struct sock *sk = f.new_sock(laddr, false, ifindex);
	sk->state = TCP_ESTABLISHED;
	inet_sk(sk)->local_port = lport;
	inet_sk(sk)->dest_addr = raddr;
	inet_sk(sk)->dest_port = n16(rport);
	inet_hash(sk);
	return sk;
}

TEST(InetLookup, EstablishedThenTimeWait)
{
	inet_tables_fixture f;
	struct net_namespace *net = f.net.net.get();
	const u32 l = ip4(192, 0, 2, 1), r = ip4(192, 0, 2, 254);
	struct sock *on3 = connected(f, l, 8080, r, 5000, 3);
	EXPECT_EQ(__inet_lookup_established(net, &f.h, r, n16(5000), l, 8080, 3), on3);
	EXPECT_EQ(__inet_lookup_established(net, &f.h, r, n16(5000), l, 8080, 4), nullptr)
		<< "bound to interface 3, the packet came on 4";
	// A remote port that differs by one must miss: all of the four-tuple counts, not just the hash
	// chain.
	EXPECT_EQ(__inet_lookup_established(net, &f.h, r, n16(5001), l, 8080, 3), nullptr);
	EXPECT_EQ(atomic_read(&f.prot.inuse), 1);

	// the connection enters time wait: its four-tuple now finds the time-wait sock
	ASSERT_EQ(inet_csk_get_port(on3, 8080), 0);
	// The port was bound just above because connected() takes no bucket. The time-wait sock joins
	// the old sock's bucket, so there has to be one before the hashdance.
	struct inet_timewait_sock *tw = f.new_tw(on3);
	// Puts the time-wait sock into the tables and takes the old one out. The four-tuple stays
	// findable, as the look-up below shows.
	__inet_twsk_hashdance(tw, on3, &f.h);
	EXPECT_EQ(atomic_read(&f.prot.inuse), 0) << "the sock left the table";
	// A time-wait sock comes back through a struct sock pointer, so a caller has to tell the two
	// kinds apart before using more than their common fields.
	EXPECT_EQ(__inet_lookup_established(net, &f.h, r, n16(5000), l, 8080, 3), (struct sock *)tw);
	struct sock *again = connected(f, l, 8080, r, 5000, 0);
	EXPECT_EQ(__inet_lookup_established(net, &f.h, r, n16(5000), l, 8080, 3), again)
		<< "an established sock is found before a time-wait one";
	EXPECT_EQ(atomic_read(&tw->refcnt), 3) << "allocation, table and the first look-up";
	// The sock was not put on death row, so only the table's reference goes. The two puts below
	// give back the look-up's and the allocation's.
	inet_twsk_deschedule(tw, &f.dr);
	EXPECT_EQ(__inet_lookup_established(net, &f.h, r, n16(5000), l, 8080, 3), again);
	inet_twsk_put(tw);
	inet_twsk_put(tw);
}

// Every port of the range belongs to a bound sock, and connect may not share such buckets. It has
// to try each of the ten once and then give up with -99, address not available.
TEST(InetConnect, FullRangeFailsInOnePass)
{
	inet_tables_fixture f;
	host_port_low = 40000;
	host_port_high = 40009;
	for (int port = 40000; port <= 40009; port++)
		ASSERT_EQ(inet_csk_get_port(f.new_sock(), (unsigned short)port), 0);
	struct sock *sk = f.new_sock(ip4(192, 0, 2, 1));
	inet_sk(sk)->dest_addr = ip4(192, 0, 2, 254);
	inet_sk(sk)->dest_port = n16(80);
	sk->state = TCP_SYN_SENT;
	f.dr.hashinfo = &f.h;
	EXPECT_EQ(inet_hash_connect(&f.dr, sk), -99);
	// The failed connect must leave the sock as it was, so that the caller can try again or close
	// it without undoing anything.
	EXPECT_EQ(inet_sk(sk)->local_port, 0);
	EXPECT_EQ(inet_csk(sk)->bind_bucket, nullptr);
	EXPECT_TRUE(hlist_unhashed(&sk->hash_link));
	// Counts over all chains, since a bucket made by mistake could be in any of them. Ten are
	// there from the binds.
	int buckets = 0;
	for (auto &head : f.bheads)
		for (struct hlist_node *n = head.chain.first; n; n = n->next)
			buckets++;
	EXPECT_EQ(buckets, 10) << "no bucket made";
}

// Leaves local_port at 0, which is what makes inet_hash_connect choose a port.
struct sock *connecting(inet_tables_fixture &f, u32 raddr, u16 rport)
{
	struct sock *sk = f.new_sock(ip4(192, 0, 2, 1));
	inet_sk(sk)->dest_addr = raddr;
	inet_sk(sk)->dest_port = n16(rport);
	sk->state = TCP_SYN_SENT;
	return sk;
}

TEST(InetConnect, SharesConnectPortsAndTakesOverTimeWait)
{
	inet_tables_fixture f;
	// With a single port to choose from, every later connect either shares 40000 or fails, and no
	// other port can hide a wrong decision.
	host_port_low = 40000;
	host_port_high = 40000;
	inet_sk(f.new_sock())->local_port = 0;
	struct sock *a = connecting(f, ip4(192, 0, 2, 254), 80);
	ASSERT_EQ(inet_hash_connect(&f.dr, a), 0);
	EXPECT_EQ(inet_sk(a)->local_port, 40000);
	EXPECT_EQ(inet_sk(a)->source_port, n16(40000));
	// -1 marks a bucket that connect made. Other connects may share it as long as their
	// four-tuples differ.
	EXPECT_EQ(inet_csk(a)->bind_bucket->reuse_state, -1);
	EXPECT_FALSE(hlist_unhashed(&a->hash_link));

	struct sock *b = connecting(f, ip4(192, 0, 2, 253), 80);
	ASSERT_EQ(inet_hash_connect(&f.dr, b), 0) << "another destination shares the port";
	EXPECT_EQ(inet_csk(b)->bind_bucket, inet_csk(a)->bind_bucket);
	EXPECT_EQ(inet_hash_connect(&f.dr, connecting(f, ip4(192, 0, 2, 254), 80)), -99) << "same four-tuple";

	// a closes into time wait; a reusable time-wait pair is taken over once
	a->state = TCP_TIME_WAIT;
	// The time-wait sock takes over a's place in the tables and in the bucket, so this has to come
	// before inet_put_port(a). Death row and the table hold their own references, so the
	// allocation's can be given back at once.
	struct inet_timewait_sock *tw = f.new_tw(a);
	__inet_twsk_hashdance(tw, a, &f.h);
	inet_twsk_schedule(tw, &f.dr, TCP_TW_PERIOD, TCP_TW_PERIOD);
	inet_twsk_put(tw);
	inet_put_port(a);
	EXPECT_EQ(inet_hash_connect(&f.dr, connecting(f, ip4(192, 0, 2, 254), 80)), -99) << "not reusable";
	EXPECT_EQ(f.net.netstat(NET_MIB_TWRECYCLED), 0u);
	// From here on the protocol's check answers that the old time-wait pair may be reused. The
	// same connect that failed just before now succeeds.
	f.tw_unique = 1;
	struct sock *c = connecting(f, ip4(192, 0, 2, 254), 80);
	ASSERT_EQ(inet_hash_connect(&f.dr, c), 0);
	EXPECT_EQ(f.net.netstat(NET_MIB_TWRECYCLED), 1u);
	EXPECT_EQ(f.dr.doomed_count, 0) << "the taken-over sock left death row";
	// The look-up must find the new sock under the old four-tuple, which shows that the time-wait
	// sock has left the established table too.
	EXPECT_EQ(__inet_lookup_established(f.net.net.get(), &f.h, ip4(192, 0, 2, 254), n16(80), ip4(192, 0, 2, 1),
					    40000, 0),
		  c);
	// Gives back the reference that the successful look-up took.
	sock_put(c);
}

// Time-wait socks for a death row; freed by the death row's kills.
struct inet_timewait_sock *doomed(inet_tables_fixture &f, u16 rport)
{
	struct sock *sk = connected(f, ip4(192, 0, 2, 1), 8080, ip4(192, 0, 2, 254), rport, 0);
	sk->reuse = 1; // shares the port with the earlier ones' time-wait socks
	// connected() sets only the port number, so the bucket is taken here. The check inside is an
	// EXPECT because gtest's ASSERT macros need a function that returns void.
	if (!inet_csk(sk)->bind_bucket) {
		EXPECT_EQ(inet_csk_get_port(sk, 8080), 0);
	}
	struct inet_timewait_sock *tw = f.new_tw(sk);
	__inet_twsk_hashdance(tw, sk, &f.h);
	// The time-wait sock already owns a place in the bucket, so the port stays in use after the
	// full sock lets go. The caller gets the allocation's reference, and the table holds another.
	inet_put_port(sk);
	return tw;
}

int slot_length(struct hlist_head *slot)
{
	int n = 0;
	for (struct hlist_node *p = slot->first; p; p = p->next)
		n++;
	return n;
}

// Death row has 8 slots of 7500 ticks, and a timeout is rounded up to whole slots. 10000 takes 2.
// 60000 would take 8, a full turn ending on the current slot, and so is held to 7. Short timeouts
// go to the finer calendar, whose slots are 128 ticks.
TEST(InetDeathRow, SlotsForTimeouts)
{
	inet_tables_fixture f;
	jiffies = 100000;
	// Starting at 3 makes the slot wrap: (3 + 7) & 7 is 2. A start at 0 would not show a missing
	// wrap.
	f.dr.slot = 3;
	struct inet_timewait_sock *tw = doomed(f, 5000);
	inet_twsk_schedule(tw, &f.dr, 60000, TCP_TW_PERIOD);
	EXPECT_EQ(slot_length(&f.dr.cells[(3 + 7) & 7]), 1) << "60000: 7 slots ahead";
	EXPECT_EQ(tw->tw_death_time, 160000u);
	EXPECT_TRUE(timer_pending(&f.dr.slow_slot_timer));
	// The timer is set for the next slot, one period away, and not for this sock's own death.
	EXPECT_EQ(f.dr.slow_slot_timer.expires, 100000u + 7500);
	EXPECT_EQ(atomic_read(&tw->refcnt), 3) << "allocation, table, death row";
	// The sock is already on death row, so it is moved: taken out of slot 2 and put into slot 5,
	// with the count of doomed socks still at 1.
	inet_twsk_schedule(tw, &f.dr, 10000, TCP_TW_PERIOD);
	EXPECT_EQ(slot_length(&f.dr.cells[(3 + 7) & 7]), 0);
	EXPECT_EQ(slot_length(&f.dr.cells[(3 + 2) & 7]), 1) << "10000: 2 slots ahead";
	EXPECT_EQ(atomic_read(&tw->refcnt), 3) << "rescheduling adds no reference";
	EXPECT_EQ(f.dr.doomed_count, 1);

	inet_twsk_schedule(tw, &f.dr, 200, TCP_TW_PERIOD);
	EXPECT_EQ(slot_length(&f.dr.calendar_slots[2]), 1) << "200: calendar slot 2";
	// The calendar was idle, so its first use puts the hand at slot 0 as of now. 200 ticks round
	// up to two slots, hence 256 from now and not 200.
	EXPECT_EQ(f.dr.calendar_hand, 0);
	EXPECT_EQ(f.dr.calendar_timer.expires, 100000u + 256);
	EXPECT_EQ(tw->tw_death_time, 100256u);

	// the calendar's tick kills it once its slot's time has come
	jiffies = 100255;
	// One tick too early. The hand passes the empty slots, stops at slot 2 and sets the timer for
	// the moment when that slot is due.
	inet_twdr_twcal_tick((unsigned long)&f.dr);
	EXPECT_EQ(f.dr.doomed_count, 1) << "not yet";
	EXPECT_EQ(f.dr.calendar_hand, 2);
	EXPECT_EQ(f.dr.calendar_timer.expires, 100256u);
	// Only the table and death row hold the sock after this, so the kill below is what frees it.
	inet_twsk_put(tw); // the allocation's reference
	jiffies = 100256;
	inet_twdr_twcal_tick((unsigned long)&f.dr);
	EXPECT_EQ(f.dr.doomed_count, 0);
	EXPECT_EQ(f.dr.calendar_hand, -1) << "idle again";
	// The slower timer was started by the first schedule. It must stop as well once no doomed sock
	// is left, or it would go on firing for nothing.
	EXPECT_FALSE(timer_pending(&f.dr.slow_slot_timer));
	// Deaths by the calendar have a counter of their own. The ones by the slow timer are counted
	// in NET_MIB_TW, as the next test shows.
	EXPECT_EQ(f.net.netstat(NET_MIB_TWKILLED), 1u);
	for (auto &head : f.bheads)
		EXPECT_TRUE(hlist_empty(&head.chain)) << "the bind bucket went with its last owner";
}

TEST(InetDeathRow, LargeSlotIsFinishedByTheWork)
{
	inet_tables_fixture f;
	jiffies = 5000;
	// All 250 get the same timeout, so they share one slot. Giving up the allocation's reference
	// leaves them to be freed by the kill.
	for (int i = 0; i < 250; i++) {
		struct inet_timewait_sock *tw = doomed(f, (u16)(1000 + i));
		inet_twsk_schedule(tw, &f.dr, 60000, TCP_TW_PERIOD);
		inet_twsk_put(tw);
	}
	f.dr.slot = 7; // the slot they went to
	inet_twdr_hangman((unsigned long)&f.dr);
	EXPECT_EQ(f.net.netstat(NET_MIB_TW), 101u) << "the timer's quota";
	// 101 die in the timer itself and 149 remain, so a crowded slot cannot hold up the timer for
	// long.
	EXPECT_EQ(f.dr.doomed_count, 149);
	// The unfinished slot is marked by its bit, since the work runs later and must know which
	// slots to clear.
	EXPECT_EQ(f.dr.work_slots, 1u << 7);
	EXPECT_EQ(host_work_scheduled, 1);
	// The hand moves on from 7 to 0 even though the slot is not empty. What is left there now
	// belongs to the work.
	EXPECT_EQ(f.dr.slot, 0);
	// Called by hand, as the fake only counts that work was scheduled. It finishes the marked slot
	// and clears its bit.
	inet_twdr_twkill_work(&f.dr.kill_work);
	EXPECT_EQ(f.net.netstat(NET_MIB_TW), 250u);
	EXPECT_EQ(f.dr.doomed_count, 0);
	EXPECT_EQ(f.dr.work_slots, 0u);
	for (auto &b : f.ebuckets)
		EXPECT_TRUE(hlist_empty(&b.twchain));
}

TEST(InetDeathRow, DescheduleAfterLeavingTheTables)
{
	inet_tables_fixture f;
	struct inet_timewait_sock *tw = doomed(f, 5000);
	inet_twsk_schedule(tw, &f.dr, 60000, TCP_TW_PERIOD);
	// There are four references now: allocation, table, death row and this one. The extra one
	// keeps the sock alive, so its count can still be read after both deschedules.
	atomic_inc(&tw->refcnt); // a caller's
	inet_twsk_deschedule(tw, &f.dr);
	EXPECT_EQ(atomic_read(&tw->refcnt), 2) << "death row's and the table's went";
	// The sock is on neither list any more, so nothing is dropped. If the call did not check for
	// that, it would take references that belong to others.
	inet_twsk_deschedule(tw, &f.dr);
	EXPECT_EQ(atomic_read(&tw->refcnt), 2) << "a second time changes nothing";
	inet_twsk_put(tw);
	inet_twsk_put(tw);
}

} // namespace

namespace {

// Shared by the tests of the request queue below. Each clears it just before the step whose
// effects it counts.
struct synq_counts {
	int sent, freed;
} synq;
// Returning 0 says that the SYN-ACK went out, so the queue treats the request as retried.
int count_rtx(struct sock *listener, struct request_sock *req)
{
	synq.sent++;
	return 0;
}
void count_free(struct request_sock *req) { synq.freed++; }

TEST(InetListen, TableSizesRefusalsAndAccept)
{
	inet_tables_fixture f;
	// log is the base-2 logarithm of slots. 0 and 5 both get the smallest table of 16; 128 gets
	// 256, so an exact power of two still goes up to the next; and 1000 is cut to 512 where
	// rounding up would give 1024.
	struct Case {
		int backlog;
		u32 slots;
		u8 log;
	} cases[] = {{0, 16, 4}, {5, 16, 4}, {128, 256, 8}, {1000, 512, 9}};
	u16 port = 9000;
	for (const Case &c : cases) {
		struct sock *sk = f.new_sock();
		// Each case has its own port. listen_start binds the sock to the number it finds in
		// local_port.
		inet_sk(sk)->local_port = port++;
		ASSERT_EQ(inet_csk_listen_start(sk, c.backlog), 0) << c.backlog;
		struct syn_queue *q = inet_csk(sk)->accept_queue.syn_queue;
		EXPECT_EQ(q->table_size, c.slots) << "backlog " << c.backlog;
		EXPECT_EQ(q->max_len_log, c.log) << "backlog " << c.backlog;
		EXPECT_EQ(sk->state, TCP_LISTEN);
		EXPECT_EQ(inet_sk(sk)->source_port, n16(inet_sk(sk)->local_port));
		EXPECT_EQ(__inet_lookup_listener(f.net.net.get(), &f.h, ip4(192, 0, 2, 1), inet_sk(sk)->local_port, 0),
			  sk);
		int err = 0;
		// 04000 is the non-blocking flag. With an empty queue the call must return at once with
		// -11, try again.
		EXPECT_EQ(inet_csk_accept(sk, 04000, &err), nullptr);
		EXPECT_EQ(err, -11) << "non-blocking and nothing to accept";
		// Undone by hand in the reverse order: first out of the look-up table so no packet can
		// find it, then off the port, and the queue last.
		inet_unhash(sk);
		inet_put_port(sk);
		reqsk_listen_queue_destroy(&inet_csk(sk)->accept_queue);
	}
	struct sock *sk = f.new_sock();
	inet_sk(sk)->local_port = 9100;
	ASSERT_EQ(inet_csk_get_port(f.new_sock(), 9100), 0);
	// The sock only carries the port number, while another sock owns the bucket. The second port
	// check inside listen_start finds this and fails with -98, address in use.
	EXPECT_EQ(inet_csk_listen_start(sk, 5), -98) << "the port is taken";
	EXPECT_EQ(sk->state, TCP_CLOSE);
	// The queue is allocated before the port check, so the failure path has to free it again and
	// set the state back to closed.
	EXPECT_EQ(inet_csk(sk)->accept_queue.syn_queue, nullptr);
	EXPECT_TRUE(hlist_unhashed(&sk->hash_link));
	int err = 0;
	// The flags would allow waiting here. The state must be checked first, or the call would sleep
	// on a sock that gets no connections.
	EXPECT_EQ(inet_csk_accept(sk, 0, &err), nullptr);
	EXPECT_EQ(err, -22) << "not listening";
}

TEST(InetListen, CrowdedSynTableLowersTheRetryThreshold)
{
	inet_tables_fixture f;
	// A real cache is needed, as the queue gives the requests' memory back to it.
	struct kmem_cache *cache = kmem_cache_create("request_sock_TCP", sizeof(struct tcp_request_sock), 0, 0, nullptr);
	struct request_kind_ops ops = {.family = 2, .obj_size = sizeof(struct tcp_request_sock), .slab = cache,
				       .rtx_syn_ack = count_rtx, .destructor = count_free};
	struct sock *sk = f.new_sock();
	sk->state = TCP_LISTEN;
	ASSERT_EQ(reqsk_listen_queue_alloc(&inet_csk(sk)->accept_queue, 256), 0);
	struct syn_queue *q;
	q = inet_csk(sk)->accept_queue.syn_queue;
	jiffies = 50000;
	std::vector<struct request_sock *> reqs;
	for (int i = 0; i < 200; i++) {
		auto *req = (struct request_sock *)kmem_cache_alloc(cache, 0);
		__builtin_memset(req, 0, sizeof(struct tcp_request_sock));
		req->ops = &ops;
		inet_rsk(req)->remote_addr = ip4(198, 51, 100, 1 + i % 200);
		inet_rsk(req)->remote_port = n16((u16)(20000 + i));
		// A timeout of 0 makes every request due at 50000, so all of them have expired when the
		// clock reads 50001.
		inet_csk_reqsk_queue_hash_add(sk, req, 0);
		// Set after the add, so that the add cannot overwrite it. Ten requests have 0
		// retransmissions, 95 have 1 and 95 have 2, which gives the 105 and 95 expected below.
		req->retrans = i < 10 ? 0 : i < 105 ? 1 : 2;
		reqs.push_back(req);
	}
	// Young requests are those not yet retransmitted, here the first ten. The count is corrected
	// by hand because retrans was changed behind the queue's back.
	q->pending_young = 10;
	EXPECT_EQ(q->pending, 200);
	jiffies = 50001;
	synq = {};
	// One call has to deal with every slot: the 105 retried and the 95 dropped make up all 200.
	inet_csk_reqsk_queue_prune(sk, 200, 200, 120000);
	EXPECT_EQ(synq.sent, 105) << "retried below 2 retransmissions";
	EXPECT_EQ(synq.freed, 95) << "those at 2 expire: the threshold fell from 5 to 2";
	EXPECT_EQ(q->pending, 105);
	// The ten young ones have now been retransmitted once and no longer count as young.
	EXPECT_EQ(q->pending_young, 0);
	struct request_sock **prev = nullptr;
	// The first request started at 0. It is now at 1, and its next time limit is 50001 + (200 <<
	// 1), so each retry doubles the wait.
	struct request_sock *r = inet_csk_search_req(sk, &prev, n16(20000), ip4(198, 51, 100, 1), 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->retrans, 1);
	EXPECT_EQ(r->expires, 50001u + 400) << "timeout << retrans";
	// prev is the link that points at the request, so a caller can unlink it without walking the
	// chain again.
	EXPECT_EQ(*prev, r);
	EXPECT_TRUE(timer_pending(&sk->timer)) << "requests remain";
	// Frees the 105 that are left, which brings the total to 200. The cache can only be destroyed
	// after that, when none of its objects is in use.
	reqsk_listen_queue_destroy(&inet_csk(sk)->accept_queue);
	EXPECT_EQ(synq.freed, 200);
	kmem_cache_destroy(cache);
}

} // namespace

namespace {

// Time-wait socks get 16 for each head up to 1024 heads and a fixed 180000 from 4096 on, where 16
// for each would give only 65536. Orphans go from 8 for each head to 2. The SYN backlog stays
// within 128 and 1024.
TEST(InetTables, LimitsFollowTheBindTableSize)
{
	struct Case {
		unsigned int heads;
		int tw, orphans, syn;
	} cases[] = {
		{256, 4096, 2048, 128},   {512, 8192, 4096, 128},   {1024, 16384, 8192, 256},
		{4096, 180000, 8192, 1024}, {65536, 180000, 131072, 1024},
	};
	for (const Case &c : cases) {
		// Starting from 0 makes a limit that the function forgot to set fail the comparison.
		int tw = 0, orphans = 0, syn = 0;
		tcp_limits_for_bind_size(c.heads, &tw, &orphans, &syn);
		EXPECT_EQ(tw, c.tw) << c.heads << " heads";
		EXPECT_EQ(orphans, c.orphans) << c.heads << " heads";
		EXPECT_EQ(syn, c.syn) << c.heads << " heads";
	}
}

} // namespace

namespace {

// Socks of two namespaces lie side by side in the same tables and the same death-row slot. The
// purge must pick by namespace and family, and leave its neighbours linked.
TEST(InetDeathRow, PurgeTakesOnlyTheNamespacesSocks)
{
	inet_tables_fixture f;
	tcp_test_net other;
	std::vector<struct inet_timewait_sock *> mine, theirs;
	for (int i = 0; i < 6; i++) {
		struct inet_timewait_sock *tw = doomed(f, (u16)(6000 + i));
		// Changed after hashing, so the sock stays in the chain where it was put. The purge goes
		// through the chains and compares the namespace there.
		if (i % 2)
			tw->net = other.net.get(); // as if made in another namespace
		inet_twsk_schedule(tw, &f.dr, 60000, TCP_TW_PERIOD);
		(i % 2 ? theirs : mine).push_back(tw);
	}
	// Each purged sock loses two references, the table's and death row's. Three of the six go, and
	// the doomed count falls to 3.
	inet_twsk_purge(f.net.net.get(), &f.h, &f.dr, 2);
	for (struct inet_timewait_sock *tw : mine) {
		EXPECT_TRUE(hlist_unhashed(&tw->hash_link));
		EXPECT_EQ(atomic_read(&tw->refcnt), 1) << "only the allocation's is left";
		inet_twsk_put(tw);
	}
	for (struct inet_timewait_sock *tw : theirs)
		EXPECT_FALSE(hlist_unhashed(&tw->hash_link));
	EXPECT_EQ(f.dr.doomed_count, 3);
	// The namespace matches but the family does not, so nothing may be touched.
	inet_twsk_purge(other.net.get(), &f.h, &f.dr, 10);
	EXPECT_EQ(f.dr.doomed_count, 3) << "another family is left alone";
	inet_twsk_purge(other.net.get(), &f.h, &f.dr, 2);
	EXPECT_EQ(f.dr.doomed_count, 0);
	// The second purge left these with the allocation's reference alone, and this put frees them.
	for (struct inet_timewait_sock *tw : theirs)
		inet_twsk_put(tw);
}

TEST(InetListen, AckedRequestsRetryUpToTheDeferLimit)
{
	inet_tables_fixture f;
	struct kmem_cache *cache = kmem_cache_create("request_sock_TCP", sizeof(struct tcp_request_sock), 0, 0, nullptr);
	struct request_kind_ops ops = {.family = 2, .obj_size = sizeof(struct tcp_request_sock), .slab = cache,
				       .rtx_syn_ack = count_rtx, .destructor = count_free};
	struct sock *sk = f.new_sock();
	sk->state = TCP_LISTEN;
	ASSERT_EQ(reqsk_listen_queue_alloc(&inet_csk(sk)->accept_queue, 16), 0);
	// Raises the limit to 7, but only for requests whose handshake ACK has already come in.
	inet_csk(sk)->accept_queue.defer_accept = 7;
	jiffies = 1000;
	// past the ordinary limit of 5: acked ones go on until 7, the others expire
	struct Row {
		u8 retrans;
		bool acked;
		// Unacknowledged requests survive below 5 and acknowledged ones below 7. So 5 is dropped
		// or kept depending on acked, and 7 is dropped even when acknowledged. Three stay and are
		// retried, two are freed.
		bool kept;
	} rows[] = {{5, false, false}, {5, true, true}, {6, true, true}, {7, true, false}, {4, false, true}};
	struct request_sock *reqs[5];
	for (int i = 0; i < 5; i++) {
		auto *req = (struct request_sock *)kmem_cache_alloc(cache, 0);
		__builtin_memset(req, 0, sizeof(struct tcp_request_sock));
		req->ops = &ops;
		// All five share one address and differ by port, so the search below tells them apart by
		// port alone.
		inet_rsk(req)->remote_addr = ip4(198, 51, 100, 7);
		inet_rsk(req)->remote_port = n16((u16)(30000 + i));
		inet_csk_reqsk_queue_hash_add(sk, req, 0);
		req->retrans = rows[i].retrans;
		inet_rsk(req)->acked = rows[i].acked;
		reqs[i] = req;
	}
	// None of the rows has 0 retransmissions, so none is young, although the adds counted them so.
	inet_csk(sk)->accept_queue.syn_queue->pending_young = 0;
	jiffies = 1001;
	synq = {};
	inet_csk_reqsk_queue_prune(sk, 200, 200, 120000);
	EXPECT_EQ(synq.sent, 3);
	EXPECT_EQ(synq.freed, 2);
	for (int i = 0; i < 5; i++) {
		struct request_sock **prev;
		struct request_sock *found =
			inet_csk_search_req(sk, &prev, n16((u16)(30000 + i)), ip4(198, 51, 100, 7), 0);
		EXPECT_EQ(found != nullptr, rows[i].kept) << "row " << i;
		// A dropped request has been freed. Its old pointer in reqs is compared only when the
		// search finds something, and it is not followed.
		if (found) {
			EXPECT_EQ(found, reqs[i]);
		}
	}
	reqsk_listen_queue_destroy(&inet_csk(sk)->accept_queue);
	kmem_cache_destroy(cache);
}

} // namespace

namespace {

int disconnects, destroys;
// Sets the state to closed, as a protocol's own disconnect does, because the child is destroyed
// right after this call.
int count_disconnect(struct sock *sk, int flags)
{
	disconnects++;
	sk->state = TCP_CLOSE;
	return 0;
}
void count_destroy(struct sock *sk) { destroys++; }

// Stopping a listener has to clear two places: children that are complete but not yet accepted are
// disconnected and destroyed, and requests still in the SYN table are simply freed.
TEST(InetListen, StopDestroysUnacceptedChildren)
{
	inet_tables_fixture f;
	atomic_t orphans = {};
	f.prot.disconnect = count_disconnect;
	f.prot.destroy = count_destroy;
	// Orphans are counted through this pointer. Raising it before the destroy and lowering it
	// afterwards must balance to 0.
	f.prot.orphan_count = &orphans;
	struct kmem_cache *cache = kmem_cache_create("request_sock_TCP", sizeof(struct tcp_request_sock), 0, 0, nullptr);
	struct request_kind_ops ops = {.family = 2, .obj_size = sizeof(struct tcp_request_sock), .slab = cache,
				       .rtx_syn_ack = count_rtx, .destructor = count_free};
	struct sock *sk = f.new_sock();
	inet_sk(sk)->local_port = 9300;
	ASSERT_EQ(inet_csk_listen_start(sk, 8), 0);
	struct listener_queue *queue = &inet_csk(sk)->accept_queue;
	struct sock *children[2];
	for (auto &child : children) {
		child = f.new_sock();
		set_bit(SOCK_DEAD, &child->flags); // as orphaning leaves it
		// Leaves one reference, so the last put made by listen_stop brings the count to 0, which
		// the end of the test checks.
		atomic_set(&child->refcnt, 1);
		auto *req = (struct request_sock *)kmem_cache_alloc(cache, 0);
		__builtin_memset(req, 0, sizeof(struct tcp_request_sock));
		req->ops = &ops;
		req->child = child;
		// Appends at the tail by hand, as a finished handshake would. An empty queue has no tail,
		// so the first request becomes the head.
		if (queue->accept_tail)
			queue->accept_tail->next = req;
		else
			queue->accept_head = req;
		queue->accept_tail = req;
		// The backlog count has to match the queue's length, because the stop lowers it once for
		// each child it takes off.
		inet_csk_ack_backlog(sk)++;
	}
	// one request still waits in the SYN table: it goes without a reset
	auto *pending = (struct request_sock *)kmem_cache_alloc(cache, 0);
	__builtin_memset(pending, 0, sizeof(struct tcp_request_sock));
	pending->ops = &ops;
	// The timeout of 3000 has not run out, so the request goes because the listener stops and not
	// because it expired.
	inet_csk_reqsk_queue_hash_add(sk, pending, 3000);
	disconnects = destroys = 0;
	synq = {};
	inet_csk_listen_stop(sk);
	EXPECT_EQ(disconnects, 2);
	EXPECT_EQ(destroys, 2);
	EXPECT_EQ(atomic_read(&orphans), 0) << "counted as orphans, then destroyed";
	EXPECT_EQ(inet_csk_ack_backlog(sk), 0);
	EXPECT_EQ(queue->accept_head, nullptr);
	EXPECT_EQ(queue->syn_queue, nullptr);
	// The destructor runs for the pending request only. The two accepted ones give back their
	// memory without it, so the count is 1 and not 3.
	EXPECT_EQ(synq.freed, 1) << "the pending request";
	EXPECT_EQ(synq.sent, 0);
	for (struct sock *child : children)
		EXPECT_EQ(atomic_read(&child->refcnt), 0) << "the final reference went";
	// listen_stop clears the queue but leaves the sock hashed and bound, so both are undone here.
	// The cache goes last, once all three requests are back in it.
	inet_unhash(sk);
	inet_put_port(sk);
	kmem_cache_destroy(cache);
}

} // namespace
