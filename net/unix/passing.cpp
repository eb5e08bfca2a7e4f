// Files passed between local sockets, and the control messages a receive
// delivers.
#include <net/net_namespace.h>
#include "af_unix.h"
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/scm.h>
#include <quarn/security.h>
#include <quarn/slab.h>

namespace {

// Moves passed files across a socket buffer. Attaching stores a duplicate list in the buffer's
// control area, counts its local sockets as in flight and swaps in a destructor; taking the list
// reverses those steps and hands it to the receiver. The list, its count and the destructor
// therefore change together. A finished receive then turns the gathered credentials, security
// label and files into control messages.
struct local_buffer_info *lbi(struct skbuff *skb) { return (struct local_buffer_info *)skb->control; }

// A passed local socket counts as in flight until it is received.
void mark_inflight(struct scm_fp_list *fpl, long delta)
{
	for (int i = fpl->count - 1; i >= 0; i--) {
		if (delta > 0)
			local_mark_inflight(fpl->fp[i]);
		else
			local_unmark_inflight(fpl->fp[i]);
	}
}

void local_destruct_files(struct skbuff *skb)
{
	struct scm_fp_list *fpl = lbi(skb)->passed_files;
	lbi(skb)->passed_files = nullptr;
	if (fpl) {
		// Uncounted before the list is put, while the list still holds its files.
		mark_inflight(fpl, -1);
		scm_fp_put(fpl);
	}
	sock_wfree(skb);
}

} // namespace

int local_attach_files(struct skbuff *skb, struct scm_fp_list *files)
{
	if (!files)
		return 0;
	struct scm_fp_list *dup = scm_fp_dup(files);
	if (!dup)
		return -ENOMEM;
	// Counts the duplicate, since that is the list local_take_files or the destructor later
	// uncounts; the caller keeps its own.
	mark_inflight(dup, 1);
	lbi(skb)->passed_files = dup;
	skb->destructor = local_destruct_files;
	return 0;
}

struct scm_fp_list *local_take_files(struct skbuff *skb, bool peek)
{
	struct scm_fp_list *fpl = lbi(skb)->passed_files;
	if (!fpl)
		return nullptr;
	// A peek leaves the original list, its in-flight count and the destructor in place for the
	// real receive.
	if (peek)
		return scm_fp_dup(fpl);
	lbi(skb)->passed_files = nullptr;
	skb->destructor = sock_wfree;
	mark_inflight(fpl, -1);
	return fpl;
}

void local_files_put(struct local_buffer_info *info)
{
	scm_fp_put(info->passed_files);
	info->passed_files = nullptr;
}

void local_recv_finish(struct socket *sock, struct msghdr *msg, struct local_recv *rcv)
{
	if (rcv->have_creds && test_bit(SOCK_PASSCRED, &sock->flags)) {
		struct ucred uc = {rcv->creds.pid, rcv->creds.uid, rcv->creds.gid};
		(void)put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(uc), &uc);
	}
	char *ctx;
	u32 ctxlen;
	if (rcv->have_secid && test_bit(SOCK_PASSSEC, &sock->flags) &&
	    !security_secid_to_secctx(rcv->secid, &ctx, &ctxlen)) {
		(void)put_cmsg(msg, SOL_SOCKET, SCM_SECURITY, (int)ctxlen, ctx);
		security_release_secctx(ctx, ctxlen);
	}
	if (rcv->files) {
		scm_detach_fds(msg, rcv->files);
		rcv->files = nullptr;
	}
}

// The namespace's datagram queue limit (net.unix.max_dgram_qlen).
int unix_net_max_dgram_qlen(struct net_namespace *net) { return net->unx.sysctl_max_dgram_qlen; }
