/*
 * adjtimex from an i386 program, through int 0x80: the 32-bit record read
 * and written back with its signs, the refusals, and pointers the caller
 * cannot reach. Run as root; it leaves the frequency as it found it.
 * Prints "ia32_adjtimex: ok" and exits 0; a failed check exits with its
 * number.
 */
#include "ia32_rt.h"
#include <asm/compat.h>

const char ia32_program_name[] = "ia32_adjtimex";

#define EINVAL 22
#define EFAULT 14
#define ADJ_FREQUENCY 0x0002
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001
#define TIME_ERROR 5
/* Above the top of a 32-bit task: never one of its pages. */
#define ABOVE_TOP 0xfffff000u

static long adjtimex(struct compat_timex *t) { return sys1(IA32_NR_adjtimex, (long)t); }

static void zero(struct compat_timex *t)
{
	char *p = (char *)t;
	for (unsigned i = 0; i < sizeof(*t); i++)
		p[i] = 0;
}

/* A record the call may read but not write back. */
static const struct compat_timex read_only = {.tick = 10000};

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	struct compat_timex t;
	zero(&t);
	t.reserved[3] = 0x1234;
	long state = adjtimex(&t);
	check(state >= 0 && state <= TIME_ERROR, 10);
	check(t.tick == 10000 && t.precision == 1 && t.tolerance == 32768000, 11);
	check(t.maxerror >= 0 && t.maxerror <= 16000000 && t.time.tv_sec > 0, 12);
	check(t.time.tv_usec >= 0 && t.time.tv_usec < 1000000, 13);
	check(t.reserved[3] == 0x1234, 14); /* the reserved words come back as they went */
	long freq = t.freq;

	/* A negative frequency in, the same out: widened and narrowed with
	   its sign. */
	struct compat_timex s;
	zero(&s);
	s.modes = ADJ_FREQUENCY;
	s.freq = -(200 << 16);
	check(adjtimex(&s) >= 0 && s.freq == -(200 << 16) && s.tick == 10000, 20);

	static const struct {
		unsigned modes;
		int tick;
	} bad[] = {
		{ADJ_TICK, 8999},
		{ADJ_TICK, 11001},
		{ADJ_TICK, -10000},
		{ADJ_OFFSET_SINGLESHOT | ADJ_FREQUENCY, 10000},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		zero(&s);
		s.modes = bad[i].modes;
		s.tick = bad[i].tick;
		s.freq = 300 << 16;
		check(adjtimex(&s) == -EINVAL && s.freq == 300 << 16, 30 + i);
	}
	zero(&s);
	check(adjtimex(&s) >= 0 && s.freq == -(200 << 16), 40); /* nothing of the refusals stuck */

	/* The one-shot slew's query reads without changing. */
	zero(&s);
	s.modes = ADJ_OFFSET_SS_READ;
	s.offset = 777;
	check(adjtimex(&s) >= 0 && s.offset == 0, 45);

	check(adjtimex((struct compat_timex *)ABOVE_TOP) == -EFAULT, 50);
	check(adjtimex((struct compat_timex *)0) == -EFAULT, 51);
	check(adjtimex((struct compat_timex *)&read_only) == -EFAULT, 52);

	zero(&s);
	s.modes = ADJ_FREQUENCY;
	s.freq = freq;
	check(adjtimex(&s) >= 0 && s.freq == freq, 60);
	put("ia32_adjtimex: ok\n");
	return 0;
}
