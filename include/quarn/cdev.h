#pragma once
// Character devices as open files hold them.
#include <quarn/compiler.h>

struct cdev;

EXTERN_C_BEGIN
void cdev_put(struct cdev *p);
EXTERN_C_END
