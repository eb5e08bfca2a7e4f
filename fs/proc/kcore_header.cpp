// The header of /proc/kcore: the ELF header, one program header for the
// notes and one per region, and the three notes.
#include <quarn/proc_fs.h>
#include <quarn/elf.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <asm/page.h>
#include "internal.h"

// An ELF note header; the name "CORE" follows it, padded to 8 bytes.
struct kcore_nhdr {
	u32 n_namesz, n_descsz, n_type;
};

extern "C" size_t kcore_header_size(int nphdr)
{
	size_t size = sizeof(struct elf64_hdr) + (size_t)(nphdr + 2) * sizeof(struct elf64_phdr) +
		      3 * KCORE_NOTE_HEADER + KCORE_PRSTATUS_SIZE + KCORE_PRPSINFO_SIZE + KCORE_TASK_SIZE;
	return ALIGN(size, PAGE_SIZE);
}

// A note of datasz bytes of which the first len come from data; the rest
// stays as the zeroed buffer has it.
static size_t kcore_put_note(char *bufp, u32 type, const void *data, u32 datasz, size_t len)
{
	struct kcore_nhdr n = {5, datasz, type};
	size_t off = 0;
	memcpy(bufp + off, &n, sizeof(n));
	off += sizeof(n);
	memcpy(bufp + off, "CORE", 5);
	off = ALIGN(off + n.n_namesz, 4);
	memcpy(bufp + off, data, min_t(size_t, len, datasz));
	off = ALIGN(off + datasz, 4);
	return off;
}

// Builds the header into a zeroed buffer of the header length; the
// reader's own task record travels as the third note.
extern "C" void kcore_build_header(char *bufp, int nphdr, size_t dataoff, const struct kcore_region *list,
				   const char *cmdline, const void *task, size_t task_len)
{
	auto *elf = (struct elf64_hdr *)bufp;
	memcpy(elf->e_ident, "\177ELF", 4);
	elf->e_ident[4] = 2; // 64-bit
	elf->e_ident[5] = 1; // little-endian
	elf->e_ident[6] = 1;
	elf->e_type = 4; // core
	elf->e_machine = 62;
	elf->e_version = 1;
	elf->e_phoff = sizeof(struct elf64_hdr);
	elf->e_ehsize = sizeof(struct elf64_hdr);
	elf->e_phentsize = sizeof(struct elf64_phdr);
	elf->e_phnum = (u16)nphdr;

	auto *nhdr = (struct elf64_phdr *)(bufp + sizeof(struct elf64_hdr));
	size_t offset = sizeof(struct elf64_hdr) + (size_t)nphdr * sizeof(struct elf64_phdr);
	nhdr->p_type = 4; // note
	nhdr->p_offset = offset;

	struct elf64_phdr *phdr = nhdr + 1;
	for (const struct kcore_region *m = list; m; m = m->next, phdr++) {
		phdr->p_type = 1; // load
		phdr->p_flags = 7;
		phdr->p_offset = (m->address & KCORE_ADDR_MASK) + dataoff;
		phdr->p_vaddr = m->address;
		phdr->p_filesz = phdr->p_memsz = m->size;
		phdr->p_align = PAGE_SIZE;
	}

	char prstatus[KCORE_PRSTATUS_SIZE] = {};
	char prpsinfo[KCORE_PRPSINFO_SIZE] = {};
	prpsinfo[1] = 'R';
	memcpy(prpsinfo + 40, "vmquarn", 8);
	if (cmdline)
		strlcpy(prpsinfo + 56, cmdline, 80);
	size_t notes = kcore_put_note(bufp + offset, 1, prstatus, sizeof(prstatus), sizeof(prstatus));
	notes += kcore_put_note(bufp + offset + notes, 3, prpsinfo, sizeof(prpsinfo), sizeof(prpsinfo));
	notes += kcore_put_note(bufp + offset + notes, 4, task, KCORE_TASK_SIZE, task_len);
	nhdr->p_filesz = notes;
}
