#pragma once
// Kernel probes: a breakpoint on a kernel instruction runs handlers, then
// a copy of the instruction runs out of line (kernel/kprobes.cpp, with the
// processor's half in arch/x86/kernel/kprobes.cpp). Everything the trap
// path runs sits in .kprobes.text, which can never itself be probed.
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>

#define __kprobes __attribute__((section(".kprobes.text"))) noinline

struct entry_regs;
struct task_struct;
struct kprobe;
struct kretprobe;
struct return_instance;

typedef int (*kprobe_pre_handler_t)(struct kprobe *p, struct entry_regs *regs);
typedef void (*kprobe_post_handler_t)(struct kprobe *p, struct entry_regs *regs, unsigned long flags);
typedef int (*kprobe_fault_handler_t)(struct kprobe *p, struct entry_regs *regs, int trapnr);
typedef int (*kprobe_break_handler_t)(struct kprobe *p, struct entry_regs *regs);
typedef int (*kretprobe_handler_t)(struct return_instance *ri, struct entry_regs *regs);

// Boost states of a copy: always single-stepped, boostable once its
// length is known, or run directly with a jump back after it.
enum {
	KPROBE_BOOST_NEVER = -1,
	KPROBE_BOOST_MAY = 0,
	KPROBE_BOOST_DONE = 1,
};

struct arch_specific_insn {
	u8 *insn; // the 16-byte slot holding the copy
	int boostable;
};

struct kprobe {
	struct hlist_node hlist;
	// an aggregate's members, or a member's link among them
	struct list_head list;
	unsigned int refcounted_module;
	u64 missed;
	u8 *address;
	const char *symbol;
	u32 offset;
	kprobe_pre_handler_t on_hit;
	kprobe_post_handler_t after_step;
	kprobe_fault_handler_t on_fault;
	kprobe_break_handler_t on_break;
	u8 saved_byte;
	struct arch_specific_insn insn_copy;
};

struct jprobe {
	struct kprobe kp;
	void *entry;
};

struct kretprobe {
	struct kprobe kp;
	kretprobe_handler_t on_return;
	kretprobe_handler_t on_entry;
	int max_active;
	int missed;
	size_t private_size;
	struct hlist_head free_pool;
	irq_spinlock_t lock;
};

struct return_instance {
	struct hlist_node hlist;
	struct kretprobe *rp;
	u8 *return_address;
	struct task_struct *task;
	char data[];
};
static_assert(sizeof(struct return_instance) == 40);

// Per-CPU state of the probe being handled.
enum {
	PROBE_HIT_ACTIVE = 1,
	PROBE_HIT_SS = 2,
	PROBE_REENTER = 4,
	PROBE_HIT_SSDONE = 8,
};

struct prev_probe {
	struct kprobe *kp;
	u64 status;
	u64 old_flags;
	u64 saved_flags;
};

struct probe_control_block {
	u64 status;
	u64 flags_before_step;
	u64 flags_to_restore;
	u64 jprobe_saved_sp;
	unsigned long jprobe_saved_regs[21]; // an entry_regs frame
	u8 jprobe_saved_stack[64];
	struct prev_probe previous;
};

#define KPROBE_TABLE_BITS 6
#define KPROBE_TABLE_SIZE (1 << KPROBE_TABLE_BITS)
#define INSN_SLOT_SIZE 16
#define INSN_SLOTS_PER_PAGE 256

EXTERN_C_BEGIN
extern char __kprobes_text_start[], __kprobes_text_end[];

[[nodiscard]] int register_kprobe(struct kprobe *p);
[[nodiscard]] int register_kprobes(struct kprobe **kps, int num);
void unregister_kprobe(struct kprobe *p);
void unregister_kprobes(struct kprobe **kps, int num);
[[nodiscard]] int register_jprobe(struct jprobe *jp);
[[nodiscard]] int register_jprobes(struct jprobe **jps, int num);
void unregister_jprobe(struct jprobe *jp);
void unregister_jprobes(struct jprobe **jps, int num);
[[nodiscard]] int register_kretprobe(struct kretprobe *rp);
[[nodiscard]] int register_kretprobes(struct kretprobe **rps, int num);
void unregister_kretprobe(struct kretprobe *rp);
void unregister_kretprobes(struct kretprobe **rps, int num);
void jprobe_return(void);

// For the processor half and the rest of the kernel.
void kprobe_flush_task(struct task_struct *tk);
struct kprobe *get_kprobe(void *addr);
void kprobes_inc_nmissed_count(struct kprobe *p);
u8 *insn_slot_get(void);
void free_insn_slot(u8 *slot, int dirty);
struct kprobe *kprobe_running(void);
void reset_current_kprobe(void);
struct probe_control_block *get_kprobe_ctlblk(void);
void kretprobe_hash_lock(struct task_struct *tsk, struct hlist_head **head, unsigned long *flags);
void kretprobe_hash_unlock(struct task_struct *tsk, unsigned long *flags);
void recycle_rp_inst(struct return_instance *ri, struct hlist_head *head);
bool kprobes_globally_enabled(void);
extern struct mutex probe_mutex;

// The processor half.
[[nodiscard]] int arch_prepare_probe(struct kprobe *p);
void arch_arm_kprobe(struct kprobe *p);
void arch_disarm_kprobe(struct kprobe *p);
void arch_release_probe(struct kprobe *p);
void arch_prepare_kretprobe(struct return_instance *ri, struct entry_regs *regs);
int arch_is_trampoline_probe(struct kprobe *p);
[[nodiscard]] int arch_init_kprobes(void);
int jprobe_enter(struct kprobe *p, struct entry_regs *regs);
int jprobe_leave(struct kprobe *p, struct entry_regs *regs);
int probe_fault_handler(struct entry_regs *regs, int trapnr);
extern struct notifier_block probe_die_notifier;
void return_trampoline(void);

// The instruction rules (arch/x86/kernel/kprobes_insn.cpp), pure.
bool insn_has_modrm(const u8 *insn, size_t *modrm_at);
[[nodiscard]] int insn_reaim_rip_relative(u8 *copy, unsigned long from, unsigned long to);
bool insn_can_boost(const u8 *insn);
bool insn_changes_if(const u8 *insn);
bool insn_bit(const u32 *table, u8 opcode);
extern const u32 onebyte_has_modrm[8], twobyte_has_modrm[8], twobyte_boostable[8];
EXTERN_C_END
