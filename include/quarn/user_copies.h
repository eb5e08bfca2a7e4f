#pragma once
// The typed forms of the remaining user-memory routines: range checks,
// user-to-user copies, clearing, strings and one field of a record. Like
// copy_from and copy_to they take the pointer with its direction and
// count elements.
#include <quarn/user_ptr.h>

#ifdef __cplusplus
// The pointer to one field of the record p points at, in p's direction.
template <typename F, typename R, typename T, user_dir dir>
constexpr user_ptr<typename user_same_const<T, F>::type, dir> user_field(user_ptr<T, dir> p, F R::*m)
{
	return user_ptr<typename user_same_const<T, F>::type, dir>(&(p.raw()->*m));
}

// Whether count elements from p pass the address-limit check.
template <typename T, user_dir dir> bool user_range_ok(user_ptr<T, dir> p, unsigned long count = 1)
{
	unsigned long bytes;
	return user_bytes<typename user_elem<T>::type>(count, &bytes) && access_ok(p.raw(), bytes);
}

// Copies count elements from user memory to user memory: 0 or -EFAULT.
template <typename T, typename U, user_dir dout, user_dir din>
	requires(dout != user_dir::in && din != user_dir::out && __is_same(T, typename user_elem<U>::type))
[[nodiscard]] int copy_between(user_ptr<T, dout> to, user_ptr<U, din> from, unsigned long count = 1)
{
	unsigned long bytes;
	if (!user_bytes<T>(count, &bytes))
		return -EFAULT;
	return copy_in_user(to.raw(), from.raw(), bytes) ? -EFAULT : 0;
}

// Zeroes count elements: 0 or -EFAULT.
template <typename T, user_dir dir>
	requires(dir != user_dir::in)
[[nodiscard]] int clear_to(user_ptr<T, dir> to, unsigned long count = 1)
{
	unsigned long bytes;
	if (!user_bytes<T>(count, &bytes))
		return -EFAULT;
	return clear_user(to.raw(), bytes) ? -EFAULT : 0;
}

// strncpy_from_user and strnlen_user on a typed string.
template <user_dir dir>
	requires(dir != user_dir::out)
[[nodiscard]] long strncpy_from(char *dst, user_ptr<const char, dir> src, long count)
{
	return strncpy_from_user(dst, src.raw(), count);
}
template <user_dir dir>
	requires(dir != user_dir::out)
long strnlen_from(user_ptr<const char, dir> s, long n)
{
	return strnlen_user(s.raw(), n);
}
#endif
