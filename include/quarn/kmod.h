#pragma once
// Asking the user-mode loader for a module by name.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// 0 once the loader has run, or a negated error.
int request_module(const char *fmt, ...) __printf(1, 2);
EXTERN_C_END

// Running a user-mode helper program.
#include <quarn/gfp.h>
struct subprocess_info;
enum umh_wait {
	UMH_NO_WAIT = -1, // the request is freed by the helper side
	UMH_WAIT_EXEC = 0, // until the program has been executed
	UMH_WAIT_PROC = 1, // until it has exited
};
EXTERN_C_BEGIN
struct subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp, gfp_t gfp_mask);
// Consumes the request.
[[nodiscard]] int call_usermodehelper_exec(struct subprocess_info *info, enum umh_wait wait);
EXTERN_C_END
