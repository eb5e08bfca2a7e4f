/*
 * Wraps single port instructions and volatile 32-bit loads and stores, so that each call makes
 * exactly one device access of the stated width.
 */
#pragma once
// Port I/O and memory-mapped register access.
#include <quarn/compiler.h>

// The constraint "Nd" lets a constant port of 0 to 255 be encoded in the instruction; other ports
// go through DX.
static __always_inline void outb(u8 v, u16 port) { __asm__ __volatile__("outb %0, %1" : : "a"(v), "Nd"(port)); }
static __always_inline void outw(u16 v, u16 port) { __asm__ __volatile__("outw %0, %1" : : "a"(v), "Nd"(port)); }
static __always_inline void outl(u32 v, u16 port) { __asm__ __volatile__("outl %0, %1" : : "a"(v), "Nd"(port)); }
static __always_inline u8 inb(u16 port)
{
	u8 v;
	__asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static __always_inline u16 inw(u16 port)
{
	u16 v;
	__asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static __always_inline u32 inl(u16 port)
{
	u32 v;
	__asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

// Volatile stops the compiler from merging or dropping the read.
static __always_inline u32 readl(const volatile void *addr) { return *(const volatile u32 *)addr; }
static __always_inline void writel(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }
