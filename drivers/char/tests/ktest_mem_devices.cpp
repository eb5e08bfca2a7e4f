// The memory devices' operations, reached as an open of major 1 reaches
// them: the minor picks the table, then each call works on kernel buffers.
#include <quarn/backing-dev.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/random.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

EXTERN_C int memdev_open(struct inode *inode, struct file *filp);

namespace {

// A file of minor m as the major's open leaves it, or -error.
int open_minor(struct inode *inode, struct file *file, unsigned int minor)
{
	memset(inode, 0, sizeof(*inode));
	memset(file, 0, sizeof(*file));
	inode->i_mode = S_IFCHR | 0666;
	inode->i_rdev = MKDEV(1, minor);
	mutex_init(&inode->i_mutex);
	inode->i_mapping = &inode->i_data;
	inode->i_data.backing_dev_info = &default_backing_dev_info;
	file->f_mapping = inode->i_mapping;
	return memdev_open(inode, file);
}

void minors_without_a_device_refuse(struct ktest *t)
{
	static struct inode inode;
	static struct file file;
	static const unsigned int none[] = {0, 6, 10, 12, 200};
	for (unsigned int minor : none)
		KEXPECT_EQ(t, open_minor(&inode, &file, minor), -ENXIO);
}

void sinks_sources_and_ports(struct ktest *t)
{
	static struct inode inode;
	static struct file file;
	static struct dentry dentry;
	static char buf[5000];
	loff_t pos = 0;

	KEXPECT_EQ(t, open_minor(&inode, &file, 3), 0); // null
	KEXPECT_EQ(t, file.f_op->write(&file, buf, 100, &pos), 100l);
	KEXPECT_EQ(t, file.f_op->read(&file, buf, 100, &pos), 0l);
	file.f_pos = 55;
	KEXPECT_EQ(t, file.f_op->llseek(&file, 10, SEEK_END), 0l);
	KEXPECT_EQ(t, file.f_pos, 0l);

	KEXPECT_EQ(t, open_minor(&inode, &file, 7), 0); // full
	KEXPECT_EQ(t, file.f_op->write(&file, buf, 100, &pos), (long)-ENOSPC);
	memset(buf, 'x', sizeof(buf));
	KEXPECT_EQ(t, file.f_op->read(&file, buf, sizeof(buf), &pos), (long)sizeof(buf));
	size_t nonzero = 0;
	for (char c : buf)
		nonzero += c != 0;
	KEXPECT_EQ(t, nonzero, 0ul);

	KEXPECT_EQ(t, open_minor(&inode, &file, 5), 0); // zero
	KEXPECT_EQ(t, file.f_op->read(&file, buf, 0, &pos), 0l);
	// Its mappings are copies backed by nothing that is written back.
	KEXPECT(t, file.f_mapping->backing_dev_info != &default_backing_dev_info);
	KEXPECT_EQ(t, file.f_mapping->backing_dev_info->capabilities, BDI_CAP_MAP_COPY);

	// The port device needs capability 17, which the start-up thread has.
	KEXPECT_EQ(t, open_minor(&inode, &file, 4), 0);
	pos = 0xfffc;
	KEXPECT_EQ(t, file.f_op->read(&file, buf, 10, &pos), 4l);
	KEXPECT_EQ(t, pos, 0x10000l);

	KEXPECT_EQ(t, open_minor(&inode, &file, 1), 0); // mem
	KEXPECT(t, file.f_mapping->backing_dev_info == &directly_mappable_cdev_bdi);
	dentry.d_inode = &inode;
	file.f_path.dentry = &dentry;
	KEXPECT_EQ(t, file.f_op->llseek(&file, 0, SEEK_END), (long)-EINVAL);
	KEXPECT_EQ(t, file.f_op->llseek(&file, 0x1000, SEEK_SET), 0x1000l);
	KEXPECT_EQ(t, file.f_op->llseek(&file, -0x2000, SEEK_CUR), -0x1000l);
	// Past the direct map: refused before anything is copied.
	pos = 1l << 46;
	KEXPECT_EQ(t, file.f_op->read(&file, buf, 16, &pos), (long)-EFAULT);
}

void kmsg_logs_with_its_own_level(struct ktest *t)
{
	static struct inode inode;
	static struct file file;
	loff_t pos = 0;
	KEXPECT_EQ(t, open_minor(&inode, &file, 11), 0);
	static const char text[] = "<3>kmsg device says hi\n";
	ktest_capture_start();
	const long n = file.f_op->write(&file, text, sizeof(text) - 1, &pos);
	const char *log = ktest_capture_stop();
	KEXPECT(t, n > 0 && n <= (long)sizeof(text) - 1);
	KEXPECT_STR_CONTAINS(t, log, "kmsg device says hi");
	KEXPECT(t, !strstr(log, "<3>"));
}

// Past the direct map the kernel-memory device reads and writes the
// vmalloc areas; beyond the last area it stops.
void kmem_reaches_the_vmalloc_areas(struct ktest *t)
{
	static struct inode inode;
	static struct file file;
	static char buf[3 * 4096];
	KEXPECT_EQ(t, open_minor(&inode, &file, 2), 0);
	char *area = static_cast<char *>(vmalloc(2 * 4096));
	KEXPECT(t, area);
	if (!area)
		return;
	for (int i = 0; i < 2 * 4096; i++)
		area[i] = (char)(i * 7);
	loff_t pos = (loff_t)(unsigned long)(area + 100);
	KEXPECT_EQ(t, file.f_op->read(&file, buf, 5000, &pos), 5000l);
	KEXPECT_EQ(t, pos, (loff_t)(unsigned long)(area + 5100));
	KEXPECT_EQ(t, memcmp(buf, area + 100, 5000), 0);
	memset(buf, 'k', 10);
	pos = (loff_t)(unsigned long)(area + 4090);
	KEXPECT_EQ(t, file.f_op->write(&file, buf, 10, &pos), 10l);
	KEXPECT_EQ(t, area[4090], 'k');
	KEXPECT_EQ(t, area[4099], 'k');
	KEXPECT_EQ(t, area[4100], (char)(4100 * 7));
	vfree(area);
	pos = -4096; // the top page of the address space holds no area
	KEXPECT_EQ(t, file.f_op->write(&file, buf, 10, &pos), 0l);
	KEXPECT_EQ(t, file.f_op->read(&file, buf, 10, &pos), 0l);
}

void the_random_devices_are_minors_8_and_9(struct ktest *t)
{
	static struct inode inode;
	static struct file file;
	static char buf[64];
	loff_t pos = 0;
	KEXPECT_EQ(t, open_minor(&inode, &file, 9), 0);
	KEXPECT_EQ(t, file.f_op, &urandom_fops);
	KEXPECT_EQ(t, file.f_op->read(&file, buf, sizeof(buf), &pos), (long)sizeof(buf));
	KEXPECT_EQ(t, open_minor(&inode, &file, 8), 0);
	KEXPECT_EQ(t, file.f_op, &random_fops);
}

} // namespace

KTEST_SUITE(mem_devices, "mem_devices", KTEST_LATE,
	    {"minors without a device refuse", minors_without_a_device_refuse},
	    {"sinks, sources and ports", sinks_sources_and_ports},
	    {"kmsg logs with its own level", kmsg_logs_with_its_own_level},
	    {"kmem reaches the vmalloc areas", kmem_reaches_the_vmalloc_areas},
	    {"the random devices are minors 8 and 9", the_random_devices_are_minors_8_and_9});
