#pragma once
// The transfer code's error value: a chain of context messages, outermost
// first. At a command boundary only the outermost message is shown.

#include "platform/runtime/result.hpp"

namespace quillferry_core::core {

using CoreError = qf::Error;
template <class T>
using CoreResult = qf::Result<T, CoreError>;

}  // namespace quillferry_core::core
