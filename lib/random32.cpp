// One three-component Tausworthe generator (period about 2^88) per
// processor, so that callers on different processors never share state.
#include <quarn/kernel.h>
#include <quarn/cpumask.h>
#include <quarn/jiffies.h>
#include <quarn/random.h>
#include <quarn/init.h>
#include <asm/pda.h>

namespace {

struct rnd_state {
	u32 s1, s2, s3;
};

constinit rnd_state net_rand_state[NR_CPUS];

u32 tausworthe(u32 s, int a, int b, u32 c, int d)
{
	return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

u32 rnd_step(rnd_state *st)
{
	st->s1 = tausworthe(st->s1, 13, 19, 0xfffffffeu, 12);
	st->s2 = tausworthe(st->s2, 2, 25, 0xfffffff8u, 4);
	st->s3 = tausworthe(st->s3, 3, 11, 0xfffffff0u, 17);
	return st->s1 ^ st->s2 ^ st->s3;
}

// Each component needs a bit above those its mask shifts out: s1 at
// least 2, s2 at least 8, s3 at least 16. Smaller seeds lock it at zero
// for good, so they are lifted by the minimum.
u32 seeded(u32 x, u32 m)
{
	return x < m ? x + m : x;
}

constexpr u32 s1_min = 2, s2_min = 8, s3_min = 16;

} // namespace

// No lock: an interrupted step on this processor only costs randomness.
u32 random32(void)
{
	return rnd_step(&net_rand_state[smp_processor_id()]);
}

// Other processors' states are written without a lock; a lost update
// only loses entropy.
void srandom32(u32 entropy)
{
	int i;
	for_each_possible_cpu(i) {
		rnd_state *st = &net_rand_state[i];
		st->s1 = seeded(st->s1 ^ entropy, s1_min);
	}
}

// Early seeds from the processor number and the tick, good enough until
// the random pool has something to give.
EXTERN_C int __init random32_init(void)
{
	int i;
	for_each_possible_cpu(i) {
		rnd_state *st = &net_rand_state[i];
		st->s1 = seeded(69069u * (u32)(i + jiffies), s1_min);
		st->s2 = seeded(69069u * st->s1, s2_min);
		st->s3 = seeded(69069u * st->s2, s3_min);
		for (int n = 0; n < 6; n++)
			rnd_step(st);
	}
	return 0;
}
core_initcall(random32_init);

EXTERN_C int __init random32_reseed(void)
{
	int i;
	for_each_possible_cpu(i) {
		rnd_state *st = &net_rand_state[i];
		u32 seeds[3];
		get_random_bytes(seeds, sizeof(seeds));
		st->s1 = seeded(seeds[0], s1_min);
		st->s2 = seeded(seeds[1], s2_min);
		st->s3 = seeded(seeds[2], s3_min);
		rnd_step(st);
	}
	return 0;
}
late_initcall(random32_reseed);
