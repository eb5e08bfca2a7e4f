// The initial RAM disk: an image from "/initrd.image" (or the boot loader's
// RAM disk written there first, or a floppy) is copied or unpacked into
// the first RAM disk, which then becomes the root or runs "/quarnrc" before
// the real root is mounted.
#include <quarn/blockdev.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/initrd.h>
#include <quarn/kernel.h>
#include <quarn/mount.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/termbits.h>
#include <quarn/tty.h>
#include <quarn/vmalloc.h>

#include "do_mounts.h"
#include <quarn/gunzip.h>
#include "ramdisk_image.h"

extern int ramdisk_load, ramdisk_prompt, ramdisk_start_block, use_initrd;
// The root the initial RAM disk's program chose (kernel.real-root-dev).
int real_root_dev;

// The boot task runs with the kernel's address limit, so the calls take
// its own strings and buffers as a user program's.
namespace {

constexpr u32 ROOT_RAM0 = MKDEV(1, 0);
constexpr unsigned BLKFLSBUF_CMD = 0x1261;
constexpr unsigned CDROMEJECT_CMD = 0x5309;

// The encoded form user programs and the sysctl use: major in bits 8-19,
// minor in bits 0-7 and 20-31.
u32 decode_dev(u32 dev) { return MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00)); }

int __init create_node(const char *name, u32 dev)
{
	(void)sys_unlink(user_in<char>(name));
	return (int)sys_mknod(user_in<char>(name), S_IFBLK | 0600, new_encode_dev(dev));
}

// The image's kind and size at the start block; -1 when it is none.
int __init identify_image(int in_fd, int start_block, struct rd_image *img)
{
	unsigned char first[512], second[512];
	loff_t at = (loff_t)start_block * 1024;
	if (sys_lseek(in_fd, at, 0) != at || sys_read(in_fd, user_out<char>((char *)first), 512) != 512)
		goto none;
	if (sys_lseek(in_fd, at + 1024, 0) != at + 1024 || sys_read(in_fd, user_out<char>((char *)second), 512) != 512)
		memset(second, 0, sizeof(second));
	*img = rd_identify(first, second);
	switch (img->kind) {
	case RD_GZIP:
		printk(KERN_NOTICE "RAMDISK: Compressed image found at block %d\n", start_block);
		break;
	case RD_ROMFS:
		printk(KERN_NOTICE "RAMDISK: romfs filesystem found at block %d\n", start_block);
		break;
	case RD_CRAMFS:
		printk(KERN_NOTICE "RAMDISK: cramfs filesystem found at block %d\n", start_block);
		break;
	case RD_MINIX:
		printk(KERN_NOTICE "RAMDISK: Minix filesystem found at block %d\n", start_block);
		break;
	case RD_EXT2:
		printk(KERN_NOTICE "RAMDISK: ext2 filesystem found at block %d\n", start_block);
		break;
	case RD_NONE:
		goto none;
	}
	(void)sys_lseek(in_fd, at, 0);
	return 0;
none:
	printk(KERN_NOTICE "RAMDISK: Couldn't find valid RAM disk image starting at %d.\n", start_block);
	return -1;
}

struct unpack_ctx {
	int out_fd;
	long written;
};

bool __init unpack_flush(void *p, const u8 *buf, unsigned int len)
{
	auto *c = static_cast<struct unpack_ctx *>(p);
	long n = sys_write(c->out_fd, user_in<char>((const char *)buf), len);
	if (n != (long)len) {
		printk(KERN_ERR "RAMDISK: incomplete write (%ld != %u) %ld\n", n, len, c->written);
		return false;
	}
	c->written += n;
	return true;
}

// The compressed image whole in memory, unpacked into the RAM disk.
int __init unpack_image(int in_fd, int out_fd)
{
	loff_t size = sys_lseek(in_fd, 0, 2);
	loff_t start = (loff_t)ramdisk_start_block * 1024;
	if (size <= start || sys_lseek(in_fd, start, 0) != start)
		return -1;
	size -= start;
	auto *in = static_cast<u8 *>(vmalloc(size));
	auto *window = static_cast<u8 *>(vmalloc(INFLATE_WINDOW));
	int ret = -1;
	if (!in) {
		printk(KERN_ERR "RAMDISK: Couldn't allocate gzip buffer\n");
		goto out;
	}
	if (!window) {
		printk(KERN_ERR "RAMDISK: Couldn't allocate gzip window\n");
		goto out;
	}
	for (loff_t got = 0; got < size;) {
		long n = sys_read(in_fd, user_out<char>((char *)in + got), size - got > 4096 ? 4096 : size - got);
		if (n <= 0) {
			size = got; // what there is; the unpacker stops at its end
			break;
		}
		got += n;
	}
	{
		struct unpack_ctx ctx = {out_fd, 0};
		struct gunzip_state s = {};
		s.window = window;
		s.flush = unpack_flush;
		s.ctx = &ctx;
		if (gunzip_member(&s, in, size) && !s.error)
			ret = 0;
		else if (s.error)
			// The image's end, not the unpacker's buffer, is what ran out.
			printk(KERN_ERR "%s\n",
			       strcmp(s.error, "out of input data") ? s.error : "RAMDISK: ran out of compressed data");
	}
out:
	vfree(window);
	vfree(in);
	return ret;
}

} // namespace

// Reads one key from the console, without waiting for a whole line. The
// console is open before the prompt, so that a key pressed at once is kept.
void __init ask_for_floppy(const char *what)
{
	int fd = (int)sys_open(user_in<char>("/dev/root"), O_RDONLY | O_NONBLOCK, 0);
	if (fd >= 0) {
		(void)sys_ioctl(fd, CDROMEJECT_CMD, 0);
		(void)sys_close(fd);
	}
	fd = (int)sys_open(user_in<char>("/dev/console"), O_RDWR, 0);
	struct termios t;
	bool raw = fd >= 0 && !sys_ioctl(fd, 21505, (unsigned long)&t); // get attributes
	if (raw) {
		struct termios r = t;
		r.c_lflag &= ~ICANON;
		(void)sys_ioctl(fd, 21508, (unsigned long)&r); // set, after the output drains
	}
	printk(KERN_NOTICE "VFS: Insert %s and press ENTER\n", what);
	if (raw) {
		char c;
		(void)sys_read(fd, user_out<char>(&c), 1);
		(void)sys_ioctl(fd, 21508, (unsigned long)&t);
	}
	if (fd >= 0)
		(void)sys_close(fd);
}

// Copies or unpacks the image at from into "/dev/ram": 1 on success.
int __init load_ramdisk_image(const char *from)
{
	int out_fd = (int)sys_open(user_in<char>("/dev/ram"), O_RDWR, 0);
	if (out_fd < 0)
		return 0;
	int in_fd = (int)sys_open(user_in<char>(from), O_RDONLY, 0);
	int ok = 0;
	struct rd_image img;
	if (in_fd < 0)
		goto out_close_out;
	if (identify_image(in_fd, ramdisk_start_block, &img))
		goto out;
	if (img.kind == RD_GZIP) {
		ok = unpack_image(in_fd, out_fd) == 0;
		goto out;
	}
	{
		unsigned long rd_kib = (unsigned long)(sys_lseek(out_fd, 0, 2) >> 10);
		if (img.kib > rd_kib) {
			printk("RAMDISK: image too big! (%luKiB/%luKiB)\n", img.kib, rd_kib);
			goto out;
		}
		unsigned long dev_kib = !strcmp(from, "/initrd.image") ? img.kib
									: (unsigned long)(sys_lseek(in_fd, 0, 2) >> 10);
		if (!dev_kib) {
			printk(KERN_ERR "RAMDISK: could not determine device size\n");
			goto out;
		}
		unsigned long disks = (img.kib + dev_kib - 1) / dev_kib;
		printk(KERN_NOTICE "RAMDISK: Loading %luKiB [%lu disk%s] into ram disk... ", img.kib, disks,
		       disks > 1 ? "s" : "");
		char *buf = static_cast<char *>(vmalloc(1024));
		if (!buf)
			goto out;
		static const char rotator[] = {'|', '/', '-', '\\'};
		(void)sys_lseek(out_fd, 0, 0);
		(void)sys_lseek(in_fd, (loff_t)ramdisk_start_block * 1024, 0);
		int disk = 1;
		for (unsigned long i = 0, in_disk = ramdisk_start_block; i < img.kib; i++, in_disk++) {
			if (in_disk >= dev_kib) {
				printk("done disk #%d.\n", disk);
				(void)sys_close(in_fd);
				disk++;
				char what[16];
				snprintf(what, sizeof(what), "disk #%d", disk);
				ask_for_floppy(what);
				in_fd = (int)sys_open(user_in<char>(from), O_RDONLY, 0);
				if (in_fd < 0) {
					printk("Error opening disk.\n");
					vfree(buf);
					goto out_close_out;
				}
				printk("Loading disk #%d... ", disk);
				in_disk = 0;
			}
			if (sys_read(in_fd, user_out<char>(buf), 1024) != 1024 || sys_write(out_fd, user_in<char>(buf), 1024) != 1024)
				break;
			if (!(i % 16))
				printk("%c\b", rotator[(i / 16) % 4]);
		}
		vfree(buf);
		printk("done.\n");
		ok = 1;
	}
out:
	(void)sys_close(in_fd);
out_close_out:
	(void)sys_close(out_fd);
	(void)sys_unlink(user_in<char>("/dev/ram"));
	return ok;
}

int __init load_ramdisk_disk(int n)
{
	if (ramdisk_prompt)
		ask_for_floppy("root floppy disk to be loaded into RAM disk");
	(void)create_node("/dev/root", root_dev);
	(void)create_node("/dev/ram", MKDEV(1, n));
	return load_ramdisk_image("/dev/root");
}

namespace {

int __init run_quarnrc(void *shell)
{
	// the two saved directories of the start-up thread and its console
	for (int fd = 0; fd < 16; fd++)
		(void)sys_close(fd);
	(void)sys_setsid();
	(void)sys_open(user_in<char>("/dev/console"), O_RDWR, 0);
	(void)sys_dup(0);
	(void)sys_dup(0);
	const char *argv[] = {"quarnrc", nullptr};
	return (int)exec_from_kernel(static_cast<const char *>(shell), argv, init_envp);
}

void __init handle_initrd(void)
{
	real_root_dev = (int)new_encode_dev(root_dev);
	(void)create_node("/dev/root.old", ROOT_RAM0);
	mount_root_from_list("/dev/root.old", root_mount_flags_get() & ~MS_RDONLY);
	(void)sys_mkdir(user_in<char>("/old"), 0700);
	int root_fd = (int)sys_open(user_in<char>("/"), 0, 0);
	int old_fd = (int)sys_open(user_in<char>("/old"), 0, 0);
	(void)sys_chdir(user_in<char>("/root"));
	(void)sys_mount(user_in<char>("."), user_in<char>("/"), user_in<char>(nullptr), MS_MOVE, user_in<void>(nullptr));
	(void)sys_chroot(user_in<char>("."));

	long pid = kernel_thread(run_quarnrc, (void *)"/quarnrc", SIGCHLD);
	if (pid > 0)
		while (sys_wait4(-1, user_out<int>(nullptr), 0, user_out<struct rusage>(nullptr)) != pid)
			yield();

	// the RAM disk's root moves onto /old of the in-memory root
	(void)sys_fchdir(old_fd);
	(void)sys_mount(user_in<char>("/"), user_in<char>("."), user_in<char>(nullptr), MS_MOVE, user_in<void>(nullptr));
	(void)sys_fchdir(root_fd);
	(void)sys_chroot(user_in<char>("."));
	(void)sys_close(old_fd);
	(void)sys_close(root_fd);

	if ((u32)decode_dev(real_root_dev) == ROOT_RAM0) {
		(void)sys_chdir(user_in<char>("/old"));
		return;
	}
	root_dev = decode_dev(real_root_dev);
	mount_root_device();

	printk(KERN_NOTICE "Trying to move old root to /initrd ... ");
	long error = sys_mount(user_in<char>("/old"), user_in<char>("/root/initrd"), user_in<char>(nullptr), MS_MOVE, user_in<void>(nullptr));
	if (!error) {
		printk("okay\n");
		return;
	}
	int fd = (int)sys_open(user_in<char>("/dev/root.old"), O_RDWR, 0);
	if (error == -ENOENT)
		printk("/initrd does not exist. Ignored.\n");
	else
		printk("failed\n");
	printk(KERN_NOTICE "Unmounting old root\n");
	(void)sys_umount(user_in<char>("/old"), MNT_DETACH);
	printk(KERN_NOTICE "Trying to free ramdisk memory ... ");
	if (fd < 0) {
		error = fd;
	} else {
		error = sys_ioctl(fd, BLKFLSBUF_CMD, 0);
		(void)sys_close(fd);
	}
	printk(!error ? "okay\n" : "failed\n");
}

// The boot loader's RAM disk, when the archive brought no image: written
// to "/initrd.image" and its memory given back.
void __init write_boot_loader_image(void)
{
	if (!pakel_start)
		return;
	int probe = (int)sys_open(user_in<char>("/initrd.image"), O_RDONLY, 0);
	if (probe >= 0) {
		(void)sys_close(probe);
		return;
	}
	int fd = (int)sys_open(user_in<char>("/initrd.image"), O_WRONLY | O_CREAT, 0700);
	if (fd >= 0) {
		const char *p = reinterpret_cast<const char *>(pakel_start);
		unsigned long left = pakel_end - pakel_start;
		while (left) {
			long n = sys_write(fd, user_in<char>(p), left);
			if (n <= 0)
				break;
			p += n;
			left -= n;
		}
		(void)sys_close(fd);
	}
	free_pakel_mem(pakel_start, pakel_end);
}

} // namespace

int __init load_initrd(void)
{
	if (!use_initrd) {
		(void)sys_unlink(user_in<char>("/initrd.image"));
		// nobody else takes the boot loader's RAM disk: its memory goes back
		if (pakel_start)
			free_pakel_mem(pakel_start, pakel_end);
		return 0;
	}
	write_boot_loader_image();
	(void)create_node("/dev/ram", ROOT_RAM0);
	if (load_ramdisk_image("/initrd.image") && root_dev != ROOT_RAM0) {
		(void)sys_unlink(user_in<char>("/initrd.image"));
		handle_initrd();
		return 1;
	}
	(void)sys_unlink(user_in<char>("/initrd.image"));
	return 0;
}
