// /proc/net/protocols: every registered transport protocol, newest first,
// with its accounting and which of its operations it has.
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/list.h>
#include <quarn/module.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/sock.h>
#include <quarn/spinlock.h>

namespace {

// Stands for the title line as the iterator's first element. It is neither null, which would end
// the listing, nor the address of a real entry.
#define SEQ_HEADER ((void *)1)

void *protocols_seq_start(struct seq_file *m, s64 *pos)
{
	// Taken before any return, even one that finds nothing: seq_file calls stop after start in
	// either case, and stop unlocks. The list therefore stays fixed while one stretch is shown,
	// and show must not sleep.
	read_lock(&proto_list_lock);
	if (*pos == 0)
		return SEQ_HEADER;
	// Position 0 is the title, so the first protocol has position 1; a position past the end
	// leaves the loop and ends the listing.
	s64 i = 1;
	struct transport_protocol *p;
	list_for_each_entry(p, &proto_list, node) if (i++ == *pos) return p;
	return nullptr;
}

void *protocols_seq_next(struct seq_file *m, void *v, s64 *pos)
{
	// Moves on by one even at the end, so that a later read starts behind the last protocol and
	// not on it again.
	++*pos;
	// The title is followed by the first list entry; after that, coming back round to the list
	// head is the end.
	struct list_head *next = v == SEQ_HEADER ? proto_list.next : ((struct transport_protocol *)v)->node.next;
	return next == &proto_list ? nullptr : list_entry(next, struct transport_protocol, node);
}

void protocols_seq_stop(struct seq_file *m, void *v) { read_unlock(&proto_list_lock); }

char yn(const void *op) { return op ? 'y' : 'n'; }

int protocols_seq_show(struct seq_file *m, void *v)
{
	if (v == SEQ_HEADER) {
		seq_printf(m, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
			   "press", "maxhdr", "slab", "module",
			   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
		return 0;
	}
	auto *p = (struct transport_protocol *)v;
	// A -1 marks a protocol without the counter in question, and NI one without a pressure flag.
	// The y and n columns must keep the order of the two-letter titles above.
	seq_printf(m,
		   "%-9s %4u %6d  %6d   %-3s %6u   %-3s  %-10s %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c "
		   "%2c %2c %2c %2c %2c\n",
		   p->name, p->obj_size, p->sockets_allocated ? atomic_read(p->sockets_allocated) : -1,
		   p->memory_allocated ? atomic_read(p->memory_allocated) : -1,
		   p->memory_pressure ? (*p->memory_pressure ? "yes" : "no") : "NI", (unsigned)p->max_hdr_len,
		   p->slab ? "yes" : "no", p->owner ? module_name(p->owner) : "kernel", yn((void *)p->close),
		   yn((void *)p->connect), yn((void *)p->disconnect), yn((void *)p->accept), yn((void *)p->ioctl),
		   yn((void *)p->init), yn((void *)p->destroy), yn((void *)p->shutdown), yn((void *)p->setsockopt),
		   yn((void *)p->getsockopt), yn((void *)p->sendmsg), yn((void *)p->recvmsg), yn((void *)p->sendpage),
		   yn((void *)p->bind), yn((void *)p->backlog_rcv), yn((void *)p->hash), yn((void *)p->unhash),
		   yn((void *)p->get_port), yn((void *)p->enter_memory_pressure));
	return 0;
}

const struct seq_operations protocols_seq_ops = {
	.start = protocols_seq_start,
	.stop = protocols_seq_stop,
	.next = protocols_seq_next,
	.show = protocols_seq_show,
};

int protocols_seq_open(struct inode *inode, struct file *file) { return seq_open(file, &protocols_seq_ops); }

const struct file_operations protocols_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = protocols_seq_open,
	.release = seq_release,
};

// The initial namespace only: other namespaces' /proc/net lack it.
int __init protocols_seq_init(void)
{
	return proc_net_fops_create(&init_net, "protocols", 0444, &protocols_seq_fops) ? 0 : -ENOBUFS;
}

} // namespace

postcore_initcall(protocols_seq_init);
