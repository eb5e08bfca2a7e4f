// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/genhd.h>
#include <quarn/printk.h>

// The disk registry: no disks exist yet, so no name finds one.
u32 disk_lookup_by_name(const char *name, int partition) { return 0; }
// The disk registry: with no disks there are no partitions to list.
void print_all_partitions(void) {}
