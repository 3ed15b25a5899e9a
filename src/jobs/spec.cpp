#include "jobs/spec.h"

#include "commands/args.h"

namespace quellbox::jobs {

using commands::ArgReader;

Outcome<Spec> read_spec(const nlohmann::json& value) {
  if (!value.is_object()) return tl::unexpected(ArgReader::wrong_type("internally tagged enum Spec", value));
  auto op = value.find("op");
  if (op == value.end()) return tl::unexpected(std::string("missing field `op`"));
  if (!op->is_string()) return tl::unexpected(ArgReader::wrong_type("an op name", *op));
  const auto& name = op->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    if (name == kOpNames[i]) return Spec{static_cast<Op>(i), value};
  }
  std::string reason = "unknown variant `" + name + "`, expected one of ";
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    if (i > 0) reason += ", ";
    reason += "`" + std::string(kOpNames[i]) + "`";
  }
  return tl::unexpected(reason);
}

Outcome<std::optional<Unlock>> read_unlock(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<Unlock>();
  if (!value.is_object()) return tl::unexpected(ArgReader::wrong_type("struct Unlock", value));
  Unlock unlock;
  if (auto passwords = value.find("passwords"); passwords != value.end()) {
    if (!passwords->is_array()) return tl::unexpected(ArgReader::wrong_type("an array of strings", *passwords));
    for (const auto& p : *passwords) {
      // The found value is named by its kind only: a password is never quoted.
      if (!p.is_string()) return tl::unexpected(ArgReader::wrong_type("a string in `passwords`", p));
      unlock.passwords.push_back(p.get<std::string>());
    }
  }
  if (auto remove = value.find("remove_password"); remove != value.end()) {
    if (!remove->is_boolean()) return tl::unexpected(ArgReader::wrong_type("a boolean", *remove));
    unlock.remove_password = remove->get<bool>();
  }
  return std::optional<Unlock>(std::move(unlock));
}

}  // namespace quellbox::jobs
