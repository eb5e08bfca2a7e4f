// The PCI Express port driver: a port's services found, an interrupt mode
// chosen (MSI-X, MSI, then INTx), and one service device each on the
// "pci_express" bus, where service drivers bind by port and service type.
#include <quarn/pcieport_if.h>
#include <quarn/msi.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/aer.h>

// Binds to PCI Express ports, turns the services each offers into child devices on a bus type of
// their own, and relays power and error events to the drivers bound there. Probing enables the
// port, collects its services in a bit mask, picks an interrupt mode and registers a child per set
// bit. The bit position links the parts: it indexes the vectors and goes into the child's name.
// Later events reach the children through fan_out_one. Removal takes the children away before the
// port's message interrupts and the port itself are switched off.
#define PCI_EXP_FLAGS 2
#define PCI_EXP_FLAGS_TYPE 0x00f0
#define PCI_EXP_FLAGS_SLOT 0x0100
#define PCI_EXP_SLTCAP 0x14
#define PCI_EXP_SLTCAP_HPC 0x0040


static int pcie_port_bus_match(struct device *dev, struct device_driver *drv)
{
	if (dev->bus != &pcie_port_bus_type || drv->bus != &pcie_port_bus_type)
		return 0;
	struct pcie_device *pciedev = to_pcie_device(dev);
	struct pcie_port_service_driver *driver = to_service_driver(drv);
	const struct pcie_port_service_id *id = driver->id_table;
	if (!id)
		return 0;
	// An entry with vendor and service_type both zero ends the table. Vendor, device and port type
	// have wildcards; service_type has none and must be equal.
	for (; id->vendor || id->service_type; id++) {
		if ((id->vendor == PCI_ANY_ID || id->vendor == pciedev->id.vendor) &&
		    (id->device == PCI_ANY_ID || id->device == pciedev->id.device) &&
		    (id->port_type == PCIE_ANY_PORT || id->port_type == pciedev->id.port_type) &&
		    id->service_type == pciedev->id.service_type)
			return 1;
	}
	return 0;
}

// A bound service device stays referenced until its driver lets go.
static int pcie_port_probe_service(struct device *dev)
{
	if (!dev || !dev->driver)
		return -ENODEV;
	struct pcie_device *pciedev = to_pcie_device(dev);
	struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (!driver->probe)
		return -ENODEV;
	int status = driver->probe(pciedev, driver->id_table);
	if (!status) {
		dev_printk(KERN_DEBUG, dev, "service driver %s loaded\n", driver->name);
		get_device(dev);
	}
	return status;
}

static int pcie_port_remove_service(struct device *dev)
{
	if (!dev || !dev->driver)
		return 0;
	struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (driver->remove) {
		dev_printk(KERN_DEBUG, dev, "unloading service driver %s\n", driver->name);
		driver->remove(to_pcie_device(dev));
		put_device(dev);
	}
	return 0;
}

static void pcie_port_shutdown_service(struct device *) {}

static int pcie_port_bus_suspend(struct device *dev, pm_message_t state)
{
	if (!dev || !dev->driver || dev->bus != &pcie_port_bus_type)
		return 0;
	struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
	// The driver's return value is dropped, so a service cannot veto the suspend.
	if (driver->suspend)
		(void)driver->suspend(to_pcie_device(dev), state);
	return 0;
}

static int pcie_port_bus_resume(struct device *dev)
{
	if (!dev || !dev->driver || dev->bus != &pcie_port_bus_type)
		return 0;
	struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
	if (driver->resume)
		(void)driver->resume(to_pcie_device(dev));
	return 0;
}

constinit struct bus_type pcie_port_bus_type = {
	.name = "pci_express",
	.match = pcie_port_bus_match,
	.suspend = pcie_port_bus_suspend,
	.resume = pcie_port_bus_resume,
};
EXPORT_SYMBOL(pcie_port_bus_type);

extern "C" int pcie_port_service_register(struct pcie_port_service_driver *new_drv)
{
	// These generic fields are overwritten on each call; the caller supplies name, id_table and
	// its callbacks. driver_register may probe existing service devices at once, so the driver
	// must be ready before it calls this.
	new_drv->driver.name = new_drv->name;
	new_drv->driver.bus = &pcie_port_bus_type;
	new_drv->driver.probe = pcie_port_probe_service;
	new_drv->driver.remove = pcie_port_remove_service;
	new_drv->driver.shutdown = pcie_port_shutdown_service;
	new_drv->driver.suspend = pcie_port_bus_suspend;
	new_drv->driver.resume = pcie_port_bus_resume;
	return driver_register(&new_drv->driver);
}
EXPORT_SYMBOL(pcie_port_service_register);

extern "C" void pcie_port_service_unregister(struct pcie_port_service_driver *drv)
{
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL(pcie_port_service_unregister);

static int pcie_port_type(struct pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	// Offset 0 means the capability is absent; -1 equals no port type.
	if (!pos)
		return -1;
	u16 reg = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &reg);
	// The type sits in bits 4 to 7: a flags word of 0x0142 gives 4, a root port.
	return (reg & PCI_EXP_FLAGS_TYPE) >> 4;
}

extern "C" int pcie_port_device_probe(struct pci_dev *dev)
{
	int type = pcie_port_type(dev);
	if (type == PCIE_RC_PORT || type == PCIE_SW_UPSTREAM_PORT || type == PCIE_SW_DOWNSTREAM_PORT)
		return 0;
	return -ENODEV;
}

// Expects a function that pcie_port_device_probe accepted, since pos is used without a test.
static int get_port_device_capability(struct pci_dev *dev)
{
	int services = 0, pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	u16 reg16 = 0;
	(void)pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &reg16);
	int type = (reg16 & PCI_EXP_FLAGS_TYPE) >> 4;
	// Slot Capabilities has meaning just for ports that implement a slot.
	if (reg16 & PCI_EXP_FLAGS_SLOT) {
		u32 slot = 0;
		(void)pci_read_config_dword(dev, pos + PCI_EXP_SLTCAP, &slot);
		if (slot & PCI_EXP_SLTCAP_HPC)
			services |= PCIE_PORT_SERVICE_HP;
	}
	if (type == PCIE_RC_PORT)
		services |= PCIE_PORT_SERVICE_PME;
	// Unknown ids are passed over; a looping list ends after the bound.
	int ext = PCI_CFG_SPACE_SIZE;
	for (int ttl = PCI_EXT_CAP_TTL; ext && ttl > 0; ttl--) {
		u32 header = 0;
		// An empty or all-ones header means there is no extended capability to read here.
		if (pci_read_config_dword(dev, ext, &header) || !header || header == ~0u)
			break;
		if ((header & 0xffff) == PCI_EXT_CAP_ID_ERR)
			services |= PCIE_PORT_SERVICE_AER;
		else if ((header & 0xffff) == PCI_EXT_CAP_ID_VC)
			services |= PCIE_PORT_SERVICE_VC;
		// The top twelve bits hold the next offset and the mask keeps it dword aligned: header
		// 0x14010001 has id 1 and leads to 0x140. Zero ends the list, and an offset inside the
		// first 256 bytes is not followed.
		ext = (int)((header >> 20) & 0xffc);
		if (ext && ext < PCI_CFG_SPACE_SIZE)
			break;
	}
	return services;
}

// The caller fills vectors with dev->irq beforehand, so returning INTx mode needs no write to the
// array.
static int assign_interrupt_mode(struct pci_dev *dev, int *vectors, int mask)
{
	int type = pcie_port_type(dev);
	if (type == PCIE_RC_PORT && pcie_mch_quirk)
		return PCIE_PORT_INTx_MODE;
	if (pci_find_capability(dev, PCI_CAP_ID_MSIX)) {
		dev_printk(KERN_INFO, &dev->dev, "found MSI-X capability\n");
		struct msix_entry entries[PCIE_PORT_DEVICE_MAXSERVICES];
		int nvec = 0;
		// Table entries are packed while services keep their bit position: with bits 0 and 2 set,
		// entries 0 and 1 are requested, and their vectors go to vectors[0] and vectors[2] below.
		for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
			if (mask & (1 << i))
				entries[nvec] = {0, (u16)nvec}, nvec++;
		// A positive result means fewer vectors are available than asked for. It counts as failure
		// here and MSI is tried next.
		if (pci_enable_msix(dev, entries, nvec) == 0) {
			int j = 0;
			for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
				if (mask & (1 << i))
					vectors[i] = entries[j++].vector;
			return PCIE_PORT_MSIX_MODE;
		}
	}
	if (pci_find_capability(dev, PCI_CAP_ID_MSI)) {
		dev_printk(KERN_INFO, &dev->dev, "found MSI capability\n");
		if (!pci_enable_msi(dev)) {
			// Enabling MSI changes dev->irq, so the values stored by the caller are stale. The
			// services all share the one message.
			for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
				vectors[i] = (int)dev->irq;
			return PCIE_PORT_MSI_MODE;
		}
	}
	return PCIE_PORT_INTx_MODE;
}

// Runs when the last reference to a child goes. After device_register a child must be let go with
// put_device, not kfree.
static void release_pcie_device(struct device *dev)
{
	dev_printk(KERN_DEBUG, dev, "free port service\n");
	kfree(to_pcie_device(dev));
}

// Returns -ENOMEM just when port_data cannot be allocated. A service whose child cannot be
// allocated or registered is left out and the others go on, so 0 does not promise that each
// service has a device.
extern "C" int pcie_port_device_register(struct pci_dev *dev)
{
	auto *port_data = (struct pcie_port_data *)kzalloc(sizeof(struct pcie_port_data), GFP_KERNEL);
	if (!port_data)
		return -ENOMEM;
	dev_set_drvdata(&dev->dev, port_data);
	int type = pcie_port_type(dev);
	int capabilities = get_port_device_capability(dev);
	int vectors[PCIE_PORT_DEVICE_MAXSERVICES];
	for (int &v : vectors)
		v = (int)dev->irq;
	// Has to come before the children are registered: registration may probe a service driver at
	// once, and that driver may use the child's irq and interrupt_mode.
	port_data->port_irq_mode = assign_interrupt_mode(dev, vectors, capabilities);
	for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
		int service = 1 << i;
		if (!(capabilities & service))
			continue;
		auto *child = (struct pcie_device *)kzalloc(sizeof(struct pcie_device), GFP_KERNEL);
		if (!child)
			continue;
		child->irq = vectors[i];
		child->interrupt_mode = port_data->port_irq_mode;
		child->id.vendor = dev->vendor;
		child->id.device = dev->device;
		child->id.port_type = (u32)type;
		child->id.service_type = (u32)service;
		child->port = dev;
		child->device.bus = &pcie_port_bus_type;
		child->device.parent = &dev->dev;
		child->device.release = release_pcie_device;
		// The high digit comes from the port type and the low one from the service: type 5 with i
		// of 2 gives 0x12, so the name ends in "pcie12".
		dev_set_name(&child->device, "%s:pcie%02x", pci_name(dev), ((type - 4) << 4) | i);
		dev_printk(KERN_DEBUG, &child->device, "allocate port service\n");
		if (device_register(&child->device)) {
			// A failed device_register still leaves a reference, and dropping it frees the child
			// through release_pcie_device.
			put_device(&child->device);
			continue;
		}
		// This extra reference is dropped in pcie_port_device_remove; the two must stay paired.
		get_device(&child->device);
	}
	return 0;
}

static int find_service(struct device *dev, void *) { return dev->bus == &pcie_port_bus_type; }

extern "C" void pcie_port_device_remove(struct pci_dev *dev)
{
	int interrupt_mode = PCIE_PORT_INTx_MODE;
	for (;;) {
		// Each round unregisters the child it found, so the search moves on until no service
		// device is left.
		struct device *child = device_find_child(&dev->dev, nullptr, find_service);
		if (!child)
			break;
		// Read while the found reference is held, since the child may be freed by the
		// unregistering below.
		interrupt_mode = to_pcie_device(child)->interrupt_mode;
		put_device(child); // the find's reference
		put_device(child); // the registration's extra one
		// The initial reference is still there after both puts, so the child is valid up to this
		// call, which drops it.
		device_unregister(child);
	}
	// By now the service drivers are unbound and have had the chance to free their interrupts,
	// which must happen before the vectors go.
	if (interrupt_mode == PCIE_PORT_MSIX_MODE)
		pci_disable_msix(dev);
	else if (interrupt_mode == PCIE_PORT_MSI_MODE)
		pci_disable_msi(dev);
}

// ---- Fan-out to the service drivers ----

namespace {

// The channel state an error report gives a port whose link is down.
constexpr int port_channel_frozen = 2;

// Carried through the child walk as a void pointer. SUSPEND uses state and ERROR_DETECTED uses
// channel; result starts at the value the caller chose.
struct fan_out {
	enum { SUSPEND, RESUME, ERROR_DETECTED, MMIO_ENABLED, SLOT_RESET, ERROR_RESUME } op;
	pm_message_t state;
	int channel;
	int result;
};

int fan_out_one(struct device *dev, void *data)
{
	auto *f = static_cast<fan_out *>(data);
	// A port can have children on other buses, and casting those to a service device would be
	// wrong. Unbound services have no driver to call.
	if (dev->bus != &pcie_port_bus_type || !dev->driver)
		return 0;
	struct pcie_device *pciedev = to_pcie_device(dev);
	struct pcie_port_service_driver *drv = to_service_driver(dev->driver);
	const struct pci_error_handlers *eh = drv->err_handler;
	switch (f->op) {
	case fan_out::SUSPEND:
		if (drv->suspend)
			(void)drv->suspend(pciedev, f->state);
		break;
	case fan_out::RESUME:
		if (drv->resume)
			(void)drv->resume(pciedev);
		break;
	case fan_out::ERROR_DETECTED:
		// The handlers get the port's pci_dev, not the service device.
		if (eh && eh->error_detected)
			f->result = pcie_port_error_merge(f->result, eh->error_detected(pciedev->port, f->channel));
		break;
	case fan_out::MMIO_ENABLED:
		if (eh && eh->mmio_enabled)
			f->result = pcie_port_error_merge(f->result, eh->mmio_enabled(pciedev->port));
		break;
	case fan_out::SLOT_RESET:
		if (eh && eh->slot_reset)
			f->result = pcie_port_error_merge(f->result, eh->slot_reset(pciedev->port));
		break;
	case fan_out::ERROR_RESUME:
		if (eh && eh->resume)
			eh->resume(pciedev->port);
		break;
	}
	// A nonzero value would end the walk before the remaining children are reached.
	return 0;
}

int fan_out_run(struct pci_dev *port, fan_out f)
{
	(void)device_for_each_child(&port->dev, &f, fan_out_one);
	return f.result;
}

} // namespace

extern "C" int pcie_port_device_suspend(struct pci_dev *dev, pm_message_t state)
{
	return fan_out_run(dev, {fan_out::SUSPEND, state, 0, 0});
}

extern "C" int pcie_port_device_resume(struct pci_dev *dev)
{
	return fan_out_run(dev, {fan_out::RESUME, {}, 0, 0});
}

extern "C" int pcie_port_restore_config(struct pci_dev *dev)
{
	int retval = pci_enable_device(dev);
	if (retval)
		return retval;
	pci_set_master(dev);
	return 0;
}

extern "C" int pcie_port_error_detected(struct pci_dev *dev, int channel)
{
	// CAN_RECOVER gives way to the first answer. If one service says NEED_RESET and the next
	// CAN_RECOVER, the merge keeps NEED_RESET. With no handlers the result stays CAN_RECOVER.
	return fan_out_run(dev, {fan_out::ERROR_DETECTED, {}, channel, PCI_ERS_RESULT_CAN_RECOVER});
}

extern "C" void pcie_port_error_resume(struct pci_dev *dev)
{
	(void)fan_out_run(dev, {fan_out::ERROR_RESUME, {}, 0, 0});
}

static int pcie_portdrv_mmio_enabled(struct pci_dev *dev)
{
	return fan_out_run(dev, {fan_out::MMIO_ENABLED, {}, 0, PCI_ERS_RESULT_RECOVERED});
}

// A frozen link lost the port's own set-up with it: that comes back first.
static int pcie_portdrv_slot_reset(struct pci_dev *dev)
{
	if ((int)dev->channel_state == port_channel_frozen) {
		(void)pci_restore_state(dev);
		(void)pcie_port_restore_config(dev);
		(void)pci_enable_pcie_error_reporting(dev);
	}
	return fan_out_run(dev, {fan_out::SLOT_RESET, {}, 0, PCI_ERS_RESULT_NONE});
}

static int pcie_portdrv_suspend(struct pci_dev *dev, pm_message_t state)
{
	return pcie_port_device_suspend(dev, state);
}

static int pcie_portdrv_resume(struct pci_dev *dev)
{
	(void)pcie_port_restore_config(dev);
	// The port is re-enabled and made bus master first, because the services reach their hardware
	// through it.
	return pcie_port_device_resume(dev);
}

static const struct pci_error_handlers pcie_portdrv_err_handler = {
	.error_detected = pcie_port_error_detected,
	.mmio_enabled = pcie_portdrv_mmio_enabled,
	.slot_reset = pcie_portdrv_slot_reset,
	.resume = pcie_port_error_resume,
};

static int pcie_portdrv_probe(struct pci_dev *dev, const struct pci_id_entry *)
{
	if (int status = pcie_port_device_probe(dev); status)
		return status;
	if (pci_enable_device(dev) < 0)
		return -ENODEV;
	// Message interrupts are memory writes sent by the port, so it must be a bus master before MSI
	// or MSI-X can deliver.
	pci_set_master(dev);
	if (dev->pin && !dev->irq)
		dev_printk(KERN_WARNING, &dev->dev, "device [%04x/%04x] has invalid IRQ; check vendor BIOS\n", dev->vendor,
			   dev->device);
	// The configuration is saved after this step, so the snapshot that pcie_portdrv_slot_reset
	// restores from shows the port fully set up.
	if (pcie_port_device_register(dev)) {
		pci_disable_device(dev);
		return -ENOMEM;
	}
	(void)pci_save_state(dev);
	return 0;
}

static void pcie_portdrv_remove(struct pci_dev *dev)
{
	// The children go first, while the port is still enabled for their drivers' remove callbacks.
	pcie_port_device_remove(dev);
	pci_disable_device(dev);
	kfree(dev_get_drvdata(&dev->dev));
}

// The full class mask compares the programming interface too, so a subtractive bridge, class
// 0x060401, does not match. pcie_port_device_probe then narrows the matches to real ports.
static const struct pci_id_entry port_pci_ids[] = {
	{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x060400, ~0u, 0},
	{PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x060000, ~0u, 0},
	{},
};

static constinit struct pci_driver pcie_portdriver = {
	.name = "pcieport-driver",
	.id_list = port_pci_ids,
	.probe = pcie_portdrv_probe,
	.remove = pcie_portdrv_remove,
	.suspend = pcie_portdrv_suspend,
	.resume = pcie_portdrv_resume,
	.error_ops = &pcie_portdrv_err_handler,
};

static int __init pcie_portdrv_init(void)
{
	// The bus type has to exist first: registering the port driver may probe ports at once and add
	// service devices to it.
	int retval = bus_register(&pcie_port_bus_type);
	if (retval) {
		printk(KERN_WARNING "PCIE: bus_register error: %d\n", retval);
		return retval;
	}
	retval = __pci_register_driver(&pcie_portdriver, nullptr, "pcieportdrv");
	if (retval)
		bus_unregister(&pcie_port_bus_type);
	return retval;
}
device_initcall(pcie_portdrv_init);
