#pragma once
// The counter-mode sampling source's records, shared by its models.
#include <quarn/types.h>
#include <quarn/compiler.h>

struct entry_regs;

#define PROF_MAX_COUNTERS 8

// Written through oprofilefs: what counter i counts and how often.
struct counter_setting {
	unsigned long count;
	unsigned long enabled;
	unsigned long event;
	unsigned long kernel;
	unsigned long user;
	unsigned long unit_mask;
};

// A register the model uses; address 0 means not available.
struct msr_slot {
	u32 address;
	u32 saved_high;
	u32 saved_low;
};

struct msr_set {
	struct msr_slot *counter_slots;
	struct msr_slot *control_slots;
};

struct counter_model {
	unsigned int counter_count;
	unsigned int control_count;
	void (*claim_registers)(struct msr_set *set);
	void (*program)(struct msr_set *set);
	int (*service_overflow)(struct entry_regs *regs, struct msr_set *set);
	void (*arm)(struct msr_set *set);
	void (*disarm)(struct msr_set *set);
	void (*release_registers)(struct msr_set *set);
};

// Register access, a table so that the models run over fake registers on the host.
struct prof_msr_ops {
	void (*read)(u32 msr, u32 *low, u32 *high);
	void (*write)(u32 msr, u32 low, u32 high);
	u32 (*apic_read)(u32 reg);
	void (*apic_write)(u32 reg, u32 value);
};

EXTERN_C_BEGIN
extern const struct prof_msr_ops *prof_msr;
extern const struct prof_msr_ops native_prof_msr;
extern struct counter_setting counter_config[PROF_MAX_COUNTERS];

extern struct counter_model athlon_model;
extern struct counter_model p6_model;
extern struct counter_model p4_model;
extern struct counter_model p4_ht2_model;

// The Pentium 4 model's view of the processor: which hyper-thread of its
// pair the current one is (0 or 1), and the processor model number.
extern int (*p4_sibling_index)(void);
extern int p4_cpu_model;

// Chooses the counter model for a processor: its name, or none (-19).
struct cpu_choice {
	const char *cpu_type;
	struct counter_model *model;
	const char *message; // logged before refusing, or none
};
int choose_counter_model(int vendor, int family, int model, int siblings_per_core, int p4force,
			 struct cpu_choice *out);

void stack_walk(struct entry_regs *regs, unsigned int depth);
unsigned int user_frame_walk(unsigned long frame, unsigned int depth);
EXTERN_C_END

static inline void msr_read(u32 msr, u32 *low, u32 *high) { prof_msr->read(msr, low, high); }
static inline void msr_write(u32 msr, u32 low, u32 high) { prof_msr->write(msr, low, high); }
// A counter loaded with a negative count has overflowed once bit 31 of its
// low half clears.
static inline bool counter_overflowed(u32 msr)
{
	u32 low, high;
	msr_read(msr, &low, &high);
	return !(low & 0x80000000u);
}
static inline void counter_load(u32 msr, unsigned long count, u32 high)
{
	msr_write(msr, (u32)-(u32)count, high);
}
