// The root filesystem when the built-in archive has no first program: the
// device named by "root=" is mounted on /root with the first filesystem
// type that takes it, and that mount becomes the root. Without block
// devices no device is found and every route ends in the root panic.
#include <quarn/device.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/genhd.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mount.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include "do_mounts.h"

u32 root_dev;

static char __initdata root_device_text[64];
// The text without a leading "/dev/", for messages.
static const char *__initdata root_device_name = root_device_text;
static int __initdata root_mount_flags = MS_RDONLY | MS_SILENT;
static char *__initdata root_fs_names;
static char *__initdata root_mount_data;
static int __initdata root_delay;
static int __initdata root_wait;
int root_mount_flags_get(void) { return root_mount_flags; }
int __initdata ramdisk_load;
int __initdata ramdisk_prompt = 1;
int __initdata ramdisk_start_block;
int __initdata use_initrd = 1;

static int __init root_dev_setup(char *line)
{
	strlcpy(root_device_text, line, sizeof(root_device_text));
	return 1;
}
__setup("root=", root_dev_setup);

static int __init readonly_setup(char *str)
{
	if (*str)
		return 0;
	root_mount_flags |= MS_RDONLY;
	return 1;
}
__setup("ro", readonly_setup);

static int __init readwrite_setup(char *str)
{
	if (*str)
		return 0;
	root_mount_flags &= ~MS_RDONLY;
	return 1;
}
__setup("rw", readwrite_setup);

static int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

static int __init root_delay_setup(char *str)
{
	root_delay = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("rootdelay=", root_delay_setup);

static int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = 1;
	return 1;
}
__setup("rootwait", rootwait_setup);

static int __init load_ramdisk_setup(char *str)
{
	ramdisk_load = (int)simple_strtol(str, nullptr, 0) & 3;
	return 1;
}
__setup("load_ramdisk=", load_ramdisk_setup);

static int __init prompt_ramdisk_setup(char *str)
{
	ramdisk_prompt = (int)simple_strtol(str, nullptr, 0) & 1;
	return 1;
}
__setup("prompt_ramdisk=", prompt_ramdisk_setup);

static int __init ramdisk_start_setup(char *str)
{
	ramdisk_start_block = (int)simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("ramdisk_start=", ramdisk_start_setup);

static int __init no_initrd_setup(char *str)
{
	use_initrd = 0;
	return 1;
}
__setup("noinitrd", no_initrd_setup);

// Filesystem types that need a device, from the list's "\tname" lines.
static char *__init device_fs_types(char *page)
{
	filesystem_list_format(page);
	char *out = page;
	for (char *line = page; *line;) {
		char *end = strchr(line, '\n');
		if (!end)
			break;
		if (line[0] == '\t') {
			size_t n = end - line - 1;
			memmove(out, line + 1, n);
			out += n;
			*out++ = 0;
		}
		line = end + 1;
	}
	*out = 0;
	return page;
}

// Names separated by NULs, ending in an empty one.
static char *__init root_types(char *page)
{
	if (!root_fs_names)
		return device_fs_types(page);
	strlcpy(page, root_fs_names, PAGE_SIZE - 1);
	char *p = page;
	for (; *p; p++)
		if (*p == ',')
			*p = 0;
	p[1] = 0;
	return page;
}

// The boot task runs with the kernel's address limit, so the calls take
// its own strings as a user program's.
static int __init mount_root_type(const char *name, const char *type, int flags)
{
	long err = sys_mount(user_in<char>(name), user_in<char>("/root"), user_in<char>(type), flags, user_in<void>(root_mount_data));
	if (err)
		return (int)err;
	if (sys_chdir(user_in<char>("/root")))
		return 0;
	root_dev = current->fs->pwd.mnt->mnt_sb->s_dev;
	printk("VFS: Mounted root (%s filesystem)%s.\n", type, flags & MS_RDONLY ? " readonly" : "");
	return 0;
}

void __init mount_root_from_list(const char *name, int flags)
{
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		panic("VFS: Unable to mount root fs: out of memory");
	char *types = root_types(page);
	char dev_name[BDEVNAME_SIZE];
retry:
	for (char *type = types; *type; type += strlen(type) + 1) {
		int err = mount_root_type(name, type, flags);
		if (!err) {
			free_page((unsigned long)page);
			return;
		}
		if (err == -EACCES) {
			flags |= MS_RDONLY;
			goto retry;
		}
		if (err == -EINVAL)
			continue;
		__bdevname(root_dev, dev_name);
		printk("VFS: Cannot open root device \"%s\" or %s\n", root_device_name, dev_name);
		printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
		print_all_partitions();
		panic("VFS: Unable to mount root fs on %s", dev_name);
	}
	printk("List of all partitions:\n");
	print_all_partitions();
	printk("No filesystem could mount root, tried: ");
	for (char *type = types; *type; type += strlen(type) + 1)
		printk(" %s", type);
	printk("\n");
	panic("VFS: Unable to mount root fs on %s", __bdevname(root_dev, dev_name));
}

static int __init create_dev(const char *name, u32 dev)
{
	(void)sys_unlink(user_in<char>(name));
	return (int)sys_mknod(user_in<char>(name), S_IFBLK | 0600, new_encode_dev(dev));
}

void __init mount_root_device(void)
{
	// A node that cannot be made shows up as the mount's failure.
	(void)create_dev("/dev/root", root_dev);
	mount_root_from_list("/dev/root", root_mount_flags);
}

void __init prepare_root(void)
{
	if (root_delay) {
		printk(KERN_INFO "Waiting %dsec before mounting root device...\n", root_delay);
		msleep(root_delay * 1000);
	}
	device_probe_wait(); // a probe under way may still bring the root device
	const char *text = root_device_text;
	if (*text) {
		if (!strncmp(text, "mtd", 3) || !strncmp(text, "ubi", 3)) {
			mount_root_from_list(text, root_mount_flags);
			goto out;
		}
		root_dev = device_from_text(text);
		if (!strncmp(text, "/dev/", 5))
			root_device_name = text + 5;
	}
	if (load_initrd())
		goto out;
	if (root_dev == 0 && root_wait) {
		printk(KERN_INFO "Waiting for root device %s...\n", root_device_text);
		while (probe_idle_check() || !(root_dev = device_from_text(root_device_text)))
			msleep(100);
	}
	if (MAJOR(root_dev) == 2 && ramdisk_load && load_ramdisk_disk(0))
		root_dev = MKDEV(1, 0);
	mount_root_device();
out:
	if (long err = sys_mount(user_in<char>("."), user_in<char>("/"), user_in<char>(nullptr), MS_MOVE, user_in<void>(nullptr)); err)
		printk(KERN_ERR "VFS: the root mount could not become the root: %ld\n", err);
	if (long err = sys_chroot(user_in<char>(".")); err)
		printk(KERN_ERR "VFS: could not change into the new root: %ld\n", err);
}
