// What error-detection drivers and the NMI path share.
#include <quarn/edac.h>

int edac_op_state = -1;
atomic_t edac_handlers = ATOMIC_INIT(0);
int edac_err_assert;

EXTERN_C_BEGIN
int edac_handler_set(void) { return edac_op_state == EDAC_OPSTATE_POLL ? 0 : atomic_read(&edac_handlers); }
void edac_atomic_assert_error(void) { edac_err_assert++; }
EXTERN_C_END
