#pragma once
// Changing the caching of kernel mappings.
#include <quarn/compiler.h>

EXTERN_C_BEGIN
// Makes every other mapping of the range agree; 0 or a negated error.
[[nodiscard]] int ioremap_apply_cache_attr(unsigned long vaddr, unsigned long size, unsigned long type);
EXTERN_C_END
