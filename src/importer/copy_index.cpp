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
  const std::string& first = values.front();
  for (std::size_t at = first.find("HASH-"); at != std::string::npos; at = first.find("HASH-", at + 1)) {
    Hash h{};
    const std::string_view rest = std::string_view(first).substr(at + 5, kHashLength);
    std::copy(rest.begin(), rest.end(), h.begin());
    hashes_.emplace_back(target_uid, h);
  }
  for (const std::string& v : values) {
    for (std::uint32_t source_uid : NamedSourceUids(v)) copies_.emplace_back(source_uid, target_uid);
  }
  sorted_ = false;
}

void CopyIndex::Sort() const {
  if (sorted_) return;
  std::sort(copies_.begin(), copies_.end());
  copies_.erase(std::unique(copies_.begin(), copies_.end()), copies_.end());
  std::sort(hashes_.begin(), hashes_.end());
  sorted_ = true;
}

std::vector<std::uint32_t> CopyIndex::Copies(std::uint32_t source_uid) const {
  if (auto it = replaced_.find(source_uid); it != replaced_.end()) {
    return it->second == 0 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{it->second};
  }
  Sort();
  std::vector<std::uint32_t> out;
  auto it = std::lower_bound(copies_.begin(), copies_.end(), std::make_pair(source_uid, std::uint32_t{0}));
  for (; it != copies_.end() && it->first == source_uid; ++it) out.push_back(it->second);
  return out;
}

bool CopyIndex::HasHash(std::uint32_t target_uid, std::string_view hash) const {
  if (hash.size() > kHashLength) return false;
  Sort();
  auto it = std::lower_bound(hashes_.begin(), hashes_.end(), std::make_pair(target_uid, Hash{}));
  for (; it != hashes_.end() && it->first == target_uid; ++it) {
    if (std::string_view(it->second.data(), hash.size()) == hash) return true;
  }
  return false;
}

void CopyIndex::Replace(std::uint32_t source_uid, std::uint32_t target_uid) {
  replaced_[source_uid] = target_uid;
}

}  // namespace kvr::importer
