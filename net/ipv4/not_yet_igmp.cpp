// Stand-in for IGMP until it lands: no device has joined a group.
#include <net/igmp.h>

extern "C" int ip_mc_check_member(struct in_device *in_dev, u32 group, u32 source, u16 proto) { return 0; }
