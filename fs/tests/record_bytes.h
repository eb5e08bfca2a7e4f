#pragma once
// What the user-record tests read records with: a field of type T at a
// byte offset, and a directory-entry buffer whose bytes start as 0xaa.
#include <quarn/dirent.h>
#include <quarn/string.h>

namespace {

template <typename T> T at(const void *base, size_t offset)
{
	T v;
	__builtin_memcpy(&v, (const char *)base + offset, sizeof(v));
	return v;
}

struct dir_buffer {
	unsigned char bytes[256];
	struct getdents_callback cb;
	explicit dir_buffer(int size, void *where = nullptr)
	    : cb{user_out<char>((char *)(where ? where : bytes)), user_out<char>(nullptr), size, 0}
	{
		memset(bytes, 0xaa, sizeof(bytes));
	}
	int used() const { return (int)(cb.current_dir.addr() - (unsigned long)bytes); }
	const void *previous() const { return (const void *)cb.previous.addr(); }
};

} // namespace
