#pragma once
// Magic system-request keys: an action per key, run from the keyboard
// when the sysrq mask enables its group.
#include <quarn/compiler.h>

// Groups of the sysrq mask.
#define SYSRQ_ENABLE_BOOT 0x0080 // reboot and power off

struct tty_struct;

struct sysrq_key_op {
	void (*handler)(int key, struct tty_struct *tty);
	const char *help_msg;
	const char *action_msg;
	int enable_mask;
};

EXTERN_C_BEGIN
// Runs the action of key on behalf of tty (none: the foreground console).
void handle_sysrq(int key, struct tty_struct *tty);
[[nodiscard]] int register_sysrq_key(int key, struct sysrq_key_op *op);
[[nodiscard]] int unregister_sysrq_key(int key, struct sysrq_key_op *op);
EXTERN_C_END
