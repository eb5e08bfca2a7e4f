/* tmpfs and shared anonymous memory. */
#include "utest_util.h"

/* tmpfs: limits, names and the shared-memory uses. */
#define TMPFS_MAGIC_NUMBER 0x01021994

/* A failed statfs gives -1, which matches none of the counts the cases compare with, so it shows
   as a failed check. */
static long tmpfs_free_blocks(const char *dir)
{
	struct statfs sf;
	return statfs(dir, &sf) == 0 ? (long)sf.f_bfree : -1;
}

/* The factor 31 is odd, so the byte patterns of any 256 consecutive pages differ, and a page found
   at the wrong index shows. Page 2 starts with byte 62, page 3 with 93. */
static void tmpfs_fill_page(char *page, int index)
{
	for (int i = 0; i < 4096; i++)
		page[i] = (char)(index * 31 + i);
}

/* The steps share one mount and build on each other: file a fills it, the hole, inode and remount
   steps need it full, and the later counts start from what a still holds. Moving a step changes
   the numbers expected after it. */
static void case_tmpfs_limits(void)
{
	mount_proc();
	static char page[4096], back[4096], name[4200];
	char opts[300];
	mkdir("/tmp/tm", 0755);
	CHECK(mount("t", "/tmp/tm", "tmpfs", 0, "size=1m,nr_inodes=4,mode=755") == 0);
	mount_options_of("/tmp/tm", opts, sizeof(opts));
	CHECK(strcmp(opts, "tmpfs rw,size=1024k,nr_inodes=4,mode=755") == 0);
	struct statfs sf;
	CHECK(statfs("/tmp/tm", &sf) == 0);
	CHECK(sf.f_type == TMPFS_MAGIC_NUMBER && sf.f_bsize == 4096 && sf.f_blocks == 256 && sf.f_bfree == 256);
	CHECK(sf.f_files == 4 && sf.f_ffree == 3); /* the root holds one */

	/* Symlink targets: 207 characters inline, 208 and 4095 in a page (one block), 4096 too long. */
	static const size_t lengths[] = {207, 208, 4095};
	/* Each length has its own letter, so text left in the buffer by the round before cannot pass
	   for the new target. The unlink lets the next round use the same name and start from 256 free
	   blocks again. */
	for (size_t i = 0; i < sizeof(lengths) / sizeof(lengths[0]); i++) {
		memset(name, 'a' + (int)i, lengths[i]);
		name[lengths[i]] = 0;
		CHECK(symlink(name, "/tmp/tm/l") == 0);
		ssize_t got = readlink("/tmp/tm/l", back, sizeof(back));
		CHECK(got == (ssize_t)lengths[i] && memcmp(back, name, got) == 0);
		CHECK(tmpfs_free_blocks("/tmp/tm") == (lengths[i] < 208 ? 256 : 255));
		CHECK(unlink("/tmp/tm/l") == 0);
		CHECK(tmpfs_free_blocks("/tmp/tm") == 256);
	}
	memset(name, 'x', 4096);
	name[4096] = 0;
	CHECK(symlink(name, "/tmp/tm/l") == -1 && errno == ENAMETOOLONG);

	/* 254 data pages: the other two blocks hold the index past page 15. */
	int fd = open("/tmp/tm/a", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0);
	int pages = 0;
	/* Writes whole pages until one is refused, so pages ends as the number stored. errno is
	   checked straight after the loop, before another call can change it. */
	for (;; pages++) {
		tmpfs_fill_page(page, pages);
		if (write(fd, page, 4096) != 4096)
			break;
	}
	CHECK(errno == ENOSPC && pages == 254);
	struct stat st;
	/* The size counts data only, 254 * 4096 = 1040384 bytes. st_blocks is in units of 512 bytes
	   and includes the two index pages, hence 256 * 8. */
	CHECK(fstat(fd, &st) == 0 && st.st_size == 1040384 && st.st_blocks == 256 * 8);
	CHECK(statfs("/tmp/tm", &sf) == 0 && sf.f_bfree == 0 && sf.f_bavail == 0);
	/* busybox df reads the same figures. */
	static char df[512];
	char *const df_argv[] = {"df", "-k", "/tmp/tm", NULL};
	pid_t df_pid;
	int df_status = run_captured_argv("/bb/busybox", df_argv, df, sizeof(df), &df_pid);
	long df_total = -1, df_used = -1, df_avail = -1;
	const char *df_line = strchr(df, '\n');
	CHECK(WIFEXITED(df_status) && WEXITSTATUS(df_status) == 0 && df_line);
	/* Skips df's heading line and then the device name. With -k the figures are in KiB, so 256
	   blocks of 4 KiB read as 1024. */
	CHECK(sscanf(df_line + 1, "%*s %ld %ld %ld", &df_total, &df_used, &df_avail) == 3);
	if (df_total != 1024 || df_used != 1024 || df_avail != 0)
		say("utest: tmpfs_limits: df says \"%s\"\n", df);
	CHECK(df_total == 1024 && df_used == 1024 && df_avail == 0);

	/* A hole reads as zeros without taking a block, even on a full mount. */
	int hole = open("/tmp/tm/b", O_RDWR | O_CREAT, 0644);
	CHECK(hole >= 0 && ftruncate(hole, 1 << 20) == 0);
	/* Offset 40960 is page 10, never written. The buffer still holds the letters of the last
	   symlink target, so the zeros must come from this read. */
	CHECK(pread(hole, back, 4096, 40960) == 4096);
	for (int i = 0; i < 4096; i++)
		CHECK(back[i] == 0);
	CHECK(tmpfs_free_blocks("/tmp/tm") == 0);
	CHECK(pwrite(hole, "x", 1, 0) == -1 && errno == ENOSPC);
	close(hole);
	/* The fourth inode: the root, a, b and c. */
	int third = open("/tmp/tm/c", O_RDWR | O_CREAT, 0644);
	CHECK(third >= 0);
	close(third);
	CHECK(open("/tmp/tm/d", O_RDWR | O_CREAT, 0644) == -1 && errno == ENOSPC);
	CHECK(mkdir("/tmp/tm/e", 0755) == -1 && errno == ENOSPC);
	/* A hard link is expected to need a free inode count as well, although it makes no new file. */
	CHECK(link("/tmp/tm/c", "/tmp/tm/c2") == -1 && errno == ENOSPC);

	/* Remounts keep what is in use; unlimited counts as 0. */
	static const char *const refused[] = {"nr_inodes=0", "nr_inodes=3", "size=512k", "size=0", "mode=9"};
	/* Four inodes and 256 blocks are in use here, so a limit of 3 inodes or of 512k (128 blocks)
	   is too small. A 0 would lift a limit that the mount was given, and 9 is no octal digit. */
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		snprintf(opts, sizeof(opts), "%s", refused[i]);
		CHECK(mount("t", "/tmp/tm", "tmpfs", MS_REMOUNT, opts) == -1 && errno == EINVAL);
	}
	/* The mode is accepted on a remount but changes nothing: the options still show 755. The size
	   doubles to 512 blocks, and the 256 in use leave 256 free. */
	CHECK(mount("t", "/tmp/tm", "tmpfs", MS_REMOUNT, "size=2m,mode=700") == 0);
	mount_options_of("/tmp/tm", opts, sizeof(opts));
	CHECK(strcmp(opts, "tmpfs rw,size=2048k,nr_inodes=4,mode=755") == 0);
	CHECK(tmpfs_free_blocks("/tmp/tm") == 256);

	/* MADV_REMOVE zeroes a page of the file and gives its block back. */
	char *map = mmap(NULL, 8 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	CHECK(madvise(map + 4096, 4096, MADV_REMOVE) == 0);
	CHECK(tmpfs_free_blocks("/tmp/tm") == 257);
	for (int i = 0; i < 4096; i++)
		CHECK(map[4096 + i] == 0);
	/* The page after the removed one must keep its pattern, so the removal stopped at the page
	   boundary. */
	tmpfs_fill_page(page, 2);
	CHECK(memcmp(map + 2 * 4096, page, 4096) == 0);
	CHECK(munmap(map, 8 * 4096) == 0);

	/* Dropping caches leaves tmpfs data where it is. */
	int drop = open("/proc/sys/vm/drop_caches", O_WRONLY);
	CHECK(drop >= 0 && write(drop, "3", 1) == 1);
	close(drop);
	/* Samples pages 2, 39, 76 and so on up to 224. It starts past page 1, which MADV_REMOVE
	   emptied and which no longer holds its pattern. */
	for (int i = 2; i < 254; i += 37) {
		tmpfs_fill_page(page, i);
		CHECK(pread(fd, back, 4096, (off_t)i * 4096) == 4096 && memcmp(back, page, 4096) == 0);
	}
	/* The descriptor has to go before the counts are read: an unlinked file keeps its blocks and
	   inode while it is open. */
	close(fd);
	CHECK(unlink("/tmp/tm/a") == 0 && unlink("/tmp/tm/b") == 0 && unlink("/tmp/tm/c") == 0);
	CHECK(statfs("/tmp/tm", &sf) == 0 && sf.f_bfree == 512 && sf.f_ffree == 3);
	CHECK(umount("/tmp/tm") == 0);

	/* Options that refuse the mount. */
	static const char *const bad[] = {"size=1x", "foo", "foo=1", "mpol=default", "mode=9", "uid=x"};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		snprintf(opts, sizeof(opts), "%s", bad[i]);
		CHECK(mount("t", "/tmp/tm", "tmpfs", 0, opts) == -1 && errno == EINVAL);
	}
	/* Remounting from unlimited to limited. */
	CHECK(mount("t", "/tmp/tm", "tmpfs", 0, "size=0,nr_inodes=0") == 0);
	/* The opposite change, from limited to unlimited, was refused above with size=0. */
	CHECK(mount("t", "/tmp/tm", "tmpfs", MS_REMOUNT, "size=1m") == -1 && errno == EINVAL);
	CHECK(umount("/tmp/tm") == 0);
}

/* Blocks a one-page write at a page index takes in a fresh file: index
 * pages appear past the 16 direct entries and again past 16 + 131072. */
static void case_tmpfs_index_pages(void)
{
	mkdir("/tmp/ti", 0755);
	CHECK(mount("t", "/tmp/ti", "tmpfs", 0, "nr_blocks=16") == 0);
	static const struct {
		long index;
		long blocks;
	} rows[] = {{0, 1}, {15, 1}, {16, 3}, {16 + 131071, 3}, {16 + 131072, 4}, {16 + 131072 + 262144, 4}};
	/* Every row begins with an empty file and 16 free blocks. For index 16 the single byte costs
	   its data page and two index pages: st_blocks is 24 and 13 blocks stay free. */
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int fd = open("/tmp/ti/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
		CHECK(fd >= 0);
		CHECK(pwrite(fd, "q", 1, rows[i].index * 4096) == 1);
		struct stat st;
		CHECK(fstat(fd, &st) == 0 && st.st_blocks == rows[i].blocks * 8);
		CHECK(tmpfs_free_blocks("/tmp/ti") == 16 - rows[i].blocks);
		char c = 0;
		CHECK(pread(fd, &c, 1, rows[i].index * 4096) == 1 && c == 'q');
		/* Truncation gives the index pages back with the data. */
		CHECK(ftruncate(fd, 0) == 0 && tmpfs_free_blocks("/tmp/ti") == 16);
		close(fd);
	}
	CHECK(unlink("/tmp/ti/f") == 0);
	CHECK(umount("/tmp/ti") == 0);
	/* With one block, page 16 cannot have its index page and its data. */
	CHECK(mount("t", "/tmp/ti", "tmpfs", 0, "nr_blocks=1") == 0);
	int fd = open("/tmp/ti/f", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0);
	CHECK(pwrite(fd, "q", 1, 16 * 4096) == -1 && errno == ENOSPC);
	/* This succeeds only if the refused write before it gave back whatever it had taken, since the
	   mount has a single block. */
	CHECK(pwrite(fd, "q", 1, 0) == 1 && tmpfs_free_blocks("/tmp/ti") == 0);
	CHECK(pwrite(fd, "q", 1, 4096) == -1 && errno == ENOSPC);
	close(fd);
	CHECK(unlink("/tmp/ti/f") == 0 && tmpfs_free_blocks("/tmp/ti") == 1);
	CHECK(umount("/tmp/ti") == 0);
}

/* A 4 KiB pwrite into a tmpfs file: into a new page, then over one. */
static void case_bench_tmpfs(void)
{
	enum { RUNS = 1001 };
	static unsigned long long samples[RUNS];
	static char buf[4096];
	memset(buf, 0x5a, sizeof(buf));
	mkdir("/tmp/tb", 0755);
	CHECK(mount("t", "/tmp/tb", "tmpfs", 0, NULL) == 0);
	int fd = open("/tmp/tb/f", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0);
	for (int pass = 0; pass < 2; pass++) {
		const char *what[] = {"tmpfs_write_4k new page", "tmpfs_write_4k over a page"};
		for (int i = 0; i < RUNS; i++) {
			/* The first pass moves on a page each time, so every write needs a new page. The
			   second rewrites page 0, which exists only because the first pass ran before it. */
			off_t at = pass == 0 ? (off_t)i * 4096 : 0;
			unsigned long long t0 = tsc();
			ssize_t n = pwrite(fd, buf, 4096, at);
			samples[i] = tsc() - t0;
			CHECK(n == 4096);
		}
		bench_report(what[pass], samples, RUNS);
	}
	close(fd);
	CHECK(unlink("/tmp/tb/f") == 0 && umount("/tmp/tb") == 0);
}

/* The other side of case_shm_open: it finds the object by name, checks the words stored there and
   answers in word 0. The exit status tells which step failed: 2 the open, 3 the mapping, 4 a wrong
   word. */
void __attribute__((noreturn)) shm_reader(void)
{
	int fd = shm_open("/q", O_RDWR, 0);
	if (fd < 0)
		_exit(2);
	unsigned *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		_exit(3);
	for (unsigned i = 1; i < 2048; i++)
		if (p[i] != i * 7)
			_exit(4);
	p[0] = 0xfeed;
	_exit(0);
}

static void case_shm_open(void)
{
	mkdir("/dev/shm", 01777);
	/* The C library keeps shm_open objects as files in /dev/shm, so the mount must be there before
	   the first shm_open. */
	CHECK(mount("shm", "/dev/shm", "tmpfs", 0, NULL) == 0);
	int fd = shm_open("/q", O_RDWR | O_CREAT | O_EXCL, 0600);
	CHECK(fd >= 0 && ftruncate(fd, 8192) == 0);
	/* A write through the mapping stamps the file as write() would. */
	const struct timespec epoch[2] = {{0, 0}, {0, 0}};
	/* With the times set back to 0, any later st_mtime must come from the stores through the
	   mapping. */
	CHECK(futimens(fd, epoch) == 0);
	unsigned *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	for (unsigned i = 0; i < 2048; i++)
		p[i] = i * 7;
	struct stat st;
	CHECK(fstat(fd, &st) == 0 && st.st_mtime != 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		/* The exec drops the inherited mapping, so the reader can reach the data only through the
		   object's name. */
		char *const argv[] = {start.argv0, SHM_READER_ARG, NULL};
		char *const envp[] = {NULL};
		execve(start.argv0, argv, envp);
		_exit(5);
	}
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(p[0] == 0xfeed);
	CHECK(munmap(p, 8192) == 0);
	/* A page of the region past the end of the object is a bus error. */
	child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		/* The object has two pages and the mapping three, which mmap itself allows. Word 1024
		   opens page 1 and must read 7168; word 2048 opens page 2 and must raise the signal.
		   Reaching _exit(7) means no fault came. */
		volatile unsigned *past = mmap(NULL, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
		if (past == MAP_FAILED || past[1024] != 7 * 1024)
			_exit(6);
		(void)past[2048];
		_exit(7);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	close(fd);
	CHECK(shm_unlink("/q") == 0);
	CHECK(shm_open("/q", O_RDWR, 0) == -1 && errno == ENOENT);
	CHECK(umount("/dev/shm") == 0);
}

/* The /proc/self/maps line of the region at addr, or "". */
static void maps_line_of(const void *addr, char *out, size_t size)
{
	static char text[16384];
	out[0] = 0;
	int fd = open("/proc/self/maps", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n, len = 0;
	/* One read may return only part of the text, so it is gathered before being split. A full
	   buffer makes the next read ask for 0 bytes, which ends the loop and cuts off the rest. */
	while ((n = read(fd, text + len, sizeof(text) - 1 - len)) > 0)
		len += n;
	close(fd);
	text[len] = 0;
	/* strtoul stops at the dash after the start address, so only a region that begins exactly at
	   addr matches, not one that merely contains it. */
	for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n"))
		if (strtoul(line, NULL, 16) == (unsigned long)addr)
			snprintf(out, size, "%s", line);
}

/* Shared anonymous and /dev/zero regions are one object across fork;
 * private ones are copies. */
static void case_shared_anon_maps(void)
{
	mount_proc();
	static const struct {
		const char *what;
		int flags;
		int zero_file;
	} rows[] = {
		{"shared anonymous", MAP_SHARED | MAP_ANONYMOUS, 0},
		{"shared /dev/zero", MAP_SHARED, 1},
		{"private anonymous", MAP_PRIVATE | MAP_ANONYMOUS, 0},
		{"private /dev/zero", MAP_PRIVATE, 1},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int shared = (rows[i].flags & MAP_SHARED) != 0;
		int fd = rows[i].zero_file ? open("/dev/zero", O_RDWR) : -1;
		CHECK(!rows[i].zero_file || fd >= 0);
		volatile int *p = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, rows[i].flags, fd, 0);
		CHECK(p != MAP_FAILED);
		char line[512];
		maps_line_of((const void *)p, line, sizeof(line));
		size_t len = strlen(line);
		const char *tail = "/dev/zero (deleted)";
		/* The length test comes first because the subtraction would otherwise step back before the
		   start of a short or empty line. */
		int named = len > strlen(tail) && !strcmp(line + len - strlen(tail), tail);
		if (named != shared)
			say("utest: shared_anon_maps: %s: \"%s\"\n", rows[i].what, line);
		CHECK(named == shared);
		p[0] = 1;
		/* The pipe holds the child until the parent has stored p[1024]. Without it the child could
		   look too early and read 0 from a shared region too. */
		int go[2];
		CHECK(pipe(go) == 0);
		pid_t child = fork();
		CHECK(child >= 0);
		if (child == 0) {
			char c;
			if (p[0] != 1 || read(go[0], &c, 1) != 1)
				_exit(10);
			if (p[1024] != (shared ? 3 : 0))
				_exit(11);
			p[2048] = 5;
			_exit(0);
		}
		/* Stored after the fork, in a page nobody has touched yet: a shared region shows the child
		   3, a private one still 0. The child's 5 in the third page tests the other direction once
		   it has exited. */
		p[1024] = 3;
		CHECK(write(go[1], "g", 1) == 1);
		int status = -1;
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		CHECK(p[2048] == (shared ? 5 : 0));
		close(go[0]);
		close(go[1]);
		CHECK(munmap((void *)p, 3 * 4096) == 0);
		if (fd >= 0)
			close(fd);
	}
}

UTEST_CASES(tmpfs) = {
	/* tmpfs */
	{"tmpfs_limits", case_tmpfs_limits, 0},
	{"tmpfs_index_pages", case_tmpfs_index_pages, 0},
	{"shm_open", case_shm_open, 0},
	{"shared_anon_maps", case_shared_anon_maps, 0},
	{"bench_tmpfs", case_bench_tmpfs, 1},
};
