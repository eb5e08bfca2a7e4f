// Division by a run-time constant as a multiplication.
#include <quarn/kernel.h>
#include <quarn/reciprocal_div.h>

u32 reciprocal_value(u32 k)
{
	u64 val = (1ULL << 32) + (k - 1);
	return (u32)(val / k);
}
