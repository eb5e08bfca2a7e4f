// How big the connection and expectation tables are made.
#include "nf_conntrack_internal.h"

// One bucket per 128 KiB of memory up to 1 GiB, four connections each; a
// size given at boot allows eight.
int conntrack_table_sizing(unsigned long pages, unsigned int *size)
{
	if (*size)
		return 8;
	unsigned long n = pages > 262144 ? 16384 : pages * 4096ul / 16384 / 8;
	*size = n < 32 ? 32 : (unsigned int)n;
	return 4;
}

// One expectation bucket per 256 connection buckets (at least one), four
// expectations each, counted before the allocation rounds the size up.
int conntrack_expect_sizing(unsigned int ct_buckets, unsigned int *size)
{
	if (!*size)
		*size = ct_buckets / 256 ? ct_buckets / 256 : 1;
	return 4 * (int)*size;
}

// The size a table of size buckets is allocated with: whole pages of heads.
unsigned int conntrack_rounded_size(unsigned int size)
{
	const unsigned int per_page = 4096 / sizeof(struct hlist_head);
	return (size + per_page - 1) / per_page * per_page;
}
