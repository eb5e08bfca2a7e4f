// The SCSI transport netlink socket (protocol 18): it serves no requests,
// it only checks what arrives and acknowledges it.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <quarn/capability.h>
#include <quarn/kernel.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/security.h>
#include <quarn/skbuff.h>

#include "scsi_netlink_rules.h"
#include "scsi_priv.h"

namespace {

struct sock *scsi_nl_sock;

void scsi_nl_rcv_msg(struct skbuff *skb)
{
	// The walk hands out const bytes but netlink_ack wants a mutable header, hence the two casts.
	// An err of 0 sends a plain acknowledgement.
	auto ack = [skb](const unsigned char *msg, int err) {
		netlink_ack(skb, reinterpret_cast<struct netlink_message *>(const_cast<unsigned char *>(msg)), err);
	};
	// security_netlink_recv returns 0 when the sender holds the capability, so the result is
	// negated. The walk asks this only after a message's version and magic have matched.
	auto admin = [skb] { return !security_netlink_recv(skb, CAP_SYS_ADMIN); };
	switch (scsi_nl_walk(skb->data, skb->len, ack, admin)) {
	case scsi_nl_end::partial_buffer:
		printk(KERN_WARNING "%s: discarding partial skb\n", "scsi_nl_rcv_msg");
		break;
	case scsi_nl_end::partial_message:
		printk(KERN_WARNING "%s: discarding partial message\n", "scsi_nl_rcv_msg");
		break;
	// Also reached when a message of another type ends the walk early, so messages behind it get
	// no acknowledgement.
	case scsi_nl_end::done:
		break;
	}
}

int scsi_nl_rcv_event(struct notifier_block *, unsigned long, void *) { return NOTIFY_DONE; }

struct notifier_block scsi_netlink_notifier = {.notifier_call = scsi_nl_rcv_event};

} // namespace

extern "C" void scsi_netlink_init(void)
{
	// The notifier goes in first and comes out again if the socket can't be created, so init
	// leaves both in place or neither.
	int error = netlink_register_notifier(&scsi_netlink_notifier);
	if (error) {
		printk(KERN_ERR "%s: register of event handler failed - %d\n", "scsi_netlink_init", error);
		return;
	}
	scsi_nl_sock = netlink_kernel_create(&init_net, NETLINK_SCSITRANSPORT, 3, scsi_nl_rcv_msg, nullptr, nullptr);
	if (!scsi_nl_sock) {
		printk(KERN_ERR "%s: register of recieve handler failed\n", "scsi_netlink_init");
		netlink_unregister_notifier(&scsi_netlink_notifier);
	}
}
