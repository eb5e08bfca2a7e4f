// /proc/bus/pci: the "devices" summary and one file per function with its
// configuration registers.
#include <quarn/pci.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/memory.h>
#include <quarn/mm_types.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/uaccess.h>
#include <asm/page.h>
#include <asm/pgtable.h>

// Serves two views of the PCI functions under /proc: a text listing and one file per function
// whose bytes are its configuration registers. pci_proc_init makes the directory and the listing,
// raises proc_initialized and then attaches the functions already known; later ones come through
// pci_publish_files. Opening a function's file allocates a private record that the read, write,
// ioctl and mmap handlers share until release. The open count kept in the device stops
// pci_proc_detach_device from removing a file in use. The listing is a seq_file walk that carries
// a device reference from step to step.
#define PCIIOC_BASE ('P' << 24 | 'C' << 16 | 'I' << 8)
// The base fills the upper three bytes with characters and leaves the low byte for the command, so
// this is 0x50434900 and PCIIOC_WRITE_COMBINE is 0x50434903.
#define PCIIOC_CONTROLLER (PCIIOC_BASE | 0x00)
#define PCIIOC_MMAP_IS_IO (PCIIOC_BASE | 0x01)
#define PCIIOC_MMAP_IS_MEM (PCIIOC_BASE | 0x02)
#define PCIIOC_WRITE_COMBINE (PCIIOC_BASE | 0x03)

static constinit struct proc_dir_entry *proc_bus_pci_dir;
// While this is false pci_proc_attach_device returns -EACCES; functions refused that way are
// picked up by the sweep in pci_proc_init.
static constinit bool proc_initialized;

// Per open: the mapping kind the control operations chose, and the
// function, held for as long as the file is open.
struct pci_filp_private {
	struct pci_dev *dev;
	int mmap_state; // 0 I/O, 1 memory
	// Kept as 0 or 1 whatever argument the ioctl was given.
	int write_combine;
};

static loff_t proc_bus_pci_lseek(struct file *file, loff_t off, int whence)
{
	struct inode *inode = file_inode(file);
	mutex_guard g(inode->i_mutex);
	loff_t nw;
	switch (whence) {
	case 0:
		nw = off;
		break;
	case 1:
		nw = file->f_pos + off;
		break;
	case 2:
		nw = inode->i_size + off;
		break;
	default:
		return -EINVAL;
	}
	// The end itself is a valid position: with a size of 256, whence 2 and offset -4 give 252, 256
	// is accepted and 257 is refused with f_pos unchanged.
	if (nw < 0 || nw > inode->i_size)
		return -EINVAL;
	file->f_pos = nw;
	return nw;
}

static ssize_t proc_bus_pci_read(struct file *file, char *ubuf, size_t nbytes, loff_t *ppos)
{
	auto *fpriv = (struct pci_filp_private *)file->private_data;
	struct pci_dev *dev = fpriv->dev;
	// Reads stop at the limit pci_user_config_limit gives for this device, while writes are
	// bounded by config_size.
	loff_t pos = *ppos, size = pci_user_config_limit(dev);
	if (pos < 0 || pos >= size)
		return 0;
	// Near the end the request is shortened: at position 250 of 256, a 16-byte read returns 6.
	if ((loff_t)nbytes > size - pos)
		nbytes = (size_t)(size - pos);
	// A zero-length request still allocates one byte, so a null result here means that memory ran
	// out.
	char *kbuf = (char *)kmalloc(nbytes ? nbytes : 1, GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	(void)pci_user_config_read(dev, kbuf, pos, nbytes);
	unsigned long left = copy_to_user(ubuf, kbuf, nbytes);
	kfree(kbuf);
	// A partial copy fails the whole read and leaves *ppos where it was.
	if (left)
		return -EINVAL;
	*ppos = pos + (loff_t)nbytes;
	return (ssize_t)nbytes;
}

static ssize_t proc_bus_pci_write(struct file *file, const char *ubuf, size_t nbytes, loff_t *ppos)
{
	auto *fpriv = (struct pci_filp_private *)file->private_data;
	struct pci_dev *dev = fpriv->dev;
	loff_t pos = *ppos, size = dev->config_size;
	if (pos < 0 || pos >= size)
		return 0;
	if ((loff_t)nbytes > size - pos)
		nbytes = (size_t)(size - pos);
	char *kbuf = (char *)kmalloc(nbytes ? nbytes : 1, GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	// The whole user buffer is fetched before the device is touched, so a bad pointer writes no
	// register.
	if (copy_from_user(kbuf, ubuf, nbytes)) {
		kfree(kbuf);
		return -EINVAL;
	}
	(void)pci_user_config_write(dev, kbuf, pos, nbytes);
	kfree(kbuf);
	*ppos = pos + (loff_t)nbytes;
	return (ssize_t)nbytes;
}

static long proc_bus_pci_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *fpriv = (struct pci_filp_private *)file->private_data;
	long ret = 0;
	lock_kernel();
	switch (cmd) {
	case PCIIOC_CONTROLLER:
		// The domain number is the return value of the call itself; arg is not used.
		ret = pci_domain_nr(fpriv->dev->bus);
		break;
	case PCIIOC_MMAP_IS_IO:
		// The choice is merely stored; proc_bus_pci_mmap reads it at the next mapping.
		fpriv->mmap_state = 0;
		break;
	case PCIIOC_MMAP_IS_MEM:
		fpriv->mmap_state = 1;
		break;
	case PCIIOC_WRITE_COMBINE:
		fpriv->write_combine = arg ? 1 : 0;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	unlock_kernel();
	return ret;
}

// The offset is a bus address, which must lie inside one of the
// function's memory BARs; port space cannot be mapped on this machine.
static int proc_bus_pci_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *fpriv = (struct pci_filp_private *)file->private_data;
	struct pci_dev *dev = fpriv->dev;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	unsigned long first = vma->vm_pgoff;
	unsigned long nr = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	int bar = 0;
	for (; bar < 6; bar++) {
		const struct resource *r = &dev->resource[bar];
		// A zero end marks an unused BAR.
		if (!r->end)
			continue;
		unsigned long start = (unsigned long)(r->start >> PAGE_SHIFT);
		unsigned long pages = (unsigned long)((r->end - r->start) >> PAGE_SHIFT) + 1;
		// Subtracting instead of adding keeps the test free of overflow. With 4 KiB pages, a BAR
		// at 0xe0000000-0xe0003fff has start 0xe0000 and 4 pages, so from page 0xe0001 a mapping
		// of 3 pages fits and one of 4 does not.
		if (first >= start && first - start < pages && pages - (first - start) >= nr)
			break;
	}
	// The bar == 6 test comes first so that resource[6] is never consulted as a match.
	if (bar == 6 || !(dev->resource[bar].flags & IORESOURCE_MEM))
		return -EINVAL;
	return pci_mmap_page_range(dev, vma, fpriv->mmap_state == 0, fpriv->write_combine);
}

// The open file keeps the function: a removal it blocks leaves no file
// pointing at a freed record.
static int proc_bus_pci_open(struct inode *inode, struct file *file)
{
	// Zeroed memory means a new open starts in I/O mode with write combining off.
	auto *fpriv = (struct pci_filp_private *)kzalloc(sizeof(struct pci_filp_private), GFP_KERNEL);
	if (!fpriv)
		return -ENOMEM;
	fpriv->dev = pci_dev_get((struct pci_dev *)PDE(inode)->data);
	// Pairs with the decrement in release; pci_proc_detach_device answers -EBUSY while the count
	// is above zero.
	atomic_inc(&fpriv->dev->proc_users);
	file->private_data = fpriv;
	return 0;
}

static int proc_bus_pci_release(struct inode *inode, struct file *file)
{
	auto *fpriv = (struct pci_filp_private *)file->private_data;
	// The count lives in the device record, so it is lowered before the reference that keeps the
	// record is given up.
	atomic_dec(&fpriv->dev->proc_users);
	pci_dev_put(fpriv->dev);
	kfree(fpriv);
	return 0;
}

static const struct file_operations proc_bus_pci_operations = {
	.llseek = proc_bus_pci_lseek,
	.read = proc_bus_pci_read,
	.write = proc_bus_pci_write,
	.unlocked_ioctl = proc_bus_pci_ioctl,
	.mmap = proc_bus_pci_mmap,
	.open = proc_bus_pci_open,
	.release = proc_bus_pci_release,
};

extern "C" int pci_proc_attach_device(struct pci_dev *dev)
{
	if (!proc_initialized)
		return -EACCES;
	struct pci_bus *bus = dev->bus;
	char name[16];
	// The first function on a bus creates its directory: "03" in domain 0, "0001:03" in domain 1.
	if (!bus->proc_dir) {
		if (pci_domain_nr(bus) == 0)
			snprintf(name, sizeof(name), "%02x", bus->number);
		else
			snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
		bus->proc_dir = proc_mkdir(name, proc_bus_pci_dir);
		if (!bus->proc_dir)
			return -ENOMEM;
	}
	// Slot and function come from dev_fn: 0xfa gives "1f.2".
	snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->dev_fn), PCI_FUNC(dev->dev_fn));
	struct proc_dir_entry *e = proc_create_data(name, S_IFREG | 0644, bus->proc_dir, &proc_bus_pci_operations, dev);
	if (!e)
		return -ENOMEM;
	e->size = dev->config_size;
	dev->proc_file = e;
	return 0;
}

extern "C" int pci_proc_detach_device(struct pci_dev *dev)
{
	struct proc_dir_entry *e = dev->proc_file;
	if (!e)
		return 0;
	if (atomic_read(&dev->proc_users) > 0)
		return -EBUSY;
	char name[16];
	// Must produce the same name as pci_proc_attach_device, since the entry is removed by name.
	snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->dev_fn), PCI_FUNC(dev->dev_fn));
	remove_proc_entry(name, dev->bus->proc_dir);
	dev->proc_file = nullptr;
	return 0;
}

extern "C" void pci_proc_detach_bus(struct pci_bus *bus)
{
	if (!bus->proc_dir)
		return;
	char name[16];
	if (pci_domain_nr(bus) == 0)
		snprintf(name, sizeof(name), "%02x", bus->number);
	else
		snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
	remove_proc_entry(name, proc_bus_pci_dir);
	bus->proc_dir = nullptr;
}

static void *pci_seq_start(struct seq_file *m, s64 *pos)
{
	struct pci_dev *dev = nullptr;
	// Counts down from *pos: with 2, the first two devices are passed over and the third is
	// returned, still referenced. Past the last device the result is null.
	for (s64 n = *pos; (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev));)
		if (!n--)
			break;
	return dev;
}

static void *pci_seq_next(struct seq_file *m, void *v, s64 *pos)
{
	(*pos)++;
	return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, (struct pci_dev *)v);
}

static void pci_seq_stop(struct seq_file *m, void *v) { pci_dev_put((struct pci_dev *)v); }

static int show_device(struct seq_file *m, void *v)
{
	auto *dev = (const struct pci_dev *)v;
	seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->dev_fn, dev->vendor, dev->device, dev->irq);
	// Seven start addresses, each with its low four flag bits merged in: start 0xe0000000 with
	// flag bits 8 prints e0000008.
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		seq_printf(m, "\t%16llx", (unsigned long long)(dev->resource[i].start | (dev->resource[i].flags & 0xf)));
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		const struct resource *r = &dev->resource[i];
		// Ends are inclusive, so 0xe000-0xe01f prints 20, and an empty 0-0 record prints 0.
		seq_printf(m, "\t%16llx", (unsigned long long)(r->start < r->end ? r->end - r->start + 1 : 0));
	}
	seq_putc(m, '\t');
	if (struct pci_driver *drv = pci_dev_driver(dev))
		seq_printf(m, "%s", drv->name);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations proc_bus_pci_devices_op = {
	.start = pci_seq_start,
	.stop = pci_seq_stop,
	.next = pci_seq_next,
	.show = show_device,
};

static int proc_bus_pci_dev_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &proc_bus_pci_devices_op);
}

static const struct file_operations proc_bus_pci_dev_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_bus_pci_dev_open,
	.release = seq_release,
};

static int __init pci_proc_init(void)
{
	proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
	if (!proc_bus_pci_dir)
		return -ENOMEM;
	(void)proc_create("devices", 0, proc_bus_pci_dir, &proc_bus_pci_dev_operations);
	// Has to be set before the loop below, because each attach checks it.
	proc_initialized = true;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		(void)pci_proc_attach_device(dev);
	return 0;
}
device_initcall(pci_proc_init);

// Both kinds of files of a published function; failures leave the
// function in place without them.
extern "C" void pci_publish_files(struct pci_dev *dev)
{
	(void)pci_proc_attach_device(dev);
	(void)pci_create_sysfs_dev_files(dev);
}

// The bus directory stays; pci_proc_detach_bus removes that.
extern "C" void pci_withdraw_files(struct pci_dev *dev)
{
	(void)pci_proc_detach_device(dev);
	pci_remove_sysfs_dev_files(dev);
}
