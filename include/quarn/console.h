#pragma once
// Registered consoles: each receives kernel log output through its write.
#include <quarn/compiler.h>

struct tty_driver;

struct console {
	char name[16];
	void (*write)(struct console *, const char *, unsigned);
	int (*read)(struct console *, char *, unsigned);
	struct tty_driver *(*device)(struct console *, int *);
	void (*unblank)(void);
	int (*setup)(struct console *, char *);
	int (*early_setup)(void);
	short flags;
	short index;
	int cflag;
	void *data;
	struct console *next;
};

#define CONSOLE_REPLAY 0x1
#define CONSOLE_PREFERRED 0x2
#define CONSOLE_ENABLED 0x4
#define CONSOLE_BOOT 0x8
#define CONSOLE_ANY_CPU 0x10

EXTERN_C_BEGIN
extern struct console *console_drivers;
extern struct console *fallback_console;
void register_console(struct console *);
int unregister_console(struct console *);
void acquire_console_sem(void);
[[nodiscard]] int try_acquire_console_sem(void);
void release_console_sem(void);
void console_stop(struct console *);
void console_start(struct console *);
void console_conditional_schedule(void);
int is_console_locked(void);
struct tty_driver *console_device(int *index);
[[nodiscard]] int console_choice_add(const char *name, int index, char *options);
int console_choice_rename(const char *name, int index, const char *new_name, int new_index,
			  char *options);
extern int console_set_on_cmdline;
extern int console_suspend_enabled;
EXTERN_C_END
