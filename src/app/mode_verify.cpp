/*
 * Compares each user's target with the source and reports the result twice: as a table on standard
 * output and as a JSON file in the reports directory. RunVerify obtains one Verification per user
 * and passes it to VerifyTable and VerifyJson, which only format it. The table shows counts with
 * notes below, while the JSON carries the lists themselves. Failures of single users are gathered
 * into one exit status at the end.
 */
#include "app/mode_verify.h"

#include <fmt/format.h>

#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "logger/logger.h"
#include "report/report.h"

namespace kvr::app {
namespace {

// Shared by the heading and the number rows so that the columns line up. The first field takes two
// arguments, the text and then its width. The last two widths, 10 and 14, are the lengths of
// DUPLICATES and NOT MIGRATABLE.
constexpr std::string_view kRow = "{:<{}}  {:<8}  {:>7}  {:>7}  {:>5}  {:>7}  {:>10}  {:>14}\n";

std::string Row(std::size_t width, std::string_view path, std::string_view type, std::uint64_t items,
                std::uint64_t current, std::uint64_t stale, std::uint64_t missing, std::uint64_t duplicates,
                std::uint64_t refused) {
  return fmt::format(fmt::runtime(kRow), path, width, type, items, current, stale, missing, duplicates,
                     refused);
}

// {"target_uid", "source_uid"} of each copy whose source item is gone.
nlohmann::json DeletedAtSource(const importer::VerifiedFolder& f) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [copy, uid] : f.deleted_at_source)
    out.push_back({{"target_uid", copy}, {"source_uid", uid}});
  return out;
}

}  // namespace

std::string VerifyTable(const importer::Verification& v) {
  // The minimum of 6 is the length of FOLDER, which also leaves room for TOTAL.
  std::size_t width = 6;
  for (const auto& f : v.folders) width = std::max(width, f.path.size());
  std::string out = fmt::format("[{}] Verification of the target (read-only)\n", common::Printable(v.user));
  out += fmt::format(fmt::runtime(kRow), "FOLDER", width, "TYPE", "ITEMS", "CURRENT", "STALE", "MISSING",
                     "DUPLICATES", "NOT MIGRATABLE");
  std::uint64_t items = 0, current = 0, stale = 0, missing = 0, duplicates = 0, refused = 0, migratable = 0;
  // Collected apart during the loop and appended after the TOTAL row, so that remarks do not break
  // up the table.
  std::string notes;
  for (const auto& f : v.folders) {
    out += Row(width, f.path, f.type, f.items, f.current, f.stale.size(), f.missing.size(),
               f.duplicates.size(), f.not_migratable.size());
    items += f.items;
    current += f.current;
    stale += f.stale.size();
    missing += f.missing.size();
    duplicates += f.duplicates.size();
    refused += f.not_migratable.size();
    migratable += f.Migratable();
    if (!f.error.empty()) notes += fmt::format("  {}: not compared, {}\n", f.path, f.error);
    // An empty source folder without a target folder has nothing to migrate and gets no note.
    if (!f.target_exists && f.items > 0)
      notes += fmt::format("  {}: no target folder of type {}\n", f.path, f.type);
    for (const auto& p : f.not_migratable) {
      notes += fmt::format("  {}: source UID {} is not migratable: {}\n", f.path, p.uid, p.reason);
    }
    if (!f.deleted_at_source.empty()) {
      notes += fmt::format("  {}: {} items on the target were deleted at the source\n", f.path,
                           report::Grouped(f.deleted_at_source.size()));
    }
  }
  out += Row(width, "TOTAL", "", items, current, stale, missing, duplicates, refused);
  for (const auto& [path, type] : v.excluded) {
    notes += fmt::format("  {}: left out by [Migrate] include/exclude ({}), not compared\n", path, type);
  }
  out += notes;
  if (v.AllCurrent()) {
    out += fmt::format("All {} migratable items are current.\n", report::Grouped(migratable));
  } else {
    // With 10 migratable items of which 7 are current this reads "3 of 10 migratable items are not
    // current."
    out += fmt::format("{} of {} migratable items are not current.\n", report::Grouped(migratable - current),
                       report::Grouped(migratable));
  }
  return out;
}

std::string VerifyJson(const importer::Verification& v) {
  nlohmann::json folders = nlohmann::json::array();
  for (const auto& f : v.folders) {
    nlohmann::json refused = nlohmann::json::array();
    for (const auto& p : f.not_migratable) refused.push_back({{"uid", p.uid}, {"reason", p.reason}});
    nlohmann::json j = {{"path", f.path},
                        {"type", f.type},
                        {"target_folder", f.target_exists},
                        {"items", f.items},
                        {"current", f.current},
                        {"stale", f.stale},
                        {"missing", f.missing},
                        {"duplicates", f.duplicates},
                        {"not_migratable", refused},
                        {"deleted_at_source", DeletedAtSource(f)},
                        {"all_current", f.AllCurrent()}};
    // Like excluded_folders below, this key is present only when there is something to tell; a
    // reader of the JSON must allow for its absence.
    if (!f.error.empty()) j["error"] = f.error;
    folders.push_back(std::move(j));
  }
  nlohmann::json j = {{"user", v.user},
                      {"source", {{"kind", v.source_kind}, {"version", v.source_version}}},
                      {"all_current", v.AllCurrent()},
                      {"folders", folders}};
  if (!v.excluded.empty()) {
    nlohmann::json excluded = nlohmann::json::array();
    for (const auto& [path, type] : v.excluded) excluded.push_back({{"path", path}, {"type", type}});
    j["excluded_folders"] = excluded;
  }
  // Folder paths and reasons may hold invalid UTF-8; it is replaced, as dump would otherwise
  // throw. That matters here because RunVerify calls this function outside its try block.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void RunVerify(const ModeContext& context) {
  bool all_current = true;
  const importer::Settings settings = importer::Settings::From(context.configuration);
  for (const User& user : context.users) {
    importer::Verification v;
    // Caught per user, so one failed verification is reported and the next user is still checked;
    // the failure makes the final status incomplete.
    try {
      v = importer::Verify(settings, user.name, user.password);
    } catch (const std::exception& e) {
      logger::Error("Verification for %s failed: %s", common::Printable(user.name), e.what());
      std::cout << "[" << common::Printable(user.name) << "] Verification failed: " << e.what() << "\n";
      all_current = false;
      continue;
    }
    // The suffix keeps this file apart from the user's migration report, which --status reads from
    // the same directory as the safe name plus ".json".
    const std::string name = report::SafeFileName(user.name) + ".verify.json";
    std::cout << VerifyTable(v);
    // A report that cannot be written is logged but leaves the exit status alone, which speaks of
    // the items and of failed verifications.
    if (auto w = report::WritePrivateFile(report::ReportsDir(context.working_dir), name, VerifyJson(v)); !w) {
      logger::Error("[%s] Cannot write the report: %s", common::Printable(user.name), w.error().message);
    } else {
      std::cout << "Report: reports/" << name << "\n";
    }
    // Shows this user's result before the next verification begins.
    std::cout.flush();
    if (!v.AllCurrent()) all_current = false;
  }
  // The status is 0 only if no verification failed and every one found all items current.
  context.exit_status = all_current ? 0 : kExitIncomplete;
}

}  // namespace kvr::app
