#pragma once
// The serio bus: byte-wide serial input ports (the i8042's keyboard and
// auxiliary ports) and the protocol drivers that speak over them. Adding
// ports and binding drivers is slow, so the thread "kseriod" does it.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/device.h>
#include <quarn/irq.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>

// Port kinds (serio_device_id.type).
#define SERIO_8042 0x01
#define SERIO_RS232 0x02
#define SERIO_8042_XL 0x06
#define SERIO_PS2SER 0x22 // a protocol: PS/2 keyboard on a serial line
#define SERIO_ANY 0xff

// Flags of a received byte.
#define SERIO_TIMEOUT 1
#define SERIO_PARITY 2

struct serio_device_id {
	u8 type;
	u8 extra;
	u8 id;
	u8 proto;
};

struct serio_driver;
struct module;

struct serio {
	// Keeps drv stable for the interrupt path, and the parent's child link.
	irq_spinlock_t lock;
	// Serialises the bound driver's connect, reconnect, disconnect, cleanup.
	struct mutex drv_mutex;

	// Set by the port driver before registration:
	void *port_data;
	char name[32];
	char phys[32];
	unsigned int manual_bind : 1;
	struct serio_device_id id;
	int (*write)(struct serio *serio, unsigned char byte);
	int (*open)(struct serio *serio);
	void (*close)(struct serio *serio);
	int (*start)(struct serio *serio);
	void (*stop)(struct serio *serio);
	struct serio *parent;

	// under serio_mutex (child also under the parent's lock):
	struct serio *child;
	unsigned int depth;
	unsigned int registered : 1;
	struct list_head node;

	// under lock:
	struct serio_driver *drv;

	struct device dev; // bus "serio"; its last reference frees the record
};
#define to_serio_port(d) container_of(d, struct serio, dev)

struct serio_driver {
	void *priv;
	const char *description;
	const struct serio_device_id *id_table; // ends at type 0 and proto 0
	bool manual_bind;
	void (*write_wakeup)(struct serio *serio);
	irqreturn_t (*interrupt)(struct serio *serio, unsigned char data, unsigned int flags);
	int (*connect)(struct serio *serio, struct serio_driver *drv); // must call serio_open
	int (*reconnect)(struct serio *serio);
	void (*disconnect)(struct serio *serio); // must call serio_close
	void (*cleanup)(struct serio *serio);
	struct device_driver driver;
};
#define to_serio_driver(d) container_of(d, struct serio_driver, driver)

EXTERN_C_BEGIN
extern struct bus_type serio_bus;

// Prepares the port and queues its addition; kseriod makes it visible.
void __serio_register_port(struct serio *serio, struct module *owner);
void serio_unregister_port(struct serio *serio);
void serio_unregister_child_port(struct serio *serio);
[[nodiscard]] int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name);
void serio_unregister_driver(struct serio_driver *drv);
// 0, or -1 when the port's open failed (drv is cleared again).
[[nodiscard]] int serio_open(struct serio *serio, struct serio_driver *drv);
void serio_close(struct serio *serio);
void serio_rescan(struct serio *serio);
void serio_reconnect(struct serio *serio);
// One received byte, from the port driver's interrupt handler.
irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int flags);
EXTERN_C_END

static inline void serio_register_port(struct serio *serio) { __serio_register_port(serio, nullptr); }

static inline int serio_write(struct serio *serio, unsigned char data)
{
	return serio->write ? serio->write(serio, data) : -1;
}

static inline void serio_drv_write_wakeup(struct serio *serio)
{
	if (serio->drv && serio->drv->write_wakeup)
		serio->drv->write_wakeup(serio);
}

static inline void *serio_get_drvdata(struct serio *serio) { return dev_get_drvdata(&serio->dev); }
static inline void serio_set_drvdata(struct serio *serio, void *data) { dev_set_drvdata(&serio->dev, data); }
