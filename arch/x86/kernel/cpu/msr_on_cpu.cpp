// Model-specific registers of a chosen processor: only it can reach them,
// so the access runs there through a cross call that waits, with the
// request on the caller's stack.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/smp.h>
#include <asm/msr.h>

struct msr_request {
	u32 msr_no;
	u32 l, h;
	int err;
};

static void remote_rdmsr(void *info)
{
	struct msr_request *rv = (struct msr_request *)info;
	u64 v = rdmsr(rv->msr_no);
	rv->l = (u32)v;
	rv->h = (u32)(v >> 32);
}

static void remote_wrmsr(void *info)
{
	struct msr_request *rv = (struct msr_request *)info;
	wrmsr(rv->msr_no, (u64)rv->h << 32 | rv->l);
}

static void remote_rdmsr_safe(void *info)
{
	struct msr_request *rv = (struct msr_request *)info;
	rv->err = rdmsr_safe(rv->msr_no, &rv->l, &rv->h);
}

static void remote_wrmsr_safe(void *info)
{
	struct msr_request *rv = (struct msr_request *)info;
	rv->err = wrmsr_safe(rv->msr_no, rv->l, rv->h);
}

extern "C" int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_request rv = {msr_no, 0, 0, 0};
	int err = smp_call_function_single((int)cpu, remote_rdmsr, &rv, 1);
	*l = rv.l;
	*h = rv.h;
	return err;
}
EXPORT_SYMBOL(rdmsr_on_cpu);

extern "C" int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_request rv = {msr_no, l, h, 0};
	return smp_call_function_single((int)cpu, remote_wrmsr, &rv, 1);
}
EXPORT_SYMBOL(wrmsr_on_cpu);

extern "C" int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_request rv = {msr_no, 0, 0, 0};
	int err = smp_call_function_single((int)cpu, remote_rdmsr_safe, &rv, 1);
	*l = rv.l;
	*h = rv.h;
	return err ? err : rv.err;
}
EXPORT_SYMBOL(rdmsr_safe_on_cpu);

extern "C" int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_request rv = {msr_no, l, h, 0};
	int err = smp_call_function_single((int)cpu, remote_wrmsr_safe, &rv, 1);
	return err ? err : rv.err;
}
EXPORT_SYMBOL(wrmsr_safe_on_cpu);
