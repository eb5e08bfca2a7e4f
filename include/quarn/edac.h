#pragma once
// State that error-detection drivers and the NMI path share.
#include <quarn/atomic.h>
#include <quarn/compiler.h>

#define EDAC_OPSTATE_POLL 0

EXTERN_C_BEGIN
extern int edac_op_state; // -1 until a driver sets it
extern atomic_t edac_handlers;
extern int edac_err_assert;
// 0 in polling mode, else the number of registered handlers.
int edac_handler_set(void);
void edac_atomic_assert_error(void);
EXTERN_C_END
