#pragma once
// The RAM disk's arithmetic, apart so that the host tests it.
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/types.h>

// Deletes every unit and gives up major 1.
EXTERN_C void brd_exit(void);

// The flush-buffers ioctl.
constexpr unsigned BLKFLSBUF = 0x1261;

// Minors per unit are 1 << shift; a shift beyond the minor bits would leave
// no unit numbers (and a negative shift for the unit count).
static inline int brd_part_shift(int max_part, int *shift)
{
	if (max_part < 0)
		return -EINVAL;
	int s = 0;
	while (s < 32 && (1L << s) <= max_part)
		s++;
	if (s > MINORBITS)
		return -EINVAL;
	*shift = s;
	return 0;
}

// The backing pages a segment at sector touches: the first, and the next
// one when the segment crosses its end (then *second is set).
static inline unsigned long brd_first_page(u64 sector, size_t len, bool *second)
{
	unsigned offset = (unsigned)(sector & 7) << 9;
	*second = len > 4096 - offset;
	return sector / 8;
}
