// /proc/tty/drivers: the fixed nodes, then one line per driver and major.
#include <quarn/tty.h>
#include <quarn/proc_fs.h>
#include "fake_seq_file.h"

// Called directly with one driver and a flag, so no seq_file walk is needed: first = 1 puts the
// fixed nodes ahead of the driver's lines, first = 0 gives the driver's lines alone.
extern "C" int proc_tty_drivers_show(struct seq_file *m, struct tty_driver *p, int first);

// What proc_tty.cpp reaches besides the show routine, unused here.
LIST_HEAD(tty_drivers);
struct mutex tty_mutex;
const struct file_operations tty_ldiscs_fops = {};
extern "C" struct list_head *seq_list_start(struct list_head *head, s64 pos) { return nullptr; }
extern "C" struct list_head *seq_list_next(void *v, struct list_head *head, s64 *ppos) { return nullptr; }
extern "C" int seq_open(struct file *file, const struct seq_operations *op) { return -ENOMEM; }
extern "C" ssize_t seq_read(struct file *file, char *buf, size_t size, s64 *ppos) { return 0; }
extern "C" s64 seq_lseek(struct file *file, s64 offset, int whence) { return 0; }
extern "C" int seq_release(struct inode *inode, struct file *file) { return 0; }
extern "C" struct proc_dir_entry *create_proc_entry(const char *name, unsigned int mode, struct proc_dir_entry *parent)
{
	return nullptr;
}
extern "C" struct proc_dir_entry *proc_create_data(const char *name, unsigned int mode, struct proc_dir_entry *parent,
						   const struct file_operations *fops, void *data)
{
	return nullptr;
}
extern "C" struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) { return nullptr; }
extern "C" struct proc_dir_entry *proc_mkdir_with_mode(const char *name, unsigned int mode,
						       struct proc_dir_entry *parent)
{
	return nullptr;
}
extern "C" void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {}
extern "C" int sprint_symbol(char *buffer, unsigned long address) { return 0; }

TEST(tty_proc, driver_lines)
{
	struct {
		const char *driver_name, *name;
		// lines counts minors, so a range ends at minor_start + lines - 1: 64 with 2 lines prints
		// 64-65. A major holds 1 << 20 minors, so 4 lines from 1048574 print 1048574-1048575 under
		// major 128 and 0-1 under 129.
		int major, minor_start, lines;
		short type, subtype;
		// The whole text must match, column padding included. A single minor prints without a
		// dash, a null driver_name prints as unknown, and type 9 with subtype 3, which has no
		// name, prints as the numbers type:9.3.
		const char *want;
	} rows[] = {
		{"serial", "ttyS", 4, 64, 2, DRIVER_TYPE_SERIAL, SERIAL_NORMAL,
		 "serial               /dev/ttyS       4 64-65 serial\n"},
		{"pty_slave", "pts", 136, 0, 1 << 20, DRIVER_TYPE_PTY, PTY_SLAVE,
		 "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"},
		{nullptr, "odd", 7, 0, 1, 9, 3, "unknown              /dev/odd        7       0 type:9.3\n"},
		// A range past its major's last minor goes on in the next major.
		{"pty_master", "ptm", 128, (1 << 20) - 2, 4, DRIVER_TYPE_PTY, PTY_MASTER,
		 "pty_master           /dev/ptm      128 1048574-1048575 pty:master\n"
		 "pty_master           /dev/ptm      129 0-1 pty:master\n"},
	};
	for (auto &r : rows) {
		struct tty_driver d = {};
		d.driver_name = r.driver_name;
		d.name = r.name;
		d.major = r.major;
		d.minor_start = r.minor_start;
		d.lines = r.lines;
		d.type = r.type;
		d.subtype = r.subtype;
		// A new seq_file for each row keeps one row's text out of the next row's comparison.
		host_seq_file m;
		EXPECT_EQ(proc_tty_drivers_show(&m, &d, 0), 0);
		EXPECT_EQ(m.out, r.want);
	}
}

TEST(tty_proc, fixed_nodes_come_first)
{
	struct tty_driver d = {};
	d.driver_name = "serial";
	d.name = "ttyS";
	d.major = 4;
	d.minor_start = 64;
	// One line makes the range a single minor, so the last row ends in a bare 64, not 64-64.
	d.lines = 1;
	d.type = DRIVER_TYPE_SERIAL;
	host_seq_file m;
	// The four fixed nodes and the driver's own line come from this one call, so the comparison
	// pins their order as well as their text.
	EXPECT_EQ(proc_tty_drivers_show(&m, &d, 1), 0);
	EXPECT_EQ(m.out, "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
			 "/dev/console         /dev/console    5       1 system:console\n"
			 "/dev/ptmx            /dev/ptmx       5       2 system\n"
			 "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
			 "serial               /dev/ttyS       4      64 serial\n");
}
