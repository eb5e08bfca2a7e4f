/*
 * Figures of 32-bit calls, for the user benchmark: a null call (getppid)
 * through int 0x80 and through the vDSO's door, fork+exit+wait, and a
 * semop through the multiplexed ipc call.
 * Each line: "bench: ia32 WHAT: median N cycles (RUNS runs)".
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "ia32_bench";

enum { RUNS = 201 };
static unsigned long long samples[RUNS];

static inline unsigned long long tsc(void)
{
	unsigned int lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

static void put_u64(unsigned long long v)
{
	char d[21];
	int n = 0;
	do
		d[n++] = (char)('0' + v % 10);
	while ((v /= 10) && n < 20);
	char s[2] = {0, 0};
	while (n) {
		s[0] = d[--n];
		put(s);
	}
}

static void report(const char *what, const char *door, const char *door2)
{
	for (int i = 1; i < RUNS; i++)
		for (int j = i; j > 0 && samples[j - 1] > samples[j]; j--) {
			unsigned long long t = samples[j];
			samples[j] = samples[j - 1];
			samples[j - 1] = t;
		}
	put("bench: ia32 ");
	put(what);
	put(door);
	put(door2);
	put(": median ");
	put_u64(samples[RUNS / 2]);
	put(" cycles (");
	put_num(RUNS);
	put(" runs)\n");
	flush();
}

static long via_int80(long nr) { return sys0(nr); }
static long via_vdso(long nr) { return vsys3(nr, 0, 0, 0); }

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	ia32_use_sysinfo(aux);
	static const struct {
		const char *door;
		long (*call)(long);
		int needs_vdso;
	} doors[] = {{", door int80", via_int80, 0}, {", vDSO door ", via_vdso, 1}};
	for (int d = 0; d < 2; d++) {
		if (doors[d].needs_vdso && !ia32_sysinfo)
			continue;
		for (int i = 0; i < RUNS; i++) {
			unsigned long long t0 = tsc();
			doors[d].call(IA32_NR_getppid);
			samples[i] = tsc() - t0;
		}
		report("getppid", doors[d].door, doors[d].needs_vdso ? ia32_door_name() : "");
	}
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		long pid = vsys3(IA32_NR_fork, 0, 0, 0);
		if (pid == 0)
			finish(0);
		check(pid > 0 && vsys3(IA32_NR_waitpid, pid, 0, 0) == pid, 1);
		samples[i] = tsc() - t0;
	}
	report("fork+exit+wait", "", "");
	/* ipc(SEMGET, IPC_PRIVATE, 1, 0600), then ipc(SEMOP, id, 1, 0, ops). */
	long sem = sys6(IA32_NR_ipc, 2, 0, 1, 0600, 0, 0);
	check(sem >= 0, 2);
	struct {
		unsigned short num;
		short op, flg;
	} op = {0, 1, 0};
	for (int i = 0; i < RUNS; i++) {
		op.op = (i & 1) ? -1 : 1;
		unsigned long long t0 = tsc();
		long rc = sys6(IA32_NR_ipc, 1, sem, 1, 0, (long)&op, 0);
		samples[i] = tsc() - t0;
		check(rc == 0, 3);
	}
	report("semop via ipc", "", "");
	/* SEMCTL reads its argument through the pointer. */
	unsigned int arg = 0;
	check(sys6(IA32_NR_ipc, 3, sem, 0, 0 /* IPC_RMID */, (long)&arg, 0) == 0, 4);
	return 0;
}
