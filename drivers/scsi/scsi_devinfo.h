#pragma once
// The device-information list's pure parts, for its host tests too.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Whether a list row (vendor 8, model 16 bytes) matches a unit's INQUIRY
// strings; compatible rows are NUL-ended prefixes.
unsigned scsi_devinfo_match(const char *entry_vendor, const char *entry_model, int compatible, const char *vendor,
			    const char *model);
[[nodiscard]] int scsi_dev_info_list_add(int compatible, const char *vendor, const char *model, const char *strflags,
					 unsigned flags);
[[nodiscard]] int scsi_dev_info_list_add_str(char *dev_list);
EXTERN_C_END
