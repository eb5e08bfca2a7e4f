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
int try_acquire_console_sem(void);
void release_console_sem(void);
EXTERN_C_END
