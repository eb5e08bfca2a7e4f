/* Process tracing, secure computing, and the real tracers (strace, gdb). */
#include "utest_util.h"

#define PTRACE_SINGLEBLOCK_REQ 33

/* Process tracing and secure computing. The tracer is the case itself,
 * its tracee a forked child; raw calls, so that each error shows. */

static volatile long pt_word = 0x1122334455667788;

static int pt_word_changed(void) { return pt_word == 0x0102030405060708 ? 0 : 1; }

/* Exec under a tracer stops with SIGTRAP, or with the exec event when
 * the tracer asked for it. */
static void case_ptrace_exec_stop(void)
{
	for (int with_option = 0; with_option < 2; with_option++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			if (pt(PTRACE_TRACEME, 0, 0, 0) != 0)
				_exit(100);
			raise(SIGSTOP);
			execl("/bb/busybox", "busybox", "true", (char *)NULL);
			_exit(101);
		}
		CHECK(pt_stopped_by(pt_wait(pid), SIGSTOP));
		if (with_option)
			CHECK(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXEC) == 0);
		CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
		int status = pt_wait(pid);
		CHECK(pt_stopped_by(status, SIGTRAP));
		CHECK((status >> 16) == (with_option ? PTRACE_EVENT_EXEC : 0));
		if (!with_option) {
			siginfo_t si;
			CHECK(pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si) == 0 && si.si_signo == SIGTRAP);
		}
		pt_end(pid, 0);
	}
}

/* The FPU image through the tracer: a program stopped at its exec has not
 * touched the FPU and reads as the processor starts; what the tracer
 * writes is what the tracee then runs with, MXCSR bits the processor
 * refuses left out. */
#define PT_SET_CWD 0x27f
#define PT_SET_MXCSR 0x9f80 /* flush to zero on */

static int pt_fpu_is_set(void)
{
	unsigned short cw = 0;
	unsigned int mxcsr = 0;
	__asm__ __volatile__("fnstcw %0\n\tstmxcsr %1" : "=m"(cw), "=m"(mxcsr));
	return cw == PT_SET_CWD && mxcsr == PT_SET_MXCSR ? 0 : 1;
}

static void case_ptrace_fpregs(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (pt(PTRACE_TRACEME, 0, 0, 0) != 0)
			_exit(100);
		execl("/bb/busybox", "busybox", "true", (char *)NULL);
		_exit(101);
	}
	CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP));
	struct user_fpregs_struct fp;
	memset(&fp, 0xa5, sizeof(fp));
	CHECK(pt(PTRACE_GETFPREGS, pid, 0, (unsigned long)&fp) == 0);
	if (fp.cwd != 0x37f || fp.mxcsr != 0x1f80)
		say("utest: ptrace_fpregs: cwd %#x mxcsr %#x at exec\n", fp.cwd, fp.mxcsr);
	CHECK(fp.cwd == 0x37f && fp.mxcsr == 0x1f80);
	CHECK(fp.swd == 0 && fp.ftw == 0 && fp.st_space[0] == 0 && fp.xmm_space[0] == 0);
	pt_end(pid, 0);

	pid = pt_child(pt_fpu_is_set);
	CHECK(pt(PTRACE_GETFPREGS, pid, 0, (unsigned long)&fp) == 0);
	fp.cwd = PT_SET_CWD;
	fp.mxcsr = PT_SET_MXCSR | 0xffff0000u;
	CHECK(pt(PTRACE_SETFPREGS, pid, 0, (unsigned long)&fp) == 0);
	memset(&fp, 0, sizeof(fp));
	CHECK(pt(PTRACE_GETFPREGS, pid, 0, (unsigned long)&fp) == 0);
	CHECK(fp.cwd == PT_SET_CWD && fp.mxcsr == PT_SET_MXCSR);
	pt_end(pid, 0);
}

/* Words of the tracee's memory and of its user area, read and written. */
static void case_ptrace_peek_poke(void)
{
	pid_t pid = pt_child(pt_word_changed);
	unsigned long w = 0;
	CHECK(pt(PTRACE_PEEKDATA, pid, (unsigned long)&pt_word, (unsigned long)&w) == 0);
	CHECK(w == 0x1122334455667788);
	CHECK(pt(PTRACE_POKEDATA, pid, (unsigned long)&pt_word, 0x0102030405060708) == 0);
	/* Text is written through its read-only mapping, as breakpoints are. */
	unsigned long text = 0;
	CHECK(pt(PTRACE_PEEKTEXT, pid, (unsigned long)pt_word_changed, (unsigned long)&text) == 0);
	CHECK(pt(PTRACE_POKETEXT, pid, (unsigned long)pt_word_changed, text) == 0);
	struct user_regs_struct regs;
	CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
	CHECK(pt(PTRACE_PEEKUSER, pid, offsetof(struct user_regs_struct, rip), (unsigned long)&w) == 0);
	CHECK(w == regs.rip && regs.cs == 0x33);
	CHECK(pt(PTRACE_PEEKUSER, pid, 0x398, (unsigned long)&w) == 0 && w == 0);
	const struct {
		unsigned long offset;
		int err;
	} bad[] = {{0x3a0, EIO}, {0x351, EIO}, {0x1000, EIO}};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK(pt(PTRACE_PEEKUSER, pid, bad[i].offset, (unsigned long)&w) == -1 && errno == bad[i].err);
	/* A write watchpoint of 8 bytes is taken; an execution one of 4 is not. */
	unsigned long dr7 = 0;
	CHECK(pt(PTRACE_POKEUSER, pid, 0x350, (unsigned long)&pt_word) == 0);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 1 | (12ul << 16)) == -1 && errno == EIO);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 1 | (9ul << 16)) == 0);
	CHECK(pt(PTRACE_PEEKUSER, pid, 0x388, (unsigned long)&dr7) == 0 && dr7 == (1 | (9ul << 16)));
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 0) == 0);
	/* Only the flags a program may change change. */
	CHECK(pt(PTRACE_POKEUSER, pid, offsetof(struct user_regs_struct, eflags), 0x3000 | 0x1) == 0);
	CHECK(pt(PTRACE_PEEKUSER, pid, offsetof(struct user_regs_struct, eflags), (unsigned long)&w) == 0);
	CHECK((w & 0x3001) == 0x1);
	pt_end(pid, 0);
}

static int pt_getppid_result(void)
{
	long r = syscall(SYS_getppid);
	return r == 4242 ? 0 : 1;
}

/* PTRACE_SYSCALL stops at entry and exit (0x85 with the sysgood option);
 * the tracer's SETREGS at the exit stop is the call's result. */
static void case_ptrace_syscall_stops(void)
{
	pid_t pid = pt_child(pt_getppid_result);
	CHECK(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD) == 0);
	struct user_regs_struct regs;
	for (int stops = 0;;) {
		CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
		int status = pt_wait(pid);
		CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80));
		CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
		if (regs.orig_rax != SYS_getppid)
			continue;
		if (stops++ == 0) {
			CHECK(regs.rax == (unsigned long)-ENOSYS);
			continue;
		}
		CHECK(regs.rax == (unsigned long)getpid());
		regs.rax = 4242;
		CHECK(pt(PTRACE_SETREGS, pid, 0, (unsigned long)&regs) == 0);
		break;
	}
	pt_end(pid, 0);
}

static int pt_steps(void)
{
	__asm__ volatile("nop; nop; nop; nop");
	return 0;
}

/* A single step runs one instruction; the step trap is a SIGTRAP with
 * the breakpoint code. */
static void case_ptrace_single_step(void)
{
	pid_t pid = pt_child(pt_steps);
	struct user_regs_struct before, after;
	for (int i = 0; i < 20; i++) {
		CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&before) == 0);
		CHECK(pt(PTRACE_SINGLESTEP, pid, 0, 0) == 0);
		CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP));
		CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&after) == 0);
		CHECK(after.rip != before.rip);
		/* The flag the step forced stays hidden from the tracer. */
		CHECK(!(after.eflags & 0x100));
	}
	siginfo_t si;
	CHECK(pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si) == 0);
	CHECK(si.si_signo == SIGTRAP && si.si_code == TRAP_BRKPT);
	CHECK(pt(PTRACE_SINGLEBLOCK_REQ, pid, 0, 0) == 0);
	CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP));
	pt_end(pid, 0);
}

static int pt_word_written(void)
{
	pt_word = 5;
	return 0;
}

/* A write watchpoint's hit stops the tracee with the hardware-breakpoint
 * code, and the status register names the address register that hit. */
static void case_ptrace_watchpoint_hit(void)
{
	pid_t pid = pt_child(pt_word_written);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x350, (unsigned long)&pt_word) == 0);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 1 | (9ul << 16)) == 0);
	CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
	CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP));
	siginfo_t si;
	CHECK(pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si) == 0);
	CHECK(si.si_signo == SIGTRAP && si.si_code == TRAP_HWBKPT);
	unsigned long dr6 = 0, w = 0;
	CHECK(pt(PTRACE_PEEKUSER, pid, 0x380, (unsigned long)&dr6) == 0 && (dr6 & 0xf) == 1);
	CHECK(pt(PTRACE_PEEKDATA, pid, (unsigned long)&pt_word, (unsigned long)&w) == 0 && w == 5);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 0) == 0);
	pt_end(pid, 0);
}

static volatile long pt_watched;

static int pt_reads_watched(void)
{
	__asm__ volatile("nop; nop; nop");
	return pt_watched == 0 ? 0 : 1;
}

/* Single steps onto an instruction that reads a read/write watchpoint's
 * variable, then on. The step onto the read stops naming both the
 * watchpoint and the step, and the steps after it the step alone (the
 * status does not carry the old hit). An emulator that delivers the hit as
 * a second trap over the first one's frame leaves nothing to resume: the
 * child is killed instead. Either way the machine goes on. */
static void case_ptrace_step_onto_watchpoint(void)
{
	pid_t pid = pt_child(pt_reads_watched);
	/* L0 and LE, read or write, 8 bytes. */
	CHECK(pt(PTRACE_POKEUSER, pid, 0x350, (unsigned long)&pt_watched) == 0);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 0xb0101) == 0);
	int hits = 0, after_hit = 0, status = 0;
	while (after_hit < 3) {
		CHECK(pt(PTRACE_SINGLESTEP, pid, 0, 0) == 0);
		status = pt_wait(pid);
		if (!WIFSTOPPED(status))
			break;
		CHECK(pt_stopped_by(status, SIGTRAP));
		unsigned long dr6 = 0;
		CHECK(pt(PTRACE_PEEKUSER, pid, 0x380, (unsigned long)&dr6) == 0);
		CHECK(dr6 & (1ul << 14));
		if (dr6 & 1) {
			CHECK(after_hit == 0);
			hits++;
		} else if (hits) {
			after_hit++;
		}
	}
	if (WIFSIGNALED(status)) {
		CHECK(WTERMSIG(status) == SIGKILL && hits == 0);
		return;
	}
	CHECK(hits == 1 && after_hit == 3);
	CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 0) == 0);
	pt_end(pid, 0);
}

static long pt_zero_buffer[8];

static int pt_reads_zeroes(void)
{
	__asm__ volatile("nop; nop; nop; nop");
	int fd = open("/dev/zero", O_RDONLY);
	if (fd < 0)
		return 2;
	pt_zero_buffer[0] = 1;
	return read(fd, (void *)pt_zero_buffer, sizeof(pt_zero_buffer)) == (ssize_t)sizeof(pt_zero_buffer) ? 0 : 1;
}

/* A write watchpoint on a buffer the kernel fills gives its stop whether
 * or not single steps came first: an old step's status does not turn the
 * kernel's hit into a step. */
static void case_ptrace_watchpoint_after_steps(void)
{
	for (int steps = 0; steps <= 3; steps += 3) {
		pid_t pid = pt_child(pt_reads_zeroes);
		for (int i = 0; i < steps; i++) {
			CHECK(pt(PTRACE_SINGLESTEP, pid, 0, 0) == 0);
			CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP));
		}
		/* Word 1, which only the kernel writes: L0, write, 8 bytes. */
		CHECK(pt(PTRACE_POKEUSER, pid, 0x350, (unsigned long)&pt_zero_buffer[1]) == 0);
		CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 1 | (9ul << 16)) == 0);
		CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
		int status = pt_wait(pid);
		if (!pt_stopped_by(status, SIGTRAP))
			say("after %d steps: status %#x\n", steps, status);
		CHECK(pt_stopped_by(status, SIGTRAP));
		unsigned long dr6 = 0;
		CHECK(pt(PTRACE_PEEKUSER, pid, 0x380, (unsigned long)&dr6) == 0);
		if ((dr6 & 0x400f) != 1)
			say("after %d steps: dr6 %#lx\n", steps, dr6);
		CHECK((dr6 & 0x400f) == 1);
		CHECK(pt(PTRACE_POKEUSER, pid, 0x388, 0) == 0);
		pt_end(pid, 0);
	}
}

static int pt_forks(void)
{
	pid_t g = fork();
	if (g == 0)
		_exit(5);
	int status;
	if (waitpid(g, &status, 0) != g || !WIFEXITED(status) || WEXITSTATUS(status) != 5)
		return 1;
	pid_t v = vfork();
	if (v == 0)
		_exit(6);
	if (waitpid(v, &status, 0) != v)
		return 2;
	/* No exit signal: a clone, not a fork. */
	pid_t c = syscall(SYS_clone, 0, 0, 0, 0, 0);
	if (c == 0)
		_exit(8);
	if (c < 0 || waitpid(c, &status, __WALL) != c || !WIFEXITED(status) || WEXITSTATUS(status) != 8)
		return 3;
	return 0;
}

/* Fork, vfork and clone events: the new child's pid as event message, the
 * child traced from its start with SIGSTOP; the vfork-done report; the
 * exit event with the code. */
static void case_ptrace_fork_events(void)
{
	mount_proc();
	pid_t pid = pt_child(pt_forks);
	CHECK(pt(PTRACE_SETOPTIONS, pid, 0,
		 PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE | PTRACE_O_TRACECLONE |
			 PTRACE_O_TRACEEXIT) == 0);
	const int events[] = {PTRACE_EVENT_FORK, PTRACE_EVENT_VFORK, PTRACE_EVENT_VFORK_DONE, PTRACE_EVENT_CLONE};
	for (unsigned i = 0; i < 4; i++) {
		/* SIGCHLD of the earlier child is a signal stop passed on. */
		int status, sig = 0;
		do {
			CHECK(pt(PTRACE_CONT, pid, 0, sig) == 0);
			status = pt_wait(pid);
			sig = WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
		} while (sig == SIGCHLD);
		CHECK(pt_stopped_by(status, SIGTRAP) && (status >> 16) == events[i]);
		unsigned long msg = 0;
		CHECK(pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&msg) == 0 && msg > 0);
		if (events[i] == PTRACE_EVENT_VFORK_DONE)
			continue;
		pid_t g = (pid_t)msg;
		CHECK(pt_stopped_by(pt_wait(g), SIGSTOP));
		char path[64], line[256];
		snprintf(path, sizeof(path), "/proc/%d/status", g);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		ssize_t n = read(fd, line, sizeof(line) - 1);
		close(fd);
		CHECK(n > 0);
		line[n] = 0;
		char want[32];
		snprintf(want, sizeof(want), "TracerPid:\t%d\n", getpid());
		CHECK(strstr(line, want) != NULL);
		/* The new child ends at its exit event, then as a zombie the tracer
		 * sees first; its real parent collects it afterwards. */
		CHECK(pt(PTRACE_CONT, g, 0, 0) == 0);
		status = pt_wait(g);
		CHECK(pt_stopped_by(status, SIGTRAP) && (status >> 16) == PTRACE_EVENT_EXIT);
		CHECK(pt(PTRACE_GETEVENTMSG, g, 0, (unsigned long)&msg) == 0 && msg == (unsigned long)((5 + i) << 8));
		CHECK(pt(PTRACE_CONT, g, 0, 0) == 0);
		status = pt_wait(g);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 5 + (int)i);
	}
	int status, sig = 0;
	do {
		CHECK(pt(PTRACE_CONT, pid, 0, sig) == 0);
		status = pt_wait(pid);
		sig = WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
	} while (sig == SIGCHLD);
	CHECK(pt_stopped_by(status, SIGTRAP) && (status >> 16) == PTRACE_EVENT_EXIT);
	pt_end(pid, 0);
}

static int __attribute__((noreturn)) pt_spin(void)
{
	for (;;)
		__asm__ volatile("pause");
}

static void *pt_thread_attach(void *arg)
{
	long r = pt(PTRACE_ATTACH, getpid(), 0, 0);
	return (void *)(long)(r == -1 && errno == EPERM);
}

/* Requests that must fail, each with its error, and the tracee still
 * traced afterwards; kill works on a running tracee. */
static void case_ptrace_refusals(void)
{
	pthread_t th;
	void *ok;
	CHECK(pthread_create(&th, NULL, pt_thread_attach, NULL) == 0 && pthread_join(th, &ok) == 0 && ok);
	CHECK(pt(PTRACE_ATTACH, getpid(), 0, 0) == -1 && errno == EPERM);
	CHECK(pt(PTRACE_ATTACH, 2, 0, 0) == -1 && errno == EPERM); /* a kernel thread */
	CHECK(pt(PTRACE_ATTACH, 999999, 0, 0) == -1 && errno == ESRCH);

	pid_t other = fork();
	CHECK(other >= 0);
	if (other == 0)
		_exit(pt_spin());
	CHECK(pt(PTRACE_PEEKDATA, other, 0, 0) == -1 && errno == ESRCH);
	CHECK(pt(PTRACE_ATTACH, other, 0, 0) == 0);
	CHECK(pt(PTRACE_ATTACH, other, 0, 0) == -1 && errno == EPERM);
	CHECK(pt_stopped_by(pt_wait(other), SIGSTOP));
	unsigned long w;
	const struct {
		long request;
		unsigned long addr, data;
		int err;
	} bad[] = {
		{PTRACE_PEEKDATA, 0x10, (unsigned long)&w, EIO},
		{PTRACE_PEEKDATA, (unsigned long)&pt_word, 0x10, EFAULT},
		{PTRACE_POKEDATA, 0x10, 0, EIO},
		{PTRACE_DETACH, 0, 65, EIO},
		{PTRACE_CONT, 0, 65, EIO},
		{PTRACE_SETOPTIONS, 0, 0x80, EINVAL},
		{PTRACE_GETREGS, 0, 0x10, EFAULT},
		{0x4204, 0, 0, EIO},
		{0x4206, 0, 0, EIO},
		{0x420e, 0, 0, EIO},
		{1000, 0, 0, EIO},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		if (pt(bad[i].request, other, bad[i].addr, bad[i].data) != -1 || errno != bad[i].err) {
			say("utest: ptrace request %#lx: errno %d\n", bad[i].request, errno);
			CHECK(0);
		}
	}
	/* Still traced and stopped: a good request works. */
	CHECK(pt(PTRACE_PEEKDATA, other, (unsigned long)&pt_word, (unsigned long)&w) == 0);
	CHECK(pt(PTRACE_SETOPTIONS, other, 0, 0) == 0);
	/* A stop of the group, not a tracing one, has no signal record. */
	CHECK(pt(PTRACE_CONT, other, 0, SIGSTOP) == 0);
	CHECK(pt_stopped_by(pt_wait(other), SIGSTOP));
	siginfo_t si;
	CHECK(pt(PTRACE_GETSIGINFO, other, 0, (unsigned long)&si) == -1 && errno == EINVAL);
	CHECK(pt(PTRACE_CONT, other, 0, 0) == 0);
	CHECK(pt(PTRACE_PEEKDATA, other, (unsigned long)&pt_word, (unsigned long)&w) == -1 && errno == ESRCH);
	/* Running, yet PTRACE_KILL is taken. */
	CHECK(pt(PTRACE_KILL, other, 0, 0) == 0);
	CHECK(kill(other, SIGKILL) == 0);
	int status = pt_wait(other);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

	/* Another user's process needs the capability. */
	pid_t low = fork();
	CHECK(low >= 0);
	if (low == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(pt(PTRACE_ATTACH, 1, 0, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	status = pt_wait(low);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Attach to a running program and detach again: it runs on untraced. */
static void case_ptrace_attach_detach(void)
{
	mount_proc();
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		_exit(pt_spin());
	CHECK(pt(PTRACE_ATTACH, pid, 0, 0) == 0);
	CHECK(pt_stopped_by(pt_wait(pid), SIGSTOP));
	CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
	usleep(20000);
	CHECK(kill(pid, SIGSTOP) == 0);
	/* The child's own calls after fork may stop first. */
	int st;
	while (pt_stopped_by(st = pt_wait(pid), SIGTRAP))
		CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
	CHECK(pt_stopped_by(st, SIGSTOP));
	CHECK(pt(PTRACE_DETACH, pid, 0, 0) == 0);
	char path[64], line[512];
	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, line, sizeof(line) - 1);
	close(fd);
	CHECK(n > 0);
	line[n] = 0;
	CHECK(strstr(line, "TracerPid:\t0\n") != NULL);
	CHECK(pt(PTRACE_PEEKDATA, pid, 0, 0) == -1 && errno == ESRCH);
	CHECK(kill(pid, SIGKILL) == 0);
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFSIGNALED(status));
}

/* The selector in ds (0), es (1), fs (2) or gs (3) now. */
static unsigned short seg_now(int which)
{
	unsigned short v = 0;
	switch (which) {
	case 0: __asm__ volatile("mov %%ds, %0" : "=r"(v)); break;
	case 1: __asm__ volatile("mov %%es, %0" : "=r"(v)); break;
	case 2: __asm__ volatile("mov %%fs, %0" : "=r"(v)); break;
	default: __asm__ volatile("mov %%gs, %0" : "=r"(v)); break;
	}
	return v;
}

/* The tracer set ds and es to the user data selector: both came in. */
static int pt_user_data_selectors(void) { return seg_now(0) == 0x2b && seg_now(1) == 0x2b ? 0 : 1; }

/* A tracer may write only a selector its tracee could load itself: the
 * switch into the tracee loads it, and a bad one there faulted the kernel.
 * Any user may trace a child of their own, so this runs as uid 65534. */
static void case_ptrace_bad_data_selector(void)
{
	CHECK(setgid(65534) == 0 && setuid(65534) == 0);
	pid_t pid = pt_child(pt_user_data_selectors);
	const unsigned long ds = offsetof(struct user_regs_struct, ds), es = offsetof(struct user_regs_struct, es),
			    fs = offsetof(struct user_regs_struct, fs), gs = offsetof(struct user_regs_struct, gs);
	const struct {
		const char *what;
		unsigned long offset, value;
	} bad[] = {
		{"ds: an empty entry", ds, 0x3b},
		{"es: the task-state segment", es, 0x43},
		{"fs: an empty entry", fs, 0x3b},
		{"gs: an empty entry", gs, 0x3b},
		{"ds: kernel data at privilege 3", ds, 0x1b},
		{"ds: a TLS slot the tracee never set", ds, 0x73},
		{"es: an LDT entry the tracee has not", es, 0x07},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		unsigned long before = 0, after = 1;
		CHECK(pt(PTRACE_PEEKUSER, pid, bad[i].offset, (unsigned long)&before) == 0);
		errno = 0;
		if (pt(PTRACE_POKEUSER, pid, bad[i].offset, bad[i].value) != -1 || errno != EIO) {
			say("utest: ptrace_bad_data_selector: %s (%#lx) taken, errno %d\n", bad[i].what, bad[i].value,
			    errno);
			CHECK(0);
		}
		CHECK(pt(PTRACE_PEEKUSER, pid, bad[i].offset, (unsigned long)&after) == 0 && after == before);
	}
	struct user_regs_struct regs, back;
	CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
	unsigned long had = regs.ds;
	regs.ds = 0x3b;
	CHECK(pt(PTRACE_SETREGS, pid, 0, (unsigned long)&regs) == -1 && errno == EIO);
	CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&back) == 0 && back.ds == had);
	/* What the tracee could load is taken, the null selector too. */
	unsigned long w = 0;
	CHECK(pt(PTRACE_POKEUSER, pid, ds, 0x2b) == 0 && pt(PTRACE_POKEUSER, pid, es, 0x2b) == 0);
	CHECK(pt(PTRACE_PEEKUSER, pid, ds, (unsigned long)&w) == 0 && w == 0x2b);
	CHECK(pt(PTRACE_POKEUSER, pid, gs, 0) == 0);
	pt_end(pid, 0);
}

/* The record of set_thread_area; int $0x80 passes a 32-bit pointer, so
 * it lives in the program's data, below 4 GiB. */
static struct {
	unsigned int entry_number, base_addr, limit, flags;
} tls_record;
#define TLS_FLAT_DATA 0x51 /* 32-bit, limit in pages, usable */
#define TLS_CLEARED 0x28   /* read-exec-only and not present: an empty slot */

static long int80_set_thread_area(void)
{
	long ret;
	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(243L), "b"(&tls_record) : "memory", "r8", "r9", "r10", "r11");
	return ret;
}

static void set_tls_record(unsigned int entry, unsigned int base, unsigned int limit, unsigned int flags)
{
	tls_record.entry_number = entry;
	tls_record.base_addr = base;
	tls_record.limit = limit;
	tls_record.flags = flags;
}

static void switch_away_and_back(void)
{
	for (int i = 0; i < 5; i++) {
		struct timespec t = {0, 1000 * 1000};
		nanosleep(&t, NULL);
		sched_yield();
	}
}

/* fs after its TLS slot was cleared under it and the program was switched
 * out and in; no C library code runs until the base is back. */
static unsigned long fs_after_cleared_slot(unsigned long base)
{
	static struct timespec t = {0, 1000 * 1000};
	unsigned long rec = (unsigned long)&tls_record, fs = 1;
	__asm__ volatile("movl $243, %%eax\n\t"
			 "movq %[rec], %%rbx\n\t"
			 "int $0x80\n\t"
			 "movl $5, %%r12d\n"
			 "1:\tmovl $35, %%eax\n\t"
			 "leaq %[t], %%rdi\n\t"
			 "xorl %%esi, %%esi\n\t"
			 "syscall\n\t"
			 "movl $24, %%eax\n\t"
			 "syscall\n\t"
			 "decl %%r12d\n\t"
			 "jnz 1b\n\t"
			 "movl %%fs, %%r13d\n\t"
			 "movl $158, %%eax\n\t"
			 "movl $0x1002, %%edi\n\t"
			 "movq %[base], %%rsi\n\t"
			 "syscall\n\t"
			 "movq %%r13, %[fs]"
			 : [fs] "=m"(fs)
			 : [rec] "m"(rec), [base] "m"(base), [t] "m"(t)
			 : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "memory");
	return fs;
}

/* A data selector of the program's own TLS slot keeps working across
 * switches out and back in (the slot is in place before the selector is
 * loaded), and one whose slot was cleared since comes back null instead
 * of faulting the kernel's switch. As uid 65534, with another process
 * running on the same processor. */
static void case_tls_selector_across_switch(void)
{
	mount_proc();
	(void)pin_here();
	CHECK(setgid(65534) == 0 && setuid(65534) == 0);
	pid_t spinner = fork();
	CHECK(spinner >= 0);
	if (spinner == 0) {
		for (;;)
			sched_yield();
	}
	CHECK((unsigned long)&tls_record < 0x100000000ul);
	for (int which = 0; which < 2; which++) {
		set_tls_record(~0u, 0, 0xfffff, TLS_FLAT_DATA);
		CHECK(int80_set_thread_area() == 0);
		unsigned int entry = tls_record.entry_number;
		unsigned short sel = (unsigned short)(entry << 3 | 3);
		if (which == 0)
			__asm__ volatile("mov %0, %%ds" : : "r"(sel));
		else
			__asm__ volatile("mov %0, %%es" : : "r"(sel));
		switch_away_and_back();
		if (seg_now(which) != sel)
			say("utest: tls_selector_across_switch: %s %#x became %#x\n", which ? "es" : "ds", sel,
			    seg_now(which));
		CHECK(seg_now(which) == sel);
		set_tls_record(entry, 0, 0, TLS_CLEARED);
		CHECK(int80_set_thread_area() == 0);
		switch_away_and_back();
		CHECK(seg_now(which) == 0);
	}
	/* fs names the C library's own slot: cleared, it comes back null. */
	unsigned long base = 0;
	CHECK(syscall(SYS_arch_prctl, 0x1003 /* ARCH_GET_FS */, &base) == 0);
	CHECK(base < 0x100000000ul && seg_now(2) != 0);
	set_tls_record(seg_now(2) >> 3, 0, 0, TLS_CLEARED);
	CHECK(fs_after_cleared_slot(base) == 0);
	CHECK(seg_now(2) != 0);
	errno = 0;
	CHECK(errno == 0);
	CHECK(kill(spinner, SIGKILL) == 0);
	CHECK(waitpid(spinner, NULL, 0) == spinner);
}

/* The first process is neither traced nor stopped: an attach's SIGSTOP
 * stopped it for good, and with it the reaping of orphans. The runner is
 * that process and must go on to the next case. */
static void case_ptrace_attach_init_refused(void)
{
	CHECK(getppid() == 1);
	CHECK(pt(PTRACE_ATTACH, 1, 0, 0) == -1 && errno == EPERM);
	CHECK(pt(PTRACE_DETACH, 1, 0, 0) == -1 && errno == ESRCH);
	mount_proc();
	char line[1024];
	int fd = open("/proc/1/status", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = read(fd, line, sizeof(line) - 1);
	close(fd);
	CHECK(n > 0);
	line[n] = 0;
	CHECK(strstr(line, "TracerPid:\t0\n") != NULL);
	CHECK(strstr(line, "State:\tT") == NULL && strstr(line, "State:\tt") == NULL);
}

/* A 32-bit tracee: the 64-bit tracer sees the 216-byte layout with the
 * 32-bit code selector, and its system calls by their 32-bit numbers. */
static void case_ptrace_ia32_tracee(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (pt(PTRACE_TRACEME, 0, 0, 0) != 0)
			_exit(100);
		/* A base no 32-bit program can hold, which the exec must drop. */
		if (syscall(SYS_arch_prctl, 0x1001 /* ARCH_SET_GS */, 0x7f0000000000ul) != 0)
			_exit(102);
		char *const argv[] = {"ia32_hello", NULL};
		char *const envp[] = {NULL};
		execve("/utest/ia32_hello", argv, envp);
		_exit(101);
	}
	CHECK(pt_stopped_by(pt_wait(pid), SIGTRAP));
	struct user_regs_struct regs;
	CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
	CHECK(regs.cs == 0x23 && regs.ss == 0x2b && regs.rip < 0xffffffff);
	/* The new program starts with no segment bases, so a debugger's
	 * write-back of what it read is taken. */
	CHECK(regs.fs_base == 0 && regs.gs_base == 0);
	CHECK(pt(PTRACE_SETREGS, pid, 0, (unsigned long)&regs) == 0);
	int writes = 0;
	for (;;) {
		CHECK(pt(PTRACE_SYSCALL, pid, 0, 0) == 0);
		int status = pt_wait(pid);
		if (WIFEXITED(status)) {
			CHECK(WEXITSTATUS(status) == 7);
			break;
		}
		CHECK(pt_stopped_by(status, SIGTRAP));
		CHECK(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs) == 0);
		if (regs.orig_rax == 4) /* write */
			writes++;
	}
	CHECK(writes >= 2); /* entry and exit of each */
}

/* A 32-bit tracer: the i386 program checks the 32-bit request forms itself. */
static void case_ptrace_ia32_tracer(void)
{
	char out[256];
	pid_t pid;
	int status = run_captured("/utest/ia32_tracer", out, sizeof(out), &pid);
	if (strcmp(out, "ia32_tracer: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_tracer: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_tracer: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static volatile sig_atomic_t pt_alarmed;
static void pt_on_alarm(int sig) { pt_alarmed = 1; }

/* Secure computing mode 1: read, write, exit and a handler's return work;
 * anything else ends the task with SIGKILL, a 32-bit call of a 64-bit
 * program too, and a read of the time-stamp counter with SIGSEGV. */
static void case_seccomp_strict(void)
{
	CHECK(prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 0);
	CHECK(prctl(PR_SET_SECCOMP, 2, 0, 0, 0) == -1 && errno == EINVAL);
	for (int what = 0; what < 5; what++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			signal(SIGALRM, pt_on_alarm);
			struct itimerval it = {{0, 0}, {0, 20000}};
			if (what == 0 && setitimer(ITIMER_REAL, &it, NULL) != 0)
				_exit(3);
			if (prctl(PR_SET_SECCOMP, 1, 0, 0, 0) != 0)
				_exit(2);
			char c = 'x';
			if (syscall(SYS_write, 2, &c, 0) != 0 || syscall(SYS_read, 0, &c, 0) != 0)
				syscall(SYS_exit, 4);
			if (what == 0) {
				while (!pt_alarmed)
					;
				syscall(SYS_exit, 0);
			}
			if (what == 1)
				syscall(SYS_open, "/", O_RDONLY);
			if (what == 3) {
				/* 15 is 64-bit sigreturn but 32-bit chmod through int 0x80. */
				long r;
				__asm__ volatile("int $0x80" : "=a"(r) : "a"(15L), "b"("/tmp"), "c"(0777L) : "memory");
				syscall(SYS_exit, 6);
			}
			if (what == 4) {
				/* 0 is 64-bit read but 32-bit restart_syscall. */
				long r;
				__asm__ volatile("int $0x80" : "=a"(r) : "a"(0L) : "memory");
				syscall(SYS_exit, 7);
			}
			unsigned int lo, hi;
			__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
			syscall(SYS_exit, 5);
		}
		int status;
		CHECK(waitpid(pid, &status, 0) == pid);
		if (what == 0)
			CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		else
			CHECK(WIFSIGNALED(status) && WTERMSIG(status) == (what == 2 ? SIGSEGV : SIGKILL));
	}
}

/* Secure computing in a 32-bit program: its handler's sigreturn works; a
 * forbidden call ends it with SIGKILL, rdtsc with SIGSEGV. */
static void case_seccomp_ia32(void)
{
	static const struct {
		const char *end;
		int sig; /* 0: exits 0 */
	} rows[] = {{"ok", 0}, {"open", SIGKILL}, {"zero", SIGKILL}, {"rdtsc", SIGSEGV}};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			char *const argv[] = {"ia32_seccomp", (char *)rows[i].end, NULL};
			char *const envp[] = {NULL};
			execve("/utest/ia32_seccomp", argv, envp);
			_exit(100);
		}
		int status;
		CHECK(waitpid(pid, &status, 0) == pid);
		int ok = rows[i].sig ? WIFSIGNALED(status) && WTERMSIG(status) == rows[i].sig
				     : WIFEXITED(status) && WEXITSTATUS(status) == 0;
		if (!ok)
			say("utest: ia32_seccomp %s: status %#x\n", rows[i].end, status);
		CHECK(ok);
	}
}

/* A set-uid-root program run by uid 1000: untraced it runs as root;
 * traced by a tracer without capabilities (uid 1000 too) the exec is
 * unsafe and keeps the caller's ids. */
static void case_ptrace_setuid_exec(void)
{
	CHECK(mkdir("/tmp/pt_setid", 0755) == 0 || errno == EEXIST);
	copy_file("/init", "/tmp/pt_setid/uid0", 0, 0, 04755);
	/* uid euid gid egid secure: a set-uid exec stays a secure one */
	static const char *const want[] = {"1000 0 1000 1000 1\n", "1000 1000 1000 1000 1\n"};
	for (int traced = 0; traced < 2; traced++) {
		int p[2];
		CHECK(pipe(p) == 0);
		pid_t user = fork();
		CHECK(user >= 0);
		if (user == 0) {
			close(p[0]);
			if (setgid(1000) || setuid(1000))
				_exit(100);
			pid_t pid = fork();
			if (pid == 0) {
				dup2(p[1], 1);
				if (traced && pt(PTRACE_TRACEME, 0, 0, 0) != 0)
					_exit(101);
				char *const argv[] = {"/tmp/pt_setid/uid0", CREDS_ARG, NULL};
				char *const envp[] = {NULL};
				execve(argv[0], argv, envp);
				_exit(102);
			}
			close(p[1]);
			int status;
			if (traced && (waitpid(pid, &status, 0) != pid || !pt_stopped_by(status, SIGTRAP) ||
				       pt(PTRACE_CONT, pid, 0, 0) != 0))
				_exit(103);
			if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
				_exit(104);
			_exit(0);
		}
		close(p[1]);
		char out[64];
		size_t got = 0;
		ssize_t n;
		while (got < sizeof(out) - 1 && (n = read(p[0], out + got, sizeof(out) - 1 - got)) > 0)
			got += n;
		out[got] = 0;
		close(p[0]);
		int status;
		CHECK(waitpid(user, &status, 0) == user);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || strcmp(out, want[traced]))
			say("utest: traced %d: status %#x, printed \"%s\"\n", traced, status, out);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		CHECK(strcmp(out, want[traced]) == 0);
	}
	CHECK(unlink("/tmp/pt_setid/uid0") == 0);
}

/* Runs argv with stdout and stderr on one pipe: the exit status, what
 * both said in out. */
static int run_merged(char *const argv[], char *out, size_t size)
{
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		dup2(p[1], 1);
		dup2(p[1], 2);
		char *const envp[] = {"PATH=/bb", NULL};
		execve(argv[0], argv, envp);
		_exit(errno);
	}
	close(p[1]);
	size_t got = 0;
	ssize_t n;
	while (got < size - 1 && (n = read(p[0], out + got, size - 1 - got)) > 0)
		got += n;
	out[got] = 0;
	close(p[0]);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child);
	return status;
}

/* Whether hay holds pat, where a tab in pat stands for one or more
 * spaces (strace pads a call to the column of its result). */
static int has_padded(const char *hay, const char *pat)
{
	for (; *hay; hay++) {
		const char *h = hay, *p = pat;
		while (*p) {
			if (*p == '\t') {
				if (*h != ' ')
					break;
				while (*h == ' ')
					h++;
				p++;
			} else if (*h == *p) {
				h++;
				p++;
			} else {
				break;
			}
		}
		if (!*p)
			return 1;
	}
	return 0;
}

/* Debian's strace following a shell that writes a file and reads it
 * back, 64-bit and 32-bit: the lines strace prints. The shell runs its
 * last command in its own place, so a command after it makes a child. */
static void case_strace_follows_a_shell(void)
{
	mount_proc();
	static const struct {
		const char *busybox, *script;
		const char *want[4];
	} rows[] = {
		{"/bb/busybox",
		 "echo hi >/t1; /bb/busybox cat /t1",
		 {"execve(\"/bb/busybox\", [\"/bb/busybox\", \"sh\", \"-c\", \"echo hi >/t1; /bb/busybox cat /t1\"]",
		  "openat(AT_FDCWD, \"/t1\", O_WRONLY|O_CREAT|O_TRUNC, 0666)\t= 3", "write(1, \"hi\\n\", 3)\t= 3",
		  "+++ exited with 0 +++"}},
		{"/bb/busybox",
		 "echo hi >/t1; /bb/busybox cat /t1; exit 0",
		 {"write(1, \"hi\\n\", 3)\t= 3", "] execve(\"/bb/busybox\", [\"/bb/busybox\", \"cat\", \"/t1\"]",
		  "] +++ exited with 0 +++", "\n+++ exited with 0 +++"}},
		{"/bb32/busybox",
		 "echo hi >/t1; /bb32/busybox cat /t1; exit 0",
		 {"[ Process PID=", " runs in 32 bit mode. ]", "write(1, \"hi\\n\", 3)\t= 3", "] +++ exited with 0 +++"}},
	};
	static char out[65536];
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char *const argv[] = {"/usr/bin/strace", "-f", "-s", "64", (char *)rows[i].busybox, "sh", "-c",
				      (char *)rows[i].script, NULL};
		int status = run_merged(argv, out, sizeof(out));
		int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
		for (int w = 0; w < 4; w++)
			if (!has_padded(out, rows[i].want[w])) {
				say("utest: %s: no \"%s\"\n", rows[i].script, rows[i].want[w]);
				ok = 0;
			}
		if (!ok) {
			say("utest: status %#x, strace said:\n", status);
			for (size_t at = 0; out[at]; at += 400)
				say("%.400s", out + at);
		}
		CHECK(ok);
		unlink("/t1");
	}
}

/* strace attached to a looping shell shows its calls; after SIGINT it lets
 * the shell go, which runs on untraced. */
static void case_strace_attach_and_leave(void)
{
	mount_proc();
	pid_t shell = fork();
	CHECK(shell >= 0);
	if (shell == 0) {
		char *const argv[] = {"sh", "-c", "while :; do echo x >/dev/null; done", NULL};
		char *const envp[] = {NULL};
		execve("/bb/busybox", argv, envp);
		_exit(errno);
	}
	usleep(100000);
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t tracer = fork();
	CHECK(tracer >= 0);
	if (tracer == 0) {
		close(p[0]);
		dup2(p[1], 1);
		dup2(p[1], 2);
		char pid[16];
		snprintf(pid, sizeof(pid), "%d", shell);
		char *const argv[] = {"strace", "-p", pid, NULL};
		char *const envp[] = {NULL};
		execve("/usr/bin/strace", argv, envp);
		_exit(errno);
	}
	close(p[1]);
	/* SIGINT only once strace said it attached and showed a call: before
	 * that its handler may not be in place, and a starved guest gets
	 * there late. */
	char want[64];
	snprintf(want, sizeof(want), "strace: Process %d attached", shell);
	static char out[65536];
	size_t got = 0;
	ssize_t n;
	int sent = 0;
	for (;;) {
		/* Read to the end so that strace never blocks on a full pipe;
		 * past the buffer keep its start and the latest lines. */
		if (got == sizeof(out) - 1)
			got = sizeof(out) / 8;
		n = read(p[0], out + got, sizeof(out) - 1 - got);
		if (n <= 0)
			break;
		got += n;
		out[got] = 0;
		if (!sent && strstr(out, want) && has_padded(out, "write(1, \"x\\n\", 2)\t= 2")) {
			CHECK(kill(tracer, SIGINT) == 0);
			sent = 1;
		}
	}
	out[got] = 0;
	close(p[0]);
	int status;
	CHECK(waitpid(tracer, &status, 0) == tracer);
	int ok = sent && strstr(out, want) && has_padded(out, "write(1, \"x\\n\", 2)\t= 2") &&
		 strstr(out, "strace: Process ") && strstr(out, " detached");
	if (!ok) {
		say("utest: strace status %#x, said:\n", status);
		for (size_t at = 0; out[at] && at < 4000; at += 400)
			say("%.400s", out + at);
	}
	CHECK(ok);
	/* Untraced and running on: no tracer, and still alive a while later. */
	char path[64], line[512];
	snprintf(path, sizeof(path), "/proc/%d/status", shell);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	n = read(fd, line, sizeof(line) - 1);
	close(fd);
	CHECK(n > 0);
	line[n] = 0;
	CHECK(strstr(line, "TracerPid:\t0\n") != NULL);
	CHECK(strstr(line, "State:\tT") == NULL);
	usleep(50000);
	CHECK(waitpid(shell, &status, WNOHANG) == 0);
	CHECK(kill(shell, SIGKILL) == 0);
	CHECK(waitpid(shell, &status, 0) == shell && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

/* The value gdb printed for history entry n ("$n = 0x..."), or 0. */
static unsigned long gdb_value(const char *out, int n)
{
	char tag[16];
	snprintf(tag, sizeof(tag), "$%d = 0x", n);
	const char *at = strstr(out, tag);
	return at ? strtoul(at + strlen(tag), NULL, 16) : 0;
}

/* The host's gdb from the disk the test gives (/dev/sda, ext2, with its
 * libraries and loader) on a 64-bit C-library program and on a 32-bit one:
 * a breakpoint at main, one instruction stepped, a register the program
 * set, a variable set by the debugger and watched as the program changes
 * it, and the exit code. */
static void case_gdb_debugs_programs(void)
{
	mount_proc();
	mkdir("/g", 0755);
	CHECK(blk_node("/g_sda", 8, 0) == 0);
	CHECK(mount("/g_sda", "/g", "ext2", MS_RDONLY, NULL) == 0);
	static const struct {
		const char *program, *reg, *width;
		unsigned long step;
	} rows[] = {
		{"/g/gdb_target", "p/x $r12", "64-bit", 7},
		{"/g/gdb_target32", "p/x $esi", "32-bit", 5},
	};
	static char out[65536];
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char *const argv[] = {"/g/lib/loader", "--library-path", "/g/lib", "/g/gdb", "-batch", "-nx",
				      "-ex", "set startup-with-shell off", "-ex", "break main", "-ex", "run",
				      "-ex", "p/x $pc", "-ex", "stepi", "-ex", "p/x $pc", "-ex", (char *)rows[i].reg,
				      "-ex", "set var counter = 42", "-ex", "watch counter", "-ex", "continue",
				      "-ex", "continue", (char *)rows[i].program, NULL};
		int status = run_merged(argv, out, sizeof(out));
		static const char *const want[] = {
		    "Breakpoint 1, main", "$3 = 0x5eed1234", "counter 42\n", "Hardware watchpoint 2: counter",
		    "Old value = 42", "New value = 43", "exited with code 03]",
		};
		int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
		for (unsigned w = 0; w < sizeof(want) / sizeof(want[0]); w++)
			if (!strstr(out, want[w])) {
				say("utest: gdb, %s: no \"%s\"\n", rows[i].width, want[w]);
				ok = 0;
			}
		unsigned long before = gdb_value(out, 1), after = gdb_value(out, 2);
		if (!before || after - before != rows[i].step) {
			say("utest: gdb, %s: stepi moved $pc from %#lx to %#lx\n", rows[i].width, before, after);
			ok = 0;
		}
		if (!ok) {
			say("utest: status %#x, gdb said:\n", status);
			for (size_t at = 0; out[at]; at += 400)
				say("%.400s", out + at);
		}
		CHECK(ok);
	}
	CHECK(umount("/g") == 0);
}

/* The display adapter's frame buffer (its first memory range), found in
 * the PCI configuration files; 0 when there is none. */
static unsigned long display_frame_buffer(void)
{
	mount_proc();
	DIR *d = opendir("/proc/bus/pci/00");
	if (!d)
		return 0;
	unsigned long base = 0;
	struct dirent *e;
	while (!base && (e = readdir(d)) != NULL) {
		char path[300];
		unsigned char cfg[64];
		snprintf(path, sizeof path, "/proc/bus/pci/00/%s", e->d_name);
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			continue;
		/* Class 03 (display), a 32-bit memory range in register 0x10. */
		if (read(fd, cfg, sizeof cfg) == (ssize_t)sizeof cfg && cfg[0x0b] == 3 && !(cfg[0x10] & 1)) {
			unsigned int bar;
			memcpy(&bar, cfg + 0x10, 4);
			base = bar & ~0xful;
		}
		close(fd);
	}
	closedir(d);
	return base;
}

static volatile unsigned long *pt_io;

static int pt_io_changed(void) { return pt_io[1] == 0x0a0b0c0d0e0f1011ul ? 0 : 1; }

/* A mapping of /dev/mem outside RAM has frames but no pages to pin: the
 * tracer still reads and writes it (PEEKDATA, POKEDATA) and reads it
 * through /proc/PID/mem. */
static void case_ptrace_io_mapping(void)
{
	unsigned long fb = display_frame_buffer();
	CHECK(fb != 0);
	unlink("/pt_mem");
	CHECK(mknod("/pt_mem", S_IFCHR | 0600, makedev(1, 1)) == 0);
	int fd = open("/pt_mem", O_RDWR | O_SYNC);
	CHECK(fd >= 0);
	/* 8 MiB in: far past what the text mode shows. */
	void *m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)(fb + (8ul << 20)));
	CHECK(m != MAP_FAILED);
	close(fd);
	pt_io = (volatile unsigned long *)m;
	pt_io[0] = 0x1122334455667788ul;
	pt_io[1] = 0;
	CHECK(pt_io[0] == 0x1122334455667788ul);
	pid_t pid = pt_child(pt_io_changed);
	unsigned long w = 0;
	CHECK(pt(PTRACE_PEEKDATA, pid, (unsigned long)&pt_io[0], (unsigned long)&w) == 0);
	CHECK(w == 0x1122334455667788ul);
	CHECK(pt(PTRACE_POKEDATA, pid, (unsigned long)&pt_io[1], 0x0a0b0c0d0e0f1011ul) == 0);
	CHECK(pt_io[1] == 0x0a0b0c0d0e0f1011ul);
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
	int mem = open(path, O_RDONLY);
	CHECK(mem >= 0);
	unsigned long both[2] = {0, 0};
	CHECK(pread(mem, both, sizeof both, (off_t)(unsigned long)pt_io) == (ssize_t)sizeof both);
	CHECK(both[0] == 0x1122334455667788ul && both[1] == 0x0a0b0c0d0e0f1011ul);
	close(mem);
	pt_end(pid, 0);
	munmap(m, 4096);
	unlink("/pt_mem");
}

UTEST_CASES(ptrace) = {
	/* Process tracing and secure computing. */
	{"ptrace_exec_stop", case_ptrace_exec_stop, 0},
	{"ptrace_fpregs", case_ptrace_fpregs, 0},
	{"ptrace_peek_poke", case_ptrace_peek_poke, 0},
	{"ptrace_io_mapping", case_ptrace_io_mapping, 0},
	{"ptrace_watchpoint_hit", case_ptrace_watchpoint_hit, 0},
	{"ptrace_step_onto_watchpoint", case_ptrace_step_onto_watchpoint, 0},
	{"ptrace_watchpoint_after_steps", case_ptrace_watchpoint_after_steps, 0},
	{"ptrace_syscall_stops", case_ptrace_syscall_stops, 0},
	{"ptrace_single_step", case_ptrace_single_step, 0},
	{"ptrace_fork_events", case_ptrace_fork_events, 0},
	{"ptrace_refusals", case_ptrace_refusals, 0},
	{"ptrace_attach_detach", case_ptrace_attach_detach, 0},
	{"ptrace_bad_data_selector", case_ptrace_bad_data_selector, 0},
	{"tls_selector_across_switch", case_tls_selector_across_switch, 0},
	{"ptrace_attach_init_refused", case_ptrace_attach_init_refused, 0},
	{"ptrace_ia32_tracee", case_ptrace_ia32_tracee, 0},
	{"ptrace_ia32_tracer", case_ptrace_ia32_tracer, 0},
	{"seccomp_strict", case_seccomp_strict, 0},
	{"seccomp_ia32", case_seccomp_ia32, 0},
	{"ptrace_setuid_exec", case_ptrace_setuid_exec, 0},
	{"strace_follows_a_shell", case_strace_follows_a_shell, 0},
	{"strace_attach_and_leave", case_strace_attach_and_leave, 0},
	{"gdb_debugs_programs", case_gdb_debugs_programs, 1},
};
