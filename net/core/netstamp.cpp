// Sockets that want receive time stamps; packets are stamped on arrival
// only while one does.
#include <quarn/net.h>
#include <quarn/export.h>
#include <quarn/atomic.h>

constinit atomic_t netstamp_needed = ATOMIC_INIT(0);

extern "C" void net_enable_timestamp(void) { atomic_inc(&netstamp_needed); }
EXPORT_SYMBOL(net_enable_timestamp);

extern "C" void net_disable_timestamp(void) { atomic_dec(&netstamp_needed); }
EXPORT_SYMBOL(net_disable_timestamp);
