#pragma once
// Firmware images that drivers ask for by name. The kernel keeps no image
// store: a loader in user space writes each requested image into a
// temporary device of the class "firmware".
#include <quarn/compiler.h>
#include <quarn/types.h>

#define FIRMWARE_NAME_MAX 30 // 29 characters and the NUL
#define FW_ACTION_NOHOTPLUG 0
#define FW_ACTION_HOTPLUG 1

struct device;
struct module;

struct firmware {
	u64 size;
	u8 *data;
};

EXTERN_C_BEGIN
// 0 and the image in *fw, or an error and null in *fw.
[[nodiscard]] int request_firmware(const struct firmware **fw, const char *name, struct device *device);
// Runs the request in a thread of its own and hands the image (null on
// failure) to cont, which must copy what it keeps.
[[nodiscard]] int request_firmware_nowait(struct module *module, int uevent, const char *name, struct device *device,
					  void *context, void (*cont)(const struct firmware *fw, void *context));
void release_firmware(const struct firmware *fw);
EXTERN_C_END
