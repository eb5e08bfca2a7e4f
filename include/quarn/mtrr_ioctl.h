#pragma once
/* /proc/mtrr's ioctl records and requests; plain C so user programs share
 * them. Bases are bytes, or pages for the page requests. */
struct mtrr_sentry {
	unsigned long long base; // bytes, or pages for the page requests
	unsigned int size;
	unsigned int type;
};

struct mtrr_gentry {
	unsigned long long base;
	unsigned int size;
	unsigned int regnum;
	unsigned int type;
	unsigned int _pad;
};

// The 32-bit programs' records.
struct mtrr_sentry32 {
	unsigned int base, size, type;
};
struct mtrr_gentry32 {
	unsigned int regnum, base, size, type;
};

// Requests: 'M' << 8 | n, with the record's size and direction.
#define MTRR_IOC_NR(n, dir, size) ((dir) << 30 | (size) << 16 | 0x4d00 | (n))
#define MTRRIOC_ADD_ENTRY MTRR_IOC_NR(0, 1u, 16u)
#define MTRRIOC_SET_ENTRY MTRR_IOC_NR(1, 1u, 16u)
#define MTRRIOC_DEL_ENTRY MTRR_IOC_NR(2, 1u, 16u)
#define MTRRIOC_GET_ENTRY MTRR_IOC_NR(3, 3u, 24u)
#define MTRRIOC_KILL_ENTRY MTRR_IOC_NR(4, 1u, 16u)
#define MTRRIOC_ADD_PAGE_ENTRY MTRR_IOC_NR(5, 1u, 16u)
#define MTRRIOC_SET_PAGE_ENTRY MTRR_IOC_NR(6, 1u, 16u)
#define MTRRIOC_DEL_PAGE_ENTRY MTRR_IOC_NR(7, 1u, 16u)
#define MTRRIOC_GET_PAGE_ENTRY MTRR_IOC_NR(8, 3u, 24u)
#define MTRRIOC_KILL_PAGE_ENTRY MTRR_IOC_NR(9, 1u, 16u)
#define MTRRIOC32_ADD_ENTRY MTRR_IOC_NR(0, 1u, 12u)
#define MTRRIOC32_SET_ENTRY MTRR_IOC_NR(1, 1u, 12u)
#define MTRRIOC32_DEL_ENTRY MTRR_IOC_NR(2, 1u, 12u)
#define MTRRIOC32_GET_ENTRY MTRR_IOC_NR(3, 3u, 16u)
#define MTRRIOC32_KILL_ENTRY MTRR_IOC_NR(4, 1u, 12u)
#define MTRRIOC32_ADD_PAGE_ENTRY MTRR_IOC_NR(5, 1u, 12u)
#define MTRRIOC32_SET_PAGE_ENTRY MTRR_IOC_NR(6, 1u, 12u)
#define MTRRIOC32_DEL_PAGE_ENTRY MTRR_IOC_NR(7, 1u, 12u)
#define MTRRIOC32_GET_PAGE_ENTRY MTRR_IOC_NR(8, 3u, 16u)
#define MTRRIOC32_KILL_PAGE_ENTRY MTRR_IOC_NR(9, 1u, 12u)

