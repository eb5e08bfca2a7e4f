#pragma once
// Pointers that carry an error number in the top 4095 values of the range.
#include <quarn/compiler.h>

#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) unlikely((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)

static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

#ifdef __cplusplus
// One word that is either a pointer or an error; converts to and from the
// C error-pointer form so that C-linkage interfaces stay unchanged, and
// must be looked at.
template <typename T> class [[nodiscard]] err_or {
public:
	constexpr err_or(T *p) : v_(p) {}
	static err_or error(long e) { return err_or(static_cast<T *>(ERR_PTR(e))); }
	bool is_err() const { return IS_ERR(v_); }
	long err() const { return is_err() ? PTR_ERR(v_) : 0; }
	T *get() const { return is_err() ? nullptr : v_; }
	T *raw() const { return v_; }
	// The C form, for what returns a plain error pointer.
	operator T *() const { return v_; }
private:
	T *v_;
};
#endif
