// What connection tracking shows: /proc/net/nf_conntrack, the per-CPU
// statistics, the tunables; and its start-up.
#include <net/net_namespace.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>
#include "nf_conntrack_internal.h"

// Publishes the connection table and per-CPU counters through two sequential files, registers the
// tunables, and starts connection tracking at boot. The connection listing walks the hash table
// under the RCU read lock from start to stop, so it never blocks the packet path but sees a table
// that may change as it goes. Start-up brings up the core first, then the files, then the
// tunables, and a failure undoes the finished steps in reverse.
EXTERN_C_BEGIN
int nf_conntrack_checksum = 1;
EXPORT_SYMBOL(nf_conntrack_checksum);
int nf_ct_log_invalid;
EXPORT_SYMBOL(nf_ct_log_invalid);
EXTERN_C_END

namespace {

// Only the bucket needs remembering, since the current node travels as the iterator value.
struct ct_iter_state {
	unsigned int bucket;
};

struct hlist_node *ct_first_from(struct ct_iter_state *st)
{
	for (; st->bucket < nf_conntrack_htable_size; st->bucket++) {
		// Chains can change during the walk, so each head is loaded once with READ_ONCE and the
		// tested pointer is the one returned.
		if (struct hlist_node *n = READ_ONCE(nf_conntrack_hash[st->bucket].first))
			return n;
	}
	return nullptr;
}

struct hlist_node *ct_next(struct ct_iter_state *st, struct hlist_node *n)
{
	if (struct hlist_node *next = READ_ONCE(n->next))
		return next;
	// The bucket must move on before the search resumes, or the chain just finished would be
	// walked again.
	st->bucket++;
	return ct_first_from(st);
}

void *ct_seq_start(struct seq_file *s, s64 *pos)
{
	auto st = (struct ct_iter_state *)s->priv;
	// Taken before the first node is loaded and released in ct_seq_stop, so the nodes stay valid
	// in between.
	rcu_read_lock();
	st->bucket = 0;
	struct hlist_node *n = ct_first_from(st);
	// Each read starts again at bucket 0 and counts nodes up to the position. Connections that
	// come or go between two reads shift the count, so an entry can be missed or shown twice.
	for (s64 i = 0; n && i < *pos; i++)
		n = ct_next(st, n);
	return n;
}

void *ct_seq_next(struct seq_file *s, void *v, s64 *pos)
{
	++*pos;
	return ct_next((struct ct_iter_state *)s->priv, (struct hlist_node *)v);
}

void ct_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

bool ct_print_tuple(struct seq_file *s, const struct conntrack_tuple *t, const struct conntrack_l3_tracker *l3,
		    const struct conntrack_l4_tracker *l4)
{
	// A nonzero answer means the buffer is full, so the ports are not attempted after a failed
	// address.
	return l3->print_tuple(s, t) || l4->print_tuple(s, t);
}

// One line per connection, shown at its original-direction node; an
// overflow is left to the sequential file, which renders the line again.
int ct_seq_show(struct seq_file *s, void *v)
{
	auto h = hlist_entry((struct hlist_node *)v, struct conntrack_tuple_hash, node);
	// A connection has a node for each direction; skipping the reply node keeps it from being
	// listed twice.
	if (h->tuple.direction != CT_DIR_ORIGINAL)
		return 0;
	struct nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);
	// Families of 35 and above use slot 0 so the index stays within bounds. The pointer relies on
	// the RCU lock held since ct_seq_start.
	const struct conntrack_l3_tracker *l3 = rcu_dereference(nf_ct_l3protos[nf_ct_l3num(ct) < 35 ? nf_ct_l3num(ct) : 0]);
	const struct conntrack_l4_tracker *l4 = __nf_ct_l4proto_find(nf_ct_l3num(ct), nf_ct_protonum(ct));
	long left = timer_pending(&ct->timeout) ? (long)(ct->timeout.expires - jiffies) / HZ : 0;
	if (seq_printf(s, "%-8s %u %-8s %u %ld ", l3->name, nf_ct_l3num(ct), l4->name, nf_ct_protonum(ct), left))
		return 0;
	// print_state is optional; of the trackers here only TCP provides it.
	if (l4->print_state && l4->print_state(s, ct))
		return 0;
	if (ct_print_tuple(s, &ct->tuples[CT_DIR_ORIGINAL].tuple, l3, l4) || seq_print_acct(s, ct, CT_DIR_ORIGINAL))
		return 0;
	if (!nf_ct_test_bit(ct, CT_SEEN_REPLY_BIT) && seq_printf(s, "[UNREPLIED] "))
		return 0;
	if (ct_print_tuple(s, &ct->tuples[CT_DIR_REPLY].tuple, l3, l4) || seq_print_acct(s, ct, CT_DIR_REPLY))
		return 0;
	if (nf_ct_test_bit(ct, CT_ASSURED_BIT) && seq_printf(s, "[ASSURED] "))
		return 0;
	(void)seq_printf(s, "mark=%u use=%u\n", ct->mark, (unsigned int)atomic_read(&ct->refs));
	return 0;
}

const struct seq_operations ct_seq_ops = {
	.start = ct_seq_start,
	.stop = ct_seq_stop,
	.next = ct_seq_next,
	.show = ct_seq_show,
};

int ct_open(struct inode *inode, struct file *file)
{
	return seq_open_private(file, &ct_seq_ops, sizeof(struct ct_iter_state));
}

// seq_release_private frees the iterator state that seq_open_private allocated, so the two must
// stay paired.
const struct file_operations ct_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ct_open,
	.release = seq_release_private,
};

// Position 0 is the header; then one line per possible CPU below 64.
void *ct_cpu_seq_next(struct seq_file *, void *, s64 *pos)
{
	for (; *pos <= 64; ++*pos) {
		// Null would end the listing, so the header is stood for by the value 1, which
		// ct_cpu_seq_show tests before treating v as counters.
		if (*pos == 0)
			return (void *)1;
		// Position 3 stands for CPU 2. Impossible CPUs are stepped over by moving *pos itself, so
		// the next call goes on from the right place.
		if (*pos - 1 < nr_cpu_ids && cpu_possible((int)(*pos - 1)))
			return &per_cpu(nf_conntrack_stat, (int)(*pos - 1));
	}
	return nullptr;
}

void *ct_cpu_seq_start(struct seq_file *s, s64 *pos) { return ct_cpu_seq_next(s, nullptr, pos); }

void *ct_cpu_seq_advance(struct seq_file *s, void *v, s64 *pos)
{
	// Steps past the row just shown; start does not do this, so a resumed read begins at the
	// position it was given.
	++*pos;
	return ct_cpu_seq_next(s, v, pos);
}

void ct_cpu_seq_stop(struct seq_file *, void *) {}

int ct_cpu_seq_show(struct seq_file *s, void *v)
{
	if (v == (void *)1) {
		seq_printf(s, "entries  searched found new invalid ignore delete delete_list insert insert_failed "
			      "drop early_drop icmp_error  expect_new expect_create expect_delete\n");
		return 0;
	}
	auto st = (const struct conntrack_stat *)v;
	// The first column is the global connection count, the same in every row, while the rest
	// belong to one CPU. The arguments must keep the order of the header's names.
	seq_printf(s,
		   "%08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x \n",
		   (unsigned int)atomic_read(&nf_conntrack_count), st->searched, st->found, st->new_conns,
		   st->invalid, st->ignore, st->del, st->delete_list, st->insert, st->insert_failed, st->drop,
		   st->early_drop, st->error, st->expect_new, st->expect_create, st->expect_delete);
	return 0;
}

const struct seq_operations ct_cpu_seq_ops = {
	.start = ct_cpu_seq_start,
	.stop = ct_cpu_seq_stop,
	.next = ct_cpu_seq_advance,
	.show = ct_cpu_seq_show,
};

int ct_cpu_open(struct inode *inode, struct file *file) { return seq_open(file, &ct_cpu_seq_ops); }

const struct file_operations ct_cpu_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ct_cpu_open,
	.release = seq_release,
};

int log_invalid_min = 0;
int log_invalid_max = 255;

struct ctl_table_header *ct_net_header;
struct ctl_table_header *ct_netfilter_header;

// The count and the bucket number are read-only. The log setting is held between 0 and 255 by the
// two limits above, which the handler reaches through extra1 and extra2.
struct ctl_table ct_netfilter_table[] = {
	{.ctl_name = 1, .procname = "nf_conntrack_max", .data = &nf_conntrack_max, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.ctl_name = 27, .procname = "nf_conntrack_count", .data = &nf_conntrack_count, .maxlen = sizeof(int),
	 .mode = 0444, .proc_handler = proc_dointvec},
	{.ctl_name = 14, .procname = "nf_conntrack_buckets", .data = &nf_conntrack_htable_size,
	 .maxlen = sizeof(unsigned int), .mode = 0444, .proc_handler = proc_dointvec},
	{.ctl_name = 32, .procname = "nf_conntrack_checksum", .data = &nf_conntrack_checksum, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.ctl_name = 15, .procname = "nf_conntrack_log_invalid", .data = &nf_ct_log_invalid, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &log_invalid_min,
	 .extra2 = &log_invalid_max},
	{.procname = "nf_conntrack_expect_max", .data = &nf_conntrack_expect_max, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{},
};

// The same nf_conntrack_max variable also appears in the netfilter directory, so a write to either
// path changes both.
struct ctl_table ct_net_table[] = {
	{.ctl_name = 2089, .procname = "nf_conntrack_max", .data = &nf_conntrack_max, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{},
};

const struct ctl_path ct_net_path[] = {{"net", 3}, {}};

} // namespace

int conntrack_proc_init(void)
{
	if (!proc_net_fops_create(&init_net, "nf_conntrack", 0440, &ct_file_ops))
		return -ENOMEM;
	if (!proc_create("nf_conntrack", 0444, init_net.proc_net_stat, &ct_cpu_file_ops)) {
		// The first file has to go if the second cannot be made, so a failure leaves neither
		// behind.
		proc_net_remove(&init_net, "nf_conntrack");
		return -ENOMEM;
	}
	return 0;
}

void conntrack_proc_fini(void)
{
	remove_proc_entry("nf_conntrack", init_net.proc_net_stat);
	proc_net_remove(&init_net, "nf_conntrack");
}

int conntrack_sysctl_init(void)
{
	ct_netfilter_header = register_net_sysctl_rotable(nf_net_netfilter_sysctl_path, ct_netfilter_table);
	if (!ct_netfilter_header)
		return -ENOMEM;
	ct_net_header = register_net_sysctl_rotable(ct_net_path, ct_net_table);
	if (!ct_net_header) {
		// Likewise, a failed second table takes the first one down with it.
		unregister_sysctl_table(ct_netfilter_header);
		return -ENOMEM;
	}
	return 0;
}

void conntrack_sysctl_fini(void)
{
	unregister_sysctl_table(ct_net_header);
	unregister_sysctl_table(ct_netfilter_header);
}

static int __init conntrack_standalone_init(void)
{
	// The core comes first because the files and tunables expose its tables and counters. Its
	// error code is passed on, while later failures become -ENOMEM.
	if (int err = conntrack_core_init(); err)
		return err;
	if (conntrack_proc_init()) {
		conntrack_cleanup();
		return -ENOMEM;
	}
	if (conntrack_sysctl_init()) {
		printk("nf_conntrack: can't register to sysctl.\n");
		conntrack_proc_fini();
		conntrack_cleanup();
		return -ENOMEM;
	}
	return 0;
}
fs_initcall(conntrack_standalone_init);

// For a build that can remove connection tracking; the built-in one never
// runs it.
[[maybe_unused]] static void conntrack_standalone_fini(void)
{
	// The reverse of start-up: nothing may still read the tables through /proc or sysctl when the
	// core is torn down.
	conntrack_sysctl_fini();
	conntrack_proc_fini();
	conntrack_cleanup();
}
