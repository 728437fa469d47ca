/*
 * Turns parsed IMAP replies back into text and picks the useful parts out of FETCH replies. Both
 * printing entry points go through AppendWire, which calls itself for nested lists, so one literal
 * limit applies at any depth. On the reading side ParseFetch builds a view of pointers into the
 * response, and the two body functions work from that view, so the response must stay alive and
 * unchanged while a view is in use.
 */
#include "imap/response.h"

#include <algorithm>
#include <limits>

#include "common/text.h"

namespace kvr::imap {
namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendWire(std::string& out, const Value& v, std::size_t max_literal) {
  switch (v.kind) {
    case Kind::kAtom:
      out += v.text;
      break;
    case Kind::kQuoted:
      AppendQuoted(out, v.text);
      break;
    case Kind::kLiteral:
      out += '{';
      out += std::to_string(v.text.size());
      // The count is the real size even when the bytes are left out: with a limit of 256, a
      // literal of 300 bytes prints as {300}<...>, which cannot be parsed back.
      if (v.text.size() > max_literal) {
        out += "}<...>";
      } else {
        out += "}\r\n";
        out += v.text;
      }
      break;
    case Kind::kNil:
      out += "NIL";
      break;
    case Kind::kNumber:
      out += std::to_string(v.number);
      break;
    case Kind::kList:
      out += '(';
      for (std::size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ' ';
        AppendWire(out, v.list[i], max_literal);
      }
      out += ')';
      break;
  }
}

}  // namespace

std::string Value::FieldText() const {
  switch (kind) {
    case Kind::kAtom:
    case Kind::kLiteral:
      return text;
    case Kind::kQuoted:
      // Inner quotes are not escaped again, unlike in AppendQuoted: the content a"b comes back as
      // "a"b".
      return "\"" + text + "\"";
    case Kind::kNumber:
      return std::to_string(number);
    case Kind::kNil:
    case Kind::kList:
      return {};
  }
  return {};
}

std::string Value::ToWire(std::size_t max_literal) const {
  std::string out;
  AppendWire(out, *this, max_literal);
  return out;
}

std::string Response::ToString(std::size_t max_literal) const {
  std::string out;
  switch (type) {
    case Type::kContinuation:
      out.append("+ ");
      out.append(text);
      return out;
    case Type::kTagged:
      out = tag;
      break;
    case Type::kUntagged:
      out = "*";
      break;
  }
  if (number) {
    out += ' ';
    out += std::to_string(*number);
  }
  out += ' ';
  out += label;
  if (IsStatus()) {
    if (!code.empty()) {
      out += " [";
      out += code;
      for (const Value& v : code_args) {
        out += ' ';
        AppendWire(out, v, max_literal);
      }
      out += ']';
    }
    if (!text.empty()) {
      out += ' ';
      out += text;
    }
    return out;
  }
  for (const Value& v : fields) {
    out += ' ';
    AppendWire(out, v, max_literal);
  }
  return out;
}

const Value* FetchView::Item(std::string_view name) const {
  if (!items) return nullptr;
  const auto& l = items->list;
  // Names sit at even positions and their values follow, so steps of two keep a value that looks
  // like a name from matching, and a last name without a value is passed over.
  for (std::size_t i = 0; i + 1 < l.size(); i += 2) {
    if (l[i].kind == Kind::kAtom && common::EqualFold(l[i].text, name)) return &l[i + 1];
  }
  return nullptr;
}

std::optional<FetchView> ParseFetch(const Response& r) {
  if (r.type != Response::Type::kUntagged || r.label != "FETCH" || !r.number || r.fields.empty() ||
      !r.fields[0].IsList()) {
    return std::nullopt;
  }
  FetchView v;
  v.seq = *r.number;
  v.items = &r.fields[0];
  // A UID above 4294967295 or one that is not a number leaves `uid` unset, yet the rest of the
  // view is still filled in.
  if (const Value* uid = v.Item("UID");
      uid && uid->IsNumber() && uid->number <= std::numeric_limits<std::uint32_t>::max()) {
    v.uid = static_cast<std::uint32_t>(uid->number);
  }
  v.body = v.Item("BODY[]");
  if (const Value* f = v.Item("FLAGS"); f && f->IsList()) v.flags = f;
  return v;
}

std::optional<std::string_view> FetchBody(const Response& r) {
  auto v = ParseFetch(r);
  if (!v || !v->body || !v->body->IsString()) return std::nullopt;
  return std::string_view(v->body->text);
}

std::string TakeFetchBody(Response& r) {
  auto v = ParseFetch(r);
  if (!v || !v->body || !v->body->IsString()) return {};
  // The view points into `r`, which the caller may change.
  return std::move(const_cast<Value*>(v->body)->text);
}

}  // namespace kvr::imap
