/*
 * A driver describes its supply in a struct power_supply and hands that record to
 * power_supply_register together with a parent device. The record lists the properties the supply
 * has and carries a callback that fetches one value per call. Values come back through an untagged
 * union, so the property number alone tells which member to read.
 */
#pragma once
// The class "power_supply": batteries, mains adapters, UPSes and USB
// supplies, one device each with a read-only file per property.
#include <quarn/device.h>
#include <quarn/workqueue.h>

// Zero means unknown, so a zeroed intval reads as no information rather than as a real state; the
// health and technology lists keep the same rule.
enum {
	POWER_SUPPLY_STATUS_UNKNOWN = 0,
	POWER_SUPPLY_STATUS_CHARGING,
	POWER_SUPPLY_STATUS_DISCHARGING,
	POWER_SUPPLY_STATUS_NOT_CHARGING,
	POWER_SUPPLY_STATUS_FULL,
};

enum {
	POWER_SUPPLY_HEALTH_UNKNOWN = 0,
	POWER_SUPPLY_HEALTH_GOOD,
	POWER_SUPPLY_HEALTH_OVERHEAT,
	POWER_SUPPLY_HEALTH_DEAD,
	POWER_SUPPLY_HEALTH_OVERVOLTAGE,
	POWER_SUPPLY_HEALTH_UNSPEC_FAILURE,
};

enum {
	POWER_SUPPLY_TECHNOLOGY_UNKNOWN = 0,
	POWER_SUPPLY_TECHNOLOGY_NiMH,
	POWER_SUPPLY_TECHNOLOGY_LION,
	POWER_SUPPLY_TECHNOLOGY_LIPO,
	POWER_SUPPLY_TECHNOLOGY_LiFe,
	POWER_SUPPLY_TECHNOLOGY_NiCd,
	POWER_SUPPLY_TECHNOLOGY_LiMn,
};

// Order carries meaning: values 0 to 32 are integers and 33 (MODEL_NAME) to 35 are strings, so a
// new integer property belongs before MODEL_NAME.
enum power_supply_property {
	POWER_SUPPLY_PROP_STATUS = 0,
	POWER_SUPPLY_PROP_HEALTH,
	POWER_SUPPLY_PROP_PRESENT,
	POWER_SUPPLY_PROP_ONLINE,
	POWER_SUPPLY_PROP_TECHNOLOGY,
	POWER_SUPPLY_PROP_VOLTAGE_MAX,
	POWER_SUPPLY_PROP_VOLTAGE_MIN,
	POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_NOW,
	POWER_SUPPLY_PROP_VOLTAGE_AVG,
	POWER_SUPPLY_PROP_CURRENT_NOW,
	POWER_SUPPLY_PROP_CURRENT_AVG,
	POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_FULL,
	POWER_SUPPLY_PROP_CHARGE_EMPTY,
	POWER_SUPPLY_PROP_CHARGE_NOW,
	POWER_SUPPLY_PROP_CHARGE_AVG,
	POWER_SUPPLY_PROP_CHARGE_COUNTER,
	POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
	POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
	POWER_SUPPLY_PROP_ENERGY_FULL,
	POWER_SUPPLY_PROP_ENERGY_EMPTY,
	POWER_SUPPLY_PROP_ENERGY_NOW,
	POWER_SUPPLY_PROP_ENERGY_AVG,
	POWER_SUPPLY_PROP_CAPACITY,
	POWER_SUPPLY_PROP_TEMP,
	POWER_SUPPLY_PROP_TEMP_AMBIENT,
	POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
	POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
	POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
	POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
	// Strings from here on.
	POWER_SUPPLY_PROP_MODEL_NAME,
	POWER_SUPPLY_PROP_MANUFACTURER,
	POWER_SUPPLY_PROP_SERIAL_NUMBER,
	// Not a property but the bound, 36 here; it stays right only while it is last.
	POWER_SUPPLY_PROP_COUNT,
};

enum power_supply_type {
	POWER_SUPPLY_TYPE_BATTERY = 0,
	POWER_SUPPLY_TYPE_UPS,
	POWER_SUPPLY_TYPE_MAINS,
	POWER_SUPPLY_TYPE_USB,
};

union power_supply_propval {
	int intval;
	const char *strval;
};

struct power_supply {
	const char *psy_name;
	enum power_supply_type psy_type;
	// Holds prop_count entries; the length is explicit, so no end marker is needed.
	const enum power_supply_property *prop_list;
	size_t prop_count;
	const char **supplies_names; // the supplies this one powers
	size_t supplies_count;
	// The int result is separate from the value, which goes into val: intval for properties below
	// MODEL_NAME, strval from there on.
	int (*read_property)(struct power_supply *psy, enum power_supply_property psp,
			     union power_supply_propval *val);
	void (*supply_changed_op)(struct power_supply *psy);
	struct device *class_dev;
	// Embedded in the record, so the record's memory must outlast any queued or running work.
	struct work_struct change_work;
};

EXTERN_C_BEGIN
extern struct dev_class *power_supply_class;
[[nodiscard]] int power_supply_register(struct device *parent, struct power_supply *psy);
void power_supply_unregister(struct power_supply *psy);
void power_supply_changed(struct power_supply *psy);
// The online value of the first supply that powers this one, else 0.
int power_supply_am_i_supplied(struct power_supply *psy);
// The hot-plug variables of a supply's device.
int power_supply_uevent(struct device *dev, struct uevent_env *env);
// A copy of str with a-z in upper case, or null.
char *kstruprdup(const char *str, gfp_t gfp);
EXTERN_C_END
