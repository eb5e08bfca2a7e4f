/* Extended attributes on an ext3 mount: ext3_xattr DIR BLOCK INODE runs
 * every case below DIR (a fresh directory on a mount whose block size is
 * BLOCK bytes and inode size INODE bytes) and prints "ext3_xattr: NAME: ok"
 * or "... FAIL: why"; the exit status is the count of failed cases. The
 * files it leaves are for the host to read with debugfs: "small" (one
 * short value, in the inode where it has room), "mixed" (a short and a
 * long one), "same1" and "same2" (one equal long value: one block of two
 * users), "copied" (which shared that block and then changed) and "bare"
 * (whose last attribute went). "ext3_xattr DIR 0 0 nouser" checks a mount
 * without user attributes and "ext3_xattr DIR 0 0 ro" a read-only one. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

static int failed;
static const char *dir;
static long block_size, inode_size;

static void report(const char *name, const char *why)
{
	if (why) {
		printf("ext3_xattr: %s: FAIL: %s (errno %d)\n", name, why, errno);
		failed++;
	} else {
		printf("ext3_xattr: %s: ok\n", name);
	}
}

#define EXPECT(cond)                  \
	do {                          \
		if (!(cond))          \
			return #cond; \
	} while (0)

#define FAILS_WITH(call) ((call) == -1 ? errno : 0)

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

/* Too long for the room an inode has: always goes to the block. */
static char long_value[300];

static const char *names_and_sizes(void)
{
	static char value[65537];
	char name[300];
	EXPECT(make_file("f"));
	memset(name, 'n', sizeof(name));
	memcpy(name, "user.", 5);
	/* The limit counts the prefix too. */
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
		/* More than a block fits nowhere. */
		{"user.big", (size_t)block_size + 1, 0, ENOSPC},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		EXPECT(FAILS_WITH(setxattr(at("f"), rows[i].name, value, rows[i].size, rows[i].flags)) == rows[i].want);
	return NULL;
}

/* Each step on a name kept in the inode and on one kept in the block. */
static const char *create_replace_remove(void)
{
	char buf[320];
	EXPECT(make_file("g"));
	const char *names[] = {"user.short", "user.long"};
	for (int k = 0; k < 2; k++) {
		const char *n = names[k];
		size_t len = k ? sizeof(long_value) : 3;
		EXPECT(setxattr(at("g"), n, long_value, len, XATTR_CREATE) == 0);
		EXPECT(FAILS_WITH(setxattr(at("g"), n, "two", 3, XATTR_CREATE)) == EEXIST);
		EXPECT(getxattr(at("g"), n, NULL, 0) == (ssize_t)len);
		EXPECT(FAILS_WITH(getxattr(at("g"), n, buf, 2)) == ERANGE);
		EXPECT(getxattr(at("g"), n, buf, sizeof(buf)) == (ssize_t)len && !memcmp(buf, long_value, len));
	}
	EXPECT(FAILS_WITH(setxattr(at("g"), "user.missing", "x", 1, XATTR_REPLACE)) == ENODATA);
	/* Same padded size in place, then longer and shorter ones moved:
	 * the other values keep theirs. */
	EXPECT(setxattr(at("g"), "user.short", "ab", 2, XATTR_REPLACE) == 0);
	EXPECT(setxattr(at("g"), "user.b", "second value", 12, 0) == 0);
	EXPECT(setxattr(at("g"), "user.short", "a longer value now", 18, 0) == 0);
	EXPECT(setxattr(at("g"), "user.long", "cut", 3, 0) == 0);
	EXPECT(getxattr(at("g"), "user.b", buf, sizeof(buf)) == 12 && !memcmp(buf, "second value", 12));
	EXPECT(getxattr(at("g"), "user.short", buf, sizeof(buf)) == 18 && !memcmp(buf, "a longer value now", 18));
	EXPECT(getxattr(at("g"), "user.long", buf, sizeof(buf)) == 3 && !memcmp(buf, "cut", 3));
	/* An empty value stays an attribute. */
	EXPECT(setxattr(at("g"), "user.empty", "", 0, 0) == 0);
	EXPECT(getxattr(at("g"), "user.empty", buf, sizeof(buf)) == 0);
	char list[256];
	ssize_t n = listxattr(at("g"), list, sizeof(list));
	EXPECT(n == (ssize_t)sizeof("user.short\0user.long\0user.b\0user.empty"));
	EXPECT(listxattr(at("g"), NULL, 0) == n);
	EXPECT(FAILS_WITH(listxattr(at("g"), list, 3)) == ERANGE);
	EXPECT(FAILS_WITH(removexattr(at("g"), "user.missing")) == ENODATA);
	const char *all[] = {"user.short", "user.long", "user.b", "user.empty"};
	for (int k = 0; k < 4; k++)
		EXPECT(removexattr(at("g"), all[k]) == 0);
	EXPECT(listxattr(at("g"), list, sizeof(list)) == 0);
	return NULL;
}

/* Names in the inode are listed before those in the block. */
static const char *inode_names_list_first(void)
{
	char list[64];
	EXPECT(make_file("order"));
	EXPECT(setxattr(at("order"), "user.a", long_value, sizeof(long_value), 0) == 0);
	EXPECT(setxattr(at("order"), "user.z", "1", 1, 0) == 0);
	EXPECT(listxattr(at("order"), list, sizeof(list)) == 14);
	EXPECT(!memcmp(list, inode_size > 128 ? "user.z\0user.a" : "user.a\0user.z", 14));
	return NULL;
}

static const char *files_for_the_host(void)
{
	char buf[320];
	EXPECT(make_file("small") && make_file("mixed") && make_file("bare"));
	EXPECT(setxattr(at("small"), "user.small", "tiny", 4, 0) == 0);
	EXPECT(setxattr(at("mixed"), "user.small", "tiny", 4, 0) == 0);
	EXPECT(setxattr(at("mixed"), "user.long", long_value, sizeof(long_value), 0) == 0);
	/* Two equal sets share one block; a change copies it. */
	EXPECT(make_file("same1") && make_file("same2") && make_file("copied"));
	const char *same[] = {"same1", "same2", "copied"};
	for (int k = 0; k < 3; k++)
		EXPECT(setxattr(at(same[k]), "user.same", long_value, sizeof(long_value), 0) == 0);
	/* Changed at its first byte, still too long for the inode. */
	long_value[0] = 'Z';
	EXPECT(setxattr(at("copied"), "user.same", long_value, sizeof(long_value), 0) == 0);
	long_value[0] = 'a';
	EXPECT(getxattr(at("same1"), "user.same", buf, sizeof(buf)) == sizeof(long_value));
	EXPECT(!memcmp(buf, long_value, sizeof(long_value)));
	/* The last attribute of a block gone: so is the block. */
	EXPECT(setxattr(at("bare"), "user.long", long_value, sizeof(long_value), 0) == 0);
	EXPECT(removexattr(at("bare"), "user.long") == 0);
	/* Removed files give their blocks back, shared or not. */
	EXPECT(make_file("gone1") && make_file("gone2"));
	EXPECT(setxattr(at("gone1"), "user.same", long_value, sizeof(long_value), 0) == 0);
	EXPECT(setxattr(at("gone2"), "user.own", long_value, sizeof(long_value), 0) == 0);
	EXPECT(unlink(at("gone1")) == 0 && unlink(at("gone2")) == 0);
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
		char list[64];
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(2);
		if (FAILS_WITH(setxattr(at("t"), "trusted.t", "user", 4, 0)) != EPERM)
			_exit(3);
		if (listxattr(at("t"), list, sizeof(list)) != 0)
			_exit(4);
		_exit(0);
	}
	int status;
	EXPECT(waitpid(pid, &status, 0) == pid);
	EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return NULL;
}

static const char *a_full_block_gives_enospc(void)
{
	char name[32];
	EXPECT(make_file("full"));
	int i;
	for (i = 0; i < 100; i++) {
		snprintf(name, sizeof(name), "user.full%d", i);
		if (setxattr(at("full"), name, long_value, sizeof(long_value), 0))
			break;
	}
	EXPECT(i < 100 && errno == ENOSPC);
	EXPECT(getxattr(at("full"), "user.full0", NULL, 0) == (ssize_t)sizeof(long_value));
	EXPECT(unlink(at("full")) == 0);
	return NULL;
}

/* Below a DIR a full run filled. */
static const char *user_names_refused(void)
{
	char list[64];
	EXPECT(FAILS_WITH(setxattr(at("small"), "user.x", "1", 1, 0)) == EOPNOTSUPP);
	EXPECT(FAILS_WITH(getxattr(at("small"), "user.small", NULL, 0)) == EOPNOTSUPP);
	EXPECT(listxattr(at("small"), list, sizeof(list)) == 0);
	return NULL;
}

static const char *read_only_refuses(void)
{
	char buf[8];
	EXPECT(FAILS_WITH(setxattr(at("small"), "user.x", "1", 1, 0)) == EROFS);
	EXPECT(getxattr(at("small"), "user.small", buf, sizeof(buf)) == 4 && !memcmp(buf, "tiny", 4));
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc != 4 && argc != 5)
		return 100;
	dir = argv[1];
	block_size = atol(argv[2]);
	inode_size = atol(argv[3]);
	setvbuf(stdout, NULL, _IOLBF, 0);
	for (unsigned i = 0; i < sizeof(long_value); i++)
		long_value[i] = (char)('a' + i % 26);
	if (argc == 5) {
		if (!strcmp(argv[4], "nouser"))
			report("user_names_refused", user_names_refused());
		else
			report("read_only_refuses", read_only_refuses());
		return failed;
	}
	const struct {
		const char *name;
		const char *(*run)(void);
	} cases[] = {
		{"names_and_sizes", names_and_sizes},
		{"create_replace_remove", create_replace_remove},
		{"inode_names_list_first", inode_names_list_first},
		{"files_for_the_host", files_for_the_host},
		{"trusted_needs_the_administrator", trusted_needs_the_administrator},
		{"a_full_block_gives_enospc", a_full_block_gives_enospc},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		report(cases[i].name, cases[i].run());
	}
	return failed;
}
