// The mailboxes of the test server: for every user a copy of the loaded
// description, made at first use; folders holding their messages in UID
// order; and the header indexes that keep SEARCH HEADER fast in large
// folders. Nothing here locks: Server::Impl::mu guards all of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "support/test_server.h"

namespace kvr::testserver {

// Unfolded, lower-cased header fields of one message, for SEARCH HEADER.
using HeaderIndex = std::vector<std::pair<std::string, std::string>>;

HeaderIndex IndexHeaders(const std::string& data);
// Where the body starts: past the empty line that ends the header, or the
// end of the message when it has none.
std::size_t HeaderEnd(const std::string& data);

struct Msg {
  std::uint32_t uid = 0;
  std::shared_ptr<const std::string> data;
  std::set<std::string> flags;
  std::string idate;
  std::shared_ptr<const HeaderIndex> headers;  // built on first search

  const HeaderIndex& Headers() {
    if (!headers) headers = std::make_shared<HeaderIndex>(IndexHeaders(*data));
    return *headers;
  }
};

// A search index of one header field over a folder, aligned with its
// messages: the field's lower-cased values and a 256-bit mask of their byte
// pairs. A key can only occur in values whose mask covers the key's mask, so
// SEARCH HEADER tests few values even in large folders (the engine searches
// once per migrated item).
//
// Keys of the form "<word> ..." (the engine's "OUID-<uid> ") go through a
// second index: every word of a value that is followed by a space, stored
// reversed. The word of the key (no space, no line break) can only occur
// right before a space, that is at the end of such a word, so the values to
// test are those whose reversed words start with the reversed word of the
// key: one range of the ordered map.
struct FieldIndex {
  std::vector<std::array<std::uint64_t, 4>> masks;
  std::vector<std::string> values;  // all values of the field, '\n'-joined
  std::map<std::string, std::vector<std::size_t>, std::less<>> reversed_words;

  static std::array<std::uint64_t, 4> Mask(std::string_view s);
  bool Covers(std::size_t k, const std::array<std::uint64_t, 4>& mask) const;
  void Add(Msg& m, const std::string& field);
  // Indexes (ascending) of the values that contain `needle`, a lower-cased
  // key without line breaks.
  std::vector<std::size_t> Find(const std::string& needle) const;
};

struct Fold {
  FolderSpec def;
  std::uint32_t fuid = 0, fuserid = 0;
  std::uint32_t uidvalidity = 0, uidnext = 1;
  std::vector<Msg> msgs;
  // Built on the first search of a field; extended by appends and dropped
  // when messages are expunged.
  std::map<std::string, FieldIndex> field_index;

  FieldIndex& IndexOf(const std::string& field);
};

struct Account {
  std::vector<std::unique_ptr<Fold>> folders;
  Fold* Find(const std::string& name);
};

// The accounts of all users. `seed` (the loaded description) must outlive
// the store; folders without an owner number get `fuserid`.
class MailboxStore {
 public:
  MailboxStore(const MailboxSet& seed, std::uint32_t fuserid) : seed_(seed), fuserid_(fuserid) {}

  // The user's account, created from the description on first use.
  Account& AccountFor(const std::string& user);
  // Adds a folder unless one of that name exists; returns the folder.
  Fold* AddFolderLocked(Account& a, const FolderSpec& fs);
  // Appends a message to its folder; returns its UID.
  Result<std::uint32_t> AppendLocked(Account& a, const MessageSpec& m);

 private:
  const MailboxSet& seed_;
  std::uint32_t fuserid_;
  std::map<std::string, Account> accounts_;
  std::uint32_t next_fuid_ = 100;
};

// Messages (index into folder) addressed by a sequence or UID set.
bool ResolveSet(const std::string& set, bool uid, const Fold& f, std::vector<std::size_t>& out);

}  // namespace kvr::testserver
