#pragma once
// Virtually contiguous kernel areas in the vmalloc space: buffers built of
// single pages, mappings of a caller's pages, and ranges reserved for
// device mappings and modules. Every area ends in one unmapped guard page.
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <asm/pgtable.h>

struct page;

#define VM_AREA_IOREMAP 0x01ul // device mapping, aligned to its own size
#define VM_AREA_VMALLOC 0x02ul // made by vmalloc, owns its pages
#define VM_AREA_VMAP 0x04ul    // made by vmap
#define VM_AREA_USER 0x08ul    // may be mapped into user space
#define VM_AREA_VPAGES 0x10ul  // the page array itself came from vmalloc

struct vm_struct {
	struct vm_struct *next; // on vm_area_list, by address
	void *addr;
	unsigned long size; // the guard page included while on the list
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	unsigned long phys_addr; // an ioremap area's physical start
	void *caller;
};

EXTERN_C_BEGIN
extern struct vm_struct *vm_area_list;
extern rwlock_t vm_area_list_lock;

struct vm_struct *get_vm_area_core(unsigned long size, unsigned long flags, unsigned long start,
				   unsigned long end, int node, gfp_t gfp, void *caller);
struct vm_struct *get_vm_area_any(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_for_caller(unsigned long size, unsigned long flags, void *caller);
struct vm_struct *get_vm_area_on_node(unsigned long size, unsigned long flags, int node, gfp_t gfp);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end);
// Unmaps and unlinks the area starting at addr; the record is the caller's.
struct vm_struct *vm_area_remove(const void *addr);
void free_vm_area(struct vm_struct *area);
struct vm_struct *alloc_vm_area(unsigned long size);

[[nodiscard]] int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page ***cursor);
void unmap_vm_range(unsigned long addr, unsigned long size);

void *vmalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *__vmalloc(unsigned long size, gfp_t gfp, pgprot_t prot);
void *vmalloc_32(unsigned long size);
void *vmalloc_executable(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *vmalloc_node_core(unsigned long size, gfp_t gfp, pgprot_t prot, int node, void *caller);
void *vmalloc_populate_area(struct vm_struct *area, gfp_t gfp, pgprot_t prot, int node,
			    void *caller);
void *vmalloc_populate(struct vm_struct *area, gfp_t gfp, pgprot_t prot);
void vfree(const void *addr);
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);

// The kernel-memory device's reads and writes of the vmalloc space: holes
// between areas read as zeros and swallow writes.
long vmalloc_area_read(char *buf, const char *addr, unsigned long count);
long vmalloc_area_write(const char *buf, char *addr, unsigned long count);
// One line of /proc/vmallocinfo into buf; returns its length.
int vmallocinfo_show_line(const struct vm_struct *area, char *buf, int size);
EXTERN_C_END
