// Floating proportions. A local counter is brought up to date lazily: when
// it is next used, its events are halved once for every period the global
// count has completed since, so idle participants cost nothing.
#include <quarn/proportions.h>
#include <quarn/cpumask.h>
#include <quarn/rcupdate.h>
#include <asm/irqflags.h>

static int prop_clamp_shift(int shift)
{
	// A shift below 1 has no period (2^(shift - 1) events) at all.
	if (shift < 1)
		return 1;
	return shift > PROP_MAX_SHIFT ? PROP_MAX_SHIFT : shift;
}

// Local counters fold into their shared count this often: enough that
// processors rarely meet on the lock, few enough that the cheap read is
// close for decay decisions.
static s32 prop_local_batch(void)
{
	int ids = nr_cpu_ids > 0 ? nr_cpu_ids : 1;
	return 8 * (1 + (31 - __builtin_clz((unsigned)ids)));
}

int prop_descriptor_init(struct prop_descriptor *pd, int shift)
{
	pd->index = 0;
	pd->pg[0].shift = prop_clamp_shift(shift);
	pd->pg[1].shift = pd->pg[0].shift;
	// Made in place, as a static one is: the library calls no lock code for it.
	pd->mutex = __MUTEX_INITIALIZER(pd->mutex);
	pd->mutex.name = "&pd->mutex";
	if (int err = percpu_counter_init(&pd->pg[0].events, 0); err < 0)
		return err;
	if (int err = percpu_counter_init(&pd->pg[1].events, 0); err < 0) {
		percpu_counter_destroy(&pd->pg[0].events);
		return err;
	}
	return 0;
}

void prop_change_shift(struct prop_descriptor *pd, int shift)
{
	shift = prop_clamp_shift(shift);
	mutex_guard guard(pd->mutex);
	int index = pd->index ^ 1;
	int offset = pd->pg[pd->index].shift - shift;
	if (!offset)
		return;

	pd->pg[index].shift = shift;
	unsigned long flags;
	local_irq_save(flags);
	s64 events = percpu_counter_sum(&pd->pg[pd->index].events);
	if (offset < 0)
		events <<= -offset;
	else
		events >>= offset;
	percpu_counter_set(&pd->pg[index].events, events);
	local_irq_restore(flags);

	// The new global is complete before readers can find it; the old one
	// is free to rewrite only once no reader can still hold it.
	__atomic_store_n(&pd->index, index, __ATOMIC_RELEASE);
	synchronize_rcu();
}

static struct prop_global *prop_get_global(struct prop_descriptor *pd)
{
	rcu_read_lock();
	return &pd->pg[__atomic_load_n(&pd->index, __ATOMIC_ACQUIRE)];
}

static void prop_put_global(struct prop_descriptor *pd, struct prop_global *pg)
{
	rcu_read_unlock();
}

// The global period: the global event count with its partial period cut off.
static unsigned long prop_global_period(struct prop_global *pg)
{
	unsigned long period = (unsigned long)percpu_counter_read(&pg->events);
	return period & ~((1ul << (pg->shift - 1)) - 1);
}

static void prop_adjust_shift(int *pl_shift, unsigned long *pl_period, int new_shift)
{
	int offset = *pl_shift - new_shift;
	if (!offset)
		return;
	if (offset < 0)
		*pl_period <<= -offset;
	else
		*pl_period >>= offset;
	*pl_shift = new_shift;
}

int prop_local_init_percpu(struct prop_local_percpu *pl)
{
	spin_lock_init(&pl->lock);
	pl->shift = 0;
	pl->period = 0;
	return percpu_counter_init(&pl->events, 0);
}

void prop_local_destroy_percpu(struct prop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

static void prop_norm_percpu(struct prop_global *pg, struct prop_local_percpu *pl)
{
	unsigned long global_period = prop_global_period(pg);
	if (READ_ONCE(pl->period) == global_period)
		return;

	irqsave_guard g(pl->lock);
	prop_adjust_shift(&pl->shift, &pl->period, pg->shift);
	unsigned long missed = (global_period - pl->period) >> (pg->shift - 1);
	s32 batch = prop_local_batch();
	if (missed < 64) {
		// Below the error the slots may hide, only an exact sum will do.
		s64 val = percpu_counter_read(&pl->events);
		if (val < (s64)nr_cpu_ids * batch)
			val = percpu_counter_sum(&pl->events);
		__percpu_counter_add(&pl->events, (val >> missed) - val, batch);
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	pl->period = global_period;
}

void __prop_inc_percpu(struct prop_descriptor *pd, struct prop_local_percpu *pl)
{
	struct prop_global *pg = prop_get_global(pd);
	prop_norm_percpu(pg, pl);
	__percpu_counter_add(&pl->events, 1, prop_local_batch());
	percpu_counter_add(&pg->events, 1);
	prop_put_global(pd, pg);
}

static unsigned long prop_denominator(struct prop_global *pg)
{
	unsigned long period = 1ul << (pg->shift - 1);
	return period + ((unsigned long)percpu_counter_read(&pg->events) & (period - 1));
}

void __prop_inc_percpu_max(struct prop_descriptor *pd, struct prop_local_percpu *pl, long frac)
{
	struct prop_global *pg = prop_get_global(pd);
	prop_norm_percpu(pg, pl);
	if (frac != (long)PROP_FRAC_BASE) {
		unsigned long numerator = (unsigned long)percpu_counter_read_positive(&pl->events);
		if (numerator > ((prop_denominator(pg) * (unsigned long)frac) >> PROP_FRAC_SHIFT))
			goto out;
	}
	percpu_counter_add(&pl->events, 1);
	percpu_counter_add(&pg->events, 1);
out:
	prop_put_global(pd, pg);
}

void prop_fraction_percpu(struct prop_descriptor *pd, struct prop_local_percpu *pl,
			  long *numerator, long *denominator)
{
	struct prop_global *pg = prop_get_global(pd);
	prop_norm_percpu(pg, pl);
	*numerator = (long)percpu_counter_read_positive(&pl->events);
	*denominator = (long)prop_denominator(pg);
	prop_put_global(pd, pg);
}

int prop_local_init_single(struct prop_local_single *pl)
{
	spin_lock_init(&pl->lock);
	pl->shift = 0;
	pl->period = 0;
	pl->events = 0;
	return 0;
}

void prop_local_destroy_single(struct prop_local_single *pl)
{
}

static void prop_norm_single(struct prop_global *pg, struct prop_local_single *pl)
{
	unsigned long global_period = prop_global_period(pg);
	if (READ_ONCE(pl->period) == global_period)
		return;

	irqsave_guard g(pl->lock);
	prop_adjust_shift(&pl->shift, &pl->period, pg->shift);
	unsigned long missed = (global_period - pl->period) >> (pg->shift - 1);
	if (missed < 64)
		pl->events >>= missed;
	else
		pl->events = 0;
	pl->period = global_period;
}

void __prop_inc_single(struct prop_descriptor *pd, struct prop_local_single *pl)
{
	struct prop_global *pg = prop_get_global(pd);
	prop_norm_single(pg, pl);
	pl->events++;
	percpu_counter_add(&pg->events, 1);
	prop_put_global(pd, pg);
}

void prop_fraction_single(struct prop_descriptor *pd, struct prop_local_single *pl,
			  long *numerator, long *denominator)
{
	struct prop_global *pg = prop_get_global(pd);
	prop_norm_single(pg, pl);
	*numerator = (long)pl->events;
	*denominator = (long)prop_denominator(pg);
	prop_put_global(pd, pg);
}
