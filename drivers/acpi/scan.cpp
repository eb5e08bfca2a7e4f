// The ACPI bus: the namespace's devices, processors, thermal zones and
// power resources mirrored as devices on the bus "acpi", named after their
// hardware id with an instance number, with their path, id and modalias.
#include "aml.h"
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/acpi_ec.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/mutex.h>
#include <quarn/pci.h>
#include <quarn/sysfs.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Turns namespace objects into acpi_device records and binds drivers to them. At boot
// acpi_scan_init registers the bus, walks the namespace with scan and add_device, then reads power
// data and starts the built-in drivers. A record is filled by make_record and then published by
// register_record, which attaches it to its handle and adds it to the bus, where probing calls the
// driver's add. acpi_bus_add, acpi_bus_start and acpi_bus_trim handle subtrees later, with
// starting as a separate step. The attached record is what leads from a handle back to its device.
#define ACPI_FADT_POWER_BUTTON (1u << 4)
#define ACPI_FADT_SLEEP_BUTTON (1u << 5)

namespace {

// The first four come from namespace objects through bus_type_of and scan. The last three are made
// directly by acpi_scan_init, the buttons with a null handle.
enum acpi_bus_device_type {
	ACPI_BUS_TYPE_DEVICE,
	ACPI_BUS_TYPE_POWER,
	ACPI_BUS_TYPE_PROCESSOR,
	ACPI_BUS_TYPE_THERMAL,
	ACPI_BUS_TYPE_SYSTEM,
	ACPI_BUS_TYPE_POWER_BUTTON,
	ACPI_BUS_TYPE_SLEEP_BUTTON,
};

acpi_device *to_acpi(struct device *d) { return container_of(d, acpi_device, dev); }

// A compressed EISA id ("PNP0A03") or a string.
bool id_of(struct aml_obj *o, char out[16])
{
	if (o->type == ACPI_TYPE_STRING) {
		// Cut to 15 characters, the room in a hid or cid slot.
		strlcpy(out, o->str.ptr, 16);
		return true;
	}
	if (o->type != ACPI_TYPE_INTEGER)
		return false;
	// The integer holds the id in big-endian order. 0x030ad041 swaps to 0x41d00a03: the five-bit
	// groups 16, 14 and 16 added to '@' give "PNP", and the low 16 bits print as "0A03".
	u32 v = __builtin_bswap32((u32)o->integer);
	out[0] = (char)('@' + ((v >> 26) & 0x1f));
	out[1] = (char)('@' + ((v >> 21) & 0x1f));
	out[2] = (char)('@' + ((v >> 16) & 0x1f));
	snprintf(out + 3, 13, "%04X", v & 0xffff);
	return true;
}

// Null stands both for a missing child and for a failed evaluation, so callers can't tell the two
// apart. A result that does come back belongs to the caller, who drops it with aml_put.
struct aml_obj *eval_child(struct acpi_ns_node *n, const char *name)
{
	struct acpi_ns_node *c = ns_lookup(n, name, false);
	struct aml_obj *r = nullptr;
	if (c && aml_evaluate(c, nullptr, 0, &r) != AE_OK) {
		aml_put(r);
		return nullptr;
	}
	return r;
}

void read_ids(acpi_device *a)
{
	// An id of another type leaves hid as it was, empty from the zeroed allocation.
	if (struct aml_obj *h = eval_child((struct acpi_ns_node *)a->handle, "_HID")) {
		id_of(h, a->hid);
		aml_put(h);
	}
	struct aml_obj *c = eval_child((struct acpi_ns_node *)a->handle, "_CID");
	if (!c)
		return;
	if (c->type == ACPI_TYPE_PACKAGE) {
		// The count moves only when an entry converts, so unusable elements leave no gap and the
		// next good one takes the slot. Entries beyond ACPI_MAX_CIDS are dropped.
		for (u32 i = 0; i < c->pkg.count && a->cid_count < ACPI_MAX_CIDS; i++)
			if (c->pkg.elems[i] && id_of(c->pkg.elems[i], a->cids[a->cid_count]))
				a->cid_count++;
	} else if (id_of(c, a->cids[0])) {
		a->cid_count = 1;
	}
	aml_put(c);
}

// Instances are counted per id, in scan order.
struct id_count {
	char id[16];
	u32 count;
};
// Counts only go up: trimming a device doesn't free its number, so a device added again under the
// same id gets a new name.
constinit id_count counts[64];
constinit u32 ncounts;

// The first use of an id stores a count of 1 and returns 0; later uses return 1, 2 and so on.
// Three devices with one id thus end in :00, :01 and :02.
u32 next_instance(const char *id)
{
	for (u32 i = 0; i < ncounts; i++)
		if (!strcmp(counts[i].id, id))
			return counts[i].count++;
	// With 64 distinct ids stored, a new one is not recorded and gets 0xff.
	if (ncounts == 64)
		return 0xff;
	strlcpy(counts[ncounts].id, id, 16);
	counts[ncounts].count = 1;
	return ncounts++, 0;
}

// "acpi:HID:CID:...:"; -ENODEV without ids, -EINVAL when the hid does not
// fit; a compatible id that does not fit ends the list.
int modalias(acpi_device *a, char *buf, int size)
{
	if (!a->hid[0] && !a->cid_count)
		return -ENODEV;
	// snprintf returns the length the full text would have, so a result of size or more means it
	// was cut. Hid PNP0A08 with compatible id PNP0A03 gives "acpi:PNP0A08:PNP0A03:" and n ends at
	// 21.
	int n = snprintf(buf, size, "acpi:%s:", a->hid);
	if (n >= size)
		return -EINVAL;
	for (u32 i = 0; i < a->cid_count; i++) {
		int m = snprintf(buf + n, size - n, "%s:", a->cids[i]);
		if (m >= size - n) {
			printk(KERN_ERR "ACPI: %s cid[%i] exceeds event buffer size", a->device_name, (int)i);
			// Cuts off the part of the id that snprintf did write, leaving the text at the last
			// complete one.
			buf[n] = 0;
			break;
		}
		n += m;
	}
	return n;
}

ssize_t show_path(struct device *d, struct device_attribute *, char *buf)
{
	char p[128];
	ns_path((struct acpi_ns_node *)to_acpi(d)->handle, p, sizeof(p));
	return snprintf(buf, 4096, "%s\n", p);
}
ssize_t show_hid(struct device *d, struct device_attribute *, char *buf)
{
	return snprintf(buf, 4096, "%s\n", to_acpi(d)->hid);
}
ssize_t show_modalias(struct device *d, struct device_attribute *, char *buf)
{
	int n = modalias(to_acpi(d), buf, 1024);
	if (n < 0)
		return n;
	// The newline replaces the terminating zero; the returned length, not a terminator, bounds the
	// text.
	buf[n++] = '\n';
	return n;
}

// Nothing here processes eject requests: -ENODEV.
ssize_t store_eject(struct device *d, struct device_attribute *, const char *buf, size_t count)
{
	if (!count || buf[0] != '1')
		return -EINVAL;
	return -ENODEV;
}

DEVICE_ATTR(path, 0444, show_path, nullptr);
DEVICE_ATTR(eject, 0200, nullptr, store_eject);
DEVICE_ATTR(hid, 0444, show_hid, nullptr);
DEVICE_ATTR(modalias, 0444, show_modalias, nullptr);

acpi_driver *to_acpi_driver(struct device_driver *d) { return container_of(d, acpi_driver, drv); }

// acpi_match_device_ids returns 0 for a match while the bus wants nonzero, hence the comparison.
int acpi_bus_match(struct device *dev, struct device_driver *drv)
{
	return acpi_match_device_ids(to_acpi(dev), to_acpi_driver(drv)->ids) == 0;
}

// The bound driver's start; a driver that fails it is removed again.
int start_record(acpi_device *a)
{
	acpi_driver *drv = a->driver;
	if (!drv || !drv->ops.start)
		return 0;
	int r = drv->ops.start(a);
	if (r && drv->ops.remove)
		(void)drv->ops.remove(a, 0);
	return r;
}

int acpi_device_probe(struct device *dev)
{
	acpi_device *a = to_acpi(dev);
	acpi_driver *drv = to_acpi_driver(dev->driver);
	// A driver must have an add method; start, stop, remove, suspend and resume are optional.
	if (!drv->ops.add)
		return -ENOSYS;
	if (int r = drv->ops.add(a); r)
		return r;
	// Set only after add has succeeded, because start_record and the remove, suspend and resume
	// paths take a non-null driver to mean a bound one.
	a->driver = drv;
	// Records from the boot scan have this bit and start at once. Those from acpi_bus_add don't,
	// and wait for acpi_bus_start.
	if (a->bus_ops.acpi_op_start)
		(void)start_record(a);
	return 0;
}

int acpi_device_remove(struct device *dev)
{
	acpi_device *a = to_acpi(dev);
	// Stop comes before remove, so the driver goes quiet while its data still exists; afterwards
	// both pointers are cleared for the next driver.
	if (a->driver && a->driver->ops.stop)
		(void)a->driver->ops.stop(a, 0);
	if (a->driver && a->driver->ops.remove)
		(void)a->driver->ops.remove(a, 0);
	a->driver = nullptr;
	a->driver_data = nullptr;
	return 0;
}

int acpi_device_suspend(struct device *dev, pm_message_t state)
{
	acpi_device *a = to_acpi(dev);
	return a->driver && a->driver->ops.suspend ? a->driver->ops.suspend(a, state) : 0;
}

int acpi_device_resume(struct device *dev)
{
	acpi_device *a = to_acpi(dev);
	return a->driver && a->driver->ops.resume ? a->driver->ops.resume(a) : 0;
}

// MODALIAS=acpi:...; -ENOMEM when the text does not fit in the event, and
// for a record without ids, which no driver can be loaded for.
int acpi_bus_uevent(struct device *d, struct uevent_env *env)
{
	acpi_device *a = to_acpi(d);
	if (!a->hid[0] && !a->cid_count)
		return -ENOMEM;
	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	// The text goes over the variable's terminating zero.
	int start = env->buflen - 1;
	int room = (int)sizeof(env->buf) - start;
	int n = modalias(a, &env->buf[start], room);
	if (n < 0 || n >= room)
		return -ENOMEM;
	// buflen counts the terminating zero. If it is 110 after "MODALIAS=" is added, start is 109,
	// and the 13 characters of "acpi:PNP0A03:" make it 109 + 13 + 1 = 123.
	env->buflen = start + n + 1;
	return 0;
}

// Runs when the last reference to the device goes. The device is embedded in the record, so this
// frees the whole record, and nobody may use it after their put_device.
void acpi_device_release(struct device *d) { kfree(to_acpi(d)); }

// The handle's record, attached when the record was made.
void acpi_bus_data_handler(acpi_handle, u32, void *) {}

} // namespace

extern struct mutex acpi_interpreter_lock;
// The hardware id first, then each compatible id, against the table.
extern "C" int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids)
{
	// Records are also made for objects whose status lacks this bit, and they stay unbound: no
	// table matches them until acpi_bus_get_status has refreshed the status.
	if (!(device->status & ACPI_STA_PRESENT))
		return -ENODEV;
	// A table ends at an empty id, and a null table matches nothing. An empty hid can't match
	// either, since the ids compared are never empty.
	for (const struct acpi_device_id *id = ids; id && id->id[0]; id++)
		if (!strcmp(device->hid, id->id))
			return 0;
	for (u32 i = 0; i < device->cid_count; i++)
		for (const struct acpi_device_id *id = ids; id && id->id[0]; id++)
			if (!strcmp(device->cids[i], id->id))
				return 0;
	return -ENOENT;
}

// The object an _EJD names, from the namespace root.
extern "C" acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd)
{
	struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status s = acpi_evaluate_object(handle, "_EJD", nullptr, &b);
	auto *o = (union acpi_object *)b.pointer;
	if (s == AE_OK)
		s = o && b.length && o->type == ACPI_TYPE_STRING ? acpi_get_handle(nullptr, o->string.pointer, ejd)
								 : AE_TYPE;
	// The string handed to acpi_get_handle lies inside this buffer, so it is freed only after the
	// lookup, on success and failure alike.
	kfree(b.pointer);
	return s;
}


extern "C" int acpi_ec_init(void);
extern struct proc_dir_entry *acpi_root_dir;

struct bus_type acpi_bus_type = {
	.name = "acpi",
	.match = acpi_bus_match,
	.uevent = acpi_bus_uevent,
	.probe = acpi_device_probe,
	.remove = acpi_device_remove,
	.suspend = acpi_device_suspend,
	.resume = acpi_device_resume,
};

namespace {

// A missing _STA counts as fully present, but one that fails to evaluate or returns something
// other than an integer gives 0, which make_record treats as absent.
u32 device_sta(struct acpi_ns_node *n)
{
	if (!ns_child(n, 0x4154535f)) // no _STA: present
		return 0xf;
	struct aml_obj *r = eval_child(n, "_STA");
	u32 v = r && r->type == ACPI_TYPE_INTEGER ? (u32)r->integer : 0;
	aml_put(r);
	return v;
}

// The record of one object, its ids read; the caller holds the interpreter.
bool has_bay_methods(struct acpi_ns_node *n)
{
	return n && ns_child(n, 0x4654475f) && ns_child(n, 0x4d54475f) && ns_child(n, 0x4d54535f) &&
	       ns_child(n, 0x4444535f); // _GTF, _GTM, _STM, _SDD
}

// The id a device earns by its methods: a display output, a bay, a dock.
const char *extra_cid(struct acpi_ns_node *n)
{
	if (!n)
		return nullptr;
	// The tests run in order and the first hit wins, so a device with both display and dock
	// methods is only a display.
	if (ns_child(n, 0x444f445f) || ns_child(n, 0x534f445f)) // _DOD, _DOS
		return "LNXVIDEO";
	// _EJ0 alone is not enough: the device or its parent must also have all four drive methods. A
	// null parent simply fails the test.
	if (ns_child(n, 0x304a455f) && (has_bay_methods(n) || has_bay_methods(n->parent))) // _EJ0
		return "LNXIOBAY";
	if (ns_child(n, 0x4b43445f)) // _DCK
		return "LNXDOCK";
	return nullptr;
}

// Fills a record without putting it on the bus. Types whose status or ids are evaluated need the
// interpreter lock held by the caller; the system and button types evaluate nothing, so
// acpi_scan_init makes them without it. Null means absent or out of memory.
acpi_device *make_record(acpi_device *parent, struct acpi_ns_node *handle, int type)
{
	u32 status = 0xf;
	if (type == ACPI_BUS_TYPE_DEVICE || type == ACPI_BUS_TYPE_PROCESSOR) {
		// The object is dropped only when bits 0 and 3 are both clear: a status of 0x8 still gets
		// a record, a status of 0x6 does not.
		status = device_sta(handle);
		if (!(status & 0x9))
			return nullptr;
	}
	auto *a = (acpi_device *)kzalloc(sizeof(acpi_device), GFP_KERNEL);
	if (!a) {
		printk(KERN_ERR "ACPI: Memory allocation error\n");
		return nullptr;
	}
	a->handle = handle;
	a->parent = parent;
	a->status = status;
	a->device_type = type;
	a->power.state = ACPI_STATE_UNKNOWN;
	// Must be a valid empty list even for devices that can't wake the system, because
	// acpi_bus_trim unlinks it without asking.
	INIT_LIST_HEAD(&a->wakeup_list);
	if (handle == acpi_gbl_root_node) {
		strlcpy(a->bus_id, "ACPI", sizeof(a->bus_id));
	} else if (handle) {
		char nm[5];
		acpi_get_segment(handle, nm);
		// Padding of short names: the last place, then the third.
		if (nm[3] == '_') {
			nm[3] = 0;
			if (nm[2] == '_')
				nm[2] = 0;
		}
		strlcpy(a->bus_id, nm, sizeof(a->bus_id));
		a->bus_address = ns_child(handle, 0x5244415f) != nullptr; // _ADR
		a->flags.dynamic_status = ns_child(handle, 0x4154535f) != nullptr;
		a->flags.ejectable = ns_child(handle, 0x444a455f) || ns_child(handle, 0x304a455f); // _EJD, _EJ0
	} else {
		strlcpy(a->bus_id, type == ACPI_BUS_TYPE_POWER_BUTTON ? "PWRF" : "SLPF", sizeof(a->bus_id));
	}
	switch (type) {
	case ACPI_BUS_TYPE_DEVICE:
		// The system bus gets a fixed id here, and its own _HID and _CID are not read.
		if (handle == ns_child(acpi_gbl_root_node, 0x5f42535f)) { // \_SB_
			strlcpy(a->hid, "LNXSYBUS", 16);
			strlcpy(a->device_name, "System Bus", sizeof(a->device_name));
			strlcpy(a->device_class, "system_bus", sizeof(a->device_class));
		} else {
			read_ids(a);
		}
		// Appended after the firmware's own compatible ids, and left out when they have already
		// filled the array.
		if (const char *extra = extra_cid(handle); extra && a->cid_count < ACPI_MAX_CIDS)
			strlcpy(a->cids[a->cid_count++], extra, 16);
		break;
	case ACPI_BUS_TYPE_POWER: strlcpy(a->hid, "LNXPOWER", 16); break;
	// These types get fixed ids, so that drivers find them through the same id tables as devices;
	// a processor object's own _HID and _CID are not read.
	case ACPI_BUS_TYPE_PROCESSOR: strlcpy(a->hid, "ACPI0007", 16); break;
	case ACPI_BUS_TYPE_THERMAL: strlcpy(a->hid, "LNXTHERM", 16); break;
	case ACPI_BUS_TYPE_SYSTEM: strlcpy(a->hid, "LNXSYSTM", 16); break;
	case ACPI_BUS_TYPE_POWER_BUTTON: strlcpy(a->hid, "LNXPWRBN", 16); break;
	case ACPI_BUS_TYPE_SLEEP_BUTTON: strlcpy(a->hid, "LNXSLPBN", 16); break;
	}
	return a;
}

// Names the record and puts it on the bus; drivers may bind, so the
// interpreter must be free unless no driver is registered yet.
bool register_record(acpi_device *a)
{
	const char *id = a->hid[0] ? a->hid : "device";
	// From here on the record is reference counted. The failure paths drop the reference, which
	// frees it through acpi_device_release, so a caller that gets false must not touch the record
	// again.
	device_initialize(&a->dev);
	a->dev.bus = &acpi_bus_type;
	a->dev.parent = a->parent ? &a->parent->dev : nullptr;
	a->dev.release = acpi_device_release;
	// The number is printed in hex: the eleventh device without a hid is "device:0a".
	dev_set_name(&a->dev, "%s:%02x", id, next_instance(id));
	// Attached before device_add, since a driver probed from there may already look the record up
	// by its handle.
	if (a->handle && acpi_attach_data(a->handle, acpi_bus_data_handler, a) != AE_OK) {
		printk(KERN_ERR "ACPI: Error attaching device data\n");
		put_device(&a->dev);
		return false;
	}
	if (device_add(&a->dev)) {
		dev_printk(KERN_ERR, &a->dev, "Error adding device\n");
		// The handle outlives the record, so the pointer to it has to go before the reference is
		// dropped.
		if (a->handle)
			(void)acpi_detach_data(a->handle, acpi_bus_data_handler);
		put_device(&a->dev);
		return false;
	}
	// The files are extras: when one can't be created, the device stays registered without it.
	if (a->handle)
		(void)device_create_file(&a->dev, &dev_attr_path);
	if (a->hid[0] && a->device_type == ACPI_BUS_TYPE_DEVICE && a->handle != ns_child(acpi_gbl_root_node, 0x5f42535f))
		(void)device_create_file(&a->dev, &dev_attr_hid);
	if (a->hid[0] || a->cid_count)
		(void)device_create_file(&a->dev, &dev_attr_modalias);
	if (a->handle && ns_child((struct acpi_ns_node *)a->handle, 0x304a455f)) // _EJ0
		(void)device_create_file(&a->dev, &dev_attr_eject);
	return true;
}

// The boot scan's records: drivers bound to them start at once.
acpi_device *add_device(acpi_device *parent, struct acpi_ns_node *handle, int type)
{
	acpi_device *a = make_record(parent, handle, type);
	if (a) {
		// Set before register_record, because the probe that reads these bits can run inside it.
		a->bus_ops.acpi_op_add = 1;
		a->bus_ops.acpi_op_start = 1;
	}
	if (a && !register_record(a))
		return nullptr;
	return a;
}

// Goes depth first, registering a parent before its children. Scopes add no level of their own: a
// processor under \_PR_ becomes a child of the record passed in. The depth limit bounds the
// recursion on the kernel stack.
void scan(acpi_device *parent, struct acpi_ns_node *n, int depth)
{
	for (struct acpi_ns_node *c = n->child; c && depth < 16; c = c->next) {
		int type;
		switch (c->type) {
		case ACPI_TYPE_DEVICE: type = ACPI_BUS_TYPE_DEVICE; break;
		case ACPI_TYPE_PROCESSOR: type = ACPI_BUS_TYPE_PROCESSOR; break;
		case ACPI_TYPE_THERMAL: type = ACPI_BUS_TYPE_THERMAL; break;
		case ACPI_TYPE_POWER: type = ACPI_BUS_TYPE_POWER; break;
		case ACPI_TYPE_ANY:
			// Scopes (\_PR_, \_TZ_) hold objects of their own.
			scan(parent, c, depth + 1);
			continue;
		default: continue;
		}
		acpi_device *a = add_device(parent, c, type);
		// Without a record there is nothing to hang children on, so everything below an absent
		// device is skipped too.
		if (a)
			scan(a, c, depth + 1);
	}
}

} // namespace

namespace {

// The first direct child device whose _ADR is the address; the caller holds the interpreter.
acpi_handle get_child(acpi_handle parent, u64 address)
{
	if (!parent)
		return nullptr;
	for (struct acpi_ns_node *c = ((struct acpi_ns_node *)parent)->child; c; c = c->next) {
		u64 adr;
		// Children whose _ADR is missing or fails to evaluate are passed over.
		if (c->type == ACPI_TYPE_DEVICE && aml_eval_integer(c, "_ADR", &adr) == AE_OK && adr == address)
			return c;
	}
	return nullptr;
}

bool is_root_bridge(struct acpi_ns_node *n)
{
	// Reads the ids from the attached record and not from the firmware, so a bridge is recognised
	// only once its record exists.
	acpi_device *a = nullptr;
	if (acpi_get_data(n, acpi_bus_data_handler, (void **)&a) != AE_OK || !a)
		return false;
	if (!strcmp(a->hid, "PNP0A03") || !strcmp(a->hid, "PNP0A08"))
		return true;
	for (u32 i = 0; i < a->cid_count; i++)
		if (!strcmp(a->cids[i], "PNP0A03"))
			return true;
	return false;
}

// The root bridge of a bus number: its _BBN, or 0 without one.
struct acpi_ns_node *find_root_bridge(unsigned int busnr)
{
	// Only direct children of \_SB_ are considered.
	struct acpi_ns_node *sb = ns_child(acpi_gbl_root_node, 0x5f42535f);
	for (struct acpi_ns_node *c = sb ? sb->child : nullptr; c; c = c->next) {
		if (c->type != ACPI_TYPE_DEVICE || !is_root_bridge(c))
			continue;
		u64 bbn = 0;
		// Reset in case the failed call has written to it. A bridge without _BBN therefore answers
		// for bus 0.
		if (aml_eval_integer(c, "_BBN", &bbn) != AE_OK)
			bbn = 0;
		if (bbn == busnr)
			return c;
	}
	return nullptr;
}

// Climbs through the parent bridges to the root bus, then takes one _ADR step down per bridge as
// the recursion returns. Slot 0x1f, function 2 is looked up as 0x1f0002. If a bridge has no
// handle, get_child passes the null on down and the result is null.
acpi_handle pci_function_handle(struct pci_dev *pdev)
{
	struct pci_bus *bus = pdev->bus;
	acpi_handle parent = bus->self ? pci_function_handle(bus->self) : find_root_bridge(bus->number);
	return get_child(parent, (u64)PCI_SLOT(pdev->dev_fn) << 16 | PCI_FUNC(pdev->dev_fn));
}

} // namespace

struct list_head acpi_wakeup_device_list = LIST_HEAD_INIT(acpi_wakeup_device_list);
DEFINE_IRQ_SPINLOCK(acpi_device_lock);

namespace {

// Power states and wake-up read from _PRx/_PSx and _PRW; these evaluate,
// so they run with the interpreter free.
void set_up_power(acpi_device *a)
{
	if (!a->handle || (a->device_type != ACPI_BUS_TYPE_DEVICE && a->device_type != ACPI_BUS_TYPE_PROCESSOR &&
			   a->device_type != ACPI_BUS_TYPE_THERMAL))
		return;
	acpi_bus_get_power_flags(a);
	acpi_bus_get_wakeup_flags(a);
	if (a->wakeup.valid) {
		irqsave_guard g(acpi_device_lock);
		// The list is shared by all devices, and acpi_bus_trim unlinks from it under the same
		// lock.
		list_add_tail(&a->wakeup_list, &acpi_wakeup_device_list);
	}
}

int power_pass(struct device *d, void *)
{
	set_up_power(to_acpi(d));
	return 0;
}

int bus_type_of(struct acpi_ns_node *c)
{
	switch (c->type) {
	case ACPI_TYPE_DEVICE: return ACPI_BUS_TYPE_DEVICE;
	case ACPI_TYPE_PROCESSOR: return ACPI_BUS_TYPE_PROCESSOR;
	case ACPI_TYPE_THERMAL: return ACPI_BUS_TYPE_THERMAL;
	case ACPI_TYPE_POWER: return ACPI_BUS_TYPE_POWER;
	default: return -1;
	}
}

// Filters for acpi_bus_trim: children on other buses aren't embedded in an acpi_device, so to_acpi
// must not be applied to them.
int is_acpi_child(struct device *d, void *) { return d->bus == &acpi_bus_type; }

} // namespace

// Adds a handle and the device-like objects below it. Only make_record runs under the interpreter
// lock; it is released before register_record, where a driver may bind and evaluate methods
// itself. Drivers are added but not started until acpi_bus_start.
extern "C" int acpi_bus_add(struct acpi_device **child, struct acpi_device *parent, acpi_handle handle, int type)
{
	if (!child || !handle)
		return -EINVAL;
	acpi_device *a;
	{
		mutex_guard g(acpi_interpreter_lock);
		a = make_record(parent, (struct acpi_ns_node *)handle, type);
	}
	if (a)
		a->bus_ops.acpi_op_add = 1;
	if (!a || !register_record(a))
		return -ENODEV;
	set_up_power(a);
	*child = a;
	for (struct acpi_ns_node *c = ((struct acpi_ns_node *)handle)->child; c; c = c->next) {
		int t = bus_type_of(c);
		acpi_device *existing, *added;
		// A nonzero result means the child has no record yet, so existing ones aren't made twice.
		// A child that fails doesn't fail the parent.
		if (t >= 0 && acpi_bus_get_device(c, &existing))
			(void)acpi_bus_add(&added, a, c, t);
	}
	return 0;
}

// Starts the records below n that exist; scopes hold objects of their own.
static void start_subtree(struct acpi_ns_node *n, int depth)
{
	for (struct acpi_ns_node *c = n->child; c && depth < 16; c = c->next) {
		acpi_device *a;
		if (c->type == ACPI_TYPE_ANY) {
			start_subtree(c, depth + 1);
			continue;
		}
		// A record whose driver fails to start has its whole subtree left unstarted.
		if (bus_type_of(c) < 0 || acpi_bus_get_device(c, &a) || start_record(a))
			continue;
		if (a->status & (ACPI_STA_PRESENT | ACPI_STA_FUNCTIONAL))
			start_subtree(c, depth + 1);
	}
}

extern "C" int acpi_bus_start(struct acpi_device *device)
{
	if (!device)
		return -EINVAL;
	int r = start_record(device);
	// Children start only after their parent has started successfully.
	if (!r && device->handle)
		start_subtree((struct acpi_ns_node *)device->handle, 0);
	return r;
}

// Removes the subtree bottom up. Descendants always go; rmdevice only decides whether the starting
// device goes with them.
extern "C" int acpi_bus_trim(struct acpi_device *start, int rmdevice)
{
	if (!start)
		return -EINVAL;
	// Each round unregisters the child it found, so the next search returns another until none is
	// left. The search takes a reference, which put_device gives back.
	while (struct device *d = device_find_child(&start->dev, nullptr, is_acpi_child)) {
		(void)acpi_bus_trim(to_acpi(d), 1);
		put_device(d);
	}
	if (rmdevice) {
		{
			irqsave_guard g(acpi_device_lock);
			list_del_init(&start->wakeup_list);
		}
		// Detached first, since device_unregister may drop the last reference and free the record.
		if (start->handle)
			(void)acpi_detach_data(start->handle, acpi_bus_data_handler);
		device_unregister(&start->dev);
	}
	return 0;
}

extern "C" int acpi_bus_register_driver(struct acpi_driver *driver)
{
	if (acpi_disabled)
		return -ENODEV;
	driver->drv.name = driver->name;
	driver->drv.bus = &acpi_bus_type;
	return driver_register(&driver->drv);
}

extern "C" void acpi_bus_unregister_driver(struct acpi_driver *driver) { driver_unregister(&driver->drv); }

// Writes the output only on success; a handle without a record gives -ENODEV.
extern "C" int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device)
{
	if (!device)
		return -EINVAL;
	acpi_device *a = nullptr;
	if (!handle || acpi_get_data(handle, acpi_bus_data_handler, (void **)&a) != AE_OK || !a)
		return -ENODEV;
	*device = a;
	return 0;
}

// Does nothing when called: its address is the key for private data, separate from
// acpi_bus_data_handler, so one handle can carry both a record and private data.
extern "C" void acpi_bus_private_data_handler(acpi_handle, u32, void *) {}

extern "C" int acpi_bus_get_private_data(acpi_handle handle, void **data)
{
	if (!data)
		return -EINVAL;
	if (!handle || acpi_get_data(handle, acpi_bus_private_data_handler, data) != AE_OK)
		return -ENODEV;
	return 0;
}

// Refreshes the stored status that matching and acpi_bus_start rely on. Button records have no
// handle and get -EINVAL.
extern "C" int acpi_bus_get_status(struct acpi_device *device)
{
	if (!device || !device->handle)
		return -EINVAL;
	mutex_guard g(acpi_interpreter_lock);
	device->status = device_sta((struct acpi_ns_node *)device->handle);
	return 0;
}

extern "C" acpi_handle acpi_pci_function_handle(struct pci_dev *dev)
{
	if (acpi_disabled || !dev)
		return nullptr;
	mutex_guard g(acpi_interpreter_lock);
	return pci_function_handle(dev);
}

// The locked entry to get_child. Code that already holds the interpreter, such as
// pci_function_handle, calls the inner function, because taking the mutex twice would deadlock.
extern "C" acpi_handle acpi_get_child(acpi_handle parent, u64 address)
{
	mutex_guard g(acpi_interpreter_lock);
	return get_child(parent, address);
}

static int __init acpi_scan_init(void)
{
	if (acpi_disabled)
		return 0;
	if (bus_register(&acpi_bus_type)) {
		printk(KERN_ERR "ACPI: Could not register bus type\n");
		return 0;
	}
	acpi_device *root = add_device(nullptr, acpi_gbl_root_node, ACPI_BUS_TYPE_SYSTEM);
	if (!root)
		return -ENODEV;
	// The flag is set when there is no fixed button, so a clear bit is what creates the record.
	if (!(acpi_gbl_FADT.flags & ACPI_FADT_POWER_BUTTON))
		add_device(root, nullptr, ACPI_BUS_TYPE_POWER_BUTTON);
	if (!(acpi_gbl_FADT.flags & ACPI_FADT_SLEEP_BUTTON))
		add_device(root, nullptr, ACPI_BUS_TYPE_SLEEP_BUTTON);
	(void)acpi_boot_ec_start();
	// Evaluations run under the interpreter's lock; the scan reads ids as one.
	mutex_lock(&acpi_interpreter_lock);
	scan(root, acpi_gbl_root_node, 0);
	mutex_unlock(&acpi_interpreter_lock);
	(void)bus_for_each_dev(&acpi_bus_type, nullptr, nullptr, power_pass);
	// Both hooks are installed or neither, and hooks set by somebody else are left in place.
	if (device_notify_add || device_notify_remove) {
		printk(KERN_ERR "ACPI: Can't use platform_notify\n");
	} else {
		device_notify_add = acpi_platform_notify;
		device_notify_remove = acpi_platform_notify_remove;
	}
	// Root bridges scan PCI and links program their IRQs once the namespace is mirrored.
	// The drivers' files live under /proc/acpi.
	if (!acpi_root_dir)
		acpi_root_dir = proc_mkdir("acpi", nullptr);
	// The EC first: the firmware's methods may reach its space.
	(void)acpi_ec_init();
	(void)acpi_power_driver_init();
	(void)acpi_pci_root_init();
	(void)acpi_pci_link_init();
	return 0;
}
subsys_initcall(acpi_scan_init);
