/*
 * The SCSI generic node from a 32-bit program: SG_IO with the 64-byte
 * header on sg0 and on sda gives the same INQUIRY data, a version-2 write
 * and read have one layout for both sizes, the version reads 30534, and
 * the disk takes a block trace set-up in i386's 64-byte record.
 * The caller made /chr_sg0 and /blk_sda. Prints "sg32: ok" and exits 0; a
 * failed check prints "sg32: fail N" and exits N.
 */
#include "ia32_rt.h"

const char ia32_program_name[] = "sg32";

#define O_RDONLY 0
#define O_RDWR 2
#define SG_IO 0x2285
#define SG_GET_VERSION_NUM 0x2282
#define ENOENT 2
#define EINVAL 22
#define EMSGSIZE 90

struct sg_io_hdr32 {
	int interface_id, dxfer_direction;
	unsigned char cmd_len, mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len, dxferp, cmdp, sbp, timeout, flags;
	int pack_id;
	unsigned int usr_ptr;
	unsigned char status, masked_status, msg_status, sb_len_wr;
	unsigned short host_status, driver_status;
	int resid;
	unsigned int duration, info;
};

struct sg_header {
	int pack_len, reply_len, pack_id, result;
	unsigned int bits;
	unsigned char sense[16];
};

/* The block trace set-up in i386's layout: 64 bytes, the sectors aligned to 4. */
struct trace_setup32 {
	char name[32];
	unsigned short act_mask;
	unsigned int buf_size, buf_nr;
	unsigned long long start_lba, end_lba;
	unsigned int pid;
};

static long ioctl(int fd, unsigned int cmd, const void *arg) { return sys3(IA32_NR_ioctl, fd, (long)cmd, (long)arg); }

static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};

/* long_err: what a 17-byte command gets (the generic node and the disk differ) */
static void inquire(int fd, unsigned char *data, int long_err, int n)
{
	static unsigned char sense[32];
	struct sg_io_hdr32 h = {0};
	h.interface_id = 'S';
	h.dxfer_direction = -3;
	h.cmd_len = 6;
	h.mx_sb_len = sizeof(sense);
	h.dxfer_len = 36;
	h.dxferp = (unsigned int)data;
	h.cmdp = (unsigned int)inquiry;
	h.sbp = (unsigned int)sense;
	h.timeout = 5000;
	check(sizeof(h) == 64, n);
	check(ioctl(fd, SG_IO, &h) == 0 && h.status == 0 && h.resid == 0, n + 1);
	h.cmd_len = 17;
	check(ioctl(fd, SG_IO, &h) == -long_err, n + 2);
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	static unsigned char a[36], b[36], reply[72], req[42];
	int sg = (int)sys3(IA32_NR_open, (long)"/chr_sg0", O_RDWR, 0);
	int sd = (int)sys3(IA32_NR_open, (long)"/blk_sda", O_RDONLY, 0);
	check(sg >= 0 && sd >= 0, 1);
	inquire(sg, a, EMSGSIZE, 10);
	inquire(sd, b, EINVAL, 20);
	for (int i = 0; i < 36; i++)
		check(a[i] == b[i], 30);
	check(a[8] == 'Q' && a[9] == 'U', 31);

	struct sg_header *h = (struct sg_header *)req;
	h->reply_len = 72;
	h->pack_id = 9;
	for (int i = 0; i < 6; i++)
		req[36 + i] = inquiry[i];
	check(sys3(IA32_NR_write, sg, (long)req, sizeof(req)) == sizeof(req), 40);
	check(sys3(IA32_NR_read, sg, (long)reply, sizeof(reply)) == sizeof(reply), 41);
	struct sg_header *r = (struct sg_header *)reply;
	check(r->pack_id == 9 && r->result == 0, 42);
	for (int i = 0; i < 36; i++)
		check(reply[36 + i] == a[i], 43);

	int v = 0;
	check(ioctl(sg, SG_GET_VERSION_NUM, &v) == 0 && v == 30534, 50);

	/* a block trace set up through the disk with the 32-bit record */
	static struct trace_setup32 ts;
	check(sizeof(ts) == 64, 60);
	ts.buf_nr = 2;
	check(ioctl(sd, 0xc0401273, &ts) == -EINVAL, 61);
	ts.buf_size = 4096;
	ts.end_lba = 100;
	check(ioctl(sd, 0xc0401273, &ts) == 0 && same(ts.name, "sda"), 62);
	check(ioctl(sd, 0xc0401273, &ts) == -ENOENT, 63);
	check(ioctl(sd, 0x1274, 0) == 0 && ioctl(sd, 0x1275, 0) == 0 && ioctl(sd, 0x1276, 0) == 0, 64);
	sys1(IA32_NR_close, sg);
	sys1(IA32_NR_close, sd);
	put("sg32: ok\n");
	return 0;
}
