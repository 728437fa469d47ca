// The helpers other tests are built on: bounded waits for threads and child
// processes, the gate that holds the daemon's jobs, and the folders given to
// the test server.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/folders.h"
#include "support/job_gate.h"
#include "support/wait.h"

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

// Covers both ends of WaitUntil: a condition that another thread makes true, and a deadline that
// is over before the call.
TEST(WaitUntil, SeesWhatAnotherThreadDoesAndGivesUpAtTheDeadline) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }, Deadline()));
  setter.join();

  // A deadline already passed still asks once more, and that answer counts.
  int calls = 0;
  // The counter shows how often the condition was asked: it is true on the first call only, so a
  // result taken from a second call would be false.
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 1; }, WaitClock::now() - 1s));
  EXPECT_EQ(calls, 1);
  calls = 0;
  // The condition would need 101 calls to come true, so false after a single call shows that a
  // passed deadline allows no further polling.
  EXPECT_FALSE(WaitUntil([&] { return ++calls > 100; }, WaitClock::now() - 1s));
  EXPECT_EQ(calls, 1);
}

// Uses real child processes, since reaping and signalling can only be seen through the kernel.
TEST(AwaitExit, ReapsAnEndedChildAndLeavesARunningOneRunning) {
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  // _exit ends the child without the exit handlers and stream flushing it inherited from the test
  // process. The status 7 is what the parent looks for below.
  if (ended == 0) ::_exit(7);
  std::optional<int> status = AwaitExit(ended, Deadline());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
  // Reaped: it is no child any more.
  EXPECT_EQ(AwaitExit(ended, Deadline()), -1);

  pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    // pause returns after a handled signal, so the loop keeps the child alive until it is killed.
    for (;;) ::pause();
  }
  EXPECT_EQ(AwaitExit(running, WaitClock::now()), std::nullopt);
  // Signal 0 delivers nothing and only checks that the process exists. An unreaped zombie would
  // pass too, but KillAndReap's status below tells them apart: SIGKILL must be what ended the
  // child.
  EXPECT_EQ(::kill(running, 0), 0) << "the running child was not left running";
  const int killed = KillAndReap(running);
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
}

TEST(JobGate, HoldsUntilOpenedThenLetsEveryoneThrough) {
  JobGate gate;
  EXPECT_FALSE(gate.IsOpen());
  std::atomic<int> through{0};
  std::vector<std::thread> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back([&] {
      if (gate.Hold()) ++through;
    });
  }
  // Holds whether or not the threads have reached the gate yet, because none can pass before Open.
  // A thread that arrives later finds the gate open and is counted as well.
  EXPECT_EQ(through.load(), 0);
  gate.Open();
  for (std::thread& t : held) t.join();
  EXPECT_EQ(through.load(), 3);
  EXPECT_TRUE(gate.IsOpen());
  // Open stays open, and opening again changes nothing.
  gate.Open();
  EXPECT_TRUE(gate.Hold());
}

// A gate the test never opens fails the test, from the held thread, instead
// of holding the thread for good.
TEST(JobGate, NeverOpenedFailsTheTestAndLetsTheThreadGo) {
  // The short bound keeps the test quick; 10 ms is also the \"0.01 s\" in the expected message.
  JobGate gate(10ms);
  // Starts as true so that the check below can only succeed if Hold returned false.
  bool passed = true;
  // The failure is recorded on the held thread, and the plain form of this macro catches only
  // those of the calling thread. Joining inside the statement makes sure it is recorded, and
  // `passed` written, before either is looked at.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        std::thread held([&] { passed = gate.Hold(); });
        held.join();
      },
      "held at the gate for 0.01 s and the test never opened it");
  EXPECT_FALSE(passed);
  EXPECT_FALSE(gate.IsOpen());
}

}  // namespace
}  // namespace kvr::test

namespace kvr::testserver {
namespace {

// Each row names the one field its dialect fills; the checks on the rest show that no marking
// leaks into another dialect's field.
TEST(TypedFolder, EachDialectMarksTheTypeItsOwnWay) {
  struct Case {
    Dialect dialect;
    const char* type;
    std::vector<std::string> flags;
    std::vector<std::string> classes;
    std::string ftype;
  };
  const Case cases[] = {
      {Dialect::kKerio, "CONTACTS", {"\\Keriocontact"}, {}, ""},
      {Dialect::kKerio, "EVENTS", {"\\Keriocalendar"}, {}, ""},
      {Dialect::kKerio, "TASKS", {"\\Keriotodo"}, {}, ""},
      {Dialect::kKerio, "NOTES", {"\\Kerionote"}, {}, ""},
      {Dialect::kKerio, "", {}, {}, ""},
      {Dialect::kCommunigate, "CONTACTS", {}, {"IPF.Contact"}, ""},
      {Dialect::kCommunigate, "EVENTS", {}, {"IPF.Appointment"}, ""},
      {Dialect::kCommunigate, "TASKS", {}, {"IPF.Task"}, ""},
      {Dialect::kCommunigate, "NOTES", {}, {"IPF.StickyNote"}, ""},
      {Dialect::kCommunigate, "", {}, {}, ""},
      {Dialect::kZykora, "CONTACTS", {}, {}, "CONTACTS"},
      {Dialect::kZykora, "NOTES", {}, {}, "NOTES"},
      {Dialect::kZykora, "", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.dialect)) + " " + c.type);
    const FolderSpec f = TypedFolder(c.dialect, "Box/Sub", c.type);
    EXPECT_EQ(f.name, "Box/Sub");
    EXPECT_EQ(f.flags, c.flags);
    EXPECT_EQ(f.classes, c.classes);
    EXPECT_TRUE(f.atom_classes.empty());
    EXPECT_EQ(f.ftype, c.ftype);
    // The server numbers the folder and gives it its owner.
    EXPECT_EQ(f.fuid, std::nullopt);
    EXPECT_EQ(f.fuserid, std::nullopt);
  }
  // An unknown type must throw in every dialect, zykora included, although zykora has no marking
  // of its own to look up.
  for (Dialect d : {Dialect::kKerio, Dialect::kCommunigate, Dialect::kZykora}) {
    EXPECT_THROW(TypedFolder(d, "Mail", "MAIL"), std::out_of_range);
    EXPECT_THROW(TypedFolder(d, "Lower", "contacts"), std::out_of_range);
  }
}

TEST(FolderWith, OneFolderAndItsItemsInOrder) {
  // The empty second item checks that an empty message is kept in its place and not skipped.
  const MailboxSet set = FolderWith(ZykoraFolder("Contacts", "CONTACTS", 3, 12), {"first", "", "third"});
  EXPECT_EQ(set.delimiter, "/");
  ASSERT_EQ(set.folders.size(), 1u);
  EXPECT_EQ(set.folders[0].name, "Contacts");
  EXPECT_EQ(set.folders[0].ftype, "CONTACTS");
  EXPECT_EQ(set.folders[0].fuid, 3u);
  EXPECT_EQ(set.folders[0].fuserid, 12u);
  ASSERT_EQ(set.messages.size(), 3u);
  const char* data[] = {"first", "", "third"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(set.messages[i].folder, "Contacts");
    EXPECT_EQ(set.messages[i].data, data[i]);
    EXPECT_TRUE(set.messages[i].flags.empty());
    EXPECT_EQ(set.messages[i].internal_date, "");
  }
  EXPECT_TRUE(FolderWith(KerioFolder("Empty", {}), {}).messages.empty());
}

}  // namespace
}  // namespace kvr::testserver
