/* "ntfs_mmap FILE OFFSET": stores a byte through a shared writable mapping
 * of the page at OFFSET and prints what msync and then fsync return, as
 * "msync RC ERRNO fsync RC ERRNO". */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: ntfs_mmap FILE OFFSET\n");
		return 2;
	}
	int fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		perror("open");
		return 1;
	}
	off_t at = (off_t)strtoll(argv[2], NULL, 0);
	char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, at);
	if (p == MAP_FAILED) {
		perror("mmap");
		return 1;
	}
	p[17] = 'M';
	int rc = msync(p, 4096, MS_SYNC), e = rc ? errno : 0;
	int frc = fsync(fd), fe = frc ? errno : 0;
	printf("msync %d %d fsync %d %d\n", rc, e, frc, fe);
	munmap(p, 4096);
	close(fd);
	return 0;
}
