// Stand-ins for the volume side's parts that are not here yet.
#include "ntfs.h"

// Every volume may be written until the mount-time state checks land.
extern "C" int ntfs_mount_checks(struct ntfs_volume *) { return 0; }
