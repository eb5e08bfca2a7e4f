// A function's sysfs directory: its identity and state as text, its
// configuration registers as a binary file, its BARs to map and its ROM.
#include <quarn/pci.h>
#include <quarn/bitmap.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/memory.h>
#include <quarn/mm_types.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/sysfs.h>
#include <asm/page.h>
#include <asm/pgtable.h>

// Publishes PCI functions in sysfs: short text attributes through the pci_dev_attrs table, and
// binary files for configuration space, VPD, BARs and ROM. pci_create_sysfs_dev_files makes the
// binary files and, if one fails, undoes the earlier ones in reverse order;
// pci_remove_sysfs_dev_files takes them down. Allocated attributes are remembered in the pci_dev,
// which is how removal finds them. Creation is refused until pci_sysfs_init has run, and that
// function then covers the devices already found.
#define PCI_ATTR_SHOW(field, fmt)                                                            \
	static ssize_t field##_show(struct device *d, struct device_attribute *, char *buf) \
	{                                                                                    \
		return sprintf(buf, fmt "\n", to_pci_dev(d)->field);                          \
	}
// The field name also forms the function name, so this defines vendor_show, which pci_dev_attrs
// refers to. A vendor of 0x12 reads as "0x0012".
PCI_ATTR_SHOW(vendor, "0x%04x")
PCI_ATTR_SHOW(device, "0x%04x")
PCI_ATTR_SHOW(subsystem_vendor, "0x%04x")
PCI_ATTR_SHOW(subsystem_device, "0x%04x")
PCI_ATTR_SHOW(irq, "%u")

static ssize_t class_show(struct device *d, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%06x\n", to_pci_dev(d)->class_code);
}

static ssize_t broken_parity_status_show(struct device *d, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", to_pci_dev(d)->broken_parity_status);
}

static ssize_t broken_parity_status_store(struct device *d, struct device_attribute *, const char *buf, size_t count)
{
	// Only the first character is looked at, so the newline that echo adds does no harm.
	if (count < 1 || (buf[0] != '0' && buf[0] != '1'))
		return -EINVAL;
	to_pci_dev(d)->broken_parity_status = buf[0] == '1';
	return (ssize_t)count;
}

// Every function is local to CPUs 0-31 on this machine.
static ssize_t local_cpus_show(struct device *, struct device_attribute *, char *buf)
{
	unsigned long mask = 0xfffffffful;
	// The limit of PAGE_SIZE - 2 keeps room for the newline and the terminator. The returned
	// length leaves out the terminator, so buf[n] is the place to append.
	int n = bitmap_scnprintf(buf, PAGE_SIZE - 2, &mask, 64);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

static ssize_t local_cpulist_show(struct device *, struct device_attribute *, char *buf)
{
	unsigned long mask = 0xfffffffful;
	// The same mask in list form, which reads "0-31".
	int n = bitmap_scnlistprintf(buf, PAGE_SIZE - 2, &mask, 64);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

static ssize_t modalias_show(struct device *d, struct device_attribute *, char *buf)
{
	struct pci_dev *p = to_pci_dev(d);
	// The casts cut the class code into its three bytes: 0x0c0330 becomes "bc0Csc03i30".
	return sprintf(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x\n", p->vendor, p->device,
		       p->subsystem_vendor, p->subsystem_device, (u8)(p->class_code >> 16), (u8)(p->class_code >> 8),
		       (u8)p->class_code);
}

static ssize_t resource_show(struct device *d, struct device_attribute *, char *buf)
{
	struct pci_dev *p = to_pci_dev(d);
	// A device with a bus behind it also lists the entries after the ROM; for others the list
	// stops at the ROM.
	int max = p->subordinate ? PCI_NUM_RESOURCES + 1 : PCI_ROM_RESOURCE + 1;
	char *s = buf;
	for (int i = 0; i < max; i++) {
		struct resource *r = &p->resource[i];
		// Unused entries are printed too, so an entry's line number is its resource index.
		s += sprintf(s, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)r->start,
			     (unsigned long long)r->end, (unsigned long long)r->flags);
	}
	return s - buf;
}

static ssize_t enable_show(struct device *d, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", (unsigned int)atomic_read(&to_pci_dev(d)->enable_count));
}

// Only an administrator may switch a function on or off.
static ssize_t enable_store(struct device *d, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *p = to_pci_dev(d);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (count >= 1 && buf[0] == '0') {
		// A function whose enable count is zero has nothing to undo, so the write fails with -EIO.
		if (atomic_read(&p->enable_count) == 0)
			return -EIO;
		pci_disable_device(p);
		return (ssize_t)count;
	}
	if (count >= 1 && buf[0] == '1') {
		int err = pci_enable_device(p);
		return err < 0 ? err : (ssize_t)count;
	}
	return -EINVAL;
}

static ssize_t msi_bus_show(struct device *d, struct device_attribute *, char *buf)
{
	struct pci_dev *p = to_pci_dev(d);
	// Without a bus behind the device the file reads as empty.
	if (!p->subordinate)
		return 0;
	// The flag means "no MSI", so it is inverted: 1 says that MSI is allowed on the bus below.
	return sprintf(buf, "%u\n", !(p->subordinate->bus_restrictions & PCI_BUS_FLAGS_NO_MSI));
}

static ssize_t msi_bus_store(struct device *d, struct device_attribute *, const char *buf, size_t count)
{
	struct pci_dev *p = to_pci_dev(d);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// A write to a device without a bus below it is accepted and has no effect; so is any first
	// character other than 0 or 1.
	if (!p->subordinate || count < 1)
		return (ssize_t)count;
	if (buf[0] == '0') {
		p->subordinate->bus_restrictions |= PCI_BUS_FLAGS_NO_MSI;
		dev_printk(KERN_WARNING, d, "forced subordinate bus to not support MSI, bad things could happen.\n");
	} else if (buf[0] == '1') {
		p->subordinate->bus_restrictions &= ~PCI_BUS_FLAGS_NO_MSI;
		dev_printk(KERN_WARNING, d, "forced subordinate bus to support MSI, bad things could happen.\n");
	}
	return (ssize_t)count;
}

// The empty last entry marks the end of the table, so new attributes go above it.
constinit struct device_attribute pci_dev_attrs[] = {
	__ATTR(resource, 0444, resource_show, nullptr),
	__ATTR(vendor, 0444, vendor_show, nullptr),
	__ATTR(device, 0444, device_show, nullptr),
	__ATTR(subsystem_vendor, 0444, subsystem_vendor_show, nullptr),
	__ATTR(subsystem_device, 0444, subsystem_device_show, nullptr),
	__ATTR(class, 0444, class_show, nullptr),
	__ATTR(irq, 0444, irq_show, nullptr),
	__ATTR(local_cpus, 0444, local_cpus_show, nullptr),
	__ATTR(local_cpulist, 0444, local_cpulist_show, nullptr),
	__ATTR(modalias, 0444, modalias_show, nullptr),
	__ATTR(enable, 0600, enable_show, enable_store),
	__ATTR(broken_parity_status, 0644, broken_parity_status_show, broken_parity_status_store),
	__ATTR(msi_bus, 0644, msi_bus_show, msi_bus_store),
	{},
};

// How much of the space a caller may read: unprivileged readers see the
// header only (CardBus bridges have a longer one).
extern "C" loff_t pci_user_config_limit(struct pci_dev *dev)
{
	if (capable(CAP_SYS_ADMIN))
		return dev->config_size;
	return dev->header_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

// Moves [off, off + count) between buf and the registers: a byte to reach
// an even offset, a word to reach a dword, dwords, then what is left.
extern "C" ssize_t pci_user_config_read(struct pci_dev *dev, char *buf, loff_t off, size_t count)
{
	// Reading 8 bytes from offset 1 takes a byte at 1, a word at 2, a dword at 4 and a byte at 8,
	// so each access is aligned to its size. Callers must have clamped off and count to the space
	// already, as config_read does.
	loff_t pos = off;
	size_t left = count;
	if ((pos & 1) && left) {
		u8 v;
		(void)pci_user_cfg_read8(dev, (int)pos, &v);
		*buf++ = (char)v;
		pos++;
		left--;
	}
	// With exactly two bytes left this step is skipped, and the word step after the loop does the
	// same access. With three or more, it brings pos to a dword boundary before the loop.
	if ((pos & 3) && left > 2) {
		u16 v;
		(void)pci_user_cfg_read16(dev, (int)pos, &v);
		// buf may be at an odd address after the byte step, so the value is copied rather than
		// stored through a wider pointer.
		memcpy(buf, &v, 2);
		buf += 2;
		pos += 2;
		left -= 2;
	}
	while (left > 3) {
		u32 v;
		(void)pci_user_cfg_read32(dev, (int)pos, &v);
		memcpy(buf, &v, 4);
		buf += 4;
		pos += 4;
		left -= 4;
	}
	if (left >= 2) {
		u16 v;
		(void)pci_user_cfg_read16(dev, (int)pos, &v);
		memcpy(buf, &v, 2);
		buf += 2;
		pos += 2;
		left -= 2;
	}
	if (left) {
		u8 v;
		(void)pci_user_cfg_read8(dev, (int)pos, &v);
		*buf = (char)v;
	}
	return (ssize_t)count;
}

extern "C" ssize_t pci_user_config_write(struct pci_dev *dev, const char *buf, loff_t off, size_t count)
{
	loff_t pos = off;
	size_t left = count;
	// Same sequence as the read, so registers are written with aligned accesses and from the
	// lowest offset up.
	if ((pos & 1) && left) {
		(void)pci_user_cfg_write8(dev, (int)pos, (u8)*buf++);
		pos++;
		left--;
	}
	if ((pos & 3) && left > 2) {
		u16 v;
		memcpy(&v, buf, 2);
		(void)pci_user_cfg_write16(dev, (int)pos, v);
		buf += 2;
		pos += 2;
		left -= 2;
	}
	while (left > 3) {
		u32 v;
		memcpy(&v, buf, 4);
		(void)pci_user_cfg_write32(dev, (int)pos, v);
		buf += 4;
		pos += 4;
		left -= 4;
	}
	if (left >= 2) {
		u16 v;
		memcpy(&v, buf, 2);
		(void)pci_user_cfg_write16(dev, (int)pos, v);
		buf += 2;
		pos += 2;
		left -= 2;
	}
	if (left)
		(void)pci_user_cfg_write8(dev, (int)pos, (u8)*buf);
	return (ssize_t)count;
}

static ssize_t config_read(struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
	loff_t size = pci_user_config_limit(dev);
	if (off < 0 || off >= size)
		return 0;
	// With a limit of 256, a read of 16 bytes at offset 250 is cut to 6. The check above has made
	// sure that size - off is positive.
	if ((loff_t)count > size - off)
		count = (size_t)(size - off);
	return pci_user_config_read(dev, buf, off, count);
}

static ssize_t config_write(struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
	// Writes are bounded by the whole configuration space, not by the limit that depends on the
	// reader's privilege.
	loff_t size = dev->config_size;
	if (off < 0 || off >= size)
		return 0;
	if ((loff_t)count > size - off)
		count = (size_t)(size - off);
	return pci_user_config_write(dev, buf, off, count);
}

// This and the next attribute differ only in size. They are static and shared by all devices, so
// they are never freed, unlike the other binary attributes.
static constinit struct bin_attribute pci_config_attr = {
	.attr = {"config", nullptr, 0644},
	.size = PCI_CFG_SPACE_SIZE,
	.read = config_read,
	.write = config_write,
};
static constinit struct bin_attribute pcie_config_attr = {
	.attr = {"config", nullptr, 0644},
	.size = PCI_CFG_SPACE_EXP_SIZE,
	.read = config_read,
	.write = config_write,
};

static constinit bool sysfs_initialized;

static struct bin_attribute *config_attr_of(struct pci_dev *dev)
{
	// Creation and removal both choose through this function, so config_size must not change sides
	// of the boundary while the file exists.
	return dev->config_size > PCI_CFG_SPACE_SIZE ? &pcie_config_attr : &pci_config_attr;
}

// The end is inclusive: 0x1000 to 0x1fff is 0x1000 bytes. An end of 0 stands for an unset resource
// and gives 0.
static u64 pci_res_len(const struct resource *r) { return r->end ? r->end - r->start + 1 : 0; }

// A BAR file: its attribute and name in one block.
struct pci_bar_file {
	struct bin_attribute attr;
	// attr.attr.name points here, so the name lives exactly as long as the attribute. The longest
	// name, "resource5_wc", takes 13 bytes with its terminator.
	char name[16];
};

static int pci_mmap_bar(struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma,
			int write_combine)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
	auto *res = (struct resource *)attr->private_data;
	int bar = 0;
	// private_data is the resource pointer stored by pci_create_bar_file; the search turns it back
	// into a BAR number and rejects a pointer that is not one of this device's six.
	while (bar < 6 && &dev->resource[bar] != res)
		bar++;
	if (bar == 6)
		return -ENODEV;
	unsigned long nr = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	unsigned long first = vma->vm_pgoff;
	unsigned long pages = (unsigned long)(pci_res_len(res) >> PAGE_SHIFT);
	// On entry vm_pgoff counts pages from the start of the BAR. With 4 pages, first 3 and nr 2 are
	// refused because only 1 page remains. Testing first >= pages before subtracting keeps the
	// unsigned difference from wrapping, and it also refuses a BAR smaller than a page.
	if (first >= pages || pages - first < nr) {
		printk(KERN_WARNING "process \"%s\" tried to map 0x%08lx-0x%08lx on %s BAR %d (size 0x%08lx)\n",
		       current->comm, first, first + nr, pci_name(dev), bar, pages);
		dump_stack();
		return -EINVAL;
	}
	// From here vm_pgoff is the page number of the BAR's address plus the offset, no longer
	// relative to the BAR.
	vma->vm_pgoff += (unsigned long)(res->start >> PAGE_SHIFT);
	// A resource without IORESOURCE_MEM is mapped as I/O space.
	return pci_mmap_page_range(dev, vma, !(res->flags & IORESOURCE_MEM), write_combine);
}

static int pci_mmap_bar_uc(struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma)
{
	return pci_mmap_bar(kobj, attr, vma, 0);
}

static int pci_mmap_bar_wc(struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma)
{
	return pci_mmap_bar(kobj, attr, vma, 1);
}

static void pci_remove_bar_files(struct pci_dev *dev)
{
	// The uncached files, then the write-combining ones.
	for (int i = 0; i < 12; i++) {
		// Indexes 0 to 5 pick the plain files and 6 to 11 the write-combining ones. Empty slots
		// are skipped, so a partly built set can be removed as well.
		void **slot = i < 6 ? &dev->resource_files[i] : &dev->resource_wc_files[i - 6];
		auto *f = (struct pci_bar_file *)*slot;
		if (!f)
			continue;
		sysfs_remove_bin_file(&dev->dev.kobj, &f->attr);
		kfree(f);
		*slot = nullptr;
	}
}

static int pci_create_bar_file(struct pci_dev *dev, int i, bool wc)
{
	auto *f = (struct pci_bar_file *)kzalloc(sizeof(struct pci_bar_file), GFP_ATOMIC);
	if (!f)
		return -ENOMEM;
	snprintf(f->name, sizeof(f->name), wc ? "resource%d_wc" : "resource%d", i);
	f->attr.attr.name = f->name;
	f->attr.attr.mode = 0600;
	f->attr.size = (size_t)pci_res_len(&dev->resource[i]);
	f->attr.private_data = &dev->resource[i];
	f->attr.mmap = wc ? pci_mmap_bar_wc : pci_mmap_bar_uc;
	(wc ? dev->resource_wc_files : dev->resource_files)[i] = f;
	// The block is already in its slot, so after a failure it is left for pci_remove_bar_files to
	// free; freeing it here too would release it twice.
	return sysfs_create_bin_file(&dev->dev.kobj, &f->attr);
}

static int pci_create_bar_files(struct pci_dev *dev)
{
	for (int i = 0; i < 6; i++) {
		// Unset BARs get no file, so the numbers in the names may have gaps.
		if (!pci_res_len(&dev->resource[i]))
			continue;
		int err = pci_create_bar_file(dev, i, false);
		// Only prefetchable BARs get a second, write-combining file.
		if (!err && (dev->resource[i].flags & IORESOURCE_PREFETCH))
			err = pci_create_bar_file(dev, i, true);
		if (err) {
			// This also removes the files of earlier BARs, so the caller has only its own earlier
			// steps to undo.
			pci_remove_bar_files(dev);
			return err;
		}
	}
	return 0;
}

// The ROM reads only once someone asked for it: reading it switches the
// ROM's decoding on, which some devices do not survive while running.
static ssize_t rom_read(struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
	if (!dev->rom_readable)
		return -EINVAL;
	size_t size = 0;
	auto *rom = (const volatile u8 *)pci_map_rom(dev, &size);
	if (!rom)
		return -EIO;
	// The mapping succeeded even though its size is zero, so it must still be released.
	if (!size) {
		pci_unmap_rom(dev, (void *)rom);
		return -EIO;
	}
	// An offset past the end gives a count of 0 instead of an early return, so the unmapping below
	// still happens.
	if (off < 0 || (size_t)off >= size)
		count = 0;
	else if (count > size - (size_t)off)
		count = size - (size_t)off;
	for (size_t i = 0; i < count; i++)
		buf[i] = (char)rom[off + (loff_t)i];
	pci_unmap_rom(dev, (void *)rom);
	return (ssize_t)count;
}

static ssize_t rom_write(struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
	// Only a two-byte write at offset 0 that starts with '0', as "echo 0" sends, turns reading
	// off. Any other write turns it on, even a lone "0" without a newline.
	dev->rom_readable = !(off == 0 && count == 2 && buf[0] == '0');
	return (ssize_t)count;
}

// The VPD operations move at most one dword per call.
static ssize_t vpd_transfer(struct kobject *kobj, char *buf, loff_t off, size_t count, bool write)
{
	struct pci_dev *dev = to_pci_dev(kobj_to_dev(kobj));
	if (!dev->vpd)
		return -ENODEV;
	loff_t size = dev->vpd->len;
	// An offset equal to the size passes, but the clamp then makes count 0 and nothing is
	// transferred.
	if (off < 0 || off > size)
		return 0;
	if ((loff_t)count > size - off)
		count = (size_t)(size - off);
	size_t done = 0;
	while (done < count) {
		// Each call asks for all that is left and may move less: 10 bytes can take calls of 4, 4
		// and 2.
		int ret = write ? dev->vpd->ops->write(dev, (int)(off + (loff_t)done), (int)(count - done), buf + done)
				: dev->vpd->ops->read(dev, (int)(off + (loff_t)done), (int)(count - done), buf + done);
		// An error is returned even if earlier calls moved some bytes; that partial count is not
		// reported.
		if (ret < 0)
			return ret;
		// Without this stop, a call that makes no progress would repeat forever.
		if (ret == 0)
			break;
		done += (size_t)ret;
	}
	return (ssize_t)done;
}

static ssize_t vpd_read(struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	return vpd_transfer(kobj, buf, off, count, false);
}

static ssize_t vpd_write(struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	return vpd_transfer(kobj, buf, off, count, true);
}

static void pci_remove_vpd_file(struct pci_dev *dev)
{
	// A null attr means that no VPD file was made, so the error path may call this for devices
	// without one.
	if (!dev->vpd || !dev->vpd->attr)
		return;
	sysfs_remove_bin_file(&dev->dev.kobj, dev->vpd->attr);
	kfree(dev->vpd->attr);
	dev->vpd->attr = nullptr;
}

static bool pci_has_rom_file(struct pci_dev *dev)
{
	const struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
	// A shadowed ROM gets a file even when its resource has no length.
	return pci_res_len(r) || (r->flags & IORESOURCE_ROM_SHADOW);
}

extern "C" int pci_create_sysfs_dev_files(struct pci_dev *dev)
{
	if (!sysfs_initialized)
		return -EACCES;
	int err = sysfs_create_bin_file(&dev->dev.kobj, config_attr_of(dev));
	if (err)
		return err;
	if (dev->vpd) {
		auto *vpd = (struct bin_attribute *)kzalloc(sizeof(struct bin_attribute), GFP_ATOMIC);
		if (!vpd) {
			err = -ENOMEM;
			goto err_config;
		}
		vpd->attr.name = "vpd";
		vpd->attr.mode = 0600;
		vpd->size = dev->vpd->len;
		vpd->read = vpd_read;
		vpd->write = vpd_write;
		err = sysfs_create_bin_file(&dev->dev.kobj, vpd);
		if (err) {
			kfree(vpd);
			goto err_config;
		}
		// Stored only once the file exists, because pci_remove_vpd_file takes a non-null pointer
		// as a file to remove. The failure path above therefore frees the block itself.
		dev->vpd->attr = vpd;
	}
	err = pci_create_bar_files(dev);
	// pci_create_bar_files has already cleaned up after itself, so unwinding starts at the VPD
	// file.
	if (err)
		goto err_vpd;
	if (pci_has_rom_file(dev)) {
		auto *rom = (struct bin_attribute *)kzalloc(sizeof(struct bin_attribute), GFP_ATOMIC);
		if (!rom) {
			err = -ENOMEM;
			goto err_bars;
		}
		rom->attr.name = "rom";
		rom->attr.mode = 0400;
		rom->size = (size_t)pci_res_len(&dev->resource[PCI_ROM_RESOURCE]);
		rom->read = rom_read;
		rom->write = rom_write;
		err = sysfs_create_bin_file(&dev->dev.kobj, rom);
		if (err) {
			kfree(rom);
			goto err_bars;
		}
		dev->rom_file = rom;
	}
	return 0;

// Each label falls through to the next, so a new step needs its label placed above those of the
// steps before it.
err_bars:
	pci_remove_bar_files(dev);
err_vpd:
	pci_remove_vpd_file(dev);
err_config:
	sysfs_remove_bin_file(&dev->dev.kobj, config_attr_of(dev));
	return err;
}

extern "C" void pci_remove_sysfs_dev_files(struct pci_dev *dev)
{
	if (!sysfs_initialized)
		return;
	sysfs_remove_bin_file(&dev->dev.kobj, config_attr_of(dev));
	pci_remove_vpd_file(dev);
	pci_remove_bar_files(dev);
	// rom_file is set only after its file was created, so null means there is nothing to remove.
	if (auto *rom = (struct bin_attribute *)dev->rom_file) {
		sysfs_remove_bin_file(&dev->dev.kobj, rom);
		kfree(rom);
		dev->rom_file = nullptr;
	}
}

extern "C" int __init pci_sysfs_init(void)
{
	// Must be set before the loop, since pci_create_sysfs_dev_files returns -EACCES while it is
	// false.
	sysfs_initialized = true;
	struct pci_dev *dev = nullptr;
	// pci_get_device drops the reference on the device passed in and returns the next one with a
	// reference held, so leaving this loop early would need a pci_dev_put. A failure for one
	// device does not stop the others.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		(void)pci_create_sysfs_dev_files(dev);
	return 0;
}
late_initcall(pci_sysfs_init);

