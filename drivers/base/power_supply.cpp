// The class "power_supply": a file per property a supply reports, change
// events that carry every property, and the word passed on to the
// supplies that a changed one powers.
#include <quarn/ctype.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/power_supply.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>

// Publishes the properties of power supplies through sysfs and uevents, using one show routine for
// both. Registration creates a class device and a file for each property the driver lists, then
// schedules a first change notice. A change is handled in a work item, which first calls back the
// supplies that the changed one feeds and then sends a uevent; building that event calls the show
// routine again for each listed property. Supplies are linked by name only, through the list each
// supplier keeps. The class has to be created before any supply is registered.
struct dev_class *power_supply_class;

namespace {

const char *const type_text[] = {"Battery", "UPS", "Mains", "USB"};
const char *const status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
const char *const health_text[] = {"Unknown", "Good", "Overheat", "Dead", "Over voltage", "Unspecified failure"};
const char *const technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};

// A driver's value past its table shows as "Unknown", never a stray pointer.
template <size_t N> const char *text_of(const char *const (&table)[N], int value)
{
	// The sign is tested before the cast, as a negative value would otherwise turn into a huge
	// index. With the four type names, 3 gives "USB" while 4 and -1 give "Unknown".
	return value >= 0 && static_cast<size_t>(value) < N ? table[value] : "Unknown";
}

ssize_t power_supply_show_property(struct device *dev, struct device_attribute *attr, char *buf);

#define PS_ATTR(_name) __ATTR(_name, 0444, power_supply_show_property, nullptr)

// An entry's position is its property number, used both to look up the file for a property and to
// get the number back from the file. The order must therefore follow the property enum; the
// assertion below checks the count only.
struct device_attribute power_supply_attrs[] = {
	PS_ATTR(status),
	PS_ATTR(health),
	PS_ATTR(present),
	PS_ATTR(online),
	PS_ATTR(technology),
	PS_ATTR(voltage_max),
	PS_ATTR(voltage_min),
	PS_ATTR(voltage_max_design),
	PS_ATTR(voltage_min_design),
	PS_ATTR(voltage_now),
	PS_ATTR(voltage_avg),
	PS_ATTR(current_now),
	PS_ATTR(current_avg),
	PS_ATTR(charge_full_design),
	PS_ATTR(charge_empty_design),
	PS_ATTR(charge_full),
	PS_ATTR(charge_empty),
	PS_ATTR(charge_now),
	PS_ATTR(charge_avg),
	PS_ATTR(charge_counter),
	PS_ATTR(energy_full_design),
	PS_ATTR(energy_empty_design),
	PS_ATTR(energy_full),
	PS_ATTR(energy_empty),
	PS_ATTR(energy_now),
	PS_ATTR(energy_avg),
	PS_ATTR(capacity),
	PS_ATTR(temp),
	PS_ATTR(temp_ambient),
	PS_ATTR(time_to_empty_now),
	PS_ATTR(time_to_empty_avg),
	PS_ATTR(time_to_full_now),
	PS_ATTR(time_to_full_avg),
	PS_ATTR(model_name),
	PS_ATTR(manufacturer),
	PS_ATTR(serial_number),
};
static_assert(sizeof(power_supply_attrs) / sizeof(power_supply_attrs[0]) == POWER_SUPPLY_PROP_COUNT);

struct device_attribute power_supply_static_attrs[] = {PS_ATTR(type)};

ssize_t power_supply_show_property(struct device *dev, struct device_attribute *attr, char *buf)
{
	auto *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
	// The type file lives in an array of its own, so it must be dealt with before the subtraction
	// below, which is meaningful only within power_supply_attrs.
	if (attr == &power_supply_static_attrs[0])
		return sprintf(buf, "%s\n", text_of(type_text, psy->psy_type));
	int off = static_cast<int>(attr - power_supply_attrs);
	union power_supply_propval value = {};
	int ret = psy->read_property(psy, static_cast<enum power_supply_property>(off), &value);
	if (ret < 0) {
		// -ENODEV is returned without a message, since add_file_var treats it as an ordinary case.
		if (ret != -ENODEV)
			printk(KERN_ERR "%s %s: driver failed to report `%s' property\n", dev_driver_string(dev),
			       dev_name(dev), attr->attr.name);
		return ret;
	}
	switch (off) {
	case POWER_SUPPLY_PROP_STATUS:
		return sprintf(buf, "%s\n", text_of(status_text, value.intval));
	case POWER_SUPPLY_PROP_HEALTH:
		return sprintf(buf, "%s\n", text_of(health_text, value.intval));
	case POWER_SUPPLY_PROP_TECHNOLOGY:
		return sprintf(buf, "%s\n", text_of(technology_text, value.intval));
	}
	// Properties from the model name on are read from the string member of the union, the others
	// from the integer one. A new string property thus belongs at the end of the enum and the
	// table, and a numeric one before the model name.
	if (off >= POWER_SUPPLY_PROP_MODEL_NAME)
		return snprintf(buf, PAGE_SIZE, "%s\n", value.strval ? value.strval : "");
	return sprintf(buf, "%d\n", value.intval);
}

int power_supply_create_attrs(struct power_supply *psy)
{
	int rc = device_create_file(psy->class_dev, &power_supply_static_attrs[0]);
	if (rc)
		return rc;
	for (size_t j = 0; j < psy->prop_count; j++) {
		rc = device_create_file(psy->class_dev, &power_supply_attrs[psy->prop_list[j]]);
		if (rc) {
			// Undoes exactly what was made: a failure at j = 2 removes the files of entries 1 and
			// 0, then the type file.
			while (j--)
				device_remove_file(psy->class_dev, &power_supply_attrs[psy->prop_list[j]]);
			device_remove_file(psy->class_dev, &power_supply_static_attrs[0]);
			return rc;
		}
	}
	return 0;
}

void power_supply_remove_attrs(struct power_supply *psy)
{
	device_remove_file(psy->class_dev, &power_supply_static_attrs[0]);
	for (size_t i = 0; i < psy->prop_count; i++)
		device_remove_file(psy->class_dev, &power_supply_attrs[psy->prop_list[i]]);
}

int lists_name(struct power_supply *supplier, const char *name)
{
	for (size_t i = 0; i < supplier->supplies_count; i++)
		if (!strcmp(supplier->supplies_names[i], name))
			return 1;
	return 0;
}

// Called for each device of the class. It returns 0 in every case because another value would end
// the walk before all supplies were told.
int notify_supplied(struct device *dev, void *data)
{
	auto *changed = static_cast<struct power_supply *>(data);
	auto *pst = static_cast<struct power_supply *>(dev_get_drvdata(dev));
	if (lists_name(changed, pst->psy_name) && pst->supply_changed_op)
		pst->supply_changed_op(pst);
	return 0;
}

// Runs in process context from the shared work queue, so the callbacks and the event's GFP_KERNEL
// allocations may sleep even if the change was reported from an interrupt.
void power_supply_changed_work(struct work_struct *work)
{
	struct power_supply *psy = container_of(work, struct power_supply, change_work);
	(void)class_for_each_device(power_supply_class, nullptr, psy, notify_supplied);
	(void)kobject_uevent(&psy->class_dev->kobj, KOBJ_CHANGE);
}

int supplied_by(struct device *dev, void *data)
{
	auto *psy = static_cast<struct power_supply *>(data);
	auto *epsy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
	if (!lists_name(epsy, psy->psy_name))
		return 0;
	union power_supply_propval ret = {};
	// A read result of 0 means success. A supplier that is online returns its nonzero value, which
	// ends the class walk and becomes the result of power_supply_am_i_supplied; one that is
	// offline or fails to answer lets the search go on.
	if (!epsy->read_property(epsy, POWER_SUPPLY_PROP_ONLINE, &ret) && ret.intval)
		return ret.intval;
	return 0;
}

// Adds the variable of one file: its text up to the first newline.
int add_file_var(struct uevent_env *env, struct device *dev, struct device_attribute *attr, char *prop_buf)
{
	ssize_t ret = power_supply_show_property(dev, attr, prop_buf);
	if (ret == -ENODEV)
		return 0; // an absent battery reports nothing
	if (ret < 0)
		return static_cast<int>(ret);
	// Files end in a newline, variables must not: a status file reading "Full" and a newline
	// becomes POWER_SUPPLY_STATUS=Full.
	if (char *line_end = strchr(prop_buf, '\n'))
		*line_end = '\0';
	char *attrname = kstruprdup(attr->attr.name, GFP_KERNEL);
	if (!attrname)
		return -ENOMEM;
	int rc = add_uevent_var(env, "POWER_SUPPLY_%s=%s", attrname, prop_buf);
	kfree(attrname);
	return rc;
}

} // namespace

EXTERN_C_BEGIN

char *kstruprdup(const char *str, gfp_t gfp)
{
	size_t n = strlen(str);
	auto *ret = static_cast<char *>(kmalloc(n + 1, gfp));
	if (!ret)
		return nullptr;
	// Running up to and including n copies the terminator as well. The cast to unsigned char
	// matters because toupper is not defined for negative character values. The caller frees the
	// result with kfree.
	for (size_t i = 0; i <= n; i++)
		ret[i] = static_cast<char>(toupper(static_cast<unsigned char>(str[i])));
	return ret;
}

int power_supply_uevent(struct device *dev, struct uevent_env *env)
{
	auto *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
	// On a supply being registered for the first time class_dev is still null while device_create
	// runs, so an event sent from there carries no properties. The change notice at the end of
	// registration delivers them.
	if (!psy || !psy->class_dev)
		return 0;
	if (int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->psy_name); ret)
		return ret;
	auto *prop_buf = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	if (!prop_buf)
		return -ENOMEM;
	int ret = add_file_var(env, dev, &power_supply_static_attrs[0], prop_buf);
	// One page serves all properties in turn, as each text is formatted into the event before the
	// next overwrites it. The first error ends the loop, and the page is freed either way.
	for (size_t j = 0; !ret && j < psy->prop_count; j++)
		ret = add_file_var(env, dev, &power_supply_attrs[psy->prop_list[j]], prop_buf);
	free_page(reinterpret_cast<unsigned long>(prop_buf));
	return ret;
}

int power_supply_am_i_supplied(struct power_supply *psy)
{
	return class_for_each_device(power_supply_class, nullptr, psy, supplied_by);
}
EXPORT_SYMBOL(power_supply_am_i_supplied);

void power_supply_changed(struct power_supply *psy) { (void)schedule_work(&psy->change_work); }
EXPORT_SYMBOL(power_supply_changed);

int power_supply_register(struct device *parent, struct power_supply *psy)
{
	// These values index power_supply_attrs, so all are checked before anything is created and a
	// bad list needs no cleanup.
	for (size_t j = 0; j < psy->prop_count; j++)
		if (psy->prop_list[j] < 0 || psy->prop_list[j] >= POWER_SUPPLY_PROP_COUNT)
			return -EINVAL;
	struct device *dev = device_create(power_supply_class, parent, 0, psy, "%s", psy->psy_name);
	if (IS_ERR(dev))
		return static_cast<int>(PTR_ERR(dev));
	psy->class_dev = dev;
	// The work item must be initialized before power_supply_changed can schedule it, and class_dev
	// must be set before the files are created on it.
	INIT_WORK(&psy->change_work, power_supply_changed_work);
	if (int rc = power_supply_create_attrs(psy); rc) {
		device_unregister(psy->class_dev);
		psy->class_dev = nullptr;
		return rc;
	}
	power_supply_changed(psy);
	return 0;
}
EXPORT_SYMBOL(power_supply_register);

void power_supply_unregister(struct power_supply *psy)
{
	// Waits for change work already queued, which uses both the supply and its class device.
	flush_scheduled_work();
	power_supply_remove_attrs(psy);
	device_unregister(psy->class_dev);
}
EXPORT_SYMBOL(power_supply_unregister);

int __init power_supply_class_init(void)
{
	power_supply_class = class_create(nullptr, "power_supply");
	if (IS_ERR(power_supply_class))
		return static_cast<int>(PTR_ERR(power_supply_class));
	power_supply_class->dev_uevent = power_supply_uevent;
	return 0;
}
// Runs at the subsystem level, ahead of drivers that register supplies from device-level
// initcalls.
subsys_initcall(power_supply_class_init);

EXTERN_C_END
