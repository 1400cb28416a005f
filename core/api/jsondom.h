// The fast path of the decoders that run per entry (stored records, listing
// and change pages): simdjson's DOM, whose parser finds the structure with
// vector instructions chosen for the processor at run time. It refuses a few
// texts that are JSON (an integer past 64 bits); callers then decode with
// nlohmann, which also words every failure.
#pragma once

#include <simdjson.h>

#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/api/entry.h"

namespace velkor::api {

// A parser lent from the process's few for the life of this object, so its
// buffers serve parse after parse. Not one per thread: mingw-w64's runtime may
// free a thread's storage before it runs the thread's destructors, and a parser
// kept per thread crashed threads at their end on Windows.
class DomParser {
 public:
  DomParser();
  ~DomParser();
  DomParser(const DomParser&) = delete;
  DomParser& operator=(const DomParser&) = delete;

  // The document of text, valid while this parser lives and until its next
  // Parse; an error when simdjson refuses the text.
  base::Result<simdjson::dom::element> Parse(std::string_view text);

  struct Slot;

 private:
  std::unique_ptr<Slot> slot_;
};

// The record's fields exactly as the object holds them (the rules of
// DecodeStoredEntry); a wrong type fails with the key in its text.
base::Result<Entry> entryFields(simdjson::dom::object obj);

// entryFields normalised as DecodeEntry normalises.
base::Result<Entry> entryFromDom(simdjson::dom::element v);

}  // namespace velkor::api
