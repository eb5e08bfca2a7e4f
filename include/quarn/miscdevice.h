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
	struct list_head link; // the registry's
	struct device *parent;
	struct device *node_device; // the class device made on registration
};

#define MISC_MAJOR 10

struct seq_operations;

EXTERN_C_BEGIN
// 0, -EBUSY for a minor in use or none left, or the class device's error.
[[nodiscard]] int misc_register(struct miscdevice *misc);
// 0, or -EINVAL for a device not registered.
[[nodiscard]] int misc_deregister(struct miscdevice *misc);
// The lines of /proc/misc: "minor name", newest first.
extern const struct seq_operations misc_seq_ops;
EXTERN_C_END
