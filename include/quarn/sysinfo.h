#pragma once
// The system summary the sysinfo call copies out: memory figures are in
// units of mem_unit bytes.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct sysinfo {
	u64 uptime; // seconds since boot
	u64 loads[3]; // 1, 5 and 15 minutes, 16 fraction bits
	u64 totalram;
	u64 freeram;
	u64 sharedram;
	u64 bufferram;
	u64 totalswap;
	u64 freeswap;
	u16 procs;
	u16 pad;
	u32 pad2;
	u64 totalhigh;
	u64 freehigh;
	u32 mem_unit;
	char tail[4];
};
static_assert(sizeof(struct sysinfo) == 112);
static_assert(__builtin_offsetof(struct sysinfo, procs) == 80 && __builtin_offsetof(struct sysinfo, mem_unit) == 104);

// The summary sysinfo reports, filled in kernel memory.
EXTERN_C void do_sysinfo(struct sysinfo *info);
