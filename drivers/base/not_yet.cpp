// Stand-ins until managed resources exist: nothing is ever managed, so
// there is nothing to release.
#include "base.h"

EXTERN_C_BEGIN
int devres_release_all(struct device *dev) { return 0; }
EXTERN_C_END
