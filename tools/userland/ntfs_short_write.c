/* "ntfs_short_write FILE OFFSET": writes at OFFSET 100 bytes of 'S' and,
 * in a second segment, 4096 bytes from a page that is not mapped; prints
 * "write RC ERRNO". Only the first segment is within reach before the copy. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: ntfs_short_write FILE OFFSET\n");
		return 2;
	}
	int fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		perror("open");
		return 1;
	}
	char *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		perror("mmap");
		return 1;
	}
	memset(p, 'S', 4096);
	munmap(p + 4096, 4096);
	struct iovec iov[2] = {{p, 100}, {p + 4096, 4096}};
	if (lseek(fd, (off_t)strtoll(argv[2], NULL, 0), SEEK_SET) < 0) {
		perror("lseek");
		return 1;
	}
	ssize_t rc = writev(fd, iov, 2);
	printf("write %zd %d\n", rc, rc < 0 ? errno : 0);
	close(fd);
	return 0;
}
