#pragma once
// Pointers from user programs, with their direction in their type: a call
// reads through an in pointer, writes through an out pointer, both through
// an in-out one, and never dereferences any. The copies below count
// elements, refuse a count whose size overflows, and must have their
// result used; copy_from_user and copy_to_user do the work underneath.
#include <quarn/uaccess.h>
#include <quarn/errno.h>

#ifdef __cplusplus
enum class user_dir { in, out, inout };

// T without const: what a copy of T's elements is made of.
template <typename T> struct user_elem {
	using type = T;
};
template <typename T> struct user_elem<const T> {
	using type = T;
};

// U with the constness of T: what a view of T's bytes as U may do.
template <typename T, typename U> struct user_same_const {
	using type = U;
};
template <typename T, typename U> struct user_same_const<const T, U> {
	using type = const U;
};

template <typename T, user_dir dir> class user_ptr {
public:
	// Only from a value a user program passed: a kernel pointer never
	// belongs here.
	explicit constexpr user_ptr(T *p) : p_(p) {}
	constexpr bool is_null() const { return !p_; }
	constexpr unsigned long addr() const { return (unsigned long)p_; }
	// The pointer i elements further on.
	constexpr user_ptr at(unsigned long i) const { return user_ptr(p_ + i); }
	// The same bytes as elements of U, in the same direction: a buffer of
	// bytes that holds one record, such as a socket option.
	template <typename U> constexpr user_ptr<typename user_same_const<T, U>::type, dir> as() const
	{
		return user_ptr<typename user_same_const<T, U>::type, dir>((typename user_same_const<T, U>::type *)p_);
	}
	// An in-out pointer serves where only reading or only writing is asked.
	template <user_dir d>
		requires(dir == user_dir::inout && d == user_dir::in)
	constexpr operator user_ptr<const typename user_elem<T>::type, d>() const
	{
		return user_ptr<const typename user_elem<T>::type, d>(p_);
	}
	template <user_dir d>
		requires(dir == user_dir::inout && d == user_dir::out)
	constexpr operator user_ptr<T, d>() const
	{
		return user_ptr<T, d>(p_);
	}
	constexpr T *raw() const { return p_; }
private:
	T *p_;
};

// What is only read is const on both sides.
template <typename T> using user_in = user_ptr<const T, user_dir::in>;
template <typename T> using user_out = user_ptr<T, user_dir::out>;
template <typename T> using user_inout = user_ptr<T, user_dir::inout>;

// The bytes that count elements of T take, or false when that overflows.
template <typename T> constexpr bool user_bytes(unsigned long count, unsigned long *bytes)
{
	return !__builtin_mul_overflow(count, sizeof(T), bytes);
}

// Reads count elements into to: 0, or -EFAULT when the size overflows or
// any byte faults.
template <typename T, user_dir dir>
	requires(dir != user_dir::out)
[[nodiscard]] int copy_from(typename user_elem<T>::type *to, user_ptr<T, dir> from, unsigned long count = 1)
{
	unsigned long bytes;
	if (!user_bytes<typename user_elem<T>::type>(count, &bytes))
		return -EFAULT;
	return copy_from_user(to, from.raw(), bytes) ? -EFAULT : 0;
}

// Writes count elements from from: 0, or -EFAULT as above.
template <typename T, user_dir dir>
	requires(dir != user_dir::in)
[[nodiscard]] int copy_to(user_ptr<T, dir> to, const T *from, unsigned long count = 1)
{
	unsigned long bytes;
	if (!user_bytes<T>(count, &bytes))
		return -EFAULT;
	return copy_to_user(to.raw(), from, bytes) ? -EFAULT : 0;
}
#endif
