/*
 * /proc/mtrr's requests with the 32-bit records: register 0 in bytes and
 * in pages as the firmware left it (pc or q35), register 8 past the count.
 * Prints "mtrr32: ok" and exits 0; a failed check prints "mtrr32: fail N"
 * and exits N.
 */
#include "ia32_rt.h"
#include <quarn/mtrr_ioctl.h>

const char ia32_program_name[] = "mtrr32";

#define EINVAL 22

static long ioctl(int fd, unsigned int cmd, const void *arg) { return sys3(IA32_NR_ioctl, fd, (long)cmd, (long)arg); }

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	int fd = (int)sys3(IA32_NR_open, (long)"/proc/mtrr", 0, 0);
	check(fd >= 0, 1);
	struct mtrr_gentry32 g = {0, 0, 0, 0xff};
	check(ioctl(fd, MTRRIOC32_GET_ENTRY, &g) == 0, 2);
	check((g.base == 0x80000000u && g.size == 0x80000000u) || (g.base == 0xc0000000u && g.size == 0x40000000u), 3);
	check(g.type == 0, 4);
	struct mtrr_gentry32 p = {0, 0, 0, 0xff};
	check(ioctl(fd, MTRRIOC32_GET_PAGE_ENTRY, &p) == 0, 5);
	check(p.base == g.base >> 12 && p.size == g.size >> 12 && p.type == 0, 6);
	g.regnum = 8;
	check(ioctl(fd, MTRRIOC32_GET_ENTRY, &g) == -EINVAL, 7);
	/* Added through this file with the 12-byte record, gone at close. */
	struct mtrr_sentry32 s = {0xd0000000u, 0x100000u, 1};
	check(ioctl(fd, MTRRIOC32_ADD_ENTRY, &s) == 1, 8);
	struct mtrr_gentry32 r = {1, 0, 0, 0};
	check(ioctl(fd, MTRRIOC32_GET_ENTRY, &r) == 0 && r.base == 0xd0000000u && r.size == 0x100000u && r.type == 1, 9);
	sys1(IA32_NR_close, fd);
	put("mtrr32: ok\n");
	return 0;
}
