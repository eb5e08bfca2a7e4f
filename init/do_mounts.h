#pragma once
// The root filesystem, prepared when the archive holds no first program.
#include <quarn/compiler.h>
#include <quarn/blockdev.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
extern u32 root_dev;
void prepare_root(void);
// "major:minor", an encoded number in hexadecimal, "/dev/nfs", "/dev/ram"
// or a disk name after "/dev/" to a device number; 0 when none.
u32 device_from_text(const char *text);
void mount_root_from_list(const char *name, int flags);
void mount_root_device(void);
int root_mount_flags_get(void);

// The initial RAM disk: 1 when it ran and the real root is mounted.
int load_initrd(void);
int load_ramdisk_disk(int n);
int load_ramdisk_image(const char *from);
void ask_for_floppy(const char *what);
EXTERN_C_END
