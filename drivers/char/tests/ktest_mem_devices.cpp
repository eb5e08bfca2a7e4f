// The memory devices' operations, reached as an open of major 1 reaches
// them: the minor picks the table, then each call works on kernel buffers.
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/string.h>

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

	// The port device needs capability 17, which the start-up thread has.
	KEXPECT_EQ(t, open_minor(&inode, &file, 4), 0);
	pos = 0xfffc;
	KEXPECT_EQ(t, file.f_op->read(&file, buf, 10, &pos), 4l);
	KEXPECT_EQ(t, pos, 0x10000l);

	KEXPECT_EQ(t, open_minor(&inode, &file, 1), 0); // mem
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

} // namespace

KTEST_SUITE(mem_devices, "mem_devices", KTEST_LATE,
	    {"minors without a device refuse", minors_without_a_device_refuse},
	    {"sinks, sources and ports", sinks_sources_and_ports},
	    {"kmsg logs with its own level", kmsg_logs_with_its_own_level});
