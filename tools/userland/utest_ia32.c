/* The 32-bit programs: compat calls, files, ioctls, sockets, signal frames, core dumps. */
#include "utest_util.h"

/* 32-bit programs: an i386 file runs through int 0x80 beside 64-bit ones,
 * and malformed i386 headers are refused before the caller is lost. */
#define IA32_PROGRAM "/utest/ia32_hello"

static void case_ia32_program(void)
{
	char out[256], want[256];
	pid_t pid;
	int status = run_captured(IA32_PROGRAM, out, sizeof(out), &pid);
	snprintf(want, sizeof(want), "ia32: argc=3 one two env=K=v pid=%d\n", (int)pid);
	if (strcmp(out, want) != 0)
		say("utest: ia32_program: got \"%s\"\n", out);
	CHECK(strcmp(out, want) == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);

	static char image[64 * 1024];
	int fd = open(IA32_PROGRAM, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, image, sizeof(image));
	close(fd);
	CHECK(len > (ssize_t)sizeof(Elf32_Ehdr) && len < (ssize_t)sizeof(image));
	const Elf32_Ehdr good = *(Elf32_Ehdr *)image;
	static const struct {
		const char *what;
		int field; /* 0 e_machine, 1 e_phentsize, 2 e_phnum, 3 the stack note made a PT_INTERP */
		unsigned int value;
		int want_exit; /* the program's 7, or the errno of the refused exec */
		const char *interp;
	} cases[] = {
		{"e_machine 6 (i486)", 0, 6, 7},
		{"e_machine 62 in a 32-bit file", 0, EM_X86_64, ENOEXEC},
		{"e_phentsize 56", 1, 56, ENOEXEC},
		{"e_phnum 0", 2, 0, ENOEXEC},
		{"e_phnum 2049", 2, 2049, ENOEXEC},
		{"a 64-bit interpreter", 3, 0, ELIBBAD, "/utest/exec_round64"},
		{"a text interpreter", 3, 0, ELIBBAD, "/tmp/ia32_text_interp"},
		{"a missing interpreter", 3, 0, ENOENT, "/utest/none"},
	};
	static char text[200];
	memset(text, 'a', sizeof(text));
	fd = open("/tmp/ia32_text_interp", O_WRONLY | O_CREAT | O_TRUNC, 0755);
	CHECK(fd >= 0 && write(fd, text, sizeof(text)) == sizeof(text));
	close(fd);
	Elf32_Phdr *stack_note = NULL;
	for (int i = 0; i < good.e_phnum; i++) {
		Elf32_Phdr *p = (Elf32_Phdr *)(image + good.e_phoff) + i;
		if (p->p_type == PT_GNU_STACK)
			stack_note = p;
	}
	CHECK(stack_note != NULL);
	const Elf32_Phdr good_note = *stack_note;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		Elf32_Ehdr *h = (Elf32_Ehdr *)image;
		*h = good;
		*stack_note = good_note;
		ssize_t variant_len = len;
		if (cases[i].field == 0)
			h->e_machine = cases[i].value;
		else if (cases[i].field == 1)
			h->e_phentsize = cases[i].value;
		else if (cases[i].field == 2)
			h->e_phnum = cases[i].value;
		else {
			size_t n = strlen(cases[i].interp) + 1;
			CHECK(len + n < sizeof(image));
			memcpy(image + len, cases[i].interp, n);
			*stack_note = (Elf32_Phdr){.p_type = PT_INTERP, .p_offset = len, .p_filesz = n, .p_memsz = n, .p_align = 1};
			variant_len += n;
		}
		fd = open("/tmp/ia32_variant", O_WRONLY | O_CREAT | O_TRUNC, 0755);
		CHECK(fd >= 0);
		CHECK(write(fd, image, variant_len) == variant_len);
		close(fd);
		status = run_captured("/tmp/ia32_variant", out, sizeof(out), &pid);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != cases[i].want_exit)
			say("utest: ia32_program: %s: status %#x\n", cases[i].what, status);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == cases[i].want_exit);
	}
	CHECK(unlink("/tmp/ia32_variant") == 0);
	CHECK(unlink("/tmp/ia32_text_interp") == 0);
}

/* The 32-bit wrappers and the 32-bit process, limit, time and 16-bit id
   calls, checked by the i386 program itself. */
static void case_ia32_compat_calls(void)
{
	char out[256];
	pid_t pid;
	int status = run_captured("/utest/ia32_compat_calls", out, sizeof(out), &pid);
	if (strcmp(out, "ia32_compat_calls: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_compat_calls: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_compat_calls: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The 32-bit file-system calls: an i386 program checks them itself, against
 * two write locks this process holds on a file, one of them past 4 GiB. */
static void case_ia32_files(void)
{
	const char *lockfile = "/tmp/ia32_lock";
	int fd = open(lockfile, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	struct flock low = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 100, .l_len = 100};
	struct flock high = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 1ll << 32, .l_len = 10};
	CHECK(fcntl(fd, F_SETLK, &low) == 0);
	CHECK(fcntl(fd, F_SETLK, &high) == 0);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", (int)getpid());
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		close(p[0]);
		dup2(p[1], 1);
		char *const argv[] = {"ia32_files", (char *)lockfile, pid, NULL};
		char *const envp[] = {NULL};
		execve("/utest/ia32_files", argv, envp);
		_exit(errno);
	}
	close(p[1]);
	char out[256];
	size_t got = 0;
	ssize_t n;
	while (got < sizeof(out) - 1 && (n = read(p[0], out + got, sizeof(out) - 1 - got)) > 0)
		got += n;
	out[got] = 0;
	close(p[0]);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child);
	if (strcmp(out, "ia32_files: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_files: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_files: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
	CHECK(unlink(lockfile) == 0);
}

/* The 32-bit ioctl call: a 32-bit program's requests on a pseudo terminal
 * and the serial line (see ia32_ioctl_pty.c). A 32-bit program of user
 * 70000 that faults with the core limit raised leaves an ELF32 core,
 * printed for the boot check to read on the host. */
static void case_ia32_ioctl(void)
{
	char out[256];
	pid_t pid;
	CHECK(mount("devpts", "/dev/pts", "devpts", 0, "") == 0 || errno == EBUSY);
	int status = run_captured("/utest/ia32_ioctl_pty", out, sizeof(out), &pid);
	if (strcmp(out, "ioctl32: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_ioctl: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ioctl32: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Converted 32-bit records (see ia32_ioctl_records.c); the clock device
 * answers none of the families' commands. */
static void case_ia32_ioctl_records(void)
{
	udp_loopback_up();
	unlink("/tmp/rtc32");
	CHECK(mknod("/tmp/rtc32", S_IFCHR | 0600, makedev(10, 135)) == 0);
	char out[512];
	pid_t pid;
	char *const argv[] = {"ia32_ioctl_records", "/tmp/rtc32", NULL};
	int status = run_captured_argv("/utest/ia32_ioctl_records", argv, out, sizeof(out), &pid);
	if (strcmp(out, "ia32_ioctl_records: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_ioctl_records: status %#x, got \"%s\"\n", status, out);
	CHECK(unlink("/tmp/rtc32") == 0);
	CHECK(strcmp(out, "ia32_ioctl_records: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The 32-bit socket call: headers, vectors, control messages, time-outs
 * and filters in 32-bit layout (see ia32_sockets.c). */
static void case_ia32_sockets(void)
{
	char out[256];
	pid_t pid;
	int status = run_captured("/utest/ia32_sockets", out, sizeof(out), &pid);
	if (strcmp(out, "ia32_sockets: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_sockets: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_sockets: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_ia32_core_dump(void)
{
	struct stat st;
	CHECK(mkdir("/tmp/cores32", 0777) == 0 || errno == EEXIST);
	CHECK(chmod("/tmp/cores32", 0777) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		/* Ids beyond 16 bits: the core's process record has 65534. */
		struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
		if (setrlimit(RLIMIT_CORE, &rl) || chdir("/tmp/cores32") || setgid(70001) || setuid(70000))
			_exit(2);
		char *const argv[] = {"ia32_core_fault", NULL};
		char *const envp[] = {NULL};
		execve("/utest/ia32_core_fault", argv, envp);
		_exit(3);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV && WCOREDUMP(status));
	CHECK(stat("/tmp/cores32/core.gz", &st) == 0 && S_ISREG(st.st_mode));
	say("utest: core pid %d\n", child);
	print_base64("/tmp/cores32/core.gz");
	CHECK(unlink("/tmp/cores32/core.gz") == 0);
	CHECK(rmdir("/tmp/cores32") == 0);
}

/* 32-bit signal frames: the program checks its handlers' frames itself.
 * A handler that writes a garbage selector into its frame dies of SIGSEGV
 * at the return, and the next program runs as before. */
#define IA32_SIGNAL_PROGRAM "/utest/ia32_signal_frames"

static int run_ia32_signal_frames(const char *mode, char *out, size_t size)
{
	char *const argv[] = {"ia32_signal_frames", (char *)mode, NULL};
	char *const envp[] = {NULL};
	pid_t pid;
	return run_captured_with(IA32_SIGNAL_PROGRAM, argv, envp, out, size, &pid);
}

static void case_ia32_signal_frames(void)
{
	char out[512];
	int status = run_ia32_signal_frames("frames", out, sizeof(out));
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_signal_frames: status %#x: %s", status, out);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(strcmp(out, "ia32_signal_frames: ok\n") == 0);
}

static void case_ia32_sigreturn_bad_selectors(void)
{
	char out[512];
	int status;
	static const char *const garbage[] = {"bad_gs", "bad_fs", "bad_es", "bad_ds", "bad_cs", "bad_ss"};
	for (size_t i = 0; i < sizeof(garbage) / sizeof(garbage[0]); i++) {
		status = run_ia32_signal_frames(garbage[i], out, sizeof(out));
		if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV)
			say("utest: ia32_sigreturn_bad_selectors: %s: status %#x: %s", garbage[i], status, out);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	}
	status = run_ia32_signal_frames("frames", out, sizeof(out));
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_ia32_unwritable_frame_kills(void)
{
	char out[512];
	static const char *const modes[] = {"unwritable_frame", "unwritable_rt_frame"};
	for (size_t i = 0; i < sizeof(modes) / sizeof(modes[0]); i++) {
		int status = run_ia32_signal_frames(modes[i], out, sizeof(out));
		if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV)
			say("utest: ia32_unwritable_frame_kills: %s: status %#x: %s", modes[i], status, out);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	}
}

/* The doors of 32-bit calls: the program names the one its vDSO takes
 * (the boot checks pick the processor and "vdso32=") and makes the same
 * calls through it and through int 0x80. */
static void case_ia32_doors(void)
{
	int status = run_relayed("/utest/ia32_doors", "utest: ");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* A 64-bit program's 32-bit clone through int 0x80 with no new stack: the
 * child goes on on the caller's whole stack pointer. The child pushes and
 * pops a word and exits 7 when its stack pointer is the caller's, 1 when
 * it is another; a cut one faults at the push. */
static void case_ia32_clone_from_64bit(void)
{
	long r;
	__asm__ __volatile__("movq %%rsp, %%r12\n\t"
			     "int $0x80\n\t"
			     "testl %%eax, %%eax\n\t"
			     "jnz 2f\n\t"
			     "pushq $7\n\t"
			     "popq %%rdi\n\t"
			     "cmpq %%rsp, %%r12\n\t"
			     "je 1f\n\t"
			     "movl $1, %%edi\n"
			     "1:\tmovl $231, %%eax\n\t" /* exit_group */
			     "syscall\n"
			     "2:"
			     : "=a"(r)
			     : "a"(120L), "b"((long)SIGCHLD), "c"(0L), "d"(0L), "S"(0L), "D"(0L)
			     : "memory", "cc", "r8", "r9", "r10", "r11", "r12");
	CHECK(r > 0);
	int status;
	CHECK(waitpid((pid_t)r, &status, 0) == (pid_t)r);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 7)
		say("utest: ia32_clone_from_64bit: child status %#x\n", status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

/* Debian's i386 busybox through whichever door its C library finds (the
 * boot checks pick it): an applet, and the shell with a builtin that
 * signals itself. */
static void case_ia32_busybox(void)
{
	static const struct {
		const char *path;
		char *argv[4];
		const char *want;
	} runs[] = {
		{"/bb32/busybox", {"busybox", "echo", "ok", NULL}, "ok\n"},
		{"/bb32/sh", {"sh", "-c", "echo ok; kill -0 $$ && echo done", NULL}, "ok\ndone\n"},
		/* Each exec sets up TLS again: the old program's slots must be gone. */
		{"/bb32/sh",
		 {"sh", "-c", "exec 2>&1; /bb32/sh -c \"/bb32/sh -c '/bb32/sh -c \\\"echo deep\\\"'\"", NULL},
		 "deep\n"},
		/* The compressor is the same program run again. */
		{"/bb32/sh",
		 {"sh", "-c",
		  "exec 2>&1; cd /tmp && bb=/bb32/busybox && $bb mkdir tz tz/bin && $bb ln -s $bb tz/bin/gzip && "
		  "PATH=/tmp/tz/bin && echo hi > tz/f && $bb tar czf tz.tgz tz/f && $bb rm tz/f && "
		  "$bb tar xzf tz.tgz && $bb cat tz/f && $bb rm -r tz tz.tgz",
		  NULL},
		 "hi\n"},
	};
	/* Applets that are not the shell's own run as /proc/self/exe. */
	mount_proc();
	for (size_t i = 0; i < sizeof(runs) / sizeof(runs[0]); i++) {
		static char out[256];
		pid_t pid;
		int status = run_captured_argv(runs[i].path, runs[i].argv, out, sizeof(out), &pid);
		if (strcmp(out, runs[i].want) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
			say("utest: ia32_busybox: %s: status %#x, output \"%s\"\n", runs[i].argv[0], status, out);
		CHECK(strcmp(out, runs[i].want) == 0);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
}

/* A script of file, directory and process work by the i386 busybox and
 * by the 64-bit build of the same busybox: the same output, byte for
 * byte. The work is done in a directory that "ls -l /" does not show, so
 * the first run changes nothing the second one lists. */
#define BUSYBOX_SCRIPT "echo ok; ls -l /; mkdir d; echo x > d/f; cat d/f; rm -r d; kill -0 $$; echo done"

static int run_busybox_script(const char *sh, char *out, size_t size)
{
	char *const argv[] = {"sh", "-c", BUSYBOX_SCRIPT, NULL};
	pid_t pid;
	int status = run_captured_argv(sh, argv, out, size, &pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ia32_busybox_script: %s: status %#x, output \"%s\"\n", sh, status, out);
	return status;
}

static void case_ia32_busybox_script(void)
{
	static char out32[4096], out64[4096];
	/* Applets that are not the shell's own run as /proc/self/exe. */
	mount_proc();
	CHECK(mkdir("/tmp/bb32_work", 0755) == 0);
	CHECK(chdir("/tmp/bb32_work") == 0);
	int status32 = run_busybox_script("/bb32/sh", out32, sizeof(out32));
	int status64 = run_busybox_script("/bb/sh", out64, sizeof(out64));
	CHECK(WIFEXITED(status32) && WEXITSTATUS(status32) == 0);
	CHECK(WIFEXITED(status64) && WEXITSTATUS(status64) == 0);
	if (strcmp(out32, out64) != 0) {
		size_t at = 0, line = 0;
		while (out32[at] && out32[at] == out64[at])
			line += out32[at++] == '\n';
		while (at > 0 && out32[at - 1] != '\n')
			at--;
		say("utest: ia32_busybox_script: line %d differs: \"%.*s\" against \"%.*s\"\n", (int)line + 1,
		    (int)strcspn(out32 + at, "\n"), out32 + at, (int)strcspn(out64 + at, "\n"), out64 + at);
	}
	CHECK(strcmp(out32, out64) == 0);
	/* What does not depend on the machine: the words, and the archive's
	   top directories as the listing gives them. */
	size_t len = strlen(out32);
	CHECK(strncmp(out32, "ok\ntotal ", 9) == 0);
	CHECK(len > 7 && strcmp(out32 + len - 7, "x\ndone\n") == 0);
	static const char *const top[] = {" bb\n", " bb32\n", " etc\n", " utest\n"};
	for (size_t i = 0; i < sizeof(top) / sizeof(top[0]); i++) {
		const char *name = strstr(out32, top[i]);
		CHECK(name != NULL);
		const char *line = name;
		while (line > out32 && line[-1] != '\n')
			line--;
		CHECK(strncmp(line, "drwxr-xr-x ", 11) == 0);
	}
	struct stat st;
	CHECK(stat("d", &st) == -1 && errno == ENOENT);
	CHECK(chdir("/") == 0);
	CHECK(rmdir("/tmp/bb32_work") == 0);
}

/* A 32-bit fork, exec of a 64-bit program and exec back: the i386 program
 * checks both runs and the exit status its 32-bit wait sees. */

static void case_ia32_exec_round(void) { run_ia32_checker("ia32_exec_round"); }

/* uselib from a 32-bit program: the runner prepares the files it must
 * refuse (variants of the library, a noexec mount), the program checks
 * the library it maps and each refusal. */
#define USELIB_LIB "/utest/ia32_uselib_lib"

static void uselib_write(const char *path, const void *data, size_t len, mode_t mode)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	CHECK(fd >= 0);
	CHECK(write(fd, data, len) == (ssize_t)len);
	CHECK(fchmod(fd, mode) == 0);
	close(fd);
}

static void case_ia32_uselib(void)
{
	static char lib[4096];
	int fd = open(USELIB_LIB, O_RDONLY);
	CHECK(fd >= 0);
	ssize_t len = read(fd, lib, sizeof(lib));
	close(fd);
	CHECK(len > (ssize_t)sizeof(Elf32_Ehdr) && len < (ssize_t)sizeof(lib));
	Elf32_Ehdr *h = (Elf32_Ehdr *)lib;
	CHECK(h->e_phnum == 2);
	Elf32_Phdr *ph = (Elf32_Phdr *)(lib + h->e_phoff);
	CHECK(ph[0].p_type == PT_LOAD && ph[1].p_type != PT_LOAD);
	CHECK(mkdir("/tmp/uselib", 0755) == 0 && mkdir("/tmp/uselib/nx", 0755) == 0);
	CHECK(mount("none", "/tmp/uselib/nx", "ramfs", MS_NOEXEC, NULL) == 0);
	uselib_write("/tmp/uselib/nx/lib", lib, len, 0755);
	uselib_write("/tmp/uselib/no_exec", lib, len, 0644);
	uselib_write("/tmp/uselib/text", "#!/bin/sh\nexit 0\n", 18, 0755);
	uselib_write("/tmp/uselib/short", lib, 40, 0755);
	static const struct {
		const char *path;
		int field; /* 0 e_machine, 1 e_type, 2 the second header's type */
		unsigned int value;
	} variants[] = {
		{"/tmp/uselib/machine62", 0, EM_X86_64},
		{"/tmp/uselib/dynamic", 1, ET_DYN},
		{"/tmp/uselib/two_loads", 2, PT_LOAD},
	};
	static char variant[4096];
	for (size_t i = 0; i < sizeof(variants) / sizeof(variants[0]); i++) {
		memcpy(variant, lib, len);
		Elf32_Ehdr *vh = (Elf32_Ehdr *)variant;
		if (variants[i].field == 0)
			vh->e_machine = variants[i].value;
		else if (variants[i].field == 1)
			vh->e_type = variants[i].value;
		else
			((Elf32_Phdr *)(variant + vh->e_phoff))[1].p_type = variants[i].value;
		uselib_write(variants[i].path, variant, len, 0755);
	}
	run_ia32_checker("ia32_uselib");
	static const char *const made[] = {"/tmp/uselib/no_exec", "/tmp/uselib/text", "/tmp/uselib/short",
					   "/tmp/uselib/machine62", "/tmp/uselib/dynamic", "/tmp/uselib/two_loads"};
	for (size_t i = 0; i < sizeof(made) / sizeof(made[0]); i++)
		CHECK(unlink(made[i]) == 0);
	CHECK(unlink("/tmp/uselib/nx/lib") == 0);
	CHECK(umount("/tmp/uselib/nx") == 0);
	CHECK(rmdir("/tmp/uselib/nx") == 0 && rmdir("/tmp/uselib") == 0);
}

UTEST_CASES(ia32) = {
	{"ia32_program", case_ia32_program, 0},
	{"ia32_compat_calls", case_ia32_compat_calls, 0},
	{"ia32_files", case_ia32_files, 0},
	{"ia32_ioctl", case_ia32_ioctl, 0},
	{"ia32_ioctl_records", case_ia32_ioctl_records, 0},
	{"ia32_sockets", case_ia32_sockets, 0},
	{"ia32_core_dump", case_ia32_core_dump, 1},
	{"ia32_signal_frames", case_ia32_signal_frames, 0},
	{"ia32_sigreturn_bad_selectors", case_ia32_sigreturn_bad_selectors, 0},
	{"ia32_unwritable_frame_kills", case_ia32_unwritable_frame_kills, 0},
	{"ia32_doors", case_ia32_doors, 0},
	{"ia32_clone_from_64bit", case_ia32_clone_from_64bit, 0},
	{"ia32_busybox", case_ia32_busybox, 0},
	{"ia32_busybox_script", case_ia32_busybox_script, 0},
	{"ia32_exec_round", case_ia32_exec_round, 0},
	{"ia32_uselib", case_ia32_uselib, 0},
};
