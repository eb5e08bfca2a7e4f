// /proc/net/tcp: the walk over listeners, their requests, established and
// time-wait sockets of one namespace, and the rows it prints.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <quarn/fs.h>
#include <quarn/proc_fs.h>
#include "fake_seq_file.h"
#include "tcp_open_fakes.h"

namespace {

// The entry that creation hands back and that the fixture stores in pinode.entry, so open is given
// an inode that leads to the same entry the create call got.
struct proc_dir_entry host_tcp_entry;
// Captured when the fixture registers the proc file and used by read() for open and release. It is
// null after proc_net_remove, so a fixture has to exist before anything is read.
const struct file_operations *host_tcp_fops;
struct net_namespace *host_open_net; // the namespace seq_open_net records

} // namespace

extern "C" {
struct proc_dir_entry *proc_net_fops_create(struct net_namespace *net, const char *name, unsigned int mode,
					    const struct file_operations *fops)
{
	host_tcp_fops = fops;
	host_open_net = net;
	return &host_tcp_entry;
}
void proc_net_remove(struct net_namespace *net, const char *name) { host_tcp_fops = nullptr; }
int register_pernet_subsys(struct pernet_ops *ops) { return 0; }
void unregister_pernet_subsys(struct pernet_ops *ops) {}
// Builds the seq_file that read() then drives by hand. The file owns it through private_data until
// seq_release_net frees it.
int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size)
{
	auto *seq = new host_seq_file;
	seq->op = ops;
	// size covers the walk's whole private state, which has to begin with a seq_net_private
	// because the cast below writes net at its start. calloc leaves the rest of that state zero,
	// so no walk inherits anything from the one before.
	seq->priv = calloc(1, (size_t)size);
	((struct seq_net_private *)seq->priv)->net = host_open_net;
	file->private_data = seq;
	return 0;
}
// Frees the private state first, since the pointer to it lives in the object deleted next. The
// printed text goes with that object, which is why read() copies it before releasing.
int seq_release_net(struct inode *inode, struct file *file)
{
	auto *seq = (host_seq_file *)file->private_data;
	free(seq->priv);
	delete seq;
	return 0;
}
struct net_namespace *seq_file_net(struct seq_file *seq) { return ((struct seq_net_private *)seq->priv)->net; }
// A stub that yields no bytes: the tests call start, show, next and stop themselves instead of
// going through a buffer.
ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos) { return 0; }
loff_t seq_lseek(struct file *file, loff_t offset, int origin) { return 0; }
int sock_i_uid(struct sock *sk) { return 0; }
// A fixed inode number that RowsOfEveryKind looks for in the listener's row.
unsigned long sock_i_ino(struct sock *sk) { return 4711; }
}

namespace {

u32 ip4(int a, int b, int c, int d) { return __builtin_bswap32((u32)(a << 24 | b << 16 | c << 8 | d)); }

// One namespace with small hash tables and the sockets linked into them. The chains hold raw
// pointers, so the sockets sit behind unique_ptr and keep their addresses when the vectors grow.
// The constructor points the global tcp_hashinfo at members of this object, so two fixtures must
// not be in use at the same time.
struct proc_fixture {
	tcp_test_net net, other_net;
	struct ehash_bucket buckets[4] = {};
	irq_rwlock_t locks[1] = {};
	std::vector<std::unique_ptr<tcp_test_sock>> socks;
	std::vector<std::unique_ptr<tcp_timewait_sock>> tws;
	struct request_kind_ops req_ops = {};
	struct proc_inode pinode = {};
	struct file file = {};

	proc_fixture()
	{
		// Clears the listening chains too; they would otherwise still link to sockets that an
		// earlier fixture has freed.
		tcp_hashinfo = {};
		tcp_hashinfo.ehash_buckets = buckets;
		tcp_hashinfo.ehash_locks = locks;
		// add_sock and add_time_wait use bucket 1 of the four, so the walk has empty buckets to
		// pass on both sides of it.
		tcp_hashinfo.ehash_bucket_count = 4;
		req_ops.family = 2;
		// This call fills host_tcp_fops and host_open_net, so it has to come before the first
		// read().
		EXPECT_EQ(tcp4_proc_net_create(net.net.get()), 0);
		pinode.entry = &host_tcp_entry;
	}
	// Frees the SYN tables that add_request allocated. The sockets are still alive here, as
	// members are destroyed after this body, and free accepts the null of a socket that had no
	// requests.
	~proc_fixture()
	{
		for (auto &s : socks)
			free(s->conn->csk.accept_queue.syn_queue);
	}
	// Addresses come in network order, as ip4 makes them, and both ports in host order. The
	// fixture keeps ownership of the returned socket.
	struct sock *add_sock(int state, u32 laddr, u16 lport, u32 raddr, u16 rport, struct net_namespace *ns = nullptr)
	{
		socks.push_back(std::make_unique<tcp_test_sock>());
		struct sock *sk = socks.back()->sk();
		sk->family = 2;
		sk->net = ns ? ns : net.net.get();
		sk->state = (u8)state;
		atomic_set(&sk->refcnt, 1);
		inet_sk(sk)->bound_addr = laddr;
		// The local port stays in host order while the remote one is swapped below; 8080 still
		// prints as 1F90 in either column.
		inet_sk(sk)->local_port = lport;
		inet_sk(sk)->dest_addr = raddr;
		inet_sk(sk)->dest_port = __builtin_bswap16(rport);
		// A listener has to go on the chain its namespace and port hash to. The others share one
		// bucket whatever their addresses are, which is enough for a walk that visits every bucket
		// and looks nothing up.
		if (state == TCP_LISTEN)
			hlist_add_head(&sk->hash_link, &tcp_hashinfo.listen_chains[inet_lhashfn(sk->net, lport)]);
		else
			hlist_add_head(&sk->hash_link, &buckets[1].chain);
		return sk;
	}
	// Puts a pending request in the listener's SYN table, creating the table on first use.
	// Requests added later come first in the chain.
	struct request_sock *add_request(struct sock *listener, u32 raddr, u16 rport)
	{
		struct listener_queue *queue = &inet_csk(listener)->accept_queue;
		if (!queue->syn_queue) {
			// The slots follow the struct in the same allocation, so the 8 here and table_size
			// have to agree.
			queue->syn_queue = (struct syn_queue *)calloc(1, sizeof(struct syn_queue) + 8 * sizeof(void *));
			queue->syn_queue->table_size = 8;
		}
		// Static, so the requests outlive the fixture whose table points at them and are released
		// at program exit.
		static std::vector<std::unique_ptr<tcp_request_sock>> reqs;
		reqs.push_back(std::make_unique<tcp_request_sock>());
		struct request_sock *req = &reqs.back()->ireq.req;
		req->ops = &req_ops;
		// 3000 jiffies ahead prints as 0000012C, which is 300: the rows count in units of ten
		// jiffies here.
		req->expires = jiffies + 3000;
		inet_rsk(req)->local_addr = ip4(192, 0, 2, 1); // where the SYN went
		inet_rsk(req)->remote_addr = raddr;
		inet_rsk(req)->remote_port = __builtin_bswap16(rport);
		// Slot 2 leaves empty slots before and after the requests for the walk to step over.
		req->next = queue->syn_queue->table[2];
		queue->syn_queue->table[2] = req;
		queue->syn_queue->pending++;
		return req;
	}
	// left is the time to live in jiffies and may be negative for an entry that is overdue.
	// Entries go on the bucket's separate time-wait chain, the newest first.
	struct inet_timewait_sock *add_time_wait(u32 laddr, u16 lport, u32 raddr, u16 rport, long left)
	{
		tws.push_back(std::make_unique<tcp_timewait_sock>());
		struct inet_timewait_sock *tw = &tws.back()->tw;
		tw->family = 2;
		tw->state = TCP_TIME_WAIT;
		tw->net = net.net.get();
		tw->tw_prior_state = TCP_TIME_WAIT;
		atomic_set(&tw->refcnt, 1);
		tw->tw_bound_addr = laddr;
		tw->tw_local_port = lport;
		tw->tw_dest_addr = raddr;
		tw->tw_dest_port = __builtin_bswap16(rport);
		tw->tw_death_time = jiffies + left;
		hlist_add_head(&tw->hash_link, &buckets[1].twchain);
		return tw;
	}
	// The lines a read from position pos on yields, at most max of them
	// (a read that stops early, as a full buffer makes it).
	std::vector<std::string> read(s64 pos = 0, int max = 1 << 30)
	{
		EXPECT_EQ(host_tcp_fops->open(&pinode.vfs_inode, &file), 0);
		auto *seq = (host_seq_file *)file.private_data;
		const struct seq_operations *op = seq->op;
		void *v = op->start(seq, &pos);
		// max is tested before each row, so max = 1 shows one row, advances once and leaves with v
		// possibly still set. That is the state in which a cut-short read reaches stop.
		while (v && max--) {
			op->show(seq, v);
			v = op->next(seq, v, &pos);
		}
		// Runs even when start found nothing, because stop is where the walk gives back its locks;
		// the two counters checked below would show one left behind.
		op->stop(seq, v);
		std::vector<std::string> lines;
		std::string out = seq->out;
		// Splits at newlines and leaves them out, so a row of 149 characters took 150 in the
		// output.
		for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
			lines.push_back(out.substr(at, nl - at));
		host_tcp_fops->release(&pinode.vfs_inode, &file);
		EXPECT_EQ(atomic_read(&tcp_hashinfo.listen_readers), 0) << "writers of the listening chains may go on";
		EXPECT_EQ(host_read_locks_held, 0) << "no chain or SYN table stays locked";
		return lines;
	}
};

TEST(TcpProc, EmptyNamespaceHasTheHeaderOnly)
{
	proc_fixture f;
	// A listener of the other namespace, so the tables are not empty and the walk has something to
	// leave out.
	f.add_sock(TCP_LISTEN, 0, 22, 0, 0, f.other_net.net.get());
	auto lines = f.read();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].size(), 149u);
	EXPECT_EQ(lines[0].rfind("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
				 "timeout inode",
				 0),
		  0u);
}

// Expects the header, the listener, its request, the established socket and then the time-wait
// entries. Those two come out in reverse order of adding, as each went to the head of its chain.
TEST(TcpProc, RowsOfEveryKind)
{
	proc_fixture f;
	struct sock *listener = f.add_sock(TCP_LISTEN, 0, 8080, 0, 0);
	f.add_request(listener, ip4(192, 0, 2, 254), 50000);
	struct sock *est = f.add_sock(TCP_ESTABLISHED, ip4(192, 0, 2, 1), 40000, ip4(192, 0, 2, 254), 8080);
	struct tcp_connection *tp = tcp_conn(est);
	// The queue columns are differences of sequence numbers: 1300 - 1000 = 300 prints as 0000012C
	// for sending, and 90 - 40 = 50 as 00000032 for receiving.
	tp->queue_end_seq = 1300;
	tp->send_unacked = 1000;
	tp->recv_next = 90;
	tp->read_seq = 40;
	tp->cwnd = 10;
	f.add_time_wait(ip4(192, 0, 2, 1), 40001, ip4(192, 0, 2, 254), 8080, 60000);
	f.add_time_wait(ip4(192, 0, 2, 1), 40002, ip4(192, 0, 2, 254), 8080, -5);

	auto lines = f.read();
	// An assertion rather than an expectation, since the lines are indexed up to 5 below.
	ASSERT_EQ(lines.size(), 6u);
	for (const std::string &l : lines)
		EXPECT_EQ(l.size(), 149u) << l;
	EXPECT_EQ(lines[1].rfind("   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000", 0), 0u)
		<< lines[1];
	EXPECT_NE(lines[1].find(" 4711 "), std::string::npos) << "the inode";
	EXPECT_EQ(lines[2].rfind("   1: 010200C0:1F90 FE0200C0:C350 03 00000000:00000000 01:0000012C 00000000", 0), 0u)
		<< lines[2];
	EXPECT_EQ(lines[3].rfind("   2: 010200C0:9C40 FE0200C0:1F90 01 0000012C:00000032 00:00000000 00000000", 0), 0u)
		<< lines[3];
	EXPECT_EQ(lines[4].rfind("   3: 010200C0:9C42 FE0200C0:1F90 06 00000000:00000000 03:00000000 00000000", 0), 0u)
		<< lines[4] << ": an expired time-wait shows no negative time";
	// 60000 jiffies are 6000 units of ten, or 0x1770.
	EXPECT_EQ(lines[5].rfind("   4: 010200C0:9C41 FE0200C0:1F90 06 00000000:00000000 03:00001770 00000000", 0), 0u)
		<< lines[5];

	// the last field of a full socket: the slow-start threshold, -1 until it is known
	auto last_field = [](const std::string &l) {
		// Rows are padded with blanks to their fixed width, so the padding has to go before the
		// last blank can mark the start of the last field.
		std::string t = l.substr(0, l.find_last_not_of(' ') + 1);
		return t.substr(t.rfind(' ') + 1);
	};
	EXPECT_EQ(last_field(lines[1]), "-1");
	EXPECT_EQ(last_field(lines[3]), "-1");
	tp->ssthresh = 12;
	EXPECT_EQ(last_field(f.read()[3]), "12");
}

// A timer due but not yet run, or none at all, shows 0: never the
// unsigned wrap of a negative time.
TEST(TcpProc, TimerFieldNeverWraps)
{
	// left is relative to jiffies. The digits before the colon tell the timers apart: 01
	// retransmit, 04 probe, 02 keepalive, 00 none. 2500 jiffies print as 250, or FA.
	struct timer_case {
		int pending;
		long left;
		bool keepalive;
		const char *field;
	} cases[] = {
		{ICSK_TIME_RETRANS, -3, false, "01:00000000"},
		{ICSK_TIME_PROBE0, -1, false, "04:00000000"},
		{0, -2, true, "02:00000000"},
		{ICSK_TIME_RETRANS, 2500, false, "01:000000FA"},
		{0, 0, false, "00:00000000"},
	};
	for (const timer_case &c : cases) {
		proc_fixture f;
		struct sock *sk = f.add_sock(TCP_ESTABLISHED, ip4(192, 0, 2, 1), 40000, ip4(192, 0, 2, 254), 8080);
		inet_csk(sk)->pending_timer = (u8)c.pending;
		// Set in the keepalive and no-timer cases as well, where pending_timer is 0 and this value
		// must not be taken for a running timer.
		inet_csk(sk)->xmit_timer_expires = jiffies + c.left;
		if (c.keepalive) {
			sk->timer.expires = jiffies + c.left;
			sk->timer.link.next = &sk->timer.link; // pending
		}
		auto lines = f.read();
		ASSERT_EQ(lines.size(), 2u);
		// Row number, two addresses, state and queues take 55 characters with their blanks; the
		// timer code, colon and eight digits are the next 11.
		EXPECT_EQ(lines[1].substr(55, 11), c.field) << lines[1];
		sk->timer.link.next = nullptr;
	}
}

// Two requests on one listener make positions 2 and 3 fall inside the SYN table, so a restart has
// to find its place there as well as between sockets.
TEST(TcpProc, ReadingFromAPositionRepeatsTheWalk)
{
	proc_fixture f;
	struct sock *listener = f.add_sock(TCP_LISTEN, 0, 8080, 0, 0);
	f.add_request(listener, ip4(192, 0, 2, 254), 50000);
	f.add_request(listener, ip4(192, 0, 2, 253), 50001);
	f.add_sock(TCP_ESTABLISHED, ip4(192, 0, 2, 1), 40000, ip4(192, 0, 2, 254), 8080);
	auto all = f.read();
	ASSERT_EQ(all.size(), 5u);
	for (s64 pos = 1; pos <= 4; pos++) {
		auto tail = f.read(pos);
		ASSERT_EQ(tail.size(), all.size() - (size_t)pos) << "from " << pos;
		// The compared line includes the row number, so numbering has to follow the position and
		// not the count of rows shown in this read.
		EXPECT_EQ(tail[0], all[pos]) << "from " << pos;
	}
	// Positions 0 to 4 are the header and four rows; 5 lies just past them and has to yield
	// nothing, with stop still run.
	EXPECT_EQ(f.read(5).size(), 0u);
	// stopping in every phase lets go of what the walk holds
	for (s64 pos = 0; pos <= 4; pos++)
		EXPECT_EQ(f.read(pos, 1).size(), 1u) << "from " << pos;
}

// The foreign established socket shares bucket 1 with the fixture's own, so it has to be skipped
// by namespace. What remains is the header and port 8081, which is 1F91.
TEST(TcpProc, ListenersOfTheNamespaceOnly)
{
	proc_fixture f;
	f.add_sock(TCP_LISTEN, 0, 8080, 0, 0, f.other_net.net.get());
	f.add_sock(TCP_ESTABLISHED, ip4(192, 0, 2, 1), 40000, ip4(192, 0, 2, 254), 8080, f.other_net.net.get());
	f.add_sock(TCP_LISTEN, 0, 8081, 0, 0);
	auto lines = f.read();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_NE(lines[1].find(":1F91 "), std::string::npos) << lines[1];
}

} // namespace
