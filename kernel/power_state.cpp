// /sys/power: the sleep-state file. No sleep state is provided, so every
// request is refused; "disk" as not built, any other as unknown.
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kobject.h>
#include <quarn/string.h>

struct kobject *power_kobj;

static ssize_t state_show(struct kobject *kobj, struct kobject_attribute *attr, char *buf)
{
	buf[0] = '\0';
	return 0;
}

static ssize_t state_store(struct kobject *kobj, struct kobject_attribute *attr, const char *buf, size_t n)
{
	size_t len = n;
	if (len && buf[len - 1] == '\n')
		len--;
	if (len == 4 && !memcmp(buf, "disk", 4))
		return -ENOSYS;
	return -EINVAL;
}

static struct kobject_attribute state_attr = {{"state", nullptr, 0644}, state_show, state_store};

static struct attribute *power_attrs[] = {&state_attr.attr, nullptr};

static const struct attribute_group power_attr_group = {.attrs = power_attrs};

static int __init pm_init(void)
{
	power_kobj = kobject_create_and_add("power", nullptr);
	if (!power_kobj)
		return -ENOMEM;
	int error = sysfs_create_group(power_kobj, &power_attr_group);
	if (error) {
		kobject_put(power_kobj);
		power_kobj = nullptr;
	}
	return error;
}
core_initcall(pm_init);
