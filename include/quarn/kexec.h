#pragma once
// Loading a second kernel image and starting it in place of this one, on
// request or at a crash, with the notes a dump of this kernel needs.
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/types.h>
#include <quarn/kexec_abi.h>

struct entry_regs;
struct page;
struct resource;
struct task_struct;

static_assert(sizeof(struct kexec_segment) == 32);
static_assert(sizeof(struct compat_kexec_segment) == 16);

// Every address the relocation code touches lies below this.
#define KEXEC_ADDR_LIMIT 0xfffffffffful
#define KEXEC_CONTROL_CODE_ORDER 1

// An entry-list word: a page address and its kind.
typedef unsigned long kimage_entry_t;
#define IND_DESTINATION 0x1ul
#define IND_INDIRECTION 0x2ul
#define IND_DONE 0x4ul
#define IND_SOURCE 0x8ul
// Words per indirection page; its last one links to the next page.
#define KIMAGE_ENTRIES_PER_PAGE 512

#define KEXEC_TYPE_DEFAULT 0
#define KEXEC_TYPE_CRASH 1

struct kimage {
	kimage_entry_t head;
	kimage_entry_t *entry;
	kimage_entry_t *last_entry;
	unsigned long destination; // where the next source page goes
	unsigned long start;
	struct page *control_code_page;
	struct page *swap_page;
	unsigned long nr_segments;
	struct kexec_segment segment[KEXEC_SEGMENT_MAX];
	struct list_head control_pages;
	struct list_head dest_pages;
	struct list_head unuseable_pages;
	unsigned long control_page; // crash images: next free control address
	unsigned int type;
	unsigned long pgd; // identity tables (physical), from the architecture
};

// The note a crash stores per processor: process status, then the end.
struct crash_prstatus {
	s32 si_signo, si_code, si_errno;
	s16 cursig;
	u16 pad0;
	u64 sigpend, sighold;
	s32 pid, ppid, pgrp, sid;
	u64 utime[2], stime[2], cutime[2], cstime[2];
	u64 regs[27];
	s32 fpvalid;
	s32 pad1;
};
static_assert(sizeof(struct crash_prstatus) == 336 && __builtin_offsetof(struct crash_prstatus, regs) == 112);

struct elf_note_hdr {
	u32 n_namesz, n_descsz, n_type;
};
#define CRASH_NOTE_NAME_BYTES 8 // "CORE" and its NUL, padded
#define CRASH_NOTE_BYTES                                                                               \
	(2 * sizeof(struct elf_note_hdr) + CRASH_NOTE_NAME_BYTES + sizeof(struct crash_prstatus))
typedef u32 note_buf_t[CRASH_NOTE_BYTES / 4];

#define VMCOREINFO_BYTES 4096
#define VMCOREINFO_NOTE_NAME "VMCOREINFO"
#define VMCOREINFO_NOTE_NAME_BYTES 12
#define VMCOREINFO_NOTE_SIZE (2 * sizeof(struct elf_note_hdr) + VMCOREINFO_NOTE_NAME_BYTES + VMCOREINFO_BYTES)

EXTERN_C_BEGIN
extern struct kimage *kexec_image;
extern struct kimage *kexec_crash_image;
// The area reserved at boot for the crash kernel (empty: none).
extern struct resource crashk_res;
// Per processor; null until the buffers exist.
extern note_buf_t *crash_notes;
extern char vmcoreinfo_data[VMCOREINFO_BYTES];
extern size_t vmcoreinfo_size;
extern u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];

// Does not return when an image is loaded; otherwise -EINVAL (-EBUSY while
// one is being loaded).
[[nodiscard]] int kernel_kexec(void);
// A crash dump with the interrupted registers (null: the caller's), when
// a dump kernel is loaded; returns otherwise.
void crash_kexec(struct entry_regs *regs);
// Whether an oops of p ends in the dump kernel.
bool kexec_should_crash(struct task_struct *p);
// Keeps a processor's registers for the dump's notes.
void crash_save_cpu(struct entry_regs *regs, int cpu);
void vmcoreinfo_append_str(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes one note at buf and returns the word after it.
u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len);
void final_note(u32 *buf);
// The status note of one processor in buf (CRASH_NOTE_BYTES).
void crash_fill_note(u32 *buf, const struct entry_regs *regs, int pid, unsigned long fs_base,
		     unsigned long gs_base);
void update_vmcoreinfo_note(void);

// The image core: the segment checks, the entry list and the pages.
[[nodiscard]] int kimage_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
			       const struct kexec_segment *segments, unsigned int type);
[[nodiscard]] int kimage_load_segment(struct kimage *image, const struct kexec_segment *segment);
[[nodiscard]] int kimage_terminate(struct kimage *image);
void kimage_free(struct kimage *image);
struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order);

// "crashkernel=": 0 with the size and base, or -EINVAL.
[[nodiscard]] int parse_crashkernel(const char *cmdline, unsigned long long system_ram,
				    unsigned long long *crash_size, unsigned long long *crash_base);

// The architecture's side.
[[nodiscard]] int machine_kexec_prepare(struct kimage *image);
void machine_kexec_cleanup(struct kimage *image);
[[noreturn]] void machine_kexec(struct kimage *image);
void arch_crash_save_vmcoreinfo(void);
EXTERN_C_END
