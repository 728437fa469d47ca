// The queue file as kvr finds it damaged: through the kvr binary, starting
// from a queue file written by Go's bbolt, every command that needs the
// file ends with status 1 and names the damage, and leaves the file as it
// was.
#include <cstdlib>
#include <functional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bolt/format.h"
#include "e2e_support.h"

namespace kvr::e2e {
namespace {

// What follows the "YYYY/MM/DD HH:MM:SS " stamp of a line on standard
// error; the whole text when it has no stamp.
std::string DatedText(const std::string& line) {
  if (!std::regex_search(line, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ")))
    return line;
  return line.substr(20);
}

// The queue file cannot be trusted: every command that needs it ends with
// status 1 and says so, and leaves the file exactly as it was.
TEST(QueueFile, DamagedFileEndsQueueingAndTheDaemonAndStaysAsItIs) {
  TempDir tmp;
  const fs::path good = tmp.path() / "good.db";
  // A queue of three users written by Go's bbolt.
  const std::string peer = std::string(KVR_BBOLT_PEER) + " bench-queue '" + good.string() + "' 3 > /dev/null";
  ASSERT_EQ(std::system(peer.c_str()), 0) << peer;
  const std::string file = ReadFile(good);
  constexpr std::size_t P = 4096;
  ASSERT_GE(file.size(), 4 * P);
  const auto meta0 = bolt::format::Load<bolt::format::Meta>(file.data() + 16);
  const auto meta1 = bolt::format::Load<bolt::format::Meta>(file.data() + P + 16);
  const bolt::format::Meta& meta = meta1.txid > meta0.txid ? meta1 : meta0;
  const std::size_t root = meta.root.root * P;
  const std::string root_page = "page " + std::to_string(meta.root.root);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"leaf element outside its page",
       [&](std::string& f) { bolt::format::Store<std::uint32_t>(f.data() + root + 16 + 4, 0x00FFFFFF); },
       root_page + ": leaf element 0 outside its page"},
      {"root page of another type",
       [&](std::string& f) {
         bolt::format::Store<std::uint16_t>(f.data() + root + 8, bolt::format::kFreelistPage);
       },
       root_page + ": not a leaf or branch page (flags 0x10)"},
      {"inline bucket with too many elements",
       [&](std::string& f) {
         const auto e = bolt::format::Load<bolt::format::LeafElement>(f.data() + root + 16);
         bolt::format::Store<std::uint16_t>(f.data() + root + 16 + e.pos + e.ksize + 16 + 10, 0x0FFF);
       },
       root_page + ", bucket of element 0 (inline): 4095 elements do not fit in the page"},
      {"both meta checksums broken",
       [&](std::string& f) {
         f[16 + 56] ^= 0x40;
         f[P + 16 + 56] ^= 0x40;
       },
       "checksum error"},
      {"cut to less than two pages", [&](std::string& f) { f.resize(P + 100); }, "file size too small"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"-q", "-u", kUser, "-p", kPass, "-s", "imap://127.0.0.1:1", "-d", "imap://127.0.0.1:1", "-l", "INFO"},
      {"-b", "-s", "imap://127.0.0.1:1", "-d", "imap://127.0.0.1:1", "-l", "INFO"},
  };
  for (const Case& c : cases) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(c.name) + " with " + command.front());
      const fs::path work = tmp.path() / "work";
      fs::remove_all(work);
      fs::create_directories(work);
      std::string damaged = file;
      c.damage(damaged);
      WriteFile(work / "kvr.db", damaged);

      KvrResult run = RunKvr(work, command);
      const std::string message = "The queue file " + work.string() + "/kvr.db is damaged: " + c.what;
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(DatedText(run.err), message + "\n");
      EXPECT_EQ(Lines(run.error, "] " + message).size(), 1u) << run.error;
      EXPECT_EQ(ReadFile(work / "kvr.db"), damaged) << "the damaged file was changed";
    }
  }
}

}  // namespace
}  // namespace kvr::e2e
