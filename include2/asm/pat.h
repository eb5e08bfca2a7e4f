#pragma once
// The memory-type layer: which caching each physical range is mapped with.
#include <quarn/compiler.h>
#include <quarn/types.h>

EXTERN_C_BEGIN
// req_type ~0ul asks for the range's present type; 0 or a negated error.
[[nodiscard]] int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type);
[[nodiscard]] int free_memtype(u64 start, u64 end);
// "write-back", "write-combining", "uncached-minus", "uncached" or "broken".
const char *memtype_name(unsigned long type);
void pat_cpu_init(void);
// Whether /dev/mem may map the range (1) or not (0); on 1 *prot carries
// the granted cache type, which the direct mapping now shares.
int devmem_range_check(void *file, unsigned long pfn, unsigned long size, unsigned long *prot);
// The /dev/mem hooks: the protection a mapping takes, the type check when
// it is opened and the release when it is closed.
unsigned long devmem_access_prot(void *file, unsigned long pfn, unsigned long size, unsigned long prot);
void devmem_memtype_check(unsigned long pfn, unsigned long size, unsigned long prot);
void devmem_memtype_release(unsigned long pfn, unsigned long size);
EXTERN_C_END
