/*
 * The three ways into the kernel of a 32-bit program: it names the door
 * its vDSO uses (or int80 without one), checks the vDSO's image, then
 * makes the same calls through AT_SYSINFO and through int 0x80: numbers
 * past the table, a six-argument call, fork, vfork and clone with wait,
 * TLS slots, the frame-taking calls' errors and the address limit.
 * Prints "ia32_doors: door=NAME vdso=ADDR" and "ia32_doors: ok", exits 0;
 * a failed check prints "ia32_doors: fail N" and exits N.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_doors";

#define VDSO32_BASE 0xffffe000u
#define TASK_TOP 0xffffe000u
#define SIGCHLD 17
#define SIGSEGV 11
#define SIGTRAP 5
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_SETTLS 0x00080000
#define O_NONBLOCK 04000
#define MREMAP_MAYMOVE 1
#define EAGAIN 11
#define EINVAL 22
#define EFAULT 14
#define ENOSYS 38

struct elf32_ehdr {
	unsigned char ident[16];
	unsigned short type, machine;
	unsigned int version, entry, phoff, shoff, flags;
	unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf32_shdr {
	unsigned int name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct elf32_sym {
	unsigned int name, value, size;
	unsigned char info, other;
	unsigned short shndx;
};
struct tls_record {
	unsigned int entry_number, base_addr, limit, flags;
};
#define TLS_FLAGS 0x51 /* 32-bit, limit in pages, usable */
#define TLS_FIRST 12 /* the three TLS slots of the GDT */

static int starts(const char *s, const char *prefix)
{
	while (*prefix && *s == *prefix)
		s++, prefix++;
	return !*prefix;
}

/* The image: moved whole to 0xffffe000, where it is mapped unless
 * "vdso32=1" put it elsewhere (C libraries take the difference as its
 * load bias); entry points at their offsets, the names C libraries look
 * up. */
static void check_vdso(unsigned int base, unsigned int entry)
{
	const struct elf32_ehdr *h = (const struct elf32_ehdr *)base;
	check(starts((const char *)h->ident, "\177ELF") && h->ident[4] == 1 && h->type == 3, 40);
	check(h->entry == VDSO32_BASE + 0x420 && entry == base + 0x420, 41);
	const struct elf32_shdr *sh = (const struct elf32_shdr *)(base + h->shoff);
	static const struct {
		const char *name;
		unsigned int offset;
	} want[] = {{"__kernel_sigreturn", 0x400}, {"__kernel_rt_sigreturn", 0x410}, {"__kernel_vsyscall", 0x420}};
	int found = 0, version = 0;
	for (int i = 0; i < h->shnum; i++) {
		if (sh[i].type != 11) /* the dynamic symbols */
			continue;
		check(sh[i].addr == VDSO32_BASE + sh[i].offset, 42);
		const char *str = (const char *)(base + sh[sh[i].link].offset);
		const struct elf32_sym *sym = (const struct elf32_sym *)(base + sh[i].offset);
		for (unsigned int n = 0; n < sh[i].size / sizeof(*sym); n++) {
			for (int w = 0; w < 3; w++)
				if (same(str + sym[n].name, want[w].name)) {
					check(sym[n].value == VDSO32_BASE + want[w].offset, 43 + w);
					found++;
				}
			version |= same(str + sym[n].name, "QUARN_2.5");
		}
	}
	check(found == 3 && version, 46);
	/* The signal return code: pop, the call number, the door. */
	const unsigned char *sig = (const unsigned char *)(base + 0x400);
	check(sig[0] == 0x58 && sig[1] == 0xb8 && sig[2] == 119 && sig[3] == 0, 47);
	const unsigned char *rt = (const unsigned char *)(base + 0x410);
	check(rt[0] == 0xb8 && rt[1] == 173 && rt[2] == 0, 48);
}

static int tls_word = 0x5eed;

static unsigned int gs_word(void)
{
	unsigned int v;
	__asm__ __volatile__("movl %%gs:0, %0" : "=r"(v));
	return v;
}

/* A child's report: its exit status through waitpid. */
static int wait_status(long pid)
{
	int status = -1;
	check(vsys3(IA32_NR_waitpid, pid, (long)&status, 0) == pid, 60);
	return status;
}

/* The calls, through vsys (the vDSO when there is one) or int 0x80. */
static void calls(long (*call)(long, long, long, long, long, long, long), int base)
{
	/* Past the table and the last slot, with the stack left sound. */
	check(call(IA32_NR_syscalls, 1, 2, 3, 4, 5, 6) == -ENOSYS, base + 1);
	long last = call(IA32_NR_inotify_init1, 0, 0, 0, 0, 0, 0);
	check(last >= 0 || last == -ENOSYS, base + 2);
	if (last >= 0)
		call(IA32_NR_close, last, 0, 0, 0, 0, 0);
	check(call(0x80000000, 0, 0, 0, 0, 0, 0) == -ENOSYS, base + 3);
	check(call(IA32_NR_getppid, 0, 0, 0, 0, 0, 0) > 0, base + 4);

	/* Six arguments: the last is the signal set's size. */
	long ep = call(IA32_NR_epoll_create, 1, 0, 0, 0, 0, 0);
	check(ep >= 0, base + 5);
	unsigned int events[6], mask[2] = {0, 0};
	check(call(IA32_NR_epoll_pwait, ep, (long)events, 2, 0, (long)mask, 8) == 0, base + 6);
	check(call(IA32_NR_epoll_pwait, ep, (long)events, 2, 0, (long)mask, 7) == -EINVAL, base + 7);
	int a[2];
	check(call(IA32_NR_pipe2, (long)a, 0, 0, 0, 0, 0) == 0, base + 8);
	check(call(IA32_NR_write, a[1], (long)"door", 4, 0, 0, 0) == 4, base + 9);
	char got[8] = {0};
	check(call(IA32_NR_read, a[0], (long)got, sizeof(got), 0, 0, 0) == 4 && same(got, "door"), base + 10);

	/* fork, vfork and clone: each child exits with its own status. */
	long pid = call(IA32_NR_fork, 0, 0, 0, 0, 0, 0);
	if (pid == 0)
		finish(21);
	check(pid > 0, base + 11);
	int status = wait_status(pid);
	check((status & 0x7f) == 0 && ((status >> 8) & 0xff) == 21, base + 12);
	pid = call(IA32_NR_vfork, 0, 0, 0, 0, 0, 0);
	if (pid == 0) {
		sys1(IA32_NR_exit, 22);
		for (;;)
			;
	}
	check(pid > 0, base + 13);
	status = wait_status(pid);
	check(((status >> 8) & 0xff) == 22, base + 14);
	int ptid = 0;
	pid = call(IA32_NR_clone, SIGCHLD | CLONE_PARENT_SETTID, 0, (long)&ptid, 0, 0, 0);
	if (pid == 0)
		finish(23);
	check(pid > 0 && ptid == pid, base + 15);
	check(((wait_status(pid) >> 8) & 0xff) == 23, base + 16);

	/* The frame-taking calls' own errors. */
	check(call(IA32_NR_iopl, 4, 0, 0, 0, 0, 0) == -EINVAL, base + 17);
	check(call(IA32_NR_iopl, 0, 0, 0, 0, 0, 0) == 0, base + 18);
	check(call(IA32_NR_execve, (long)TASK_TOP + 0x1000, 0, 0, 0, 0, 0) == -EFAULT, base + 19);

	for (int i = 0; i < 2; i++)
		call(IA32_NR_close, a[i], 0, 0, 0, 0, 0);
	call(IA32_NR_close, ep, 0, 0, 0, 0, 0);
}

static long via_int80(long nr, long a, long b, long c, long d, long e, long f) { return sys6(nr, a, b, c, d, e, f); }
static long via_vdso(long nr, long a, long b, long c, long d, long e, long f) { return vsys6(nr, a, b, c, d, e, f); }

/* A TLS slot: set, read back, seen through %gs, kept by a fork child;
 * a clone with its own record sees its own word. */
static void check_tls(void)
{
	struct tls_record r = {0xffffffffu, (unsigned int)&tls_word, 0xfffff, TLS_FLAGS};
	check(vsys3(IA32_NR_set_thread_area, (long)&r, 0, 0) == 0, 70);
	check(r.entry_number >= TLS_FIRST && r.entry_number <= TLS_FIRST + 2, 71);
	struct tls_record back = {r.entry_number, 0, 0, 0};
	check(vsys3(IA32_NR_get_thread_area, (long)&back, 0, 0) == 0, 72);
	check(back.base_addr == r.base_addr && back.limit == r.limit, 73);
	unsigned int sel = r.entry_number * 8 + 3;
	__asm__ __volatile__("movl %0, %%gs" : : "r"(sel));
	check(gs_word() == 0x5eed, 74);
	long pid = vsys3(IA32_NR_fork, 0, 0, 0);
	if (pid == 0)
		finish(gs_word() == 0x5eed ? 31 : 32);
	check(((wait_status(pid) >> 8) & 0xff) == 31, 75);
	static int child_word = 0xc10e;
	struct tls_record own = {r.entry_number, (unsigned int)&child_word, 0xfffff, TLS_FLAGS};
	pid = sys6(IA32_NR_clone, SIGCHLD | CLONE_SETTLS, 0, 0, (long)&own, 0, 0);
	if (pid == 0)
		finish(gs_word() == 0xc10e ? 33 : 34);
	check(((wait_status(pid) >> 8) & 0xff) == 33, 76);
	check(gs_word() == 0x5eed, 77);
	struct tls_record bad = {3, 0, 0, 0};
	check(vsys3(IA32_NR_set_thread_area, (long)&bad, 0, 0) == -EINVAL, 78);
	check(vsys3(IA32_NR_set_thread_area, (long)TASK_TOP + 0x1000, 0, 0) == -EFAULT, 79);
}

/* Nothing a 32-bit task gets lies at or above its limit. */
static void check_limit(unsigned int vdso)
{
	unsigned long brk = (unsigned long)sys1(IA32_NR_brk, 0);
	check(brk > 0 && brk < TASK_TOP, 80);
	check((unsigned long)sys1(IA32_NR_brk, (long)brk + 0x3000) == brk + 0x3000, 81);
	unsigned long page = (brk + 0xfff) & ~0xffful;
	*(volatile char *)page = 1;
	unsigned long moved = (unsigned long)sys6(IA32_NR_mremap, (long)page, 0x1000, 0x40000, MREMAP_MAYMOVE, 0, 0);
	check(moved > brk && moved < TASK_TOP - 0x40000 && *(volatile char *)moved == 1, 82);
	check(sys3(IA32_NR_write, 1, (long)TASK_TOP + 0x1000, 1) == -EFAULT, 83);
	if (!vdso)
		check(sys3(IA32_NR_write, 1, (long)VDSO32_BASE, 1) == -EFAULT, 84);
	unsigned int sp;
	__asm__("movl %%esp, %0" : "=r"(sp));
	check(sp < TASK_TOP, 85);
}

/* SYSENTER with ebp on no page: the call fails before its handler runs,
 * and the return through ebp's stack ends the child. */
static void check_bad_ebp(void)
{
	int p[2];
	check(sys3(IA32_NR_pipe2, (long)p, O_NONBLOCK, 0) == 0, 90);
	long pid = sys0(IA32_NR_fork);
	if (pid == 0) {
		__asm__ __volatile__("movl $0x1000, %%ebp\n\t"
				     "sysenter"
				     : : "a"(IA32_NR_write), "b"(p[1]), "c"("X"), "d"(1) : "memory");
		finish(91);
	}
	check(pid > 0, 92);
	int status = wait_status(pid);
	check((status & 0x7f) == SIGSEGV, 93);
	char c;
	check(sys3(IA32_NR_read, p[0], (long)&c, 1) == -EAGAIN, 94);
	sys1(IA32_NR_close, p[0]);
	sys1(IA32_NR_close, p[1]);
}

/* SYSENTER with the trap flag set steps into the kernel's first
 * instruction: the kernel takes no harm, the child gets its call's result
 * and ends by exit or by the step's SIGTRAP. */
static void check_stepped_sysenter(void)
{
	long pid = sys0(IA32_NR_fork);
	if (pid == 0) {
		long r;
		__asm__ __volatile__("call 1f\n\t"
				     "jmp 2f\n"
				     "1:	pushl %%ecx\n\t"
				     "pushl %%edx\n\t"
				     "pushl %%ebp\n\t"
				     "movl %%esp, %%ebp\n\t"
				     "pushfl\n\t"
				     "orl $0x100, (%%esp)\n\t"
				     "popfl\n\t"
				     "sysenter\n"
				     "2:"
				     : "=a"(r) : "a"(IA32_NR_getppid) : "memory", "ecx", "edx");
		__asm__ __volatile__("pushfl\n\t"
				     "andl $~0x100, (%%esp)\n\t"
				     "popfl" : : : "memory");
		finish(r > 0 ? 0 : 95);
	}
	check(pid > 0, 96);
	int status = wait_status(pid);
	check(status == 0 || (status & 0x7f) == SIGTRAP, 97);
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	ia32_use_sysinfo(aux);
	unsigned int vdso = aux_value(aux, AT_SYSINFO_EHDR);
	const char *door = ia32_door_name();
	put("ia32_doors: door=");
	put(door);
	put(" vdso=");
	if (vdso)
		put_hex(vdso);
	else
		put("none");
	put("\n");
	flush();
	check((vdso == 0) == (ia32_sysinfo == 0), 1);
	if (vdso)
		check_vdso(vdso, ia32_sysinfo);
	calls(via_vdso, 100);
	calls(via_int80, 200);
	check_tls();
	check_limit(vdso);
	if (same(door, "sysenter")) {
		check_bad_ebp();
		check_stepped_sysenter();
	}
	put("ia32_doors: ok\n");
	return 0;
}
