// I/O cookies: a value at or above 0x40000 is a mapped address, one
// between 0x10000 and 0x40000 a port plus 0x10000, anything lower a fault
// reported (a few times) and read as all ones.
#include <quarn/iomap.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/printk.h>
#include <asm/io.h>

// Routes accesses through one kind of cookie to either port instructions or memory loads and
// stores, so the caller need not know which sort of register it holds. The single, big-endian and
// repeat accessors each hand io_op three lambdas, and it runs one of them by the value of the
// cookie. Port cookies come from ioport_map, while a mapped address is used as it is. The repeat
// forms step only the memory buffer and keep the device address fixed. Refused accesses share this
// one budget of messages, which is not refilled here.
int iomap_bad_io_budget = 10;

namespace {

constexpr unsigned long PIO_OFFSET = 0x10000ul;
constexpr unsigned long PIO_MASK = 0x0fffful;
// The highest port cookie is 0xffff + 0x10000 = 0x1ffff, so ports stay below this limit and the
// two kinds cannot overlap.
constexpr unsigned long PIO_RESERVED = 0x40000ul;

// Once the budget is used up, accesses are still refused but no longer reported. The access string
// only labels the message.
void bad_io_access(unsigned long port, const char *access)
{
	if (iomap_bad_io_budget > 0) {
		iomap_bad_io_budget--;
		printk(KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
		warn_on_slowpath("lib/iomap", 43);
	}
}

u16 swab16(u16 v) { return __builtin_bswap16(v); }
u32 swab32(u32 v) { return __builtin_bswap32(v); }

// The return type is deduced, so the three callables must agree on it: the readers spell out
// unsigned and the writers return nothing. The ranges are tested from the top down, because a
// mapped address is also above PIO_OFFSET and would otherwise be cut to 16 bits and used as a
// port.
template <class Pio, class Mmio, class Bad> auto io_op(void *addr, Pio pio, Mmio mmio, Bad bad)
{
	unsigned long port = (unsigned long)addr;
	if (port >= PIO_RESERVED)
		return mmio();
	if (port > PIO_OFFSET)
		return pio((u16)(port & PIO_MASK));
	return bad(port);
}

} // namespace

extern "C" unsigned int ioread8(void *addr)
{
	// The volatile cast makes the compiler do one load of this width per call, which matters for
	// registers that change or react when read.
	return io_op(
		addr, [](u16 p) -> unsigned { return inb(p); },
		[&]() -> unsigned { return *(volatile u8 *)addr; },
		[](unsigned long p) -> unsigned {
			bad_io_access(p, "return inb(port)");
			// All ones in the width of the access, with the upper bits of the result zero. A PCI
			// read that no device answers commonly looks the same.
			return 0xff;
		});
}
extern "C" unsigned int ioread16(void *addr)
{
	return io_op(
		addr, [](u16 p) -> unsigned { return inw(p); },
		[&]() -> unsigned { return *(volatile u16 *)addr; },
		[](unsigned long p) -> unsigned {
			bad_io_access(p, "return inw(port)");
			return 0xffff;
		});
}
extern "C" unsigned int ioread16be(void *addr)
{
	// The plain access takes the bytes in little-endian order, so the swap restores the device's
	// value: bytes 0x12 0x34 load as 0x3412 and come back as 0x1234.
	return io_op(
		addr, [](u16 p) -> unsigned { return swab16(inw(p)); },
		[&]() -> unsigned { return swab16(*(volatile u16 *)addr); },
		[](unsigned long p) -> unsigned {
			bad_io_access(p, "return pio_read16be(port)");
			return 0xffff;
		});
}
extern "C" unsigned int ioread32(void *addr)
{
	return io_op(
		addr, [](u16 p) -> unsigned { return inl(p); },
		[&]() -> unsigned { return *(volatile u32 *)addr; },
		[](unsigned long p) -> unsigned {
			bad_io_access(p, "return inl(port)");
			return 0xffffffffu;
		});
}
extern "C" unsigned int ioread32be(void *addr)
{
	return io_op(
		addr, [](u16 p) -> unsigned { return swab32(inl(p)); },
		[&]() -> unsigned { return swab32(*(volatile u32 *)addr); },
		[](unsigned long p) -> unsigned {
			bad_io_access(p, "return pio_read32be(port)");
			return 0xffffffffu;
		});
}

// The bad-cookie lambda only reports, so a refused write is dropped and the caller gets no error.
// The big-endian forms swap the value before it goes out, the mirror image of the reads.
#define IO_WRITE(name, type, pio_expr, mmio_expr, text)                        \
	extern "C" void name(type val, void *addr)                             \
	{                                                                      \
		io_op(                                                         \
			addr, [&](u16 p) { pio_expr; }, [&]() { mmio_expr; }, \
			[](unsigned long p) { bad_io_access(p, text); });      \
	}
IO_WRITE(iowrite8, u8, outb(val, p), *(volatile u8 *)addr = val, "outb(val,port)")
IO_WRITE(iowrite16, u16, outw(val, p), *(volatile u16 *)addr = val, "outw(val,port)")
IO_WRITE(iowrite16be, u16, outw(swab16(val), p), *(volatile u16 *)addr = swab16(val), "pio_write16be(val,port)")
IO_WRITE(iowrite32, u32, outl(val, p), *(volatile u32 *)addr = val, "outl(val,port)")
IO_WRITE(iowrite32be, u32, outl(swab32(val), p), *(volatile u32 *)addr = swab32(val), "pio_write32be(val,port)")
#undef IO_WRITE

#define IO_READ_REP(name, type, in, text)                                                   \
	extern "C" void name(void *addr, void *dst, unsigned long count)                     \
	{                                                                                    \
		auto *d = static_cast<type *>(dst);                                          \
		io_op(                                                                       \
			addr,                                                                \
			[&](u16 p) {                                                         \
				while (count--)                                              \
					*d++ = in(p);                                        \
			},                                                                   \
			[&]() {                                                              \
				while ((long)count-- > 0)                                    \
					*d++ = *(volatile type *)addr;                       \
			},                                                                   \
			[](unsigned long p) { bad_io_access(p, text); });                    \
	}
IO_READ_REP(ioread8_rep, u8, inb, "insb(port,dst,count)")
IO_READ_REP(ioread16_rep, u16, inw, "insw(port,dst,count)")
IO_READ_REP(ioread32_rep, u32, inl, "insl(port,dst,count)")
#undef IO_READ_REP

#define IO_WRITE_REP(name, type, out, text)                                                 \
	extern "C" void name(void *addr, const void *src, unsigned long count)               \
	{                                                                                    \
		auto *s = static_cast<const type *>(src);                                    \
		io_op(                                                                       \
			addr,                                                                \
			[&](u16 p) {                                                         \
				while (count--)                                              \
					out(*s++, p);                                        \
			},                                                                   \
			[&]() {                                                              \
				while ((long)count-- > 0)                                    \
					*(volatile type *)addr = *s++;                       \
			},                                                                   \
			[](unsigned long p) { bad_io_access(p, text); });                    \
	}
IO_WRITE_REP(iowrite8_rep, u8, outb, "outsb(port, src, count)")
IO_WRITE_REP(iowrite16_rep, u16, outw, "outsw(port, src, count)")
IO_WRITE_REP(iowrite32_rep, u32, outl, "outsl(port, src,count)")
#undef IO_WRITE_REP

extern "C" void *ioport_map(unsigned long port, unsigned int)
{
	// Larger numbers would not survive the 16-bit mask in io_op. The null returned instead lies in
	// the fault range, so using it unchecked is reported rather than sent to a port.
	if (port > PIO_MASK)
		return nullptr;
	// Port 0x3f8 becomes cookie 0x103f8, and io_op masks it back to 0x3f8.
	return (void *)(port + PIO_OFFSET);
}

// A port cookie is only a sum and holds no resource, so there is nothing to release.
extern "C" void ioport_unmap(void *) {}

EXPORT_SYMBOL(ioread8);
EXPORT_SYMBOL(ioread16);
EXPORT_SYMBOL(ioread16be);
EXPORT_SYMBOL(ioread32);
EXPORT_SYMBOL(ioread32be);
EXPORT_SYMBOL(iowrite8);
EXPORT_SYMBOL(iowrite16);
EXPORT_SYMBOL(iowrite16be);
EXPORT_SYMBOL(iowrite32);
EXPORT_SYMBOL(iowrite32be);
EXPORT_SYMBOL(ioread8_rep);
EXPORT_SYMBOL(ioread16_rep);
EXPORT_SYMBOL(ioread32_rep);
EXPORT_SYMBOL(iowrite8_rep);
EXPORT_SYMBOL(iowrite16_rep);
EXPORT_SYMBOL(iowrite32_rep);
EXPORT_SYMBOL(ioport_map);
EXPORT_SYMBOL(ioport_unmap);
