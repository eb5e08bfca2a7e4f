#pragma once
// Dentry cookies: a number per file that a profiler records in place of a
// path while it runs.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <generated/syscall_handlers.h>

struct path;
struct dcookie_user;

EXTERN_C_BEGIN
// None when the service could not start.
struct dcookie_user *dcookie_register(void);
void dcookie_unregister(struct dcookie_user *user);
// -EINVAL while no user is registered.
[[nodiscard]] int get_dcookie(struct path *path, unsigned long *cookie);
EXTERN_C_END
