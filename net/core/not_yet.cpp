// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/sock.h>

extern "C" {
// Routes and tracked connections: none exist yet, so no buffer carries one.
void dst_hold(struct dst *dst) {}
void dst_release(struct dst *dst) {}
void nf_conntrack_get(struct nf_conn *ct) {}
void nf_conntrack_put(struct nf_conn *ct) {}
// The net.core budgets (network core settings), unsized.
int sysctl_wmem_max = SK_WMEM_MAX;
int sysctl_rmem_max = SK_RMEM_MAX;
int sysctl_wmem_default = SK_WMEM_DEFAULT;
int sysctl_rmem_default = SK_RMEM_DEFAULT;
} // extern "C"
