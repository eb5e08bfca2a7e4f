#pragma once
// The firmware's machine identity (DMI) and the match tables quirk code
// runs against it.
#include <quarn/compiler.h>
#include <quarn/types.h>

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

EXTERN_C_BEGIN
// The number of matching entries; a callback returning non-zero stops the walk.
int dmi_check_system(const struct dmi_system_id *list);
EXTERN_C_END
