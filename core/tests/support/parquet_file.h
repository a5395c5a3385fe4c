// Test helper: Parquet files built by hand from pages, for readers fed what no peer writes (and files
// that must be small and exact). One column, in one row group or several. Header-only: only Parquet
// tests use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parquet/encodings.h"
#include "parquet/metadata.h"

namespace gw::test {

using parquet::ColumnChunk;
using parquet::ColumnMetaData;
using parquet::Codec;
using parquet::DataPageHeader;
using parquet::DictionaryPageHeader;
using parquet::Encoding;
using parquet::FileMetaData;
using parquet::PageHeader;
using parquet::PageType;
using parquet::PhysicalType;
using parquet::Repetition;
using parquet::RowGroup;
using parquet::SchemaElement;

inline SchemaElement group(std::string name, int children, std::optional<Repetition> rep = std::nullopt) {
  SchemaElement e;
  e.name = std::move(name);
  e.num_children = children;
  e.repetition = rep;
  return e;
}

inline SchemaElement leaf(std::string name, PhysicalType t, Repetition rep) {
  SchemaElement e;
  e.name = std::move(name);
  e.type = t;
  e.repetition = rep;
  return e;
}

inline std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// RLE levels with their 4-byte length, as data pages v1 carry them.
inline std::string levels(const std::vector<uint16_t>& v, int max) {
  std::string body;
  parquet::encode_rle_hybrid(v.data(), v.size(), parquet::bit_width_of(static_cast<uint64_t>(max)), body);
  return u32(static_cast<uint32_t>(body.size())) + body;
}

struct PageSpec {
  PageType type = PageType::DataPage;
  std::string body;            // as stored (compressed when the codec says so)
  int32_t uncompressed = -1;   // declared size; -1: the body's size
  int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
};

// One column chunk's pages and counts. `declared` is the chunk's total_uncompressed_size: -1 for its
// true size (page headers and uncompressed bodies), 0 for none given (0 as the other helpers write it).
struct GroupSpec {
  std::vector<PageSpec> pages;
  int64_t num_values = 0;
  int64_t num_rows = 0;
  int64_t declared = -1;
};

// One column over several row groups: `schema` is root plus the elements; each group's pages in order.
inline std::string build_groups(std::vector<SchemaElement> schema, const std::vector<GroupSpec>& groups,
                                Codec codec = Codec::Uncompressed, PhysicalType type = PhysicalType::Int32,
                                std::vector<std::string> path = {"a"}) {
  std::string file = "PAR1";
  FileMetaData meta;
  meta.schema = std::move(schema);
  for (const GroupSpec& spec : groups) {
    const auto start = static_cast<int64_t>(file.size());
    ColumnMetaData m;
    m.type = type;
    m.path_in_schema = path;
    m.codec = codec;
    m.num_values = spec.num_values;
    m.data_page_offset = start;
    int64_t uncompressed = 0;
    bool data_seen = false;
    for (const PageSpec& p : spec.pages) {
      PageHeader h;
      h.type = p.type;
      h.compressed_page_size = static_cast<int32_t>(p.body.size());
      h.uncompressed_page_size = p.uncompressed < 0 ? static_cast<int32_t>(p.body.size()) : p.uncompressed;
      if (p.type == PageType::DictionaryPage) {
        h.dictionary = DictionaryPageHeader{p.num_values, p.encoding};
        m.dictionary_page_offset = static_cast<int64_t>(file.size());
      } else {
        DataPageHeader d;
        d.num_values = p.num_values;
        d.encoding = p.encoding;
        h.data = d;
        if (!data_seen) m.data_page_offset = static_cast<int64_t>(file.size());
        data_seen = true;
      }
      std::string head;
      parquet::serialize_page_header(h, head);
      uncompressed += static_cast<int64_t>(head.size()) + h.uncompressed_page_size;
      file += head + p.body;
    }
    m.total_compressed_size = static_cast<int64_t>(file.size()) - start;
    m.total_uncompressed_size = spec.declared < 0 ? uncompressed : spec.declared;
    meta.num_rows += spec.num_rows;
    RowGroup g;
    g.num_rows = spec.num_rows;
    ColumnChunk c;
    c.meta = m;
    c.file_offset = start;
    g.columns.push_back(c);
    meta.row_groups.push_back(g);
  }
  std::string footer;
  parquet::serialize_file_metadata(meta, footer);
  return file + footer + u32(static_cast<uint32_t>(footer.size())) + "PAR1";
}

// One row group, one column: `schema` is root plus the elements; pages in order.
inline std::string build_file(std::vector<SchemaElement> schema, const std::vector<PageSpec>& pages, int64_t num_values,
                       int64_t num_rows, Codec codec = Codec::Uncompressed, PhysicalType type = PhysicalType::Int32,
                       std::vector<std::string> path = {"a"}) {
  return build_groups(std::move(schema), {GroupSpec{pages, num_values, num_rows, 0}}, codec, type, std::move(path));
}

}  // namespace gw::test
