// The start-up step that unpacks the image's built-in archive into the
// root filesystem, through the ordinary file calls, and publishes the boot
// loader's RAM disk, which stays reserved for a driver to use.
#include "rootfs_unpack.h"
#include <quarn/gunzip.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/initrd.h>
#include <quarn/mm.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/syscalls.h>
#include <quarn/export.h>
#include <asm/cacheflush.h>
#include <asm/setup.h>

extern "C" const u8 __initramfs_start[], __initramfs_end[];

unsigned long pakel_start, pakel_end;
EXPORT_SYMBOL(pakel_start);
EXPORT_SYMBOL(pakel_end);

// Nothing reads it: the boot loader's RAM disk range is always kept.
static int retain_initrd;

static int __init retain_initrd_setup(char *str)
{
	if (*str)
		return 0;
	retain_initrd = 1;
	return 1;
}
__setup("retain_initrd", retain_initrd_setup);

namespace {

// The boot task runs with the kernel's address limit: its own names and
// buffers reach the calls where a user program's would.
long k_open(const char *name, int flags, int mode) { return sys_open(user_in<char>(name), flags, mode); }
long k_write(int fd, const void *buf, unsigned long count)
{
	return sys_write((unsigned int)fd, user_in<char>(static_cast<const char *>(buf)), count);
}
long k_close(int fd) { return sys_close((unsigned int)fd); }
long k_mkdir(const char *name, int mode) { return sys_mkdir(user_in<char>(name), mode); }
long k_mknod(const char *name, int mode, unsigned int dev) { return sys_mknod(user_in<char>(name), mode, new_encode_dev(dev)); }
long k_symlink(const char *target, const char *name) { return sys_symlink(user_in<char>(target), user_in<char>(name)); }
long k_link(const char *old_name, const char *new_name) { return sys_link(user_in<char>(old_name), user_in<char>(new_name)); }
long k_unlink(const char *name) { return sys_unlink(user_in<char>(name)); }
long k_rmdir(const char *name) { return sys_rmdir(user_in<char>(name)); }
long k_chown(const char *name, u32 uid, u32 gid) { return sys_chown(user_in<char>(name), uid, gid); }
long k_lchown(const char *name, u32 uid, u32 gid) { return sys_lchown(user_in<char>(name), uid, gid); }
long k_chmod(const char *name, int mode) { return sys_chmod(user_in<char>(name), (unsigned int)mode); }
long k_file_type(const char *name)
{
	struct kstat st;
	int err = vfs_lstat(user_in<char>(name), &st);
	return err ? err : (long)(st.mode & S_IFMT);
}

const struct rootfs_file_calls kernel_file_calls = {
    k_open, k_write, k_close, k_mkdir, k_mknod, k_symlink, k_link,
    k_unlink, k_rmdir, k_chown, k_lchown, k_chmod, k_file_type,
};

} // namespace

extern "C" int populate_rootfs(void)
{
	char *header = static_cast<char *>(kmalloc(ROOTFS_HEADER_SIZE, GFP_KERNEL));
	char *symlink_buf = static_cast<char *>(kmalloc(ROOTFS_SYMLINK_BUF, GFP_KERNEL));
	char *name_buf = static_cast<char *>(kmalloc(ROOTFS_NAME_BUF, GFP_KERNEL));
	u8 *window = static_cast<u8 *>(kmalloc(INFLATE_WINDOW, GFP_KERNEL));
	if (!header || !symlink_buf || !name_buf || !window)
		panic("can't allocate buffers");
	const char *message = rootfs_unpack(&kernel_file_calls, __initramfs_start,
					    (unsigned long)(__initramfs_end - __initramfs_start), header, symlink_buf,
					    name_buf, window);
	kfree(window);
	kfree(name_buf);
	kfree(symlink_buf);
	kfree(header);
	if (message)
		panic("%s", message);
	pakel_start = initrd_area_start;
	pakel_end = initrd_area_end;
	printk(KERN_INFO "pakel_start=%lx pakel_end=%lx\n", pakel_start, pakel_end);
	return 0;
}
rootfs_initcall(populate_rootfs);

static bool pakel_freed;

void free_pakel_mem(unsigned long start, unsigned long end)
{
	// The range may end inside its last page; nothing else shares that page.
	unsigned long lo = start > pakel_start ? start : pakel_start;
	unsigned long hi = end < PAGE_ALIGN(pakel_end) ? end : PAGE_ALIGN(pakel_end);
	if (pakel_freed || lo >= hi) {
		printk(KERN_WARNING "free_pakel_mem: %lx-%lx is not a retained RAM disk, refused\n", start, end);
		return;
	}
	if (lo != start || hi != end)
		printk(KERN_WARNING "free_pakel_mem: %lx-%lx reaches past the RAM disk, only %lx-%lx freed\n", start,
		       end, lo, hi);
	pakel_freed = true;
	free_reserved_range("initrd memory", PAGE_ALIGN(lo), hi & PAGE_MASK, 0);
}
EXPORT_SYMBOL(free_pakel_mem);
