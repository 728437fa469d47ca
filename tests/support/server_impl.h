// What a running test server shares between its acceptor thread and the
// threads of its connections (Session).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/mailbox_store.h"
#include "support/test_server.h"

namespace kvr::testserver {

struct Server::Impl {
  explicit Impl(Options options) : opt(std::move(options)), store(opt.mailboxes, opt.fuserid) {}
  ~Impl() {
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Options opt;
  SSL_CTX* ssl_ctx = nullptr;
  int listen_fd = -1, tls_listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;

  mutable std::mutex mu;            // guards the mailboxes and session bookkeeping below
  std::condition_variable idle;     // signalled when active drops to 0
  std::condition_variable stop_cv;  // signalled when stopping is set
  MailboxStore store;
  mutable std::mutex transcript_mu;  // guards the two transcript members
  std::string transcript;
  std::ofstream transcript_out;
  std::vector<int> fault_seen;
  std::set<int> session_fds;
  int active = 0;
  std::size_t connections = 0;
  bool stopping = false;
  std::atomic<std::uint64_t> messages_sent{0};  // whole messages in FETCH responses

  // Appends to the transcript (and its file).
  void Record(const std::string& text) {
    std::lock_guard lock(transcript_mu);
    transcript += text;
    if (transcript_out.is_open()) {
      transcript_out << text;
      transcript_out.flush();
    }
  }

  void AcceptLoop();
};

}  // namespace kvr::testserver
