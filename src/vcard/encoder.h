// Writes Cards as vCard 3.0 text: CRLF line ends, no folding, values and
// parameter values escaped (backslash -> \\, LF -> \n; nothing else).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "vcard/card.h"

namespace kvr::vcard {

// Appends the form of `v` for writing to `out`: "\" -> "\\", LF -> "\n".
void AppendEscapedValue(std::string& out, std::string_view v);

class Encoder {
 public:
  // A byte sink; returns an error when the bytes could not be written.
  using Writer = std::function<Result<void>(std::string_view)>;

  // Writes through `w`; the first failed write ends an Encode call and its
  // error is returned unchanged (what was written stays written).
  explicit Encoder(Writer w) : w_(std::move(w)) {}
  // Appends to `out`, which must outlive the encoder; never fails.
  explicit Encoder(std::string& out) : out_(&out) {}

  // Writes BEGIN:VCARD, the first VERSION field (no VERSION line when the
  // card has none), every other property except any spelling of VERSION in
  // name order, fields in list order, then END:VCARD.
  Result<void> Encode(const Card& card);

 private:
  Writer w_;
  std::string* out_ = nullptr;
  std::string line_;
};

// Appends one property line (without line end) to `out`:
// [group "."] name *(";" param) ":" escaped-value.
void FormatLine(std::string& out, std::string_view name, const Field& f);

// Convenience: the whole card as text.
std::string EncodeToString(const Card& card);

}  // namespace kvr::vcard
