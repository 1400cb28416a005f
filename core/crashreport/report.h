// Failure text turned into error reports: the crash text that the fatal-crash
// hook (fatal.h) leaves in the crash file and the stack text of the current
// thread are parsed into frames, the program's own frames are marked, the
// message is scrubbed of addresses, paths, identifiers and other variable data,
// and the event JSON is built with its signature, cut to the collector's size
// limit. Pure functions (apart from the random event id); safe on any thread.
//
// The crash text: a head line ("panic: …", "fatal error: …", "SIGSEGV: …"),
// then one section per thread: "thread <n> [<state>]:", then per frame a
// function line (a mangled C++ name, demangled here) and a tab-indented
// location line ("\t/path/module +0x1f"), then an empty line. The Windows hook's
// text for a structured exception is "Exception 0x<code> …", an empty line and
// that exception's own frames.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace velkor::crashreport {

// What every report of a process says about the program and the system.
struct OSInfo {
  std::string Name, Version, Desktop;
  bool operator==(const OSInfo&) const = default;
};
struct Context {
  std::string Release;
  std::string Environment;
  std::string Client;  // also the sender's user agent
  OSInfo OS;
  bool operator==(const Context&) const = default;
};

// One stack frame. A frame list runs from the outermost call to the innermost.
struct Frame {
  std::string Module;    // "velkor-linux/crashreport", "main", …
  std::string Function;  // the name within the module
  std::string File;
  int Line = 0;
  bool InApp = false;  // the program's own code
  bool operator==(const Frame&) const = default;
};

// The run time's word for a thread in section headers and its own module name
// (the failure entry "panic" of a throw lives there).
inline constexpr std::string_view kTaskWord = "thread";
inline constexpr std::string_view kRuntimeModule = "runtime";

struct Crash {
  std::string Type, Message;
  std::vector<Frame> Frames;
  bool Found = false;
};

// Parses a crash text (only its first 4 MiB).
Crash ParseCrash(std::string_view text);
// The frames of the failure from the current thread's stack text, without the
// failure handling and the stack capture itself.
std::vector<Frame> ParseStack(std::string_view text);

// 32 lower-case hex digits from the system's secure random source.
std::string NewEventID();

// The message with URLs, quoted texts, identifiers, e-mail addresses and codes
// replaced; empty when it may hold a path. At most 300 characters.
std::string ScrubMessage(std::string_view type, std::string_view message);

struct Report {
  std::string Signature;  // "type|module.function" of the innermost own frame
  base::Time Time;
  std::string JSON;  // the event, compact, at most 64 KiB while frames remain
};

Report BuildReport(std::string_view type, std::string_view message, std::vector<Frame> frames,
                   std::string_view level, const Context& ctx, base::Time at, const std::string& eventID);

}  // namespace velkor::crashreport
