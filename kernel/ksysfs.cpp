// /sys/kernel: the directory other parts hang their own under, and the
// hot-plug and image-loading attributes.
#include <quarn/kobject.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kexec.h>
#include <quarn/string.h>
#include <asm/page.h>

// Makes the "kernel" directory at the top of sysfs and fills it with small text attributes, each
// backed by a show function that formats one kernel variable or address. Of these, uevent_helper
// can also be written. ksysfs_init runs as a core initcall and leaves the directory in the
// exported kernel_kobj, or null there if it could not be set up.
struct kobject *kernel_kobj;
EXPORT_SYMBOL(kernel_kobj);

static ssize_t uevent_seqnum_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

static ssize_t uevent_helper_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", uevent_helper);
}

static ssize_t uevent_helper_store(struct kobject *kobj, struct kobject_attribute *attr, const char *buf,
				   size_t count)
{
	// The buffer must hold the count bytes and a NUL: with a limit of N at most N - 1 bytes are
	// taken, and a longer write leaves the old path as it was.
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = '\0';
	// A path written with echo ends in a newline, which must not become part of the file name.
	// count is tested first so that an empty write does not read before the buffer.
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = '\0';
	return (ssize_t)count;
}

static ssize_t kexec_loaded_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", !!READ_ONCE(kexec_image));
}

static ssize_t kexec_crash_loaded_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", !!READ_ONCE(kexec_crash_image));
}

static ssize_t vmcoreinfo_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	return sprintf(buf, "%lx %x\n", (unsigned long)__pa(vmcoreinfo_note), (unsigned int)sizeof(vmcoreinfo_note));
}

static struct kobject_attribute uevent_seqnum_attr = {{"uevent_seqnum", nullptr, 0444}, uevent_seqnum_show, nullptr};
static struct kobject_attribute uevent_helper_attr = {{"uevent_helper", nullptr, 0644}, uevent_helper_show,
						   uevent_helper_store};
static struct kobject_attribute kexec_loaded_attr = {{"kexec_loaded", nullptr, 0444}, kexec_loaded_show, nullptr};
static struct kobject_attribute kexec_crash_loaded_attr = {{"kexec_crash_loaded", nullptr, 0444},
							kexec_crash_loaded_show, nullptr};
static struct kobject_attribute vmcoreinfo_attr = {{"vmcoreinfo", nullptr, 0444}, vmcoreinfo_show, nullptr};

static struct attribute *kernel_attrs[] = {
	&uevent_seqnum_attr.attr,
	&uevent_helper_attr.attr,
	&kexec_loaded_attr.attr,
	&kexec_crash_loaded_attr.attr,
	&vmcoreinfo_attr.attr,
	nullptr,
};

static const struct attribute_group kernel_attr_group = {.attrs = kernel_attrs};

static int __init ksysfs_init(void)
{
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj)
		return -ENOMEM;
	int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (error) {
		// The put drops the creation reference; the pointer is then cleared so that nobody hangs a
		// directory under the dead object.
		kobject_put(kernel_kobj);
		kernel_kobj = nullptr;
	}
	return error;
}
core_initcall(ksysfs_init);
