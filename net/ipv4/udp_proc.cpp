// /proc/net/udp and /proc/net/udplite: one line per socket of the
// namespace, chain by chain.
#include <net/net_namespace.h>
#include <net/udp.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/sock.h>

namespace {

// Prints a socket table through seq_file, a header line first and then one line per socket.
// Opening the file puts the table description from the proc entry into the iterator state, and a
// read then runs start, alternates show and next, and ends with stop. Start takes udp_hash_lock
// for reading and stop drops it, so a socket handed to show stays in its chain meanwhile. Between
// reads only the position carries over, and the socket is found again from it.
struct udp_iter_state {
	struct seq_net_private p;
	const struct udp_seq_afinfo *afinfo;
	// Chain of the socket socket_at last returned, which udp_seq_show prints as the sl column.
	int bucket;
};

void *const header_token = (void *)1;

struct udp_iter_state *state_of(struct seq_file *seq) { return (struct udp_iter_state *)seq->priv; }

// The socket at index pos among the namespace's sockets of the family.
struct sock *socket_at(struct seq_file *seq, s64 pos)
{
	struct udp_iter_state *st = state_of(seq);
	struct net_namespace *net = seq_file_net(seq);
	for (int b = 0; b < UDP_HTABLE_SIZE; b++) {
		struct sock *sk;
		struct hlist_node *node;
		hlist_for_each_entry (sk, node, &st->afinfo->hashtable[b], hash_link) {
			if (sk->net != net || sk->family != st->afinfo->family)
				continue;
			// Only sockets that pass the filter use up the count: pos 2 skips two matches and
			// returns the third.
			if (pos-- == 0) {
				st->bucket = b;
				return sk;
			}
		}
	}
	return nullptr;
}

void *udp_seq_start(struct seq_file *seq, s64 *pos)
{
	rw_ops::rlock(&udp_hash_lock);
	// Position 0 is the header, so position n stands for socket n - 1; position 3 asks for index
	// 2.
	return *pos ? socket_at(seq, *pos - 1) : header_token;
}

void *udp_seq_next(struct seq_file *seq, void *v, s64 *pos)
{
	++*pos;
	// Counts again from the first chain rather than following v, so the position alone decides the
	// result.
	return socket_at(seq, *pos - 1);
}

void udp_seq_stop(struct seq_file *seq, void *v) { rw_ops::runlock(&udp_hash_lock); }

int udp_seq_show(struct seq_file *seq, void *v)
{
	char line[160];
	if (v == header_token) {
		seq_printf(seq, "%-127s\n",
			   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			   "inode ref pointer drops");
		return 0;
	}
	struct sock *sk = (struct sock *)v;
	const struct inet_sock_part *inet = inet_sk(sk);
	// Ports print in host order: local_port is kept that way, while dest_port needs the swap.
	// Columns with no UDP counterpart here, such as the timer and retransmit ones, are constant
	// zeros.
	snprintf(line, sizeof(line), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %d",
		 state_of(seq)->bucket, inet->bound_addr, inet->local_port, inet->dest_addr,
		 __builtin_bswap16(inet->dest_port), sk->state, atomic_read(&sk->send_alloc),
		 atomic_read(&sk->recv_alloc), 0, 0UL, 0, sock_i_uid(sk), 0, sock_i_ino(sk), atomic_read(&sk->refcnt),
		 (void *)sk, atomic_read(&sk->drops));
	seq_printf(seq, "%-127s\n", line);
	return 0;
}

const struct seq_operations udp_seq_ops = {
	.start = udp_seq_start,
	.stop = udp_seq_stop,
	.next = udp_seq_next,
	.show = udp_seq_show,
};

int udp_seq_open(struct inode *inode, struct file *file)
{
	const struct udp_seq_afinfo *afinfo = (const struct udp_seq_afinfo *)PDE(inode)->data;
	// The entry exists before udp_proc_register fills in its data, so an open in between ends
	// here.
	if (!afinfo)
		return -ENOENT;
	if (int err = seq_open_net(inode, file, &udp_seq_ops, sizeof(struct udp_iter_state)); err)
		return err;
	struct udp_iter_state *st = state_of((struct seq_file *)file->private_data);
	// The state exists only once seq_open_net has succeeded, and socket_at needs afinfo before the
	// first read.
	st->afinfo = afinfo;
	return 0;
}

const struct file_operations udp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = udp_seq_open,
	.release = seq_release_net,
};

struct udp_seq_afinfo udp4_seq_afinfo = {.name = "udp", .family = 2, .hashtable = udp_hash};

int udp4_proc_init_net(struct net_namespace *net) { return udp_proc_register(net, &udp4_seq_afinfo); }
void udp4_proc_exit_net(struct net_namespace *net) { udp_proc_unregister(net, &udp4_seq_afinfo); }
struct pernet_ops udp4_net_ops = {.init = udp4_proc_init_net, .exit = udp4_proc_exit_net};

} // namespace

extern "C" {

int udp_proc_register(struct net_namespace *net, struct udp_seq_afinfo *afinfo)
{
	struct proc_dir_entry *p = proc_net_fops_create(net, afinfo->name, 0444, &udp_seq_fops);
	if (!p)
		return -ENOMEM;
	// Only the pointer is stored, so afinfo must outlive the entry.
	p->data = afinfo;
	return 0;
}

void udp_proc_unregister(struct net_namespace *net, struct udp_seq_afinfo *afinfo)
{
	proc_net_remove(net, afinfo->name);
}

int udp_proc_init(void) { return register_pernet_subsys(&udp4_net_ops); }

void udp_proc_exit(void) { unregister_pernet_subsys(&udp4_net_ops); }

} // extern "C"
