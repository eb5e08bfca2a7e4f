#pragma once
// A page provider for host tests of the slab allocator: naturally aligned
// blocks from one arena, with compound-page marks, live counts and
// injected failures.
#include "../slub.h"

// Pages handed out and not yet freed.
long fake_pages_live(void);
// The next n block allocations fail.
void fake_pages_fail_next(int n);
// Blocks freed with another order than they were allocated with.
long fake_pages_order_errors(void);
// Back to the state before any test: every cache forgotten, every page
// free; then the allocator's start-up with the given processor count and
// the text of a slub_debug option (null: none).
void slab_test_boot(int cpus, const char *slub_debug_option = nullptr);
// Every general cache shrunk: what is left holds objects.
void slab_test_shrink_all(void);
