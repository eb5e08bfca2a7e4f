/* The test image's key-construction program, linked as /sbin/request-key by
 * the cases that want one. It appends its arguments to /tmp/request_key.log
 * (each followed by '|'), assumes the authority over the key, reads the callout,
 * then instantiates the key with the callout text when it starts with "ok"
 * and negates it otherwise. A callout ending in "slow" sleeps first, so
 * that racing requesters overlap with one run. */
#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <quarn/keyctl.h>

static long keyctl_call(int op, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	return syscall(SYS_keyctl, op, a2, a3, a4, a5);
}

/* A failed step is logged too, so that a case can say why. */
static int failed(const char *step)
{
	char line[64];
	int n = snprintf(line, sizeof(line), "failed|%s|%d|\n", step, errno);
	int fd = open("/tmp/request_key.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd >= 0) {
		(void)write(fd, line, n);
		close(fd);
	}
	return 1;
}

int main(int argc, char **argv)
{
	char line[1024];
	size_t n = 0;
	for (int i = 1; i < argc; i++) {
		size_t len = strlen(argv[i]);
		if (n + len + 2 >= sizeof(line))
			break;
		memcpy(line + n, argv[i], len);
		n += len;
		line[n++] = '|';
	}
	line[n++] = '\n';
	int fd = open("/tmp/request_key.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd >= 0) {
		(void)write(fd, line, n);
		close(fd);
	}
	if (argc < 3 || strcmp(argv[1], "create"))
		return 2;
	long serial = atol(argv[2]);
	if (keyctl_call(KEYCTL_ASSUME_AUTHORITY, serial, 0, 0, 0) < 0)
		return failed("assume");
	char callout[256];
	long got = keyctl_call(KEYCTL_READ, (unsigned long)KEY_SPEC_REQKEY_AUTH_KEY, (unsigned long)callout,
			       sizeof(callout) - 1, 0);
	if (got < 0)
		return failed("read");
	if (got > (long)sizeof(callout) - 1)
		got = sizeof(callout) - 1;
	callout[got] = 0;
	if (got >= 4 && !strcmp(callout + got - 4, "slow"))
		usleep(300 * 1000);
	if (!strncmp(callout, "ok", 2))
		return keyctl_call(KEYCTL_INSTANTIATE, serial, (unsigned long)callout, got, 0) ? failed("instantiate") : 0;
	return keyctl_call(KEYCTL_NEGATE, serial, 30, 0, 0) ? failed("negate") : 0;
}
