// The protocol-side sock: the socket lock with its backlog, and protocol
// registration with its in-use slots.
#include <net/net_namespace.h>
#include <quarn/bottom_half.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/pipe_fs.h>
#include <quarn/skbuff.h>
#include <quarn/net.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>

namespace {

struct order_sock {
	struct sock sk;
	int seen[8];
	int count;
};

int record_rcv(struct sock *sk, struct skbuff *skb)
{
	auto *o = (struct order_sock *)sk;
	if (o->count < 8)
		o->seen[o->count++] = skb->data[0];
	kfree_skb(skb);
	return 7;
}

struct skbuff *numbered(int n)
{
	struct skbuff *skb = skb_new(16, GFP_KERNEL);
	*skb_put(skb, 1) = (unsigned char)n;
	return skb;
}

// What the receive softirq does with a packet for a socket.
void softirq_receive(struct sock *sk, struct skbuff *skb)
{
	local_bh_disable();
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk))
		sk->backlog_rcv(sk, skb);
	else
		sock_backlog_append(sk, skb);
	bh_unlock_sock(sk);
	local_bh_enable();
}

struct transport_protocol order_proto = {.obj_size = sizeof(order_sock), .name = "KTORDER"};

void backlog_runs_in_arrival_order_on_release(struct ktest *t)
{
	KEXPECT_EQ(t, proto_register(&order_proto, 1), 0);
	struct sock *sk = sk_alloc(&init_net, 1, GFP_KERNEL, &order_proto);
	KEXPECT(t, sk != nullptr);
	if (!sk)
		return;
	auto *o = (struct order_sock *)sk;
	sock_init_data(nullptr, sk);
	KEXPECT(t, sk->sleep == nullptr);
	sk->backlog_rcv = record_rcv;

	lock_sock(sk);
	for (int n = 1; n <= 3; n++)
		softirq_receive(sk, numbered(n));
	KEXPECT_EQ(t, o->count, 0);
	release_sock(sk);
	KEXPECT_EQ(t, o->count, 3);
	KEXPECT_EQ(t, o->seen[0] * 100 + o->seen[1] * 10 + o->seen[2], 123);
	KEXPECT_EQ(t, sk->lock.owned, 0);
	KEXPECT(t, sk->backlog.head == nullptr && sk->backlog.tail == nullptr);

	// not owned: processed at once, the look-up reference dropped
	sock_hold(sk);
	local_bh_disable();
	int rc = sk_receive_skb(sk, numbered(4), 0);
	local_bh_enable();
	KEXPECT_EQ(t, rc, 7);
	KEXPECT_EQ(t, o->count, 4);
	KEXPECT_EQ(t, atomic_read(&sk->refcnt), 1);
	// owned: queued, answered 0
	lock_sock(sk);
	sock_hold(sk);
	local_bh_disable();
	rc = sk_receive_skb(sk, numbered(5), 0);
	local_bh_enable();
	KEXPECT_EQ(t, rc, 0);
	KEXPECT_EQ(t, o->count, 4);
	release_sock(sk);
	KEXPECT_EQ(t, o->count, 5);
	// in-use counts per namespace, whichever processor added them
	int before = sock_prot_inuse_get(&init_net, &order_proto);
	sock_prot_inuse_add(&init_net, &order_proto, 2);
	sock_prot_inuse_add(&init_net, &order_proto, -1);
	KEXPECT_EQ(t, sock_prot_inuse_get(&init_net, &order_proto), before + 1);
	sock_prot_inuse_add(&init_net, &order_proto, -1);
	sock_put(sk);
	proto_unregister(&order_proto);
}

void in_use_slots_run_out_into_the_last(struct ktest *t)
{
	constexpr int n = PROTO_INUSE_NR + 1;
	auto *protos = (struct transport_protocol *)kzalloc(n * sizeof(struct transport_protocol), GFP_KERNEL);
	KEXPECT(t, protos != nullptr);
	if (!protos)
		return;
	unsigned int taken = 0;
	ktest_capture_start();
	int i = 0;
	for (; i < n; i++) {
		strcpy(protos[i].name, "KTSLOT");
		protos[i].obj_size = sizeof(struct sock);
		if (proto_register(&protos[i], 0))
			break;
		if (protos[i].inuse_index == PROTO_INUSE_NR - 1)
			taken++;
	}
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, i, n);
	KEXPECT(t, taken >= 2);
	KEXPECT_STR_CONTAINS(t, log, "PROTO_INUSE_NR exhausted");
	// newest first on the list
	KEXPECT(t, proto_list.next == &protos[n - 1].node);
	for (int j = 0; j < i; j++)
		proto_unregister(&protos[j]);
	// the slots come back
	KEXPECT_EQ(t, proto_register(&protos[0], 0), 0);
	KEXPECT(t, protos[0].inuse_index < PROTO_INUSE_NR - 1);
	proto_unregister(&protos[0]);
	kfree(protos);
}

void a_sock_knows_its_inode_until_orphaned(struct ktest *t)
{
	struct socket *sock;
	KEXPECT_EQ(t, sock_create_kern(1, 2, 0, &sock), 0);
	if (!sock)
		return;
	struct sock *sk = sock->sk;
	KEXPECT(t, sock_i_ino(sk) != 0);
	KEXPECT_EQ(t, sock_i_uid(sk), 0);
	sock_hold(sk);
	sock_release(sock);
	KEXPECT_EQ(t, sock_i_ino(sk), 0ul);
	sock_put(sk);
}

// A packet of 300 linear bytes and 5000 bytes in two fragments (the
// second crossing into the next page of an order-1 block) spliced into a
// pipe from offset 100: the linear bytes arrive as copies, the fragment
// pages themselves by reference, every byte in order, and the want is kept.
void splice_hands_fragment_pages_by_reference(struct ktest *t)
{
	struct skbuff *skb = skb_new(300, GFP_KERNEL);
	struct page *one = alloc_page(GFP_KERNEL), *two = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	struct pipe_inode_info *pipe = pipe_info_alloc(nullptr);
	KEXPECT(t, skb && one && two && pipe);
	if (!skb || !one || !two || !pipe)
		return;
	pipe->readers = 1;
	auto byte_at = [](unsigned int i) { return (unsigned char)(i * 7 + 3); };
	unsigned char *lin = (unsigned char *)skb_put(skb, 300);
	for (unsigned int i = 0; i < 300; i++)
		lin[i] = byte_at(i);
	unsigned char *p1 = (unsigned char *)page_address(one), *p2 = (unsigned char *)page_address(two);
	for (unsigned int i = 0; i < 2000; i++)
		p1[96 + i] = byte_at(300 + i);
	for (unsigned int i = 0; i < 3000; i++)
		p2[3000 + i] = byte_at(2300 + i);
	struct data_area_info *info = skb_info(skb);
	info->frags[0] = {one, 96, 2000};
	info->frags[1] = {two, 3000, 3000};
	info->frag_count = 2;
	skb->len += 5000;
	skb->paged_len += 5000;
	int one_refs = page_count(one);
	ssize_t moved = skb_splice_into_pipe(skb, 100, pipe, 4500, 0);
	KEXPECT_EQ(t, moved, (ssize_t)4500);
	KEXPECT_EQ(t, page_count(one), one_refs + 1);
	unsigned int pos = 100, bad = 0;
	for (u32 n = 0; n < pipe->buffer_count; n++) {
		struct pipe_buffer *buf = &pipe->slots[pipe_slot(pipe->first_buffer, n)];
		KEXPECT(t, buf->offset + buf->length <= PAGE_SIZE);
		const unsigned char *b = (const unsigned char *)page_address(buf->page) + buf->offset;
		for (u32 i = 0; i < buf->length; i++)
			bad += b[i] != byte_at(pos + i);
		if (pos >= 300 && pos < 2300)
			KEXPECT(t, buf->page == one);
		pos += buf->length;
	}
	KEXPECT_EQ(t, pos, 4600u);
	KEXPECT_EQ(t, bad, 0u);
	// Nothing collected past the end.
	KEXPECT_EQ(t, skb_splice_into_pipe(skb, 5300, pipe, 10, 0), (ssize_t)0);
	while (pipe->buffer_count) {
		struct pipe_buffer *buf = &pipe->slots[pipe->first_buffer];
		pipe_slot_release(pipe, buf);
		pipe->first_buffer = pipe_slot(pipe->first_buffer, 1);
		pipe->buffer_count--;
	}
	pipe_info_free(pipe);
	kfree_skb(skb);
}

} // namespace

KTEST_SUITE(sock, "sock", KTEST_LATE, {"backlog runs in arrival order on release", backlog_runs_in_arrival_order_on_release},
	    {"in-use slots run out into the last", in_use_slots_run_out_into_the_last},
	    {"a sock knows its inode until orphaned", a_sock_knows_its_inode_until_orphaned},
	    {"splice hands fragment pages by reference", splice_hands_fragment_pages_by_reference});
