#pragma once
/* Requests of the random devices; plain C so user programs share them. */
#define RNDGETENTCNT 0x80045200   /* the input pool's count (int) */
#define RNDADDTOENTCNT 0x40045201 /* credit an int's worth of bits */
#define RNDADDENTROPY 0x40085203  /* mix a rand_pool_info, credit its count */
#define RNDZAPENTCNT 0x5204       /* start every pool afresh */
#define RNDCLEARPOOL 0x5206

/* What follows RNDADDENTROPY's pointer: the bits to credit, the bytes
   that follow. */
struct rand_pool_info {
	int entropy_count;
	int buf_size;
	unsigned int buf[];
};
