// Stand-ins for what this folder does not build yet, one per missing
// routine; the code that brings each owner deletes its stand-in here.
#include <quarn/security.h>
#include <quarn/errno.h>

EXTERN_C_BEGIN
// Flow classification (needs flow records): nothing to classify.
void security_sk_classify_flow(struct sock *sk, struct flowi *fl) {}
EXTERN_C_END
