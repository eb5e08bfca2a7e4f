#pragma once
// A string split at blanks into a null-terminated word array.
#include <quarn/compiler.h>
#include <quarn/gfp.h>

EXTERN_C_BEGIN
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
EXTERN_C_END
