// Result<T>: a value or the Error that prevented it.
#pragma once

#include <expected>

#include "base/error.h"

namespace velkor::base {

template <class T>
using Result = std::expected<T, Error>;

// return Fail(err); from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The error of a Result (empty when it holds a value).
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}

}  // namespace velkor::base
