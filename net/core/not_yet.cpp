// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/sock.h>

extern "C" {
// Tracked connections: none exist yet, so no buffer carries one.
void nf_conntrack_get(struct nf_conn *ct) {}
void nf_conntrack_put(struct nf_conn *ct) {}
} // extern "C"
