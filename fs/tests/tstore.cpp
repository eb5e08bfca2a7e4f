// "tstore": a test filesystem over memory the kernel does not own (the
// range of tstore=SIZE@START, kept out of RAM by memmap=), so that writing
// to it frees memory. Its root holds three files: "pattern", 1 GiB read
// only, each 8-byte word its own offset, made on read (clean cache);
// "data", the store's front, written back through its bdi "tstore"; and
// "swap", the store's last swap=SIZE (default half), whose block n maps to
// disk block n + 1 (block 0 reads as a hole). Mount options: delay=MS
// before a data write completes (2), queue=N pages in flight before the
// device is write-congested (64), hole=N a hole at swap block N, fail=N
// store block N fails with -EIO.
#include <quarn/backing-dev.h>
#include <quarn/cmdline.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/libfs.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/swap.h>
#include <quarn/workqueue.h>
#include <quarn/writeback.h>
#include <asm/ioremap.h>

namespace {

constexpr unsigned long TSTORE_MAGIC = 0x74537452;
constexpr loff_t pattern_size = 1ll << 30;

// The address and size come once, at boot, and the mapping is kept from mount to mount. The page
// counts and options are worked out anew by parse_options. A hole or fail of -1 matches no block.
constinit struct {
	unsigned long phys = 0, size = 0; // from the command line
	char *base = nullptr;		  // mapped at the first mount
	unsigned long pages = 0, swap_pages = 0;
	long delay_ms = 2, queue = 64, hole = -1, fail = -1;
} store;

// These double as inode numbers, by which the file operations tell the three files apart; the root
// takes 100 to stay clear of them.
enum file_kind { KIND_PATTERN = 1, KIND_DATA, KIND_SWAP };

struct backing_dev_info tstore_bdi = {
	.readahead_pages = 32,
	.capabilities = 0,
};

// Data pages under write-back until the work item ends them.
constinit DEFINE_SPINLOCK(flight_lock);
// The first in_flight entries are in use, each holding a page reference that end_flight drops.
// Both variables are guarded by flight_lock.
struct page *flight[1024];
int in_flight;
constinit struct delayed_work flight_work;

// Reads a size, then an address after the @: 64M@1G gives size 0x4000000 and phys 0x40000000.
// Without an @ the address stays 0. Returning 1 marks the argument as handled.
int __init parse_store(char *arg)
{
	char *at;
	store.size = memparse(arg, &at);
	if (*at == '@')
		store.phys = memparse(at + 1, &at);
	return 1;
}
__setup("tstore=", parse_store);

// Store page n, or none past the end.
char *store_page(unsigned long n) { return n < store.pages ? store.base + n * PAGE_SIZE : nullptr; }

// Data takes the front and swap the rest: of 100 pages with 40 for swap, data has pages 0 to 59
// and swap 60 to 99.
unsigned long data_pages() { return store.pages - store.swap_pages; }

// The single way in and out of the store for file and swap pages alike. n counts from the start of
// the whole store, so in a store with 60 data pages fail=70 hits swap block 10.
int copy_page_io(unsigned long n, struct page *page, bool write)
{
	char *at = store_page(n);
	if (!at || (long)n == store.fail)
		return -EIO;
	if (write)
		memcpy(at, page_address(page), PAGE_SIZE);
	else
		memcpy(page_address(page), at, PAGE_SIZE);
	return 0;
}

// The store page behind a file page, or -1.
long file_store_page(struct inode *inode, unsigned long index)
{
	// The index is checked against the file's own part, so data can never run over into the swap
	// area behind it.
	if (inode->i_ino == KIND_DATA)
		return index < data_pages() ? (long)index : -1;
	if (inode->i_ino == KIND_SWAP)
		return index < store.swap_pages ? (long)(data_pages() + index) : -1;
	return -1;
}

// Each word depends only on its place in the file, so a page can be dropped and made again
// identically. With 4 KiB pages, word 2 of page 1 is 4096 + 16 = 4112.
void fill_pattern(struct page *page)
{
	u64 *w = (u64 *)page_address(page);
	u64 off = (u64)page->index << PAGE_SHIFT;
	for (unsigned int i = 0; i < PAGE_SIZE / 8; i++)
		w[i] = off + 8 * i;
}

int tstore_readpage(struct file *, struct page *page)
{
	struct inode *inode = page->mapping->host;
	int err = 0;
	if (inode->i_ino == KIND_PATTERN) {
		fill_pattern(page);
	} else {
		long n = file_store_page(inode, page->index);
		// A page with no store behind it reads as zeroes, not as an error.
		if (n < 0)
			memset(page_address(page), 0, PAGE_SIZE);
		else
			err = copy_page_io((unsigned long)n, page, false);
	}
	// The outcome must be marked before the unlock, because whoever waits for the page lock looks
	// at these flags next. The page is unlocked on failure too, or readers would wait for ever.
	if (err)
		SetPageError(page);
	else
		SetPageUptodate(page);
	unlock_page(page);
	return err;
}

// Takes the whole list under the lock and finishes the pages outside it, so writers can queue new
// ones meanwhile. Congestion is lifted even if the list was empty.
void end_flight(struct work_struct *)
{
	struct page *done[1024];
	int n;
	{
		spin_guard g(flight_lock);
		n = in_flight;
		memcpy(done, flight, sizeof(done[0]) * (unsigned long)n);
		in_flight = 0;
	}
	for (int i = 0; i < n; i++) {
		// Write-back has to end before the reference goes, as that reference may be what keeps the
		// page alive.
		end_page_writeback(done[i]);
		put_page(done[i]);
	}
	clear_bdi_congested(&tstore_bdi, WRITE);
	if (n)
		laptop_io_done();
}

// The data is copied at once, and only the completion is delayed: the page stays under write-back
// until end_flight, as it would on a slow device. A copy error is reported straight away and never
// enters the list.
int tstore_writepage(struct page *page, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	long n = file_store_page(inode, page->index);
	if (n < 0 || inode->i_ino == KIND_PATTERN) {
		unlock_page(page);
		return 0; // past the store: nothing to keep
	}
	int err = copy_page_io((unsigned long)n, page, true);
	if (err) {
		SetPageError(page);
		unlock_page(page);
		return err;
	}
	// Set before the unlock, so nobody can lock the page and find it neither dirty nor under
	// write-back.
	test_set_page_writeback(page);
	unlock_page(page);
	get_page(page);
	bool full;
	{
		spin_guard g(flight_lock);
		full = in_flight == (int)(sizeof(flight) / sizeof(flight[0]));
		if (!full)
			flight[in_flight++] = page;
		// The new page is already counted: with the default queue of 64 the 65th page in flight
		// marks the device congested.
		if (in_flight > store.queue)
			set_bdi_congested(&tstore_bdi, WRITE);
	}
	// No slot was left for end_flight to find this page in, so its write-back must be ended here.
	if (full) {
		end_page_writeback(page);
		put_page(page);
		return 0;
	}
	// Does nothing if the work is already pending, so later pages join that run and may complete
	// sooner than the full delay.
	schedule_delayed_work(&flight_work, store.delay_ms ? msecs_to_jiffies((unsigned int)store.delay_ms) : 0);
	return 0;
}

// Returns the page locked and referenced for simple_write_end to finish with. A write past the
// file's part of the store fails with -ENOSPC before any page is taken.
int tstore_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		       unsigned int flags, struct page **pagep, void **fsdata)
{
	struct inode *inode = mapping->host;
	if (inode->i_ino == KIND_PATTERN)
		return -EPERM;
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	if (file_store_page(inode, index) < 0)
		return -ENOSPC;
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	// A write of a whole page replaces everything, so only a partial one needs the old contents
	// first.
	if (!PageUptodate(page) && len != PAGE_SIZE) {
		long n = file_store_page(inode, index);
		if (copy_page_io((unsigned long)n, page, false) < 0)
			memset(page_address(page), 0, PAGE_SIZE);
		SetPageUptodate(page);
	}
	*pagep = page;
	return 0;
}

// Zero means a hole, so blocks are numbered from 1: swap block 0 maps to 1. tstore_swap_submit
// takes the one off again.
unsigned long tstore_bmap(struct address_space *mapping, unsigned long block)
{
	struct inode *inode = mapping->host;
	if (inode->i_ino != KIND_SWAP || block >= store.swap_pages || (long)block == store.hole)
		return 0;
	return block + 1;
}

const struct address_space_operations tstore_aops = {
	.writepage = tstore_writepage,
	.readpage = tstore_readpage,
	.set_page_dirty = __set_page_dirty_nobuffers,
	.write_begin = tstore_write_begin,
	.write_end = simple_write_end,
	.bmap = tstore_bmap,
};

const struct file_operations tstore_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.mmap = generic_file_mmap,
	.fsync = simple_sync_file,
	.splice_read = generic_file_splice_read,
};

// Swap pages go straight to the store: disk block n is store page
// data_pages() + n - 1.
int tstore_last_swap_rw;

// With 60 data pages, disk block 1 is store page 60 + 1 - 1 = 60. Block 0 is the hole value and
// fails with -EIO. The copy is over before this returns, and its error goes to swap_io_done, not
// into the return value.
int tstore_swap_submit(struct swap_info *, void *, u64 disk_page, struct page *page, int write)
{
	tstore_last_swap_rw = write;
	int err = disk_page ? copy_page_io(data_pages() + (unsigned long)disk_page - 1, page, write) : -EIO;
	if (write)
		swap_io_done(page, 1, err);
	else
		swap_io_done(page, 0, err);
	return 0;
}

const struct swap_io_ops tstore_swap_ops = {.submit = tstore_swap_submit};

const struct super_operations tstore_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

// Until d_add the inode belongs to this function, so a failed dentry has to drop it; afterwards
// the dentry holds it.
int add_file(struct super_block *sb, const char *name, unsigned long ino, int mode, loff_t size)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = ino;
	inode->i_mode = (unsigned short)(S_IFREG | mode);
	inode->i_size = size;
	inode->i_blocks = (u64)size >> 9; // all of it is backed: no holes
	inode->i_blkbits = PAGE_SHIFT;
	inode->i_mapping->a_ops = &tstore_aops;
	inode->i_mapping->backing_dev_info = &tstore_bdi;
	inode->i_fop = &tstore_file_operations;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	struct dentry *d = d_alloc_name(sb->s_root, name);
	if (!d) {
		iput(inode);
		return -ENOMEM;
	}
	d_add(d, inode);
	return 0;
}

// Defaults are restored first, so no option outlives the mount it was given to. The string is cut
// up in place, and a null one leaves the defaults standing.
int parse_options(char *data)
{
	store.delay_ms = 2;
	store.queue = 64;
	store.hole = store.fail = -1;
	unsigned long swap = store.size / 2;
	for (char *opt; data && (opt = strsep(&data, ","));) {
		if (!*opt)
			continue;
		char *end;
		if (!strncmp(opt, "swap=", 5)) {
			// Takes size suffixes such as 16M, unlike the plain numbers below.
			swap = memparse(opt + 5, &end);
		} else {
			char *eq = strchr(opt, '=');
			if (!eq)
				return -EINVAL;
			long v = (long)simple_strtoul(eq + 1, &end, 0);
			// Anything after the number is refused, so delay=5ms is an error.
			if (*end)
				return -EINVAL;
			*eq = 0;
			if (!strcmp(opt, "delay"))
				store.delay_ms = v;
			else if (!strcmp(opt, "queue"))
				store.queue = v;
			else if (!strcmp(opt, "hole"))
				store.hole = v;
			else if (!strcmp(opt, "fail"))
				store.fail = v;
			else
				return -EINVAL;
		}
	}
	// Both counts round down, so an incomplete page at the end is not used.
	store.pages = store.size >> PAGE_SHIFT;
	store.swap_pages = swap >> PAGE_SHIFT;
	if (store.swap_pages > store.pages)
		return -EINVAL;
	return 0;
}

int tstore_fill_super(struct super_block *sb, void *data, int)
{
	if (!store.size)
		return -ENODEV;
	if (int err = parse_options((char *)data); err)
		return err;
	// Mapped after the options proved good, and only if an earlier mount has not done so.
	if (!store.base && !(store.base = (char *)ioremap_cache(store.phys, store.size)))
		return -ENOMEM;
	sb->s_maxbytes = 0x7fffffffffffffffll;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TSTORE_MAGIC;
	sb->s_op = &tstore_ops;
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_ino = 100;
	root->i_mode = S_IFDIR | 0755;
	root->i_op = &simple_dir_inode_operations;
	root->i_fop = &simple_dir_operations;
	root->i_nlink = 2;
	if (!(sb->s_root = d_alloc_root(root))) {
		iput(root);
		return -ENOMEM;
	}
	// The file sizes rest on the page counts, so parse_options must have run by now.
	if (int err = add_file(sb, "pattern", KIND_PATTERN, 0444, pattern_size); err)
		return err;
	if (int err = add_file(sb, "data", KIND_DATA, 0644, (loff_t)data_pages() << PAGE_SHIFT); err)
		return err;
	if (int err = add_file(sb, "swap", KIND_SWAP, 0600, (loff_t)store.swap_pages << PAGE_SHIFT); err)
		return err;
	swap_io_register(sb, &tstore_swap_ops, nullptr);
	return 0;
}

// All mounts share one superblock, as they must with a single global store behind them.
int tstore_get_sb(struct file_system_type *type, int flags, const char *, void *data, struct vfsmount *mnt)
{
	return get_sb_single(type, flags, data, tstore_fill_super, mnt);
}

// Swap is detached before the superblock it is registered for goes away.
void tstore_kill_sb(struct super_block *sb)
{
	swap_io_register(sb, nullptr, nullptr);
	kill_litter_super(sb);
}

struct file_system_type tstore_fs_type = {
	.name = "tstore",
	.get_sb = tstore_get_sb,
	.kill_sb = tstore_kill_sb,
};

// The work item and the bdi come first, since a mount may use both as soon as the filesystem is
// registered.
int __init tstore_init(void)
{
	INIT_DELAYED_WORK(&flight_work, end_flight);
	if (int err = bdi_init(&tstore_bdi); err)
		return err;
	if (int err = bdi_register(&tstore_bdi, nullptr, "tstore"); err)
		return err;
	return register_filesystem(&tstore_fs_type);
}
device_initcall(tstore_init);

} // namespace

// Hooks for code outside this filesystem. The failing block is a store page, so
// tstore_swap_first() + 3 makes swap block 3 fail; it holds until parse_options runs again.
EXTERN_C_BEGIN
void tstore_set_fail(long block) { store.fail = block; }
unsigned long tstore_swap_first(void) { return data_pages(); }
int tstore_swap_rw(void) { return tstore_last_swap_rw; }
EXTERN_C_END
