/*
 * What a program finds after exec, checked by the program itself: the
 * first argument names the check, the exit status is 0 when everything
 * matched, else the number of the first mismatch.
 */
#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

static int check_args(int argc, char **argv, char **envp)
{
	if (argc != 4 || strcmp(argv[0], "check") || strcmp(argv[2], "one") || strcmp(argv[3], "two words"))
		return 1;
	if (!envp[0] || strcmp(envp[0], "K=v") || !envp[1] || strcmp(envp[1], "EMPTY=") || envp[2])
		return 2;
	if (getauxval(AT_PAGESZ) != 4096 || getauxval(AT_CLKTCK) != 100 || getauxval(AT_PHENT) != 56)
		return 3;
	if (getauxval(AT_BASE) != 0 || getauxval(AT_FLAGS) != 0)
		return 4;
	const char *fn = (const char *)getauxval(AT_EXECFN);
	if (!fn || strcmp(fn, "/exec/check"))
		return 5;
	const char *platform = (const char *)getauxval(AT_PLATFORM);
	if (!platform || strcmp(platform, "x86_64"))
		return 6;
	/* Linked at 0x400000 without a position-independent start. */
	if (getauxval(AT_PHDR) != 0x400040 || !getauxval(AT_ENTRY) || !getauxval(AT_HWCAP))
		return 7;
	if (getauxval(AT_UID) != getuid() || getauxval(AT_EUID) != geteuid() || getauxval(AT_SECURE))
		return 8;
	/* argv, envp and the vector lie in that order right above argc. */
	char **after_env = envp;
	while (*after_env)
		after_env++;
	unsigned long *auxv = (unsigned long *)(after_env + 1);
	if ((unsigned long)(argv - 1) & 15)
		return 9;
	/* The vDSO's address comes first, then the fixed order. */
	if (auxv[0] != AT_SYSINFO_EHDR || !auxv[1])
		return 10;
	auxv += 2;
	if (auxv[0] != AT_HWCAP || auxv[2] != AT_PAGESZ || auxv[4] != AT_CLKTCK)
		return 10;
	return 0;
}

static int check_script(int argc, char **argv)
{
	if (argc != 4 || strcmp(argv[0], "/exec/check") || strcmp(argv[2], "/exec/script") || strcmp(argv[3], "rest"))
		return 1;
	return 0;
}

/* A "#!" line without a newline: bytes 0..126 count, 113 of them "x". */
static int check_long_line(int argc, char **argv)
{
	if (argc != 3 || strlen(argv[1]) != 113 || strspn(argv[1], "x") != 113 || strcmp(argv[2], "/exec/long"))
		return 1;
	return 0;
}

/* Run through a misc rule on /exec/file.tst (no O) or /exec/file.tso (O). */
static int check_misc(int argc, char **argv, int with_fd)
{
	if (argc != 3 || strcmp(argv[0], "/exec/check") || strcmp(argv[2], "rest"))
		return 1;
	errno = 0;
	unsigned long fd = getauxval(AT_EXECFD);
	int present = !(fd == 0 && errno == ENOENT);
	if (!with_fd)
		return present ? 2 : 0;
	return present && dup((int)fd) >= 0 ? 0 : 3;
}

int main(int argc, char **argv, char **envp)
{
	const char *what = argc > 1 ? argv[1] : "";
	if (!strcmp(what, "exit"))
		return atoi(argv[2]);
	if (!strcmp(what, "reexec")) {
		/* The call from user mode: on success it never returns. */
		char *const next[] = {"check", "exit", "7", 0};
		execve("/exec/check", next, envp);
		return errno == ENOENT ? 1 : 2;
	}
	if (!strcmp(what, "args"))
		return check_args(argc, argv, envp);
	if (!strcmp(what, "-e -x"))
		return check_script(argc, argv);
	if (!strcmp(what, "/exec/file.tst") || !strcmp(what, "/exec/file.tso"))
		return check_misc(argc, argv, what[13] == 'o');
	if (what[0] == 'x')
		return check_long_line(argc, argv);
	if (!strcmp(what, "big")) {
		size_t n = strlen(argv[2]);
		return n == 131071 && strspn(argv[2], "a") == n ? 0 : 1;
	}
	if (!strcmp(what, "fds")) {
		/* argv[2] was close-on-exec, argv[3] not. */
		if (dup(atoi(argv[2])) >= 0 || errno != EBADF)
			return 1;
		return dup(atoi(argv[3])) >= 0 ? 0 : 2;
	}
	if (!strcmp(what, "signals")) {
		struct sigaction sa;
		if (sigaction(SIGUSR1, 0, &sa) || sa.sa_handler != SIG_DFL)
			return 1;
		if (sigaction(SIGUSR2, 0, &sa) || sa.sa_handler != SIG_IGN)
			return 2;
		stack_t ss;
		if (sigaltstack(0, &ss) || !(ss.ss_flags & SS_DISABLE))
			return 3;
		return 0;
	}
	if (!strcmp(what, "comm")) {
		char name[17] = {0};
		if (prctl(PR_GET_NAME, name))
			return 1;
		return strcmp(name, argv[2]) ? 2 : 0;
	}
	return 100;
}
