/*
 * Checks the assembled pages and the script texts against exact strings. The page tests run on the
 * real embedded texts, so they also pin how the stylesheet, the fonts and the logo begin. The
 * script tests cover argument order, refused names and the escapes.
 */
#include "windows/ui/pages.h"

#include <gtest/gtest.h>

namespace velkor::ui {
namespace {

TEST(Page, AssemblesHeadAndLogoWherever) {
  for (auto html : {SignInHTML, StatusHTML, SignOutHTML}) {
    std::string page = Page(html);
    // No opening braces may remain, which also catches a misspelt placeholder in an embedded page.
    EXPECT_EQ(page.find("{{"), std::string::npos);
    auto head = page.find("<meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                          "style-src 'unsafe-inline'; script-src 'unsafe-inline'; font-src data:; img-src data:; "
                          "form-action 'none'; base-uri 'none'\"><style>\n@font-face{font-family:\"Manrope\"");
    ASSERT_NE(head, std::string::npos);
    // The head has to come before the title, so that the character set is declared before the
    // first text.
    EXPECT_LT(head, page.find("<title>"));
    // The Cyrillic face comes first and the Latin one directly after it.
    EXPECT_NE(page.find("unicode-range:U+0301, U+0400-045F, U+0490-0491, U+04B0-04B1, U+2116;}\n@font-face"),
              std::string::npos);
    EXPECT_NE(page.find("U+FEFF, U+FFFD;}\n@layer reset, tokens, base, components, pages;"), std::string::npos);
    EXPECT_NE(page.find("font-weight:200 800;font-display:block;src:url(data:font/woff2;base64,d09GMg"),
              std::string::npos);  // "wOF2"
  }
  EXPECT_NE(Page(SignInHTML).find("src=\"data:image/svg+xml;base64,PHN2Zy"), std::string::npos);
  EXPECT_EQ(SignOutHTML.find("{{LOGO}}"), std::string_view::npos);
  // Two logos in one text show that the replacement does not stop at the first hit.
  EXPECT_EQ(Page("a{{LOGO}}b{{LOGO}}").find("{{"), std::string::npos);
  EXPECT_EQ(Page("plain"), "plain");
}

TEST(Script, CallTexts) {
  // The keys are given out of order on purpose: the expected text has them sorted, with a null
  // list written as null.
  nlohmann::json view = {{"State", "Синхронизировано"}, {"UnsentList", nullptr}, {"Account", "a"}};
  EXPECT_EQ(Script("update", {view, 3}).value(),
            R"(update({"Account":"a","State":"Синхронизировано","UnsentList":null},3);)");
  EXPECT_EQ(Script("showHint").value(), "showHint();");
  EXPECT_EQ(Script("window.update", {1}).value(), "window.update(1);");
  EXPECT_EQ(Script("$_a.b9", {"x", true}).value(), R"($_a.b9("x",true);)");
  // Hyphen, leading digit, empty name, empty parts between and after dots, and a name that would
  // smuggle in a call of its own.
  for (std::string bad : {"set-up", "9lives", "", "a..b", "a.", "alert(1);x"}) {
    auto r = Script(bad, {1});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "не JavaScript-имя функции: " + bad);
  }
}

TEST(Script, EscapesWhatCouldEndAScript) {
  EXPECT_EQ(Script("f", {"</script><b>&"}).value(), R"(f("\u003c/script\u003e\u003cb\u003e\u0026");)");
  EXPECT_EQ(Script("f", {"a\u2028b\u2029c"}).value(), R"(f("a\u2028b\u2029c");)");
  // The lone byte FF is not UTF-8 and comes out as EF BF BD, which is U+FFFD. The literal is split
  // so that the b is not read as another hex digit.
  EXPECT_EQ(Script("f", {std::string("a\xff") + "b"}).value(), "f(\"a\xEF\xBF\xBD" "b\");");
  EXPECT_EQ(Script("f", {"кавычка \" и \\"}).value(), R"(f("кавычка \" и \\");)");
}

}  // namespace
}  // namespace velkor::ui
