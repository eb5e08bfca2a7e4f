// System V message queues: typed messages handed straight to a waiting
// receiver or queued, chosen by type on receipt.
#include "ids.h"
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>
#include "msg_select.h"

// Implements message queues on top of the shared IPC id tables. A send copies the text from user
// space before taking the queue lock, then hands the message to a matching sleeping receiver or,
// if there is none, appends it to q_messages; a receive searches that list and sleeps when nothing
// matches. Sleepers link a record on their own stack into the queue, and the way they are woken
// decides when that record may vanish. Removal wakes both kinds of sleeper with the queue still
// locked, then takes it out of the table and frees the remaining messages.
struct msg_queue {
	struct kern_ipc_perm q_perm;
	// under q_perm.lock:
	long q_stime, q_rtime, q_ctime;
	// q_cbytes and q_qnum cover only messages on q_messages; one handed directly to a receiver is
	// never counted. q_qbytes is the limit for both.
	unsigned long q_cbytes, q_qnum, q_qbytes;
	int q_lspid, q_lrpid;
	// Kept in arrival order, which the search in msg_find relies on to return the oldest match.
	struct list_head q_messages;
	struct list_head q_receivers;
	struct list_head q_senders;
};

// A sleeping receiver's request, on its own stack. A waker must not touch it after storing the
// final r_msg, because the receiver may then return without taking the queue lock.
struct msg_receiver {
	struct list_head r_list;
	struct task_struct *r_tsk;
	int r_mode;
	long r_msgtype;
	long r_maxsize;
	// -EAGAIN while waiting, null while a waker finishes, then the result.
	struct msg_msg *volatile r_msg;
};

// A sender waiting for room, also on its own stack. The sleeper has to take the queue lock before
// it goes on, so the record stays valid while a waker holds that lock.
struct msg_sender {
	struct list_head list;
	struct task_struct *tsk;
};

static struct ipc_ids *msg_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_MSG_IDS]; }
static struct msg_queue *msq_of(struct kern_ipc_perm *p) { return container_of(p, struct msg_queue, q_perm); }

static struct msg_msg *err_msg(long err) { return (struct msg_msg *)ERR_PTR(err); }

// --- Messages ---

static void free_msg(struct msg_msg *msg)
{
	security_msg_msg_free(msg);
	// Each next pointer is read before its block is freed. The chain must be properly ended even
	// for a half-built message, since load_msg calls this on failure.
	struct msg_msgseg *seg = msg->next;
	kfree(msg);
	while (seg) {
		struct msg_msgseg *next = seg->next;
		kfree(seg);
		seg = next;
	}
}

// Copies a text into a header block and as many segments as it needs, none above a page. A text of
// 8192 bytes splits into 4048 in the header block, 4088 in the first segment and 56 in the second.
static struct msg_msg *load_msg(user_in<char> src, long len)
{
	long alen = len < DATALEN_MSG ? len : DATALEN_MSG;
	auto *msg = static_cast<struct msg_msg *>(kmalloc(sizeof(struct msg_msg) + alen, GFP_KERNEL));
	if (!msg)
		return err_msg(-ENOMEM);
	// Both pointers are set before anything can fail, because free_msg reads them on the error
	// path.
	msg->next = nullptr;
	msg->security = nullptr;
	int err = -EFAULT;
	if (copy_from((char *)(msg + 1), src, (unsigned long)alen))
		goto out_err;
	{
		len -= alen;
		src = src.at((unsigned long)alen);
		struct msg_msgseg **pseg = &msg->next;
		while (len > 0) {
			alen = len < DATALEN_SEG ? len : DATALEN_SEG;
			auto *seg = static_cast<struct msg_msgseg *>(kmalloc(sizeof(struct msg_msgseg) + alen, GFP_KERNEL));
			err = -ENOMEM;
			if (!seg)
				goto out_err;
			*pseg = seg;
			// The segment is already linked, so ending the chain here, before the copy, lets
			// free_msg release it if the copy faults.
			seg->next = nullptr;
			pseg = &seg->next;
			err = -EFAULT;
			if (copy_from((char *)(seg + 1), src, (unsigned long)alen))
				goto out_err;
			len -= alen;
			src = src.at((unsigned long)alen);
		}
	}
	err = security_msg_msg_alloc(msg);
	if (err)
		goto out_err;
	return msg;
out_err:
	free_msg(msg);
	return err_msg(err);
}

// Walks the same split as load_msg. The caller keeps len at or below the text size, so a shorter
// len simply truncates the text.
static int store_msg(user_out<char> dest, struct msg_msg *msg, long len)
{
	long alen = len < DATALEN_MSG ? len : DATALEN_MSG;
	if (copy_to(dest, (const char *)(msg + 1), (unsigned long)alen))
		return -1;
	len -= alen;
	dest = dest.at((unsigned long)alen);
	for (struct msg_msgseg *seg = msg->next; len > 0 && seg; seg = seg->next) {
		alen = len < DATALEN_SEG ? len : DATALEN_SEG;
		if (copy_to(dest, (const char *)(seg + 1), (unsigned long)alen))
			return -1;
		len -= alen;
		dest = dest.at((unsigned long)alen);
	}
	return 0;
}

// --- Queues ---

static int msg_newque(struct ipc_namespace *ns, struct ipc_params *params)
{
	auto *msq = static_cast<struct msg_queue *>(ipc_rcu_alloc(sizeof(struct msg_queue)));
	if (!msq)
		return -ENOMEM;
	msq->q_perm.mode = params->flg & 0777;
	msq->q_perm.key = params->key;
	msq->q_perm.security = nullptr;
	if (int err = security_msg_queue_alloc(msq); err) {
		ipc_rcu_putref(msq);
		return err;
	}
	// On success the new queue comes back locked, so the fields below are filled in before anyone
	// who takes the lock can look at them.
	int idx = ipc_addid(msg_ids(ns), &msq->q_perm, ns->msg_ctlmni);
	if (idx < 0) {
		security_msg_queue_free(msq);
		ipc_rcu_putref(msq);
		return idx;
	}
	msq->q_stime = msq->q_rtime = 0;
	msq->q_ctime = get_seconds();
	msq->q_cbytes = msq->q_qnum = 0;
	msq->q_qbytes = ns->msg_ctlmnb;
	msq->q_lspid = msq->q_lrpid = 0;
	INIT_LIST_HEAD(&msq->q_messages);
	INIT_LIST_HEAD(&msq->q_receivers);
	INIT_LIST_HEAD(&msq->q_senders);
	ipc_unlock(&msq->q_perm);
	return msq->q_perm.id;
}

// Wakes every waiting sender rather than choosing one; each checks for room again under the lock.
// With kill set, the nodes are also marked as unlinked because the list head is going away.
static void ss_wakeup(struct list_head *h, int kill)
{
	struct list_head *tmp = h->next;
	while (tmp != h) {
		auto *mss = list_entry(tmp, struct msg_sender, list);
		// Step on first, since the kill case clears this node's next pointer.
		tmp = tmp->next;
		if (kill)
			mss->list.next = nullptr; // the sleeper sees it was unlinked
		wake_up_process(mss->tsk);
	}
}

// The null store makes the receiver spin if it runs early. The wakeup reads r, so it has to come
// before the last store, after which the receiver may drop the record; the fence keeps that order.
static void wake_receiver(struct msg_receiver *r, struct msg_msg *msg)
{
	r->r_msg = nullptr;
	wake_up_process(r->r_tsk);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	r->r_msg = msg;
}

// Leaves the records on the list. With -EAGAIN each receiver unlinks itself under the lock and
// tries again; with -EIDRM it leaves without touching the dying list.
static void expunge_all(struct msg_queue *msq, int res)
{
	struct list_head *tmp = msq->q_receivers.next;
	while (tmp != &msq->q_receivers) {
		auto *r = list_entry(tmp, struct msg_receiver, r_list);
		tmp = tmp->next;
		wake_receiver(r, err_msg(res));
	}
}

// Queue locked, rw_mutex held for writing; ends unlocked.
static void freeque(struct ipc_namespace *ns, struct kern_ipc_perm *perm)
{
	struct msg_queue *msq = msq_of(perm);
	// Receivers get their result before the lock is released, so one that later takes the lock
	// finds -EIDRM in r_msg and needs no test of the deleted flag.
	expunge_all(msq, -EIDRM);
	ss_wakeup(&msq->q_senders, 1);
	ipc_rmid(msg_ids(ns), &msq->q_perm);
	ipc_unlock(&msq->q_perm);
	// The queue is out of its table and the sleepers have been told, so the messages can be freed
	// without the lock.
	struct list_head *tmp = msq->q_messages.next;
	while (tmp != &msq->q_messages) {
		auto *msg = list_entry(tmp, struct msg_msg, m_list);
		tmp = tmp->next;
		atomic_dec(&ns->msg_hdrs);
		free_msg(msg);
	}
	atomic_sub((int)msq->q_cbytes, &ns->msg_bytes);
	security_msg_queue_free(msq);
	ipc_rcu_putref(msq);
}

static int msg_security(struct kern_ipc_perm *perm, int flg)
{
	return security_msg_queue_associate(msq_of(perm), flg);
}

static const struct ipc_ops msg_ops = {.getnew = msg_newque, .associate = msg_security, .more_checks = nullptr};

// --- Sending and receiving ---

static int pipelined_send(struct msg_queue *msq, struct msg_msg *msg)
{
	// Receivers are tried in the order they went to sleep. One whose buffer is too small is sent
	// off with -E2BIG, and the message is offered to the next.
	struct list_head *tmp = msq->q_receivers.next;
	while (tmp != &msq->q_receivers) {
		auto *r = list_entry(tmp, struct msg_receiver, r_list);
		tmp = tmp->next;
		if (!msg_type_matches(msg->m_type, r->r_msgtype, r->r_mode) ||
		    security_msg_queue_msgrcv(msq, msg, r->r_tsk, r->r_msgtype, r->r_mode))
			continue;
		list_del(&r->r_list);
		if (r->r_maxsize < msg->m_ts) {
			wake_receiver(r, err_msg(-E2BIG));
			continue;
		}
		// Recorded here because a receiver given a message does not take the lock again. It must
		// precede wake_receiver, after which r may be gone.
		msq->q_lrpid = pid_vnr(task_pid(r->r_tsk));
		msq->q_rtime = get_seconds();
		wake_receiver(r, msg);
		return 1;
	}
	return 0;
}

extern "C" long do_msgsnd(int msqid, long mtype, user_in<char> mtext, size_t msgsz, int msgflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (msgsz > (size_t)ns->msg_ctlmax || (long)msgsz < 0 || msqid < 0)
		return -EINVAL;
	// Types below 1 are reserved for receivers, where 0 means any type and a negative value means
	// an upper limit.
	if (mtype < 1)
		return -EINVAL;
	// Done before locking, since allocation and user copies can sleep and a spinlock is held from
	// the lookup on.
	struct msg_msg *msg = load_msg(mtext, (long)msgsz);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->m_type = mtype;
	msg->m_ts = (int)msgsz;
	struct kern_ipc_perm *perm = ipc_lock_check(msg_ids(ns), msqid);
	long err;
	struct msg_queue *msq;
	if (IS_ERR(perm)) {
		err = PTR_ERR(perm);
		goto out_free;
	}
	msq = msq_of(perm);
	// Every pass repeats the permission, hook and space tests, as all may have changed during
	// sleep. With q_qbytes 16384 and q_cbytes 16000, a text of 384 bytes fits and one of 385
	// waits.
	for (;;) {
		err = -EACCES;
		if (ipc_access_check(&msq->q_perm, 0222))
			goto out_unlock_free;
		err = security_msg_queue_msgsnd(msq, msg, msgflg);
		if (err)
			goto out_unlock_free;
		// The count of messages is bounded by q_qbytes too, so empty ones cannot pile up.
		if (msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes)
			break;
		if (msgflg & IPC_NOWAIT) {
			err = -EAGAIN;
			goto out_unlock_free;
		}
		struct msg_sender s = {.list = {}, .tsk = current};
		list_add_tail(&s.list, &msq->q_senders);
		// Set before unlocking, so a wakeup that arrives ahead of schedule() makes the task
		// runnable again and is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		// Taken while the lock still protects the queue; without it the memory could be freed
		// during sleep and the relock would touch freed memory.
		ipc_rcu_getref(msq);
		ipc_unlock(&msq->q_perm);
		schedule();
		ipc_lock_by_ptr(&msq->q_perm); // the reference keeps the memory
		ipc_rcu_putref(msq);
		if (msq->q_perm.deleted) {
			ipc_unlock(&msq->q_perm);
			err = -EIDRM;
			goto out_free;
		}
		// An ordinary wakeup leaves the node linked. It must come off before this stack record
		// goes out of scope, whether the loop repeats or a signal ends it.
		if (s.list.next)
			list_del(&s.list);
		if (signal_pending(current)) {
			err = -ERESTARTNOHAND;
			goto out_unlock_free;
		}
	}
	msq->q_lspid = ipc_caller_tgid();
	msq->q_stime = get_seconds();
	if (!pipelined_send(msq, msg)) {
		list_add_tail(&msg->m_list, &msq->q_messages);
		msq->q_cbytes += msgsz;
		msq->q_qnum++;
		atomic_add((int)msgsz, &ns->msg_bytes);
		atomic_inc(&ns->msg_hdrs);
	}
	// The message now belongs to the queue or to a receiver, so the exit path must not free it.
	msg = nullptr;
	err = 0;
out_unlock_free:
	ipc_unlock(&msq->q_perm);
out_free:
	if (msg)
		free_msg(msg);
	return err;
}

extern "C" long do_msgrcv(int msqid, long *pmtype, user_out<char> mtext, size_t msgsz, long msgtyp, int msgflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (msqid < 0 || (long)msgsz < 0)
		return -EINVAL;
	// May rewrite msgtyp: -5 becomes 5 with SEARCH_LESSEQUAL. With types 7, 4 and 2 queued, the
	// search then passes over 7, notes 4 and settles on 2.
	int mode = msg_convert_mode(&msgtyp, msgflg);
	struct kern_ipc_perm *perm = ipc_lock_check(msg_ids(ns), msqid);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	struct msg_queue *msq = msq_of(perm);
	struct msg_msg *msg;
	for (;;) {
		msg = err_msg(-EACCES);
		if (ipc_access_check(&msq->q_perm, 0444))
			goto out_unlock;
		msg = msg_find(&msq->q_messages, msgtyp, mode, [&](struct msg_msg *walk, long type) {
			return !security_msg_queue_msgrcv(msq, walk, current, type, mode);
		});
		if (!msg)
			msg = err_msg(-EAGAIN);
		if (!IS_ERR(msg)) {
			// Tested before unlinking, so a message that is too long stays queued for another
			// receive.
			if (msgsz < (size_t)msg->m_ts && !(msgflg & MSG_NOERROR)) {
				msg = err_msg(-E2BIG);
				goto out_unlock;
			}
			list_del(&msg->m_list);
			msq->q_qnum--;
			msq->q_rtime = get_seconds();
			msq->q_lrpid = ipc_caller_tgid();
			msq->q_cbytes -= msg->m_ts;
			atomic_sub(msg->m_ts, &ns->msg_bytes);
			atomic_dec(&ns->msg_hdrs);
			ss_wakeup(&msq->q_senders, 0);
			// Once unlinked, the message is private to this task, and the copy to user space can
			// wait until the lock is gone.
			ipc_unlock(&msq->q_perm);
			break;
		}
		if (msgflg & IPC_NOWAIT) {
			msg = err_msg(-ENOMSG);
			goto out_unlock;
		}
		struct msg_receiver r;
		list_add_tail(&r.r_list, &msq->q_receivers);
		r.r_tsk = current;
		r.r_msgtype = msgtyp;
		r.r_mode = mode;
		// With MSG_NOERROR the limit is the largest int, which m_ts cannot exceed, so a sender
		// never rejects this receiver for size.
		r.r_maxsize = (msgflg & MSG_NOERROR) ? 2147483647L : (long)msgsz;
		r.r_msg = err_msg(-EAGAIN);
		set_current_state(TASK_INTERRUPTIBLE);
		ipc_unlock(&msq->q_perm);
		schedule();
		// Until a waker stores a result the queue cannot be freed, and the
		// read section keeps its memory past that point.
		rcu_read_lock();
		while ((msg = r.r_msg) == nullptr)
			cpu_relax();
		// Any other value is final: the waker is done with r, so the call can finish without the
		// queue lock.
		if (msg != err_msg(-EAGAIN)) {
			rcu_read_unlock();
			break;
		}
		spin_lock(&msq->q_perm.lock);
		// Read again because a waker may have stored a result between the first read and taking
		// the lock. Ignoring it would lose a delivered message.
		msg = r.r_msg;
		if (msg != err_msg(-EAGAIN)) {
			ipc_unlock(&msq->q_perm);
			break;
		}
		// No one supplied a result, so the record is still linked and has to be removed before a
		// retry or a return.
		list_del(&r.r_list);
		if (signal_pending(current)) {
			msg = err_msg(-ERESTARTNOHAND);
			goto out_unlock;
		}
	}
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	{
		long n = msgsz > (size_t)msg->m_ts ? msg->m_ts : (long)msgsz;
		*pmtype = msg->m_type;
		// The message has left the queue already, so it is freed even when the copy fails.
		long rc = store_msg(mtext, msg, n) ? -EFAULT : n;
		free_msg(msg);
		return rc;
	}
out_unlock:
	ipc_unlock(&msq->q_perm);
	return PTR_ERR(msg);
}

// --- The calls ---

struct msgbuf;

extern "C" long sys_msgget(int key, int msgflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params params = {.key = key, .flg = msgflg, .size_or_nsems = 0};
	return ipcget(ns, msg_ids(ns), &msg_ops, &params);
}

extern "C" long sys_msgsnd(int msqid, user_in<struct msgbuf> msgp, size_t msgsz, int msgflg)
{
	long mtype;
	if (copy_from(&mtype, msgp.as<long>()))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, msgp.as<char>().at(sizeof(long)), msgsz, msgflg);
}

extern "C" long sys_msgrcv(int msqid, user_out<struct msgbuf> msgp, size_t msgsz, long msgtyp, int msgflg)
{
	long mtype;
	// The user buffer holds a long for the type followed by the text, hence the offset.
	long n = do_msgrcv(msqid, &mtype, msgp.as<char>().at(sizeof(long)), msgsz, msgtyp, msgflg);
	if (n < 0)
		return n;
	// The message is consumed already; a bad address still reports.
	if (copy_to(msgp.as<long>(), &mtype))
		return -EFAULT;
	return n;
}

static long msgctl_info(struct ipc_namespace *ns, int cmd, user_inout<struct msqid64_ds> buf)
{
	if (buf.is_null())
		return -EFAULT;
	if (int err = security_msg_queue_msgctl(nullptr, cmd); err)
		return err;
	struct msginfo info = {};
	info.msgmni = ns->msg_ctlmni;
	info.msgmax = ns->msg_ctlmax;
	info.msgmnb = ns->msg_ctlmnb;
	info.msgssz = 16;
	info.msgseg = 16384;
	down_read(&msg_ids(ns)->rw_mutex);
	// MSG_INFO reuses three fields for live figures: queues in use, messages queued and bytes
	// queued. IPC_INFO fills them with fixed numbers.
	if (cmd == MSG_INFO) {
		info.msgpool = msg_ids(ns)->in_use;
		info.msgmap = atomic_read(&ns->msg_hdrs);
		info.msgtql = atomic_read(&ns->msg_bytes);
	} else {
		info.msgmap = 16384;
		info.msgpool = 256;
		info.msgtql = 16384;
	}
	int max_id = ipc_get_maxid(msg_ids(ns));
	up_read(&msg_ids(ns)->rw_mutex);
	if (copy_to(buf.as<struct msginfo>(), &info))
		return -EFAULT;
	return max_id < 0 ? 0 : max_id;
}

static long msgctl_stat(struct ipc_namespace *ns, int msqid, int cmd, user_inout<struct msqid64_ds> buf)
{
	if (buf.is_null())
		return -EFAULT;
	// MSG_STAT looks up with ipc_lock and returns the full id; index 3 with sequence 2 gives 2 *
	// 32768 + 3 = 65539. IPC_STAT uses ipc_lock_check and returns 0.
	struct kern_ipc_perm *perm = cmd == MSG_STAT ? ipc_lock(msg_ids(ns), msqid) : ipc_lock_check(msg_ids(ns), msqid);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	struct msg_queue *msq = msq_of(perm);
	long result = cmd == MSG_STAT ? perm->id : 0;
	long err = -EACCES;
	if (ipc_access_check(perm, 0444))
		goto out_unlock;
	err = security_msg_queue_msgctl(msq, cmd);
	if (err)
		goto out_unlock;
	{
		// Gathered under the lock into a zeroed local, then copied out after unlocking because the
		// user copy may sleep.
		struct msqid64_ds out = {};
		kernel_to_ipc64_perm(perm, &out.msg_perm);
		out.msg_stime = msq->q_stime;
		out.msg_rtime = msq->q_rtime;
		out.msg_ctime = msq->q_ctime;
		out.msg_cbytes = msq->q_cbytes;
		out.msg_qnum = msq->q_qnum;
		out.msg_qbytes = msq->q_qbytes;
		out.msg_lspid = msq->q_lspid;
		out.msg_lrpid = msq->q_lrpid;
		ipc_unlock(perm);
		if (copy_to(buf, &out))
			return -EFAULT;
		return result;
	}
out_unlock:
	ipc_unlock(perm);
	return err;
}

static long msgctl_down(struct ipc_namespace *ns, int msqid, int cmd, user_inout<struct msqid64_ds> buf)
{
	struct msqid64_ds in;
	if (cmd == IPC_SET && copy_from(&in, buf))
		return -EFAULT;
	// Success leaves both the queue lock and the table's rw_mutex held, which the labels below
	// release in that order.
	struct kern_ipc_perm *perm = ipcctl_pre_down(msg_ids(ns), msqid, cmd, &in.msg_perm);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	struct msg_queue *msq = msq_of(perm);
	long err = security_msg_queue_msgctl(msq, cmd);
	if (err)
		goto out_unlock;
	if (cmd == IPC_RMID) {
		// freeque drops the queue lock itself, so only the mutex remains to be released.
		freeque(ns, perm);
		goto out_up;
	}
	// With a namespace limit of 16384, setting 16384 or less needs no extra right, while 16385
	// needs CAP_SYS_RESOURCE.
	if (in.msg_qbytes > (u64)ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
		err = -EPERM;
		goto out_unlock;
	}
	msq->q_qbytes = in.msg_qbytes;
	ipc_update_perm(&in.msg_perm, perm);
	msq->q_ctime = get_seconds();
	// Receivers recheck their permission, senders the grown limit.
	expunge_all(msq, -EAGAIN);
	ss_wakeup(&msq->q_senders, 0);
out_unlock:
	ipc_unlock(perm);
out_up:
	up_write(&msg_ids(ns)->rw_mutex);
	return err;
}

extern "C" long sys_msgctl(int msqid, int cmd, user_inout<struct msqid64_ds> buf)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (msqid < 0 || cmd < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO:
		return msgctl_info(ns, cmd, buf);
	case IPC_STAT:
	case MSG_STAT:
		return msgctl_stat(ns, msqid, cmd, buf);
	case IPC_SET:
	case IPC_RMID:
		return msgctl_down(ns, msqid, cmd, buf);
	}
	return -EINVAL;
}

// --- Namespaces and /proc ---

static int sysvipc_msg_proc_show(struct seq_file *s, void *it)
{
	struct msg_queue *msq = msq_of(static_cast<struct kern_ipc_perm *>(it));
	return seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n",
			  msq->q_perm.key, msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum,
			  msq->q_lspid, msq->q_lrpid, msq->q_perm.uid, msq->q_perm.gid, msq->q_perm.cuid,
			  msq->q_perm.cgid, msq->q_stime, msq->q_rtime, msq->q_ctime);
}

extern "C" void msg_init_ns(struct ipc_namespace *ns)
{
	ns->msg_ctlmax = 8192;
	ns->msg_ctlmnb = 16384;
	recompute_msgmni(ns);
	atomic_set(&ns->msg_bytes, 0);
	atomic_set(&ns->msg_hdrs, 0);
	ipc_init_ids(msg_ids(ns));
}

extern "C" void msg_exit_ns(struct ipc_namespace *ns)
{
	struct ipc_ids *ids = msg_ids(ns);
	down_write(&ids->rw_mutex);
	// Holding rw_mutex for writing meets what freeque requires, and freeque releases each queue's
	// lock in turn.
	ipc_for_each_locked(ids, freeque, ns);
	up_write(&ids->rw_mutex);
	idr_destroy(&ids->ipcs_idr);
}

extern "C" void msg_init(void)
{
	msg_init_ns(&init_ipc_ns);
	printk(KERN_INFO "msgmni has been set to %d\n", init_ipc_ns.msg_ctlmni);
	ipc_init_proc_interface("sysvipc/msg",
				"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid "
				"     stime      rtime      ctime\n",
				IPC_MSG_IDS, sysvipc_msg_proc_show);
}
