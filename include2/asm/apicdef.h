#pragma once
// The local APIC's registers (offsets into its 4 KiB page) and their bits.

#define APIC_DEFAULT_PHYS_BASE 0xfee00000u

#define APIC_ID 0x20
#define APIC_LVR 0x30
#define APIC_TASKPRI 0x80
#define APIC_EOI 0xb0
#define APIC_LDR 0xd0
#define APIC_DFR 0xe0
#define APIC_SPIV 0xf0
#define APIC_ISR 0x100
#define APIC_ESR 0x280
#define APIC_ICR 0x300
#define APIC_ICR2 0x310
#define APIC_LVTT 0x320
#define APIC_LVTTHMR 0x330
#define APIC_LVTPC 0x340
#define APIC_LVT0 0x350
#define APIC_LVT1 0x360
#define APIC_LVTERR 0x370
#define APIC_TMICT 0x380
#define APIC_TMCCT 0x390
#define APIC_TDCR 0x3e0
#define APIC_EILVT0 0x500

#define APIC_SPIV_APIC_ENABLED 0x100u
#define APIC_DFR_FLAT 0xffffffffu
#define APIC_ICR_BUSY 0x1000u
#define APIC_DEST_LOGICAL 0x800u
#define APIC_DM_NMI 0x400u
#define APIC_DM_EXTINT 0x700u
#define APIC_DEST_SELF 0x40000u
#define APIC_DEST_ALLINC 0x80000u
#define APIC_LVT_MASKED 0x10000u
#define APIC_LVT_TIMER_PERIODIC 0x20000u
#define APIC_TDR_DIV_16 0x3u

#define BAD_APICID 0xffffu
#define MAX_APICS 256
