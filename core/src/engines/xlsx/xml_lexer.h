// A minimal XML tag lexer over a byte window, for the hand-written part scanners. It never builds a
// tree and never allocates: a tag is a name plus up to kMaxAttrs raw attribute views into the window.
// Every function answers NeedMore when the window ends inside the construct, so the chunked
// scanners can refill and retry the whole item. Document type declarations are refused (no DTD is
// ever read, so no entity beyond the predefined five can exist).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engines/xlsx/xml_text.h"

namespace gw::xlsx::xml {

enum class Lex : uint8_t { Ok, NeedMore, Error };
enum class TagKind : uint8_t { Start, End, Empty, Other };  // Other: comment, PI, stray CDATA

// Trivially constructible on purpose: a Tag is made per element on the hot path, and its attribute
// slots must cost nothing until they are filled.
struct Attr {
  const char* name_ptr;
  const char* raw_ptr;
  uint32_t name_len;
  uint32_t raw_len;
  std::string_view name() const { return {name_ptr, name_len}; }  // qualified
  std::string_view raw() const { return {raw_ptr, raw_len}; }     // undecoded value
};

inline std::string_view local_part(std::string_view qname) {
  size_t colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

struct Tag {
  static constexpr int kMaxAttrs = 24;  // further attributes are parsed and dropped
  TagKind kind = TagKind::Other;
  std::string_view local;  // element name without its prefix
  int n_attrs = 0;
  Attr attrs[kMaxAttrs];

  bool is(std::string_view name) const { return local == name; }
  // The raw value of the first attribute named `name` exactly, or with `prefixed` of the first
  // attribute "<prefix>:name" with a non-empty prefix (as "r:id"). A view with null data when
  // absent. Unprefixed attributes have no namespace, so "x:r" is not "r".
  std::string_view attr(std::string_view name, bool prefixed = false) const {
    for (int i = 0; i < n_attrs; ++i) {
      std::string_view q = attrs[i].name();
      if (!prefixed) {
        if (q == name) return attrs[i].raw();
        continue;
      }
      if (q.size() > name.size() + 1 && q.compare(q.size() - name.size(), name.size(), name) == 0 &&
          q[q.size() - name.size() - 1] == ':' && q[0] != ':') {
        return attrs[i].raw();
      }
    }
    return {};
  }
  bool has_attr(std::string_view name, bool prefixed = false) const {
    return attr(name, prefixed).data() != nullptr;
  }
};

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_name_end(char c) { return is_space(c) || c == '>' || c == '/' || c == '='; }

// Finds `needle` in [p, end); nullptr when absent.
inline const char* find_seq(const char* p, const char* end, std::string_view needle) {
  if (static_cast<size_t>(end - p) < needle.size()) return nullptr;
  const void* hit = memmem(p, static_cast<size_t>(end - p), needle.data(), needle.size());
  return static_cast<const char*>(hit);
}

// Lexes the tag at p (*p == '<') and moves p past it.
inline Lex lex_tag(const char*& p, const char* end, Tag& tag, std::string& err) {
  const char* q = p + 1;
  if (q >= end) return Lex::NeedMore;
  tag.n_attrs = 0;
  if (*q == '/') {
    ++q;
    const char* name = q;
    while (q < end && !is_name_end(*q)) ++q;
    const char* name_end = q;
    while (q < end && is_space(*q)) ++q;
    if (q >= end) return Lex::NeedMore;
    if (*q != '>' || name_end == name) {
      err = "malformed end tag";
      return Lex::Error;
    }
    tag.kind = TagKind::End;
    tag.local = local_part(std::string_view(name, static_cast<size_t>(name_end - name)));
    p = q + 1;
    return Lex::Ok;
  }
  if (*q == '?') {
    const char* close = find_seq(q, end, "?>");
    if (!close) return Lex::NeedMore;
    tag.kind = TagKind::Other;
    tag.local = {};
    p = close + 2;
    return Lex::Ok;
  }
  if (*q == '!') {
    const bool comment = end - q >= 3 && q[1] == '-' && q[2] == '-';
    if (!comment && end - q < 8) return Lex::NeedMore;  // "![CDATA[" and "!DOCTYPE" are 8 bytes
    const char* close = nullptr;
    size_t close_len = 0;
    if (comment) {
      close = find_seq(q + 3, end, "-->");
      close_len = 3;
    } else if (std::memcmp(q, "![CDATA[", 8) == 0) {
      close = find_seq(q + 8, end, "]]>");
      close_len = 3;
    } else if (std::memcmp(q, "!DOCTYPE", 8) == 0) {
      err = "document type declarations (DOCTYPE) are not allowed";
      return Lex::Error;
    } else {
      err = "malformed markup declaration";
      return Lex::Error;
    }
    if (!close) return Lex::NeedMore;
    tag.kind = TagKind::Other;
    tag.local = {};
    p = close + close_len;
    return Lex::Ok;
  }
  const char* name = q;
  while (q < end && !is_name_end(*q)) ++q;
  if (q >= end) return Lex::NeedMore;
  if (q == name || *q == '=') {
    err = "malformed start tag";
    return Lex::Error;
  }
  tag.local = local_part(std::string_view(name, static_cast<size_t>(q - name)));
  for (;;) {
    while (q < end && is_space(*q)) ++q;
    if (q >= end) return Lex::NeedMore;
    if (*q == '>') {
      tag.kind = TagKind::Start;
      p = q + 1;
      return Lex::Ok;
    }
    if (*q == '/') {
      if (q + 1 >= end) return Lex::NeedMore;
      if (q[1] != '>') {
        err = "malformed empty-element tag";
        return Lex::Error;
      }
      tag.kind = TagKind::Empty;
      p = q + 2;
      return Lex::Ok;
    }
    const char* an = q;
    while (q < end && !is_name_end(*q)) ++q;
    const char* an_end = q;
    while (q < end && is_space(*q)) ++q;
    if (q >= end) return Lex::NeedMore;
    if (*q != '=' || an_end == an) {
      err = "malformed attribute in <" + std::string(tag.local) + ">";
      return Lex::Error;
    }
    ++q;
    while (q < end && is_space(*q)) ++q;
    if (q >= end) return Lex::NeedMore;
    const char quote = *q;
    if (quote != '"' && quote != '\'') {
      err = "unquoted attribute value in <" + std::string(tag.local) + ">";
      return Lex::Error;
    }
    ++q;
    const char* vend = static_cast<const char*>(std::memchr(q, quote, static_cast<size_t>(end - q)));
    if (!vend) return Lex::NeedMore;
    if (tag.n_attrs < Tag::kMaxAttrs) {
      tag.attrs[tag.n_attrs++] = {an, q, static_cast<uint32_t>(an_end - an), static_cast<uint32_t>(vend - q)};
    }
    q = vend + 1;
  }
}

// Lexes an end tag at p (p[0] == '<', p[1] == '/') without filling a Tag.
inline Lex lex_end_tag(const char*& p, const char* end, std::string& err) {
  const void* gt = std::memchr(p + 2, '>', static_cast<size_t>(end - (p + 2)));
  if (!gt) return Lex::NeedMore;
  if (static_cast<const char*>(gt) == p + 2) {
    err = "malformed end tag";
    return Lex::Error;
  }
  p = static_cast<const char*>(gt) + 1;
  return Lex::Ok;
}

// Moves p to the next '<' (skipping character data); NeedMore (p at end) when there is none.
inline Lex next_markup(const char*& p, const char* end) {
  const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
  if (!lt) {
    p = end;
    return Lex::NeedMore;
  }
  p = static_cast<const char*>(lt);
  return Lex::Ok;
}

// Skips the content and end tag of an element whose start tag was just read.
inline Lex skip_element(const char*& p, const char* end, std::string& err) {
  int depth = 1;
  Tag tag;
  while (depth > 0) {
    const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
    if (!lt) return Lex::NeedMore;
    p = static_cast<const char*>(lt);
    Lex r = lex_tag(p, end, tag, err);
    if (r != Lex::Ok) return r;
    if (tag.kind == TagKind::Start)
      ++depth;
    else if (tag.kind == TagKind::End)
      --depth;
  }
  return Lex::Ok;
}

// Reads the character content of an element whose start tag was just read, through its end tag.
// The content is appended decoded to `out`. CDATA sections are taken literally and comments
// dropped; a child element is an error.
inline Lex append_text(const char*& p, const char* end, TextKind kind, std::string& out, std::string& err) {
  for (;;) {
    const void* ltv = std::memchr(p, '<', static_cast<size_t>(end - p));
    if (!ltv) return Lex::NeedMore;
    const char* lt = static_cast<const char*>(ltv);
    if (lt + 1 >= end) return Lex::NeedMore;
    if (lt[1] == '/') {
      const char* q = lt;
      Lex r = lex_end_tag(q, end, err);
      if (r != Lex::Ok) return r;
      if (!append_decoded(std::string_view(p, static_cast<size_t>(lt - p)), kind, out, err))
        return Lex::Error;
      p = q;
      return Lex::Ok;
    }
    if (!append_decoded(std::string_view(p, static_cast<size_t>(lt - p)), kind, out, err)) return Lex::Error;
    if (end - lt >= 9 && std::memcmp(lt, "<![CDATA[", 9) == 0) {
      const char* close = find_seq(lt + 9, end, "]]>");
      if (!close) return Lex::NeedMore;
      out.append(lt + 9, static_cast<size_t>(close - (lt + 9)));
      p = close + 3;
      continue;
    }
    Tag tag;
    const char* q = lt;
    Lex r = lex_tag(q, end, tag, err);
    if (r != Lex::Ok) return r;
    if (tag.kind != TagKind::Other) {
      err = "unexpected element <" + std::string(tag.local) + "> inside text";
      return Lex::Error;
    }
    p = q;
  }
}

// Like append_text, but answers a view of the content: straight into the window when the content
// needs no decoding (the common case: numbers, plain text), otherwise into `scratch`.
inline Lex element_text(const char*& p, const char* end, TextKind kind, std::string_view& text,
                        std::string& scratch, std::string& err) {
  const void* ltv = std::memchr(p, '<', static_cast<size_t>(end - p));
  if (!ltv) return Lex::NeedMore;
  const char* lt = static_cast<const char*>(ltv);
  if (lt + 1 >= end) return Lex::NeedMore;
  if (lt[1] == '/') {
    std::string_view raw(p, static_cast<size_t>(lt - p));
    const char* q = lt;
    Lex r = lex_end_tag(q, end, err);
    if (r != Lex::Ok) return r;
    if (text_is_literal(raw, kind)) {
      text = raw;
    } else {
      scratch.clear();
      if (!append_decoded(raw, kind, scratch, err)) return Lex::Error;
      text = scratch;
    }
    p = q;
    return Lex::Ok;
  }
  scratch.clear();
  Lex r = append_text(p, end, kind, scratch, err);
  if (r == Lex::Ok) text = scratch;
  return r;
}

}  // namespace gw::xlsx::xml
