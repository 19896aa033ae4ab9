#include "base/json.h"

#include <vector>

namespace base {
namespace {

// Builds the same document as the default parser, but refuses a key that its object
// already holds.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string failure;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { stack_.pop_back(); return true; }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { stack_.pop_back(); return true; }

  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    if (obj.contains(k)) {
      failure = "duplicate key \"" + k + "\"";
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = e.what();
    return false;
  }

 private:
  std::vector<Json*> stack_;
  std::string key_;

  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    return &(parent[key_] = std::move(v));
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return error(e.what());
  }
}

Result<Json> parse_json_strict(std::string_view text) {
  StrictBuilder builder;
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
