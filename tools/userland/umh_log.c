/* A helper program for the kernel's user-mode helper cases: appends one
 * line per run to /tmp/umh.log, its arguments then its environment, each
 * item followed by '|', and exits with status 1. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv, char **envp)
{
	char line[2048];
	size_t n = 0;
	for (int i = 0; i < argc; i++) {
		size_t len = strlen(argv[i]);
		if (n + len + 2 >= sizeof(line))
			break;
		memcpy(line + n, argv[i], len);
		n += len;
		line[n++] = '|';
	}
	line[n++] = ';';
	for (char **e = envp; *e; e++) {
		size_t len = strlen(*e);
		if (n + len + 2 >= sizeof(line))
			break;
		memcpy(line + n, *e, len);
		n += len;
		line[n++] = '|';
	}
	line[n++] = '\n';
	int fd = open("/tmp/umh.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd >= 0) {
		(void)write(fd, line, n);
		close(fd);
	}
	return 1;
}
