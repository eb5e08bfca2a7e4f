// Stand-ins for the routines of this folder that are not built yet. Each
// goes when its owner lands.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/memory.h>
#include <quarn/writeback.h>
#include <quarn/file.h>
#include "mmap_internal.h"
#include "page_alloc_internal.h"

EXTERN_C_BEGIN
// Swap areas: none, so no free or total swap.
long swap_pages_free;
// Swap areas: none, so no free or total swap.
long swap_pages_total;
EXTERN_C_END
