#pragma once
// Misc character devices: one major shared by small drivers, each given a
// minor of its own on registration.
#include <quarn/compiler.h>
#include <quarn/list.h>

#define MISC_DYNAMIC_MINOR 255 // ask for any free minor

struct file_operations;
struct device;

struct miscdevice {
	int minor; // MISC_DYNAMIC_MINOR until registered
	const char *name;
	const struct file_operations *fops;
	struct list_head list; // the registry's
	struct device *parent;
	struct device *this_device;
};

EXTERN_C_BEGIN
[[nodiscard]] int misc_register(struct miscdevice *misc);
[[nodiscard]] int misc_deregister(struct miscdevice *misc);
EXTERN_C_END
