#pragma once
// File locks and leases as the open-file code sees them.
#include <quarn/compiler.h>

struct file;

EXTERN_C_BEGIN
// Drops every lock and lease held through the file, at its release.
void locks_release_file(struct file *file);
EXTERN_C_END
