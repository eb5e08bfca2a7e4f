// Registers of the Intel host bridges and of their integrated graphics.
#pragma once

// Host bridges with a GATT in system memory (configuration space).
#define INTEL_APBASE 0x10
#define INTEL_APSIZE 0xb4
#define INTEL_ATTBASE 0xb8
#define INTEL_AGPCTRL 0xb0
#define INTEL_AGPCTRL_GTLB_ENABLE 0x80 // cleared and set again to flush the bridge's TLB
#define INTEL_NBXCFG 0x50 // MCHCFG on the 8xx parts
#define INTEL_NBXCFG_AGP_ENABLE 0x200
#define INTEL_440_NBXCFG_SYNC_OFF 0x400
#define INTEL_440_ERRSTS_HI 0x92
#define INTEL_8XX_ERRSTS 0xc8
#define INTEL_830MP_ERRSTS 0x92
#define INTEL_8XX_AGPM 0x51 // RDCR on the 820, APCONT on the 815
#define INTEL_8XX_AGPM_ENABLE 0x2
#define INTEL_815_APSIZE_MASK 0x08
#define INTEL_815_ATTBASE_MASK 0xe0000000u // the table must sit below 512 MiB

// Integrated graphics: configuration space of the graphics function.
#define I810_GMADDR 0x10
#define I810_MMADDR 0x14
#define I810_SMRAM_MISCC 0x70 // on the host bridge
#define I810_GMS_MASK 0xc0
#define I810_GFX_MEM_WIN_32M 0x10000
#define I915_MMADDR 0x10
#define I915_GMADDR 0x18
#define I915_PTEADDR 0x1c
#define I830_GMCH_CTRL 0x52 // on the host bridge
#define I830_GMCH_MEM_64M 0x1
#define I830_GMCH_ENABLED 0x4
#define I830_GMCH_GMS_MASK 0x70
#define I855_GMCH_GMS_MASK 0xf0
#define G33_PGETBL_SIZE_MASK 0x300
#define I915_IFPADDR 0x60 // flush page address, on the host bridge
#define I965_IFPADDR 0x70 // 64-bit: low dword here, high dword at +4
#define INTEL_IFP_ENABLE 0x1

// Integrated graphics: the memory-mapped register window.
#define I810_REGS_SIZE (512 * 1024)
#define I810_PGETBL_CTL 0x2020
#define I810_PGETBL_ENABLED 0x1
#define I965_PGETBL_SIZE_MASK 0xe
#define I810_DRAM_CTL 0x3000
#define I810_DRAM_ROW_0_SDRAM 0x1
#define I830_RDRAM_CHANNEL_TYPE 0x3010
#define I810_PTE_BASE 0x10000
#define I810_PTE_VALID 0x1
#define I810_PTE_LOCAL 0x2
#define I830_PTE_SYSTEM_CACHED 0x6

// Chipset memory types of the graphics families.
#define AGP_DCACHE_MEMORY 1
#define AGP_PHYS_MEMORY 2
#define INTEL_AGP_CACHED_MEMORY 3
