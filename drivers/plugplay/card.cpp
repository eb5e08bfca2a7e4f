// Cards: several devices behind one identifier, claimed together by a
// card driver whose embedded PnP driver binds each requested device.
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/pnp.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include "pnp_internal.h"

static LIST_HEAD(pnp_cards);
static LIST_HEAD(pnp_card_drivers);

EXTERN_C_BEGIN

static int card_id_matches(struct pnp_card *card, const char *id)
{
	if (strnlen(id, PNP_ID_LEN) != 7)
		return 0;
	for (struct pnp_id *pos = card->id; pos; pos = pos->next) {
		struct pnp_dev probe = {};
		probe.id = pos;
		if (pnp_id_compare(&probe, id))
			return 1;
	}
	return 0;
}

// The first table entry whose card id and every listed device id match.
static const struct pnp_card_device_id *match_card(struct pnp_card_driver *drv, struct pnp_card *card)
{
	for (const struct pnp_card_device_id *e = drv->id_table; e && e->id[0]; e++) {
		if (!card_id_matches(card, e->id))
			continue;
		int all = 1;
		for (int i = 0; i < PNP_MAX_DEVICES && e->devs[i].id[0] && all; i++) {
			int found = 0;
			struct pnp_dev *dev;
			list_for_each_entry(dev, &card->devices, card_list)
				if (pnp_id_compare(dev, e->devs[i].id)) {
					found = 1;
					break;
				}
			all = found;
		}
		if (all)
			return e;
	}
	return nullptr;
}

const struct pnp_card_device_id *pnp_match_card(struct pnp_card_driver *drv, struct pnp_card *card)
{
	return match_card(drv, card);
}

static void card_remove(struct pnp_dev *dev) { dev->card_link = nullptr; }

static void card_remove_first(struct pnp_dev *dev)
{
	struct pnp_card_driver *drv = container_of(dev->driver, struct pnp_card_driver, link);
	if (!dev->card || !drv || !dev->card_link)
		return;
	if (drv->remove)
		drv->remove(dev->card_link);
	kfree(dev->card_link);
	card_remove(dev);
}

static void release_link_devices(struct pnp_card_link *clink)
{
	struct pnp_dev *dev, *n;
	list_for_each_entry_safe(dev, n, &clink->card->devices, card_list)
		if (dev->card_link == clink)
			pnp_release_card_device(dev);
}

static int card_probe(struct pnp_card *card, struct pnp_card_driver *drv)
{
	const struct pnp_card_device_id *id = match_card(drv, card);
	if (!id)
		return 0;
	auto *clink = static_cast<struct pnp_card_link *>(kzalloc(sizeof(struct pnp_card_link), GFP_KERNEL));
	if (!clink) {
		printk(KERN_ERR "pnp: Out of Memory\n");
		return 0;
	}
	clink->card = card;
	clink->driver = drv;
	clink->pm_state.event = 0;
	if (drv->probe && drv->probe(clink, id) >= 0)
		return 1;
	release_link_devices(clink);
	kfree(clink);
	return 0;
}

static void pnp_release_card(struct device *dmdev)
{
	struct pnp_card *card = to_pnp_card(dmdev);
	pnp_free_ids(card->id);
	kfree(card);
}

struct pnp_card *pnp_alloc_card(struct pnp_protocol *protocol, int id, const char *pnpid)
{
	auto *card = static_cast<struct pnp_card *>(kzalloc(sizeof(struct pnp_card), GFP_KERNEL));
	if (!card)
		return nullptr;
	INIT_LIST_HEAD(&card->devices);
	INIT_LIST_HEAD(&card->global_list);
	INIT_LIST_HEAD(&card->protocol_list);
	card->protocol = protocol;
	card->number = static_cast<unsigned char>(id);
	device_initialize(&card->dev);
	card->dev.parent = &protocol->dev;
	card->dev.release = pnp_release_card;
	if (dev_set_name(&card->dev, "%02x:%02x", protocol->number, card->number) || !pnp_add_card_id(card, pnpid)) {
		put_device(&card->dev);
		return nullptr;
	}
	return card;
}

static ssize_t card_name_show(struct device *dmdev, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", to_pnp_card(dmdev)->name);
}
static DEVICE_ATTR(name, 0444, card_name_show, nullptr);

static ssize_t card_id_show(struct device *dmdev, struct device_attribute *attr, char *buf)
{
	ssize_t len = 0;
	for (struct pnp_id *pos = to_pnp_card(dmdev)->id; pos; pos = pos->next)
		len += snprintf(buf + len, PAGE_SIZE - len, "%s\n", pos->id);
	return len;
}
static DEVICE_ATTR(card_id, 0444, card_id_show, nullptr);

int pnp_add_card(struct pnp_card *card)
{
	if (int error = device_add(&card->dev); error) {
		printk(KERN_ERR "%s %s: could not register (err=%d)\n", dev_driver_string(&card->dev),
		       dev_name(&card->dev), error);
		return error;
	}
	int error = device_create_file(&card->dev, &dev_attr_name);
	if (!error) {
		error = device_create_file(&card->dev, &dev_attr_card_id);
		if (error)
			device_remove_file(&card->dev, &dev_attr_name);
	}
	if (error) {
		device_del(&card->dev);
		return error;
	}
	{
		spin_guard g(pnp_lock);
		list_add_tail(&card->global_list, &pnp_cards);
		list_add_tail(&card->protocol_list, &card->protocol->cards);
	}
	struct pnp_dev *dev;
	list_for_each_entry(dev, &card->devices, card_list)
		(void)__pnp_add_device(dev);
	struct pnp_card_driver *drv;
	list_for_each_entry(drv, &pnp_card_drivers, global_list)
		(void)card_probe(card, drv);
	return 0;
}

void pnp_remove_card(struct pnp_card *card)
{
	struct pnp_dev *dev, *n;
	{
		spin_guard g(pnp_lock);
		list_del_init(&card->global_list);
		list_del_init(&card->protocol_list);
	}
	list_for_each_entry_safe(dev, n, &card->devices, card_list)
		pnp_remove_card_device(dev);
	device_unregister(&card->dev);
}

int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev)
{
	dev->dev.parent = &card->dev;
	dev->card_link = nullptr;
	if (int err = dev_set_name(&dev->dev, "%02x:%02x.%02x", dev->protocol->number, card->number, dev->number); err)
		return err;
	spin_guard g(pnp_lock);
	dev->card = card;
	list_add_tail(&dev->card_list, &card->devices);
	return 0;
}

void pnp_remove_card_device(struct pnp_dev *dev)
{
	{
		spin_guard g(pnp_lock);
		dev->card = nullptr;
		list_del_init(&dev->card_list);
	}
	__pnp_remove_device(dev);
}

struct pnp_dev *pnp_request_card_device(struct pnp_card_link *clink, const char *id, struct pnp_dev *from)
{
	if (!clink || !id)
		return nullptr;
	struct pnp_card *card = clink->card;
	struct pnp_card_driver *drv = clink->driver;
	struct list_head *pos;
	if (!from) {
		pos = card->devices.next;
	} else {
		if (from->card != card)
			return nullptr;
		pos = from->card_list.next;
	}
	struct pnp_dev *dev = nullptr;
	{
		spin_guard g(pnp_lock);
		for (; pos != &card->devices; pos = pos->next) {
			struct pnp_dev *d = list_entry(pos, struct pnp_dev, card_list);
			if (!d->card_link && pnp_id_compare(d, id)) {
				dev = d;
				dev->card_link = clink;
				break;
			}
		}
	}
	if (!dev)
		return nullptr;
	dev->dev.driver = &drv->link.driver;
	if (pnp_bus_type.probe(&dev->dev) == 0 && device_bind_driver(&dev->dev) == 0)
		return dev;
	dev->dev.driver = nullptr;
	dev->card_link = nullptr;
	return nullptr;
}
EXPORT_SYMBOL(pnp_request_card_device);

void pnp_release_card_device(struct pnp_dev *dev)
{
	struct pnp_card_driver *drv = dev->card_link ? dev->card_link->driver : nullptr;
	if (!drv)
		return;
	drv->link.remove = card_remove;
	device_release_driver(&dev->dev);
	drv->link.remove = card_remove_first;
}
EXPORT_SYMBOL(pnp_release_card_device);

static int card_suspend(struct pnp_dev *dev, pm_message_t state)
{
	struct pnp_card_link *link = dev->card_link;
	if (!link || link->pm_state.event == state.event)
		return 0;
	link->pm_state = state;
	return link->driver->suspend ? link->driver->suspend(link, state) : 0;
}

static int card_resume(struct pnp_dev *dev)
{
	struct pnp_card_link *link = dev->card_link;
	if (!link || link->pm_state.event == 0)
		return 0;
	link->pm_state.event = 0;
	return link->driver->resume ? link->driver->resume(link) : 0;
}

int pnp_register_card_driver(struct pnp_card_driver *drv)
{
	drv->link.name = drv->name;
	drv->link.id_table = nullptr; // card devices bind only when requested
	drv->link.flags = drv->flags;
	drv->link.probe = nullptr;
	drv->link.remove = card_remove_first;
	drv->link.suspend = drv->suspend ? card_suspend : nullptr;
	drv->link.resume = drv->resume ? card_resume : nullptr;
	if (int error = pnp_register_driver(&drv->link); error < 0)
		return error;
	{
		spin_guard g(pnp_lock);
		list_add_tail(&drv->global_list, &pnp_card_drivers);
	}
	struct pnp_card *card, *n;
	list_for_each_entry_safe(card, n, &pnp_cards, global_list)
		(void)card_probe(card, drv);
	return 0;
}
EXPORT_SYMBOL(pnp_register_card_driver);

void pnp_unregister_card_driver(struct pnp_card_driver *drv)
{
	{
		spin_guard g(pnp_lock);
		list_del(&drv->global_list);
	}
	pnp_unregister_driver(&drv->link);
}
EXPORT_SYMBOL(pnp_unregister_card_driver);

EXTERN_C_END
