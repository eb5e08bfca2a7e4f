// System control: restarting and stopping the machine, resource limits,
// scheduling priorities by process, group or user.
#include <quarn/seccomp.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kexec.h>
#include <quarn/notifier.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/reboot.h>
#include <quarn/resource.h>
#include <quarn/signal.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/sysdev.h>
#include <quarn/sys.h>
#include <quarn/binfmts.h>
#include <quarn/syspage.h>
#include <quarn/user.h>
#include <quarn/user_ptr.h>
#include <quarn/utsname.h>
#include <quarn/workqueue.h>
#include <quarn/rwsem.h>
#include <quarn/smp.h>
#include <quarn/fs_struct.h>
#include <quarn/jiffies.h>
#include <quarn/posix-timers.h>
#include <quarn/export.h>
#include <asm/processor.h>

extern "C" {

// Nonzero makes ctrl_alt_del() queue a restart; zero makes it send SIGINT to cad_pid instead.
// sys_reboot() switches between the two.
int ctrl_alt_del_restarts = 1;
struct pid *cad_pid;

long sys_ni_syscall(void) { return -ENOSYS; }

// Unlike kernel_restart(), this calls neither the reboot chain nor any device shutdown first.
void emergency_restart(void) { machine_emergency_restart(); }
EXPORT_SYMBOL(emergency_restart);

// Optional hook, hence the null test in kernel_power_off(). It runs after the ordinary devices are
// shut down and before the system devices are.
void (*pm_power_off_prepare)(void);

// The reboot chain, the new state, then every device's shutdown, children
// before parents; the callers shut the system devices down after.
static void shutdown_prepare(unsigned long event, void *data, int state)
{
	// A blocking notifier chain may sleep, so the paths that lead here need process context. The
	// callbacks run before system_state changes and before this path shuts a device down.
	blocking_notifier_call_chain(&reboot_chain, event, data);
	system_state = state;
	device_shutdown_all();
}

// Does only the first part of kernel_restart(): the system devices and the restart itself are left
// to the caller.
void kernel_restart_prepare(char *cmd) { shutdown_prepare(SYS_RESTART, cmd, SYSTEM_RESTART); }

void kernel_restart(char *cmd)
{
	shutdown_prepare(SYS_RESTART, cmd, SYSTEM_RESTART);
	sysdev_shutdown_all();
	if (!cmd)
		printk(KERN_EMERG "Restarting system.\n");
	else
		printk(KERN_EMERG "Restarting system with command '%s'.\n", cmd);
	machine_restart(cmd);
}
EXPORT_SYMBOL(kernel_restart);

void kernel_halt(void)
{
	shutdown_prepare(SYS_HALT, nullptr, SYSTEM_HALT);
	sysdev_shutdown_all();
	printk(KERN_EMERG "System halted.\n");
	machine_halt();
}
EXPORT_SYMBOL(kernel_halt);

void kernel_power_off(void)
{
	shutdown_prepare(SYS_POWER_OFF, nullptr, SYSTEM_POWER_OFF);
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	sysdev_shutdown_all();
	printk(KERN_EMERG "Power down.\n");
	machine_power_off();
}
EXPORT_SYMBOL(kernel_power_off);

// A NUL-ended string of at most len - 1 bytes from user memory.
static int copy_user_string(char *to, user_in<char> from, unsigned long len)
{
	// The last byte is held back for the NUL: with len 16 at most 15 bytes are read, and a longer
	// string is cut there without an error. len must be at least 1, because to[len - 1] is
	// written. Going byte by byte means user memory behind the NUL is not touched.
	for (unsigned long i = 0; i + 1 < len; i++) {
		if (int err = copy_from(&to[i], from.at(i)); err < 0)
			return err;
		if (!to[i])
			return 0;
	}
	to[len - 1] = 0;
	return 0;
}

long sys_reboot(int magic1, int magic2, unsigned int cmd, user_in<void> arg)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if ((unsigned int)magic1 != REBOOT_MAGIC1 ||
	    ((unsigned int)magic2 != REBOOT_MAGIC2 && (unsigned int)magic2 != REBOOT_MAGIC2A &&
	     (unsigned int)magic2 != REBOOT_MAGIC2B && (unsigned int)magic2 != REBOOT_MAGIC2C))
		return -EINVAL;
	// Without a way to cut the power, stopping is all there is.
	if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
		cmd = REBOOT_CMD_HALT;

	char buffer[256];
	long ret = 0;
	// Held over the whole switch. The cases that end in do_exit() never reach the unlock at the
	// bottom, so they release it themselves.
	lock_kernel();
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case REBOOT_CMD_CAD_ON:
		ctrl_alt_del_restarts = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		ctrl_alt_del_restarts = 0;
		break;
	case REBOOT_CMD_HALT:
		kernel_halt();
		unlock_kernel();
		// do_exit() does not come back, which is what keeps this case from running into the next
		// one.
		do_exit(0);
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		unlock_kernel();
		do_exit(0);
	case REBOOT_CMD_RESTART2:
		// A failed copy leaves the machine running and returns the error; a command longer than
		// 255 bytes is cut and still used.
		ret = copy_user_string(buffer, arg.as<char>(), sizeof(buffer));
		if (ret == 0)
			kernel_restart(buffer);
		break;
	case REBOOT_CMD_KEXEC:
		ret = kernel_kexec();
		break;
	default:
		ret = -EINVAL;
		break;
	}
	unlock_kernel();
	return ret;
}

// The pairs live in the group's signal record, changed under its
// leader's alloc_lock.
static struct task_struct *limits_owner(struct task_struct *p) { return p->group_leader; }

int task_rlimit(struct task_struct *p, unsigned int resource, unsigned long *cur, unsigned long *max)
{
	// Must come before rlim[] is indexed. resource is unsigned, so no lower bound is needed.
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct task_struct *leader = limits_owner(p);
	if (!leader)
		return -ESRCH;
	// Both values are read under one hold of the lock, so the pair cannot mix an old soft limit
	// with a new hard one.
	spin_guard guard(leader->alloc_lock);
	*cur = leader->signal->rlim[resource].rlim_cur;
	*max = leader->signal->rlim[resource].rlim_max;
	return 0;
}

long sys_getrlimit(unsigned int resource, user_out<struct rlimit> rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	// The pair goes to the stack first because copy_to() may fault and sleep, which is not allowed
	// under a spinlock.
	struct rlimit value;
	{
		struct task_struct *leader = limits_owner(current);
		spin_guard guard(leader->alloc_lock);
		value = leader->signal->rlim[resource];
	}
	return copy_to(rlim, &value);
}

long sys_setrlimit(unsigned int resource, user_in<struct rlimit> rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct rlimit value;
	if (int err = copy_from(&value, rlim); err < 0)
		return err;
	return do_setrlimit(resource, value);
}

long do_setrlimit(unsigned int resource, struct rlimit value)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (value.rlim_cur > value.rlim_max)
		return -EINVAL;
	struct task_struct *leader = limits_owner(current);
	unsigned long cur, max;
	if (int err = task_rlimit(current, resource, &cur, &max); err < 0)
		return err;
	// Lowering the hard limit needs no capability, but raising it again does: once 100 has become
	// 50, a request for 60 finds 60 > 50 and needs CAP_SYS_RESOURCE.
	if (value.rlim_max > max && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	// The hook runs before the adjustment below, so it sees a processor-time limit of 0 as the
	// caller gave it.
	if (int err = security_task_setrlimit(resource, &value); err < 0)
		return err;
	// A processor-time limit of 0 would be no limit to the timer.
	if (resource == RLIMIT_CPU && value.rlim_cur == 0)
		value.rlim_cur = 1;
	{
		spin_guard guard(leader->alloc_lock);
		leader->signal->rlim[resource] = value;
	}
	// Called after the lock is dropped and with the adjusted value: a request for 0 arrives here
	// as 1.
	if (resource == RLIMIT_CPU && value.rlim_cur != RLIM_INFINITY)
		update_rlimit_cpu(value.rlim_cur);
	return 0;
}

} // extern "C"

// Calls fn on every task that which and who select, under tasklist_lock
// held for reading; the count of tasks selected.
template <typename F> static int for_each_selected(int which, int who, F fn)
{
	int found = 0;
	switch (which) {
	case PRIO_PROCESS: {
		// The id is looked up as the caller's pid namespace numbers it. An unknown id selects
		// nothing and leaves found at 0.
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p) {
			fn(p);
			found++;
		}
		break;
	}
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		if (!pgrp)
			break;
		struct task_struct *p;
		struct hlist_node *pos;
		hlist_for_each_entry(p, pos, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
			fn(p);
			found++;
		}
		break;
	}
	case PRIO_USER: {
		// As 0 stands for the caller's own uid, uid 0 can be selected only by a caller that has
		// it. The cast lets a uid above INT_MAX, which arrives as a negative number, still match.
		unsigned int uid = who ? (unsigned int)who : current->uid;
		struct task_struct *p;
		for_each_process(p) {
			if (p->uid == uid) {
				fn(p);
				found++;
			}
		}
		break;
	}
	}
	return found;
}

extern "C" {

static int set_one_prio(struct task_struct *p, int niceval)
{
	// The caller's effective uid has to equal the target's real or effective uid; CAP_SYS_NICE is
	// needed when it equals neither.
	if (p->uid != current->euid && p->euid != current->euid && !capable(CAP_SYS_NICE))
		return -EPERM;
	// A lower nice value is a higher priority, so only a step down is put to can_nice(): 5 to 10
	// skips the test, 5 to 0 needs it.
	if (niceval < task_nice(p) && !can_nice(p, niceval))
		return -EACCES;
	if (int err = security_task_setnice(p, niceval); err < 0)
		return err;
	set_user_nice(p, niceval);
	return 0;
}

long sys_setpriority(int which, int who, int niceval)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	if (niceval < -20)
		niceval = -20;
	if (niceval > 19)
		niceval = 19;
	// A refusal does not stop the walk; the last one is the result.
	long ret = -ESRCH;
	read_lock(&tasklist_lock);
	for_each_selected(which, who, [&](struct task_struct *p) {
		int err = set_one_prio(p, niceval);
		// Success replaces only the initial -ESRCH, so it cannot hide an earlier refusal: the
		// results 0, -EPERM, 0 give -EPERM. If no task was selected, -ESRCH stays.
		if (err < 0)
			ret = err;
		else if (ret == -ESRCH)
			ret = 0;
	});
	read_unlock(&tasklist_lock);
	return ret;
}

long sys_getpriority(int which, int who)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	// Priorities are reported as 20 - nice, so nice 19 gives 1 and nice -20 gives 40, and no valid
	// answer looks like an error code. The largest, that of the most favoured task, wins; -ESRCH
	// is left when nothing matched.
	long best = -ESRCH;
	read_lock(&tasklist_lock);
	for_each_selected(which, who, [&](struct task_struct *p) {
		long niceval = 20 - task_nice(p);
		if (niceval > best)
			best = niceval;
	});
	read_unlock(&tasklist_lock);
	return best;
}

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	long handled = 0;
	// A nonzero result from the hook ends the call, but what the caller gets is the value left in
	// handled, not err.
	if (int err = security_task_prctl(option, arg2, arg3, arg4, arg5, &handled); err)
		return handled;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (arg2 > 64) // the highest signal number
			return -EINVAL;
		current->pdeath_signal = (int)arg2;
		return 0;
	case PR_GET_PDEATHSIG:
		return copy_to(user_out<int>((int *)arg2), &current->pdeath_signal);
	case PR_GET_DUMPABLE:
		return mm_get_dumpable(current->mm);
	case PR_SET_DUMPABLE:
		// 2 (root only) comes from the set-id dump setting, never from here.
		if (arg2 > 1)
			return -EINVAL;
		set_dumpable(current->mm, (int)arg2);
		return 0;
	case PR_GET_TIMING:
		return 0; // statistical: the only method there is
	case PR_SET_TIMING:
		return arg2 ? -EINVAL : 0;
	case PR_SET_NAME: {
		char name[TASK_COMM_LEN];
		if (int err = copy_user_string(name, user_in<char>((const char *)arg2), sizeof(name)); err < 0)
			return err;
		spin_guard guard(current->alloc_lock);
		memcpy(current->comm, name, sizeof(name));
		return 0;
	}
	case PR_GET_NAME: {
		char name[TASK_COMM_LEN];
		{
			spin_guard guard(current->alloc_lock);
			memcpy(name, current->comm, sizeof(name));
		}
		return copy_to(user_out<char>((char *)arg2), name, sizeof(name));
	}
	case PR_SYSPAGE_USTIME_CLAIM: {
		// Whatever negative code comes back, the caller sees -EPERM; slot numbers from 0 up are
		// passed on.
		int slot = syspage_ustime_claim();
		return slot < 0 ? -EPERM : slot;
	}
	case PR_SET_FAULT_NOTIFY:
		// Cleared only through the process's fault_notify file.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		current->fault_notify = 1;
		return 0;
	case PR_GET_TSC:
		return get_user_tsc_mode(arg2);
	case PR_SET_TSC:
		return set_user_tsc_mode(arg2);
	case PR_GET_SECCOMP:
		return prctl_get_seccomp();
	case PR_SET_SECCOMP:
		return prctl_set_seccomp(arg2);
	default:
		return -EINVAL;
	}
}

// The caller's group or session id, or that of the task with id pid, as
// the caller's pid namespace numbers it.
static long get_group_id(int pid, enum pid_type type, int (*check)(struct task_struct *))
{
	// The caller's own ids need neither the task lookup nor the check hook; the RCU read lock
	// keeps the struct pid alive while pid_vnr() reads it.
	if (!pid) {
		rcu_read_lock();
		long nr = pid_vnr(type == PIDTYPE_PGID ? task_pgrp(current) : task_session(current));
		rcu_read_unlock();
		return nr;
	}
	long ret = -ESRCH;
	// Held until pid_vnr() is done, so that the task and its group cannot go away between lookup
	// and use. An unknown task and one without such a group both give -ESRCH.
	read_lock(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	struct pid *grp = p ? (type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p)) : nullptr;
	if (grp) {
		int err = check(p);
		ret = err < 0 ? err : pid_vnr(grp);
	}
	read_unlock(&tasklist_lock);
	return ret;
}

long sys_getpgid(int pid) { return get_group_id(pid, PIDTYPE_PGID, security_task_getpgid); }
long sys_getpgrp(void) { return sys_getpgid(0); }
long sys_getsid(int pid) { return get_group_id(pid, PIDTYPE_SID, security_task_getsid); }

// Host names, the processor a caller runs on, and ctrl-alt-del.

// Copies len bytes of a new name into field under uts_sem, ended with NUL.
static long set_uts_field(char *field, user_in<char> name, int len)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// One unsigned comparison covers both ends: a len of -1 becomes 4294967295 and is refused. A
	// len of 0 passes and sets an empty name.
	if ((unsigned int)len > __NEW_UTS_LEN)
		return -EINVAL;
	// Going through buf lets a fault on the user's page show up before uts_sem is taken, with the
	// old name still in place. buf needs no room for the NUL, which is written straight into
	// field.
	char buf[__NEW_UTS_LEN];
	if (int err = copy_from(buf, name, (unsigned int)len); err < 0)
		return err;
	down_write(&uts_sem);
	memcpy(field, buf, (unsigned int)len);
	field[len] = 0;
	up_write(&uts_sem);
	return 0;
}

long sys_sethostname(user_in<char> name, int len) { return set_uts_field(utsname()->nodename, name, len); }
long sys_setdomainname(user_in<char> name, int len) { return set_uts_field(utsname()->domainname, name, len); }

long sys_newuname(user_out<struct new_utsname> name)
{
	// A snapshot, so that the names are consistent with each other and the copy to user memory
	// runs without uts_sem.
	struct new_utsname copy;
	down_read(&uts_sem);
	copy = *utsname();
	up_read(&uts_sem);
	return copy_to(name, &copy);
}

long sys_getcpu(user_out<unsigned int> cpup, user_out<unsigned int> nodep, user_out<void> unused)
{
	// Nothing keeps the caller on this processor, so the number may be out of date when it is
	// read. The node is reported as 0.
	unsigned int cpu = (unsigned int)smp_processor_id(), node = 0;
	int err = 0;
	// Both stores are tried, whichever fails.
	if (!cpup.is_null() && copy_to(cpup, &cpu) < 0)
		err = -EFAULT;
	if (!nodep.is_null() && copy_to(nodep, &node) < 0)
		err = -EFAULT;
	return err;
}

static void deferred_cad(struct work_struct *work) { kernel_restart(nullptr); }
static DECLARE_WORK(cad_work, deferred_cad);

// Called from the keyboard's interrupt: the restart runs from a worker.
void ctrl_alt_del(void)
{
	if (ctrl_alt_del_restarts)
		schedule_work(&cad_work);
	else
		(void)kill_pid(cad_pid, SIGINT, 1);
}

} // extern "C"

// The mask is exchanged in one step: threads sharing the context may race.
extern "C" long sys_umask(int mask)
{
	// Bits outside 0777 are dropped without an error, and the old mask is returned: with 022 in
	// force, a call with 01077 stores 077 and returns 022.
	return __atomic_exchange_n(&current->fs->umask, mask & 0777, __ATOMIC_SEQ_CST);
}

// Under tasklist_lock for writing: the caller's process joins the session
// and process group of the record.
extern "C" void __set_special_pids(struct pid *pid)
{
	struct task_struct *curr = current->group_leader;
	// Each part is skipped when already in place. Otherwise the pid link and the number in the
	// signal record change together, so that the two agree.
	if (task_session(curr) != pid) {
		change_pid(curr, PIDTYPE_SID, pid);
		curr->signal->session = pid_nr(pid);
	}
	if (task_pgrp(curr) != pid) {
		change_pid(curr, PIDTYPE_PGID, pid);
		curr->signal->pgrp = pid_nr(pid);
	}
}

extern "C" long sys_setpgid(int pid, int pgid)
{
	struct task_struct *group_leader = current->group_leader;
	// The order matters: pgid falls back to the pid just filled in, so 0, 0 puts the caller's
	// process into a group of its own number.
	if (!pid)
		pid = pid_vnr(task_pid(group_leader));
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	write_lock_irq(&tasklist_lock);
	// err is set ahead of the tests, so that each jump to out carries the reason of the test that
	// failed.
	long err = -ESRCH;
	struct task_struct *p = find_task_by_vpid(pid);
	struct pid *pgrp;
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	// A child can be moved only while it shares the caller's session and has not yet run a new
	// program; any other target has to be the caller's own process.
	if (same_thread_group(p->real_parent, group_leader)) {
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (p->did_exec)
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}
	err = -EPERM;
	if (p->signal->leader)
		goto out;
	pgrp = task_pid(p);
	// With equal numbers p founds its own group, which need not exist yet. Otherwise pgid must
	// name a group with a member in the caller's session, so that no group spans two sessions.
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		struct task_struct *g = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}
	err = security_task_setpgid(p, pgid);
	if (err)
		goto out;
	if (task_pgrp(p) != pgrp) {
		change_pid(p, PIDTYPE_PGID, pgrp);
		p->signal->pgrp = pid_nr(pgrp);
	}
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	return err;
}

extern "C" long sys_setsid(void)
{
	struct task_struct *group_leader = current->group_leader;
	struct pid *sid = task_pid(group_leader);
	// The return value is numbered in the caller's pid namespace, while __set_special_pids()
	// stores pid_nr() in the signal record.
	int session = pid_vnr(sid);
	long err = -EPERM;
	write_lock_irq(&tasklist_lock);
	// A group with our number would end up in two sessions.
	if (group_leader->signal->leader || pid_task(sid, PIDTYPE_PGID))
		goto out;
	group_leader->signal->leader = 1;
	__set_special_pids(sid);
	{
		irqs_off_guard g(group_leader->sighand->siglock);
		group_leader->signal->tty = nullptr; // a new session has no terminal yet
	}
	err = session;
out:
	write_unlock_irq(&tasklist_lock);
	return err;
}

// One set of counts added into a usage record; times stay in ticks until
// the record is finished.
struct usage_sum {
	u64 utime, stime;
	struct rusage r;
	void add(u64 ut, u64 st, u64 nvcsw, u64 nivcsw, u64 minflt, u64 majflt, u64 inblock, u64 oublock)
	{
		utime += ut;
		stime += st;
		r.ru_nvcsw += nvcsw;
		r.ru_nivcsw += nivcsw;
		r.ru_minflt += minflt;
		r.ru_majflt += majflt;
		r.ru_inblock += inblock;
		r.ru_oublock += oublock;
	}
	void add_task(struct task_struct *t) { add(t->utime, t->stime, t->nvcsw, t->nivcsw, t->min_flt, t->maj_flt, 0, 0); }
};

// The usage record of a task (RUSAGE_THREAD), its process (RUSAGE_SELF),
// its collected children (RUSAGE_CHILDREN) or both (RUSAGE_BOTH). A live
// thread adds no block counts.
extern "C" void fill_rusage(struct task_struct *p, int who, struct rusage *ru)
{
	// Zeroed, so that fields add() does not touch reach the caller as 0.
	usage_sum sum = {};
	if (who == RUSAGE_THREAD) {
		sum.add_task(p);
	} else {
		unsigned long flags;
		// This fails once the task has given up its signal handling record; the usage is then
		// reported as all zeros.
		if (!lock_task_sighand(p, &flags)) {
			*ru = sum.r;
			return;
		}
		struct signal_struct *sig = p->signal;
		if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH)
			sum.add(sig->cutime, sig->cstime, sig->cnvcsw, sig->cnivcsw, sig->cmin_flt, sig->cmaj_flt,
				sig->cinblock, sig->coublock);
		if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
			// The signal record holds the counts of threads that have already exited. The walk
			// below adds each live one, starting at p and ending when the ring of threads comes
			// back to it.
			sum.add(sig->utime, sig->stime, sig->nvcsw, sig->nivcsw, sig->min_flt, sig->maj_flt, sig->inblock,
				sig->oublock);
			struct task_struct *t = p;
			do {
				sum.add_task(t);
				t = next_thread(t);
			} while (t != p);
		}
		unlock_task_sighand(p, &flags);
	}
	jiffies_to_timeval(sum.utime, &sum.r.ru_utime);
	jiffies_to_timeval(sum.stime, &sum.r.ru_stime);
	*ru = sum.r;
}

extern "C" int getrusage(struct task_struct *p, int who, user_out<struct rusage> ru)
{
	struct rusage r;
	fill_rusage(p, who, &r);
	return copy_to(ru, &r);
}

extern "C" long sys_getrusage(int who, user_out<struct rusage> ru)
{
	// RUSAGE_BOTH is understood by fill_rusage() but refused here, so only callers inside the
	// kernel can ask for it.
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	return getrusage(current, who, ru);
}

extern "C" void fill_tms(struct tms *tmp)
{
	u64 utime, stime;
	{
		struct task_struct *tsk = current;
		// Keeps the thread list and the totals still: a thread exiting halfway could otherwise be
		// counted twice or missed.
		irqsave_guard g(tsk->sighand->siglock);
		utime = tsk->signal->utime;
		stime = tsk->signal->stime;
		struct task_struct *t = tsk;
		do {
			utime += t->utime;
			stime += t->stime;
			t = next_thread(t);
		} while (t != tsk);
		tmp->tms_cutime = jiffies_64_to_clock_t(tsk->signal->cutime);
		tmp->tms_cstime = jiffies_64_to_clock_t(tsk->signal->cstime);
	}
	tmp->tms_utime = jiffies_64_to_clock_t(utime);
	tmp->tms_stime = jiffies_64_to_clock_t(stime);
}

extern "C" long sys_times(user_out<struct tms> tbuf)
{
	// A null tbuf is allowed; the caller then gets just the tick count that is returned below.
	if (!tbuf.is_null()) {
		struct tms tmp;
		fill_tms(&tmp);
		if (copy_to(tbuf, &tmp))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(jiffies_64);
}
