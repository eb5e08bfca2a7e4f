#pragma once
// Program formats: what the rest of the kernel sets for them.
#include <quarn/compiler.h>

struct mm_struct;

EXTERN_C_BEGIN
// Whether a program whose ids changed may dump core (0 no, 1 yes, 2 root only).
extern int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value);
EXTERN_C_END
