// Small helpers of the network code.
#include <quarn/net.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/ratelimit.h>
#include <quarn/atomic.h>

// At most 10 messages in a burst, then one every 5 seconds; net.core's
// message_cost and message_burst set both.
extern "C" {
constinit DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);
}

extern "C" int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }
EXPORT_SYMBOL(net_ratelimit);

// Sockets that want receive time stamps; packets are stamped on arrival
// only while one does.
static constinit atomic_t netstamp_needed = ATOMIC_INIT(0);

extern "C" void net_enable_timestamp(void) { atomic_inc(&netstamp_needed); }
EXPORT_SYMBOL(net_enable_timestamp);

extern "C" void net_disable_timestamp(void) { atomic_dec(&netstamp_needed); }
EXPORT_SYMBOL(net_disable_timestamp);

extern "C" int net_timestamp_wanted(void) { return atomic_read(&netstamp_needed) > 0; }

extern "C" u32 in_aton(const char *text)
{
	u32 l = 0;
	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*text) {
			u32 val = 0;
			while (*text && *text != '.' && *text != '\n')
				val = val * 10 + (u32)(*text++ - '0');
			l |= val;
			if (*text)
				text++;
		}
	}
	return __builtin_bswap32(l);
}
EXPORT_SYMBOL(in_aton);
