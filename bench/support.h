// What the benchmarks share besides the tree: a check that stops a benchmark
// whose set-up failed, and a temporary folder with a fresh index in it.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/index/index.h"

namespace velkor::bench {

inline void Check(bool ok, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "benchmark set-up: {}\n", what);
    std::abort();
  }
}

struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-bench-XXXXXX").string();
    Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(dir); }
  std::string file() const { return (dir / "index.sqlite3").string(); }

  // A new, empty index under the Windows naming rule, replacing the last one.
  std::unique_ptr<index::Index> FreshIndex() const {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file() + suffix);
    auto x = index::Open(file(), {index::WithNameRule(index::WindowsNameRule())});
    Check(x.has_value(), "open the index");
    return std::move(*x);
  }
};

}  // namespace velkor::bench
