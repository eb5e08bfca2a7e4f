/*
 * A signal's return reads the alternate-stack record of its frame once,
 * with the rest of the context: a second process sharing the frame's
 * memory writes, over and over, first a count into the saved EAX and then
 * a stack size holding the same count, while the handler returns. The
 * size installed can never hold a later count than the EAX that came
 * back. Prints "ia32_sigaltstack_race: ok".
 */
#define static_assert _Static_assert
#include <asm/compat.h>
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_sigaltstack_race";

#define SIGUSR1 10
#define SA_SIGINFO 4u
#define SA_ONSTACK 0x08000000u
#define SA_RESTORER 0x04000000u
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1
#define O_RDWR 2
#define O_CREAT 0100
#define O_TRUNC 01000
#define ALT_SIZE 32768u
#define ROUNDS 400

enum { IDLE, WRITING, STOP, ACKED, QUIT };

struct shared {
	volatile unsigned int phase, seen;
	struct ucontext32 *volatile uc;
};

static struct shared *sh;
static unsigned char *alt;

__asm__(".globl race_restorer\n"
	"race_restorer:\n"
	"	movl $173, %eax\n"
	"	int $0x80\n");
void race_restorer(void);

static void handler(int sig, struct compat_siginfo *info, void *ucv)
{
	struct ucontext32 *uc = ucv;
	uc->uc_stack.ss_sp = (compat_uptr_t)alt;
	uc->uc_stack.ss_flags = 0;
	uc->uc_stack.ss_size = ALT_SIZE;
	uc->uc_mcontext.ax = 0;
	sh->seen = 0;
	sh->uc = uc;
	/* Nothing keeps the frame's plain stores above a volatile one: they
	 * could land over the flipper's first pair. */
	__atomic_store_n(&sh->phase, WRITING, __ATOMIC_RELEASE);
	while (!sh->seen)
		sys0(IA32_NR_sched_yield);
}

static void flipper(void)
{
	unsigned int k = 0;
	for (;;) {
		unsigned int phase = __atomic_load_n(&sh->phase, __ATOMIC_ACQUIRE);
		if (phase == QUIT)
			finish(0);
		if (phase == WRITING) {
			k++;
			sh->uc->uc_mcontext.ax = k;
			__asm__ __volatile__("" ::: "memory");
			sh->uc->uc_stack.ss_size = ALT_SIZE + k;
			__atomic_store_n(&sh->seen, 1, __ATOMIC_RELEASE);
			/* A turn for the handler when both share a processor. */
			if (!(k & 255))
				sys0(IA32_NR_sched_yield);
		} else if (phase == STOP) {
			sh->phase = ACKED;
		} else {
			sys0(IA32_NR_sched_yield);
		}
	}
}

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	/* A file's shared pages: both processes see the frame. */
	static const char path[] = "/tmp/ia32_sigaltstack_race";
	long fd = sys3(IA32_NR_open, (long)path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	check(fd >= 0, 9);
	check(sys2(IA32_NR_ftruncate, fd, 4096 + ALT_SIZE) == 0, 10);
	long m = sys6(IA32_NR_mmap2, 0, 4096 + ALT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	check(m > 0 || m < -4096, 1);
	sys1(IA32_NR_unlink, (long)path);
	sh = (struct shared *)m;
	alt = (unsigned char *)m + 4096;
	struct rt_sigaction32 act = {(compat_uptr_t)handler, SA_SIGINFO | SA_ONSTACK | SA_RESTORER,
				     (compat_uptr_t)race_restorer, {{0, 0}}};
	check(sys6(IA32_NR_rt_sigaction, SIGUSR1, (long)&act, 0, 8, 0, 0) == 0, 2);
	long child = sys0(IA32_NR_fork);
	check(child >= 0, 3);
	if (child == 0)
		flipper();
	long pid = sys0(IA32_NR_getpid);
	for (int round = 0; round < ROUNDS; round++) {
		struct stack32 ss = {(compat_uptr_t)alt, 0, ALT_SIZE}, now;
		check(sys2(IA32_NR_sigaltstack, (long)&ss, 0) == 0, 4);
		sh->phase = IDLE;
		long ax = IA32_NR_kill, bx = pid, cx = SIGUSR1;
		__asm__ __volatile__("int $0x80" : "+a"(ax), "+b"(bx), "+c"(cx) : : "memory");
		sh->phase = STOP;
		while (sh->phase != ACKED)
			sys0(IA32_NR_sched_yield);
		check(sys2(IA32_NR_sigaltstack, 0, (long)&now) == 0, 5);
		check(now.ss_sp == (compat_uptr_t)alt, 6);
		unsigned int count = now.ss_size - ALT_SIZE;
		if (now.ss_size < ALT_SIZE || count > (unsigned int)ax) {
			put("ia32_sigaltstack_race: size count ");
			put_num(count);
			put(" after eax ");
			put_num(ax);
			put("\n");
			sh->phase = QUIT;
			finish(7);
		}
	}
	sh->phase = QUIT;
	int status = -1;
	check(sys3(IA32_NR_waitpid, child, (long)&status, 0) == child && status == 0, 8);
	put("ia32_sigaltstack_race: ok\n");
	return 0;
}
