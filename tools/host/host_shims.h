#pragma once
// What host tests may read of the shims.
#include <string>

extern "C++" std::string host_log; // text that printk produced, for checks
struct kmem_cache;
extern long host_kmalloc_live;        // kmalloc blocks not yet freed
long host_cache_live(struct kmem_cache *c); // objects of a cache not yet freed
