#pragma once
// Test address spaces for in-kernel suites: a kernel thread (never pid 1,
// whose space is the first program's) adopts a fresh space with its own
// top-level table, maps and faults in it as a user task would, and drops
// it after.
#include <quarn/compiler.h>

struct ktest;
struct mm_struct;

EXTERN_C_BEGIN
// The current kernel thread takes a new space as its mm and active mm,
// loads it and gets the user address limit; null (nothing changed) when
// memory is short or the task has a space already.
struct mm_struct *mm_harness_adopt(void);
// Back on the kernel's space with the kernel's limit; the adopted space's
// regions are torn down and its record freed.
void mm_harness_drop(struct mm_struct *mm);
// Runs body(t, mm, arg) in a new kernel thread that has adopted a space,
// and returns when the thread has dropped it.
void mm_harness_run(struct ktest *t, void (*body)(struct ktest *t, struct mm_struct *mm, void *arg), void *arg);

// What a test space takes from the kernel, to compare with a baseline
// after it is dropped.
struct mm_harness_counts {
	long mm_structs; // records in use in their cache
	long regions;
	long directories; // top-level tables on the list
};
void mm_harness_count(struct mm_harness_counts *c);
struct kmem_cache;
long slab_objects_in_use(struct kmem_cache *s);
EXTERN_C_END
