// kvr-testserver: the scriptable IMAP test server as a program, for
// end-to-end tests and the demo. Prints "PORT <n>" (and "TLSPORT <n>") on
// standard output once it listens, then serves until SIGTERM or SIGINT.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/test_server.h"

using namespace kvr::testserver;

int main(int argc, char** argv) {
  CLI::App app{"IMAP test server"};
  Options opt;
  std::string dialect, mailboxes, capability, port_file;
  std::vector<std::string> users, admins, faults;
  // Stays negative unless the option is given, because 0 is a valid request for a port of the
  // system's choice.
  int tls_port = -1;
  int greeting_delay_ms = 0;
  // The command line names what to leave out while Options names what to do, so these are inverted
  // when copied below.
  bool no_greeting_caps = false, no_login_caps = false, no_plain = false;
  app.add_option("--port", opt.port, "plain port (STARTTLS with --cert); 0 picks one")->default_val(0);
  app.add_option("--listen", opt.listen, "IPv4 address to listen on")->default_val("127.0.0.1");
  app.add_option("--tls-port", tls_port, "also listen with implicit TLS on this port; 0 picks one");
  app.add_flag("--no-plain", no_plain, "no plain listener (with --tls-port)");
  app.add_option("--dialect", dialect, "kerio | communigate | zykora")->required();
  app.add_option("--mailboxes", mailboxes, "mailbox description file");
  app.add_option("--user", users, "NAME:PASSWORD (repeatable)")->required();
  app.add_option("--capability", capability,
                 "CAPABILITY list, blank-separated (default: IMAP4rev1 LITERAL+ ID [UIDPLUS] [STARTTLS])");
  app.add_flag("--uidplus", opt.uidplus, "announce UIDPLUS and answer UID EXPUNGE");
  app.add_option("--admin", admins, "NAME:PASSWORD of an admin who may log in for any user (repeatable)");
  app.add_flag("--sasl-ir", opt.sasl_ir, "announce SASL-IR");
  app.add_flag("--no-greeting-capability", no_greeting_caps, "greeting without [CAPABILITY ...]");
  app.add_flag("--no-login-capability", no_login_caps, "LOGIN's OK without [CAPABILITY ...]");
  app.add_option("--id", opt.id_reply,
                 "ID reply after \"* ID \", e.g. '(\"name\" \"Kerio Connect\")', NIL, or - for none");
  app.add_option("--cert", opt.cert_file, "server certificate chain (PEM)");
  app.add_option("--key", opt.key_file, "server private key (PEM)");
  app.add_option("--transcript", opt.transcript_file, "append the transcript to this file");
  app.add_option("--fail", faults, "COMMAND[#N][ MATCH]=NO|BAD[:TEXT] (repeatable)");
  app.add_option("--drop-after", opt.drop_after, "close each connection after N responses");
  app.add_option("--rcvbuf", opt.rcvbuf, "fixed socket receive buffer in bytes (0: the system's)");
  app.add_option("--greeting-delay-ms", greeting_delay_ms, "wait before the greeting");
  app.add_option("--malformed", opt.malformed_command, "answer this command with a malformed response");
  app.add_flag("--flag-update-in-fetch", opt.flag_update_in_fetch, "FETCH sends a flags-only response first");
  app.add_option("--fuserid", opt.fuserid, "owner number of zykora folders")->default_val(1);
  app.add_option("--port-file", port_file, "also write the port numbers to this file");
  // Returns from main by itself on --help or a parse error, so everything after it can rely on the
  // required options being there.
  CLI11_PARSE(app, argc, argv);

  auto d = ParseDialect(dialect);
  if (!d) {
    std::cerr << d.error().message << "\n";
    // Status 2 marks bad arguments or input files found after parsing; a server that cannot start
    // gives 1.
    return 2;
  }
  opt.dialect = *d;
  if (!mailboxes.empty()) {
    auto set = LoadDescription(mailboxes);
    if (!set) {
      std::cerr << set.error().message << "\n";
      return 2;
    }
    opt.mailboxes = std::move(*set);
  }
  for (const auto& u : users) {
    // Splits at the first colon, so a password may contain colons: \"ann:a:b\" is user \"ann\"
    // with password \"a:b\". The name cannot contain one.
    auto colon = u.find(':');
    if (colon == std::string::npos) {
      std::cerr << "--user needs NAME:PASSWORD\n";
      return 2;
    }
    // A name given twice keeps the password of its last --user.
    opt.users[u.substr(0, colon)] = u.substr(colon + 1);
  }
  for (const auto& a : admins) {
    auto colon = a.find(':');
    if (colon == std::string::npos) {
      std::cerr << "--admin needs NAME:PASSWORD\n";
      return 2;
    }
    opt.admins[a.substr(0, colon)] = a.substr(colon + 1);
  }
  // Splitting on whitespace drops repeated blanks, and an empty option leaves the list empty.
  std::istringstream caps(capability);
  for (std::string c; caps >> c;) opt.capabilities.push_back(c);
  // Faults keep their command-line order, which matters because Session::MatchFault returns the
  // first one that applies.
  for (const auto& f : faults) {
    auto fault = ParseFault(f);
    if (!fault) {
      std::cerr << fault.error().message << "\n";
      return 2;
    }
    opt.faults.push_back(*fault);
  }
  opt.greeting_capability = !no_greeting_caps;
  opt.login_capability = !no_login_caps;
  opt.greeting_delay = std::chrono::milliseconds(greeting_delay_ms);
  opt.plain = !no_plain;
  if (tls_port >= 0) {
    opt.implicit_tls = true;
    opt.tls_port = static_cast<std::uint16_t>(tls_port);
  }

  // Block the stop signals before threads start so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // New threads inherit the signal mask, so this has to come before Server::Start. Otherwise a
  // stop signal could reach a server thread and end the process by its default action, without
  // Stop.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = Server::Start(std::move(opt));
  if (!server) {
    std::cerr << server.error().message << "\n";
    return 1;
  }
  // The text is built once, so standard output and the port file carry the same lines. A listener
  // whose port is 0 gets no line.
  std::ostringstream ports;
  if ((*server)->port()) ports << "PORT " << (*server)->port() << "\n";
  if ((*server)->tls_port()) ports << "TLSPORT " << (*server)->tls_port() << "\n";
  // Output to a pipe is buffered, so without the flush a parent waiting for the port could wait
  // for as long as the server runs.
  std::cout << ports.str() << std::flush;
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    // The unnamed stream is closed at the end of this statement, so the text has been written out
    // before the rename. Renaming within one directory replaces the target in one step, and a
    // reader polling for the port file does not see it half written.
    std::ofstream(tmp) << ports.str();
    std::rename(tmp.c_str(), port_file.c_str());
  }
  int sig = 0;
  // Blocks the main thread until SIGTERM or SIGINT is pending and takes the signal without a
  // handler, so Stop runs as ordinary code and not in signal context.
  sigwait(&stop, &sig);
  (*server)->Stop();
  return 0;
}
