/*
 * Converts UTF-8 text to UTF-16, runs ICU's full upper- or lower-case mapping in the root locale,
 * and converts the result back to UTF-8. Each step is sized by a preflight call before the real
 * one. unicode_upper and unicode_lower share map_case. upper_first decodes only the first code
 * point with U8_NEXT and maps that prefix alone.
 */
#include "base/unicase.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace base {
namespace {

// The root locale (""): no Turkish dotted i or other language rules, whatever the user's locale.
constexpr const char* kRoot = "";

// Each of the three ICU calls is made twice. The first call has no buffer and reports the needed
// length through U_BUFFER_OVERFLOW_ERROR; the second writes into a buffer of exactly that length.
// The buffers leave no room for a terminator, so U_STRING_NOT_TERMINATED_WARNING is accepted.
// Ill-formed UTF-8 makes the first conversion fail and gives none.
std::optional<std::string> map_case(std::string_view text, bool upper) {
  if (text.empty()) return std::string();
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::vector<UChar> src(static_cast<std::size_t>(len16));
  err = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), len16, nullptr, text.data(), static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;

  // Both directions take the same source, length and locale, so one lambda serves both the
  // preflight and the real call.
  auto convert = [&](UChar* dest, int32_t cap, UErrorCode* e) {
    return upper ? u_strToUpper(dest, cap, src.data(), len16, kRoot, e)
                 : u_strToLower(dest, cap, src.data(), len16, kRoot, e);
  };
  err = U_ZERO_ERROR;
  const int32_t mapped_len = convert(nullptr, 0, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::vector<UChar> mapped(static_cast<std::size_t>(mapped_len));
  err = U_ZERO_ERROR;
  convert(mapped.data(), mapped_len, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;

  err = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, mapped.data(), mapped_len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<std::size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, mapped.data(), mapped_len, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> unicode_upper(std::string_view text) { return map_case(text, true); }
std::optional<std::string> unicode_lower(std::string_view text) { return map_case(text, false); }

std::string upper_first(std::string_view text) {
  if (text.empty()) return std::string();
  int32_t i = 0;
  UChar32 c = 0;
  // U8_NEXT moves i past the first code point and sets c negative for an ill-formed sequence. For
  // example, "éa" gives i = 2, so only "é" is mapped and "a" is appended as written.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  if (c < 0) return std::string(text);
  auto first = unicode_upper(text.substr(0, static_cast<std::size_t>(i)));
  if (!first) return std::string(text);
  return *first + std::string(text.substr(static_cast<std::size_t>(i)));
}

}  // namespace base
