// A user that typed the owner's values a second time.
#include "ring.h"

#define RING_SLOTS 8
namespace {
constexpr unsigned ring_size = 64;
} // namespace
enum { RING_BUSY = 2 };

// Local to a table and #undef'd after it: not counted.
#define ENTRY(x) x,
static const int table[] = { ENTRY(1) ENTRY(2) };
#undef ENTRY

int ring_used(void)
{
	const int limit = 3; // function scope: not counted
	return limit + table[0];
}
