/*
 * The kernel log's actions through the 32-bit call, run by an
 * unprivileged user: only reading the whole log and asking its size are
 * allowed; every other action is refused and leaves the log as it was.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_syslog";

#define EPERM 1

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	static char buf[256];
	check(sys0(IA32_NR_getuid) != 0, 1);
	for (long action = 0; action <= 10; action++) {
		long len = action == 8 ? 1 : (long)sizeof(buf);
		long r = sys3(IA32_NR_syslog, action, (long)buf, len);
		if (action == 3 || action == 10)
			check(r >= 0, 20 + (int)action);
		else
			check(r == -EPERM, 40 + (int)action);
	}
	check(sys3(IA32_NR_syslog, 10, 0, 0) > 0, 2);
	put("ia32_syslog: ok\n");
	return 0;
}
