// The ACPI layer's files: /proc/acpi with "info", "dsdt" and "fadt", and
// /sys/firmware/acpi/tables with one file per table the firmware gave.
#include <quarn/acpi.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/moduleparam.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include <quarn/export.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "acpi."

extern "C" int acpi_irq_stats_init(struct kobject *acpi);

struct proc_dir_entry *acpi_root_dir;
EXPORT_SYMBOL(acpi_root_dir);
struct kobject *acpi_kobj;

namespace {

int proc_info(char *page, char **start, loff_t off, int count, int *eof, void *)
{
	*eof = 1;
	if (off)
		return 0;
	return snprintf(page, count, "version:                 %x\n", 0x20080609);
}

// Read-only: the command line may name it too, and finds nothing to set.
int param_set_acpica_version(char *, const struct kernel_param *) { return -EINVAL; }

int param_get_acpica_version(char *buffer, const struct kernel_param *)
{
	return sprintf(buffer, "%x", 0x20080609);
}

// A table's bytes from off, as much as fits.
long table_bytes(struct acpi_table_header *t, char *buf, long off, long count)
{
	if (!t)
		return -ENODEV;
	long len = t->length;
	long n = off >= len ? 0 : (count < len - off ? count : len - off);
	if (n > 0)
		memcpy(buf, (const char *)t + off, n);
	acpi_put_table(t);
	return n;
}

int proc_table(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	long n = table_bytes(acpi_get_table((const char *)data, 0), page, (long)off, count);
	if (n <= 0) {
		*eof = 1;
		return n < 0 ? (int)n : 0;
	}
	*start = page;
	return (int)n;
}

ssize_t sysfs_table(struct kobject *, struct bin_attribute *attr, char *buf, loff_t off, size_t count)
{
	return table_bytes(acpi_get_table_by_index((unsigned int)(unsigned long)attr->private_data), buf, (long)off,
			   (long)count);
}

struct table_file {
	struct bin_attribute attr;
	char name[8];
};

} // namespace

module_param_call(acpica_version, param_set_acpica_version, param_get_acpica_version, nullptr, 0444);

static int __init acpi_system_init(void)
{
	if (acpi_disabled)
		return 0;
	// The bus's drivers may have made it already for their own files.
	if (!acpi_root_dir)
		acpi_root_dir = proc_mkdir("acpi", nullptr);
	if (acpi_root_dir) {
		struct proc_dir_entry *info = create_proc_read_entry("info", 0444, acpi_root_dir, proc_info, nullptr);
		struct proc_dir_entry *dsdt =
			create_proc_read_entry("dsdt", 0400, acpi_root_dir, proc_table, (void *)"DSDT");
		struct proc_dir_entry *fadt =
			create_proc_read_entry("fadt", 0400, acpi_root_dir, proc_table, (void *)"FACP");
		if (!info || !dsdt || !fadt) {
			remove_proc_entry("info", acpi_root_dir);
			remove_proc_entry("dsdt", acpi_root_dir);
			remove_proc_entry("fadt", acpi_root_dir);
		}
	}
	// Start-up made it; without it there is nowhere to put the files.
	if (!acpi_kobj)
		return 0;
	(void)acpi_irq_stats_init(acpi_kobj);
	struct kobject *tables = kobject_create_and_add("tables", acpi_kobj);
	if (!tables)
		return 0;
	for (unsigned int i = 0;; i++) {
		struct acpi_table_header *t = acpi_get_table_by_index(i);
		if (!t)
			break;
		char sig[5];
		memcpy(sig, t->signature, 4);
		sig[4] = 0;
		u32 len = t->length;
		acpi_put_table(t);
		// A signature that repeats numbers each of its tables from 1.
		int instance = 0, total = 0;
		for (unsigned int j = 0;; j++) {
			struct acpi_table_header *o = acpi_get_table_by_index(j);
			if (!o)
				break;
			if (!memcmp(o->signature, sig, 4)) {
				total++;
				instance += j < i;
			}
			acpi_put_table(o);
		}
		auto *f = (table_file *)kzalloc(sizeof(table_file), GFP_KERNEL);
		if (!f)
			break;
		if (total > 1)
			snprintf(f->name, sizeof(f->name), "%s%d", sig, instance + 1);
		else
			memcpy(f->name, sig, 5);
		f->attr.attr.name = f->name;
		f->attr.attr.mode = 0400;
		f->attr.size = len;
		f->attr.private_data = (void *)(unsigned long)i;
		f->attr.read = sysfs_table;
		if (sysfs_create_bin_file(tables, &f->attr))
			kfree(f);
	}
	return 0;
}
subsys_initcall(acpi_system_init);
