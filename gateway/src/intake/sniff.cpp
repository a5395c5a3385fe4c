// The sniffing table: HTML and XML markers, PDF and PostScript, byte-order marks, images, audio
// and video, fonts, archives, WebAssembly, then text versus binary.
#include "intake/sniff.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace gw::intake {

namespace {

// Guesses a media type from the first bytes of the data. sniff_content_type tries signatures in a
// fixed order and returns at the first match, so the order of the checks is part of the result.
// HTML and XML markers are looked for after leading whitespace, binary signatures at the very
// start. Data that matches nothing is called text unless it holds a control byte that text does
// not use.
bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool is_tag_terminator(unsigned char c) { return c == ' ' || c == '>'; }

bool html_sig(std::string_view d, std::string_view pat) {
  // One byte more than the pattern is needed, because the tag must be followed by a space or '>'.
  // That is why "<body>" does not match "<B".
  if (d.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char p = static_cast<unsigned char>(pat[i]);
    // Clearing bit 0x20 folds lower case to upper: 'h' (0x68) becomes 'H' (0x48). Patterns must
    // therefore be written in upper case; other characters are compared exactly.
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  return is_tag_terminator(static_cast<unsigned char>(d[pat.size()]));
}

// A zero mask byte ignores that position, and the pattern must hold zero there too. The mask must
// be at least as long as the pattern.
bool masked(std::string_view d, std::string_view mask, std::string_view pat) {
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  // The big-endian length of the first box: 00 00 00 18 gives 24. The whole box must lie within d,
  // which also keeps the reads below in range.
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
                 uint8_t(d[3]);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each; a 24-byte box is checked at 8, 16 and 20. Three characters are
  // compared, so "mp41" and "mp42" both match.
  for (uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string sniff_content_type(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  size_t ws = 0;
  while (ws < d.size() && is_ws(static_cast<unsigned char>(d[ws]))) ++ws;
  std::string_view t = d.substr(ws);

  static const char* kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT",
                                "<TABLE",         "<A",    "<STYLE", "<TITLE", "<B",      "<BODY", "<BR",  "<P",
                                "<!--"};
  for (const char* h : kHtml) {
    if (html_sig(t, h)) return "text/html; charset=utf-8";
  }
  if (prefix(t, "<?xml")) return "text/xml; charset=utf-8";
  if (prefix(d, "%PDF-")) return "application/pdf";
  if (prefix(d, "%!PS-Adobe-")) return "application/postscript";
  // Must come before the text check at the end, since UTF-16 text usually contains zero bytes and
  // would be called binary there. The mask ignores the last two bytes, but four must be present.
  if (masked(d, std::string_view("\xFF\xFF\x00\x00", 4), std::string_view("\xFE\xFF\x00\x00", 4))) {
    return "text/plain; charset=utf-16be";
  }
  if (masked(d, std::string_view("\xFF\xFF\x00\x00", 4), std::string_view("\xFF\xFE\x00\x00", 4))) {
    return "text/plain; charset=utf-16le";
  }
  if (prefix(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The explicit length is needed because a literal holding zero bytes would otherwise end at the
  // first one, here leaving an empty prefix that matches everything.
  if (prefix(d, std::string_view("\x00\x00\x01\x00", 4)) || prefix(d, std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (prefix(d, "BM")) return "image/bmp";
  if (prefix(d, "GIF87a") || prefix(d, "GIF89a")) return "image/gif";
  if (masked(d, std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
             std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14))) {
    return "image/webp";
  }
  if (prefix(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (prefix(d, "\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 hold the chunk size, which differs from file to file, so only the container name
  // and the form type are compared.
  std::string_view riff_mask("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  // The literal is split after "\x00" because 'A' is a hex digit and would be read as part of the
  // escape.
  if (masked(d, riff_mask, std::string_view("FORM\x00\x00\x00\x00" "AIFF", 12))) return "audio/aiff";
  if (prefix(d, "ID3")) return "audio/mpeg";
  if (prefix(d, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (prefix(d, std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (masked(d, riff_mask, std::string_view("RIFF\x00\x00\x00\x00" "AVI ", 12))) return "video/avi";
  if (masked(d, riff_mask, std::string_view("RIFF\x00\x00\x00\x00" "WAVE", 12))) return "audio/wave";
  if (mp4(d)) return "video/mp4";
  if (prefix(d, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (d.size() >= 36) {
    bool eot = d[34] == 'L' && d[35] == 'P';
    if (eot) return "application/vnd.ms-fontobject";
  }
  if (prefix(d, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (prefix(d, "OTTO")) return "font/otf";
  if (prefix(d, "ttcf")) return "font/collection";
  if (prefix(d, "wOFF")) return "font/woff";
  if (prefix(d, "wOF2")) return "font/woff2";
  if (prefix(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (prefix(d, "PK\x03\x04")) return "application/zip";
  if (prefix(d, std::string_view("Rar!\x1A\x07\x00", 7)) || prefix(d, std::string_view("Rar!\x1A\x07\x01\x00", 8))) {
    return "application/x-rar-compressed";
  }
  if (prefix(d, std::string_view("\x00" "asm", 4))) return "application/wasm";
  // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed, as are all bytes
  // from 0x20 up, so UTF-8 text passes. Empty data skips the loop and counts as text.
  for (unsigned char c : t) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace gw::intake
