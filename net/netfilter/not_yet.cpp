// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/errno.h>
#include <quarn/netfilter.h>
#include <quarn/skbuff.h>

extern "C" {

// The hook walk: nothing registers hooks yet, so every packet passes.
int nf_hook_slow(int pf, unsigned int hook, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
		 nf_okfn_t okfn, int thresh)
{
	return 1;
}

// Socket-option ranges: no filter claims any.
int nf_setsockopt(struct sock *sk, int pf, int optval, char *opt, int len) { return -ENOPROTOOPT; }
int nf_getsockopt(struct sock *sk, int pf, int optval, char *opt, int *len) { return -ENOPROTOOPT; }
int compat_nf_setsockopt(struct sock *sk, int pf, int optval, char *opt, int len) { return -ENOPROTOOPT; }
int compat_nf_getsockopt(struct sock *sk, int pf, int optval, char *opt, int *len) { return -ENOPROTOOPT; }

} // extern "C"
