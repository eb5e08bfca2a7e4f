/*
 * The little runtime of our own i386 test programs, which use no C library:
 * the entry, system calls through int 0x80, output gathered in one buffer
 * and written at exit, and checks that end the program with their number.
 * A program defines test_main(argc, argv, envp, auxv) and returns its
 * exit status; a failed check prints "<name>: fail N" and exits N.
 */
#pragma once
#include <asm/ia32.h>
#include <asm/ia32_unistd.h>

#define AT_NULL 0
#define AT_PHENT 4
#define AT_PAGESZ 6
#define AT_PLATFORM 15
#define AT_SYSINFO 32
#define AT_SYSINFO_EHDR 33

extern const char ia32_program_name[];
int test_main(int argc, char **argv, char **envp, unsigned int *auxv);

__asm__(".globl _start\n"
	"_start:\n"
	"	xorl %ebp, %ebp\n"
	"	movl %esp, %eax\n"
	"	andl $-16, %esp\n"
	"	subl $12, %esp\n"
	"	pushl %eax\n"
	"	call ia32_start_c\n"
	"	hlt\n");

/* Six arguments in ebx, ecx, edx, esi, edi, ebp: ebp is saved by hand as
   the compiler may use it for the frame. */
static inline long sys6(long nr, long a, long b, long c, long d, long e, long f)
{
	long r;
	long args[2] = {nr, f};
	__asm__ __volatile__("pushl %%ebp\n\t"
			     "movl 4(%%eax), %%ebp\n\t"
			     "movl 0(%%eax), %%eax\n\t"
			     "int $0x80\n\t"
			     "popl %%ebp"
			     : "=a"(r)
			     : "a"(args), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
			     : "memory");
	return r;
}
static inline long sys3(long nr, long a, long b, long c)
{
	long r;
	__asm__ __volatile__("int $0x80" : "=a"(r) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return r;
}
static inline long sys0(long nr) { return sys3(nr, 0, 0, 0); }
static inline long sys1(long nr, long a) { return sys3(nr, a, 0, 0); }
static inline long sys2(long nr, long a, long b) { return sys3(nr, a, b, 0); }

static char ia32_out[4096];
static unsigned long ia32_out_len;

static inline void put(const char *s)
{
	while (*s && ia32_out_len < sizeof(ia32_out))
		ia32_out[ia32_out_len++] = *s++;
}

static inline void put_num(long v)
{
	char d[12];
	int n = 0;
	unsigned long u = v < 0 ? -(unsigned long)v : (unsigned long)v;
	if (v < 0)
		put("-");
	do
		d[n++] = (char)('0' + u % 10);
	while ((u /= 10) && n < 11);
	char s[2] = {0, 0};
	while (n) {
		s[0] = d[--n];
		put(s);
	}
}

static inline void put_hex(unsigned long v)
{
	char s[11] = "0x";
	int n = 2;
	for (int shift = 28; shift >= 0; shift -= 4)
		if ((v >> shift) || shift == 0 || n > 2)
			s[n++] = "0123456789abcdef"[(v >> shift) & 15];
	s[n] = 0;
	put(s);
}

/* Writes what was gathered; the program goes on with an empty buffer. */
static inline void flush(void)
{
	if (ia32_out_len)
		sys3(IA32_NR_write, 1, (long)ia32_out, (long)ia32_out_len);
	ia32_out_len = 0;
}

static inline void __attribute__((noreturn)) finish(long status)
{
	flush();
	sys1(IA32_NR_exit_group, status);
	sys1(IA32_NR_exit, status);
	for (;;)
		;
}

static inline void check(int ok, int n)
{
	if (ok)
		return;
	put(ia32_program_name);
	put(": fail ");
	put_num(n);
	put("\n");
	finish(n);
}

static inline int same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

static inline unsigned int aux_value(unsigned int *auxv, unsigned int type)
{
	for (; auxv[0] != AT_NULL; auxv += 2)
		if (auxv[0] == type)
			return auxv[1];
	return 0;
}

void __attribute__((noreturn, used)) ia32_start_c(unsigned int *sp)
{
	int argc = (int)sp[0];
	char **argv = (char **)(sp + 1);
	char **envp = argv + argc + 1;
	char **e = envp;
	while (*e)
		e++;
	finish(test_main(argc, argv, envp, (unsigned int *)(e + 1)));
}

/*
 * Calls through the vDSO's entry (AT_SYSINFO), as C libraries make them:
 * ia32_use_sysinfo() takes the entry from the auxiliary vector; without
 * one (vdso32=0) vsys6 falls back to int 0x80.
 */
static unsigned int ia32_sysinfo;

static inline void ia32_use_sysinfo(unsigned int *auxv) { ia32_sysinfo = aux_value(auxv, AT_SYSINFO); }

static inline long vsys6(long nr, long a, long b, long c, long d, long e, long f)
{
	if (!ia32_sysinfo)
		return sys6(nr, a, b, c, d, e, f);
	long r;
	long args[3] = {nr, f, (long)ia32_sysinfo};
	__asm__ __volatile__("pushl %%ebp\n\t"
			     "pushl 8(%%eax)\n\t"
			     "movl 4(%%eax), %%ebp\n\t"
			     "movl 0(%%eax), %%eax\n\t"
			     "call *(%%esp)\n\t"
			     "addl $4, %%esp\n\t"
			     "popl %%ebp"
			     : "=a"(r)
			     : "a"(args), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
			     : "memory");
	return r;
}
static inline long vsys3(long nr, long a, long b, long c) { return vsys6(nr, a, b, c, 0, 0, 0); }

/* The door the vDSO's entry takes, told by its first bytes: "sysenter",
 * "syscall" or "int80" (also without a vDSO). */
static inline const char *ia32_door_name(void)
{
	const unsigned char *p = (const unsigned char *)ia32_sysinfo;
	if (!p || (p[0] == 0xcd && p[1] == 0x80))
		return "int80";
	if (p[0] == 0x51 && p[1] == 0x52 && p[2] == 0x55)
		return "sysenter";
	if (p[0] == 0x55 && p[1] == 0x89 && p[2] == 0xcd)
		return "syscall";
	return "unknown";
}
