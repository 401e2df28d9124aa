#include "base/bindings/model.hpp"

#include <fmt/format.h>

namespace qw::base::bindings {

namespace {

// The repository root as this file was compiled, so sites read the same on
// every machine.
std::string_view repository_root() {
  static const std::string root = [] {
    std::string_view here = std::source_location::current().file_name();
    constexpr std::string_view own = "base/bindings/model.cpp";
    if (here.ends_with(own)) here.remove_suffix(own.size());
    else here = {};
    return std::string(here);
  }();
  return root;
}

}  // namespace

Site site_of(const char* file_name, std::uint32_t line, std::uint32_t column) {
  std::string_view file = file_name;
  const std::string_view root = repository_root();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  // A compiler cache may hand the compiler paths relative to the build folder.
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  return {std::string(file), line, column};
}

std::string site_text(const Site& s) { return fmt::format("{}:{}:{}", s.file, s.line, s.column); }

std::string type_id(std::string_view name, const Site& site) { return fmt::format("{}@{}", name, site_text(site)); }

bool TypeCollection::contains(const std::string& name, const std::string& id) const {
  return entries_.contains({name, id});
}

void TypeCollection::reserve(const std::string& name, const std::string& id) {
  entries_.try_emplace({name, id}, std::nullopt);
}

void TypeCollection::complete(NamedType entry) {
  auto key = std::make_pair(entry.name, entry.id);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::vector<const NamedType*> TypeCollection::entries() const {
  std::vector<const NamedType*> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_)
    if (entry) out.push_back(&*entry);
  return out;
}

std::vector<std::string> TypeCollection::names() const {
  std::vector<std::string> out;
  for (const NamedType* e : entries()) out.push_back(e->name);
  return out;
}

std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = !out.empty();
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = false;
    out.push_back(c);
  }
  return out;
}

std::string kebab_case(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out.push_back('-');
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(c);
  }
  return out;
}

std::string lower_first(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace qw::base::bindings
