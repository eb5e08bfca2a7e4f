// Control messages of level 1: credentials and passed descriptors.
#include <quarn/scm.h>
#include <quarn/net_compat.h>
#include <quarn/sock.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/pid.h>
#include <quarn/security.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

namespace {

// Each id is tested on its own: pid must be the caller's thread-group id unless CAP_SYS_ADMIN is
// held, uid must be the real, effective or saved uid unless CAP_SETUID is held, and gid follows
// the same pattern with CAP_SETGID. One failing id rejects the whole set.
int scm_check_creds(const struct ucred *creds)
{
	if ((creds->pid == (u32)pid_vnr(task_tgid(current)) || capable(CAP_SYS_ADMIN)) &&
	    (creds->uid == current->uid || creds->uid == current->euid || creds->uid == current->suid ||
	     capable(CAP_SETUID)) &&
	    (creds->gid == current->gid || creds->gid == current->egid || creds->gid == current->sgid ||
	     capable(CAP_SETGID)))
		return 0;
	return -EPERM;
}

// Appends the files of one SCM_RIGHTS message to *fplp, so several such messages in one send share
// a list and its limit. On error the files already taken stay in the list, and __scm_send drops
// them through __scm_destroy.
int scm_fp_copy(const struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
	const int *fdp = (const int *)((const char *)cmsg + CMSG_ALIGN(sizeof(struct cmsghdr)));
	// With a 16-byte header a cmsg_len of 28 gives (28 - 16) / 4 = 3 descriptors; trailing bytes
	// short of an int are ignored. __scm_send has already refused lengths below the header size,
	// which keeps the subtraction from wrapping.
	unsigned long num = (cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr))) / sizeof(int);
	if (num == 0)
		return 0;
	struct scm_fp_list *fpl = *fplp;
	if (!fpl) {
		fpl = (struct scm_fp_list *)kmalloc(sizeof(*fpl), GFP_KERNEL);
		if (!fpl)
			return -ENOMEM;
		fpl->count = 0;
		*fplp = fpl;
	}
	if (fpl->count + num > SCM_MAX_FD)
		return -EINVAL;
	for (unsigned long i = 0; i < num; i++) {
		struct file *file = fdp[i] < 0 ? nullptr : fget((unsigned int)fdp[i]);
		if (!file)
			return -EBADF;
		// count rises with each stored file, so it matches the references held even when a later
		// descriptor fails.
		fpl->fp[fpl->count++] = file;
	}
	return (int)num;
}

} // namespace

EXTERN_C_BEGIN

void __scm_destroy(struct scm_fp_list **fplp)
{
	struct scm_fp_list *fpl = *fplp;
	*fplp = nullptr;
	if (!fpl)
		return;
	// Closing a passed local socket frees its queue's lists: they wait
	// here instead of nesting, so the depth stays one whatever the chain.
	if (current->scm_work_list) {
		list_add_tail(&fpl->list, current->scm_work_list);
		return;
	}
	LIST_HEAD(work);
	current->scm_work_list = &work;
	list_add(&fpl->list, &work);
	// Tested again after each list, because the fput calls may have queued more through the branch
	// above.
	while (!list_empty(&work)) {
		fpl = list_first_entry(&work, struct scm_fp_list, list);
		list_del(&fpl->list);
		for (int i = fpl->count - 1; i >= 0; i--)
			fput(fpl->fp[i]);
		kfree(fpl);
	}
	// work lives in this stack frame, so the pointer has to be cleared before returning.
	current->scm_work_list = nullptr;
}
EXPORT_SYMBOL(__scm_destroy);

void scm_fp_put(struct scm_fp_list *fpl) { __scm_destroy(&fpl); }
EXPORT_SYMBOL(scm_fp_put);

// The copy holds its own reference on each file. Null comes back both for a null source and for a
// failed allocation, so the caller tells them apart by its argument.
struct scm_fp_list *scm_fp_dup(const struct scm_fp_list *fpl)
{
	if (!fpl)
		return nullptr;
	struct scm_fp_list *n = (struct scm_fp_list *)kmalloc(sizeof(*n), GFP_KERNEL);
	if (!n)
		return nullptr;
	n->count = fpl->count;
	for (int i = 0; i < fpl->count; i++)
		n->fp[i] = get_file(fpl->fp[i]);
	return n;
}
EXPORT_SYMBOL(scm_fp_dup);

int __scm_send(struct socket *sock, struct msghdr *msg, struct sock_creds *creds, struct scm_fp_list **fplp)
{
	*fplp = nullptr;
	const char *p = (const char *)msg->msg_control;
	size_t left = msg->msg_controllen;
	int err = 0;
	while (left >= sizeof(struct cmsghdr)) {
		const struct cmsghdr *cmsg = (const struct cmsghdr *)p;
		err = -EINVAL;
		// A length of 0 would give a step of 0 and loop forever; one beyond left would read past
		// the buffer.
		if (cmsg->cmsg_len < sizeof(struct cmsghdr) || cmsg->cmsg_len > left)
			goto error;
		if (cmsg->cmsg_level != SOL_SOCKET)
			goto next;
		switch (cmsg->cmsg_type) {
		case SCM_RIGHTS:
			err = scm_fp_copy(cmsg, fplp);
			if (err < 0)
				goto error;
			break;
		case SCM_CREDENTIALS: {
			if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
				goto error;
			struct ucred uc;
			// Copied out first, so the ids that are checked are the ids stored in *creds.
			memcpy(&uc, p + CMSG_ALIGN(sizeof(struct cmsghdr)), sizeof(uc));
			if ((err = scm_check_creds(&uc)))
				goto error;
			*creds = {uc.pid, uc.uid, uc.gid};
			break;
		}
		default:
			goto error;
		}
	next:
		{
			size_t step = CMSG_ALIGN(cmsg->cmsg_len);
			// The last message may lack its padding: with 8-byte alignment a length of 20 steps
			// 24, more than the 20 left, and subtracting would wrap.
			if (step >= left)
				break;
			p += step;
			left -= step;
		}
	}
	if (*fplp && !(*fplp)->count) {
		kfree(*fplp);
		*fplp = nullptr;
	}
	return 0;
error:
	__scm_destroy(fplp);
	return err;
}
EXPORT_SYMBOL(__scm_send);

int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data)
{
	if (msg->msg_flags & MSG_CMSG_COMPAT)
		return compat_put_cmsg(msg, level, type, len, data);
	if (!msg->msg_control) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	unsigned long cmlen = CMSG_LEN((unsigned long)len);
	if (msg->msg_controllen < cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = msg->msg_controllen;
	}
	if (cmlen < sizeof(struct cmsghdr))
		return 0;
	struct cmsghdr h = {CMSG_LEN((unsigned long)len), level, type};
	char *cm = (char *)msg->msg_control;
	if (copy_to_user(cm, &h, sizeof(h)) ||
	    copy_to_user(cm + CMSG_ALIGN(sizeof(h)), data, cmlen - CMSG_ALIGN(sizeof(h))))
		return -EFAULT;
	unsigned long step = CMSG_SPACE((unsigned long)len);
	// The padding may not fit either; clamping lets msg_controllen stop at zero instead of
	// wrapping.
	if (step > msg->msg_controllen)
		step = msg->msg_controllen;
	msg->msg_control = cm + step;
	msg->msg_controllen -= step;
	return 0;
}
EXPORT_SYMBOL(put_cmsg);

void scm_detach_fds(struct msghdr *msg, struct scm_fp_list *fpl)
{
	if (msg->msg_flags & MSG_CMSG_COMPAT)
		return compat_scm_detach_fds(msg, fpl);
	if (!fpl)
		return;
	char *cm = (char *)msg->msg_control;
	unsigned long room = msg->msg_controllen > CMSG_ALIGN(sizeof(struct cmsghdr))
				     ? (msg->msg_controllen - CMSG_ALIGN(sizeof(struct cmsghdr))) / sizeof(int)
				     : 0;
	if (!cm)
		room = 0;
	int fdmax = (int)(room < (unsigned long)fpl->count ? room : (unsigned long)fpl->count);
	int i = 0;
	unsigned int cloexec = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
	for (; i < fdmax; i++) {
		if (security_file_receive(fpl->fp[i]))
			break;
		int fd = alloc_fd(0, cloexec);
		if (fd < 0)
			break;
		int *at = (int *)(cm + CMSG_ALIGN(sizeof(struct cmsghdr))) + i;
		// The number is written out before fd_install, because until then put_unused_fd can still
		// undo the reservation; an installed descriptor is already visible to other threads.
		if (copy_to_user(at, &fd, sizeof(fd))) {
			put_unused_fd((unsigned int)fd);
			break;
		}
		fd_install((unsigned int)fd, get_file(fpl->fp[i]));
	}
	if (i > 0) {
		// Written last, since the number of descriptors delivered is known just now.
		struct cmsghdr h = {CMSG_LEN((unsigned long)i * sizeof(int)), SOL_SOCKET, SCM_RIGHTS};
		if (!copy_to_user(cm, &h, sizeof(h))) {
			unsigned long step = CMSG_SPACE((unsigned long)i * sizeof(int));
			if (step > msg->msg_controllen)
				step = msg->msg_controllen;
			msg->msg_control = cm + step;
			msg->msg_controllen -= step;
		}
	}
	if (i < fpl->count)
		msg->msg_flags |= MSG_CTRUNC;
	scm_fp_put(fpl);
}
EXPORT_SYMBOL(scm_detach_fds);

EXTERN_C_END
