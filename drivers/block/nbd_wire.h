#pragma once
// The network block device's pure parts: its wire headers in network order
// and its size rules, apart so that the host tests them.
#include <quarn/errno.h>
#include <quarn/nbd.h>
#include <quarn/types.h>

static inline u32 nbd_be32(u32 x) { return __builtin_bswap32(x); }
static inline u64 nbd_be64(u64 x) { return __builtin_bswap64(x); }

// A request header as it goes on the wire; the handle is the device's
// own sequence number, never a kernel address.
static inline void nbd_build_request(struct nbd_request *r, u32 type, u64 handle, u64 from, u32 len)
{
	r->magic = nbd_be32(NBD_REQUEST_MAGIC);
	r->type = nbd_be32(type);
	u64 h = nbd_be64(handle);
	__builtin_memcpy(r->handle, &h, 8);
	r->from = nbd_be64(from);
	r->len = nbd_be32(len);
}

// 0 with the reply's error and handle, or -EPROTO with the magic as read
// (converted from network order) for the message.
static inline int nbd_parse_reply(const struct nbd_reply *r, u32 *error, u64 *handle, u32 *magic)
{
	*magic = nbd_be32(r->magic);
	if (*magic != NBD_REPLY_MAGIC)
		return -EPROTO;
	*error = nbd_be32(r->error);
	u64 h;
	__builtin_memcpy(&h, r->handle, 8);
	*handle = nbd_be64(h);
	return 0;
}

struct nbd_size {
	int blk_size;
	u64 byte_size;
};

// set-blksize: powers of two from 512 to 4096 only; the size is rounded
// down to the new block size. -EINVAL changes nothing.
static inline int nbd_set_blksize(struct nbd_size *s, unsigned long arg)
{
	if (arg < 512 || arg > 4096 || (arg & (arg - 1)))
		return -EINVAL;
	s->blk_size = (int)arg;
	s->byte_size &= ~(u64)(arg - 1);
	return 0;
}

static inline int nbd_set_size(struct nbd_size *s, unsigned long arg)
{
	s->byte_size = (u64)arg & ~(u64)(s->blk_size - 1);
	return 0;
}

// set-size-blocks: a product that overflows is refused.
static inline int nbd_set_size_blocks(struct nbd_size *s, unsigned long arg)
{
	u64 bytes;
	if (__builtin_mul_overflow((u64)s->blk_size, (u64)arg, &bytes))
		return -EINVAL;
	s->byte_size = bytes;
	return 0;
}
