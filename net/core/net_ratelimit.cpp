// The rate limit of the network code's messages.
#include <quarn/net.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/ratelimit.h>

// At most 10 messages in a burst, then one every 5 seconds; net.core's
// message_cost and message_burst set both.
extern "C" {
constinit DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);
}

extern "C" int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }
EXPORT_SYMBOL(net_ratelimit);
