#pragma once
// The firmware's machine identity (DMI) and the match tables quirk code
// runs against it.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>

enum dmi_field {
	DMI_NONE,
	DMI_BIOS_VENDOR,
	DMI_BIOS_VERSION,
	DMI_BIOS_DATE,
	DMI_SYS_VENDOR,
	DMI_PRODUCT_NAME,
	DMI_PRODUCT_VERSION,
	DMI_PRODUCT_SERIAL,
	DMI_PRODUCT_UUID,
	DMI_BOARD_VENDOR,
	DMI_BOARD_NAME,
	DMI_BOARD_VERSION,
	DMI_BOARD_SERIAL,
	DMI_BOARD_ASSET_TAG,
	DMI_CHASSIS_VENDOR,
	DMI_CHASSIS_TYPE,
	DMI_CHASSIS_VERSION,
	DMI_CHASSIS_SERIAL,
	DMI_CHASSIS_ASSET_TAG,
	DMI_STRING_MAX,
};

// A slot of 0 tests nothing.
struct dmi_strmatch {
	u8 slot;
	const char *substr;
};

// A table ends with an entry whose ident is empty.
struct dmi_system_id {
	int (*callback)(const struct dmi_system_id *);
	const char *ident;
	struct dmi_strmatch matches[4];
	void *driver_data;
};

#define DMI_MATCH(a, b) {(a), (b)}

// Device types beside the firmware's on-board device types (bit 7 cleared).
enum dmi_device_type {
	DMI_DEV_TYPE_ANY = 0,
	DMI_DEV_TYPE_IPMI = -1,
	DMI_DEV_TYPE_OEM_STRING = -2,
};

// Records live in the DMI pool for the life of the system.
struct dmi_device {
	struct list_head list;
	int type;
	const char *name;
	void *device_data; // the IPMI record's copy of its structure
};

// Every structure opens with this; the string area follows length bytes on.
struct __packed dmi_header {
	u8 type;
	u8 length;
	u16 handle;
};
static_assert(sizeof(struct dmi_header) == 4);

EXTERN_C_BEGIN
extern int dmi_available;
// Early start-up, before the allocators: finds, checks and decodes the table.
void dmi_scan_bios_area(void);
// The number of matching entries; a callback returning non-zero stops the walk.
int dmi_check_system(const struct dmi_system_id *list);
// The identity string of a slot, or null when the firmware gave none.
const char *dmi_get_system_info(int field);
int dmi_name_in_vendors(const char *str);
// The next record after from (from the start when null); type 0 and a null
// name match any.
const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from);
// Calls decode for each whole structure of the table; 0, or -1 without a table.
int dmi_walk(void (*decode)(const struct dmi_header *));
// The year of a date slot ("mm/dd/yy" or "mm/dd/yyyy"): -1 when missing, 0
// when unreadable.
int dmi_get_year(int field);
EXTERN_C_END
