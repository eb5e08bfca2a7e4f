#pragma once
// The filesystem of pseudo-terminal slave nodes, as the pty driver uses it.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define DEVPTS_DEFAULT_MODE 0600

// Index allocation, slave nodes and look-ups are declared in <quarn/tty.h>.
// The owner and mode new nodes get, from a mount's option text.
struct devpts_options {
	int uid_set, gid_set;
	u32 uid, gid;
	unsigned int mode;
};
EXTERN_C_BEGIN
// 0 with opts filled, or -EINVAL with opts untouched.
[[nodiscard]] int devpts_parse_options(char *data, struct devpts_options *opts);
EXTERN_C_END
