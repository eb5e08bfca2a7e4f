#pragma once
// Control messages of level 1: passed descriptors and credentials.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/net.h>

struct file;
struct sock_creds;

struct scm_fp_list {
	struct list_head list; // only while the list waits on a task's destruction work list
	int count;
	struct file *fp[SCM_MAX_FD];
};

EXTERN_C_BEGIN
// Parses the kernel copy of a message's control data: the sender's
// credentials (checked against the caller's ids) and the files it passes.
[[nodiscard]] int __scm_send(struct socket *sock, struct msghdr *msg, struct sock_creds *creds,
			     struct scm_fp_list **fpl);
struct scm_fp_list *scm_fp_dup(const struct scm_fp_list *fpl);
// Detaches *fpl and drops its files, last to first. Lists freed while one
// is being freed (a passed local socket closing) join the task's work list,
// so nested destruction never recurses.
void __scm_destroy(struct scm_fp_list **fpl);
void scm_fp_put(struct scm_fp_list *fpl);
// Appends one control message to the user's control buffer, or flags it truncated.
int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data);
// Installs as many of the files as fit and drops the rest; the list is consumed.
void scm_detach_fds(struct msghdr *msg, struct scm_fp_list *fpl);
EXTERN_C_END
