/*
 * Moves one connection's bytes, plain or through TLS, between the socket and two buffers. Input
 * gathers in in_, where pos_ marks how far it is consumed, and is cut into commands made of lines
 * and literals; output gathers in out_ and leaves in batches. Pending responses are flushed before
 * more input is awaited for a line, so a client that sent several commands at once can get its
 * answers together. Once closed_ is set, the socket is not read again and no response is queued.
 */
#include "support/wire.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "imap/mutf7.h"
#include "support/session.h"

namespace kvr::testserver {
namespace {

// Recognises a literal announced at the end of a line: for "a LOGIN {5+}" n becomes 5 and plus
// true, which means the client does not wait for a go-ahead. At most 12 digits are taken, so n
// cannot overflow a 64-bit size.
bool LiteralAtEnd(const std::string& line, std::size_t& n, bool& plus) {
  if (line.empty() || line.back() != '}') return false;
  std::size_t open = line.rfind('{');
  if (open == std::string::npos) return false;
  std::string inner = line.substr(open + 1, line.size() - open - 2);
  plus = !inner.empty() && inner.back() == '+';
  if (plus) inner.pop_back();
  if (inner.empty() || inner.size() > 12) return false;
  n = 0;
  for (char c : inner) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string WireName(const std::string& utf8) {
  auto enc = imap::EncodeMailbox(utf8);
  return Quote(enc ? *enc : utf8);
}

bool IsTextValue(const imap::Value& v) { return v.IsText() || v.IsNumber(); }

bool Session::StartTls() {
  ssl_ = SSL_new(s_.ssl_ctx);
  if (!ssl_) return false;
  SSL_set_fd(ssl_, fd_);
  if (SSL_accept(ssl_) != 1) {
    // Entries left in the thread's OpenSSL error queue could be mistaken for the failure of a
    // later call.
    ERR_clear_error();
    closed_ = true;
    return false;
  }
  tls_ = true;
  return true;
}

bool Session::ReadMore() {
  if (closed_) return false;
  char buf[65536];
  long n;
  if (ssl_) {
    n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) ERR_clear_error();
  } else {
    do {
      n = recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool Session::ReadLine(std::string& line) {
  while (true) {
    std::size_t nl = in_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      if (end > pos_ && in_[end - 1] == '\r') --end;
      line.assign(in_, pos_, end - pos_);
      pos_ = nl + 1;
      return true;
    }
    if (in_.size() - pos_ > kMaxLine) {
      Send("* BYE Command line too long\r\n");
      Flush();
      closed_ = true;
      return false;
    }
    Flush();
    if (!ReadMore()) return false;
  }
}

bool Session::ReadCommand(std::string& wire, std::string& trace) {
  // Consumed input is erased only when all of it is used up or more than 1 MiB has piled up, which
  // spares moving the rest on each command.
  if (pos_ > (1u << 20) || pos_ == in_.size()) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  first_line_.clear();
  while (true) {
    std::string line;
    if (!ReadLine(line)) return false;
    if (first_line_.empty()) first_line_ = line;
    wire += line;
    wire += "\r\n";
    // The trace gets the lines but not the literal bytes; wire gets both.
    trace += line;
    std::size_t n = 0;
    bool plus = false;
    if (!LiteralAtEnd(line, n, plus)) return true;
    if (n > kMaxLiteral) {
      Send("* BYE Literal too large\r\n");
      Flush();
      closed_ = true;
      return false;
    }
    // Given that wire came in empty, it holds just the first line here, so this check runs before
    // the client is invited to send the first literal.
    if (wire.size() == line.size() + 2 && EarlyFault(line)) return false;
    if (!plus) {
      Send("+ Ready for literal data\r\n");
      Flush();
    }
    while (in_.size() - pos_ < n) {
      if (!ReadMore()) return false;
    }
    wire.append(in_, pos_, n);
    pos_ += n;
  }
}

void Session::Send(std::string_view response) {
  if (closed_) return;
  if (cut_ && sent_ >= cut_at_) {
    Cut(*cut_);
    return;
  }
  out_ += response;
  ++sent_;
  if (s_.opt.drop_after >= 0 && sent_ >= s_.opt.drop_after) {
    Flush();
    Drop();
  } else if (out_.size() > (1u << 20)) {
    Flush();
  }
}

void Session::Flush() {
  std::string_view rest = out_;
  while (!rest.empty() && fd_ >= 0) {
    long n;
    if (ssl_) {
      // SSL_write takes an int length, so one call is given at most 1 GiB.
      n = SSL_write(ssl_, rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 30)));
      if (n <= 0) ERR_clear_error();
    } else {
      do {
        n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) {
      closed_ = true;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  out_.clear();
}

void Session::Drop() {
  closed_ = true;
  shutdown(fd_, SHUT_RDWR);
}

void Session::Done(const std::string& tag, const std::string& status, const std::string& text) {
  Send(tag + " " + status + " " + text + "\r\n");
  // Only the recorded copy is shortened; the text sent is whole.
  std::string shown = text.size() > 200 ? text.substr(0, 200) : text;
  s_.Record(Mark('S') + tag + " " + status + " " + shown + "\n");
}

}  // namespace kvr::testserver
