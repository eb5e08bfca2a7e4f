// /proc/kcore: the kernel's memory as an ELF core file, generated on each
// read from the regions memory management registered.
#include <quarn/proc_fs.h>
#include <quarn/capability.h>
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/vmalloc.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include "internal.h"

// Presents the registered kernel regions as one seekable core file: a page-aligned ELF header,
// then memory at offsets derived from its addresses. Regions are linked into a list under
// kcore_lock; a read recomputes the sizes from that list, serves what it needs of the header, then
// goes on in chunks of at most a page. Addresses in no region, or with nothing mapped, read as
// zeros instead of ending the read. The lock covers list walks and header building and is dropped
// before user memory is touched, since that may sleep.
static struct kcore_region *kcore_list;
static DEFINE_RWLOCK(kcore_lock);

// The list links the caller's own structure, so it must stay valid after the call. Adding the same
// one twice in a row would make its next pointer point to itself and the walks endless.
extern "C" void kcore_region_add(struct kcore_region *region, void *address, size_t size)
{
	region->address = (unsigned long)address;
	region->size = size;
	unsigned long flags;
	write_lock_irqsave(&kcore_lock, flags);
	region->next = kcore_list;
	kcore_list = region;
	write_unlock_irqrestore(&kcore_lock, flags);
}

static int kcore_open(struct inode *inode, struct file *filp) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// Under kcore_lock: the program-header count, header and file sizes.
static size_t kcore_sizes(int *nphdr, size_t *elf_buflen)
{
	size_t try_size, size = 0;
	*nphdr = 1;
	for (struct kcore_region *m = kcore_list; m; m = m->next) {
		// The size is the furthest end, not a sum: 0x1000 bytes at masked address 0x5000 give
		// 0x6000, whatever lies below.
		try_size = (size_t)((m->address & KCORE_ADDR_MASK) + m->size);
		if (try_size > size)
			size = try_size;
		*nphdr = *nphdr + 1;
	}
	*elf_buflen = kcore_header_size(*nphdr);
	return size + *elf_buflen;
}

static ssize_t read_kcore(struct file *file, char *buffer, size_t buflen, loff_t *fpos)
{
	size_t elf_buflen;
	int nphdr;
	unsigned long flags;
	read_lock_irqsave(&kcore_lock, flags);
	size_t size = kcore_sizes(&nphdr, &elf_buflen);
	// stat shows the size of the last read, on the entry and its inode.
	file->f_path.dentry->d_inode->i_size = (loff_t)size;
	if (struct proc_dir_entry *de = PDE(file->f_path.dentry->d_inode))
		de->size = (loff_t)size;
	if (buflen == 0 || (size_t)*fpos >= size) {
		read_unlock_irqrestore(&kcore_lock, flags);
		return 0;
	}
	if (buflen > size - (size_t)*fpos)
		buflen = size - (size_t)*fpos;

	ssize_t acc = 0;
	if ((size_t)*fpos < elf_buflen) {
		size_t tsz = elf_buflen - (size_t)*fpos;
		if (buflen < tsz)
			tsz = buflen;
		// The lock is still held from the count, so the list cannot outgrow nphdr and overrun this
		// buffer; with interrupts off the allocation must not sleep.
		char *elf_buf = (char *)kzalloc(elf_buflen, GFP_ATOMIC);
		if (!elf_buf) {
			read_unlock_irqrestore(&kcore_lock, flags);
			return -ENOMEM;
		}
		kcore_build_header(elf_buf, nphdr, elf_buflen, kcore_list, saved_cmdline, current,
				   sizeof(struct task_struct));
		read_unlock_irqrestore(&kcore_lock, flags);
		bool fault = copy_to_user(buffer, elf_buf + *fpos, tsz);
		kfree(elf_buf);
		if (fault)
			return -EFAULT;
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (buflen == 0)
			return acc;
	} else {
		read_unlock_irqrestore(&kcore_lock, flags);
	}

	// Offsets past the header map to addresses sign-extended from bit 47.
	unsigned long start = (unsigned long)(((long)((size_t)*fpos - elf_buflen) << 16) >> 16);
	// The first chunk stops at a page boundary: starting 0xf00 into a 4096-byte page gives 256
	// bytes. Every chunk thus lies within one page, and a single mapping check covers it.
	size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
	if (tsz > buflen)
		tsz = buflen;
	while (buflen) {
		bool found = false;
		read_lock_irqsave(&kcore_lock, flags);
		for (struct kcore_region *m = kcore_list; m; m = m->next)
			if (start >= m->address && start < m->address + m->size) {
				found = true;
				break;
			}
		read_unlock_irqrestore(&kcore_lock, flags);

		if (!found) {
			if (clear_user(buffer, tsz))
				return -EFAULT;
		} else if (start >= VMALLOC_START && start < VMALLOC_END) {
			char *elf_buf = (char *)kzalloc(tsz, GFP_KERNEL);
			if (!elf_buf)
				return -ENOMEM;
			read_lock(&vm_area_list_lock);
			for (struct vm_struct *m = vm_area_list; m; m = m->next) {
				// Reading device registers can have side effects, so these areas keep the buffer's
				// zeros.
				if (m->flags & VM_AREA_IOREMAP)
					continue;
				unsigned long vmstart = (unsigned long)m->addr;
				unsigned long vmsize = m->size - PAGE_SIZE; // without the guard page
				unsigned long lo = max(start, vmstart), hi = min(start + tsz, vmstart + vmsize);
				// A reserved range may have no page behind it yet.
				if (lo < hi && kernel_address_mapped(lo))
					memcpy(elf_buf + (lo - start), (char *)lo, hi - lo);
			}
			read_unlock(&vm_area_list_lock);
			bool fault = copy_to_user(buffer, elf_buf, tsz);
			kfree(elf_buf);
			if (fault)
				return -EFAULT;
		} else if (kernel_address_mapped(start)) {
			// n counts the bytes left uncopied. That tail is zeroed, and the read fails only if
			// the zeroing fails too.
			unsigned long n = copy_to_user(buffer, (char *)start, tsz);
			if (n && clear_user(buffer + tsz - n, n))
				return -EFAULT;
		} else {
			if (clear_user(buffer, tsz))
				return -EFAULT;
		}
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		start += tsz;
		tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
	}
	return acc;
}

const struct file_operations proc_kcore_operations = {
	.read = read_kcore,
	.open = kcore_open,
};
