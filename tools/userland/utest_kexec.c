/* Loading and booting a second kernel, and the crash kernel. */
#include "utest_util.h"

/* Loading a second kernel. */
#define KEXEC_LOADER "/utest/kexec_loader"
#define KEXEC_IMAGE "/utest/quarn.bin"
#define NR_KEXEC_LOAD 246
#define KEXEC_REBOOT_CMD 0x45584543u

static long kexec_load_call(unsigned long entry, unsigned long n, const void *segs, unsigned long flags)
{
	/* Folds the C library's -1 and errno into one negative number, so a test row can hold a
	   refusal as a single value such as -EINVAL and success stays 0. */
	long r = syscall(NR_KEXEC_LOAD, entry, n, segs, flags);
	return r < 0 ? -errno : r;
}

/* Fills start and end from the "Crash kernel" line of /proc/iomem and returns 0, or returns -1
   when the file does not open or no such line parses. The end is inclusive, so the first address
   past the area is end + 1. */
static int kexec_crash_area(unsigned long *start, unsigned long *end)
{
	FILE *f = fopen("/proc/iomem", "r");
	if (!f)
		return -1;
	char line[160];
	int found = -1;
	while (fgets(line, sizeof(line), f))
		if (strstr(line, ": Crash kernel") && sscanf(line, " %lx-%lx", start, end) == 2)
			found = 0;
	fclose(f);
	return found;
}

/* The text must match whole, newline included: "1\n" when an image is loaded and "0\n" when not.
   The value read is printed before the check, since the check alone would not show it. */
static void kexec_expect_loaded(const char *file, const char *want)
{
	char path[64], text[16];
	snprintf(path, sizeof(path), "/sys/kernel/%s", file);
	CHECK(sys_text(path, text, sizeof(text)) == 0);
	if (strcmp(text, want))
		say("utest: %s reads \"%s\"\n", path, text);
	CHECK(!strcmp(text, want));
}

/* The loading call's refusals, then a small image loaded and unloaded of
 * each kind, and sysrq c with no dump kernel, which returns. */
static void case_kexec_load_checks(void)
{
	mount_proc();
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	unsigned long cs, ce;
	CHECK(kexec_crash_area(&cs, &ce) == 0);
	static char buf[2 * 4096];
	const unsigned long dst = 0x4000000, tib = 1ul << 40;
	struct kexec_segment many[17];
	/* Seventeen one-page segments side by side, from 0x4000000 to 0x4010000, so they neither
	   overlap nor break alignment and only their number is left to refuse. */
	for (int i = 0; i < 17; i++)
		many[i] = (struct kexec_segment){buf, 16, dst + i * 0x1000ul, 0x1000};
	/* Each row breaks one rule. In "destination wraps" the size is -dst + 0x1000, so start plus
	   size comes to 0x1000 after the 64-bit overflow, an end that looks low unless the wrap is
	   noticed. */
	struct {
		const char *what;
		unsigned long flags, n;
		struct kexec_segment segs[2];
		const void *array;
		long err;
	} cases[] = {
		{"flags 2", 2, 1, {{buf, 16, dst, 0x1000}}, NULL, -EINVAL},
		{"architecture 3", KEXEC_ARCH_386, 1, {{buf, 16, dst, 0x1000}}, NULL, -EINVAL},
		{"17 segments", 0, 17, {{0}}, many, -EINVAL},
		{"overlap", 0, 2, {{buf, 16, dst, 0x2000}, {buf, 16, dst + 0x1000, 0x1000}}, NULL, -EINVAL},
		{"buffer above destination", 0, 1, {{buf, 0x1001, dst, 0x1000}}, NULL, -EINVAL},
		{"unaligned destination", 0, 1, {{buf, 16, dst + 0x800, 0x1000}}, NULL, -EADDRNOTAVAIL},
		{"destination at 1 TiB", 0, 1, {{buf, 16, tib, 0x1000}}, NULL, -EADDRNOTAVAIL},
		{"destination wraps", 0, 1, {{buf, 16, dst, -dst + 0x1000}}, NULL, -EADDRNOTAVAIL},
		{"bad array", 0, 1, {{0}}, (const void *)8, -EFAULT},
		{"crash segment below the area", KEXEC_ON_CRASH, 1, {{buf, 16, cs - 0x1000, 0x2000}}, NULL, -EADDRNOTAVAIL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* A row with no array of its own passes its two inline segments. The others pass the
		   17-entry list, or the address 8, which cannot be read. */
		const void *array = cases[i].array ? cases[i].array : cases[i].segs;
		/* The entry point lies inside the region that fits the kind of load, so the refusal comes
		   from the segment and not from the entry. The call after the loop tests the opposite: a
		   good segment with an entry one page below the area. */
		unsigned long entry = cases[i].flags & KEXEC_ON_CRASH ? cs : dst;
		long r = kexec_load_call(entry, cases[i].n, array, cases[i].flags);
		if (r != cases[i].err)
			say("utest: kexec %s: %ld, wanted %ld\n", cases[i].what, r, cases[i].err);
		CHECK(r == cases[i].err);
	}
	struct kexec_segment crash_seg = {buf, sizeof(buf), cs, 0x2000};
	CHECK(kexec_load_call(cs - 0x1000, 1, &crash_seg, KEXEC_ON_CRASH) == -EADDRNOTAVAIL);

	/* A good crash image, then a bad one: the bad one unloads it. */
	CHECK(kexec_load_call(cs, 1, &crash_seg, KEXEC_ON_CRASH | KEXEC_ARCH_X86_64) == 0);
	kexec_expect_loaded("kexec_crash_loaded", "1\n");
	/* The area's end is inclusive, so ce + 1 is the first byte outside it. */
	crash_seg.mem = ce + 1;
	CHECK(kexec_load_call(cs, 1, &crash_seg, KEXEC_ON_CRASH) == -EADDRNOTAVAIL);
	kexec_expect_loaded("kexec_crash_loaded", "0\n");
	crash_seg.mem = cs;
	CHECK(kexec_load_call(cs, 1, &crash_seg, KEXEC_ON_CRASH) == 0);
	/* Even a segment list that cannot be read drops the crash image loaded just before. The sysrq
	   write further down relies on this: nothing may be loaded by then. */
	CHECK(kexec_load_call(cs, 1, (const void *)8, KEXEC_ON_CRASH) == -EFAULT);
	kexec_expect_loaded("kexec_crash_loaded", "0\n");

	/* The memory size of 0x3000 is one page more than the 0x2000-byte buffer, which is allowed;
	   only a buffer larger than its destination is refused. */
	struct kexec_segment seg = {buf, sizeof(buf), dst, 0x3000};
	kexec_expect_loaded("kexec_loaded", "0\n");
	/* This has to run while nothing is loaded, which the line above confirms. With an image in
	   place the command would boot it instead of failing with EINVAL. */
	CHECK(syscall(SYS_reboot, 0xfee1dead, 672274793, KEXEC_REBOOT_CMD, NULL) == -1 && errno == EINVAL);
	CHECK(kexec_load_call(dst, 1, &seg, 0) == 0);
	kexec_expect_loaded("kexec_loaded", "1\n");
	/* A load with no segments unloads the current image. */
	CHECK(kexec_load_call(0, 0, NULL, 0) == 0);
	kexec_expect_loaded("kexec_loaded", "0\n");

	char text[64];
	unsigned long addr;
	unsigned int size;
	CHECK(sys_text("/sys/kernel/vmcoreinfo", text, sizeof(text)) == 0);
	CHECK(sscanf(text, "%lx %x", &addr, &size) == 2 && addr && size >= 4096);
	CHECK(sys_text("/sys/devices/system/cpu/cpu0/crash_notes", text, sizeof(text)) == 0);
	CHECK(strtoul(text, NULL, 16) != 0);

	int fd = open("/proc/sysrq-trigger", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, "c", 1) == 1);
	close(fd);

	/* The change to uid 1000 happens in a child, so the rest of the run keeps its privileges. Exit
	   status 2 means setuid failed, 1 that the load gave something other than EPERM. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(kexec_load_call(dst, 1, &seg, 0) == -EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (mounted == 1)
		umount("/sys");
}

/* The loader with its arguments; returns only when it failed. */
static void kexec_run_loader(const char *mode, const char *cmdline)
{
	/* The loader starts with an empty environment, so it depends on these arguments alone. Status
	   127 marks a failed execve, and the check accepts only 0. With "-p" the caller carries on
	   after that; with "-e" coming back is itself a failure. */
	char *const argv[] = {KEXEC_LOADER, (char *)mode, KEXEC_IMAGE, (char *)cmdline, NULL};
	char *const envp[] = {NULL};
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		execve(KEXEC_LOADER, argv, envp);
		_exit(127);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

#define KEXEC_SECOND_LINE "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 kexec_second=1"
#define KEXEC_CRASH_LINE "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 maxcpus=1 kexec_crash=1"

/* The product image started by the reboot command: this never returns. */
static void case_kexec_boot(void)
{
	mount_proc();
	CHECK(mount_sys() >= 0);
	kexec_run_loader("-e", KEXEC_SECOND_LINE);
	fail_at(__LINE__, "the reboot command returned");
}

/* The product image as the dump kernel, started by sysrq c from the last
 * processor: with more than one, not the one the machine booted on. */
static void case_kexec_crash(void)
{
	/* With four processors online this picks number 3. With one it gives 0, and the process is not
	   moved. */
	long last = sysconf(_SC_NPROCESSORS_ONLN) - 1;
	if (last > 0)
		run_on_cpu((int)last);
	mount_proc();
	CHECK(mount_sys() >= 0);
	kexec_run_loader("-p", KEXEC_CRASH_LINE);
	/* Confirmed before the trigger is written, because without a loaded crash image the write
	   simply returns. */
	kexec_expect_loaded("kexec_crash_loaded", "1\n");
	char text[64];
	CHECK(sys_text("/sys/devices/system/cpu/cpu0/crash_notes", text, sizeof(text)) == 0);
	/* These lines are printed now because nothing after the trigger runs when the case succeeds.
	   The text read from the file brings its own newline. */
	say("utest: kexec: cpu0 crash_notes %s", text);
	CHECK(sys_text("/sys/kernel/vmcoreinfo", text, sizeof(text)) == 0);
	say("utest: kexec: vmcoreinfo %s", text);
	/* The pid appears in decimal and as eight hex digits, so 300 is printed as 300 and 0000012c. */
	say("utest: kexec: crashing pid %d (%08x)\n", (int)getpid(), (unsigned)getpid());
	int fd = open("/proc/sysrq-trigger", O_WRONLY);
	CHECK(fd >= 0);
	CHECK(write(fd, "c", 1) == 1);
	fail_at(__LINE__, "sysrq c returned with a dump kernel loaded");
}

/* The two cases marked 1 do not return when they succeed, since the machine goes on into another
   kernel. */
UTEST_CASES(kexec) = {
	{"kexec_load_checks", case_kexec_load_checks, 0},
	{"kexec_boot", case_kexec_boot, 1},
	{"kexec_crash", case_kexec_crash, 1},
};
