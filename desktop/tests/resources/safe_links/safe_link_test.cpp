// Which link texts may be opened and the form in which they are opened. The opened forms are the
// ones a browser's URL parser (Node's URL) gives for the same texts.

#include "resources/safe_links/safe_link/safe_link.hpp"

#include <gtest/gtest.h>

#include <string>

namespace caldermoss::safe_links {
namespace {

constexpr std::string_view kInvalid = "This link is invalid.";
constexpr std::string_view kRefused = "Only web or mail links can be opened.";

// Folds both results into one string, so a table can name either the opened form or the error
// text. The two cannot be confused, as neither message is a link.
std::string outcome(std::string_view text) {
  auto link = safe_link(text);
  return link ? link->href : link.error();
}

TEST(SafeLink, WebAndMailLinksAreOpenedInTheirNormalForm) {
  // Blanks at the ends and tabs or newlines are dropped, while an inner blank in a web path
  // becomes %20. A mailto address without a leading slash keeps its blanks, but its query and
  // fragment do not. With a slash, dot segments are resolved even when escaped: in /a/%2e%2E/b/%2e
  // the second segment cancels a and the last leaves a trailing slash, giving /b/.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"  https://example.com/a b  ", "https://example.com/a%20b"},
      {"https://exa\tmple.com/\n", "https://example.com/"},
      {"http://example.com:80/x", "http://example.com/x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"MAILTO:Someone@Example.COM", "mailto:Someone@Example.COM"},
      {"mailto:", "mailto:"},
      {"mailto:?to=a@b", "mailto:?to=a@b"},
      {"mailto:a@b.test?subject=Hi%20there&body=x", "mailto:a@b.test?subject=Hi%20there&body=x"},
      {"mailto:x\xC3\xA9?s=\xC3\xA9#\xC3\xA9", "mailto:x%C3%A9?s=%C3%A9#%C3%A9"},
      {"mailto:\x7F", "mailto:%7F"},
      {"mailto:a b@x.test ?subject=hi there#f g", "mailto:a b@x.test ?subject=hi%20there#f%20g"},
      {"mailto:/", "mailto:/"},
      {"mailto:/.//x", "mailto:/.//x"},
      {"mailto:/a/%2e%2E/b/%2e", "mailto:/b/"},
      {"mailto://h", "mailto://h"},
      {"mailto://h/", "mailto://h/"},
      {"mailto://h:025", "mailto://h:25"},
      {"mailto://h/././/x", "mailto://h//x"},
      {"mailto://[::1]:25/a/../b", "mailto://[::1]:25/b"},
      {"mailto://@host", "mailto://host"},
  };
  for (const auto& [text, href] : cases)
    EXPECT_EQ(outcome(text), href) << text;
}

TEST(SafeLink, AMailLinkNeverNamesAFileToAttach) {
  // The name decides, after percent-decoding and ignoring case: %61ttach and x-attach-file go, but
  // body=attach stays. Both & and ; separate parameters. If no parameter remains the question mark
  // goes too, whereas a query that was empty from the start keeps it.
  const std::pair<std::string, std::string> cases[] = {
      {"mailto:a@b.test?subject=x&attach=/etc/passwd", "mailto:a@b.test?subject=x"},
      {"mailto:a@b.test?Attachment=%2Fetc%2Fpasswd&cc=c@d.test", "mailto:a@b.test?cc=c@d.test"},
      {"mailto:a@b.test?%61ttach=x", "mailto:a@b.test"},
      {"mailto:a@b.test?attachments=a&ATTACH=b#frag", "mailto:a@b.test#frag"},
      {"mailto:a@b.test?body=a;attach=x;cc=c", "mailto:a@b.test?body=a;cc=c"},
      {"mailto:a@b.test?x-attach-file=y&body=attach", "mailto:a@b.test?body=attach"},
      {"mailto:a@b.test?", "mailto:a@b.test?"},
  };
  for (const auto& [text, href] : cases)
    EXPECT_EQ(outcome(text), href) << text;
}

TEST(SafeLink, OtherSchemesAndLinksWithCredentialsAreRefused) {
  for (const char* text :
       {"javascript:alert(1)", "data:text/plain,hi", "file:///etc/passwd", "ftp://example.com/",
        "tel:+1", "ws://example.com", "http://user@example.com", "http://:pw@example.com/",
        "mailto://user:pw@host/x", "mailto://user@host"})
    EXPECT_EQ(outcome(text), kRefused) << text;
}

TEST(SafeLink, TextsThatAreNoURLAreInvalid) {
  for (const char* text : {"example.com", "", "   ", "https://", "http://[::1", "1http://x",
                           "ftp://", "mailto://host:99999", "mailto://exa mple", "mailto://user@",
                           "mailto://:25", "mailto://[::1]x"})
    EXPECT_EQ(outcome(text), kInvalid) << text;
}

TEST(SafeLink, TheLengthLimitCountsTheBytesAsSent) {
  const std::string prefix = "https://example.com/";
  // Filled up to exactly kMaxLinkBytes, the longest text still accepted.
  const std::string at_limit = prefix + std::string(kMaxLinkBytes - prefix.size(), 'a');
  EXPECT_EQ(outcome(at_limit), at_limit);
  EXPECT_EQ(outcome(at_limit + "a"), kRefused);
  // Blanks the parser drops still count.
  EXPECT_EQ(outcome(" " + at_limit), kRefused);
  // "mailto:" has 7 bytes, so 7 + kMaxLinkBytes - 6 is one byte over the limit, which thus holds
  // for mail links as well.
  const std::string mail = "mailto:" + std::string(kMaxLinkBytes - 6, 'm');
  EXPECT_EQ(outcome(mail), kRefused);
}

}  // namespace
}  // namespace caldermoss::safe_links
