// The fast path of the decoders that run per entry (stored records, listing
// and change pages): simdjson's DOM, whose parser finds the structure with
// vector instructions chosen for the processor at run time. It refuses a few
// texts that are JSON (an integer past 64 bits); callers then decode with
// nlohmann, which also words every failure. One parser per thread.
#pragma once

#include <simdjson.h>

#include <string_view>

#include "base/result.h"
#include "core/api/entry.h"

namespace velkor::api {

// The document of text, valid until this thread's next parseDom; an error
// when simdjson refuses the text.
base::Result<simdjson::dom::element> parseDom(std::string_view text);

// The record's fields exactly as the object holds them (the rules of
// DecodeStoredEntry); a wrong type fails with the key in its text.
base::Result<Entry> entryFields(simdjson::dom::object obj);

// entryFields normalised as DecodeEntry normalises.
base::Result<Entry> entryFromDom(simdjson::dom::element v);

}  // namespace velkor::api
