#pragma once
// Restarting, halting and powering off the machine.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <generated/syscall_handlers.h>

struct pid;

// reboot's two magic words: the first is fixed, the second any of four.
#define REBOOT_MAGIC1 0xfee1deadu
#define REBOOT_MAGIC2 0x28121969u
#define REBOOT_MAGIC2A 0x05121996u
#define REBOOT_MAGIC2B 0x16041998u
#define REBOOT_MAGIC2C 0x20112000u

#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_CAD_ON 0x89abcdefu
#define REBOOT_CMD_CAD_OFF 0x00000000u
#define REBOOT_CMD_HALT 0xcdef0123u
#define REBOOT_CMD_POWER_OFF 0x4321fedcu
#define REBOOT_CMD_RESTART2 0xa1b2c3d4u
#define REBOOT_CMD_KEXEC 0x45584543u

// The reboot chain's events.
#define SYS_RESTART 1
#define SYS_HALT 2
#define SYS_POWER_OFF 3

struct pid;

EXTERN_C_BEGIN
struct entry_regs;

// The machine's last operations; the wrappers below call them.
struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	// Processors and interrupt controllers quiet before a restart.
	void (*shutdown)(void);
	// The same from a crash, with the crashing frame saved for the dump.
	void (*crash_shutdown)(struct entry_regs *regs);
	// Resets the board; never returns.
	void (*emergency_restart)(void);
};
extern struct machine_ops machine_ops;
// Set by a platform driver that can cut the power; empty without one.
extern void (*pm_power_off)(void);
// Which firmware power interface runs the machine: one at a time.
#define PM_APM 1
#define PM_ACPI 2
extern unsigned long pm_flags;
// Called at power-off after the devices' shutdowns, before the system
// devices'; set by the firmware's power-management code.
extern void (*pm_power_off_prepare)(void);

// The "reboot=" option's state: how to reset ('k' keyboard controller,
// 't' triple fault, 'a' ACPI reset register, 'e' firmware, which falls
// back to 'k'), the word the firmware finds at 0x472 (0x1234: warm boot),
// and whether the other processors are left running at restart.
extern int reboot_method;
extern u16 reboot_warm_flag;
extern int reboot_no_shutdown;
// Set by an emergency restart: virtualisation goes off everywhere first.
extern int reboot_emergency_flag;
// The "reboot=" option's words, each taken by its first letter; always 1.
int reboot_setup(char *str);

void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_shutdown(void);
void machine_crash_shutdown(struct entry_regs *regs);
// Resets the board at once: no notifiers, no device shutdown.
void machine_emergency_restart(void);

// Runs callback(cpu, interrupted frame) on every other online processor
// through an NMI and leaves them halted; waits at most a second.
typedef void (*nmi_shootdown_cb)(int cpu, struct entry_regs *regs);
void nmi_shootdown_cpus(nmi_shootdown_cb callback);

// The shutdown sequences: notifiers, system state, message, machine.
// The reboot chain and the devices' shutdown, as before a restart.
void kernel_restart_prepare(char *cmd);
void kernel_restart(char *cmd);
void kernel_halt(void);
void kernel_power_off(void);
void emergency_restart(void);
// Starts poweroff_cmd; with force, a failure to start it powers off here.
int orderly_poweroff(bool force);

// Non-zero: ctrl-alt-del restarts the machine.
extern int ctrl_alt_del_restarts;
// The keyboard's ctrl-alt-del: a restart, or SIGINT to cad_pid.
void ctrl_alt_del(void);
// The process that gets ctrl-alt-del's signal when it does not restart.
extern struct pid *cad_pid;

EXTERN_C_END
