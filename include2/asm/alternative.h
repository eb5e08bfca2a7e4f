#pragma once
// Patch sites: instructions that the boot processor's capabilities may
// replace with a better sequence, and LOCK prefixes that a uniprocessor
// drops. The build lists each site in a table the patcher walks once.
#include <quarn/compiler.h>
#include <asm/cpufeature.h>
#include <asm/lock_prefix.h>

// One patch site (the build emits 19 bytes aligned to 8: a 24-byte stride).
struct patch_record {
	u8 *instr;	 // the site
	u8 *replacement; // the bytes that replace it
	u8 cpuid;	 // capability that selects the replacement
	u8 instrlen;
	u8 replacementlen; // never more than instrlen
	u8 pad[5];
};
static_assert(sizeof(struct patch_record) == 24);
static_assert(__builtin_offsetof(struct patch_record, cpuid) == 16);
static_assert(__builtin_offsetof(struct patch_record, replacementlen) == 18);

// A site of oldinstr that becomes newinstr (no longer than oldinstr) on
// processors with the capability feature.
#define ALTERNATIVE(oldinstr, newinstr, feature)                                   \
	"661:\n\t" oldinstr "\n662:\n"                                             \
	".pushsection .altinstructions,\"a\"\n"                                    \
	"\t.balign 8\n"                                                            \
	"\t.quad 661b\n"                                                           \
	"\t.quad 663f\n"                                                           \
	"\t.byte " __stringify(feature) "\n"                                       \
	"\t.byte 662b-661b\n"                                                      \
	"\t.byte 664f-663f\n"                                                      \
	".popsection\n"                                                            \
	".pushsection .altinstr_replacement,\"ax\"\n"                              \
	"663:\n\t" newinstr "\n664:\n"                                             \
	".popsection\n"

#define alternative(oldinstr, newinstr, feature) \
	__asm__ __volatile__(ALTERNATIVE(oldinstr, newinstr, feature) : : : "memory")

struct module;

EXTERN_C_BEGIN
extern const struct patch_record __alt_instructions[], __alt_instructions_end[];
extern u8 *__smp_locks[], *__smp_locks_end[];
extern int patch_once;	     // "smp-alt-boot"
extern int debug_patching;   // "debug-alternative"
extern int no_lock_patching; // "noreplace-smp"
void patch_kernel_text(void);
void apply_alternatives(const struct patch_record *start, const struct patch_record *end);
void alternatives_smp_module_add(struct module *mod, const char *name, u8 **locks, u8 **locks_end,
				 u8 *text, u8 *text_end);
void alternatives_smp_module_del(struct module *mod);
void alternatives_smp_switch(int smp);
void add_nops(void *insns, unsigned int len);
void *patch_text_early(void *addr, const void *opcode, size_t len);
void *patch_text(void *addr, const void *opcode, size_t len);
EXTERN_C_END
