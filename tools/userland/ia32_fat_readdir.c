/*
 * The vfat both-names readdir ioctl from an i386 program: "ia32_fat_readdir
 * DIR" prints one "short|long" line per entry through the 32-bit records,
 * then exits 0; a failed call prints "ia32_fat_readdir: fail N".
 */
#include "ia32_rt.h"

/* The 32-bit record and commands, from the kernel's include/quarn/fat_fs.h. */
struct compat_fat_dirent_user {
	unsigned int d_ino;
	int d_off;
	unsigned short d_reclen;
	char d_name[256];
} __attribute__((aligned(4)));
_Static_assert(sizeof(struct compat_fat_dirent_user) == 268, "the kernel's record");
#define VFAT_IOCTL_READDIR_BOTH32 0x82187201u

const char ia32_program_name[] = "ia32_fat_readdir";

#define O_RDONLY 0
#define O_DIRECTORY 0x10000

static void put_part(const char *s, int n)
{
	char buf[257];
	for (int i = 0; i < n && i < 256; i++)
		buf[i] = s[i];
	buf[n < 256 ? n : 256] = 0;
	put(buf);
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	check(argc == 2, 1);
	long fd = sys3(IA32_NR_open, (long)argv[1], O_RDONLY | O_DIRECTORY, 0);
	check(fd >= 0, 2);
	static struct compat_fat_dirent_user d[2];
	for (int k = 0; k < 70000; k++) {
		long r = sys3(IA32_NR_ioctl, fd, (long)VFAT_IOCTL_READDIR_BOTH32, (long)d);
		check(r >= 0, 3);
		if (r == 0)
			break;
		put_part(d[0].d_name, d[0].d_reclen);
		put("|");
		put_part(d[1].d_name, d[1].d_reclen);
		put("\n");
		flush();
	}
	// Another command is not the directory's in the 32-bit form.
	check(sys3(IA32_NR_ioctl, fd, 0x82187203, (long)d) < 0, 4);
	sys1(IA32_NR_close, fd);
	return 0;
}
