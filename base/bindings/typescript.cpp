#include "base/bindings/typescript.hpp"

#include <fmt/format.h>

#include "base/json/write.hpp"

namespace qw::base::bindings {

namespace {

std::string ts_string(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string ts_key(std::string_view key) { return is_identifier(key) ? std::string(key) : ts_string(key); }

// A JSDoc block at `indent`; nothing for an empty doc. "*/" would end the
// comment early, so its slash is escaped.
void write_doc(std::string& out, std::string_view doc, std::string_view indent) {
  if (doc.empty()) return;
  out += indent;
  out += "/**\n";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = doc.find('\n', start);
    std::string_view line = doc.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += indent;
    out += " *";
    if (!line.empty()) out.push_back(' ');
    for (std::size_t i = 0; i < line.size(); ++i) {
      out.push_back(line[i]);
      if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '/') out.push_back('\\');
    }
    out.push_back('\n');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += indent;
  out += " */\n";
}

std::string primitive_type(Primitive p) {
  switch (p) {
    case Primitive::Bool: return "boolean";
    case Primitive::String: return "string";
    default: return "number";
  }
}

bool has_docs(const std::vector<FieldDesc>& fields) {
  for (const FieldDesc& f : fields)
    if (f.type && !f.doc.empty()) return true;
  return false;
}

// `{ a: A; b?: B }`, or one member a line when any member has a doc.
// `lead` holds members that come first (a union's tag).
std::string object_type(const std::vector<std::string>& lead, const std::vector<FieldDesc>& fields,
                        std::string_view indent) {
  std::vector<const FieldDesc*> typed;
  for (const FieldDesc& f : fields)
    if (f.type) typed.push_back(&f);
  auto member = [](const FieldDesc& f) {
    return fmt::format("{}{}: {}", ts_key(f.name), f.optional_key ? "?" : "", typescript_type(*f.type));
  };
  std::string out;
  if (!has_docs(fields)) {
    if (lead.empty() && typed.empty()) return "Record<string, never>";
    out = "{ ";
    bool first = true;
    for (const std::string& m : lead) {
      if (!first) out += "; ";
      first = false;
      out += m;
    }
    for (const FieldDesc* f : typed) {
      if (!first) out += "; ";
      first = false;
      out += member(*f);
    }
    out += " }";
    return out;
  }
  const std::string inner = std::string(indent) + "  ";
  out = "{\n";
  for (const std::string& m : lead) out += fmt::format("{}{};\n", inner, m);
  for (const FieldDesc* f : typed) {
    write_doc(out, f->doc, inner);
    out += fmt::format("{}{};\n", inner, member(*f));
  }
  out += indent;
  out += "}";
  return out;
}

std::string shape_type(const NamedType& t) {
  if (const auto* r = std::get_if<RecordShape>(&t.shape)) return object_type({}, r->fields, "");
  std::string out;
  if (const auto* e = std::get_if<EnumShape>(&t.shape)) {
    for (const EnumShape::Value& v : e->values) {
      out += "\n";
      write_doc(out, v.doc, "  ");
      out += "  | " + ts_string(v.name);
    }
    return out;
  }
  const auto& u = std::get<UnionShape>(t.shape);
  for (const VariantDesc& v : u.variants) {
    std::vector<std::string> lead{fmt::format("{}: {}", ts_key(u.tag), ts_string(v.name))};
    std::vector<FieldDesc> fields;
    if (v.payload == VariantDesc::Payload::Content) fields.push_back({u.content, {}, false, v.content});
    else if (v.payload == VariantDesc::Payload::Fields) fields = v.fields;
    out += "\n";
    write_doc(out, v.doc, "  ");
    out += "  | " + object_type(lead, fields, "  ");
  }
  return out;
}

void write_command(std::string& out, const CommandDesc& c) {
  write_doc(out, c.doc, "  ");
  std::string params;
  std::string args;
  for (const ParamDesc& p : c.params) {
    const std::string key = camel_case(p.name);
    if (!params.empty()) params += ", ";
    params += fmt::format("{}: {}", key, typescript_type(p.type));
    if (!args.empty()) args += ", ";
    args += key;
  }
  const std::string call =
      c.params.empty() ? fmt::format("{}", ts_string(c.name)) : fmt::format("{}, {{ {} }}", ts_string(c.name), args);
  const std::string method = camel_case(c.name);
  switch (c.result) {
    case CommandDesc::Result::None:
      out += fmt::format("  async {}({}): Promise<void> {{\n    await ipc.invoke<void>({});\n  }},\n", method, params,
                         call);
      break;
    case CommandDesc::Result::Plain: {
      const std::string ok = typescript_type(c.ok);
      out += fmt::format("  async {}({}): Promise<{}> {{\n    return await ipc.invoke<{}>({});\n  }},\n", method, params,
                         ok, ok, call);
      break;
    }
    case CommandDesc::Result::OkOrError: {
      const std::string ok = typescript_type(c.ok);
      const std::string err = typescript_type(c.error);
      const bool nothing = c.ok.kind == TypeDesc::Kind::Tuple && c.ok.items.empty();
      out += fmt::format("  async {}({}): Promise<Result<{}, {}>> {{\n    try {{\n", method, params, ok, err);
      if (nothing) {
        out += fmt::format("      await ipc.invoke<null>({});\n      return {{ status: \"ok\", data: null }};\n", call);
      } else {
        out += fmt::format("      return {{ status: \"ok\", data: await ipc.invoke<{}>({}) }};\n", ok, call);
      }
      out += fmt::format(
          "    }} catch (e) {{\n      if (e instanceof Error) throw e;\n      return {{ status: \"error\", error: e as {} "
          "}};\n    }}\n  }},\n",
          err);
      break;
    }
  }
}

}  // namespace

std::string typescript_type(const TypeDesc& t) {
  switch (t.kind) {
    case TypeDesc::Kind::Primitive: return primitive_type(t.primitive);
    case TypeDesc::Kind::Named: return t.name;
    case TypeDesc::Kind::Optional: return typescript_type(t.items[0]) + " | null";
    case TypeDesc::Kind::List: {
      std::string inner = typescript_type(t.items[0]);
      if (t.items[0].kind == TypeDesc::Kind::Optional) inner = "(" + inner + ")";
      return inner + "[]";
    }
    case TypeDesc::Kind::Map: return "Partial<{ [key in string]: " + typescript_type(t.items[0]) + " }>";
    case TypeDesc::Kind::Tuple: {
      if (t.items.empty()) return "null";
      std::string out = "[";
      for (std::size_t i = 0; i < t.items.size(); ++i) {
        if (i > 0) out += ", ";
        out += typescript_type(t.items[i]);
      }
      return out + "]";
    }
  }
  return "never";
}

std::expected<std::string, std::string> write_typescript(const Catalogue& catalogue) {
  const auto entries = catalogue.types.entries();
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i]->name == entries[i - 1]->name) {
      return std::unexpected(fmt::format("two types are named {}: {} and {}", entries[i]->name,
                                         site_text(entries[i - 1]->site), site_text(entries[i]->site)));
    }
  }
  std::string out;
  out += "// Generated from the bindings catalogue by tools/gen_bindings; do not edit.\n";
  out += "import * as ipc from \"./ipc\";\n\n";
  out += "export type Result<T, E> = { status: \"ok\"; data: T } | { status: \"error\"; error: E };\n\n";
  out += "export const commands = {\n";
  for (const CommandDesc& c : catalogue.commands) write_command(out, c);
  out += "};\n\n";
  out += "export const events = {\n";
  for (const EventDesc& e : catalogue.events) {
    out += fmt::format("  {}: ipc.makeEvent<{}>({}),\n", lower_first(typescript_type(e.payload)),
                       typescript_type(e.payload), ts_string(e.name));
  }
  out += "};\n";
  for (const NamedType* t : entries) {
    out += "\n";
    write_doc(out, t->doc, "");
    const std::string shape = shape_type(*t);
    // Unions and enums list their alternatives one a line.
    out += fmt::format("export type {} ={}{};\n", t->name, shape.starts_with('\n') ? "" : " ", shape);
  }
  return out;
}

}  // namespace qw::base::bindings
