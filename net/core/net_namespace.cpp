// Network namespaces: the list, their creation and deferred destruction,
// the per-namespace operations every subsystem registers, the generic
// pointer array, and the VRF identifiers with their look-up.
#include <net/net_namespace.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/idr.h>
#include <quarn/init.h>
#include <quarn/mutex.h>
#include <quarn/netdevice.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/rculist.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#define INITIAL_NET_GEN_PTRS 13

extern "C" {

// The count starts at 1 for the references the first tasks took through
// the initial namespace proxy before start-up ran.
struct net_namespace init_net = {
	.count = ATOMIC_INIT(1),
	.list = LIST_HEAD_INIT(init_net.list),
	.dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
};
EXPORT_SYMBOL(init_net);

DEFINE_MUTEX(netns_mutex);

} // extern "C"

namespace {

// under netns_mutex and rtnl:
struct list_head net_namespace_list = LIST_HEAD_INIT(net_namespace_list);
// under netns_mutex: subsystem operations, then from first_device_op on the device operations
struct list_head pernet_list = LIST_HEAD_INIT(pernet_list);
struct list_head *first_device_op = &pernet_list;
DEFINE_IDA(net_generic_ids);

struct kmem_cache *net_cachep;
struct workqueue_struct *netns_wq;

struct net_generic *net_generic_alloc(unsigned int len)
{
	auto *ng = (struct net_generic *)kzalloc(sizeof(struct net_generic) + len * sizeof(void *), GFP_KERNEL);
	if (ng)
		ng->len = len;
	return ng;
}

// netns_mutex held.
int netns_setup(struct net_namespace *net)
{
	if (net != &init_net)
		atomic_set(&net->count, 1);
	struct net_generic *ng = net_generic_alloc(INITIAL_NET_GEN_PTRS);
	if (!ng)
		return -ENOMEM;
	rcu_assign_pointer(net->gen, ng);

	struct pernet_ops *ops;
	int err = 0;
	list_for_each_entry(ops, &pernet_list, list)
	{
		if (ops->init && (err = ops->init(net)) < 0)
			break;
	}
	if (!err)
		return 0;
	// Undo the operations before the one that failed, newest first.
	for (struct list_head *l = ops->list.prev; l != &pernet_list; l = l->prev) {
		auto *done = list_entry(l, struct pernet_ops, list);
		if (done->exit)
			done->exit(net);
	}
	rcu_barrier();
	kfree(net->gen);
	net->gen = nullptr;
	return err;
}

void netns_cleanup(struct work_struct *work)
{
	struct net_namespace *net = container_of(work, struct net_namespace, work);
	rcu_barrier();
	{
		mutex_guard g(netns_mutex);
		rtnl_lock();
		list_del_rcu(&net->list);
		rtnl_unlock();
		struct pernet_ops *ops;
		list_for_each_entry_reverse(ops, &pernet_list, list) if (ops->exit) ops->exit(net);
	}
	// Let RCU callbacks the exits queued finish before the record goes.
	rcu_barrier();
	kfree(net->gen);
	kmem_cache_free(net_cachep, net);
}

// netns_mutex held. Runs init for every namespace; unwinds on failure.
int register_pernet_operations(struct list_head *where, struct pernet_ops *ops)
{
	list_add_tail(&ops->list, where);
	if (!ops->init)
		return 0;
	struct net_namespace *net;
	int err = 0;
	list_for_each_entry(net, &net_namespace_list, list)
	{
		if ((err = ops->init(net)) < 0)
			break;
	}
	if (!err)
		return 0;
	list_del(&ops->list);
	if (ops->exit) {
		struct net_namespace *undo;
		list_for_each_entry(undo, &net_namespace_list, list)
		{
			if (undo == net)
				break;
			ops->exit(undo);
		}
	}
	return err;
}

// netns_mutex held.
void unregister_pernet_operations(struct pernet_ops *ops)
{
	list_del(&ops->list);
	if (!ops->exit)
		return;
	struct net_namespace *net;
	list_for_each_entry(net, &net_namespace_list, list) ops->exit(net);
}

} // namespace

extern "C" {

void __put_net(struct net_namespace *net)
{
	BUG_ON(net == &init_net);
	INIT_WORK(&net->work, netns_cleanup);
	queue_work(netns_wq, &net->work);
}
EXPORT_SYMBOL(__put_net);

struct net_namespace *netns_copy(unsigned long flags, struct net_namespace *old)
{
	get_net(old);
	if (!(flags & CLONE_NEWNET))
		return old;
	auto *net = (struct net_namespace *)kmem_cache_zalloc(net_cachep, GFP_KERNEL);
	int err = -ENOMEM;
	if (net) {
		mutex_guard g(netns_mutex);
		err = netns_setup(net);
		if (!err) {
			rtnl_lock();
			list_add_tail_rcu(&net->list, &net_namespace_list);
			rtnl_unlock();
		}
	}
	put_net(old);
	if (err) {
		if (net)
			kmem_cache_free(net_cachep, net);
		return (struct net_namespace *)ERR_PTR(err);
	}
	return net;
}
EXPORT_SYMBOL(netns_copy);

struct net_namespace *copy_net_ns(unsigned long flags, struct net_namespace *old) { return netns_copy(flags, old); }

int for_each_net_namespace(int (*fn)(struct net_namespace *net, void *data), void *data)
{
	struct net_namespace *net;
	list_for_each_entry(net, &net_namespace_list, list)
	{
		if (int r = fn(net, data))
			return r;
	}
	return 0;
}
EXPORT_SYMBOL(for_each_net_namespace);

struct net_namespace *get_net_ns_by_vrfid(u32 vrf_id)
{
	struct net_namespace *found = nullptr;
	rtnl_lock();
	struct net_namespace *net;
	list_for_each_entry(net, &net_namespace_list, list)
	{
		if (net->vrf_id != vrf_id)
			continue;
		// A dying namespace hides later ones with the same identifier.
		found = maybe_get_net(net);
		break;
	}
	rtnl_unlock();
	return found;
}
EXPORT_SYMBOL(get_net_ns_by_vrfid);

int register_pernet_subsys(struct pernet_ops *ops)
{
	mutex_guard g(netns_mutex);
	return register_pernet_operations(first_device_op, ops);
}
EXPORT_SYMBOL(register_pernet_subsys);

void unregister_pernet_subsys(struct pernet_ops *ops)
{
	mutex_guard g(netns_mutex);
	unregister_pernet_operations(ops);
}
EXPORT_SYMBOL(unregister_pernet_subsys);

int register_pernet_device(struct pernet_ops *ops)
{
	mutex_guard g(netns_mutex);
	int err = register_pernet_operations(&pernet_list, ops);
	if (!err && first_device_op == &pernet_list)
		first_device_op = &ops->list;
	return err;
}
EXPORT_SYMBOL(register_pernet_device);

void unregister_pernet_device(struct pernet_ops *ops)
{
	mutex_guard g(netns_mutex);
	if (&ops->list == first_device_op)
		first_device_op = ops->list.next;
	unregister_pernet_operations(ops);
}
EXPORT_SYMBOL(unregister_pernet_device);

int register_pernet_gen_device(int *id, struct pernet_ops *ops)
{
	mutex_guard g(netns_mutex);
	int err;
	do {
		if (!ida_pre_get(&net_generic_ids, 0xd0))
			return -ENOMEM;
		err = ida_get_new_above(&net_generic_ids, 1, id);
	} while (err == -EAGAIN);
	if (err)
		return err;
	err = register_pernet_operations(&pernet_list, ops);
	if (err) {
		ida_remove(&net_generic_ids, *id);
		return err;
	}
	if (first_device_op == &pernet_list)
		first_device_op = &ops->list;
	return 0;
}
EXPORT_SYMBOL(register_pernet_gen_device);

void unregister_pernet_gen_device(int id, struct pernet_ops *ops)
{
	mutex_guard g(netns_mutex);
	if (&ops->list == first_device_op)
		first_device_op = ops->list.next;
	unregister_pernet_operations(ops);
	ida_remove(&net_generic_ids, id);
}
EXPORT_SYMBOL(unregister_pernet_gen_device);

int net_assign_generic(struct net_namespace *net, int id, void *data)
{
	BUG_ON(!mutex_is_locked(&netns_mutex));
	BUG_ON(id == 0);
	struct net_generic *ng = net->gen;
	if ((unsigned int)id > ng->len) {
		struct net_generic *bigger = net_generic_alloc((unsigned int)id);
		if (!bigger)
			return -ENOMEM;
		memcpy(bigger->ptr, ng->ptr, ng->len * sizeof(void *));
		rcu_assign_pointer(net->gen, bigger);
		call_rcu(&ng->rcu, [](struct rcu_head *head) { kfree(container_of(head, struct net_generic, rcu)); });
		ng = bigger;
	}
	ng->ptr[id - 1] = data;
	return 0;
}
EXPORT_SYMBOL(net_assign_generic);

} // extern "C"

namespace {

int vrfid_show(struct seq_file *m, void *)
{
	seq_printf(m, "%x\n", seq_file_single_net(m)->vrf_id);
	return 0;
}

int vrfid_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, vrfid_show); }

const struct file_operations vrfid_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = vrfid_open,
	.release = single_release_net,
};

int vrfid_net_init(struct net_namespace *net)
{
	return proc_net_fops_create(net, "vrfid", 0444, &vrfid_fops) ? 0 : -ENOMEM;
}

void vrfid_net_exit(struct net_namespace *net) { proc_net_remove(net, "vrfid"); }

struct pernet_ops vrfid_net_ops = {.init = vrfid_net_init, .exit = vrfid_net_exit};
struct pernet_ops proc_net_ops = {.init = proc_net_ns_init, .exit = proc_net_ns_exit};

constexpr u32 boot_vrf_ids[] = {1, 2, 4, 8, 16};

int netns_init(void)
{
	printk(KERN_INFO "net_namespace: %zd bytes\n", sizeof(struct net_namespace));
	net_cachep = kmem_cache_create("net_namespace", sizeof(struct net_namespace), 128, SLAB_PANIC, nullptr);
	netns_wq = create_singlethread_workqueue("netns");
	if (!netns_wq)
		panic("Could not create netns workq");
	if (register_pernet_subsys(&proc_net_ops) || register_pernet_subsys(&vrfid_net_ops))
		panic("Could not register netns subsys");
	int err;
	{
		mutex_guard g(netns_mutex);
		err = netns_setup(&init_net);
		if (!err) {
			rtnl_lock();
			list_add_tail_rcu(&init_net.list, &net_namespace_list);
			rtnl_unlock();
		}
	}
	// The boot VRFs keep their creation reference for the life of the system.
	for (u32 vrf : boot_vrf_ids) {
		if (err)
			break;
		struct net_namespace *net = netns_copy(CLONE_NEWNET, &init_net);
		if (IS_ERR(net)) {
			err = (int)PTR_ERR(net);
			break;
		}
		net->vrf_id = vrf;
	}
	if (err)
		panic("Could not setup the initial network namespace");
	return 0;
}

} // namespace

core_initcall(netns_init);
