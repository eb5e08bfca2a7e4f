#pragma once
// Interrupt lines: one descriptor per IRQ number, the controller operations
// that serve it, the flow handler that drives it and the driver handlers
// attached to it.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/spinlock.h>

#define NR_IRQS 2304

#define IRQ_INPROGRESS 0x00000100u
#define IRQ_DISABLED 0x00000200u
#define IRQ_PENDING 0x00000400u
#define IRQ_REPLAY 0x00000800u
#define IRQ_AUTODETECT 0x00001000u
#define IRQ_WAITING 0x00002000u
#define IRQ_LEVEL 0x00004000u
#define IRQ_MASKED 0x00008000u
#define IRQ_NOPROBE 0x00020000u
#define IRQ_NOREQUEST 0x00040000u
#define IRQ_NOAUTOEN 0x00080000u
#define IRQ_WAKE_ARMED 0x00100000u
#define IRQ_AFFINITY_PENDING 0x00200000u
#define IRQ_FIXED_AFFINITY 0x00400000u
#define IRQ_SPURIOUS_OFF 0x00800000u

// Action flags.
#define IRQA_TRIGGER_MASK 0x0000000fu
#define IRQA_IRQS_OFF 0x00000020u
#define IRQA_ENTROPY 0x00000040u
#define IRQA_SHARED 0x00000080u
#define IRQA_NO_BALANCING 0x00000800u
#define IRQA_POLL 0x00001000u

// Handler results.
#define IRQ_NONE 0
#define IRQ_HANDLED 1
typedef int irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

struct irq_desc;
struct proc_dir_entry;
struct msi_desc;
typedef void (*irq_flow_handler_t)(unsigned int irq, struct irq_desc *desc);

struct irq_chip {
	const char *name;
	unsigned int (*startup)(unsigned int irq);
	void (*shutdown)(unsigned int irq);
	void (*enable)(unsigned int irq);
	void (*disable)(unsigned int irq);
	void (*ack)(unsigned int irq);
	void (*mask)(unsigned int irq);
	void (*mask_ack)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*eoi)(unsigned int irq);
	void (*end)(unsigned int irq);
	void (*set_affinity)(unsigned int irq, u64 mask);
	int (*retrigger)(unsigned int irq);
	int (*set_type)(unsigned int irq, unsigned int type);
	int (*set_wake)(unsigned int irq, unsigned int on);
	const char *typename_;
};

struct irqaction {
	irq_handler_t handler;
	u64 flags;
	u64 mask;
	const char *name;
	void *dev_id;
	struct irqaction *next;
	int irq;
	struct proc_dir_entry *dir;
};
static_assert(sizeof(struct irqaction) == 64);

// 128-byte aligned; the fields round each entry up to 256 bytes.
struct __attribute__((aligned(128))) irq_desc {
	irq_flow_handler_t handle_irq;
	struct irq_chip *chip;
	struct msi_desc *msi_desc;
	void *handler_data;
	void *chip_data;
	struct irqaction *action;
	u32 status;
	u32 depth;
	u32 wake_depth;
	u32 irq_count;
	u32 irqs_unhandled;
	u64 last_unhandled;
	irq_spinlock_t lock; // taken by the line's handler
	u64 affinity;
	u32 cpu;
	u64 pending_mask;
	struct proc_dir_entry *dir;
	const char *name;
};
static_assert(sizeof(struct irq_desc) == 256);

EXTERN_C_BEGIN
extern struct irq_desc irq_desc[NR_IRQS];
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;
extern bool irq_debug_off;
extern unsigned int irq_fixup_mode;
extern bool irq_affinity_locked;
extern int bad_irq_report_budget;
extern u64 default_irq_affinity;

// Flow handlers: called and returning with local interrupts disabled.
void handle_level_irq(unsigned int irq, struct irq_desc *desc);
void handle_edge_irq(unsigned int irq, struct irq_desc *desc);
void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc);
void handle_simple_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_irq(unsigned int irq, struct irq_desc *desc);
void handle_bad_irq(unsigned int irq, struct irq_desc *desc);
unsigned int __do_IRQ(unsigned int irq);
int handle_IRQ_event(unsigned int irq, struct irqaction *action);

// Per-CPU interrupt counts of each line.
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
void kstat_incr_irqs_this_cpu(unsigned int irq);

void irq_chip_fill_defaults(struct irq_chip *chip);
[[nodiscard]] int set_irq_chip(unsigned int irq, struct irq_chip *chip);
void set_irq_flow_handler(unsigned int irq, irq_flow_handler_t flow, int is_chained, const char *name);
void set_irq_chip_and_flow(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t flow);
void set_irq_chip_and_flow_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t flow,
				const char *name);
[[nodiscard]] int set_irq_type(unsigned int irq, unsigned int type);
[[nodiscard]] int set_irq_data(unsigned int irq, void *data);
[[nodiscard]] int set_irq_chip_data(unsigned int irq, void *data);
[[nodiscard]] int set_irq_msi(unsigned int irq, struct msi_desc *entry);
void init_dynamic_irq(unsigned int irq);
void release_dynamic_irq(unsigned int irq);
void dump_irq_desc(unsigned int irq, struct irq_desc *desc);
// Reset of the whole table to its unassigned state (start-up, tests).
void early_init_irq_descs(void);

// Registration.
[[nodiscard]] int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev_id);
[[nodiscard]] int install_irq_action(unsigned int irq, struct irqaction *action);
void free_irq(unsigned int irq, void *dev_id);
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
void enable_irq_locked(struct irq_desc *desc, unsigned int irq);
void synchronize_irq(unsigned int irq);
[[nodiscard]] int set_irq_wake(unsigned int irq, unsigned int on);
bool can_request_irq(unsigned int irq, unsigned long flags);
[[nodiscard]] int set_irq_affinity(unsigned int irq, u64 mask);
// /proc/irq: made at start-up; a line's directory when it first gets a handler.
void init_irq_proc(void);
void register_irq_proc(unsigned int irq);
// A handler's directory in its line's, named after it; none for a second
// handler of the same name.
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);
void move_masked_irq(unsigned int irq);
void move_native_irq(unsigned int irq);
void resend_irq_if_pending(struct irq_desc *desc, unsigned int irq);
void set_irq_probe(unsigned int irq);
void set_irq_noprobe(unsigned int irq);

// Interrupt autoprobe: on starts every idle line and gives those still
// quiet; off gives the line that fired since, its negative when several
// did, 0 when none; mask gives the fired lines below 16 within mask.
u64 probe_irq_on(void);
int probe_irq_off(u64 mask);
unsigned int probe_irq_mask(u64 mask);

// Spurious-interrupt detection.
void note_interrupt(unsigned int irq, struct irq_desc *desc, int action_ret);

// Architecture: report an interrupt nobody expected and acknowledge it.
void ack_bad_irq(unsigned int irq);
// Entropy from interrupt timing: a line feeds the pool once an action
// asking for entropy (IRQA_ENTROPY) has allocated its timing state.
void random_add_irq_timing(unsigned int irq);
[[nodiscard]] int random_irq_state_alloc(unsigned int irq);
EXTERN_C_END

static inline struct irq_desc *irq_to_desc(unsigned int irq) { return irq < NR_IRQS ? &irq_desc[irq] : nullptr; }
