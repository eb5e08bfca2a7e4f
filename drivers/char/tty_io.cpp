// The terminal core: drivers register their lines here; opening a line's
// node finds or makes its tty_struct, attaches the discipline and hands
// the open to the driver; reads, polls and writes go to the discipline.
#include <quarn/tty.h>
#include <quarn/vt.h>
#include <quarn/bitops.h>
#include <quarn/capability.h>
#include <quarn/console.h>
#include <quarn/device.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/dcache.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/namei.h>
#include <quarn/panic.h>
#include <quarn/pid.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "tty_internal.h"

// Carries a line from its driver's registration to its last close. tty_register_driver gives a
// driver its device numbers, its per-line tables and a place on tty_drivers. tty_open turns a
// device number into a driver and an index, and init_dev returns the line in use or builds one,
// both ends at once for a pty. release_dev takes back what init_dev counted and frees the line
// once neither end has a user. tty_mutex covers the driver list, the open counts and the finding
// or making of a line; data calls hold a discipline reference while they are inside it.
LIST_HEAD(tty_drivers);
EXPORT_SYMBOL(tty_drivers);
// Held from looking a line up to counting the open, so that two first opens cannot both build it.
// release_dev decides under it whether a close is the last.
DEFINE_MUTEX(tty_mutex);
EXPORT_SYMBOL(tty_mutex);
struct dev_class *tty_class;

struct termios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = N_TTY,
	.c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0},
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};
EXPORT_SYMBOL(tty_std_termios);

struct file *redirect;
DEFINE_SPINLOCK(redirect_lock);

static unsigned int tty_minor_of(struct inode *inode) { return MINOR(inode->i_rdev); }

// Returns 1 when the pointer cannot be used as a line, and the caller must then leave without
// touching it. inode serves only the message; a null one prints as device 0:0.
extern "C" int tty_magic_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	unsigned int ma = inode ? MAJOR(inode->i_rdev) : 0, mi = inode ? tty_minor_of(inode) : 0;
	if (!tty) {
		printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", ma, mi, routine);
		return 1;
	}
	if (tty->magic != TTY_MAGIC) {
		printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", ma, mi, routine);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(tty_magic_check);

// A cross-check that walks open_files and compares its length with tty->count, returning the
// difference or 0. It warns but corrects nothing, so tty_open and release_dev ignore the result.
extern "C" int check_tty_count(struct tty_struct *tty, const char *routine)
{
	int files = 0;
	file_list_lock();
	for (struct list_head *p = tty->open_files.next; p != &tty->open_files; p = p->next)
		files++;
	file_list_unlock();
	// An open master counts as one more user of its slave, with no file on the slave's list. With
	// the master open and the slave opened twice, the list holds 2 files and count is 3.
	if (tty->driver->type == DRIVER_TYPE_PTY && tty->driver->subtype == PTY_SLAVE && tty->link &&
	    tty->link->count)
		files++;
	if (tty->count != files) {
		printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name, tty->count,
		       files, routine);
		return tty->count - files;
	}
	return 0;
}

// Line names.

static void pty_line_name(struct tty_driver *driver, int index, char *p)
{
	static const char ptychar[] = "pqrstuvwxyzabcde";
	// With name_base 0, index 20 is 0x14: bits 4 to 7 pick ptychar[1], 'q', and the low four bits
	// print as 4, so a slave is ttyq4. The masks leave 16 by 16 distinct names.
	int i = index + driver->name_base;
	snprintf(p, TTY_NAME_LEN, "%s%c%x", driver->subtype == PTY_SLAVE ? "tty" : driver->name,
		 ptychar[(i >> 4) & 0xf], i & 0xf);
}

static void tty_line_name(struct tty_driver *driver, int index, char *p)
{
	snprintf(p, TTY_NAME_LEN, "%s%d", driver->name, index + driver->name_base);
}

// Used both for the class device and for the name in tty_struct, which keeps the two the same.
static void line_name(struct tty_driver *driver, int index, char *p)
{
	if (driver->type == DRIVER_TYPE_PTY)
		pty_line_name(driver, index, p);
	else
		tty_line_name(driver, index, p);
}

extern "C" char *tty_name(struct tty_struct *tty, char *buf)
{
	strcpy(buf, tty ? tty->name : "NULL tty");
	return buf;
}
EXPORT_SYMBOL(tty_name);

extern "C" u32 tty_devnum(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + (u32)tty->index;
}
EXPORT_SYMBOL(tty_devnum);

extern "C" int tty_hung_up_p(struct file *filp) { return filp && filp->f_op == &hung_up_fops; }
EXPORT_SYMBOL(tty_hung_up_p);

extern "C" int tty_put_char(struct tty_struct *tty, unsigned char ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return tty->ops->write(tty, &ch, 1);
}
EXPORT_SYMBOL(tty_put_char);

// The discipline is told first, and only while TTYF_WRITE_WAKEUP is set. Sleepers on write_wait
// are woken even when no discipline can be referenced.
extern "C" void tty_wakeup(struct tty_struct *tty)
{
	if (test_bit(TTYF_WRITE_WAKEUP, &tty->flags)) {
		if (struct tty_ldisc *ld = tty_ldisc_ref(tty)) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible(&tty->write_wait);
}
EXPORT_SYMBOL(tty_wakeup);

// Ports.

extern "C" void tty_port_init(struct tty_port *port)
{
	// Clears the whole port, so it belongs before first use: on a port that already has a transmit
	// page the pointer to it would be lost.
	memset(port, 0, sizeof(*port));
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->close_wait);
	mutex_init(&port->mutex);
	port->close_delay = (50 * HZ) / 100;
	port->drain_wait = 30 * HZ;
}
EXPORT_SYMBOL(tty_port_init);

// A repeated call keeps the page already there and returns 0. The mutex stops two callers from
// allocating one each and losing the first.
extern "C" int tty_port_alloc_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->mutex);
	if (!port->xmit_buf)
		port->xmit_buf = (unsigned char *)get_zeroed_page(GFP_KERNEL);
	int err = port->xmit_buf ? 0 : -ENOMEM;
	mutex_unlock(&port->mutex);
	return err;
}
EXPORT_SYMBOL(tty_port_alloc_xmit_buf);

extern "C" void tty_port_free_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->mutex);
	if (port->xmit_buf) {
		free_page((unsigned long)port->xmit_buf);
		port->xmit_buf = nullptr;
	}
	mutex_unlock(&port->mutex);
}
EXPORT_SYMBOL(tty_port_free_xmit_buf);

// Drivers.

extern "C" struct tty_driver *alloc_tty_driver(int lines)
{
	// Zeroed memory means no flags, no tables and major 0, which later makes tty_register_driver
	// ask for a free major. The caller gets null when memory runs out.
	struct tty_driver *driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
	if (driver) {
		driver->magic = TTY_DRIVER_MAGIC;
		driver->lines = lines;
	}
	return driver;
}
EXPORT_SYMBOL(alloc_tty_driver);

// Frees only the record. Tables, saved attributes and device numbers of a registered driver are
// given back by tty_unregister_driver, which has to come first.
extern "C" void put_tty_driver(struct tty_driver *driver) { kfree(driver); }
EXPORT_SYMBOL(put_tty_driver);

extern "C" void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op) { driver->ops = op; }
EXPORT_SYMBOL(tty_set_operations);

extern "C" struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device)
{
	if (index >= (unsigned)driver->lines) {
		printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", index);
		return (struct device *)ERR_PTR(-EINVAL);
	}
	char name[TTY_NAME_LEN];
	line_name(driver, (int)index, name);
	u32 dev = MKDEV(driver->major, driver->minor_start) + index;
	return device_create(tty_class, device, dev, nullptr, "%s", name);
}
EXPORT_SYMBOL(tty_register_device);

extern "C" void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
	device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
}
EXPORT_SYMBOL(tty_unregister_device);

// Claims tables, device numbers and the cdev before the driver joins the list, and a failure on
// the way gives back the memory and numbers already claimed. A driver marked DRV_INSTALLED is left
// alone and reported as success.
extern "C" int tty_register_driver(struct tty_driver *driver)
{
	if (driver->flags & DRV_INSTALLED)
		return 0;

	void **block = nullptr;
	if (!(driver->flags & DRV_DEVPTS_MEM) && driver->lines) {
		// One zeroed block holds three arrays of pointers. For 64 lines that is 192 entries: table
		// from 0, termios from 64, termios_locked from 128. A null entry is a line not open, or
		// one without saved attributes.
		block = (void **)kcalloc((size_t)driver->lines * 3, sizeof(void *), GFP_KERNEL);
		if (!block)
			return -ENOMEM;
	}

	u32 dev;
	int err;
	// Major 0 asks for a free one. The numbers obtained are written back because lookups, class
	// devices and unregistering all compute from major and minor_start.
	if (driver->major) {
		dev = MKDEV(driver->major, driver->minor_start);
		err = register_chrdev_region(dev, (unsigned)driver->lines, driver->name);
	} else {
		err = alloc_chrdev_region(&dev, (unsigned)driver->minor_start, (unsigned)driver->lines, driver->name);
		if (!err) {
			driver->major = (int)MAJOR(dev);
			driver->minor_start = (int)MINOR(dev);
		}
	}
	if (err < 0) {
		kfree(block);
		return err;
	}

	if (block) {
		driver->table = (struct tty_struct **)block;
		driver->termios = (struct termios **)(block + driver->lines);
		driver->termios_locked = (struct termios **)(block + driver->lines * 2);
	} else {
		driver->table = nullptr;
		driver->termios = nullptr;
		driver->termios_locked = nullptr;
	}

	cdev_init(&driver->cdev, &tty_fops);
	driver->cdev.owner = driver->owner;
	// From here the device numbers lead to tty_open, but an open ends in -ENODEV until
	// get_tty_driver can find the driver on tty_drivers.
	err = cdev_add(&driver->cdev, dev, (unsigned)driver->lines);
	if (err) {
		unregister_chrdev_region(dev, (unsigned)driver->lines);
		driver->table = nullptr;
		driver->termios = nullptr;
		driver->termios_locked = nullptr;
		kfree(block);
		return err;
	}

	mutex_lock(&tty_mutex);
	list_add(&driver->drivers_link, &tty_drivers);
	mutex_unlock(&tty_mutex);

	if (!(driver->flags & DRV_DYNAMIC_DEV)) {
		// A line without its node is still usable through mknod: keep going.
		for (int i = 0; i < driver->lines; i++)
			(void)tty_register_device(driver, (unsigned)i, nullptr);
	}
	proc_tty_register_driver(driver);
	// A second registration would link the driver in twice.
	driver->flags |= DRV_INSTALLED;
	return 0;
}
EXPORT_SYMBOL(tty_register_driver);

// Refuses while any line of the driver exists: users counts its tty_structs, not its open files.
extern "C" int tty_unregister_driver(struct tty_driver *driver)
{
	if (driver->users)
		return -EBUSY;
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), (unsigned)driver->lines);

	mutex_lock(&tty_mutex);
	list_del(&driver->drivers_link);
	mutex_unlock(&tty_mutex);

	for (int i = 0; i < driver->lines; i++) {
		// Attributes outlive their lines unless DRV_RESET_TERMIOS is set, so closed lines may
		// still have some here. kfree ignores null, which covers lines that were never opened.
		if (driver->termios) {
			kfree(driver->termios[i]);
			driver->termios[i] = nullptr;
			kfree(driver->termios_locked[i]);
			driver->termios_locked[i] = nullptr;
		}
		if (!(driver->flags & DRV_DYNAMIC_DEV))
			tty_unregister_device(driver, (unsigned)i);
	}
	proc_tty_unregister_driver(driver);
	// table is the start of the single block, so freeing it frees all three arrays.
	void *block = driver->table;
	driver->table = nullptr;
	driver->termios = nullptr;
	driver->termios_locked = nullptr;
	kfree(block);
	cdev_del(&driver->cdev);
	driver->flags &= ~DRV_INSTALLED;
	return 0;
}
EXPORT_SYMBOL(tty_unregister_driver);

// Lines.

static void initialize_tty_struct(struct tty_struct *tty)
{
	// Leaves count at 0 and driver, link and termios null; init_dev and its helpers fill these in
	// before the line is handed out.
	memset(tty, 0, sizeof(*tty));
	tty->magic = TTY_MAGIC;
	tty_ldisc_init(tty);
	tty->overrun_time = jiffies;
	tty_buffer_init(tty);
	mutex_init(&tty->termios_mutex);
	mutex_init(&tty->atomic_read_lock);
	mutex_init(&tty->atomic_write_lock);
	__spin_lock_init(&tty->read_lock, "&tty->read_lock", nullptr);
	__spin_lock_init(&tty->ctrl_lock, "&tty->ctrl_lock", nullptr);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	INIT_WORK(&tty->sak_work, do_sak_work);
	INIT_LIST_HEAD(&tty->open_files);
}

// Frees the bounce buffer and the input buffers with the record, but not the termios, which may
// live on in the driver's tables. release_one_tty decides about those.
static void free_tty_struct(struct tty_struct *tty)
{
	kfree(tty->write_buf);
	tty_buffer_free_all(tty);
	kfree(tty);
}

// The two termios places of a line: in the driver's tables, or in the
// record itself for devpts lines.
struct termios_places {
	struct termios **termios;
	struct termios **locked;
	struct termios *own_termios, *own_locked; // devpts lines: nowhere else to keep them
};

// For a devpts line termios and locked point back into *p itself, so the struct must stay where it
// was filled in; a copy would still point at the original. Both own pointers start null, so such a
// line gets fresh attributes each time it is built.
static void termios_places(struct tty_driver *driver, int idx, struct termios_places *p)
{
	p->own_termios = p->own_locked = nullptr;
	if (driver->flags & DRV_DEVPTS_MEM) {
		p->termios = &p->own_termios;
		p->locked = &p->own_locked;
	} else {
		p->termios = &driver->termios[idx];
		p->locked = &driver->termios_locked[idx];
	}
}

// What one side of a new line needs allocated before anything is stored.
struct line_alloc {
	struct tty_struct *tty;
	struct termios_places places;
	struct termios *new_termios, *new_locked; // this call's, when the places were empty
};

// May stop halfway with -ENOMEM, leaving what it got in *a for line_alloc_undo. Nothing is stored
// in the driver here, so a failed open leaves no trace in its tables.
static int line_alloc_prepare(struct tty_driver *driver, int idx, struct line_alloc *a)
{
	a->new_termios = a->new_locked = nullptr;
	a->tty = (struct tty_struct *)kmalloc(sizeof(*a->tty), GFP_KERNEL);
	if (!a->tty)
		return -ENOMEM;
	initialize_tty_struct(a->tty);
	a->tty->driver = driver;
	a->tty->ops = driver->ops;
	a->tty->index = idx;
	line_name(driver, idx, a->tty->name);
	termios_places(driver, idx, &a->places);
	// A filled place holds attributes from an earlier open and is reused, which is how settings
	// survive a close. new_termios then stays null, so line_alloc_undo cannot free the saved copy.
	if (!*a->places.termios) {
		a->new_termios = (struct termios *)kmalloc(sizeof(struct termios), GFP_KERNEL);
		if (!a->new_termios)
			return -ENOMEM;
		*a->new_termios = driver->init_termios;
	}
	// An all-zero lock pins nothing, so change_termios lets every requested change through.
	if (!*a->places.locked) {
		a->new_locked = (struct termios *)kzalloc(sizeof(struct termios), GFP_KERNEL);
		if (!a->new_locked)
			return -ENOMEM;
	}
	return 0;
}

// Also works on a zero-filled line_alloc, which init_dev relies on when the first side fails and
// the second was never prepared.
static void line_alloc_undo(struct line_alloc *a)
{
	kfree(a->new_termios);
	kfree(a->new_locked);
	if (a->tty)
		free_tty_struct(a->tty);
}

// Stores the prepared side: the tables and its attributes.
static void line_alloc_commit(struct tty_driver *driver, int idx, struct line_alloc *a)
{
	struct tty_struct *tty = a->tty;
	if (a->new_termios)
		*a->places.termios = a->new_termios;
	if (a->new_locked)
		*a->places.locked = a->new_locked;
	tty->termios = *a->places.termios;
	tty->termios_locked = *a->places.locked;
	if (!(driver->flags & DRV_DEVPTS_MEM))
		driver->table[idx] = tty;
	tty->termios->c_ispeed = tty_termios_input_baud_rate(tty->termios);
	tty->termios->c_ospeed = tty_termios_baud_rate(tty->termios);
	// One count for each tty_struct, dropped in release_one_tty. A pty pair raises the count once
	// for each end, in that end's driver.
	driver->users++;
}

// Takes the line out of its table and settles who frees the attributes. Without DRV_RESET_TERMIOS
// an ordinary line's attributes stay in the tables for the next open.
static void release_one_tty(struct tty_struct *tty, int idx)
{
	struct tty_driver *driver = tty->driver;
	bool devpts = driver->flags & DRV_DEVPTS_MEM;
	if (!devpts)
		driver->table[idx] = nullptr;
	if (driver->flags & DRV_RESET_TERMIOS) {
		if (!devpts) {
			driver->termios[idx] = nullptr;
			driver->termios_locked[idx] = nullptr;
		}
		kfree(tty->termios);
		kfree(tty->termios_locked);
	} else if (devpts) {
		// Nothing else holds a devpts line's attributes.
		kfree(tty->termios);
		kfree(tty->termios_locked);
	}
	tty->magic = 0;
	driver->users--;
	file_list_lock();
	list_del_init(&tty->open_files);
	file_list_unlock();
	free_tty_struct(tty);
}

// Both ends of a pty go together, with one module_put for the one try_module_get in init_dev.
// driver is read first because tty is already freed when the module reference is dropped.
static void release_tty(struct tty_struct *tty, int idx)
{
	struct tty_driver *driver = tty->driver;
	if (tty->link)
		release_one_tty(tty->link, idx);
	release_one_tty(tty, idx);
	module_put(driver->owner);
}

// Counts one more open of a line that exists. No module reference is taken, since the one from the
// line's creation lasts until release_tty.
static int init_dev_existing(struct tty_driver *driver, struct tty_struct *tty, struct tty_struct **ret_tty)
{
	// release_dev sets this bit under tty_mutex but frees the line after dropping it, so an open
	// that finds the bit must not take hold of the line.
	if (test_bit(TTYF_CLOSING, &tty->flags))
		return -EIO;
	if (driver->type == DRIVER_TYPE_PTY && driver->subtype == PTY_MASTER) {
		// One open of a master at a time.
		if (tty->count)
			return -EIO;
		if (tty->link)
			tty->link->count++;
	}
	tty->count++;
	tty->driver = driver;
	if (!test_bit(TTYF_LDISC_OPEN, &tty->flags))
		printk(KERN_ERR "init_dev but no ldisc\n");
	*ret_tty = tty;
	return 0;
}

// Returns with count already raised for this open, so a caller that fails later has to go through
// release_dev. tty_open holds tty_mutex around it; otherwise two opens could each find the slot
// empty.
extern "C" int init_dev(struct tty_driver *driver, int idx, struct tty_struct **ret_tty)
{
	struct tty_struct *tty = nullptr;
	if (driver->flags & DRV_DEVPTS_MEM) {
		// Devpts lines are not in driver->table. The lookup yields the slave, so a master is
		// reached through its link. A slave without an entry is refused, because the pair is built
		// by opening the master.
		tty = devpts_tty_lookup(idx);
		if (!tty && driver->subtype == PTY_SLAVE)
			return -EIO;
		if (tty && driver->subtype == PTY_MASTER)
			tty = tty->link;
	} else {
		tty = driver->table[idx];
	}
	if (tty)
		return init_dev_existing(driver, tty, ret_tty);

	if (!try_module_get(driver->owner))
		return -ENODEV;

	// Both sides are allocated before either is stored, so running out of memory needs no repair
	// of the tables. The zero filling is what lets line_alloc_undo run on a side never prepared.
	struct line_alloc side = {}, peer = {};
	struct tty_driver *other = driver->type == DRIVER_TYPE_PTY ? driver->other : nullptr;
	int err = line_alloc_prepare(driver, idx, &side);
	if (!err && other)
		err = line_alloc_prepare(other, idx, &peer);
	if (err) {
		line_alloc_undo(&peer);
		line_alloc_undo(&side);
		module_put(driver->owner);
		return -ENOMEM;
	}

	tty = side.tty;
	if (other) {
		line_alloc_commit(other, idx, &peer);
		struct tty_struct *o_tty = peer.tty;
		// The master's hold on its slave. If the slave is opened first, the master side is built
		// with count 0 and init_dev_existing adds the hold once the master is opened.
		if (driver->subtype == PTY_MASTER)
			o_tty->count++;
		tty->link = o_tty;
		o_tty->link = tty;
	}
	line_alloc_commit(driver, idx, &side);
	tty->count++;

	// Both sides are fully stored and linked by now, so on failure release_tty can take back the
	// pair and the module reference in one call.
	err = tty_ldisc_setup(tty, tty->link);
	if (err) {
		if (printk_ratelimit())
			printk(KERN_INFO "init_dev: ldisc open failed, clearing slot %d\n", idx);
		release_tty(tty, idx);
		return err;
	}
	*ret_tty = tty;
	return 0;
}

// Which driver and line a device number names; tty_mutex held.
static struct tty_driver *get_tty_driver(u32 device, int *index)
{
	struct tty_driver *p;
	list_for_each_entry(p, &tty_drivers, drivers_link) {
		u32 base = MKDEV(p->major, p->minor_start);
		// With minor_start 64 and 4 lines, minor 66 gives index 2, while minor 68 is past the end
		// and the search goes on to the next driver.
		if (device < base || device >= base + (u32)p->lines)
			continue;
		*index = (int)(device - base);
		return p;
	}
	return nullptr;
}

extern "C" struct tty_struct *get_current_tty(void);

// Finds the driver and index, gets the line from init_dev, lets the driver open it and may then
// make it the caller's controlling terminal. tty_mutex is dropped before the driver's open, which
// can wait for a long time.
extern "C" int tty_open(struct inode *inode, struct file *filp)
{
	lock_kernel();
	nonseekable_open(inode, filp);
	u32 device = inode->i_rdev;
	// Some nodes below add O_NONBLOCK for the length of the driver's open only. The caller's own
	// flags are put back whether the open succeeds or fails.
	unsigned int saved_flags = filp->f_flags;
	int noctty = filp->f_flags & O_NOCTTY;

retry_open:
	int index = -1;
	struct tty_driver *driver = nullptr;
	struct tty_struct *tty = nullptr;
	int retval;
	mutex_lock(&tty_mutex);
	if (device == MKDEV(TTYAUX_MAJOR, 0)) {
		tty = get_current_tty();
		if (!tty) {
			mutex_unlock(&tty_mutex);
			unlock_kernel();
			return -ENXIO;
		}
		driver = tty->driver;
		index = tty->index;
		filp->f_flags |= O_NONBLOCK; // /dev/tty never waits in the driver's open
	} else if (device == MKDEV(TTY_MAJOR, 0)) {
		// The foreground virtual console, never a controlling terminal.
		driver = vt_tty_driver;
		index = fg_console;
		noctty = 1;
		if (!driver) {
			mutex_unlock(&tty_mutex);
			unlock_kernel();
			return -ENODEV;
		}
	} else if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		driver = console_device(&index);
		if (!driver) {
			mutex_unlock(&tty_mutex);
			unlock_kernel();
			return -ENODEV;
		}
		filp->f_flags |= O_NONBLOCK;
	} else {
		driver = get_tty_driver(device, &index);
		if (!driver) {
			mutex_unlock(&tty_mutex);
			unlock_kernel();
			return -ENODEV;
		}
	}
	retval = init_dev(driver, index, &tty);
	mutex_unlock(&tty_mutex);
	if (retval) {
		filp->f_flags = saved_flags;
		unlock_kernel();
		return retval;
	}

	// release_dev finds the line through private_data, so the file must be tied to it before the
	// driver's open, which may fail.
	filp->private_data = tty;
	file_list_move(filp, &tty->open_files);
	check_tty_count(tty, "tty_open");
	if (tty_is_pty_master(tty))
		noctty = 1;
	retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
	filp->f_flags = saved_flags;

	// An open refused because of TIOCEXCL has already been counted and opened by the driver, so it
	// goes through the same release_dev as a failed one.
	if (!retval && test_bit(TTYF_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		retval = -EBUSY;

	if (retval) {
		release_dev(filp);
		if (retval != -ERESTARTSYS || !signal_pending(current)) {
			unlock_kernel();
			return retval;
		}
		schedule();
		// A hangup while we slept may have switched the file over.
		if (filp->f_op == &hung_up_fops)
			filp->f_op = &tty_fops;
		goto retry_open;
	}

	mutex_lock(&tty_mutex);
	{
		// siglock keeps the caller's signal->tty steady, and tty_mutex keeps two session leaders
		// from claiming the same line. tty_set_controlling needs both held.
		irqsave_guard g(current->sighand->siglock);
		if (!noctty && current->signal->leader && !current->signal->tty && !tty->session)
			tty_set_controlling(tty);
	}
	mutex_unlock(&tty_mutex);
	unlock_kernel();
	return 0;
}

// Whether the driver's tables still point at this side of the line; a
// line they disagree with is left open rather than freed twice.
static bool tables_hold(struct tty_driver *d, struct tty_struct *t, int idx, const char *table, const char *side,
			const char *name)
{
	if (!t || t != d->table[idx]) {
		printk(KERN_DEBUG "release_dev: %stable[%d] not %stty for (%s)\n", table, idx, side, name);
		return false;
	}
	if (t->termios != d->termios[idx]) {
		printk(KERN_DEBUG "release_dev: %stermios[%d] not %stermios for (%s)\n", table, idx, side, name);
		return false;
	}
	if (t->termios_locked != d->termios_locked[idx]) {
		printk(KERN_DEBUG "release_dev: %stermios_locked[%d] not %stermios_locked for (%s)\n", table, idx, side,
		       name);
		return false;
	}
	return true;
}

// Wakes every reader and writer of a closing side; whether there were any.
static bool wake_sleepers(struct tty_struct *tty)
{
	wait_queue_head_t *queues[] = {&tty->read_wait, &tty->write_wait};
	bool any = false;
	for (wait_queue_head_t *q : queues) {
		if (waitqueue_active(q)) {
			wake_up_all(q);
			any = true;
		}
	}
	return any;
}

// Closes one file, and also undoes a failed tty_open. The checks against the driver's tables come
// before anything is changed, so a line that fails them keeps its counts.
extern "C" void release_dev(struct file *filp)
{
	struct tty_struct *tty = (struct tty_struct *)filp->private_data;
	if (tty_magic_check(tty, filp->f_path.dentry ? filp->f_path.dentry->d_inode : nullptr, "release_dev"))
		return;
	check_tty_count(tty, "release_dev");
	(void)tty_fasync(-1, filp, 0);

	int idx = tty->index;
	bool pty_master = tty_is_pty_master(tty);
	bool devpts = tty->driver->flags & DRV_DEVPTS_MEM;
	struct tty_struct *o_tty = tty->link;
	struct tty_driver *driver = tty->driver;

	if (idx < 0 || idx >= driver->lines) {
		printk(KERN_DEBUG "release_dev: bad idx when trying to free (%s)\n", tty->name);
		return;
	}
	if (!devpts && !tables_hold(driver, tty, idx, "driver.", "", tty->name))
		return;
	struct tty_driver *other = driver->other;
	if (other && !(other->flags & DRV_DEVPTS_MEM)) {
		if (!tables_hold(other, o_tty, idx, "other->", "o_", tty->name))
			return;
		// The two ends must name each other, because release_tty frees the peer through tty->link.
		if (o_tty->link != tty) {
			printk(KERN_DEBUG "release_dev: bad pty pointers\n");
			return;
		}
	}

	if (tty->ops->close)
		tty->ops->close(tty, filp);

	// Sleepers must leave before the line goes; the mutex is dropped while
	// they are woken so that they can.
	bool tty_closing, o_tty_closing;
	for (;;) {
		mutex_lock(&tty_mutex);
		// The counts have not been lowered yet, so 1 means this file is the last user. For a slave
		// seen from its closing master, the 1 is the master's own hold; a master seen from its
		// closing slave must already be at 0.
		tty_closing = tty->count <= 1;
		o_tty_closing = o_tty && o_tty->count <= (pty_master ? 1 : 0);
		bool do_sleep = false;
		if (tty_closing)
			do_sleep |= wake_sleepers(tty);
		if (o_tty_closing)
			do_sleep |= wake_sleepers(o_tty);
		if (!do_sleep)
			break;
		printk(KERN_WARNING "release_dev: %s: read/write wait queue active!\n", tty->name);
		mutex_unlock(&tty_mutex);
		schedule();
	}

	if (pty_master && o_tty) {
		if (--o_tty->count < 0) {
			printk(KERN_WARNING "release_dev: bad pty slave count (%d) for %s\n", o_tty->count, o_tty->name);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		printk(KERN_WARNING "release_dev: bad tty->count (%d) for %s\n", tty->count, tty->name);
		tty->count = 0;
	}

	file_list_remove(filp);
	filp->private_data = nullptr;

	// From here init_dev_existing refuses the line, which covers the gap between dropping
	// tty_mutex and freeing the line.
	if (tty_closing)
		set_bit(TTYF_CLOSING, &tty->flags);
	if (o_tty_closing)
		set_bit(TTYF_CLOSING, &o_tty->flags);
	if (tty_closing || o_tty_closing) {
		read_lock(&tasklist_lock);
		// Either end closing takes the terminal away from the sessions of both, so no task keeps a
		// pointer to a line that is about to be freed.
		session_clear_tty(tty->session);
		if (o_tty)
			session_clear_tty(o_tty->session);
		read_unlock(&tasklist_lock);
	}
	mutex_unlock(&tty_mutex);

	// A pty is freed by whichever end closes last; the first to close leaves the whole pair in
	// memory.
	if (!tty_closing || (o_tty && !o_tty_closing))
		return;

	// The discipline goes first, while both records still exist. idx and devpts were saved earlier
	// because tty is gone after release_tty, and the devpts index is given back last so that it is
	// not reused while the pair is still there.
	tty_ldisc_release(tty, o_tty);
	release_tty(tty, idx);
	if (devpts)
		devpts_index_free(idx);
}

extern "C" int tty_release(struct inode *inode, struct file *filp)
{
	lock_kernel();
	release_dev(filp);
	unlock_kernel();
	return 0;
}

// Reads and writes.

extern "C" ssize_t tty_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	struct inode *inode = file->f_path.dentry->d_inode;
	if (tty_magic_check(tty, inode, "tty_read"))
		return -EIO;
	if (test_bit(TTYF_IO_ERROR, &tty->flags))
		return -EIO;
	// The reference keeps the discipline in place while the read runs, which may take long. A
	// discipline without a read method answers -EIO.
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	ssize_t i = ld->ops->read ? ld->ops->read(tty, file, (unsigned char *)buf, count) : -EIO;
	tty_ldisc_deref(ld);
	if (i > 0)
		touch_atime(file->f_path.mnt, file->f_path.dentry);
	return i;
}

// Returns 0 with atomic_write_lock held. With ndelay set, a busy lock gives -EAGAIN at once;
// otherwise a signal ends the wait with -ERESTARTSYS.
extern "C" int tty_write_lock(struct tty_struct *tty, int ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

extern "C" void tty_write_unlock(struct tty_struct *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	wake_up_interruptible(&tty->write_wait);
}

// Copies the user's bytes in chunks into the line's bounce buffer and
// hands each to the discipline, all under the write lock so that a write
// is not interleaved with another's.
static ssize_t do_tty_write(ssize_t (*write)(struct tty_struct *, struct file *, const unsigned char *, size_t),
			    struct tty_struct *tty, struct file *file, const char *buf, size_t count)
{
	if (int err = tty_write_lock(tty, file->f_flags & O_NONBLOCK); err)
		return err;

	size_t chunk = test_bit(TTYF_NO_WRITE_SPLIT, &tty->flags) ? TTY_WRITE_CHUNK_NO_SPLIT : TTY_WRITE_CHUNK;
	if (count < chunk)
		chunk = count;
	// The buffer stays with the line, grows when a chunk needs more and never shrinks. A first
	// write of 10 bytes has chunk 10 but allocates 1024, so short writes after it need no
	// allocation.
	if ((size_t)tty->write_buf_size < chunk) {
		size_t size = chunk < 1024 ? 1024 : chunk;
		unsigned char *buf_chunk = (unsigned char *)kmalloc(size, GFP_KERNEL);
		if (!buf_chunk) {
			tty_write_unlock(tty);
			return -ENOMEM;
		}
		kfree(tty->write_buf);
		tty->write_buf_size = (int)size;
		tty->write_buf = buf_chunk;
	}

	ssize_t ret = 0;
	size_t written = 0;
	for (;;) {
		size_t size = count < chunk ? count : chunk;
		// Each way out has its error in ret beforehand, but the caller sees it only if nothing was
		// written. When 2000 bytes have gone out and the next copy faults, the result is 2000.
		ret = -EFAULT;
		if (copy_from_user(tty->write_buf, buf, size))
			break;
		// The discipline may take less than size. buf and count move by what it took, and the rest
		// is copied again on the next round.
		ret = write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;
		written += (size_t)ret;
		buf += ret;
		count -= (size_t)ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	if (written) {
		file_update_time(file);
		ret = (ssize_t)written;
	}
	tty_write_unlock(tty);
	return ret;
}

extern "C" ssize_t tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	struct inode *inode = file->f_path.dentry->d_inode;
	if (tty_magic_check(tty, inode, "tty_write"))
		return -EIO;
	if (!tty->ops->write || test_bit(TTYF_IO_ERROR, &tty->flags))
		return -EIO;
	if (!tty->ops->write_room)
		printk(KERN_ERR "tty driver %s lacks a write_room method.\n", tty->driver->name);
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	ssize_t ret = ld->ops->write ? do_tty_write(ld->ops->write, tty, file, buf, count) : -EIO;
	tty_ldisc_deref(ld);
	return ret;
}

// While TIOCCONS has set a redirect file, console output goes there. The reference is taken inside
// the spinlock and the write done outside it, because vfs_write may sleep and the redirection may
// be cancelled meanwhile.
extern "C" ssize_t redirected_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct file *p = nullptr;
	{
		spin_guard g(redirect_lock);
		if (redirect)
			p = get_file(redirect);
	}
	if (p) {
		ssize_t res = vfs_write(p, buf, count, &p->f_pos);
		fput(p);
		return res;
	}
	return tty_write(file, buf, count, ppos);
}

extern "C" unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct tty_struct *tty = (struct tty_struct *)filp->private_data;
	if (tty_magic_check(tty, filp->f_path.dentry->d_inode, "tty_poll"))
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	unsigned int ret = ld->ops->poll ? ld->ops->poll(tty, filp, wait) : 0;
	tty_ldisc_deref(ld);
	return ret;
}

extern "C" int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = (struct tty_struct *)filp->private_data;
	lock_kernel();
	if (tty_magic_check(tty, filp->f_path.dentry ? filp->f_path.dentry->d_inode : nullptr, "tty_fasync")) {
		unlock_kernel();
		return 0;
	}
	int retval = fasync_helper(fd, filp, on, &tty->fasync);
	// fasync_helper returns a positive value only when the list changed, so repeating a request
	// ends here with owner and threshold untouched.
	if (retval <= 0) {
		unlock_kernel();
		return retval;
	}
	if (on) {
		// A sleeping reader's threshold is left as it is. Without one it goes to 1 here, and back
		// to N_TTY_BUF_SIZE below once the last asynchronous file is gone.
		if (!waitqueue_active(&tty->read_wait))
			tty->wake_threshold = 1;
		struct pid *pid;
		enum pid_type type;
		{
			irqsave_guard g(tty->ctrl_lock);
			// The line's foreground group becomes the owner, or the caller alone if there is none.
			// The extra reference keeps the pid alive between dropping ctrl_lock and __f_setown.
			if (tty->pgrp) {
				pid = get_pid(tty->pgrp);
				type = PIDTYPE_PGID;
			} else {
				pid = get_pid(task_pid(current));
				type = PIDTYPE_PID;
			}
		}
		retval = __f_setown(filp, pid, type, 0);
		put_pid(pid);
	} else {
		if (!tty->fasync && !waitqueue_active(&tty->read_wait))
			tty->wake_threshold = N_TTY_BUF_SIZE;
		retval = 0;
	}
	unlock_kernel();
	return retval;
}

// Asks the driver first and the discipline only after -ENOIOCTLCMD. Any other value from the
// driver, errors included, is final.
extern "C" long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	if (tty_magic_check(tty, file->f_path.dentry->d_inode, "tty_ioctl"))
		return -EINVAL;
	if (tty->ops->compat_ioctl) {
		long ret = tty->ops->compat_ioctl(tty, file, cmd, arg);
		if (ret != -ENOIOCTLCMD)
			return ret;
	}
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	long ret = ld->ops->compat_ioctl ? ld->ops->compat_ioctl(tty, file, cmd, arg) : -ENOIOCTLCMD;
	tty_ldisc_deref(ld);
	return ret;
}

// What a hung-up file answers until it is closed.

static ssize_t hung_up_tty_read(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }
static ssize_t hung_up_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos) { return -EIO; }
static unsigned int hung_up_tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	// Everything is reported ready, so a poller wakes and meets end of file from read or -EIO from
	// write instead of sleeping on a dead line.
	return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}
static long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

// Every terminal file's table; the fixed nodes differ in their open or write.
static constexpr struct file_operations terminal_fops(int (*open)(struct inode *, struct file *),
						      ssize_t (*write)(struct file *, const char *, size_t, loff_t *))
{
	return {
		.llseek = no_llseek,
		.read = tty_read,
		.write = write,
		.poll = tty_poll,
		.unlocked_ioctl = tty_ioctl,
		.compat_ioctl = tty_compat_ioctl,
		.open = open,
		.release = tty_release,
		.fasync = tty_fasync,
	};
}

constinit const struct file_operations tty_fops = terminal_fops(tty_open, tty_write);
constinit const struct file_operations ptmx_fops = terminal_fops(ptmx_open, tty_write);
constinit const struct file_operations console_fops = terminal_fops(tty_open, redirected_tty_write);

// release is still tty_release, because a hung-up file keeps its share of the line's count until
// it is closed.
const struct file_operations hung_up_fops = {
	.llseek = no_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_ioctl,
	.release = tty_release,
};

// Start-up.

extern "C" int __init tty_class_init(void)
{
	// Runs as a postcore initcall, ahead of the device initcalls, so tty_class exists when
	// tty_init creates its devices.
	struct dev_class *c = class_create(nullptr, "tty");
	if (IS_ERR(c))
		return (int)PTR_ERR(c);
	tty_class = c;
	return 0;
}
postcore_initcall(tty_class_init);

// The fixed nodes: failing to have them leaves no way to a terminal.
struct fixed_node {
	u32 dev;
	const struct file_operations *fops;
	const char *region;
	const char *panic_text;
	const char *device_name;
};

// One cdev for each entry of nodes in tty_init. The loop there takes its bound from nodes alone,
// so a fifth node needs this array enlarged as well.
static struct cdev fixed_cdevs[4];

extern "C" int __init tty_init(void)
{
	static const struct fixed_node nodes[] = {
		{MKDEV(TTYAUX_MAJOR, 0), &tty_fops, "/dev/tty", "Couldn't register /dev/tty driver\n", "tty"},
		{MKDEV(TTYAUX_MAJOR, 1), &console_fops, "/dev/console", "Couldn't register /dev/console driver\n",
		 "console"},
		{MKDEV(TTYAUX_MAJOR, 2), &ptmx_fops, "/dev/ptmx", "Couldn't register /dev/ptmx driver\n", "ptmx"},
		{MKDEV(TTY_MAJOR, 0), &console_fops, "/dev/vc/0", "Couldn't register /dev/tty0 driver\n", "tty0"},
	};
	for (unsigned i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++) {
		const struct fixed_node *n = &nodes[i];
		cdev_init(&fixed_cdevs[i], n->fops);
		if (cdev_add(&fixed_cdevs[i], n->dev, 1) || register_chrdev_region(n->dev, 1, n->region) < 0)
			panic("%s", n->panic_text);
		// The node is reachable through mknod without its class device.
		(void)device_create(tty_class, nullptr, n->dev, nullptr, "%s", n->device_name);
	}
	return vt_tty_init();
}
device_initcall(tty_init);
