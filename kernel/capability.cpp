// The capability calls: reading a task's three sets and changing one's
// own, in any of the three record layouts programs use.
#include <quarn/user_copies.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/spinlock.h>
#include <quarn/user_ptr.h>

// Serialises reading another task's sets with a task changing its own;
// taken before tasklist_lock.
DEFINE_SPINLOCK(task_capability_lock);

// Once per boot each, however many programs use the old layouts.
static bool warned_legacy, warned_v2;

static void warn_once(bool *warned, const char *fmt)
{
	if (!__atomic_exchange_n(warned, true, __ATOMIC_RELAXED))
		printk(fmt, current->comm);
}

// The number of data records the header's version uses, or an error; an
// unknown version is answered with the preferred one.
static int cap_records(user_inout<struct __user_cap_header_struct> header)
{
	const user_inout<u32> uversion = user_field(header, &__user_cap_header_struct::version);
	u32 version;
	if (int err = copy_from(&version, uversion); err)
		return err;
	switch (version) {
	case QUARN_CAPABILITY_VERSION_1:
		warn_once(&warned_legacy, KERN_INFO "warning: `%s' uses 32-bit capabilities (legacy support in use)\n");
		return QUARN_CAPABILITY_U32S_1;
	case QUARN_CAPABILITY_VERSION_2:
		warn_once(&warned_v2,
			  KERN_INFO "warning: `%s' uses deprecated v2 capabilities in a way that may be insecure.\n");
		return QUARN_CAPABILITY_U32S_3;
	case QUARN_CAPABILITY_VERSION_3:
		return QUARN_CAPABILITY_U32S_3;
	default: {
		const u32 preferred = QUARN_CAPABILITY_VERSION_3;
		if (int err = copy_to(uversion, &preferred); err)
			return err;
		return -EINVAL;
	}
	}
}

static bool is_self(int pid) { return !pid || pid == pid_vnr(task_pid(current)); }

extern "C" long sys_capget(user_inout<struct __user_cap_header_struct> header, user_out<struct __user_cap_data_struct> dataptr)
{
	int records = cap_records(header);
	if (records < 0)
		return records;
	int pid;
	if (int err = copy_from(&pid, user_field(header, &__user_cap_header_struct::pid)); err)
		return err;
	if (pid < 0)
		return -EINVAL;

	kernel_cap_t pE, pI, pP;
	int ret;
	if (is_self(pid)) {
		ret = security_capget(current, &pE, &pI, &pP);
	} else {
		spin_guard caps(task_capability_lock);
		read_lock_guard<irq_mode::unchanged> tasks(tasklist_lock);
		struct task_struct *target = find_task_by_vpid(pid);
		ret = target ? security_capget(target, &pE, &pI, &pP) : -ESRCH;
	}
	if (ret)
		return ret;

	struct __user_cap_data_struct kdata[QUARN_CAPABILITY_U32S_3];
	for (int i = 0; i < records; i++)
		kdata[i] = {.effective = pE.cap[i], .permitted = pP.cap[i], .inheritable = pI.cap[i]};
	return copy_to(dataptr, kdata, records);
}

extern "C" long sys_capset(user_inout<struct __user_cap_header_struct> header, user_in<struct __user_cap_data_struct> data)
{
	int records = cap_records(header);
	if (records < 0)
		return records;
	int pid;
	if (int err = copy_from(&pid, user_field(header, &__user_cap_header_struct::pid)); err)
		return err;
	struct __user_cap_data_struct kdata[QUARN_CAPABILITY_U32S_3] = {};
	if (int err = copy_from(kdata, data, records); err)
		return err;
	// A task changes only its own sets.
	if (!is_self(pid))
		return -EPERM;

	kernel_cap_t effective, inheritable, permitted;
	for (int i = 0; i < QUARN_CAPABILITY_U32S_3; i++) {
		effective.cap[i] = kdata[i].effective;
		permitted.cap[i] = kdata[i].permitted;
		inheritable.cap[i] = kdata[i].inheritable;
	}
	spin_guard caps(task_capability_lock);
	if (int err = security_capset_check(current, &effective, &inheritable, &permitted); err)
		return err;
	security_capset_set(current, &effective, &inheritable, &permitted);
	return 0;
}

extern "C" kernel_cap_t cap_set_effective(const kernel_cap_t pE_new)
{
	spin_guard caps(task_capability_lock);
	kernel_cap_t pE_old = current->cap_effective;
	current->cap_effective = pE_new;
	return pE_old;
}
EXPORT_SYMBOL(cap_set_effective);
