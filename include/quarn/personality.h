#pragma once
// Execution domains: who handles a task of a given personality. The low
// byte of a personality picks the domain; the upper bits are flags.
#include <quarn/compiler.h>
#include <generated/syscall_handlers.h>

#define PER_MASK 0x00ff
#define PER_QUARN 0x0000
#define PER_QUARN32 0x0008 // 32-bit programs: uname says "i686"
#define ADDR_LIMIT_3GB 0x8000000ul // 32-bit tasks keep below 3 GiB
#define READ_IMPLIES_EXEC 0x0400000ul // readable mappings are executable
#define ADDR_NO_RANDOMIZE 0x0040000ul // no randomised stack, brk or mappings
#define STICKY_TIMEOUTS 0x4000000u // select leaves its time-out as given
#define PERSONALITY_QUERY 0xffffffffu // personality's argument that changes nothing

struct module;
struct entry_regs;
struct seq_file;

struct exec_domain {
	const char *name;
	void (*handler)(int segment, struct entry_regs *regs); // foreign system-call gates
	unsigned char pers_low, pers_high; // the personalities served, by low byte
	unsigned long *signal_map, *signal_invmap;
	void *err_map, *socktype_map, *sockopt_map, *af_map; // unused here
	struct module *module; // none for the built-in domain
	struct exec_domain *next; // under exec_domains_lock
};

EXTERN_C_BEGIN
extern struct exec_domain default_exec_domain;

[[nodiscard]] int register_exec_domain(struct exec_domain *ed);
[[nodiscard]] int unregister_exec_domain(struct exec_domain *ed);
[[nodiscard]] int __set_personality(unsigned int personality);
void default_handler(int segment, struct entry_regs *regs);
// The /proc/execdomains text: one line per domain.
int execdomains_proc_show(struct seq_file *m, void *v);
EXTERN_C_END
