/*
 * The USB device files' requests in their 32-bit forms, from an i386
 * program: CONTROL, BULK and DISCSIGNAL widened by the compatibility
 * layer, SUBMITURB, REAPURB, REAPURBDELAY and IOCTL read and written in
 * their 32-bit records by the device file itself. The caller made
 * /dev/usbdev1.1 (the root hub) and /dev/usbdev1.2 (a Bulk-Only disk with
 * no driver bound). Prints "usbfs32: ok" and exits 0; a failed check
 * prints "usbfs32: fail N" and exits N.
 */
#include "ia32_rt.h"
#include <quarn/usbfs_abi.h>

const char ia32_program_name[] = "usbfs32";

#define O_RDWR 2
#define EINVAL 22
#define EAGAIN 11

static long ioctl(int fd, unsigned int cmd, const void *arg) { return sys3(IA32_NR_ioctl, fd, (long)cmd, (long)arg); }

static void copy(void *to, const void *from, int n)
{
	for (int i = 0; i < n; i++)
		((char *)to)[i] = ((const char *)from)[i];
}

static void inquiry_cbw(unsigned char *cbw, unsigned int tag)
{
	for (int i = 0; i < 31; i++)
		cbw[i] = 0;
	copy(cbw, "USBC", 4);
	copy(cbw + 4, &tag, 4);
	cbw[8] = 36;
	cbw[12] = 0x80;
	cbw[14] = 6;
	cbw[15] = 0x12;
	cbw[19] = 36;
}

static int same_bytes(const void *a, const void *b, int n)
{
	for (int i = 0; i < n; i++)
		if (((const char *)a)[i] != ((const char *)b)[i])
			return 0;
	return 1;
}

static void transfers(int fd)
{
	static unsigned char desc[18], cbw[31], data[64], csw[13];
	struct usbdevfs_control32 ctrl = {0x80, 6, 0x0100, 0, 18, 5000, (unsigned int)desc};
	check(ioctl(fd, USBDEVFS_CONTROL32, &ctrl) == 18, 10);
	check(desc[0] == 18 && desc[1] == 1 && desc[8] == 0xf4 && desc[9] == 0x46, 11);
	ctrl.wLength = 4097;
	check(ioctl(fd, USBDEVFS_CONTROL32, &ctrl) == -EINVAL, 12);
	unsigned int ifnum = 0;
	check(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifnum) == 0, 13);
	inquiry_cbw(cbw, 21);
	struct usbdevfs_bulk32 out = {0x02, 31, 5000, (unsigned int)cbw};
	struct usbdevfs_bulk32 in = {0x81, 36, 5000, (unsigned int)data};
	struct usbdevfs_bulk32 status = {0x81, 13, 5000, (unsigned int)csw};
	check(ioctl(fd, USBDEVFS_BULK32, &out) == 31, 14);
	check(ioctl(fd, USBDEVFS_BULK32, &in) == 36, 15);
	check(same_bytes(data + 8, "QEMU    QEMU HARDDISK", 21), 16);
	check(ioctl(fd, USBDEVFS_BULK32, &status) == 13 && same_bytes(csw, "USBS", 4) && csw[12] == 0, 17);
}

static void submit_and_reap(int fd, struct usbdevfs_user_urb32 *urb, unsigned char ep, void *buf, int len, int n)
{
	for (unsigned int i = 0; i < sizeof(*urb); i++)
		((char *)urb)[i] = 0;
	urb->type = USBDEVFS_URB_TYPE_BULK;
	urb->endpoint = ep;
	urb->buffer = (unsigned int)buf;
	urb->buffer_length = len;
	check(ioctl(fd, USBDEVFS_SUBMITURB32, urb) == 0, n);
	unsigned int done = 0;
	check(ioctl(fd, USBDEVFS_REAPURB32, &done) == 0 && done == (unsigned int)urb, n + 1);
	check(urb->status == 0, n + 2);
}

static void urbs(int fd)
{
	static unsigned char cbw[31], data[64], csw[13];
	static struct usbdevfs_user_urb32 urb;
	unsigned int done;
	check(ioctl(fd, USBDEVFS_REAPURBDELAY32, &done) == -EAGAIN, 20);
	inquiry_cbw(cbw, 22);
	submit_and_reap(fd, &urb, 0x02, cbw, 31, 21);
	check(urb.actual_length == 31, 24);
	for (int i = 0; i < 64; i++)
		data[i] = 0xaa;
	submit_and_reap(fd, &urb, 0x81, data, 64, 25);
	check(urb.actual_length == 36 && same_bytes(data + 8, "QEMU    QEMU HARDDISK", 21), 28);
	for (int i = 36; i < 64; i++)
		check(data[i] == 0, 29);
	submit_and_reap(fd, &urb, 0x81, csw, 13, 30);
	check(same_bytes(csw, "USBS", 4) && csw[12] == 0, 33);
}

int test_main(int argc, char **argv, char **envp, unsigned int *aux)
{
	int fd = (int)sys3(IA32_NR_open, (long)"/dev/usbdev1.2", O_RDWR, 0);
	int root = (int)sys3(IA32_NR_open, (long)"/dev/usbdev1.1", O_RDWR, 0);
	check(fd >= 0 && root >= 0, 1);
	transfers(fd);
	urbs(fd);
	static int context;
	struct usbdevfs_discsignal32 ds = {31, (unsigned int)&context};
	check(ioctl(fd, USBDEVFS_DISCSIGNAL32, &ds) == -EINVAL, 40);
	ds.signal = 40;
	check(ioctl(fd, USBDEVFS_DISCSIGNAL32, &ds) == 0, 41);
	static struct usbdevfs_hub_portinfo pi;
	struct usbdevfs_ioctl32 portinfo = {0, (int)USBDEVFS_HUB_PORTINFO, (unsigned int)&pi};
	check(ioctl(root, USBDEVFS_IOCTL32, &portinfo) == 7 && pi.nports == 6 && pi.port[0] == 2, 42);
	put("usbfs32: ok\n");
	return 0;
}
