#pragma once
// One segment of a vectored transfer.
#include <quarn/types.h>

// The most segments one vectored call takes, and how many it keeps on
// its stack.
#define UIO_MAXIOV 1024
#define UIO_FASTIOV 8

struct iovec {
	void *iov_base; // a user address, or a kernel one under a raised address limit
	size_t iov_len;
};
