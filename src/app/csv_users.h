// The CSV input file of users: RFC 4180 records, field 1 the user name,
// field 2 the password, further fields ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::app {

// Where and why the reading of a CSV file stopped before its end.
struct CsvStop {
  int row;             // 0-based index of the record that stopped it
  std::string reason;  // "its quoting is broken", "it has 3 fields, the first row has 2"
  friend bool operator==(const CsvStop&, const CsvStop&) = default;
};

// The records of `data` up to the end, or up to the first record that breaks
// the quoting rules or has another number of fields than the first record;
// that record and the rest are dropped, and `stop`, when given, tells which
// record it was (it stays unset when the whole file was read). Empty lines
// are skipped; CRLF counts as LF; fields may be quoted, with "" for a quote.
std::vector<std::vector<std::string>> ReadCsvRecords(std::string_view data,
                                                     std::optional<CsvStop>* stop = nullptr);

struct IgnoredRow {
  int row;          // 0-based index of the record
  bool empty_user;  // else the password was empty
  friend bool operator==(const IgnoredRow&, const IgnoredRow&) = default;
};

struct CsvUsers {
  // User name -> password; a name on several rows keeps its last password.
  std::map<std::string, std::string> users;
  // The rows skipped for an empty (trimmed) field, in file order.
  std::vector<IgnoredRow> ignored;
  // The record that ended the reading before the end of the file, if one did.
  std::optional<CsvStop> stopped;
};

// The users of the records of `data`. Both fields are trimmed of white
// space; a record with fewer than two fields lacks a password. Without
// `passwords` (both servers log in as an admin) only the names are read: a
// record needs no password, and one it has is dropped.
CsvUsers UsersFromCsv(std::string_view data, bool passwords = true);

// Reads the file at `path` as the entry point does: a file that does not
// exist or cannot be opened ends the process, each skipped row and the row
// that ended the reading early are logged at error level, and a file that
// yields no user ends the process.
CsvUsers ReadCsvFile(const std::string& path, bool passwords = true);

}  // namespace kvr::app
