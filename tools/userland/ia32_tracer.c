/*
 * A static i386 tracer without any C library: it traces a forked child
 * through the 32-bit trace call and checks the 32-bit forms (4-byte
 * words, the 68-byte register record, the 108-byte legacy FPU
 * environment and the 512-byte FXSAVE image of a child that has not used
 * the FPU, a control word written through the former, the 32-bit user
 * area and signal record) and the refusals. It prints
 * "ia32_tracer: ok" and exits 0; a failed check prints "ia32_tracer: fail N".
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_tracer";

#define EIO 5
#define ESRCH 3

static volatile unsigned int marker = 0x5eed1234;

static long pt(long request, long pid, long addr, long data) { return sys6(IA32_NR_ptrace, request, pid, addr, data, 0, 0); }

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	long child = sys0(IA32_NR_fork);
	if (child == 0) {
		if (pt(0, 0, 0, 0) != 0)
			finish(20);
		sys2(IA32_NR_kill, sys0(IA32_NR_getpid), 19);
		/* the control word the tracer wrote through the 108-byte form */
		unsigned short cw = 0;
		__asm__ __volatile__("fnstcw %0" : "=m"(cw));
		finish(marker != 0x0badf00d ? 21 : cw != 0x27f ? 24 : 3);
	}
	check(child > 0, 1);
	int status = 0;
	check(sys3(IA32_NR_waitpid, child, (long)&status, 0) == child, 3);
	check((status & 0xff) == 0x7f && ((status >> 8) & 0xff) == 19, 4);

	unsigned int regs[17 + 4];
	for (int i = 0; i < 21; i++)
		regs[i] = 0xaaaaaaaa;
	check(pt(12, child, 0, (long)regs) == 0, 5);
	check(regs[13] == 0x23 && regs[16] == 0x2b, 6); /* cs, ss */
	check(regs[17] == 0xaaaaaaaa, 7);		 /* 68 bytes, no more */
	unsigned int eip = 0;
	check(pt(3, child, 0x30, (long)&eip) == 0 && eip == regs[12], 8);
	unsigned int word = 1;
	check(pt(3, child, 0x11c, (long)&word) == 0 && word == 0, 9);
	check(pt(3, child, 0x120, (long)&word) == -EIO, 10);
	check(pt(3, child, 0x31, (long)&word) == -EIO, 11);

	static unsigned char fx[512 + 16] __attribute__((aligned(16)));
	for (int i = 0; i < 528; i++)
		fx[i] = 0xcc;
	check(pt(18, child, 0, (long)fx) == 0, 12);
	check(fx[512] == 0xcc, 13);
	/* The child has not used the FPU: both forms read the initial state. */
	check(*(unsigned short *)fx == 0x37f && *(unsigned int *)(fx + 24) == 0x1f80, 25);
	unsigned int env[27 + 1];
	for (int i = 0; i < 28; i++)
		env[i] = 0xaaaaaaaa;
	check(pt(14, child, 0, (long)env) == 0, 26);
	check(env[0] == 0xffff037f && env[1] == 0xffff0000 && env[2] == 0xffffffff, 27);
	check(env[27] == 0xaaaaaaaa, 28); /* 108 bytes, no more */
	env[0] = 0x27f;
	check(pt(15, child, 0, (long)env) == 0, 29);
	check(pt(18, child, 0, (long)fx) == 0 && *(unsigned short *)fx == 0x27f, 30);
	check(*(unsigned int *)(fx + 24) == 0x1f80, 31);

	unsigned int got = 0;
	check(pt(2, child, (long)&marker, (long)&got) == 0 && got == 0x5eed1234, 14);
	check(pt(5, child, (long)&marker, 0x0badf00d) == 0, 15);
	check(pt(2, child, 0x10, (long)&got) == -EIO, 16);

	unsigned int si[32];
	check(pt(0x4202, child, 0, (long)si) == 0 && si[0] == 19, 17);
	check(pt(1000, child, 0, 0) == -EIO, 18);

	check(pt(7, child, 0, 0) == 0, 19);
	check(sys3(IA32_NR_waitpid, child, (long)&status, 0) == child, 22);
	check((status & 0x7f) == 0 && ((status >> 8) & 0xff) == 3, 23);
	put("ia32_tracer: ok\n");
	return 0;
}
