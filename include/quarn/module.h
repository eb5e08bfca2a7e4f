#pragma once
// Loadable modules: relocatable objects the loader links into the running
// kernel (kernel/module.cpp), and the record each one carries.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/kallsyms.h>

struct module;

EXTERN_C_BEGIN
void print_modules(void); // the loaded modules, for a report
// A reference that keeps a module's code in place; false when the module
// is going away. A null module is the kernel itself, always there.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
const char *module_name(struct module *mod);
EXTERN_C_END

// The module objects of /sys/module: one per loaded module and one per
// owner of built-in parameters (with no module).
#include <quarn/kobject.h>
struct module_attr {
	struct attribute attr;
	ssize_t (*show)(struct module_attr *mattr, struct module *mod, char *buf);
	ssize_t (*store)(struct module_attr *mattr, struct module *mod, const char *buf, size_t count);
	void (*setup)(struct module *mod, const char *value);
	int (*test)(struct module *mod);
	void (*free)(struct module *mod);
};
struct param_attrs;
struct module_kobject {
	struct kobject kobj;
	struct module *mod; // none for a built-in owner
	struct param_attrs *mp;
	struct kobject *drivers_dir; // "drivers", made for the first driver
};
EXTERN_C_BEGIN
extern struct kset *module_kset;
extern int module_sysfs_initialized;
extern struct ktype module_ktype;
EXTERN_C_END

#include <quarn/export.h>
#include <quarn/bug.h>

enum module_state {
	MODULE_STATE_LIVE = 0,
	MODULE_STATE_COMING = 1,
	MODULE_STATE_GOING = 2,
};

#define MODULE_REF_SLOTS 64

struct elf64_sym;
struct exception_table_entry;
struct module_sect_attrs;
struct module_notes_attrs;
struct task_struct;

// Each CPU counts on a line of its own, so gets and puts never share one.
struct module_ref {
	long count;
} __aligned(128);

// The object carries this record as its ".gnu.linkonce.this_module"
// section; the build writes the name, init and exit, the loader the rest.
// Its layout is part of the module ABI: struct_module's checksum covers it.
struct module {
	u32 state;
	struct list_head list; // in module_list
	char name[MODULE_NAME_LEN];
	struct module_kobject mkobj;
	struct module_attr *modinfo_attrs; // ended by an entry with no name
	const char *version;
	const char *srcversion;
	struct kobject *holders_dir;
	const struct kernel_symbol *syms;
	const unsigned long *crcs;
	u32 num_syms;
	u32 num_gpl_syms;
	const struct kernel_symbol *gpl_syms;
	const unsigned long *gpl_crcs;
	const struct kernel_symbol *gpl_future_syms;
	const unsigned long *gpl_future_crcs;
	u32 num_gpl_future_syms;
	u32 num_exentries;
	struct exception_table_entry *extable;
	int (*init)(void);
	void *module_init; // freed once init returned
	void *module_core;
	u32 init_size, core_size;
	u32 init_text_size, core_text_size;
	struct elf64_sym *symtab;
	u32 num_symtab;
	char *strtab;
	struct module_sect_attrs *sect_attrs;
	struct module_notes_attrs *notes_attrs;
	void *percpu;
	char *args;
	struct list_head modules_which_use_me;
	struct task_struct *waiter;
	void (*exit)(void);
	struct module_bug_table bug_table;
	struct module_ref ref[MODULE_REF_SLOTS];
};

// One per (user, used) pair, on the used module's list.
struct module_use {
	struct list_head list;
	struct module *module_which_uses;
};

// A "__versions" entry: the checksum the module was built against.
struct modversion_info {
	unsigned long crc;
	char name[64 - sizeof(unsigned long)];
};
static_assert(sizeof(struct modversion_info) == 64);

#define MODULE_VERMAGIC_TAIL " SMP mod_unload modversions "

#ifdef __cplusplus
// The checksum of struct_module: the record's size and field offsets, so
// a module built against another layout is refused.
constexpr u32 module_layout_crc()
{
	const unsigned long words[] = {
		sizeof(struct module), __builtin_offsetof(struct module, list),
		__builtin_offsetof(struct module, name), __builtin_offsetof(struct module, mkobj),
		__builtin_offsetof(struct module, syms), __builtin_offsetof(struct module, extable),
		__builtin_offsetof(struct module, init), __builtin_offsetof(struct module, module_core),
		__builtin_offsetof(struct module, symtab), __builtin_offsetof(struct module, percpu),
		__builtin_offsetof(struct module, args), __builtin_offsetof(struct module, exit),
		__builtin_offsetof(struct module, bug_table), __builtin_offsetof(struct module, ref),
	};
	u32 crc = ~0u;
	for (unsigned long w : words)
		for (int b = 0; b < 8; b++) {
			crc ^= (u8)(w >> (8 * b));
			for (int k = 0; k < 8; k++)
				crc = (crc >> 1) ^ (0xedb88320u & -(crc & 1));
		}
	return ~crc;
}
#endif

struct notifier_block;
EXTERN_C_BEGIN
extern struct list_head module_list;
[[nodiscard]] int register_module_notifier(struct notifier_block *nb);
[[nodiscard]] int unregister_module_notifier(struct notifier_block *nb);
unsigned int module_refcount(struct module *mod);
void __module_put_and_exit(struct module *mod, long code) __noreturn;
struct module *module_find(const char *name);
// The module whose text holds addr, or none.
struct module *module_text_address(unsigned long addr);
bool module_core_address(unsigned long addr);
// The entry for a faulting address in the modules' tables, or none.
const struct exception_table_entry *module_search_extables(unsigned long addr);
unsigned long __symbol_get(const char *name);
void __symbol_put(const char *name);
void symbol_put_addr(void *addr);
void struct_module(void);
// The entry of that name in one export table [first, end), or none.
const struct kernel_symbol *export_table_contains(const char *name, const struct kernel_symbol *first,
						  const struct kernel_symbol *end);
// Address to symbol over the modules' tables: the name buffer, or none.
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
				  char **modname, char *namebuf);
unsigned long module_kallsyms_lookup_name(const char *name);
// Symbol number idx counted over all modules: 0, or -ERANGE past the last.
[[nodiscard]] int module_symbol_by_index(unsigned int idx, unsigned long *value, char *type, char *name,
					 char *module_name, int *exported);
EXTERN_C_END

// The architecture's part of loading (arch/x86/kernel/module.cpp).
struct elf64_hdr;
struct elf64_shdr;
EXTERN_C_BEGIN
void *module_alloc(unsigned long size);
void module_free(struct module *mod, void *region);
[[nodiscard]] int module_frob_arch_sections(struct elf64_hdr *hdr, struct elf64_shdr *sechdrs, char *secstrings,
					    struct module *mod);
[[nodiscard]] int apply_relocate(struct elf64_shdr *sechdrs, const char *strtab, unsigned int symindex,
				 unsigned int relsec, struct module *mod);
[[nodiscard]] int apply_relocate_add(struct elf64_shdr *sechdrs, const char *strtab, unsigned int symindex,
				     unsigned int relsec, struct module *mod);
[[nodiscard]] int module_finalize(const struct elf64_hdr *hdr, const struct elf64_shdr *sechdrs, struct module *mod);
void module_arch_cleanup(struct module *mod);
EXTERN_C_END

#define __MODINFO_NAME2(tag, n) __mod_##tag##n
#define __MODINFO_NAME(tag, n) __MODINFO_NAME2(tag, n)
#define MODULE_INFO(tag, info)                                                                \
	static const char __MODINFO_NAME(tag, __LINE__)[] __used __section(".modinfo") __aligned(1) = \
		#tag "=" info
#define MODULE_VERSION(v) MODULE_INFO(version, v)
#define MODULE_LICENSE(l) MODULE_INFO(license, l)
#define MODULE_DESCRIPTION(d) MODULE_INFO(description, d)

#ifdef MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
// The loader finds these by the names the record's build gives them.
#define module_init(fn)                                       \
	extern "C" __init int init_module(void) { return fn(); } \
	static_assert(true, "")
#define module_exit(fn)                                        \
	extern "C" void cleanup_module(void) { fn(); }           \
	static_assert(true, "")
#else
#define THIS_MODULE ((struct module *)0)
#endif
