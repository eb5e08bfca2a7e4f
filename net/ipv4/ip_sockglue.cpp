// Socket options of level 0 for every PF_INET socket, the per-socket
// error queue and the router-alert socket list.
#include <net/igmp.h>
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/tcp.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/export.h>
#include <quarn/net_compat.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/scm.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "ip_sockglue_internal.h"

namespace {

enum {
	IP_TOS = 1, IP_TTL = 2, IP_HDRINCL = 3, IP_OPTIONS = 4, IP_ROUTER_ALERT = 5, IP_RECVOPTS = 6,
	IP_RETOPTS = 7, IP_PKTINFO = 8, IP_PKTOPTIONS = 9, IP_MTU_DISCOVER = 10, IP_RECVERR = 11,
	IP_RECVTTL = 12, IP_RECVTOS = 13, IP_MTU = 14, IP_FREEBIND = 15, IP_IPSEC_POLICY = 16,
	IP_XFRM_POLICY = 17, IP_PASSSEC = 18,
	IP_MULTICAST_IF = 32, IP_MULTICAST_TTL = 33, IP_MULTICAST_LOOP = 34, IP_ADD_MEMBERSHIP = 35,
	IP_DROP_MEMBERSHIP = 36, IP_UNBLOCK_SOURCE = 37, IP_BLOCK_SOURCE = 38, IP_ADD_SOURCE_MEMBERSHIP = 39,
	IP_DROP_SOURCE_MEMBERSHIP = 40, IP_MSFILTER = 41, MCAST_JOIN_GROUP = 42, MCAST_BLOCK_SOURCE = 43,
	MCAST_UNBLOCK_SOURCE = 44, MCAST_LEAVE_GROUP = 45, MCAST_JOIN_SOURCE_GROUP = 46,
	MCAST_LEAVE_SOURCE_GROUP = 47, MCAST_MSFILTER = 48,
};
constexpr int MSG_ERRQUEUE_FLAG = 0x2000;

// The protocol-independent requests of options 42 to 47.
struct group_req_rec {
	u32 gr_interface;
	u32 pad;
	struct ip_mc_sockaddr gr_group;
};
static_assert(sizeof(group_req_rec) == 136);
struct group_source_req_rec {
	u32 gsr_interface;
	u32 pad;
	struct ip_mc_sockaddr gsr_group, gsr_source;
};
static_assert(sizeof(group_source_req_rec) == 264);

// The receive-flag bit an option sets, or 0.
u16 cmsg_bit_of(int optname)
{
	switch (optname) {
	case IP_PKTINFO: return IP_CMSG_PKTINFO;
	case IP_RECVTTL: return IP_CMSG_TTL;
	case IP_RECVTOS: return IP_CMSG_TOS;
	case IP_RECVOPTS: return IP_CMSG_RECVOPTS;
	case IP_RETOPTS: return IP_CMSG_RETOPTS;
	case IP_PASSSEC: return IP_CMSG_PASSSEC;
	default: return 0;
	}
}

bool option_reads_int(int optname)
{
	switch (optname) {
	case IP_TOS: case IP_TTL: case IP_HDRINCL: case IP_ROUTER_ALERT: case IP_RECVOPTS: case IP_RETOPTS:
	case IP_PKTINFO: case IP_MTU_DISCOVER: case IP_RECVERR: case IP_RECVTTL: case IP_RECVTOS:
	case IP_FREEBIND: case IP_PASSSEC: case IP_MULTICAST_TTL: case IP_MULTICAST_LOOP:
		return true;
	default:
		return false;
	}
}

// Priority of a TOS value, as forwarding gives it.
constexpr u8 tos_priority[16] = {0, 1, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

int sock_queue_err_skb(struct sock *sk, struct skbuff *skb)
{
	if ((unsigned)atomic_read(&sk->recv_alloc) + skb->true_size >= (unsigned)sk->recv_buf) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	sock_own_rbuf(skb, sk);
	skb_queue_tail(&sk->error_queue, skb);
	if (!test_bit(SOCK_DEAD, &sk->flags))
		sk->data_ready(sk, (int)skb->len);
	return 0;
}

int mc_source_option(struct sock *sk, int optname, const struct ip_mc_source_request *mreqs, int ifindex)
{
	int add, mode;
	switch (optname) {
	case IP_UNBLOCK_SOURCE: case MCAST_UNBLOCK_SOURCE: add = 0; mode = MC_FILTER_EXCLUDE; break;
	case IP_BLOCK_SOURCE: case MCAST_BLOCK_SOURCE: add = 1; mode = MC_FILTER_EXCLUDE; break;
	case IP_ADD_SOURCE_MEMBERSHIP: case MCAST_JOIN_SOURCE_GROUP: {
		struct ip_mc_request mreq = {mreqs->group, mreqs->iface_addr, ifindex};
		if (optname == MCAST_JOIN_SOURCE_GROUP)
			mreq.iface_addr = 0;
		int err = ip_mc_join_group(sk, &mreq);
		if (err && err != -EADDRINUSE)
			return err;
		add = 1;
		mode = MC_FILTER_INCLUDE;
		break;
	}
	default: add = 0; mode = MC_FILTER_INCLUDE; break;
	}
	return ip_mc_change_source(add, mode, sk, mreqs, ifindex);
}

// The int an integer option carries: the whole int, or one byte from a
// shorter buffer (0 from an empty one). 0 or -EFAULT.
int read_int_option(user_in<char> optval, int optlen, int *val)
{
	if (optlen >= (int)sizeof(int)) {
		if (copy_from(val, optval.as<int>()))
			return -EFAULT;
	} else if (optlen >= 1) {
		u8 b;
		if (copy_from(&b, optval.as<u8>()))
			return -EFAULT;
		*val = b;
	}
	return 0;
}

// IP_MSFILTER: a group's source filter, whole records of the caller's
// count. 0 or the error.
int set_source_filter(struct sock *sk, user_in<char> optval, int optlen)
{
	if (optlen < (int)sizeof(struct ip_mc_source_filter))
		return -EINVAL;
	if (optlen > sysctl_optmem_max)
		return -ENOBUFS;
	auto *msf = (struct ip_mc_source_filter *)kmalloc((size_t)optlen, GFP_KERNEL);
	if (!msf)
		return -ENOBUFS;
	int err = 0;
	if (copy_from((char *)msf, optval, (unsigned long)optlen))
		err = -EFAULT;
	else if (msf->count >= 0x3ffffffcu || msf->count > (u32)igmp_max_msf)
		err = -ENOBUFS;
	else if ((u64)optlen < 16 + 4 * (u64)msf->count)
		err = -EINVAL;
	if (!err) {
		lock_sock(sk);
		err = ip_mc_set_source_filter(sk, msf, 0);
		release_sock(sk);
	}
	kfree(msf);
	return err;
}

// MCAST_MSFILTER: the protocol-independent form of IP_MSFILTER, every
// address of it IPv4. 0 or the error.
int set_group_filter(struct sock *sk, user_in<char> optval, int optlen)
{
	if (optlen < (int)sizeof(struct ip_mc_group_filter))
		return -EINVAL;
	if (optlen > sysctl_optmem_max)
		return -ENOBUFS;
	auto *gsf = (struct ip_mc_group_filter *)kmalloc((size_t)optlen, GFP_KERNEL);
	if (!gsf)
		return -ENOBUFS;
	int err = 0;
	struct ip_mc_source_filter *msf = nullptr;
	if (copy_from((char *)gsf, optval, (unsigned long)optlen))
		err = -EFAULT;
	else if (gsf->count >= 0x1ffffffu || gsf->count > (u32)igmp_max_msf)
		err = -ENOBUFS;
	else if ((u64)optlen < 144 + 128 * (u64)gsf->count)
		err = -EINVAL;
	if (!err) {
		msf = (struct ip_mc_source_filter *)kmalloc(16 + 4 * (size_t)gsf->count, GFP_KERNEL);
		if (!msf)
			err = -ENOBUFS;
	}
	if (!err) {
		msf->group = gsf->group.addr;
		msf->iface_addr = 0;
		msf->mode = gsf->mode;
		msf->count = gsf->count;
		if (gsf->group.family != AF_INET)
			err = -EADDRNOTAVAIL;
		for (u32 i = 0; !err && i < gsf->count; i++) {
			if (gsf->sources[i].family != AF_INET)
				err = -EADDRNOTAVAIL;
			msf->sources[i] = gsf->sources[i].addr;
		}
	}
	if (!err) {
		lock_sock(sk);
		err = ip_mc_set_source_filter(sk, msf, (int)gsf->ifindex);
		release_sock(sk);
	}
	kfree(msf);
	kfree(gsf);
	return err;
}

// IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP: joins or leaves a group on the
// interface the request names. 0 or the error.
int set_membership(struct sock *sk, int optname, user_in<char> optval, int optlen)
{
	if (inet_sk(sk)->is_conn_sock)
		return -EPROTO;
	if (optlen < 8)
		return -EINVAL;
	struct ip_mc_request mreq = {};
	if (copy_from((char *)&mreq, optval, optlen >= 12 ? 12 : 8))
		return -EFAULT;
	lock_sock(sk);
	int err = optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_membership(sk, &mreq);
	release_sock(sk);
	return err;
}

// The four IP_*_SOURCE options: one source of a group allowed or blocked.
// 0 or the error.
int set_source_membership(struct sock *sk, int optname, user_in<char> optval, int optlen)
{
	if (optlen != (int)sizeof(struct ip_mc_source_request))
		return -EINVAL;
	struct ip_mc_source_request mreqs;
	if (copy_from(&mreqs, optval.as<struct ip_mc_source_request>()))
		return -EFAULT;
	lock_sock(sk);
	int err = mc_source_option(sk, optname, &mreqs, 0);
	release_sock(sk);
	return err;
}

// MCAST_JOIN_GROUP and MCAST_LEAVE_GROUP: the protocol-independent join
// and leave, for IPv4 groups. 0 or the error.
int set_group_membership(struct sock *sk, int optname, user_in<char> optval, int optlen)
{
	struct group_req_rec greq;
	if (optlen < (int)sizeof(greq))
		return -EINVAL;
	if (copy_from(&greq, optval.as<struct group_req_rec>()))
		return -EFAULT;
	if (greq.gr_group.family != AF_INET)
		return -EINVAL;
	struct ip_mc_request mreq = {greq.gr_group.addr, 0, (int)greq.gr_interface};
	lock_sock(sk);
	int err = optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_membership(sk, &mreq);
	release_sock(sk);
	return err;
}

// The four MCAST_*_SOURCE* options: the protocol-independent source
// requests, for IPv4 addresses. 0 or the error.
int set_group_source(struct sock *sk, int optname, user_in<char> optval, int optlen)
{
	struct group_source_req_rec gsreq;
	if (optlen != (int)sizeof(gsreq))
		return -EINVAL;
	if (copy_from(&gsreq, optval.as<struct group_source_req_rec>()))
		return -EFAULT;
	if (gsreq.gsr_group.family != AF_INET || gsreq.gsr_source.family != AF_INET)
		return -EADDRNOTAVAIL;
	struct ip_mc_source_request mreqs = {gsreq.gsr_group.addr, 0, gsreq.gsr_source.addr};
	lock_sock(sk);
	int err = mc_source_option(sk, optname, &mreqs, (int)gsreq.gsr_interface);
	release_sock(sk);
	return err;
}

// The options that change memberships, filters or the router-alert list:
// they take the routing lock themselves, so their records are copied in
// before the socket lock. False for any other option; else true with the
// option's result in *err.
bool set_unlocked_option(struct sock *sk, int optname, int val, user_in<char> optval, int optlen, int *err)
{
	switch (optname) {
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP:
		*err = set_membership(sk, optname, optval, optlen);
		return true;
	case IP_UNBLOCK_SOURCE:
	case IP_BLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP:
		*err = set_source_membership(sk, optname, optval, optlen);
		return true;
	case IP_MSFILTER:
		*err = set_source_filter(sk, optval, optlen);
		return true;
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
		*err = set_group_membership(sk, optname, optval, optlen);
		return true;
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
		*err = set_group_source(sk, optname, optval, optlen);
		return true;
	case MCAST_MSFILTER:
		*err = set_group_filter(sk, optval, optlen);
		return true;
	case IP_IPSEC_POLICY:
	case IP_XFRM_POLICY:
		*err = capable(CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
		return true;
	case IP_ROUTER_ALERT:
		*err = ip_ra_set(sk, val ? 1 : 0, nullptr);
		return true;
	default:
		return false;
	}
}

// IP_MULTICAST_IF: the interface multicast leaves by, named by index or
// address (none for both zero); it must exist and agree with a bound
// device. Under the socket lock; 0 or the error.
int set_multicast_if(struct sock *sk, user_in<char> optval, int optlen)
{
	struct inet_sock_part *inet = inet_sk(sk);
	struct ip_mc_request mreq = {};
	if (optlen < 4)
		return -EINVAL;
	if (copy_from((char *)&mreq, optval, optlen >= 12 ? 12 : 4))
		return -EFAULT;
	if (!mreq.ifindex) {
		if (!mreq.iface_addr) {
			inet->mcast_addr = 0;
			inet->mcast_ifindex = 0;
			return 0;
		}
		struct netdevice *dev = ip_dev_find(sk->net, mreq.iface_addr);
		if (dev) {
			mreq.ifindex = dev->ifindex;
			dev_put(dev);
		}
	}
	struct netdevice *dev = mreq.ifindex ? dev_get_by_index(sk->net, mreq.ifindex) : nullptr;
	if (!dev)
		return -EADDRNOTAVAIL;
	dev_put(dev);
	if (sk->bound_ifindex && mreq.ifindex != sk->bound_ifindex)
		return -EINVAL;
	inet->mcast_ifindex = mreq.ifindex;
	inet->mcast_addr = mreq.iface_addr;
	return 0;
}

// The options of the socket's own record, val holding an integer option's
// value. Under the socket lock; 0 or the error (-ENOPROTOOPT for an
// unknown option).
int set_locked_option(struct sock *sk, int optname, int val, user_in<char> optval, int optlen)
{
	struct inet_sock_part *inet = inet_sk(sk);
	switch (optname) {
	case IP_OPTIONS: {
		if (optlen > 40)
			return -EINVAL;
		int old_len = inet->sock_ip_opts ? inet->sock_ip_opts->opt_len : 0;
		if (int err = ip_options_from_user(sk->net, &inet->sock_ip_opts, optval.as<unsigned char>(), optlen))
			return err;
		// The segments of a connection carry the options: their room is
		// taken from the segment size. An IPv6 socket counts them only
		// while it talks IPv4 to a peer.
		if (inet->is_conn_sock &&
		    (sk->family == AF_INET || (!(TCPF_STATE(sk->state) & (TCPF_LISTEN | TCPF_CLOSE)) &&
					       inet->dest_addr != ip_htonl(0x7f000006)))) {
			struct inet_connection_sock *icsk = inet_csk(sk);
			icsk->ip_options_len = (u16)(icsk->ip_options_len - old_len +
						     (inet->sock_ip_opts ? inet->sock_ip_opts->opt_len : 0));
			if (icsk->sync_mss)
				icsk->sync_mss(sk, icsk->pmtu_cookie);
		}
		return 0;
	}
	case IP_PKTINFO:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PASSSEC:
		if (val)
			inet->cmsg_mask = (u16)(inet->cmsg_mask | cmsg_bit_of(optname));
		else
			inet->cmsg_mask = (u16)(inet->cmsg_mask & ~cmsg_bit_of(optname));
		return 0;
	case IP_TOS:
		if (sk->type == SOCK_STREAM)
			val = (val & ~3) | (inet->tos & 3);
		if (inet->tos != (u8)val) {
			inet->tos = (u8)val;
			sk->priority = tos_priority[(val >> 1) & 15];
			inet_drop_cached_route(sk);
		}
		return 0;
	case IP_TTL:
		if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
			return -EINVAL;
		inet->unicast_ttl = (s16)val;
		return 0;
	case IP_HDRINCL:
		if (sk->type != SOCK_RAW)
			return -ENOPROTOOPT;
		inet->hdr_include = val ? 1 : 0;
		return 0;
	case IP_MTU_DISCOVER:
		if (val < 0 || val > 3)
			return -EINVAL;
		inet->pmtu_mode = (u8)val;
		return 0;
	case IP_RECVERR:
		inet->recv_errors = val ? 1 : 0;
		if (!val)
			skb_queue_purge(&sk->error_queue);
		return 0;
	case IP_FREEBIND:
		if (optlen < 1)
			return -EINVAL;
		inet->free_bind = val ? 1 : 0;
		return 0;
	case IP_MULTICAST_TTL:
		if (sk->type == SOCK_STREAM || optlen < 1)
			return -EINVAL;
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255)
			return -EINVAL;
		inet->mcast_ttl = (u8)val;
		return 0;
	case IP_MULTICAST_LOOP:
		if (optlen < 1)
			return -EINVAL;
		inet->mcast_loop = val ? 1 : 0;
		return 0;
	case IP_MULTICAST_IF:
		return set_multicast_if(sk, optval, optlen);
	default:
		return -ENOPROTOOPT;
	}
}

// Sets option optname of level 0 from the optlen bytes at optval: the
// integer read first for the options that take one, then the options with
// locks of their own, then the socket's record under its lock. 0 or the
// error.
int ip_set_option(struct sock *sk, int level, int optname, user_in<char> optval, int optlen)
{
	int val = 0;
	if (option_reads_int(optname)) {
		if (int err = read_int_option(optval, optlen, &val); err)
			return err;
	}
	if (int err; set_unlocked_option(sk, optname, val, optval, optlen, &err))
		return err;
	if (optname == IP_MULTICAST_IF && sk->type == SOCK_STREAM)
		return -EINVAL;
	lock_sock(sk);
	int err = set_locked_option(sk, optname, val, optval, optlen);
	release_sock(sk);
	return err;
}

// Integer answers: one byte for a short buffer when the value fits, else
// up to four bytes of the int.
int put_int_option(int val, int len, user_out<char> optval, user_out<int> optlen)
{
	if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
		u8 b = (u8)val;
		len = 1;
		if (copy_to(optlen, &len) || copy_to(optval.as<u8>(), &b))
			return -EFAULT;
		return 0;
	}
	if (len > (int)sizeof(int))
		len = sizeof(int);
	if (copy_to(optlen, &len) || copy_to(optval, (const char *)&val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int ip_get_option(struct sock *sk, int level, int optname, user_inout<char> optval, user_inout<int> optlen)
{
	struct inet_sock_part *inet = inet_sk(sk);
	int len;
	if (copy_from(&len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	int val;
	lock_sock(sk);
	switch (optname) {
	case IP_OPTIONS: {
		unsigned char buf[sizeof(struct ip_opts) + MAX_IPOPTLEN];
		auto *opt = (struct ip_opts *)buf;
		opt->opt_len = 0;
		if (inet->sock_ip_opts)
			memcpy(buf, inet->sock_ip_opts, sizeof(struct ip_opts) + inet->sock_ip_opts->opt_len);
		release_sock(sk);
		if (opt->opt_len == 0) {
			int none = 0;
			return copy_to(optlen, &none);
		}
		ip_options_restore_user(opt);
		if (len > opt->opt_len)
			len = opt->opt_len;
		if (copy_to(optlen, &len) || copy_to(optval.as<unsigned char>(), ip_opts_data(opt), (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	case IP_PKTINFO:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PASSSEC:
		val = (inet->cmsg_mask & cmsg_bit_of(optname)) != 0;
		break;
	case IP_TOS: val = inet->tos; break;
	case IP_TTL: val = inet->unicast_ttl == -1 ? sysctl_ip_default_ttl : inet->unicast_ttl; break;
	case IP_HDRINCL: val = inet->hdr_include; break;
	case IP_MTU_DISCOVER: val = inet->pmtu_mode; break;
	case IP_RECVERR: val = inet->recv_errors; break;
	case IP_FREEBIND: val = inet->free_bind; break;
	case IP_MULTICAST_TTL: val = inet->mcast_ttl; break;
	case IP_MULTICAST_LOOP: val = inet->mcast_loop; break;
	case IP_MTU: {
		struct dst *d = sk->route;
		val = d ? (int)dst_metric(d, RTAX_MTU) : 0;
		if (!val) {
			release_sock(sk);
			return -ENOTCONN;
		}
		break;
	}
	case IP_MULTICAST_IF: {
		u32 addr = inet->mcast_addr;
		release_sock(sk);
		if (len > 4)
			len = 4;
		if (copy_to(optlen, &len) || copy_to(optval, (const char *)&addr, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	case IP_MSFILTER: {
		struct ip_mc_source_filter msf;
		int err;
		if (len < (int)sizeof(msf))
			err = -EINVAL;
		else if (copy_from(&msf, optval.as<struct ip_mc_source_filter>()))
			err = -EFAULT;
		else
			err = ip_mc_get_source_filter(sk, &msf, optval, optlen);
		release_sock(sk);
		return err;
	}
	case MCAST_MSFILTER: {
		struct ip_mc_group_filter gsf;
		int err;
		if (len < (int)sizeof(gsf))
			err = -EINVAL;
		else if (copy_from(&gsf, optval.as<struct ip_mc_group_filter>()))
			err = -EFAULT;
		else
			err = ip_mc_get_group_filter(sk, &gsf, optval, optlen);
		release_sock(sk);
		return err;
	}
	case IP_PKTOPTIONS: {
		release_sock(sk);
		if (sk->type != SOCK_STREAM)
			return -ENOPROTOOPT;
		struct msghdr msg = {};
		// The control area is a user address by the record's format.
		msg.msg_control = optval.raw();
		msg.msg_controllen = (size_t)len;
		if (inet->cmsg_mask & IP_CMSG_PKTINFO) {
			struct in_pktinfo_record info = {inet->mcast_ifindex, inet->bound_addr, inet->bound_addr};
			(void)put_cmsg(&msg, 0, IP_PKTINFO, sizeof(info), &info);
		}
		if (inet->cmsg_mask & IP_CMSG_TTL) {
			int hlim = inet->mcast_ttl;
			(void)put_cmsg(&msg, 0, IP_TTL, sizeof(hlim), &hlim);
		}
		len -= (int)msg.msg_controllen;
		return copy_to(optlen, &len);
	}
	default:
		release_sock(sk);
		return -ENOPROTOOPT;
	}
	release_sock(sk);
	return put_int_option(val, len, optval, optlen);
}

bool set_goes_to_filter(int optname)
{
	return optname != IP_HDRINCL && optname != IP_IPSEC_POLICY && optname != IP_XFRM_POLICY;
}

// The packet filter's own options; the length is written back only after
// its handler succeeded.
int get_from_filter(struct sock *sk, int optname, user_inout<char> optval, user_inout<int> optlen, bool compat)
{
	int len;
	if (copy_from(&len, optlen))
		return -EFAULT;
	lock_sock(sk);
	int err = compat ? compat_nf_getsockopt(sk, AF_INET, optname, optval, &len)
			 : nf_getsockopt(sk, AF_INET, optname, optval, &len);
	release_sock(sk);
	if (err >= 0 && copy_to(optlen, &len))
		return -EFAULT;
	return err;
}

} // namespace

EXTERN_C_BEGIN

struct ip_ra_list *ip_ra_list;
DEFINE_IRQ_RWLOCK(ip_ra_lock);

void inet_drop_cached_route(struct sock *sk)
{
	struct dst *old;
	{
		write_lock_guard<irq_mode::save> g(sk->route_lock);
		old = sk->route;
		sk->route = nullptr;
	}
	if (old)
		dst_release(old);
}

int ip_setsockopt(struct sock *sk, int level, int optname, user_in<char> optval, int optlen)
{
	if (level != 0)
		return -ENOPROTOOPT;
	int err = ip_set_option(sk, level, optname, optval, optlen);
	if (err == -ENOPROTOOPT && set_goes_to_filter(optname)) {
		lock_sock(sk);
		err = nf_setsockopt(sk, AF_INET, optname, optval, optlen);
		release_sock(sk);
	}
	return err;
}
EXPORT_SYMBOL(ip_setsockopt);

int compat_ip_setsockopt(struct sock *sk, int level, int optname, user_in<char> optval, int optlen)
{
	if (level != 0)
		return -ENOPROTOOPT;
	if (optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER)
		return compat_mc_setsockopt(sk, level, optname, optval, optlen, ip_setsockopt);
	int err = ip_set_option(sk, level, optname, optval, optlen);
	if (err == -ENOPROTOOPT && set_goes_to_filter(optname)) {
		lock_sock(sk);
		err = compat_nf_setsockopt(sk, AF_INET, optname, optval, optlen);
		release_sock(sk);
	}
	return err;
}
EXPORT_SYMBOL(compat_ip_setsockopt);

int ip_getsockopt(struct sock *sk, int level, int optname, user_inout<char> optval, user_inout<int> optlen)
{
	if (level != 0)
		return -EOPNOTSUPP;
	int err = ip_get_option(sk, level, optname, optval, optlen);
	if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS)
		err = get_from_filter(sk, optname, optval, optlen, false);
	return err;
}
EXPORT_SYMBOL(ip_getsockopt);

int compat_ip_getsockopt(struct sock *sk, int level, int optname, user_inout<char> optval, user_inout<int> optlen)
{
	if (level != 0)
		return -EOPNOTSUPP;
	if (optname == MCAST_MSFILTER)
		return compat_mc_getsockopt(sk, level, optname, optval, optlen, ip_getsockopt);
	int err = ip_get_option(sk, level, optname, optval, optlen);
	if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS)
		err = get_from_filter(sk, optname, optval, optlen, true);
	return err;
}
EXPORT_SYMBOL(compat_ip_getsockopt);

int ip_ra_set(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
	if (sk->type != SOCK_RAW || inet_sk(sk)->local_port == 255)
		return -EINVAL;
	struct ip_ra_list *new_ra = on ? (struct ip_ra_list *)kmalloc(sizeof(*new_ra), GFP_KERNEL) : nullptr;
	struct ip_ra_list *gone = nullptr;
	int err = 0;
	{
		write_lock_guard<irq_mode::save> g(ip_ra_lock);
		struct ip_ra_list **rap = &ip_ra_list;
		for (; *rap; rap = &(*rap)->next) {
			if ((*rap)->sk != sk)
				continue;
			if (on) {
				err = -EADDRINUSE;
			} else {
				gone = *rap;
				*rap = gone->next;
			}
			break;
		}
		if (!*rap && !gone && !err) {
			if (!new_ra) {
				err = -ENOBUFS;
			} else {
				new_ra->sk = sk;
				new_ra->destructor = destructor;
				new_ra->next = nullptr;
				sock_hold(sk);
				*rap = new_ra;
				new_ra = nullptr;
			}
		}
	}
	kfree(new_ra);
	if (gone) {
		if (gone->destructor)
			gone->destructor(sk);
		sock_put(sk);
		kfree(gone);
	}
	return err;
}
EXPORT_SYMBOL(ip_ra_set);

void ip_queue_icmp_error(struct sock *sk, struct skbuff *skb, int err, u16 port, u32 info, u8 *payload)
{
	if (!inet_sk(sk)->recv_errors)
		return;
	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;
	struct sock_exterr_cb *serr = SKB_EXT_ERR(skb);
	const u8 *icmph = skb_transport_header(skb);
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
	serr->ee.ee_type = icmph[0];
	serr->ee.ee_code = icmph[1];
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	// the quoted header's destination: the address the error is about
	serr->addr_offset = (u16)(icmph + 8 + 16 - skb_network_header(skb));
	serr->port = port;
	if (payload < skb->data || payload > skb_tail_pointer(skb)) {
		kfree_skb(skb);
		return;
	}
	skb_pull(skb, (unsigned int)(payload - skb->data));
	skb_reset_transport_header(skb);
	(void)sock_queue_err_skb(sk, skb);
}
EXPORT_SYMBOL(ip_queue_icmp_error);

void ip_queue_local_error(struct sock *sk, int err, u32 daddr, u16 port, u32 info)
{
	if (!inet_sk(sk)->recv_errors)
		return;
	struct skbuff *skb = alloc_skb(sizeof(struct iphdr), GFP_ATOMIC);
	if (!skb)
		return;
	skb_put(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);
	memset(iph, 0, sizeof(*iph));
	iph->daddr = daddr;
	struct sock_exterr_cb *serr = SKB_EXT_ERR(skb);
	serr->ee = {};
	serr->ee.ee_errno = (u32)err;
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_info = info;
	serr->addr_offset = (u16)__builtin_offsetof(struct iphdr, daddr);
	serr->port = port;
	skb_pull(skb, sizeof(struct iphdr));
	skb_reset_transport_header(skb);
	(void)sock_queue_err_skb(sk, skb);
}
EXPORT_SYMBOL(ip_queue_local_error);

int ip_read_error_queue(struct sock *sk, struct msghdr *msg, int len)
{
	struct skbuff *skb = skb_dequeue(&sk->error_queue);
	if (!skb)
		return -EAGAIN;
	int copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	sock_recv_timestamp(msg, sk, skb);
	struct sock_exterr_cb *serr = SKB_EXT_ERR(skb);
	if (msg->msg_name) {
		auto *sin = (struct inet_sockaddr_record *)msg->msg_name;
		*sin = {};
		sin->family = AF_INET;
		memcpy(&sin->addr, skb_network_header(skb) + serr->addr_offset, 4);
		sin->port = serr->port;
	}
	struct {
		struct sock_extended_err ee;
		struct inet_sockaddr_record offender;
	} errhdr = {};
	static_assert(sizeof(errhdr) == 32);
	errhdr.ee = serr->ee;
	if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
		errhdr.offender.family = AF_INET;
		errhdr.offender.addr = ip_hdr(skb)->saddr;
		if (inet_sk(sk)->cmsg_mask)
			ip_cmsg_recv(msg, skb);
	}
	(void)put_cmsg(msg, 0, IP_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE_FLAG;
	err = copied;

	struct skbuff *next;
	{
		irqsave_guard g(sk->error_queue.lock);
		next = skb_queue_first(&sk->error_queue);
		sk->err = next ? (int)SKB_EXT_ERR(next)->ee.ee_errno : 0;
	}
	if (next)
		sk->error_report(sk);
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(ip_read_error_queue);

EXTERN_C_END
