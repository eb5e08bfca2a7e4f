// Random bytes for the kernel's own use. This is not yet an entropy pool:
// the bytes are time-stamp counter readings stirred together, enough for
// ids that tell one boot from another, not for anything secret.
#include <quarn/random.h>
#include <asm/processor.h>

extern "C" void get_random_bytes(void *buf, int nbytes)
{
	unsigned char *p = (unsigned char *)buf;
	unsigned long long state = rdtsc();
	for (int i = 0; i < nbytes; i++) {
		// A multiply-xorshift step per byte, re-seeded from the counter.
		state ^= rdtsc() + 0x9e3779b97f4a7c15ull * (i + 1);
		state *= 0xbf58476d1ce4e5b9ull;
		state ^= state >> 31;
		p[i] = (unsigned char)(state >> 56);
	}
}
