// Physical slots: kobjects under /sys/bus/pci/slots, one per slot number of
// a bus, shared by whoever names it (plain enumeration or a hot-plug driver).
#include <quarn/pci.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/kstrdup.h>
#include <quarn/rwsem.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include <asm/page.h>

// Creates, shares, renumbers and drops reference-counted slot objects that sit on a bus's slot
// list and show up in sysfs. pci_create_slot either takes another reference on the slot that
// already has the number or builds a new one under an unused name, and the caller gives its
// reference back through pci_destroy_slot. The last put reaches pci_slot_release through the
// kobject type. Lookups, list changes and number changes happen with pci_bus_list_rwsem held for
// writing.
static inline struct pci_slot *to_pci_slot(struct kobject *k) { return container_of(k, struct pci_slot, kobj); }

struct pci_slot_attribute {
	struct attribute attr;
	ssize_t (*show)(struct pci_slot *slot, char *buf);
	ssize_t (*store)(struct pci_slot *slot, const char *buf, size_t count);
};

// sysfs hands over only the embedded kobject and attribute, so both are turned back into their
// enclosing structures before the call. An attribute with no show callback reads as -EIO.
static ssize_t pci_slot_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *a = container_of(attr, struct pci_slot_attribute, attr);
	return a->show ? a->show(to_pci_slot(kobj), buf) : -EIO;
}

static ssize_t pci_slot_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *a = container_of(attr, struct pci_slot_attribute, attr);
	return a->store ? a->store(to_pci_slot(kobj), buf, len) : -EIO;
}

static const struct sysfs_ops pci_slot_sysfs_ops = {.show = pci_slot_attr_show, .store = pci_slot_attr_store};

static ssize_t address_read_file(struct pci_slot *slot, char *buf)
{
	// 0xff stands for a slot without a number, so the device part is left out: bus 2 of domain 0
	// reads "0000:02", and slot 5 on it reads "0000:02:05".
	if (slot->number == 0xff)
		return snprintf(buf, PAGE_SIZE, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
	return snprintf(buf, PAGE_SIZE, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

static struct pci_slot_attribute pci_slot_attr_address = {{"address", nullptr, 0444}, address_read_file, nullptr};
static struct attribute *pci_slot_default_attrs[] = {&pci_slot_attr_address.attr, nullptr};

// Runs with pci_bus_list_rwsem held for writing: every last put is made there.
static void pci_slot_release(struct kobject *kobj)
{
	struct pci_slot *slot = to_pci_slot(kobj);
	list_del(&slot->list);
	kfree(slot);
}

static struct ktype pci_slot_ktype = {
	.release = pci_slot_release,
	.sysfs_ops = &pci_slot_sysfs_ops,
	.default_attributes = pci_slot_default_attrs,
};

// The name itself when free in "slots", else the first free "name-N".
static char *make_slot_name(const char *name)
{
	// With "3" and "3-1" taken, the third try gives "3-2". The caller frees the result. Null means
	// that memory ran out or that all 65536 candidates were taken, and callers report both as
	// -ENOMEM.
	for (int dup = 0; dup < 0x10000; dup++) {
		char *candidate = dup ? kasprintf(GFP_KERNEL, "%s-%d", name, dup) : kstrdup(name, GFP_KERNEL);
		if (!candidate)
			return nullptr;
		struct kobject *taken = kset_find_obj(pci_slots_kset, candidate);
		if (!taken)
			return candidate;
		// A successful lookup returns a reference, which must go back before the next candidate is
		// tried.
		kobject_put(taken);
		kfree(candidate);
	}
	return nullptr;
}

static int rename_slot(struct pci_slot *slot, const char *name)
{
	char *unique = make_slot_name(name);
	if (!unique)
		return -ENOMEM;
	int err = kobject_rename(&slot->kobj, unique);
	kfree(unique);
	return err;
}

// The slot comes back with an extra reference that the caller must put. The caller holds
// pci_bus_list_rwsem, so the list stays still during the walk.
static struct pci_slot *get_slot(struct pci_bus *parent, int slot_nr)
{
	struct pci_slot *slot;
	list_for_each_entry(slot, &parent->slots, list) {
		if (slot->number == slot_nr) {
			kobject_get(&slot->kobj);
			return slot;
		}
	}
	return nullptr;
}

extern "C" struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name,
					    struct hotplug_slot *hotplug)
{
	if (!pci_slots_kset || !name || !name[0])
		return (struct pci_slot *)ERR_PTR(-EINVAL);
	down_write(&pci_bus_list_rwsem);
	struct pci_slot *slot = nullptr;
	int err = 0;
	// A number of -1 skips the lookup, so each such call makes a new slot.
	if (slot_nr != -1 && (slot = get_slot(parent, slot_nr))) {
		if (hotplug) {
			if (slot->hotplug) {
				err = -EBUSY;
			} else if (strcmp(kobject_name(&slot->kobj), name)) {
				err = rename_slot(slot, name);
			}
			if (err) {
				// Gives back the reference get_slot took, since the caller receives an error and
				// no slot.
				kobject_put(&slot->kobj);
				slot = nullptr;
			}
		}
		up_write(&pci_bus_list_rwsem);
		return err ? (struct pci_slot *)ERR_PTR(err) : slot;
	}
	slot = (struct pci_slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
	// A failed slot allocation leaves this null too, so one test covers both failures; kfree
	// accepts a null slot.
	char *unique = slot ? make_slot_name(name) : nullptr;
	if (!unique) {
		kfree(slot);
		up_write(&pci_bus_list_rwsem);
		return (struct pci_slot *)ERR_PTR(-ENOMEM);
	}
	slot->bus = parent;
	// The cast turns -1 into 0xff, the value address_read_file tests for.
	slot->number = (unsigned char)slot_nr;
	// This must come before the kobject is added: if that fails, the put runs pci_slot_release,
	// whose list_del needs valid links even on a slot that never joined a bus.
	INIT_LIST_HEAD(&slot->list);
	slot->kobj.kset = pci_slots_kset;
	err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", unique);
	kfree(unique);
	if (err) {
		// The release unlinks and frees it.
		kobject_put(&slot->kobj);
		up_write(&pci_bus_list_rwsem);
		return (struct pci_slot *)ERR_PTR(err);
	}
	list_add(&slot->list, &parent->slots);
	up_write(&pci_bus_list_rwsem);
	return slot;
}
EXPORT_SYMBOL_GPL(pci_create_slot);

extern "C" void pci_update_slot_number(struct pci_slot *slot, int slot_nr)
{
	down_write(&pci_bus_list_rwsem);
	int found = 0;
	struct pci_slot *tmp;
	list_for_each_entry(tmp, &slot->bus->slots, list) {
		WARN_ON(tmp->number == slot_nr);
		if (!strcmp(kobject_name(&tmp->kobj), kobject_name(&slot->kobj)))
			found++;
	}
	// The walk also meets the slot itself, so one match is normal and two mean a shared name.
	if (found > 1)
		printk(KERN_WARNING "pci_update_slot_number found %d slots with the same name: %s\n", found,
		       kobject_name(&slot->kobj));
	slot->number = (unsigned char)slot_nr;
	up_write(&pci_bus_list_rwsem);
}
EXPORT_SYMBOL_GPL(pci_update_slot_number);

extern "C" void pci_destroy_slot(struct pci_slot *slot)
{
	// The put may be the last one, and the release then edits the bus list, hence the write lock.
	down_write(&pci_bus_list_rwsem);
	kobject_put(&slot->kobj);
	up_write(&pci_bus_list_rwsem);
}
EXPORT_SYMBOL_GPL(pci_destroy_slot);
