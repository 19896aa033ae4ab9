// Text encodings of bytes: lowercase hex, Base64 (standard with canonical padding, and
// URL-safe without padding) and percent-encoding of URL path segments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace base {

std::string hex_lower(ByteView bytes);
inline std::string hex_lower(std::string_view s) { return hex_lower(as_bytes(s)); }
// Accepts upper and lower case; an odd length or a non-hex character is an error.
Result<Bytes> hex_decode(std::string_view text);

std::string base64_encode(ByteView bytes);
inline std::string base64_encode(std::string_view s) { return base64_encode(as_bytes(s)); }
// Strict: the length is a multiple of 4, "=" appears only as the final one or two characters,
// the bits a padded tail leaves over are zero, and nothing else (no white space) is allowed.
Result<Bytes> base64_decode(std::string_view text);

std::string base64url_encode(ByteView bytes);
inline std::string base64url_encode(std::string_view s) { return base64url_encode(as_bytes(s)); }
// The URL-safe alphabet without padding, equally strict about the left-over bits.
Result<Bytes> base64url_decode(std::string_view text);

// Every byte but the unreserved ones (ALPHA, DIGIT, "-", ".", "_", "~") becomes "%XX" with
// uppercase hex, so a name is safe as one path segment.
std::string percent_encode(std::string_view text);
// Every "%XX" (either case of hex) becomes its byte, the rest stays; none for a "%" without two
// hex digits after it.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace base
