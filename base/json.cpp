#include "base/json.h"

#include <vector>

namespace base {
namespace {

// Builds the same document as nlohmann's own reader, without recursion, and refuses what the
// options and the depth limit rule out.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(JsonReadOptions options) : options_(options) {}

  Json root;
  std::string failure;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& written) override {
    // The reader hands an integer over here only when it does not fit in 64 bits.
    if (options_.exact_numbers && is_integer(written)) return fail(integer_too_big());
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (options_.unique_keys && stack_.back().value->contains(k)) return fail("duplicate key \"" + k + "\"");
    stack_.back().key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) override {
    // A number beyond the range of a double: said with its place rather than its digits.
    constexpr int kNumberOverflow = 406;
    if (options_.exact_numbers && e.id == kNumberOverflow) {
      return fail(is_integer(token) ? integer_too_big()
                                    : "the number at " + where() + " is beyond the range of a double");
    }
    return fail(e.what());
  }

 private:
  struct Level {
    Json* value;
    std::string key;  // the key being read, in an object
  };
  JsonReadOptions options_;
  std::vector<Level> stack_;

  static bool is_integer(const std::string& written) { return written.find_first_of(".eE") == std::string::npos; }
  std::string integer_too_big() const { return "the integer at " + where() + " does not fit in 64 bits"; }

  bool fail(std::string text) {
    failure = std::move(text);
    return false;
  }

  // Where the next value goes, as a quoted JSON pointer ("/outbounds/0/x"), or the top of the document.
  std::string where() const {
    if (stack_.empty()) return "the top of the document";
    std::string out = "\"";
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      const Level& level = stack_[i];
      out += '/';
      if (level.value->is_array()) {
        // The innermost array has not taken the value yet; every outer one holds its child.
        const std::size_t size = level.value->size();
        out += std::to_string(i + 1 == stack_.size() ? size : size - 1);
        continue;
      }
      for (char c : level.key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
      }
    }
    return out + "\"";
  }

  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Level& parent = stack_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(v));
      return &parent.value->back();
    }
    return &((*parent.value)[parent.key] = std::move(v));
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (stack_.size() >= kJsonMaxDepth)
      return fail("JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    Json* placed = place(std::move(v));
    stack_.push_back({placed, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

}  // namespace

Result<Json> read_json(std::string_view text, JsonReadOptions options) {
  // The lexer takes a NUL for the end of the input and would read only what stands before it.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return error("a NUL byte at offset " + std::to_string(nul));
  Builder builder(options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
  } catch (const Json::exception& e) {
    return error(e.what());
  }
  if (!ok) return error(builder.failure.empty() ? "invalid JSON" : builder.failure);
  return std::move(builder.root);
}

std::string dump_json(const Json& value) {

  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* json_find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* json_string(const Json& object, std::string_view key) {
  auto* v = json_find(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

const Json::array_t* json_array(const Json& object, std::string_view key) {
  auto* v = json_find(object, key);
  return v && v->is_array() ? v->get_ptr<const Json::array_t*>() : nullptr;
}

const Json* json_object(const Json& object, std::string_view key) {
  auto* v = json_find(object, key);
  return v && v->is_object() ? v : nullptr;
}

std::optional<bool> json_bool(const Json& object, std::string_view key) {
  auto* v = json_find(object, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_u64(const Json& object, std::string_view key) {
  auto* v = json_find(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> json_i64(const Json& object, std::string_view key) {
  auto* v = json_find(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX)
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace base
