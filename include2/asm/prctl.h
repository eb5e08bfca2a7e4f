#pragma once
// arch_prctl's codes: the FS and GS bases of a 64-bit program.
#define ARCH_SET_GS 0x1001
#define ARCH_SET_FS 0x1002
#define ARCH_GET_FS 0x1003
#define ARCH_GET_GS 0x1004
