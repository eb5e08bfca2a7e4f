#pragma once
// The kernel log's reader interface: the syslog system call and the files
// built on it.
#include <quarn/compiler.h>
#include <generated/syscall_handlers.h>

enum syslog_action {
	SYSLOG_ACTION_CLOSE = 0,
	SYSLOG_ACTION_OPEN = 1,
	SYSLOG_ACTION_READ = 2,
	SYSLOG_ACTION_READ_ALL = 3,
	SYSLOG_ACTION_READ_CLEAR = 4,
	SYSLOG_ACTION_CLEAR = 5,
	SYSLOG_ACTION_CONSOLE_OFF = 6,
	SYSLOG_ACTION_CONSOLE_ON = 7,
	SYSLOG_ACTION_CONSOLE_LEVEL = 8,
	SYSLOG_ACTION_SIZE_UNREAD = 9,
	SYSLOG_ACTION_SIZE_BUFFER = 10,
};

struct wait_queue_head;

EXTERN_C_BEGIN
// Readers of the log sleep here, pollers wait here; the tick wakes them.
extern struct wait_queue_head syslog_wait;
[[nodiscard]] int do_syslog(int action, char *buf, int len);
EXTERN_C_END
