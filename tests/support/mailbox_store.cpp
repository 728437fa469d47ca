/*
 * Keeps each user's folders and messages in memory and answers the lookups made on them.
 * AccountFor copies the seed into a new account through AddFolderLocked and AppendLocked. Header
 * searches go through a FieldIndex that IndexOf builds on demand and AppendLocked extends, so
 * position k in an index must stay message k of the folder. ResolveSet turns a sequence or UID set
 * into such positions.
 */
#include "support/mailbox_store.h"

#include <algorithm>
#include <cctype>

#include "support/ascii.h"

namespace kvr::testserver {
namespace {

constexpr std::uint32_t kUidValidityBase = 1700000000;

}  // namespace

HeaderIndex IndexHeaders(const std::string& data) {
  HeaderIndex out;
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t eol = data.find('\n', i);
    std::size_t end = eol == std::string::npos ? data.size() : eol;
    std::string_view line(data.data() + i, end - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // A folded line joins the field before it with its leading blank kept, so \"A: x\" followed by
    // \" y\" gives the value \" x y\".
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back().second += Lower(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = Lower(line.substr(0, colon));
      while (!name.empty() && name.back() == ' ') name.pop_back();
      out.emplace_back(name, Lower(line.substr(colon + 1)));
    }
    if (eol == std::string::npos) break;
    i = eol + 1;
  }
  return out;
}

std::size_t HeaderEnd(const std::string& data) {
  std::size_t p = data.find("\r\n\r\n");
  if (p != std::string::npos) return p + 4;
  p = data.find("\n\n");
  return p == std::string::npos ? data.size() : p + 2;
}

// Each pair of neighbouring bytes sets one of 256 bits. For \"ab\" that is (97 * 31 + 98) & 255 =
// 33, bit 33 of word 0. Different pairs can share a bit, so a covering mask still needs a real
// search; a string of one byte gives an empty mask, which every value covers.
std::array<std::uint64_t, 4> FieldIndex::Mask(std::string_view s) {
  std::array<std::uint64_t, 4> m{};
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    unsigned h = (static_cast<unsigned char>(s[i]) * 31u + static_cast<unsigned char>(s[i + 1])) & 255u;
    m[h >> 6] |= std::uint64_t{1} << (h & 63);
  }
  return m;
}

bool FieldIndex::Covers(std::size_t k, const std::array<std::uint64_t, 4>& mask) const {
  const auto& m = masks[k];
  return (m[0] & mask[0]) == mask[0] && (m[1] & mask[1]) == mask[1] && (m[2] & mask[2]) == mask[2] &&
         (m[3] & mask[3]) == mask[3];
}

// Must be called once per message, in folder order: the new entry's position is the message's
// index. A message without the field still adds an empty value to keep the two aligned.
void FieldIndex::Add(Msg& m, const std::string& field) {
  std::string joined;
  for (const auto& [name, value] : m.Headers()) {
    if (name == field) joined += value + "\n";
  }
  const std::size_t k = values.size();
  std::size_t start = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] != ' ' && joined[i] != '\n') continue;
    if (joined[i] == ' ' && i > start) {
      // Copies joined[start, i) backwards: the first iterator stands on the byte before i and the
      // last stops after the byte at start.
      std::string word(joined.rbegin() + static_cast<std::ptrdiff_t>(joined.size() - i),
                       joined.rend() - static_cast<std::ptrdiff_t>(start));
      std::vector<std::size_t>& at = reversed_words[std::move(word)];
      // Positions are added in ascending order, so looking at the last one is enough to avoid a
      // duplicate when a word recurs in a message.
      if (at.empty() || at.back() != k) at.push_back(k);
    }
    start = i + 1;
  }
  masks.push_back(Mask(joined));
  values.push_back(std::move(joined));
}

std::vector<std::size_t> FieldIndex::Find(const std::string& needle) const {
  std::vector<std::size_t> out;
  const std::size_t space = needle.find(' ');
  if (space != std::string::npos && space > 0) {
    // For \"ouid-7 x\" the key is \"7-diuo\". It finds the stored \"7-diuo<\", the word
    // \"<ouid-7\" reversed, and the full needle is then checked in the value.
    const std::string key(needle.rbegin() + static_cast<std::ptrdiff_t>(needle.size() - space),
                          needle.rend());
    for (auto it = reversed_words.lower_bound(key); it != reversed_words.end() && it->first.starts_with(key);
         ++it) {
      for (std::size_t k : it->second) {
        if (values[k].find(needle) != std::string::npos) out.push_back(k);
      }
    }
    // A message can be reached through several words of the range, and the range is in word order,
    // not message order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  const auto mask = Mask(needle);
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (Covers(k, mask) && values[k].find(needle) != std::string::npos) out.push_back(k);
  }
  return out;
}

// Indexes all present messages at the first search of a field, even if none of them has it.
FieldIndex& Fold::IndexOf(const std::string& field) {
  auto it = field_index.find(field);
  if (it != field_index.end()) return it->second;
  FieldIndex& idx = field_index[field];
  for (Msg& m : msgs) idx.Add(m, field);
  return idx;
}

Fold* Account::Find(const std::string& name) {
  for (auto& f : folders) {
    if (f->def.name == name) return f.get();
  }
  return nullptr;
}

Account& MailboxStore::AccountFor(const std::string& user) {
  auto it = accounts_.find(user);
  if (it != accounts_.end()) return it->second;
  Account& a = accounts_[user];
  const MailboxSet& set = seed_;
  bool inbox = false;
  for (const FolderSpec& fs : set.folders) {
    AddFolderLocked(a, fs);
    inbox = inbox || fs.name == "INBOX";
  }
  // An account always has an INBOX, added after the seed's folders when they do not include one.
  if (!inbox) AddFolderLocked(a, FolderSpec{"INBOX", {}, {}, {}, {}, {}, {}, {}});
  for (const MessageSpec& m : set.messages) AppendLocked(a, m);
  return a;
}

Fold* MailboxStore::AddFolderLocked(Account& a, const FolderSpec& fs) {
  if (Fold* existing = a.Find(fs.name)) return existing;
  auto f = std::make_unique<Fold>();
  f->def = fs;
  f->fuid = fs.fuid ? *fs.fuid : next_fuid_++;
  f->fuserid = fs.fuserid ? *fs.fuserid : fuserid_;
  // Without a given value the count of folders so far is added to the base: 1700000000 for the
  // first, 1700000001 for the second.
  f->uidvalidity =
      fs.uidvalidity ? *fs.uidvalidity : kUidValidityBase + static_cast<std::uint32_t>(a.folders.size());
  a.folders.push_back(std::move(f));
  return a.folders.back().get();
}

Result<std::uint32_t> MailboxStore::AppendLocked(Account& a, const MessageSpec& m) {
  Fold* f = a.Find(m.folder);
  if (!f) return kvr::Fail("no folder " + m.folder);
  Msg msg;
  msg.uid = f->uidnext++;
  msg.data = std::make_shared<const std::string>(m.data);
  msg.flags.insert(m.flags.begin(), m.flags.end());
  msg.idate = m.internal_date.empty() ? "01-Jan-2024 00:00:00 +0000" : m.internal_date;
  f->msgs.push_back(std::move(msg));
  // Only fields already searched have an index here; the others pick the message up when IndexOf
  // builds theirs.
  for (auto& [field, idx] : f->field_index) idx.Add(f->msgs.back(), field);
  return f->msgs.back().uid;
}

// Returns false on a malformed set and then leaves `out` untouched. UIDs that match no message are
// passed over, and `*` is the highest UID or the message count.
bool ResolveSet(const std::string& set, bool uid, const Fold& f, std::vector<std::size_t>& out) {
  std::uint64_t count = f.msgs.size();
  std::uint64_t star = uid ? (f.msgs.empty() ? 0 : f.msgs.back().uid) : count;
  // The ordered set removes overlaps, so \"2:3,1:2\" gives the indexes 0, 1, 2.
  std::set<std::size_t> picked;
  std::size_t i = 0;
  auto number = [&](std::uint64_t& v) {
    if (i < set.size() && set[i] == '*') {
      v = star;
      ++i;
      return true;
    }
    std::size_t start = i;
    v = 0;
    // Ten digits cannot overflow 64 bits. An eleventh is left unread and fails the comma check
    // below.
    while (i < set.size() && std::isdigit(static_cast<unsigned char>(set[i])) && i - start < 10) {
      v = v * 10 + static_cast<unsigned>(set[i++] - '0');
    }
    return i > start;
  };
  while (i < set.size()) {
    std::uint64_t a, b;
    if (!number(a)) return false;
    b = a;
    if (i < set.size() && set[i] == ':') {
      ++i;
      if (!number(b)) return false;
    }
    // Ranges may be written either way round. With 7 as the highest UID, \"10:*\" becomes 7 to 10
    // and still picks the last message.
    if (a > b) std::swap(a, b);
    if (uid) {
      // Messages are kept in ascending UID order (appends take uidnext).
      auto it = std::lower_bound(f.msgs.begin(), f.msgs.end(), a,
                                 [](const Msg& m, std::uint64_t v) { return m.uid < v; });
      for (; it != f.msgs.end() && it->uid <= b; ++it) {
        picked.insert(static_cast<std::size_t>(it - f.msgs.begin()));
      }
    } else {
      // Sequence number 0 is refused, except that \"1:*\" on an empty folder is swapped to 0:1 and
      // must give an empty result.
      if (a == 0 && !(count == 0 && set == "1:*")) return false;
      for (std::uint64_t k = std::max<std::uint64_t>(a, 1); k <= std::min(b, count); ++k)
        picked.insert(k - 1);
    }
    if (i < set.size()) {
      if (set[i] != ',') return false;
      ++i;
    }
  }
  out.assign(picked.begin(), picked.end());
  return true;
}

}  // namespace kvr::testserver
