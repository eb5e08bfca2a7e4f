// The profiler's arithmetic: which shifts give usable counters, the
// counter of an address, and a processor's cache of hits with its merge
// into the shared counters when every group it may use is full.
#include <quarn/profile.h>
#include <quarn/atomic.h>

// A shift outside 0..31 or no slot at all would send hits past the
// counters (the index limit slots - 1 wraps) and break the step word.
extern "C" bool profile_geometry_ok(long shift, unsigned long size, unsigned long *slots)
{
	if (shift < 0 || shift > 31)
		return false;
	*slots = size >> shift;
	return *slots != 0;
}

// The counter of an address: outside the text, the last one.
extern "C" unsigned long profile_bucket(unsigned long pc, unsigned long start, long shift, unsigned long slots)
{
	unsigned long b = (pc - start) >> shift;
	return b > slots - 1 ? slots - 1 : b;
}

extern "C" void profile_cache_add(struct profile_cache_entry *cache, atomic_t *counters, u32 b, u32 n)
{
	unsigned int primary = (b % 64) * PROFILE_GROUP, step = ((~(2 * b)) % 64) * PROFILE_GROUP;
	unsigned int i = primary;
	do {
		for (unsigned int j = 0; j < PROFILE_GROUP; j++) {
			struct profile_cache_entry *e = &cache[i + j];
			if (e->bucket == b && e->hits) {
				e->hits += n;
				return;
			}
			if (!e->hits) {
				e->bucket = b;
				e->hits = n;
				return;
			}
		}
		i = (i + step) % PROFILE_CACHE_ENTRIES;
	} while (i != primary);
	// Every group it may use is full: this hit and the whole cache go to
	// the shared counters.
	atomic_add((int)n, &counters[b]);
	for (unsigned int k = 0; k < PROFILE_CACHE_ENTRIES; k++) {
		atomic_add((int)cache[k].hits, &counters[cache[k].bucket]);
		cache[k].bucket = cache[k].hits = 0;
	}
}
