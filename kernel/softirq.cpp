// Software interrupts. Until they exist, only the disable depth that the
// bh lock forms nest on is kept.
#include <quarn/bottom_half.h>
#include <quarn/bug.h>

static int bh_disable_depth;

extern "C" void local_bh_disable(void) { bh_disable_depth++; }

extern "C" void local_bh_enable_ip(unsigned long ip)
{
	WARN_ON(bh_disable_depth <= 0);
	if (bh_disable_depth > 0)
		bh_disable_depth--;
}

extern "C" void local_bh_enable(void) { local_bh_enable_ip((unsigned long)__builtin_return_address(0)); }
