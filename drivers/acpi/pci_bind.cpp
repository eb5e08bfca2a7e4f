// Namespace objects with an _ADR tied to the PCI functions they describe:
// each gets the function's id attached, and a bridge's _PRT joins the
// routing table for the bus below it.
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Ties namespace devices to PCI functions by attaching an acpi_pci_data record to each handle.
// This empty handler is the key under which the record is attached, found and detached, so the
// same function must be passed each time. Binding runs from the top down: acpi_pci_bind_root gives
// a root its id and bus, and acpi_pci_bind then derives each child from its parent's record.
// acpi_pci_unbind detaches and frees the record, and acpi_get_pci_id hands out a copy of the id.
extern "C" void acpi_pci_data_handler(acpi_handle, u32, void *) {}

extern "C" acpi_status acpi_get_pci_id(acpi_handle handle, struct acpi_pci_id *id)
{
	if (!id)
		return AE_BAD_PARAMETER;
	struct acpi_device *device = nullptr;
	if (acpi_bus_get_device(handle, &device) || !device) {
		printk(KERN_ERR "ACPI: Invalid ACPI Bus context for device %s\n", "");
		return AE_NOT_EXIST;
	}
	struct acpi_pci_data *data = nullptr;
	acpi_status s = acpi_get_data(handle, acpi_pci_data_handler, (void **)&data);
	// A successful lookup can still yield no record, which is reported as AE_NOT_EXIST so that
	// AE_OK always means *id was filled.
	if (s != AE_OK || !data) {
		acpi_exception("pci_bind", s, "Invalid ACPI-PCI context for device %s", device->bus_id);
		return s != AE_OK ? s : AE_NOT_EXIST;
	}
	*id = data->id;
	return AE_OK;
}

static bool has_method(acpi_handle h, const char *name)
{
	acpi_handle m;
	return acpi_get_handle(h, name, &m) == AE_OK;
}

// The parent must already be bound and have a bus of its own, that is, be a root or a bridge.
// Apart from bad arguments and lack of memory, each failure returns -ENODEV and frees the record.
extern "C" int acpi_pci_bind(struct acpi_device *device)
{
	if (!device || !device->parent)
		return -EINVAL;
	char *path = (char *)kzalloc(256, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	auto *data = (struct acpi_pci_data *)kzalloc(sizeof(struct acpi_pci_data), GFP_KERNEL);
	if (!data) {
		kfree(path);
		return -ENOMEM;
	}
	struct acpi_buffer pb = {256, path};
	(void)acpi_get_pathname(device->handle, &pb);
	int result = -ENODEV;
	struct acpi_pci_data *pdata = nullptr;
	u64 adr = 0;
	acpi_status s = acpi_get_data(device->parent->handle, acpi_pci_data_handler, (void **)&pdata);
	if (s != AE_OK || !pdata || !pdata->bus) {
		acpi_exception("pci_bind", s, "Invalid ACPI-PCI context for parent device %s", device->parent->bus_id);
		goto out;
	}
	if (acpi_evaluate_integer(device->handle, "_ADR", nullptr, &adr) != AE_OK)
		goto out;
	// _ADR holds the device in its high word and the function in its low word: 0x001f0002 is
	// device 0x1f, function 2. Segment and bus come from the parent.
	data->id = {pdata->id.segment, (u16)pdata->bus->number, (u16)(adr >> 16), (u16)(adr & 0xffff)};
	data->dev = pci_get_slot(pdata->bus, PCI_DEVFN(data->id.device, data->id.function));
	if (!data->dev)
		goto out;
	// The reference the search took is not kept: the function outlives its binding.
	pci_dev_put(data->dev);
	if (!data->dev->bus) {
		printk(KERN_ERR "ACPI: Device %02x:%02x:%02x.%02x has invalid 'bus' field\n", data->id.segment,
		       data->id.bus, data->id.device, data->id.function);
		goto out;
	}
	// Only a bridge gets a bus in its record, which lets its children bind in turn through the
	// hooks set here.
	if (data->dev->subordinate) {
		data->bus = data->dev->subordinate;
		device->bind = acpi_pci_bind;
		device->unbind = acpi_pci_unbind;
	}
	// From here on the record belongs to the handle and is freed by acpi_pci_unbind, so the
	// success path below frees only the path.
	s = acpi_attach_data(device->handle, acpi_pci_data_handler, data);
	if (s != AE_OK) {
		acpi_exception("pci_bind", s, "Unable to attach ACPI-PCI context to device %s", path);
		goto out;
	}
	// A bridge's table describes the bus below it, so the subordinate number is used; for a plain
	// function it is the bus the function sits on.
	if (has_method(device->handle, "_PRT"))
		(void)acpi_pci_irq_add_prt(device->handle, data->id.segment,
					   data->bus ? data->bus->number : data->id.bus);
	kfree(path);
	return 0;
out:
	kfree(path);
	kfree(data);
	return result;
}

extern "C" int acpi_pci_unbind(struct acpi_device *device)
{
	if (!device || !device->parent)
		return -EINVAL;
	struct acpi_pci_data *data = nullptr;
	if (acpi_get_data(device->handle, acpi_pci_data_handler, (void **)&data) != AE_OK || !data)
		return -ENODEV;
	// Detached before it is freed, so that no lookup through the handle can return a dead record.
	if (acpi_detach_data(device->handle, acpi_pci_data_handler) != AE_OK) {
		acpi_exception("pci_bind", AE_ERROR, "Unable to detach data from device %s", device->bus_id);
		return -ENODEV;
	}
	// dev is null in a record made by acpi_pci_bind_root, so it is tested before subordinate is
	// read.
	if (data->dev && data->dev->subordinate)
		acpi_pci_irq_del_prt(data->id.segment, data->bus->number);
	kfree(data);
	return 0;
}

// A root has no parent record to derive from, so the caller supplies the id and bus. The id is
// copied; the bus is only referenced.
extern "C" int acpi_pci_bind_root(struct acpi_device *device, struct acpi_pci_id *id, struct pci_bus *bus)
{
	if (!device || !id || !bus)
		return -EINVAL;
	auto *data = (struct acpi_pci_data *)kzalloc(sizeof(struct acpi_pci_data), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	data->id = *id;
	data->bus = bus;
	device->bind = acpi_pci_bind;
	device->unbind = acpi_pci_unbind;
	acpi_status s = acpi_attach_data(device->handle, acpi_pci_data_handler, data);
	if (s != AE_OK) {
		acpi_exception("pci_bind", s, "Unable to attach ACPI-PCI context to device %s", device->bus_id);
		kfree(data);
		return -ENODEV;
	}
	return 0;
}
