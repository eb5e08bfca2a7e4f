// NTFS's costs, reported by kernel/tests/ktest_bench.cpp: the LZNT1
// decoder over one 64 KiB compression block of text (the block is made
// here by a greedy encoder, the token layout the decoder reads), and on the
// image tool's volume on the second disk a name look-up and a page filled
// from a mapped cluster, every block they read already cached.
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/sort.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/vmalloc.h>
#include "../ntfs.h"

namespace {

constexpr u32 unit = 65536, sub = 4096;

// The offset bits grow with the position in the sub-block, from 4 up.
int length_shift(u32 pos)
{
	int lg = 0;
	for (u32 i = pos - 1; pos && i >= 0x10; i >>= 1)
		lg++;
	return lg;
}

// One sub-block as tokens (header included): its bytes.
u32 encode_sub_block(const u8 *src, u8 *dst, u16 *last)
{
	u8 *out = dst + 2;
	u32 pos = 0;
	for (u32 i = 0; i < 4096; i++)
		last[i] = 0xFFFF;
	while (pos < sub) {
		u8 *tag = out++;
		*tag = 0;
		for (int bit = 0; bit < 8 && pos < sub; bit++) {
			int lg = length_shift(pos);
			u32 best = 0, back = 0;
			u32 h = pos + 3 <= sub ? ((src[pos] << 4) ^ (src[pos + 1] << 2) ^ src[pos + 2]) & 4095 : 4096;
			if (h < 4096 && last[h] != 0xFFFF && pos - last[h] <= (1u << (4 + lg))) {
				u32 cand = last[h], max = (0xfffu >> lg) + 3, n = 0;
				while (n < max && pos + n < sub && src[cand + n] == src[pos + n])
					n++;
				if (n >= 3)
					best = n, back = pos - cand;
			}
			if (h < 4096)
				last[h] = (u16)pos;
			if (best) {
				u16 token = (u16)(((back - 1) << (12 - lg)) | (best - 3));
				out[0] = (u8)token, out[1] = (u8)(token >> 8);
				out += 2;
				*tag |= (u8)(1 << bit);
				pos += best;
			} else {
				*out++ = src[pos++];
			}
		}
	}
	u32 size = (u32)(out - dst);
	dst[0] = (u8)((size - 3) & 0xff);
	dst[1] = (u8)(0xB0 | ((size - 3) >> 8));
	return size;
}

} // namespace

extern "C" int ntfs_bench_lznt1_unit(u64 *samples, int runs)
{
	u8 *text = (u8 *)vmalloc(3 * unit), *packed = text + unit, *out = text + 2 * unit;
	u16 *last = (u16 *)kmalloc(4096 * sizeof(u16), GFP_KERNEL);
	if (!text || !last) {
		vfree(text);
		kfree(last);
		return 0;
	}
	for (u32 at = 0, line = 0; at < unit; line++)
		at += (u32)snprintf((char *)text + at, unit - at + 1 > 64 ? 64 : unit - at + 1, "line %u of the text\n", line);
	u32 clen = 0;
	for (u32 s = 0; s < unit; s += sub)
		clen += encode_sub_block(text + s, packed + clen, last);
	int n = 0;
	if (!ntfs_decompress(out, unit, packed, clen) && !memcmp(out, text, unit))
		for (; n < runs; n++) {
			u64 t0 = __builtin_ia32_rdtsc();
			int err = ntfs_decompress(out, unit, packed, clen);
			u64 t1 = __builtin_ia32_rdtsc();
			if (err)
				break;
			samples[n] = t1 - t0;
		}
	vfree(text);
	kfree(last);
	return n;
}

namespace {

constexpr const char *bench_node = "/ntfs_bench_dev", *bench_dir = "/ntfs_bench";

// The volume on sdb mounted read-only for the span of a benchmark; an
// inode of a path on it, or none.
struct bench_volume {
	bool mounted = false;

	bench_volume()
	{
		kernel_limit_guard guard;
		(void)sys_unlink(as_user{bench_node});
		(void)sys_mkdir(as_user{bench_dir}, 0755);
		if (!sys_mknod(as_user{bench_node}, S_IFBLK | 0600, new_encode_dev(MKDEV(8, 16))))
			mounted = !sys_mount(as_user{bench_node}, as_user{bench_dir}, as_user{"ntfs"},
					     MS_RDONLY | MS_SILENT, as_user{""});
	}

	~bench_volume()
	{
		kernel_limit_guard guard;
		if (mounted)
			(void)sys_umount(as_user{bench_dir}, 0);
		(void)sys_unlink(as_user{bench_node});
		(void)sys_rmdir(as_user{bench_dir});
	}

	struct inode *get(const char *name)
	{
		char path[64];
		snprintf(path, sizeof(path), "%s/%s", bench_dir, name);
		struct nameidata nd;
		if (!mounted || path_lookup(path, WALK_FOLLOW, &nd))
			return nullptr;
		struct inode *vi = igrab(nd.path.dentry->d_inode);
		path_put(&nd.path);
		return vi;
	}
};

// The record of name in dir, 0 when the look-up fails.
u64 lookup(struct inode *dir, const u16 *uname, u32 len)
{
	struct ntfs_name_match *match = nullptr;
	u64 mref = ntfs_lookup_inode_by_name(dir, uname, len, &match);
	kfree(match);
	return IS_ERR_MREF(mref) ? 0 : MREF(mref);
}

} // namespace

// -1 without the volume.
extern "C" int ntfs_bench_lookup_2000(u64 *samples, int runs)
{
	bench_volume v;
	struct inode *dir = v.get("many"), *last = v.get("many/name1999");
	int n = dir && last ? 0 : -1;
	static const char name[] = "name1999";
	u16 uname[sizeof(name) - 1];
	for (u32 i = 0; i < ARRAY_SIZE(uname); i++)
		uname[i] = (u16)name[i];
	if (!n) {
		mutex_lock(&dir->i_mutex);
		// The first look-up reads the index blocks; it must find the file.
		if (lookup(dir, uname, ARRAY_SIZE(uname)) == last->i_ino)
			for (; n < runs; n++) {
				u64 t0 = __builtin_ia32_rdtsc();
				u64 got = lookup(dir, uname, ARRAY_SIZE(uname));
				u64 t1 = __builtin_ia32_rdtsc();
				if (got != last->i_ino)
					break;
				samples[n] = t1 - t0;
			}
		mutex_unlock(&dir->i_mutex);
	}
	if (dir)
		iput(dir);
	if (last)
		iput(last);
	return n;
}

namespace {

// The buffers a fill gave a private page, let go so the next fill maps
// its blocks again.
void drop_buffers(struct page *page)
{
	lock_page(page);
	if (page_has_buffers(page))
		(void)try_to_free_buffers(page);
	unlock_page(page);
}

// A private page (no cache holds it) filled by the file's readpage and
// waited for: 0 or an error.
int fill(struct inode *vi, struct page *page, u64 *cost)
{
	drop_buffers(page);
	ClearPageUptodate(page);
	lock_page(page);
	u64 t0 = __builtin_ia32_rdtsc();
	int err = vi->i_mapping->a_ops->readpage(nullptr, page);
	if (!err)
		wait_on_page_locked(page);
	u64 t1 = __builtin_ia32_rdtsc();
	*cost = t1 - t0;
	return err ? err : PageUptodate(page) ? 0 : -EIO;
}

} // namespace

// -1 without the volume. The file "s4096" is one mapped 4 KiB cluster.
extern "C" int ntfs_bench_read_cluster(u64 *samples, int runs)
{
	bench_volume v;
	struct inode *vi = v.get("s4096");
	struct page *page = vi ? alloc_page(GFP_KERNEL) : nullptr;
	u8 *first = page ? (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL) : nullptr;
	int n = first && NTFS_SB(vi->i_sb)->cluster_bytes == 4096 ? 0 : -1;
	u64 cost;
	if (!n) {
		page->mapping = vi->i_mapping;
		page->index = 0;
		// The cluster in the device's cache, as a path that reads the
		// volume directly leaves it: the fills copy from there.
		struct ntfs_inode_info *ni = NTFS_I(vi);
		if (!ntfs_read_runs(ni->vol, &ni->runs, 0, first, PAGE_SIZE) && !fill(vi, page, &cost)) {
			memcpy(first, page_address(page), PAGE_SIZE);
			for (; n < runs; n++) {
				memset(page_address(page), 0, PAGE_SIZE);
				if (fill(vi, page, &samples[n]) || memcmp(first, page_address(page), PAGE_SIZE))
					break;
			}
		}
		drop_buffers(page);
		page->mapping = nullptr;
	}
	if (page)
		__free_page(page);
	kfree(first);
	if (vi)
		iput(vi);
	return n;
}

// "ktest=ntfs_bench": the three alone, quicker than the whole of
// "ktest=bench"; here a missing volume fails.
namespace {

constexpr int bench_runs = 1001;
u64 bench_samples[bench_runs];

int cmp_u64(const void *a, const void *b)
{
	u64 x = *(const u64 *)a, y = *(const u64 *)b;
	return x < y ? -1 : x > y;
}

void median(struct ktest *t, const char *what, int (*sampler)(u64 *, int))
{
	int n = sampler(bench_samples, bench_runs);
	if (n < bench_runs) {
		ktest_fail(t, __FILE__, __LINE__, "%s: %d of %d runs", what, n, bench_runs);
		return;
	}
	sort(bench_samples, n, sizeof(bench_samples[0]), cmp_u64, nullptr);
	printk(KERN_INFO "bench: %s: median %llu cycles (%d runs)\n", what,
	       (unsigned long long)bench_samples[n / 2], n);
}

void lookup_2000(struct ktest *t) { median(t, "ntfs_lookup_2000", ntfs_bench_lookup_2000); }
void read_cluster(struct ktest *t) { median(t, "ntfs_read_cluster", ntfs_bench_read_cluster); }
void lznt1_unit(struct ktest *t) { median(t, "ntfs_lznt1_unit", ntfs_bench_lznt1_unit); }

} // namespace

KTEST_SUITE_EXPLICIT(ntfs_bench, "ntfs_bench", KTEST_LATE, {"ntfs_lookup_2000", lookup_2000},
		     {"ntfs_read_cluster", read_cluster}, {"ntfs_lznt1_unit", lznt1_unit});
