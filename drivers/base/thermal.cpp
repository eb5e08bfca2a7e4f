// The class "thermal": zones and cooling devices in sysfs, and the
// bindings of cooling devices to a zone's trip points.
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/thermal.h>
#include <quarn/export.h>

namespace {

// Zones and cooling devices are numbered from separate pools, both guarded by thermal_idr_lock.
// thermal_list_lock guards both lists and stays held while bind and unbind operations run, so
// those may take a zone's own lock but must not register or unregister anything here.
DEFINE_IDR(thermal_tz_idr);
DEFINE_IDR(thermal_cdev_idr);
DEFINE_MUTEX(thermal_idr_lock);
LIST_HEAD(thermal_tz_list);
LIST_HEAD(thermal_cdev_list);
DEFINE_MUTEX(thermal_list_lock);

struct dev_class thermal_class = {.name = "thermal"};

// Takes a free id in two steps: idr_pre_get may sleep to allocate memory, so it runs outside the
// lock, and idr_get_new then takes the id under it. Another caller can use up the reserved memory
// in between, which shows as -EAGAIN and starts the loop again. A null lock means the caller does
// its own locking.
int get_idr(struct idr *idr, struct mutex *lock, int *id)
{
	int err;
	do {
		if (!idr_pre_get(idr, GFP_KERNEL))
			return -ENOMEM;
		if (lock)
			mutex_lock(lock);
		err = idr_get_new(idr, nullptr, id);
		if (lock)
			mutex_unlock(lock);
	} while (err == -EAGAIN);
	if (err)
		return err;
	*id &= 0x7fffffff;
	return 0;
}

// The id can be handed out again as soon as this returns. It takes the lock itself, so a caller
// must not already hold it.
void release_idr(struct idr *idr, struct mutex *lock, int id)
{
	if (lock)
		mutex_lock(lock);
	idr_remove(idr, id);
	if (lock)
		mutex_unlock(lock);
}

struct thermal_zone_device *to_zone(struct device *dev) { return container_of(dev, struct thermal_zone_device, device); }
struct thermal_cooling_device *to_cdev(struct device *dev)
{
	return container_of(dev, struct thermal_cooling_device, device);
}

// Zone files.

ssize_t type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", to_zone(dev)->tz_type);
}

ssize_t temp_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_zone_device *tz = to_zone(dev);
	// The driver writes the text and returns its length or a negative error. Registration insists
	// on get_temp, but the other zone operations are optional, and a missing one reads as -EPERM.
	return tz->zone_ops->get_temp ? tz->zone_ops->get_temp(tz, buf) : -EPERM;
}

ssize_t mode_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_zone_device *tz = to_zone(dev);
	return tz->zone_ops->get_mode ? tz->zone_ops->get_mode(tz, buf) : -EPERM;
}

ssize_t mode_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct thermal_zone_device *tz = to_zone(dev);
	if (!tz->zone_ops->set_mode)
		return -EPERM;
	int result = tz->zone_ops->set_mode(tz, buf);
	// The driver gets the raw text and judges it. On success the whole count is returned, since a
	// smaller number would tell the writer that part of the text is still to be written.
	return result ? result : static_cast<ssize_t>(count);
}

// The trip number comes from the file's own name.
int trip_of(struct device_attribute *attr, const char *suffix)
{
	// For "trip_point_7_type" the 11-character prefix is skipped, the number parses as 7 and end
	// is left at "_type", which must equal the suffix. One show function can therefore serve every
	// trip.
	const char *name = attr->attr.name;
	if (strncmp(name, "trip_point_", 11))
		return -EINVAL;
	char *end;
	long trip = simple_strtol(name + 11, &end, 10);
	// The first test catches a name with no digits, the second one whose ending belongs to another
	// kind of file.
	if (end == name + 11 || strcmp(end, suffix))
		return -EINVAL;
	return static_cast<int>(trip);
}

ssize_t trip_point_type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_zone_device *tz = to_zone(dev);
	if (!tz->zone_ops->get_trip_type)
		return -EPERM;
	int trip = trip_of(attr, "_type");
	return trip < 0 ? trip : tz->zone_ops->get_trip_type(tz, trip, buf);
}

ssize_t trip_point_temp_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_zone_device *tz = to_zone(dev);
	if (!tz->zone_ops->get_trip_temp)
		return -EPERM;
	int trip = trip_of(attr, "_temp");
	return trip < 0 ? trip : tz->zone_ops->get_trip_temp(tz, trip, buf);
}

struct device_attribute dev_attr_type = __ATTR(type, 0444, type_show, nullptr);
struct device_attribute dev_attr_temp = __ATTR(temp, 0444, temp_show, nullptr);
struct device_attribute dev_attr_mode = __ATTR(mode, 0644, mode_show, mode_store);

#define TRIP_ATTRS(n)                                                      \
	__ATTR(trip_point_##n##_type, 0444, trip_point_type_show, nullptr), \
		__ATTR(trip_point_##n##_temp, 0444, trip_point_temp_show, nullptr)
// Each trip has two neighbouring entries, type at 2n and temp at 2n+1, so a zone uses the first 2
// * trip_count of them; two trips mean entries 0 to 3. All zones share the table, because the zone
// comes from the device and the trip from the file name. Registration's limit on trips keeps the
// index inside it.
struct device_attribute trip_attrs[2 * THERMAL_MAX_TRIPS] = {
	TRIP_ATTRS(0), TRIP_ATTRS(1), TRIP_ATTRS(2), TRIP_ATTRS(3), TRIP_ATTRS(4),  TRIP_ATTRS(5),
	TRIP_ATTRS(6), TRIP_ATTRS(7), TRIP_ATTRS(8), TRIP_ATTRS(9), TRIP_ATTRS(10), TRIP_ATTRS(11),
};
#undef TRIP_ATTRS

// Cooling-device files.

ssize_t cdev_type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", to_cdev(dev)->cd_type);
}

ssize_t max_state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_cooling_device *cdev = to_cdev(dev);
	return cdev->cd_ops->get_max_state(cdev, buf);
}

ssize_t cur_state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_cooling_device *cdev = to_cdev(dev);
	return cdev->cd_ops->get_cur_state(cdev, buf);
}

ssize_t cur_state_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct thermal_cooling_device *cdev = to_cdev(dev);
	char *end;
	long state = simple_strtol(buf, &end, 10);
	// Refuses text without digits, negative numbers and anything above 0x7fffffff before the
	// driver is called, so the cast to unsigned cannot change the value.
	if (end == buf || state < 0 || state > 0x7fffffff)
		return -EINVAL;
	int result = cdev->cd_ops->set_cur_state(cdev, static_cast<unsigned int>(state));
	return result ? result : static_cast<ssize_t>(count);
}

// Also a file called "type", but with its own show function: the zone's version would treat the
// device as part of a thermal_zone_device and read the wrong structure.
struct device_attribute dev_attr_cdev_type = __ATTR(type, 0444, cdev_type_show, nullptr);
struct device_attribute dev_attr_max_state = __ATTR(max_state, 0444, max_state_show, nullptr);

ssize_t binding_trip_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// The attribute is embedded in its binding, so its address leads to the right one among the
	// many a zone may have.
	struct thermal_binding *b = container_of(attr, struct thermal_binding, attr);
	return b->trip == THERMAL_TRIPS_NONE ? sprintf(buf, "-1\n") : sprintf(buf, "%d\n", b->trip);
}

// Run when the last reference to the device goes. Once device_initialize has been called, the
// structure is freed through here and not by a direct kfree.
void zone_release(struct device *dev) { kfree(to_zone(dev)); }
void cdev_release(struct device *dev) { kfree(to_cdev(dev)); }

// Serves both unregistration and a registration that failed partway, so some of the files it names
// may never have been created.
void remove_zone_files(struct thermal_zone_device *tz)
{
	if (tz->tz_type[0])
		device_remove_file(&tz->device, &dev_attr_type);
	device_remove_file(&tz->device, &dev_attr_temp);
	if (tz->zone_ops->get_mode)
		device_remove_file(&tz->device, &dev_attr_mode);
	for (int i = 0; i < 2 * tz->trip_count; i++)
		device_remove_file(&tz->device, &trip_attrs[i]);
}

// Stops at the first failure and leaves the files already made for the caller to remove.
int create_zone_files(struct thermal_zone_device *tz)
{
	int result = device_create_file(&tz->device, &dev_attr_type);
	if (!result)
		result = device_create_file(&tz->device, &dev_attr_temp);
	if (!result && tz->zone_ops->get_mode)
		result = device_create_file(&tz->device, &dev_attr_mode);
	for (int i = 0; !result && i < 2 * tz->trip_count; i++)
		result = device_create_file(&tz->device, &trip_attrs[i]);
	return result;
}

// Compares addresses only and never looks inside cdev, so a pointer that is not on the list is
// simply not found. The same holds for zone_registered.
int cdev_registered(struct thermal_cooling_device *cdev)
{
	struct thermal_cooling_device *pos;
	list_for_each_entry(pos, &thermal_cdev_list, cd_link)
		if (pos == cdev)
			return 1;
	return 0;
}

int zone_registered(struct thermal_zone_device *tz)
{
	struct thermal_zone_device *pos;
	list_for_each_entry(pos, &thermal_tz_list, zone_link)
		if (pos == tz)
			return 1;
	return 0;
}

} // namespace

EXTERN_C_BEGIN
struct device_attribute thermal_attr_cur_state = __ATTR(cur_state, 0644, cur_state_show, cur_state_store);

int thermal_zone_bind_cooling_device(struct thermal_zone_device *tz, int trip, struct thermal_cooling_device *cdev)
{
	// A zone with 2 trips accepts 0, 1 and THERMAL_TRIPS_NONE, which binds the device to the zone
	// without a particular trip.
	if (!tz || !cdev || trip >= tz->trip_count || trip < THERMAL_TRIPS_NONE)
		return -EINVAL;
	// The lists are read without their mutex: registration calls the
	// zones' bind operations, and so this, with it held.
	if (!zone_registered(tz) || !cdev_registered(cdev))
		return -EINVAL;
	auto *b = static_cast<struct thermal_binding *>(kzalloc(sizeof(struct thermal_binding), GFP_KERNEL));
	if (!b)
		return -ENOMEM;
	b->tz = tz;
	b->cdev = cdev;
	b->trip = trip;
	// Ids are per zone, so two zones can each have a "cdev0". The number names both the link and
	// the trip file.
	int result = get_idr(&tz->binding_ids, &tz->lock, &b->binding_id);
	if (result) {
		kfree(b);
		return result;
	}
	snprintf(b->link_name, sizeof(b->link_name), "cdev%d", b->binding_id);
	result = sysfs_create_link(&tz->device.kobj, &cdev->device.kobj, b->link_name);
	if (result)
		goto release_idr;
	snprintf(b->attr_name, sizeof(b->attr_name), "cdev%d_trip_point", b->binding_id);
	b->attr = __ATTR(cdev_trip_point, 0444, binding_trip_show, nullptr);
	// The attribute keeps a pointer to the name stored in the binding, so the file has to be
	// removed before the binding is freed.
	b->attr.attr.name = b->attr_name;
	result = device_create_file(&tz->device, &b->attr);
	if (result)
		goto remove_link;
	{
		// The search and the insertion share one hold of the lock, so two identical binds at once
		// cannot both succeed. The link and file already exist at this point, which is why a
		// duplicate goes through the full undo below.
		mutex_guard g(tz->lock);
		struct thermal_binding *pos;
		list_for_each_entry(pos, &tz->bindings, node)
			if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
				result = -EEXIST;
				break;
			}
		if (!result)
			list_add_tail(&b->node, &tz->bindings);
	}
	if (!result)
		return 0;
	// The undo runs in reverse order of creation, and each earlier failure jumps in at the label
	// for what it had already made.
	device_remove_file(&tz->device, &b->attr);
remove_link:
	sysfs_remove_link(&tz->device.kobj, b->link_name);
release_idr:
	release_idr(&tz->binding_ids, &tz->lock, b->binding_id);
	kfree(b);
	return result;
}
EXPORT_SYMBOL(thermal_zone_bind_cooling_device);

int thermal_zone_unbind_cooling_device(struct thermal_zone_device *tz, int trip, struct thermal_cooling_device *cdev)
{
	struct thermal_binding *found = nullptr;
	{
		// Only the search and the unlinking happen under the lock. Once off the list, the binding
		// belongs to this call alone. The clean-up must wait until the guard is gone, because
		// release_idr takes tz->lock again and would deadlock.
		mutex_guard g(tz->lock);
		struct thermal_binding *pos;
		list_for_each_entry(pos, &tz->bindings, node)
			if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
				found = pos;
				list_del(&pos->node);
				break;
			}
	}
	if (!found)
		return -ENODEV;
	device_remove_file(&tz->device, &found->attr);
	sysfs_remove_link(&tz->device.kobj, found->link_name);
	release_idr(&tz->binding_ids, &tz->lock, found->binding_id);
	kfree(found);
	return 0;
}
EXPORT_SYMBOL(thermal_zone_unbind_cooling_device);

struct thermal_zone_device *thermal_zone_device_register(const char *type, int trips, void *data,
							 struct thermal_zone_ops *ops)
{
	// The length test leaves room for the terminating null. get_temp is the one operation a zone
	// cannot do without.
	if (!type || strlen(type) >= THERMAL_NAME_LENGTH || trips > THERMAL_MAX_TRIPS || trips < 0 || !ops ||
	    !ops->get_temp)
		return static_cast<struct thermal_zone_device *>(ERR_PTR(-EINVAL));
	auto *tz = static_cast<struct thermal_zone_device *>(kzalloc(sizeof(struct thermal_zone_device), GFP_KERNEL));
	if (!tz)
		return static_cast<struct thermal_zone_device *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&tz->bindings);
	idr_init(&tz->binding_ids);
	mutex_init(&tz->lock);
	// The id comes first because the device name is built from it. Until device_initialize runs, a
	// failure can still free the structure directly.
	int result = get_idr(&thermal_tz_idr, &thermal_idr_lock, &tz->tz_id);
	if (result) {
		kfree(tz);
		return static_cast<struct thermal_zone_device *>(ERR_PTR(result));
	}
	strlcpy(tz->tz_type, type, THERMAL_NAME_LENGTH);
	tz->zone_ops = ops;
	tz->zone_data = data;
	tz->trip_count = trips;
	device_initialize(&tz->device);
	tz->device.cls = &thermal_class;
	tz->device.release = zone_release;
	result = dev_set_name(&tz->device, "thermal_zone%d", tz->tz_id);
	if (!result)
		result = device_add(&tz->device);
	if (result) {
		// The id and the binding pool are released first, since put_device drops the last
		// reference and zone_release then frees tz.
		release_idr(&thermal_tz_idr, &thermal_idr_lock, tz->tz_id);
		idr_destroy(&tz->binding_ids);
		put_device(&tz->device);
		return static_cast<struct thermal_zone_device *>(ERR_PTR(result));
	}
	result = create_zone_files(tz);
	if (!result) {
		// The zone goes on the list before its bind operation is called, because
		// thermal_zone_bind_cooling_device refuses a zone that is not listed. Holding the lock
		// over both steps means a zone and a cooling device registered at the same time are still
		// offered to each other, by whichever comes second.
		mutex_guard g(thermal_list_lock);
		list_add_tail(&tz->zone_link, &thermal_tz_list);
		if (ops->bind) {
			struct thermal_cooling_device *pos;
			list_for_each_entry(pos, &thermal_cdev_list, cd_link)
				if ((result = ops->bind(tz, pos)))
					break;
		}
		if (result)
			list_del(&tz->zone_link);
	}
	if (!result)
		return tz;
	remove_zone_files(tz);
	release_idr(&thermal_tz_idr, &thermal_idr_lock, tz->tz_id);
	idr_destroy(&tz->binding_ids);
	// Last, because it gives up the reference that keeps tz alive.
	device_unregister(&tz->device);
	return static_cast<struct thermal_zone_device *>(ERR_PTR(result));
}
EXPORT_SYMBOL(thermal_zone_device_register);

void thermal_zone_device_unregister(struct thermal_zone_device *tz)
{
	if (!tz)
		return;
	{
		mutex_guard g(thermal_list_lock);
		// A zone that is not listed is left alone, so a repeated call does nothing. The guard
		// releases the mutex on this return as well.
		if (!zone_registered(tz))
			return;
		list_del(&tz->zone_link);
		// The zone is already off the list, so a new bind is refused, while
		// thermal_zone_unbind_cooling_device does not consult the lists and still works.
		if (tz->zone_ops->unbind) {
			struct thermal_cooling_device *cdev;
			list_for_each_entry(cdev, &thermal_cdev_list, cd_link)
				(void)tz->zone_ops->unbind(tz, cdev);
		}
	}
	remove_zone_files(tz);
	release_idr(&thermal_tz_idr, &thermal_idr_lock, tz->tz_id);
	idr_destroy(&tz->binding_ids);
	device_unregister(&tz->device);
}
EXPORT_SYMBOL(thermal_zone_device_unregister);

struct thermal_cooling_device *thermal_cooling_device_register(const char *type, void *data,
							       struct thermal_cooling_ops *ops)
{
	// All three operations are required, which lets the state files call them without checking.
	if (!type || strlen(type) >= THERMAL_NAME_LENGTH || !ops || !ops->get_max_state || !ops->get_cur_state ||
	    !ops->set_cur_state)
		return static_cast<struct thermal_cooling_device *>(ERR_PTR(-EINVAL));
	auto *cdev =
		static_cast<struct thermal_cooling_device *>(kzalloc(sizeof(struct thermal_cooling_device), GFP_KERNEL));
	if (!cdev)
		return static_cast<struct thermal_cooling_device *>(ERR_PTR(-ENOMEM));
	int result = get_idr(&thermal_cdev_idr, &thermal_idr_lock, &cdev->cd_id);
	if (result) {
		kfree(cdev);
		return static_cast<struct thermal_cooling_device *>(ERR_PTR(result));
	}
	strlcpy(cdev->cd_type, type, THERMAL_NAME_LENGTH);
	cdev->cd_ops = ops;
	cdev->cd_data = data;
	device_initialize(&cdev->device);
	cdev->device.cls = &thermal_class;
	cdev->device.release = cdev_release;
	result = dev_set_name(&cdev->device, "cooling_device%d", cdev->cd_id);
	if (!result)
		result = device_add(&cdev->device);
	if (result) {
		release_idr(&thermal_cdev_idr, &thermal_idr_lock, cdev->cd_id);
		put_device(&cdev->device);
		return static_cast<struct thermal_cooling_device *>(ERR_PTR(result));
	}
	result = device_create_file(&cdev->device, &dev_attr_cdev_type);
	if (!result)
		result = device_create_file(&cdev->device, &dev_attr_max_state);
	if (!result)
		result = device_create_file(&cdev->device, &thermal_attr_cur_state);
	if (!result) {
		mutex_guard g(thermal_list_lock);
		// Listed before any zone's bind operation runs, for the same reason as in zone
		// registration. New devices go to the front, so a zone registered later is offered the
		// newest one first.
		list_add(&cdev->cd_link, &thermal_cdev_list);
		struct thermal_zone_device *pos;
		// Zones without a bind operation are passed over; the first error ends the walk and fails
		// the registration.
		list_for_each_entry(pos, &thermal_tz_list, zone_link)
			if (pos->zone_ops->bind && (result = pos->zone_ops->bind(pos, cdev)))
				break;
		if (result)
			list_del(&cdev->cd_link);
	}
	if (!result)
		return cdev;
	device_remove_file(&cdev->device, &dev_attr_cdev_type);
	device_remove_file(&cdev->device, &dev_attr_max_state);
	device_remove_file(&cdev->device, &thermal_attr_cur_state);
	release_idr(&thermal_cdev_idr, &thermal_idr_lock, cdev->cd_id);
	device_unregister(&cdev->device);
	return static_cast<struct thermal_cooling_device *>(ERR_PTR(result));
}
EXPORT_SYMBOL(thermal_cooling_device_register);

void thermal_cooling_device_unregister(struct thermal_cooling_device *cdev)
{
	if (!cdev)
		return;
	{
		mutex_guard g(thermal_list_lock);
		if (!cdev_registered(cdev))
			return;
		list_del(&cdev->cd_link);
		struct thermal_zone_device *tz;
		// Every zone gets the chance to drop its bindings, and with them the links to this device,
		// before the device itself goes.
		list_for_each_entry(tz, &thermal_tz_list, zone_link)
			if (tz->zone_ops->unbind)
				(void)tz->zone_ops->unbind(tz, cdev);
	}
	if (cdev->cd_type[0])
		device_remove_file(&cdev->device, &dev_attr_cdev_type);
	device_remove_file(&cdev->device, &dev_attr_max_state);
	device_remove_file(&cdev->device, &thermal_attr_cur_state);
	release_idr(&thermal_cdev_idr, &thermal_idr_lock, cdev->cd_id);
	device_unregister(&cdev->device);
}
EXPORT_SYMBOL(thermal_cooling_device_unregister);

int __init thermal_class_init(void)
{
	// Must succeed before any zone or cooling device is registered, as their devices are added to
	// this class.
	int result = class_register(&thermal_class);
	if (result) {
		idr_destroy(&thermal_tz_idr);
		idr_destroy(&thermal_cdev_idr);
	}
	return result;
}
// The subsystem level runs before ordinary device initcalls, so the class is in place when
// built-in drivers register.
subsys_initcall(thermal_class_init);

EXTERN_C_END
