// The machine-dependent calls: uname under a 32-bit personality, mmap's
// offset check, the reading of a task's current system call, and a TLS
// selector across exec's reset of the thread state.
#include <quarn/ktest.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kthread.h>
#include <quarn/mman.h>
#include <quarn/personality.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/utsname.h>
#include <asm/ldt.h>
#include <asm/prctl.h>
#include <asm/processor.h>
#include <asm/syscalls.h>

static void uname_machine_follows_the_personality(struct ktest *t)
{
	static const struct {
		unsigned int personality;
		bool i686;
	} rows[] = {{PER_QUARN, false}, {PER_QUARN32, true}, {PER_QUARN32 | ADDR_LIMIT_3GB, true}, {READ_IMPLIES_EXEC, false}};
	const unsigned int saved = current->personality;
	for (const auto &r : rows) {
		struct new_utsname name;
		memset(&name, 0x5a, sizeof(name));
		current->personality = r.personality;
		KEXPECT_EQ(t, sys_uname(as_user{&name}), 0l);
		if (r.i686)
			KEXPECT_EQ(t, strcmp(name.machine, "i686"), 0);
		else
			KEXPECT_EQ(t, strcmp(name.machine, utsname()->machine), 0);
		KEXPECT_EQ(t, strcmp(name.sysname, utsname()->sysname), 0);
	}
	current->personality = saved;
}

static void mmap_refuses_an_unaligned_offset(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, (unsigned long)-1, 100),
		   (long)-EINVAL);
}

static void current_syscall_argument_limits(struct ktest *t)
{
	long nr;
	unsigned long args[6], sp, ip;
	KEXPECT_EQ(t, task_current_syscall(current, &nr, args, 7, &sp, &ip), -EINVAL);
	// The boot task's frame area: not in a call, or in one, but readable.
	KEXPECT_EQ(t, task_current_syscall(current, &nr, args, 0, &sp, &ip), 0);
}

struct exec_reset_probe {
	long set_err;
	unsigned int fs_after_set, gs_after_set, fs_after_sleep, gs_after_sleep;
	int done;
};

static unsigned int fs_selector()
{
	unsigned int v;
	__asm__ __volatile__("movl %%fs, %0" : "=r"(v));
	return v;
}

static unsigned int gs_selector()
{
	unsigned int v;
	__asm__ __volatile__("movl %%gs, %0" : "=r"(v));
	return v;
}

// As exec does it: the old program's TLS bases in the slots, the slots
// reset, then a sleep before the new program starts.
static int reset_then_sleep(void *arg)
{
	auto *p = static_cast<exec_reset_probe *>(arg);
	p->set_err = arch_prctl_task(current, ARCH_SET_FS, 0x10000);
	if (!p->set_err)
		p->set_err = arch_prctl_task(current, ARCH_SET_GS, 0x20000);
	p->fs_after_set = fs_selector();
	p->gs_after_set = gs_selector();
	reset_thread_for_exec();
	msleep(5);
	p->fs_after_sleep = fs_selector();
	p->gs_after_sleep = gs_selector();
	__atomic_store_n(&p->done, 1, __ATOMIC_RELEASE);
	return 0;
}

static void tls_selectors_do_not_outlive_exec_reset(struct ktest *t)
{
	static exec_reset_probe probe;
	probe = {};
	struct task_struct *p = kthread_run(reset_then_sleep, &probe, "ktest_tls");
	KEXPECT(t, !IS_ERR(p));
	if (IS_ERR(p))
		return;
	ktest_wait_until([&] { return __atomic_load_n(&probe.done, __ATOMIC_ACQUIRE); });
	KEXPECT(t, __atomic_load_n(&probe.done, __ATOMIC_ACQUIRE));
	KEXPECT_EQ(t, probe.set_err, 0l);
	KEXPECT_EQ(t, probe.fs_after_set, (unsigned int)FS_TLS_SEL);
	KEXPECT_EQ(t, probe.gs_after_set, (unsigned int)GS_TLS_SEL);
	KEXPECT_EQ(t, probe.fs_after_sleep, 0u);
	KEXPECT_EQ(t, probe.gs_after_sleep, 0u);
}

KTEST_SUITE(sys_x86_64, "sys_x86_64", KTEST_LATE,
	    {"uname machine follows the personality", uname_machine_follows_the_personality},
	    {"mmap refuses an unaligned offset", mmap_refuses_an_unaligned_offset},
	    {"current syscall argument limits", current_syscall_argument_limits},
	    {"TLS selectors do not outlive exec's reset", tls_selectors_do_not_outlive_exec_reset});
