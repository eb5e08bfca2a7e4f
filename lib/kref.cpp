// Reference counts. The increments and decrements are atomic and fully
// ordered, so that everything done through a reference is visible to
// whoever runs the release.
#include <quarn/kref.h>
#include <quarn/bug.h>
#include <quarn/slab.h>
#include <quarn/export.h>

extern "C" void kref_init(struct kref *kref)
{
	__atomic_store_n(&kref->refcount.counter, 1, __ATOMIC_SEQ_CST);
}
EXPORT_SYMBOL(kref_init);

extern "C" void kref_get(struct kref *kref)
{
	WARN_ON(!__atomic_load_n(&kref->refcount.counter, __ATOMIC_RELAXED));
	__atomic_add_fetch(&kref->refcount.counter, 1, __ATOMIC_SEQ_CST);
}
EXPORT_SYMBOL(kref_get);

// kfree as release would free the kref itself, not the object around it.
extern "C" int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	WARN_ON(!release);
	WARN_ON(release == (void (*)(struct kref *))kfree);

	if (__atomic_sub_fetch(&kref->refcount.counter, 1, __ATOMIC_SEQ_CST) == 0) {
		// Reported above; jumping to address 0 would only add an oops.
		if (release)
			release(kref);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(kref_put);
