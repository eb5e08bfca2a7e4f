// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/rtnetlink.h>

extern "C" {

// Route cache information (destination cache): no route record exists yet
// to describe, so nothing is put.
int rtnl_put_cacheinfo(struct skbuff *, struct dst *, u32, u32, u32, long, u32) { return 0; }

} // extern "C"
