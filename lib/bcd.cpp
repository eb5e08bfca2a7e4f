// Binary-coded decimal, as the CMOS clock keeps its fields.
#include <quarn/kernel.h>
#include <quarn/bcd.h>

unsigned int bcd2bin(unsigned char val)
{
	return (val & 0x0f) + (val >> 4) * 10;
}

unsigned char bin2bcd(unsigned int val)
{
	return ((val / 10) << 4) + val % 10;
}
