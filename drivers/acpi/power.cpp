// Device power states: _PSx methods and the shared power resources of
// _PRx, a resource staying on while any device references it; the
// device's wake-up power (_PRW's resources, _DSW or _PSW); and the driver
// "power" of the power resources with their /proc "state" files.
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <asm/irqflags.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Moves ACPI devices between D0 and D3 and keeps track of who needs which power resource. Each
// resource has a mutex-guarded list of user devices: power_on adds the caller, and power_off runs
// _OFF only once the list is empty. acpi_bus_set_power combines these resources with the device's
// _PSx methods, and the wake-up functions use the same references for the resources of _PRW. The
// flag readers must run on a device first, because they fill in the states, resource lists and
// valid bits that the other functions rely on. The driver at the end creates the resource records,
// which hang off driver_data.
extern struct proc_dir_entry *acpi_root_dir;

namespace {

// Marks one device as a user of one resource. It stands for a relation, not a count: a device
// appears at most once per list.
struct acpi_power_reference {
	struct list_head node;
	struct acpi_device *device;
};

struct acpi_power_resource {
	struct acpi_device *device;
	char name[8];
	u32 system_level;
	u32 order;
	// Guards the reference list; the firmware methods are run after it has been released.
	struct mutex resource_lock;
	struct list_head reference;
};

// The handle must name a power resource device, since driver_data is cast without a check of its
// type. It is null before acpi_power_add and after removal, which gives -ENODEV.
int get_context(acpi_handle handle, struct acpi_power_resource **resource)
{
	if (!resource)
		return -ENODEV;
	struct acpi_device *device;
	int result = acpi_bus_get_device(handle, &device);
	if (result) {
		printk(KERN_WARNING "ACPI: Getting context [%p]\n", handle);
		return result;
	}
	*resource = (struct acpi_power_resource *)device->driver_data;
	return *resource ? 0 : -ENODEV;
}

int get_state(acpi_handle handle, int *state)
{
	if (!handle || !state)
		return -EINVAL;
	u64 sta;
	// Bit 0 of _STA tells whether the resource is on; the other bits are ignored.
	if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_STA", nullptr, &sta)))
		return -ENODEV;
	*state = (sta & 1) ? ACPI_POWER_RESOURCE_STATE_ON : ACPI_POWER_RESOURCE_STATE_OFF;
	return 0;
}

// Records the device as a user, runs _ON and then asks _STA whether it worked. _ON runs even if
// the resource is on already or the device was a user before, which acpi_power_resume depends on.
int power_on(acpi_handle handle, struct acpi_device *dev)
{
	struct acpi_power_resource *resource;
	int result = get_context(handle, &resource);
	if (result)
		return result;
	{
		mutex_guard g(resource->resource_lock);
		bool found = false;
		struct acpi_power_reference *ref;
		list_for_each_entry(ref, &resource->reference, node) {
			if (ref->device == dev) {
				found = true;
				break;
			}
		}
		if (!found) {
			// GFP_KERNEL may sleep, which is forbidden with interrupts off.
			ref = (struct acpi_power_reference *)kmalloc(sizeof(*ref), irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
			if (!ref)
				return -ENOMEM;
			ref->device = dev;
			list_add_tail(&ref->node, &resource->reference);
		}
	}
	if (ACPI_FAILURE(acpi_evaluate_object(resource->device->handle, "_ON", nullptr, nullptr)))
		return -ENODEV;
	int state;
	if ((result = get_state(resource->device->handle, &state)))
		return result;
	// The method may succeed without the hardware following, so the state read back decides.
	if (state != ACPI_POWER_RESOURCE_STATE_ON)
		return -ENOEXEC;
	resource->device->power.state = ACPI_STATE_D0;
	return 0;
}

// Gives up the device's reference and switches the resource off if nobody else holds one. With
// users A and B, the call for A returns 0 and leaves it on; the call for B then runs _OFF. Success
// therefore does not mean that the resource is off.
int power_off(acpi_handle handle, struct acpi_device *dev)
{
	struct acpi_power_resource *resource;
	int result = get_context(handle, &resource);
	if (result)
		return result;
	{
		mutex_guard g(resource->resource_lock);
		struct acpi_power_reference *ref, *tmp;
		list_for_each_entry_safe(ref, tmp, &resource->reference, node) {
			if (ref->device == dev) {
				list_del(&ref->node);
				kfree(ref);
			}
		}
		if (!list_empty(&resource->reference))
			return 0;
	}
	if (ACPI_FAILURE(acpi_evaluate_object(resource->device->handle, "_OFF", nullptr, nullptr)))
		return -ENODEV;
	int state;
	if ((result = get_state(resource->device->handle, &state)))
		return result;
	if (state != ACPI_POWER_RESOURCE_STATE_OFF)
		return -ENOEXEC;
	resource->device->power.state = ACPI_STATE_D3;
	return 0;
}

// Whether the device is among the users of every resource of the state.
bool holds_resources(struct acpi_device *dev, int state)
{
	struct acpi_handle_list *list = &dev->power.states[state].resources;
	// A state that lists no resources counts as held.
	for (u32 i = 0; i < list->count; i++) {
		struct acpi_power_resource *resource;
		if (get_context(list->handles[i], &resource))
			return false;
		mutex_guard g(resource->resource_lock);
		bool found = false;
		struct acpi_power_reference *ref;
		list_for_each_entry(ref, &resource->reference, node)
			found = found || ref->device == dev;
		if (!found)
			return false;
	}
	return true;
}

// Wraps n numbers as integer arguments; n may be at most 3, the size of the array.
acpi_status eval_ints(acpi_handle handle, const char *method, const u64 *v, u32 n)
{
	union acpi_object in[3] = {};
	for (u32 i = 0; i < n; i++)
		in[i].integer = {ACPI_TYPE_INTEGER, v[i]};
	struct acpi_object_list args = {n, in};
	return acpi_evaluate_object(handle, method, &args, nullptr);
}

bool has_method(acpi_handle handle, const char *name)
{
	acpi_handle h;
	return acpi_get_handle(handle, name, &h) == AE_OK;
}

} // namespace

extern "C" int acpi_device_sleep_wake(struct acpi_device *dev, int enable, int sleep_state, int dev_state)
{
	if (!dev)
		return -ENODEV;
	// The order is that of the _DSW arguments. The older _PSW takes only the enable flag, so the
	// fallback passes the first element alone.
	const u64 dsw[3] = {(u64)enable, (u64)sleep_state, (u64)dev_state};
	acpi_status s = eval_ints(dev->handle, "_DSW", dsw, 3);
	const char *which = "_DSW";
	if (s == AE_NOT_FOUND) {
		s = eval_ints(dev->handle, "_PSW", dsw, 1);
		which = "_PSW";
	}
	// A device with neither method needs no arming, which counts as success. Any other failure
	// marks the device as unable to wake the system.
	if (ACPI_FAILURE(s) && s != AE_NOT_FOUND) {
		printk(KERN_ERR "ACPI: %s execution failed\n", which);
		dev->wakeup.valid = 0;
		return -ENODEV;
	}
	return 0;
}

// Power comes first, then arming, as the device needs its wake-up resources on to signal. The
// prepared flag makes repeated calls harmless, but it is no counter: a single disable undoes any
// number of enables.
extern "C" int acpi_enable_wakeup_device_power(struct acpi_device *dev, int sleep_state)
{
	if (!dev || !dev->wakeup.valid)
		return -EINVAL;
	if (dev->wakeup.prepared)
		return 0;
	for (u32 i = 0; i < dev->wakeup.resources.count; i++) {
		if (power_on(dev->wakeup.resources.handles[i], dev)) {
			printk(KERN_ERR "ACPI: Transition power state\n");
			dev->wakeup.valid = 0;
			return -ENODEV;
		}
	}
	int err = acpi_device_sleep_wake(dev, 1, sleep_state, 3);
	if (!err)
		dev->wakeup.prepared = 1;
	return err;
}

// Mirrors the enable order: the device is disarmed before its resources are released. A device
// that was not prepared is left alone and gives 0.
extern "C" int acpi_disable_wakeup_device_power(struct acpi_device *dev)
{
	if (!dev || !dev->wakeup.valid)
		return -EINVAL;
	if (!dev->wakeup.prepared)
		return 0;
	dev->wakeup.prepared = 0;
	int err = acpi_device_sleep_wake(dev, 0, 0, 0);
	if (err)
		return err;
	for (u32 i = 0; i < dev->wakeup.resources.count; i++) {
		if (power_off(dev->wakeup.resources.handles[i], dev)) {
			printk(KERN_ERR "ACPI: Transition power state\n");
			dev->wakeup.valid = 0;
			return -ENODEV;
		}
	}
	return 0;
}

// Works out the state from the resources that are on, taking the first state from D0 to D2 whose
// resources are all on. If D0 lists A and B, D2 lists A, and only A is on, the result is D2.
// States without resources say nothing and are skipped; with no match the device is in D3. If a
// resource cannot be read, the state stays unknown.
extern "C" int acpi_power_get_inferred_state(struct acpi_device *device)
{
	if (!device)
		return -EINVAL;
	device->power.state = ACPI_STATE_UNKNOWN;
	for (int i = ACPI_STATE_D0; i < ACPI_STATE_D3; i++) {
		struct acpi_handle_list *list = &device->power.states[i].resources;
		if (!list->count)
			continue;
		bool all_on = true;
		for (u32 j = 0; j < list->count && all_on; j++) {
			int state;
			if (int r = get_state(list->handles[j], &state))
				return r;
			all_on = state == ACPI_POWER_RESOURCE_STATE_ON;
		}
		if (all_on) {
			device->power.state = i;
			return 0;
		}
	}
	device->power.state = ACPI_STATE_D3;
	return 0;
}

// Switches the resources of the target state on before releasing those of the current one. The
// current state must be known, since it selects the list to release. When both states are the
// same, only references are taken, which is how acpi_bus_set_power claims resources that another
// device keeps on. Any failure after the argument checks leaves the state unknown.
extern "C" int acpi_power_transition(struct acpi_device *device, int state)
{
	if (!device || state < ACPI_STATE_D0 || state > ACPI_STATE_D3)
		return -EINVAL;
	if (device->power.state < ACPI_STATE_D0 || device->power.state > ACPI_STATE_D3)
		return -ENODEV;
	struct acpi_handle_list *cl = &device->power.states[device->power.state].resources;
	struct acpi_handle_list *tl = &device->power.states[state].resources;
	int result = 0;
	if (!cl->count && !tl->count) {
		result = -ENODEV;
		goto end;
	}
	for (u32 i = 0; i < tl->count; i++)
		if ((result = power_on(tl->handles[i], device)))
			goto end;
	if (device->power.state != state)
		for (u32 i = 0; i < cl->count; i++)
			if ((result = power_off(cl->handles[i], device)))
				goto end;
	device->power.state = state;
	return 0;
end:
	device->power.state = ACPI_STATE_UNKNOWN;
	return result;
}

// Refreshes device->power.state and returns it. _PSC is preferred, then the state inferred from
// the resources; a manageable device with neither keeps the state last recorded.
extern "C" int acpi_bus_get_power(acpi_handle handle, int *state)
{
	struct acpi_device *device;
	int result = acpi_bus_get_device(handle, &device);
	if (result)
		return result;
	*state = ACPI_STATE_UNKNOWN;
	if (!device->flags.power_manageable) {
		// Without its own states a device goes with its parent.
		device->power.state = device->parent ? device->parent->power.state : ACPI_STATE_D0;
	} else if (device->power.explicit_get) {
		u64 psc;
		if (ACPI_FAILURE(acpi_evaluate_integer(device->handle, "_PSC", nullptr, &psc)))
			return -ENODEV;
		device->power.state = (int)psc;
	} else if (device->power.power_resources) {
		if ((result = acpi_power_get_inferred_state(device)))
			return result;
	}
	*state = device->power.state;
	return 0;
}

extern "C" int acpi_bus_set_power(acpi_handle handle, int state)
{
	struct acpi_device *device;
	int result = acpi_bus_get_device(handle, &device);
	if (result)
		return result;
	if (state < ACPI_STATE_D0 || state > ACPI_STATE_D3)
		return -EINVAL;
	if (!device->flags.power_manageable)
		return -ENODEV;
	// The call below is made for its side effect: the decisions that follow use
	// device->power.state, which it refreshes.
	int current_state;
	(void)acpi_bus_get_power(device->handle, &current_state);
	// A state inferred from resources another device keeps on is not ours
	// yet: without taking them, that device's D3 would cut our power.
	if (state == device->power.state && !device->flags.force_power_state &&
	    (!device->power.power_resources || holds_resources(device, state)))
		return 0;
	if (!device->power.states[state].valid) {
		printk(KERN_WARNING "ACPI: Device does not support D%d\n", state);
		return -ENODEV;
	}
	// A smaller number means more power: with the parent in D2, a child may enter D2 or D3 but not
	// D0 or D1.
	if (device->parent && state < device->parent->power.state) {
		printk(KERN_WARNING "ACPI: Cannot set device to a higher-powered state than parent\n");
		return -ENODEV;
	}
	// State 3 gives "_PS3".
	char method[5] = {'_', 'P', 'S', (char)('0' + state), 0};
	// Going up, the resources come on before _PSx runs; going down, _PSx runs while they are still
	// on. Either way the method finds the device powered. The case of an unchanged state takes the
	// second branch.
	if (state < device->power.state) {
		if (device->power.power_resources && (result = acpi_power_transition(device, state)))
			goto end;
		if (device->power.states[state].explicit_set &&
		    ACPI_FAILURE(acpi_evaluate_object(device->handle, method, nullptr, nullptr)))
			result = -ENODEV;
	} else {
		if (device->power.states[state].explicit_set &&
		    ACPI_FAILURE(acpi_evaluate_object(device->handle, method, nullptr, nullptr))) {
			result = -ENODEV;
			goto end;
		}
		if (device->power.power_resources)
			result = acpi_power_transition(device, state);
	}
end:
	// The new state is recorded only when every step succeeded.
	if (result)
		printk(KERN_WARNING "ACPI: Transitioning device [%s] to D%d\n", device->bus_id, state);
	else
		device->power.state = state;
	return result;
}

extern "C" int acpi_bus_power_manageable(acpi_handle handle)
{
	struct acpi_device *device;
	return acpi_bus_get_device(handle, &device) ? 0 : device->flags.power_manageable;
}

extern "C" int acpi_bus_can_wakeup(acpi_handle handle)
{
	struct acpi_device *device;
	return acpi_bus_get_device(handle, &device) ? 0 : device->wakeup.valid;
}

// Finds out from the methods present how the device can be controlled. Without _PS0 and _PR0 it is
// not manageable, and the rest is left as it was.
extern "C" void acpi_bus_get_power_flags(struct acpi_device *device)
{
	acpi_handle h = device->handle;
	device->flags.power_manageable = has_method(h, "_PS0") || has_method(h, "_PR0");
	if (!device->flags.power_manageable)
		return;
	device->power.explicit_get = has_method(h, "_PSC");
	device->power.inrush_current = has_method(h, "_IRC");
	for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3; i++) {
		struct acpi_device_power_state *ps = &device->power.states[i];
		char pr[5] = {'_', 'P', 'R', (char)('0' + i), 0};
		char psx[5] = {'_', 'P', 'S', (char)('0' + i), 0};
		// A state can be entered if it has at least one power resource or its own _PSx method; an
		// empty _PRx list does not count.
		if (has_method(h, pr) && acpi_evaluate_reference(h, pr, nullptr, &ps->resources) == AE_OK &&
		    ps->resources.count) {
			device->power.power_resources = 1;
			ps->valid = 1;
		}
		if (has_method(h, psx)) {
			ps->explicit_set = 1;
			ps->valid = 1;
		}
		ps->power = -1;
		ps->latency = -1;
	}
	// D0 and D3 are valid for every manageable device, even if the loop found nothing for them.
	device->power.states[ACPI_STATE_D0].valid = 1;
	device->power.states[ACPI_STATE_D0].power = 100;
	device->power.states[ACPI_STATE_D3].valid = 1;
	device->power.states[ACPI_STATE_D3].power = 0;
	device->power.state = ACPI_STATE_UNKNOWN;
}

extern "C" void acpi_bus_get_wakeup_flags(struct acpi_device *device)
{
	acpi_handle h = device->handle;
	device->flags.wake_capable = has_method(h, "_PRW");
	if (!device->flags.wake_capable)
		return;
	struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status s = acpi_evaluate_object(h, "_PRW", nullptr, &b);
	if (ACPI_FAILURE(s)) {
		acpi_exception("scan", s, "Evaluating _PRW");
		device->flags.wake_capable = 0;
		return;
	}
	auto *pkg = (union acpi_object *)b.pointer;
	struct acpi_device_wakeup *w = &device->wakeup;
	// Bad data is assumed until the whole package has been checked.
	s = AE_BAD_DATA;
	// At least two elements are required before 2 is subtracted, as the unsigned count would wrap
	// otherwise. The upper limit keeps the handles within their array: a package of 4 elements
	// holds 2 resources.
	if (pkg && b.length && pkg->type == ACPI_TYPE_PACKAGE && pkg->package.count >= 2 &&
	    pkg->package.count - 2 <= ACPI_MAX_HANDLES) {
		union acpi_object *e = pkg->package.elements;
		bool gpe_ok = false;
		// The wake event is either a plain GPE number or a pair of GPE block device and number.
		if (e[0].type == ACPI_TYPE_INTEGER) {
			w->gpe_device = nullptr;
			w->gpe_number = e[0].integer.value;
			gpe_ok = true;
		} else if (e[0].type == ACPI_TYPE_PACKAGE && e[0].package.count == 2 &&
			   e[0].package.elements[0].type == ACPI_TYPE_LOCAL_REFERENCE &&
			   e[0].package.elements[1].type == ACPI_TYPE_INTEGER) {
			w->gpe_device = e[0].package.elements[0].reference.handle;
			w->gpe_number = e[0].package.elements[1].integer.value;
			gpe_ok = true;
		}
		// The second element is the deepest sleep state the device can wake the system from;
		// everything after it must be a reference to a power resource.
		if (gpe_ok && e[1].type == ACPI_TYPE_INTEGER) {
			w->sleep_state = e[1].integer.value;
			w->resources.count = 0;
			s = AE_OK;
			for (u32 i = 2; i < pkg->package.count; i++) {
				if (e[i].type != ACPI_TYPE_LOCAL_REFERENCE || !e[i].reference.handle) {
					s = AE_BAD_DATA;
					break;
				}
				w->resources.handles[w->resources.count++] = e[i].reference.handle;
			}
		}
	}
	// The values needed have been copied out by now, so the package can go on both paths.
	kfree(b.pointer);
	if (ACPI_FAILURE(s)) {
		acpi_exception("scan", s, "Extracting _PRW package");
		// Discards handles gathered before a bad element turned up.
		w->resources.count = 0;
		device->flags.wake_capable = 0;
		return;
	}
	// Has to be set before the call below, which clears it if the firmware method fails.
	w->valid = 1;
	// Armed only when asked for; the firmware may have left it on.
	(void)acpi_device_sleep_wake(device, 0, 0, 0);
	// The lid, the power button and the sleep button, recognised by hardware ID or by any
	// compatible ID.
	static const char *const run_wake_ids[] = {"PNP0C0D", "PNP0C0C", "PNP0C0E"};
	for (const char *id : run_wake_ids) {
		bool match = !strcmp(device->hid, id);
		for (u32 i = 0; i < device->cid_count && !match; i++)
			match = !strcmp(device->cids[i], id);
		if (match)
			w->run_wake = 1;
	}
}

// The driver "power": one record per LNXPOWER device.
namespace {

constinit struct proc_dir_entry *power_dir;

// Builds the whole text on every read and copies out the part asked for. If the state cannot be
// read, the file is empty.
int proc_state(char *page, char **, loff_t off, int count, int *eof, void *data)
{
	auto *resource = (struct acpi_power_resource *)data;
	char buf[200];
	int len = 0, state;
	*eof = 1;
	if (resource && !get_state(resource->device->handle, &state)) {
		int refs = 0;
		{
			mutex_guard g(resource->resource_lock);
			struct list_head *p;
			list_for_each(p, &resource->reference)
				refs++;
		}
		len = snprintf(buf, sizeof(buf),
			       "state:                   %s"
			       "system level:            S%d\norder:                   %d\nreference count:         %d\n",
			       state == ACPI_POWER_RESOURCE_STATE_OFF	? "off\n"
			       : state == ACPI_POWER_RESOURCE_STATE_ON ? "on\n"
								       : "unknown\n",
			       resource->system_level, resource->order, refs);
	}
	if (off >= len)
		return 0;
	// Limits the copy to what is left: with 100 bytes of text, offset 90 and room for 50, 10 bytes
	// are copied.
	int n = len - (int)off < count ? len - (int)off : count;
	memcpy(page, buf + off, n);
	return n;
}

// Creates the record that get_context later finds through driver_data. On failure that pointer is
// cleared again, so power_on and power_off get -ENODEV for this resource.
int acpi_power_add(struct acpi_device *device)
{
	if (!device)
		return -EINVAL;
	auto *resource = (struct acpi_power_resource *)kzalloc(sizeof(struct acpi_power_resource), GFP_KERNEL);
	if (!resource)
		return -ENOMEM;
	resource->device = device;
	mutex_init(&resource->resource_lock);
	INIT_LIST_HEAD(&resource->reference);
	strlcpy(resource->name, device->bus_id, sizeof(resource->name));
	strlcpy(device->device_name, "Power Resource", sizeof(device->device_name));
	strlcpy(device->device_class, "power_resource", sizeof(device->device_class));
	device->driver_data = resource;
	int result = 0, state = 0;
	union acpi_object obj;
	struct acpi_buffer buf = {sizeof(obj), &obj};
	// Evaluating the object itself, without a method name, yields its system level and order. The
	// result fits into the local object, so nothing has to be freed.
	if (ACPI_FAILURE(acpi_evaluate_object(device->handle, nullptr, nullptr, &buf)) ||
	    obj.type != ACPI_TYPE_POWER) {
		result = -ENODEV;
		goto fail;
	}
	resource->system_level = obj.power_resource.system_level;
	resource->order = obj.power_resource.resource_order;
	if ((result = get_state(device->handle, &state)))
		goto fail;
	device->power.state = state == ACPI_POWER_RESOURCE_STATE_OFF  ? ACPI_STATE_D3
			      : state == ACPI_POWER_RESOURCE_STATE_ON ? ACPI_STATE_D0
								      : ACPI_STATE_UNKNOWN;
	// Without the parent directory the resource works all the same, just without a state file.
	if (power_dir) {
		if (!device->dir && !(device->dir = proc_mkdir(device->bus_id, power_dir))) {
			result = -ENODEV;
			goto fail;
		}
		if (!create_proc_read_entry("state", 0444, device->dir, proc_state, resource)) {
			remove_proc_entry(device->bus_id, power_dir);
			device->dir = nullptr;
			result = -EIO;
			goto fail;
		}
	}
	printk(KERN_INFO "ACPI: %s [%s] (%s)\n", device->device_name, device->bus_id, state ? "on" : "off");
	return 0;
fail:
	device->driver_data = nullptr;
	kfree(resource);
	return result;
}

int acpi_power_remove(struct acpi_device *device, int)
{
	if (!device || !device->driver_data)
		return -EINVAL;
	auto *resource = (struct acpi_power_resource *)device->driver_data;
	// The state file reads the record, so it has to go before the record is freed.
	if (device->dir) {
		remove_proc_entry("state", device->dir);
		remove_proc_entry(device->bus_id, power_dir);
		device->dir = nullptr;
	}
	{
		// The inner block ends the guard before the record is freed; otherwise it would unlock a
		// mutex in freed memory.
		mutex_guard g(resource->resource_lock);
		struct acpi_power_reference *ref, *tmp;
		list_for_each_entry_safe(ref, tmp, &resource->reference, node) {
			list_del(&ref->node);
			kfree(ref);
		}
	}
	device->driver_data = nullptr;
	kfree(resource);
	return 0;
}

const struct acpi_device_id power_ids[] = {{"LNXPOWER"}, {""}};

struct acpi_driver acpi_power_driver = {
	.name = "power",
	.dev_class = "power_resource",
	.ids = power_ids,
	.ops = {.add = acpi_power_add, .remove = acpi_power_remove, .start = nullptr},
	.drv = {},
};

} // namespace

// After a resume, a resource someone needs is switched on again.
extern "C" int acpi_power_resume(struct acpi_device *device)
{
	if (!device || !device->driver_data)
		return -EINVAL;
	auto *resource = (struct acpi_power_resource *)device->driver_data;
	int state;
	if (int r = get_state(device->handle, &state))
		return r;
	struct acpi_device *first = nullptr;
	{
		// The lock covers only the look at the list, because power_on takes the same mutex itself.
		mutex_guard g(resource->resource_lock);
		if (!list_empty(&resource->reference))
			first = list_first_entry(&resource->reference, struct acpi_power_reference, node)->device;
	}
	// Passing a device that is already on the list runs _ON without adding a user. A failure is
	// not reported to the caller.
	if (state == ACPI_POWER_RESOURCE_STATE_OFF && first)
		(void)power_on(device->handle, first);
	return 0;
}

extern "C" int acpi_power_driver_init(void)
{
	if (acpi_disabled)
		return 0;
	// The directory is created before the driver is registered so that acpi_power_add finds it for
	// devices matched right away. If registration fails, it is removed again.
	if (acpi_root_dir)
		power_dir = proc_mkdir("power_resource", acpi_root_dir);
	if (acpi_bus_register_driver(&acpi_power_driver) < 0) {
		if (power_dir)
			remove_proc_entry("power_resource", acpi_root_dir);
		power_dir = nullptr;
		return -ENODEV;
	}
	return 0;
}
