#pragma once
// The frame-buffer client notifier: one blocking chain that clients (a
// backlight, a console) hang on; its callbacks may sleep.
#include <quarn/notifier.h>

EXTERN_C_BEGIN
int fb_register_client(struct notifier_block *nb);
int fb_unregister_client(struct notifier_block *nb);
int fb_notifier_call_chain(unsigned long val, void *v);
EXTERN_C_END
