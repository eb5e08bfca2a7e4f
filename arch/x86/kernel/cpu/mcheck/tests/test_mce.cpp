// Machine checks over a model of the banks: what the handler does with
// each kind of error at each tolerance, the log and its device, the poll's
// period, the boot options, the bank set-up with its quirks, and the
// thermal events.
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kmod.h>
#include <quarn/miscdevice.h>
#include <quarn/sysdev.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <quarn/mce.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/poll.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include "../mce_internal.h"
#include "host_shims.h"
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

// Runs the machine-check and thermal code in user space against a map of register values instead
// of hardware. The code under test reaches those registers through mce_hw, and the kernel services
// it calls are stubs here, which either do nothing or note the call in a global. SetUp puts most
// of that shared state back before a test; raise() then plants an error in bank 1 and enters the
// handler as the exception would. Panic throws, so a fatal outcome returns to the test as text.
// The tests judge the result from the registers, the log, the printed text and the thread flags.
int poll_period_after(int period, bool announced);
int mce_option(char *str);
int nomce_option(char *str);
ssize_t parse_setting(const char *buf, unsigned long *value);
int mcelog_open(struct inode *inode, struct file *file);
int mcelog_release(struct inode *, struct file *);
ssize_t mcelog_read(struct file *, char *ubuf, size_t usize, loff_t *off);
unsigned int mcelog_poll(struct file *file, poll_table *wait);
long mcelog_ioctl(struct file *, unsigned int cmd, unsigned long arg);

namespace {

// Registers by number. One that was never written has no entry, so count() can tell "not touched"
// from "written as 0".
std::map<u32, u64> msrs;
// Moves on by one at each read and starts well above 0, because a record with time 0 means "logged
// without a time". SetUp leaves it running, so later reads are later times.
u64 tsc_now = 1000;
bool cr4_mce;
unsigned taints;
std::vector<std::string> panics;
// What capable() answers for the administrator's right. SetUp does not restore it, so a test that
// clears it has to set it again.
int may_admin = 1;
std::map<u32, u32> apic;
// The delay of each poll queued, in jiffies. The work itself does not run here.
std::vector<unsigned long> polls_queued;
int polls_cancelled;

// Carries no data: the text goes into panics, and this only unwinds the stack from panic() to
// raise().
struct panicked {};

u64 fake_rdmsr(u32 msr)
{
	// A lookup with [] would insert the register, and the check that set-up left MCG_CTL alone
	// relies on reads leaving no entry.
	auto it = msrs.find(msr);
	return it == msrs.end() ? 0 : it->second;
}
void fake_wrmsr(u32 msr, u64 v) { msrs[msr] = v; }
u64 fake_rdtsc(void) { return tsc_now++; }
// Returns the former state, which is what lets a stop followed by a resume put the bit back
// instead of forcing it on.
bool fake_cr4_mce(bool on)
{
	bool was = cr4_mce;
	cr4_mce = on;
	return was;
}
const mce_hw_ops fake_hw = {fake_rdmsr, fake_wrmsr, fake_rdtsc, fake_cr4_mce};

constexpr u64 VAL = MCI_STATUS_VAL, EN = MCI_STATUS_EN, UC = MCI_STATUS_UC;
constexpr u64 RIPV = MCG_STATUS_RIPV, EIPV = MCG_STATUS_EIPV;
// The low two bits of a code selector are the privilege level: 0x33 gives 3, user code, and 0x10
// gives 0, the kernel.
constexpr unsigned long USER_CS = 0x33, KERNEL_CS = 0x10;

// Clearing next alone would not do: the logger steps over slots still marked finished, so the
// entries are wiped as well.
void reset_log(void)
{
	memset(mcelog.entries, 0, sizeof(mcelog.entries));
	mcelog.next = 0;
	mcelog.flags = 0;
}

unsigned long ti_flags(void) { return current_thread_info()->flags; }

class mce_test : public ::testing::Test {
protected:
	// Also called directly by tests that loop over rows, so it must work any number of times
	// within one test. It leaves jiffies, the APIC map, the poll counters and the exclusive-open
	// state alone; tests that depend on those set or balance them themselves.
	void SetUp() override
	{
		msrs.clear();
		reset_log();
		panics.clear();
		atomic_set(&machine_check_in_progress, 0); // a panic never gave it back
		taints = 0;
		host_log.clear();
		tolerant = 1;
		panic_on_oops = 0;
		check_interval = 300;
		bootlog_mode = -1;
		machine_check_disabled = 0;
		exact_ip_msr = 0;
		// All ones switches on every error source of a bank; a word of 0 would make the handler
		// pass the bank over.
		for (auto &w : bank_control)
			w = ~0ull;
		bank_count = 6;
		cr4_mce = false;
		// Set-up runs once per CPU and remembers it in this mask; without the clearing, a second
		// test on CPU 0 would find nothing done.
		cpus_clear(machine_check_cpus_done);
		current_thread_info()->flags = 0;
		host_pda.cpunumber = 0;
		(void)announce_machine_checks();
		// The announcement above drains an event left pending by an earlier test and may print
		// while doing so, hence a second clearing.
		host_log.clear();
	}
	// One exception with bank 1 holding status; the panic text or "".
	std::string raise(u64 status, u64 mcg, unsigned long cs, unsigned long ip = 0x401000)
	{
		msrs[MSR_IA32_MCi_STATUS(1)] = status;
		msrs[MSR_IA32_MCG_STATUS] = mcg;
		struct entry_regs regs = {};
		regs.cs = cs;
		regs.ip = ip;
		// A panic leaves the handler midway, so whatever the handler does after its decision has
		// not happened when control arrives here.
		try {
			handle_machine_check(&regs, 0);
		} catch (panicked &) {
		}
		// Panics add up within a test, so a second call after a panic would return the old text
		// unless the list is cleared in between.
		return panics.empty() ? "" : panics.back();
	}
};

} // namespace

const struct mce_hw_ops *mce_hw = &fake_hw;

extern "C" {
int panic_on_oops;
struct cpu_info boot_cpu_data;
struct cpu_info cpu_info_of[NR_CPUS];
// Well above 0, so the thermal code's zero-initialised report times are already past at the first
// event. Tests only move it forward, as they share it.
volatile unsigned long jiffies = 0x100000000ul;
void lock_kernel(void) {}
void unlock_kernel(void) {}
void add_taint(unsigned flag) { taints |= flag; }
unsigned long oops_begin(void) { return 0; }
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char buf[256];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	panics.push_back(buf);
	// Callers count on panic() not returning; a plain return would let the handler carry on past a
	// fatal decision.
	throw panicked{};
}
int sprint_symbol(char *buffer, unsigned long address) { return sprintf(buffer, "sym+0x0/0x10"); }
int capable(int cap) { return cap == CAP_SYS_ADMIN && may_admin; }
int nonseekable_open(struct inode *, struct file *) { return 0; }
void synchronize_rcu(void) {}
// Runs the function once, on the caller: the model has a single CPU at a time, whose number is
// host_pda.cpunumber.
int on_each_cpu(void (*func)(void *info), void *info, int wait)
{
	func(info);
	return 0;
}
unsigned long round_jiffies_relative(unsigned long j) { return j; }
// A null pointer stands in for a bad user address, so the -EFAULT path can be tested without a
// real fault.
int __put_user_4(void *addr, u32 val)
{
	if (!addr)
		return -EFAULT;
	memcpy(addr, &val, 4);
	return 0;
}
void register_idle_notifier(struct notifier_block *) {}
void __wake_up(struct wait_queue_head *, unsigned int, int, void *) {}
struct umh_request *call_usermodehelper_setup(char *, char **, char **, gfp_t) { return nullptr; }
int call_usermodehelper_exec(struct umh_request *, enum umh_wait) { return 0; }
// Records the request only. Tests compare the whole list, which shows both that a poll was queued
// and that no second one was.
int schedule_delayed_work(struct delayed_work *, unsigned long delay)
{
	polls_queued.push_back(delay);
	return 1;
}
int del_timer(struct wheel_timer *)
{
	polls_cancelled++;
	return 0;
}
void init_timer(struct wheel_timer *) {}
// With no device for a CPU, thermal_throttle_add() would return -ENODEV.
struct sys_device *get_cpu_sysdev(unsigned int) { return nullptr; }
int sysfs_create_group(struct kobject *, const struct attribute_group *) { return 0; }
void sysfs_remove_group(struct kobject *, const struct attribute_group *) {}
int register_cpu_notifier(struct notifier_block *) { return 0; }
int sysdev_class_register(struct sysdev_class *) { return 0; }
int sysdev_register(struct sys_device *) { return 0; }
void sysdev_unregister(struct sys_device *) {}
int sysdev_create_file(struct sys_device *, struct sysdev_attribute *) { return 0; }
void sysdev_remove_file(struct sys_device *, struct sysdev_attribute *) {}
ssize_t sysdev_show_int(struct sys_device *, struct sysdev_attribute *, char *) { return 0; }
ssize_t sysdev_store_int(struct sys_device *, struct sysdev_attribute *, const char *, size_t) { return 0; }
int misc_register(struct miscdevice *) { return 0; }
// The lookup inserts a missing register as 0, so an empty map proves that the code neither wrote
// nor read the APIC.
u32 host_apic_read(u32 reg) { return apic[reg]; }
void host_apic_write(u32 reg, u32 v) { apic[reg] = v; }
}

// What each kind of error leads to in the exception: bank 1 holds it.
struct rule_row {
	// Names the row in a failure message; it has no part in the test's decision.
	const char *shows;
	int tolerant;
	u64 status, mcg;
	unsigned long cs;
	const char *panic; // "" for none
	// Whether the interrupted task is marked to be ended, seen as TI_MCE_KILL in its thread flags.
	bool killed;
};

class mce_rules : public mce_test, public ::testing::WithParamInterface<rule_row> {};

// Runs once for each row of the table below, on the state that SetUp has just reset.
TEST_P(mce_rules, decide)
{
	const rule_row &r = GetParam();
	// Must come after SetUp, which sets 1, and before raise(), since the handler reads it while
	// deciding.
	tolerant = r.tolerant;
	std::string p = raise(r.status, r.mcg, r.cs);
	EXPECT_EQ(p, r.panic) << r.shows;
	EXPECT_EQ(!!(ti_flags() & (1ul << TI_MCE_KILL)), r.killed) << r.shows;
	// Every valid bank is logged and taints, whatever follows.
	EXPECT_EQ(mcelog.next, 1u) << r.shows;
	EXPECT_EQ(mcelog.entries[0].status, r.status);
	EXPECT_EQ(mcelog.entries[0].bank, 1);
	EXPECT_EQ(taints, (unsigned)TAINT_MACHINE_CHECK);
	// After a panic the handler has not finished, so its final state is checked only for rows that
	// expect to survive.
	if (!*r.panic) {
		// Handled: the banks and the in-progress state are cleared, and
		// the way out announces.
		EXPECT_EQ(msrs[MSR_IA32_MCi_STATUS(1)], 0u);
		EXPECT_EQ(msrs[MSR_IA32_MCG_STATUS], 0u);
		EXPECT_TRUE(ti_flags() & (1ul << TI_MCE_NOTIFY));
		EXPECT_EQ(atomic_read(&machine_check_in_progress), 0);
	}
}

// Neighbouring rows differ in few inputs. At tolerant 1 an uncorrected error in user code with
// both RIPV and EIPV ends the task. The same in the kernel panics, and so does user code without
// EIPV, since the address then does not tie the error to that task. "Machine check" is the text
// when the error is fatal wherever it struck: no restart IP, an overflow, a corrupt context, or
// tolerant 0. Without EN even a corrupt context at tolerant 0 is only logged, and tolerant 3
// neither panics nor ends the task.
INSTANTIATE_TEST_SUITE_P(
	table, mce_rules,
	::testing::Values(
		rule_row{"corrected, kernel", 1, VAL | EN, RIPV | EIPV, KERNEL_CS, "", false},
		rule_row{"uncorrected in user code: the task ends", 1, VAL | EN | UC, RIPV | EIPV, USER_CS, "", true},
		rule_row{"uncorrected in the kernel", 1, VAL | EN | UC, RIPV | EIPV, KERNEL_CS,
			 "Uncorrected machine check", false},
		rule_row{"user code but no exact IP", 1, VAL | EN | UC, RIPV, USER_CS, "Uncorrected machine check",
			 false},
		rule_row{"tolerant 2 survives the kernel's", 2, VAL | EN | UC, RIPV | EIPV, KERNEL_CS, "", false},
		rule_row{"tolerant 2 still ends the task", 2, VAL | EN | UC, RIPV | EIPV, USER_CS, "", true},
		rule_row{"tolerant 0: every uncorrected is fatal", 0, VAL | EN | UC, RIPV | EIPV, USER_CS,
			 "Machine check", false},
		rule_row{"no restart IP", 1, VAL | EN | UC, 0, USER_CS, "Machine check", false},
		rule_row{"overflowed uncorrected", 1, VAL | EN | UC | MCI_STATUS_OVER, RIPV | EIPV, USER_CS,
			 "Machine check", false},
		rule_row{"context corrupt", 2, VAL | EN | MCI_STATUS_PCC, RIPV | EIPV, USER_CS, "Machine check",
			 false},
		rule_row{"not enabled: only logged", 0, VAL | UC | MCI_STATUS_PCC, RIPV | EIPV, KERNEL_CS, "",
			 false},
		rule_row{"tolerant 3: nothing panics or ends", 3, VAL | EN | UC, 0, USER_CS, "", false},
		rule_row{"tolerant 3, user code", 3, VAL | EN | UC, RIPV | EIPV, USER_CS, "", false}));

TEST_F(mce_test, panic_on_oops_makes_an_uncorrected_kernel_error_fatal_at_tolerant_2)
{
	// The table shows this same error surviving at tolerant 2 when panic_on_oops is 0, so that
	// setting alone makes the difference.
	tolerant = 2;
	panic_on_oops = 1;
	EXPECT_EQ(raise(VAL | EN | UC, RIPV | EIPV, KERNEL_CS), "Uncorrected machine check");
}

TEST_F(mce_test, records_carry_the_bank_registers_and_the_interrupted_ip)
{
	msrs[MSR_IA32_MCi_MISC(1)] = 0x55;
	msrs[MSR_IA32_MCi_ADDR(1)] = 0x1234000;
	// A number other than the usual 0, so a record whose cpu field was left unset would be
	// noticed.
	host_pda.cpunumber = 3;
	EXPECT_EQ(raise(VAL | EN | MCI_STATUS_MISCV | MCI_STATUS_ADDRV, RIPV | EIPV, USER_CS, 0x4005d0), "");
	const auto &m = mcelog.entries[0];
	EXPECT_EQ(m.misc, 0x55u);
	EXPECT_EQ(m.addr, 0x1234000u);
	EXPECT_EQ(m.ip, 0x4005d0u);
	EXPECT_EQ(m.cs, USER_CS);
	EXPECT_EQ(m.cpu, 3);
	EXPECT_EQ(m.finished, 1);
	EXPECT_EQ(m.mcgstatus, RIPV | EIPV);
	EXPECT_NE(m.tsc, 0u);
	// Without the valid bits neither register is read.
	reset_log();
	// EIPV is missing as well, which does no harm here: the error is corrected, so nobody has to
	// be blamed for it.
	EXPECT_EQ(raise(VAL | EN, 0 | RIPV, USER_CS), "");
	EXPECT_EQ(mcelog.entries[0].misc, 0u);
	EXPECT_EQ(mcelog.entries[0].addr, 0u);
	EXPECT_EQ(mcelog.entries[0].mcgstatus, RIPV);
}

TEST_F(mce_test, banks_without_valid_errors_or_switched_off_make_no_record)
{
	// EN and UC are set but VAL is not, so the other bits mean nothing: no record, no taint and no
	// panic.
	EXPECT_EQ(raise(EN | UC, RIPV | EIPV, USER_CS), "");
	EXPECT_EQ(mcelog.next, 0u);
	EXPECT_EQ(taints, 0u);
	// A bank whose control word is 0 is not read, but is cleared.
	bank_control[1] = 0;
	// With the bank switched on this error panics, as the table shows; here the control word of 0
	// keeps it out of the decision altogether.
	EXPECT_EQ(raise(VAL | EN | UC, RIPV | EIPV, KERNEL_CS), "");
	EXPECT_EQ(mcelog.next, 0u);
	EXPECT_EQ(msrs[MSR_IA32_MCi_STATUS(1)], 0u);
}

TEST_F(mce_test, an_exact_ip_register_replaces_the_frame_and_cannot_blame_user_code)
{
	exact_ip_msr = MSR_IA32_MCG_EIP;
	msrs[MSR_IA32_MCG_EIP] = 0x777000;
	// The frame says user code, yet the outcome is the kernel's panic: once the IP comes from the
	// register the recorded cs is 0, which reads as privilege level 0.
	EXPECT_EQ(raise(VAL | EN | UC, RIPV, USER_CS), "Uncorrected machine check");
	EXPECT_EQ(mcelog.entries[0].ip, 0x777000u);
	EXPECT_EQ(mcelog.entries[0].cs, 0);
	// Only RIPV was raised. The handler adds EIPV because an address from this register does
	// belong to the error.
	EXPECT_EQ(mcelog.entries[0].mcgstatus, RIPV | EIPV);
}

TEST_F(mce_test, the_panic_prints_this_events_records_and_the_panic_record_once)
{
	// A record from an earlier event stays unprinted.
	struct machine_check_record old = {};
	old.status = 0x1111;
	// Below any value of the fake counter, which starts at 1000, so this record dates from before
	// the exception.
	old.tsc = 5;
	log_machine_check(&old);
	// A corrected error in a second bank belongs to the same event, so it must be printed even
	// though bank 1 causes the panic.
	msrs[MSR_IA32_MCi_STATUS(2)] = VAL | EN;
	EXPECT_EQ(raise(VAL | EN | UC, 0, KERNEL_CS), "Machine check");
	EXPECT_NE(host_log.find("HARDWARE ERROR"), std::string::npos);
	EXPECT_EQ(host_log.find("0000000000001111"), std::string::npos);
	// The status is VAL, UC and EN, bits 63, 61 and 60, which makes b000000000000000; bank 2 lacks
	// UC and shows 9000000000000000.
	EXPECT_NE(host_log.find("CPU 0: Machine Check Exception:                0 Bank 1: b000000000000000"),
		  std::string::npos)
		<< host_log;
	size_t first = host_log.find("Bank 1:");
	// The record behind the panic is also in the log, so printing both without a check would show
	// bank 1 twice.
	EXPECT_EQ(host_log.find("Bank 1:", first + 1), std::string::npos);
	EXPECT_NE(host_log.find("Bank 2: 9000000000000000"), std::string::npos);
	EXPECT_NE(host_log.find("This is not a software problem!"), std::string::npos);
}

TEST_F(mce_test, the_rip_line_names_inexact_ips_and_kernel_symbols)
{
	struct machine_check_record m = {};
	m.ip = 0xffffffff80201000;
	m.cs = KERNEL_CS;
	// RIPV without EIPV: execution can restart, but the address need not be where the error
	// struck, hence the mark in the line.
	m.mcgstatus = RIPV;
	print_machine_check(&m);
	EXPECT_NE(host_log.find("RIP !INEXACT! 10:<ffffffff80201000> {sym+0x0/0x10}"), std::string::npos)
		<< host_log;
	host_log.clear();
	m.mcgstatus = RIPV | EIPV;
	m.cs = USER_CS;
	m.addr = 0xabc;
	// The address is unchanged, so the missing symbol follows from cs alone. ADDR appears because
	// addr is not 0, and MISC stays out because misc is.
	print_machine_check(&m);
	EXPECT_NE(host_log.find("RIP 33:<ffffffff80201000> \n"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("ADDR abc "), std::string::npos);
	EXPECT_EQ(host_log.find("MISC"), std::string::npos);
}

TEST_F(mce_test, the_poll_and_the_start_up_scan_log_without_deciding)
{
	// The strictest level: in an exception this error would panic, so surviving it shows that a
	// call without registers skips the decision.
	tolerant = 0;
	msrs[MSR_IA32_MCi_STATUS(1)] = VAL | EN | UC;
	// No registers and code 0 is the periodic poll. It stamps a time but does not set the notify
	// flag, which belongs to the way out of an exception.
	handle_machine_check(nullptr, 0);
	EXPECT_TRUE(panics.empty());
	EXPECT_EQ(mcelog.next, 1u);
	EXPECT_NE(mcelog.entries[0].tsc, 0u);
	EXPECT_EQ(msrs[MSR_IA32_MCi_STATUS(1)], 0u);
	EXPECT_FALSE(ti_flags() & (1ul << TI_MCE_NOTIFY));
	// The start-up scan: logged with no time, or with -2 only cleared.
	msrs[MSR_IA32_MCi_STATUS(3)] = VAL | EN;
	handle_machine_check(nullptr, -1);
	EXPECT_EQ(mcelog.next, 2u);
	EXPECT_EQ(mcelog.entries[1].tsc, 0u);
	msrs[MSR_IA32_MCi_STATUS(3)] = VAL | EN;
	handle_machine_check(nullptr, -2);
	// Still 2: the bank held a valid error, but it was dropped rather than logged.
	EXPECT_EQ(mcelog.next, 2u);
	EXPECT_EQ(msrs[MSR_IA32_MCi_STATUS(3)], 0u);
}

TEST_F(mce_test, a_die_notifier_that_stops_leaves_the_banks)
{
	// Static because the chain keeps a pointer to it until it is unregistered.
	static struct notifier_block nb = {
		.notifier_call = [](struct notifier_block *, unsigned long event, void *) -> int {
			return event == DIE_EVENT_NMI ? NOTIFY_STOP : NOTIFY_DONE;
		},
	};
	ASSERT_EQ(register_die_notifier(&nb), 0);
	EXPECT_EQ(raise(VAL | EN | UC, 0, KERNEL_CS), "");
	// Done before the checks, since a notifier left on the chain would stop the handler in the
	// tests that follow.
	ASSERT_EQ(unregister_die_notifier(&nb), 0);
	EXPECT_EQ(mcelog.next, 0u);
	EXPECT_EQ(msrs[MSR_IA32_MCi_STATUS(1)], VAL | EN | UC);
	// This early way out has to give the in-progress count back too, or a later exception would
	// find one still running.
	EXPECT_EQ(atomic_read(&machine_check_in_progress), 0);
}

TEST_F(mce_test, the_log_keeps_the_first_32_and_flags_the_loss_once)
{
	struct machine_check_record m = {};
	// 33 records for 32 slots: the last finds the log full and is dropped, so slot 31 still holds
	// status 31.
	for (int i = 0; i < MCE_LOG_LEN + 1; i++) {
		m.status = (u64)i;
		log_machine_check(&m);
	}
	EXPECT_EQ(mcelog.next, (u32)MCE_LOG_LEN);
	EXPECT_EQ(mcelog.entries[31].status, 31u);
	// Starts at a value the request does not return, so both the 1 and the later 0 must really
	// have been written.
	u32 flags = 7;
	EXPECT_EQ(mcelog_ioctl(nullptr, MCE_GETCLEAR_FLAGS, (unsigned long)&flags), 0);
	EXPECT_EQ(flags, 1u);
	EXPECT_EQ(mcelog_ioctl(nullptr, MCE_GETCLEAR_FLAGS, (unsigned long)&flags), 0);
	EXPECT_EQ(flags, 0u);
	// Entries that a reader left finished above next are skipped.
	reset_log();
	mcelog.entries[0].finished = 1;
	mcelog.entries[1].finished = 1;
	m.status = 99;
	log_machine_check(&m);
	// Slots 0 and 1 are taken, so the record lands in slot 2 and next moves from 0 to 3.
	EXPECT_EQ(mcelog.next, 3u);
	EXPECT_EQ(mcelog.entries[2].status, 99u);
}

TEST_F(mce_test, the_device_requests)
{
	u32 v = 0;
	EXPECT_EQ(mcelog_ioctl(nullptr, MCE_GET_RECORD_LEN, (unsigned long)&v), 0);
	// Readers size their buffer from these two answers: 32 records of 72 bytes are 2304 bytes.
	EXPECT_EQ(v, 72u);
	EXPECT_EQ(mcelog_ioctl(nullptr, MCE_GET_LOG_LEN, (unsigned long)&v), 0);
	EXPECT_EQ(v, 32u);
	EXPECT_EQ(mcelog_ioctl(nullptr, MCE_GET_LOG_LEN, 0), -EFAULT);
	EXPECT_EQ(mcelog_ioctl(nullptr, 0x5401, (unsigned long)&v), -ENOTTY);
	// The right is checked before the request, so one that worked a moment ago now fails.
	may_admin = 0;
	EXPECT_EQ(mcelog_ioctl(nullptr, MCE_GET_LOG_LEN, (unsigned long)&v), -EPERM);
	may_admin = 1;
}

TEST_F(mce_test, a_read_takes_the_whole_log_and_empties_it)
{
	// Exactly 32 times 72, the smallest buffer a read accepts; with 2303 it is refused even though
	// only two records wait.
	std::vector<char> buf(2304);
	loff_t pos = 0;
	EXPECT_EQ(mcelog_read(nullptr, buf.data(), buf.size(), &pos), 0);
	struct machine_check_record m = {};
	m.bank = 1;
	m.status = 0x9000000000000000;
	log_machine_check(&m);
	m.bank = 2;
	log_machine_check(&m);
	EXPECT_EQ(mcelog_poll(nullptr, nullptr), (unsigned)(POLLIN | POLLRDNORM));
	EXPECT_EQ(mcelog_read(nullptr, buf.data(), 2303, &pos), -EINVAL);
	// A read must start at offset 0, because it takes the log as a whole and has no position
	// within it.
	pos = 1;
	EXPECT_EQ(mcelog_read(nullptr, buf.data(), buf.size(), &pos), -EINVAL);
	pos = 0;
	// Two records of 72 bytes. The return value counts what was copied, not the size of the
	// buffer.
	ASSERT_EQ(mcelog_read(nullptr, buf.data(), buf.size(), &pos), 144);
	struct machine_check_record got[2];
	memcpy(got, buf.data(), sizeof(got));
	EXPECT_EQ(got[0].bank, 1);
	EXPECT_EQ(got[1].bank, 2);
	EXPECT_EQ(got[0].status, 0x9000000000000000u);
	EXPECT_EQ(got[0].finished, 1);
	EXPECT_EQ(mcelog.next, 0u);
	// The slot must be marked free again, or the logger would step over it from now on.
	EXPECT_EQ(mcelog.entries[0].finished, 0);
	EXPECT_EQ(mcelog_poll(nullptr, nullptr), 0u);
	// A record that raced with a reset sits above next: taken when older
	// than the CPU's counter at the reset.
	mcelog.entries[5] = m;
	mcelog.entries[5].finished = 1;
	mcelog.entries[5].tsc = 1;
	mcelog.entries[6] = m;
	mcelog.entries[6].finished = 1;
	mcelog.entries[6].tsc = ~0ull;
	// Only the record with time 1 is older than the counter, so 72 bytes come back. The one with
	// the highest possible time counts as newer and waits for a later read.
	EXPECT_EQ(mcelog_read(nullptr, buf.data(), buf.size(), &pos), 72);
	EXPECT_EQ(mcelog.entries[5].finished, 0);
	EXPECT_EQ(mcelog.entries[6].finished, 1);
}

TEST_F(mce_test, exclusive_opens)
{
	struct file plain = {}, excl = {};
	// The one difference between the two files, and what makes an open exclusive.
	excl.f_flags = 0x80;
	EXPECT_EQ(mcelog_open(nullptr, &plain), 0);
	// An exclusive open fails while anyone has the device, and while it is held exclusively any
	// other open fails. The state outlives the test, so each open that succeeded needs its
	// release; a refused one needs none.
	EXPECT_EQ(mcelog_open(nullptr, &excl), -EBUSY);
	EXPECT_EQ(mcelog_release(nullptr, &plain), 0);
	EXPECT_EQ(mcelog_open(nullptr, &excl), 0);
	EXPECT_EQ(mcelog_open(nullptr, &excl), -EBUSY);
	EXPECT_EQ(mcelog_open(nullptr, &plain), -EBUSY);
	EXPECT_EQ(mcelog_release(nullptr, &excl), 0);
	EXPECT_EQ(mcelog_open(nullptr, &plain), 0);
	EXPECT_EQ(mcelog_release(nullptr, &plain), 0);
}

TEST_F(mce_test, events_are_announced_once_and_printed_at_most_once_an_interval)
{
	struct machine_check_record m = {};
	// SetUp has drained pending events, so this shows that nothing is announced without one.
	EXPECT_EQ(announce_machine_checks(), 0);
	log_machine_check(&m);
	// A full interval of 300 seconds, so the message is due whenever the previous one was printed.
	jiffies = jiffies + 300 * HZ;
	set_thread_flag(TI_MCE_NOTIFY);
	EXPECT_EQ(announce_machine_checks(), 1);
	EXPECT_FALSE(ti_flags() & (1ul << TI_MCE_NOTIFY));
	EXPECT_NE(host_log.find("Machine check events logged\n"), std::string::npos);
	EXPECT_EQ(announce_machine_checks(), 0);
	host_log.clear();
	log_machine_check(&m);
	jiffies = jiffies + 299 * HZ;
	// The event is announced, hence 1, but only 299 seconds have passed since the last message, so
	// nothing is printed.
	EXPECT_EQ(announce_machine_checks(), 1);
	EXPECT_EQ(host_log, "");
	// The clock stands still here: the same 299 seconds now exceed an interval of one second, so
	// the next event prints.
	check_interval = 1;
	log_machine_check(&m);
	EXPECT_EQ(announce_machine_checks(), 1);
	EXPECT_NE(host_log.find("Machine check events logged"), std::string::npos);
}

TEST_F(mce_test, the_poll_period_halves_while_events_come_and_doubles_back)
{
	// 25 halves to 12 in integers. 19 would give 9 and is raised to the floor of 10, where it then
	// stays. 200000 doubled is 400000 and is cut to 300000.
	struct row {
		int period;
		bool announced;
		int next;
	} rows[] = {
		{300000, true, 150000}, {25, true, 12}, {19, true, 10}, {10, true, 10},
		{10, false, 20},	{200000, false, 300000}, {300000, false, 300000},
	};
	for (const auto &r : rows)
		EXPECT_EQ(poll_period_after(r.period, r.announced), r.next) << r.period << " " << r.announced;
}

TEST_F(mce_test, a_settings_write_sets_the_banks_up_again_and_restarts_the_poll)
{
	msrs[MSR_IA32_MCG_CAP] = 0x100010a;
	bank_control[3] = 0;
	polls_queued.clear();
	polls_cancelled = 0;
	check_interval = 1;
	// Not 0, which tells the restart that a poll is queued and has to be cancelled first.
	next_poll_interval = 300 * HZ;
	restart_bank_polling();
	EXPECT_EQ(msrs[MSR_IA32_MCi_CTL(3)], 0u);
	EXPECT_EQ(msrs[MSR_IA32_MCG_CTL], ~0ull);
	EXPECT_EQ(polls_cancelled, 1);
	// The restart begins from the new setting of one second and does not carry on from the old
	// period.
	EXPECT_EQ(next_poll_interval, HZ);
	EXPECT_EQ(polls_queued, std::vector<unsigned long>{HZ});
	// 0 stops the poll: nothing queued, and nothing to cancel next time.
	check_interval = 0;
	restart_bank_polling();
	EXPECT_EQ(next_poll_interval, 0);
	EXPECT_EQ(polls_queued.size(), 1u);
	restart_bank_polling();
	// The first stop cancelled the running poll and made this 2; the second found an interval of 0
	// and had nothing to cancel.
	EXPECT_EQ(polls_cancelled, 2);
	EXPECT_EQ(polls_queued.size(), 1u);
}

TEST_F(mce_test, boot_options)
{
	struct row {
		const char *word;
		// The values expected afterwards. Where a word does not concern a setting, the row holds
		// SetUp's default: 0, -1 and 1.
		int disabled, bootlog, tolerant;
		bool ignored;
	} rows[] = {
		{"off", 1, -1, 1, false},     {"bootlog", 0, 1, 1, false}, {"nobootlog", 0, 0, 1, false},
		{"2", 0, -1, 2, false},	      {"3", 0, -1, 3, false},	   {"0x0", 0, -1, 0, false},
		{"verbose", 0, -1, 1, true},
	};
	for (const auto &r : rows) {
		// Without it each row would start from what the previous word left set.
		SetUp();
		// The parser takes a writable string, so the literal is copied; the longest word,
		// "nobootlog", needs 10 bytes.
		char word[16];
		strcpy(word, r.word);
		// 1 means the option was consumed, which holds for an unknown word too; that one is only
		// reported.
		EXPECT_EQ(mce_option(word), 1);
		EXPECT_EQ(machine_check_disabled, r.disabled) << r.word;
		EXPECT_EQ(bootlog_mode, r.bootlog) << r.word;
		EXPECT_EQ(tolerant, r.tolerant) << r.word;
		EXPECT_EQ(host_log == std::string("mce= argument ") + r.word + " ignored. Please use /sys", r.ignored)
			<< host_log;
	}
	SetUp();
	EXPECT_EQ(nomce_option(nullptr), 1);
	EXPECT_EQ(machine_check_disabled, 1);
}

TEST_F(mce_test, setting_writes_take_a_number_with_its_base)
{
	unsigned long v;
	EXPECT_EQ(parse_setting("abc", &v), -EINVAL);
	// The result counts the characters used, without the newline: 4 for "0x10". The prefix picks
	// the base, so 0x10 is 16 and 010 is octal 8.
	EXPECT_EQ(parse_setting("0x10\n", &v), 4);
	EXPECT_EQ(v, 16u);
	EXPECT_EQ(parse_setting("010", &v), 3);
	EXPECT_EQ(v, 8u);
	EXPECT_EQ(parse_setting("1", &v), 1);
	EXPECT_EQ(v, 1u);
}

// Sets only what the set-up code is tested on; every other field is 0, so a capability not listed
// is absent.
static struct cpu_info cpu_of(u8 vendor, u8 family, std::initializer_list<int> caps)
{
	struct cpu_info c = {};
	c.x86_vendor = vendor;
	c.x86 = family;
	for (int bit : caps)
		set_cpu_cap(&c, bit);
	return c;
}

TEST_F(mce_test, set_up_programs_every_bank_once_per_cpu)
{
	msrs[MSR_IA32_MCG_CAP] = 0x100010a; // QEMU's: 10 banks, global control
	msrs[MSR_IA32_MCi_STATUS(7)] = VAL | EN; // left over from before the start
	struct cpu_info c = cpu_of(X86_VENDOR_INTEL, 6, {X86_FEATURE_MCE, X86_FEATURE_MCA});
	// A control word chosen by the administrator: set-up must write it as it is, while the
	// untouched bank 9 gets all ones.
	bank_control[2] = 0xff;
	machine_check_cpu_setup(&c);
	EXPECT_EQ(bank_count, 10);
	EXPECT_EQ(exact_ip_msr, 0u);
	EXPECT_TRUE(cr4_mce);
	EXPECT_EQ(msrs[MSR_IA32_MCG_CTL], ~0ull);
	EXPECT_EQ(msrs[MSR_IA32_MCi_CTL(2)], 0xffu);
	EXPECT_EQ(msrs[MSR_IA32_MCi_CTL(9)], ~0ull);
	EXPECT_EQ(msrs[MSR_IA32_MCi_STATUS(7)], 0u);
	EXPECT_EQ(mcelog.next, 1u); // the boot log is on for Intel
	EXPECT_EQ(mcelog.entries[0].tsc, 0u);
	// Once per CPU.
	msrs[MSR_IA32_MCi_CTL(2)] = 0;
	// The register was zeroed by hand just before, so finding it still 0 proves that the second
	// call wrote nothing.
	machine_check_cpu_setup(&c);
	EXPECT_EQ(msrs[MSR_IA32_MCi_CTL(2)], 0u);
}

TEST_F(mce_test, set_up_quirks_and_refusals)
{
	msrs[MSR_IA32_MCG_CAP] = 0x100010a;
	struct cpu_info k8 = cpu_of(X86_VENDOR_AMD, 0xf, {X86_FEATURE_MCE, X86_FEATURE_MCA});
	msrs[MSR_IA32_MCi_STATUS(3)] = VAL | EN;
	machine_check_cpu_setup(&k8);
	// On this family bit 10 of bank 4 is left off and the other bits stay on.
	EXPECT_EQ(msrs[MSR_IA32_MCi_CTL(4)], ~(1ull << 10));
	EXPECT_EQ(bootlog_mode, 0);
	EXPECT_EQ(mcelog.next, 0u); // cleared, not logged
	EXPECT_EQ(msrs[MSR_IA32_MCi_STATUS(3)], 0u);
	// No machine-check architecture, or switched off: nothing set up.
	for (bool off : {false, true}) {
		// Clears the per-CPU mask too, so a refusal below comes from the case under test and not
		// from an earlier set-up.
		SetUp();
		msrs[MSR_IA32_MCG_CAP] = 0x100010a;
		struct cpu_info c = cpu_of(X86_VENDOR_INTEL, 6, {X86_FEATURE_MCE, X86_FEATURE_MCA});
		if (off)
			machine_check_disabled = 1;
		else
			c = cpu_of(X86_VENDOR_INTEL, 6, {X86_FEATURE_MCE});
		machine_check_cpu_setup(&c);
		EXPECT_FALSE(cr4_mce) << off;
		// No entry at all, which is stronger than a value of 0: the register was not written even
		// once.
		EXPECT_EQ(msrs.count(MSR_IA32_MCG_CTL), 0u) << off;
	}
	// Too many banks, and an exact-IP register.
	SetUp();
	// The low byte ff is the bank count and is cut to 128. Bit 8, the global control, is clear;
	// bit 9 announces the extended registers, whose number, 0a, sits from bit 16 up.
	msrs[MSR_IA32_MCG_CAP] = 0x000a02ff; // 255 banks, 10 extended registers
	setup_banks();
	EXPECT_EQ(bank_count, 128);
	EXPECT_NE(host_log.find("MCE: warning: using only 128 banks"), std::string::npos);
	EXPECT_EQ(exact_ip_msr, (u32)MSR_IA32_MCG_EIP);
}

TEST_F(mce_test, stop_and_resume_keep_cr4_as_it_was)
{
	// The bit is off from the start, so the resume must leave it off; the second pair shows that
	// it comes back when it was on.
	stop_machine_checks();
	resume_machine_checks();
	EXPECT_FALSE(cr4_mce);
	cr4_mce = true;
	stop_machine_checks();
	EXPECT_FALSE(cr4_mce);
	resume_machine_checks();
	EXPECT_TRUE(cr4_mce);
}

TEST_F(mce_test, thermal_events_count_every_hot_one_and_report_every_five_minutes)
{
	// Counts and report times are kept per CPU and SetUp does not reset them; a total of 1 holds
	// as no other test notes a thermal event.
	host_pda.cpunumber = 1;
	EXPECT_EQ(note_thermal_event(1), 1);
	EXPECT_NE(host_log.find("CPU1: Temperature above threshold, cpu clock throttled (total events = 1)"),
		  std::string::npos);
	EXPECT_EQ(taints, (unsigned)TAINT_MACHINE_CHECK);
	host_log.clear();
	// Within the gap: this hot event is counted silently, which is why the next report says 3. The
	// normal one after it is neither counted nor printed.
	EXPECT_EQ(note_thermal_event(1), 0);
	EXPECT_EQ(note_thermal_event(0), 0);
	EXPECT_EQ(host_log, "");
	// Lands exactly on the next report time, which already counts as due.
	jiffies = jiffies + 300000;
	EXPECT_EQ(note_thermal_event(1), 1);
	EXPECT_NE(host_log.find("(total events = 3)"), std::string::npos);
	jiffies = jiffies + 300000;
	EXPECT_EQ(note_thermal_event(0), 1);
	EXPECT_NE(host_log.find("CPU1: Temperature/speed normal"), std::string::npos);
	log_thermal_event(1, 0x3);
	// The first slot is free because noting an event does not log it; that is left to the caller.
	EXPECT_EQ(mcelog.entries[0].bank, MCE_THERMAL_BANK);
	EXPECT_EQ(mcelog.entries[0].status, 3u);
	EXPECT_EQ(mcelog.entries[0].cpu, 1);
}

TEST_F(mce_test, thermal_monitoring_is_enabled_unless_someone_owns_it)
{
	// Word times 32 plus bit, the numbering of capability bits: bit 29 of word 0, and bit 8 of
	// word 4, which is 136.
	constexpr int ACC = 29, TM2 = 4 * 32 + 8;
	struct row {
		const char *shows;
		u32 lvt;
		u64 misc;
		bool tm2;
		const char *line;
	} rows[] = {
		{"firmware's", 0x200, 0x8, false, "CPU0: Thermal monitoring handled by SMI"},
		{"vector taken", 0xf0, 0, false, "CPU0: Thermal LVT vector (0xf0) already installed"},
		{"first mode", 0, 0, false, "CPU0: Thermal monitoring enabled (TM1)"},
		{"second mode", 0, 1 << 13, true, "CPU0: Thermal monitoring enabled (TM2)"},
	};
	for (const auto &r : rows) {
		SetUp();
		apic[APIC_LVTTHMR] = r.lvt;
		msrs[MSR_IA32_MISC_ENABLE] = r.misc;
		struct cpu_info c = cpu_of(X86_VENDOR_INTEL, 6, {X86_FEATURE_ACPI, ACC});
		if (r.tm2)
			set_cpu_cap(&c, TM2);
		enable_intel_thermal(&c);
		EXPECT_NE(host_log.find(r.line), std::string::npos) << r.shows << ": " << host_log;
		bool enabled = strstr(r.line, "enabled");
		// 0xfa is the bare vector, so the mask bit set during programming must be gone again. A
		// refusal leaves the entry as found.
		EXPECT_EQ(apic[APIC_LVTTHMR], enabled ? 0xfau : r.lvt) << r.shows;
		EXPECT_EQ(msrs[MSR_IA32_THERM_INTERRUPT], enabled ? 3u : 0u) << r.shows;
		// Bit 3 switches the monitor on. Where set-up refuses, it must stay as the firmware left
		// it, set in the first row and clear in the second.
		EXPECT_EQ(msrs[MSR_IA32_MISC_ENABLE] & 8, enabled ? 8u : r.misc & 8) << r.shows;
	}
	// Without the capabilities nothing is touched.
	SetUp();
	apic.clear();
	// One of the two required capabilities is missing, which is enough to refuse before any
	// register is read.
	struct cpu_info c = cpu_of(X86_VENDOR_INTEL, 6, {X86_FEATURE_ACPI});
	enable_intel_thermal(&c);
	EXPECT_EQ(host_log, "");
	EXPECT_EQ(apic.size(), 0u);
}
