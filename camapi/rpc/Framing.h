#pragma once

// Length prefixes of the camera's socket RPC. The client announces a
// request with a raw length (one byte up to 255, else four bytes
// little-endian); the camera announces its response with a base-128 varint
// of at most two bytes. Every encoder and decoder of these prefixes is here.

#include <cstddef>
#include <cstdint>
#include <string>

namespace protobuf {
namespace socketrpc {

// Largest frame body either side handles (the connection's buffer).
constexpr std::size_t kFrameBufferSize = 10240;

inline std::string encodeRequestLength(std::uint32_t n)
{
    std::string prefix;
    if (n <= 255) {
        prefix.push_back(static_cast<char>(n));
    } else {
        for (int i = 0; i < 4; ++i)
            prefix.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    return prefix;
}

inline std::string encodeResponseLength(std::uint32_t n)
{
    std::string prefix;
    while (n >= 0x80) {
        prefix.push_back(static_cast<char>((n & 0x7F) | 0x80));
        n >>= 7;
    }
    prefix.push_back(static_cast<char>(n));
    return prefix;
}

enum class PrefixStatus { Complete, NeedMore, Invalid };

// Reads a response prefix from the first bytes received. At most two bytes
// make a prefix; a second byte that asks for a third declares a length no
// buffer holds and is Invalid.
inline PrefixStatus decodeResponseLength(const unsigned char *data, std::size_t available, std::size_t *prefixSize,
                                         std::uint32_t *length)
{
    if (available < 1)
        return PrefixStatus::NeedMore;
    if (!(data[0] & 0x80)) {
        *prefixSize = 1;
        *length = data[0];
        return PrefixStatus::Complete;
    }
    if (available < 2)
        return PrefixStatus::NeedMore;
    if (data[1] & 0x80)
        return PrefixStatus::Invalid;
    *prefixSize = 2;
    *length = (data[0] & 0x7Fu) | (std::uint32_t(data[1] & 0x7F) << 7);
    return PrefixStatus::Complete;
}

// The request prefix forms a camera may meet: the raw forms this client
// sends, and a varint as the camera's own side writes it.
enum class RequestPrefixForm { RawByte, RawFourBytes, Varint };

// The body length announced by `data` under one form, or false when the
// bytes cannot start a frame of that form (or too few have arrived).
inline bool decodeRequestLength(RequestPrefixForm form, const unsigned char *data, std::size_t available,
                                std::size_t *prefixSize, std::uint32_t *length)
{
    switch (form) {
    case RequestPrefixForm::RawByte:
        if (available < 1)
            return false;
        *prefixSize = 1;
        *length = data[0];
        return true;
    case RequestPrefixForm::RawFourBytes:
        if (available < 4)
            return false;
        *prefixSize = 4;
        *length = std::uint32_t(data[0]) | (std::uint32_t(data[1]) << 8) | (std::uint32_t(data[2]) << 16)
            | (std::uint32_t(data[3]) << 24);
        return *length > 255;
    case RequestPrefixForm::Varint:
        return decodeResponseLength(data, available, prefixSize, length) == PrefixStatus::Complete;
    }
    return false;
}

} // namespace socketrpc
} // namespace protobuf
