// Stand-ins for what this folder does not build yet, one per missing
// routine; the code that brings each owner deletes its stand-in here.
#include <quarn/security.h>
#include <quarn/errno.h>
#include <quarn/key.h>

EXTERN_C_BEGIN
// Flow classification (needs flow records): nothing to classify.
void security_sk_classify_flow(struct sock *sk, struct flowi *fl) {}
// Key rings: no task has one yet, so nothing follows the id.
void key_fsuid_changed(struct task_struct *tsk) {}
// Key rings: no task has one yet, so nothing follows the id.
void key_fsgid_changed(struct task_struct *tsk) {}
// Key rings: no task has one yet, so a child has nothing to share.
int copy_keys(unsigned long clone_flags, struct task_struct *tsk) { return 0; }
// Key rings: no session ring exists yet, so a new group has nothing to share.
int copy_thread_group_keys(struct task_struct *tsk) { return 0; }
// Key rings: no task holds one, nothing to drop.
void exit_keys(struct task_struct *tsk) {}
// Key rings: no group holds one, nothing to drop.
void exit_thread_group_keys(struct signal_struct *sig) {}
// Key rings: none can be made yet, so no helper is given one.
int install_session_keyring(struct task_struct *tsk, struct key *keyring) { return 0; }
EXTERN_C_END
