#pragma once

// Results of the platform layers, in the 32-bit convention of the interfaces
// they stand in for: negative is a failure, 0 success, 1 success with a remark.

#include <cstdint>

namespace zd::platform {

using Result = int32_t;

constexpr bool failed(Result r)
{
    return r < 0;
}
constexpr bool succeeded(Result r)
{
    return r >= 0;
}

constexpr Result kOk = 0;
constexpr Result kFalse = 1;
constexpr Result kNotImplemented = int32_t(0x80004001u);
constexpr Result kPointer = int32_t(0x80004003u);
constexpr Result kFail = int32_t(0x80004005u);
constexpr Result kInvalidData = int32_t(0x8007000Du);
constexpr Result kOutOfMemory = int32_t(0x8007000Eu);
constexpr Result kInvalidArg = int32_t(0x80070057u);
constexpr Result kNotFound = int32_t(0x80070490u);

// A system error number (errno) as a failure result.
constexpr Result fromErrno(int err)
{
    return int32_t(0x80070000u | (uint32_t(err) & 0xFFFFu));
}

} // namespace zd::platform
