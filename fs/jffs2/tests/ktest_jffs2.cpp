// JFFS2 mounted on the test flash, reaching the records no program sees:
// reservations and the pending-erase loop, erase failures, the write
// buffer and fsync, the nodes writes leave, mount-time checks and
// refusals, and inodes whose nodes on flash disagree (a size below the
// data, a symbolic link with two data nodes, a directory whose inode
// nodes are gone, a name of an inode that has none).
#include "../../../drivers/mtd/tests/testflash.h"
#include "../jffs2_fs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/namei.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/statfs.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/writeback.h>

namespace {

constexpr const char *DIR = "/ktest_jffs2";

// A registered test flash and JFFS2 on it at DIR, mounted again on demand.
struct flash_mount {
	struct ktest *t;
	struct testflash *tf = nullptr;
	bool registered = false, mounted = false;
	char dev[16] = {};

	flash_mount(struct ktest *tt, const char *desc, bool now = true) : t(tt)
	{
		char buf[96];
		strlcpy(buf, desc, sizeof(buf));
		tf = testflash_create(buf);
		if (IS_ERR(tf)) {
			ktest_fail(t, __FILE__, __LINE__, "testflash_create(%s): %ld", desc, PTR_ERR(tf));
			tf = nullptr;
			return;
		}
		registered = add_mtd_device(&tf->mtd) == 0;
		KEXPECT(t, registered);
		snprintf(dev, sizeof(dev), "mtd%d", tf->mtd.index);
		(void)sys_mkdir(as_user{DIR}, 0755);
		if (registered && now)
			KEXPECT_EQ(t, mount(), 0);
	}
	~flash_mount()
	{
		umount();
		(void)sys_rmdir(as_user{DIR});
		if (registered)
			KEXPECT_EQ(t, del_mtd_device(&tf->mtd), 0);
		if (tf)
			testflash_destroy(tf);
	}
	long mount(const char *name = nullptr)
	{
		long err = sys_mount(as_user{name ? name : dev}, as_user{DIR}, as_user{"jffs2"}, 0, as_user{""});
		mounted = err == 0;
		return err;
	}
	void umount()
	{
		if (mounted)
			KEXPECT_EQ(t, sys_umount(as_user{DIR}, 0), 0);
		mounted = false;
	}
	void remount()
	{
		umount();
		KEXPECT_EQ(t, mount(), 0);
	}
};

// An open file of the mount and its records.
struct open_file {
	long fd;
	struct file *file = nullptr;
	open_file(struct ktest *t, const char *path, int flags) : fd(sys_open(as_user{path}, flags, 0644))
	{
		KEXPECT(t, fd >= 0);
		if (fd >= 0)
			file = fget((unsigned)fd);
	}
	~open_file()
	{
		if (file)
			fput(file);
		if (fd >= 0)
			(void)sys_close((unsigned)fd);
	}
	struct inode *inode() const { return file->f_dentry->d_inode; }
	struct jffs2_fs_info *c() const { return JFFS2_SB_INFO(inode()->i_sb); }
	struct jffs2_inode_info *f() const { return JFFS2_INODE_INFO(inode()); }
};

u32 count_list(struct jffs2_fs_info *c, struct list_head *head)
{
	spin_guard g(c->erase_completion_lock);
	u32 n = 0;
	for (struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

// The mount's erases (an erased flash queues every block) all finished.
void settle_erases(struct jffs2_fs_info *c)
{
	for (;;) {
		{
			spin_guard g(c->erase_completion_lock);
			if (!c->nr_erasing_blocks)
				return;
		}
		jffs2_erase_pending_blocks(c, 1);
	}
}

void fill_noise(u8 *buf, size_t len, u32 seed)
{
	for (size_t i = 0; i < len; i++) {
		seed ^= seed << 13;
		seed ^= seed >> 17;
		seed ^= seed << 5;
		buf[i] = (u8)seed;
	}
}

// One data node of len bytes zlib cannot shrink, at *pos of the file.
int write_node(const open_file &o, u32 *pos, u32 len)
{
	static u8 buf[4096];
	fill_noise(buf, len, *pos + 1);
	struct jffs2_raw_inode ri = {};
	ri.ino = (u32)o.inode()->i_ino;
	ri.mode = o.inode()->i_mode;
	ri.isize = *pos;
	u32 retlen = 0;
	int err = jffs2_write_inode_range(o.c(), o.f(), &ri, buf, *pos, len, &retlen);
	*pos += retlen;
	return err ? err : retlen == len ? 0 : -EIO;
}

u32 nextblock_free(struct jffs2_fs_info *c)
{
	spin_guard g(c->erase_completion_lock);
	return c->nextblock ? c->nextblock->free_size : 0;
}

// Fills the block being written to 80 free bytes, then claims 100.
u32 fill_then_claim(struct ktest *t, const open_file &o)
{
	struct jffs2_fs_info *c = o.c();
	settle_erases(c);
	u32 pos = 0;
	KEXPECT_EQ(t, write_node(o, &pos, 16), 0);
	// Nodes of 68 header bytes and data until 80 bytes are left.
	for (u32 left = nextblock_free(c) - 80; left && !t->failures; left = nextblock_free(c) - 80) {
		u32 data = left > JFFS2_INODE_SIZE + 4096 ? min(4096u, left - 72 - JFFS2_INODE_SIZE) : left - JFFS2_INODE_SIZE;
		KEXPECT_EQ(t, write_node(o, &pos, data), 0);
	}
	struct jffs2_block *full = c->nextblock;
	KEXPECT_EQ(t, full->free_size, 80);
	const u32 wasted = full->wasted_size, dirty = full->dirty_size;
	u32 len = 0;
	KEXPECT_EQ(t, jffs2_claim_space(c, 100, &len, ALLOC_NORMAL), 0);
	jffs2_complete_reservation(c);
	KEXPECT(t, c->nextblock != full);
	KEXPECT_EQ(t, full->free_size, 0);
	KEXPECT_EQ(t, full->wasted_size + full->dirty_size, wasted + dirty + 80);
	KEXPECT_EQ(t, len, c->sector_size - c->cleanmarker_size);
	jffs2_dbg_acct_sanity_check(c, full);
	return pos;
}

void claim_past_the_free_tail_wastes_it(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	u32 size = 0;
	{
		open_file o(t, "/ktest_jffs2/f", O_CREAT | O_RDWR);
		if (!o.file)
			return;
		size = fill_then_claim(t, o);
	}
	// Nothing was lost to the wasted tail: the next mount reads it all.
	m.remount();
	open_file again(t, "/ktest_jffs2/f", O_RDONLY);
	if (again.file)
		KEXPECT_EQ(t, (u32)again.inode()->i_size, size);
}

// Blocks of one file's data, queued for erasing by its removal.
void queue_blocks_by_unlink(struct ktest *t, struct jffs2_fs_info *c, u32 blocks = 4)
{
	{
		open_file o(t, "/ktest_jffs2/big", O_CREAT | O_RDWR);
		if (!o.file)
			return;
		u32 pos = 0;
		while (pos < blocks * c->sector_size && !t->failures)
			KEXPECT_EQ(t, write_node(o, &pos, 4096), 0);
	}
	KEXPECT_EQ(t, sys_unlink(as_user{"/ktest_jffs2/big"}), 0);
	// Buffered flash erases emptied blocks only once the deletion is out.
	mutex_lock(&c->alloc_sem);
	(void)jffs2_flush_wbuf_pad(c);
	mutex_unlock(&c->alloc_sem);
	// One emptied block in 128 waits on the erasable list: queue it too.
	spin_guard g(c->erase_completion_lock);
	while (!list_empty(&c->erasable_list)) {
		list_move_tail(c->erasable_list.next, &c->erase_pending_list);
		c->nr_erasing_blocks++;
	}
}

// With count 1 the loop checks one finished block and returns, though
// more are waiting.
void erase_loop_checks_one_block_for_count_one(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
	if (!root.file)
		return;
	struct jffs2_fs_info *c = root.c();
	settle_erases(c);
	queue_blocks_by_unlink(t, c);
	// The periodic write-back (under the superblock's lock) and the
	// collector (under alloc_sem) finish erases too: kept out, however
	// long the waits below take.
	lock_super(c->os_priv);
	mutex_lock(&c->alloc_sem);
	const u32 queued = count_list(c, &c->erase_pending_list);
	KEXPECT(t, queued >= 2);
	const u32 free_before = count_list(c, &c->free_list);
	// Held, none finishes while the loop still starts the others.
	testflash_hold_erases(m.tf, true);
	jffs2_erase_pending_blocks(c, 0); // starts them all, waits for none
	KEXPECT_EQ(t, count_list(c, &c->erasing_list), queued);
	testflash_hold_erases(m.tf, false);
	ktest_wait_until([&] { return count_list(c, &c->erasing_list) == 0; });
	const u32 complete = count_list(c, &c->erase_complete_list);
	KEXPECT_EQ(t, complete, queued);
	jffs2_erase_pending_blocks(c, 1);
	KEXPECT_EQ(t, count_list(c, &c->erase_complete_list), complete - 1);
	KEXPECT_EQ(t, count_list(c, &c->free_list), free_before + queued - (complete - 1));
	mutex_unlock(&c->alloc_sem);
	unlock_super(c->os_priv);
	settle_erases(c);
	KEXPECT_EQ(t, count_list(c, &c->free_list), free_before + queued);
}

struct jffs2_node_frag *last_frag(struct jffs2_inode_info *f) { return frag_last(&f->fragtree); }

// The newest node's size wins over older data reaching further; the
// fragments past it leave the tree (their node stays on flash).
void size_below_the_data_cuts_the_tree(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	static char data[4096], back[4096];
	fill_noise(reinterpret_cast<u8 *>(data), sizeof(data), 9);
	{
		open_file o(t, "/ktest_jffs2/f", O_CREAT | O_RDWR);
		if (!o.file)
			return;
		KEXPECT_EQ(t, sys_pwrite64((unsigned)o.fd, as_user{data}, 4096, 0), 4096);
		KEXPECT_EQ(t, sys_ftruncate((unsigned)o.fd, 1000), 0);
	}
	m.remount();
	open_file o(t, "/ktest_jffs2/f", O_RDONLY);
	if (!o.file)
		return;
	KEXPECT_EQ(t, o.inode()->i_size, 1000);
	struct jffs2_node_frag *last = last_frag(o.f());
	KEXPECT(t, last && last->ofs + last->size == 1000);
	KEXPECT_EQ(t, sys_pread64((unsigned)o.fd, as_user{back}, sizeof(back), 0), 1000);
	KEXPECT(t, !memcmp(back, data, 1000));
}

long inode_number(const char *path)
{
	struct stat st;
	long err = sys_newlstat(as_user{path}, as_user{&st});
	return err ? err : (long)st.st_ino;
}

// A second data node for a symbolic link, as no writer makes one.
void write_second_target(struct ktest *t, struct super_block *sb, unsigned long ino)
{
	struct inode *inode = jffs2_get_vfs_inode(sb, ino);
	KEXPECT(t, !IS_ERR(inode));
	if (IS_ERR(inode))
		return;
	struct jffs2_fs_info *c = JFFS2_SB_INFO(sb);
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	static const unsigned char target[] = "other";
	struct jffs2_raw_inode ri = {};
	ri.magic = JFFS2_MAGIC_BITMASK;
	ri.nodetype = JFFS2_NODETYPE_INODE;
	ri.totlen = sizeof(ri) + 5;
	ri.hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(&ri));
	ri.ino = (u32)ino;
	ri.version = ++f->inocache->highest_version;
	ri.mode = inode->i_mode;
	ri.isize = ri.csize = ri.dsize = 5;
	ri.data_crc = jffs2_crc(target, 5);
	ri.node_crc = jffs2_crc(&ri, 60);
	u32 len = 0;
	KEXPECT_EQ(t, jffs2_claim_space(c, ri.totlen, &len, ALLOC_NORMAL), 0);
	if (!t->failures) {
		struct jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, target, 5, ALLOC_NORMAL);
		KEXPECT(t, !IS_ERR(fn));
		if (!IS_ERR(fn))
			jffs2_free_full_dnode(fn);
		jffs2_complete_reservation(c);
	}
	iput(inode);
}

// The node of an inode that makes it what it is, obsoleted on flash.
void obsolete_metadata(struct ktest *t, const char *path)
{
	open_file o(t, path, O_RDONLY | O_DIRECTORY);
	if (!o.file)
		return;
	struct jffs2_inode_info *f = o.f();
	mutex_lock(&f->sem);
	KEXPECT(t, f->metadata != nullptr);
	if (f->metadata) {
		jffs2_mark_node_obsolete(o.c(), f->metadata->raw);
		jffs2_free_full_dnode(f->metadata);
		f->metadata = nullptr;
	}
	mutex_unlock(&f->sem);
}

// A symbolic link with two data nodes does not load; a directory whose
// inode nodes are gone but which still has names loads as 040755.
void inodes_whose_nodes_disagree(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	KEXPECT_EQ(t, sys_symlink(as_user{"target"}, as_user{"/ktest_jffs2/l"}), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_jffs2/d"}, 0700), 0);
	{
		open_file x(t, "/ktest_jffs2/d/x", O_CREAT | O_RDWR);
	}
	long ino = inode_number("/ktest_jffs2/l");
	KEXPECT(t, ino > 0);
	{
		open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
		if (ino > 0 && root.file)
			write_second_target(t, root.inode()->i_sb, (unsigned long)ino);
	}
	obsolete_metadata(t, "/ktest_jffs2/d");
	m.remount();
	char buf[16];
	KEXPECT_EQ(t, sys_readlink(as_user{"/ktest_jffs2/l"}, as_user{buf}, sizeof(buf)), -EIO);
	struct stat st = {};
	KEXPECT_EQ(t, sys_newlstat(as_user{"/ktest_jffs2/d"}, as_user{&st}), 0);
	KEXPECT_EQ(t, st.st_mode, S_IFDIR | 0755);
	KEXPECT_EQ(t, sys_newlstat(as_user{"/ktest_jffs2/d/x"}, as_user{&st}), 0);
	KEXPECT(t, S_ISREG(st.st_mode));
}

// The names a mount is given, each refused with its own error and line.
void mount_refusals(struct ktest *t)
{
	const char *node = "/ktest_jffs2_ram";
	(void)sys_unlink(as_user{node});
	KEXPECT_EQ(t, sys_mknod(as_user{node}, S_IFBLK | 0600, new_encode_dev(MKDEV(1, 0))), 0);
	struct row {
		const char *desc, *name;
		long err;
		const char *line;
	} const rows[] = {
		{"size=0x100000,erase=0x10000", "mtd:nosuch", -ENOENT, "MTD: MTD device with name \"nosuch\" not found."},
		{"size=0x100000,erase=0x10000", "mtd7", -ENODEV, nullptr},
		{"size=0x100000,erase=0x10000", node, -EINVAL, "MTD: Attempt to mount non-MTD device \"/ktest_jffs2_ram\""},
		{"size=0x100000,erase=0x10000", "mtd:testflash", 0, nullptr},
		{"size=0x40000,erase=0x10000", nullptr, -EINVAL, "jffs2: Too few erase blocks (4)"},
	};
	for (const row &w : rows) {
		flash_mount m(t, w.desc, false);
		if (!m.registered)
			continue;
		ktest_capture_start();
		long err = m.mount(w.name);
		const char *log = ktest_capture_stop();
		KEXPECT_EQ(t, err, w.err);
		if (w.line)
			KEXPECT_STR_CONTAINS(t, log, w.line);
	}
	(void)sys_unlink(as_user{node});
}

// 1 MiB in 64 KiB blocks, each with its 12-byte marker: 16 × 65524 bytes
// free less the write reserve of 3 blocks is 207 whole 4 KiB blocks.
void statfs_of_an_empty_flash(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	{
		open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
		if (!root.file)
			return;
		settle_erases(root.c());
		KEXPECT_EQ(t, root.c()->resv_blocks_write, 3);
	}
	struct kstatfs st = {};
	KEXPECT_EQ(t, sys_statfs(as_user{DIR}, as_user{&st}), 0);
	KEXPECT_EQ(t, st.f_type, JFFS2_SUPER_MAGIC);
	KEXPECT_EQ(t, st.f_bsize, 4096);
	KEXPECT_EQ(t, st.f_blocks, 256);
	KEXPECT_EQ(t, st.f_bfree, 207);
	KEXPECT_EQ(t, st.f_bavail, 207);
	KEXPECT_EQ(t, st.f_files, 0);
	KEXPECT_EQ(t, st.f_namelen, 254);
	// About 1 MiB free against a reserve of 2 MiB: nothing to offer.
	open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
	if (!root.file)
		return;
	struct jffs2_fs_info *c = root.c();
	WRITE_ONCE(c->resv_blocks_write, 32);
	KEXPECT_EQ(t, sys_statfs(as_user{DIR}, as_user{&st}), 0);
	WRITE_ONCE(c->resv_blocks_write, 3);
	KEXPECT_EQ(t, st.f_bfree, 0);
	KEXPECT_EQ(t, st.f_bavail, 0);
}

// Blocks the mount erased carry a marker of the marker's size, and the
// next scan finds each holding only that marker: free.
void erased_blocks_scan_as_marked_and_free(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	{
		open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
		if (!root.file)
			return;
		settle_erases(root.c());
	}
	m.remount();
	open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
	if (!root.file)
		return;
	struct jffs2_fs_info *c = root.c();
	KEXPECT_EQ(t, count_list(c, &c->free_list), 16);
	KEXPECT_EQ(t, c->free_size, 16 * (0x10000 - 12));
	static const u8 marker[] = {0x85, 0x19, 0x03, 0x20, 0x0c, 0x00, 0x00, 0x00};
	spin_guard g(c->erase_completion_lock);
	for (struct list_head *p = c->free_list.next; p != &c->free_list; p = p->next) {
		struct jffs2_block *jeb = list_entry(p, struct jffs2_block, list);
		KEXPECT_EQ(t, jeb->used_size, 12);
		KEXPECT_EQ(t, jeb->free_size, 0x10000 - 12);
		KEXPECT(t, jeb->first_node && jeb->first_node == jeb->last_node);
		KEXPECT(t, !memcmp(m.tf->store + jeb->offset, marker, sizeof(marker)));
	}
}

// The scan files blocks in offset order; the mount then turns each list
// by the versions every scan so far has met, so writing starts elsewhere.
void lists_rotated_after_mount(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	{
		open_file o(t, "/ktest_jffs2/rot", O_CREAT | O_RDWR);
		if (!o.file)
			return;
		settle_erases(o.c());
		u32 pos = 0;
		while (pos < 3 * 0x10000 && !t->failures)
			KEXPECT_EQ(t, write_node(o, &pos, 4096), 0);
	}
	m.remount();
	open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
	if (!root.file)
		return;
	struct jffs2_fs_info *c = root.c();
	const u32 value = jffs2_pseudo_random_value();
	KEXPECT(t, value != 0);
	spin_guard g(c->erase_completion_lock);
	struct list_head *lists[] = {&c->clean_list, &c->free_list};
	for (struct list_head *head : lists) {
		u32 ofs[16], n = 0;
		for (struct list_head *p = head->next; p != head && n < 16; p = p->next)
			ofs[n++] = list_entry(p, struct jffs2_block, list)->offset;
		KEXPECT(t, n >= 2);
		if (n < 2)
			continue;
		// The smallest offset comes right after the (value mod n + 1)-th.
		u32 start = (value % n + 1) % n, low = 0;
		for (u32 i = 1; i < n; i++)
			if (ofs[i] < ofs[low])
				low = i;
		KEXPECT_EQ(t, (n - low) % n, start);
		for (u32 i = 1; i < n; i++)
			KEXPECT(t, ofs[(low + i) % n] > ofs[(low + i - 1) % n]);
	}
}

// On NAND a small node waits in the write buffer: reads see it there
// before the flash has it; a sync pads the page, the pad counted wasted.
void nand_buffer_reads_and_sync_pad(struct ktest *t)
{
	flash_mount m(t, "type=nand,size=0x200000,erase=0x20000");
	if (!m.mounted)
		return;
	open_file o(t, "/ktest_jffs2/f", O_CREAT | O_RDWR);
	if (!o.file)
		return;
	struct jffs2_fs_info *c = o.c();
	settle_erases(c);
	mutex_lock(&c->alloc_sem);
	(void)jffs2_flush_wbuf_pad(c); // the creation's nodes out of the way
	mutex_unlock(&c->alloc_sem);
	u32 pos = 0;
	KEXPECT_EQ(t, write_node(o, &pos, 100), 0);
	struct jffs2_node_frag *frag = frag_first(&o.f()->fragtree);
	if (!frag || !frag->node) {
		ktest_fail(t, __FILE__, __LINE__, "no data node");
		return;
	}
	const u32 ofs = ref_offset(frag->node->raw);
	struct jffs2_unknown_node hdr = {};
	KEXPECT_EQ(t, jffs2_flash_read(c, ofs, sizeof(hdr), &hdr), 0);
	KEXPECT_EQ(t, hdr.magic, JFFS2_MAGIC_BITMASK);
	KEXPECT_EQ(t, hdr.totlen, JFFS2_INODE_SIZE + 100);
	KEXPECT_EQ(t, m.tf->store[ofs], 0xFF);
	struct jffs2_block *jeb = c->nextblock;
	const u32 wasted = jeb->wasted_size + jeb->dirty_size;
	const u32 page_end = (ofs / 2048 + 1) * 2048, pad = page_end - (ofs + PAD(hdr.totlen));
	mutex_lock(&c->alloc_sem);
	KEXPECT_EQ(t, jffs2_flush_wbuf_pad(c), 0);
	mutex_unlock(&c->alloc_sem);
	KEXPECT_EQ(t, jeb->wasted_size + jeb->dirty_size, wasted + pad);
	KEXPECT_EQ(t, jffs2_write_address(c), page_end);
	KEXPECT(t, !memcmp(m.tf->store + ofs, &hdr, sizeof(hdr)));
	u16 pad_type = 0;
	memcpy(&pad_type, m.tf->store + ofs + PAD(hdr.totlen) + 2, 2);
	KEXPECT_EQ(t, pad_type, JFFS2_NODETYPE_PADDING);
	jffs2_dbg_acct_sanity_check(c, jeb);
}

// A mount of an erased flash queues every block's erase and the unmount
// follows at once: the device's callbacks have all run when it returns,
// as they reach the mount's block records.
void umount_waits_for_the_erases(struct ktest *t)
{
	static const char *const descs[] = {"size=0x100000,erase=0x10000", "type=ecc,size=0x100000,erase=0x10000"};
	for (const char *desc : descs) {
		flash_mount m(t, desc);
		if (!m.mounted)
			continue;
		m.umount();
		spin_guard g(m.tf->lock);
		KEXPECT(t, !m.tf->erase_queue);
		u32 erased = 0;
		for (u32 b = 0; b < m.tf->nblocks; b++)
			erased += m.tf->erase_count[b];
		KEXPECT_EQ(t, erased, m.tf->nblocks);
	}
}

bool on_list(struct jffs2_fs_info *c, struct list_head *head, struct jffs2_block *jeb)
{
	spin_guard g(c->erase_completion_lock);
	for (struct list_head *p = head->next; p != head; p = p->next)
		if (p == &jeb->list)
			return true;
	return false;
}

u32 occurrences(const char *log, const char *what)
{
	u32 n = 0;
	for (const char *p = log; (p = strstr(p, what)); p += strlen(what))
		n++;
	return n;
}

// An erase the device refuses with -EROFS ends the block on the bad list at
// once; on NAND a failure at a known address first requeues the block,
// the second marks it bad on the device too. Either way it counts as bad.
void erase_failures_end_on_bad(struct ktest *t)
{
	struct row {
		const char *desc, *fault, *failure;
		u32 failures;
		bool marked;
		const char *line;
	} const rows[] = {
		{"size=0x100000,erase=0x10000", "fail_erase=%u:1:-30", "failed immediately", 1, false,
		 "failed immediately: -EROFS. Is the sector locked?"},
		{"type=nand,size=0x200000,erase=0x20000", "fail_erase=%u:2", "state != MTD_ERASE_DONE", 2, true,
		 "JFFS2: marking eraseblock at"},
	};
	for (const row &w : rows) {
		flash_mount m(t, w.desc);
		if (!m.mounted)
			continue;
		open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
		if (!root.file)
			continue;
		struct jffs2_fs_info *c = root.c();
		settle_erases(c);
		queue_blocks_by_unlink(t, c, 3);
		struct jffs2_block *jeb = nullptr;
		{
			spin_guard g(c->erase_completion_lock);
			if (!list_empty(&c->erase_pending_list))
				jeb = list_entry(c->erase_pending_list.next, struct jffs2_block, list);
		}
		KEXPECT(t, jeb != nullptr);
		if (!jeb)
			continue;
		const u32 b = jeb->offset / c->sector_size, bad_before = c->bad_size;
		char fault[40];
		snprintf(fault, sizeof(fault), w.fault, b);
		KEXPECT_EQ(t, testflash_set_fault(m.tf, fault), 0);
		ktest_capture_start();
		for (int i = 0; i < 500 && !on_list(c, &c->bad_list, jeb); i++) {
			jffs2_erase_pending_blocks(c, 0);
			msleep(10);
		}
		const char *log = ktest_capture_stop();
		KEXPECT(t, on_list(c, &c->bad_list, jeb));
		KEXPECT_STR_CONTAINS(t, log, w.line);
		KEXPECT_EQ(t, occurrences(log, w.failure), w.failures);
		KEXPECT_EQ(t, c->bad_size, bad_before + c->sector_size);
		KEXPECT_EQ(t, m.tf->bad[b] != 0, w.marked);
		settle_erases(c);
		KEXPECT_EQ(t, count_list(c, &c->bad_list), 1);
	}
}

struct jffs2_raw_inode node_header(struct jffs2_fs_info *c, const struct jffs2_full_dnode *fn)
{
	struct jffs2_raw_inode ri = {};
	(void)jffs2_flash_read(c, ref_offset(fn->raw), sizeof(ri), &ri);
	return ri;
}

// A range write in page pieces, each node's size the furthest end written
// so far; whole pages and a tail ending the file are pristine, a part of
// a page is not.
void range_writes_cut_at_pages(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	struct row {
		u32 ofs, len;
		struct {
			u32 ofs, dsize, isize, state;
		} nodes[3];
	} const rows[] = {
		{100, 10000, {{100, 3996, 4096, REF_IN_USE}, {4096, 4096, 8192, REF_PRISTINE}, {8192, 1908, 10100, REF_PRISTINE}}},
		{0, 4096, {{0, 4096, 4096, REF_PRISTINE}}},
		{10, 100, {{10, 100, 110, REF_IN_USE}}},
	};
	static u8 data[10000];
	fill_noise(data, sizeof(data), 5);
	int i = 0;
	for (const row &w : rows) {
		char path[32];
		snprintf(path, sizeof(path), "/ktest_jffs2/r%d", i++);
		open_file o(t, path, O_CREAT | O_RDWR);
		if (!o.file)
			continue;
		struct jffs2_raw_inode ri = {};
		ri.ino = (u32)o.inode()->i_ino;
		ri.mode = o.inode()->i_mode;
		u32 retlen = 0;
		KEXPECT_EQ(t, jffs2_write_inode_range(o.c(), o.f(), &ri, data, w.ofs, w.len, &retlen), 0);
		KEXPECT_EQ(t, retlen, w.len);
		struct jffs2_node_frag *frag = frag_first(&o.f()->fragtree);
		for (const auto &want : w.nodes) {
			if (!want.dsize)
				break;
			while (frag && !frag->node)
				frag = frag_next(frag); // the hole before the data
			KEXPECT(t, frag != nullptr);
			if (!frag)
				break;
			struct jffs2_raw_inode got = node_header(o.c(), frag->node);
			KEXPECT_EQ(t, got.offset, want.ofs);
			KEXPECT_EQ(t, got.dsize, want.dsize);
			KEXPECT_EQ(t, got.isize, want.isize);
			KEXPECT_EQ(t, ref_flags(frag->node->raw), want.state);
			frag = frag_next(frag);
		}
		KEXPECT(t, !frag);
	}
}

struct jffs2_node_ref *ref_at(struct jffs2_fs_info *c, u32 ofs)
{
	spin_guard g(c->erase_completion_lock);
	for (struct jffs2_node_ref *r = c->blocks[ofs / c->sector_size].first_node; r; r = ref_next(r))
		if (ref_offset(r) == ofs)
			return r;
	return nullptr;
}

// A name for an inode number no node has, as no writer makes one.
u32 write_dangling_name(struct ktest *t, const open_file &root, const char *name)
{
	struct jffs2_fs_info *c = root.c();
	struct jffs2_inode_info *dir_f = root.f();
	const u32 len = (u32)strlen(name);
	u32 alloclen = 0;
	KEXPECT_EQ(t, jffs2_claim_space(c, sizeof(struct jffs2_raw_dirent) + len, &alloclen, ALLOC_NORMAL), 0);
	if (t->failures)
		return 0;
	struct jffs2_raw_dirent rd = {};
	rd.magic = JFFS2_MAGIC_BITMASK;
	rd.nodetype = JFFS2_NODETYPE_DIRENT;
	rd.totlen = sizeof(rd) + len;
	rd.hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(&rd));
	rd.pino = 1;
	rd.ino = 999;
	rd.nsize = (u8)len;
	rd.type = S_IFREG >> 12;
	mutex_lock(&dir_f->sem);
	rd.version = ++dir_f->inocache->highest_version;
	rd.node_crc = jffs2_crc(&rd, 32);
	rd.name_crc = jffs2_crc(name, len);
	struct jffs2_dirent_entry *fd =
		jffs2_write_dirent(c, dir_f, &rd, reinterpret_cast<const unsigned char *>(name), len, ALLOC_NORMAL);
	mutex_unlock(&dir_f->sem);
	jffs2_complete_reservation(c);
	KEXPECT(t, !IS_ERR(fd));
	if (IS_ERR(fd))
		return 0;
	u32 ofs = ref_offset(fd->raw);
	kfree(fd);
	return ofs;
}

// The build drops a name whose inode has no nodes: obsolete, not listed.
void name_of_a_missing_inode_is_dropped(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	u32 ofs = 0;
	{
		open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
		if (!root.file)
			return;
		ofs = write_dangling_name(t, root, "ghost");
	}
	if (!ofs)
		return;
	m.remount();
	struct stat st;
	KEXPECT_EQ(t, sys_newlstat(as_user{"/ktest_jffs2/ghost"}, as_user{&st}), -ENOENT);
	open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
	if (!root.file)
		return;
	struct jffs2_node_ref *r = ref_at(root.c(), ofs);
	KEXPECT(t, r && ref_obsolete(r));
}

struct span {
	u32 ofs, end;
	u8 compr;
};

// The fragments that hold a node, as (start, end, compression) in order.
int spans_of(const open_file &o, struct span *out, int room)
{
	int n = 0;
	for (struct jffs2_node_frag *f = frag_first(&o.f()->fragtree); f && n < room; f = frag_next(f)) {
		if (!f->node)
			continue;
		out[n++] = {f->ofs, f->ofs + f->size, node_header(o.c(), f->node).compr};
	}
	return n;
}

// Page writes through the VFS: a write past the end first fills the gap
// up to its page with a zero-fill node; a write reaching a page's end
// rewrites the whole page.
void page_writes_leave_these_nodes(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	static char data[4096];
	fill_noise(reinterpret_cast<u8 *>(data), sizeof(data), 3);
	struct span got[4];
	{
		open_file o(t, "/ktest_jffs2/far", O_CREAT | O_RDWR);
		if (!o.file)
			return;
		KEXPECT_EQ(t, sys_pwrite64((unsigned)o.fd, as_user{data}, 10, 10000), 10);
		KEXPECT_EQ(t, spans_of(o, got, 4), 2);
		KEXPECT(t, got[0].ofs == 0 && got[0].end == 8192 && got[0].compr == JFFS2_COMPR_ZERO);
		KEXPECT(t, got[1].ofs >= 8192 && got[1].end == 10010);
	}
	{
		open_file o(t, "/ktest_jffs2/append", O_CREAT | O_RDWR);
		if (!o.file)
			return;
		KEXPECT_EQ(t, sys_pwrite64((unsigned)o.fd, as_user{data}, 4090, 0), 4090);
		KEXPECT_EQ(t, sys_pwrite64((unsigned)o.fd, as_user{data}, 10, 4090), 10);
		KEXPECT_EQ(t, spans_of(o, got, 4), 2);
		KEXPECT(t, got[0].ofs == 0 && got[0].end == 4096);
		KEXPECT(t, got[1].ofs == 4096 && got[1].end == 4100);
		// One node covers the first page: the 4090-byte one is gone.
		struct jffs2_node_frag *first = frag_first(&o.f()->fragtree);
		KEXPECT(t, first && first->node && first->node->size == 4096);
	}
	// A set-group-id directory hands its group and, to directories, the bit.
	KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_jffs2/g"}, 0755), 0);
	KEXPECT_EQ(t, sys_chown(as_user{"/ktest_jffs2/g"}, 0, 5), 0);
	KEXPECT_EQ(t, sys_chmod(as_user{"/ktest_jffs2/g"}, 02755), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_jffs2/g/sub"}, 0755), 0);
	m.remount();
	struct stat st = {};
	KEXPECT_EQ(t, sys_newlstat(as_user{"/ktest_jffs2/g/sub"}, as_user{&st}), 0);
	KEXPECT_EQ(t, st.st_gid, 5);
	KEXPECT(t, st.st_mode & S_ISGID);
}

// fsync of a file whose node waits in the write buffer puts it on the
// flash itself, on each buffered kind.
void fsync_puts_the_node_on_flash(struct ktest *t)
{
	static const char *const descs[] = {"type=nand,size=0x200000,erase=0x20000", "type=ecc,size=0x100000,erase=0x10000"};
	static char data[100];
	fill_noise(reinterpret_cast<u8 *>(data), sizeof(data), 11); // stored as it is
	for (const char *desc : descs) {
		flash_mount m(t, desc);
		if (!m.mounted)
			continue;
		open_file o(t, "/ktest_jffs2/f", O_CREAT | O_RDWR);
		if (!o.file)
			continue;
		settle_erases(o.c());
		// The periodic write-back flushes the buffer too: kept out (it runs
		// under the superblock's lock) until the flash has been looked at.
		lock_super(o.c()->os_priv);
		KEXPECT_EQ(t, sys_pwrite64((unsigned)o.fd, as_user{data}, sizeof(data), 0), (long)sizeof(data));
		struct jffs2_node_frag *frag = frag_first(&o.f()->fragtree);
		KEXPECT(t, frag && frag->node);
		if (!frag || !frag->node) {
			unlock_super(o.c()->os_priv);
			continue;
		}
		const u32 ofs = ref_offset(frag->node->raw);
		if (m.tf->mtd.type == MTD_TYPE_NAND)
			KEXPECT_EQ(t, m.tf->store[ofs + 4], 0xFF); // a page holds it whole: still buffered
		unlock_super(o.c()->os_priv);
		KEXPECT_EQ(t, sys_fsync((unsigned)o.fd), 0);
		struct jffs2_raw_inode ri = {};
		memcpy(&ri, m.tf->store + ofs, sizeof(ri));
		KEXPECT_EQ(t, ri.magic, JFFS2_MAGIC_BITMASK);
		KEXPECT_EQ(t, ri.nodetype, JFFS2_NODETYPE_INODE);
		KEXPECT_EQ(t, ri.dsize, sizeof(data));
		KEXPECT_EQ(t, ri.csize, sizeof(data));
		KEXPECT(t, !memcmp(m.tf->store + ofs + JFFS2_INODE_SIZE, data, sizeof(data)));
	}
}

// Unchecked space after a mount.

u32 inodes_unchecked(struct jffs2_fs_info *c)
{
	spin_guard g(c->inocache_lock);
	u32 n = 0;
	for (auto *ic : c->inocache_list)
		for (; ic; ic = ic->next)
			n += ic->pino_nlink && ic->state == INO_STATE_UNCHECKED;
	return n;
}

// Two overwrites of a page and a node between others: the data of the
// first, covered node and of the one between then break on flash, as does
// that of the only data node of a second file (a cut in its first write),
// and a directory loses its inode node. Returns the offset of the one between; *hidden that of the covered one.
u32 write_covered_and_broken(struct ktest *t, flash_mount &m, u32 *hidden, u32 *torn)
{
	static u8 data[4096];
	u32 ofs = 0;
	{
		open_file o(t, "/ktest_jffs2/a", O_CREAT | O_RDWR);
		if (!o.file)
			return 0;
		for (u32 i = 0; i < 3; i++) {
			fill_noise(data, sizeof(data), 20 + i);
			KEXPECT_EQ(t, sys_pwrite64((unsigned)o.fd, as_user{data}, sizeof(data), 0), 4096);
			struct jffs2_node_frag *first = last_frag(o.f());
			if (!i && first && first->node)
				*hidden = ref_offset(first->node->raw);
		}
		KEXPECT_EQ(t, sys_pwrite64((unsigned)o.fd, as_user{data}, sizeof(data), 4096), 4096);
		struct jffs2_node_frag *mid = last_frag(o.f());
		KEXPECT(t, mid && mid->node && mid->ofs == 4096);
		if (mid && mid->node)
			ofs = ref_offset(mid->node->raw);
		KEXPECT_EQ(t, sys_pwrite64((unsigned)o.fd, as_user{data}, sizeof(data), 8192), 4096);
		open_file b(t, "/ktest_jffs2/b", O_CREAT | O_RDWR);
		KEXPECT_EQ(t, sys_pwrite64((unsigned)b.fd, as_user{data}, 100, 0), 100);
		struct jffs2_node_frag *only = b.file ? last_frag(b.f()) : nullptr;
		KEXPECT(t, only && only->node);
		if (only && only->node)
			*torn = ref_offset(only->node->raw);
	}
	u32 dir_node = 0;
	KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_jffs2/d"}, 0755), 0);
	{
		open_file x(t, "/ktest_jffs2/d/x", O_CREAT | O_RDWR);
		open_file d(t, "/ktest_jffs2/d", O_RDONLY | O_DIRECTORY);
		KEXPECT(t, d.file && d.f()->metadata);
		if (d.file && d.f()->metadata)
			dir_node = ref_offset(d.f()->metadata->raw);
	}
	m.umount();
	const u32 broken[] = {ofs, *hidden, *torn};
	for (u32 at : broken)
		if (at)
			m.tf->store[at + JFFS2_INODE_SIZE] ^= 0xFF;
	// The directory keeps its names but not its inode node.
	if (dir_node)
		m.tf->store[dir_node + 64] ^= 0xFF;
	return ofs;
}

// The mount reads no data: a broken data CRC and the nodes that newer ones
// cover stay unchecked until the collector's first passes, each of which
// checks one inode and collects nothing; the checks turn what is covered
// or broken into dirt, and the broken node's range reads as zeros; a
// broken newest node leaves the inode to its older ones. A directory with
// names alone has nothing to check. On a writable mount the thread does it
// unasked.
void checked_first_on(struct ktest *t, const char *desc)
{
	flash_mount m(t, desc);
	if (!m.mounted)
		return;
	u32 hidden = 0, torn = 0;
	const u32 ofs = write_covered_and_broken(t, m, &hidden, &torn);
	KEXPECT_EQ(t, sys_mount(as_user{m.dev}, as_user{DIR}, as_user{"jffs2"}, MS_RDONLY, as_user{""}), 0);
	m.mounted = true;
	struct jffs2_fs_info *c = nullptr;
	{
		open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
		c = root.file ? root.c() : nullptr;
	}
	if (!ofs || !c)
		return;
	struct jffs2_node_ref *broken = ref_at(c, ofs);
	KEXPECT(t, broken && ref_flags(broken) == REF_UNCHECKED);
	KEXPECT(t, c->unchecked_size >= 5 * 4096);
	const u32 n = inodes_unchecked(c), dirt = c->dirty_size + c->wasted_size;
	KEXPECT_EQ(t, n, 3);
	ktest_capture_start();
	for (u32 i = 1; i <= n && !t->failures; i++) {
		KEXPECT_EQ(t, jffs2_garbage_collect_pass(c), 0);
		KEXPECT_EQ(t, inodes_unchecked(c), n - i);
		KEXPECT(t, !c->gcblock);
	}
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, c->unchecked_size, 0);
	KEXPECT(t, broken && ref_obsolete(broken));
	KEXPECT(t, c->dirty_size + c->wasted_size >= dirt + 3 * (JFFS2_INODE_SIZE + 4096));
	// Only the node that shows is read: the covered one is dropped unread.
	char line[48];
	snprintf(line, sizeof(line), "data node at 0x%08x", ofs);
	KEXPECT_STR_CONTAINS(t, log, line);
	snprintf(line, sizeof(line), "data node at 0x%08x", hidden);
	KEXPECT(t, hidden && !strstr(log, line));
	// The file whose only data broke is what its older node says: empty.
	struct stat st = {};
	KEXPECT_EQ(t, sys_newlstat(as_user{"/ktest_jffs2/b"}, as_user{&st}), 0);
	KEXPECT_EQ(t, st.st_size, 0);
	m.remount();
	{
		open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
		c = root.file ? root.c() : nullptr;
	}
	(void)ktest_wait_until([&] { return !c || !READ_ONCE(c->unchecked_size); });
	KEXPECT(t, c && !c->unchecked_size);
	static u8 back[4096], zeros[4096];
	open_file a(t, "/ktest_jffs2/a", O_RDONLY);
	if (a.file) {
		KEXPECT_EQ(t, sys_pread64((unsigned)a.fd, as_user{back}, sizeof(back), 4096), 4096);
		KEXPECT(t, !memcmp(back, zeros, sizeof(back)));
	}
}

void unchecked_space_is_checked_first(struct ktest *t)
{
	// Without bit writes nothing is obsoleted on flash: a remount finds the
	// covered nodes whole. Mapped in place, the data is checked there.
	const char *const descs[] = {"size=0x100000,erase=0x10000,bitw=0", "size=0x100000,erase=0x10000,bitw=0,direct"};
	for (const char *desc : descs)
		checked_first_on(t, desc);
}

} // namespace

KTEST_SUITE(jffs2, "jffs2", KTEST_LATE, {"claim_past_the_free_tail_wastes_it", claim_past_the_free_tail_wastes_it},
	    {"erase_loop_checks_one_block_for_count_one", erase_loop_checks_one_block_for_count_one},
	    {"size_below_the_data_cuts_the_tree", size_below_the_data_cuts_the_tree},
	    {"inodes_whose_nodes_disagree", inodes_whose_nodes_disagree}, {"mount_refusals", mount_refusals},
	    {"statfs_of_an_empty_flash", statfs_of_an_empty_flash},
	    {"erased_blocks_scan_as_marked_and_free", erased_blocks_scan_as_marked_and_free},
	    {"lists_rotated_after_mount", lists_rotated_after_mount},
	    {"nand_buffer_reads_and_sync_pad", nand_buffer_reads_and_sync_pad},
	    {"umount_waits_for_the_erases", umount_waits_for_the_erases},
	    {"erase_failures_end_on_bad", erase_failures_end_on_bad},
	    {"range_writes_cut_at_pages", range_writes_cut_at_pages},
	    {"name_of_a_missing_inode_is_dropped", name_of_a_missing_inode_is_dropped},
	    {"page_writes_leave_these_nodes", page_writes_leave_these_nodes},
	    {"fsync_puts_the_node_on_flash", fsync_puts_the_node_on_flash},
	    {"unchecked_space_is_checked_first", unchecked_space_is_checked_first});

// The collector's rewrites through the inode, on a block chosen by hand
// with the collector thread stopped.
namespace {

// Nodes of a file of its own until the block being written is full.
void fill_block(struct ktest *t, const char *path)
{
	open_file o(t, path, O_CREAT | O_RDWR);
	if (!o.file)
		return;
	struct jffs2_block *jeb = o.c()->nextblock;
	u32 pos = 0;
	while (o.c()->nextblock == jeb && !t->failures)
		KEXPECT_EQ(t, write_node(o, &pos, 1000), 0);
}

// Writes until the block being written has 1,000 to 1,500 bytes free.
void leave_free(struct ktest *t, const char *path)
{
	open_file o(t, path, O_CREAT | O_RDWR);
	if (!o.file)
		return;
	u32 pos = 0;
	for (u32 left = nextblock_free(o.c()); left > 1500 && !t->failures; left = nextblock_free(o.c()))
		KEXPECT_EQ(t, write_node(o, &pos, min(4096u, (left - 1068) & ~3u)), 0);
}

// Collects the whole of jeb, one pass at a time, until it is queued for
// erasing.
void collect_block(struct ktest *t, struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	{
		spin_guard g(c->erase_completion_lock);
		KEXPECT(t, !c->gcblock);
		list_del(&jeb->list);
		c->gcblock = jeb;
		jeb->gc_node = jeb->first_node;
	}
	for (int i = 0; i < 200 && c->gcblock == jeb && !t->failures; i++)
		KEXPECT_EQ(t, jffs2_garbage_collect_pass(c), 0);
	KEXPECT(t, c->gcblock != jeb);
	KEXPECT_EQ(t, jeb->used_size, 0);
}

bool reads_back(struct ktest *t, const char *path, const u8 *want, u32 len)
{
	static u8 got[4096];
	long fd = sys_open(as_user{path}, O_RDONLY, 0);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return false;
	long n = sys_read((unsigned)fd, as_user{got}, sizeof(got));
	(void)sys_close((unsigned)fd);
	return n == (long)len && !memcmp(got, want, len);
}

// The version of the newest node of the symbolic link at path.
u32 link_version(struct ktest *t, struct super_block *sb, const char *path)
{
	long ino = inode_number(path);
	struct inode *inode = ino > 0 ? ilookup(sb, (unsigned long)ino) : nullptr;
	KEXPECT(t, inode != nullptr);
	if (!inode)
		return 0;
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	u32 v = f->metadata ? node_header(JFFS2_SB_INFO(sb), f->metadata).version : 0;
	iput(inode);
	return v;
}

bool link_reads(const char *path, const char *want)
{
	char got[64] = {};
	return sys_readlink(as_user{path}, as_user{got}, sizeof(got) - 1) == (long)strlen(want) && !strcmp(got, want);
}

// A pristine page that no longer fits where the copy would go is written
// anew through its inode, in pieces; a symbolic link's node is written
// anew with its target; both read the same after a remount.
void nodes_that_do_not_fit_are_rewritten(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	static u8 page[4096];
	const char *target = "a-target-of-the-link";
	u32 blk = 0;
	{
		open_file o(t, "/ktest_jffs2/big", O_CREAT | O_RDWR);
		if (!o.file)
			return;
		settle_erases(o.c());
		u32 pos = 0;
		KEXPECT_EQ(t, write_node(o, &pos, 4096), 0);
		fill_noise(page, sizeof(page), 1);
		blk = ref_offset(frag_first(&o.f()->fragtree)->node->raw) / o.c()->sector_size;
		KEXPECT_EQ(t, sys_symlink(as_user{target}, as_user{"/ktest_jffs2/ln"}), 0);
	}
	fill_block(t, "/ktest_jffs2/fill");
	m.remount();
	{
		open_file dir(t, DIR, O_RDONLY);
		if (!dir.file || t->failures)
			return;
		struct super_block *sb = dir.inode()->i_sb;
		struct jffs2_fs_info *c = JFFS2_SB_INFO(sb);
		jffs2_stop_garbage_collect_thread(c);
		KEXPECT(t, link_reads("/ktest_jffs2/ln", target)); // in core from here on
		u32 old_version = link_version(t, sb, "/ktest_jffs2/ln");
		leave_free(t, "/ktest_jffs2/fill2");
		collect_block(t, c, &c->blocks[blk]);
		open_file o(t, "/ktest_jffs2/big", O_RDONLY);
		struct jffs2_node_frag *frag = o.file ? frag_first(&o.f()->fragtree) : nullptr;
		KEXPECT(t, frag && frag->node);
		// A copy would be the one node of 4,096 bytes.
		if (frag && frag->node)
			KEXPECT(t, node_header(c, frag->node).dsize < 4096);
		KEXPECT(t, link_version(t, sb, "/ktest_jffs2/ln") > old_version);
	}
	for (int pass = 0; pass < 2; pass++) {
		KEXPECT(t, reads_back(t, "/ktest_jffs2/big", page, sizeof(page)));
		KEXPECT(t, link_reads("/ktest_jffs2/ln", target));
		m.remount();
	}
}

bool bytes_at(struct ktest *t, const char *path, u32 ofs, const char *want, u32 len)
{
	char got[16] = {};
	long fd = sys_open(as_user{path}, O_RDONLY, 0);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return false;
	(void)sys_lseek((unsigned)fd, ofs, SEEK_SET);
	long n = sys_read((unsigned)fd, as_user{got}, len);
	(void)sys_close((unsigned)fd);
	return n == (long)len && !memcmp(got, want, len);
}

void write_at(struct ktest *t, long fd, u32 ofs, const char *what)
{
	KEXPECT_EQ(t, sys_lseek((unsigned)fd, ofs, SEEK_SET), (long)ofs);
	KEXPECT_EQ(t, sys_write((unsigned)fd, as_user{what}, strlen(what)), (long)strlen(what));
}

// A hole partly covered by a later write is written again with its own
// version: a newer one would hide that write from the next mount on.
void partly_covered_holes_keep_their_version(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	const char *path = "/ktest_jffs2/sparse";
	u32 blk = 0, version = 0;
	{
		open_file o(t, path, O_CREAT | O_RDWR);
		if (!o.file)
			return;
		settle_erases(o.c());
		write_at(t, o.fd, 12288, "tail");
		write_at(t, o.fd, 4096, "middle");
		struct jffs2_node_frag *frag = frag_first(&o.f()->fragtree);
		KEXPECT(t, frag && frag->node && frag->node->frags == 2);
		if (!frag || !frag->node)
			return;
		version = node_header(o.c(), frag->node).version;
		blk = ref_offset(frag->node->raw) / o.c()->sector_size;
	}
	fill_block(t, "/ktest_jffs2/fill");
	{
		open_file o(t, path, O_RDONLY);
		if (!o.file || t->failures)
			return;
		struct jffs2_fs_info *c = o.c();
		jffs2_stop_garbage_collect_thread(c);
		collect_block(t, c, &c->blocks[blk]);
		struct jffs2_node_frag *frag = frag_first(&o.f()->fragtree);
		KEXPECT(t, frag && frag->node && frag->node->raw);
		if (frag && frag->node && frag->node->raw) {
			struct jffs2_raw_inode ri = node_header(c, frag->node);
			KEXPECT(t, ref_offset(frag->node->raw) / c->sector_size != blk);
			KEXPECT_EQ(t, ri.version, version);
			KEXPECT_EQ(t, ri.compr, JFFS2_COMPR_ZERO);
			KEXPECT_EQ(t, ri.dsize, 12288);
		}
	}
	for (int pass = 0; pass < 2; pass++) {
		KEXPECT(t, bytes_at(t, path, 4094, "\0\0middle\0", 9));
		KEXPECT(t, bytes_at(t, path, 12288, "tail", 4));
		m.remount();
	}
}

// Where nodes cannot be obsoleted in place, a deletion dirent whose older
// name lies unerased in another block is written anew through its
// directory, which the collector brings into core: dropped, the name
// would come back at the next mount.
void deletions_hiding_an_older_name_stay(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000,bitw=0");
	if (!m.mounted)
		return;
	u32 blk = 0;
	KEXPECT_EQ(t, sys_mkdir(as_user{"/ktest_jffs2/d"}, 0755), 0);
	{
		open_file x(t, "/ktest_jffs2/d/x", O_CREAT | O_RDWR);
		if (!x.file)
			return;
		settle_erases(x.c());
	}
	fill_block(t, "/ktest_jffs2/fill");
	KEXPECT_EQ(t, sys_unlink(as_user{"/ktest_jffs2/d/x"}), 0);
	{
		open_file o(t, "/ktest_jffs2/fill", O_RDONLY);
		if (!o.file)
			return;
		blk = o.c()->nextblock->offset / o.c()->sector_size; // the deletion's
	}
	long dino = inode_number("/ktest_jffs2/d");
	fill_block(t, "/ktest_jffs2/fill2");
	m.remount();
	{
		open_file dir(t, DIR, O_RDONLY);
		if (!dir.file || t->failures)
			return;
		struct super_block *sb = dir.inode()->i_sb;
		struct jffs2_fs_info *c = JFFS2_SB_INFO(sb);
		jffs2_stop_garbage_collect_thread(c);
		struct inode *d = ilookup(sb, (unsigned long)dino);
		KEXPECT(t, !d); // not in core
		if (d)
			iput(d);
		collect_block(t, c, &c->blocks[blk]);
		d = ilookup(sb, (unsigned long)dino);
		KEXPECT(t, d != nullptr);
		if (d)
			iput(d);
	}
	for (int pass = 0; pass < 2; pass++) {
		KEXPECT_EQ(t, inode_number("/ktest_jffs2/d/x"), -ENOENT);
		m.remount();
	}
}

} // namespace

KTEST_SUITE(jffs2_live, "jffs2", KTEST_LATE, {"nodes_that_do_not_fit_are_rewritten", nodes_that_do_not_fit_are_rewritten},
	    {"partly_covered_holes_keep_their_version", partly_covered_holes_keep_their_version},
	    {"deletions_hiding_an_older_name_stay", deletions_hiding_an_older_name_stay});

// The slots JFFS2 fills in the VFS's tables, and a name written again
// after its first write failed part way on flash without a write buffer.
namespace {

// The first node of a name, failing after its header, is retried in
// full at the next place with a new version and a node CRC to match, and
// a scan finds it there.
void name_write_failing_on_nor_is_retried(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	const long ino = [&] {
		open_file o(t, "/ktest_jffs2/a", O_CREAT | O_RDWR);
		return o.file ? (long)o.inode()->i_ino : -1L;
	}();
	{
		open_file dir(t, DIR, O_RDONLY | O_DIRECTORY);
		if (ino < 0 || !dir.file)
			return;
		struct jffs2_fs_info *c = dir.c();
		settle_erases(c);
		jffs2_stop_garbage_collect_thread(c);
		struct jffs2_inode_cache *ic = dir.f()->inocache;
		const u32 failed_at = jffs2_write_address(c), version = ic->highest_version;
		char fault[40];
		snprintf(fault, sizeof(fault), "fail_write=%#x:1", failed_at + (u32)sizeof(struct jffs2_raw_dirent));
		KEXPECT_EQ(t, testflash_set_fault(m.tf, fault), 0);
		KEXPECT_EQ(t, sys_link(as_user{"/ktest_jffs2/a"}, as_user{"/ktest_jffs2/b"}), 0);
		const struct jffs2_dirent_entry *fd = ic->dents;
		while (fd && !(fd->nsize == 1 && fd->name[0] == 'b'))
			fd = fd->next;
		KEXPECT(t, fd && fd->raw);
		if (!fd || !fd->raw)
			return;
		KEXPECT_EQ(t, fd->version, version + 2);
		// Where a scan looks after the torn header: past its full length.
		KEXPECT_EQ(t, ref_offset(fd->raw), failed_at + PAD((u32)sizeof(struct jffs2_raw_dirent) + 1));
		struct jffs2_raw_dirent rd;
		KEXPECT_EQ(t, jffs2_flash_read(c, ref_offset(fd->raw), sizeof(rd), &rd), 0);
		KEXPECT_EQ(t, rd.version, version + 2);
		KEXPECT_EQ(t, rd.node_crc, jffs2_crc(&rd, 32));
		KEXPECT_EQ(t, rd.name_crc, jffs2_crc("b", 1));
		char name = 0;
		KEXPECT_EQ(t, jffs2_flash_read(c, ref_offset(fd->raw) + (u32)sizeof(rd), 1, &name), 0);
		KEXPECT_EQ(t, name, 'b');
	}
	for (int pass = 0; pass < 2; pass++) {
		m.remount();
		KEXPECT_EQ(t, inode_number("/ktest_jffs2/b"), ino);
	}
}

// A second dirtying of an inode whose data are dirty writes its mode,
// owner and times in a node of their own; a first one writes nothing.
void dirty_inode_writes_the_attributes(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	{
		open_file o(t, "/ktest_jffs2/f", O_CREAT | O_RDWR);
		if (!o.file)
			return;
		struct inode *inode = o.inode();
		const u32 version = o.f()->inocache->highest_version;
		inode->i_mode = S_IFREG | 0604;
		inode->i_uid = 7;
		inode->i_gid = 8;
		inode->i_atime = {1000000001, 0};
		inode->i_mtime = {1000000002, 0};
		inode->i_ctime = {1000000003, 0};
		mark_inode_dirty(inode);
		KEXPECT_EQ(t, o.f()->inocache->highest_version, version);
		mark_inode_dirty(inode);
		KEXPECT_EQ(t, o.f()->inocache->highest_version, version + 1);
	}
	m.remount();
	struct stat st;
	KEXPECT_EQ(t, sys_newlstat(as_user{"/ktest_jffs2/f"}, as_user{&st}), 0);
	KEXPECT_EQ(t, st.st_mode, S_IFREG | 0604);
	KEXPECT_EQ(t, st.st_uid, 7);
	KEXPECT_EQ(t, st.st_gid, 8);
	KEXPECT_EQ(t, st.st_atime, 1000000001);
	KEXPECT_EQ(t, st.st_mtime, 1000000002);
	KEXPECT_EQ(t, st.st_ctime, 1000000003);
}

// A file past 2 GiB opens only for callers that asked for large files.
void open_of_a_large_file_asks_for_largefile(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000");
	if (!m.mounted)
		return;
	const char *path = "/ktest_jffs2/big";
	struct row {
		loff_t size;
		int flags;
		long want;
	} const rows[] = {
		{0x7FFFFFFF, 0, 0},
		{0x80000000, 0, -EOVERFLOW},
		{0x80000000, O_LARGEFILE, 0},
	};
	for (const row &r : rows) {
		long fd = sys_open(as_user{path}, O_CREAT | O_RDWR, 0644);
		KEXPECT(t, fd >= 0);
		if (fd < 0)
			return;
		KEXPECT_EQ(t, sys_ftruncate((unsigned)fd, r.size), 0);
		(void)sys_close((unsigned)fd);
		// Without the flag the 64-bit call adds.
		fd = open_at_common(AT_FDCWD, user_in<char>(path), O_RDONLY | r.flags, 0);
		if (fd >= 0)
			(void)sys_close((unsigned)fd);
		if ((fd >= 0 ? 0 : fd) != r.want)
			ktest_fail(t, __FILE__, __LINE__, "size %#llx flags %#x: open gave %ld", (unsigned long long)r.size,
				   r.flags, fd);
	}
}

} // namespace

KTEST_SUITE(jffs2_slots, "jffs2", KTEST_LATE, {"name_write_failing_on_nor_is_retried", name_write_failing_on_nor_is_retried},
	    {"dirty_inode_writes_the_attributes", dirty_inode_writes_the_attributes},
	    {"open_of_a_large_file_asks_for_largefile", open_of_a_large_file_asks_for_largefile});

// The collector on a store short of space, as a power cut can leave it:
// built by hand, with the collector thread stopped so that only the
// case's passes run.
namespace {

// The free blocks but keep put aside until the case ends.
struct short_of_space {
	struct jffs2_fs_info *c;
	struct list_head aside;
	u32 n = 0;

	short_of_space(struct jffs2_fs_info *cc, u32 keep, bool erase_first = true) : c(cc)
	{
		jffs2_stop_garbage_collect_thread(c);
		if (erase_first)
			settle_erases(c);
		INIT_LIST_HEAD(&aside);
		spin_guard g(c->erase_completion_lock);
		for (; c->nr_free_blocks > keep; n++, c->nr_free_blocks--)
			list_move_tail(c->free_list.next, &aside);
	}
	~short_of_space() { give_back(); }
	void give_back()
	{
		spin_guard g(c->erase_completion_lock);
		list_splice_tail_init(&aside, &c->free_list);
		c->nr_free_blocks += n;
		n = 0;
	}
};

// Passes as a writer short of space runs them, until done() holds: the
// passes taken, or the error that stopped them.
template <typename F> int passes_until(struct jffs2_fs_info *c, F done, int max)
{
	for (int i = 0; i < max; i++) {
		if (done())
			return i;
		int ret = jffs2_garbage_collect_pass(c);
		if (ret == -EAGAIN)
			jffs2_erase_pending_blocks(c, 1);
		else if (ret)
			return ret;
	}
	return done() ? max : -ETIMEDOUT;
}

bool collected(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	spin_guard g(c->erase_completion_lock);
	return c->gcblock != jeb && !jeb->used_size;
}

u32 crc_step(u32 crc, const u8 *buf, size_t len) { return jffs2_crc(buf, len) ^ (crc * 31); }

// The file's bytes as one CRC of its 4 KiB pieces, read through the page
// cache.
u32 file_crc(struct ktest *t, const char *path)
{
	static u8 buf[4096];
	open_file o(t, path, O_RDONLY);
	u32 crc = 0;
	long got = 0;
	for (loff_t at = 0; o.file && (got = sys_pread64((unsigned)o.fd, as_user{buf}, sizeof(buf), at)) > 0; at += got)
		crc = crc_step(crc, buf, (size_t)got);
	return crc;
}

u32 file_crc_of(const u8 *data, u32 size)
{
	u32 crc = 0;
	for (u32 at = 0; at < size; at += 4096)
		crc = crc_step(crc, data + at, min(4096u, size - at));
	return crc;
}

// Part way through a block the collection finds no room: no block free or
// erasing, the block being written too full for the next node. It lets
// the block go and first collects one that the room takes, here a block
// whose only live node is its marker (as flash without in-place obsoleting
// leaves after a remount); that block's erase gives the room to finish.
void collection_out_of_room_lets_its_block_go(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000,bitw=0");
	if (!m.mounted)
		return;
	struct jffs2_fs_info *c = nullptr;
	struct jffs2_block *full = nullptr;
	{
		open_file o(t, "/ktest_jffs2/a", O_CREAT | O_RDWR);
		if (!o.file)
			return;
		c = o.c();
		settle_erases(c);
		u32 pos = 0;
		while (pos < 2 * c->sector_size && !t->failures)
			KEXPECT_EQ(t, write_node(o, &pos, 4096), 0);
		for (u32 left = nextblock_free(c); left > 1100 && !t->failures; left = nextblock_free(c))
			KEXPECT_EQ(t, write_node(o, &pos, min(4096u, left - 1000 - JFFS2_INODE_SIZE)), 0);
		o.inode()->i_size = pos;
		struct jffs2_node_frag *frag = frag_first(&o.f()->fragtree);
		KEXPECT(t, frag && frag->node);
		if (t->failures)
			return;
		full = &c->blocks[ref_offset(frag->node->raw) / c->sector_size];
	}
	const u32 before = file_crc(t, "/ktest_jffs2/a");
	{
		short_of_space s(c, 1);
		spin_lock(&c->erase_completion_lock);
		struct jffs2_block *marker_only = list_entry(c->free_list.next, struct jffs2_block, list);
		spin_unlock(&c->erase_completion_lock);
		KEXPECT_EQ(t, jffs2_prealloc_raw_node_refs(c, marker_only, 1), 0);
		spin_lock(&c->erase_completion_lock);
		list_del(&marker_only->list);
		c->nr_free_blocks--;
		(void)jffs2_scan_dirty_space(c, marker_only, marker_only->free_size);
		list_add_tail(&marker_only->list, &c->very_dirty_list);
		KEXPECT(t, c->nextblock && full != c->nextblock && full->used_size > c->nextblock->free_size);
		list_del(&full->list);
		c->gcblock = full;
		full->gc_node = full->first_node;
		spin_unlock(&c->erase_completion_lock);
		// Its small nodes fit the tail; the next data node finds no room.
		ktest_capture_start();
		KEXPECT(t, passes_until(c, [&] { return c->gcblock != full; }, 4) > 0);
		KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "Argh. No free space left for GC.");
		// The others are collected in turn, as nothing is dirtier.
		KEXPECT(t, passes_until(c, [&] { return collected(c, full); }, 16 * 20) > 0);
	}
	m.remount();
	KEXPECT_EQ(t, file_crc(t, "/ktest_jffs2/a"), before);
}

// Block 0 written edge to edge without a clean marker, as an image made
// without markers can leave it: the name "f" and 16 data nodes of one file.
void write_markerless_block(struct ktest *t, struct mtd_device *mtd, u8 *data, u32 size)
{
	static u8 node[JFFS2_INODE_SIZE + 4096];
	struct jffs2_raw_dirent rd = {};
	rd.magic = JFFS2_MAGIC_BITMASK;
	rd.nodetype = JFFS2_NODETYPE_DIRENT;
	rd.totlen = sizeof(rd) + 1;
	rd.hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(&rd));
	rd.pino = 1;
	rd.version = 1;
	rd.ino = 2;
	rd.nsize = 1;
	rd.type = S_IFREG >> 12;
	rd.node_crc = jffs2_crc(&rd, sizeof(rd) - 8);
	rd.name_crc = jffs2_crc("f", 1);
	memcpy(node, &rd, sizeof(rd));
	node[sizeof(rd)] = 'f';
	size_t done;
	KEXPECT_EQ(t, mtd->write(mtd, 0, rd.totlen, &done, node), 0);
	u32 ofs = PAD(rd.totlen);
	for (u32 at = 0, v = 1; at < size; v++) {
		u32 len = min(4096u, size - at);
		struct jffs2_raw_inode ri = {};
		ri.magic = JFFS2_MAGIC_BITMASK;
		ri.nodetype = JFFS2_NODETYPE_INODE;
		ri.totlen = JFFS2_INODE_SIZE + len;
		ri.hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(&ri));
		ri.ino = 2;
		ri.version = v;
		ri.mode = S_IFREG | 0644;
		ri.isize = size;
		ri.offset = at;
		ri.csize = ri.dsize = len;
		ri.compr = JFFS2_COMPR_NONE;
		ri.data_crc = jffs2_crc(data + at, len);
		ri.node_crc = jffs2_crc(&ri, sizeof(ri) - 8);
		memcpy(node, &ri, sizeof(ri));
		memcpy(node + sizeof(ri), data + at, len);
		KEXPECT_EQ(t, mtd->write(mtd, ofs, ri.totlen, &done, node), 0);
		ofs += PAD(ri.totlen);
		at += len;
	}
	KEXPECT_EQ(t, ofs, mtd->erasesize);
}

// With one block left, the collector does not open it for a block whose
// live data is more than it holds: it would fill it and stop part way
// with nowhere to go. Once more room is there the block is collected.
void last_free_block_kept_from_a_block_it_cannot_take(struct ktest *t)
{
	// 44 bytes of name and 15 nodes of 4164 bytes, the last node the rest.
	const u32 size = 15 * 4096 + (0x10000 - 44 - 16 * JFFS2_INODE_SIZE - 15 * 4096);
	static u8 data[16 * 4096];
	fill_noise(data, size, 67);
	flash_mount m(t, "size=0x100000,erase=0x10000", false);
	if (!m.registered)
		return;
	write_markerless_block(t, &m.tf->mtd, data, size);
	KEXPECT_EQ(t, m.mount(), 0);
	if (!m.mounted || t->failures)
		return;
	struct jffs2_fs_info *c = nullptr;
	{
		open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
		if (!root.file)
			return;
		c = root.c();
	}
	// Read once, its nodes are checked and count as used.
	KEXPECT_EQ(t, file_crc(t, "/ktest_jffs2/f"), file_crc_of(data, size));
	struct jffs2_block *full = &c->blocks[0];
	{
		short_of_space s(c, 1);
		// Only the thread would change these, and it is stopped.
		KEXPECT(t, !c->nextblock && full->used_size == c->sector_size && on_list(c, &c->clean_list, full));
		KEXPECT(t, list_empty(&c->dirty_list) && list_empty(&c->very_dirty_list) && list_empty(&c->erasable_list));
		KEXPECT_EQ(t, jffs2_garbage_collect_pass(c), -ENOSPC);
		KEXPECT_EQ(t, c->nr_free_blocks, 1);
		KEXPECT(t, !c->nextblock && !c->gcblock && on_list(c, &c->clean_list, full));
		s.give_back();
		KEXPECT(t, passes_until(c, [&] { return collected(c, full); }, 40) > 0);
	}
	m.remount();
	KEXPECT_EQ(t, file_crc(t, "/ktest_jffs2/f"), file_crc_of(data, size));
}


// Eight blocks of a file's data, then 26 of its pages written again: about
// 108 KiB of dirt, above the limit by less than a block. Gives a free
// block's offset, the collector stopped so that nothing is written there.
u32 data_with_dirt(struct ktest *t)
{
	open_file o(t, "/ktest_jffs2/a", O_CREAT | O_RDWR);
	open_file b(t, "/ktest_jffs2/b", O_CREAT | O_RDWR);
	if (!o.file || !b.file)
		return 0;
	struct jffs2_fs_info *c = o.c();
	settle_erases(c);
	u32 size = 0;
	while (size < 8 * 15 * 4096 && !t->failures)
		KEXPECT_EQ(t, write_node(o, &size, 4096), 0);
	o.inode()->i_size = size;
	static u8 page[4096];
	for (u32 pos = 0; pos < 26 * 4096 && !t->failures; pos += 4096) {
		fill_noise(page, sizeof(page), pos + 7);
		KEXPECT_EQ(t, sys_pwrite64((unsigned)o.fd, as_user{page}, sizeof(page), pos), 4096);
	}
	jffs2_stop_garbage_collect_thread(c);
	spin_guard g(c->erase_completion_lock);
	KEXPECT(t, !list_empty(&c->free_list));
	return list_empty(&c->free_list) ? 0 : list_entry(c->free_list.next, struct jffs2_block, list)->offset;
}

// A power cut during an erase leaves the block erased without its marker,
// and the next mount queues it for erasing. Until that erase starts, a
// deletion on a store with no block free must still find the dirt there
// is and collect it, not give ENOSPC.
void deletion_while_a_scanned_block_waits_for_its_erase(struct ktest *t)
{
	flash_mount m(t, "size=0x100000,erase=0x10000,bitw=0");
	if (!m.mounted)
		return;
	const u32 wiped = data_with_dirt(t);
	const u32 before = file_crc(t, "/ktest_jffs2/a");
	m.umount();
	if (t->failures)
		return;
	memset(m.tf->store + wiped, 0xff, 0x10000);
	KEXPECT_EQ(t, m.mount(), 0);
	struct jffs2_fs_info *c = nullptr;
	{
		open_file root(t, DIR, O_RDONLY | O_DIRECTORY);
		if (!root.file)
			return;
		c = root.c();
	}
	jffs2_stop_garbage_collect_thread(c);
	// Read, their nodes are checked: the superseded ones are the dirt.
	KEXPECT_EQ(t, file_crc(t, "/ktest_jffs2/a"), before);
	KEXPECT_EQ(t, file_crc(t, "/ktest_jffs2/b"), 0);
	KEXPECT(t, on_list(c, &c->erase_pending_list, &c->blocks[wiped / c->sector_size]));
	{
		short_of_space s(c, 0, false);
		KEXPECT_EQ(t, c->unchecked_size, 0);
		KEXPECT_EQ(t, c->nr_erasing_blocks, 1);
		KEXPECT_EQ(t, sys_unlink(as_user{"/ktest_jffs2/b"}), 0);
	}
	m.remount();
	long gone = sys_open(as_user{"/ktest_jffs2/b"}, O_RDONLY, 0);
	if (gone >= 0)
		(void)sys_close((unsigned)gone);
	KEXPECT_EQ(t, gone, -ENOENT);
	KEXPECT_EQ(t, file_crc(t, "/ktest_jffs2/a"), before);
}

} // namespace

KTEST_SUITE(jffs2_short_of_space, "jffs2", KTEST_LATE,
	    {"collection_out_of_room_lets_its_block_go", collection_out_of_room_lets_its_block_go},
	    {"last_free_block_kept_from_a_block_it_cannot_take", last_free_block_kept_from_a_block_it_cannot_take},
	    {"deletion_while_a_scanned_block_waits_for_its_erase", deletion_while_a_scanned_block_waits_for_its_erase});
