// Character major 1: physical and kernel memory, the null sink, I/O ports,
// the zero source, the always-full device and the kernel log writer. The
// major's open dispatches by minor to the device's own operations.
#include <quarn/backing-dev.h>
#include <quarn/cdev.h>
#include <quarn/device.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/memory.h>
#include <quarn/mmzone.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/shmem_fs.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/splice.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/vmalloc.h>
#include <asm/e820.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pat.h>
#include <asm/pgtable.h>

#define MEM_MAJOR 1

namespace {

// Physical reads and writes end at the end of the direct map.
unsigned long direct_map_end(void) { return mapped_end_pfn << PAGE_SHIFT; }

loff_t memdev_lseek(struct file *file, loff_t offset, int whence)
{
	mutex_guard g(file->f_path.dentry->d_inode->i_mutex);
	switch (whence) {
	case SEEK_SET:
		file->f_pos = offset;
		break;
	case SEEK_CUR:
		// Unsigned: a position is an address and may look negative.
		file->f_pos = (loff_t)((unsigned long)file->f_pos + (unsigned long)offset);
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

loff_t null_lseek_zero(struct file *file, loff_t offset, int whence) { return file->f_pos = 0; }

int port_open_check(struct inode *inode, struct file *filp) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// The bytes of the direct map at [pos, pos + count), page piece by page
// piece; the caller has checked the range.
ssize_t direct_map_copy(char *buf, size_t count, unsigned long pos, bool write)
{
	size_t done = 0;
	while (done < count) {
		const size_t piece = min_t(size_t, count - done, PAGE_SIZE - ((pos + done) & (PAGE_SIZE - 1)));
		void *kaddr = __va(pos + done);
		const unsigned long left = write ? copy_from_user(kaddr, buf + done, piece)
						 : copy_to_user(buf + done, kaddr, piece);
		if (left) {
			done += piece - left;
			return done ? (ssize_t)done : -EFAULT;
		}
		done += piece;
	}
	return (ssize_t)done;
}

ssize_t mem_rw(struct file *file, char *buf, size_t count, loff_t *ppos, bool write)
{
	const unsigned long pos = (unsigned long)*ppos;
	if (pos + count < pos || pos + count > direct_map_end())
		return -EFAULT;
	ssize_t n = direct_map_copy(buf, count, pos, write);
	if (n < 0 || (!write && (size_t)n != count))
		return n < 0 ? n : -EFAULT;
	*ppos += n;
	return n;
}

ssize_t mem_read(struct file *file, char *buf, size_t count, loff_t *ppos) { return mem_rw(file, buf, count, ppos, false); }

ssize_t mem_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, const_cast<char *>(buf), count, ppos, true);
}

// Kernel-virtual addresses: the direct map up to its end, then the
// vmalloc areas through a bounce page. Addresses below the direct map are
// no kernel memory and give nothing.
ssize_t kmem_rw(struct file *file, char *buf, size_t count, loff_t *ppos, bool write)
{
	const unsigned long start = (unsigned long)__va(0), end = (unsigned long)__va(direct_map_end());
	const unsigned long pos = (unsigned long)*ppos;
	if (pos < start)
		return 0;
	size_t done = 0;
	if (pos < end) {
		const size_t n = min_t(size_t, count, end - pos);
		const ssize_t r = direct_map_copy(buf, n, pos - start, write);
		if (r < 0)
			return r;
		done = (size_t)r;
		if (done < n) {
			*ppos += (loff_t)done;
			return (ssize_t)done;
		}
	}
	if (done < count) {
		char *bounce = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
		if (!bounce)
			return done ? (ssize_t)done : -ENOMEM;
		while (done < count) {
			const size_t len = min_t(size_t, count - done, PAGE_SIZE);
			char *addr = reinterpret_cast<char *>(pos + done);
			long n;
			if (write) {
				if (copy_from_user(bounce, buf + done, len)) {
					if (done)
						break;
					free_pages((unsigned long)bounce, 0);
					return -EFAULT;
				}
				n = vmalloc_area_write(bounce, addr, len);
			} else {
				n = vmalloc_area_read(bounce, addr, len);
				if (n > 0 && copy_to_user(buf + done, bounce, (size_t)n)) {
					free_pages((unsigned long)bounce, 0);
					return -EFAULT;
				}
			}
			if (n <= 0)
				break;
			done += (size_t)n;
		}
		free_pages((unsigned long)bounce, 0);
	}
	*ppos += (loff_t)done;
	return (ssize_t)done;
}

// The /dev/mem mappings keep their range's memory type while they live.
void mmap_mem_open(struct vm_area_struct *vma)
{
	devmem_memtype_check(vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}
void mmap_mem_close(struct vm_area_struct *vma)
{
	devmem_memtype_release(vma->vm_pgoff, vma->vm_end - vma->vm_start);
}
// A tracer reaches the frames through the access operation.
const struct vm_operations mmap_mem_ops = {.open = mmap_mem_open, .close = mmap_mem_close, .access = access_phys_mapping};

// Frames must fit the physical address width; the check also keeps the
// range from wrapping.
constexpr unsigned long physical_frames = 1ul << (46 - PAGE_SHIFT);

int mem_mmap(struct file *file, struct vm_area_struct *vma)
{
	const unsigned long size = vma->vm_end - vma->vm_start;
	const unsigned long pfn = vma->vm_pgoff;
	if (pfn >= physical_frames || (size >> PAGE_SHIFT) > physical_frames - pfn)
		return -EINVAL;
	// RAM frames are not refused here: opening the device took the raw-I/O
	// capability, and /dev/kmem maps RAM through this same path.
	if (!devmem_range_check(file, pfn, size, &vma->vm_page_prot))
		return -EINVAL;
	vma->vm_page_prot = devmem_access_prot(file, pfn, size, vma->vm_page_prot);
	devmem_memtype_check(pfn, size, vma->vm_page_prot);
	vma->vm_ops = &mmap_mem_ops;
	if (remap_pfn_range(vma, vma->vm_start, pfn, size, __pgprot(vma->vm_page_prot))) {
		devmem_memtype_release(pfn, size);
		return -EAGAIN;
	}
	return 0;
}

// The offset is a kernel-virtual page of the direct map.
int kmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	const unsigned long kaddr = vma->vm_pgoff << PAGE_SHIFT;
	const unsigned long start = (unsigned long)__va(0), end = (unsigned long)__va(direct_map_end());
	if (kaddr < start || kaddr >= end)
		return -EIO;
	const unsigned long pfn = __pa((void *)kaddr) >> PAGE_SHIFT;
	if (pfn >= (1ul << (44 - PAGE_SHIFT)) || !pfn_valid(pfn))
		return -EIO;
	vma->vm_pgoff = pfn;
	return mem_mmap(file, vma);
}

ssize_t kmem_read(struct file *file, char *buf, size_t count, loff_t *ppos) { return kmem_rw(file, buf, count, ppos, false); }

ssize_t kmem_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	return kmem_rw(file, const_cast<char *>(buf), count, ppos, true);
}

ssize_t port_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	if (!access_ok(buf, count))
		return -EFAULT;
	unsigned long port = (unsigned long)*ppos;
	char *p = buf;
	while (count-- > 0 && port <= 0xffff) {
		const char c = (char)inb((u16)port);
		if (copy_to_user(p, &c, 1))
			return -EFAULT;
		p++;
		port++;
	}
	*ppos = (loff_t)port;
	return p - buf;
}

ssize_t port_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	if (!access_ok(buf, count))
		return -EFAULT;
	unsigned long port = (unsigned long)*ppos;
	const char *p = buf;
	while (count-- > 0 && port <= 0xffff) {
		char c;
		if (copy_from_user(&c, p, 1)) {
			if (p == buf)
				return -EFAULT;
			break;
		}
		outb((u8)c, (u16)port);
		p++;
		port++;
	}
	*ppos = (loff_t)port;
	return p - buf;
}

ssize_t null_read(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }

ssize_t null_write(struct file *file, const char *buf, size_t count, loff_t *ppos) { return (ssize_t)count; }

int pipe_to_null(struct pipe_inode_info *info, struct pipe_buffer *buf, struct splice_request *sd) { return (int)sd->len; }

ssize_t null_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags)
{
	return splice_from_pipe_run(pipe, out, ppos, len, flags, pipe_to_null);
}

ssize_t zero_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	if (!count)
		return 0;
	if (!access_ok(buf, count))
		return -EFAULT;
	size_t done = 0;
	while (done < count) {
		const size_t piece = min_t(size_t, count - done, PAGE_SIZE);
		const unsigned long left = clear_user(buf + done, piece);
		done += piece - left;
		if (left)
			break;
		cond_resched();
	}
	return done ? (ssize_t)done : -EFAULT;
}

// A shared mapping is a fresh shared-memory object; a private one is anonymous memory.
int zero_mmap(struct file *file, struct vm_area_struct *vma)
{
	return (vma->vm_flags & VM_SHARED) ? shmem_zero_mapping_setup(vma) : 0;
}

ssize_t full_write(struct file *file, const char *buf, size_t count, loff_t *ppos) { return -ENOSPC; }

ssize_t kmsg_dev_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	char *tmp = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	ssize_t ret = -EFAULT;
	if (!copy_from_user(tmp, buf, count)) {
		tmp[count] = 0;
		// The text's own "<N>" prefix, if any, sets the level.
		ret = printk("%s", tmp);
		if (ret > (ssize_t)count)
			ret = (ssize_t)count;
	}
	kfree(tmp);
	return ret;
}

const struct file_operations mem_fops = {
	.llseek = memdev_lseek, .read = mem_read, .write = mem_write, .mmap = mem_mmap, .open = port_open_check};
const struct file_operations kmem_fops = {
	.llseek = memdev_lseek, .read = kmem_read, .write = kmem_write, .mmap = kmem_mmap, .open = port_open_check};
const struct file_operations null_fops = {
	.llseek = null_lseek_zero, .read = null_read, .write = null_write, .splice_write = null_splice_write};
const struct file_operations port_fops = {
	.llseek = memdev_lseek, .read = port_read, .write = port_write, .open = port_open_check};
const struct file_operations zero_fops = {
	.llseek = null_lseek_zero, .read = zero_read, .write = null_write, .mmap = zero_mmap};
const struct file_operations full_fops = {.llseek = null_lseek_zero, .read = zero_read, .write = full_write};
const struct file_operations kmsg_fops = {.write = kmsg_dev_write};

// /dev/zero's mappings are copies of nothing: no page cache to read
// ahead, account or write back.
struct backing_dev_info zero_bdi = {
	.capabilities = BDI_CAP_MAP_COPY,
};

struct memdev {
	unsigned int minor;
	const char *name;
	const struct file_operations *fops;
	struct backing_dev_info *bdi; // what the open file's mapping is backed by, if not its inode's
};

const memdev devlist[] = {
    {1, "mem", &mem_fops, &directly_mappable_cdev_bdi},
    {2, "kmem", &kmem_fops, &directly_mappable_cdev_bdi},
    {3, "null", &null_fops, nullptr},
    {4, "port", &port_fops, nullptr},
    {5, "zero", &zero_fops, &zero_bdi},
    {7, "full", &full_fops, nullptr},
    {8, "random", &random_fops, nullptr},
    {9, "urandom", &urandom_fops, nullptr},
    {11, "kmsg", &kmsg_fops, nullptr},
};

} // namespace

extern "C" int memdev_open(struct inode *inode, struct file *filp)
{
	const unsigned int minor = MINOR(inode->i_rdev);
	lock_kernel();
	const memdev *dev = nullptr;
	for (const auto &d : devlist)
		if (d.minor == minor)
			dev = &d;
	int ret = -ENXIO;
	if (dev) {
		if (dev->bdi)
			filp->f_mapping->backing_dev_info = dev->bdi;
		filp->f_op = dev->fops;
		ret = dev->fops->open ? dev->fops->open(inode, filp) : 0;
	}
	unlock_kernel();
	return ret;
}

extern "C" const struct file_operations memory_fops = {.open = memdev_open};

extern "C" int chr_dev_init(void)
{
	if (int err = bdi_init(&zero_bdi); err)
		return err;
	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);
	struct dev_class *mem_class = class_create(nullptr, "mem");
	if (IS_ERR(mem_class)) {
		printk(KERN_ERR "mem: no device class (%ld)\n", PTR_ERR(mem_class));
		return 0;
	}
	for (const auto &d : devlist) {
		struct device *dev = device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, d.minor), nullptr, "%s", d.name);
		if (IS_ERR(dev))
			printk(KERN_ERR "mem: no device for %s (%ld)\n", d.name, PTR_ERR(dev));
	}
	return 0;
}
fs_initcall(chr_dev_init);
