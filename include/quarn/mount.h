#pragma once
// References and write access on mounts.
#include <quarn/compiler.h>
#include <quarn/path.h>

struct vfsmount;

EXTERN_C_BEGIN
struct vfsmount *mntget(struct vfsmount *mnt); // none stays none
void mntput(struct vfsmount *mnt);
// 0, or -EROFS when the mount or its filesystem is read-only.
[[nodiscard]] int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
EXTERN_C_END
