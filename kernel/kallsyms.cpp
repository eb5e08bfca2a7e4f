// Lookups in the kernel symbol table. Address lookups search the sorted
// addresses and expand one name entry; name lookups expand every entry in
// turn. Addresses and names outside the image go to the loaded modules.
#include <quarn/kallsyms.h>
#include <quarn/module.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/export.h>

#ifdef QUARN_HOST
constinit struct kallsyms_table kernel_symbols = {};
#else
// Produced by tools/kallsyms into section __kallsyms; the bounds come from
// the linker script.
EXTERN_C_BEGIN
extern const unsigned long kallsyms_addresses[], kallsyms_num_syms, kallsyms_markers[];
extern const u8 kallsyms_names[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
extern const char _text[], _etext[], _sinittext[], _einittext[], _end[];
EXTERN_C_END

constinit struct kallsyms_table kernel_symbols = {
	.addresses = kallsyms_addresses,
	.count = &kallsyms_num_syms,
	.names = kallsyms_names,
	.markers = kallsyms_markers,
	.token_table = kallsyms_token_table,
	.token_index = kallsyms_token_index,
	.text_start = _text,
	.text_end = _etext,
	.inittext_start = _sinittext,
	.inittext_end = _einittext,
	.image_end = _end,
};
#endif

static const struct kallsyms_table &ks = kernel_symbols;

static bool in_range(unsigned long addr, const char *start, const char *end)
{
	return addr >= (unsigned long)start && addr <= (unsigned long)end;
}

static bool is_kernel_inittext(unsigned long addr)
{
	return in_range(addr, ks.inittext_start, ks.inittext_end);
}

static bool is_ksym_addr(unsigned long addr)
{
	return in_range(addr, ks.text_start, ks.image_end) || is_kernel_inittext(addr);
}

// Expands the entry at off into result, without its type letter; returns
// the offset of the next entry. The build never makes a name longer than
// KSYM_NAME_LEN - 1, and the copy is bounded all the same.
static unsigned long kallsyms_expand_name(unsigned long off, char *result)
{
	const u8 *data = &ks.names[off];
	unsigned len = *data++;
	unsigned long next = off + len + 1;
	bool skipped_type = false;
	char *end = result + KSYM_NAME_LEN - 1;
	while (len--) {
		for (const char *tok = &ks.token_table[ks.token_index[*data++]]; *tok; tok++) {
			if (!skipped_type)
				skipped_type = true;
			else if (result < end)
				*result++ = *tok;
		}
	}
	*result = '\0';
	return next;
}

static unsigned long kallsyms_name_offset(unsigned long n)
{
	unsigned long off = ks.markers[n >> 8];
	for (unsigned long i = 0; i < (n & 0xff); i++)
		off += ks.names[off] + 1;
	return off;
}

// Sequential reads for /proc/kallsyms (kallsyms_proc.cpp).
unsigned long kallsyms_symbol_count(void) { return ks.count ? *ks.count : 0; }
unsigned long kallsyms_symbol_address(unsigned long n) { return ks.addresses[n]; }
unsigned long kallsyms_symbol_offset(unsigned long n) { return kallsyms_name_offset(n); }
// Expands entry off with its type letter; returns the next entry's offset.
unsigned long kallsyms_symbol_read(unsigned long off, char *type, char *name)
{
	*type = ks.names[off] ? ks.token_table[ks.token_index[ks.names[off + 1]]] : '?';
	return kallsyms_expand_name(off, name);
}

// The table position of the symbol containing addr, the first of its
// aliases; the caller has checked that addr lies in the image and not
// below the first symbol.
static unsigned long kallsyms_find_position(unsigned long addr, unsigned long *symbolsize,
					    unsigned long *offset)
{
	const unsigned long *a = ks.addresses;
	unsigned long count = *ks.count;
	unsigned long low = 0, high = count;
	while (high - low > 1) {
		unsigned long mid = low + (high - low) / 2;
		if (a[mid] <= addr)
			low = mid;
		else
			high = mid;
	}
	while (low > 0 && a[low - 1] == a[low])
		low--;

	unsigned long end = 0;
	for (unsigned long i = low + 1; i < count; i++) {
		if (a[i] > a[low]) {
			end = a[i];
			break;
		}
	}
	if (!end)
		end = is_kernel_inittext(addr) ? (unsigned long)ks.inittext_end
					       : (unsigned long)ks.image_end;
	if (symbolsize)
		*symbolsize = end - a[low];
	if (offset)
		*offset = addr - a[low];
	return low;
}

// True when the kernel table has a symbol at or below addr.
static bool kernel_table_covers(unsigned long addr)
{
	return ks.count && *ks.count && is_ksym_addr(addr) && addr >= ks.addresses[0];
}

bool kallsyms_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	if (!kernel_table_covers(addr))
		return false;
	kallsyms_find_position(addr, symbolsize, offset);
	return true;
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize,
			    unsigned long *offset, char **modname, char *namebuf)
{
	namebuf[KSYM_NAME_LEN - 1] = '\0';
	namebuf[0] = '\0';
	if (modname)
		*modname = nullptr;
	if (!is_ksym_addr(addr))
		return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
	if (!kernel_table_covers(addr))
		return nullptr;
	unsigned long pos = kallsyms_find_position(addr, symbolsize, offset);
	kallsyms_expand_name(kallsyms_name_offset(pos), namebuf);
	return namebuf;
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	if (!kallsyms_lookup(addr, nullptr, nullptr, nullptr, symname))
		return -ERANGE;
	return 0;
}

int kallsyms_lookup_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
			  char *modname, char *name)
{
	char *owner;
	if (!kallsyms_lookup(addr, size, offset, &owner, name))
		return -ERANGE;
	if (modname)
		strlcpy(modname, owner ? owner : "", MODULE_NAME_LEN);
	return 0;
}

unsigned long kallsyms_lookup_name(const char *name)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned long count = ks.count ? *ks.count : 0;
	unsigned long off = 0;
	for (unsigned long i = 0; i < count; i++) {
		off = kallsyms_expand_name(off, namebuf);
		if (strcmp(namebuf, name) == 0)
			return ks.addresses[i];
	}
	return module_kallsyms_lookup_name(name);
}

bool core_kernel_text(unsigned long addr)
{
	if (in_range(addr, ks.text_start, ks.text_end))
		return true;
	return system_state == SYSTEM_BOOTING && is_kernel_inittext(addr);
}

bool __kernel_text_address(unsigned long addr) { return core_kernel_text(addr) || module_text_address(addr); }
bool kernel_text_address(unsigned long addr) { return __kernel_text_address(addr); }

int sprint_symbol(char *buffer, unsigned long address)
{
	char namebuf[KSYM_NAME_LEN];
	char *modname;
	unsigned long size, offset;
	const char *name = kallsyms_lookup(address, &size, &offset, &modname, namebuf);
	if (!name)
		return scnprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
	if (modname)
		return scnprintf(buffer, KSYM_SYMBOL_LEN, "%s+%#lx/%#lx [%s]", name, offset, size,
				modname);
	return scnprintf(buffer, KSYM_SYMBOL_LEN, "%s+%#lx/%#lx", name, offset, size);
}
EXPORT_SYMBOL(sprint_symbol);

void __print_symbol(const char *fmt, unsigned long address)
{
	char buffer[KSYM_SYMBOL_LEN];
	sprint_symbol(buffer, address);
	printk(fmt, buffer);
}
EXPORT_SYMBOL(__print_symbol);
