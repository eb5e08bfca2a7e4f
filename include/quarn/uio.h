#pragma once
// One segment of a vectored transfer.
#include <quarn/types.h>

struct iovec {
	void *iov_base; // a user address, or a kernel one under a raised address limit
	size_t iov_len;
};
