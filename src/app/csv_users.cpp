/*
 * Turns CSV text into a map of users in three layers. ReadCsvRecords normalises the line ends into
 * its own buffer and cuts it into records with ReadRecord, which moves a shared position forward.
 * UsersFromCsv sorts the records into users and ignored rows, and ReadCsvFile adds file access and
 * logging. The lower layers report trouble through their results; the last one decides what is
 * logged and what is fatal.
 */
#include "app/csv_users.h"

#include <fmt/format.h>

#include "common/text.h"
#include "logger/logger.h"
#include "platform/directories.h"

namespace kvr::app {
namespace {

// One record starting at `pos`; false when the record is malformed (and
// then nothing more is read).
bool ReadRecord(std::string_view data, std::size_t& pos, std::vector<std::string>& fields) {
  const std::size_t n = data.size();
  for (;;) {
    std::string field;
    // A quote opens a quoted field only as its very first character; after a leading blank the
    // field counts as unquoted and is refused below for its bare quote.
    if (pos < n && data[pos] == '"') {
      ++pos;
      for (;;) {
        std::size_t quote = data.find('"', pos);
        if (quote == std::string_view::npos) return false;  // quote never closed
        field.append(data.substr(pos, quote - pos));
        pos = quote + 1;
        // A doubled quote stands for one quote and the field goes on: "a""b",c gives the fields
        // a"b and c.
        if (pos < n && data[pos] == '"') {
          field.push_back('"');
          ++pos;
          continue;
        }
        break;
      }
      fields.push_back(std::move(field));
      if (pos >= n) return true;
      if (data[pos] == ',') {
        ++pos;
        continue;
      }
      if (data[pos] == '\n') {
        ++pos;
        return true;
      }
      return false;  // text after the closing quote
    }
    // At the end of the data this finds nothing and yields an empty field, so a final "a," has two
    // fields.
    std::size_t end = data.find_first_of(",\n", pos);
    std::string_view text = data.substr(pos, end == std::string_view::npos ? n - pos : end - pos);
    if (text.find('"') != std::string_view::npos) return false;  // bare quote
    fields.emplace_back(text);
    if (end == std::string_view::npos) {
      pos = n;
      return true;
    }
    pos = end + 1;
    if (data[end] == '\n') return true;
  }
}

}  // namespace

std::vector<std::vector<std::string>> ReadCsvRecords(std::string_view raw, std::optional<CsvStop>* stop) {
  // Line ends: CRLF is read as LF, inside quoted fields too.
  std::string data;
  data.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    data.push_back(raw[i]);
  }

  std::vector<std::vector<std::string>> records;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data[pos] == '\n') {  // empty line
      ++pos;
      continue;
    }
    std::vector<std::string> fields;
    // Taken before the record is added, so it is the record's own index; skipped empty lines do
    // not count.
    const int row = static_cast<int>(records.size());
    if (!ReadRecord(data, pos, fields)) {
      if (stop != nullptr) *stop = CsvStop{row, "its quoting is broken"};
      break;
    }
    // The first record sets the width: with the lines a,b then c then d,e the reading stops at row
    // 1 and returns just a,b.
    if (!records.empty() && fields.size() != records.front().size()) {
      if (stop != nullptr) {
        *stop = CsvStop{row, fmt::format("it has {} fields, the first row has {}", fields.size(),
                                         records.front().size())};
      }
      break;
    }
    records.push_back(std::move(fields));
  }
  return records;
}

CsvUsers UsersFromCsv(std::string_view data, bool passwords) {
  CsvUsers out;
  int row = 0;
  for (const std::vector<std::string>& record : ReadCsvRecords(data, &out.stopped)) {
    std::string user = record.empty() ? "" : std::string(common::Trim(record[0]));
    std::string password = record.size() < 2 || !passwords ? "" : std::string(common::Trim(record[1]));
    if (user.empty()) {
      out.ignored.push_back({row, true});
    } else if (password.empty() && passwords) {
      out.ignored.push_back({row, false});
    } else {
      // Ignored rows do not get here, so a repeated name with an empty password keeps the earlier
      // password.
      out.users[user] = password;
    }
    ++row;
  }
  return out;
}

CsvUsers ReadCsvFile(const std::string& path, bool passwords) {
  if (!platform::PathExists(path)) logger::Fatal("%s%s", "Cannot find the CSV input file: ", path);
  // Reading stops at the first read error; what came before is used.
  auto data = platform::ReadFileUntilError(path);
  if (!data) logger::Fatal("%s%s", "Cannot read from the CSV input file: ", path);

  CsvUsers users = UsersFromCsv(*data, passwords);
  for (const IgnoredRow& r : users.ignored) {
    if (r.empty_user) {
      logger::Error("Ingoring entry with empty username in CSV, row: %d", r.row);
    } else {
      logger::Error("Ingoring entry with empty password in CSV, row: %d", r.row);
    }
  }
  if (users.stopped) {
    logger::Error(
        "Reading of the CSV input file %s stopped at row %d (%s); that row and the rows after it are not "
        "used",
        path, users.stopped->row, users.stopped->reason);
  }
  // Checked last, so that the skipped rows are logged before the process ends.
  if (users.users.empty()) logger::Fatal("%s%s", "No records read from the CVS file: ", path);
  return users;
}

}  // namespace kvr::app
