#pragma once
// What the page-cache files call of pieces other work builds: the buffer
// layer and inode write-back. Until each lands, mm/not_yet.cpp or
// fs/not_yet.cpp stands in.
#include <quarn/fs.h>
#include <quarn/writeback.h>

EXTERN_C_BEGIN
// Buffer layer.
int try_to_free_buffers(struct page *page);
void block_invalidatepage(struct page *page, unsigned long offset);
int __set_page_dirty_buffers(struct page *page);
// Page tables: unmapping a file range from every mapping, and truncation.
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);
[[nodiscard]] int vmtruncate(struct inode *inode, loff_t offset);
// The file layer.
void file_update_time(struct file *file);
void touch_atime(struct vfsmount *mnt, struct dentry *dentry);
[[nodiscard]] int notify_change(struct dentry *dentry, struct iattr *attr);
EXTERN_C_END
