#pragma once
// Four-level page tables: entry types, entry bits, the kernel's fixed
// virtual layout and the walks of the kernel's reference directory.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <asm/page.h>

// Entry bits.
#define _PAGE_PRESENT 0x001ul
#define _PAGE_RW 0x002ul
#define _PAGE_USER 0x004ul
#define _PAGE_PWT 0x008ul
#define _PAGE_PCD 0x010ul
#define _PAGE_ACCESSED 0x020ul
#define _PAGE_DIRTY 0x040ul
#define _PAGE_PSE 0x080ul // a large page at the middle or upper level
#define _PAGE_GLOBAL 0x100ul
#define _PAGE_NX (1ul << 63)
#define _PAGE_CACHE_MASK (_PAGE_PWT | _PAGE_PCD)
// Bits 12 to 51: the frame a page or table entry points at.
#define PTE_PFN_MASK 0x000ffffffffff000ul

// Kernel entry values, before masking with __supported_pte_mask.
#define __PAGE_KERNEL 0x8000000000000163ul	       // present, rw, accessed, dirty, global, nx
#define __PAGE_KERNEL_EXEC 0x0000000000000163ul
#define __PAGE_KERNEL_WC 0x800000000000016bul
#define __PAGE_KERNEL_UC_MINUS 0x8000000000000173ul
#define __PAGE_KERNEL_NOCACHE 0x800000000000017bul
#define __PAGE_KERNEL_LARGE 0x80000000000001e3ul
#define __PAGE_KERNEL_LARGE_NOCACHE 0x80000000000001fbul
#define _KERNPG_TABLE 0x063ul
#define _PAGE_TABLE 0x067ul

typedef struct {
	u64 pgprot;
} pgprot_t;
#define __pgprot(x) ((pgprot_t){(u64)(x)})
#define pgprot_val(p) ((p).pgprot)
#define PAGE_KERNEL __pgprot(__PAGE_KERNEL)
#define PAGE_KERNEL_EXEC __pgprot(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_DATA PAGE_KERNEL
#define PAGE_KERNEL_CODE PAGE_KERNEL_EXEC
#define PAGE_KERNEL_WC __pgprot(__PAGE_KERNEL_WC)
#define PAGE_KERNEL_UC_MINUS __pgprot(__PAGE_KERNEL_UC_MINUS)
#define PAGE_KERNEL_NOCACHE __pgprot(__PAGE_KERNEL_NOCACHE)
#define PAGE_KERNEL_LARGE __pgprot(__PAGE_KERNEL_LARGE)
#define PAGE_KERNEL_LARGE_NOCACHE __pgprot(__PAGE_KERNEL_LARGE_NOCACHE)

// Entries of the four levels: top (pgd), upper (pud), middle (pmd), last (pte).
typedef struct {
	u64 pte;
} pte_t;
typedef struct {
	u64 pmd;
} pmd_t;
typedef struct {
	u64 pud;
} pud_t;
typedef struct {
	u64 pgd;
} pgd_t;
static_assert(sizeof(pte_t) == 8 && sizeof(pmd_t) == 8 && sizeof(pud_t) == 8 && sizeof(pgd_t) == 8);

#define pte_val(x) ((x).pte)
#define pmd_val(x) ((x).pmd)
#define pud_val(x) ((x).pud)
#define pgd_val(x) ((x).pgd)
#define __pte(x) ((pte_t){(u64)(x)})
#define __pmd(x) ((pmd_t){(u64)(x)})
#define __pud(x) ((pud_t){(u64)(x)})
#define __pgd(x) ((pgd_t){(u64)(x)})

// The kernel's fixed virtual layout.
#define VMALLOC_START 0xffffc20000000000ul
#define VMALLOC_END 0xffffe1fffffffffful
#define VMEMMAP_START 0xffffe20000000000ul
#define MODULES_VADDR 0xffffffffa0000000ul
#define MODULES_END 0xffffffffff000000ul
// Entries from here on of every top-level table are the kernel's.
#define KERNEL_PGD_INDEX 272

constexpr unsigned int pgd_index(unsigned long a) { return (a >> PGDIR_SHIFT) & 511; }
constexpr unsigned int pud_index(unsigned long a) { return (a >> PUD_SHIFT) & 511; }
constexpr unsigned int pmd_index(unsigned long a) { return (a >> PMD_SHIFT) & 511; }
constexpr unsigned int pte_index(unsigned long a) { return (a >> PAGE_SHIFT) & 511; }
static_assert(pgd_index(PAGE_OFFSET) == KERNEL_PGD_INDEX);
static_assert(pgd_index(__START_KERNEL_map) == 511 && pud_index(__START_KERNEL_map) == 510);

// The end of the next top/upper/middle span after a, capped at end (the
// walks' step; end - 1 keeps a span that ends at the top of memory).
constexpr unsigned long span_end(unsigned long a, unsigned long end, unsigned long size)
{
	unsigned long next = (a + size) & ~(size - 1);
	return next - 1 < end - 1 ? next : end;
}

EXTERN_C_BEGIN
// Entry bits the processor accepts; no-execute is dropped where it has none.
extern u64 __supported_pte_mask;
// The kernel's reference directory (the boot tables).
extern pgd_t init_level4_pgt[512];
// Guards installs of tables into the kernel's reference directory.
extern spinlock_t kernel_pgt_lock;
EXTERN_C_END

static inline bool pte_none(pte_t p) { return !pte_val(p); }
static inline bool pte_present(pte_t p) { return pte_val(p) & (_PAGE_PRESENT | _PAGE_PSE); }
static inline unsigned long pte_pfn(pte_t p) { return (pte_val(p) & PTE_PFN_MASK) >> PAGE_SHIFT; }
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
	return __pte(((u64)pfn << PAGE_SHIFT | pgprot_val(prot)) & __supported_pte_mask);
}
static inline bool pmd_none(pmd_t p) { return !pmd_val(p); }
static inline bool pmd_present(pmd_t p) { return pmd_val(p) & _PAGE_PRESENT; }
static inline bool pmd_large(pmd_t p) { return pmd_val(p) & _PAGE_PSE; }
static inline bool pud_none(pud_t p) { return !pud_val(p); }
static inline bool pud_present(pud_t p) { return pud_val(p) & _PAGE_PRESENT; }
static inline bool pud_large(pud_t p) { return pud_val(p) & _PAGE_PSE; }
static inline bool pgd_none(pgd_t p) { return !pgd_val(p); }
static inline bool pgd_present(pgd_t p) { return pgd_val(p) & _PAGE_PRESENT; }
// A table entry of the kernel half holds no bits but these (the user bit aside).
static inline bool table_entry_bad(u64 v)
{
	return (v & ~PTE_PFN_MASK & ~_PAGE_USER) != _KERNPG_TABLE;
}

// The table an entry points at, through the direct mapping.
static inline pud_t *pgd_table(pgd_t e) { return (pud_t *)__va(pgd_val(e) & PTE_PFN_MASK); }
static inline pmd_t *pud_table(pud_t e) { return (pmd_t *)__va(pud_val(e) & PTE_PFN_MASK); }
static inline pte_t *pmd_table(pmd_t e) { return (pte_t *)__va(pmd_val(e) & PTE_PFN_MASK); }

static inline pgd_t *pgd_offset_k(unsigned long a) { return &init_level4_pgt[pgd_index(a)]; }
static inline pud_t *pud_offset(pgd_t *pgd, unsigned long a) { return pgd_table(*pgd) + pud_index(a); }
static inline pmd_t *pmd_offset(pud_t *pud, unsigned long a) { return pud_table(*pud) + pmd_index(a); }
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long a) { return pmd_table(*pmd) + pte_index(a); }

static inline void set_pte(pte_t *p, pte_t v) { WRITE_ONCE(p->pte, pte_val(v)); }
static inline void set_pmd(pmd_t *p, pmd_t v) { WRITE_ONCE(p->pmd, pmd_val(v)); }
static inline void set_pud(pud_t *p, pud_t v) { WRITE_ONCE(p->pud, pud_val(v)); }
static inline void set_pgd(pgd_t *p, pgd_t v) { WRITE_ONCE(p->pgd, pgd_val(v)); }
static inline pte_t pte_exchange_clear(pte_t *p) { return __pte(__atomic_exchange_n(&p->pte, 0, __ATOMIC_SEQ_CST)); }

// TLB flushes of the running processor.
#ifdef QUARN_HOST
static inline void __flush_tlb_one(unsigned long) {}
static inline void __flush_tlb(void) {}
static inline void __flush_tlb_all(void) {}
#else
static inline void __flush_tlb_one(unsigned long a) { __asm__ __volatile__("invlpg (%0)" : : "r"(a) : "memory"); }
static inline void __flush_tlb(void)
{
	unsigned long cr3;
	__asm__ __volatile__("mov %%cr3, %0\n\tmov %0, %%cr3" : "=r"(cr3) : : "memory");
}
// Global entries too: toggling PGE drops them.
static inline void __flush_tlb_all(void)
{
	unsigned long flags, cr4;
	__asm__ __volatile__("pushfq\n\tpopq %0\n\tcli" : "=r"(flags) : : "memory");
	__asm__ __volatile__("mov %%cr4, %0" : "=r"(cr4));
	__asm__ __volatile__("mov %0, %%cr4" : : "r"(cr4 & ~0x80ul) : "memory");
	__asm__ __volatile__("mov %0, %%cr4" : : "r"(cr4) : "memory");
	__asm__ __volatile__("pushq %0\n\tpopfq" : : "r"(flags) : "memory", "cc");
}
#endif

EXTERN_C_BEGIN
// Every processor's TLB; one processor for now, so the local flush.
void flush_tlb_all(void);
// The last-level entry of a kernel address, its missing tables allocated
// on the way (4 KiB mappings only); null when a table page is not there.
pte_t *kernel_pte_alloc(unsigned long addr);
// Counts of the direct mapping's pages by level (1: 4 KiB, 2: 2 MiB, 3: 1 GiB).
void directmap_count_add(int level, long pages);
// The page-directory lock, taken with interrupts off: guards the counts,
// the directory list and the large entries while they are split.
extern spinlock_t pgd_lock;
extern unsigned long directmap_counts[4];
// Set when the direct mapping uses 1 GiB pages ("gbpages").
extern int directmap_gbpages;
// The kernel entry that maps address and its level (0 none, 1 4 KiB,
// 2 2 MiB, 3 1 GiB); a large or non-present upper entry is returned as is.
pte_t *lookup_address(unsigned long address, int *level);
int directmap_meminfo_lines(char *buf);
int frame_is_ram(unsigned long pfn);
// Maps physical [start, end) in the direct mapping; returns the frame up
// to which it now reaches.
unsigned long init_memory_mapping(unsigned long start, unsigned long end);
// Zones and the page map of their page records, after the boot allocator.
void paging_zones_init(void);
extern int boot_allocator_done;
int devmem_frame_allowed(unsigned long pfn);
// Whether a kernel address is mapped, at every level, to a frame that has
// a page record.
int kernel_address_mapped(unsigned long addr);
// Maps a 2 MiB-aligned physical range into the direct mapping with 2 MiB
// pages; the middle entries it fills must be empty.
void map_extra_kernel_range(unsigned long phys, unsigned long size, pgprot_t prot);
void map_extra_kernel_range_wb(unsigned long phys, unsigned long size);
void map_extra_kernel_range_uc(unsigned long phys, unsigned long size);
// An address space's top-level table with the kernel half filled in, or null.
struct mm_struct;
pgd_t *page_directory_alloc(struct mm_struct *mm);
void page_directory_free(struct mm_struct *mm, pgd_t *pgd);
// Copies the kernel's dynamic-mapping entries into every address space.
void sync_kernel_mappings(void);
// The same, by its memory-management name: the reference directory's
// vmalloc-area top-level entries into every directory that lacks them.
void vmalloc_sync_directories(void);
// An address space's top-level table, its kernel half copied from the
// reference directory, on pgd_list; null when no page is free.
struct mm_struct;
pgd_t *page_directory_alloc(struct mm_struct *mm);
void page_directory_free(struct mm_struct *mm, pgd_t *pgd);
// Every address space's top-level table, under pgd_lock.
extern struct list_head pgd_list;
EXTERN_C_END
