#pragma once
// A block of HPET timers handed to the /dev/hpet driver by the platform
// (or the firmware's description).
#include <quarn/compiler.h>
#include <quarn/types.h>

#define HPET_MAX_IRQ 32
#define HPET_DATA_PLATFORM 0x0001

struct hpet_desc {
	unsigned long hd_phys_address;
	void *hd_address; // mapped registers
	u16 hd_nirqs;
	u32 hd_flags;
	u32 hd_state; // bit n: timer n is the platform's, never handed out
	unsigned int hd_irq[HPET_MAX_IRQ];
};

EXTERN_C_BEGIN
// 0 (also for a block already known), -ENOMEM or -ENODEV.
[[nodiscard]] int hpet_alloc(struct hpet_desc *hdp);
EXTERN_C_END
