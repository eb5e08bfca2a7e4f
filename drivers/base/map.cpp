// Device-number map: ranges of device numbers, each with a probe routine;
// a look-up tries the narrowest range holding the number first and falls
// back to wider ones when a probe declines.
#include <quarn/kobj_map.h>
#include <quarn/errno.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/slab.h>

static inline u64 dev_major(u64 dev) { return dev >> 20; }

// The chains a range enters: one per major it spans, but never a chain
// twice.
static unsigned int range_span(u32 dev, u64 range)
{
	u64 last = (u64)dev + range - 1;
	u64 n = dev_major(last) - dev_major(dev) + 1;
	return n > KOBJ_MAP_CHAINS ? KOBJ_MAP_CHAINS : (unsigned int)n;
}

extern "C" int kobj_map_add(struct kobj_map *domain, u32 dev, u64 range, struct module *owner,
			    kobj_probe_t *probe, kobj_lock_t *lock, void *data)
{
	if (range == 0)
		return -EINVAL;
	unsigned int n = range_span(dev, range);
	auto *p = static_cast<struct kobj_probe *>(kcalloc(n, sizeof(struct kobj_probe), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++)
		p[i] = {.next = nullptr, .dev = dev, .range = range, .owner = owner,
			.get = probe, .lock = lock, .data = data};

	mutex_guard g(*domain->lock);
	for (unsigned int i = 0; i < n; i++) {
		struct kobj_probe **s = &domain->probes[(dev_major(dev) + i) % KOBJ_MAP_CHAINS];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	return 0;
}

extern "C" void kobj_map_remove(struct kobj_map *domain, u32 dev, u64 range)
{
	if (range == 0)
		return;
	unsigned int n = range_span(dev, range);
	struct kobj_probe *found = nullptr;
	{
		mutex_guard g(*domain->lock);
		for (unsigned int i = 0; i < n; i++) {
			struct kobj_probe **s = &domain->probes[(dev_major(dev) + i) % KOBJ_MAP_CHAINS];
			for (; *s; s = &(*s)->next) {
				struct kobj_probe *p = *s;
				if (p->dev == dev && p->range == range) {
					*s = p->next;
					if (!found)
						found = p;
					break;
				}
			}
		}
	}
	kfree(found);
}

extern "C" struct kobject *kobj_map_lookup(struct kobj_map *domain, u32 dev, int *index)
{
	// Kept across retries: after a probe declined, only narrower ranges
	// are worth asking.
	u64 best = ~0ull;
retry:
	mutex_lock(domain->lock);
	for (struct kobj_probe *p = domain->probes[dev_major(dev) % KOBJ_MAP_CHAINS]; p; p = p->next) {
		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		if (p->range - 1 >= best)
			break;
		if (!try_module_get(p->owner))
			continue;
		struct module *owner = p->owner;
		kobj_probe_t *probe = p->get;
		void *data = p->data;
		best = p->range - 1;
		*index = (int)(dev - p->dev);
		if (p->lock && p->lock(dev, data) < 0) {
			module_put(owner);
			continue;
		}
		mutex_unlock(domain->lock);
		struct kobject *kobj = probe(dev, index, data);
		// Once the probe has run, its module may go.
		module_put(owner);
		if (kobj)
			return kobj;
		goto retry;
	}
	mutex_unlock(domain->lock);
	return nullptr;
}

extern "C" struct kobj_map *kobj_map_create(kobj_probe_t *base_probe, struct mutex *lock)
{
	auto *p = static_cast<struct kobj_map *>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
	auto *base = static_cast<struct kobj_probe *>(kzalloc(sizeof(struct kobj_probe), GFP_KERNEL));
	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	// Every chain ends here, so a number nobody registered reaches the
	// owner's fallback.
	base->dev = 1;
	base->range = ~0ull;
	base->get = base_probe;
	for (auto &chain : p->probes)
		chain = base;
	p->lock = lock;
	return p;
}
