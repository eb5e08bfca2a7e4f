#pragma once
// Small integer ids: idr maps them to pointers, ida only hands them out.
// Both give the lowest free id at or above a minimum. Getting an id never
// sleeps: it draws layers from a private reserve that *_pre_get fills,
// and answers -EAGAIN when that reserve ran dry (pre-get and retry).
// Gets, removals and replacements are serialised by the owner; idr_find
// and idr_for_each may run under rcu_read_lock().
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/spinlock.h>
#include <quarn/rcupdate.h>

#define IDR_BITS 6
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK (IDR_SIZE - 1)
#define IDR_FULL (~0UL)

// Ids are 31-bit; every id argument is masked to that first.
#define MAX_ID_SHIFT 31
#define MAX_ID_BIT (1U << MAX_ID_SHIFT)
#define MAX_ID_MASK (MAX_ID_BIT - 1)

// Five layers cover the ids below 2^30; idr ids from there up are refused.
#define MAX_LEVEL 5
#define IDR_ID_LIMIT (1U << (MAX_LEVEL * IDR_BITS))
// Enough layers for two complete paths.
#define IDR_FREE_MAX (MAX_LEVEL + MAX_LEVEL + 2)

struct idr_layer {
	unsigned long bitmap; // bit i: slot i holds a pointer, or a full subtree
	struct idr_layer *ary[IDR_SIZE];
	int count; // non-null slots
	int layer; // 0 for a leaf
	struct rcu_head rcu_head;
};

struct idr {
	struct idr_layer *top;     // owner's lock; readers under RCU
	struct idr_layer *id_free; // under lock: the reserve, linked through ary[0]
	int layers;                // owner's lock
	int id_free_cnt;           // under lock
	spinlock_t lock;
};

#define IDR_INIT(name) {nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED(name.lock)}
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

// An ida chunk: 960 ids in 128 bytes.
#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)

struct ida_bitmap {
	long nr_busy;
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_bitmap) == IDA_CHUNK_SIZE);
static_assert(IDA_BITMAP_BITS == 960);

struct ida {
	struct idr idr; // its leaf slots hold ida_bitmap chunks
	struct ida_bitmap *free_bitmap;
};

#define IDA_INIT(name) {IDR_INIT(name.idr), nullptr}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

EXTERN_C_BEGIN
void idr_init(struct idr *idp);
int idr_pre_get(struct idr *idp, gfp_t gfp_mask);
[[nodiscard]] int idr_get_new_above(struct idr *idp, void *ptr, int starting_id, int *id);
[[nodiscard]] int idr_get_new(struct idr *idp, void *ptr, int *id);
void *idr_find(struct idr *idp, int id);
void *idr_replace(struct idr *idp, void *ptr, int id);
void idr_remove(struct idr *idp, int id);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void idr_remove_all(struct idr *idp);
void idr_destroy(struct idr *idp);

void ida_init(struct ida *ida);
void ida_destroy(struct ida *ida);
int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
[[nodiscard]] int ida_get_new_above(struct ida *ida, int starting_id, int *p_id);
[[nodiscard]] int ida_get_new(struct ida *ida, int *p_id);
void ida_remove(struct ida *ida, int id);

// Start-up: the layer cache.
void idr_init_cache(void);
EXTERN_C_END
