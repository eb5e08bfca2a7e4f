/*
 * The 64-bit half of ia32_exec_round: run by the i386 program, it checks
 * its arguments, environment and auxiliary vector, then execs the i386
 * program named by its second argument. Any mismatch is its exit status.
 */
#include <errno.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

int main(int argc, char **argv, char **envp)
{
	if (argc != 3 || strcmp(argv[0], "exec_round64") || strcmp(argv[1], "from 32"))
		return 1;
	if (!envp[0] || strcmp(envp[0], "K=v") || !envp[1] || strcmp(envp[1], "WIDTH=32") || envp[2])
		return 2;
	const char *platform = (const char *)getauxval(AT_PLATFORM);
	if (!platform || strcmp(platform, "x86_64") || getauxval(AT_PHENT) != 56)
		return 3;
	char *const next[] = {"ia32_exec_round", "back", "from 64", NULL};
	char *const env[] = {"K=v", "WIDTH=64", NULL};
	execve(argv[2], next, env);
	return errno == ENOENT ? 4 : 5;
}
