/*
 * Picks a media type by running looser and looser tests on the start of the body; the first match
 * decides. Signatures are compared at byte 0, markup after leading whitespace, and a scan for
 * control bytes then parts binary from text. Results view string literals, so they outlive the
 * body.
 */
#include "http/sniff.hpp"

#include <array>

namespace quenlor::http {

namespace {

constexpr std::string_view textUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view html = "text/html; charset=utf-8";

bool isWhitespace(char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Unsigned, since a UTF-8 byte such as 0xC3 would be negative in a signed char and pass the first
// test.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A tag name in any case, followed by a blank or ">" as markup has it.
bool startsWithTag(std::string_view data, std::string_view tag) {
  // The extra byte is the one after the tag, so a body that ends right at "<html" does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (upper(data[i]) != tag[i]) return false;
  }
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

// Checked at the very first byte, no whitespace skipped.
constexpr std::array<Signature, 12> exactSignatures{{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", textUtf8},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
    {std::string_view("PK\x03\x04", 4), "application/zip"},
    {std::string_view("\x00\x61sm", 4), "application/wasm"},
}};

// In capitals, as startsWithTag raises only the body's letters. "<B" cannot claim "<BR>", whose
// third byte is neither blank nor ">".
constexpr std::array<std::string_view, 17> htmlTags{
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, sniffLength);
  // Comes before the control byte scan, as UTF-16 text often holds zero bytes: FF FE 41 00 would
  // end as binary there.
  for (const Signature& signature : exactSignatures) {
    if (data.starts_with(signature.prefix)) return signature.type;
  }
  std::size_t first = 0;
  while (first < data.size() && isWhitespace(data[first])) ++first;
  std::string_view rest = data.substr(first);
  for (std::string_view tag : htmlTags) {
    if (startsWithTag(rest, tag)) return html;
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (char c : rest) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return textUtf8;
}

}  // namespace quenlor::http
