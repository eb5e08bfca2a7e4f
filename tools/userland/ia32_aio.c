/*
 * Asynchronous I/O from an i386 program without a C library: a context
 * whose 32-bit id names its ring, requests submitted through an array of
 * 32-bit pointers (600 of them submit 512), events reaped with a 32-bit
 * time-out, and the refusals of the converted calls. Prints
 * "ia32_aio: ok" and exits 0; a failed check prints "ia32_aio: fail N"
 * and exits N.
 */
#include "ia32_rt.h"
#include <quarn/aio_abi.h>

const char ia32_program_name[] = "ia32_aio";

#define O_RDWR 2
#define O_CREAT 0x40
#define O_TRUNC 0x200
#define EFAULT 14
#define EINVAL 22

#define FILE_NAME "/tmp/ia32_aio"
#define MANY 600
#define SUBMIT_CAP 512

struct ts32 {
	int sec;
	int nsec;
};

static struct iocb many_cb;
static unsigned int many[MANY];
static struct io_event events[SUBMIT_CAP];

static struct iocb request(int fd, unsigned short op, void *buf, unsigned int n, long long off, unsigned int data)
{
	struct iocb cb = {0};
	cb.aio_data = data;
	cb.aio_lio_opcode = op;
	cb.aio_fildes = (unsigned int)fd;
	cb.aio_buf = (unsigned int)buf;
	cb.aio_nbytes = n;
	cb.aio_offset = off;
	return cb;
}

static int equal(const char *a, const char *b, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	int fd = (int)sys3(IA32_NR_open, (long)FILE_NAME, O_RDWR | O_CREAT | O_TRUNC, 0600);
	check(fd >= 0, 1);

	unsigned int ctx = 7;
	check(sys2(IA32_NR_io_setup, 4, (long)&ctx) == -EINVAL, 10); /* the id must start as 0 */
	ctx = 0;
	check(sys2(IA32_NR_io_setup, 0, (long)&ctx) == -EINVAL, 11);
	check(sys2(IA32_NR_io_setup, 4, 0x10) == -EFAULT, 12);
	check(sys2(IA32_NR_io_setup, 4, (long)&ctx) == 0 && ctx != 0, 13);
	const struct aio_ring *ring = (const struct aio_ring *)ctx;
	check(ring->magic == AIO_RING_MAGIC && ring->id == ctx && ring->nr == 127 && ring->header_length == 32, 14);

	char text[] = "thirty-two bit requests";
	char back[32] = {0};
	struct iocb w = request(fd, IOCB_CMD_PWRITE, text, 23, 0, 0x1111);
	struct iocb r = request(fd, IOCB_CMD_PREAD, back, 32, 0, 0x2222);
	w.aio_key = 99;
	unsigned int list[2] = {(unsigned int)&w, (unsigned int)&r};
	check(sys3(IA32_NR_io_submit, ctx, 2, (long)list) == 2, 20);
	check(w.aio_key == 0, 21);
	struct ts32 second = {1, 0};
	struct io_event ev[4];
	check(sys6(IA32_NR_io_getevents, ctx, 2, 4, (long)ev, (long)&second, 0) == 2, 22);
	check(ev[0].data == 0x1111 && ev[0].obj == (unsigned int)&w && ev[0].res == 23 && ev[0].res2 == 0, 23);
	check(ev[1].data == 0x2222 && ev[1].obj == (unsigned int)&r && ev[1].res == 23, 24);
	check(equal(back, text, 23), 25);

	/* Nothing ready: a zero time-out answers 0; a bad one is refused. */
	struct ts32 zero = {0, 0}, bad = {0, 1000000000};
	check(sys6(IA32_NR_io_getevents, ctx, 1, 4, (long)ev, (long)&zero, 0) == 0, 30);
	check(sys6(IA32_NR_io_getevents, ctx, 1, 4, (long)ev, (long)&bad, 0) == -EINVAL, 31);
	check(sys6(IA32_NR_io_getevents, ctx, 1, 4, (long)ev, 0x10, 0) == -EFAULT, 32);
	check(sys6(IA32_NR_io_getevents, ctx, 2, 1, (long)ev, (long)&zero, 0) == -EINVAL, 33);
	check(sys6(IA32_NR_io_getevents, ctx, -1, 1, (long)ev, (long)&zero, 0) == -EINVAL, 34);
	check(sys6(IA32_NR_io_getevents, ctx + 4096, 0, 1, (long)ev, (long)&zero, 0) == -EINVAL, 35);

	/* The pointer array and the requests it names are read as the
	 * program's own memory. */
	check(sys3(IA32_NR_io_submit, ctx, 1, 0x10) == -EFAULT, 40);
	unsigned int dangling[1] = {0x10};
	check(sys3(IA32_NR_io_submit, ctx, 1, (long)dangling) == -EFAULT, 41);
	check(sys3(IA32_NR_io_submit, ctx, -1, (long)list) == -EINVAL, 42);
	check(sys3(IA32_NR_io_cancel, ctx, (long)&w, (long)ev) == -EINVAL, 43); /* long done */
	check(sys1(IA32_NR_io_destroy, ctx) == 0, 44);
	check(sys1(IA32_NR_io_destroy, ctx) == -EINVAL, 45);
	check(sys3(IA32_NR_io_submit, ctx, 2, (long)list) == -EINVAL, 46);

	/* One call submits at most 512. */
	ctx = 0;
	check(sys2(IA32_NR_io_setup, MANY, (long)&ctx) == 0, 50);
	char byte;
	many_cb = request(fd, IOCB_CMD_PREAD, &byte, 1, 3, 5);
	for (int i = 0; i < MANY; i++)
		many[i] = (unsigned int)&many_cb;
	check(sys3(IA32_NR_io_submit, ctx, MANY, (long)many) == SUBMIT_CAP, 51);
	check(sys6(IA32_NR_io_getevents, ctx, SUBMIT_CAP, SUBMIT_CAP, (long)events, (long)&second, 0) == SUBMIT_CAP,
	      52);
	check(events[SUBMIT_CAP - 1].res == 1 && events[SUBMIT_CAP - 1].data == 5 && byte == 'r', 53);
	check(sys1(IA32_NR_io_destroy, ctx) == 0, 54);

	sys1(IA32_NR_close, fd);
	sys1(IA32_NR_unlink, (long)FILE_NAME);
	put("ia32_aio: ok\n");
	return 0;
}
