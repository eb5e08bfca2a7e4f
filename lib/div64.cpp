// Division for quotients known to be small, such as seconds out of a
// nanosecond count that was just normalised.
#include <quarn/kernel.h>
#include <quarn/math64.h>

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;
	while (dividend >= divisor) {
		// Keeps the compiler from turning the loop back into a division.
		__asm__("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}
