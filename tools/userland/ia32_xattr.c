/*
 * The extended-attribute calls and ext2's control commands from an i386
 * program without a C library: "ia32_xattr DIR" works on a fresh
 * directory of an ext2 mount, prints "ia32_xattr: ok" and exits 0; a
 * failed check prints "ia32_xattr: fail N" and exits N.
 */
#include "ia32_rt.h"
#include <quarn/ext2_ioctl.h>

const char ia32_program_name[] = "ia32_xattr";

#define O_RDWR 2
#define O_CREAT 0x40
#define XATTR_CREATE 1
#define XATTR_REPLACE 2

static char path[256];

static int equal(const char *a, const char *b, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	check(argc == 2, 1);
	int n = 0;
	for (const char *s = argv[1]; *s && n < 200; s++)
		path[n++] = *s;
	const char *leaf = "/f32";
	for (const char *s = leaf; *s; s++)
		path[n++] = *s;
	path[n] = 0;
	long fd = sys3(IA32_NR_open, (long)path, O_CREAT | O_RDWR, 0644);
	check(fd >= 0, 2);
	char buf[64];
	/* By path, by link and by descriptor. */
	check(sys6(IA32_NR_setxattr, (long)path, (long)"user.i386", (long)"v32", 3, XATTR_CREATE, 0) == 0, 10);
	check(sys6(IA32_NR_getxattr, (long)path, (long)"user.i386", (long)buf, sizeof(buf), 0, 0) == 3, 11);
	check(equal(buf, "v32", 3), 12);
	check(sys6(IA32_NR_lsetxattr, (long)path, (long)"user.link", (long)"l", 1, 0, 0) == 0, 13);
	check(sys6(IA32_NR_lgetxattr, (long)path, (long)"user.link", 0, 0, 0, 0) == 1, 14);
	check(sys6(IA32_NR_fsetxattr, fd, (long)"user.fd", (long)"fd", 2, 0, 0) == 0, 15);
	check(sys6(IA32_NR_fgetxattr, fd, (long)"user.fd", (long)buf, sizeof(buf), 0, 0) == 2, 16);
	long len = sys3(IA32_NR_listxattr, (long)path, (long)buf, sizeof(buf));
	check(len == (long)sizeof("user.i386\0user.link\0user.fd"), 17);
	check(sys3(IA32_NR_llistxattr, (long)path, 0, 0) == len, 18);
	check(sys3(IA32_NR_flistxattr, fd, (long)buf, 3) == -34, 19);
	/* The argument checks and the missing names. */
	check(sys6(IA32_NR_setxattr, (long)path, (long)"user.x", (long)"x", 1, 4, 0) == -22, 20);
	check(sys6(IA32_NR_setxattr, (long)path, (long)"", (long)"x", 1, 0, 0) == -34, 21);
	check(sys6(IA32_NR_setxattr, (long)path, (long)"user.none", (long)"x", 1, XATTR_REPLACE, 0) == -61, 22);
	check(sys2(IA32_NR_removexattr, (long)path, (long)"user.i386") == 0, 23);
	check(sys2(IA32_NR_lremovexattr, (long)path, (long)"user.i386") == -61, 24);
	check(sys2(IA32_NR_fremovexattr, fd, (long)"user.fd") == 0, 25);
	check(sys2(IA32_NR_fremovexattr, -1, (long)"user.fd") == -9, 26);
	/* The four commands with a 32-bit form; the reservation ones have
	 * none. */
	unsigned int v = 4242, got = 0;
	check(sys3(IA32_NR_ioctl, fd, EXT2_IOC32_SETVERSION, (long)&v) == 0, 30);
	check(sys3(IA32_NR_ioctl, fd, EXT2_IOC32_GETVERSION, (long)&got) == 0 && got == 4242, 31);
	check(sys3(IA32_NR_ioctl, fd, EXT2_IOC32_GETFLAGS, (long)&got) == 0, 32);
	check(sys3(IA32_NR_ioctl, fd, EXT2_IOC32_SETFLAGS, (long)&got) == 0, 33);
	v = 16;
	check(sys3(IA32_NR_ioctl, fd, EXT2_IOC_SETRSVSZ, (long)&v) == -22, 34);
	check(sys3(IA32_NR_ioctl, fd, EXT2_IOC_GETRSVSZ, (long)&got) == -22, 35);
	check(sys1(IA32_NR_close, fd) == 0, 40);
	put("ia32_xattr: ok\n");
	return 0;
}
