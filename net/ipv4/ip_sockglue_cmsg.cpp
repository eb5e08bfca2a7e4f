// Control messages of level 0: what datagram senders pass with their data
// and what receivers asked to get with each packet.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/export.h>
#include <quarn/net.h>
#include <quarn/scm.h>
#include <quarn/string.h>

namespace {
enum { IP_TOS = 1, IP_TTL = 2, IP_RECVOPTS = 6, IP_RETOPTS = 7, IP_PKTINFO = 8 };
constexpr size_t cmsg_hdr_len = CMSG_ALIGN(sizeof(struct cmsghdr));
} // namespace

EXTERN_C_BEGIN

int ip_cmsg_parse_send(struct net_namespace *net, struct msghdr *msg, struct ip_send_params *ipc)
{
	auto *base = (unsigned char *)msg->msg_control;
	size_t total = msg->msg_controllen;
	size_t at = 0;
	// Each header's length is the sender's: it is checked against what is
	// left before anything behind it is read.
	while (total - at >= sizeof(struct cmsghdr)) {
		auto *cmsg = (struct cmsghdr *)(base + at);
		size_t len = cmsg->cmsg_len;
		if (len < sizeof(struct cmsghdr) || len > total - at)
			return -EINVAL;
		if (cmsg->cmsg_level == 0) {
			unsigned char *data = (unsigned char *)cmsg + cmsg_hdr_len;
			size_t data_len = len - cmsg_hdr_len;
			switch (cmsg->cmsg_type) {
			case IP_RETOPTS: {
				int n = data_len < MAX_IPOPTLEN ? (int)data_len : MAX_IPOPTLEN;
				if (int err = ip_options_from_kernel(net, &ipc->opt, data, n); err)
					return err;
				break;
			}
			case IP_PKTINFO: {
				if (len != CMSG_LEN(sizeof(struct in_pktinfo_record)))
					return -EINVAL;
				struct in_pktinfo_record info;
				memcpy(&info, data, sizeof(info));
				ipc->oif = info.ipi_ifindex;
				ipc->addr = info.ipi_spec_dst;
				break;
			}
			default:
				return -EINVAL;
			}
		}
		size_t step = CMSG_ALIGN(len);
		if (step >= total - at)
			break;
		at += step;
	}
	return 0;
}
EXPORT_SYMBOL(ip_cmsg_parse_send);

void ip_cmsg_recv(struct msghdr *msg, struct skbuff *skb)
{
	unsigned int flags = inet_sk(skb->sk)->cmsg_mask;
	const struct iphdr *iph = ip_hdr(skb);
	if (flags & IP_CMSG_PKTINFO) {
		struct rt_cache_entry *rt = skb_rt(skb);
		struct in_pktinfo_record info = {};
		if (rt) {
			info.ipi_ifindex = rt->rt_iif;
			info.ipi_spec_dst = rt->rt_spec_dst;
		}
		info.ipi_addr = iph->daddr;
		(void)put_cmsg(msg, 0, IP_PKTINFO, sizeof(info), &info);
	}
	if ((flags >>= 1) == 0)
		return;
	if (flags & 1) {
		int ttl = iph->ttl;
		(void)put_cmsg(msg, 0, IP_TTL, sizeof(ttl), &ttl);
	}
	if ((flags >>= 1) == 0)
		return;
	if (flags & 1)
		(void)put_cmsg(msg, 0, IP_TOS, 1, &iph->tos);
	if ((flags >>= 1) == 0)
		return;
	unsigned int optlen = IP_CB(skb)->options.opt_len;
	if ((flags & 1) && optlen)
		(void)put_cmsg(msg, 0, IP_RECVOPTS, (int)optlen, iph + 1);
	if ((flags >>= 1) == 0)
		return;
	if ((flags & 1) && optlen) {
		unsigned char buf[sizeof(struct ip_opts) + MAX_IPOPTLEN];
		auto *opt = (struct ip_opts *)buf;
		if (ip_options_build_echo(opt, skb)) {
			msg->msg_flags |= MSG_CTRUNC;
			return;
		}
		ip_options_restore_user(opt);
		(void)put_cmsg(msg, 0, IP_RETOPTS, opt->opt_len, ip_opts_data(opt));
	}
	// 0x20, the security context: no security module gives one.
}
EXPORT_SYMBOL(ip_cmsg_recv);

EXTERN_C_END
