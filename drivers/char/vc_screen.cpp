// The vcs devices (major 7): the text and the cells of each console as
// files that can be read, written and seeked.
#include <quarn/console.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/panic.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <quarn/uaccess.h>
#include <quarn/vt.h>
#include "vt_internal.h"

#define VCS_MAJOR 7
#define VCS_BUF 4096

// Serialises the one transfer buffer that all open files share, and the seek position updates. It
// is taken before the console semaphore everywhere here; the opposite order could deadlock.
static DEFINE_MUTEX(vt_vcs_mutex);
static char vt_vcs_buffer[VCS_BUF];
static struct dev_class *vc_class;

static unsigned vcs_minor(struct file *file) { return MINOR(file->f_path.dentry->d_inode->i_rdev); }

// The console a minor names, none when it is not allocated; console
// semaphore held.
static struct vc_data *vcs_console(unsigned minor, bool *viewed)
{
	// The low seven bits choose the console and bit 7 chooses the form with attributes. Minor 0
	// follows the foreground console, minor 3 is console index 2, and minor 131 is that same
	// console with attributes.
	unsigned c = minor & 127;
	*viewed = c == 0;
	unsigned n = c ? c - 1 : (unsigned)fg_console;
	return vt_console_allocated(n) ? vc_cons[n].console_record : nullptr;
}

// With attributes there are two bytes for each cell and a four-byte header. A console of 25 rows
// and 80 columns gives 2000 bytes of text, or 4004 with attributes.
static long vcs_size(struct vc_data *vc, bool attr)
{
	long size = (long)vc->rows * vc->cols;
	return attr ? 2 * size + 4 : size;
}

static loff_t vcs_lseek(struct file *file, loff_t offset, int whence)
{
	mutex_lock(&vt_vcs_mutex);
	acquire_console_sem();
	bool viewed;
	struct vc_data *vc = vcs_console(vcs_minor(file), &viewed);
	// The size and the error share one signed value, so the semaphore can be released before
	// either is acted on.
	long size = vc ? vcs_size(vc, vcs_minor(file) & 128) : -ENXIO;
	release_console_sem();
	if (size < 0) {
		mutex_unlock(&vt_vcs_mutex);
		return size;
	}
	loff_t pos;
	switch (whence) {
	case 0: pos = offset; break;
	case 1: pos = file->f_pos + offset; break;
	case 2: pos = size + offset; break;
	default: pos = -1; break;
	}
	// A position equal to the size is allowed: it is the end of the file, where a read returns 0.
	if (pos < 0 || pos > size) {
		mutex_unlock(&vt_vcs_mutex);
		return -EINVAL;
	}
	file->f_pos = pos;
	mutex_unlock(&vt_vcs_mutex);
	return pos;
}

static u16 *cell_of(struct vc_data *vc, long index, bool viewed)
{
	// The index counts cells while vt_cell_address is given a byte offset, at two bytes for each
	// cell.
	return vt_cell_address(vc, (int)(index * 2), viewed);
}

// One pass of a read into the transfer buffer: the bytes it holds.
static long read_pass(struct vc_data *vc, bool attr, bool viewed, long pos, long want)
{
	long size = vcs_size(vc, attr);
	if (pos >= size)
		return 0;
	long n = want < size - pos ? want : size - pos;
	char *b = vt_vcs_buffer;
	for (long i = 0; i < n; i++) {
		long p = pos + i;
		if (!attr) {
			b[i] = (char)vt_cell_read(vc, cell_of(vc, p, viewed));
			continue;
		}
		// The header is rows, columns, cursor column and cursor row, one byte each, so larger
		// values are cut to their low eight bits.
		if (p < 4) {
			u8 hdr[4] = {(u8)vc->rows, (u8)vc->cols, (u8)vc->x, (u8)vc->y};
			b[i] = (char)hdr[p];
			continue;
		}
		// After the header, even offsets give the character and odd ones the attribute. Position 7
		// is cell (7 - 4) / 2 = 1 and, as 3 is odd, its high byte.
		u16 cell = vt_cell_read(vc, cell_of(vc, (p - 4) / 2, viewed));
		b[i] = (char)((p - 4) & 1 ? cell >> 8 : cell);
	}
	return n;
}

static ssize_t vcs_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	unsigned minor = vcs_minor(file);
	bool attr = minor & 128;
	long pos = (long)*ppos;
	if (pos < 0)
		return -EINVAL;
	mutex_lock(&vt_vcs_mutex);
	ssize_t done = 0;
	int err = 0;
	while (count) {
		acquire_console_sem();
		bool viewed;
		// Looked up each pass: the console may have gone or changed size.
		struct vc_data *vc = vcs_console(minor, &viewed);
		if (!vc) {
			release_console_sem();
			err = -ENXIO;
			break;
		}
		long want = count < VCS_BUF ? (long)count : VCS_BUF;
		long n = read_pass(vc, attr, viewed, pos, want);
		// Released before the copy to user memory, which may fault and sleep. The data is already
		// in the buffer, which the mutex still protects.
		release_console_sem();
		if (n <= 0)
			break;
		long left = (long)copy_to_user(buf + done, vt_vcs_buffer, (unsigned long)n);
		// Only bytes that reached the caller count. If some arrived before a fault, their number
		// is returned and the error is dropped.
		done += n - left;
		pos += n - left;
		count -= (size_t)(n - left);
		if (left) {
			err = -EFAULT;
			break;
		}
	}
	*ppos = pos;
	mutex_unlock(&vt_vcs_mutex);
	return done ? done : err;
}

static void write_header(struct vc_data *vc, u8 *hdr, long p, char v)
{
	hdr[p] = (u8)v;
}

// One pass of a write from the transfer buffer; console semaphore held.
static long write_pass(struct vc_data *vc, bool attr, bool viewed, long pos, long n, bool *moved, u8 *hdr)
{
	long size = vcs_size(vc, attr);
	// Past the end is an error, while exactly at the end n becomes 0 and the caller stops without
	// one.
	if (pos > size)
		return -EINVAL;
	if (n > size - pos)
		n = size - pos;
	const char *b = vt_vcs_buffer;
	long first_cell = -1, last_cell = -1;
	for (long i = 0; i < n; i++) {
		long p = pos + i;
		long idx;
		if (!attr)
			idx = p;
		else if (p < 4) {
			// Header bytes land only in the caller's copy. Writing offsets 0 and 1 therefore
			// resizes nothing, and only offsets 2 and 3, the cursor, set moved.
			write_header(vc, hdr, p, b[i]);
			*moved = *moved || p >= 2;
			continue;
		} else
			idx = (p - 4) / 2;
		u16 *c = cell_of(vc, idx, viewed);
		// Each byte replaces one half of a cell, so the old cell is read first to keep the other
		// half.
		u16 old = vt_cell_read(vc, c);
		u16 v;
		if (!attr || !((p - 4) & 1))
			v = (u16)((old & 0xff00) | (u8)b[i]);
		else
			v = (u16)((old & 0x00ff) | ((u8)b[i] << 8));
		vt_cell_write(vc, v, c);
		if (first_cell < 0)
			first_cell = idx;
		last_cell = idx;
	}
	// Positions only rise within a pass, so the first and last cells bound the changed range and
	// one redraw covers it. A pass that touched only the header redraws nothing.
	if (first_cell >= 0)
		update_region(vc, (unsigned long)cell_of(vc, first_cell, viewed), (int)(last_cell - first_cell + 1));
	return n;
}

static ssize_t vcs_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	unsigned minor = vcs_minor(file);
	bool attr = minor & 128;
	long pos = (long)*ppos;
	if (pos < 0)
		return -EINVAL;
	mutex_lock(&vt_vcs_mutex);
	ssize_t done = 0;
	int err = 0;
	while (count) {
		long want = count < VCS_BUF ? (long)count : VCS_BUF;
		// User memory is read before the console semaphore is taken, as the copy may sleep. A
		// partial copy is still written, and the loop then ends with a short count.
		long left = (long)copy_from_user(vt_vcs_buffer, buf + done, (unsigned long)want);
		want -= left;
		if (!want) {
			err = -EFAULT;
			break;
		}
		acquire_console_sem();
		bool viewed, moved = false;
		struct vc_data *vc = vcs_console(minor, &viewed);
		if (!vc) {
			release_console_sem();
			err = -ENXIO;
			break;
		}
		// Starts from the current values so that writing just one cursor byte leaves the other
		// coordinate as it was.
		u8 hdr[4] = {(u8)vc->rows, (u8)vc->cols, (u8)vc->x, (u8)vc->y};
		long n = write_pass(vc, attr, viewed, pos, want, &moved, hdr);
		// Cursor bytes written through minor 0 or 128 are ignored; the cursor moves only when the
		// minor names a console.
		if (moved && !viewed)
			vt_put_cursor_xy(vc, hdr + 2);
		release_console_sem();
		if (n <= 0) {
			if (n < 0 && !done)
				err = (int)n;
			break;
		}
		done += n;
		pos += n;
		count -= (size_t)n;
		if (left || n < want)
			break;
	}
	*ppos = pos;
	mutex_unlock(&vt_vcs_mutex);
	return done ? done : err;
}

static int vcs_open(struct inode *inode, struct file *filp)
{
	unsigned c = MINOR(inode->i_rdev) & 127;
	lock_kernel();
	// Minor 0 and 128 always open, since their console is looked up again at each operation.
	int ret = (c && !vt_console_allocated(c - 1)) ? -ENXIO : 0;
	unlock_kernel();
	return ret;
}

static const struct file_operations vcs_fops = {
	.llseek = vcs_lseek,
	.read = vcs_read,
	.write = vcs_write,
	.open = vcs_open,
};

// Console index 0 gets minors 1 and 129, matching the decoding in vcs_console. Without the class,
// as before vt_vcs_init has run, nothing is created.
extern "C" void vt_vcs_make_nodes(struct tty_struct *tty)
{
	if (!vc_class)
		return;
	unsigned i = (unsigned)tty->index;
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, i + 1), nullptr, "vcs%u", i + 1);
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, i + 129), nullptr, "vcsa%u", i + 1);
}

extern "C" void vt_vcs_remove_nodes(struct tty_struct *tty)
{
	if (!vc_class)
		return;
	unsigned i = (unsigned)tty->index;
	device_destroy(vc_class, MKDEV(VCS_MAJOR, i + 1));
	device_destroy(vc_class, MKDEV(VCS_MAJOR, i + 129));
}

extern "C" int vt_vcs_init(void)
{
	if (register_chrdev(VCS_MAJOR, "vcs", &vcs_fops))
		panic("unable to get major %d for vcs device", VCS_MAJOR);
	struct dev_class *c = class_create(nullptr, "vc");
	if (IS_ERR(c))
		return (int)PTR_ERR(c);
	// Stored only after the error check, because the node functions take a non-null vc_class to
	// mean that it can be used.
	vc_class = c;
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
	(void)device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa");
	return 0;
}
