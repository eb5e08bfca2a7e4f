/* The AHCI and ATAPI disks: each needs the disk its boot check attaches. */
#include "utest_util.h"

/* A SATA disk behind AHCI (the 64 MiB image ata_boot.py makes): the
 * host's sector patterns read back through sd, O_DIRECT writes read back,
 * and the commands libata answers itself or passes through. */
static void ata_pattern(unsigned long long lba, unsigned char *out)
{
	char line[64];
	int n = snprintf(line, sizeof(line), "QUARN LBA %016llx ", lba);
	for (int i = 0; i < 512; i++)
		out[i] = line[i % n];
}

static int ata_sg(int fd, const unsigned char *cdb, int cdb_len, int dir, void *buf, int len,
		  unsigned char *sense)
{
	struct sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	memset(sense, 0, 32);
	h.interface_id = 'S';
	h.dxfer_direction = dir;
	h.cmd_len = cdb_len;
	h.mx_sb_len = 32;
	h.dxfer_len = len;
	h.dxferp = (unsigned long)buf;
	h.cmdp = (unsigned long)cdb;
	h.sbp = (unsigned long)sense;
	h.timeout = 10000;
	if (ioctl(fd, SG_IO, &h) != 0)
		return -1;
	return h.status;
}

/* Sense key, ASC and ASCQ of fixed or descriptor sense, as one number. */
static unsigned ata_sense_code(const unsigned char *s)
{
	if ((s[0] & 0x7f) >= 0x72)
		return s[1] << 16 | s[2] << 8 | s[3];
	return (s[2] & 0xf) << 16 | s[12] << 8 | s[13];
}

/* A read that fails once at the disk's sector 2048 (QEMU's blkdebug):
 * error handling retries it and the host's bytes arrive. */
static void case_ata_read_error_once(void)
{
	unsigned char want_sector[512];
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDONLY | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(4096, 0);
	CHECK(buf != NULL);
	CHECK(pread(fd, buf, 4096, 2048 * 512LL) == 4096);
	ata_pattern(2048, want_sector);
	CHECK(memcmp(buf, want_sector, 512) == 0);
	/* Its neighbours and the disk afterwards read right. */
	CHECK(pread(fd, buf, 4096, 0) == 4096);
	CHECK(pread(fd, buf, 4096, 131064 * 512LL) == 4096);
	ata_pattern(131071, want_sector);
	CHECK(memcmp(buf + 3584, want_sector, 512) == 0);
	close(fd);
	free(buf);
	unlink("/blk_sda");
}

/* A 3 TiB disk (sparse on the host, no table): the host's sectors on
 * both sides of the 28-bit and 32-bit limits and the last one, 64 KiB
 * written below and across each limit, the two READ CAPACITY forms and a cache
 * flush through SG_IO. */
static void case_ata_big_disk(void)
{
	static const unsigned long long last = 3ull * 1024 * 1024 * 1024 * 2 - 1;
	static const unsigned long long lbas[] = {(1ull << 28) - 1, 1ull << 28, (1ull << 32) + 7, last};
	unsigned char want_sector[512], sense[32];
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(65536, 0);
	CHECK(buf != NULL);
	for (unsigned i = 0; i < sizeof(lbas) / sizeof(lbas[0]); i++) {
		CHECK(pread(fd, buf, 512, (off_t)(lbas[i] * 512)) == 512);
		ata_pattern(lbas[i], want_sector);
		CHECK(memcmp(buf, want_sector, 512) == 0);
	}
	static const unsigned long long across[] = {4096, (1ull << 28) - 64, (1ull << 32) - 64};
	for (unsigned i = 0; i < 3; i++) {
		for (int j = 0; j < 65536; j++)
			buf[j] = (unsigned char)(j * 13 + i);
		CHECK(pwrite(fd, buf, 65536, (off_t)(across[i] * 512)) == 65536);
		memset(buf, 0, 65536);
		CHECK(pread(fd, buf, 65536, (off_t)(across[i] * 512)) == 65536);
		for (int j = 0; j < 65536; j++)
			if (buf[j] != (unsigned char)(j * 13 + i)) {
				printf("utest: across %u byte %d is %#x\n", i, j, buf[j]);
				CHECK(0);
			}
	}
	unsigned char rc10[10] = {0x25}, rc16[16] = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32};
	unsigned char cap[32] = {0};
	CHECK(ata_sg(fd, rc10, 10, SG_DXFER_FROM_DEV, cap, 8, sense) == 0);
	CHECK(cap[0] == 0xff && cap[1] == 0xff && cap[2] == 0xff && cap[3] == 0xff);
	CHECK(ata_sg(fd, rc16, 16, SG_DXFER_FROM_DEV, cap, 32, sense) == 0);
	unsigned long long got = 0;
	for (int i = 0; i < 8; i++)
		got = got << 8 | cap[i];
	CHECK(got == last);
	unsigned char sync[10] = {0x35};
	CHECK(ata_sg(fd, sync, 10, SG_DXFER_NONE, NULL, 0, sense) == 0);
	close(fd);
	free(buf);
	unlink("/blk_sda");
}

/* Reads of sector 2048 fail every time: the 4 KiB holding it gives EIO,
 * its neighbours read right and the disk works on. */
static void case_ata_read_error_always(void)
{
	unsigned char want_sector[512];
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDONLY | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(4096, 0);
	CHECK(buf != NULL);
	errno = 0;
	CHECK(pread(fd, buf, 4096, 2048 * 512LL) == -1 && errno == EIO);
	CHECK(pread(fd, buf, 4096, 2040 * 512LL) == 4096);
	CHECK(pread(fd, buf, 4096, 131064 * 512LL) == 4096);
	ata_pattern(131071, want_sector);
	CHECK(memcmp(buf + 3584, want_sector, 512) == 0);
	close(fd);
	free(buf);
	unlink("/blk_sda");
}

/* An empty CD drive on the second AHCI port, through sg1: INQUIRY by
 * packet says CD-ROM, TEST UNIT READY says no medium (2/3a), and the
 * drive answers again afterwards. */
static void case_ata_atapi_empty(void)
{
	unsigned char sense[32], inq[36] = {0};
	unlink("/chr_sg1");
	CHECK(mknod("/chr_sg1", S_IFCHR | 0600, makedev(21, 1)) == 0);
	int fd = open("/chr_sg1", O_RDWR);
	CHECK(fd >= 0);
	unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	CHECK(ata_sg(fd, inquiry, 6, SG_DXFER_FROM_DEV, inq, 36, sense) == 0);
	CHECK((inq[0] & 0x1f) == 5);
	unsigned char tur[6] = {0};
	for (int i = 0; i < 3; i++) {
		CHECK(ata_sg(fd, tur, 6, SG_DXFER_NONE, NULL, 0, sense) == 2);
		if ((ata_sense_code(sense) >> 8) == 0x023a)
			break;
		CHECK(i < 2); /* a unit attention may come first */
	}
	CHECK(ata_sg(fd, inquiry, 6, SG_DXFER_FROM_DEV, inq, 36, sense) == 0);
	close(fd);
	unlink("/chr_sg1");
}

/* A CD drive holding an ISO 9660 image on the second port: /proc/scsi/scsi
 * lists it as a CD-ROM, READ CAPACITY gives the image's 2048-byte blocks
 * and READ(10) of block 16 the primary volume descriptor; the host
 * compares the printed count and sum with its own image. */
static void case_ata_atapi_iso(void)
{
	unsigned char sense[32], cap[8] = {0};
	char text[1024] = {0};
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int pfd = open("/proc/scsi/scsi", O_RDONLY);
	CHECK(pfd >= 0);
	CHECK(read(pfd, text, sizeof(text) - 1) > 0);
	close(pfd);
	CHECK(strstr(text, "Type:   CD-ROM") != NULL);
	unlink("/chr_sg1");
	CHECK(mknod("/chr_sg1", S_IFCHR | 0600, makedev(21, 1)) == 0);
	int fd = open("/chr_sg1", O_RDWR);
	CHECK(fd >= 0);
	unsigned char rc10[10] = {0x25};
	int status = -1;
	for (int i = 0; i < 3 && status != 0; i++) /* a unit attention may come first */
		status = ata_sg(fd, rc10, 10, SG_DXFER_FROM_DEV, cap, 8, sense);
	CHECK(status == 0);
	unsigned last = (unsigned)cap[0] << 24 | cap[1] << 16 | cap[2] << 8 | cap[3];
	unsigned blksz = (unsigned)cap[4] << 24 | cap[5] << 16 | cap[6] << 8 | cap[7];
	CHECK(blksz == 2048);
	printf("utest: atapi capacity %u blocks\n", last + 1);
	unsigned char *buf = malloc(2048);
	CHECK(buf != NULL);
	memset(buf, 0, 2048);
	unsigned char rd10[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
	CHECK(ata_sg(fd, rd10, 10, SG_DXFER_FROM_DEV, buf, 2048, sense) == 0);
	CHECK(memcmp(buf + 1, "CD001", 5) == 0);
	unsigned h = 0x811c9dc5;
	for (int i = 0; i < 2048; i++)
		h = (h ^ buf[i]) * 0x01000193;
	printf("utest: atapi block 16 sum %08x\n", h);
	/* READ TOC asking for more than its 4-byte buffer holds (the queue adds
	 * its drain entry behind such commands): the header arrives. */
	unsigned char toc_cdb[10] = {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0};
	unsigned char toc[4] = {0};
	CHECK(ata_sg(fd, toc_cdb, 10, SG_DXFER_FROM_DEV, toc, 4, sense) == 0);
	CHECK(toc[0] == 0 && toc[1] == 0x12 && toc[2] == 1 && toc[3] == 1);
	/* Past the end the drive refuses, and still reads afterwards. */
	unsigned past = last + 1;
	unsigned char rd_past[10] = {0x28, 0, past >> 24, past >> 16, past >> 8, past, 0, 0, 1, 0};
	CHECK(ata_sg(fd, rd_past, 10, SG_DXFER_FROM_DEV, buf, 2048, sense) == 2);
	CHECK(ata_sg(fd, rd10, 10, SG_DXFER_FROM_DEV, buf, 2048, sense) == 0);
	CHECK(memcmp(buf + 1, "CD001", 5) == 0);
	free(buf);
	close(fd);
	unlink("/chr_sg1");
}

/* Pages of [p, p + size) the kernel placed at or above 4 GiB. */
static int pages_above_4g(const void *p, size_t size)
{
	int fd = open("/proc/self/pagemap", O_RDONLY), high = 0;
	if (fd < 0)
		return -1;
	for (size_t off = 0; off < size; off += 4096) {
		unsigned long long entry = 0;
		if (pread(fd, &entry, 8, ((unsigned long)p + off) / 4096 * 8) != 8)
			break;
		if ((entry >> 63) && (entry & ((1ull << 55) - 1)) >= 0x100000)
			high++;
	}
	close(fd);
	return high;
}

/* On a machine with memory above 4 GiB, 1 MiB written and read back
 * directly through buffers in that memory: the commands must carry the
 * upper halves of the addresses. The host checks what the disk holds. */
static void case_ata_dma_above_4g(void)
{
	mount_proc();
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	const size_t size = 1 << 20;
	unsigned char *out = blk_buffer(size, 0x3c), *in = blk_buffer(size, 0);
	CHECK(out != NULL && in != NULL);
	int high_out = pages_above_4g(out, size), high_in = pages_above_4g(in, size);
	say("utest: pages above 4 GiB: %d written, %d read\n", high_out, high_in);
	CHECK(high_out > 128 && high_in > 128);
	CHECK(pwrite(fd, out, size, 16384 * 512LL) == (ssize_t)size);
	CHECK(fsync(fd) == 0);
	CHECK(pread(fd, in, size, 16384 * 512LL) == (ssize_t)size);
	CHECK(all_bytes(in, size, 0x3c));
	close(fd);
	free(out);
	free(in);
	unlink("/blk_sda");
}

/* A disk stopped through SG_IO, then power-off: at shutdown the disk's own
 * stop is skipped with a warning and its completion comes 5 s later from a
 * timer, which must run the completion the command was issued with. Ends
 * the machine. */
static void case_ata_stopped_disk_powers_off(void)
{
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDWR);
	CHECK(fd >= 0);
	unsigned char sense[32], stop[6] = {0x1b, 0, 0, 0, 0, 0};
	CHECK(ata_sg(fd, stop, 6, SG_DXFER_NONE, NULL, 0, sense) == 0);
	close(fd);
	say("utest: disk stopped, powering off\n");
	sync();
	syscall(SYS_reboot, 0xfee1dead, 672274793, 0x4321fedc, NULL);
	fail_at(__LINE__, "power-off returned");
}

/* Writes meeting an error at sector 2048: met once, the O_DIRECT write
 * succeeds; met every time, it gives EIO and a write elsewhere still
 * succeeds. The host checks what arrived. */
static void case_ata_write_error(void)
{
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(4096, 0x5a);
	CHECK(buf != NULL);
	int rc = pwrite(fd, buf, 4096, 2048 * 512LL);
	printf("utest: write at 2048: %d errno %d\n", rc, rc < 0 ? errno : 0);
	memset(buf, 0xa5, 4096);
	CHECK(pwrite(fd, buf, 4096, 8192 * 512LL) == 4096);
	CHECK(fsync(fd) == 0 || errno == EIO);
	close(fd);
	free(buf);
	unlink("/blk_sda");
}

static void case_ata_disk(void)
{
	static const char want[] = "  Vendor: ATA      Model: QUARN SATA DISK  Rev: 1.25\n";
	char text[512] = {0};
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int pfd = open("/proc/scsi/scsi", O_RDONLY);
	CHECK(pfd >= 0);
	CHECK(read(pfd, text, sizeof(text) - 1) > 0);
	CHECK(strstr(text, want) != NULL);
	close(pfd);
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(65536, 0), want_sector[512], sense[32];
	CHECK(buf != NULL);
	/* The host's patterns, through sd. */
	static const unsigned long long lbas[] = {2048, 131071};
	for (unsigned i = 0; i < sizeof(lbas) / sizeof(lbas[0]); i++) {
		CHECK(pread(fd, buf, 4096, (off_t)lbas[i] * 512) == 4096 ||
		      pread(fd, buf, 512, (off_t)lbas[i] * 512) == 512);
		ata_pattern(lbas[i], want_sector);
		CHECK(memcmp(buf, want_sector, 512) == 0);
	}
	/* 64 KiB written directly, then read back. */
	for (int i = 0; i < 65536; i++)
		buf[i] = (unsigned char)(i * 7 + 3);
	CHECK(pwrite(fd, buf, 65536, 40960 * 512LL) == 65536);
	memset(buf, 0, 65536);
	CHECK(pread(fd, buf, 65536, 40960 * 512LL) == 65536);
	for (int i = 0; i < 65536; i++)
		if (buf[i] != (unsigned char)(i * 7 + 3)) {
			printf("utest: byte %d is %#x\n", i, buf[i]);
			CHECK(0);
		}
	/* Answers libata builds itself. */
	unsigned char rc10[10] = {0x25}, rc16[16] = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32};
	unsigned char cap[32] = {0};
	CHECK(ata_sg(fd, rc10, 10, SG_DXFER_FROM_DEV, cap, 8, sense) == 0);
	CHECK(cap[0] == 0 && cap[1] == 0x01 && cap[2] == 0xff && cap[3] == 0xff && cap[6] == 2 && cap[7] == 0);
	CHECK(ata_sg(fd, rc16, 16, SG_DXFER_FROM_DEV, cap, 32, sense) == 0);
	CHECK(cap[4] == 0 && cap[5] == 0x01 && cap[6] == 0xff && cap[7] == 0xff && cap[10] == 2 && cap[11] == 0);
	unsigned char vpd0[6] = {0x12, 1, 0x00, 0, 64, 0}, pages[64] = {0};
	CHECK(ata_sg(fd, vpd0, 6, SG_DXFER_FROM_DEV, pages, 64, sense) == 0);
	CHECK(pages[3] == 5 && memcmp(pages + 4, "\x00\x80\x83\x89\xb1", 5) == 0);
	unsigned char vpd80[6] = {0x12, 1, 0x80, 0, 64, 0};
	CHECK(ata_sg(fd, vpd80, 6, SG_DXFER_FROM_DEV, pages, 64, sense) == 0);
	CHECK(memcmp(pages + 4, "QS0001", 6) == 0);
	unsigned char *vpd89 = blk_buffer(1024, 0);
	unsigned char vpd89cdb[6] = {0x12, 1, 0x89, 0x02, 0x40, 0};
	CHECK(ata_sg(fd, vpd89cdb, 6, SG_DXFER_FROM_DEV, vpd89, 576, sense) == 0);
	CHECK(vpd89[2] == 0x02 && vpd89[3] == 0x38 && memcmp(vpd89 + 8, "quarn   libata          ", 24) == 0);
	unsigned char ms[6] = {0x1a, 0, 0x3f, 0, 255, 0}, msd[255] = {0};
	CHECK(ata_sg(fd, ms, 6, SG_DXFER_FROM_DEV, msd, 255, sense) == 0);
	CHECK(msd[0] + 1 == 56 && msd[3] == 8);
	unsigned char verify[10] = {0x2f, 0, 0, 0x02, 0, 0, 0, 0, 1, 0};
	CHECK(ata_sg(fd, verify, 10, SG_DXFER_NONE, NULL, 0, sense) == 2);
	CHECK(ata_sense_code(sense) == 0x052100);
	unsigned char unknown[6] = {0x04 | 0xc0, 0, 0, 0, 0, 0};
	CHECK(ata_sg(fd, unknown, 6, SG_DXFER_NONE, NULL, 0, sense) == 2);
	CHECK(ata_sense_code(sense) == 0x052000);
	/* Pass-through: protocol 12 refused, SET FEATURES transfer mode
	 * refused, a READ DMA of LBA 2048 gives the host's sector. */
	unsigned char pt12[16] = {0x85, 12 << 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xec, 0};
	CHECK(ata_sg(fd, pt12, 16, SG_DXFER_NONE, NULL, 0, sense) == 2);
	CHECK((ata_sense_code(sense) & 0xffff00) == 0x052400);
	unsigned char xfer[16] = {0x85, 3 << 1, 0, 0, 0x03, 0, 0x45, 0, 0, 0, 0, 0, 0, 0, 0xef, 0};
	CHECK(ata_sg(fd, xfer, 16, SG_DXFER_NONE, NULL, 0, sense) == 2);
	CHECK((ata_sense_code(sense) & 0xffff00) == 0x052400);
	unsigned char rdma[12] = {0xa1, 6 << 1, 0x0e, 0, 1, 0x00, 0x08, 0, 0x40, 0xc8, 0, 0};
	memset(buf, 0, 512);
	CHECK(ata_sg(fd, rdma, 12, SG_DXFER_FROM_DEV, buf, 512, sense) == 0);
	ata_pattern(2048, want_sector);
	CHECK(memcmp(buf, want_sector, 512) == 0);
	/* The HDIO calls. */
	unsigned char b32 = 9;
	CHECK(ioctl(fd, HDIO_GET_32BIT, &b32) == 0 && b32 == 0);
	CHECK(ioctl(fd, HDIO_SET_32BIT, 1) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, 0x03ff, 0) == -1 && errno == ENOTTY);
	unsigned short id[256];
	CHECK(ioctl(fd, HDIO_GET_IDENTITY, id) == 0);
	CHECK(memcmp((char *)&id[27], "QUARN SATA DISK ", 16) == 0);
	CHECK(memcmp((char *)&id[23], "1.25    ", 8) == 0);
	CHECK(memcmp((char *)&id[10], "QS0001  ", 8) == 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		unsigned char cmd[4] = {0xec, 0, 0, 0};
		if (setuid(1000) != 0)
			_exit(2);
		_exit(ioctl(fd, HDIO_DRIVE_CMD, cmd) == -1 && errno == EACCES ? 0 : 1);
	}
	int wst = 0;
	CHECK(waitpid(pid, &wst, 0) == pid && WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
	unsigned char task[7] = {0x40, 0, 1, 0, 0, 0, 0x40};
	CHECK(ioctl(fd, HDIO_DRIVE_TASK, task) == 0 && task[0] == 0x50);
	unsigned char drive_cmd[4 + 512] = {0xec, 0, 0, 1};
	CHECK(ioctl(fd, HDIO_DRIVE_CMD, drive_cmd) == 0);
	CHECK(((unsigned short *)(drive_cmd + 4))[0] == id[0] && ((unsigned short *)(drive_cmd + 4))[80] == id[80]);
	struct {
		unsigned char heads, sectors;
		unsigned short cylinders;
		unsigned long start;
	} geo;
	CHECK(ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads == 255 && geo.sectors == 63 && geo.cylinders == 8);
	close(fd);
	free(buf);
	free(vpd89);
	unlink("/blk_sda");
}

/* Reads a small sysfs file into buf; the length, or -1 with errno. */
static int ata_read_text(const char *path, char *buf, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = read(fd, buf, size - 1);
	int saved = errno;
	close(fd);
	if (n >= 0)
		buf[n] = 0;
	errno = saved;
	return n;
}

/* The AHCI disk's attributes: queue depth bounds, the link power policy
 * (this controller cannot save power, so it stays at maximum
 * performance), the enclosure files it does not have, and scans. */
static void case_ata_sysfs(void)
{
	char text[64];
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	const char *depth = "/sys/bus/scsi/devices/0:0:0:0/queue_depth";
	CHECK(ata_read_text(depth, text, sizeof(text)) > 0 && strcmp(text, "31\n") == 0);
	CHECK(ata_read_text("/sys/bus/scsi/devices/0:0:0:0/queue_type", text, sizeof(text)) > 0 &&
	      strcmp(text, "simple\n") == 0);
	CHECK(scsi_write(depth, "1") == 1);
	CHECK(ata_read_text(depth, text, sizeof(text)) > 0 && strcmp(text, "1\n") == 0);
	CHECK(scsi_write(depth, "31") == 2);
	CHECK(ata_read_text(depth, text, sizeof(text)) > 0 && strcmp(text, "31\n") == 0);
	errno = 0;
	CHECK(scsi_write(depth, "0") == -1 && errno == EINVAL);
	errno = 0;
	CHECK(scsi_write(depth, "64") == -1 && errno == EINVAL);
	const char *lpm = "/sys/class/scsi_host/host0/link_power_management_policy";
	CHECK(ata_read_text(lpm, text, sizeof(text)) > 0 && strcmp(text, "max_performance\n") == 0);
	CHECK(scsi_write(lpm, "min_power\n") == 10);
	/* The work below runs in other threads: each poll ends after 15 s,
	 * which only a hang reaches, however slowly a loaded host runs it. */
	int settled = 0;
	for (int i = 0; i < 300 && !settled; i++) {
		usleep(50000);
		settled = ata_read_text(lpm, text, sizeof(text)) > 0 && strcmp(text, "max_performance\n") == 0;
	}
	CHECK(settled);
	errno = 0;
	CHECK(scsi_write(lpm, "min_power") == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ata_read_text("/sys/class/scsi_host/host0/em_message", text, sizeof(text)) == -1 && errno == EINVAL);
	CHECK(ata_read_text("/sys/class/scsi_host/host0/em_message_type", text, sizeof(text)) > 0 &&
	      strcmp(text, "0\n") == 0);
	errno = 0;
	CHECK(ata_read_text("/sys/bus/scsi/devices/0:0:0:0/sw_activity", text, sizeof(text)) == -1 &&
	      errno == EINVAL);
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "- - -") == 5);
	errno = 0;
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "0 0 1") == -1 && errno == EINVAL);
	CHECK(scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0"));
	/* Deleted, the disk goes; a scan finds it again with the same data. */
	CHECK(scsi_write("/sys/bus/scsi/devices/0:0:0:0/delete", "1") == 1);
	int gone = 0;
	for (int i = 0; i < 300 && !gone; i++) {
		usleep(50000);
		gone = !scsi_path_exists("/sys/block/sda");
	}
	CHECK(gone);
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "- - -") == 5);
	int back = 0;
	for (int i = 0; i < 300 && !back; i++) {
		usleep(50000);
		back = scsi_path_exists("/sys/block/sda");
	}
	CHECK(back);
	unsigned char want_sector[512];
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDONLY | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(4096, 0);
	CHECK(pread(fd, buf, 4096, 2048 * 512LL) == 4096);
	ata_pattern(2048, want_sector);
	CHECK(memcmp(buf, want_sector, 512) == 0);
	close(fd);
	free(buf);
	unlink("/blk_sda");
}

UTEST_CASES(ata) = {
	/* Needs the AHCI disk ata_boot.py makes. */
	{"ata_disk", case_ata_disk, 1},
	{"ata_sysfs", case_ata_sysfs, 1},
	/* Needs the 3 TiB disk. */
	{"ata_big_disk", case_ata_big_disk, 1},
	/* Needs the disk with a read error at sector 2048. */
	{"ata_read_error_once", case_ata_read_error_once, 1},
	{"ata_read_error_always", case_ata_read_error_always, 1},
	{"ata_write_error", case_ata_write_error, 1},
	/* Needs memory above 4 GiB. */
	{"ata_dma_above_4g", case_ata_dma_above_4g, 1},
	{"ata_stopped_disk_powers_off", case_ata_stopped_disk_powers_off, 1},
	/* Needs an empty ide-cd on the second port. */
	{"ata_atapi_empty", case_ata_atapi_empty, 1},
	{"ata_atapi_iso", case_ata_atapi_iso, 1},
};
