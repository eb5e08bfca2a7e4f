// The multicast memberships of PF_INET sockets and their source filters;
// every change is handed on to the device's group state.
//
// UDP delivery reads a socket's memberships and source lists in softirq
// context without the routing netlink lock, so a record is unlinked or
// replaced first and freed only after a grace period.
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <quarn/errno.h>
#include <quarn/netdevice.h>
#include <quarn/rcupdate.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/uaccess.h>
#include "igmp_internal.h"

int igmp_max_memberships = 20;
int igmp_max_msf = 10;

namespace {

constexpr int source_list_bytes(u32 capacity) { return (int)(sizeof(struct ip_mc_source_list) + 4 * capacity); }

// The device a request names: by index, by address, or by the route to the
// group; the last two fill in the request's index. The routing netlink
// lock held keeps the result alive.
struct in_device *ip_mc_find_device(struct net_namespace *net, struct ip_mc_request *req)
{
	if (req->ifindex) {
		struct in_device *in_dev = inetdev_by_index(net, req->ifindex);
		if (in_dev)
			in_dev_put(in_dev);
		return in_dev;
	}
	struct netdevice *dev = nullptr;
	if (req->iface_addr) {
		dev = ip_dev_find(net, req->iface_addr);
		if (!dev)
			return nullptr;
		dev_put(dev);
	} else {
		struct flow_key fl = {};
		fl.dst = req->group;
		struct rt_cache_entry *rt;
		if (ip_route_output_key(net, &rt, &fl))
			return nullptr;
		dev = rt->dst.dev;
		ip_rt_put(rt);
	}
	req->ifindex = dev->ifindex;
	return __in_dev_get(dev);
}

struct ip_mc_membership *find_membership(struct sock *sk, u32 group, int ifindex)
{
	for (struct ip_mc_membership *m = inet_sk(sk)->mcast_list; m; m = m->next)
		if (m->request.group == group && m->request.ifindex == ifindex)
			return m;
	return nullptr;
}

// Takes the membership's filter out of the device group; the source list
// itself stays for the caller to free.
void ip_mc_release_sources(struct ip_mc_membership *m, struct in_device *in_dev)
{
	struct ip_mc_source_list *sl = m->source_list;
	if (!sl)
		(void)ip_mc_group_remove_sources(in_dev, m->request.group, m->filter_mode, 0, nullptr, 0);
	else
		(void)ip_mc_group_remove_sources(in_dev, m->request.group, m->filter_mode, (int)sl->count,
						 sl->sources, 0);
}

// Both already unreachable for new readers.
void free_after_readers(struct sock *sk, struct ip_mc_membership *m, struct ip_mc_source_list *sl)
{
	synchronize_rcu();
	if (sl)
		sock_kfree_s(sk, sl, source_list_bytes(sl->capacity));
	if (m)
		sock_kfree_s(sk, m, sizeof(*m));
}

struct rtnl_guard {
	rtnl_guard() { rtnl_lock(); }
	~rtnl_guard() { rtnl_unlock(); }
	rtnl_guard(const rtnl_guard &) = delete;
	rtnl_guard &operator=(const rtnl_guard &) = delete;
};

// Leaves the membership that the request picks; the routing netlink lock held.
int leave_locked(struct sock *sk, struct ip_mc_request *req)
{
	struct in_device *in_dev = ip_mc_find_device(sk->net, req);
	struct inet_sock_part *inet = inet_sk(sk);
	for (struct ip_mc_membership **pp = &inet->mcast_list; *pp; pp = &(*pp)->next) {
		struct ip_mc_membership *m = *pp;
		if (m->request.group != req->group)
			continue;
		if (req->ifindex) {
			if (m->request.ifindex != req->ifindex)
				continue;
		} else if (req->iface_addr && req->iface_addr != m->request.iface_addr) {
			continue;
		}
		ip_mc_release_sources(m, in_dev);
		rcu_assign_pointer(*pp, m->next);
		if (in_dev)
			ip_mc_dec_group(in_dev, req->group);
		struct ip_mc_source_list *sl = m->source_list;
		m->source_list = nullptr;
		free_after_readers(sk, m, sl);
		return 0;
	}
	return in_dev ? -EADDRNOTAVAIL : -ENODEV;
}

struct ctl_table igmp_table[] = {
	{.ctl_name = 0, .procname = "igmp_max_memberships", .data = &igmp_max_memberships, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.ctl_name = 0, .procname = "igmp_max_msf", .data = &igmp_max_msf, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

} // namespace

EXTERN_C_BEGIN

int ip_mc_join_group(struct sock *sk, struct ip_mc_request *req)
{
	if (!ip_mc_is_group_addr(req->group))
		return -EINVAL;
	rtnl_guard g;
	struct in_device *in_dev = ip_mc_find_device(sk->net, req);
	if (!in_dev)
		return -ENODEV;
	struct inet_sock_part *inet = inet_sk(sk);
	int count = 0;
	for (struct ip_mc_membership *m = inet->mcast_list; m; m = m->next) {
		if (m->request.group == req->group && m->request.ifindex == req->ifindex)
			return -EADDRINUSE;
		count++;
	}
	if (count >= igmp_max_memberships)
		return -ENOBUFS;
	auto *m = (struct ip_mc_membership *)sock_kmalloc(sk, sizeof(struct ip_mc_membership), GFP_KERNEL);
	if (!m)
		return -ENOBUFS;
	m->request = *req;
	m->filter_mode = MC_FILTER_EXCLUDE;
	m->source_list = nullptr;
	m->next = inet->mcast_list;
	rcu_assign_pointer(inet->mcast_list, m);
	ip_mc_inc_group(in_dev, req->group);
	return 0;
}

int ip_mc_leave_membership(struct sock *sk, struct ip_mc_request *req)
{
	rtnl_guard g;
	return leave_locked(sk, req);
}

int ip_mc_change_source(int add, int mode, struct sock *sk, const struct ip_mc_source_request *sreq, int ifindex)
{
	if (!ip_mc_is_group_addr(sreq->group))
		return -EINVAL;
	rtnl_guard g;
	struct ip_mc_request req = {sreq->group, sreq->iface_addr, ifindex};
	struct in_device *in_dev = ip_mc_find_device(sk->net, &req);
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_membership *m = find_membership(sk, req.group, req.ifindex);
	if (!m)
		return -EINVAL;
	struct ip_mc_source_list *sl = m->source_list;
	if (sl) {
		if (m->filter_mode != mode)
			return -EINVAL;
	} else if (m->filter_mode != mode) {
		(void)ip_mc_group_add_sources(in_dev, req.group, mode, 0, nullptr, 0);
		(void)ip_mc_group_remove_sources(in_dev, req.group, m->filter_mode, 0, nullptr, 0);
		m->filter_mode = mode;
	}
	u32 source = sreq->source;
	if (!add) {
		if (!sl)
			return -EADDRNOTAVAIL;
		u32 i;
		for (i = 0; i < sl->count && sl->sources[i] != source; i++)
			;
		if (i == sl->count)
			return -EADDRNOTAVAIL;
		// an include filter left empty admits nothing: that is a leave
		if (sl->count == 1 && mode == MC_FILTER_INCLUDE)
			return leave_locked(sk, &req);
		(void)ip_mc_group_remove_sources(in_dev, req.group, mode, 1, &source, 1);
		memmove(&sl->sources[i], &sl->sources[i + 1], (sl->count - i - 1) * sizeof(u32));
		sl->count--;
		return 0;
	}
	if (sl && sl->count >= (u32)igmp_max_msf)
		return -ENOBUFS;
	if (!sl || sl->count == sl->capacity) {
		u32 capacity = (sl ? sl->capacity : 0) + 10;
		auto *nsl = (struct ip_mc_source_list *)sock_kmalloc(sk, source_list_bytes(capacity), GFP_KERNEL);
		if (!nsl)
			return -ENOBUFS;
		nsl->capacity = capacity;
		nsl->count = sl ? sl->count : 0;
		if (sl)
			memcpy(nsl->sources, sl->sources, sl->count * sizeof(u32));
		rcu_assign_pointer(m->source_list, nsl);
		if (sl)
			free_after_readers(sk, nullptr, sl);
		sl = nsl;
	}
	for (u32 i = 0; i < sl->count; i++)
		if (sl->sources[i] == source)
			return -EADDRNOTAVAIL;
	sl->sources[sl->count] = source;
	__atomic_store_n(&sl->count, sl->count + 1, __ATOMIC_RELEASE);
	(void)ip_mc_group_add_sources(in_dev, req.group, mode, 1, &source, 1);
	return 0;
}

int ip_mc_set_source_filter(struct sock *sk, const struct ip_mc_source_filter *filter, int ifindex)
{
	if (!ip_mc_is_group_addr(filter->group))
		return -EINVAL;
	if (filter->mode != MC_FILTER_INCLUDE && filter->mode != MC_FILTER_EXCLUDE)
		return -EINVAL;
	if (filter->count > (u32)igmp_max_msf)
		return -ENOBUFS;
	rtnl_guard g;
	struct ip_mc_request req = {filter->group, filter->iface_addr, ifindex};
	struct in_device *in_dev = ip_mc_find_device(sk->net, &req);
	if (!in_dev)
		return -ENODEV;
	int mode = (int)filter->mode;
	if (mode == MC_FILTER_INCLUDE && !filter->count)
		return leave_locked(sk, &req);
	struct ip_mc_membership *m = find_membership(sk, req.group, req.ifindex);
	if (!m)
		return -EINVAL;
	struct ip_mc_source_list *nsl = nullptr;
	if (filter->count) {
		nsl = (struct ip_mc_source_list *)sock_kmalloc(sk, source_list_bytes(filter->count), GFP_KERNEL);
		if (!nsl)
			return -ENOBUFS;
		nsl->capacity = nsl->count = filter->count;
		memcpy(nsl->sources, filter->sources, filter->count * sizeof(u32));
		int err = ip_mc_group_add_sources(in_dev, req.group, mode, (int)nsl->count, nsl->sources, 0);
		if (err) {
			sock_kfree_s(sk, nsl, source_list_bytes(nsl->capacity));
			return err;
		}
	} else {
		(void)ip_mc_group_add_sources(in_dev, req.group, mode, 0, nullptr, 0);
	}
	ip_mc_release_sources(m, in_dev);
	struct ip_mc_source_list *old = m->source_list;
	m->filter_mode = mode;
	rcu_assign_pointer(m->source_list, nsl);
	if (old)
		free_after_readers(sk, nullptr, old);
	return 0;
}

int ip_mc_get_source_filter(struct sock *sk, struct ip_mc_source_filter *head, user_out<char> optval, user_out<int> optlen)
{
	if (!ip_mc_is_group_addr(head->group))
		return -EINVAL;
	rtnl_guard g;
	struct ip_mc_request req = {head->group, head->iface_addr, 0};
	if (!ip_mc_find_device(sk->net, &req))
		return -ENODEV;
	struct ip_mc_membership *m = find_membership(sk, req.group, req.ifindex);
	if (!m)
		return -EADDRNOTAVAIL;
	head->mode = (u32)m->filter_mode;
	struct ip_mc_source_list *sl = m->source_list;
	u32 count = sl ? sl->count : 0;
	u32 copied = count < head->count ? count : head->count;
	head->count = count;
	int len = (int)(sizeof(*head) + copied * sizeof(u32));
	if (copy_to(optlen, &len) || copy_to(optval.as<struct ip_mc_source_filter>(), head) ||
	    (copied && copy_to(optval.at(sizeof(*head)).as<u32>(), sl->sources, copied)))
		return -EFAULT;
	return 0;
}

int ip_mc_get_group_filter(struct sock *sk, struct ip_mc_group_filter *head, user_out<char> optval, user_out<int> optlen)
{
	u32 group = head->group.addr;
	if (head->group.family != 2 || !ip_mc_is_group_addr(group))
		return -EINVAL;
	rtnl_guard g;
	struct ip_mc_membership *m = find_membership(sk, group, (int)head->ifindex);
	if (!m)
		return -EADDRNOTAVAIL;
	head->mode = (u32)m->filter_mode;
	struct ip_mc_source_list *sl = m->source_list;
	u32 count = sl ? sl->count : 0;
	u32 copied = count < head->count ? count : head->count;
	head->count = count;
	int len = (int)(sizeof(*head) + copied * sizeof(struct ip_mc_sockaddr));
	if (copy_to(optlen, &len) || copy_to(optval.as<struct ip_mc_group_filter>(), head))
		return -EFAULT;
	for (u32 i = 0; i < copied; i++) {
		struct ip_mc_sockaddr a = {};
		a.family = 2;
		a.addr = sl->sources[i];
		if (copy_to(optval.at(sizeof(*head)).as<struct ip_mc_sockaddr>().at(i), &a))
			return -EFAULT;
	}
	return 0;
}

int ip_mc_source_allowed(struct sock *sk, u32 local, u32 source, int ifindex)
{
	if (!ip_mc_is_group_addr(local))
		return 1;
	rcu_read_lock();
	int ret = 1;
	for (struct ip_mc_membership *m = rcu_dereference(inet_sk(sk)->mcast_list); m; m = rcu_dereference(m->next)) {
		if (m->request.group != local || m->request.ifindex != ifindex)
			continue;
		struct ip_mc_source_list *sl = rcu_dereference(m->source_list);
		if (!sl) {
			ret = m->filter_mode == MC_FILTER_EXCLUDE;
			break;
		}
		u32 n = __atomic_load_n(&sl->count, __ATOMIC_ACQUIRE);
		bool found = false;
		for (u32 i = 0; i < n && i < sl->capacity; i++)
			if (sl->sources[i] == source)
				found = true;
		ret = m->filter_mode == MC_FILTER_INCLUDE ? found : !found;
		break;
	}
	rcu_read_unlock();
	return ret;
}

void ip_mc_leave_all(struct sock *sk)
{
	struct inet_sock_part *inet = inet_sk(sk);
	if (!inet->mcast_list)
		return;
	rtnl_guard g;
	struct ip_mc_membership *list = inet->mcast_list;
	rcu_assign_pointer(inet->mcast_list, nullptr);
	synchronize_rcu();
	while (list) {
		struct ip_mc_membership *m = list;
		list = m->next;
		struct in_device *in_dev = inetdev_by_index(sk->net, m->request.ifindex);
		ip_mc_release_sources(m, in_dev);
		if (m->source_list)
			sock_kfree_s(sk, m->source_list, source_list_bytes(m->source_list->capacity));
		if (in_dev) {
			ip_mc_dec_group(in_dev, m->request.group);
			in_dev_put(in_dev);
		}
		sock_kfree_s(sk, m, sizeof(*m));
	}
}

// The two settings under net/ipv4.
void igmp_sysctl_init(void)
{
	static const struct ctl_path path[] = {{"net", 3}, {"ipv4", 5}, {}};
	(void)register_net_sysctl_rotable(path, igmp_table);
}

EXTERN_C_END
