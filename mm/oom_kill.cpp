// The out-of-memory killer. Victim choice comes later; until then the
// locks are always free and nothing is killed.
#include <quarn/compiler.h>
#include "page_alloc_internal.h"

extern "C" int oom_zones_lock(struct zonelist *, gfp_t) { return 1; }
extern "C" void oom_zones_unlock(struct zonelist *, gfp_t) {}
extern "C" void oom_handle(struct zonelist *, gfp_t, int) {}
