#pragma once
// What the keyboard's files share.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
void vt_keymaps_init(void);
bool vt_func_buf_is_builtin(const char *p);
// AT scan codes for a key code in raw mode; the count queued.
int vt_emulate_raw(unsigned keycode, int up, unsigned char *out);
EXTERN_C_END
