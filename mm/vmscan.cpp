// Page reclaim. The reclaim threads and direct reclaim come later; until
// then nothing is reclaimed and no thread is woken.
#include <quarn/compiler.h>
#include "page_alloc_internal.h"

extern "C" void kswapd_wake(struct zone *, int) {}
extern "C" unsigned long reclaim_pages_direct(struct zonelist *, int, gfp_t) { return 0; }
