// Stand-in for IGMP's files; its own code replaces it.
#include <net/igmp.h>

extern "C" {
int igmp_mc_proc_init(void) { return 0; }
} // extern "C"
