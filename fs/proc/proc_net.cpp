// /proc/net of every network namespace: each namespace keeps its own "net"
// directory, unregistered, that /proc/<pid>/net shows for the namespace of
// the process (/proc/net is a link to "self/net"). Files find their
// namespace through their parent directory.
#include <net/net_namespace.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/libfs.h>
#include <quarn/nsproxy.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include "internal.h"

namespace {

// A counted reference on the namespace of a /proc/net file; none when it is dying.
struct net_namespace *get_proc_net(const struct inode *inode)
{
	// A namespace whose count has already dropped to zero must not be revived, so the reference is
	// only tried for; the openers below turn a null into -ENXIO.
	return maybe_get_net((struct net_namespace *)PDE(inode)->parent->data);
}

// A counted reference on the namespace of the process of a /proc/<pid> directory.
struct net_namespace *get_proc_task_net(struct inode *dir)
{
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return nullptr;
	struct net_namespace *net = nullptr;
	// The lock keeps the task's nsproxy in place between the test and the taking of the reference.
	// A task without one gives null, just like a task that is gone.
	spin_lock(&task->alloc_lock);
	if (task->nsproxy)
		net = maybe_get_net(task->nsproxy->net_ns);
	spin_unlock(&task->alloc_lock);
	put_task_struct(task);
	return net;
}

struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	struct net_namespace *net = get_proc_task_net(dir);
	// A vanished process, one without namespaces and a dying namespace all look like a missing
	// name.
	if (!net)
		return (struct dentry *)ERR_PTR(-ENOENT);
	// The search runs in the namespace's own tree, not in the entry behind dir, and the reference
	// is held until it is over.
	struct dentry *res = proc_entry_lookup_de(net->proc_net, dir, dentry);
	put_net(net);
	return res;
}

int proc_tgid_net_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct net_namespace *net = get_proc_task_net(filp->f_path.dentry->d_inode);
	if (!net)
		return -EINVAL;
	int ret = proc_entry_readdir_de(net->proc_net, filp, dirent, filldir);
	put_net(net);
	return ret;
}

int proc_tgid_net_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	// Without a namespace the call still succeeds, and the link count stays as generic_fillattr
	// left it.
	if (struct net_namespace *net = get_proc_task_net(inode)) {
		stat->nlink = net->proc_net->link_count;
		put_net(net);
	}
	return 0;
}

} // namespace

const struct file_operations proc_net_dir_operations = {
	.read = generic_read_dir,
	.readdir = proc_tgid_net_readdir,
};
const struct inode_operations proc_net_dir_inode_operations = {
	.lookup = proc_tgid_net_lookup,
	.getattr = proc_tgid_net_getattr,
};

extern "C" {

int proc_net_ns_init(struct net_namespace *net)
{
	// The four extra bytes hold "net" and its terminator right behind the entry, so one kfree
	// releases both.
	auto *netd = (struct proc_dir_entry *)kzalloc(sizeof(struct proc_dir_entry) + 4, GFP_KERNEL);
	if (!netd)
		return -ENOMEM;
	char *name = (char *)(netd + 1);
	memcpy(name, "net", 4);
	netd->name = name;
	netd->name_length = 3;
	netd->mode = S_IFDIR | 0555;
	netd->link_count = 2;
	// Only the upward link is set. The entry is not added to the root's children, so a look-up in
	// /proc does not find it.
	netd->parent = &proc_root_entry;
	// get_proc_net reads this pointer through the parent of a file, so it must be set before files
	// are created here.
	netd->data = net;
	atomic_set(&netd->refcount, 1);
	netd->pde_unload_lock = __SPIN_LOCK_UNLOCKED(netd->pde_unload_lock);
	INIT_LIST_HEAD(&netd->openers);
	struct proc_dir_entry *stat = proc_net_mkdir((struct net *)net, "stat", netd);
	if (!stat) {
		kfree(netd);
		return -EEXIST;
	}
	// Stored only once both directories exist, so a failed set-up leaves nothing in net to undo.
	net->proc_net = netd;
	net->proc_net_stat = stat;
	// The first namespace set up is the initial one.
	if (!proc_net_root)
		proc_net_root = netd;
	return 0;
}

void proc_net_ns_exit(struct net_namespace *net)
{
	// The child goes first, since its parent pointer leads to the entry freed next.
	remove_proc_entry("stat", net->proc_net);
	kfree(net->proc_net);
	net->proc_net = net->proc_net_stat = nullptr;
}

struct proc_dir_entry *proc_net_fops_create(struct net_namespace *net, const char *name, unsigned int mode,
					    const struct file_operations *fops)
{
	// The entry's own data stays null: a file finds its namespace through the directory it is
	// created in.
	return proc_create_data(name, mode, net->proc_net, fops, nullptr);
}

void proc_net_remove(struct net_namespace *net, const char *name) { remove_proc_entry(name, net->proc_net); }

int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size)
{
	// The private area must begin with a seq_net_private, because the open, the release and
	// seq_file_net all cast to it.
	BUG_ON(size < (int)sizeof(struct seq_net_private));
	struct net_namespace *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	auto *p = (struct seq_net_private *)__seq_open_private(file, ops, size);
	if (!p) {
		put_net(net);
		return -ENOMEM;
	}
	// From here the open file owns the reference, and seq_release_net drops it.
	p->net = net;
	return 0;
}

int single_open_net(struct inode *inode, struct file *file, int (*show)(struct seq_file *m, void *v))
{
	struct net_namespace *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	int err = single_open(file, show, net);
	// On success the reference stays with the seq_file until single_release_net; on failure no
	// release follows, so it is dropped here.
	if (err)
		put_net(net);
	return err;
}

int seq_release_net(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	// The namespace pointer lies in the private area that seq_release_private frees, so it is used
	// first.
	put_net(((struct seq_net_private *)seq->priv)->net);
	return seq_release_private(inode, file);
}

int single_release_net(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	// Read out before single_release frees the seq_file that holds it.
	auto *net = (struct net_namespace *)seq->priv;
	int ret = single_release(inode, file);
	put_net(net);
	return ret;
}

// For files opened with seq_open_net only; after single_open_net the private pointer is the
// namespace itself, and the next function applies.
struct net_namespace *seq_file_net(struct seq_file *seq) { return ((struct seq_net_private *)seq->priv)->net; }
struct net_namespace *seq_file_single_net(struct seq_file *seq) { return (struct net_namespace *)seq->priv; }

} // extern "C"
