// Random bytes from the operating system's source.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

Status fill_random(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t n);

}  // namespace base
