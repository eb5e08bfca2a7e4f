// The zlib compressor's work areas on the host.
#include <quarn/slab.h>
#include <quarn/vmalloc.h>

extern "C" void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }
extern "C" void vfree(const void *p) { kfree(p); }
