#pragma once
// The network block device's control commands and its wire records; all
// integers on the wire are big-endian.
#include <quarn/types.h>

#define NBD_SET_SOCK 0xAB00
#define NBD_SET_BLKSIZE 0xAB01
#define NBD_SET_SIZE 0xAB02
#define NBD_DO_IT 0xAB03
#define NBD_CLEAR_SOCK 0xAB04
#define NBD_CLEAR_QUE 0xAB05
#define NBD_PRINT_DEBUG 0xAB06
#define NBD_SET_SIZE_BLOCKS 0xAB07
#define NBD_DISCONNECT 0xAB08
#define NBD_SET_TIMEOUT 0xAB09

#define NBD_REQUEST_MAGIC 0x25609513u
#define NBD_REPLY_MAGIC 0x67446698u

#define NBD_CMD_READ 0
#define NBD_CMD_WRITE 1
#define NBD_CMD_DISC 2

struct nbd_request {
	u32 magic;
	u32 type;
	char handle[8];
	u64 from;
	u32 len;
} __attribute__((packed));

struct nbd_reply {
	u32 magic;
	u32 error;
	char handle[8];
};

#ifdef __cplusplus
static_assert(sizeof(struct nbd_request) == 28 && __builtin_offsetof(struct nbd_request, from) == 16);
static_assert(sizeof(struct nbd_reply) == 16);
#endif
