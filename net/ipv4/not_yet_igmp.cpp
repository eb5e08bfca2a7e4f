// Stand-ins for IGMP and socket memberships, until their code lands: no
// socket can join a group.
#include <net/igmp.h>
#include <quarn/errno.h>
#include <quarn/skbuff.h>

extern "C" {

int igmp_max_memberships = 20;
int igmp_max_msf = 10;

int igmp_receive(struct skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
int ip_mc_join_group(struct sock *sk, struct ip_mc_request *req) { return -ENODEV; }
int ip_mc_leave_membership(struct sock *sk, struct ip_mc_request *req) { return -ENODEV; }
int ip_mc_change_source(int add, int mode, struct sock *sk, const struct ip_mc_source_request *sreq, int ifindex)
{
	return -ENODEV;
}
int ip_mc_set_source_filter(struct sock *sk, const struct ip_mc_source_filter *filter, int ifindex) { return -ENODEV; }
int ip_mc_get_source_filter(struct sock *sk, struct ip_mc_source_filter *head, char *optval, int *optlen)
{
	return -EADDRNOTAVAIL;
}
int ip_mc_get_group_filter(struct sock *sk, struct ip_mc_group_filter *head, char *optval, int *optlen)
{
	return -EADDRNOTAVAIL;
}
void ip_mc_leave_all(struct sock *sk) {}

} // extern "C"
