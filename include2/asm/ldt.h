#pragma once
// User-defined segments: the 16-byte record user programs pass, its
// conversion to and from the processor's 8-byte descriptor, and the
// per-address-space local descriptor table.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/mm_types.h>
#include <generated/syscall_handlers.h>

#define LDT_ENTRIES 8192
#define LDT_ENTRY_SIZE 8
// Tables grow by whole pages of descriptors.
#define LDT_ENTRIES_PER_PAGE 512
#define GDT_ENTRY_LDT 10
#define LDT_SELECTOR (GDT_ENTRY_LDT * 8)
#define GDT_ENTRY_TLS_MIN 12
#define GDT_ENTRY_TLS_ENTRIES 3
#define GDT_ENTRY_TLS_MAX (GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1)
#define FS_TLS_SEL ((GDT_ENTRY_TLS_MIN << 3) | 3)
#define GS_TLS_SEL (((GDT_ENTRY_TLS_MIN + 1) << 3) | 3)

struct segment_record {
	u32 entry_number;
	u32 base_addr;
	u32 limit;
	u32 flags; // the bits below, in the low byte
};
static_assert(sizeof(struct segment_record) == 16);

#define SEG_32BIT 0x01
#define SEG_CONTENTS_SHIFT 1
#define SEG_READ_EXEC_ONLY 0x08
#define SEG_LIMIT_IN_PAGES 0x10
#define SEG_NOT_PRESENT 0x20
#define SEG_USEABLE 0x40
#define SEG_LM 0x80

static inline unsigned int seg_contents(const struct segment_record *r) { return (r->flags >> SEG_CONTENTS_SHIFT) & 3; }

// Base and limit 0, only read_exec_only and seg_not_present: a slot cleared.
static inline bool segment_record_empty(const struct segment_record *r)
{
	return r->base_addr == 0 && r->limit == 0 && (r->flags & 0xff) == (SEG_READ_EXEC_ONLY | SEG_NOT_PRESENT);
}

static inline u64 record_to_descriptor(const struct segment_record *r)
{
	u64 f = r->flags;
	u64 type = (((f & SEG_READ_EXEC_ONLY) ? 0 : 1) << 1) | ((u64)seg_contents(r) << 2);
	u64 access = type | (1 << 4) | (3 << 5) | ((f & SEG_NOT_PRESENT) ? 0 : 0x80);
	u64 high = ((r->limit >> 16) & 0xf) | ((f & SEG_USEABLE) ? 0x10 : 0) | ((f & SEG_32BIT) ? 0x40 : 0) |
		   ((f & SEG_LIMIT_IN_PAGES) ? 0x80 : 0);
	return (r->limit & 0xffffull) | ((u64)(r->base_addr & 0xffff) << 16) |
	       ((u64)((r->base_addr >> 16) & 0xff) << 32) | (access << 40) | (high << 48) |
	       ((u64)(r->base_addr >> 24) << 56);
}

static inline u32 descriptor_base(u64 d)
{
	return (u32)(((d >> 16) & 0xffff) | (((d >> 32) & 0xff) << 16) | (((d >> 56) & 0xff) << 24));
}

static inline struct segment_record descriptor_to_record(u64 d, unsigned int entry)
{
	struct segment_record r;
	unsigned int type = (d >> 40) & 0xf, high = (d >> 52) & 0xf;
	r.entry_number = entry;
	r.base_addr = descriptor_base(d);
	r.limit = (u32)((d & 0xffff) | (((d >> 48) & 0xf) << 16));
	r.flags = ((high & 0x4) ? SEG_32BIT : 0) | ((type >> 2) << SEG_CONTENTS_SHIFT) |
		  ((type & 2) ? 0 : SEG_READ_EXEC_ONLY) | ((high & 0x8) ? SEG_LIMIT_IN_PAGES : 0) |
		  (((d >> 47) & 1) ? 0 : SEG_NOT_PRESENT) | ((high & 0x1) ? SEG_USEABLE : 0) |
		  ((high & 0x2) ? SEG_LM : 0);
	return r;
}

// The 4-GB flat data segment that backs an FS or GS base below 4 GB.
static inline u64 flat_data_descriptor(u32 base)
{
	struct segment_record r = {0, base, 0xfffff, SEG_32BIT | SEG_LIMIT_IN_PAGES | SEG_USEABLE};
	return record_to_descriptor(&r);
}

struct task_struct;
struct mm_struct;
struct thread_state;

EXTERN_C_BEGIN
[[nodiscard]] int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
void free_ldt_state(struct mm_struct *mm);
// Loads this processor's LDT register from the address space's table.
void load_ldt_register(const mm_context_t *pc);
[[nodiscard]] int set_tls_slot(struct task_struct *p, int idx, user_inout<struct segment_record> u_info, int can_allocate);
[[nodiscard]] int get_tls_slot(struct task_struct *p, int idx, user_inout<struct segment_record> u_info);
void store_tls_records(struct task_struct *p, int idx, const struct segment_record *info, int n);
void load_tls_slots(struct thread_state *t, unsigned int cpu);
EXTERN_C_END
