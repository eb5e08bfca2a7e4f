// What error-detection drivers and the NMI path share.
#include <quarn/edac.h>
#include <quarn/export.h>

// Shared error-reporting state: a mode, a handler count and an error counter. edac_handler_set
// returns the handler count, but 0 in polling mode whatever the count.
int edac_op_state = -1;
EXPORT_SYMBOL(edac_op_state);
atomic_t edac_handlers = ATOMIC_INIT(0);
EXPORT_SYMBOL(edac_handlers);
int edac_err_assert;
EXPORT_SYMBOL(edac_err_assert);

EXTERN_C_BEGIN
int edac_handler_set(void) { return edac_op_state == EDAC_OPSTATE_POLL ? 0 : atomic_read(&edac_handlers); }
EXPORT_SYMBOL(edac_handler_set);
void edac_atomic_assert_error(void) { edac_err_assert++; }
EXPORT_SYMBOL(edac_atomic_assert_error);
EXTERN_C_END
