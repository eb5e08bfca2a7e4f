#pragma once
// Sequence files for a host test: the text a show routine writes, in one
// string (a host_seq_file passed as the seq_file). Defines seq_printf, so include it in one file of a test only.
#include <quarn/kernel.h>
#include <quarn/seq_file.h>
#include <cstdarg>
#include <string>

struct host_seq_file : seq_file {
	host_seq_file() : seq_file{} {}
	std::string out;
};

extern "C" int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	static_cast<host_seq_file *>(m)->out += buf;
	return n;
}
