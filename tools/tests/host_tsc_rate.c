// Prints the host's TSC rate in kHz: the counter read across an interval
// of the raw monotonic clock. Under TCG the guest's counter is the host's,
// so this is the figure the guest's calibration must find.
//
//   host_tsc_rate [MILLISECONDS]   (default 300, at least 200)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ __volatile__("lfence; rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

static uint64_t ns_of(const struct timespec *t)
{
	return (uint64_t)t->tv_sec * 1000000000u + (uint64_t)t->tv_nsec;
}

// One clock reading paired with the counter at the same moment: the
// middle of the tightest bracket of counter reads, so that a preemption
// between the reads cannot skew the pair.
static void sample(uint64_t *tsc, uint64_t *ns)
{
	uint64_t best = UINT64_MAX;
	for (int i = 0; i < 50; i++) {
		struct timespec t;
		uint64_t a = rdtsc();
		clock_gettime(CLOCK_MONOTONIC_RAW, &t);
		uint64_t b = rdtsc();
		if (b - a < best) {
			best = b - a;
			*tsc = a + (b - a) / 2;
			*ns = ns_of(&t);
		}
	}
}

int main(int argc, char **argv)
{
	long ms = argc > 1 ? strtol(argv[1], NULL, 10) : 300;
	if (ms < 200) {
		fprintf(stderr, "host_tsc_rate: an interval below 200 ms is too coarse\n");
		return 2;
	}
	uint64_t tsc1, ns1, tsc2, ns2;
	sample(&tsc1, &ns1);
	struct timespec nap = {ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&nap, &nap) != 0)
		;
	sample(&tsc2, &ns2);
	if (ns2 <= ns1 || tsc2 <= tsc1) {
		fprintf(stderr, "host_tsc_rate: the counter or the clock did not move\n");
		return 1;
	}
	double khz = (double)(tsc2 - tsc1) * 1e6 / (double)(ns2 - ns1);
	printf("%.0f\n", khz);
	return 0;
}
