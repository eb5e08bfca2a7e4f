// Free and total swap pages, under swap_lock. Kept apart from the slot
// code, so that what only reads them (the commitment check) links alone.
#include <quarn/swap.h>

EXTERN_C_BEGIN
long swap_pages_free;
long swap_pages_total;
EXTERN_C_END
