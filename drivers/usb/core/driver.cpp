// The bus "usb": registering device and interface drivers, matching,
// probing and unbinding, claiming and releasing interfaces, and the
// suspend and resume paths through interfaces and device drivers.
#include "hub.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>

namespace {

bool is_usb_device(struct device *dev) { return dev->type == &usb_device_type; }

bool is_usb_device_driver(struct device_driver *drv)
{
	return container_of(drv, struct usb_driver_wrap, driver)->for_devices;
}

struct usb_dev_driver *to_usb_device_driver(struct device_driver *drv)
{
	return container_of(drv, struct usb_dev_driver, drvwrap.driver);
}

bool intf_powered_on(struct usb_interface *intf) { return interface_to_usbdev(intf)->state != USB_STATE_SUSPENDED; }

void select_setting_zero(struct usb_device *udev, struct usb_interface *intf)
{
	(void)usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
}

int usb_device_match(struct device *dev, struct device_driver *drv)
{
	if (is_usb_device(dev))
		return is_usb_device_driver(drv);
	if (is_usb_device_driver(drv))
		return 0;
	struct usb_interface *intf = to_usb_interface(dev);
	struct usb_driver *usb_drv = to_usb_driver(drv);
	return usb_match_id(intf, usb_drv->id_table) || usb_match_dynamic_id(intf, usb_drv);
}

int usb_probe_device(struct device *dev)
{
	struct usb_dev_driver *udriver = to_usb_device_driver(dev->driver);
	struct usb_device *udev = to_usb_device(dev);
	udev->usage_count = !udriver->may_autosuspend;
	return udriver->probe(udev);
}

int usb_unbind_device(struct device *dev)
{
	to_usb_device_driver(dev->driver)->disconnect(to_usb_device(dev));
	return 0;
}

int usb_probe_interface(struct device *dev)
{
	struct usb_driver *driver = to_usb_driver(dev->driver);
	struct usb_interface *intf = to_usb_interface(dev);
	struct usb_device *udev = interface_to_usbdev(intf);

	intf->rebind_pending = 0;
	if (!udev->authorized) {
		dev_printk(KERN_ERR, &intf->dev, "Device is not authorized for usage\n");
		return -ENODEV;
	}
	const struct usb_id_entry *id = usb_match_id(intf, driver->id_table);
	if (!id)
		id = usb_match_dynamic_id(intf, driver);
	if (!id)
		return -ENODEV;

	intf->active = 1;
	intf->condition = USB_INTERFACE_BINDING;
	atomic_set(&intf->pm_usage_cnt, !driver->may_autosuspend);
	if (intf->altsetting0_pending) {
		select_setting_zero(udev, intf);
		intf->altsetting0_pending = 0;
	}
	int error = driver->probe(intf, id);
	if (error) {
		intf->active = 0;
		intf->needs_remote_wakeup = 0;
		intf->condition = USB_INTERFACE_UNBOUND;
	} else
		intf->condition = USB_INTERFACE_BOUND;
	return error;
}

int usb_unbind_interface(struct device *dev)
{
	struct usb_driver *driver = to_usb_driver(dev->driver);
	struct usb_interface *intf = to_usb_interface(dev);
	struct usb_device *udev = interface_to_usbdev(intf);

	intf->condition = USB_INTERFACE_UNBINDING;
	if (!driver->keeps_endpoints_on_unbind)
		usb_disable_interface(udev, intf);
	driver->disconnect(intf);
	if (intf_powered_on(intf))
		select_setting_zero(udev, intf);
	else
		intf->altsetting0_pending = 1;
	usb_set_intfdata(intf, nullptr);
	intf->condition = USB_INTERFACE_UNBOUND;
	intf->active = 0;
	intf->needs_remote_wakeup = 0;
	return 0;
}

ssize_t store_new_id(struct device_driver *driver, const char *buf, size_t count)
{
	return usb_store_new_id(&to_usb_driver(driver)->dynids, driver, buf, count);
}
DRIVER_ATTR(new_id, 0200, nullptr, store_new_id);

bool has_new_id_file(struct usb_driver *drv) { return !drv->no_new_ids && drv->id_table; }

void free_dynids(struct usb_driver *drv)
{
	spin_guard guard(drv->dynids.lock);
	struct usb_dynid *dynid, *n;
	list_for_each_entry_safe(dynid, n, &drv->dynids.list, node) {
		list_del(&dynid->node);
		kfree(dynid);
	}
}

// External suspend and resume of one interface.
int usb_suspend_interface(struct usb_device *udev, struct usb_interface *intf, pm_message_t msg)
{
	if (udev->state == USB_STATE_NOTATTACHED || !intf->active || intf->condition == USB_INTERFACE_UNBOUND)
		return 0;
	struct usb_driver *driver = to_usb_driver(intf->dev.driver);
	if (!driver->suspend) {
		intf->rebind_pending = 1;
		dev_printk(KERN_WARNING, &intf->dev, "no %s for driver %s?\n", "suspend", driver->name);
		intf->active = 0;
		return 0;
	}
	int status = driver->suspend(intf, msg);
	if (status == 0)
		intf->active = 0;
	else if (!udev->auto_pm)
		dev_printk(KERN_ERR, &intf->dev, "%s error %d\n", "suspend", status);
	return status;
}

int usb_resume_interface(struct usb_device *udev, struct usb_interface *intf, int reset_resume)
{
	int status = 0;
	if (udev->state == USB_STATE_NOTATTACHED || intf->active || intf->condition == USB_INTERFACE_UNBINDING)
		return 0;
	if (intf->condition == USB_INTERFACE_UNBOUND) {
		if (intf->altsetting0_pending && intf_powered_on(intf)) {
			select_setting_zero(udev, intf);
			intf->altsetting0_pending = 0;
		}
		return 0;
	}
	if (!intf->rebind_pending) {
		struct usb_driver *driver = to_usb_driver(intf->dev.driver);
		const char *what = reset_resume ? "reset_resume" : "resume";
		int (*fn)(struct usb_interface *) = reset_resume ? driver->reset_resume : driver->resume;
		if (!fn) {
			intf->rebind_pending = 1;
			dev_printk(KERN_WARNING, &intf->dev, "no %s for driver %s?\n", what, driver->name);
		} else if ((status = fn(intf)) != 0)
			dev_printk(KERN_ERR, &intf->dev, "%s error %d\n", what, status);
	}
	if (intf->condition == USB_INTERFACE_BOUND)
		intf->active = 1;
	return status;
}

int usb_suspend_device(struct usb_device *udev, pm_message_t msg)
{
	if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED)
		return 0;
	struct usb_dev_driver *udriver;
	if (udev->dev.driver)
		udriver = to_usb_device_driver(udev->dev.driver);
	else {
		udev->do_remote_wakeup = 0;
		udriver = &usb_generic_driver;
	}
	return udriver->suspend(udev, msg);
}

int usb_resume_device(struct usb_device *udev)
{
	if (udev->state == USB_STATE_NOTATTACHED)
		return 0;
	if (!udev->dev.driver)
		return -ENOTCONN;
	if (udev->quirks & USB_QUIRK_RESET_ON_RESUME)
		udev->resume_by_reset = 1;
	int status = to_usb_device_driver(udev->dev.driver)->resume(udev);
	if (status == 0)
		udev->autoresume_disabled = 0;
	return status;
}

int interface_count(struct usb_device *udev)
{
	return udev->active_config ? min_t(int, udev->active_config->desc.bNumInterfaces, USB_MAXINTERFACES) : 0;
}

// Interfaces first, then the device; a failure resumes what was suspended.
int usb_suspend_both(struct usb_device *udev, pm_message_t msg)
{
	if (udev->state == USB_STATE_NOTATTACHED || udev->state == USB_STATE_SUSPENDED)
		return 0;
	udev->do_remote_wakeup = device_may_wakeup(&udev->dev);
	int status = 0, i = 0, n = interface_count(udev);
	for (; i < n; i++) {
		struct usb_interface *intf = udev->active_config->interface[i];
		if (intf && (status = usb_suspend_interface(udev, intf, msg)) != 0)
			break;
	}
	if (status == 0)
		status = usb_suspend_device(udev, msg);
	if (status != 0) {
		while (--i >= 0)
			if (struct usb_interface *intf = udev->active_config->interface[i])
				(void)usb_resume_interface(udev, intf, 0);
		return status;
	}
	cancel_delayed_work(&udev->autosuspend);
	udev->submit_allowed = 0;
	for (int e = 0; e < 16; e++) {
		if (udev->out_endpoints[e])
			usb_hcd_flush_endpoint(udev, udev->out_endpoints[e]);
		if (udev->in_endpoints[e])
			usb_hcd_flush_endpoint(udev, udev->in_endpoints[e]);
	}
	return 0;
}

int usb_resume_both(struct usb_device *udev)
{
	cancel_delayed_work(&udev->autosuspend);
	if (udev->state == USB_STATE_NOTATTACHED)
		return -ENODEV;
	udev->submit_allowed = 1;
	int status = 0;
	if (udev->state == USB_STATE_SUSPENDED) {
		if (udev->auto_pm && udev->autoresume_disabled)
			return -EPERM;
		status = usb_resume_device(udev);
		if (udev->parent && udev->state == USB_STATE_NOTATTACHED)
			udev->disconnected_suspended = 1;
	} else if (udev->resume_by_reset)
		status = usb_resume_device(udev);
	if (status == 0) {
		for (int i = 0; i < interface_count(udev); i++)
			if (struct usb_interface *intf = udev->active_config->interface[i])
				(void)usb_resume_interface(udev, intf, udev->resume_by_reset);
		udev->resume_by_reset = 0;
	}
	return status;
}

enum { DO_UNBIND, DO_REBIND };

void do_unbind_rebind(struct usb_device *udev, int action)
{
	for (int i = 0; i < interface_count(udev); i++) {
		struct usb_interface *intf = udev->active_config->interface[i];
		if (!intf)
			continue;
		if (action == DO_UNBIND && intf->dev.driver) {
			struct usb_driver *drv = to_usb_driver(intf->dev.driver);
			if (!drv->suspend || !drv->resume) {
				usb_driver_release_interface(drv, intf);
				intf->rebind_pending = 1;
			}
		} else if (action == DO_REBIND && intf->rebind_pending)
			usb_rebind_intf(intf);
	}
}

// System sleep's entry points; interfaces follow their device.
int usb_suspend(struct device *dev, pm_message_t message)
{
	if (!is_usb_device(dev))
		return 0;
	struct usb_device *udev = to_usb_device(dev);
	if (udev->state == USB_STATE_SUSPENDED) {
		if (udev->parent || udev->speed != USB_SPEED_HIGH)
			udev->skip_sys_resume = 1;
		return 0;
	}
	udev->skip_sys_resume = 0;
	return usb_external_suspend_device(udev, message);
}

int usb_resume(struct device *dev)
{
	if (!is_usb_device(dev))
		return 0;
	struct usb_device *udev = to_usb_device(dev);
	if (udev->skip_sys_resume)
		return 0;
	return usb_external_resume_device(udev);
}

} // namespace

extern "C" {

struct bus_type usb_bus_type = {
	.name = "usb",
	.match = usb_device_match,
	.uevent = usb_uevent,
	.suspend = usb_suspend,
	.resume = usb_resume,
};
EXPORT_SYMBOL(usb_bus_type);

int usb_register_driver(struct usb_driver *new_driver, struct module *owner, const char *mod_name)
{
	if (usb_disabled())
		return -ENODEV;
	new_driver->drvwrap.for_devices = 0;
	new_driver->drvwrap.driver.name = new_driver->name;
	new_driver->drvwrap.driver.bus = &usb_bus_type;
	new_driver->drvwrap.driver.probe = usb_probe_interface;
	new_driver->drvwrap.driver.remove = usb_unbind_interface;
	new_driver->drvwrap.driver.owner = owner;
	new_driver->drvwrap.driver.mod_name = mod_name;
	spin_lock_init(&new_driver->dynids.lock);
	INIT_LIST_HEAD(&new_driver->dynids.list);

	int retval = driver_register(&new_driver->drvwrap.driver);
	if (!retval && has_new_id_file(new_driver)) {
		retval = driver_create_file(&new_driver->drvwrap.driver, &driver_attr_new_id);
		if (retval)
			driver_unregister(&new_driver->drvwrap.driver);
	}
	if (retval) {
		printk(KERN_ERR "%s: error %d registering interface \tdriver %s\n", "usbcore", retval, new_driver->name);
		return retval;
	}
	printk(KERN_INFO "%s: registered new interface driver %s\n", "usbcore", new_driver->name);
	usbfs_touch_devices();
	return 0;
}
EXPORT_SYMBOL(usb_register_driver);

void usb_deregister(struct usb_driver *driver)
{
	printk(KERN_INFO "%s: deregistering interface driver %s\n", "usbcore", driver->name);
	if (has_new_id_file(driver))
		driver_remove_file(&driver->drvwrap.driver, &driver_attr_new_id);
	free_dynids(driver);
	driver_unregister(&driver->drvwrap.driver);
	usbfs_touch_devices();
}
EXPORT_SYMBOL(usb_deregister);

int usb_register_device_driver(struct usb_dev_driver *new_udriver, struct module *owner)
{
	if (usb_disabled())
		return -ENODEV;
	new_udriver->drvwrap.for_devices = 1;
	new_udriver->drvwrap.driver.name = new_udriver->name;
	new_udriver->drvwrap.driver.bus = &usb_bus_type;
	new_udriver->drvwrap.driver.probe = usb_probe_device;
	new_udriver->drvwrap.driver.remove = usb_unbind_device;
	new_udriver->drvwrap.driver.owner = owner;
	int retval = driver_register(&new_udriver->drvwrap.driver);
	if (retval) {
		printk(KERN_ERR "%s: error %d registering device \tdriver %s\n", "usbcore", retval, new_udriver->name);
		return retval;
	}
	printk(KERN_INFO "%s: registered new device driver %s\n", "usbcore", new_udriver->name);
	usbfs_touch_devices();
	return 0;
}
EXPORT_SYMBOL(usb_register_device_driver);

void usb_deregister_device_driver(struct usb_dev_driver *udriver)
{
	printk(KERN_INFO "%s: deregistering device driver %s\n", "usbcore", udriver->name);
	driver_unregister(&udriver->drvwrap.driver);
	usbfs_touch_devices();
}
EXPORT_SYMBOL(usb_deregister_device_driver);

int usb_driver_claim_interface(struct usb_driver *driver, struct usb_interface *iface, void *priv)
{
	struct device *dev = &iface->dev;
	struct usb_device *udev = interface_to_usbdev(iface);
	if (dev->driver)
		return -EBUSY;
	dev->driver = &driver->drvwrap.driver;
	usb_set_intfdata(iface, priv);
	iface->rebind_pending = 0;
	mutex_lock(&udev->pm_mutex);
	iface->condition = USB_INTERFACE_BOUND;
	iface->active = 1;
	atomic_set(&iface->pm_usage_cnt, !driver->may_autosuspend);
	mutex_unlock(&udev->pm_mutex);
	// An interface not registered yet is bound, without probe, when it is.
	if (device_is_registered(dev))
		return device_bind_driver(dev);
	return 0;
}
EXPORT_SYMBOL(usb_driver_claim_interface);

void usb_driver_release_interface(struct usb_driver *driver, struct usb_interface *iface)
{
	struct device *dev = &iface->dev;
	struct usb_device *udev = interface_to_usbdev(iface);
	// Only a bound interface of this driver: from within its disconnect
	// the condition is already unbinding, and nothing happens.
	if (!dev->driver || dev->driver != &driver->drvwrap.driver || iface->condition != USB_INTERFACE_BOUND)
		return;
	if (device_is_registered(dev)) {
		iface->condition = USB_INTERFACE_UNBINDING;
		device_release_driver(dev);
	}
	dev->driver = nullptr;
	usb_set_intfdata(iface, nullptr);
	mutex_lock(&udev->pm_mutex);
	iface->condition = USB_INTERFACE_UNBOUND;
	iface->active = 0;
	iface->needs_remote_wakeup = 0;
	mutex_unlock(&udev->pm_mutex);
}
EXPORT_SYMBOL(usb_driver_release_interface);

int usb_external_suspend_device(struct usb_device *udev, pm_message_t msg)
{
	do_unbind_rebind(udev, DO_UNBIND);
	mutex_lock(&udev->pm_mutex);
	udev->auto_pm = 0;
	int status = usb_suspend_both(udev, msg);
	mutex_unlock(&udev->pm_mutex);
	return status;
}

int usb_external_resume_device(struct usb_device *udev)
{
	mutex_lock(&udev->pm_mutex);
	udev->auto_pm = 0;
	int status = usb_resume_both(udev);
	udev->last_busy = jiffies;
	mutex_unlock(&udev->pm_mutex);
	if (status == 0)
		do_unbind_rebind(udev, DO_REBIND);
	return status;
}

// System sleep's entry points, for the in-kernel suites that drive them.
int usb_system_suspend(struct usb_device *udev, int event) { return usb_suspend(&udev->dev, {event}); }
int usb_system_resume(struct usb_device *udev) { return usb_resume(&udev->dev); }
EXPORT_SYMBOL(usb_system_suspend);
EXPORT_SYMBOL(usb_system_resume);

} // extern "C"
