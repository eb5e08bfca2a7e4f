/* The block core: queues, RAM disks, loop and network block devices, block tracing. */
#include "utest_util.h"

/* Block devices: RAM disk 0 and loop units through nodes made here. */
#ifndef BLKFLSBUF
#define BLKFLSBUF 0x1261
#endif
#ifndef BLKRRPART
#define BLKRRPART 0x125f
#endif
#define BLK_MIB (1 << 20)

/* A pattern written straight to the disk at a sector-aligned byte reads
 * back, unwritten areas as zeros; the flush empties the disk only when one
 * opener holds it. */
static void case_ram_disk_direct(void)
{
	CHECK(blk_node("/blk_ram0", 1, 0) == 0);
	int fd = open("/blk_ram0", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *pat = blk_buffer(BLK_MIB, 0), *back = blk_buffer(BLK_MIB + 8192, 0xff);
	CHECK(pat && back);
	/* The product alone repeats every 256 bytes, so all pages would look alike. Adding the page
	   number tells them apart: byte 0 is 0 and byte 4096 is 1, so a page stored in the wrong place
	   fails the comparison. */
	for (size_t i = 0; i < BLK_MIB; i++)
		pat[i] = (unsigned char)(i * 7 + (i >> 12));
	/* 3584 is seven sectors, so the transfer starts 512 bytes before a page boundary and both its
	   first and its last page are partial. The read from 0 covers 8192 bytes more than the
	   pattern: 3584 zeros before it and 4608 after it. */
	CHECK(pwrite(fd, pat, BLK_MIB, 3584) == BLK_MIB);
	CHECK(pread(fd, back, BLK_MIB + 8192, 0) == BLK_MIB + 8192);
	CHECK(all_bytes(back, 3584, 0));
	CHECK(memcmp(back + 3584, pat, BLK_MIB) == 0);
	CHECK(all_bytes(back + 3584 + BLK_MIB, 8192 - 3584, 0));

	/* The disk holds 16 MiB. A write starting exactly at the end finds no space, an offset of 100
	   is not a whole number of sectors, and an unknown ioctl is told apart from a bad argument by
	   ENOTTY. */
	CHECK(lseek(fd, 0, SEEK_END) == 16777216);
	errno = 0;
	CHECK(pwrite(fd, pat, 4096, 16777216) == -1 && errno == ENOSPC);
	errno = 0;
	CHECK(pread(fd, back, 4096, 100) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(fd, 0x1234, 0) == -1 && errno == ENOTTY);

	/* A second open, even a read-only one, is enough to have the flush refused. The read after its
	   close shows that the refused flush dropped nothing; only then does the flush succeed and the
	   area read as zeros. */
	int fd2 = open("/blk_ram0", O_RDONLY);
	CHECK(fd2 >= 0);
	errno = 0;
	CHECK(ioctl(fd, BLKFLSBUF, 0) == -1 && errno == EBUSY);
	close(fd2);
	CHECK(pread(fd, back, 4096, 3584) == 4096 && memcmp(back, pat, 4096) == 0);
	CHECK(ioctl(fd, BLKFLSBUF, 0) == 0);
	CHECK(pread(fd, back, 8192, 0) == 8192 && all_bytes(back, 8192, 0));
	close(fd);

	/* O_EXCL without O_CREAT claims a block device exclusively, so a second claim fails until the
	   first descriptor is closed. */
	int excl = open("/blk_ram0", O_RDONLY | O_EXCL);
	CHECK(excl >= 0);
	errno = 0;
	CHECK(open("/blk_ram0", O_RDONLY | O_EXCL) == -1 && errno == EBUSY);
	close(excl);
	free(pat);
	free(back);
	unlink("/blk_ram0");
}

/* A number of major 1 past the units made at start-up makes its unit. */
static void case_ram_disk_probe_creates_units(void)
{
	CHECK(blk_node("/blk_ram20", 1, 20) == 0);
	int fd = open("/blk_ram20", O_RDWR);
	CHECK(fd >= 0);
	CHECK(lseek(fd, 0, SEEK_END) == 16777216);
	close(fd);
	unlink("/blk_ram20");
}

/* Under brd.rd_nr=4 ramdisk_size=0x1000: four units of 4 MiB, no probing past them. */
static void case_ram_disk_units_limited(void)
{
	CHECK(blk_node("/blk_ram3", 1, 3) == 0 && blk_node("/blk_ram20", 1, 20) == 0);
	int fd = open("/blk_ram3", O_RDONLY);
	CHECK(fd >= 0);
	/* ramdisk_size counts KiB: 0x1000 is 4096 KiB, which is 8192 sectors of 512 bytes. */
	CHECK(lseek(fd, 0, SEEK_END) == 8192LL * 512);
	close(fd);
	errno = 0;
	CHECK(open("/blk_ram20", O_RDONLY) == -1 && errno == ENXIO);
	unlink("/blk_ram3");
	unlink("/blk_ram20");
}

/* The flush, on the one open another processor reads through directly,
 * never frees a page under a copy. */
static void case_ram_disk_flush_races_direct_reads(void)
{
	CHECK(blk_node("/blk_ram1", 1, 1) == 0);
	int fd = open("/blk_ram1", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	unsigned char *buf = blk_buffer(65536, 0x5a);
	CHECK(buf);
	/* The child inherits the descriptor instead of opening the node again. The disk therefore
	   still has one opener, and the parent's flushes are accepted while the child's transfers run. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		/* The offsets cycle through 64 slots of 64 KiB, the first 4 MiB of the disk. Only the
		   lengths are checked: a flush may fall between the write and the read, so the data may
		   rightly come back as zeros. */
		for (int i = 0; i < 3000; i++) {
			if (pwrite(fd, buf, 65536, (i % 64) * 65536) != 65536)
				_exit(1);
			if (pread(fd, buf, 65536, (i % 64) * 65536) != 65536)
				_exit(2);
		}
		_exit(0);
	}
	for (int i = 0; i < 3000; i++)
		CHECK(ioctl(fd, BLKFLSBUF, 0) == 0);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
	free(buf);
	unlink("/blk_ram1");
}

/* Makes or empties the file and fills it in whole 4096-byte chunks, so a size that is not a
   multiple of 4096 is rounded up. The returned descriptor is left positioned at the end; callers
   use pread and pwrite with offsets of their own, and close it themselves. */
static int blk_backing_file(const char *path, size_t size, unsigned char fill)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return -1;
	unsigned char chunk[4096];
	memset(chunk, fill, sizeof(chunk));
	for (size_t at = 0; at < size; at += sizeof(chunk))
		if (write(fd, chunk, sizeof(chunk)) != sizeof(chunk))
			return -1;
	return fd;
}

/* The record is cleared first, so each call also resets the key, the transformation and the flags,
   not only the offset. A limit of 0 means no limit, so the unit reaches to the end of the file. */
static int loop_set_offset(int fd, unsigned long long offset, unsigned long long limit)
{
	struct loop_info64 info;
	memset(&info, 0, sizeof(info));
	info.lo_offset = offset;
	info.lo_sizelimit = limit;
	return ioctl(fd, LOOP_SET_STATUS64, &info);
}

/* A loop unit over a ramfs file: direct writes land in the file, offset
 * and limit shape its size, chains back to itself and unbound links are
 * refused, keys are checked and XOR reaches the file. */
static void case_loop_over_ramfs_file(void)
{
	int file = blk_backing_file("/blk_loopfile", 10 * BLK_MIB, 0);
	CHECK(file >= 0);
	CHECK(blk_node("/blk_loop0", 7, 0) == 0 && blk_node("/blk_loop1", 7, 1) == 0 && blk_node("/blk_loop2", 7, 2) == 0);
	int lo = open("/blk_loop0", O_RDWR);
	CHECK(lo >= 0);
	CHECK(ioctl(lo, LOOP_SET_FD, file) == 0);
	errno = 0;
	CHECK(ioctl(lo, LOOP_SET_FD, file) == -1 && errno == EBUSY);
	CHECK(lseek(lo, 0, SEEK_END) == 10 * BLK_MIB);

	/* A second open of the same unit, for uncached transfers. It counts as another holder, which
	   the detach check further down relies on. */
	int direct = open("/blk_loop0", O_RDWR | O_DIRECT);
	CHECK(direct >= 0);
	unsigned char *pat = blk_buffer(BLK_MIB, 0), *back = blk_buffer(BLK_MIB, 0);
	CHECK(pat && back);
	for (size_t i = 0; i < BLK_MIB; i++)
		pat[i] = (unsigned char)(i * 13 + 1);
	CHECK(pwrite(direct, pat, BLK_MIB, 4096) == BLK_MIB);
	CHECK(pread(file, back, BLK_MIB, 4096) == BLK_MIB && memcmp(back, pat, BLK_MIB) == 0);
	memset(back, 0, BLK_MIB);
	CHECK(pread(direct, back, BLK_MIB, 4096) == BLK_MIB && memcmp(back, pat, BLK_MIB) == 0);

	/* offset and limit */
	CHECK(loop_set_offset(lo, BLK_MIB, 0) == 0);
	/* The file's 10 MiB less the 1 MiB offset leave 9 MiB, or 18432 sectors. With the limit of
	   4194304 bytes the size is 8192 sectors, although more of the file follows. */
	CHECK(lseek(lo, 0, SEEK_END) == 18432LL * 512);
	CHECK(loop_set_offset(lo, BLK_MIB, 4194304) == 0);
	CHECK(lseek(lo, 0, SEEK_END) == 8192LL * 512);
	CHECK(loop_set_offset(lo, 0, 0) == 0);

	/* the old status record cannot carry an offset of 4 GiB */
	CHECK(loop_set_offset(lo, 4ULL << 30, 0) == 0);
	/* The old record's offset field is 32 bits wide, and 4 GiB cut to 32 bits would read as 0. The
	   unit has to answer EOVERFLOW rather than report that wrong offset. */
	struct loop_info old;
	errno = 0;
	CHECK(ioctl(lo, LOOP_GET_STATUS, &old) == -1 && errno == EOVERFLOW);
	CHECK(loop_set_offset(lo, 0, 0) == 0);
	CHECK(ioctl(lo, LOOP_GET_STATUS, &old) == 0 && old.lo_number == 0 && old.lo_offset == 0);

	/* keys: too long or negative lengths are refused */
	struct loop_info64 info;
	/* The key field holds 32 bytes, so 33 is the first length too long. As an unsigned number, -1
	   becomes 4294967295, which a signed comparison against the upper limit would let pass. */
	memset(&info, 0, sizeof(info));
	info.lo_encrypt_key_size = 33;
	errno = 0;
	CHECK(ioctl(lo, LOOP_SET_STATUS64, &info) == -1 && errno == EINVAL);
	info.lo_encrypt_key_size = (unsigned)-1;
	errno = 0;
	CHECK(ioctl(lo, LOOP_SET_STATUS64, &info) == -1 && errno == EINVAL);

	/* XOR with "abc": zeros written through the unit are the key in the file */
	memset(&info, 0, sizeof(info));
	info.lo_encrypt_type = LO_CRYPT_XOR;
	info.lo_encrypt_key_size = 3;
	memcpy(info.lo_encrypt_key, "abc", 3);
	CHECK(ioctl(lo, LOOP_SET_STATUS64, &info) == 0);
	memset(pat, 0, 4096);
	CHECK(pwrite(direct, pat, 4096, 0) == 4096);
	CHECK(pread(file, back, 4096, 0) == 4096);
	int xor_ok = 1;
	/* The key starts again in every 512-byte sector. Byte 511 is 'b' (511 % 3 is 1) and byte 512
	   is 'a' again, where a key running on without a break would give 'c'. */
	for (int i = 0; i < 4096; i++)
		if (back[i] != "abc"[(i % 512) % 3])
			xor_ok = 0;
	CHECK(xor_ok);
	/* The read through the unit applies the same XOR again and gets the zeros back. The cleared
	   record set next turns the transformation off for the rest of the case. */
	CHECK(pread(direct, back, 4096, 0) == 4096 && all_bytes(back, 4096, 0));
	memset(&info, 0, sizeof(info));
	CHECK(ioctl(lo, LOOP_SET_STATUS64, &info) == 0);

	/* a unit on itself, a chain back to it, a link through an unbound unit */
	int lo1 = open("/blk_loop1", O_RDWR), lo2 = open("/blk_loop2", O_RDWR);
	CHECK(lo1 >= 0 && lo2 >= 0);
	errno = 0;
	CHECK(ioctl(lo1, LOOP_SET_FD, lo1) == -1 && errno == EBUSY);
	errno = 0;
	CHECK(ioctl(lo1, LOOP_SET_FD, lo2) == -1 && errno == EINVAL);
	CHECK(ioctl(lo1, LOOP_SET_FD, lo) == 0);
	errno = 0;
	CHECK(ioctl(lo, LOOP_SET_FD, lo1) == -1 && errno == EBUSY);
	CHECK(ioctl(lo1, LOOP_CLR_FD, 0) == 0);

	/* detaching while another holds the unit */
	errno = 0;
	CHECK(ioctl(lo, LOOP_CLR_FD, 0) == -1 && errno == EBUSY);
	/* The direct descriptor was the other holder. Once it is closed the same request succeeds, and
	   repeating it gives ENXIO because nothing is bound any more. */
	close(direct);
	CHECK(ioctl(lo, LOOP_CLR_FD, 0) == 0);
	errno = 0;
	CHECK(ioctl(lo, LOOP_CLR_FD, 0) == -1 && errno == ENXIO);

	/* a read-only backing file: writes fail, the size can be swapped for an equal one only */
	int ro = open("/blk_loopfile", O_RDONLY);
	CHECK(ro >= 0);
	CHECK(ioctl(lo1, LOOP_SET_FD, ro) == 0);
	errno = 0;
	CHECK(pwrite(lo1, pat, 4096, 0) == -1 && errno == EPERM);
	/* The swap is accepted for another open of the same 10 MiB file and refused for the 1 MiB one,
	   so the unit's size cannot change under its users. */
	int same = open("/blk_loopfile", O_RDONLY);
	CHECK(ioctl(lo1, LOOP_CHANGE_FD, same) == 0);
	int other = blk_backing_file("/blk_loopfile2", BLK_MIB, 1);
	CHECK(other >= 0);
	errno = 0;
	CHECK(ioctl(lo1, LOOP_CHANGE_FD, other) == -1 && errno == EINVAL);
	CHECK(ioctl(lo1, LOOP_CLR_FD, 0) == 0);

	/* flag 4: the unit lets go at its last close */
	CHECK(ioctl(lo1, LOOP_SET_FD, file) == 0);
	memset(&info, 0, sizeof(info));
	info.lo_flags = LO_FLAGS_AUTOCLEAR;
	CHECK(ioctl(lo1, LOOP_SET_STATUS64, &info) == 0);
	/* This is the only descriptor open on the unit, so its close is the last one. The fresh open
	   then finds the unit unbound, and asking for its status gives ENXIO. */
	close(lo1);
	lo1 = open("/blk_loop1", O_RDWR);
	errno = 0;
	CHECK(ioctl(lo1, LOOP_GET_STATUS64, &info) == -1 && errno == ENXIO);

	close(lo1);
	close(lo2);
	close(lo);
	close(ro);
	close(same);
	close(other);
	close(file);
	free(pat);
	free(back);
	unlink("/blk_loopfile");
	unlink("/blk_loopfile2");
}

/* Writes entry i, from 0 to 3, of a PC partition table. Entries are 16 bytes each from 0x1be, so
   entry 1 starts at byte 462; the type is at byte 4, the first sector at 8 and the count at 12,
   both little-endian. A start of 2048 is stored as 00 08 00 00. The cylinder fields stay zero, and
   the signature that makes the sector count as a table is written each time. */
static void blk_put_entry(unsigned char *sector, int i, unsigned char type, unsigned start, unsigned count)
{
	unsigned char *e = sector + 0x1be + 16 * i;
	memset(e, 0, 16);
	e[4] = type;
	for (int b = 0; b < 4; b++) {
		e[8 + b] = (unsigned char)(start >> (8 * b));
		e[12 + b] = (unsigned char)(count >> (8 * b));
	}
	sector[510] = 0x55;
	sector[511] = 0xaa;
}

/* Under loop.max_part=15: a table in the backing file gives partitions at
 * attach, re-read on request, and a re-read is refused while one is open. */
static void case_loop_partitions(void)
{
	int file = blk_backing_file("/blk_partfile", 4 * BLK_MIB, 0);
	CHECK(file >= 0);
	unsigned char sector[512];
	memset(sector, 0, sizeof(sector));
	/* The three entries lie end to end: sectors 2048 to 3071, an extended partition from 3072 to
	   5119, and a last primary one from 5120. */
	blk_put_entry(sector, 0, 0x83, 2048, 1024);
	blk_put_entry(sector, 1, 0x05, 3072, 2048);
	blk_put_entry(sector, 2, 0x83, 5120, 1024);
	CHECK(pwrite(file, sector, 512, 0) == 512);
	memset(sector, 0, sizeof(sector));
	/* In a table inside the extended partition, the data entry counts from that table's own sector
	   and the link counts from the start of the extended partition. The first logical partition is
	   at 3072 + 8 = 3080, and the link leads to 3072 + 512 = 3584, where the next table is
	   written. */
	blk_put_entry(sector, 0, 0x83, 8, 504);
	blk_put_entry(sector, 1, 0x05, 512, 1024);
	CHECK(pwrite(file, sector, 512, 3072 * 512) == 512);
	memset(sector, 0, sizeof(sector));
	blk_put_entry(sector, 0, 0x83, 8, 512);
	CHECK(pwrite(file, sector, 512, 3584 * 512) == 512);

	/* With up to 15 partitions for each unit, the first minors belong to unit 0: minor 0 is the
	   whole unit and minor n its partition n. */
	CHECK(blk_node("/blk_ploop", 7, 0) == 0 && blk_node("/blk_ploop1", 7, 1) == 0 &&
	      blk_node("/blk_ploop2", 7, 2) == 0 && blk_node("/blk_ploop6", 7, 6) == 0);
	int lo = open("/blk_ploop", O_RDWR);
	CHECK(lo >= 0);
	char log[8192];
	(void)klogctl(5, NULL, 0); /* clear */
	CHECK(ioctl(lo, LOOP_SET_FD, file) == 0);
	/* The log was emptied just before the attach, so the partition line found here comes from this
	   attach. One byte of the buffer is kept back for the terminator that strstr needs. */
	int n = klogctl(3, log, sizeof(log) - 1);
	CHECK(n > 0);
	log[n > 0 ? n : 0] = 0;
	/* Logical partitions are numbered from 5 whatever the number of primary ones, and are listed
	   in brackets after the extended partition that holds them. This is why p5 and p6 come before
	   p3. */
	CHECK(strstr(log, " loop0: p1 p2 < p5 p6 > p3") != NULL);

	int p1 = open("/blk_ploop1", O_RDONLY);
	CHECK(p1 >= 0);
	CHECK(lseek(p1, 0, SEEK_END) == 1024LL * 512);
	int p2 = open("/blk_ploop2", O_RDONLY);
	/* The extended partition is offered as two sectors only, although its entry says 2048. The
	   logical partitions inside it are reached through devices of their own. */
	CHECK(p2 >= 0 && lseek(p2, 0, SEEK_END) == 2 * 512);
	close(p2);
	int p6 = open("/blk_ploop6", O_RDONLY);
	CHECK(p6 >= 0 && lseek(p6, 0, SEEK_END) == 512LL * 512);
	close(p6);
	errno = 0;
	CHECK(ioctl(lo, BLKRRPART, 0) == -1 && errno == EBUSY);
	close(p1);

	/* a table rewritten: the re-read shows it */
	memset(sector, 0, sizeof(sector));
	/* One partition of 4096 sectors replaces the three entries. It ends at sector 6144, within the
	   8192 sectors of the 4 MiB file. After the re-read the second partition's node still exists
	   but opens with ENXIO. */
	blk_put_entry(sector, 0, 0x83, 2048, 4096);
	CHECK(pwrite(file, sector, 512, 0) == 512);
	CHECK(ioctl(lo, BLKRRPART, 0) == 0);
	p1 = open("/blk_ploop1", O_RDONLY);
	CHECK(p1 >= 0 && lseek(p1, 0, SEEK_END) == 4096LL * 512);
	close(p1);
	errno = 0;
	CHECK(open("/blk_ploop2", O_RDONLY) == -1 && errno == ENXIO);

	CHECK(ioctl(lo, LOOP_CLR_FD, 0) == 0);
	close(lo);
	close(file);
	unlink("/blk_partfile");
}

/* Figures, not checks: 4 KiB reads and writes on RAM disk 0 and a loop
 * unit over a ramfs file, direct and cached; run under -icount shift=0. */
static void case_bench_blkdev(void)
{
	enum { RUNS = 1001 };
	static unsigned long long samples[RUNS];
	unsigned char *buf = blk_buffer(4096, 0x33);
	CHECK(buf);
	CHECK(blk_node("/blk_bram0", 1, 0) == 0);
	int dfd = open("/blk_bram0", O_RDWR | O_DIRECT), cfd = open("/blk_bram0", O_RDWR);
	CHECK(dfd >= 0 && cfd >= 0);
	for (int pass = 0; pass < 3; pass++) {
		const char *what[] = {"ram0 direct pwrite 4k", "ram0 direct pread 4k", "ram0 cached pread 4k"};
		/* The offsets wrap after 256 blocks, so the transfers stay within 1 MiB, exactly the size
		   of the loop unit's file below. The sample is stored before the length is checked, which
		   keeps the check out of the figure. */
		for (int i = 0; i < RUNS; i++) {
			off_t at = (off_t)(i % 256) * 4096;
			unsigned long long t0 = tsc();
			ssize_t n = pass == 0 ? pwrite(dfd, buf, 4096, at) : pread(pass == 1 ? dfd : cfd, buf, 4096, at);
			samples[i] = tsc() - t0;
			CHECK(n == 4096);
		}
		bench_report(what[pass], samples, RUNS);
	}
	close(dfd);
	close(cfd);

	int file = blk_backing_file("/blk_bfile", BLK_MIB, 0);
	CHECK(file >= 0 && blk_node("/blk_bloop0", 7, 0) == 0);
	int lo = open("/blk_bloop0", O_RDWR);
	CHECK(lo >= 0 && ioctl(lo, LOOP_SET_FD, file) == 0);
	dfd = open("/blk_bloop0", O_RDWR | O_DIRECT);
	CHECK(dfd >= 0);
	for (int pass = 0; pass < 2; pass++) {
		const char *what[] = {"loop0 direct pwrite 4k", "loop0 direct pread 4k"};
		for (int i = 0; i < RUNS; i++) {
			off_t at = (off_t)(i % 256) * 4096;
			unsigned long long t0 = tsc();
			ssize_t n = pass == 0 ? pwrite(dfd, buf, 4096, at) : pread(dfd, buf, 4096, at);
			samples[i] = tsc() - t0;
			CHECK(n == 4096);
		}
		bench_report(what[pass], samples, RUNS);
	}
	close(dfd);
	CHECK(ioctl(lo, LOOP_CLR_FD, 0) == 0);
	close(lo);
	close(file);
	free(buf);
	unlink("/blk_bfile");
}

/* Block core: the disk lists in /proc, and reqdisk0's queue directory:
 * the scheduler switched by name, the pool and sector limits checked. */

static int block_write(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	/* close may change errno, and callers look at errno after a refused write, so the value left
	   by the write is put back. */
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static void case_block_proc_and_queue(void)
{
	static char buf[4096];
	mount_proc();
	CHECK(block_read("/proc/devices", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\nBlock devices:\n") != NULL);
	CHECK(strstr(buf, "\n254 reqdisk\n") != NULL);
	CHECK(block_read("/proc/partitions", buf, sizeof(buf)) > 0);
	/* The comparison covers the 28 characters of the heading, including the empty line after it.
	   The sizes in the lines below it are in KiB: 4096 there and 8192 sectors under /sys are the
	   same 4 MiB. */
	CHECK(!strncmp(buf, "major minor  #blocks  name\n\n", 28));
	CHECK(strstr(buf, " 254     0       4096 reqdisk0\n") != NULL);
	CHECK(block_read("/proc/diskstats", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, " 254    0 reqdisk0 ") != NULL);

	CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	const char *q = "/sys/block/reqdisk0/queue/";
	char path[128];
/* Builds the name in the one path buffer and yields that buffer, so each use overwrites the last,
   and two uses cannot stand in the same call. */
#define QPATH(name) (snprintf(path, sizeof(path), "%s%s", q, name), path)
	CHECK(block_read("/sys/block/reqdisk0/size", buf, sizeof(buf)) > 0 && !strcmp(buf, "8192\n"));
	CHECK(block_read("/sys/block/reqdisk0/range", buf, sizeof(buf)) > 0 && !strcmp(buf, "16\n"));
	/* The disk's backing device, named by its first number, with a link to it. */
	char target[256];
	ssize_t tl = readlink("/sys/block/reqdisk0/bdi", target, sizeof(target) - 1);
	target[tl > 0 ? tl : 0] = 0;
	CHECK(tl > 0 && strstr(target, "/class/bdi/254:0") != NULL);
	CHECK(block_read("/sys/class/bdi/254:0/read_ahead_kb", buf, sizeof(buf)) > 0);
	/* The brackets mark the scheduler in use. The iosched directory holds the tunables of that
	   scheduler alone, so the order below matters: the cfq values have to be read before the
	   switch to deadline. */
	CHECK(block_read(QPATH("scheduler"), buf, sizeof(buf)) > 0 && !strcmp(buf, "noop anticipatory deadline [cfq] \n"));
	static const struct {
		const char *name, *value;
	} cfq_defaults[] = {
		{"quantum", "4\n"}, {"fifo_expire_sync", "125\n"}, {"fifo_expire_async", "250\n"},
		{"back_seek_max", "16384\n"}, {"back_seek_penalty", "2\n"}, {"slice_sync", "100\n"},
		{"slice_async", "40\n"}, {"slice_async_rq", "2\n"}, {"slice_idle", "8\n"},
	};
	for (size_t i = 0; i < sizeof(cfq_defaults) / sizeof(cfq_defaults[0]); i++) {
		char p2[160];
		snprintf(p2, sizeof(p2), "%siosched/%s", q, cfq_defaults[i].name);
		CHECK(block_read(p2, buf, sizeof(buf)) > 0 && !strcmp(buf, cfq_defaults[i].value));
	}
	/* Numbers out of range are pulled to the nearest limit and not refused: a quantum of 0 becomes
	   1, and below a read_expire of -3 becomes 0 and a front_merges of 7 becomes 1. */
	CHECK(block_write(QPATH("iosched/quantum"), "0") == 0);
	CHECK(block_read(QPATH("iosched/quantum"), buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	CHECK(block_write(QPATH("scheduler"), "deadline\n") == 0);
	CHECK(block_read(QPATH("scheduler"), buf, sizeof(buf)) > 0 && !strcmp(buf, "noop anticipatory [deadline] cfq \n"));
	CHECK(block_read("/sys/block/reqdisk0/queue/iosched/read_expire", buf, sizeof(buf)) > 0 && !strcmp(buf, "500\n"));
	CHECK(block_read("/sys/block/reqdisk0/queue/iosched/front_merges", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	CHECK(block_write("/sys/block/reqdisk0/queue/iosched/read_expire", "-3") == 0);
	CHECK(block_read("/sys/block/reqdisk0/queue/iosched/read_expire", buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"));
	CHECK(block_write("/sys/block/reqdisk0/queue/iosched/front_merges", "7") == 0);
	CHECK(block_read("/sys/block/reqdisk0/queue/iosched/front_merges", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	CHECK(block_write(QPATH("scheduler"), "anticipatory") == 0);
	CHECK(block_read(QPATH("iosched/antic_expire"), buf, sizeof(buf)) > 0 && !strcmp(buf, "6\n"));
	CHECK(block_read(QPATH("iosched/read_batch_expire"), buf, sizeof(buf)) > 0 && !strcmp(buf, "500\n"));
	CHECK(block_read(QPATH("iosched/est_time"), buf, sizeof(buf)) > 0 && strstr(buf, "% exit probability\n"));
	/* The text is 2^32, which would be 0 if cut to 32 bits. Reading back 2147483647 shows that the
	   value was limited before it was narrowed. */
	CHECK(block_write(QPATH("iosched/antic_expire"), "4294967296") == 0);
	CHECK(block_read(QPATH("iosched/antic_expire"), buf, sizeof(buf)) > 0 && !strcmp(buf, "2147483647\n"));
	/* An unknown name is an error, unlike the numbers above. The pool size is again adjusted: 2 is
	   raised to 4, and 128 is then set for whatever runs later. */
	CHECK(block_write(QPATH("scheduler"), "bogus") == -1 && errno == EINVAL);
	CHECK(block_write(QPATH("scheduler"), "noop") == 0);
	CHECK(block_write(QPATH("nr_requests"), "2") == 0);
	CHECK(block_read(QPATH("nr_requests"), buf, sizeof(buf)) > 0 && !strcmp(buf, "4\n"));
	CHECK(block_write(QPATH("nr_requests"), "128") == 0);
	CHECK(block_read(QPATH("max_hw_sectors_kb"), buf, sizeof(buf)) > 0);
	long hw_kb = strtol(buf, NULL, 10);
	char text[32];
	/* One KiB above what the hardware limit reports is refused, and so is 3 KiB, which is less
	   than a 4 KiB page. */
	snprintf(text, sizeof(text), "%ld", hw_kb + 1);
	CHECK(block_write(QPATH("max_sectors_kb"), text) == -1 && errno == EINVAL);
	CHECK(block_write(QPATH("max_sectors_kb"), "3") == -1 && errno == EINVAL);
	CHECK(block_read(QPATH("hw_sector_size"), buf, sizeof(buf)) > 0 && !strcmp(buf, "512\n"));
	CHECK(block_read(QPATH("nomerges"), buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"));
	/* Later cases (the block trace) count on the start-up scheduler. */
	CHECK(block_write(QPATH("scheduler"), "cfq") == 0);
#undef QPATH
	CHECK(umount("/sys") == 0);
}

/* Network block device 0, served by a child over a local stream socket
 * pair from a ramfs file, in the wire format or with a chosen fault. */
#define NBD_SIZE (4 * BLK_MIB)
#define NBD_GOT_DISCONNECT 10 /* the server's status after a 28-byte disconnect header */
enum { NBD_SERVE, NBD_LE_MAGIC, NBD_BAD_HANDLE, NBD_ERROR_REPLY, NBD_STALL, NBD_LE_MAGIC_THEN_STALL };

/* Moves exactly n bytes, going on after short transfers, which a stream socket may give at any
   point. An error and end of file both give -1, so the server notices a closed connection the same
   way as a failure. A length of 0 succeeds without touching the socket. */
static int nbd_full(int fd, void *buf, size_t n, int writing)
{
	for (size_t done = 0; done < n;) {
		ssize_t r = writing ? write(fd, (char *)buf + done, n - done) : read(fd, (char *)buf + done, n - done);
		if (r <= 0)
			return -1;
		done += r;
	}
	return 0;
}

/* Reads n bytes, at most 8, with the most significant first: 00 00 10 00 gives 4096. */
static unsigned long long nbd_get_be(const unsigned char *p, int n)
{
	unsigned long long v = 0;
	for (int i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

static void nbd_put_be32(unsigned char *p, unsigned v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char)(v >> (24 - 8 * i));
}

/* Never returns; every way out is an _exit with its own status, which nbd_finish hands to the
   test. A request header has its magic at 0, type at 4, handle at 8, offset at 16 and length at
   24; a reply has its magic at 0, error at 4 and handle at 8. A stalling server does not even read
   the first header. */
static void nbd_server(int sock, int file, int mode)
{
	if (mode == NBD_STALL)
		for (;;)
			pause();
	for (;;) {
		unsigned char h[28], r[16];
		/* End of file between requests ends up here too, so status 1 also means that the
		   connection was dropped without a disconnect header. */
		if (nbd_full(sock, h, sizeof(h), 0))
			_exit(1);
		unsigned type = nbd_get_be(h + 4, 4), len = nbd_get_be(h + 24, 4);
		unsigned long long from = nbd_get_be(h + 16, 8);
		if (nbd_get_be(h, 4) != NBD_REQUEST_MAGIC)
			_exit(2);
		if (type == NBD_CMD_DISC)
			_exit(from == 0 && len == 0 ? NBD_GOT_DISCONNECT : 3);
		if (mode == NBD_LE_MAGIC_THEN_STALL) {
			/* answered before the data: the sender stays stuck on a full socket */
			unsigned char bad[16] = {0x98, 0x66, 0x44, 0x67};
			if (nbd_full(sock, bad, sizeof(bad), 1))
				_exit(7);
			for (;;)
				pause();
		}
		/* The length is capped before it is used, and the whole range must lie inside the served
		   file. A request past the end shows up as status 4, not as a short transfer. */
		if (len > 16 * BLK_MIB || from + len > NBD_SIZE)
			_exit(4);
		/* The extra byte keeps the allocation from being of size zero, for which calloc may return
		   a null pointer. */
		unsigned char *buf = calloc(1, len + 1);
		if (!buf)
			_exit(5);
		/* A write's data follows its header directly. It has to be taken off the socket before
		   replying, or the next header would be read from the middle of it. */
		if (type == NBD_CMD_WRITE && (nbd_full(sock, buf, len, 0) || pwrite(file, buf, len, from) != len))
			_exit(6);
		nbd_put_be32(r, NBD_REPLY_MAGIC);
		nbd_put_be32(r + 4, mode == NBD_ERROR_REPLY);
		/* The handle is sent back byte for byte, since the device finds the waiting request by it.
		   The faults are put in afterwards, so they damage an otherwise correct reply. */
		memcpy(r + 8, h + 8, 8);
		if (mode == NBD_LE_MAGIC)
			memcpy(r, "\x98\x66\x44\x67", 4);
		if (mode == NBD_BAD_HANDLE)
			r[8] ^= 0x5a;
		if (nbd_full(sock, r, sizeof(r), 1))
			_exit(7);
		/* Data follows the reply only from the server that works properly. After a reply with an
		   error or a damaged header no data is sent. */
		if (type == NBD_CMD_READ && mode == NBD_SERVE &&
		    (pread(file, buf, len, from) != len || nbd_full(sock, buf, len, 1)))
			_exit(8);
		free(buf);
	}
}

/* One connection's state. The caller opens dev before nbd_start and closes it after nbd_finish;
   the two process numbers are filled in by nbd_start and are good for one nbd_finish, which reaps
   both. */
struct nbd_session {
	int dev;
	pid_t server, doit;
};

static int nbd_pid_file_exists(void) { return access("/sys/block/nbd0/pid", F_OK) == 0; }

/* Hands one end of a pair to nbd0 and serves the other; do-it runs in a
 * second child whose exit status is its errno. */
static int nbd_start(struct nbd_session *s, int file, int mode)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
		return -1;
	s->server = fork();
	if (s->server == 0) {
		/* The server gives up the device's end of the pair, otherwise its own copy would keep the
		   connection open and it would never read end of file. nbd_server does not return, so the
		   child never runs the code below. */
		close(sv[0]);
		nbd_server(sv[1], file, mode);
	}
	close(sv[1]);
	if (s->server < 0 || ioctl(s->dev, NBD_SET_SOCK, sv[0]) || ioctl(s->dev, NBD_SET_SIZE, NBD_SIZE))
		return -1;
	/* The device keeps its own hold on the socket. Closing this descriptor before the second fork
	   leaves no copy in the parent or in the do-it child, so the server sees end of file as soon
	   as the device lets go. */
	close(sv[0]);
	s->doit = fork();
	/* The ioctl blocks for as long as the connection lasts, hence a process of its own. The errno
	   values the cases expect all fit in the 8 bits of an exit status. */
	if (s->doit == 0)
		_exit(ioctl(s->dev, NBD_DO_IT, 0) == 0 ? 0 : errno);
	/* The pid file appears once do-it is running, so no test reads or writes before then. The wait
	   is at most 6000 times 10 ms, about a minute, after which the start counts as failed. */
	for (int i = 0; i < 6000 && !nbd_pid_file_exists(); i++)
		usleep(10000);
	return s->doit > 0 && nbd_pid_file_exists() ? 0 : -1;
}

/* The exit statuses of do-it (its errno) and of the server, which ends by
 * itself unless it stalls. */
static void nbd_finish(struct nbd_session *s, int *doit_errno, int *server_status, int stalled)
{
	/* Do-it is waited for first. Killing a stalled server any sooner would close its socket and
	   end the connection for a different reason from the one being tested. A process that did not
	   exit by itself gives -1, so a killed server always has that status. */
	int st = 0;
	*doit_errno = waitpid(s->doit, &st, 0) == s->doit && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	if (stalled)
		kill(s->server, SIGKILL);
	*server_status = waitpid(s->server, &st, 0) == s->server && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* 1 when mounted here, for nbd_umount_sys. */
static int nbd_mount_sys(void)
{
	if (access("/sys/block", F_OK) == 0)
		return 0;
	CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	return 1;
}

static void nbd_umount_sys(int mounted)
{
	if (mounted)
		CHECK(umount("/sys") == 0);
}

/* The unit's controls before any connection: sizes, refusals, and a read
 * with no socket failed at once. */
static void case_nbd_controls(void)
{
	static char buf[256];
	int sys = nbd_mount_sys();
	CHECK(block_read("/sys/block/nbd0/queue/scheduler", buf, sizeof(buf)) > 0 &&
	      !strcmp(buf, "noop anticipatory [deadline] cfq \n"));
	CHECK(blk_node("/blk_nbd0", 43, 0) == 0);
	int dev = open("/blk_nbd0", O_RDWR);
	CHECK(dev >= 0);
	/* Sizes are rounded down to whole blocks, here of 1024 bytes: 1000000 becomes 976 blocks,
	   which is 999424 bytes or 1952 sectors. */
	CHECK(ioctl(dev, NBD_SET_SIZE, 1000000) == 0);
	CHECK(block_read("/sys/block/nbd0/size", buf, sizeof(buf)) > 0 && !strcmp(buf, "1952\n"));
	CHECK(lseek(dev, 0, SEEK_END) == 999424);
	/* A block size must be a power of two from 512 bytes to one page: 0 and 256 are too small,
	   1000 is no power of two and 8192 is larger than a page. */
	static const unsigned long bad_blksize[] = {0, 256, 1000, 8192};
	for (size_t i = 0; i < sizeof(bad_blksize) / sizeof(bad_blksize[0]); i++) {
		errno = 0;
		CHECK(ioctl(dev, NBD_SET_BLKSIZE, bad_blksize[i]) == -1 && errno == EINVAL);
	}
	errno = 0;
	/* This many blocks cannot be expressed as a size in bytes. The lseek after it shows that the
	   refusal left the old size in place. */
	CHECK(ioctl(dev, NBD_SET_SIZE_BLOCKS, ~0UL) == -1 && errno == EINVAL);
	CHECK(lseek(dev, 0, SEEK_END) == 999424);
	/* With 4096-byte blocks 9216 is cut to two blocks, 8192 bytes. Then 64 blocks of 1024 bytes
	   make 65536. */
	CHECK(ioctl(dev, NBD_SET_BLKSIZE, 4096) == 0 && ioctl(dev, NBD_SET_SIZE, 9216) == 0);
	CHECK(lseek(dev, 0, SEEK_END) == 8192);
	CHECK(ioctl(dev, NBD_SET_BLKSIZE, 1024) == 0 && ioctl(dev, NBD_SET_SIZE_BLOCKS, 64) == 0);
	CHECK(lseek(dev, 0, SEEK_END) == 65536);

	errno = 0;
	/* Without a socket there is nothing to disconnect or to serve. The two SET_SOCK calls after
	   that offer a descriptor that is not a socket, and a number that is not open. */
	CHECK(ioctl(dev, NBD_DISCONNECT, 0) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(dev, NBD_DO_IT, 0) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(dev, NBD_SET_SOCK, dev) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(dev, NBD_SET_SOCK, 999) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(ioctl(dev, 0xAB42, 0) == -1 && errno == EINVAL);

	/* Done in a child because giving up root cannot be undone. The descriptor was opened as root,
	   so the EPERM comes from the ioctl's own check and not from the node's permissions. */
	pid_t child = fork();
	if (child == 0) {
		if (setuid(1000))
			_exit(1);
		_exit(ioctl(dev, NBD_SET_SIZE, 4096) == -1 && errno == EPERM ? 0 : 2);
	}
	int st;
	CHECK(waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0);

	/* The log may hold the same message from before, so the count is compared with the earlier one
	   instead of looking for a single match. */
	int closed = inet_klog_count("nbd0: Attempted send on closed socket");
	int direct = open("/blk_nbd0", O_RDONLY | O_DIRECT);
	unsigned char *b = blk_buffer(4096, 0);
	CHECK(direct >= 0 && b);
	errno = 0;
	CHECK(pread(direct, b, 4096, 0) == -1 && errno == EIO);
	CHECK(inet_klog_count("nbd0: Attempted send on closed socket") > closed);
	CHECK(ioctl(dev, NBD_SET_SIZE, 0) == 0);
	free(b);
	close(direct);
	close(dev);
	unlink("/blk_nbd0");
	nbd_umount_sys(sys);
}

/* Direct and cached transfers through nbd0 reach the served file; the pid
 * file names do-it's task; a disconnect sends the server a 28-byte
 * header of type 2 and ends the connection with the size cleared. */
static void case_nbd_serves_a_file(void)
{
	static char text[64];
	int sys = nbd_mount_sys();
	int file = open("/blk_nbdfile", O_RDWR | O_CREAT | O_TRUNC, 0600);
	unsigned char *pat = blk_buffer(NBD_SIZE, 0), *back = blk_buffer(NBD_SIZE, 0);
	CHECK(file >= 0 && pat && back);
	/* Throughout the case pat is what the served file should contain: each change made through the
	   device or in the file is made in pat as well, and whole-file comparisons show both missing
	   and stray writes. Adding the sector number makes neighbouring sectors differ. */
	for (size_t i = 0; i < NBD_SIZE; i++)
		pat[i] = (unsigned char)(i * 31 + (i >> 9));
	CHECK(pwrite(file, pat, NBD_SIZE, 0) == NBD_SIZE);
	CHECK(blk_node("/blk_nbd0", 43, 0) == 0);
	struct nbd_session s = {open("/blk_nbd0", O_RDWR)};
	CHECK(s.dev >= 0);
	CHECK(nbd_start(&s, file, NBD_SERVE) == 0);
	/* Do-it's child number as the pid file should print it, with a newline. */
	snprintf(text, sizeof(text), "%d\n", (int)s.doit);
	static char pid[64];
	CHECK(block_read("/sys/block/nbd0/pid", pid, sizeof(pid)) > 0 && !strcmp(pid, text));
	errno = 0;
	/* The descriptor is not a socket either, yet the answer is EBUSY and not the EINVAL of an
	   unconnected unit: a connection in place is noticed first. */
	CHECK(ioctl(s.dev, NBD_SET_SOCK, s.dev) == -1 && errno == EBUSY);

	int direct = open("/blk_nbd0", O_RDWR | O_DIRECT);
	CHECK(direct >= 0);
	CHECK(pread(direct, back, NBD_SIZE, 0) == NBD_SIZE && memcmp(back, pat, NBD_SIZE) == 0);
	/* The inverse of the first MiB goes to offset 1.5 MiB, so source and target do not overlap.
	   The new bytes differ from those they copy, and the region starts and ends in the middle of
	   the file. */
	for (size_t i = 0; i < BLK_MIB; i++)
		pat[3 * BLK_MIB / 2 + i] = (unsigned char)~pat[i];
	CHECK(pwrite(direct, pat + 3 * BLK_MIB / 2, BLK_MIB, 3 * BLK_MIB / 2) == BLK_MIB);
	CHECK(pread(file, back, NBD_SIZE, 0) == NBD_SIZE && memcmp(back, pat, NBD_SIZE) == 0);
	memset(back, 0, NBD_SIZE);
	CHECK(pread(direct, back, NBD_SIZE, 0) == NBD_SIZE && memcmp(back, pat, NBD_SIZE) == 0);
	close(direct);

	/* Cached: written back on fsync, and a region never cached read from the server. */
	int cached = open("/blk_nbd0", O_RDWR);
	CHECK(cached >= 0);
	/* The extra 100 bytes end the write inside a page. The rest of that page has to come from the
	   server before it is written back, or the comparison of the whole file below would fail. */
	memset(pat + 12288, 0xc3, 65536 + 100);
	CHECK(pwrite(cached, pat + 12288, 65536 + 100, 12288) == 65536 + 100);
	CHECK(fsync(cached) == 0);
	CHECK(pread(file, back, NBD_SIZE, 0) == NBD_SIZE && memcmp(back, pat, NBD_SIZE) == 0);
	close(cached);
	/* This change goes into the served file behind the device's back. The place at 3 MiB lies
	   beyond everything written through the device so far. */
	memset(pat + 3 * BLK_MIB, 0x3c, 8192);
	CHECK(pwrite(file, pat + 3 * BLK_MIB, 8192, 3 * BLK_MIB) == 8192);
	cached = open("/blk_nbd0", O_RDONLY);
	CHECK(cached >= 0);
	CHECK(pread(cached, back, 8192, 3 * BLK_MIB) == 8192 && memcmp(back, pat + 3 * BLK_MIB, 8192) == 0);
	close(cached);

	/* busybox dd: a cached write at block 100 made durable by conv=fsync,
	 * then a direct copy of the unit whose md5sum is the served file's. */
	int src = blk_backing_file("/blk_nbdsrc", 65536, 0x77);
	CHECK(src >= 0);
	close(src);
	static char out[512];
	char *const argv[] = {"sh", "-c",
			      "bb=/bb/busybox; $bb dd if=/blk_nbdsrc of=/blk_nbd0 bs=4096 seek=100 conv=fsync,notrunc "
			      "2>/dev/null && $bb dd if=/blk_nbd0 of=/blk_nbdcopy bs=65536 iflag=direct 2>/dev/null && "
			      "$bb md5sum /blk_nbdcopy /blk_nbdfile",
			      NULL};
	pid_t sh;
	int status = run_captured_argv("/bb/sh", argv, out, sizeof(out), &sh);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* md5sum prints one line for each file, starting with 32 hexadecimal digits; the digits of the
	   two lines are compared. */
	CHECK(strlen(out) > 66 && !memcmp(out, strchr(out, '\n') + 1, 32));
	/* seek=100 with 4096-byte blocks puts the source's 65536 bytes at 409600. */
	memset(pat + 409600, 0x77, 65536);
	CHECK(pread(file, back, NBD_SIZE, 0) == NBD_SIZE && memcmp(back, pat, NBD_SIZE) == 0);
	unlink("/blk_nbdsrc");
	unlink("/blk_nbdcopy");

	CHECK(ioctl(s.dev, NBD_DISCONNECT, 0) == 0);
	int doit_errno, server_status;
	/* The server exits on the disconnect header, which closes its end, and do-it then returns
	   EPIPE. The statuses can be read only after both have been reaped. */
	nbd_finish(&s, &doit_errno, &server_status, 0);
	CHECK(server_status == NBD_GOT_DISCONNECT);
	CHECK(doit_errno == EPIPE);
	CHECK(!nbd_pid_file_exists());
	CHECK(block_read("/sys/block/nbd0/size", text, sizeof(text)) > 0 && !strcmp(text, "0\n"));
	CHECK(lseek(s.dev, 0, SEEK_END) == 0);

	/* Cleared from here while do-it serves: the connection ends, and the
	 * unit takes a socket again. */
	CHECK(nbd_start(&s, file, NBD_SERVE) == 0);
	CHECK(ioctl(s.dev, NBD_CLEAR_SOCK, 0) == 0);
	nbd_finish(&s, &doit_errno, &server_status, 0);
	/* Do-it may be waiting for a reply or may find the socket already gone, so either error is
	   accepted. The server sees only end of file and no disconnect header, hence status 1. */
	CHECK(doit_errno == EPIPE || doit_errno == EINVAL);
	CHECK(server_status == 1);
	CHECK(!nbd_pid_file_exists());
	/* nbd_start also sets the size again, which the end of a connection clears; without that the
	   read below would have nothing to read. */
	CHECK(nbd_start(&s, file, NBD_SERVE) == 0);
	direct = open("/blk_nbd0", O_RDONLY | O_DIRECT);
	CHECK(direct >= 0 && pread(direct, back, 8192, 0) == 8192 && memcmp(back, pat, 8192) == 0);
	close(direct);
	CHECK(ioctl(s.dev, NBD_DISCONNECT, 0) == 0);
	nbd_finish(&s, &doit_errno, &server_status, 0);
	CHECK(server_status == NBD_GOT_DISCONNECT);
	close(s.dev);
	close(file);
	free(pat);
	free(back);
	unlink("/blk_nbdfile");
	unlink("/blk_nbd0");
	nbd_umount_sys(sys);
}

/* A server's faults: the reply's magic in little-endian order, a handle
 * nothing was sent with, an error, a stall past the send time-out, and a
 * wrong reply while a write is stuck on the full socket. */
static void case_nbd_faulty_servers(void)
{
	static const struct {
		int mode;
		int doit_errno; /* 0: the connection lasts until the disconnect */
		const char *log;
	} faults[] = {
		{NBD_LE_MAGIC, EPROTO, "nbd0: Wrong magic (0x98664467)"},
		{NBD_BAD_HANDLE, EBADR, "nbd0: Unexpected reply ("},
		{NBD_ERROR_REPLY, 0, "nbd0: Other side returned error (1)"},
		{NBD_STALL, EPIPE, "nbd: killing hung xmit (nbd0, pid: "},
		{NBD_LE_MAGIC_THEN_STALL, EPROTO, "nbd0: Wrong magic (0x98664467)"},
	};
	int sys = nbd_mount_sys();
	int file = blk_backing_file("/blk_nbdfile", NBD_SIZE, 0x11);
	unsigned char *buf = blk_buffer(NBD_SIZE, 0);
	CHECK(file >= 0 && buf);
	CHECK(blk_node("/blk_nbd0", 43, 0) == 0);
	for (size_t i = 0; i < sizeof(faults) / sizeof(faults[0]); i++) {
		/* Counted before the connection starts: two of the faults produce the same message, and
		   the earlier one is still in the log. */
		int seen = inet_klog_count(faults[i].log);
		struct nbd_session s = {open("/blk_nbd0", O_RDWR)};
		CHECK(s.dev >= 0);
		if (faults[i].mode == NBD_STALL)
			CHECK(ioctl(s.dev, NBD_SET_TIMEOUT, 5) == 0);
		CHECK(nbd_start(&s, file, faults[i].mode) == 0);
		int direct = open("/blk_nbd0", O_RDWR | O_DIRECT);
		CHECK(direct >= 0);
		errno = 0;
		/* The two stalling servers never read a write's data, so 4 MiB is sent to fill the socket
		   and block the sender. For the others one 4 KiB read is enough to draw out the bad reply. */
		if (faults[i].mode == NBD_STALL || faults[i].mode == NBD_LE_MAGIC_THEN_STALL)
			CHECK(pwrite(direct, buf, NBD_SIZE, 0) == -1 && errno == EIO);
		else
			CHECK(pread(direct, buf, 4096, 0) == -1 && errno == EIO);
		close(direct);
		/* An error reply fails only its own request. The connection goes on, so the test has to
		   end it before nbd_finish can wait for do-it, which then gives EPIPE. */
		if (!faults[i].doit_errno)
			CHECK(ioctl(s.dev, NBD_DISCONNECT, 0) == 0);
		int doit_errno, server_status;
		nbd_finish(&s, &doit_errno, &server_status,
			   faults[i].mode == NBD_STALL || faults[i].mode == NBD_LE_MAGIC_THEN_STALL);
		CHECK(doit_errno == (faults[i].doit_errno ? faults[i].doit_errno : EPIPE));
		CHECK(inet_klog_count(faults[i].log) > seen);
		/* The time-out belongs to the unit and would otherwise still apply to the servers after
		   the stalling one. */
		CHECK(ioctl(s.dev, NBD_SET_TIMEOUT, 0) == 0);
		close(s.dev);
	}
	close(file);
	free(buf);
	unlink("/blk_nbdfile");
	unlink("/blk_nbd0");
	nbd_umount_sys(sys);
}

/* Under nbd.max_part=15: the served table gives partitions at the first
 * open after set-sock, and they go when the connection ends. */
static void case_nbd_partitions(void)
{
	static char text[64];
	int sys = nbd_mount_sys();
	int file = blk_backing_file("/blk_nbdfile", NBD_SIZE, 0);
	CHECK(file >= 0);
	unsigned char sector[512];
	memset(sector, 0, sizeof(sector));
	/* One partition from sector 2048 to 6143, inside the 8192 sectors served. */
	blk_put_entry(sector, 0, 0x83, 2048, 4096);
	CHECK(pwrite(file, sector, 512, 0) == 512);
	CHECK(blk_node("/blk_nbd0", 43, 0) == 0);
	struct nbd_session s = {open("/blk_nbd0", O_RDWR)};
	CHECK(s.dev >= 0);
	CHECK(nbd_start(&s, file, NBD_SERVE) == 0);
	int again = open("/blk_nbd0", O_RDONLY);
	CHECK(again >= 0);
	CHECK(block_read("/sys/block/nbd0/nbd0p1/start", text, sizeof(text)) > 0 && !strcmp(text, "2048\n"));
	CHECK(block_read("/sys/block/nbd0/nbd0p1/size", text, sizeof(text)) > 0 && !strcmp(text, "4096\n"));
	close(again);
	CHECK(ioctl(s.dev, NBD_DISCONNECT, 0) == 0);
	int doit_errno, server_status;
	nbd_finish(&s, &doit_errno, &server_status, 0);
	CHECK(server_status == NBD_GOT_DISCONNECT);
	CHECK(access("/sys/block/nbd0/nbd0p1", F_OK) != 0);
	close(s.dev);
	close(file);
	unlink("/blk_nbdfile");
	unlink("/blk_nbd0");
	nbd_umount_sys(sys);
}

/* I/O priorities: class and level checked, real time for the
 * administrator only, a group reads its best member. */
static void case_ioprio(void)
{
	/* A priority is the class shifted left by 13 with the level in the low bits: best effort at
	   level 2 is 16386, real time at level 6 is 8198. */
	enum { WHO_PROCESS = 1, WHO_PGRP = 2, SHIFT = 13, RT = 1, BE = 2 };
	/* Nothing has been set yet, so the class is 0 and the level 4. The calls below go one past
	   each limit: level 8 after 7, class 4 after 3, and 4 as the kind of target after 3. */
	CHECK(syscall(SYS_ioprio_get, WHO_PROCESS, 0) == 4);
	CHECK(syscall(SYS_ioprio_set, WHO_PROCESS, 0, BE << SHIFT | 8) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_ioprio_set, WHO_PROCESS, 0, 4 << SHIFT) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_ioprio_set, 4, 0, BE << SHIFT) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_ioprio_get, 4, 0) == -1 && errno == EINVAL);
	CHECK(syscall(SYS_ioprio_get, WHO_PROCESS, 999999) == -1 && errno == ESRCH);

	/* In a group of its own the process shares it only with the child forked below, so the group's
	   answer depends on these two alone. */
	CHECK(setpgid(0, 0) == 0);
	CHECK(syscall(SYS_ioprio_set, WHO_PROCESS, 0, BE << SHIFT | 2) == 0);
	CHECK(syscall(SYS_ioprio_get, WHO_PROCESS, 0) == (BE << SHIFT | 2));
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t child = fork();
	if (child == 0) {
		/* The answer is sent only after the priority is set, so the parent cannot ask too early.
		   The pause keeps the child alive as a member of the group. */
		char c = syscall(SYS_ioprio_set, WHO_PROCESS, 0, RT << SHIFT | 6) == 0 ? 'y' : 'n';
		(void)!write(ready[1], &c, 1);
		pause();
		_exit(0);
	}
	char c = 0;
	CHECK(read(ready[0], &c, 1) == 1 && c == 'y');
	/* The class is compared before the level: the child's real time at level 6 beats the parent's
	   best effort at level 2. */
	CHECK(syscall(SYS_ioprio_get, WHO_PGRP, 0) == (RT << SHIFT | 6));
	kill(child, SIGKILL);
	CHECK(waitpid(child, NULL, 0) == child);

	/* Comes last, since root cannot be regained. Process 1 belongs to another user, so even a
	   best-effort priority is refused there. */
	CHECK(setuid(1000) == 0);
	CHECK(syscall(SYS_ioprio_set, WHO_PROCESS, 0, RT << SHIFT) == -1 && errno == EPERM);
	CHECK(syscall(SYS_ioprio_set, WHO_PROCESS, 1, BE << SHIFT) == -1 && errno == EPERM);
}

/* bsg on reqdisk0: headers of 160 bytes written start commands, read
 * back finished; the queue limit, poll, the bidirectional refusal and a
 * non-blocking read with nothing done. */
struct utest_bsg_hdr {
	/* The 32-bit fields come in even numbers between the 64-bit ones, so the compiler adds no
	   padding and the size is exactly 160 bytes. Changing a field's width or place would shift all
	   that follow, and the device node reads them by position. */
	uint32_t guard, protocol, subprotocol, request_len;
	uint64_t request, request_tag;
	uint32_t request_attr, request_priority, request_extra, max_response_len;
	uint64_t response;
	uint32_t dout_iovec_count, dout_xfer_len, din_iovec_count, din_xfer_len;
	uint64_t dout_xferp, din_xferp;
	uint32_t timeout, flags;
	uint64_t usr_ptr;
	uint32_t spare_in, driver_status, transport_status, device_status, retry_delay, info, duration, response_len;
	int32_t din_resid, dout_resid;
	uint64_t generated_tag, spare_out;
};

/* /bsg0 for the test image's request-queue disk: another machine's own
 * devices (q35's SATA CD drive) may take the first minor. */
static int bsg_node(void)
{
	char text[64];
	/* sysfs is unmounted again only if it was mounted here, and before the result is checked, so
	   that a failed read does not leave it mounted. */
	int mounted = mount_sys();
	long n = block_read("/sys/block/reqdisk0/queue/bsg/dev", text, sizeof(text));
	if (mounted == 1)
		umount("/sys");
	unsigned int major, minor;
	if (n <= 0 || sscanf(text, "%u:%u", &major, &minor) != 2)
		return -1;
	unlink("/bsg0");
	return mknod("/bsg0", S_IFCHR | 0600, makedev(major, minor)) ? -1 : 0;
}

/* Fills in an INQUIRY with a 6-byte command and a 36-byte answer; the fifth command byte carries
   the same length. Only the addresses are stored, so cmd and data must stay in place until the
   finished header has been read back. Clearing the header also removes the results of an earlier
   command. */
static void bsg_inquiry(struct utest_bsg_hdr *h, unsigned char *cmd, unsigned char *data)
{
	memset(h, 0, sizeof(*h));
	h->guard = 'Q';
	h->request_len = 6;
	h->request = (uintptr_t)cmd;
	h->din_xfer_len = 36;
	h->din_xferp = (uintptr_t)data;
}

static void case_bsg_commands(void)
{
	static unsigned char cmd[6] = {0x12, 0, 0, 0, 36, 0}, data[2][36];
	static struct utest_bsg_hdr h[2];
	CHECK(sizeof(struct utest_bsg_hdr) == 160);
	CHECK(bsg_node() == 0);
	int fd = open("/bsg0", O_RDWR);
	CHECK(fd >= 0);
	bsg_inquiry(&h[0], cmd, data[0]);
	bsg_inquiry(&h[1], cmd, data[1]);
	/* Two headers in one write start two commands. The array is then cleared, so the values
	   checked below can only come from the read. The answers themselves went straight to the data
	   buffers; the vendor name starts at byte 8. */
	CHECK(write(fd, h, 320) == 320);
	memset(h, 0, sizeof(h));
	CHECK(read(fd, h, 320) == 320);
	CHECK(!memcmp(data[0] + 8, "QUARN", 5) && !memcmp(data[1] + 8, "QUARN", 5));
	CHECK(h[0].device_status == 0 && h[0].info == 0 && h[0].din_resid == 0);
	/* 100 bytes are less than one header, and nothing is started. */
	CHECK(write(fd, h, 100) == -1 && errno == EINVAL);

	/* A command longer than 16 bytes reaches the device whole. */
	static unsigned char long_cmd[32] = {0x12, 0, 0, 0, 36, 0};
	bsg_inquiry(&h[0], long_cmd, data[0]);
	h[0].request_len = sizeof(long_cmd);
	memset(data[0], 0, sizeof(data[0]));
	CHECK(write(fd, h, 160) == 160);
	CHECK(read(fd, h, 160) == 160);
	CHECK(!memcmp(data[0] + 8, "QUARN", 5) && h[0].device_status == 0);

	int one = 1;
	CHECK(ioctl(fd, 0x2271, &one) == 0);
	bsg_inquiry(&h[0], cmd, data[0]);
	/* With the limit at one, a command counts until it has been read back, even when finished. The
	   second write is therefore refused, and poll reports the unit readable but not writable. */
	CHECK(write(fd, h, 160) == 160);
	CHECK(write(fd, h, 160) == -1 && errno == EINVAL);
	struct pollfd pfd = {fd, POLLIN | POLLOUT, 0};
	CHECK(poll(&pfd, 1, 5000) == 1 && (pfd.revents & POLLIN) && !(pfd.revents & POLLOUT));
	CHECK(read(fd, h, 160) == 160);

	bsg_inquiry(&h[0], cmd, data[0]);
	/* bsg_inquiry has already set up a transfer from the device, so adding one to it makes the
	   command bidirectional. */
	h[0].dout_xfer_len = 36;
	h[0].dout_xferp = (uintptr_t)data[1];
	CHECK(write(fd, h, 160) == -1 && errno == EOPNOTSUPP);
	close(fd);

	fd = open("/bsg0", O_RDWR | O_NONBLOCK);
	CHECK(fd >= 0);
	CHECK(read(fd, h, 160) == -1 && errno == EAGAIN);
	close(fd);
	unlink("/bsg0");
}

/* The block tracer on reqdisk0: its set-up ioctls, its debugfs files, and
 * a direct 4 KiB read's records read back from the processors' files. */
struct utest_trace_setup {
	/* The alignment gaps after act_mask, buf_nr and pid bring the structure to 72 bytes, which
	   block_trace checks before passing it to the kernel. */
	char name[32];
	unsigned short act_mask;
	unsigned int buf_size, buf_nr;
	unsigned long long start_lba, end_lba;
	unsigned int pid;
};

struct utest_trace_record {
	/* The fixed part of a record, 48 bytes without padding. In the trace files pdu_len further
	   bytes follow it, and the next record starts right after them. */
	unsigned int magic, sequence;
	unsigned long long time, sector;
	unsigned int bytes, action, pid, device, cpu;
	unsigned short error, pdu_len;
};

/* Each trace file in base64 on the second serial line, for the host's
 * own decoder to read back. */
static void send_trace_files(unsigned char (*data)[4 * 8192], const ssize_t *sizes, int files)
{
	static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	int out = open("/dev/ttyS1", O_WRONLY | O_NOCTTY);
	CHECK(out >= 0);
	struct termios tio;
	CHECK(tcgetattr(out, &tio) == 0);
	/* Raw mode stops the line from turning each newline into carriage return and newline. */
	cfmakeraw(&tio);
	CHECK(tcsetattr(out, TCSANOW, &tio) == 0);
	for (int cpu = 0; cpu < files; cpu++) {
		char line[96];
		int o = snprintf(line, sizeof(line), "trace%d base64 begin\n", cpu);
		CHECK(write(out, line, o) == o);
		/* 57 bytes make 76 characters, which with the newline fit in line. As 57 is a multiple of
		   3, padding can occur only in the last row. */
		for (ssize_t at = 0; at < sizes[cpu]; at += 57) {
			const unsigned char *in = data[cpu] + at;
			ssize_t n = sizes[cpu] - at < 57 ? sizes[cpu] - at : 57;
			o = 0;
			for (ssize_t i = 0; i < n; i += 3) {
				/* Three bytes become four 6-bit digits, and bytes past the end count as zero. A
				   single last byte 0xff gives 0xff0000, the digits 63 and 48, and so the text
				   "/w==". */
				unsigned v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
				line[o++] = digits[v >> 18];
				line[o++] = digits[(v >> 12) & 63];
				line[o++] = i + 1 < n ? digits[(v >> 6) & 63] : '=';
				line[o++] = i + 2 < n ? digits[v & 63] : '=';
			}
			line[o++] = '\n';
			CHECK(write(out, line, o) == o);
		}
		o = snprintf(line, sizeof(line), "trace%d base64 end\n", cpu);
		CHECK(write(out, line, o) == o);
	}
	/* Waits until everything has left the serial port before the descriptor is closed. */
	CHECK(tcdrain(out) == 0);
	close(out);
}

static void block_trace(int send)
{
	CHECK(sizeof(struct utest_trace_setup) == 72 && sizeof(struct utest_trace_record) == 48);
	if (mkdir("/dbg", 0755) != 0)
		CHECK(errno == EEXIST);
	struct stat st;
	/* The bdi entry shows that debugfs is already mounted here. In that case it is left mounted at
	   the end as well. */
	int mounted = stat("/dbg/bdi", &st) != 0;
	if (mounted)
		CHECK(mount("debugfs", "/dbg", "debugfs", 0, NULL) == 0);
	CHECK(blk_node("/blk_reqdisk0", 254, 0) == 0);
	int fd = open("/blk_reqdisk0", O_RDONLY | O_DIRECT);
	CHECK(fd >= 0);
	struct utest_trace_setup ts;
	memset(&ts, 0, sizeof(ts));
	/* Four buffers are asked for but their size is still 0, which is refused. With 8192 bytes
	   each, one processor can hold 4 * 8192 bytes, the size of a row of data below. */
	ts.buf_nr = 4;
	errno = 0;
	CHECK(ioctl(fd, 0xc0481273, &ts) == -1 && errno == EINVAL);
	ts.buf_size = 8192;
	CHECK(ioctl(fd, 0xc0481273, &ts) == 0 && !strcmp(ts.name, "reqdisk0"));
	errno = 0;
	CHECK(ioctl(fd, 0xc0481273, &ts) == -1 && errno == ENOENT);
	CHECK(ioctl(fd, 0x1274) == 0);
	errno = 0;
	CHECK(ioctl(fd, 0x1274) == -1 && errno == EINVAL);

	static char text[200];
	memset(text, 'm', sizeof(text));
	int msg = open("/dbg/block/reqdisk0/msg", O_WRONLY);
	CHECK(msg >= 0);
	errno = 0;
	CHECK(write(msg, text, 129) == -1 && errno == EINVAL);
	CHECK(write(msg, "hello", 5) == 5);
	close(msg);

	void *buf = NULL;
	CHECK(posix_memalign(&buf, 4096, 4096) == 0);
	/* Sector 24 for 4096 bytes; the search through the records below looks for exactly these two
	   values. The buffer is page-aligned because the descriptor is open for direct transfers. */
	CHECK(pread(fd, buf, 4096, 24 * 512) == 4096);
	CHECK(ioctl(fd, 0x1275) == 0);
	/* No record was lost, so a step missing below did not happen rather than failed to fit. */
	CHECK(block_read("/dbg/block/reqdisk0/dropped", text, sizeof(text)) > 0 && !strcmp(text, "0\n"));

	/* Every processor's file; the read's steps in time order. */
	static unsigned char data[4][4 * 8192];
	static struct utest_trace_record seen[256];
	static char notes[256][32];
	ssize_t sizes[4] = {0};
	int n = 0, files = 0;
	/* The files are numbered without gaps from 0, so the first one missing ends the search. At
	   most four are read. */
	for (int cpu = 0; cpu < 4; cpu++) {
		char path[64];
		snprintf(path, sizeof(path), "/dbg/block/reqdisk0/trace%d", cpu);
		int tf = open(path, O_RDONLY);
		if (tf < 0)
			break;
		files++;
		ssize_t got = 0, r;
		while ((r = read(tf, data[cpu] + got, sizeof(data[cpu]) - got)) > 0)
			got += r;
		close(tf);
		sizes[cpu] = got;
		/* Records are copied out because a payload of odd length leaves the next one unaligned:
		   after "hello", with its 5 bytes, it starts 53 bytes further on. Up to 31 bytes of
		   payload are kept, so each note ends in a zero byte. */
		for (ssize_t at = 0; at + 48 <= got && n < 256;) {
			memcpy(&seen[n], data[cpu] + at, 48);
			unsigned pdu = seen[n].pdu_len;
			memset(notes[n], 0, 32);
			memcpy(notes[n], data[cpu] + at + 48, pdu < 31 ? pdu : 31);
			at += 48 + pdu;
			n++;
		}
	}
	CHECK(files >= 1);
	/* Each file is in order only within itself, and one request may pass through several
	   processors. The insertion sort merges them by time and moves each note along with its
	   record; records with equal times keep their order. */
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && seen[j].time < seen[j - 1].time; j--) {
			struct utest_trace_record t = seen[j];
			char c[32];
			seen[j] = seen[j - 1];
			seen[j - 1] = t;
			memcpy(c, notes[j], 32);
			memcpy(notes[j], notes[j - 1], 32);
			memcpy(notes[j - 1], c, 32);
		}
	static const unsigned want[] = {1, 4, 12, 7, 8}; /* queue, get request, insert, issue, complete */
	unsigned next = 0;
	int hello = 0, cfq_insert = 0, cfq_dispatched = 0;
	/* The scheduler's own notes name the reader's queue by its pid. */
	char insert_note[32];
	/* cfq has to be the active scheduler for these notes to appear, which is why
	   case_block_proc_and_queue switches back to it. */
	snprintf(insert_note, sizeof(insert_note), "cfq%d insert_request", (int)getpid());
	for (int i = 0; i < n; i++) {
		CHECK(seen[i].magic == 0x65617407);
		CHECK(seen[i].device == (254u << 20));
		if (seen[i].action == (0x0400u << 16 | 2) && !strcmp(notes[i], "hello"))
			hello = 1;
		if (seen[i].action == (0x0400u << 16 | 2) && !strcmp(notes[i], insert_note))
			cfq_insert = 1;
		if (seen[i].action == (0x0400u << 16 | 2) && !strncmp(notes[i], "cfq dispatched=", 15))
			cfq_dispatched = 1;
		/* The steps must come in this order, but other records may lie between them. The upper
		   half of action holds category bits and the lower half the step; records with the note
		   bit 0x0400 are left out, since their lower half counts differently. */
		if (next < 5 && !(seen[i].action >> 16 & 0x0400) && seen[i].sector == 24 &&
		    (seen[i].action & 0xffff) == want[next]) {
			CHECK(seen[i].bytes == 4096 && (seen[i].action >> 16 & 1));
			next++;
		}
	}
	CHECK(next == 5);
	CHECK(hello);
	CHECK(cfq_insert && cfq_dispatched);
	if (send)
		send_trace_files(data, sizes, files);
	CHECK(ioctl(fd, 0x1276) == 0);
	/* The disk's trace directory must be gone after the tear-down. The files' contents were copied
	   into data earlier, while they still existed. */
	CHECK(stat("/dbg/block/reqdisk0", &st) != 0);
	free(buf);
	close(fd);
	unlink("/blk_reqdisk0");
	/* Later cases mount debugfs there themselves. */
	CHECK(!mounted || umount("/dbg") == 0);
}

static void case_block_trace(void)
{
	block_trace(0);
}

static void case_block_trace_serial(void)
{
	/* Runs the same checks and then also sends the raw trace files over the serial line. */
	block_trace(1);
}

UTEST_CASES(block) = {
	/* Block core. */
	{"block_proc_and_queue", case_block_proc_and_queue, 0},
	{"ioprio", case_ioprio, 0},
	{"bsg_commands", case_bsg_commands, 0},
	{"block_trace", case_block_trace, 0},
	{"block_trace_serial", case_block_trace_serial, 1},
	/* Block devices */
	{"ram_disk_direct", case_ram_disk_direct, 0},
	{"loop_over_ramfs_file", case_loop_over_ramfs_file, 0},
	{"ram_disk_probe_creates_units", case_ram_disk_probe_creates_units, 0},
	/* Needs brd.rd_nr=4 ramdisk_size=0x1000 on the command line. */
	{"ram_disk_units_limited", case_ram_disk_units_limited, 1},
	{"ram_disk_flush_races_direct_reads", case_ram_disk_flush_races_direct_reads, 0},
	{"nbd_controls", case_nbd_controls, 0},
	{"nbd_serves_a_file", case_nbd_serves_a_file, 0},
	{"nbd_faulty_servers", case_nbd_faulty_servers, 0},
	/* Under nbd.max_part=15. */
	{"nbd_partitions", case_nbd_partitions, 1},
	/* Needs loop.max_part=15 on the command line. */
	{"loop_partitions", case_loop_partitions, 1},
	{"bench_blkdev", case_bench_blkdev, 1},
};
