#pragma once
// Parameters: named variables set from "name=value" words, on the kernel
// command line for the built-in ones (named "owner.param") and from a
// module's argument string for a module's own.
//
// A file declaring built-in parameters defines MODULE_PARAM_PREFIX as its
// owner's name and a point ("usbcore.") before including this header.
#include <quarn/compiler.h>

#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

struct kernel_param;

// The value is a piece of the parser's own writable text, or none; array
// values are split at commas in place and a charp keeps pointing into it.
typedef int (*param_set_fn)(char *val, const struct kernel_param *kp);
// Writes into a page-sized buffer; returns the length written.
typedef int (*param_get_fn)(char *buffer, const struct kernel_param *kp);

struct kernel_param {
	const char *name;
	unsigned int perm; // mode of the sysfs file; 0: no file
	param_set_fn set;
	param_get_fn get;
	void *arg; // the variable, a kparam_string or a kparam_array
};

// Tables are arrays of these, so the linked section must have no holes.
static_assert(sizeof(struct kernel_param) == 40);
static_assert(__builtin_offsetof(struct kernel_param, arg) == 32);

// A string copied into a buffer of its owner's.
struct kparam_string {
	unsigned int maxlen; // size of string, NUL included
	char *string;
};

// An array of elements of one parameter type, given as "a,b,c".
struct kparam_array {
	unsigned int max;  // elements in elem
	unsigned int *num; // receives the number set; may be empty
	param_set_fn set;
	param_get_fn get;
	unsigned int elemsize;
	void *elem;
};

EXTERN_C_BEGIN
// Splits args in place into words and hands each to the table entry of its
// name, else to unknown (which sees the name and the value, or none).
// Returns 0, or the first error after reporting it; the rest is not parsed.
[[nodiscard]] int parse_args(const char *name, char *args, const struct kernel_param *params,
			     unsigned int num, int (*unknown)(char *param, char *val));

// The built-in parameters as the image links them ("__param"). The parser
// walks builtin_params_start..builtin_params_stop, which host tests point at
// a fixture.
extern const struct kernel_param __start___param[], __stop___param[];
extern const struct kernel_param *builtin_params_start;
extern const struct kernel_param *builtin_params_stop;
struct module;
// A loaded module's "parameters" directory, from its own table.
[[nodiscard]] int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam,
					   unsigned int num_params);
void module_param_sysfs_remove(struct module *mod);
[[nodiscard]] int parse_builtin_params(const char *name, char *args,
				       int (*unknown)(char *param, char *val));

[[nodiscard]] int param_set_byte(char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_set_short(char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_set_ushort(char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_set_int(char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_set_uint(char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_set_long(char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_set_ulong(char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_set_charp(char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_set_bool(char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_set_invbool(char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_set_copystring(char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
[[nodiscard]] int param_array_set(char *val, const struct kernel_param *kp);
int param_array_get(char *buffer, const struct kernel_param *kp);
EXTERN_C_END

// The C type each parameter type stores; a declaration whose variable has
// another type does not compile.
#define param_type_byte unsigned char
#define param_type_short short
#define param_type_ushort unsigned short
#define param_type_int int
#define param_type_uint unsigned int
#define param_type_long long
#define param_type_ulong unsigned long
#define param_type_charp char *
#define param_type_bool int
#define param_type_invbool int
#define __param_check(name, p, type)                                         \
	static_assert(__is_same(__typeof__(*(p)), param_type_##type),        \
		      "parameter " #name " is not of type " #type)

#define __module_param_call(prefix, name, setfn, getfn, argp, perm)          \
	static const char __param_str_##name[] = prefix #name;               \
	static const struct kernel_param __param_##name __used               \
		__section("__param") __aligned(sizeof(void *)) = {           \
			__param_str_##name, perm, setfn, getfn, argp}

#define module_param_call(name, setfn, getfn, argp, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, setfn, getfn, argp, perm)

// Parameter "name" of the given type, stored in the variable value.
#define module_param_named(name, value, type, perm) \
	__param_check(name, &(value), type);        \
	module_param_call(name, param_set_##type, param_get_##type, &(value), perm)

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

// A string copied into the char array string (len bytes, NUL included).
#define module_param_string(name, string, len, perm)                           \
	static struct kparam_string __param_string_##name = {len, string};     \
	module_param_call(name, param_set_copystring, param_get_string,        \
			  &__param_string_##name, perm)

// An array parameter; nump (or nullptr) receives the number of elements set.
#define module_param_array_named(name, array, type, nump, perm)                \
	__param_check(name, &(array)[0], type);                                 \
	static struct kparam_array __param_arr_##name = {                      \
		ARRAY_SIZE(array), nump, param_set_##type, param_get_##type,   \
		sizeof((array)[0]), (array)};                                  \
	module_param_call(name, param_array_set, param_array_get,              \
			  &__param_arr_##name, perm)

#define module_param_array(name, type, nump, perm) \
	module_param_array_named(name, name, type, nump, perm)
