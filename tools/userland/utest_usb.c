/*
 * The USB tree as user programs see it in sysfs, on a machine with an
 * EHCI controller and a mass-storage device on its first port (bus 1,
 * device 1-1 at address 2). These cases run only when named.
 */
#include "utest.h"
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

/* Checks sysfs attributes of a USB root hub and the storage device below it, first as enumeration
   leaves them, then across writes that change the device's state. Each case starts with
   wait_for_device, which mounts what is absent and polls until the bulk endpoint appears.
   Attributes are then read through one shared static buffer, so a result lasts only until the next
   read. The two writing cases take the interface away and bring it back, leaving the device
   configured for whatever runs next. */
#define USB_DEVICES "/sys/bus/usb/devices/"

/* The file's text, or "" when it cannot be read. */
static const char *read_text(const char *path)
{
	/* Shared by every call: a caller that needs the text after another read, CHECK_TEXT included,
	   must copy it first. */
	static char buf[4096];
	int fd = open(path, O_RDONLY);
	buf[0] = 0;
	if (fd < 0)
		return buf;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	/* A failed read gives -1, which must not become an index; it ends as "" like an empty file. */
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

/* 0, or the errno of the write. */
static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	/* Taken before close, which may set errno itself. */
	int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

/* khubd enumerates after /init starts: wait up to 20 s for the device. */
static void wait_for_device(void)
{
	mkdir("/sys", 0755);
	if (!exists("/sys/bus"))
		CHECK(mount("sysfs", "/sys", "sysfs", 0, NULL) == 0);
	if (!exists("/proc/devices")) {
		mkdir("/proc", 0755);
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	}
	/* 600 sleeps of 100 ms allow about 60 s. The endpoint directory is the deepest path the cases
	   need. */
	for (int i = 0; i < 600 && !exists(USB_DEVICES "1-1:1.0/ep_81"); i++)
		usleep(100 * 1000);
	/* Ordered roughly from the bus down, so the first path reported missing shows how far
	   enumeration got. These lines only inform; the check after them decides. */
	static const char *const steps[] = {"/sys/bus/usb", USB_DEVICES, USB_DEVICES "1-1", USB_DEVICES "1-1:1.0",
					    USB_DEVICES "1-1/1-1:1.0", "/sys/class/usb_endpoint"};
	for (unsigned int i = 0; i < sizeof(steps) / sizeof(steps[0]); i++)
		if (!exists(steps[i]))
			say("utest: usb: no %s\n", steps[i]);
	CHECK(exists(USB_DEVICES "1-1:1.0/ep_81"));
}

/* The expected text must not be a read_text result, or the buffer would be compared with itself.
   An expected "" also matches an unreadable file. */
#define CHECK_TEXT(path, text)                                          \
	do {                                                            \
		const char *got = read_text(path);                      \
		if (strcmp(got, text)) {                                \
			say("%s: \"%s\", not \"%s\"\n", path, got, text); \
			fail_at(__LINE__, path);                        \
		}                                                       \
	} while (0)

static void usb_sysfs_tree(void)
{
	wait_for_device();
	CHECK_TEXT(USB_DEVICES "usb1/speed", "480\n");
	CHECK_TEXT(USB_DEVICES "usb1/version", " 2.00\n");
	CHECK_TEXT(USB_DEVICES "usb1/maxchild", "6\n");
	CHECK_TEXT(USB_DEVICES "usb1/product", "EHCI Host Controller\n");
	CHECK_TEXT(USB_DEVICES "usb1/bDeviceClass", "09\n");
	CHECK_TEXT(USB_DEVICES "usb1/devnum", "1\n");
	CHECK_TEXT(USB_DEVICES "1-1/devnum", "2\n");
	CHECK_TEXT(USB_DEVICES "1-1/speed", "480\n");
	CHECK_TEXT(USB_DEVICES "1-1/bConfigurationValue", "1\n");
	CHECK_TEXT(USB_DEVICES "1-1:1.0/bInterfaceClass", "08\n");
	CHECK_TEXT(USB_DEVICES "1-1:1.0/ep_81/type", "Bulk\n");
	CHECK_TEXT(USB_DEVICES "1-1:1.0/ep_81/direction", "in\n");
	CHECK_TEXT(USB_DEVICES "1-1/ep_00/type", "Control\n");
	CHECK_TEXT(USB_DEVICES "1-1/ep_00/direction", "both\n");

	char target[256] = {0};
	/* readlink adds no terminator; the zeroed array and the byte held back supply it. */
	CHECK(readlink(USB_DEVICES "1-1:1.0/ep_81", target, sizeof(target) - 1) > 0);
	CHECK(strstr(target, "usbdev1.2_ep81") != NULL);

	const char *uevent = read_text(USB_DEVICES "1-1/uevent");
	CHECK(strstr(uevent, "BUSNUM=001\n") != NULL);
	CHECK(strstr(uevent, "DEVNUM=002\n") != NULL);
	CHECK(strstr(uevent, "DEVICE=/proc/bus/usb/001/002\n") != NULL);
	CHECK(strstr(uevent, "PRODUCT=") != NULL);
	CHECK(strstr(uevent, "TYPE=0/0/0\n") != NULL);
	CHECK(strncmp(read_text(USB_DEVICES "1-1:1.0/modalias"), "usb:v", 5) == 0);

	const char *devices = read_text("/proc/devices");
	CHECK(strstr(devices, "180 usb\n") != NULL);
	CHECK(strstr(devices, " usb_endpoint\n") != NULL);
	CHECK(exists("/sys/class/usb_endpoint/usbdev1.2_ep81"));
}

static void usb_configuration_value_writes(void)
{
	wait_for_device();
	/* One past the largest value a configuration byte can hold. */
	CHECK(write_text(USB_DEVICES "1-1/bConfigurationValue", "256") == EINVAL);
	/* Accepted, and leaves the device unconfigured: the value reads empty and the interface
	   directory goes. */
	CHECK(write_text(USB_DEVICES "1-1/bConfigurationValue", "-1") == 0);
	CHECK_TEXT(USB_DEVICES "1-1/bConfigurationValue", "");
	CHECK(!exists(USB_DEVICES "1-1:1.0"));
	CHECK(write_text(USB_DEVICES "1-1/bConfigurationValue", "1") == 0);
	CHECK_TEXT(USB_DEVICES "1-1/bConfigurationValue", "1\n");
	CHECK(exists(USB_DEVICES "1-1:1.0/ep_81"));
}

static void usb_authorized_writes(void)
{
	char product[256];
	wait_for_device();
	/* Copied out of the shared buffer, since the product is compared again after many other reads. */
	snprintf(product, sizeof(product), "%s", read_text(USB_DEVICES "1-1/product"));
	CHECK(write_text(USB_DEVICES "usb1/authorized_default", "x") == EINVAL);
	CHECK(write_text(USB_DEVICES "1-1/authorized", "x") == EINVAL);
	CHECK(write_text(USB_DEVICES "1-1/authorized", "0") == 0);
	CHECK_TEXT(USB_DEVICES "1-1/authorized", "0\n");
	CHECK_TEXT(USB_DEVICES "1-1/product", "n/a (unauthorized)\n");
	CHECK_TEXT(USB_DEVICES "1-1/bNumConfigurations", "0\n");
	CHECK(!exists(USB_DEVICES "1-1:1.0"));
	/* Authorizing again restores the product string and selects configuration 1 with no write to
	   bConfigurationValue. */
	CHECK(write_text(USB_DEVICES "1-1/authorized", "1") == 0);
	CHECK_TEXT(USB_DEVICES "1-1/authorized", "1\n");
	CHECK_TEXT(USB_DEVICES "1-1/product", product);
	CHECK_TEXT(USB_DEVICES "1-1/bConfigurationValue", "1\n");
	CHECK(exists(USB_DEVICES "1-1:1.0/ep_81"));
}

UTEST_CASES(usb) = {
	{"usb_sysfs_tree", usb_sysfs_tree, 1},
	{"usb_configuration_value_writes", usb_configuration_value_writes, 1},
	{"usb_authorized_writes", usb_authorized_writes, 1},
};
