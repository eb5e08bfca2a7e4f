// The machine-dependent calls: uname under a 32-bit personality, mmap's
// offset check and the reading of a task's current system call.
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/mman.h>
#include <quarn/personality.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/utsname.h>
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

KTEST_SUITE(sys_x86_64, "sys_x86_64", KTEST_LATE,
	    {"uname machine follows the personality", uname_machine_follows_the_personality},
	    {"mmap refuses an unaligned offset", mmap_refuses_an_unaligned_offset},
	    {"current syscall argument limits", current_syscall_argument_limits});
