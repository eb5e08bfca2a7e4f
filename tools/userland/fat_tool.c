/* FAT helpers for the busybox checks. "mount TYPE DEV DIR [OPTIONS]" mounts
 * without the silent flag busybox adds, so the kernel says why it refuses;
 * exits with the error number. "readdir DIR" lists every entry through the
 * both-names ioctl as "short|long" lines. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

/* The ioctl's record, from the kernel's include/quarn/fat_fs.h. */
struct fat_dirent_user {
	uint64_t d_ino;
	int64_t d_off;
	uint16_t d_reclen;
	char d_name[256];
} __attribute__((aligned(8)));
#define VFAT_IOCTL_READDIR_BOTH 0x82307201u

static int do_mount(int argc, char **argv)
{
	if (argc < 5)
		return 2;
	if (mount(argv[3], argv[4], argv[2], 0, argc > 5 ? argv[5] : NULL) == 0)
		return 0;
	int err = errno;
	printf("fat_tool: mount: errno %d\n", err);
	return err;
}

static int do_readdir(const char *dir)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return 1;
	struct fat_dirent_user d[2];
	for (;;) {
		int r = ioctl(fd, VFAT_IOCTL_READDIR_BOTH, d);
		if (r < 0) {
			printf("fat_tool: readdir: errno %d\n", errno);
			return 1;
		}
		if (r == 0)
			break;
		printf("%.*s|%.*s\n", d[0].d_reclen, d[0].d_name, d[1].d_reclen, d[1].d_name);
	}
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "mount"))
		return do_mount(argc, argv);
	if (argc > 2 && !strcmp(argv[1], "readdir"))
		return do_readdir(argv[2]);
	fprintf(stderr, "usage: fat_tool mount TYPE DEV DIR [OPTIONS] | readdir DIR\n");
	return 2;
}
