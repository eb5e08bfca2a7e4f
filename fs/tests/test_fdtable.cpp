// Descriptor-table sizing and the open-descriptor count that fork copies
// by: tables grow to the smallest power-of-two multiple of 128 above the
// wanted descriptor, cut at nr_open rounded up to 64.
#include <gtest/gtest.h>
#include <quarn/file.h>
#include <quarn/bitops.h>
#include <quarn/vmalloc.h>
#include <quarn/workqueue.h>
#include "host_shims.h"

// Large tables come from vmalloc; counted with the kmalloc blocks.
extern "C" void *vmalloc(unsigned long size)
{
	host_kmalloc_live++;
	return calloc(1, size);
}
extern "C" void vfree(const void *p)
{
	if (p)
		host_kmalloc_live--;
	free(const_cast<void *>(p));
}

// The open-file side is not what these cases look at.
extern "C" struct file *fget(unsigned int fd) { return nullptr; }
extern "C" void fput(struct file *file) {}
extern "C" int task_rlimit(struct task_struct *p, unsigned int resource, unsigned long *cur, unsigned long *max)
{
	*cur = *max = 1024;
	return 0;
}
extern "C" void _spin_lock_bh(spinlock_t *lock) {}
extern "C" void _spin_unlock_bh(spinlock_t *lock) {}
extern "C" int schedule_work_on(int cpu, struct work_struct *work) { return 0; }

struct nr_open_guard {
	int saved = sysctl_nr_open;
	~nr_open_guard() { sysctl_nr_open = saved; }
};

TEST(fdtable, alloc_fd_table_sizes_by_power_of_two_steps_and_nr_open)
{
	struct row {
		int nr_open;
		unsigned int wanted;
		unsigned int max_fds;
	} rows[] = {
		{1048576, 64, 128},
		{1048576, 127, 128},
		{1048576, 128, 256},
		{1048576, 256, 512},
		{1048576, 511, 512},
		{1048576, 512, 1024},
		{1000, 900, 1024},
		{1000, 999, 1024},
		{100, 64, 128},
		{1048576, 100000, 131072},
	};
	nr_open_guard g;
	for (const row &r : rows) {
		sysctl_nr_open = r.nr_open;
		long live = host_kmalloc_live;
		struct fdtable *fdt = alloc_fd_table(r.wanted);
		ASSERT_NE(fdt, nullptr) << r.wanted;
		EXPECT_EQ(fdt->max_fds, r.max_fds) << "nr_open " << r.nr_open << ", descriptor " << r.wanted;
		EXPECT_EQ(fdt->close_on_exec, fdt->open_fds + r.max_fds / BITS_PER_LONG)
			<< "both bitmaps in one buffer";
		// every slot and bit is there to be written
		fdt->fd[fdt->max_fds - 1] = nullptr;
		__set_bit(fdt->max_fds - 1, fdt->close_on_exec);
		free_fdtable(fdt);
		EXPECT_EQ(host_kmalloc_live, live);
	}
}

TEST(fdtable, count_open_fds_rounds_the_highest_open_descriptor_up_to_a_word)
{
	struct row {
		unsigned int max_fds;
		int open; // -1: none
		int count;
	} rows[] = {
		{64, -1, 64}, {64, 0, 64}, {64, 63, 64}, {128, -1, 64},
		{128, 63, 64}, {128, 64, 128}, {256, 127, 128}, {256, 200, 256},
	};
	for (const row &r : rows) {
		unsigned long bits[4] = {};
		struct fdtable fdt = {};
		fdt.max_fds = r.max_fds;
		fdt.open_fds = bits;
		if (r.open >= 0)
			__set_bit(r.open, bits);
		EXPECT_EQ(count_open_fds(&fdt), r.count) << r.max_fds << " slots, descriptor " << r.open;
	}
}
