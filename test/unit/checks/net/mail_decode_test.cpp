#include "checks/net/mail_decode.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(DecodeSubject, EncodedWordsAndRawText) {
  struct Case {
    const char* raw;
    std::string ansi;
  } cases[] = {
      {"Disk C: full", "Disk C: full"},
      {"=?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", "Gr\xFC\xDF" "e aus K\xF6ln"},
      {"=?iso-8859-1?Q?Caf=E9_au_lait?=", "Caf\xE9 au lait"},
      // Blanks between two encoded words go; those next to plain text stay.
      {"Re: =?utf-8?q?a?=  =?utf-8?q?b?= end", "Re: ab end"},
      // A UTF-8 character split over two encoded words is joined before it is converted.
      {"=?utf-8?B?4oI=?= =?utf-8?B?rA==?=", "\x80"},
      // Folded over two lines.
      {"=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab"},
      {"=?utf-8*en?Q?hi?=", "hi"},
      // KOI8-R becomes Windows-1251 bytes.
      {"=?koi8-r?B?8NLJ18XU?=", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      // Characters the ANSI code page lacks.
      {"=?utf-8?B?5pel5pys?=", "??"},
      // Raw 8-bit text: UTF-8 is converted, anything else kept byte for byte.
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xFC\xDF" "e"},
      {"Gr\xFC\xDF" "e", "Gr\xFC\xDF" "e"},
      // Not encoded words: unknown encoding, unterminated, blank inside.
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"=?utf-8?Q?abc", "=?utf-8?Q?abc"},
      {"=?utf-8?Q?a b?=", "=?utf-8?Q?a b?="},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeSubject(c.raw), c.ansi) << c.raw;
}

TEST(DecodeQuotedPrintable, Rules) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"a=3Db", "a=b"},
      {"Gr=c3=bc", "Gr\xC3\xBC"},
      {"soft=\r\nbreak", "softbreak"},
      {"soft= \t\nbreak", "softbreak"},
      {"hard\r\nbreak", "hard\r\nbreak"},
      {"=XY stays", "=XY stays"},
      {"end=", "end"},
      {"end=4", "end=4"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeQuotedPrintable(c.in), c.out) << c.in;
}

TEST(DecodeMailBody, SinglePartByItsHeaders) {
  struct Case {
    const char* headers;
    const char* body;
    std::string text;
  } cases[] = {
      {"Content-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: Quoted-Printable\r\n",
       "Gr=C3=BC=C3=9Fe=\r\n aus", "Gr\xFC\xDF" "e aus"},
      {"Content-Type: text/plain;\r\n charset=\"KOI8-R\"\r\nContent-Transfer-Encoding: base64\r\n",
       "8NLJ\r\n18XU\r\n", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"Content-Type: text/plain; charset=windows-1252\r\n", "caf\xE9", "caf\xE9"},
      // No Content-Type: UTF-8 text is converted.
      {"Subject: x\r\n", "caf\xC3\xA9", "caf\xE9"},
      // Not text: nothing to match.
      {"Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n", "iVBORw0KGgo=", ""},
      {"Content-Type: application/xml; charset=utf-8\r\n", "<?xml version=\"1.0\"?><a/>",
       "<?xml version=\"1.0\"?><a/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeMailBody(c.headers, c.body), c.text) << c.headers;
}

TEST(DecodeMailBody, MultipartPartByPart) {
  const std::string message =
      "From: a@example.org\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
      "\r\n"
      "preamble is not text of the message\r\n"
      "--outer\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "caf=E9\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=inner\r\n"
      "\r\n"
      "--inner\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "R3LDvMOfZSBhdXMgS8O2bG4=\r\n"
      "--inner--\r\n"
      "--outer\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "c2VjcmV0IGF0dGFjaG1lbnQ=\r\n"
      "--outer\r\n"
      "Content-Type: message/rfc822\r\n"
      "\r\n"
      "Subject: forwarded\r\n"
      "Content-Type: text/plain; charset=koi8-r\r\n"
      "\r\n"
      "\xF0\xD2\xC9\xD7\xC5\xD4\r\n"
      "--outer--\r\n"
      "epilogue\r\n";
  EXPECT_EQ(DecodeMailMessage(message),
            "caf\xE9\r\n"
            "Gr\xFC\xDF" "e aus K\xF6ln\r\n"
            "\xCF\xF0\xE8\xE2\xE5\xF2\r\n");
}

TEST(DecodeMailBody, BrokenMultipartStaysBounded) {
  // A part without headers is plain text; an unfinished last part (a message cut off after
  // so many lines) still counts.
  EXPECT_EQ(DecodeMailBody("Content-Type: multipart/mixed; boundary=b\r\n",
                           "--b\r\n\r\nfirst\r\n--b\r\nContent-Type: text/plain\r\n\r\ncut"),
            "first\r\ncut\r\n");
  // No boundary parameter: nothing can be split.
  EXPECT_EQ(DecodeMailBody("Content-Type: multipart/mixed\r\n", "--b\r\n\r\nx\r\n--b--"), "");
  // Parts nested deeper than the limit are left out instead of recursing without end.
  std::string body, closing;
  for (int i = 0; i < 50; ++i) {
    body += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(i + 1) + "\r\n\r\n";
    closing = "\r\n--b" + std::to_string(i) + "--" + closing;
  }
  body += "--b50\r\n\r\ndeep\r\n--b50--" + closing;
  EXPECT_EQ(DecodeMailBody("Content-Type: multipart/mixed; boundary=b0\r\n", body), "");
}

}  // namespace
}  // namespace orvik
