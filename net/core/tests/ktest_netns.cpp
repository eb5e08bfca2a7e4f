// Network namespaces: the boot VRFs and their look-up, per-namespace
// operations that fail part-way, the generic array growing, teardown of a
// namespace a process made, and /proc/net files of a dying namespace.
#include <net/net_namespace.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/mutex.h>
#include <quarn/netdevice.h>
#include <quarn/proc_fs.h>
#include <quarn/sched.h>
#include <quarn/string.h>

namespace {

void boot_vrfs_are_found(struct ktest *t)
{
	static const struct {
		u32 vrf;
		bool exists;
	} rows[] = {{0, true}, {1, true}, {2, true}, {4, true}, {8, true}, {16, true}, {3, false}, {32, false}};
	for (const auto &r : rows) {
		struct net_namespace *net = get_net_ns_by_vrfid(r.vrf);
		KEXPECT_EQ(t, net != nullptr, r.exists);
		if (!net)
			continue;
		KEXPECT_EQ(t, net->vrf_id, r.vrf);
		if (r.vrf == 0)
			KEXPECT(t, net == &init_net);
		put_net(net);
	}
	// Routing requests that move a device look up with rtnl held.
	rtnl_lock();
	struct net_namespace *held = get_net_ns_by_vrfid(8);
	rtnl_unlock();
	KEXPECT(t, held && held->vrf_id == 8);
	if (held)
		put_net(held);
}

// Counts the namespaces in list order, remembering the third.
struct walk {
	int count;
	struct net_namespace *third;
};

int count_one(struct net_namespace *net, void *data)
{
	auto *w = (walk *)data;
	if (++w->count == 3)
		w->third = net;
	return 0;
}

struct failing_ops_state {
	struct net_namespace *fail_in;
	int inits, exits;
	struct net_namespace *exited[8];
} fos;

int failing_init(struct net_namespace *net)
{
	if (net == fos.fail_in)
		return -EDOM;
	fos.inits++;
	return 0;
}

void failing_exit(struct net_namespace *net)
{
	if (fos.exits < 8)
		fos.exited[fos.exits] = net;
	fos.exits++;
}

void init_failing_in_third_unwinds(struct ktest *t)
{
	walk w = {};
	rtnl_lock();
	(void)for_each_net_namespace(count_one, &w);
	rtnl_unlock();
	KEXPECT(t, w.count >= 6);
	fos = {};
	fos.fail_in = w.third;
	struct pernet_ops ops = {.init = failing_init, .exit = failing_exit};
	KEXPECT_EQ(t, register_pernet_subsys(&ops), -EDOM);
	KEXPECT_EQ(t, fos.inits, 2);
	KEXPECT_EQ(t, fos.exits, 2);
	KEXPECT(t, fos.exited[0] == &init_net);
	// Unregistered: a later namespace runs none of it.
	fos = {};
	struct net_namespace *net = netns_copy(CLONE_NEWNET, &init_net);
	KEXPECT(t, !IS_ERR(net));
	KEXPECT_EQ(t, fos.inits, 0);
	if (!IS_ERR(net))
		put_net(net);
}

int gen_id;

void generic_array_grows_and_keeps(struct ktest *t)
{
	struct pernet_ops ops = {};
	KEXPECT_EQ(t, register_pernet_gen_device(&gen_id, &ops), 0);
	KEXPECT(t, gen_id >= 1);
	struct net_namespace *net = netns_copy(CLONE_NEWNET, &init_net);
	KEXPECT(t, !IS_ERR(net));
	if (IS_ERR(net))
		return;
	int a = 1, b = 2;
	{
		mutex_guard g(netns_mutex);
		KEXPECT_EQ(t, net->gen->len, 13u);
		KEXPECT_EQ(t, net_assign_generic(net, gen_id, &a), 0);
		KEXPECT_EQ(t, net_assign_generic(net, 20, &b), 0);
		KEXPECT_EQ(t, net->gen->len, 20u);
	}
	rcu_read_lock();
	KEXPECT(t, net_generic(net, gen_id) == &a);
	KEXPECT(t, net_generic(net, 20) == &b);
	rcu_read_unlock();
	put_net(net);
	unregister_pernet_gen_device(gen_id, &ops);
}

// A namespace made and dropped leaves the list and runs its exits. Those
// earlier cases dropped finish going on their own time, meanwhile: the case
// follows its own namespace, and counts the others under the mutex their
// teardown holds.
struct net_namespace *watched;
int exits_all, exits_watched;
void count_exit(struct net_namespace *net)
{
	exits_all++;
	if (net == watched)
		WRITE_ONCE(exits_watched, exits_watched + 1);
}

struct find {
	const struct net_namespace *which;
	bool found;
};

int find_one(struct net_namespace *net, void *data)
{
	auto *f = (find *)data;
	f->found |= net == f->which;
	return 0;
}

// Compares the pointer only: the namespace may be gone.
bool listed(const struct net_namespace *which)
{
	find f = {which, false};
	rtnl_lock();
	(void)for_each_net_namespace(find_one, &f);
	rtnl_unlock();
	return f.found;
}

long namespaces_listed(void)
{
	walk w = {};
	rtnl_lock();
	(void)for_each_net_namespace(count_one, &w);
	rtnl_unlock();
	return w.count;
}

void dropped_namespace_is_torn_down(struct ktest *t)
{
	struct pernet_ops ops = {.exit = count_exit};
	KEXPECT_EQ(t, register_pernet_subsys(&ops), 0);
	exits_watched = 0;
	struct net_namespace *net = netns_copy(CLONE_NEWNET, &init_net);
	KEXPECT(t, !IS_ERR(net));
	if (IS_ERR(net)) {
		unregister_pernet_subsys(&ops);
		return;
	}
	watched = net;
	KEXPECT_EQ(t, net->vrf_id, 0u);
	KEXPECT(t, net->proc_net && net->proc_net_stat);
	KEXPECT(t, listed(net));
	// VRF 0 still names the initial namespace, listed first.
	struct net_namespace *zero = get_net_ns_by_vrfid(0);
	KEXPECT(t, zero == &init_net);
	put_net(zero);
	put_net(net);
	KEXPECT(t, ktest_wait_until([&] { return !listed(net); }));
	// Its devices leave before its exits run.
	KEXPECT(t, ktest_wait_until([] { return READ_ONCE(exits_watched) >= 1; }));
	// The unregistration runs the exit in every namespace still listed; one
	// whose teardown starts after the count runs it there instead.
	long remaining;
	{
		mutex_guard g(netns_mutex);
		remaining = namespaces_listed();
		exits_all = 0;
	}
	unregister_pernet_subsys(&ops);
	watched = nullptr;
	KEXPECT_EQ(t, exits_all, (int)remaining);
	KEXPECT_EQ(t, exits_watched, 1);
}

void dying_namespace_files_refuse_to_open(struct ktest *t)
{
	struct net_namespace *net = netns_copy(CLONE_NEWNET, &init_net);
	KEXPECT(t, !IS_ERR(net));
	if (IS_ERR(net))
		return;
	struct proc_dir_entry *de;
	for (de = net->proc_net->first_child; de && strcmp(de->name, "vrfid"); de = de->next)
		;
	KEXPECT(t, de != nullptr);
	if (de) {
		// The file's open runs against a namespace whose count is 0.
		struct proc_inode pi = {};
		pi.entry = de;
		struct file f = {};
		atomic_set(&net->count, 0);
		KEXPECT_EQ(t, de->file_ops->open(&pi.vfs_inode, &f), -ENXIO);
		atomic_set(&net->count, 1);
		KEXPECT_EQ(t, de->file_ops->open(&pi.vfs_inode, &f), 0);
		KEXPECT_EQ(t, atomic_read(&net->count), 2);
		de->file_ops->release(&pi.vfs_inode, &f);
		KEXPECT_EQ(t, atomic_read(&net->count), 1);
	}
	put_net(net);
}

} // namespace

KTEST_SUITE(netns, "netns", KTEST_LATE, {"boot VRFs are found", boot_vrfs_are_found},
	    {"init failing in the third namespace unwinds", init_failing_in_third_unwinds},
	    {"generic array grows and keeps", generic_array_grows_and_keeps},
	    {"dropped namespace is torn down", dropped_namespace_is_torn_down},
	    {"dying namespace files refuse to open", dying_namespace_files_refuse_to_open});
