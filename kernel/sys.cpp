// System control: restarting and stopping the machine, resource limits,
// scheduling priorities by process, group or user.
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
#include <quarn/sys.h>
#include <quarn/user.h>
#include <quarn/user_ptr.h>
#include <quarn/utsname.h>
#include <quarn/workqueue.h>
#include <quarn/rwsem.h>
#include <quarn/smp.h>

extern "C" {

int ctrl_alt_del_restarts = 1;

long sys_ni_syscall(void) { return -ENOSYS; }

void emergency_restart(void) { machine_emergency_restart(); }

void kernel_restart(char *cmd)
{
	blocking_notifier_call_chain(&reboot_chain, SYS_RESTART, cmd);
	system_state = SYSTEM_RESTART;
	if (!cmd)
		printk(KERN_EMERG "Restarting system.\n");
	else
		printk(KERN_EMERG "Restarting system with command '%s'.\n", cmd);
	machine_restart(cmd);
}

void kernel_halt(void)
{
	blocking_notifier_call_chain(&reboot_chain, SYS_HALT, nullptr);
	system_state = SYSTEM_HALT;
	printk(KERN_EMERG "System halted.\n");
	machine_halt();
}

void kernel_power_off(void)
{
	blocking_notifier_call_chain(&reboot_chain, SYS_POWER_OFF, nullptr);
	system_state = SYSTEM_POWER_OFF;
	printk(KERN_EMERG "Power down.\n");
	machine_power_off();
}

// A NUL-ended string of at most len - 1 bytes from user memory.
static int copy_user_string(char *to, const char *from, unsigned long len)
{
	for (unsigned long i = 0; i + 1 < len; i++) {
		if (int err = copy_from(&to[i], user_in<char>(from + i)); err < 0)
			return err;
		if (!to[i])
			return 0;
	}
	to[len - 1] = 0;
	return 0;
}

long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg)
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
		do_exit(0);
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		unlock_kernel();
		do_exit(0);
	case REBOOT_CMD_RESTART2:
		ret = copy_user_string(buffer, (const char *)arg, sizeof(buffer));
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
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct task_struct *leader = limits_owner(p);
	if (!leader)
		return -ESRCH;
	spin_guard guard(leader->alloc_lock);
	*cur = leader->signal->rlim[resource].rlim_cur;
	*max = leader->signal->rlim[resource].rlim_max;
	return 0;
}

long sys_getrlimit(unsigned int resource, struct rlimit *rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct rlimit value;
	{
		struct task_struct *leader = limits_owner(current);
		spin_guard guard(leader->alloc_lock);
		value = leader->signal->rlim[resource];
	}
	return copy_to(user_out<struct rlimit>(rlim), &value);
}

long sys_setrlimit(unsigned int resource, struct rlimit *rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct rlimit value;
	if (int err = copy_from(&value, user_in<struct rlimit>(rlim)); err < 0)
		return err;
	if (value.rlim_cur > value.rlim_max)
		return -EINVAL;
	struct task_struct *leader = limits_owner(current);
	unsigned long cur, max;
	if (int err = task_rlimit(current, resource, &cur, &max); err < 0)
		return err;
	if (value.rlim_max > max && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	if (int err = security_task_setrlimit(resource, &value); err < 0)
		return err;
	// A processor-time limit of 0 would be no limit to the timer.
	if (resource == RLIMIT_CPU && value.rlim_cur == 0)
		value.rlim_cur = 1;
	spin_guard guard(leader->alloc_lock);
	leader->signal->rlim[resource] = value;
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
	if (p->uid != current->euid && p->euid != current->euid && !capable(CAP_SYS_NICE))
		return -EPERM;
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
	case PR_GET_TIMING:
		return 0; // statistical: the only method there is
	case PR_SET_TIMING:
		return arg2 ? -EINVAL : 0;
	case PR_SET_NAME: {
		char name[TASK_COMM_LEN];
		if (int err = copy_user_string(name, (const char *)arg2, sizeof(name)); err < 0)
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
	default:
		return -EINVAL;
	}
}

// The caller's group or session id, or that of the task with id pid, as
// the caller's pid namespace numbers it.
static long get_group_id(int pid, enum pid_type type, int (*check)(struct task_struct *))
{
	if (!pid) {
		rcu_read_lock();
		long nr = pid_vnr(type == PIDTYPE_PGID ? task_pgrp(current) : task_session(current));
		rcu_read_unlock();
		return nr;
	}
	long ret = -ESRCH;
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

struct pid *cad_pid;

// Copies len bytes of a new name into field under uts_sem, ended with NUL.
static long set_uts_field(char *field, const char *name, int len)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if ((unsigned int)len > __NEW_UTS_LEN)
		return -EINVAL;
	char buf[__NEW_UTS_LEN];
	if (int err = copy_from(buf, user_in<char>(name), (unsigned int)len); err < 0)
		return err;
	down_write(&uts_sem);
	memcpy(field, buf, (unsigned int)len);
	field[len] = 0;
	up_write(&uts_sem);
	return 0;
}

long sys_sethostname(const char *name, int len) { return set_uts_field(utsname()->nodename, name, len); }
long sys_setdomainname(const char *name, int len) { return set_uts_field(utsname()->domainname, name, len); }

long sys_newuname(struct new_utsname *name)
{
	struct new_utsname copy;
	down_read(&uts_sem);
	copy = *utsname();
	up_read(&uts_sem);
	return copy_to(user_out<struct new_utsname>(name), &copy);
}

long sys_getcpu(unsigned int *cpup, unsigned int *nodep, void *unused)
{
	unsigned int cpu = (unsigned int)smp_processor_id(), node = 0;
	int err = 0;
	// Both stores are tried, whichever fails.
	if (cpup && copy_to(user_out<unsigned int>(cpup), &cpu) < 0)
		err = -EFAULT;
	if (nodep && copy_to(user_out<unsigned int>(nodep), &node) < 0)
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
