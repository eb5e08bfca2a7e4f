#pragma once
// Magic system-request keys: an action per key, run from the keyboard,
// a serial break or /proc/sysrq-trigger when the sysrq setting enables
// its group.
#include <quarn/compiler.h>
#include <quarn/types.h>

// Groups of the sysrq setting; 1 enables every key.
#define SYSRQ_ENABLE_LOG 0x0002
#define SYSRQ_ENABLE_KEYBOARD 0x0004
#define SYSRQ_ENABLE_DUMP 0x0008
#define SYSRQ_ENABLE_SYNC 0x0010
#define SYSRQ_ENABLE_REMOUNT 0x0020
#define SYSRQ_ENABLE_SIGNAL 0x0040
#define SYSRQ_ENABLE_BOOT 0x0080 // reboot and power off
#define SYSRQ_ENABLE_RTNICE 0x0100

struct tty_struct;
struct file;

struct sysrq_key_op {
	void (*handler)(int key, struct tty_struct *tty);
	const char *help_msg; // its capital letter names the key
	const char *action_msg;
	int enable_mask; // 0: only when every key is enabled
};

EXTERN_C_BEGIN
// kernel.sysrq: 0 off, 1 everything, else a mask of the groups.
extern int sysrq_enabled;
// Runs the key when sysrq is on and its group enabled.
void handle_sysrq(int key, struct tty_struct *tty);
// Runs the key; with check 0 whatever the setting says. A key without an
// action prints the help line.
void sysrq_dispatch_key(int key, struct tty_struct *tty, int check);
// 0, or -1 when the key's entry is taken (register) or holds another
// action (unregister).
[[nodiscard]] int register_sysrq_key(int key, struct sysrq_key_op *op);
[[nodiscard]] int unregister_sysrq_key(int key, struct sysrq_key_op *op);
// /proc/sysrq-trigger: the first byte written runs as a key, unchecked.
ssize_t sysrq_trigger_write(struct file *file, const char *buf, size_t count, long long *ppos);
EXTERN_C_END
