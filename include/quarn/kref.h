#pragma once
// A bare reference count for objects that free themselves when the last
// user lets go. The release function runs in the context of whoever drops
// the last reference.
#include <quarn/compiler.h>

struct kref {
	atomic_t refcount;
};

EXTERN_C_BEGIN
void kref_init(struct kref *kref);
void kref_get(struct kref *kref);
// 1 when this drop was the last one and release ran, else 0.
int kref_put(struct kref *kref, void (*release)(struct kref *kref));
EXTERN_C_END
