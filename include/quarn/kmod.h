#pragma once
// Asking the user-mode loader for a module by name.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// The loader's wait status (0: it loaded the module), or a negated error.
int request_module(const char *fmt, ...) __printf(1, 2);
EXTERN_C_END

// Running a user-mode helper program, from the "khelper" thread.
#include <quarn/gfp.h>
struct umh_request;
struct key;
struct file;
enum umh_wait {
	UMH_NO_WAIT = -1, // the request is freed by the helper side
	UMH_WAIT_EXEC = 0, // until the program has been executed
	UMH_WAIT_PROC = 1, // until it has exited
};
EXTERN_C_BEGIN
// A new request, or null when memory is short.
struct umh_request *call_usermodehelper_setup(char *path, char **argv, char **envp, gfp_t gfp_mask);
void call_usermodehelper_setkeys(struct umh_request *info, struct key *session_keyring);
// Called with the argument and environment vectors before the request is freed.
void call_usermodehelper_setcleanup(struct umh_request *info, void (*cleanup)(char **argv, char **envp));
// The write end of a pipe that becomes the program's standard input.
[[nodiscard]] int call_usermodehelper_stdinpipe(struct umh_request *info, struct file **filp);
void call_usermodehelper_freeinfo(struct umh_request *info);
// Consumes the request. UMH_WAIT_EXEC: 0 or the exec error; UMH_WAIT_PROC:
// the program's wait status or a negated error; UMH_NO_WAIT: 0.
[[nodiscard]] int call_usermodehelper_exec(struct umh_request *info, enum umh_wait wait);
// Runs the program with a pipe to its standard input, until it executed.
[[nodiscard]] int call_usermodehelper_pipe(char *path, char **argv, char **envp, struct file **filp);
// Makes the "khelper" workqueue; the start-up cannot go on without it.
void usermodehelper_init(void);
EXTERN_C_END
