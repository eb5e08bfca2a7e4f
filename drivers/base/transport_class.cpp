// Transport classes: a class and an attribute container whose class
// devices the midlayer sets up, adds, configures, removes and destroys
// along with the device they belong to.
#include <quarn/attribute_container.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>

// Marks an anonymous class: it has callbacks only, no class devices.
static int anon_transport_dummy_function(struct transport_container *tc, struct device *dev, struct device *cdev)
{
	return 0;
}

// cont->cls points at the cls member inside a transport_class, so the containing object is
// recovered from it. This holds only for containers whose cls was set that way, as
// anon_transport_class_register does.
static struct transport_class *class_of(struct attribute_container *cont)
{
	return dev_to_transport_class(cont->cls);
}

// The address of the dummy callback is the mark. A real class must not use it as its remove
// callback, or its class devices would be skipped on removal and never put.
static int is_anonymous(struct transport_class *tclass) { return tclass->remove == anon_transport_dummy_function; }

EXTERN_C_BEGIN

int transport_class_register(struct transport_class *tclass) { return class_register(&tclass->cls); }
EXPORT_SYMBOL(transport_class_register);

void transport_class_unregister(struct transport_class *tclass) { class_unregister(&tclass->cls); }
EXPORT_SYMBOL(transport_class_unregister);

int anon_transport_class_register(struct anon_transport_class *atc)
{
	// The flag and the class pointer are in place before registration, so the container is not
	// registered half described.
	attribute_container_set_no_classdevs(&atc->container);
	atc->container.cls = &atc->tclass.cls;
	int error = attribute_container_register(&atc->container);
	if (error)
		return error;
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}
EXPORT_SYMBOL(anon_transport_class_register);

void anon_transport_class_unregister(struct anon_transport_class *atc)
{
	// The function returns nothing, so a refused unregister cannot be reported and stops the
	// kernel instead.
	BUG_ON(attribute_container_unregister(&atc->container) != 0);
}
EXPORT_SYMBOL(anon_transport_class_unregister);

// The setup callback is optional and its result is dropped: a failing callback does not stop the
// walk over the device's containers.
static int transport_setup_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = class_of(cont);
	if (tclass->setup)
		(void)tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

void transport_setup_device(struct device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }
EXPORT_SYMBOL(transport_setup_device);

// The statistics group hangs off the class device's kobject, so it is created only once adding the
// class device has succeeded. The first error is returned.
static int transport_add_class_device(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	int error = attribute_container_add_class_device(classdev);
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	if (!error && tcont->statistics)
		error = sysfs_create_group(&classdev->kobj, tcont->statistics);
	return error;
}

void transport_add_device(struct device *dev) { attribute_container_device_trigger(dev, transport_add_class_device); }
EXPORT_SYMBOL(transport_add_device);

static int transport_configure(struct attribute_container *cont, struct device *dev, struct device *cdev)
{
	struct transport_class *tclass = class_of(cont);
	if (tclass->configure)
		(void)tclass->configure(attribute_container_to_transport_container(cont), dev, cdev);
	return 0;
}

void transport_configure_device(struct device *dev) { attribute_container_device_trigger(dev, transport_configure); }
EXPORT_SYMBOL(transport_configure_device);

// Runs the class's callback first, while the class device and its attributes are still registered,
// then undoes transport_add_class_device in reverse: group, then device. Anonymous classes stop
// after the callback, having no class device to delete.
static int transport_remove_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	struct transport_class *tclass = class_of(cont);
	if (tclass->remove)
		(void)tclass->remove(tcont, dev, classdev);
	if (!is_anonymous(tclass)) {
		if (tcont->statistics)
			sysfs_remove_group(&classdev->kobj, tcont->statistics);
		attribute_container_class_device_del(classdev);
	}
	return 0;
}

void transport_remove_device(struct device *dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }
EXPORT_SYMBOL(transport_remove_device);

// Drops the reference that kept the class device's memory after transport_remove_classdev deleted
// it. That is why transport_remove_device has to run before transport_destroy_device.
static int transport_destroy_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	if (!is_anonymous(class_of(cont)))
		put_device(classdev);
	return 0;
}

void transport_destroy_device(struct device *dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }
EXPORT_SYMBOL(transport_destroy_device);

EXTERN_C_END
