// errno texts in the service's lower-case form, whether they come as a number or inside an I/O
// error code; other categories' texts as those categories word them.

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/system_error_text.hpp"

namespace {

using boost::system::error_code;
using quenlor::systemErrorText;

TEST(SystemErrorText, ErrnoValuesInLowerCase) {
  struct Case {
    int error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ECONNREFUSED, "connection refused"},  {EADDRINUSE, "address already in use"},
      {ENOENT, "no such file or directory"}, {EPIPE, "broken pipe"},
      {EMFILE, "too many open files"},       {12345, "unknown error 12345"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(systemErrorText(c.error), c.text) << c.error;
    EXPECT_EQ(systemErrorText(error_code(c.error, boost::system::system_category())), c.text) << c.error;
    EXPECT_EQ(systemErrorText(error_code(c.error, boost::system::generic_category())), c.text) << c.error;
  }
}

TEST(SystemErrorText, OtherCategoriesAsTheyWordThem) {
  struct Case {
    error_code error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {boost::asio::error::eof, "End of file"},
      {boost::asio::error::already_open, "Already open"},
      {boost::asio::error::host_not_found, "Host not found (authoritative)"},
      // An errno value Asio raises keeps to the house form.
      {boost::asio::error::connection_reset, "connection reset by peer"},
      {boost::asio::error::operation_aborted, "operation canceled"},
  };
  for (const Case& c : cases) EXPECT_EQ(systemErrorText(c.error), c.text) << c.error.to_string();
}

}  // namespace
