/*
 * Declares the containers and the transport classes layered on them by embedding. An
 * internal_container ties one class device to its container, while a transport_class wraps a
 * dev_class and a transport_container wraps an attribute_container. The inline helpers step from
 * an embedded member back to its wrapper by pointer arithmetic alone, so they hold only for
 * objects that really sit inside that wrapper.
 */
#pragma once
// Attribute containers give every device that a container's match accepts
// a class device of the container's class, with the container's files.
// Transport classes (storage transports and the like) build on them so
// that their class devices follow a device's life.
#include <quarn/device.h>
#include <quarn/klist.h>
#include <quarn/list.h>

#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01

// The list nodes are embedded, so a container must not be moved or freed while it is linked or
// still has entries.
struct attribute_container {
	struct list_head node;
	struct klist containers; // of internal_container, each holding its class device
	struct dev_class *cls;
	const struct attribute_group *grp;
	struct device_attribute **attrs; // null-terminated; a container has this or grp
	int (*match)(struct attribute_container *cont, struct device *dev);
	unsigned long flags;
};

static inline int attribute_container_no_classdevs(struct attribute_container *atc)
{
	return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}
static inline void attribute_container_set_no_classdevs(struct attribute_container *atc)
{
	// A plain read-modify-write that keeps the other flag bits; callers must not race it with
	// another change of flags.
	atc->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

struct internal_container {
	struct klist_node node;
	struct attribute_container *cont;
	// Held by value, so the class device shares its memory with this record and neither can be
	// freed without the other.
	struct device classdev;
};

typedef int (*attribute_container_fn)(struct attribute_container *cont, struct device *dev, struct device *classdev);

struct transport_container;
struct transport_class {
	struct dev_class cls;
	// The three hooks share one signature: the transport container, the device itself, then the
	// class device made for it.
	int (*setup)(struct transport_container *tc, struct device *dev, struct device *cdev);
	int (*configure)(struct transport_container *tc, struct device *dev, struct device *cdev);
	int (*remove)(struct transport_container *tc, struct device *dev, struct device *cdev);
};

struct transport_container {
	struct attribute_container ac;
	const struct attribute_group *statistics;
};

// Bundles a class with its own container in one object. That container is a bare
// attribute_container with no statistics pointer behind it, unlike the one in a
// transport_container.
struct anon_transport_class {
	struct transport_class tclass;
	struct attribute_container container;
};

static inline struct transport_container *attribute_container_to_transport_container(struct attribute_container *x)
{
	// Does not check the kind of container: reading statistics through the result is valid only
	// when x is the ac member of a transport_container.
	return container_of(x, struct transport_container, ac);
}
static inline struct transport_class *dev_to_transport_class(struct dev_class *cls)
{
	return container_of(cls, struct transport_class, cls);
}

EXTERN_C_BEGIN
[[nodiscard]] int attribute_container_register(struct attribute_container *cont);
// -EBUSY while class devices remain.
[[nodiscard]] int attribute_container_unregister(struct attribute_container *cont);
struct attribute_container *attribute_container_classdev_to_container(struct device *classdev);
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev);
void attribute_container_add_device(struct device *dev, attribute_container_fn fn);
void attribute_container_remove_device(struct device *dev, attribute_container_fn fn);
void attribute_container_device_trigger(struct device *dev, attribute_container_fn fn);
// This callback gets the container and the device but no class device, so an
// attribute_container_fn does not fit here.
void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *));
int attribute_container_add_attrs(struct device *classdev);
void attribute_container_remove_attrs(struct device *classdev);
int attribute_container_add_class_device(struct device *classdev);
// Has the signature of attribute_container_fn, so it can be passed directly where such a callback
// is taken.
int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
						 struct device *classdev);
void attribute_container_class_device_del(struct device *classdev);

[[nodiscard]] int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
[[nodiscard]] int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);
void transport_setup_device(struct device *dev);
void transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
void transport_destroy_device(struct device *dev);
EXTERN_C_END
