#pragma once
// The class "thermal": zones (a sensor with up to 12 trip points) and
// cooling devices bound to a zone's trip points, all in sysfs; the
// zone's driver decides the policy through its operations.
#include <quarn/device.h>
#include <quarn/idr.h>
#include <quarn/list.h>
#include <quarn/mutex.h>

#define THERMAL_TRIPS_NONE -1
#define THERMAL_MAX_TRIPS 12
#define THERMAL_NAME_LENGTH 20

struct thermal_zone_device;
struct thermal_cooling_device;

struct thermal_zone_ops {
	int (*bind)(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev);
	int (*unbind)(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev);
	// The buffer operations write the file's text and return its length.
	int (*get_temp)(struct thermal_zone_device *tz, char *buf);
	int (*get_mode)(struct thermal_zone_device *tz, char *buf);
	int (*set_mode)(struct thermal_zone_device *tz, const char *buf);
	int (*get_trip_type)(struct thermal_zone_device *tz, int trip, char *buf);
	int (*get_trip_temp)(struct thermal_zone_device *tz, int trip, char *buf);
};

struct thermal_cooling_ops {
	int (*get_max_state)(struct thermal_cooling_device *cdev, char *buf);
	int (*get_cur_state)(struct thermal_cooling_device *cdev, char *buf);
	int (*set_cur_state)(struct thermal_cooling_device *cdev, unsigned int state);
};

struct thermal_cooling_device {
	int cd_id;
	char cd_type[THERMAL_NAME_LENGTH];
	struct device device;
	void *cd_data;
	struct thermal_cooling_ops *cd_ops;
	struct list_head cd_link;
};

struct thermal_zone_device {
	int tz_id;
	char tz_type[THERMAL_NAME_LENGTH];
	struct device device;
	void *zone_data;
	int trip_count;
	struct thermal_zone_ops *zone_ops;
	struct list_head bindings;
	struct idr binding_ids;
	struct mutex lock; // bindings and binding_ids
	struct list_head zone_link;
};

struct thermal_binding {
	int binding_id;
	char link_name[THERMAL_NAME_LENGTH];
	struct thermal_zone_device *tz;
	struct thermal_cooling_device *cdev;
	int trip;
	char attr_name[THERMAL_NAME_LENGTH];
	struct device_attribute attr;
	struct list_head node;
};

EXTERN_C_BEGIN
struct thermal_zone_device *thermal_zone_device_register(const char *type, int trips, void *data,
							 struct thermal_zone_ops *ops);
void thermal_zone_device_unregister(struct thermal_zone_device *tz);
struct thermal_cooling_device *thermal_cooling_device_register(const char *type, void *data,
							       struct thermal_cooling_ops *ops);
void thermal_cooling_device_unregister(struct thermal_cooling_device *cdev);
[[nodiscard]] int thermal_zone_bind_cooling_device(struct thermal_zone_device *tz, int trip,
						   struct thermal_cooling_device *cdev);
int thermal_zone_unbind_cooling_device(struct thermal_zone_device *tz, int trip, struct thermal_cooling_device *cdev);
int thermal_class_init(void);
EXTERN_C_END
