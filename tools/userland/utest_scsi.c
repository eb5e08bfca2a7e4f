/* The SCSI disks, the generic node and the RAM host. */
#include "utest_util.h"

/* The ramhost unit the boot option "ramhost=" makes: /proc/scsi/scsi
 * lists it, and SG_IO and the SCSI ioctls reach it through its disk. */
static void case_scsi_disk_ioctls(void)
{
	static const char want[] = "Attached devices:\n"
				   "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n"
				   "  Vendor: QUARN    Model: RAMHOST DISK     Rev: 0001\n"
				   "  Type:   Direct-Access                    ANSI  SCSI revision: 05\n";
	/* The spare zero byte keeps the text terminated for strcmp, since the read is given one byte
	   less than the array. */
	char text[512] = {0};
	struct stat st;
	/* /proc/self is there only once proc is mounted, so an earlier mount is reused instead of
	   being tried again. */
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int pfd = open("/proc/scsi/scsi", O_RDONLY);
	CHECK(pfd >= 0);
	CHECK(read(pfd, text, sizeof(text) - 1) == (ssize_t)strlen(want));
	CHECK(strcmp(text, want) == 0);
	close(pfd);
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int fd = open("/blk_sda", O_RDONLY);
	CHECK(fd >= 0);
	/* This is a SCSI INQUIRY whose fifth byte asks for 36 bytes, the size of inq. The two must
	   change together with dxfer_len. */
	unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0}, inq[36] = {0}, sense[32];
	struct sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.dxfer_direction = SG_DXFER_FROM_DEV;
	h.cmd_len = sizeof(cdb);
	h.mx_sb_len = sizeof(sense);
	h.dxfer_len = sizeof(inq);
	h.dxferp = (unsigned long)inq;
	h.cmdp = (unsigned long)cdb;
	h.sbp = (unsigned long)sense;
	h.timeout = 5000;
	CHECK(ioctl(fd, SG_IO, &h) == 0);
	/* A zero return from SG_IO says only that the request was carried out. How the command itself
	   fared is in these three fields. */
	CHECK(h.status == 0 && h.host_status == 0 && h.driver_status == 0);
	/* Standard INQUIRY data has the vendor at byte 8, padded to 8 characters, then the product in
	   16 and the revision in 4: 28 bytes in all. */
	CHECK(memcmp(inq + 8, "QUARN   RAMHOST DISK    0001", 28) == 0);
	int v = 0;
	CHECK(ioctl(fd, SG_GET_VERSION_NUM, &v) == 0 && v == 30527);
	/* The ones make sure that a zero in the first word was put there by the ioctl. That word packs
	   id, LUN, channel and host, all 0 for this unit. */
	unsigned int idlun[2] = {1, 1};
	CHECK(ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun) == 0 && idlun[0] == 0);
	int bus = -1;
	CHECK(ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) == 0 && bus == 0);
	/* A write on a file opened for reading is refused to a user without
	 * the raw-I/O capability; root's passes. */
	unsigned char wcdb[10] = {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, block[512] = {0};
	/* The header is reused, so the interface id, sense buffer and time-out set above still hold.
	   The command is a WRITE(10) of one block at address 0, which replaces the disk's first 512
	   bytes with zeros. */
	h.dxfer_direction = SG_DXFER_TO_DEV;
	h.cmd_len = sizeof(wcdb);
	h.cmdp = (unsigned long)wcdb;
	h.dxfer_len = sizeof(block);
	h.dxferp = (unsigned long)block;
	CHECK(ioctl(fd, SG_IO, &h) == 0 && h.status == 0);
	close(fd);
	unlink("/blk_sda");
}

/* The files that change the ramhost unit's state: /proc/scsi/scsi drops
 * and restores it, its sysfs state and queue depth check what they are
 * given, the host's scan file wants three fields, and the disk's cache
 * type goes to the unit by MODE SELECT. */
static void case_scsi_control_files(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	const char *unit = "/sys/bus/scsi/devices/0:0:0:0";
	CHECK(scsi_path_exists(unit));
	char path[128];
	snprintf(path, sizeof(path), "%s/state", unit);
	/* errno is cleared before each call that must fail, so a value left by an earlier call cannot
	   satisfy the check. */
	errno = 0;
	CHECK(scsi_write(path, "offline") == -1 && errno == EINVAL);
	/* The state name is taken only with its newline, and the count returned includes it: 7 letters
	   and the newline make 8. The unit must be set running again before the cache type below,
	   which sends it a command. */
	CHECK(scsi_write(path, "offline\n") == 8);
	CHECK(scsi_write(path, "running\n") == 8);
	snprintf(path, sizeof(path), "%s/queue_depth", unit);
	errno = 0;
	CHECK(scsi_write(path, "0") == -1 && errno == EINVAL);
	CHECK(scsi_write(path, "2") == 1);
	errno = 0;
	/* The fields are channel, id and LUN, with "-" as the wildcard for each. Two fields are too
	   few, and "x" is neither a number nor the wildcard. */
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "- -") == -1 && errno == EINVAL);
	errno = 0;
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "0 0 x") == -1 && errno == EINVAL);
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "- - -") == 5);
	const char *cache = "/sys/class/scsi_disk/0:0:0:0/cache_type";
	errno = 0;
	CHECK(scsi_write(cache, "write back") == -1 && errno == EINVAL);
	CHECK(scsi_write(cache, "write back\n") == 11);
	char text[64] = {0};
	int fd = open(cache, O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	/* Reading the type back shows that the change took hold and was not merely accepted. The write
	   after it leaves the unit at write through. */
	CHECK(strcmp(text, "write back\n") == 0);
	CHECK(scsi_write(cache, "write through\n") == 14);
	char level[16] = {0};
	int lfd = open("/proc/sys/dev/scsi/logging_level", O_RDONLY);
	CHECK(lfd >= 0 && read(lfd, level, sizeof(level) - 1) > 0);
	close(lfd);
	CHECK(strcmp(level, "0\n") == 0);

	errno = 0;
	/* The four numbers are host, channel, id and LUN. No unit has id 1, so the removal finds
	   nothing and the real unit stays. */
	CHECK(scsi_write("/proc/scsi/scsi", "scsi remove-single-device 0 0 1 0") == -1 && errno == ENXIO);
	/* Only a child gives up root, because setuid cannot be undone here and the parent needs its
	   rights for the writes below. Exit code 2 means setuid failed, 1 that the write was not
	   refused as expected, and 0 success. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		errno = 0;
		_exit(scsi_write("/proc/scsi/scsi", "scsi remove-single-device 0 0 0 0") == -1 && errno == EACCES ? 0 : 1);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		errno = 0;
		_exit(scsi_write("/proc/scsi/device_info", "ACME:DISK:0x240") == -1 && errno == EACCES ? 0 : 1);
	}
	status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* An entry is vendor, model and flags parted by colons, 15 characters here. The unprivileged
	   attempt comes first, so the entry found below can only be root's. */
	CHECK(scsi_write("/proc/scsi/device_info", "ACME:DISK:0x240") == 15);
	static char list[16384];
	int dfd = open("/proc/scsi/device_info", O_RDONLY);
	CHECK(dfd >= 0);
	ssize_t got = 0, n;
	/* One read may return just part of the list, so the pieces are gathered until end of file. The
	   limit keeps a byte for the terminator, and a full buffer makes the next read ask for 0
	   bytes, which also ends the loop. */
	while ((n = read(dfd, list + got, sizeof(list) - 1 - got)) > 0)
		got += n;
	close(dfd);
	list[got] = 0;
	/* The names come back padded with spaces to 8 and 16 characters. Comparing without the
	   terminating zero makes this a prefix test: the added entry must be the first in the list. */
	static const char first[] = "'ACME    ' 'DISK            ' 0x240\n";
	CHECK(strncmp(list, first, sizeof(first) - 1) == 0);
	CHECK(strstr(list, "'Zzyzx' 'RocketStor 2000' 0x40\n") != NULL);
	/* Both directions are checked at once, with no waiting, so the disk must be gone or back by
	   the time each write returns. The unit is present again when the case ends. */
	CHECK(scsi_write("/proc/scsi/scsi", "scsi remove-single-device 0 0 0 0") > 0);
	CHECK(!scsi_path_exists("/sys/block/sda"));
	CHECK(scsi_write("/proc/scsi/scsi", "scsi add-single-device 0 0 0 0") > 0);
	CHECK(scsi_path_exists("/sys/block/sda"));
	CHECK(scsi_path_exists(unit));
}

/* With "scsi_mod.scan=none" the ramhost unit waits for a scan request. */
static void case_scsi_scan_on_request(void)
{
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	/* Without these two checks the later ones would prove nothing, as a unit found at boot would
	   pass them too. */
	CHECK(!scsi_path_exists("/sys/block/sda"));
	CHECK(!scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0"));
	CHECK(scsi_write("/sys/class/scsi_host/host0/scan", "- - -") == 5);
	CHECK(scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0"));
	CHECK(scsi_path_exists("/sys/block/sda"));
	/* The host's /proc file counts what the unit was sent. */
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	char text[256] = {0};
	int fd = open("/proc/scsi/ramhost/0", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	/* These are the opcodes of INQUIRY and READ CAPACITY(10). The case sends no command itself, so
	   they must come from the scan and from the disk being set up. */
	CHECK(strstr(text, "0x12 ") != NULL);
	CHECK(strstr(text, "0x25 ") != NULL);
}

/* The ramhost unit's generic node: SG_IO answers as the disk does, the
 * header is checked first, and the file keeps its own time-out. */
static void case_scsi_generic_node(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	CHECK(scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0/generic"));
	char text[64] = {0};
	int vfd = open("/proc/scsi/sg/version", O_RDONLY);
	CHECK(vfd >= 0 && read(vfd, text, sizeof(text) - 1) > 0);
	close(vfd);
	CHECK(strcmp(text, "30534\t3.5.34 [20061027]\n") == 0);
	/* A node left by an earlier run would make mknod fail with EEXIST. */
	unlink("/chr_sg0");
	CHECK(mknod("/chr_sg0", S_IFCHR | 0600, makedev(21, 0)) == 0);
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	int sg = open("/chr_sg0", O_RDWR), sd = open("/blk_sda", O_RDONLY);
	CHECK(sg >= 0 && sd >= 0);
	unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0}, a[36] = {0}, b[36] = {0}, sense[32];
	struct sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.dxfer_direction = SG_DXFER_FROM_DEV;
	h.cmd_len = sizeof(cdb);
	h.mx_sb_len = sizeof(sense);
	h.dxfer_len = sizeof(a);
	h.dxferp = (unsigned long)a;
	h.cmdp = (unsigned long)cdb;
	h.sbp = (unsigned long)sense;
	h.timeout = 5000;
	CHECK(ioctl(sg, SG_IO, &h) == 0 && h.status == 0);
	/* Only the data pointer changes, so the same INQUIRY goes through the disk's node and the two
	   replies can be compared byte for byte. */
	h.dxferp = (unsigned long)b;
	CHECK(ioctl(sd, SG_IO, &h) == 0 && h.status == 0);
	CHECK(memcmp(a, b, sizeof(a)) == 0);
	/* The limit is 16 command bytes, and 17 is the first length refused. The length is put right
	   again before the interface id is spoiled, so each refusal has a single cause. */
	h.cmd_len = 17;
	errno = 0;
	CHECK(ioctl(sg, SG_IO, &h) == -1 && errno == EMSGSIZE);
	h.cmd_len = 6;
	h.interface_id = 'Q';
	errno = 0;
	CHECK(ioctl(sg, SG_IO, &h) == -1 && errno == ENOSYS);
	int v = 0;
	CHECK(ioctl(sg, SG_GET_VERSION_NUM, &v) == 0 && v == 30534);
	v = 3000;
	CHECK(ioctl(sg, SG_SET_TIMEOUT, &v) == 0);
	/* This ioctl gives the time-out as its return value, not through a pointer. The refused -1
	   below is tried only after the good value has been read back. */
	CHECK(ioctl(sg, SG_GET_TIMEOUT, 0) == 3000);
	v = -1;
	errno = 0;
	CHECK(ioctl(sg, SG_SET_TIMEOUT, &v) == -1 && errno == EIO);
	/* 5 names no kind of reset and is refused, while 0 asks for none and succeeds without
	   disturbing the unit. */
	v = 5;
	errno = 0;
	CHECK(ioctl(sg, SG_SCSI_RESET, &v) == -1 && errno == EINVAL);
	v = 0;
	CHECK(ioctl(sg, SG_SCSI_RESET, &v) == 0);
	unsigned int idlun[2] = {1, 1};
	CHECK(ioctl(sg, SCSI_IOCTL_GET_IDLUN, idlun) == 0 && idlun[0] == 0);
	/* On entry the first word is the room for the host's name, 4 bytes. The name is then written
	   over that same word, cut to "ramh", and the return value 1 says the host is present. */
	unsigned int probe[4] = {4, 0, 0, 0};
	CHECK(ioctl(sg, SCSI_IOCTL_PROBE_HOST, probe) == 1 && memcmp(probe, "ramh", 4) == 0);
	/* A user without the raw-I/O capability may not write through a node
	 * opened for reading. */
	CHECK(chmod("/chr_sg0", 0666) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		/* The mode 0666 set above lets this user open the node, so the refusal has to come from
		   SG_IO and not from open. A failed open has its own exit code, 3. */
		int ro = open("/chr_sg0", O_RDONLY);
		if (ro < 0)
			_exit(3);
		unsigned char wcdb[10] = {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, block[512] = {0};
		struct sg_io_hdr w;
		memset(&w, 0, sizeof(w));
		w.interface_id = 'S';
		w.dxfer_direction = SG_DXFER_TO_DEV;
		w.cmd_len = sizeof(wcdb);
		w.dxfer_len = sizeof(block);
		w.dxferp = (unsigned long)block;
		w.cmdp = (unsigned long)wcdb;
		w.timeout = 5000;
		errno = 0;
		_exit(ioctl(ro, SG_IO, &w) == -1 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(sg);
	close(sd);
	unlink("/chr_sg0");
	unlink("/blk_sda");
}

/* The generic node's own engine: version-2 and version-3 writes and reads,
 * request slots, the reserve buffer and its mapping, poll, the /proc/scsi/sg
 * files, and a removed unit. */
struct utest_sg_header {
	/* Four ints, one word of bits and 16 sense bytes make 36 bytes without padding. The literal 36
	   in the reads and reply lengths below is this size, so the layout must not change. */
	int pack_len, reply_len, pack_id, result;
	unsigned int bits;
	unsigned char sense[16];
};

/* Sends a version-2 request as one write, the header directly followed by the command, and returns
   write's result: 36 + 6 = 42 for a six-byte command, or -1 with errno set. reply_len counts the
   header too, so 36 means no data is expected. The buffer leaves room for at most 28 command
   bytes. */
static int sg_v2_write(int fd, const unsigned char *cdb, int cdb_len, int reply_len, int pack_id)
{
	unsigned char buf[64];
	struct utest_sg_header h;
	memset(&h, 0, sizeof(h));
	h.reply_len = reply_len;
	h.pack_id = pack_id;
	memcpy(buf, &h, sizeof(h));
	memcpy(buf + sizeof(h), cdb, cdb_len);
	return (int)write(fd, buf, sizeof(h) + cdb_len);
}

/* Fills h and cdb for a READ(10) from block 0. The header keeps only the address of cdb, so cdb
   must live until the request has been submitted. len must be a multiple of 512 and at most 255
   blocks, because only the low length byte is set: 4096 gives 8. No sense buffer is supplied. */
static void sg_v3_read10(struct sg_io_hdr *h, unsigned char *cdb, void *data, unsigned len)
{
	static const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
	memcpy(cdb, read10, sizeof(read10));
	cdb[8] = (unsigned char)(len / 512);
	memset(h, 0, sizeof(*h));
	h->interface_id = 'S';
	h->dxfer_direction = SG_DXFER_FROM_DEV;
	h->cmd_len = 10;
	h->dxfer_len = len;
	h->dxferp = (unsigned long)data;
	h->cmdp = (unsigned long)cdb;
	h->timeout = 5000;
}

/* The parts share one open file and lean on their order: each leaves no request waiting for the
   next, the direct read supplies the data the mapped read is compared with, and the removal comes
   last because nothing works on the unit after it. */
static void case_scsi_generic_engine(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	unlink("/chr_sg0");
	CHECK(mknod("/chr_sg0", S_IFCHR | 0600, makedev(21, 0)) == 0);
	int fd = open("/chr_sg0", O_RDWR);
	CHECK(fd >= 0);
	static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0}, tur[6] = {0};
	static unsigned char reply[36 + 4096];
	struct utest_sg_header *rh = (struct utest_sg_header *)reply;

	/* version 2: INQUIRY's data after the header; a bare command has none */
	struct pollfd pfd = {fd, POLLIN | POLLOUT, 0};
	/* With no request outstanding there is nothing to read, so the idle file reports only that it
	   can be written. */
	CHECK(poll(&pfd, 1, 0) == 1 && pfd.revents == POLLOUT);
	CHECK(sg_v2_write(fd, inquiry, 6, 36 + 36, 7) == 42);
	pfd.revents = 0;
	/* The finished command still holds the file's only slot until it is read, so the file is
	   readable but not writable. */
	CHECK(poll(&pfd, 1, 5000) == 1 && (pfd.revents & POLLIN) && !(pfd.revents & POLLOUT));
	memset(reply, 0, sizeof(reply));
	CHECK(read(fd, reply, sizeof(reply)) == 72);
	CHECK(rh->pack_id == 7 && rh->result == 0 && rh->pack_len == 72 && !memcmp(reply + 36 + 8, "QUARN   ", 8));
	CHECK(sg_v2_write(fd, tur, 6, 36, 8) == 42);
	CHECK(read(fd, reply, sizeof(reply)) == 36 && rh->pack_id == 8 && rh->result == 0);

	/* slots: one without command queueing, sixteen with it */
	CHECK(sg_v2_write(fd, tur, 6, 36, 1) == 42);
	errno = 0;
	CHECK(sg_v2_write(fd, tur, 6, 36, 2) == -1 && errno == EDOM);
	CHECK(read(fd, reply, 36) == 36);
	int one = 1, v = 0;
	CHECK(ioctl(fd, 0x2271, &one) == 0 && ioctl(fd, 0x2270, &v) == 0 && v == 1);
	/* Ids 100 to 115 fill the sixteen slots, so 116 is the seventeenth request and is refused. */
	for (int i = 0; i < 16; i++)
		CHECK(sg_v2_write(fd, tur, 6, 36, 100 + i) == 42);
	errno = 0;
	CHECK(sg_v2_write(fd, tur, 6, 36, 116) == -1 && errno == EDOM);
	CHECK(ioctl(fd, 0x227b, &one) == 0); /* reads pick by pack_id */
	/* In this mode the read takes the wanted id from the header in the caller's own buffer. Asking
	   for 105 must pass over 100 to 104, and it leaves 15 replies for the loop below. */
	memset(rh, 0, 36);
	rh->pack_id = 105;
	CHECK(read(fd, reply, 36) == 36 && rh->pack_id == 105);
	int zero = 0;
	CHECK(ioctl(fd, 0x227b, &zero) == 0);
	for (int i = 0; i < 15; i++)
		CHECK(read(fd, reply, 36) == 36);
	CHECK(ioctl(fd, 0x227d, &v) == 0 && v == 0);
	static unsigned char table[16 * 24];
	/* The table has 16 entries of 24 bytes. Filling it with 0xff first means that a zero in the
	   first and the last entry shows the whole table was written, with those slots free. */
	memset(table, 0xff, sizeof(table));
	CHECK(ioctl(fd, 0x2286, table) == 0 && table[0] == 0 && table[24 * 15] == 0);

	/* version 3 through write and read: the data lands in the caller's buffer */
	static unsigned char direct[4096], mapped_copy[4096];
	unsigned char cdb[10];
	struct sg_io_hdr h;
	sg_v3_read10(&h, cdb, direct, sizeof(direct));
	CHECK(write(fd, &h, sizeof(h)) == (ssize_t)sizeof(h));
	/* The header is cleared so that the results checked can only come from the read. It returns
	   the complete header, which is why changing the length alone is enough for the refused write
	   below. */
	memset(&h, 0, sizeof(h));
	CHECK(read(fd, &h, sizeof(h)) == (ssize_t)sizeof(h) && h.status == 0 && h.resid == 0);
	h.cmd_len = 17;
	errno = 0;
	CHECK(write(fd, &h, sizeof(h)) == -1 && errno == EMSGSIZE);

	/* a command the unit refuses: its sense reaches the caller */
	static const unsigned char vendor_op[6] = {0xc0, 0, 0, 0, 0, 0};
	unsigned char refused_sense[32];
	memset(refused_sense, 0, sizeof(refused_sense));
	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.dxfer_direction = SG_DXFER_NONE;
	h.cmd_len = 6;
	h.cmdp = (unsigned long)vendor_op;
	h.mx_sb_len = sizeof(refused_sense);
	h.sbp = (unsigned long)refused_sense;
	h.timeout = 5000;
	CHECK(ioctl(fd, SG_IO, &h) == 0);
	/* The ioctl succeeds although the command failed. The masked status is the SCSI status shifted
	   right by one, so CHECK CONDITION, 0x02, shows as 0x01. At least 14 sense bytes are needed to
	   cover byte 12, read next. */
	CHECK(h.masked_status == 0x01 && (h.driver_status & 0x08) && h.sb_len_wr >= 14);
	/* In fixed-format sense the low half of byte 2 is the key, here ILLEGAL REQUEST, and byte 12
	   holds the additional code, here an invalid operation code. */
	CHECK((refused_sense[2] & 0x0f) == 0x05 && refused_sense[12] == 0x20);

	/* the reserve buffer, mapped */
	CHECK(ioctl(fd, 0x2272, &v) == 0 && v == 32768);
	v = 32768;
	CHECK(ioctl(fd, 0x2275, &v) == 0);
	errno = 0;
	/* The reserve buffer can be mapped only from its start, so an offset of one page is refused. */
	CHECK(mmap(NULL, 32768, PROT_READ, MAP_SHARED, fd, 4096) == MAP_FAILED && errno == EINVAL);
	unsigned char *map = mmap(NULL, 32768, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	if (map != MAP_FAILED) {
		/* No data pointer is given because the flag set next sends the data to the mapped reserve
		   buffer. The blocks are those read into direct earlier, so both copies must agree. */
		sg_v3_read10(&h, cdb, NULL, sizeof(direct));
		h.flags = 0x4;
		CHECK(ioctl(fd, SG_IO, &h) == 0 && h.status == 0);
		memcpy(mapped_copy, map, sizeof(mapped_copy));
		CHECK(!memcmp(mapped_copy, direct, sizeof(direct)));
		/* The buffer cannot be resized while it is mapped, so this has to be tried before munmap. */
		v = 65536;
		errno = 0;
		CHECK(ioctl(fd, 0x2275, &v) == -1 && errno == EBUSY);
		munmap(map, 32768);
	}

	/* /proc/scsi/sg */
	static char text[512];
	CHECK(block_read("/proc/scsi/sg/device_hdr", text, sizeof(text)) > 0 &&
	      !strcmp(text, "host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\n"));
	/* The sixth field counts the opens, and the 1 is fd. Another open of the node at this point
	   would break the comparison. */
	CHECK(block_read("/proc/scsi/sg/devices", text, sizeof(text)) > 0 && !strncmp(text, "0\t0\t0\t0\t0\t1\t", 12));
	CHECK(block_read("/proc/scsi/sg/device_strs", text, sizeof(text)) > 0 &&
	      !strcmp(text, "QUARN   \tRAMHOST DISK    \t0001\n"));
	int pfile = open("/proc/scsi/sg/def_reserved_size", O_WRONLY);
	CHECK(pfile >= 0);
	errno = 0;
	CHECK(write(pfile, "2000000", 7) == -1 && errno == ERANGE);
	close(pfile);
	/* The refused size must have left the old default in place. */
	CHECK(block_read("/proc/scsi/sg/def_reserved_size", text, sizeof(text)) > 0 && !strcmp(text, "32768\n"));

	/* the same from a 32-bit program, through the 64-byte header */
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	char out32[128];
	pid_t pid32;
	int status32 = run_captured("/utest/ia32_sg", out32, sizeof(out32), &pid32);
	if (strcmp(out32, "sg32: ok\n"))
		say("utest: scsi_generic_engine: 32-bit: status %#x, got \"%s\"\n", status32, out32);
	CHECK(!strcmp(out32, "sg32: ok\n") && WIFEXITED(status32) && WEXITSTATUS(status32) == 0);
	unlink("/blk_sda");

	/* a removed unit: poll hangs up, reads and writes end */
	int del = open("/sys/bus/scsi/devices/0:0:0:0/delete", O_WRONLY);
	CHECK(del >= 0 && write(del, "1", 1) == 1);
	close(del);
	/* Waits up to 600 times 100 ms, a minute, for the unit to go. fd stays open throughout, since
	   the checks below are about a file that outlives its unit. */
	for (int i = 0; i < 600 && scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0"); i++)
		usleep(100000);
	pfd.events = POLLIN;
	pfd.revents = 0;
	/* poll reports POLLHUP whether or not it was asked for, so events need not name it. */
	CHECK(poll(&pfd, 1, 1000) == 1 && (pfd.revents & POLLHUP));
	errno = 0;
	CHECK(read(fd, reply, 36) == -1 && errno == ENODEV);
	errno = 0;
	CHECK(sg_v2_write(fd, tur, 6, 36, 1) == -1 && errno == ENODEV);
	close(fd);
	unlink("/chr_sg0");
}

/* ramhost's store loaded by the host with an sfdisk-made disk: the
 * partitions the host wrote and the bytes at their starts. */
static void case_scsi_ramhost_partitions(void)
{
	static char text[64];
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	/* Starts and sizes are in 512-byte sectors, as sysfs shows them. sda1 ends at 2048 + 32768 =
	   34816, and sda5 begins 2048 sectors later. Logical partitions are numbered from 5, hence
	   that minor. */
	static const struct {
		const char *part;
		unsigned minor;
		const char *start, *size, *marker;
	} parts[] = {
		{"sda1", 1, "2048\n", "32768\n", "ramhost sda1\n"},
		{"sda5", 5, "36864\n", "40960\n", "ramhost sda5\n"},
	};
	for (size_t i = 0; i < sizeof(parts) / sizeof(parts[0]); i++) {
		char path[96];
		snprintf(path, sizeof(path), "/sys/block/sda/%s/start", parts[i].part);
		CHECK(block_read(path, text, sizeof(text)) > 0 && !strcmp(text, parts[i].start));
		snprintf(path, sizeof(path), "/sys/block/sda/%s/size", parts[i].part);
		CHECK(block_read(path, text, sizeof(text)) > 0 && !strcmp(text, parts[i].size));
		snprintf(path, sizeof(path), "/blk_%s", parts[i].part);
		CHECK(blk_node(path, 8, parts[i].minor) == 0);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		memset(text, 0, sizeof(text));
		/* Each marker is 13 bytes long, and reading it through the partition's own node shows that
		   the partition's start is added to the offset. */
		CHECK(read(fd, text, 13) == 13 && !strcmp(text, parts[i].marker));
		close(fd);
		unlink(path);
	}
}

/* Seeded 64 KiB patterns written with O_DIRECT to sda and sda5, for the
 * host to find in the store it saves (drivers/scsi/tests/ramhost_roundtrip.py
 * knows the same places and pattern). */
static void case_scsi_ramhost_writes(void)
{
	/* Sectors count from the start of the node written to. Each write covers 128 sectors, so the
	   third ends exactly at sector 131072 and the last exactly at the end of sda5. The write at
	   sector 0 of sda5 replaces the marker that the partitions case reads. */
	static const struct {
		unsigned minor;
		long long sector;
	} writes[] = {{0, 8}, {0, 12345}, {0, 131072 - 128}, {5, 0}, {5, 5000}, {5, 40960 - 128}};
	void *buf = NULL;
	/* O_DIRECT needs an aligned buffer, which plain malloc does not promise. */
	CHECK(posix_memalign(&buf, 4096, 65536) == 0);
	unsigned char *p = buf;
	for (int k = 0; k < 6; k++) {
		char path[32];
		snprintf(path, sizeof(path), "/blk_sd%u", writes[k].minor);
		CHECK(blk_node(path, 8, writes[k].minor) == 0);
		int fd = open(path, O_RDWR | O_DIRECT);
		CHECK(fd >= 0);
		/* i * 7 alone repeats every 256 bytes, so i >> 9 is added to tell neighbouring sectors
		   apart and k * 13 to tell the writes apart. For k = 1 and i = 512 the sum is 3598, stored
		   as 14. */
		for (int i = 0; i < 65536; i++)
			p[i] = (unsigned char)(i * 7 + k * 13 + (i >> 9));
		CHECK(pwrite(fd, p, 65536, writes[k].sector * 512) == 65536);
		close(fd);
		unlink(path);
	}
	free(buf);
	printf("utest: ramhost patterns written\n");
	/* The flush sends the line out before the case blocks on the console. */
	fflush(stdout);
	/* Until the host, having saved the store, types "saved": the machine
	 * must not end before. */
	int con = open("/dev/console", O_RDONLY | O_NOCTTY);
	CHECK(con >= 0);
	char line[64];
	size_t got = 0;
	line[0] = 0;
	/* The word may arrive in pieces, so the input is gathered and searched again after each read.
	   63 bytes without it fail the case. */
	while (!strstr(line, "saved\n")) {
		CHECK(got < sizeof(line) - 1);
		ssize_t n = read(con, line + got, sizeof(line) - 1 - got);
		CHECK(n > 0);
		got += (size_t)n;
		line[got] = 0;
	}
	close(con);
}

/* Two ramhost hosts scanned asynchronously register in host order: an
 * empty removable unit (sda) refuses opens but for O_NDELAY, and a
 * write-protected one (sdb) is read-only. */
static void case_scsi_medium_states(void)
{
	if (!scsi_path_exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	char text[16] = {0};
	int fd;
	CHECK(scsi_path_exists("/sys/bus/scsi/devices/0:0:0:0") && scsi_path_exists("/sys/bus/scsi/devices/1:0:0:0"));
	CHECK(blk_node("/blk_sda", 8, 0) == 0);
	/* Each SCSI disk has 16 minors, one for itself and 15 for partitions, so the second disk
	   starts at 16. */
	CHECK(blk_node("/blk_sdb", 8, 16) == 0);
	errno = 0;
	CHECK(open("/blk_sda", O_RDONLY) == -1 && errno == ENOMEDIUM);
	int nd = open("/blk_sda", O_RDONLY | O_NDELAY);
	CHECK(nd >= 0);
	close(nd);
	memset(text, 0, sizeof(text));
	fd = open("/sys/block/sdb/ro", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	CHECK(strcmp(text, "1\n") == 0);
	errno = 0;
	CHECK(open("/blk_sdb", O_RDWR) == -1 && errno == EROFS);
	/* Write protection stops only opens for writing, and reading must still work. */
	int ro = open("/blk_sdb", O_RDONLY);
	CHECK(ro >= 0);
	close(ro);
	unlink("/blk_sda");
	unlink("/blk_sdb");
}

/* The cases expect different machines: one needs the disk absent at first, another needs two hosts
   where the first case lists exactly one, and the engine case ends with the unit deleted. */
UTEST_CASES(scsi) = {
	{"scsi_disk_ioctls", case_scsi_disk_ioctls, 1},
	{"scsi_control_files", case_scsi_control_files, 1},
	{"scsi_scan_on_request", case_scsi_scan_on_request, 1},
	{"scsi_generic_node", case_scsi_generic_node, 1},
	{"scsi_generic_engine", case_scsi_generic_engine, 1},
	{"scsi_ramhost_partitions", case_scsi_ramhost_partitions, 1},
	{"scsi_ramhost_writes", case_scsi_ramhost_writes, 1},
	{"scsi_medium_states", case_scsi_medium_states, 1},
};
