/*
 * A static i386 program without any C library: it checks the state it
 * starts in and a few calls through int 0x80, then prints what it was
 * given and exits 7. A failed check prints "ia32: fail N" and exits N.
 */
#include <asm/ia32.h>
#include <asm/ia32_unistd.h>

#define AT_NULL 0
#define AT_PHENT 4
#define AT_PAGESZ 6
#define AT_PLATFORM 15

__asm__(".globl _start\n"
	"_start:\n"
	"	xorl %ebp, %ebp\n"
	"	movl %esp, %eax\n"
	"	andl $-16, %esp\n"
	"	subl $12, %esp\n"
	"	pushl %eax\n"
	"	call start_c\n"
	"	hlt\n");

static long call3(long nr, long a, long b, long c)
{
	long r;
	__asm__ __volatile__("int $0x80" : "=a"(r) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return r;
}

static char out[256];
static unsigned long out_len;

static void put(const char *s)
{
	while (*s && out_len < sizeof(out))
		out[out_len++] = *s++;
}

static void put_num(long v)
{
	char d[12];
	int n = 0;
	if (v < 0) {
		put("-");
		v = -v;
	}
	do
		d[n++] = (char)('0' + v % 10);
	while ((v /= 10) && n < 11);
	char s[2] = {0, 0};
	while (n) {
		s[0] = d[--n];
		put(s);
	}
}

static void __attribute__((noreturn)) finish(long status)
{
	call3(IA32_NR_write, 1, (long)out, (long)out_len);
	call3(IA32_NR_exit_group, status, 0, 0);
	call3(IA32_NR_exit, status, 0, 0);
	for (;;)
		;
}

static void check(int ok, int n)
{
	if (ok)
		return;
	out_len = 0;
	put("ia32: fail ");
	put_num(n);
	put("\n");
	finish(n);
}

static int same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

static unsigned int seg(int which)
{
	unsigned int v = 0;
	switch (which) {
	case 0: __asm__("movl %%cs, %0" : "=r"(v)); break;
	case 1: __asm__("movl %%ss, %0" : "=r"(v)); break;
	case 2: __asm__("movl %%ds, %0" : "=r"(v)); break;
	case 3: __asm__("movl %%es, %0" : "=r"(v)); break;
	case 4: __asm__("movl %%fs, %0" : "=r"(v)); break;
	default: __asm__("movl %%gs, %0" : "=r"(v)); break;
	}
	return v & 0xffff;
}

void __attribute__((noreturn, used)) start_c(unsigned int *sp)
{
	int argc = (int)sp[0];
	char **argv = (char **)(sp + 1);
	char **envp = argv + argc + 1;
	char **e = envp;
	while (*e)
		e++;
	unsigned int *aux = (unsigned int *)(e + 1);

	static const unsigned int want_seg[] = {0x23, 0x2b, 0x2b, 0x2b, 0, 0};
	for (int i = 0; i < 6; i++)
		check(seg(i) == want_seg[i], 10 + i);
	/* Past the table, and the two kinds of unbuilt slot. */
	static const long enosys_calls[] = {IA32_NR_syscalls, IA32_NR_break, IA32_NR_acct, 0x7fffffff};
	for (int i = 0; i < 4; i++)
		check(call3(enosys_calls[i], 0, 0, 0) == -38, 20 + i);
	unsigned int pagesz = 0, phent = 0;
	const char *platform = "";
	for (; aux[0] != AT_NULL; aux += 2) {
		if (aux[0] == AT_PAGESZ)
			pagesz = aux[1];
		else if (aux[0] == AT_PHENT)
			phent = aux[1];
		else if (aux[0] == AT_PLATFORM)
			platform = (const char *)aux[1];
	}
	check(pagesz == 4096, 30);
	check(phent == 32, 31);
	check(same(platform, "i686"), 32);
	check(((unsigned long)sp & 15) == 0, 33);

	put("ia32: argc=");
	put_num(argc);
	for (int i = 1; i < argc; i++) {
		put(" ");
		put(argv[i]);
	}
	put(" env=");
	put(envp[0] ? envp[0] : "(none)");
	put(" pid=");
	put_num(call3(IA32_NR_getpid, 0, 0, 0));
	put("\n");
	finish(7);
}
