#pragma once
// Splicing between files through a pipe's pages.
#include <quarn/compiler.h>
#include <quarn/fs.h>

EXTERN_C_BEGIN
// From in at *ppos into out through an internal pipe; *ppos moves by what
// was sent.
long splice_direct(struct file *in, loff_t *ppos, struct file *out, size_t len, unsigned int flags);
EXTERN_C_END
