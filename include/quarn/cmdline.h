#pragma once
// Option strings: integers, integer lists with ranges, sizes with K/M/G.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
EXTERN_C_END
