#pragma once
// Rate limiting for repetitive messages: at most `burst` passes in every
// window of `interval` jiffies; the passes refused are counted and
// reported when the next window opens.
#include <quarn/compiler.h>

struct rate_limit_state {
	int interval; // jiffies; 0 turns limiting off
	int burst;
	int printed;
	int missed;
	unsigned long window_start; // 0: no window open
};

#define RATELIMIT_STATE_INIT(interval, burst) {(interval), (burst), 0, 0, 0}
#define DEFINE_RATELIMIT_STATE(name, interval, burst) \
	struct rate_limit_state name = RATELIMIT_STATE_INIT(interval, burst)

EXTERN_C_BEGIN
// 1 when the caller may print now, 0 when it must drop its message.
int __ratelimit(struct rate_limit_state *rs);
extern struct rate_limit_state printk_limit_state;
EXTERN_C_END
