#pragma once
// What the process filesystem keeps for others to set.
#include <quarn/compiler.h>

struct file;
struct mm_struct;

EXTERN_C_BEGIN
// The executable-file reference of an address space (the "exe" link).
void mm_exe_file_set(struct mm_struct *mm, struct file *file);
EXTERN_C_END
