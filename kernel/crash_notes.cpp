// The ELF notes a dump of this kernel is read through: each processor's
// status at the crash, and the text that tells the reader where things are.
#include <quarn/elf.h>
#include <quarn/kexec.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <asm/ptrace.h>

EXTERN_C_BEGIN

note_buf_t *crash_notes;
char vmcoreinfo_data[VMCOREINFO_BYTES];
size_t vmcoreinfo_size;
u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];

u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len)
{
	auto hdr = reinterpret_cast<struct elf_note_hdr *>(buf);
	size_t name_len = strlen(name) + 1;
	hdr->n_namesz = (u32)name_len;
	hdr->n_descsz = (u32)data_len;
	hdr->n_type = type;
	buf += sizeof(*hdr) / 4;
	memset(buf, 0, ALIGN(name_len, 4));
	memcpy(buf, name, name_len);
	buf += ALIGN(name_len, 4) / 4;
	memset(buf, 0, ALIGN(data_len, 4));
	memcpy(buf, data, data_len);
	buf += ALIGN(data_len, 4) / 4;
	return buf;
}

void final_note(u32 *buf) { memset(buf, 0, sizeof(struct elf_note_hdr)); }

void crash_fill_note(u32 *buf, const struct entry_regs *regs, int pid, unsigned long fs_base,
		     unsigned long gs_base)
{
	struct crash_prstatus prstatus = {};
	prstatus.pid = pid;
	// The saved frame is the dump's register order up to ss.
	static_assert(sizeof(struct entry_regs) == 21 * sizeof(u64));
	memcpy(prstatus.regs, regs, sizeof(*regs));
	prstatus.regs[21] = fs_base;
	prstatus.regs[22] = gs_base;
	buf = append_elf_note(buf, "CORE", NT_PRSTATUS, &prstatus, sizeof(prstatus));
	final_note(buf);
}

void vmcoreinfo_append_str(const char *fmt, ...)
{
	char line[0x50];
	va_list args;
	va_start(args, fmt);
	size_t r = (size_t)vscnprintf(line, sizeof(line), fmt, args);
	va_end(args);
	r = min(r, VMCOREINFO_BYTES - vmcoreinfo_size);
	memcpy(&vmcoreinfo_data[vmcoreinfo_size], line, r);
	vmcoreinfo_size += r;
}

void update_vmcoreinfo_note(void)
{
	u32 *buf = append_elf_note(vmcoreinfo_note, VMCOREINFO_NOTE_NAME, 0, vmcoreinfo_data, vmcoreinfo_size);
	final_note(buf);
}

EXTERN_C_END
