// Small helpers of the network code.
#include <quarn/net.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/ratelimit.h>

// At most 10 messages in a burst, then one every 5 seconds.
static constinit DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

extern "C" int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }
EXPORT_SYMBOL(net_ratelimit);
