/*
 * The USB device files and usbfs, on a machine with an EHCI controller
 * with a mass-storage device on its first port (bus 1, address 2, no
 * driver bound or one unbound here) and an OHCI controller with a
 * keyboard on its first (bus 2, address 2); a case that needs another
 * machine says so. These cases run only when named.
 */
#include "utest_util.h"
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <quarn/usbfs_abi.h>

#define STORAGE_NODE "/dev/usbdev1.2"
#define KBD_NODE "/dev/usbdev2.2"
#define ROOT_NODE "/dev/usbdev1.1"
#define STORAGE_SYSFS "/sys/bus/usb/devices/1-1/"

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

/* The whole file, up to cap bytes; its length or -1. */
static long read_file(const char *path, void *buf, size_t cap)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long total = 0;
	for (;;) {
		ssize_t n = read(fd, (char *)buf + total, cap - total);
		if (n <= 0)
			break;
		total += n;
	}
	close(fd);
	return total;
}

/* sysfs and proc, the 189 nodes (no devtmpfs), and khubd's devices. */
static void wait_for_devices(void)
{
	mkdir("/sys", 0755);
	if (!exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	mkdir("/proc", 0755);
	if (!exists("/proc/devices"))
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	for (int i = 0; i < 600 && !exists("/sys/bus/usb/devices/2-1:1.0"); i++)
		usleep(100 * 1000);
	CHECK(exists(STORAGE_SYSFS "descriptors"));
	mkdir("/dev", 0755);
	/* minor = (bus - 1) * 128 + address - 1 */
	static const struct {
		const char *path;
		int minor;
	} nodes[] = {{ROOT_NODE, 0}, {STORAGE_NODE, 1}, {KBD_NODE, 129}};
	for (unsigned int i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++) {
		unlink(nodes[i].path);
		CHECK(mknod(nodes[i].path, S_IFCHR | 0600, makedev(189, nodes[i].minor)) == 0);
	}
}

/* Interface ifnum taken from the kernel driver bound to it (usb-storage,
 * usbhid), then claimed by the file. */
static void claim_from_driver(int fd, unsigned int ifnum)
{
	struct usbdevfs_getdriver gd = {.interface = ifnum};
	if (ioctl(fd, USBDEVFS_GETDRIVER, &gd) == 0) {
		struct usbdevfs_ioctl unbind = {.interface = (int)ifnum, .code = USBDEVFS_DRIVER_UNBIND};
		CHECK(ioctl(fd, USBDEVFS_IOCTL, &unbind) == 0);
	}
	CHECK(ioctl(fd, USBDEVFS_GETDRIVER, &gd) == -1 && errno == ENODATA);
	CHECK(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifnum) == 0);
}

/* The storage device opened for writing, its interface 0 ours. */
static int open_storage(void)
{
	int fd = open(STORAGE_NODE, O_RDWR);
	CHECK(fd >= 0);
	claim_from_driver(fd, 0);
	return fd;
}

static void usbfs_reads_descriptors(void)
{
	wait_for_devices();
	static unsigned char want[4096], got[4096];
	long n = read_file(STORAGE_SYSFS "descriptors", want, sizeof(want));
	CHECK(n > 18 + 9);
	CHECK(read_file(STORAGE_NODE, got, sizeof(got)) == n);
	CHECK(memcmp(want, got, (size_t)n) == 0);
	CHECK(got[0] == 18 && got[1] == 1);
	int fd = open(STORAGE_NODE, O_RDONLY);
	CHECK(fd >= 0);
	/* From position 10: the descriptor's last 8 bytes, then the configuration. */
	CHECK(pread(fd, got, sizeof(got), 10) == n - 10);
	CHECK(memcmp(want + 10, got, (size_t)(n - 10)) == 0);
	CHECK(lseek(fd, 4, SEEK_SET) == 4 && lseek(fd, 2, SEEK_CUR) == 6);
	CHECK(lseek(fd, 0, SEEK_END) == -1 && errno == EINVAL);
	/* Read-only: every request refused. */
	struct usbdevfs_connectinfo ci;
	CHECK(ioctl(fd, USBDEVFS_CONNECTINFO, &ci) == -1 && errno == EPERM);
	close(fd);
	fd = open(STORAGE_NODE, O_RDWR);
	CHECK(ioctl(fd, USBDEVFS_CONNECTINFO, &ci) == 0 && ci.address == 2 && ci.low_speed == 0);
	CHECK(ioctl(fd, 0x55ff, 0) == -1 && errno == ENOTTY);
	close(fd);
	/* A minor with no device behind it. */
	unlink("/dev/usbdev1.99");
	CHECK(mknod("/dev/usbdev1.99", S_IFCHR | 0600, makedev(189, 98)) == 0);
	CHECK(open("/dev/usbdev1.99", O_RDWR) == -1 && errno == ENODEV);
}

static void usbfs_control_transfers(void)
{
	wait_for_devices();
	unsigned char want[18], got[64];
	CHECK(read_file(STORAGE_SYSFS "descriptors", want, sizeof(want)) == 18);
	int fd = open(STORAGE_NODE, O_RDWR);
	CHECK(fd >= 0);
	struct usbdevfs_control ctrl = {.bRequestType = 0x80, .bRequest = 6, .wValue = 0x0100, .wIndex = 0,
					.wLength = 18, .timeout = 5000, .data = (unsigned long)got};
	memset(got, 0xaa, sizeof(got));
	CHECK(ioctl(fd, USBDEVFS_CONTROL, &ctrl) == 18);
	CHECK(memcmp(got, want, 18) == 0 && got[18] == 0xaa);
	ctrl.wLength = 4097;
	CHECK(ioctl(fd, USBDEVFS_CONTROL, &ctrl) == -1 && errno == EINVAL);
	/* GET_CONFIGURATION answers the active value. */
	struct usbdevfs_control getcfg = {.bRequestType = 0x80, .bRequest = 8, .wLength = 1, .timeout = 5000,
					  .data = (unsigned long)got};
	CHECK(ioctl(fd, USBDEVFS_CONTROL, &getcfg) == 1 && got[0] == 1);
	/* The root hub's port map: storage on port 1, nothing else. */
	int root = open(ROOT_NODE, O_RDWR);
	CHECK(root >= 0);
	struct usbdevfs_hub_portinfo pi;
	struct usbdevfs_ioctl portinfo = {.interface = 0, .code = USBDEVFS_HUB_PORTINFO, .data = (unsigned long)&pi};
	CHECK(ioctl(root, USBDEVFS_IOCTL, &portinfo) == 7);
	CHECK(pi.nports == 6 && pi.port[0] == 2 && pi.port[1] == 0);
	struct usbdevfs_getdriver gd = {.interface = 0};
	CHECK(ioctl(root, USBDEVFS_GETDRIVER, &gd) == 0 && strcmp(gd.driver, "hub") == 0);
	/* A bound interface blocks a configuration change. */
	unsigned int value = 1;
	CHECK(ioctl(root, USBDEVFS_SETCONFIGURATION, &value) == -1 && errno == EBUSY);
	close(root);
	close(fd);
}

/* A Bulk-Only command block for INQUIRY (36 bytes in). */
static void inquiry_cbw(unsigned char cbw[31], unsigned int tag)
{
	memset(cbw, 0, 31);
	memcpy(cbw, "USBC", 4);
	memcpy(cbw + 4, &tag, 4);
	cbw[8] = 36;
	cbw[12] = 0x80;
	cbw[14] = 6;
	cbw[15] = 0x12;
	cbw[19] = 36;
}

static void check_csw(const unsigned char csw[13], unsigned int tag)
{
	CHECK(memcmp(csw, "USBS", 4) == 0);
	CHECK(memcmp(csw + 4, &tag, 4) == 0);
	CHECK(csw[12] == 0);
}

static void usbfs_bulk_inquiry(void)
{
	wait_for_devices();
	int fd = open_storage();
	unsigned char cbw[31], data[64], csw[13];
	inquiry_cbw(cbw, 7);
	struct usbdevfs_bulk out = {.endpoint = 0x02, .length = 31, .timeout = 5000, .data = (unsigned long)cbw};
	struct usbdevfs_bulk in = {.endpoint = 0x81, .length = 36, .timeout = 5000, .data = (unsigned long)data};
	struct usbdevfs_bulk status = {.endpoint = 0x81, .length = 13, .timeout = 5000, .data = (unsigned long)csw};
	CHECK(ioctl(fd, USBDEVFS_BULK, &out) == 31);
	CHECK(ioctl(fd, USBDEVFS_BULK, &in) == 36);
	CHECK(memcmp(data + 8, "QEMU    QEMU HARDDISK", 21) == 0);
	CHECK(ioctl(fd, USBDEVFS_BULK, &status) == 13);
	check_csw(csw, 7);
	/* An endpoint the device lacks, and a transfer over the limit. */
	struct usbdevfs_bulk bad = {.endpoint = 0x85, .length = 4, .timeout = 100, .data = (unsigned long)data};
	CHECK(ioctl(fd, USBDEVFS_BULK, &bad) == -1 && errno == ENOENT);
	bad.endpoint = 0x81;
	bad.length = 16385;
	CHECK(ioctl(fd, USBDEVFS_BULK, &bad) == -1 && errno == EINVAL);
	unsigned int ifnum = 0;
	CHECK(ioctl(fd, USBDEVFS_RELEASEINTERFACE, &ifnum) == 0);
	CHECK(ioctl(fd, USBDEVFS_RELEASEINTERFACE, &ifnum) == -1 && errno == EINVAL);
	ifnum = 64;
	CHECK(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifnum) == -1 && errno == EINVAL);
	ifnum = 3;
	CHECK(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifnum) == -1 && errno == ENOENT);
	/* Unclaimed, used: claimed on the spot (with a warning in the log). */
	inquiry_cbw(cbw, 8);
	CHECK(ioctl(fd, USBDEVFS_BULK, &out) == 31);
	CHECK(ioctl(fd, USBDEVFS_BULK, &in) == 36);
	CHECK(ioctl(fd, USBDEVFS_BULK, &status) == 13);
	check_csw(csw, 8);
	/* A reset keeps the device working for the file (and binds the
	 * storage driver again). */
	CHECK(ioctl(fd, USBDEVFS_RESET, NULL) == 0);
	ifnum = 0;
	claim_from_driver(fd, ifnum);
	inquiry_cbw(cbw, 9);
	CHECK(ioctl(fd, USBDEVFS_BULK, &out) == 31);
	CHECK(ioctl(fd, USBDEVFS_BULK, &in) == 36);
	CHECK(ioctl(fd, USBDEVFS_BULK, &status) == 13);
	check_csw(csw, 9);
	CHECK(ioctl(fd, USBDEVFS_RELEASEINTERFACE, &ifnum) == 0);
	close(fd);
}

/* Submits a bulk URB and reaps it: the reaped record is the one sent. */
static int bulk_urb(int fd, struct usbdevfs_user_urb *urb, unsigned char ep, void *buf, int len, unsigned int sig)
{
	memset(urb, 0, sizeof(*urb));
	urb->type = USBDEVFS_URB_TYPE_BULK;
	urb->endpoint = ep;
	urb->buffer = (unsigned long)buf;
	urb->buffer_length = len;
	urb->signal = sig;
	return ioctl(fd, USBDEVFS_SUBMITURB, urb);
}

static void reap_this(int fd, struct usbdevfs_user_urb *urb)
{
	void *done = NULL;
	CHECK(ioctl(fd, USBDEVFS_REAPURB, &done) == 0);
	CHECK(done == urb);
}

static void usbfs_urbs_submit_and_reap(void)
{
	wait_for_devices();
	int fd = open_storage();
	unsigned char cbw[31], data[64], csw[13];
	struct usbdevfs_user_urb urb;
	void *done;
	CHECK(ioctl(fd, USBDEVFS_REAPURBDELAY, &done) == -1 && errno == EAGAIN);
	inquiry_cbw(cbw, 9);
	CHECK(bulk_urb(fd, &urb, 0x02, cbw, 31, 0) == 0);
	reap_this(fd, &urb);
	CHECK(urb.status == 0 && urb.actual_length == 31);
	/* A short IN: the buffer past what came is zeros, not old kernel bytes. */
	memset(data, 0xaa, sizeof(data));
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, 40);
	CHECK(sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	CHECK(bulk_urb(fd, &urb, 0x81, data, sizeof(data), 40) == 0);
	siginfo_t info;
	struct timespec ts = {5, 0};
	CHECK(sigtimedwait(&set, &info, &ts) == 40);
	CHECK(info.si_code == SI_ASYNCIO && info.si_addr == (void *)&urb && info.si_errno == 0);
	struct pollfd p = {.fd = fd, .events = POLLOUT};
	CHECK(poll(&p, 1, 1000) == 1 && (p.revents & POLLOUT));
	CHECK(ioctl(fd, USBDEVFS_REAPURBDELAY, &done) == 0 && done == &urb);
	CHECK(urb.status == 0 && urb.actual_length == 36);
	CHECK(memcmp(data + 8, "QEMU    QEMU HARDDISK", 21) == 0);
	for (int i = 36; i < 64; i++)
		CHECK(data[i] == 0);
	CHECK(bulk_urb(fd, &urb, 0x81, csw, 13, 0) == 0);
	reap_this(fd, &urb);
	check_csw(csw, 9);
	/* Refused records. */
	CHECK(bulk_urb(fd, &urb, 0x81, data, 4, 31) == -1 && errno == EINVAL);
	CHECK(bulk_urb(fd, &urb, 0x81, data, 16385, 0) == -1 && errno == EINVAL);
	CHECK(bulk_urb(fd, &urb, 0x81, NULL, 4, 0) == -1 && errno == EINVAL);
	urb.flags = 0x100;
	CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &urb) == -1 && errno == EINVAL);
	static unsigned char iso[sizeof(struct usbdevfs_user_urb) + 129 * sizeof(struct usbdevfs_iso_packet)];
	struct usbdevfs_user_urb *iu = (struct usbdevfs_user_urb *)iso;
	iu->type = USBDEVFS_URB_TYPE_ISO;
	iu->endpoint = 0x81;
	iu->packet_count = 129;
	iu->buffer = (unsigned long)data;
	CHECK(ioctl(fd, USBDEVFS_SUBMITURB, iu) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, USBDEVFS_REAPURBDELAY, &done) == -1 && errno == EAGAIN);
	close(fd);
}

static void usbfs_interrupt_urb_discarded(void)
{
	wait_for_devices();
	int fd = open(KBD_NODE, O_RDWR);
	CHECK(fd >= 0);
	unsigned int ifnum = 0;
	claim_from_driver(fd, ifnum);
	unsigned char report[8];
	struct usbdevfs_user_urb urb = {.type = USBDEVFS_URB_TYPE_INTERRUPT, .endpoint = 0x81,
					.buffer = (unsigned long)report, .buffer_length = sizeof(report)};
	void *done;
	/* A key pressed (the check's monitor sends it): its report comes. */
	CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0);
	say("utest: usbfs: waiting for a key\n");
	CHECK(ioctl(fd, USBDEVFS_REAPURB, &done) == 0 && done == &urb);
	CHECK(urb.status == 0 && urb.actual_length == 8 && report[2] == 0x04);
	CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0);
	CHECK(ioctl(fd, USBDEVFS_REAPURB, &done) == 0 && done == &urb && report[2] == 0);
	CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0);
	usleep(100 * 1000);
	CHECK(ioctl(fd, USBDEVFS_REAPURBDELAY, &done) == -1 && errno == EAGAIN);
	CHECK(ioctl(fd, USBDEVFS_DISCARDURB, &urb) == 0);
	CHECK(ioctl(fd, USBDEVFS_DISCARDURB, &urb) == -1 && errno == EINVAL);
	CHECK(ioctl(fd, USBDEVFS_REAPURB, &done) == 0 && done == &urb);
	CHECK(urb.status == -ENOENT);
	/* Pending at close: cancelled with the file. */
	CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0);
	close(fd);
	fd = open(KBD_NODE, O_RDWR);
	CHECK(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifnum) == 0);
	close(fd);
}

/* The text of the devices file; its length. */
static long devices_text(char *buf, size_t cap)
{
	long n = read_file("/proc/bus/usb/devices", buf, cap - 1);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

static void usbfs_mount_and_devices(void)
{
	wait_for_devices();
	mkdir("/proc/bus", 0755);
	CHECK(exists("/proc/bus/usb"));
	CHECK(mount("none", "/proc/bus/usb", "usbfs", 0, NULL) == 0);
	static char text[16384], tail[16384];
	long n = devices_text(text, sizeof(text));
	CHECK(n > 100);
	for (char *line = text, *end; *line; line = end + 1) {
		end = strchr(line, '\n');
		if (!end)
			break;
		say("usbfs devices: %.*s\n", (int)(end - line), line);
	}
	/* Buses newest first, as the bus list holds them. */
	char *bus1 = strstr(text, "\nT:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh= 6\n");
	CHECK(bus1 != NULL && strstr(text, "\nT:  Bus=02 Lev=00") == text);
	CHECK(strstr(bus1, "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480 MxCh= 0\n") != NULL);
	CHECK(strstr(text, "T:  Bus=02 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=12  MxCh= 0\n") != NULL);
	CHECK(strstr(text, "E:  Ad=81(I) Atr=03(Int.) MxPS=   8 Ivl=10ms\n") != NULL);
	CHECK(strstr(text, "P:  Vendor=46f4 ProdID=0001") != NULL);
	CHECK(strstr(text, "Cls=08(stor.) Sub=06 Prot=50 Driver=") != NULL);
	CHECK(strstr(text, "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n") != NULL);
	/* From position 100, however the text falls among the devices. */
	int fd = open("/proc/bus/usb/devices", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(pread(fd, tail, sizeof(tail), 100) == n - 100);
	CHECK(memcmp(tail, text + 100, (size_t)(n - 100)) == 0);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	CHECK(poll(&p, 1, 0) == 1); /* the first poll always answers */
	CHECK(poll(&p, 1, 0) == 0);
	close(fd);
	/* The device file in usbfs reads as the 189 node does. */
	static unsigned char a[4096], b[4096];
	long len = read_file("/proc/bus/usb/001/002", a, sizeof(a));
	CHECK(len > 18 && read_file(STORAGE_NODE, b, sizeof(b)) == len && memcmp(a, b, (size_t)len) == 0);
	struct stat st;
	CHECK(stat("/proc/bus/usb/001/002", &st) == 0 && st.st_size == len && (st.st_mode & 07777) == 0644);
	CHECK(stat("/proc/bus/usb/001", &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0555);
	CHECK(stat("/proc/bus/usb/001/001", &st) == 0);
	int dfd = open("/proc/bus/usb/002/002", O_RDWR);
	struct usbdevfs_connectinfo ci;
	CHECK(dfd >= 0 && ioctl(dfd, USBDEVFS_CONNECTINFO, &ci) == 0 && ci.address == 2);
	close(dfd);
	/* Options: set by one mount, reset by the next; bad ones refused. */
	CHECK(mount("none", "/proc/bus/usb", "usbfs", MS_REMOUNT, "devmode=0600,busuid=100") == 0);
	CHECK(stat("/proc/bus/usb/001/002", &st) == 0 && (st.st_mode & 07777) == 0600);
	CHECK(stat("/proc/bus/usb/001", &st) == 0 && st.st_uid == 100);
	CHECK(mount("none", "/proc/bus/usb", "usbfs", MS_REMOUNT, "devmode=abc") == -1 && errno == EINVAL);
	CHECK(mount("none", "/proc/bus/usb", "usbfs", MS_REMOUNT, "foo=1") == -1 && errno == EINVAL);
	CHECK(mount("none", "/proc/bus/usb", "usbfs", MS_REMOUNT, "") == 0);
	CHECK(stat("/proc/bus/usb/001/002", &st) == 0 && (st.st_mode & 07777) == 0644);
	CHECK(stat("/proc/bus/usb/001", &st) == 0 && st.st_uid == 0);
	/* A plain file of usbfs refuses a seek to 0. */
	CHECK(umount("/proc/bus/usb") == 0);
	CHECK(mount("none", "/proc/bus/usb", "usbfs", 0, "listmode=0400") == 0);
	CHECK(stat("/proc/bus/usb/devices", &st) == 0 && (st.st_mode & 07777) == 0400);
	CHECK(mount("none", "/proc/bus/usb", "usbfs", MS_REMOUNT, NULL) == 0);
	CHECK(umount("/proc/bus/usb") == 0);
}

/* The keyboard goes (the check's monitor deletes it) under an open file:
 * its signal, its pending URB cancelled, then every request ENODEV. */
static void usbfs_device_removed(void)
{
	wait_for_devices();
	int fd = open(KBD_NODE, O_RDWR);
	CHECK(fd >= 0);
	unsigned int ifnum = 0;
	claim_from_driver(fd, ifnum);
	struct usbdevfs_discsignal bad = {.signal = 31};
	CHECK(ioctl(fd, USBDEVFS_DISCSIGNAL, &bad) == -1 && errno == EINVAL);
	static int context;
	struct usbdevfs_discsignal ds = {.signal = 41, .context = (unsigned long)&context};
	CHECK(ioctl(fd, USBDEVFS_DISCSIGNAL, &ds) == 0);
	unsigned char report[8];
	struct usbdevfs_user_urb urb = {.type = USBDEVFS_URB_TYPE_INTERRUPT, .endpoint = 0x81,
					.buffer = (unsigned long)report, .buffer_length = sizeof(report)};
	CHECK(ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, 41);
	CHECK(sigprocmask(SIG_BLOCK, &set, NULL) == 0);
	/* A poller of the devices file hears of the removal too. */
	CHECK(mount("none", "/proc/bus/usb", "usbfs", 0, NULL) == 0);
	int devices = open("/proc/bus/usb/devices", O_RDONLY);
	CHECK(devices >= 0 && exists("/proc/bus/usb/002/002"));
	struct pollfd dp = {.fd = devices, .events = POLLIN};
	CHECK(poll(&dp, 1, 0) == 1 && poll(&dp, 1, 0) == 0);
	say("utest: usbfs: waiting for the removal\n");
	siginfo_t info;
	struct timespec ts = {30, 0};
	CHECK(sigtimedwait(&set, &info, &ts) == 41);
	CHECK(poll(&dp, 1, 5000) == 1 && (dp.revents & POLLIN));
	CHECK(!exists("/proc/bus/usb/002/002") && exists("/proc/bus/usb/002/001"));
	close(devices);
	CHECK(umount("/proc/bus/usb") == 0);
	CHECK(info.si_code == SI_ASYNCIO && info.si_errno == EPIPE && info.si_addr == (void *)&context);
	struct pollfd p = {.fd = fd, .events = POLLIN | POLLOUT};
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) == (POLLERR | POLLHUP));
	void *done;
	CHECK(ioctl(fd, USBDEVFS_REAPURB, &done) == -1 && errno == ENODEV);
	char buf[18];
	CHECK(read(fd, buf, sizeof(buf)) == -1 && errno == ENODEV);
	CHECK(close(fd) == 0);
	CHECK(open(KBD_NODE, O_RDWR) == -1 && errno == ENODEV);
}

/* A hub on the OHCI's second port with a mouse on its first: the levels,
 * parents, ports and counts of the devices text. */
static void usbfs_devices_behind_a_hub(void)
{
	wait_for_devices();
	for (int i = 0; i < 600 && !exists("/sys/bus/usb/devices/2-2.1:1.0"); i++)
		usleep(100 * 1000);
	CHECK(exists("/sys/bus/usb/devices/2-2.1:1.0"));
	mkdir("/proc/bus", 0755);
	CHECK(mount("none", "/proc/bus/usb", "usbfs", 0, NULL) == 0);
	static char text[16384];
	CHECK(devices_text(text, sizeof(text)) > 0);
	char *hub = strstr(text, "T:  Bus=02 Lev=01 Prnt=01 Port=01 Cnt=02 Dev#=  3 Spd=12  MxCh= 8\n");
	CHECK(hub != NULL);
	CHECK(strstr(hub, "D:  Ver= 1.10 Cls=09(hub  )") != NULL);
	char *mouse = strstr(hub, "T:  Bus=02 Lev=02 Prnt=03 Port=00 Cnt=01 Dev#=  4 Spd=12  MxCh= 0\n");
	CHECK(mouse != NULL);
	CHECK(strstr(mouse, "Cls=03(HID  ) Sub=01 Prot=02 Driver=usbhid\n") != NULL);
	CHECK(exists("/proc/bus/usb/002/003") && exists("/proc/bus/usb/002/004"));
	CHECK(umount("/proc/bus/usb") == 0);
}

/* The 32-bit forms, from an i386 program. */
static void usbfs_ia32_forms(void)
{
	wait_for_devices();
	char out[256];
	pid_t pid;
	int status = run_captured("/utest/ia32_usbfs", out, sizeof(out), &pid);
	if (strcmp(out, "usbfs32: ok\n"))
		say("utest: usbfs_ia32_forms: \"%s\" status %#x\n", out, status);
	CHECK(!strcmp(out, "usbfs32: ok\n") && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* On a machine of its own: an OHCI controller with a mass-storage device
 * on port 1 whose disk answers slowly and a keyboard on port 2 (bus 1,
 * address 3). Control requests to the keyboard while the disk's reads are
 * in flight: every request ends, and so does every read. */
static void usbfs_control_beside_bulk_reads(void)
{
	mkdir("/sys", 0755);
	if (!exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	for (int i = 0; i < 600 && !(exists("/sys/block/sda") && exists("/sys/bus/usb/devices/1-2:1.0")); i++)
		usleep(100 * 1000);
	CHECK(exists("/sys/block/sda") && exists("/sys/bus/usb/devices/1-2:1.0"));
	mkdir("/dev", 0755);
	unlink("/dev/sda");
	unlink("/dev/usbdev1.3");
	CHECK(mknod("/dev/sda", S_IFBLK | 0600, makedev(8, 0)) == 0);
	CHECK(mknod("/dev/usbdev1.3", S_IFCHR | 0600, makedev(189, 2)) == 0);
	int done[2];
	CHECK(pipe(done) == 0);
	pid_t reader = fork();
	CHECK(reader >= 0);
	if (reader == 0) {
		close(done[0]);
		int fd = open("/dev/sda", O_RDONLY);
		static char buf[4096];
		for (unsigned int i = 0; fd >= 0; i++) {
			/* From the disk each time, not the cache. */
			if (ioctl(fd, BLKFLSBUF, 0) != 0)
				_exit(2);
			if (pread(fd, buf, sizeof(buf), (off_t)(i % 1024) * (off_t)sizeof(buf)) != (ssize_t)sizeof(buf))
				_exit(3);
			if (write(done[1], "r", 1) != 1)
				_exit(4);
		}
		_exit(5);
	}
	close(done[1]);
	int kbd = open("/dev/usbdev1.3", O_RDWR);
	CHECK(kbd >= 0);
	char byte;
	CHECK(read(done[0], &byte, 1) == 1);
	CHECK(fcntl(done[0], F_SETFL, O_NONBLOCK) == 0);
	int reads = 1, requests = 0;
	while ((requests < 200 || reads < 20) && requests < 5000) {
		unsigned char desc[18];
		struct usbdevfs_control ctrl = {.bRequestType = 0x80, .bRequest = 6, .wValue = 0x0100, .wLength = 18,
						.timeout = 5000, .data = (unsigned long)desc};
		long n = ioctl(kbd, USBDEVFS_CONTROL, &ctrl);
		if (n != 18) {
			say("utest: usbfs_control_beside_bulk_reads: request %d gave %ld (errno %d) after %d reads\n",
			    requests, n, errno, reads);
			break;
		}
		requests++;
		char got[64];
		ssize_t r;
		while ((r = read(done[0], got, sizeof(got))) > 0)
			reads += (int)r;
	}
	close(kbd);
	kill(reader, SIGKILL);
	int status;
	CHECK(waitpid(reader, &status, 0) == reader);
	close(done[0]);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK(requests >= 200 && reads >= 20);
}

/* The figure is the EHCI disk's: on another machine the case says what it
 * found at once, rather than waiting out the hang limit for the keyboard's
 * controller or timing whatever device took address 2 of bus 1. */
static void bench_needs_the_disk(void)
{
	mkdir("/sys", 0755);
	if (!exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	/* Root hubs come with their controllers, before the first program. */
	char speed[16] = "", class[8] = "", devnum[8] = "";
	if (read_file("/sys/bus/usb/devices/usb1/speed", speed, sizeof(speed) - 1) <= 0)
		fail_at(__LINE__, "needs a USB disk on EHCI at usbdev1.2: no USB controller");
	if (strcmp(speed, "480\n"))
		fail_at(__LINE__, "needs a USB disk on EHCI at usbdev1.2: bus 1 is not an EHCI controller's");
	for (int i = 0; i < 600 && !exists("/sys/bus/usb/devices/1-1:1.0"); i++)
		usleep(100 * 1000);
	memset(speed, 0, sizeof(speed));
	(void)read_file(STORAGE_SYSFS "speed", speed, sizeof(speed) - 1);
	(void)read_file("/sys/bus/usb/devices/1-1:1.0/bInterfaceClass", class, sizeof(class) - 1);
	(void)read_file(STORAGE_SYSFS "devnum", devnum, sizeof(devnum) - 1);
	if (strcmp(speed, "480\n") || strcmp(class, "08\n") || strcmp(devnum, "2\n")) {
		static char why[160];
		speed[strcspn(speed, "\n")] = class[strcspn(class, "\n")] = devnum[strcspn(devnum, "\n")] = 0;
		if (!speed[0])
			snprintf(why, sizeof(why), "needs a USB disk on EHCI at usbdev1.2: no device on bus 1 port 1");
		else
			snprintf(why, sizeof(why),
				 "needs a USB disk on EHCI at usbdev1.2: bus 1 port 1 holds a %s Mbit/s device of "
				 "class %s at address %s",
				 speed, class[0] ? class : "?", devnum[0] ? devnum : "?");
		fail_at(__LINE__, why);
	}
}

/* A benchmark, not a test: cycles (instructions under -icount shift=0)
 * per GET_DESCRIPTOR of the device descriptor through USBDEVFS_CONTROL. */
static void bench_usbfs_control(void)
{
	enum { RUNS = 201 };
	static unsigned long long samples[RUNS];
	bench_needs_the_disk();
	wait_for_devices();
	int fd = open(STORAGE_NODE, O_RDWR);
	CHECK(fd >= 0);
	unsigned char desc[18];
	struct usbdevfs_control ctrl = {.bRequestType = 0x80, .bRequest = 6, .wValue = 0x0100, .wLength = 18,
					.timeout = 5000, .data = (unsigned long)desc};
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		CHECK(ioctl(fd, USBDEVFS_CONTROL, &ctrl) == 18);
		samples[i] = tsc() - t0;
	}
	close(fd);
	bench_report("usbfs CONTROL GET_DESCRIPTOR", samples, RUNS);
}

UTEST_CASES(usbfs) = {
	{"usbfs_reads_descriptors", usbfs_reads_descriptors, 1},
	{"usbfs_control_transfers", usbfs_control_transfers, 1},
	{"usbfs_bulk_inquiry", usbfs_bulk_inquiry, 1},
	{"usbfs_urbs_submit_and_reap", usbfs_urbs_submit_and_reap, 1},
	{"usbfs_interrupt_urb_discarded", usbfs_interrupt_urb_discarded, 1},
	{"usbfs_mount_and_devices", usbfs_mount_and_devices, 1},
	{"usbfs_devices_behind_a_hub", usbfs_devices_behind_a_hub, 1},
	{"usbfs_ia32_forms", usbfs_ia32_forms, 1},
	{"usbfs_device_removed", usbfs_device_removed, 1},
	{"usbfs_control_beside_bulk_reads", usbfs_control_beside_bulk_reads, 1},
	{"bench_usbfs_control", bench_usbfs_control, 1},
};
