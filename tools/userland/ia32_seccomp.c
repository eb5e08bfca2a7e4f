/*
 * A static i386 program without any C library under secure computing mode
 * 1. Before the switch prctl(21) gives 0 and prctl(22, 2) -22; after it,
 * zero-length reads and writes work, and argv[1] picks the end:
 *   "ok": a timer signal's handler returns through sigreturn, then exit 0
 *   "open", "zero": a forbidden call (open; call 0) ends it with SIGKILL
 *   "rdtsc": the time-stamp counter read ends it with SIGSEGV
 * Exit status 1 to 9: a check failed (exit, since exit_group is refused).
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_seccomp";

static volatile int alarmed;

static void on_alarm(int sig) { alarmed = 1; }

static void __attribute__((noreturn)) leave(long code)
{
	sys1(IA32_NR_exit, code);
	for (;;)
		;
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	if (argc != 2)
		leave(1);
	if (sys1(IA32_NR_prctl, 21) != 0)
		leave(2);
	if (sys2(IA32_NR_prctl, 22, 2) != -22)
		leave(3);
	int ok = same(argv[1], "ok");
	if (ok) {
		/* The old sigaction record: handler, mask, flags, restorer. */
		unsigned int act[4] = {(unsigned int)on_alarm, 0, 0, 0};
		if (sys3(IA32_NR_sigaction, 14, (long)act, 0) != 0)
			leave(4);
		unsigned int it[4] = {0, 0, 0, 20000};
		if (sys3(IA32_NR_setitimer, 0, (long)it, 0) != 0)
			leave(5);
	}
	if (sys2(IA32_NR_prctl, 22, 1) != 0)
		leave(6);
	char c = 'x';
	if (sys3(IA32_NR_write, 1, (long)&c, 0) != 0 || sys3(IA32_NR_read, 0, (long)&c, 0) != 0)
		leave(7);
	if (ok) {
		while (!alarmed)
			;
		leave(0);
	}
	if (same(argv[1], "open"))
		sys2(IA32_NR_open, (long)"/", 0);
	else if (same(argv[1], "zero"))
		sys0(0);
	else if (same(argv[1], "rdtsc"))
		__asm__ volatile("rdtsc" : : : "eax", "edx");
	leave(8);
}
