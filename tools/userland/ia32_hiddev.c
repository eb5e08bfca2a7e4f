/*
 * hiddev from a 32-bit program, on the node the hid user case made for
 * QEMU's usb-mouse (/tmp/hiddev0): the records come out as for a native
 * program, and reads give the same 8-byte events. Prints "ia32_hiddev: ok"
 * and exits 0; a failed check prints "ia32_hiddev: fail N" and exits N.
 */
#include "ia32_rt.h"
#include <quarn/hiddev.h>

const char ia32_program_name[] = "ia32_hiddev";

#define O_RDONLY 0
#define O_NONBLOCK 0x800
#define EINVAL 22
#define EAGAIN 11

static long ioctl(int fd, unsigned int cmd, const void *arg) { return sys3(IA32_NR_ioctl, fd, (long)cmd, (long)arg); }

int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	int fd = (int)sys3(IA32_NR_open, (long)"/tmp/hiddev0", O_RDONLY | O_NONBLOCK, 0);
	check(fd >= 0, 1);
	int version = 0;
	check(ioctl(fd, HIDDEV_GET_VERSION, &version) == 0 && version == HIDDEV_VERSION, 2);
	struct hiddev_devinfo_record info;
	check(ioctl(fd, HIDDEV_GET_DEVINFO, &info) == 0, 3);
	check(info.bustype == 3 && info.ifnum == 0 && info.num_applications == 1, 4);
	check(info.vendor == 0x0627 && info.product == 0x0001, 5);
	check(ioctl(fd, HIDDEV_GET_APPLICATION, 0) == 0x00010002, 6);
	struct hiddev_report_record r = {HIDDEV_REPORT_TYPE_INPUT, HIDDEV_REPORT_ID_FIRST, 0};
	check(ioctl(fd, HIDDEV_GET_REPORT_INFO, &r) == 0 && r.report_id == 0 && r.num_fields == 2, 7);
	struct hiddev_field_record f = {HIDDEV_REPORT_TYPE_INPUT, 0, 1};
	check(ioctl(fd, HIDDEV_GET_FIELD_INFO, &f) == 0 && f.field_index == 2 && f.maxusage == 3, 8);
	check(f.logical_minimum == -127 && f.logical_maximum == 127, 9);
	char name[32];
	check(ioctl(fd, HIDDEV_GET_NAME(sizeof(name)), name) == 20 && same(name, "QEMU QEMU USB Mouse"), 10);
	struct hiddev_event_record ev[4];
	long got = sys3(IA32_NR_read, fd, (long)ev, sizeof(ev));
	check(got == -EAGAIN || (got > 0 && got % 8 == 0), 11);
	check(ioctl(fd, 0x4813, &r) == -EINVAL, 12);
	put("ia32_hiddev: ok\n");
	return 0;
}
