/* Extended attributes and control commands on an ext2 mount: ext2_attrs
 * DIR runs every case below DIR (a fresh directory on the mount, whose
 * block size is BLOCK bytes: ext2_attrs DIR BLOCK) and prints
 * "ext2_attrs: NAME: ok" or "... FAIL: why"; the exit status is the count
 * of failed cases. Two files it leaves, same1 and same2, carry one equal
 * attribute for the host to find in one shared block. "ext2_attrs DIR
 * BLOCK nouser" checks a mount without user attributes instead, and
 * "ext2_attrs DIR 0 listing" that listing DIR fails with EIO. The last
 * case fills the mount into its reserved blocks and removes the filler. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <quarn/ext2_ioctl.h>

static int failed;
static const char *dir;
static long block_size;

static void report(const char *name, const char *why)
{
	if (why) {
		printf("ext2_attrs: %s: FAIL: %s (errno %d)\n", name, why, errno);
		failed++;
	} else {
		printf("ext2_attrs: %s: ok\n", name);
	}
}

#define EXPECT(cond)                    \
	do {                            \
		if (!(cond))            \
			return #cond;   \
	} while (0)

/* Two buffers, so that one call can name two paths. */
static const char *at(const char *name)
{
	static char path_buf[2][512];
	static int next;
	char *p = path_buf[next++ & 1];
	snprintf(p, sizeof(path_buf[0]), "%s/%s", dir, name);
	return p;
}

static int make_file(const char *name)
{
	int fd = open(at(name), O_CREAT | O_RDWR | O_TRUNC, 0644);
	if (fd >= 0)
		close(fd);
	return fd >= 0;
}

/* errno of a call expected to fail, 0 if it succeeded. */
#define FAILS_WITH(call) ((call) == -1 ? errno : 0)

static const char *names_and_sizes(void)
{
	static char value[65537];
	char name[300];
	EXPECT(make_file("f"));
	memset(name, 'n', sizeof(name));
	memcpy(name, "user.", 5);
	name[255] = 0;
	EXPECT(setxattr(at("f"), name, "v", 1, 0) == 0);
	EXPECT(getxattr(at("f"), name, NULL, 0) == 1);
	name[255] = 'n';
	name[256] = 0;
	const struct {
		const char *name;
		size_t size;
		int flags, want;
	} rows[] = {
		{name, 1, 0, ERANGE},
		{"", 1, 0, ERANGE},
		{"user.big", sizeof(value), 0, E2BIG},
		{"user.big", 0, 4, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		EXPECT(FAILS_WITH(setxattr(at("f"), rows[i].name, value, rows[i].size, rows[i].flags)) == rows[i].want);
	/* More than a block cannot be stored at all. */
	EXPECT(FAILS_WITH(setxattr(at("f"), "user.big", value, block_size + 1, 0)) == ERANGE);
	return NULL;
}

static const char *create_replace_remove(void)
{
	char buf[16];
	EXPECT(make_file("g"));
	EXPECT(setxattr(at("g"), "user.a", "one", 3, XATTR_CREATE) == 0);
	EXPECT(FAILS_WITH(setxattr(at("g"), "user.a", "two", 3, XATTR_CREATE)) == EEXIST);
	EXPECT(FAILS_WITH(setxattr(at("g"), "user.missing", "x", 1, XATTR_REPLACE)) == ENODATA);
	EXPECT(setxattr(at("g"), "user.a", "four", 4, XATTR_REPLACE) == 0);
	EXPECT(getxattr(at("g"), "user.a", NULL, 0) == 4);
	EXPECT(FAILS_WITH(getxattr(at("g"), "user.a", buf, 2)) == ERANGE);
	EXPECT(getxattr(at("g"), "user.a", buf, sizeof(buf)) == 4 && !memcmp(buf, "four", 4));
	/* Same padded size rewritten in place, then a longer one moved. */
	EXPECT(setxattr(at("g"), "user.a", "fiv", 3, 0) == 0);
	EXPECT(setxattr(at("g"), "user.b", "second value", 12, 0) == 0);
	EXPECT(setxattr(at("g"), "user.a", "a much longer value now", 23, 0) == 0);
	EXPECT(getxattr(at("g"), "user.b", buf, sizeof(buf)) == 12 && !memcmp(buf, "second value", 12));
	/* An empty value stays an attribute. */
	EXPECT(setxattr(at("g"), "user.empty", "", 0, 0) == 0);
	EXPECT(getxattr(at("g"), "user.empty", buf, sizeof(buf)) == 0);
	char list[256];
	ssize_t n = listxattr(at("g"), list, sizeof(list));
	EXPECT(n == (ssize_t)sizeof("user.a\0user.b\0user.empty"));
	EXPECT(listxattr(at("g"), NULL, 0) == n);
	EXPECT(FAILS_WITH(listxattr(at("g"), list, 3)) == ERANGE);
	EXPECT(FAILS_WITH(removexattr(at("g"), "user.missing")) == ENODATA);
	EXPECT(removexattr(at("g"), "user.a") == 0 && removexattr(at("g"), "user.b") == 0);
	EXPECT(removexattr(at("g"), "user.empty") == 0);
	EXPECT(listxattr(at("g"), list, sizeof(list)) == 0);
	return NULL;
}

static const char *descriptor_forms(void)
{
	char buf[8];
	EXPECT(make_file("h"));
	int fd = open(at("h"), O_RDONLY);
	EXPECT(fd >= 0);
	EXPECT(fsetxattr(fd, "user.fd", "yes", 3, 0) == 0);
	EXPECT(fgetxattr(fd, "user.fd", buf, sizeof(buf)) == 3);
	EXPECT(flistxattr(fd, NULL, 0) == (ssize_t)sizeof("user.fd"));
	EXPECT(fremovexattr(fd, "user.fd") == 0);
	close(fd);
	return NULL;
}

static const char *user_names_only_on_files_and_dirs(void)
{
	unlink(at("link"));
	EXPECT(symlink("h", at("link")) == 0);
	EXPECT(FAILS_WITH(lsetxattr(at("link"), "user.x", "1", 1, 0)) == EPERM);
	unlink(at("null"));
	EXPECT(mknod(at("null"), S_IFCHR | 0666, makedev(1, 3)) == 0);
	EXPECT(FAILS_WITH(setxattr(at("null"), "user.x", "1", 1, 0)) == EPERM);
	EXPECT(mkdir(at("d"), 0755) == 0);
	EXPECT(setxattr(at("d"), "user.x", "1", 1, 0) == 0);
	return NULL;
}

static const char *trusted_needs_the_administrator(void)
{
	char buf[8];
	EXPECT(make_file("t"));
	EXPECT(setxattr(at("t"), "trusted.t", "root", 4, 0) == 0);
	EXPECT(getxattr(at("t"), "trusted.t", buf, sizeof(buf)) == 4);
	EXPECT(chmod(at("t"), 0666) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(2);
		char list[64];
		if (FAILS_WITH(setxattr(at("t"), "trusted.t", "user", 4, 0)) != EPERM)
			_exit(3);
		if (FAILS_WITH(getxattr(at("t"), "trusted.t", buf, sizeof(buf))) != EPERM)
			_exit(4);
		/* Not listed to others either. */
		if (listxattr(at("t"), list, sizeof(list)) != 0)
			_exit(5);
		_exit(0);
	}
	int status;
	EXPECT(waitpid(pid, &status, 0) == pid);
	EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return NULL;
}

static const char *a_full_block_gives_enospc(void)
{
	char value[200], name[32];
	memset(value, 'v', sizeof(value));
	EXPECT(make_file("full"));
	int i;
	for (i = 0; i < 100; i++) {
		snprintf(name, sizeof(name), "user.full%d", i);
		if (setxattr(at("full"), name, value, sizeof(value), 0))
			break;
	}
	EXPECT(i < 100 && errno == ENOSPC);
	/* Everything before it is still there. */
	EXPECT(getxattr(at("full"), "user.full0", NULL, 0) == (ssize_t)sizeof(value));
	return NULL;
}

/* 0 when a user other than the administrator could write one block to
 * NAME, else the errno of the failure. */
static int user_writes_a_block(const char *name)
{
	pid_t pid = fork();
	if (pid == 0) {
		static char block[1024];
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(200);
		int fd = open(at(name), O_CREAT | O_WRONLY | O_TRUNC, 0644);
		if (fd < 0)
			_exit(201);
		_exit(write(fd, block, sizeof(block)) == (ssize_t)sizeof(block) ? 0 : errno);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* The reserve is judged by the mount's free count, which must follow
 * every allocation and every freeing. */
static const char *reserved_blocks_are_kept_for_the_administrator(void)
{
	static char chunk[65536];
	struct statvfs st;
	EXPECT(chmod(dir, 0777) == 0);
	EXPECT(user_writes_a_block("u") == 0);
	EXPECT(statvfs(dir, &st) == 0 && st.f_bfree > st.f_bavail + 16);
	/* Every block a user may take and half the reserve: the count the
	 * check reads may lag by a few dozen blocks. */
	unsigned long long left = (unsigned long long)(st.f_bavail + (st.f_bfree - st.f_bavail) / 2) * st.f_bsize;
	int fd = open(at("filler"), O_CREAT | O_WRONLY | O_TRUNC, 0600);
	EXPECT(fd >= 0);
	while (left) {
		size_t n = left < sizeof(chunk) ? (size_t)left : sizeof(chunk);
		if (write(fd, chunk, n) != (ssize_t)n)
			break;
		left -= n;
	}
	close(fd);
	EXPECT(left == 0);
	EXPECT(statvfs(dir, &st) == 0 && st.f_bavail == 0 && st.f_bfree > 16);
	EXPECT(user_writes_a_block("u") == ENOSPC);
	EXPECT(unlink(at("filler")) == 0);
	EXPECT(user_writes_a_block("u") == 0);
	return NULL;
}

static const char *equal_sets_share(void)
{
	EXPECT(make_file("same1") && make_file("same2"));
	EXPECT(setxattr(at("same1"), "user.same", "shared value", 12, 0) == 0);
	EXPECT(setxattr(at("same2"), "user.same", "shared value", 12, 0) == 0);
	/* A change copies the shared block; the other keeps its value. */
	EXPECT(make_file("same3"));
	EXPECT(setxattr(at("same3"), "user.same", "shared value", 12, 0) == 0);
	EXPECT(setxattr(at("same3"), "user.same", "changed", 7, 0) == 0);
	char buf[16];
	EXPECT(getxattr(at("same1"), "user.same", buf, sizeof(buf)) == 12 && !memcmp(buf, "shared value", 12));
	EXPECT(unlink(at("same3")) == 0);
	return NULL;
}

static const char *flags_commands(void)
{
	unsigned int flags;
	EXPECT(make_file("fl"));
	int fd = open(at("fl"), O_RDONLY);
	EXPECT(fd >= 0);
	EXPECT(ioctl(fd, EXT2_IOC_GETFLAGS, &flags) == 0);
	/* Synchronous directory updates mean nothing for a file. */
	flags |= EXT2_DIRSYNC_FL;
	EXPECT(ioctl(fd, EXT2_IOC_SETFLAGS, &flags) == 0);
	EXPECT(ioctl(fd, EXT2_IOC_GETFLAGS, &flags) == 0 && !(flags & EXT2_DIRSYNC_FL));
	flags |= EXT2_APPEND_FL;
	EXPECT(ioctl(fd, EXT2_IOC_SETFLAGS, &flags) == 0);
	EXPECT(FAILS_WITH(open(at("fl"), O_WRONLY)) == EPERM);
	int afd = open(at("fl"), O_WRONLY | O_APPEND);
	EXPECT(afd >= 0 && write(afd, "x", 1) == 1);
	close(afd);
	EXPECT(FAILS_WITH(unlink(at("fl"))) == EPERM);
	flags = (flags & ~EXT2_APPEND_FL) | EXT2_IMMUTABLE_FL;
	EXPECT(ioctl(fd, EXT2_IOC_SETFLAGS, &flags) == 0);
	/* Nobody gets write access to an immutable file. */
	EXPECT(FAILS_WITH(open(at("fl"), O_WRONLY | O_APPEND)) == EACCES);
	EXPECT(FAILS_WITH(setxattr(at("fl"), "user.x", "1", 1, 0)) == EPERM);
	flags &= ~EXT2_IMMUTABLE_FL;
	EXPECT(ioctl(fd, EXT2_IOC_SETFLAGS, &flags) == 0);
	EXPECT(chmod(at("fl"), 0666) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		_exit(FAILS_WITH(ioctl(fd, EXT2_IOC_SETFLAGS, &flags)) == EACCES ? 0 : 3);
	}
	int status;
	EXPECT(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT(FAILS_WITH(ioctl(fd, 0x40086699u, &flags)) == ENOTTY);
	close(fd);
	return NULL;
}

static const char *version_and_reservation(void)
{
	unsigned int v = 12345, got = 0;
	EXPECT(make_file("ver"));
	int fd = open(at("ver"), O_RDWR);
	EXPECT(fd >= 0);
	EXPECT(ioctl(fd, EXT2_IOC_SETVERSION, &v) == 0);
	EXPECT(ioctl(fd, EXT2_IOC_GETVERSION, &got) == 0 && got == 12345);
	/* Nothing written yet: no allocation record to report. */
	EXPECT(FAILS_WITH(ioctl(fd, EXT2_IOC_GETRSVSZ, &got)) == ENOTTY);
	const struct {
		unsigned int set, want;
	} rows[] = {{65540, 4}, {2000, 1027}, {70000, 1027}, {16, 16}};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		v = rows[i].set;
		EXPECT(ioctl(fd, EXT2_IOC_SETRSVSZ, &v) == 0);
		EXPECT(ioctl(fd, EXT2_IOC_GETRSVSZ, &got) == 0 && got == rows[i].want);
	}
	EXPECT(write(fd, "data", 4) == 4);
	close(fd);
	return NULL;
}

static const char *rename_over_directories(void)
{
	EXPECT(mkdir(at("r1"), 0755) == 0 && mkdir(at("r2"), 0755) == 0 && mkdir(at("r3"), 0755) == 0);
	EXPECT(make_file("r3/inside"));
	/* Over an empty directory it goes; over a full one it does not. */
	EXPECT(rename(at("r1"), at("r2")) == 0);
	EXPECT(FAILS_WITH(rename(at("r2"), at("r3"))) == ENOTEMPTY);
	struct stat st;
	EXPECT(stat(at("r1"), &st) == -1 && errno == ENOENT);
	EXPECT(stat(at("r2"), &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink == 2);
	EXPECT(FAILS_WITH(rmdir(at("r3"))) == ENOTEMPTY);
	EXPECT(unlink(at("r3/inside")) == 0 && rmdir(at("r3")) == 0 && rmdir(at("r2")) == 0);
	return NULL;
}

/* A directory whose first entry is damaged: listing it fails. */
static const char *listing_fails(void)
{
	char buf[4096];
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	EXPECT(fd >= 0);
	EXPECT(FAILS_WITH(syscall(SYS_getdents64, fd, buf, sizeof(buf))) == EIO);
	close(fd);
	return NULL;
}

/* On a mount without "user_xattr", below a DIR the full run filled. */
static const char *user_names_refused(void)
{
	char list[64];
	EXPECT(FAILS_WITH(setxattr(at("same1"), "user.x", "1", 1, 0)) == EOPNOTSUPP);
	EXPECT(FAILS_WITH(getxattr(at("same1"), "user.same", NULL, 0)) == EOPNOTSUPP);
	EXPECT(listxattr(at("same1"), list, sizeof(list)) == 0);
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc != 3 && argc != 4)
		return 100;
	dir = argv[1];
	block_size = atol(argv[2]);
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc == 4 && !strcmp(argv[3], "nouser")) {
		report("user_names_refused", user_names_refused());
		return failed;
	}
	if (argc == 4) {
		report("listing_fails", listing_fails());
		return failed;
	}
	const struct {
		const char *name;
		const char *(*run)(void);
	} cases[] = {
		{"names_and_sizes", names_and_sizes},
		{"create_replace_remove", create_replace_remove},
		{"descriptor_forms", descriptor_forms},
		{"user_names_only_on_files_and_dirs", user_names_only_on_files_and_dirs},
		{"trusted_needs_the_administrator", trusted_needs_the_administrator},
		{"a_full_block_gives_enospc", a_full_block_gives_enospc},
		{"equal_sets_share", equal_sets_share},
		{"flags_commands", flags_commands},
		{"version_and_reservation", version_and_reservation},
		{"rename_over_directories", rename_over_directories},
		{"reserved_blocks_are_kept_for_the_administrator", reserved_blocks_are_kept_for_the_administrator},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		report(cases[i].name, cases[i].run());
	}
	return failed;
}
