/*
 * Declares the one node type and the calls shared by both resource trees; the request and release
 * macros at the end differ only in which root they pass, ioport_resource or iomem_resource.
 */
#pragma once
// Trees of claimed I/O-port and physical-address ranges. Children of a
// node are kept in ascending order of start and never overlap.
#include <quarn/compiler.h>

struct resource {
	// With both ends included, 8 ports from 0x3f8 end at 0x3ff, and the length is end - start + 1.
	u64 start, end; // inclusive
	const char *name;
	unsigned long flags;
	struct resource *parent, *sibling, *child;
};

#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
// Covers the four bits 0x100 to 0x800 above, so masking flags with it leaves only the type.
#define IORESOURCE_TYPE_BITS 0x00000f00
#define IORESOURCE_READONLY 0x00002000
#define IORESOURCE_CACHEABLE 0x00004000
#define IORESOURCE_RANGELENGTH 0x00008000
#define IORESOURCE_SHADOWABLE 0x00010000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_AUTO 0x40000000
#define IORESOURCE_PREFETCH 0x00001000
#define IORESOURCE_SIZEALIGN 0x00020000
#define IORESOURCE_STARTALIGN 0x00040000
// Too large for int, so the constant is unsigned and widens into the 64-bit flags without setting
// the upper bits.
#define IORESOURCE_BUSY 0x80000000

// The callback returns nothing, so it can answer only through res or whatever data points to.
typedef void (*resource_align_fn)(void *data, struct resource *res, u64 size, u64 align);

EXTERN_C_BEGIN
extern struct resource ioport_resource;
extern struct resource iomem_resource;

[[nodiscard]] int request_resource(struct resource *root, struct resource *res);
[[nodiscard]] int release_resource(struct resource *res);
[[nodiscard]] int insert_resource(struct resource *parent, struct resource *res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *res);
[[nodiscard]] int allocate_resource(struct resource *root, struct resource *res, u64 size, u64 min,
				    u64 max, u64 align, resource_align_fn alignf, void *data);
[[nodiscard]] int adjust_resource(struct resource *res, u64 start, u64 size);
u64 resource_alignment(const struct resource *res);
// Here n is a length, where struct resource holds an inclusive end.
struct resource *__request_region(struct resource *parent, u64 start, u64 n, const char *name);
void __release_region(struct resource *parent, u64 start, u64 n);
[[nodiscard]] int __check_region(struct resource *parent, u64 start, u64 n);
int reserve_setup(char *str);
// Walks the tree of the root in the sequence's private pointer.
struct seq_operations;
extern const struct seq_operations resource_op;
EXTERN_C_END

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name))
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name))
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
