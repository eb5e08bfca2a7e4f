// File access advice: sets the file's readahead window, reads ahead a
// range or drops its clean pages.
#include <quarn/pagemap.h>
#include <quarn/errno.h>
#include <quarn/file.h>

// The advice values of the system call.
enum fadvice {
	fadv_normal = 0,
	fadv_random = 1,
	fadv_sequential = 2,
	fadv_willneed = 3,
	fadv_dontneed = 4,
	fadv_noreuse = 5,
};

EXTERN_C_BEGIN

long file_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct inode *inode = file->f_dentry->d_inode;
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	struct address_space *mapping = file->f_mapping;
	if (!mapping || len < 0)
		return -EINVAL;
	// Such a mapping takes any known advice without acting on it.
	if (mapping->ops && mapping->ops->get_xip_mem)
		return advice < 0 || advice > fadv_noreuse ? -EINVAL : 0;

	// The last byte of the range; -1 stands for no upper limit and shifts to the largest page
	// index. With 4 KiB pages, offset 5000 and len 3000 give end 7999, so first and last are both
	// 1.
	loff_t end;
	if (len == 0 || __builtin_add_overflow(offset, len, &end))
		end = -1;
	else
		end -= 1;
	unsigned long last = (unsigned long)(end >> PAGE_SHIFT);
	unsigned long first = (unsigned long)offset >> PAGE_SHIFT;

	switch (advice) {
	case fadv_normal:
		file->f_ra.ra_pages = (unsigned int)mapping->bdi->readahead_pages;
		return 0;
	case fadv_random:
		file->f_ra.ra_pages = 0;
		return 0;
	case fadv_sequential:
		file->f_ra.ra_pages = (unsigned int)(mapping->bdi->readahead_pages * 2);
		return 0;
	case fadv_willneed: {
		if (!mapping->ops || !mapping->ops->readpage)
			return -EINVAL;
		// For first 0 and no upper limit the count wraps to 0, and the largest value replaces it.
		unsigned long n = last - first + 1;
		if (!n)
			n = ~0ul;
		int got = readahead_force_range(mapping, file, first, readahead_page_limit(n));
		return got > 0 ? 0 : got;
	}
	case fadv_dontneed: {
		// Starts write-out of the whole file without waiting, so pages still being written may
		// stay cached.
		if (!bdi_write_congested(mapping->bdi))
			(void)filemap_flush(mapping);
		// Rounded up so that a partly covered first page stays: offset 5000 gives 2, and with last
		// 1 nothing is dropped.
		unsigned long from = ((unsigned long)offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (last >= from)
			(void)invalidate_mapping_pages(mapping, from, last);
		return 0;
	}
	case fadv_noreuse:
		return 0;
	default:
		return -EINVAL;
	}
}

long fadvise_syscall(int fd, loff_t offset, loff_t len, int advice)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return -EBADF;
	long ret = file_fadvise(file, offset, len, advice);
	fput(file);
	return ret;
}

long fadvise_syscall_entry(int fd, loff_t offset, loff_t len, int advice)
{
	return fadvise_syscall(fd, offset, len, advice);
}

EXTERN_C_END
