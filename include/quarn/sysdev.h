#pragma once
// System devices: the machine's core pieces on no real bus (processors,
// interrupt controllers, timers), under /sys/devices/system/<class>/
// <class><id>. They are shut down after every other device, and auxiliary
// drivers attach to a whole class.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/device.h>

struct sys_device;

struct sysdev_class {
	const char *name;
	struct list_head drivers; // under the driver lock
	int (*shutdown)(struct sys_device *dev);
	int (*suspend)(struct sys_device *dev, pm_message_t state);
	int (*resume)(struct sys_device *dev);
	struct kset kset; // its devices; member of the system set
};

struct sysdev_driver {
	struct list_head entry; // points at itself (or is null) while unregistered
	int (*add)(struct sys_device *dev);
	int (*remove)(struct sys_device *dev);
	int (*shutdown)(struct sys_device *dev);
	int (*suspend)(struct sys_device *dev, pm_message_t state);
	int (*resume)(struct sys_device *dev);
};

struct sys_device {
	u32 id;
	struct sysdev_class *cls;
	struct kobject kobj; // "<class name><id>"
};

struct sysdev_attribute {
	struct attribute attr;
	ssize_t (*show)(struct sys_device *dev, struct sysdev_attribute *attr, char *buf);
	ssize_t (*store)(struct sys_device *dev, struct sysdev_attribute *attr, const char *buf, size_t count);
};

// The generic int and unsigned-long handlers show and store *var.
struct sysdev_ext_attribute {
	struct sysdev_attribute attr;
	void *var;
};

struct sysdev_class_attribute {
	struct attribute attr;
	ssize_t (*show)(struct sysdev_class *cls, char *buf);
	ssize_t (*store)(struct sysdev_class *cls, const char *buf, size_t count);
};

#define SYSDEV_ATTR(_name, _mode, _show, _store) \
	struct sysdev_attribute attr_##_name = {{#_name, nullptr, _mode}, _show, _store}
#define SYSDEV_CLASS_ATTR(_name, _mode, _show, _store) \
	struct sysdev_class_attribute attr_##_name = {{#_name, nullptr, _mode}, _show, _store}

static inline struct sys_device *kobj_to_sysdev(struct kobject *kobj)
{
	return container_of(kobj, struct sys_device, kobj);
}

// A processor's device record; node_id is always 0 here.
struct cpu {
	int node_id;
	int hotpluggable;
	struct sys_device sysdev;
};

EXTERN_C_BEGIN
// /sys/devices/system.
extern struct kset *system_kset;
extern struct sysdev_class cpu_sysdev_class;

[[nodiscard]] int sysdev_class_register(struct sysdev_class *cls);
void sysdev_class_unregister(struct sysdev_class *cls);
[[nodiscard]] int sysdev_class_create_file(struct sysdev_class *cls, struct sysdev_class_attribute *attr);
void sysdev_class_remove_file(struct sysdev_class *cls, struct sysdev_class_attribute *attr);

// -EINVAL without a class; else the result of adding the kobject.
[[nodiscard]] int sysdev_register(struct sys_device *dev);
void sysdev_unregister(struct sys_device *dev);
[[nodiscard]] int sysdev_create_file(struct sys_device *dev, struct sysdev_attribute *attr);
void sysdev_remove_file(struct sys_device *dev, struct sysdev_attribute *attr);

// A driver registered to a second class leaves the first one's list.
[[nodiscard]] int sysdev_driver_register(struct sysdev_class *cls, struct sysdev_driver *drv);
void sysdev_driver_unregister(struct sysdev_class *cls, struct sysdev_driver *drv);

ssize_t sysdev_show_int(struct sys_device *dev, struct sysdev_attribute *attr, char *buf);
// count, or -EINVAL for no digits or a value beyond 32 bits signed.
ssize_t sysdev_store_int(struct sys_device *dev, struct sysdev_attribute *attr, const char *buf, size_t count);
ssize_t sysdev_show_ulong(struct sys_device *dev, struct sysdev_attribute *attr, char *buf);
ssize_t sysdev_store_ulong(struct sys_device *dev, struct sysdev_attribute *attr, const char *buf,
			   size_t count);

// The suspend walk undoes itself on the first failure and returns it.
[[nodiscard]] int sysdev_suspend(pm_message_t state);
int sysdev_resume(void);
// Newest class first; each device's drivers, then its class.
void sysdev_shutdown_all(void);

// The driver model's start-up steps for these.
[[nodiscard]] int system_bus_init(void);
[[nodiscard]] int cpu_dev_init(void);

// Processors: the record's device under /sys/devices/system/cpu.
[[nodiscard]] int cpu_device_register(struct cpu *cpu, int num);
void cpu_device_remove(struct cpu *cpu);
// Registers processor num's device; every one but the first gets "online".
[[nodiscard]] int arch_register_cpu(int num);
void arch_unregister_cpu(int num);
// The processor's device, or null when it is beyond the ids or not possible.
struct sys_device *get_cpu_sysdev(unsigned int cpu);
// The "topology" directory of every online processor, kept as they come and go.
[[nodiscard]] int topology_sysfs_init(void);
// The scheduler's "sched_mc_power_savings" and "sched_smt_power_savings".
[[nodiscard]] int sched_create_power_savings_files(struct sysdev_class *cls);
EXTERN_C_END
