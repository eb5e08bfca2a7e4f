// The page-buffer read protocol of entries with a read callback, and the
// seek rules of such files: at most a page per call, positions below 2 GiB.
#include <quarn/proc_fs.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/uaccess.h>
#include <asm/page.h>
#include "internal.h"

// A classic read hands the callback a page less this slack, so a callback
// that overruns its count a little still stays inside the page.
#define PROC_BLOCK_SIZE (PAGE_SIZE - 1024)
#define PROC_MAX_POS 0x7fffffffL

// The page-buffer read; pos and count as the file gave them.
extern "C" ssize_t proc_entry_read_page(struct proc_dir_entry *de, char *buf, size_t nbytes, loff_t *ppos)
{
	loff_t pos = *ppos;
	if (pos > PROC_MAX_POS)
		return 0;
	if ((loff_t)nbytes > PROC_MAX_POS - pos)
		nbytes = (size_t)(PROC_MAX_POS - pos);
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	ssize_t retval = 0;
	int eof = 0;
	while (nbytes > 0 && !eof) {
		int count = (int)min_t(size_t, PROC_BLOCK_SIZE, nbytes);
		char *start = nullptr;
		if (!de->read_callback)
			break;
		long n = de->read_callback(page, &start, pos, count, &eof, de->data);
		if (n == 0)
			break;
		if (n < 0) {
			if (retval == 0)
				retval = n;
			break;
		}
		char *from;
		if (!start) {
			// The whole text from the page's first byte.
			if (n > (long)PAGE_SIZE) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = PAGE_SIZE;
			}
			n -= pos;
			if (n <= 0)
				break;
			if (n > count)
				n = count;
			from = page + pos;
		} else if (start < page) {
			// start holds how far the position moves; bytes at the page start.
			if (n > (long)PAGE_SIZE) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = PAGE_SIZE;
			}
			if (n > count) {
				printk(KERN_WARNING "proc_file_read: Read count exceeded\n");
				n = count; // never past the caller's buffer
			}
			from = page;
		} else {
			unsigned long startoff = (unsigned long)(start - page);
			if (startoff >= PAGE_SIZE || n > (long)(PAGE_SIZE - startoff)) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = startoff >= PAGE_SIZE ? 0 : (long)(PAGE_SIZE - startoff);
				if (!n)
					break;
			}
			if (n > count)
				n = count;
			from = start;
		}
		n -= (long)copy_to_user(buf, from, (unsigned long)n);
		if (n == 0) {
			if (retval == 0)
				retval = -EFAULT;
			break;
		}
		pos += start && start < page ? (loff_t)(unsigned long)start : n;
		nbytes -= (size_t)n;
		buf += n;
		retval += n;
	}
	free_page((unsigned long)page);
	*ppos = pos;
	return retval;
}

extern "C" loff_t proc_entry_lseek(struct file *file, loff_t offset, int orig)
{
	loff_t pos;
	switch (orig) {
	case SEEK_SET:
		pos = offset;
		break;
	case SEEK_CUR:
		if (__builtin_add_overflow(file->f_pos, offset, &pos))
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (pos < 0 || pos > PROC_MAX_POS)
		return -EINVAL;
	file->f_pos = pos;
	return pos;
}
