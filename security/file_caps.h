// Capabilities stored on a program file in "security.capability": the
// value's layout and its decoding for exec. Little-endian 32-bit words:
// the revision and flags, then permitted and inheritable per capability word.
#pragma once
#include <quarn/capability.h>

#define XATTR_NAME_CAPS "security.capability"
#define XATTR_CAPS_SZ 20
#define VFS_CAP_REVISION_MASK 0xff000000u
#define VFS_CAP_REVISION_1 0x01000000u
#define VFS_CAP_U32_1 1
#define XATTR_CAPS_SZ_1 (4 + 8 * VFS_CAP_U32_1)
#define VFS_CAP_REVISION_2 0x02000000u
#define VFS_CAP_U32_2 2
#define XATTR_CAPS_SZ_2 (4 + 8 * VFS_CAP_U32_2)
#define VFS_CAP_FLAGS_EFFECTIVE 0x1u

EXTERN_C_BEGIN
// Decodes a value of size bytes against the caller's bounding and
// inheritable sets into the new permitted set and the effective flag.
[[nodiscard]] int cap_from_disk(const void *value, int size, const struct task_struct *caller,
				kernel_cap_t *permitted, bool *effective);
// The exec step after reading the attribute: size is what the read gave
// (a negative error when it failed). 0 or an error; on an error the new
// set is empty and the flag clear.
[[nodiscard]] int file_caps_from_value(const char *filename, const void *value, int size,
				       kernel_cap_t *permitted, bool *effective);
EXTERN_C_END
