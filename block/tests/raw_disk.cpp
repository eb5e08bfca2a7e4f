// The raw-disk suites' common part (raw_disk.h).
#include "raw_disk.h"
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/err.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include "../../fs/tests/ktest_case_tree.h"
#include "../../mm/tests/mm_harness.h"

namespace {

// Runs a raw-disk case's body in a harness address space that holds a user buffer, a device node
// for the disk and a descriptor table. raw_disk_run checks the disk's size and passes the body to
// in_space through run_args; the body then opens the node and uses the fill and mismatch helpers.
// Page contents follow from the page number alone, so a read can be checked without a stored copy.
constexpr char node_path[] = "/ktest_raw_sda";

struct run_args {
	struct raw_disk d;
	void (*body)(struct raw_disk *d, void *arg);
	void *arg;
};

void in_space(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *r = static_cast<run_args *>(arg);
	unsigned long at;
	{
		write_guard g(mm->mmap_sem);
		at = do_mmap_pgoff(nullptr, 0, raw_mib + PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	}
	if (IS_ERR_VALUE(at)) {
		ktest_fail(t, __FILE__, __LINE__, "no user space: %ld", (long)at);
		return;
	}
	// One mapping serves both: the first raw_mib is the buffer, and the extra page after it holds
	// the node's path.
	r->d = {t, at, at + raw_mib};
	// faulted in here, so that no figure holds the first touch of a page
	if (clear_user((void *)at, raw_mib) || copy_to_user((void *)r->d.node, node_path, sizeof(node_path))) {
		ktest_fail(t, __FILE__, __LINE__, "user buffer refused");
		return;
	}
	(void)sys_unlink(user_in<char>((const char *)r->d.node));
	long err = sys_mknod(user_in<char>((const char *)r->d.node), S_IFBLK | 0600, new_encode_dev(MKDEV(8, 0)));
	if (err) {
		ktest_fail(t, __FILE__, __LINE__, "mknod: %ld", err);
		return;
	}
	// a descriptor table of its own: the harness's thread has none
	struct files_struct *files = ktest_new_files(), *saved = current->files;
	if (!files) {
		ktest_fail(t, __FILE__, __LINE__, "no descriptor table");
	} else {
		current->files = files;
		r->body(&r->d, r->arg);
		put_files_struct(files);
		current->files = saved;
	}
	(void)sys_unlink(user_in<char>((const char *)r->d.node));
}

} // namespace

bool raw_disk_run(struct ktest *t, const char *suite, void (*body)(struct raw_disk *d, void *arg), void *arg)
{
	struct block_device *bdev = open_by_devnum(MKDEV(8, 0), BDEV_MODE_READ);
	u64 bytes = IS_ERR(bdev) ? 0 : get_capacity(bdev->disk) * 512;
	if (!IS_ERR(bdev))
		blkdev_put(bdev);
	// A failed open counts as 0 bytes, so a missing disk skips the case just as a small one does.
	if (bytes < raw_span) {
		printk(KERN_INFO "%s: raw disk: skipped (no sda of 64 MiB or more)\n", suite);
		return false;
	}
	run_args r = {{}, body, arg};
	mm_harness_run(t, in_space, &r);
	return true;
}

long raw_disk_open(struct raw_disk *d, int flags)
{
	return sys_open(user_in<char>((const char *)d->node), flags | O_LARGEFILE, 0);
}

void raw_disk_pattern(u64 k, unsigned char *page)
{
	static unsigned char table[PAGE_SIZE];
	// Entry 1 is 131 once the table is built, so zero there means not built yet.
	if (!table[1])
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			table[i] = (unsigned char)(i * 131 + (i >> 8) * 7);
	// The page number, low byte first, opens the page, so data that landed on another page shows.
	for (unsigned i = 0; i < 8; i++)
		page[i] = (unsigned char)(k >> (8 * i));
	// The rest is the table rotated by 40 bytes per page: with 4096-byte pages, page 103 gives
	// 4120 and so starts from 24.
	unsigned s = (unsigned)(k * 40 % PAGE_SIZE);
	for (unsigned i = 8; i < PAGE_SIZE; i++)
		page[i] = table[(i + s) % PAGE_SIZE];
}

void raw_disk_fill(struct raw_disk *d, u64 offset)
{
	static unsigned char page[PAGE_SIZE];
	for (unsigned long done = 0; done < raw_mib; done += PAGE_SIZE) {
		raw_disk_pattern((offset + done) / PAGE_SIZE, page);
		if (copy_to_user((void *)(d->buf + done), page, PAGE_SIZE))
			ktest_fail(d->t, __FILE__, __LINE__, "user buffer refused");
	}
}

// The offset must be page-aligned, as each step compares from the start of a pattern page.
u64 raw_disk_mismatch(struct raw_disk *d, u64 offset, unsigned long len)
{
	static unsigned char want[PAGE_SIZE], got[PAGE_SIZE];
	for (unsigned long done = 0; done < len; done += PAGE_SIZE) {
		unsigned long n = len - done < PAGE_SIZE ? len - done : PAGE_SIZE;
		raw_disk_pattern((offset + done) / PAGE_SIZE, want);
		if (copy_from_user(got, (const void *)(d->buf + done), n))
			return offset + done;
		for (unsigned long i = 0; i < n; i++)
			if (got[i] != want[i])
				return offset + done + i;
	}
	// Zero is a valid position for a difference, so all ones means none.
	return ~0ull;
}
