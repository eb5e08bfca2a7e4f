/* The ext3 control commands on a file of a mounted ext3 filesystem, run as
 * root in the directory given: flags (append-only, immutable, the
 * directory-only bit, journalled data without the resource capability),
 * the generation number, the reservation window size, and an unknown
 * command. Prints "ext3_ctl: NAME: ok|FAIL" per case; exits with the
 * number of failures. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

/* The numbers of the ext3 control commands (8-byte size field). */
#define GETFLAGS 0x80086601u
#define SETFLAGS 0x40086602u
#define GETVERSION 0x80086603u
#define SETVERSION 0x40086604u
#define GETRSVSZ 0x80086605u
#define SETRSVSZ 0x40086606u
#define APPEND_FL 0x20
#define IMMUTABLE_FL 0x10
#define DIRSYNC_FL 0x10000
#define JOURNAL_DATA_FL 0x4000

static int failed;

static void check(const char *name, long want, long got)
{
	if (want == got) {
		printf("ext3_ctl: %s: ok\n", name);
	} else {
		printf("ext3_ctl: %s: FAIL: wanted %ld, got %ld\n", name, want, got);
		failed++;
	}
}

/* 0, or the negated errno of a failed call. */
static long res(long r) { return r < 0 ? -errno : r; }

static long ctl(int fd, unsigned cmd, int *v) { return res(ioctl(fd, cmd, v)); }

int main(int argc, char **argv)
{
	if (argc != 2 || chdir(argv[1]) < 0)
		return 100;
	int fd = open("ctl_file", O_CREAT | O_RDWR, 0644), v;

	/* Window sizes: nothing to report before the first allocation. */
	check("rsv_get_before_write", -ENOTTY, ctl(fd, GETRSVSZ, &v));
	const struct { int set, want; } rsv[] = {{65540, 4}, {2000, 1027}, {70000, 1027}};
	for (unsigned i = 0; i < sizeof(rsv) / sizeof(rsv[0]); i++) {
		v = rsv[i].set;
		char name[32];
		snprintf(name, sizeof(name), "rsv_%d", rsv[i].set);
		check(name, 0, ctl(fd, SETRSVSZ, &v));
		v = -1;
		ctl(fd, GETRSVSZ, &v);
		check(name, rsv[i].want, v);
	}

	/* Generation number. */
	v = 123456;
	check("set_version", 0, ctl(fd, SETVERSION, &v));
	v = 0;
	ctl(fd, GETVERSION, &v);
	check("get_version", 123456, v);

	/* The directory-only bit does not stick to a file. */
	v = DIRSYNC_FL;
	check("set_dirsync", 0, ctl(fd, SETFLAGS, &v));
	v = -1;
	ctl(fd, GETFLAGS, &v);
	check("dirsync_clear_on_file", 0, v & DIRSYNC_FL);

	/* Append-only: writing without O_APPEND and unlinking are refused. */
	v = APPEND_FL;
	check("set_append", 0, ctl(fd, SETFLAGS, &v));
	check("append_open_write", -EPERM, res(open("ctl_file", O_WRONLY)));
	int afd = open("ctl_file", O_WRONLY | O_APPEND);
	check("append_write", 1, res(write(afd, "a", 1)));
	close(afd);
	check("append_unlink", -EPERM, res(unlink("ctl_file")));
	/* Immutable: no write at all. */
	v = IMMUTABLE_FL;
	check("set_immutable", 0, ctl(fd, SETFLAGS, &v));
	check("immutable_write", -EACCES, res(open("ctl_file", O_WRONLY | O_APPEND)));
	v = 0;
	check("clear_flags", 0, ctl(fd, SETFLAGS, &v));
	check("cleared_write", 1, res(write(fd, "b", 1)));

	/* Another owner may not set flags; the owner without the resource
	 * capability may not switch data journalling. */
	check("chown", 0, res(fchown(fd, 1000, 1000)));
	if (fork() == 0) {
		failed = 0;
		if (setgid(1000) || setuid(2000))
			_exit(1);
		v = 0;
		check("non_owner_setflags", -EACCES, ctl(fd, SETFLAGS, &v));
		_exit(failed);
	}
	int st;
	wait(&st);
	failed += WEXITSTATUS(st);
	if (fork() == 0) {
		failed = 0;
		if (setgid(1000) || setuid(1000))
			_exit(1);
		v = JOURNAL_DATA_FL;
		check("jdata_without_capability", -EPERM, ctl(fd, SETFLAGS, &v));
		_exit(failed);
	}
	wait(&st);
	failed += WEXITSTATUS(st);

	check("unknown_command", -ENOTTY, ctl(fd, 0x80086699u, &v));
	close(fd);
	check("unlink", 0, res(unlink("ctl_file")));
	return failed;
}
