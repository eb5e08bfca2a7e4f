// Descriptor controls and asynchronous notification: the fcntl commands,
// the signal owner of an open file, and the fasync lists through which a
// driver signals those owners.
#include <quarn/fcntl.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/dnotify.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/file_lock.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/syscalls.h>

// ---- Owners ----

extern "C" int __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
	if (int err = security_file_set_fowner(filp); err)
		return err;
	struct fown_struct *fown = &filp->f_owner;
	write_lock_guard<irq_mode::save> g(fown->lock);
	if (force || !fown->pid) {
		put_pid(fown->pid);
		fown->pid = get_pid(pid);
		fown->pid_type = type;
		fown->uid = current->uid;
		fown->euid = current->euid;
	}
	return 0;
}
EXPORT_SYMBOL(__f_setown);

extern "C" int f_setown(struct file *filp, long arg, int force)
{
	int who = (int)arg;
	enum pid_type type = FOWN_PROCESS;
	// Unsigned, so that the most negative number does not overflow; it
	// then names nothing.
	unsigned int nr = (unsigned int)who;
	if (who < 0) {
		type = FOWN_PROCESS_GROUP;
		nr = 0u - nr;
	}
	rcu_read_lock();
	int err = __f_setown(filp, find_vpid((int)nr), type, force);
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(f_setown);

extern "C" void file_owner_clear(struct file *filp)
{
	struct fown_struct *fown = &filp->f_owner;
	write_lock_guard<irq_mode::save> g(fown->lock);
	put_pid(fown->pid);
	fown->pid = nullptr;
	fown->pid_type = FOWN_PROCESS;
	fown->uid = fown->euid = 0;
}

extern "C" int file_owner_get(struct file *filp)
{
	struct fown_struct *fown = &filp->f_owner;
	read_lock_guard<irq_mode::unchanged> g(fown->lock);
	int nr = pid_vnr(fown->pid);
	return fown->pid_type == FOWN_PROCESS_GROUP ? -nr : nr;
}

// The band of each SIGIO-class reason, from POLL_IN on.
static constexpr long sigio_bands[] = {
	0x41,  // POLL_IN: readable, normal data
	0x304, // POLL_OUT: writable, normal and priority bands
	0x441, // POLL_MSG: readable, a message
	0x8,   // POLL_ERR
	0x82,  // POLL_PRI: urgent data, priority band
	0x18,  // POLL_HUP: hang-up and error
};

// The owner may signal the task when it was, or acted as, the task's user
// (the ids recorded when the owner was set), and the security module agrees.
static bool owner_may_signal(struct task_struct *p, struct fown_struct *fown, int sig)
{
	bool ids = fown->euid == 0 || fown->euid == p->suid || fown->euid == p->uid || fown->uid == p->suid ||
		   fown->uid == p->uid;
	return ids && !security_file_send_sigiotask(p, fown, sig);
}

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason)
{
	int signum = fown->signum;
	if (!owner_may_signal(p, fown, signum))
		return;
	if (signum) {
		// Only the poll class carries a band and a descriptor.
		BUG_ON(((unsigned int)reason & __SI_MASK) != __SI_POLL);
		struct siginfo si = {};
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = reason;
		unsigned int i = (unsigned int)(reason - POLL_IN);
		si.si_band = i < ARRAY_SIZE(sigio_bands) ? sigio_bands[i] : ~0l;
		si.si_fd = fd;
		// A real-time signal that cannot be queued is not lost: plain
		// SIGIO still tells the owner to look.
		if (!group_send_sig_info(signum, &si, p))
			return;
	}
	(void)group_send_sig_info(SIGIO, SEND_SIG_PRIV, p);
}

static void send_sigurg_to_task(struct task_struct *p, struct fown_struct *fown)
{
	if (owner_may_signal(p, fown, SIGURG))
		(void)group_send_sig_info(SIGURG, SEND_SIG_PRIV, p);
}

// Every task of the owner's pid for its type: one process, or each member
// of a process group. Called with the owner's lock held for reading.
template <typename Fn> static void for_each_owner_task(struct fown_struct *fown, Fn fn)
{
	int type = fown->pid_type;
	read_lock_guard<irq_mode::unchanged> g(tasklist_lock);
	for (struct hlist_node *pos = fown->pid->tasks[type].first; pos; pos = pos->next) {
		// The link is pids[type] of its task.
		struct pid_link *link = hlist_entry(pos, struct pid_link, node) - type;
		fn(container_of(link, struct task_struct, pids[0]));
	}
}

extern "C" void file_owner_send_sigio(struct fown_struct *fown, int fd, int reason)
{
	read_lock_guard<irq_mode::unchanged> g(fown->lock);
	if (!fown->pid)
		return;
	for_each_owner_task(fown, [&](struct task_struct *p) { send_sigio_to_task(p, fown, fd, reason); });
}

extern "C" int file_owner_send_sigurg(struct fown_struct *fown)
{
	read_lock_guard<irq_mode::unchanged> g(fown->lock);
	if (!fown->pid)
		return 0;
	for_each_owner_task(fown, [&](struct task_struct *p) { send_sigurg_to_task(p, fown); });
	return 1;
}

// ---- Notification lists ----

// Written with interrupts off: kill_fasync reads the lists from interrupts.
static DEFINE_RWLOCK(fasync_lock);
static struct kmem_cache *fasync_cache;

extern "C" int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	struct fasync_struct *new_fa = nullptr;
	if (on) {
		new_fa = static_cast<struct fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
		if (!new_fa)
			return -ENOMEM;
	}
	write_lock_guard<irq_mode::save> g(fasync_lock);
	for (struct fasync_struct **fp = fapp; *fp; fp = &(*fp)->fa_next) {
		struct fasync_struct *fa = *fp;
		if (fa->fa_file != filp)
			continue;
		if (on) {
			fa->fa_fd = fd;
			kmem_cache_free(fasync_cache, new_fa);
			return 0;
		}
		*fp = fa->fa_next;
		kmem_cache_free(fasync_cache, fa);
		return 1;
	}
	if (!on)
		return 0;
	new_fa->magic = FASYNC_MAGIC;
	new_fa->fa_fd = fd;
	new_fa->fa_file = filp;
	new_fa->fa_next = *fapp;
	*fapp = new_fa;
	return 1;
}
EXPORT_SYMBOL(fasync_helper);

extern "C" void __kill_fasync(struct fasync_struct *fa, int sig, int reason)
{
	for (; fa; fa = fa->fa_next) {
		if (fa->magic != FASYNC_MAGIC) {
			printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			return;
		}
		struct fown_struct *fown = &fa->fa_file->f_owner;
		// Without a chosen signal, SIGURG goes its own way (the
		// socket's), not through the list.
		if (sig == SIGURG && fown->signum == 0)
			continue;
		file_owner_send_sigio(fown, fa->fa_fd, reason);
	}
}
EXPORT_SYMBOL(__kill_fasync);

extern "C" void kill_fasync(struct fasync_struct **fp, int sig, int reason)
{
	// Most lists are empty; those skip the lock.
	if (!*fp)
		return;
	read_lock_guard<irq_mode::unchanged> g(fasync_lock);
	__kill_fasync(*fp, sig, reason);
}
EXPORT_SYMBOL(kill_fasync);

extern "C" int __init fasync_cache_init(void)
{
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(fasync_cache_init);
