/*
 * Turns embedded page texts into complete documents and builds the script text that calls into
 * them. Page fills the placeholders from head, which is assembled once, and from the logo as a
 * data URL. Script checks the function name and passes its arguments through JSONText, so that
 * values reach the page as JSON literals. Failures come back as results and no partial script is
 * returned.
 */
#include "windows/ui/pages.h"

#include <regex>

#include "base/error.h"
#include "base/text.h"

namespace velkor::ui {

namespace embedded {
extern const std::string_view style, signin, status, signout, logo, fontCyrillic, fontLatin;
}

const std::string_view SignInHTML = embedded::signin;
const std::string_view StatusHTML = embedded::status;
const std::string_view SignOutHTML = embedded::signout;

namespace {

// Both faces share one family name, so the unicode-range decides which embedded font serves a
// character.
std::string fontFace(std::string_view woff2, std::string_view range) {
  return "@font-face{font-family:\"Manrope\";font-style:normal;font-weight:200 800;font-display:block;"
         "src:url(data:font/woff2;base64," +
         base::EncodeBase64(woff2) + ") format(\"woff2\");unicode-range:" + std::string(range) + ";}";
}

const std::string& head() {
  // Built on the first call and kept, since encoding the fonts is costly. Initialisation of a
  // local static is thread-safe.
  static const std::string text = [] {
    std::string h = "<meta charset=\"utf-8\">";
    // The policy stands before the style element because a meta policy governs what follows it.
    // With 'none' as the default, the inline styles and scripts and the data: fonts and images
    // need their own entries.
    h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "script-src 'unsafe-inline'; font-src data:; img-src data:; form-action 'none'; base-uri 'none'\">";
    h += "<style>\n";
    h += fontFace(embedded::fontCyrillic, "U+0301, U+0400-045F, U+0490-0491, U+04B0-04B1, U+2116");
    h += "\n";
    h += fontFace(embedded::fontLatin,
                  "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, "
                  "U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD");
    h += "\n";
    h += embedded::style;
    h += "</style>";
    return h;
  }();
  return text;
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again. The placeholder must not be empty, or the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string Page(std::string_view html) {
  std::string out(html);
  replaceAll(out, "{{HEAD}}", head());
  replaceAll(out, "{{LOGO}}", "data:image/svg+xml;base64," + base::EncodeBase64(embedded::logo));
  return out;
}

base::Result<std::string> JSONText(const nlohmann::json& value) {
  std::string text;
  try {
    // Compact output with non-ASCII text left as UTF-8. The replace handler turns broken UTF-8
    // into U+FFFD where the default would throw.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("json: {}", e.what()));
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> Script(std::string_view name, const std::vector<nlohmann::json>& args) {
  // The name goes into the script unquoted, so the whole of it must match. Each dot needs an
  // identifier after it: "window.update" passes, "a." and "a..b" do not.
  static const std::regex ident(R"(^[A-Za-z_$][A-Za-z0-9_$]*(\.[A-Za-z_$][A-Za-z0-9_$]*)*$)");
  if (!std::regex_match(name.begin(), name.end(), ident)) {
    return std::unexpected(base::Errorf("не JavaScript-имя функции: {}", name));
  }
  std::string out(name);
  out += "(";
  for (size_t i = 0; i < args.size(); ++i) {
    auto text = JSONText(args[i]);
    if (!text) return std::unexpected(text.error());
    if (i > 0) out += ",";
    out += *text;
  }
  out += ");";
  return out;
}

}  // namespace velkor::ui
