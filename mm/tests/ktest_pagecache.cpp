// The page cache on a fake in-memory file: its pages never leave memory,
// like those of a RAM filesystem, so the cases see exactly what the cache
// and the generic paths do.
#include <quarn/aio.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/kthread.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/pagemap.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uio.h>
#include <quarn/vmalloc.h>
#include <quarn/mman.h>
#include <quarn/syscalls.h>
#include "mm_harness.h"
#include <asm/processor.h>
#include <asm/thread_info.h>

namespace {

// Drives the generic read, write, fault, advice and invalidation code against a file built by
// hand, then checks return values, cached page counts and page contents. fake_file_new ties a
// superblock, inode, dentry and file together; write_at and read_at go through the generic paths,
// which call back into fake_aops to fill or store pages. A case must drop its page references and
// locks before fake_file_free truncates the mapping and frees the file. The counter below is
// shared by the cases, so one that checks it resets it first.
int readpages_done;

// Page index i holds the byte (i + 1) throughout.
int fake_readpage(struct file *file, struct page *page)
{
	// Index 0 gives bytes of 1, index 1 bytes of 2, so a read shows which page it came from.
	memset(page_address(page), (int)(page->index + 1), PAGE_SIZE);
	// The page arrives locked. It is marked up to date before the unlock, so that a reader waiting
	// for the lock finds it filled.
	SetPageUptodate(page);
	unlock_page(page);
	readpages_done++;
	return 0;
}

int fake_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		     unsigned int flags, struct page **pagep, void **fsdata)
{
	// The page comes back locked and with a reference; both are handed on through pagep and
	// released in fake_write_end.
	struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)pos >> PAGE_SHIFT, flags);
	if (!page)
		return -ENOMEM;
	unsigned int from = (unsigned int)(pos & ~PAGE_MASK);
	// A page already up to date holds live data and is left alone. A new one gets zeroes around
	// the range to be written: for 1808 bytes at position 8192, from is 0 and the last 2288 bytes
	// are cleared.
	if (!PageUptodate(page)) {
		char *kaddr = (char *)page_address(page);
		memset(kaddr, 0, from);
		memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
	}
	*pagep = page;
	return 0;
}

int fake_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		   unsigned int copied, struct page *page, void *fsdata)
{
	unsigned int from = (unsigned int)(pos & ~PAGE_MASK);
	if (!PageUptodate(page)) {
		// write_begin left the target range itself uncleared. If the copy stopped short, the rest
		// of that range is zeroed before the whole page is declared up to date, or stale memory
		// would become readable.
		if (copied < len)
			memset((char *)page_address(page) + from + copied, 0, len - copied);
		SetPageUptodate(page);
	}
	struct inode *inode = mapping->host;
	// The size only grows: a write that ends inside the file leaves it as it is.
	if (pos + copied > inode->i_size)
		inode->i_size = pos + copied;
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	// The count actually copied, not len, so that a short copy is reported as short.
	return (int)copied;
}

const struct address_space_operations fake_aops = {
	.readpage = fake_readpage,
	.set_page_dirty = set_page_dirty_no_writeback,
	.write_begin = fake_write_begin,
	.write_end = fake_write_end,
};
// Swapped in by cases that want the refusal given to a file without readpage; they put fake_aops
// back before freeing the file.
const struct address_space_operations no_readpage_aops = {};

// The window of 32 pages is what the advice case measures against: normal advice gives 32,
// sequential twice that.
struct backing_dev_info memory_bdi = {
	.readahead_pages = 32,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK,
};

// All four objects share one allocation and point at each other, so a single kfree ends them
// together and nothing may still refer to any of them by then.
struct fake_file {
	struct super_block sb;
	struct inode inode;
	struct dentry dentry;
	struct file file;
};

// Reads and writes take the mount's write access for the time stamps: one
// mount for every fake file, never freed, since the per-processor writer
// slots keep pointing at the last mount they counted for.
struct super_block fake_mount_sb;
const struct super_operations fake_sops = {};
struct vfsmount fake_mount = {.mnt_sb = &fake_mount_sb};

struct fake_file *fake_file_new(struct ktest *t)
{
	auto *f = (struct fake_file *)kzalloc(sizeof(struct fake_file), GFP_KERNEL);
	KEXPECT(t, f);
	if (!f)
		return nullptr;
	// 1 TiB, the limit the write checks clip against.
	f->sb.s_maxbytes = 1ul << 40;
	f->sb.s_op = &fake_sops; // dirtying the inode asks for its operations
	init_waitqueue_head(&f->sb.s_wait_unfrozen);
	struct inode *inode = &f->inode;
	inode->i_sb = &f->sb;
	inode->i_mode = S_IFREG | 0644;
	inode->i_blkbits = PAGE_SHIFT;
	mutex_init(&inode->i_mutex);
	// The mapping is the one embedded in the inode; i_mapping and f_mapping are both pointed at it
	// below, so the inode and the file reach the same pages.
	struct address_space *mapping = &inode->i_data;
	mapping->host = inode;
	INIT_RADIX_TREE(&mapping->pages, GFP_ATOMIC);
	spin_lock_init(&mapping->tree_lock);
	mapping_set_gfp_mask(mapping, GFP_KERNEL);
	mapping->ops = &fake_aops;
	mapping->bdi = &memory_bdi;
	inode->i_mapping = mapping;
	f->dentry.d_inode = inode;
	f->file.f_path.dentry = &f->dentry;
	f->file.f_path.mnt = &fake_mount;
	f->file.f_mapping = mapping;
	// Without this flag writes are held to 2 GiB - 1, as the write-check rows show.
	f->file.f_flags = O_LARGEFILE;
	file_ra_state_init(&f->file.f_ra, mapping);
	return f;
}

// Every page goes; none may be left behind.
void fake_file_free(struct ktest *t, struct fake_file *f)
{
	// Must come before the kfree, since cached pages point back at the mapping inside f.
	// Truncation takes each page's lock, so a page left locked by a case would block here.
	truncate_inode_pages(&f->inode.i_data, 0);
	KEXPECT_EQ(t, f->inode.i_data.nr_pages, 0ul);
	kfree(f);
}

ssize_t write_at(struct fake_file *f, const struct iovec *iov, unsigned long nr, loff_t pos)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, &f->file);
	// The position is given twice, in the kiocb and as an argument, and the two must agree. The
	// result is the byte count or a negative error.
	kiocb.position = pos;
	return generic_file_aio_write(&kiocb, iov, nr, pos);
}

ssize_t read_at(struct fake_file *f, void *buf, size_t len, loff_t pos)
{
	struct iovec iov = {buf, len};
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, &f->file);
	kiocb.position = pos;
	return generic_file_aio_read(&kiocb, &iov, 1, pos);
}

void insert_at_an_occupied_index_fails(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
	KEXPECT(t, f && a && b);
	if (!f || !a || !b)
		return;
	struct address_space *mapping = &f->inode.i_data;
	// On success the page is left locked and the cache holds a reference of its own beside the one
	// from alloc_page.
	KEXPECT_EQ(t, page_cache_insert_lru(a, mapping, 3, GFP_KERNEL), 0);
	KEXPECT_EQ(t, page_cache_insert_lru(b, mapping, 3, GFP_KERNEL), -EEXIST);
	// The failed insert must leave no trace on b: unlocked, no mapping, and only the allocation's
	// reference, so the caller can simply free it.
	KEXPECT(t, !PageLocked(b));
	KEXPECT(t, b->mapping == nullptr);
	KEXPECT_EQ(t, page_count(b), 1);
	KEXPECT_EQ(t, mapping->nr_pages, 1ul);
	KEXPECT(t, find_get_page(mapping, 3) == a);
	// The first put returns the lookup's reference, the second the allocation's. The cache's own
	// reference goes with the truncation in fake_file_free.
	put_page(a);
	unlock_page(a);
	put_page(a);
	put_page(b);
	fake_file_free(t, f);
}

void gang_lookups_stop_where_they_should(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	struct address_space *mapping = &f->inode.i_data;
	// Index 7 is left out on purpose: the contiguous lookup from 5 must stop there with two pages,
	// while the plain gang lookup steps over the hole and finds three.
	const unsigned long at[] = {5, 6, 8};
	for (unsigned long index : at) {
		struct page *page = find_or_create_page(mapping, index, GFP_KERNEL);
		KEXPECT(t, page);
		if (!page)
			continue;
		// find_or_create_page returns the page locked and referenced; once both are given up, the
		// cache alone keeps it.
		unlock_page(page);
		put_page(page);
	}
	struct page *pages[8];
	unsigned int n = find_get_pages_contig(mapping, 5, 8, pages);
	KEXPECT_EQ(t, n, 2u);
	for (unsigned int i = 0; i < n; i++) {
		KEXPECT_EQ(t, pages[i]->index, 5 + i);
		put_page(pages[i]);
	}
	KEXPECT_EQ(t, page_cache_gang_get(mapping, 0, 8, pages), 3u);
	for (unsigned int i = 0; i < 3; i++)
		put_page(pages[i]);

	struct page *six = find_get_page(mapping, 6);
	lock_page(six);
	SetPageUptodate(six);
	// The return value tells whether the page became dirty by this call: 1 the first time, 0 when
	// it already was.
	KEXPECT_EQ(t, __set_page_dirty_nobuffers(six), 1);
	KEXPECT_EQ(t, __set_page_dirty_nobuffers(six), 0);
	unlock_page(six);
	put_page(six);
	unsigned long index = 0;
	KEXPECT_EQ(t, find_get_pages_tag(mapping, &index, PAGECACHE_TAG_DIRTY, 8, pages), 1u);
	// The lookup moves index to one past the last page found, 6 + 1, so that a caller can continue
	// from there.
	KEXPECT_EQ(t, index, 7ul);
	put_page(pages[0]);
	fake_file_free(t, f);
}

void a_recorded_error_is_reported_once(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	struct address_space *mapping = &f->inode.i_data;
	// The file is given a size so the wait has a range to cover. No page is cached, so an error
	// can only come from what was recorded.
	f->inode.i_size = 4096;
	mapping_set_error(mapping, -ENOSPC);
	// Waiting both returns the error and clears it, hence the 0 from the second call.
	KEXPECT_EQ(t, filemap_fdatawait(mapping), -ENOSPC);
	KEXPECT_EQ(t, filemap_fdatawait(mapping), 0);
	mapping_set_error(mapping, -ENOSPC);
	mapping_set_error(mapping, -EIO);
	// With both errors recorded -EIO wins, and this one wait clears the pair: the next returns 0,
	// not the -ENOSPC that lost.
	KEXPECT_EQ(t, filemap_fdatawait(mapping), -EIO);
	KEXPECT_EQ(t, filemap_fdatawait(mapping), 0);
	KEXPECT_EQ(t, filemap_write_and_wait(mapping), 0);
	fake_file_free(t, f);
}

void write_checks_clip_and_refuse(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	const loff_t max = (loff_t)f->sb.s_maxbytes;
	// clipped is the count expected after the call, and it is compared for refused rows too, where
	// it must equal the count passed in. A flags value of 0 means a file opened without
	// O_LARGEFILE: at 0x7fffffff - 9 only 9 of 100 bytes fit below its limit, and at 0x7fffffff
	// not even one does. A write of zero bytes is accepted even at the maximum.
	struct row {
		const char *what;
		unsigned int flags;
		loff_t pos;
		size_t count;
		int result;
		size_t clipped;
	} rows[] = {
		{"negative position", O_LARGEFILE, -1, 10, -EINVAL, 10},
		{"small file near 2 GiB", 0, 0x7fffffff - 9, 100, 0, 9},
		{"small file at 2 GiB - 1", 0, 0x7fffffff, 1, -EFBIG, 1},
		{"nothing at the maximum", O_LARGEFILE, max, 0, 0, 0},
		{"one byte at the maximum", O_LARGEFILE, max, 1, -EFBIG, 1},
		{"across the maximum", O_LARGEFILE, max - 10, 100, 0, 10},
	};
	for (const row &r : rows) {
		f->file.f_flags = r.flags;
		loff_t pos = r.pos;
		size_t count = r.count;
		int ret = generic_write_checks(&f->file, &pos, &count, 0);
		if (ret != r.result || count != r.clipped)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, count %lu", r.what, ret, (unsigned long)count);
	}
	f->file.f_flags = O_LARGEFILE | O_APPEND;
	f->inode.i_size = 777;
	loff_t pos = 5;
	size_t count = 1;
	KEXPECT_EQ(t, generic_write_checks(&f->file, &pos, &count, 0), 0);
	// Appending replaces the caller's position 5 with the file size.
	KEXPECT_EQ(t, pos, 777l);
	fake_file_free(t, f);
}

void segment_checks_cut_at_a_bad_segment(struct ktest *t)
{
	char *kernel_buf = (char *)kmalloc(64, GFP_KERNEL);
	// Only the address range is checked, so nothing need be mapped here.
	void *user = (void *)0x400000ul;
	struct row {
		const char *what;
		struct iovec iov[2];
		int result;
		unsigned long nr_segs;
		// nr_segs and count are compared only when the call succeeds. With a bad second segment it
		// does succeed, cut down to one segment and 8 bytes; a bad first segment leaves nothing to
		// do and gives -EFAULT.
		size_t count;
	} rows[] = {
		{"negative length", {{user, (size_t)-1}, {user, 1}}, -EINVAL, 2, 0},
		{"bad first segment", {{kernel_buf, 8}, {user, 8}}, -EFAULT, 2, 0},
		{"bad second segment", {{user, 8}, {kernel_buf, 8}}, 0, 1, 8},
		{"both good", {{user, 8}, {user, 16}}, 0, 2, 24},
	};
	struct thread_info *ti = current_thread_info();
	unsigned long limit = ti->addr_limit;
	// The kernel's own limit would let kernel_buf pass as a good address. The old limit has to
	// return before the case ends, because other cases hand kernel buffers to the same generic
	// paths.
	ti->addr_limit = USER_ADDR_LIMIT;
	for (const row &r : rows) {
		unsigned long nr = 2;
		size_t count = 0;
		int ret = generic_segment_checks(r.iov, &nr, &count, VERIFY_READ);
		if (ret != r.result || (!ret && (nr != r.nr_segs || count != r.count)))
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, %lu segments, %lu bytes", r.what, ret, nr,
				   (unsigned long)count);
	}
	ti->addr_limit = limit;
	kfree(kernel_buf);
}

void written_bytes_read_back(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	char *in = (char *)vmalloc(10000), *out = (char *)vmalloc(10000);
	KEXPECT(t, f && in && out);
	if (f && in && out) {
		for (int i = 0; i < 10000; i++)
			in[i] = (char)(i * 7 + 3);
		struct iovec iov = {in, 10000};
		KEXPECT_EQ(t, write_at(f, &iov, 1, 0), 10000l);
		KEXPECT_EQ(t, f->inode.i_size, 10000l);
		// 10000 bytes are 4096 + 4096 + 1808, hence three pages.
		KEXPECT_EQ(t, f->inode.i_data.nr_pages, 3ul);
		KEXPECT_EQ(t, read_at(f, out, 10000, 0), 10000l);
		KEXPECT(t, memcmp(in, out, 10000) == 0);
		KEXPECT_EQ(t, read_at(f, out, 100, 10000), 0l);
		// Only 50 bytes lie between 9950 and the end, so the read comes back short; at 10000 it
		// returns 0.
		KEXPECT_EQ(t, read_at(f, out, 100, 9950), 50l);

		// Truncation to 5000 keeps two pages and zeroes the tail of the second.
		f->inode.i_size = 5000;
		truncate_inode_pages(&f->inode.i_data, 5000);
		KEXPECT_EQ(t, f->inode.i_data.nr_pages, 2ul);
		struct page *one = find_get_page(&f->inode.i_data, 1);
		KEXPECT(t, one);
		if (one) {
			const char *p = (const char *)page_address(one);
			bool zero = true;
			// 5000 - 4096 = 904 bytes of the second page survive; from there to its end it must
			// read as zero.
			for (int i = 904; i < 4096; i++)
				zero = zero && !p[i];
			KEXPECT(t, zero);
			KEXPECT(t, memcmp(p, in + 4096, 904) == 0);
			put_page(one);
		}
		KEXPECT_EQ(t, read_at(f, out, 10000, 0), 5000l);
		KEXPECT(t, memcmp(in, out, 5000) == 0);
	}
	vfree(in);
	vfree(out);
	if (f)
		fake_file_free(t, f);
}

void a_faulting_second_segment_writes_the_first(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	char *good = (char *)vmalloc(PAGE_SIZE);
	KEXPECT(t, f && good);
	if (f && good) {
		// Old bytes go in first, so that bytes the second write leaves untouched can be told from
		// bytes it cleared.
		memset(good, 'o', PAGE_SIZE);
		struct iovec old = {good, 100};
		KEXPECT_EQ(t, write_at(f, &old, 1, 0), 100l);
		memset(good, 'n', PAGE_SIZE);
		// The page after a vmalloc area is its guard page.
		struct iovec iov[2] = {{good + PAGE_SIZE - 50, 50}, {good + PAGE_SIZE, 50}};
		// The 50 bytes from the good segment count as a short write; the fault in the second
		// segment is not returned as an error once something has been written.
		KEXPECT_EQ(t, write_at(f, iov, 2, 0), 50l);
		char out[100];
		KEXPECT_EQ(t, read_at(f, out, 100, 0), 100l);
		bool first = true, second = true;
		for (int i = 0; i < 50; i++) {
			first = first && out[i] == 'n';
			second = second && out[50 + i] == 'o';
		}
		if (!first || !second)
			ktest_fail(t, __FILE__, __LINE__, "read back %c%c...%c%c", out[0], out[49], out[50], out[99]);
	}
	vfree(good);
	if (f)
		fake_file_free(t, f);
}

void reads_fill_through_readpage_and_read_ahead(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	// Sixteen pages, so that the end of the file does not cut the readahead window short.
	f->inode.i_size = 16 * PAGE_SIZE;
	readpages_done = 0;
	char buf[16];
	// Bytes 5 to 20 all lie in page 0, which fake_readpage filled with 1.
	KEXPECT_EQ(t, read_at(f, buf, 16, 5), 16l);
	KEXPECT_EQ(t, buf[0], 1);
	KEXPECT_EQ(t, buf[15], 1);
	// A first one-page read brings a window of four.
	KEXPECT_EQ(t, f->inode.i_data.nr_pages, 4ul);
	KEXPECT_EQ(t, readpages_done, 4);
	fake_file_free(t, f);
}

void mmap_needs_readpage_and_a_readonly_file_no_shared_writes(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	struct vm_area_struct vma = {};
	KEXPECT_EQ(t, generic_file_mmap(&f->file, &vma), 0);
	KEXPECT(t, vma.vm_ops == &generic_file_vm_ops);
	KEXPECT(t, vma.vm_flags & VM_CAN_NONLINEAR);
	vma = {};
	// VM_MAYWRITE means the mapping could be made writable later, so a shared mapping that has it
	// is refused even though VM_WRITE is not set. Shared without it is accepted.
	vma.vm_flags = VM_SHARED | VM_MAYWRITE;
	KEXPECT_EQ(t, generic_file_readonly_mmap(&f->file, &vma), -EINVAL);
	vma.vm_flags = VM_SHARED;
	KEXPECT_EQ(t, generic_file_readonly_mmap(&f->file, &vma), 0);
	f->inode.i_data.ops = &no_readpage_aops;
	vma = {};
	KEXPECT_EQ(t, generic_file_mmap(&f->file, &vma), -ENOEXEC);
	f->inode.i_data.ops = &fake_aops;
	fake_file_free(t, f);
}

void faults_past_the_size_or_on_a_cached_page(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	f->inode.i_size = 2 * PAGE_SIZE;
	struct vm_area_struct vma = {};
	vma.vm_file = &f->file;
	struct vm_fault vmf = {};
	// A size of two pages covers offsets 0 and 1, so 2 is the first one outside.
	vmf.pgoff = 2;
	KEXPECT_EQ(t, filemap_fault(&vma, &vmf), VM_FAULT_SIGBUS);

	char buf[1];
	KEXPECT_EQ(t, read_at(f, buf, 1, 0), 1l);
	// This extra reference keeps the page for the comparison below and is dropped separately from
	// the one the fault returns.
	struct page *cached = find_get_page(&f->inode.i_data, 0);
	vmf.pgoff = 0;
	vmf.page = nullptr;
	KEXPECT_EQ(t, filemap_fault(&vma, &vmf), VM_FAULT_LOCKED);
	KEXPECT(t, vmf.page == cached);
	if (vmf.page) {
		// VM_FAULT_LOCKED hands over the page locked and referenced; the caller owes both the
		// unlock and the put.
		KEXPECT(t, PageLocked(vmf.page));
		unlock_page(vmf.page);
		put_page(vmf.page);
	}
	if (cached)
		put_page(cached);
	fake_file_free(t, f);
}

void memory_pages_survive_the_gentle_invalidation(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	// Nine letters and the closing zero byte, hence the 10 bytes written.
	char data[10] = "survivors";
	struct iovec iov = {data, sizeof(data)};
	KEXPECT_EQ(t, write_at(f, &iov, 1, 0), 10l);
	struct page *page = find_get_page(&f->inode.i_data, 0);
	KEXPECT(t, page && PageDirty(page));
	if (page)
		put_page(page);
	// The write left the page dirty, so the gentle invalidation passes it by and counts nothing.
	KEXPECT_EQ(t, invalidate_mapping_pages(&f->inode.i_data, 0, ~0ul), 0ul);
	KEXPECT_EQ(t, f->inode.i_data.nr_pages, 1ul);

	// A clean unused page does go.
	f->inode.i_size = 2 * PAGE_SIZE;
	char buf[1];
	KEXPECT_EQ(t, read_at(f, buf, 1, PAGE_SIZE), 1l);
	KEXPECT_EQ(t, f->inode.i_data.nr_pages, 2ul);
	lru_drain_local(); // the deferred LRU addition holds a reference
	// Only the page brought in by the read is dropped; the dirty page 0 is still the one left.
	KEXPECT_EQ(t, invalidate_mapping_pages(&f->inode.i_data, 0, ~0ul), 1ul);
	KEXPECT_EQ(t, f->inode.i_data.nr_pages, 1ul);
	fake_file_free(t, f);
}

void advice_and_readahead_refusals(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	struct file *file = &f->file;
	f->inode.i_size = 64 * PAGE_SIZE;
	file->f_mode = FILE_MODE_READ;
	// The advice numbers are those of posix_fadvise: 0 normal, 1 random, 2 sequential, 3
	// will-need, 4 don't-need. 6 is none of them, and the next call fails for its negative length.
	KEXPECT_EQ(t, file_fadvise(file, 0, 0, 6), -EINVAL);
	KEXPECT_EQ(t, file_fadvise(file, 0, -1, 0), -EINVAL);
	KEXPECT_EQ(t, file_fadvise(file, 0, 0, 1), 0l);
	// Random access turns readahead off, sequential doubles the device's 32 pages, and normal
	// restores them.
	KEXPECT_EQ(t, file->f_ra.ra_pages, 0u);
	KEXPECT_EQ(t, file_fadvise(file, 0, 0, 2), 0l);
	KEXPECT_EQ(t, file->f_ra.ra_pages, 64u);
	KEXPECT_EQ(t, file_fadvise(file, 0, 0, 0), 0l);
	KEXPECT_EQ(t, file->f_ra.ra_pages, 32u);

	// Will-need reads the range in; don't-need drops what is clean.
	KEXPECT_EQ(t, file_fadvise(file, 0, 8 * PAGE_SIZE, 3), 0l);
	KEXPECT_EQ(t, f->inode.i_data.nr_pages, 8ul);
	// As in the invalidation case, pending LRU additions hold references that would keep the pages
	// in the cache.
	lru_drain_local();
	KEXPECT_EQ(t, file_fadvise(file, 0, 0, 4), 0l);
	KEXPECT_EQ(t, f->inode.i_data.nr_pages, 0ul);

	KEXPECT_EQ(t, file_readahead(file, 0, 3 * PAGE_SIZE), 0l);
	KEXPECT_EQ(t, f->inode.i_data.nr_pages, 3ul);
	// Readahead needs a file open for reading. The mode goes back before the next check, so that
	// -EINVAL there comes from the missing readpage alone.
	file->f_mode = FILE_MODE_WRITE;
	KEXPECT_EQ(t, file_readahead(file, 0, PAGE_SIZE), -EBADF);
	file->f_mode = FILE_MODE_READ;
	f->inode.i_data.ops = &no_readpage_aops;
	KEXPECT_EQ(t, file_readahead(file, 0, PAGE_SIZE), -EINVAL);
	KEXPECT_EQ(t, file_fadvise(file, 0, PAGE_SIZE, 3), -EINVAL);
	f->inode.i_data.ops = &fake_aops;

	f->inode.i_mode = S_IFIFO | 0600;
	// Normal advice is otherwise valid, so the refusal comes from the file type.
	KEXPECT_EQ(t, file_fadvise(file, 0, 0, 0), -ESPIPE);
	f->inode.i_mode = S_IFREG | 0644;
	fake_file_free(t, f);
}

// A region mapping file pages 2..9: will-need reads in exactly the file
// pages under the advised range.
void willneed_body(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *f = static_cast<struct fake_file *>(arg);
	constexpr unsigned long at = 0x20000000;
	struct vm_area_struct *vma =
		test_vma_add(mm, at, at + 8 * PAGE_SIZE, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE, nullptr);
	vma->vm_file = &f->file;
	vma->vm_pgoff = 2;
	// The advice starts one page into a region that begins at file page 2, so its three pages are
	// file pages 3, 4 and 5. The loop below also looks at 2 and 6, the neighbours that must stay
	// absent.
	KEXPECT_EQ(t, sys_madvise(at + PAGE_SIZE, 3 * PAGE_SIZE, MADV_WILLNEED), 0l);
	struct address_space *mapping = &f->inode.i_data;
	KEXPECT_EQ(t, mapping->nr_pages, 3ul);
	for (unsigned long index = 2; index <= 6; index++) {
		struct page *page = find_get_page(mapping, index);
		KEXPECT(t, !page == (index == 2 || index == 6));
		if (page)
			put_page(page);
	}
	// The fake file is not the region's to drop.
	vma->vm_file = nullptr;
}

void madvise_willneed_reads_the_advised_file_pages(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	f->inode.i_size = 64 * PAGE_SIZE;
	f->file.f_mode = FILE_MODE_READ;
	// The region points at the file while the body runs, so the file is freed only after the
	// harness has returned.
	mm_harness_run(t, willneed_body, f);
	fake_file_free(t, f);
}

void the_strong_invalidation_reports_a_page_it_keeps(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	struct address_space *mapping = &f->inode.i_data;
	f->inode.i_size = 4 * PAGE_SIZE;
	char buf[1];
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, read_at(f, buf, 1, (loff_t)i * PAGE_SIZE), 1l);
	KEXPECT_EQ(t, mapping->nr_pages, 4ul);
	// A dirty page without a way to launder it stays.
	struct page *two = find_lock_page(mapping, 2);
	KEXPECT(t, two);
	if (two) {
		KEXPECT_EQ(t, set_page_dirty(two), 0);
		unlock_page(two);
		put_page(two);
	}
	// The error does not stop the walk: the three clean pages are gone afterwards and only page 2
	// remains.
	KEXPECT_EQ(t, invalidate_inode_pages2_range(mapping, 0, ~0ul), -EBUSY);
	KEXPECT_EQ(t, mapping->nr_pages, 1ul);
	// two serves as a one-entry result array here; its earlier reference has already been dropped.
	KEXPECT(t, find_get_pages_contig(mapping, 2, 1, &two) == 1 && two->index == 2);
	if (two)
		put_page(two);
	// The kept page lies outside 3 to 9, so there is nothing to report.
	KEXPECT_EQ(t, invalidate_inode_pages2_range(mapping, 3, 9), 0);
	fake_file_free(t, f);
}

// Lives on the case's stack, so the thread must have ended before the case returns. started says
// the thread is running, locked that it got the page lock.
struct lock_waiter {
	struct page *page;
	struct completion started, locked;
};

int take_the_page_lock(void *data)
{
	auto *w = static_cast<lock_waiter *>(data);
	complete(&w->started);
	lock_page(w->page);
	complete(&w->locked);
	unlock_page(w->page);
	// Staying until asked to stop keeps the thread alive for kthread_stop.
	ktest_wait_until_stopped();
	return 0;
}

void unlock_page_wakes_a_sleeping_locker(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KEXPECT(t, page);
	if (!page)
		return;
	lock_page(page);
	lock_waiter w = {.page = page};
	init_completion(&w.started);
	init_completion(&w.locked);
	struct task_struct *k = kthread_run(take_the_page_lock, &w, "ktest-lock");
	KEXPECT(t, !IS_ERR(k));
	if (!IS_ERR(k)) {
		wait_for_completion(&w.started);
		// started is completed just before lock_page, so two ticks give the thread time to go to
		// sleep on the lock. locked must still be open then.
		schedule_timeout_uninterruptible(2);
		KEXPECT(t, !completion_done(&w.locked));
		unlock_page(page);
		wait_for_completion(&w.locked);
		// kthread_stop returns only after the thread function has, so the thread's own unlock is
		// done before the lock bit is checked and the page freed.
		KEXPECT_EQ(t, kthread_stop(k), 0);
		KEXPECT(t, !PageLocked(page));
	} else {
		unlock_page(page);
	}
	__free_page(page);
}

int fill_from_data(void *data, struct page *page)
{
	// A filler gets the page locked and must unlock it itself; data points at the int whose low
	// byte fills the page.
	memset(page_address(page), *(int *)data, PAGE_SIZE);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

int fail_to_fill(void *data, struct page *page)
{
	// Returns success but never marks the page up to date. That missing flag is all
	// read_cache_page has to go by when it reports -EIO.
	unlock_page(page);
	return 0;
}

void read_cache_page_fills_once_and_reports_a_failed_fill(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	struct address_space *mapping = &f->inode.i_data;
	int byte = 0x5a;
	struct page *page = read_cache_page(mapping, 7, fill_from_data, &byte);
	KEXPECT(t, !IS_ERR(page) && PageUptodate(page));
	if (!IS_ERR(page)) {
		KEXPECT_EQ(t, ((unsigned char *)page_address(page))[100], 0x5a);
		put_page(page);
	}
	// A changed byte would show if the filler ran again. The page is already cached and up to
	// date, so the second call still finds 0x5a.
	byte = 0x11;
	page = read_cache_page(mapping, 7, fill_from_data, &byte);
	if (!IS_ERR(page)) {
		KEXPECT_EQ(t, ((unsigned char *)page_address(page))[100], 0x5a);
		put_page(page);
	}
	KEXPECT(t, read_cache_page(mapping, 8, fail_to_fill, nullptr) == ERR_PTR(-EIO));
	fake_file_free(t, f);
}

// -1 means the operation was not called, which neither datasync value used in the cases can be
// mistaken for.
int fsync_seen_datasync = -1;

int fsync_fails_with_eio(struct file *, struct dentry *, int datasync)
{
	fsync_seen_datasync = datasync;
	return -EIO;
}

// Without an fsync operation fsync fails; with one, its result and the
// datasync wish pass through.
void fsync_needs_the_operation(struct ktest *t)
{
	struct fake_file *f = fake_file_new(t);
	if (!f)
		return;
	static const struct file_operations no_fsync = {};
	static const struct file_operations failing = {.fsync = fsync_fails_with_eio};
	// seen is the datasync value the operation should have received. A missing table and a table
	// without fsync both give -EINVAL and leave it at -1.
	struct {
		const struct file_operations *ops;
		int datasync, expect, seen;
	} const cases[] = {
		{nullptr, 0, -EINVAL, -1},
		{&no_fsync, 1, -EINVAL, -1},
		{&failing, 1, -EIO, 1},
		{&failing, 0, -EIO, 0},
	};
	for (const auto &c : cases) {
		f->file.f_op = c.ops;
		fsync_seen_datasync = -1;
		KEXPECT_EQ(t, fsync_file(&f->file, c.datasync), c.expect);
		KEXPECT_EQ(t, fsync_seen_datasync, c.seen);
	}
	fake_file_free(t, f);
}

} // namespace

KTEST_SUITE(pagecache, "pagecache", KTEST_LATE,
	    {"unlock_page wakes a sleeping locker", unlock_page_wakes_a_sleeping_locker},
	    {"read_cache_page fills once and reports a failed fill",
	     read_cache_page_fills_once_and_reports_a_failed_fill},
	    {"insert at an occupied index fails, the page unlocked and unmapped", insert_at_an_occupied_index_fails},
	    {"gang lookups stop at a hole and after the last tagged page", gang_lookups_stop_where_they_should},
	    {"a recorded write error is reported once", a_recorded_error_is_reported_once},
	    {"write checks clip and refuse", write_checks_clip_and_refuse},
	    {"segment checks cut at a bad segment", segment_checks_cut_at_a_bad_segment},
	    {"written bytes read back, truncation zeroes the partial page", written_bytes_read_back},
	    {"a faulting second segment writes only the first", a_faulting_second_segment_writes_the_first},
	    {"reads fill through readpage and read ahead", reads_fill_through_readpage_and_read_ahead},
	    {"mmap needs readpage; a read-only mmap refuses shared writes",
	     mmap_needs_readpage_and_a_readonly_file_no_shared_writes},
	    {"faults past the size or on a cached page", faults_past_the_size_or_on_a_cached_page},
	    {"memory pages survive the gentle invalidation", memory_pages_survive_the_gentle_invalidation},
	    {"advice and readahead refusals", advice_and_readahead_refusals},
	    {"madvise will-need reads the advised file pages", madvise_willneed_reads_the_advised_file_pages},
	    {"the strong invalidation reports a page it keeps", the_strong_invalidation_reports_a_page_it_keeps},
	    {"fsync needs the operation", fsync_needs_the_operation});

// For the bench suite: the cost of reading one cached page through the
// generic read path, in TSC cycles, one sample per run.
EXTERN_C int pagecache_cached_read_samples(struct ktest *t, u64 *samples, int runs)
{
	struct fake_file *f = fake_file_new(t);
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	int n = 0;
	if (f && buf) {
		memset(buf, 'c', PAGE_SIZE);
		struct iovec iov = {buf, PAGE_SIZE};
		// Puts the page in the cache before timing starts, so the samples do not include filling
		// it.
		KEXPECT_EQ(t, write_at(f, &iov, 1, 0), (ssize_t)PAGE_SIZE);
		// samples needs room for runs entries. n counts the good ones: a short read ends the loop
		// before n is raised, so its sample is left out of the returned count, and a failed setup
		// returns 0.
		for (; n < runs; n++) {
			u64 t0 = rdtsc();
			ssize_t got = read_at(f, buf, PAGE_SIZE, 0);
			samples[n] = rdtsc() - t0;
			if (got != (ssize_t)PAGE_SIZE) {
				ktest_fail(t, __FILE__, __LINE__, "read %ld", (long)got);
				break;
			}
		}
	}
	kfree(buf);
	if (f)
		fake_file_free(t, f);
	return n;
}
