#include "importer/copy_index.h"

#include <algorithm>

#include "parsers/message.h"

namespace kvr::importer {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::vector<std::string> SourceRefValues(std::string_view header) {
  std::vector<std::string> values;
  bool taking = false;
  while (!header.empty()) {
    std::size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl == std::string_view::npos ? header.size() : nl);
    header.remove_prefix(nl == std::string_view::npos ? header.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation: unfolding removes only the line break.
      if (taking) values.back().append(line);
      continue;
    }
    std::size_t colon = line.find(':');
    taking = colon != std::string_view::npos && EqualFold(TrimBlanks(line.substr(0, colon)), parsers::kSourceRefHeader);
    if (taking) values.emplace_back(line.substr(colon + 1));
  }
  for (std::string& v : values) v = std::string(TrimBlanks(v));
  return values;
}

std::vector<std::uint32_t> NamedSourceUids(std::string_view value) {
  std::vector<std::uint32_t> uids;
  for (std::size_t at = 0; at + 5 <= value.size(); ++at) {
    if (!EqualFold(value.substr(at, 5), "ouid-")) continue;
    std::size_t p = at + 5;
    std::uint64_t n = 0;
    while (p < value.size() && value[p] >= '0' && value[p] <= '9' && n <= UINT32_MAX) {
      n = n * 10 + static_cast<unsigned>(value[p] - '0');
      ++p;
    }
    if (p == at + 5 || p >= value.size() || value[p] != ' ' || n > UINT32_MAX) continue;
    uids.push_back(static_cast<std::uint32_t>(n));
  }
  return uids;
}

void CopyIndex::Add(std::uint32_t target_uid, const std::vector<std::string>& values) {
  if (values.empty()) return;
  first_value_[target_uid] = values.front();
  for (const std::string& v : values) {
    for (std::uint32_t source_uid : NamedSourceUids(v)) {
      std::vector<std::uint32_t>& list = copies_[source_uid];
      auto at = std::lower_bound(list.begin(), list.end(), target_uid);
      if (at == list.end() || *at != target_uid) list.insert(at, target_uid);
    }
  }
}

std::vector<std::uint32_t> CopyIndex::Copies(std::uint32_t source_uid) const {
  auto it = copies_.find(source_uid);
  return it == copies_.end() ? std::vector<std::uint32_t>{} : it->second;
}

bool CopyIndex::HasHash(std::uint32_t target_uid, std::string_view hash) const {
  auto it = first_value_.find(target_uid);
  return it != first_value_.end() && it->second.find("HASH-" + std::string(hash)) != std::string::npos;
}

void CopyIndex::Replace(std::uint32_t source_uid, std::uint32_t target_uid) {
  std::vector<std::uint32_t>& list = copies_[source_uid];
  list.clear();
  if (target_uid != 0) list.push_back(target_uid);
}

}  // namespace kvr::importer
