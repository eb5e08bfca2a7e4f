#pragma once
// What the virtual-console files share among themselves.
#include <quarn/vt.h>

struct tty_struct;

EXTERN_C_BEGIN
extern int vt_printable;
extern int vt_softcursor_saved;
extern int vt_underline_color;
extern int vt_italic_color;
// The driver console n is bound to (the default when none is).
const struct consw *vt_driver_for(int n);
void vt_get_owner(const struct consw *csw);
void vt_put_owner(const struct consw *csw);
// Erase in display: 0 cursor to end, 1 start to cursor, 2 all.
void vt_erase_display(struct vc_data *vc, int how);
// Publishes the flip buffer's tail and hands it over without delay.
void vt_flip_push_now(struct tty_struct *tty);
// The console work's switch: hides the cursor and starts the change.
void vt_console_work_switch(int want);
EXTERN_C_END
