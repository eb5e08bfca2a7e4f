#pragma once
// Model-specific register numbers, for C and assembly alike.

#define MSR_EFER 0xc0000080
#define EFER_NX (1u << 11)
// Where SYSCALL from compatibility mode enters.
#define MSR_CSTAR 0xc0000083
// SYSENTER's code selector, stack and entry.
#define MSR_SYSENTER_CS 0x174
#define MSR_SYSENTER_ESP 0x175
#define MSR_SYSENTER_EIP 0x176
#define MSR_FS_BASE 0xc0000100
#define MSR_GS_BASE 0xc0000101
#define MSR_KERNEL_GS_BASE 0xc0000102
#define MSR_IA32_MISC_ENABLE 0x1a0
// AMD: system configuration, top of memory above 4 GiB, and family 10h's
// extended configuration window.
#define MSR_K8_SYSCFG 0xc0010010
#define MSR_K8_TOP_MEM2 0xc001001d
#define MSR_FAM10H_MMIO_CONF_BASE 0xc0010058
#define MSR_IA32_DEBUGCTLMSR 0x1d9 // bit 1: trap on branches (block step)
