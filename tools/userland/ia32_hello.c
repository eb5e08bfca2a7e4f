/*
 * A static i386 program without any C library: it checks the state it
 * starts in and a few calls through int 0x80, then prints what it was
 * given and exits 7. A failed check prints "ia32: fail N" and exits N.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32";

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

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	unsigned int *sp = (unsigned int *)argv - 1;

	static const unsigned int want_seg[] = {0x23, 0x2b, 0x2b, 0x2b, 0, 0};
	for (int i = 0; i < 6; i++)
		check(seg(i) == want_seg[i], 10 + i);
	/* Past the table, and the two kinds of unbuilt slot. */
	static const long enosys_calls[] = {IA32_NR_syscalls, IA32_NR_break, IA32_NR_acct, 0x7fffffff};
	for (int i = 0; i < 4; i++)
		check(sys3(enosys_calls[i], 0, 0, 0) == -38, 20 + i);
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
	put_num(sys3(IA32_NR_getpid, 0, 0, 0));
	put("\n");
	return 7;
}
