#pragma once
// Floating proportions: which share of recent events each participant
// caused, with old events decaying by halves every period of
// 2^(shift - 1) global events. Fractions have PROP_FRAC_SHIFT fraction bits.
#include <quarn/compiler.h>
#include <quarn/percpu_counter.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>

#define PROP_MAX_SHIFT 48
#define PROP_FRAC_SHIFT 15
#define PROP_FRAC_BASE (1ul << PROP_FRAC_SHIFT)

struct prop_global {
	int shift; // the period is 2^(shift - 1) events
	struct percpu_counter events;
};

// Readers use pg[index] inside a read-copy-update section; a change of
// shift fills the other one, switches the index and waits for readers
// before the old one may be rewritten, all under mutex.
struct prop_descriptor {
	int index;
	struct prop_global pg[2];
	struct mutex mutex; // serialises changes of shift
};

struct prop_local_percpu {
	struct percpu_counter events;
	int shift;
	unsigned long period; // the global period last normalised to
	spinlock_t lock;      // serialises normalisation
};

struct prop_local_single {
	unsigned long events;
	int shift;
	unsigned long period;
	spinlock_t lock;
};

EXTERN_C_BEGIN
[[nodiscard]] int prop_descriptor_init(struct prop_descriptor *pd, int shift);
void prop_change_shift(struct prop_descriptor *pd, int new_shift);

[[nodiscard]] int prop_local_init_percpu(struct prop_local_percpu *pl);
void prop_local_destroy_percpu(struct prop_local_percpu *pl);
void __prop_inc_percpu(struct prop_descriptor *pd, struct prop_local_percpu *pl);
void __prop_inc_percpu_max(struct prop_descriptor *pd, struct prop_local_percpu *pl, long frac);
void prop_fraction_percpu(struct prop_descriptor *pd, struct prop_local_percpu *pl,
			  long *numerator, long *denominator);

[[nodiscard]] int prop_local_init_single(struct prop_local_single *pl);
void prop_local_destroy_single(struct prop_local_single *pl);
void __prop_inc_single(struct prop_descriptor *pd, struct prop_local_single *pl);
void prop_fraction_single(struct prop_descriptor *pd, struct prop_local_single *pl,
			  long *numerator, long *denominator);
EXTERN_C_END
