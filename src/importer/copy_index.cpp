/*
 * Builds and queries a map from source UIDs to the target messages that name them in a header.
 * ReadCopyIndex fetches that header for the selected folder, CopyIndexReader takes the replies one
 * by one, and SourceRefValues and NamedSourceUids pull the UIDs out for Add. Add appends without
 * sorting; queries over the entries call Sort first and then use binary search. Replace keeps its
 * answers in a separate map, which Copies consults before the entries and the other queries do not
 * read.
 */
#include "importer/copy_index.h"

#include <algorithm>

#include "common/text.h"
#include "imap/client.h"
#include "mime/message.h"

namespace kvr::importer {
namespace {

using common::EqualFold;

// Blanks before a header name or value, blanks and the line end after it.
std::string_view TrimBlanks(std::string_view s) {
  return common::TrimRight(common::TrimLeft(s, common::kBlanks), " \t\r\n");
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
    // `taking` is true only after a value was added, so back() is valid. Values are trimmed at the
    // very end, since trimming earlier could eat blanks at a fold: " a" followed by "\tb" becomes
    // "a\tb".
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation: unfolding removes only the line break.
      if (taking) values.back().append(line);
      continue;
    }
    std::size_t colon = line.find(':');
    taking = colon != std::string_view::npos &&
             EqualFold(TrimBlanks(line.substr(0, colon)), mime::kSourceRefHeader);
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
    // Stops one digit after passing the 32-bit limit, so `n` cannot overflow 64 bits.
    while (p < value.size() && value[p] >= '0' && value[p] <= '9' && n <= UINT32_MAX) {
      n = n * 10 + static_cast<unsigned>(value[p] - '0');
      ++p;
    }
    // The number must be closed by a blank: "ouid-17 " gives 17, while "ouid-17" at the end gives
    // nothing, so a cut-off number is not taken for a shorter one.
    if (p == at + 5 || p >= value.size() || value[p] != ' ' || n > UINT32_MAX) continue;
    uids.push_back(static_cast<std::uint32_t>(n));
  }
  return uids;
}

std::uint64_t CopyIndex::Fingerprint(std::string_view hash) {
  // FNV-1a; 0 stands for "no hash".
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : hash) h = (h ^ c) * 0x100000001b3ull;
  return h == 0 ? 1 : h;
}

// Hashes come from the first value alone, UIDs from all values, and each UID is paired with each
// hash: two hashes and three UIDs make six entries.
void CopyIndex::Add(std::uint32_t target_uid, const std::vector<std::string>& values) {
  if (values.empty()) return;
  const std::string& first = values.front();
  std::vector<std::uint64_t> prints;
  for (std::size_t at = first.find("HASH-"); at != std::string::npos; at = first.find("HASH-", at + 1)) {
    prints.push_back(Fingerprint(std::string_view(first).substr(at + 5, kHashLength)));
  }
  // Without a hash the 0 still records the pair, so Copies finds the message.
  if (prints.empty()) prints.push_back(0);
  for (const std::string& v : values) {
    for (std::uint32_t source_uid : NamedSourceUids(v)) {
      for (std::uint64_t print : prints) entries_.push_back(Entry{source_uid, target_uid, print});
    }
  }
  sorted_ = false;
}

// Const queries call this, so the first one after an Add rewrites entries_ and needs the index to
// itself.
void CopyIndex::Sort() const {
  if (sorted_) return;
  std::sort(entries_.begin(), entries_.end());
  entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
  sorted_ = true;
}

std::vector<std::uint32_t> CopyIndex::Copies(std::uint32_t source_uid) const {
  if (auto it = replaced_.find(source_uid); it != replaced_.end()) {
    return it->second == 0 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{it->second};
  }
  Sort();
  std::vector<std::uint32_t> out;
  // Relies on Entry ordering by source, then target, then print: equal targets lie side by side,
  // and comparing with the last one is enough to drop repeats.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{source_uid, 0, 0});
  for (; it != entries_.end() && it->source == source_uid; ++it) {
    if (out.empty() || out.back() != it->target) out.push_back(it->target);
  }
  return out;
}

bool CopyIndex::IsCurrent(std::uint32_t source_uid, std::uint32_t target_uid, std::string_view hash) const {
  // Add hashes at most kHashLength characters, so a longer `hash` could not truly match.
  if (hash.empty() || hash.size() > kHashLength) return false;
  return IsCurrentPrint(source_uid, target_uid, Fingerprint(hash));
}

bool CopyIndex::IsCurrentPrint(std::uint32_t source_uid, std::uint32_t target_uid,
                               std::uint64_t print) const {
  Sort();
  auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{source_uid, target_uid, 0});
  for (; it != entries_.end() && it->source == source_uid && it->target == target_uid; ++it) {
    if (it->print == print) return true;
  }
  return false;
}

// `present` must be sorted in ascending order. Take sources 5 and 7 with target 90, sources 8 and
// 9 with target 91, and 8 present: the candidates shrink to 90 with source 5 and 91 with source 9,
// then 91 drops out because it also names 8.
std::vector<std::pair<std::uint32_t, std::uint32_t>> CopyIndex::Orphans(
    const std::vector<std::uint32_t>& present) const {
  Sort();
  auto is_present = [&](std::uint32_t uid) {
    return std::binary_search(present.begin(), present.end(), uid);
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> candidates;
  for (const Entry& e : entries_) {
    if (!is_present(e.source)) candidates.emplace_back(e.target, e.source);
  }
  if (candidates.empty()) return candidates;
  // Entries are in source order, so the first of a target is its lowest
  // source UID.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   candidates.end());
  // Copies that also name an item still there are no orphans.
  std::vector<std::uint32_t> named_present;
  for (const Entry& e : entries_) {
    if (!is_present(e.source)) continue;
    auto it = std::lower_bound(candidates.begin(), candidates.end(), e.target,
                               [](const auto& c, std::uint32_t t) { return c.first < t; });
    if (it != candidates.end() && it->first == e.target) named_present.push_back(e.target);
  }
  std::sort(named_present.begin(), named_present.end());
  std::erase_if(candidates, [&](const auto& c) {
    return std::binary_search(named_present.begin(), named_present.end(), c.first);
  });
  return candidates;
}

void CopyIndex::Replace(std::uint32_t source_uid, std::uint32_t target_uid) {
  replaced_[source_uid] = target_uid;
}

imap::Command CopyIndexCommand() {
  return imap::UidFetchCommand("1:*",
                               "UID BODY.PEEK[HEADER.FIELDS (" + std::string(mime::kSourceRefHeader) + ")]");
}

imap::ResponseHandler CopyIndexReader(CopyIndex& index, FolderMark* seen) {
  // `index` and `seen` are not copied into the handler, so what they refer to must outlive it.
  return [&index, seen](imap::Response& response) {
    auto fetch = imap::ParseFetch(response);
    if (!fetch || !fetch->uid) return;
    if (seen != nullptr) {
      ++seen->count;
      seen->last = std::max(seen->last, *fetch->uid);
    }
    if (!fetch->items) return;
    const auto& list = fetch->items->list;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
      if (!list[i].IsText() || !list[i + 1].IsString()) continue;
      // The server's label carries the field list as well, so a prefix is compared instead of the
      // whole name.
      if (!common::Upper(list[i].text).starts_with("BODY[HEADER.FIELDS")) continue;
      index.Add(*fetch->uid, SourceRefValues(list[i + 1].text));
    }
  };
}

Result<void> ReadCopyIndex(imap::Client& target, CopyIndex& index, FolderMark* seen) {
  if (target.selected()) index.Reserve(target.selected()->exists);
  // The mark starts afresh, whereas `index` keeps its entries and is added to; after a failed read
  // both can hold part of the folder.
  if (seen != nullptr) *seen = FolderMark{target.selected() ? target.selected()->uid_validity : 0, 0, 0};
  auto read = target.Execute(CopyIndexCommand(), CopyIndexReader(index, seen));
  if (!read) return std::unexpected(read.error());
  return {};
}

}  // namespace kvr::importer
