#pragma once
// The page cache: pages of an address_space found, added, locked and
// released.
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/pagevec.h>

struct page;

EXTERN_C_BEGIN
// The page at index, locked, created if absent; null when out of memory.
struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index, unsigned int flags);
struct page *find_lock_page(struct address_space *mapping, unsigned long index);
[[nodiscard]] int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index,
					gfp_t gfp);
void lock_page(struct page *page);
void unlock_page(struct page *page);
[[nodiscard]] int set_page_dirty(struct page *page);
int __set_page_dirty_no_writeback(struct page *page);
// The generic read, write and mapping bodies of page-cache files.
ssize_t generic_file_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
ssize_t generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
EXTERN_C_END
