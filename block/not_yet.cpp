// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/genhd.h>
#include <quarn/printk.h>
#include <quarn/iocontext.h>

// The disk registry: no disks exist yet, so no name finds one.
u32 disk_lookup_by_name(const char *name, int partition) { return 0; }
// The disk registry: with no disks there are no partitions to list.
void print_all_partitions(void) {}

EXTERN_C_BEGIN
// I/O contexts: none can be made yet, so the copy at fork fails as out of memory.
struct io_context *io_context_alloc(gfp_t gfp_flags, int node) { return nullptr; }
// I/O contexts: no scheduler data to free, the reference only is dropped.
void put_io_context(struct io_context *ioc) { atomic_dec(&ioc->refcount); }
EXTERN_C_END
