// Reading file data: a page is the data nodes that cover it laid one over
// another from the lowest version up, zeros where none does.
#include "jffs2_fs.h"
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// The node's data decompressed into a fresh buffer of dsize bytes.
int read_dnode(struct jffs2_sb_info *c, const struct jffs2_dnode_ref *n, u8 **out)
{
	struct jffs2_raw_inode ri;
	if (int err = jffs2_flash_read(c, n->flash_ofs, sizeof(ri), &ri); err)
		return err;
	u8 *data = static_cast<u8 *>(kmalloc(n->dsize ? n->dsize : 1, GFP_KERNEL));
	u8 *stored = static_cast<u8 *>(kmalloc(ri.csize ? ri.csize : 1, GFP_KERNEL));
	int err = data && stored ? 0 : -ENOMEM;
	if (!err && ri.compr != JFFS2_COMPR_ZERO)
		err = jffs2_flash_read(c, n->flash_ofs + sizeof(ri), ri.csize, stored);
	if (!err && ri.compr == JFFS2_COMPR_ZERO) {
		memset(data, 0, n->dsize);
	} else if (!err) {
		mutex_lock(&c->read_mutex);
		err = jffs2_decompress(ri.compr, stored, ri.csize, data, n->dsize, c->workspace);
		mutex_unlock(&c->read_mutex);
	}
	kfree(stored);
	if (err) {
		kfree(data);
		return err;
	}
	*out = data;
	return 0;
}

int fill_range(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic, u32 start, u8 *buf, u32 len)
{
	memset(buf, 0, len);
	for (const struct jffs2_dnode_ref *n = ic->nodes; n; n = n->next) {
		u64 nend = (u64)n->offset + n->dsize;
		if (!n->dsize || nend <= start || n->offset >= (u64)start + len)
			continue;
		u32 from = n->offset > start ? n->offset : start;
		u64 to = nend < (u64)start + len ? nend : (u64)start + len;
		// A hole may cover far more than a page: never built in memory.
		if (n->compr == JFFS2_COMPR_ZERO) {
			memset(buf + (from - start), 0, (size_t)(to - from));
			continue;
		}
		u8 *data;
		if (int err = read_dnode(c, n, &data); err)
			return err;
		memcpy(buf + (from - start), data + (from - n->offset), (size_t)(to - from));
		kfree(data);
	}
	return 0;
}

int jffs2_readpage(struct file *file, struct page *page)
{
	(void)file;
	struct inode *inode = page->mapping->host;
	struct jffs2_sb_info *c = JFFS2_SB_INFO(inode->i_sb);
	struct jffs2_inode_cache *ic = static_cast<struct jffs2_inode_cache *>(inode->i_private);
	u8 *buf = static_cast<u8 *>(page_address(page));
	int err = ic ? fill_range(c, ic, (u32)(page->index << PAGE_SHIFT), buf, PAGE_SIZE) : -EIO;
	if (err) {
		memset(buf, 0, PAGE_SIZE);
		SetPageError(page);
	} else {
		SetPageUptodate(page);
	}
	unlock_page(page);
	return err;
}

} // namespace

// The first bytes of an inode's data, for device numbers.
extern "C" int jffs2_read_inode_range(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic, u8 *buf, u32 len)
{
	return fill_range(c, ic, 0, buf, len);
}

const struct address_space_operations jffs2_file_address_operations = {
	.readpage = jffs2_readpage,
};

const struct file_operations jffs2_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.aio_read = generic_file_aio_read,
	.mmap = generic_file_readonly_mmap,
	.splice_read = generic_file_splice_read,
};
