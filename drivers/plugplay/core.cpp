// The bus "pnp": protocols, the devices they add, identifiers, and the
// drivers that bind to devices by identifier.
#include <quarn/ctype.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/init.h>
#include <quarn/pnp.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include "pnp_internal.h"

DEFINE_SPINLOCK(pnp_lock);
LIST_HEAD(pnp_global);
static LIST_HEAD(pnp_protocols);

EXTERN_C_BEGIN

// Identifiers.

static int compare_func(const char *a, const char *b)
{
	for (int i = 3; i <= 6; i++)
		if (a[i] != 'X' && b[i] != 'X' && toupper(a[i]) != toupper(b[i]))
			return 0;
	return 1;
}

static int compare_vendor(const char *a, const char *b) { return memcmp(a, b, 3) == 0; }

int pnp_id_compare(struct pnp_dev *dev, const char *id)
{
	if (strnlen(id, PNP_ID_LEN) != 7)
		return 0;
	if (memcmp(id, "ANYDEVS", 7) == 0)
		return 1;
	for (struct pnp_id *pos = dev->id; pos; pos = pos->next)
		if (compare_vendor(pos->id, id) && compare_func(pos->id, id))
			return 1;
	return 0;
}

const struct pnp_device_id *pnp_match_device(struct pnp_driver *drv, struct pnp_dev *dev)
{
	for (const struct pnp_device_id *e = drv->id_table; e && e->id[0]; e++)
		if (pnp_id_compare(dev, e->id))
			return e;
	return nullptr;
}

static struct pnp_id *append_id(struct pnp_id **head, const char *id)
{
	auto *dev_id = static_cast<struct pnp_id *>(kzalloc(sizeof(struct pnp_id), GFP_KERNEL));
	if (!dev_id)
		return nullptr;
	memcpy(dev_id->id, id, 3);
	for (int i = 3; i < 7; i++)
		dev_id->id[i] = tolower(id[i]);
	dev_id->id[7] = '\0';
	while (*head)
		head = &(*head)->next;
	*head = dev_id;
	return dev_id;
}

struct pnp_id *pnp_add_id(struct pnp_dev *dev, const char *id) { return append_id(&dev->id, id); }
struct pnp_id *pnp_add_card_id(struct pnp_card *card, const char *id) { return append_id(&card->id, id); }

void pnp_free_ids(struct pnp_id *id)
{
	while (id) {
		struct pnp_id *next = id->next;
		kfree(id);
		id = next;
	}
}

void pnp_eisa_id_to_string(u32 id, char *str)
{
	static const char hex[] = "0123456789abcdef";
	id = __builtin_bswap32(id);
	str[0] = static_cast<char>('@' + ((id >> 26) & 0x1f));
	str[1] = static_cast<char>('@' + ((id >> 21) & 0x1f));
	str[2] = static_cast<char>('@' + ((id >> 16) & 0x1f));
	str[3] = hex[(id >> 12) & 0xf];
	str[4] = hex[(id >> 8) & 0xf];
	str[5] = hex[(id >> 4) & 0xf];
	str[6] = hex[id & 0xf];
	str[7] = '\0';
}

// Binding.

int pnp_device_attach(struct pnp_dev *dev)
{
	spin_guard g(pnp_lock);
	if (dev->status != PNP_READY)
		return -EBUSY;
	dev->status = PNP_ATTACHED;
	return 0;
}
EXPORT_SYMBOL(pnp_device_attach);

void pnp_device_detach(struct pnp_dev *dev)
{
	{
		spin_guard g(pnp_lock);
		if (dev->status == PNP_ATTACHED)
			dev->status = PNP_READY;
	}
	(void)pnp_disable_dev(dev);
}
EXPORT_SYMBOL(pnp_device_detach);

static int pnp_bus_match(struct device *dev, struct device_driver *drv)
{
	return pnp_match_device(to_pnp_driver(drv), to_pnp_dev(dev)) != nullptr;
}

static int pnp_device_probe(struct device *dev)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *pnp_drv = to_pnp_driver(dev->driver);
	int error = pnp_device_attach(pnp_dev);
	if (error < 0)
		return error;
	if (pnp_dev->active == 0) {
		if (!(pnp_drv->flags & PNP_DRIVER_RES_DO_NOT_CHANGE))
			error = pnp_activate_dev(pnp_dev);
	} else if ((pnp_drv->flags & PNP_DRIVER_RES_DISABLE) == PNP_DRIVER_RES_DISABLE) {
		error = pnp_disable_dev(pnp_dev);
	}
	if (error < 0) {
		// The claim goes with the failed probe, or the device stays busy.
		pnp_device_detach(pnp_dev);
		return error;
	}
	if (pnp_drv->probe) {
		const struct pnp_device_id *dev_id = pnp_match_device(pnp_drv, pnp_dev);
		if (dev_id) {
			error = pnp_drv->probe(pnp_dev, dev_id);
			if (error < 0) {
				pnp_device_detach(pnp_dev);
				return error;
			}
		}
	}
	pnp_dev->driver = pnp_drv;
	printk(KERN_DEBUG "%s %s: driver attached\n", dev_driver_string(dev), dev_name(dev));
	return 0;
}

static int pnp_device_remove(struct device *dev)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *drv = pnp_dev->driver;
	if (drv && drv->remove)
		drv->remove(pnp_dev);
	pnp_dev->driver = nullptr;
	pnp_device_detach(pnp_dev);
	return 0;
}

static int pnp_bus_suspend(struct device *dev, pm_message_t state)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *drv = pnp_dev->driver;
	if (!drv)
		return 0;
	if (drv->suspend)
		if (int error = drv->suspend(pnp_dev, state); error)
			return error;
	if (pnp_can_disable(pnp_dev))
		if (int error = pnp_stop_dev(pnp_dev); error)
			return error;
	if (pnp_dev->protocol->suspend)
		pnp_dev->protocol->suspend(pnp_dev, state);
	return 0;
}

static int pnp_bus_resume(struct device *dev)
{
	struct pnp_dev *pnp_dev = to_pnp_dev(dev);
	struct pnp_driver *drv = pnp_dev->driver;
	if (!drv)
		return 0;
	if (pnp_dev->protocol->resume)
		pnp_dev->protocol->resume(pnp_dev);
	if (pnp_can_write(pnp_dev))
		if (int error = pnp_start_dev(pnp_dev); error)
			return error;
	if (drv->resume)
		if (int error = drv->resume(pnp_dev); error)
			return error;
	return 0;
}

struct bus_type pnp_bus_type = {
	.name = "pnp",
	.match = pnp_bus_match,
	.probe = pnp_device_probe,
	.remove = pnp_device_remove,
	.suspend = pnp_bus_suspend,
	.resume = pnp_bus_resume,
};

int pnp_register_driver(struct pnp_driver *drv)
{
	printk(KERN_DEBUG "pnp: the driver '%s' has been registered\n", drv->name);
	drv->driver.name = drv->name;
	drv->driver.bus = &pnp_bus_type;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(pnp_register_driver);

void pnp_unregister_driver(struct pnp_driver *drv)
{
	driver_unregister(&drv->driver);
	printk(KERN_DEBUG "pnp: the driver '%s' has been unregistered\n", drv->name);
}
EXPORT_SYMBOL(pnp_unregister_driver);

// Protocols and their devices.

static void pnp_protocol_release(struct device *dev) {}

int pnp_register_protocol(struct pnp_protocol *protocol)
{
	INIT_LIST_HEAD(&protocol->devices);
	INIT_LIST_HEAD(&protocol->cards);
	int nodenum = 0;
	{
		spin_guard g(pnp_lock);
	again:
		struct pnp_protocol *p;
		list_for_each_entry(p, &pnp_protocols, protocol_list)
			if (p->number == nodenum) {
				nodenum++;
				goto again;
			}
		list_add_tail(&protocol->protocol_list, &pnp_protocols);
	}
	protocol->number = static_cast<u8>(nodenum);
	device_initialize(&protocol->dev);
	protocol->dev.release = pnp_protocol_release;
	if (int err = dev_set_name(&protocol->dev, "pnp%d", nodenum); err)
		return err;
	int err = device_add(&protocol->dev);
	if (err) {
		spin_guard g(pnp_lock);
		list_del(&protocol->protocol_list);
	}
	return err;
}

void pnp_unregister_protocol(struct pnp_protocol *protocol)
{
	{
		spin_guard g(pnp_lock);
		list_del(&protocol->protocol_list);
	}
	device_unregister(&protocol->dev);
}

static void pnp_release_device(struct device *dmdev)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	pnp_free_ids(dev->id);
	pnp_free_options(dev);
	pnp_free_resources(dev);
	kfree(dev);
}

struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid)
{
	auto *dev = static_cast<struct pnp_dev *>(kzalloc(sizeof(struct pnp_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	INIT_LIST_HEAD(&dev->resources);
	INIT_LIST_HEAD(&dev->options);
	INIT_LIST_HEAD(&dev->global_list);
	INIT_LIST_HEAD(&dev->protocol_list);
	INIT_LIST_HEAD(&dev->card_list);
	INIT_LIST_HEAD(&dev->rdev_list);
	dev->protocol = protocol;
	dev->number = static_cast<unsigned int>(id);
	dev->dma_mask = 0xffffff;
	device_initialize(&dev->dev);
	dev->dev.parent = &protocol->dev;
	dev->dev.bus = &pnp_bus_type;
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.coherent_dma_mask = dev->dma_mask;
	dev->dev.release = pnp_release_device;
	if (dev_set_name(&dev->dev, "%02x:%02x", dev->protocol->number, dev->number) || !pnp_add_id(dev, pnpid)) {
		put_device(&dev->dev);
		return nullptr;
	}
	return dev;
}

static void pnp_unlink_device(struct pnp_dev *dev)
{
	spin_guard g(pnp_lock);
	list_del_init(&dev->global_list);
	list_del_init(&dev->protocol_list);
}

int __pnp_add_device(struct pnp_dev *dev)
{
	pnp_fixup_device(dev);
	dev->status = PNP_READY;
	{
		spin_guard g(pnp_lock);
		list_add_tail(&dev->global_list, &pnp_global);
		list_add_tail(&dev->protocol_list, &dev->protocol->devices);
	}
	if (int err = device_add(&dev->dev); err) {
		pnp_unlink_device(dev);
		return err;
	}
	if (int err = pnp_interface_attach_device(dev); err) {
		pnp_unlink_device(dev);
		device_del(&dev->dev);
		return err;
	}
	return 0;
}

int pnp_add_device(struct pnp_dev *dev)
{
	if (dev->card)
		return -EINVAL;
	if (int err = __pnp_add_device(dev); err)
		return err;
	char buf[128];
	int len = snprintf(buf, sizeof(buf), "%s device, IDs", dev->protocol->name);
	for (struct pnp_id *id = dev->id; id && len < static_cast<int>(sizeof(buf)); id = id->next)
		len += snprintf(buf + len, sizeof(buf) - len, " %s", id->id);
	printk(KERN_DEBUG "%s %s: %s (%s)\n", dev_driver_string(&dev->dev), dev_name(&dev->dev), buf,
	       dev->active ? "active" : "disabled");
	return 0;
}

void __pnp_remove_device(struct pnp_dev *dev)
{
	pnp_unlink_device(dev);
	pnp_interface_detach_device(dev);
	device_unregister(&dev->dev);
}

void pnp_remove_device(struct pnp_dev *dev) { __pnp_remove_device(dev); }

static int __init pnp_init(void)
{
	printk(KERN_INFO "pnp: Plug and Play support v0.97\n");
	return bus_register(&pnp_bus_type);
}
subsys_initcall(pnp_init);

EXTERN_C_END
