// Population counts by the parallel bit count, which needs no table and no
// processor feature.
#include <quarn/bitops.h>
#include <quarn/export.h>

// Counts set bits by summing neighbouring fields in place, 2, 4, then 8 bits wide; the 16- and
// 8-bit forms mask their argument and reuse the 32-bit one.
extern "C" unsigned int hweight32(unsigned int w)
{
	w = w - ((w >> 1) & 0x55555555);
	w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
	w = (w + (w >> 4)) & 0x0f0f0f0f;
	w = w + (w >> 8);
	return (w + (w >> 16)) & 0xff;
}
EXPORT_SYMBOL(hweight32);

extern "C" unsigned int hweight16(unsigned int w)
{
	return hweight32(w & 0xffff);
}
EXPORT_SYMBOL(hweight16);

extern "C" unsigned int hweight8(unsigned int w)
{
	return hweight32(w & 0xff);
}
EXPORT_SYMBOL(hweight8);

extern "C" unsigned long hweight64(u64 w)
{
	w = w - ((w >> 1) & 0x5555555555555555ULL);
	w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
	w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
	// The product's top byte sums all eight byte counts; at most 64, the total fits.
	return (w * 0x0101010101010101ULL) >> 56;
}
EXPORT_SYMBOL(hweight64);
