/*
 * What a file of user cases shares with the runner in utest.c. Each file
 * lists its cases with UTEST_CASES; the runner finds every such table in
 * the program, so a new file needs no entry anywhere else.
 */
#ifndef UTEST_H
#define UTEST_H

struct utest_case {
	const char *name;
	void (*run)(void);
	int explicit_only; /* a benchmark, or ends the machine or the runner: never part of "all" */
};

/* The tables meet in one section, in link order; utest.c links first. */
#define UTEST_CASES(tag) \
	static const struct utest_case tag##_cases[] __attribute__((section("utest_cases"), used, aligned(8)))

/* A failing case writes why here; the runner reads it after the child ends. */
extern int report_fd;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void __attribute__((noreturn)) fail_at(int line, const char *what);

#define CHECK(cond)                             \
	do {                                    \
		if (!(cond))                    \
			fail_at(__LINE__, #cond); \
	} while (0)

#endif
