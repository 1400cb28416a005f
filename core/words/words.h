// Short Russian wordings of quantities for people: byte sizes in the tray, the
// pages and the change engine's notices. Pure functions; reentrant; none fails.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::words {

// A byte count in the largest unit of Б, КБ, МБ, ГБ, ТБ that keeps the number
// under 1024 once rounded, with one decimal (after a comma) below 9,95 in the
// units above bytes: "0 Б", "1,5 КБ", "10 КБ", "1023 КБ", "2000 ТБ". A negative
// count gives "—".
std::string Size(int64_t bytes);

}  // namespace velkor::words
