/*
 * Exercises error values from the caller's side: the empty error that means success, message text,
 * identity through wrapping and joining, and lookup of a typed payload. The cases build short
 * chains, several around the shared ErrFixed, and query them with Is, As and Message, so that
 * identity is checked apart from wording.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace velkor::base {
namespace {

const Error ErrFixed = Error::New("фиксированная ошибка");

struct Payload {
  int code;
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  // Wrapping success must give success, so a caller can wrap a returned error without testing it
  // first.
  EXPECT_FALSE(Wrap(e, "указатель"));
  EXPECT_TRUE(Is(e, Error{}));
  EXPECT_FALSE(Is(e, ErrFixed));
}

TEST(Error, WrapKeepsIdentityThroughTheChain) {
  Error e = Wrap(Wrap(ErrFixed, "внутри"), "указатель");
  EXPECT_EQ(e.Message(), "указатель: внутри: фиксированная ошибка");
  EXPECT_TRUE(Is(e, ErrFixed));
  EXPECT_FALSE(Is(e, Error::New("фиксированная ошибка"))) << "identity, not text";
}

TEST(Error, ErrorfFormatsAndKeepsErrorArguments) {
  Error e = Errorf("заглушка {}: {}", "\"a\"", ErrFixed);
  EXPECT_EQ(e.Message(), "заглушка \"a\": фиксированная ошибка");
  EXPECT_TRUE(Is(e, ErrFixed));
}

TEST(Error, AsFindsTypedRecordAnywhere) {
  Error typed = Error::Typed(Payload{42}, "с кодом", {ErrFixed});
  // The record lies inside a join inside a wrap, so As has to search branches and not just a
  // straight chain.
  Error e = Wrap(Join({Error::New("другая"), typed}), "снаружи");
  const Payload* p = As<Payload>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 42);
  EXPECT_TRUE(Is(e, ErrFixed)) << "the record's causes stay reachable";
  EXPECT_EQ(As<int>(e), nullptr);
}

TEST(Error, JoinSkipsEmptyAndKeepsAll) {
  EXPECT_FALSE(Join({Error{}, Error{}}));
  Error a = Error::New("а");
  // With one real member left, the join compares equal to that member itself.
  EXPECT_EQ(Join({Error{}, a}), a);
  Error b = Error::New("б");
  Error j = Join({a, Error{}, b});
  EXPECT_EQ(j.Message(), "а\nб");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
}

TEST(Error, ResultHelpers) {
  Result<int> ok = 3;
  Result<int> bad = Fail(ErrFixed);
  EXPECT_FALSE(ErrorOf(ok));
  EXPECT_EQ(ErrorOf(bad), ErrFixed);
  EXPECT_EQ(fmt::format("{}", ErrFixed), "фиксированная ошибка");
  EXPECT_EQ(fmt::format("{}", Error{}), "<nil>");
}

}  // namespace
}  // namespace velkor::base
