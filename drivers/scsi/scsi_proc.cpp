// /proc/scsi: the list of attached units in "scsi/scsi" with its legacy
// add-single-device and remove-single-device commands, and a directory
// per driver whose hosts answer through their template's proc_info.
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

#include "scsi_priv.h"

struct proc_dir_entry *proc_scsi;

namespace {

// Guards proc_users and proc_dir of the templates while directories come and go. The per-host
// functions read proc_dir without it and so rely on call order: a host's file is added after its
// driver's directory and removed before it.
DEFINE_MUTEX(global_host_template_mutex);

// Reads one host's file through its driver. The last argument of proc_info gives the direction, 0
// here and 1 for a write. Returning less than was asked for marks the end: 100 bytes for a request
// of 1024 sets eof.
int proc_scsi_read(char *buffer, char **start, loff_t offset, int length, int *eof, void *data)
{
	auto *host = static_cast<struct scsi_host *>(data);
	int n = host->hostt->proc_info(host, buffer, start, offset, length, 0);
	*eof = n < length;
	return n;
}

int proc_scsi_write_proc(struct file *file, const char *buf, unsigned long count, void *data)
{
	auto *host = static_cast<struct scsi_host *>(data);
	// The cap keeps the input within the single page allocated below.
	if (count > 3072)
		return -EOVERFLOW;
	char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	// Stands if the copy from user space fails; otherwise the driver's own result replaces it and
	// goes back to the writer.
	int ret = -EFAULT;
	if (!copy_from_user(page, buf, count))
		ret = host->hostt->proc_info(host, page, nullptr, 0, count, 1);
	free_page(reinterpret_cast<unsigned long>(page));
	return ret;
}

int proc_print_scsidevice(struct device *dev, void *data)
{
	// Returning 0 keeps the bus walk going, so an object that isn't a logical unit is passed over
	// without ending the list.
	if (!scsi_is_sdev_device(dev))
		return 0;
	auto *s = static_cast<struct seq_file *>(data);
	struct scsi_device *sdev = to_scsi_device(dev);
	seq_printf(s, "Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n  Vendor: ", sdev->host->host_no, sdev->channel,
		   sdev->id, sdev->lun);
	// Prints exactly n characters, since these fields have a fixed width and need no terminator.
	// Control bytes become spaces; the unsigned cast keeps bytes from 0x80 up from counting as
	// negative and being blanked too.
	auto put = [s](const char *p, int n) {
		for (int i = 0; i < n; i++)
			seq_printf(s, "%c", (unsigned char)p[i] >= 0x20 ? p[i] : ' ');
	};
	put(sdev->vendor, 8);
	seq_printf(s, " Model: ");
	put(sdev->model, 16);
	seq_printf(s, " Rev: ");
	put(sdev->rev, 4);
	seq_printf(s, "\n");
	seq_printf(s, "  Type:   %s ", scsi_device_type(sdev->type));
	// Levels above 1 are stored one higher than the revision shown: 3 prints as 02. Levels 1 and 2
	// both print as 01, and the CCS suffix tells them apart.
	seq_printf(s, "               ANSI  SCSI revision: %02x",
		   sdev->scsi_level - (sdev->scsi_level > 1 ? 1 : 0));
	seq_printf(s, sdev->scsi_level == 2 ? " CCS\n" : "\n");
	return 0;
}

int proc_scsi_show(struct seq_file *s, void *)
{
	seq_printf(s, "Attached devices:\n");
	bus_for_each_dev(&scsi_bus_type, nullptr, s, proc_print_scsidevice);
	return 0;
}

int proc_scsi_open(struct inode *inode, struct file *file) { return single_open(file, proc_scsi_show, nullptr); }

// The transport's own user_scan takes precedence over the generic scan. The host reference from
// the lookup is held across the scan and dropped whatever its result.
int scsi_add_single_device(unsigned host_no, unsigned channel, unsigned id, unsigned lun)
{
	struct scsi_host *host = scsi_host_lookup(host_no);
	if (IS_ERR(host))
		return PTR_ERR(host);
	if (!host)
		return -ENXIO;
	int error = host->transport->user_scan ? host->transport->user_scan(host, channel, id, lun)
						: scsi_scan_host_selected(host, channel, id, lun, 1);
	scsi_host_put(host);
	return error;
}

int scsi_remove_single_device(unsigned host_no, unsigned channel, unsigned id, unsigned lun)
{
	struct scsi_host *host = scsi_host_lookup(host_no);
	if (IS_ERR(host))
		return PTR_ERR(host);
	if (!host)
		return -ENXIO;
	// Remains the answer when no unit has this address.
	int error = -ENXIO;
	struct scsi_device *sdev = scsi_device_lookup(host, channel, id, lun);
	if (sdev) {
		// The lookup's reference keeps sdev valid through the removal, so it is put only
		// afterwards.
		scsi_remove_device(sdev);
		scsi_device_put(sdev);
		error = 0;
	}
	scsi_host_put(host);
	return error;
}

// Four numbers, each followed by one separator character.
void parse_four(char *p, unsigned v[4])
{
	// Base 0 accepts decimal, 0x hex and leading-zero octal. At the end of the string p stays put
	// and the remaining values become 0: "1 0 3" gives 1, 0, 3, 0.
	for (int i = 0; i < 4; i++) {
		v[i] = simple_strtoul(p, &p, 0);
		if (*p)
			p++;
	}
}

// Copies the command into a page, matches it against the two known prefixes and runs it. Success
// returns the full length so that the writer sees everything consumed; an unknown command returns
// -EINVAL.
ssize_t proc_scsi_write(struct file *file, const char *buf, size_t length, loff_t *ppos)
{
	// Adding and removing units is the administrator's.
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!buf || length > PAGE_SIZE)
		return -EINVAL;
	char *buffer = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!buffer)
		return -ENOMEM;
	ssize_t err = -EFAULT;
	if (copy_from_user(buffer, buf, length))
		goto out;
	err = -EINVAL;
	// The parsing needs a terminated string. A shorter write gets its NUL here, while one that
	// fills the page has no room for it and must already end in one.
	if (length < PAGE_SIZE)
		buffer[length] = 0;
	else if (buffer[PAGE_SIZE - 1])
		goto out;
	{
		static const char add[] = "scsi add-single-device";
		static const char rem[] = "scsi remove-single-device";
		unsigned v[4];
		// Leaving out the NUL from sizeof makes this a prefix match, so the numbers may follow.
		if (!strncmp(buffer, add, sizeof(add) - 1)) {
			parse_four(buffer + sizeof(add), v);
			err = scsi_add_single_device(v[0], v[1], v[2], v[3]);
		} else if (!strncmp(buffer, rem, sizeof(rem) - 1)) {
			parse_four(buffer + sizeof(rem), v);
			err = scsi_remove_single_device(v[0], v[1], v[2], v[3]);
		}
	}
	if (err == 0)
		err = length;
out:
	free_page(reinterpret_cast<unsigned long>(buffer));
	return err;
}

const struct file_operations proc_scsi_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_scsi_write,
	.open = proc_scsi_open,
	.release = single_release,
};

} // namespace

extern "C" void scsi_proc_hostdir_add(struct scsi_host_template *t)
{
	if (!t->proc_info)
		return;
	mutex_lock(&global_host_template_mutex);
	// Only the first user creates the directory. The count rises even if proc_mkdir fails, so each
	// add still pairs with one remove, and later adds don't retry while it is above zero.
	if (!t->proc_users++) {
		t->proc_dir = proc_mkdir(t->proc_name, proc_scsi);
		if (!t->proc_dir)
			printk(KERN_ERR "%s: proc_mkdir failed for %s\n", "scsi_proc_hostdir_add", t->proc_name);
	}
	mutex_unlock(&global_host_template_mutex);
}

extern "C" void scsi_proc_hostdir_rm(struct scsi_host_template *t)
{
	if (!t->proc_info)
		return;
	mutex_lock(&global_host_template_mutex);
	// The decrement comes first so that the count drops even when there is no directory to remove.
	if (!--t->proc_users && t->proc_dir) {
		remove_proc_entry(t->proc_name, proc_scsi);
		// Makes the per-host functions skip this template until a directory exists again.
		t->proc_dir = nullptr;
	}
	mutex_unlock(&global_host_template_mutex);
}

extern "C" void scsi_proc_host_add(struct scsi_host *host)
{
	struct scsi_host_template *t = host->hostt;
	// No directory means that the driver has no proc_info or that creating it failed; the host
	// then simply goes without a file.
	if (!t->proc_dir)
		return;
	char name[10];
	// Host 12 gets a file named "12". scsi_proc_host_rm rebuilds the name, so both formats must
	// stay the same.
	snprintf(name, sizeof(name), "%d", host->host_no);
	struct proc_dir_entry *p = create_proc_entry(name, S_IFREG | 0644, t->proc_dir);
	if (!p) {
		printk(KERN_ERR "%s: Failed to register host %d in%s\n", "scsi_proc_host_add", host->host_no, t->proc_name);
		return;
	}
	p->write_callback = proc_scsi_write_proc;
	p->read_callback = proc_scsi_read;
	// Both callbacks get the host back through this pointer. No reference is taken here, so the
	// entry must be removed before the host is freed.
	p->data = host;
	p->owner = t->module;
}

extern "C" void scsi_proc_host_rm(struct scsi_host *host)
{
	if (!host->hostt->proc_dir)
		return;
	char name[10];
	snprintf(name, sizeof(name), "%d", host->host_no);
	remove_proc_entry(name, host->hostt->proc_dir);
}

extern "C" int scsi_init_procfs(void)
{
	proc_scsi = proc_mkdir("scsi", nullptr);
	if (!proc_scsi)
		return -ENOMEM;
	if (!proc_create_data("scsi", S_IFREG | 0644, proc_scsi, &proc_scsi_operations, nullptr)) {
		// Undoes the directory, so a failed init leaves no entry behind. The null parent stands
		// for the top of /proc.
		remove_proc_entry("scsi", nullptr);
		return -ENOMEM;
	}
	return 0;
}

extern "C" void scsi_exit_procfs(void)
{
	// The file goes before the directory that holds it; both are named "scsi" and differ only in
	// their parent.
	remove_proc_entry("scsi", proc_scsi);
	remove_proc_entry("scsi", nullptr);
}
