// The parameter parser and the typed operations, run on the host.
#define MODULE_PARAM_PREFIX "testowner."
#include <quarn/moduleparam.h>
#include <quarn/errno.h>
#include <asm/irqflags.h>
#include "host_shims.h"

// The formatter links symbol printing, which these tests never use.
extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	buffer[0] = '\0';
	return 0;
}

namespace {

// One word as the parser hands it over. has_val tells "name=" (an empty value) from "name" (no
// value at all).
struct word {
	std::string name;
	bool has_val;
	std::string val;
	bool operator==(const word &o) const
	{
		return name == o.name && has_val == o.has_val && val == o.val;
	}
};

std::vector<word> seen;

// Serves as the handler for unknown words. It copies both texts, because they point into the
// caller's line buffer, and returns 0 so that parsing goes on.
int record_word(char *param, char *val)
{
	seen.push_back({param, val != nullptr, val ? val : ""});
	return 0;
}

// Turns words into one string so that a mismatch prints readably: a bare word a followed by b with
// an empty value gives "[a][b=]".
std::string show(const std::vector<word> &ws)
{
	std::string s;
	for (const auto &w : ws)
		s += "[" + w.name + (w.has_val ? "=" + w.val : "") + "]";
	return s;
}

// Parses a copy of line with no table, collecting every word.
std::vector<word> split(const std::string &line, int *result = nullptr)
{
	// The parser cuts the line in place, so it needs a writable, NUL-terminated buffer.
	std::vector<char> buf(line.begin(), line.end());
	buf.push_back('\0');
	seen.clear();
	// With an empty table no name can match, so every word reaches record_word.
	int r = parse_args("test", buf.data(), nullptr, 0, record_word);
	if (result)
		*result = r;
	return seen;
}

word w(const char *name) { return {name, false, ""}; }
word w(const char *name, const char *val) { return {name, true, val}; }

TEST(parse_args, splits_words_into_names_and_values)
{
	// A word splits at its first = that is not its first character: "=x=y" gives the name "=x" and
	// the value "y", while "=x" stays whole. Quotes may surround the value or the whole word; both
	// keep the blanks and drop the quotes. A tab or newline does not end a word.
	struct row {
		const char *what;
		std::string line;
		std::vector<word> want;
	} rows[] = {
		{"blank runs separate words", "a  b   c", {w("a"), w("b"), w("c")}},
		{"leading and trailing blanks", "   lead trail  ", {w("lead"), w("trail")}},
		{"empty line", "", {}},
		{"only blanks", "    ", {}},
		{"name and value", "name=value", {w("name", "value")}},
		{"empty value", "name=", {w("name", "")}},
		{"first = splits", "a=b=c", {w("a", "b=c")}},
		{"= at the start does not split", "=x", {w("=x")}},
		{"= at the start, a later one splits", "=x=y", {w("=x", "y")}},
		{"quoted value keeps blanks", "foo=\"bar baz\" next", {w("foo", "bar baz"), w("next")}},
		{"quoted word keeps blanks", "\"foo=bar baz\" next", {w("foo", "bar baz"), w("next")}},
		{"quoted word without value", "\"two words\"", {w("two words")}},
		{"open quote to the end", "a=\"b c", {w("a", "b c")}},
		{"value that is one quote", "a=\"", {w("a", "")}},
		{"only spaces separate", "a\tb\nc", {w("a\tb\nc")}},
	};
	for (const auto &r : rows) {
		int result = -1;
		auto got = split(r.line, &result);
		EXPECT_EQ(result, 0) << r.what << ": '" << r.line << "'";
		EXPECT_EQ(show(got), show(r.want)) << r.what << ": '" << r.line << "'";
	}
}

// A quote that opens a word but has nothing after it makes an empty word.
TEST(parse_args, lone_quote_is_an_empty_word)
{
	// An open quote takes the rest of the line, so `" b` is one word made of a blank and b. In
	// `""` the quote closes at once, and the empty word still counts.
	struct row {
		std::string line;
		std::vector<word> want;
	} rows[] = {
		{"\"", {w("")}},
		{"a \"", {w("a"), w("")}},
		{"\" b", {w(" b")}},
		{"\"\"", {w("")}},
	};
	for (const auto &r : rows) {
		int result = -1;
		auto got = split(r.line, &result);
		EXPECT_EQ(result, 0) << "'" << r.line << "'";
		EXPECT_EQ(show(got), show(r.want)) << "'" << r.line << "'";
	}
}

int int_a, int_b, flag;

// These two fail whatever they are given, to show how the parser words its message: -ENOSPC is
// logged as "too large", another error as "invalid". Both codes come back unchanged from
// parse_args.
int set_fails_enospc(char *val, const struct kernel_param *kp) { return -ENOSPC; }
int set_fails_eperm(char *val, const struct kernel_param *kp) { return -EPERM; }
// Succeeds but leaves interrupts on, which the parser is expected to notice by comparing the state
// around the call.
int set_enables_irqs(char *val, const struct kernel_param *kp)
{
	local_irq_enable();
	return 0;
}

// One name has an underscore and one a dash, to test that matching is not symmetric. The last
// three entries need no variable, since their set operations do not touch arg.
const struct kernel_param table[] = {
	{"own.alpha_beta", 0, param_set_int, param_get_int, &int_a},
	{"own.dash-name", 0, param_set_int, param_get_int, &int_b},
	{"own.flag", 0, param_set_bool, param_get_bool, &flag},
	{"own.toolarge", 0, set_fails_enospc, nullptr, nullptr},
	{"own.denied", 0, set_fails_eperm, nullptr, nullptr},
	{"own.irqs", 0, set_enables_irqs, nullptr, nullptr},
};

// Clears the variables and the log first, so each call is judged alone. It leaves seen as it is.
// Without an unknown handler, a name that is not in the table ends the parse with -ENOENT.
int parse_table(const std::string &line, int (*unknown)(char *, char *) = nullptr)
{
	std::vector<char> buf(line.begin(), line.end());
	buf.push_back('\0');
	int_a = int_b = flag = 0;
	host_log.clear();
	return parse_args("test", buf.data(), table, ARRAY_SIZE(table), unknown);
}

TEST(parse_args, matches_names_and_reports_results)
{
	// A dash typed on the line matches an underscore in the table, but a typed underscore does not
	// match a dash there. A bare word passes a null value: bool takes it as true, int refuses it,
	// and the log shows it as empty text. The first error ends the parse without undoing earlier
	// words: in the last row flag and int_a are already 1 when own.denied fails, and own.dash-name
	// is not reached.
	struct row {
		const char *what;
		std::string line;
		int want_result;
		int want_a, want_b, want_flag;
		std::string want_log;
	} rows[] = {
		{"exact name", "own.alpha_beta=3", 0, 3, 0, 0, ""},
		{"dash matches underscore", "own.alpha-beta=4", 0, 4, 0, 0, ""},
		{"underscore does not match dash", "own.dash_name=5", -ENOENT, 0, 0, 0,
		 "<3>test: Unknown parameter `own.dash_name'\n"},
		{"bare bool is set", "own.flag", 0, 0, 0, 1, ""},
		{"bare int is invalid", "own.alpha_beta", -EINVAL, 0, 0, 0,
		 "<3>test: `' invalid for parameter `own.alpha_beta'\n"},
		{"bad value stops the rest", "own.alpha_beta=x own.flag", -EINVAL, 0, 0, 0,
		 "<3>test: `x' invalid for parameter `own.alpha_beta'\n"},
		{"unknown stops the rest", "nothere=1 own.flag", -ENOENT, 0, 0, 0,
		 "<3>test: Unknown parameter `nothere'\n"},
		{"no space left", "own.toolarge=v own.flag", -ENOSPC, 0, 0, 0,
		 "<3>test: `v' too large for parameter `own.toolarge'\n"},
		{"other errors are invalid", "own.denied own.flag", -EPERM, 0, 0, 0,
		 "<3>test: `' invalid for parameter `own.denied'\n"},
		{"words before an error stay set", "own.flag own.alpha_beta=1 own.denied=2 own.dash-name=3",
		 -EPERM, 1, 0, 1, "<3>test: `2' invalid for parameter `own.denied'\n"},
	};
	for (const auto &r : rows) {
		int result = parse_table(r.line);
		EXPECT_EQ(result, r.want_result) << r.what << ": '" << r.line << "'";
		EXPECT_EQ(int_a, r.want_a) << r.what;
		EXPECT_EQ(int_b, r.want_b) << r.what;
		EXPECT_EQ(flag, r.want_flag) << r.what;
		EXPECT_EQ(host_log, r.want_log) << r.what;
	}
}

TEST(parse_args, unknown_words_go_to_the_handler)
{
	// parse_table does not clear this list, so words from an earlier test would show up in the
	// comparison.
	seen.clear();
	// Known words go to their set operations and only the other two reach the handler. As it
	// returns 0, own.alpha_beta after the unknown word is still set and nothing is logged.
	EXPECT_EQ(parse_table("own.flag other=1 own.alpha_beta=2 bare", record_word), 0);
	EXPECT_EQ(show(seen), show({w("other", "1"), w("bare")}));
	EXPECT_EQ(flag, 1);
	EXPECT_EQ(int_a, 2);
	EXPECT_EQ(host_log, "");
}

TEST(parse_args, warns_when_a_set_operation_enables_interrupts)
{
	unsigned long saved = host_irq_flags;
	// Interrupts must be off at the start, or the set operation would change nothing. The parse
	// only warns and carries on, so own.flag is still set. Interrupts then stay on, which the
	// second parse below relies on.
	local_irq_disable();
	EXPECT_EQ(parse_table("own.irqs own.flag"), 0);
	EXPECT_EQ(host_log, "<4>parse_args(): option 'own.irqs' enabled irq's!\n");
	EXPECT_EQ(flag, 1);

	// Already enabled: nothing to report.
	EXPECT_EQ(parse_table("own.irqs"), 0);
	EXPECT_EQ(host_log, "");
	// host_irq_flags is shared by the whole process, so the state found at the start is put back
	// for later tests.
	host_irq_flags = saved;
}

// One variable of every numeric kind, each behind its own parameter.
unsigned char v_byte;
short v_short;
unsigned short v_ushort;
int v_int;
unsigned int v_uint;
long v_long;
unsigned long v_ulong;
// Both bool kinds are backed by an int here, so the check for an unchanged variable covers all
// bytes of the int.
int v_bool, v_invbool;

// A type name, a parameter for it, and the size of the variable behind kp.arg. The size is kept
// apart because the pointer in kp does not carry it; it must not exceed the 8 bytes of the buffer
// that holds the old contents.
struct typed {
	const char *type;
	struct kernel_param kp;
	size_t size;
};
const typed kinds[] = {
	{"byte", {"byte", 0, param_set_byte, param_get_byte, &v_byte}, sizeof(v_byte)},
	{"short", {"short", 0, param_set_short, param_get_short, &v_short}, sizeof(v_short)},
	{"ushort", {"ushort", 0, param_set_ushort, param_get_ushort, &v_ushort}, sizeof(v_ushort)},
	{"int", {"int", 0, param_set_int, param_get_int, &v_int}, sizeof(v_int)},
	{"uint", {"uint", 0, param_set_uint, param_get_uint, &v_uint}, sizeof(v_uint)},
	{"long", {"long", 0, param_set_long, param_get_long, &v_long}, sizeof(v_long)},
	{"ulong", {"ulong", 0, param_set_ulong, param_get_ulong, &v_ulong}, sizeof(v_ulong)},
	{"bool", {"bool", 0, param_set_bool, param_get_bool, &v_bool}, sizeof(v_bool)},
	{"invbool", {"invbool", 0, param_set_invbool, param_get_invbool, &v_invbool}, sizeof(v_invbool)},
};

// Finds the entry by comparing text. A type name missing from kinds aborts the run, since a
// reference cannot stand for "not found".
const typed &kind(const char *type)
{
	for (const auto &k : kinds)
		if (std::string(k.type) == type)
			return k;
	abort();
}

TEST(typed_params, set_and_get_each_numeric_type)
{
	// Rows sit on both sides of each limit: 32767 fits a short and 32768 is refused, not wrapped.
	// The base follows the prefix, so "0x10" reads as 16 and "010" as 8. One trailing newline is
	// accepted, a trailing blank is not. A byte is shown as a character, so 65 reads back as "A".
	struct row {
		const char *type;
		const char *val; // nullptr: no value
		int want;
		const char *want_get; // after a successful set
	} rows[] = {
		{"byte", "65", 0, "A"},
		{"byte", "0x41", 0, "A"},
		{"byte", "255", 0, "\xff"},
		{"byte", "256", -EINVAL, nullptr},
		{"byte", "-1", -EINVAL, nullptr},
		{"short", "-32768", 0, "-32768"},
		{"short", "32767", 0, "32767"},
		{"short", "32768", -EINVAL, nullptr},
		{"short", "-32769", -EINVAL, nullptr},
		{"ushort", "65535", 0, "65535"},
		{"ushort", "65536", -EINVAL, nullptr},
		{"int", "-2147483648", 0, "-2147483648"},
		{"int", "2147483647", 0, "2147483647"},
		{"int", "2147483648", -EINVAL, nullptr},
		{"int", "0x10", 0, "16"},
		{"int", "010", 0, "8"},
		{"int", "12\n", 0, "12"},
		{"int", "12abc", -EINVAL, nullptr},
		{"int", "12 ", -EINVAL, nullptr},
		{"int", "", -EINVAL, nullptr},
		{"int", nullptr, -EINVAL, nullptr},
		{"uint", "4294967295", 0, "4294967295"},
		{"uint", "4294967296", -EINVAL, nullptr},
		{"uint", "-1", -EINVAL, nullptr},
		{"long", "-9223372036854775807", 0, "-9223372036854775807"},
		{"ulong", "18446744073709551615", 0, "18446744073709551615"},
		{"bool", nullptr, 0, "Y"},
		{"bool", "y", 0, "Y"},
		{"bool", "Yes", 0, "Y"},
		{"bool", "1", 0, "Y"},
		{"bool", "n", 0, "N"},
		{"bool", "N", 0, "N"},
		{"bool", "0", 0, "N"},
		{"bool", "x", -EINVAL, nullptr},
		{"bool", "", -EINVAL, nullptr},
		// Shown as the option reads: set means off.
		{"invbool", "1", 0, "Y"},
		{"invbool", nullptr, 0, "Y"},
		{"invbool", "n", 0, "N"},
		{"invbool", "x", -EINVAL, nullptr},
	};
	for (const auto &r : rows) {
		const typed &k = kind(r.type);
		// A recognisable pattern shows whether a failed set wrote anything.
		unsigned char before[8];
		__builtin_memset(k.kp.arg, 0x5a, k.size);
		__builtin_memcpy(before, k.kp.arg, k.size);

		std::string val = r.val ? r.val : "";
		std::vector<char> buf(val.begin(), val.end());
		buf.push_back('\0');
		// A missing value has to arrive as a null pointer, not as empty text: bool takes null as
		// true but refuses "".
		int got = k.kp.set(r.val ? buf.data() : nullptr, &k.kp);
		std::string what = std::string(r.type) + " set to " + (r.val ? "'" + val + "'" : "no value");
		EXPECT_EQ(got, r.want) << what;
		if (r.want == 0) {
			char out[64];
			int len = k.kp.get(out, &k.kp);
			// A get operation returns a length, or a negative error. Clamping at 0 keeps an error
			// from becoming a huge string size; the length check below then reports it.
			EXPECT_EQ(std::string(out, len > 0 ? len : 0), r.want_get) << what;
			EXPECT_EQ(len, (int)__builtin_strlen(r.want_get)) << what;
		} else {
			EXPECT_EQ(__builtin_memcmp(before, k.kp.arg, k.size), 0) << what << " changed the variable";
		}
	}
}

TEST(typed_params, charp_points_at_the_value)
{
	char *ptr = nullptr;
	const struct kernel_param kp = {"name", 0, param_set_charp, param_get_charp, &ptr};
	char value[] = "hello";
	host_log.clear();
	EXPECT_EQ(param_set_charp(value, &kp), 0);
	// Compares addresses, not text: the set stores the pointer it was given, so the value must
	// live as long as the variable is used.
	EXPECT_EQ(ptr, value);
	char out[64];
	EXPECT_EQ(param_get_charp(out, &kp), 5);
	EXPECT_STREQ(out, "hello");

	// 1024 characters is the longest value accepted; the 1025 in the rows below is the first
	// length refused.
	std::string longest(1024, 'x');
	EXPECT_EQ(param_set_charp(longest.data(), &kp), 0);
	EXPECT_EQ(ptr, longest.data());

	struct row {
		const char *what;
		bool has_val;
		size_t len;
		int want;
		const char *want_log;
	} rows[] = {
		{"no value", false, 0, -EINVAL, "<3>name: string parameter expected\n"},
		{"1025 characters", true, 1025, -ENOSPC, "<3>name: string parameter too long\n"},
	};
	for (const auto &r : rows) {
		// ptr still points into longest here. A refused value must leave it there, or it would
		// point into v, which is gone after this round.
		char *old = ptr;
		std::string v(r.len, 'y');
		host_log.clear();
		EXPECT_EQ(param_set_charp(r.has_val ? v.data() : nullptr, &kp), r.want) << r.what;
		EXPECT_EQ(host_log, r.want_log) << r.what;
		EXPECT_EQ(ptr, old) << r.what;
	}
}

TEST(typed_params, charp_too_long_through_the_parser)
{
	char *ptr = nullptr;
	const struct kernel_param kp = {"p", 0, param_set_charp, param_get_charp, &ptr};
	std::string line = "p=" + std::string(1025, 'z');
	std::vector<char> buf(line.begin(), line.end());
	buf.push_back('\0');
	host_log.clear();
	// A single kernel_param serves as a table of one. The set operation logs its own message
	// first, then the parser adds its line and returns the same -ENOSPC.
	EXPECT_EQ(parse_args("test", buf.data(), &kp, 1, nullptr), -ENOSPC);
	// The host log keeps only the start of a message this long.
	EXPECT_EQ(host_log.rfind("<3>p: string parameter too long\n<3>test: `zzzz", 0), 0u) << host_log;
	EXPECT_EQ(ptr, nullptr);
}

TEST(typed_params, copied_string_fits_its_buffer)
{
	// Eight bytes hold seven characters and the NUL. So "1234567" just fits, while "12345678" is
	// refused, and the message gives the limit as 7.
	char store[8] = "old";
	struct kparam_string kps = {sizeof(store), store};
	const struct kernel_param kp = {"str", 0, param_set_copystring, param_get_string, &kps};
	struct row {
		const char *what;
		const char *val;
		int want;
		const char *want_store;
		const char *want_log;
	} rows[] = {
		{"fits with its NUL", "1234567", 0, "1234567", ""},
		{"empty", "", 0, "", ""},
		{"one too many", "12345678", -ENOSPC, "old", "<3>str: string doesn't fit in 7 chars.\n"},
		{"no value", nullptr, -EINVAL, "old", "<3>str: missing param set value\n"},
	};
	for (const auto &r : rows) {
		// Each row starts from "old", so a refused value shows as unchanged text, even after a row
		// that stored something else.
		__builtin_strcpy(store, "old");
		std::string v = r.val ? r.val : "";
		host_log.clear();
		EXPECT_EQ(param_set_copystring(r.val ? v.data() : nullptr, &kp), r.want) << r.what;
		EXPECT_STREQ(store, r.want_store) << r.what;
		EXPECT_EQ(host_log, r.want_log) << r.what;
		char out[16];
		// Runs after refused values too: the get must then return "old" and its length 3.
		EXPECT_EQ(param_get_string(out, &kp), (int)__builtin_strlen(r.want_store)) << r.what;
		EXPECT_STREQ(out, r.want_store) << r.what;
	}
}

TEST(typed_params, array_splits_at_commas)
{
	int elems[3];
	unsigned int num;
	struct kparam_array arr = {3, &num, param_set_int, param_get_int, sizeof(int), elems};
	const struct kernel_param kp = {"arr", 0, param_array_set, param_array_get, &arr};
	// Elements are set one by one and num counts those that succeeded. "1,x,3" stores 1, fails at
	// x and leaves num at 1. "1,2,3,4" fills all three places before the fourth is refused, so a
	// failed set can still change the array. "1," fails because the piece after the comma is
	// empty, which int refuses.
	struct row {
		const char *what;
		const char *val;
		int want;
		unsigned int want_num;
		std::vector<int> want_elems;
		const char *want_log;
		const char *want_get;
	} rows[] = {
		{"one", "7", 0, 1, {7, -1, -1}, "", "7"},
		{"full", "1,2,3", 0, 3, {1, 2, 3}, "", "1,2,3"},
		{"one too many after setting three", "1,2,3,4", -EINVAL, 3, {1, 2, 3},
		 "<3>arr: can only take 3 arguments\n", "1,2,3"},
		{"bad element stops at once", "1,x,3", -EINVAL, 1, {1, -1, -1}, "", "1"},
		{"empty piece", "1,", -EINVAL, 1, {1, -1, -1}, "", "1"},
		{"no value", nullptr, -EINVAL, 99, {-1, -1, -1}, "<3>arr: expects arguments\n", nullptr},
	};
	for (const auto &r : rows) {
		// -1 marks elements that were not written, and 99 does the same for the count.
		for (int &e : elems)
			e = -1;
		num = 99;
		std::string v = r.val ? r.val : "";
		host_log.clear();
		EXPECT_EQ(param_array_set(r.val ? v.data() : nullptr, &kp), r.want) << r.what;
		EXPECT_EQ(num, r.want_num) << r.what;
		EXPECT_EQ(std::vector<int>(elems, elems + 3), r.want_elems) << r.what;
		EXPECT_EQ(host_log, r.want_log) << r.what;
		// The row without a value leaves num at 99, far past the three elements, so there is
		// nothing valid to show.
		if (r.want_get) {
			char out[64];
			int len = param_array_get(out, &kp);
			EXPECT_EQ(std::string(out, len > 0 ? len : 0), r.want_get) << r.what;
		}
	}
}

TEST(typed_params, array_without_count_shows_every_element)
{
	char *names[2] = {nullptr, nullptr};
	// With a null count pointer nothing records how many elements were set, so the get shows the
	// full capacity of 2.
	struct kparam_array arr = {2, nullptr, param_set_charp, param_get_charp, sizeof(char *), names};
	const struct kernel_param kp = {"names", 0, param_array_set, param_array_get, &arr};
	char val[] = "ab,cd";
	EXPECT_EQ(param_array_set(val, &kp), 0);
	// The pieces stay in the text, which the split cut in place.
	EXPECT_EQ(names[0], val);
	// The comma at index 2 of "ab,cd" became a NUL, so the second piece starts at index 3.
	EXPECT_EQ(names[1], val + 3);
	char out[64];
	EXPECT_EQ(param_array_get(out, &kp), 5);
	EXPECT_STREQ(out, "ab,cd");
}

} // namespace

// Built-in parameters declared the way their owners declare them.
static int owner_count = 1;
static int owner_enabled;
// The size passed to module_param_string includes the NUL, so a label may have at most 7
// characters.
static char owner_label[8] = "none";
static int owner_list[4];
static unsigned int owner_list_num;
static char *owner_name;
module_param(owner_count, int, 0644);
// The first argument becomes the parameter name in place of the variable's, so the prefix makes it
// testowner.enabled and not testowner.owner_enabled.
module_param_named(enabled, owner_enabled, bool, 0);
module_param_string(label, owner_label, sizeof(owner_label), 0444);
module_param_array(owner_list, int, &owner_list_num, 0);
module_param(owner_name, charp, 0);

TEST(builtin_params, declared_parameters_form_one_table)
{
	std::vector<std::string> names;
	// The declarations above place their entries in one contiguous array, and these two symbols
	// mark its start and its end, one past the last entry.
	for (const struct kernel_param *p = __start___param; p < __stop___param; p++)
		names.push_back(p->name);
	// The order of entries in the table is not part of the contract, so the names are sorted
	// before the comparison. The list must be complete: another parameter declared in this program
	// has to be added to it.
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"testowner.enabled", "testowner.label",
						   "testowner.owner_count", "testowner.owner_list",
						   "testowner.owner_name"}));

	// parse_builtin_params takes no table argument and reads these two bounds, so they must be set
	// before the first call.
	builtin_params_start = __start___param;
	builtin_params_stop = __stop___param;
	// Covers each kind of declaration in one line: a dash for an underscore, a bare bool, a copied
	// string, a list that sets the count to 2, and a pointer. The stray word goes to the handler.
	char line[] = "testowner.owner-count=5 testowner.enabled testowner.label=abc "
		      "testowner.owner_list=4,5 testowner.owner_name=x stray=1";
	seen.clear();
	host_log.clear();
	EXPECT_EQ(parse_builtin_params("Booting kernel", line, record_word), 0);
	EXPECT_EQ(owner_count, 5);
	EXPECT_EQ(owner_enabled, 1);
	EXPECT_STREQ(owner_label, "abc");
	EXPECT_EQ(owner_list_num, 2u);
	EXPECT_EQ(owner_list[0], 4);
	EXPECT_EQ(owner_list[1], 5);
	EXPECT_STREQ(owner_name, "x");
	EXPECT_EQ(show(seen), show({w("stray", "1")}));
	EXPECT_EQ(host_log, "");

	// The label has 12 characters where 7 fit. That error ends the parse, so owner_count keeps the
	// 5 from the first line and the label stays "abc". Two messages appear, the set operation's
	// before the parser's.
	char bad[] = "testowner.label=toolongvalue testowner.owner_count=9";
	EXPECT_EQ(parse_builtin_params("Booting kernel", bad, nullptr), -ENOSPC);
	EXPECT_EQ(host_log, "<3>testowner.label: string doesn't fit in 7 chars.\n"
			    "<3>Booting kernel: `toolongvalue' too large for parameter `testowner.label'\n");
	EXPECT_STREQ(owner_label, "abc");
	EXPECT_EQ(owner_count, 5);
	// Equal bounds make the table empty again for whatever runs next.
	builtin_params_start = builtin_params_stop = nullptr;
}
