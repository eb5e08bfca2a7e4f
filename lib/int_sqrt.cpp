// Integer square root, one result bit per step.
#include <quarn/kernel.h>
#include <quarn/math64.h>

unsigned long int_sqrt(unsigned long x)
{
	unsigned long op = x, res = 0;
	unsigned long one = 1UL << 62; // the largest power of four in 64 bits

	while (one > op)
		one >>= 2;
	while (one != 0) {
		if (op >= res + one) {
			op -= res + one;
			res += 2 * one;
		}
		res /= 2;
		one /= 4;
	}
	return res;
}
