/*
 * A round trip between the two program widths: started without
 * arguments, the i386 program forks, and its child execs the 64-bit
 * exec_round64, which checks what it was given and execs this program
 * back with "back"; that run checks its own arguments and environment and
 * exits 42, which the first run must see through the 32-bit waitpid.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_exec_round";

#define ROUND_STATUS 42

static int back(int argc, char **argv, char **envp, unsigned int *auxv)
{
	check(argc == 3 && same(argv[0], "ia32_exec_round") && same(argv[2], "from 64"), 10);
	check(envp[0] && same(envp[0], "K=v") && envp[1] && same(envp[1], "WIDTH=64") && !envp[2], 11);
	const char *platform = (const char *)aux_value(auxv, AT_PLATFORM);
	check(platform && same(platform, "i686"), 12);
	check(aux_value(auxv, AT_PHENT) == 32, 13);
	return ROUND_STATUS;
}

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	if (argc > 1 && same(argv[1], "back"))
		return back(argc, argv, envp, auxv);
	long child = sys0(IA32_NR_fork);
	check(child >= 0, 1);
	if (child == 0) {
		static char *const next[] = {"exec_round64", "from 32", "/utest/ia32_exec_round", 0};
		static char *const env[] = {"K=v", "WIDTH=32", 0};
		long err = sys3(IA32_NR_execve, (long)"/utest/exec_round64", (long)next, (long)env);
		finish(-err);
	}
	int status = -1;
	check(sys3(IA32_NR_waitpid, child, (long)&status, 0) == child, 2);
	if ((status & 0x7f) != 0 || ((status >> 8) & 0xff) != ROUND_STATUS) {
		put("ia32_exec_round: child status ");
		put_hex(status);
		put("\n");
		return 3;
	}
	put("ia32_exec_round: ok\n");
	return 0;
}
