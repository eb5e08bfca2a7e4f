#pragma once
// Which object serves a device number: ranges of numbers with a probe
// routine each, the narrowest range tried first.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct kobject;
struct module;
struct mutex;

typedef struct kobject *kobj_probe_t(u32 dev, int *index, void *data);
typedef int kobj_lock_t(u32 dev, void *data);

// One chain per major number modulo this (not a power of two on purpose:
// majors that are 256 apart still spread).
#define KOBJ_MAP_CHAINS 255

struct kobj_probe {
	struct kobj_probe *next;
	u32 dev;
	u64 range;
	struct module *owner;
	kobj_probe_t *get;
	kobj_lock_t *lock;
	void *data;
};

struct kobj_map {
	// each chain in increasing range, ending in the base entry
	struct kobj_probe *probes[KOBJ_MAP_CHAINS];
	struct mutex *lock; // the owner's; guards every chain
};

EXTERN_C_BEGIN
struct kobj_map *kobj_map_create(kobj_probe_t *base_probe, struct mutex *lock);
[[nodiscard]] int kobj_map_add(struct kobj_map *domain, u32 dev, u64 range, struct module *owner,
			       kobj_probe_t *probe, kobj_lock_t *lock, void *data);
void kobj_map_remove(struct kobj_map *domain, u32 dev, u64 range);
struct kobject *kobj_map_lookup(struct kobj_map *domain, u32 dev, int *index);
EXTERN_C_END
