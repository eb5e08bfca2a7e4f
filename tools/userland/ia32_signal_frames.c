/*
 * 32-bit signal handlers and their frames. "frames" checks what a classic
 * and an SA_SIGINFO handler find on the stack (context, FPU image, mask
 * words, return code), that their returns bring back what the handler
 * left in the frame, the alternate stack, five queued instances of one
 * real-time signal, sigsuspend, the signal calls' refusals and the old
 * stack switch through a segment of the program's own; it prints
 * "ia32_signal_frames: ok" and exits 0. "bad_<reg>" returns from a handler
 * whose frame holds a garbage selector for that register, and
 * "unwritable_frame" and "unwritable_rt_frame" take a signal whose frame
 * would go to unmapped memory: each must die of SIGSEGV.
 */
#define static_assert _Static_assert
#include <asm/compat.h>
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_signal_frames";

/* Without a vDSO, handlers with no restorer return through the code in
   their frame: the stack must be executable. */
__asm__(".section .note.GNU-stack, \"x\", @progbits\n.previous");

/* The user-visible values, as any i386 C library has them. */
#define SIGQUIT 3
#define SIGKILL_NR 9
#define SIGUSR1 10
#define SIGUSR2 12
#define SIGWINCH 28
#define SIGRT 40
#define SA_SIGINFO 4u
#define SA_ONSTACK 0x08000000u
#define SA_RESTORER 0x04000000u
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2
#define SI_QUEUE (-1)
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define EPERM 1
#define EINTR 4
#define ENOMEM 12
#define EFAULT 14
#define EINVAL 22

static unsigned int bit(int sig) { return 1u << ((sig - 1) & 31); }

static void copy_bytes(void *to, const void *from, unsigned int n)
{
	volatile unsigned char *t = to;
	const volatile unsigned char *f = from;
	while (n--)
		*t++ = *f++;
}

static int same_bytes(const void *a, const void *b, unsigned int n)
{
	const unsigned char *x = a, *y = b;
	while (n--)
		if (*x++ != *y++)
			return 0;
	return 1;
}

/* A handler's frame starts with the return address, just below its first argument. */
static unsigned int frame_of(int *sig) { return (unsigned int)sig - 4; }

static unsigned int vdso_base;
static int my_pid;

static compat_sigset_t blocked_now(void)
{
	compat_sigset_t s = {{0xdead, 0xbeef}};
	check(sys6(IA32_NR_rt_sigprocmask, SIG_BLOCK, 0, (long)&s, 8, 0, 0) == 0, 1);
	return s;
}

static void set_blocked(unsigned int lo, unsigned int hi)
{
	compat_sigset_t s = {{lo, hi}};
	check(sys6(IA32_NR_rt_sigprocmask, SIG_SETMASK, (long)&s, 0, 8, 0, 0) == 0, 2);
}

static unsigned int fpu_status(void)
{
	unsigned short sw;
	__asm__ __volatile__("fnstsw %0" : "=m"(sw));
	return sw;
}

/* The classic handler: what it saw, and the frame changed for its return. */
static struct sigframe32 classic_seen;
static unsigned int classic_addr, classic_fpu_top;
static compat_sigset_t classic_mask;
static int garbage_reg = -1; /* 0 gs 1 fs 2 es 3 ds 4 cs 5 ss */

static void classic_handler(int sig)
{
	struct sigframe32 *f = (struct sigframe32 *)frame_of(&sig);
	classic_addr = (unsigned int)f;
	copy_bytes(&classic_seen, f, sizeof(*f));
	classic_mask = blocked_now();
	/* a fresh FPU: nothing on the x87 stack */
	classic_fpu_top = (fpu_status() >> 11) & 7;
	__asm__ __volatile__("fninit\n\tfldz" ::: "memory");
	f->sc.di = 0x33333333;
	static const unsigned int garbage[] = {0x1234, 0x7ff8, 0xfff3, 0x4b, 0x1b, 0x10};
	if (garbage_reg >= 0) {
		u32 *regs[] = {&f->sc.gs, &f->sc.fs, &f->sc.es, &f->sc.ds, &f->sc.cs, &f->sc.ss};
		*regs[garbage_reg] = garbage[garbage_reg];
	}
}

static int classic_install(void)
{
	struct classic_sigaction32 act = {(compat_uptr_t)classic_handler, bit(SIGUSR2), 0, 0}, old;
	check(sys3(IA32_NR_sigaction, SIGUSR1, (long)&act, 0) == 0, 3);
	check(sys3(IA32_NR_sigaction, SIGUSR1, 0, (long)&old) == 0, 4);
	return old.sa_handler == act.sa_handler && old.sa_mask == act.sa_mask && old.sa_flags == 0;
}

static void classic_frame(void)
{
	static const unsigned char retcode[8] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};
	check(classic_install(), 5);
	set_blocked(bit(SIGQUIT), bit(SIGRT));
	/* x87 state the handler must not see and its return must bring back */
	__asm__ __volatile__("fninit\n\tfld1" ::: "memory");

	long ax = IA32_NR_kill, bx = my_pid, cx = SIGUSR1, dx = 0x44444444;
	long si = 0x11111111, di = 0x22222222;
	__asm__ __volatile__("int $0x80" : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "+S"(si), "+D"(di) : : "memory");
	unsigned int one[3] = {0};
	__asm__ __volatile__("fstpt %0" : "=m"(one));

	check(ax == 0, 10);
	check(bx == my_pid && cx == SIGUSR1 && dx == 0x44444444 && si == 0x11111111, 11);
	check(di == 0x33333333, 12); /* the handler's change came back */
	check(one[0] == 0 && one[1] == 0x80000000u && (one[2] & 0xffff) == 0x3fff, 13); /* 1.0 */

	const struct sigframe32 *f = &classic_seen;
	const struct sigcontext32 *sc = &f->sc;
	check(f->sig == SIGUSR1, 20);
	check(sc->cs == 0x23 && sc->ss == 0x2b && sc->ds == 0x2b && sc->es == 0x2b, 21);
	check(sc->fs == 0 && sc->gs == 0, 22);
	check(sc->bx == (u32)my_pid && sc->cx == SIGUSR1 && sc->dx == 0x44444444, 23);
	check(sc->si == 0x11111111 && sc->di == 0x22222222 && sc->ax == 0, 24);
	check(same_bytes((const void *)(sc->ip - 2), "\xcd\x80", 2), 25);
	check(sc->sp == sc->sp_at_signal && sc->sp >= classic_addr + sizeof(*f), 26);
	check(((classic_addr + 4) & 15) == 0, 27);
	check(sc->oldmask == bit(SIGQUIT) && f->extramask == bit(SIGRT), 28);
	check(same_bytes(f->retcode, retcode, 8), 29);
	check(f->pretcode == (vdso_base ? vdso_base + 0x400 : classic_addr + 724), 30);
	check(sc->fpstate == classic_addr + 96, 31);
	check(f->fpstate.magic == 0 && (f->fpstate.env.cwd & 0xffff) == 0x37f, 32);
	/* fld1 on an empty stack: physical register 7 valid, the others empty */
	check(f->fpstate.env.twd == 0xffff3fffu && ((f->fpstate.env.swd >> 11) & 7) == 7, 33);
	check(f->fpstate.status == (f->fpstate.env.swd & 0xffff), 34);
	check(classic_fpu_top == 0, 35);
	check(classic_mask.sig[0] == (bit(SIGQUIT) | bit(SIGUSR1) | bit(SIGUSR2)) && classic_mask.sig[1] == bit(SIGRT),
	      36);
	compat_sigset_t after = blocked_now();
	check(after.sig[0] == bit(SIGQUIT) && after.sig[1] == bit(SIGRT), 37);
	set_blocked(0, 0);
}

/* The SA_SIGINFO handler, entered through a door that keeps EDX and ECX. */
unsigned int rt_edx, rt_ecx;
static struct rt_sigframe32 rt_seen;
static unsigned int rt_addr, rt_values[8], rt_count;
void rt_handler(int sig, struct compat_siginfo *info, void *uc);
__asm__(".globl rt_entry\n"
	"rt_entry:\n"
	"	movl %edx, rt_edx\n"
	"	movl %ecx, rt_ecx\n"
	"	jmp rt_handler\n");
void rt_entry(int sig);

void rt_handler(int sig, struct compat_siginfo *info, void *uc)
{
	struct rt_sigframe32 *f = (struct rt_sigframe32 *)frame_of(&sig);
	if (rt_count < 8)
		rt_values[rt_count] = (unsigned int)info->_sifields._rt._sigval.sival_int;
	if (rt_count++ == 0) {
		rt_addr = (unsigned int)f;
		copy_bytes(&rt_seen, f, sizeof(*f));
		check((void *)info == &f->info && uc == &f->uc, 40);
		/* what the return must refuse or mend */
		f->uc.uc_mcontext.cs = 0x20;
		f->uc.uc_mcontext.flags = (f->uc.uc_mcontext.flags | 0x3000) & ~0x200u;
		f->uc.uc_mcontext.si = 0x55555555;
	}
}

static unsigned int eflags_now(void)
{
	unsigned int v;
	__asm__ __volatile__("pushfl\n\tpopl %0" : "=r"(v));
	return v;
}

static void rt_frames(void)
{
	static const unsigned char retcode[8] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00};
	struct rt_sigaction32 act = {(compat_uptr_t)rt_entry, SA_SIGINFO, 0, {{0, 0}}};
	check(sys6(IA32_NR_rt_sigaction, SIGRT, (long)&act, 0, 4, 0, 0) == -EINVAL, 41);
	check(sys6(IA32_NR_rt_sigaction, SIGRT, (long)&act, 0, 8, 0, 0) == 0, 42);
	check(sys6(IA32_NR_rt_sigprocmask, SIG_BLOCK, 0, 0, 4, 0, 0) == -EINVAL, 43);

	/* five instances queued while blocked come in the order sent */
	set_blocked(bit(SIGUSR2), bit(SIGRT));
	for (int i = 1; i <= 5; i++) {
		struct compat_siginfo si;
		copy_bytes(&si, &(struct compat_siginfo){0}, sizeof(si));
		si.si_signo = SIGRT, si.si_code = SI_QUEUE;
		si._sifields._rt._pid = my_pid, si._sifields._rt._uid = 0;
		si._sifields._rt._sigval.sival_int = 100 + i;
		check(sys3(IA32_NR_rt_sigqueueinfo, my_pid, SIGRT, (long)&si) == 0, 44);
	}
	compat_sigset_t pend = {{0, 0}};
	check(sys2(IA32_NR_rt_sigpending, (long)&pend, 8) == 0 && pend.sig[1] == bit(SIGRT), 45);
	long si = 0x11111111;
	compat_sigset_t unblock = {{0, bit(SIGRT)}};
	long ax = IA32_NR_rt_sigprocmask, bx = SIG_UNBLOCK, cx = (long)&unblock, dx = 0, si_in = 8;
	__asm__ __volatile__("int $0x80" : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "+S"(si_in) : : "memory");
	si = si_in;
	check(ax == 0, 46);
	check(rt_count == 5, 47);
	for (int i = 0; i < 5; i++)
		check(rt_values[i] == 101u + i, 48);
	check(si == 0x55555555, 49); /* the first handler's change came back */
	unsigned int cs;
	__asm__ __volatile__("movl %%cs, %0" : "=r"(cs));
	check((cs & 0xffff) == 0x23, 50);
	unsigned int fl = eflags_now();
	check((fl & 0x3000) == 0 && (fl & 0x200), 51);

	const struct rt_sigframe32 *f = &rt_seen;
	check(f->sig == SIGRT && f->pinfo == rt_addr + 16 && f->puc == rt_addr + 144, 52);
	check(rt_edx == f->pinfo && rt_ecx == f->puc, 53);
	check(f->info.si_signo == SIGRT && f->info.si_code == SI_QUEUE && f->info.si_errno == 0, 54);
	check(f->info._sifields._rt._pid == my_pid && f->info._sifields._rt._sigval.sival_int == 101, 55);
	check(f->uc.uc_flags == 0 && f->uc.uc_link == 0, 56);
	check(f->uc.uc_stack.ss_flags == SS_DISABLE && f->uc.uc_stack.ss_size == 0, 57);
	/* the mask before delivery: SIGRT already unblocked by the call */
	check(f->uc.uc_sigmask.sig[0] == bit(SIGUSR2) && f->uc.uc_sigmask.sig[1] == 0, 58);
	check(f->uc.uc_mcontext.oldmask == bit(SIGUSR2), 59);
	check(f->uc.uc_mcontext.ax == 0 && f->uc.uc_mcontext.cs == 0x23, 60);
	check(same_bytes(f->retcode, retcode, 8), 61);
	check(f->pretcode == (vdso_base ? vdso_base + 0x410 : rt_addr + 884), 62);
	check(((rt_addr + 4) & 15) == 0, 63);
	set_blocked(0, 0);
}

/* Restorers of our own, for handlers installed with SA_RESTORER. */
unsigned int restorer_calls;
__asm__(".globl classic_restorer\n"
	"classic_restorer:\n"
	"	incl restorer_calls\n"
	"	popl %eax\n"
	"	movl $119, %eax\n"
	"	int $0x80\n"
	".globl rt_restorer\n"
	"rt_restorer:\n"
	"	incl restorer_calls\n"
	"	movl $173, %eax\n"
	"	int $0x80\n");
void classic_restorer(void);
void rt_restorer(void);

/* The alternate stack: a handler there, and one more nested on it. */
static unsigned char alt[16384] __attribute__((aligned(16)));
static unsigned int outer_addr, inner_addr, outer_flags, inner_flags, outer_pretcode;
static struct stack32 outer_query;

static void inner_handler(int sig, struct compat_siginfo *info, void *ucv)
{
	struct ucontext32 *uc = ucv;
	inner_addr = frame_of(&sig);
	inner_flags = (unsigned int)uc->uc_stack.ss_flags;
}

static void outer_handler(int sig, struct compat_siginfo *info, void *ucv)
{
	struct ucontext32 *uc = ucv;
	outer_addr = frame_of(&sig);
	outer_pretcode = *(unsigned int *)outer_addr;
	outer_flags = (unsigned int)uc->uc_stack.ss_flags;
	check(sys2(IA32_NR_sigaltstack, 0, (long)&outer_query) == 0, 70);
	sys2(IA32_NR_kill, my_pid, SIGWINCH);
}

static void alt_stack(void)
{
	struct stack32 ss = {(compat_uptr_t)alt, 0, sizeof(alt)}, small = {(compat_uptr_t)alt, 0, 1024}, old;
	check(sys2(IA32_NR_sigaltstack, (long)&small, 0) == -ENOMEM, 71);
	check(sys2(IA32_NR_sigaltstack, 16, 0) == -EFAULT, 72);
	check(sys2(IA32_NR_sigaltstack, (long)&ss, (long)&old) == 0, 73);
	check(old.ss_flags == SS_DISABLE, 74);
	struct rt_sigaction32 o = {(compat_uptr_t)outer_handler, SA_SIGINFO | SA_ONSTACK | SA_RESTORER,
				   (compat_uptr_t)rt_restorer, {{0, 0}}};
	/* the alternate stack is not executable: both return through restorers */
	struct rt_sigaction32 i = {(compat_uptr_t)inner_handler, SA_SIGINFO | SA_ONSTACK | SA_RESTORER,
				   (compat_uptr_t)rt_restorer, {{0, 0}}};
	check(sys6(IA32_NR_rt_sigaction, SIGUSR2, (long)&o, 0, 8, 0, 0) == 0, 75);
	check(sys6(IA32_NR_rt_sigaction, SIGWINCH, (long)&i, 0, 8, 0, 0) == 0, 76);
	unsigned int calls = restorer_calls;
	check(sys2(IA32_NR_kill, my_pid, SIGUSR2) == 0, 77);
	check(outer_pretcode == (unsigned int)rt_restorer && restorer_calls == calls + 2, 85);
	unsigned int lo = (unsigned int)alt, hi = lo + sizeof(alt);
	check(outer_addr >= lo && outer_addr + sizeof(struct rt_sigframe32) <= hi, 78);
	check(outer_flags == 0 && outer_query.ss_flags == SS_ONSTACK, 79);
	check(outer_query.ss_sp == lo && outer_query.ss_size == sizeof(alt), 80);
	check(inner_addr >= lo && inner_addr + sizeof(struct rt_sigframe32) <= outer_addr, 81);
	check(inner_flags == SS_ONSTACK, 82);
	struct stack32 now;
	check(sys2(IA32_NR_sigaltstack, 0, (long)&now) == 0 && now.ss_flags == 0, 83);
	struct stack32 off = {0, SS_DISABLE, 0};
	check(sys2(IA32_NR_sigaltstack, (long)&off, 0) == 0, 84);
}

/* sigsuspend takes its mask for the sleep and gives the old one back. */
static int suspend_hits;
static unsigned int suspend_pretcode;
static void suspend_handler(int sig)
{
	suspend_hits++;
	suspend_pretcode = *(unsigned int *)frame_of(&sig);
}

static void suspend(void)
{
	struct classic_sigaction32 act = {(compat_uptr_t)suspend_handler, 0, SA_RESTORER,
					  (compat_uptr_t)classic_restorer};
	check(sys3(IA32_NR_sigaction, SIGUSR1, (long)&act, 0) == 0, 90);
	unsigned int calls = restorer_calls;
	set_blocked(bit(SIGUSR1), 0);
	check(sys2(IA32_NR_kill, my_pid, SIGUSR1) == 0 && suspend_hits == 0, 91);
	check(sys3(IA32_NR_sigsuspend, 0, 0, bit(SIGQUIT)) == -EINTR, 92);
	check(suspend_hits == 1, 93);
	check(suspend_pretcode == (unsigned int)classic_restorer && restorer_calls == calls + 1, 95);
	compat_sigset_t after = blocked_now();
	check(after.sig[0] == bit(SIGUSR1) && after.sig[1] == 0, 94);
	set_blocked(0, 0);
}

/* The old way to switch stacks: with a stack segment other than the flat
   one, a handler without SA_RESTORER gets its frame below the address in
   its restorer field. The segment is a flat one of the program's own. */
#define IA32_NR_modify_ldt 123
static unsigned int switched_addr;
static void switched_handler(int sig) { switched_addr = frame_of(&sig); }

static void old_stack_switch(void)
{
	/* on the executable stack: the frame's return code runs there */
	unsigned char area[4096] __attribute__((aligned(16)));
	unsigned int top = (unsigned int)(area + sizeof(area));
	struct {
		unsigned int entry_number, base_addr, limit, flags;
	} flat = {0, 0, 0xfffff, 0x01 | 0x10 | 0x40}; /* 32-bit, 4-KiB granules, usable */
	check(sys3(IA32_NR_modify_ldt, 1, (long)&flat, sizeof(flat)) == 0, 130);
	struct classic_sigaction32 act = {(compat_uptr_t)switched_handler, 0, 0, top};
	check(sys3(IA32_NR_sigaction, SIGUSR1, (long)&act, 0) == 0, 131);
	long ax = IA32_NR_kill;
	unsigned int ss_after;
	__asm__ __volatile__("movl $7, %%edx\n\t" /* LDT entry 0, level 3 */
			     "movl %%edx, %%ss\n\t"
			     "int $0x80\n\t"
			     "movl %%ss, %1\n\t"
			     "movl $0x2b, %%edx\n\t"
			     "movl %%edx, %%ss"
			     : "+a"(ax), "=r"(ss_after)
			     : "b"(my_pid), "c"(SIGUSR1)
			     : "edx", "memory");
	check(ax == 0, 132);
	check(switched_addr >= (unsigned int)area && switched_addr + sizeof(struct sigframe32) <= top, 133);
	check(((struct sigframe32 *)switched_addr)->sc.ss == 7 && (ss_after & 0xffff) == 7, 134);
}

/* Refusals: each leaves the program's signal state as it was. */
static void refusals(void)
{
	static struct compat_siginfo kernel_code = {.si_signo = SIGRT, .si_code = 0};
	static struct classic_sigaction32 kill_act = {(compat_uptr_t)suspend_handler, 0, 0, 0};
	static compat_sigset_t set = {{1u << (SIGUSR1 - 1), 0}};
	static const struct {
		long nr, a, b, c, d;
		long want;
	} cases[] = {
		{IA32_NR_rt_sigqueueinfo, 0, SIGRT, (long)&kernel_code, 0, -EPERM}, /* a kernel code from a user */
		{IA32_NR_rt_sigqueueinfo, 0, SIGRT, 16, 0, -EFAULT},
		{IA32_NR_sigaction, SIGKILL_NR, (long)&kill_act, 0, 0, -EINVAL},
		{IA32_NR_sigaction, SIGUSR1, 16, 0, 0, -EFAULT},
		{IA32_NR_rt_sigaction, SIGUSR1, 16, 0, 8, -EFAULT},
		{IA32_NR_rt_sigaction, SIGUSR1, 0, 16, 8, -EFAULT},
		{IA32_NR_rt_sigprocmask, SIG_BLOCK, 16, 0, 8, -EFAULT},
		{IA32_NR_rt_sigprocmask, 7, (long)&set, 0, 8, -EINVAL},
		{IA32_NR_rt_sigpending, (long)&set, 9, 0, 0, -EINVAL},
		{IA32_NR_rt_sigpending, 16, 8, 0, 0, -EFAULT},
	};
	/* the pid is only known now */
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long a = cases[i].nr == IA32_NR_rt_sigqueueinfo ? my_pid : cases[i].a;
		long r = sys6(cases[i].nr, a, cases[i].b, cases[i].c, cases[i].d, 0, 0);
		if (r != cases[i].want) {
			put("ia32_signal_frames: refusal ");
			put_num(i);
			put(" gave ");
			put_num(r);
			put("\n");
			finish(110);
		}
	}
	compat_sigset_t now = blocked_now();
	check(now.sig[0] == 0 && now.sig[1] == 0, 111);
	struct classic_sigaction32 old;
	check(sys3(IA32_NR_sigaction, SIGUSR1, 0, (long)&old) == 0 && old.sa_handler == (compat_uptr_t)suspend_handler,
	      112);
}

static void bad_selector(const char *which)
{
	static const char *const names[] = {"bad_gs", "bad_fs", "bad_es", "bad_ds", "bad_cs", "bad_ss"};
	for (int i = 0; i < 6; i++)
		if (same(which, names[i]))
			garbage_reg = i;
	check(garbage_reg >= 0, 100);
	check(classic_install(), 101);
	flush();
	sys2(IA32_NR_kill, my_pid, SIGUSR1);
	put("ia32_signal_frames: survived a bad frame\n");
	finish(102);
}

/* A frame that cannot be written: the delivery ends the program with SIGSEGV. */
static void unwritable_frame(int siginfo)
{
	struct stack32 nowhere = {0x10000000u, 0, 65536};
	check(sys2(IA32_NR_sigaltstack, (long)&nowhere, 0) == 0, 120);
	struct rt_sigaction32 act = {(compat_uptr_t)(siginfo ? (void *)rt_handler : (void *)classic_handler),
				     SA_ONSTACK | (siginfo ? SA_SIGINFO : 0), 0, {{0, 0}}};
	check(sys6(IA32_NR_rt_sigaction, SIGUSR1, (long)&act, 0, 8, 0, 0) == 0, 121);
	flush();
	sys2(IA32_NR_kill, my_pid, SIGUSR1);
	put("ia32_signal_frames: a handler ran without its frame\n");
	finish(122);
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	my_pid = (int)sys0(IA32_NR_getpid);
	vdso_base = aux_value(aux, AT_SYSINFO_EHDR);
	if (argc > 1 && same(argv[1], "unwritable_frame"))
		unwritable_frame(0);
	if (argc > 1 && same(argv[1], "unwritable_rt_frame"))
		unwritable_frame(1);
	if (argc > 1 && !same(argv[1], "frames"))
		bad_selector(argv[1]);
	classic_frame();
	rt_frames();
	alt_stack();
	suspend();
	refusals();
	old_stack_switch();
	put("ia32_signal_frames: ok\n");
	return 0;
}
