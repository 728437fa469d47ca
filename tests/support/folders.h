// The folders and messages that tests give the IMAP test server: a folder
// marked as each dialect marks it (the dialect's own markings, or one of
// the four PIM types), and a folder together with its messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_server.h"

namespace kvr::testserver {

// kerio: `name` with `flags` as its LIST (X-ALL) flags, e.g. \Keriocontact.
FolderSpec KerioFolder(std::string name, std::vector<std::string> flags);

// communigate: `name` with a sublist per quoted class in `classes`
// (("IPF.Contact")) and per unquoted class in `atom_classes` ((IPF.Contact)).
FolderSpec CommunigateFolder(std::string name, std::vector<std::string> classes,
                             std::vector<std::string> atom_classes = {});

// zykora: `name` of FTYPE `ftype` (none when empty) with FUID `fuid` and
// owner `fuserid`; the server numbers it and gives it Options::fuserid
// where they are absent.
FolderSpec ZykoraFolder(std::string name, std::string ftype = "", std::optional<std::uint32_t> fuid = {},
                        std::optional<std::uint32_t> fuserid = {});

// `name` holding the PIM type `type` (CONTACTS, EVENTS, TASKS or NOTES;
// unmarked when empty) as `dialect` marks it: kerio by its flag
// (\Keriocontact, \Keriocalendar, \Keriotodo, \Kerionote), communigate by
// its quoted class (IPF.Contact, IPF.Appointment, IPF.Task,
// IPF.StickyNote), zykora by FTYPE. Any other type is a mistake of the
// test and throws std::out_of_range.
FolderSpec TypedFolder(Dialect dialect, std::string name, std::string_view type);

// The mailboxes of one folder, `folder`, holding `items` in order (UIDs
// 1..n on a new server), without flags or internal dates.
MailboxSet FolderWith(FolderSpec folder, const std::vector<std::string>& items);

}  // namespace kvr::testserver
