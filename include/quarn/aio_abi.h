#pragma once
/* The records of asynchronous I/O that user programs share with the
 * kernel, for user programs as well as the kernel: a request (iocb), a
 * completion event (io_event) and the head of the completion ring. */

/* Commands (iocb.aio_lio_opcode); 4 to 6 are refused. */
#define IOCB_CMD_PREAD 0
#define IOCB_CMD_PWRITE 1
#define IOCB_CMD_FSYNC 2
#define IOCB_CMD_FDSYNC 3
#define IOCB_CMD_PREADV 7
#define IOCB_CMD_PWRITEV 8

/* iocb.aio_flags: signal the eventfd in aio_resfd on completion. */
#define IOCB_FLAG_RESFD 1

/* A context's id: the user address of its ring. */
typedef unsigned long aio_context_t;

#define AIO_RING_MAGIC 0xa10a10a1u
#define AIO_RING_COMPAT_FEATURES 1u
#define AIO_RING_INCOMPAT_FEATURES 0u

/* Every field is little-endian; the layout is the same for 32-bit
 * programs, whose pointers are zero-extended into the 64-bit fields. */
struct io_event {
	unsigned long long data; /* the request's aio_data */
	unsigned long long obj; /* the user address of the request */
	long long res;
	long long res2;
};

struct iocb {
	unsigned long long aio_data;
	unsigned int aio_key; /* written by the kernel: 0 */
	unsigned int aio_reserved1; /* must be 0 */
	unsigned short aio_lio_opcode;
	short aio_reqprio; /* ignored */
	unsigned int aio_fildes;
	unsigned long long aio_buf; /* data, or the segment array for the vector forms */
	unsigned long long aio_nbytes; /* bytes, or the segment count */
	long long aio_offset;
	unsigned long long aio_reserved2; /* must be 0 */
	unsigned int aio_flags;
	unsigned int aio_resfd;
};

/* The first 32 bytes of the ring at the context id's address; event slot
 * i follows at byte 32 * (i + 1). */
struct aio_ring {
	unsigned int id; /* low half of the ring's address */
	unsigned int nr; /* event slots */
	unsigned int head; /* next slot the reaper takes */
	unsigned int tail; /* next slot the kernel fills */
	unsigned int magic;
	unsigned int compat_features;
	unsigned int incompat_features;
	unsigned int header_length;
};

#ifdef __cplusplus
static_assert(sizeof(struct io_event) == 32 && __builtin_offsetof(struct io_event, res) == 16);
static_assert(sizeof(struct iocb) == 64 && __builtin_offsetof(struct iocb, aio_lio_opcode) == 16 &&
	      __builtin_offsetof(struct iocb, aio_fildes) == 20 && __builtin_offsetof(struct iocb, aio_buf) == 24 &&
	      __builtin_offsetof(struct iocb, aio_offset) == 40 && __builtin_offsetof(struct iocb, aio_flags) == 56 &&
	      __builtin_offsetof(struct iocb, aio_resfd) == 60);
static_assert(sizeof(struct aio_ring) == 32 && __builtin_offsetof(struct aio_ring, magic) == 16);
#endif
