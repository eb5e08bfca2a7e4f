#pragma once
// The page record: one of 64 bytes for every 4 KiB frame, in the page map
// at a fixed kernel address, so that a frame and its record convert into
// each other by arithmetic. Every page is in the direct mapping, so a
// page's kernel address is always at hand.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/gfp.h>
#include <quarn/atomic.h>
#include <quarn/list.h>
#include <quarn/rbtree.h>
#include <quarn/rwsem.h>
#include <quarn/mutex.h>
#include <quarn/cpumask.h>
#include <quarn/prio_tree.h>

#include <asm/page.h>
#include <asm/pgtable.h>

struct address_space;
struct kmem_cache;
struct file;
struct core_state;
struct kioctx;

struct page {
	// bits 0-18 page flags (enum pageflags), bits 62-63 the zone index
	unsigned long flags;
	// 0 while free or on a per-CPU list; a tail page uses its head's
	atomic_t ref_count;
	union {
		atomic_t mapcount; // page-table mappings minus one: -1 unmapped
		struct {	   // a slab page
			u16 inuse;
			u16 objects;
		};
	};
	union {
		struct {
			// free order on the buddy lists, migrate type on a per-CPU
			// list, owner data with PG_private, swap entry in the swap cache
			unsigned long private_;
			// a page-cache page's address_space; bit 0 set: an anon_vma
			struct address_space *mapping;
		};
		spinlock_t ptl;		  // a last-level page-table page
		struct kmem_cache *slab;  // a slab page
		struct page *first_page;  // a tail page of a compound page
	};
	union {
		unsigned long index; // offset in the mapping, in pages
		void *freelist;	     // a slab page's first free object
	};
	// LRU, free, per-CPU or partial list; in the second page of a compound
	// page: the destructor in next, the order in prev
	struct list_head lru;
};
static_assert(sizeof(struct page) == 64);
static_assert(__builtin_offsetof(struct page, private_) == 16 && __builtin_offsetof(struct page, index) == 40);

EXTERN_C_BEGIN
void *page_address(const struct page *page);
struct page *virt_to_page(const void *addr);
struct page *pfn_to_page(unsigned long pfn);
unsigned long page_to_pfn(const struct page *page);
EXTERN_C_END

// Where the page records live: a fixed kernel address; host tests put a
// buffer in its place (tools/host/shims.cpp).
#ifdef QUARN_HOST
EXTERN_C_BEGIN
extern struct page *host_vmemmap;
EXTERN_C_END
#define vmemmap host_vmemmap
#else
#define vmemmap ((struct page *)VMEMMAP_START)
#endif

static inline unsigned long __page_to_pfn(const struct page *page) { return (unsigned long)(page - vmemmap); }
static inline struct page *__pfn_to_page(unsigned long pfn) { return vmemmap + pfn; }

#ifndef QUARN_HOST
// The kernel computes these in place; host tests give their own page maps
// through the functions.
static inline struct page *__virt_to_page(const void *addr) { return __pfn_to_page(PFN_DOWN(__pa(addr))); }
static inline void *__page_address(const struct page *page) { return __va(PFN_PHYS(__page_to_pfn(page))); }
#define pfn_to_page(pfn) __pfn_to_page(pfn)
#define page_to_pfn(page) __page_to_pfn(page)
#define virt_to_page(addr) __virt_to_page(addr)
#define page_address(page) __page_address(page)
#endif

static inline unsigned long offset_in_page(const void *p) { return (unsigned long)p & ~PAGE_MASK; }

// Address spaces and their regions.

// Region flags (vm_flags).
#define VM_READ 0x00000001ul
#define VM_WRITE 0x00000002ul
#define VM_EXEC 0x00000004ul
#define VM_SHARED 0x00000008ul
#define VM_MAYREAD 0x00000010ul // rights mprotect may grant
#define VM_MAYWRITE 0x00000020ul
#define VM_MAYEXEC 0x00000040ul
#define VM_MAYSHARE 0x00000080ul
#define VM_GROWSDOWN 0x00000100ul
#define VM_PFNMAP 0x00000400ul // raw frames without page records
#define VM_DENYWRITE 0x00000800ul
#define VM_EXECUTABLE 0x00001000ul
#define VM_LOCKED 0x00002000ul
#define VM_IO 0x00004000ul
#define VM_SEQ_READ 0x00008000ul
#define VM_RAND_READ 0x00010000ul
#define VM_DONTCOPY 0x00020000ul
#define VM_DONTEXPAND 0x00040000ul
#define VM_RESERVED 0x00080000ul
#define VM_ACCOUNT 0x00100000ul // charged to vm_committed_space
#define VM_NORESERVE 0x00200000ul
#define VM_HUGETLB 0x00400000ul
#define VM_NONLINEAR 0x00800000ul
#define VM_INSERTPAGE 0x02000000ul
#define VM_ALWAYSDUMP 0x04000000ul
#define VM_CAN_NONLINEAR 0x08000000ul
#define VM_MIXEDMAP 0x10000000ul
// Regions that are never merged.
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_RESERVED | VM_PFNMAP)
static_assert(VM_SPECIAL == 0xc4400);

// The fault record handed to a region's fault and page_mkwrite operations.
#define FAULT_FLAG_WRITE 0x01u
#define FAULT_FLAG_NONLINEAR 0x02u
#define FAULT_FLAG_MKWRITE 0x04u
struct vm_fault {
	unsigned int flags;
	unsigned long pgoff;
	void *virtual_address; // user address rounded down to a page
	struct page *page;     // out: the page found, with a reference
};

// Fault result bits.
#define VM_FAULT_OOM 0x0001
#define VM_FAULT_SIGBUS 0x0002
#define VM_FAULT_MAJOR 0x0004
#define VM_FAULT_WRITE 0x0008 // copy-on-write broken or write access granted
#define VM_FAULT_NOPAGE 0x0100 // the operation installed the entry itself
#define VM_FAULT_LOCKED 0x0200
#define VM_FAULT_ERROR (VM_FAULT_OOM | VM_FAULT_SIGBUS)

struct vm_area_struct;
// Every slot is optional. A region whose table has close never merges.
struct vm_operations {
	void (*open)(struct vm_area_struct *vma);  // on copy and split
	void (*close)(struct vm_area_struct *vma);
	int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
};

// The reverse-map anchor of anonymous pages. The low bit of head.next
// marks it locked by mm_lock_all.
struct anon_vma {
	spinlock_t lock; // "&anon_vma->lock"
	struct list_head head; // regions, through their anon_vma_node
};

// One region: a page-aligned range mapped to a file or to anonymous memory.
// Bounds and links change under the space's mmap_sem held for writing.
struct vm_area_struct {
	struct mm_struct *vm_mm;
	unsigned long vm_start;
	unsigned long vm_end; // first address after the region
	struct vm_area_struct *vm_next; // address order
	unsigned long vm_page_prot;
	unsigned long vm_flags;
	struct rb_node vm_rb; // in vma_tree, keyed by vm_end
	// the file mapping's index (under its i_mmap_lock)
	union {
		struct raw_prio_tree_node prio_tree_node;
		struct {
			struct list_head list; // nonlinear regions, or sharers of one node
			void *parent;
			struct vm_area_struct *head;
		} vm_set;
	} vm_shared_link;
	struct list_head anon_vma_node; // under anon_vma->lock
	struct anon_vma *anon_vma;
	const struct vm_operations *vm_ops;
	unsigned long vm_pgoff; // in pages; anonymous: vm_start >> 12 at creation
	struct file *vm_file;	// holds a reference
	void *vm_private_data;
	unsigned long vm_truncate_count;
};

// The architecture's part of an address space.
typedef struct {
	void *ldt;
	int ldt_size;
	struct mutex lock; // "&mm->context.lock"
	void *vdso;
} mm_context_t;

// Words of the program's auxiliary vector that exec keeps (pairs).
#define MM_SAVED_AUXV_WORDS 44

// One address space.
struct mm_struct {
	// the region index, under mmap_sem
	struct vm_area_struct *vma_list; // first region in address order
	struct rb_root vma_tree;	 // all regions by vm_end
	struct vm_area_struct *vma_cache; // last find_vma hit, written without a lock
	unsigned long (*get_unmapped_area_fn)(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	void (*unmap_area_fn)(struct mm_struct *mm, unsigned long addr);
	unsigned long mmap_base;
	unsigned long task_size;
	unsigned long cached_hole_size; // all ones: unknown
	unsigned long free_area_cache;	// where the next search starts
	pgd_t *pgd; // top-level page table
	atomic_t mm_users; // tasks sharing the space and temporary holders
	atomic_t mm_count; // references to the record; the users together hold one
	int map_count;
	struct rwsem mmap_sem;
	spinlock_t page_table_lock; // page-table pages and the counters marked so
	struct list_head mmlist;    // spaces with swapped pages

	// resident pages, under page_table_lock or atomically
	atomic64_t file_rss, anon_rss;
	unsigned long hiwater_rss, hiwater_vm;
	// page counts, under mmap_sem
	unsigned long total_vm, locked_vm, shared_vm, exec_vm, stack_vm, reserved_vm;
	unsigned long def_flags; // added to every new region
	unsigned long nr_ptes;
	// the layout, written by exec
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long saved_auxv[MM_SAVED_AUXV_WORDS];

	cpumask_t cpu_vm_mask; // processors that may hold its translations
	mm_context_t context;
	// the swap token
	unsigned int faultstamp, token_priority, last_interval;
	unsigned long mm_flags; // core-dump filter and dumpable bits
	struct core_state *core_state;
	rwlock_t ioctx_list_lock;
	struct kioctx *ioctx_list;
	struct file *exe_file;
	unsigned long num_exe_file_vmas; // VM_EXECUTABLE regions mapping exe_file
};
