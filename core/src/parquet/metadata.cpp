// Parquet metadata: compact-protocol parsing (unknown fields skipped) and serialisation.
#include "parquet/metadata.h"

#include "parquet/thrift_compact.h"

namespace gw::parquet {
namespace {

// Runs `on_field(header)` for every field of one structure; on_field reads or skips the value.
template <typename F>
Status read_struct(ThriftReader& r, F&& on_field) {
  // Once enter() succeeds, the exits below call leave() before returning, so the reader's nesting
  // stays balanced on errors too.
  GW_RETURN_IF_ERROR(r.enter());
  // The compact protocol can code a field id as the difference from the previous id in the same
  // structure, so a nested structure starts again from 0.
  int16_t last = 0;
  while (true) {
    auto h = r.field(last);
    if (!h.ok()) {
      r.leave();
      return h.error();
    }
    if (h->type == TType::Stop) break;
    // on_field must consume exactly this field's value; otherwise the next header would be read
    // from the middle of it.
    Status st = on_field(*h);
    if (!st.ok()) {
      r.leave();
      return st;
    }
  }
  r.leave();
  return Status::success();
}

// A field of the expected wire type is read by `read`; any other is skipped (a writer that used
// another type for a field we know is not trusted with it).
template <typename F>
Status expect(ThriftReader& r, const FieldHeader& h, TType want, F&& read) {
  // The compact protocol stores a boolean field's value in the type code of its header, so both
  // codes count as the one boolean type.
  const bool is_bool = h.type == TType::True || h.type == TType::False;
  // Narrower integers are accepted for wider targets, since the protocol writes all three as
  // zigzag varints. A wider integer is not accepted for a narrower target.
  if (h.type == want || (want == TType::True && is_bool) || (want == TType::I32 && h.type == TType::I16) ||
      (want == TType::I64 && (h.type == TType::I32 || h.type == TType::I16))) {
    return read();
  }
  // Skipping counts as success and leaves the caller's variable as it was, so callers must start
  // it with a value that makes sense for a missing field.
  return r.skip(h.type);
}

// The cast does no range check, so an enum target can end up with a number that has no enumerator.
// Callers that need a known value read into an int32_t first and test it.
template <typename T>
Status read_i32_into(ThriftReader& r, const FieldHeader& h, T& out) {
  return expect(r, h, TType::I32, [&]() -> Status {
    GW_ASSIGN_OR_RETURN(int32_t v, r.read_i32());
    out = static_cast<T>(v);
    return Status::success();
  });
}

Status read_i64_into(ThriftReader& r, const FieldHeader& h, int64_t& out) {
  return expect(r, h, TType::I64, [&]() -> Status {
    GW_ASSIGN_OR_RETURN(out, r.read_i64());
    return Status::success();
  });
}

Status read_string_into(ThriftReader& r, const FieldHeader& h, std::string& out) {
  return expect(r, h, TType::Binary, [&]() -> Status {
    GW_ASSIGN_OR_RETURN(std::string_view s, r.read_binary());
    // The reader returns a view; assign copies the bytes, so the parsed structure owns its text.
    out.assign(s);
    return Status::success();
  });
}

Status read_bool_into(ThriftReader& r, const FieldHeader& h, bool& out) {
  return expect(r, h, TType::True, [&]() -> Status {
    // There is nothing to read from the stream, because the value came with the field header.
    out = h.bool_value;
    return Status::success();
  });
}

// A list of elements of one wire type, each read by `read_one`.
template <typename F>
Status read_list_of(ThriftReader& r, const FieldHeader& h, TType element, F&& read_one) {
  if (h.type != TType::List) return r.skip(h.type);
  GW_ASSIGN_OR_RETURN(ListHeader lh, r.read_list());
  // As in `expect`, 16-bit elements are accepted where 32-bit ones are wanted.
  if (lh.element != element && !(element == TType::I32 && lh.element == TType::I16)) {
    // An unwanted list must still be walked to its end, or the next field header would be read
    // from inside it.
    for (uint32_t i = 0; i < lh.size; ++i) GW_RETURN_IF_ERROR(r.skip(lh.element));
    return Status::success();
  }
  // The declared size sets the number of passes but reserves no memory; the first element that
  // fails to parse ends the loop.
  for (uint32_t i = 0; i < lh.size; ++i) GW_RETURN_IF_ERROR(read_one());
  return Status::success();
}

// An empty structure (the members of the unions below).
Status skip_struct_value(ThriftReader& r, const FieldHeader& h) { return r.skip(h.type); }

// The unit is a union of empty structures, so the field id alone carries the choice. An id outside
// 1 to 3 leaves `unit` unchanged.
Status parse_time_unit(ThriftReader& r, const FieldHeader& h, TimeUnit& unit) {
  if (h.type != TType::Struct) return r.skip(h.type);
  return read_struct(r, [&](const FieldHeader& f) -> Status {
    if (f.id == 1) unit = TimeUnit::Millis;
    if (f.id == 2) unit = TimeUnit::Micros;
    if (f.id == 3) unit = TimeUnit::Nanos;
    return r.skip(f.type);
  });
}

// Reads a union: the id of the member present selects the kind, and the member's own fields fill
// in the details. If several members appear, the last one decides the kind.
Status parse_logical(ThriftReader& r, LogicalType& lt) {
  using K = LogicalType::Kind;
  return read_struct(r, [&](const FieldHeader& h) -> Status {
    if (h.type != TType::Struct) return r.skip(h.type);
    switch (h.id) {
      case 1: lt.kind = K::String; return skip_struct_value(r, h);
      case 2: lt.kind = K::Map; return skip_struct_value(r, h);
      case 3: lt.kind = K::List; return skip_struct_value(r, h);
      case 4: lt.kind = K::Enum; return skip_struct_value(r, h);
      case 5:
        lt.kind = K::Decimal;
        return read_struct(r, [&](const FieldHeader& f) -> Status {
          if (f.id == 1) return read_i32_into(r, f, lt.scale);
          if (f.id == 2) return read_i32_into(r, f, lt.precision);
          return r.skip(f.type);
        });
      case 6: lt.kind = K::Date; return skip_struct_value(r, h);
      case 7:
      case 8:
        // Members 7 and 8 have the same layout, so one reader serves both and only the kind
        // differs.
        lt.kind = h.id == 7 ? K::Time : K::Timestamp;
        return read_struct(r, [&](const FieldHeader& f) -> Status {
          if (f.id == 1) return read_bool_into(r, f, lt.adjusted_to_utc);
          if (f.id == 2) return parse_time_unit(r, f, lt.unit);
          return r.skip(f.type);
        });
      case 10:
        lt.kind = K::Integer;
        return read_struct(r, [&](const FieldHeader& f) -> Status {
          if (f.id == 1) {
            // The width is a single byte on the wire, not a varint, so it cannot go through
            // read_i32_into.
            return expect(r, f, TType::Byte, [&]() -> Status {
              GW_ASSIGN_OR_RETURN(lt.bit_width, r.read_byte());
              return Status::success();
            });
          }
          if (f.id == 2) return read_bool_into(r, f, lt.is_signed);
          return r.skip(f.type);
        });
      case 11: lt.kind = K::Unknown; return skip_struct_value(r, h);
      case 12: lt.kind = K::Json; return skip_struct_value(r, h);
      case 13: lt.kind = K::Bson; return skip_struct_value(r, h);
      case 14: lt.kind = K::Uuid; return skip_struct_value(r, h);
      case 15: lt.kind = K::Float16; return skip_struct_value(r, h);
      // An id without a case above, 9 included, does not fail the parse. It becomes Other, which
      // write_logical leaves out.
      default: lt.kind = K::Other; return skip_struct_value(r, h);
    }
  });
}

Status parse_schema_element(ThriftReader& r, SchemaElement& e) {
  return read_struct(r, [&](const FieldHeader& h) -> Status {
    switch (h.id) {
      case 1: {
        // If the field has the wrong wire type, it is skipped and t stays -1, so the range check
        // below rejects it as well.
        int32_t t = -1;
        GW_RETURN_IF_ERROR(read_i32_into(r, h, t));
        if (t < 0 || t > 7) return make_error("schema names an unknown physical type");
        e.type = static_cast<PhysicalType>(t);
        return Status::success();
      }
      case 2: return read_i32_into(r, h, e.type_length);
      case 3: {
        int32_t v = -1;
        GW_RETURN_IF_ERROR(read_i32_into(r, h, v));
        // Checked before the cast, so e.repetition never holds a number outside the three values 0
        // to 2.
        if (v < 0 || v > 2) return make_error("schema names an unknown repetition");
        e.repetition = static_cast<Repetition>(v);
        return Status::success();
      }
      case 4: return read_string_into(r, h, e.name);
      case 5: return read_i32_into(r, h, e.num_children);
      case 6: {
        int32_t v = -1;
        GW_RETURN_IF_ERROR(read_i32_into(r, h, v));
        // Unlike the physical type and the repetition, an unknown converted type is dropped and
        // parsing goes on.
        if (v >= 0 && v <= 21) e.converted = static_cast<ConvertedType>(v);
        return Status::success();
      }
      case 7: return read_i32_into(r, h, e.scale);
      case 8: return read_i32_into(r, h, e.precision);
      case 10:
        if (h.type != TType::Struct) return r.skip(h.type);
        return parse_logical(r, e.logical);
      default: return r.skip(h.type);
    }
  });
}

Status parse_statistics(ThriftReader& r, Statistics& s) {
  // The older bounds in fields 1 and 2 are read into locals and not copied to `s`, so statistics
  // that carry just those yield no minimum or maximum.
  std::string legacy_min, legacy_max;
  bool has_legacy_min = false, has_legacy_max = false;
  GW_RETURN_IF_ERROR(read_struct(r, [&](const FieldHeader& h) -> Status {
    switch (h.id) {
      case 1: has_legacy_max = true; return read_string_into(r, h, legacy_max);
      case 2: has_legacy_min = true; return read_string_into(r, h, legacy_min);
      case 3: {
        int64_t n = 0;
        GW_RETURN_IF_ERROR(read_i64_into(r, h, n));
        s.null_count = n;
        return Status::success();
      }
      // The maximum has the lower id: 5 is the maximum and 6 the minimum. write_statistics uses
      // the same pair.
      case 5: s.max_value.emplace(); return read_string_into(r, h, *s.max_value);
      case 6: s.min_value.emplace(); return read_string_into(r, h, *s.min_value);
      default: return r.skip(h.type);
    }
  }));
  (void)has_legacy_min;
  (void)has_legacy_max;
  return Status::success();
}

// Parses the description of one column chunk. Fields that are absent keep the defaults of `m`, and
// offsets and sizes are stored as read, so a caller must check them before using them to locate
// data.
Status parse_column_meta(ThriftReader& r, ColumnMetaData& m) {
  return read_struct(r, [&](const FieldHeader& h) -> Status {
    switch (h.id) {
      case 1: {
        int32_t t = -1;
        GW_RETURN_IF_ERROR(read_i32_into(r, h, t));
        if (t < 0 || t > 7) return make_error("column chunk names an unknown physical type");
        m.type = static_cast<PhysicalType>(t);
        return Status::success();
      }
      case 2:
        return read_list_of(r, h, TType::I32, [&]() -> Status {
          GW_ASSIGN_OR_RETURN(int32_t v, r.read_i32());
          // Encodings are not range-checked here, so the list may hold values without an
          // enumerator.
          m.encodings.push_back(static_cast<Encoding>(v));
          return Status::success();
        });
      case 3:
        return read_list_of(r, h, TType::Binary, [&]() -> Status {
          GW_ASSIGN_OR_RETURN(std::string_view s, r.read_binary());
          m.path_in_schema.emplace_back(s);
          return Status::success();
        });
      case 4: return read_i32_into(r, h, m.codec);
      case 5: return read_i64_into(r, h, m.num_values);
      case 6: return read_i64_into(r, h, m.total_uncompressed_size);
      case 7: return read_i64_into(r, h, m.total_compressed_size);
      case 9: return read_i64_into(r, h, m.data_page_offset);
      // The offset is optional: it stays unset when the chunk declares no dictionary page.
      case 11: {
        int64_t v = 0;
        GW_RETURN_IF_ERROR(read_i64_into(r, h, v));
        m.dictionary_page_offset = v;
        return Status::success();
      }
      case 12:
        // read_struct would take any bytes for fields, so the wire type is tested first. Testing
        // before emplace() also leaves the optional empty when the field is skipped.
        if (h.type != TType::Struct) return r.skip(h.type);
        m.statistics.emplace();
        return parse_statistics(r, *m.statistics);
      default: return r.skip(h.type);
    }
  });
}

Status parse_column_chunk(ThriftReader& r, ColumnChunk& c) {
  return read_struct(r, [&](const FieldHeader& h) -> Status {
    switch (h.id) {
      case 1: c.file_path.emplace(); return read_string_into(r, h, *c.file_path);
      case 2: return read_i64_into(r, h, c.file_offset);
      // A chunk without this field leaves c.meta empty, so users of the chunk must test it first.
      case 3:
        if (h.type != TType::Struct) return r.skip(h.type);
        c.meta.emplace();
        return parse_column_meta(r, *c.meta);
      default: return r.skip(h.type);
    }
  });
}

Status parse_row_group(ThriftReader& r, RowGroup& g) {
  return read_struct(r, [&](const FieldHeader& h) -> Status {
    switch (h.id) {
      case 1:
        return read_list_of(r, h, TType::Struct, [&]() -> Status {
          // The element is added first and filled in place. A failure inside it fails the whole
          // parse, so a half-read chunk is not returned.
          g.columns.emplace_back();
          return parse_column_chunk(r, g.columns.back());
        });
      case 2: return read_i64_into(r, h, g.total_byte_size);
      case 3: return read_i64_into(r, h, g.num_rows);
      default: return r.skip(h.type);
    }
  });
}

// Reads the counts and encodings. Page statistics, which serialize_page_header writes as field 5,
// fall to the default case and are skipped.
Status parse_data_page(ThriftReader& r, DataPageHeader& d) {
  return read_struct(r, [&](const FieldHeader& h) -> Status {
    switch (h.id) {
      case 1: return read_i32_into(r, h, d.num_values);
      case 2: return read_i32_into(r, h, d.encoding);
      case 3: return read_i32_into(r, h, d.definition_level_encoding);
      case 4: return read_i32_into(r, h, d.repetition_level_encoding);
      default: return r.skip(h.type);
    }
  });
}

// Keeps the value count and the encoding; other fields are skipped.
Status parse_dictionary_page(ThriftReader& r, DictionaryPageHeader& d) {
  return read_struct(r, [&](const FieldHeader& h) -> Status {
    switch (h.id) {
      case 1: return read_i32_into(r, h, d.num_values);
      case 2: return read_i32_into(r, h, d.encoding);
      default: return r.skip(h.type);
    }
  });
}

// Counts and byte lengths are stored as they come, without a sign or range check, so code that
// slices the page must compare them with the page size.
Status parse_data_page_v2(ThriftReader& r, DataPageHeaderV2& d) {
  return read_struct(r, [&](const FieldHeader& h) -> Status {
    switch (h.id) {
      case 1: return read_i32_into(r, h, d.num_values);
      case 2: return read_i32_into(r, h, d.num_nulls);
      case 3: return read_i32_into(r, h, d.num_rows);
      case 4: return read_i32_into(r, h, d.encoding);
      // The definition length has the lower id, although in a version 2 page the repetition levels
      // are stored first.
      case 5: return read_i32_into(r, h, d.definition_levels_byte_length);
      case 6: return read_i32_into(r, h, d.repetition_levels_byte_length);
      // When the field is absent, the flag keeps the default that `d` was built with.
      case 7: return read_bool_into(r, h, d.is_compressed);
      default: return r.skip(h.type);
    }
  });
}

// Serialisation helpers.
void write_statistics(ThriftWriter& w, int16_t id, const Statistics& s) {
  // The caller supplies the id because the same structure is field 12 of a column's metadata and
  // field 5 of a data page header. Unset members are omitted, so a reader can tell unknown from
  // zero or empty.
  w.field_struct(id);
  if (s.null_count) w.field_i64(3, *s.null_count);
  if (s.max_value) w.field_binary(5, *s.max_value);
  if (s.min_value) w.field_binary(6, *s.min_value);
  w.end_struct();
}

// Writes a union member that has no fields; its id is the whole message.
void write_empty(ThriftWriter& w, int16_t id) {
  w.field_struct(id);
  w.end_struct();
}

void write_logical(ThriftWriter& w, const LogicalType& lt) {
  using K = LogicalType::Kind;
  // Other does not record which id was read, so it cannot be written back. Leaving the field out
  // avoids an empty union.
  if (lt.kind == K::None || lt.kind == K::Other) return;
  w.field_struct(10);
  switch (lt.kind) {
    case K::String: write_empty(w, 1); break;
    case K::Map: write_empty(w, 2); break;
    case K::List: write_empty(w, 3); break;
    case K::Enum: write_empty(w, 4); break;
    case K::Decimal:
      w.field_struct(5);
      w.field_i32(1, lt.scale);
      w.field_i32(2, lt.precision);
      w.end_struct();
      break;
    case K::Date: write_empty(w, 6); break;
    case K::Time:
    case K::Timestamp:
      // A Timestamp in microseconds becomes member 8 with the flag as field 1 and, as field 2, a
      // unit union holding an empty member 2. The two end_struct calls close the unit and then the
      // member.
      w.field_struct(lt.kind == K::Time ? 7 : 8);
      w.field_bool(1, lt.adjusted_to_utc);
      w.field_struct(2);
      write_empty(w, lt.unit == TimeUnit::Millis ? 1 : lt.unit == TimeUnit::Micros ? 2 : 3);
      w.end_struct();
      w.end_struct();
      break;
    case K::Integer:
      // This 10 is the member id inside the union, not the schema element's field 10 opened above.
      w.field_struct(10);
      w.field_i8(1, lt.bit_width);
      w.field_bool(2, lt.is_signed);
      w.end_struct();
      break;
    case K::Unknown: write_empty(w, 11); break;
    case K::Json: write_empty(w, 12); break;
    case K::Bson: write_empty(w, 13); break;
    case K::Uuid: write_empty(w, 14); break;
    case K::Float16: write_empty(w, 15); break;
    case K::None:
    case K::Other: break;
  }
  // Closes the union opened before the switch; the cases have already closed their own members.
  w.end_struct();
}

}  // namespace

// Success means that the bytes parsed, not that the parts agree: missing fields keep their
// defaults, and the schema, row groups and row counts are not compared with one another. Bytes
// after the structure's end are ignored.
Result<FileMetaData> parse_file_metadata(std::string_view bytes) {
  ThriftReader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  FileMetaData m;
  GW_RETURN_IF_ERROR(read_struct(r, [&](const FieldHeader& h) -> Status {
    switch (h.id) {
      case 1: return read_i32_into(r, h, m.version);
      case 2:
        return read_list_of(r, h, TType::Struct, [&]() -> Status {
          m.schema.emplace_back();
          return parse_schema_element(r, m.schema.back());
        });
      case 3: return read_i64_into(r, h, m.num_rows);
      case 4:
        return read_list_of(r, h, TType::Struct, [&]() -> Status {
          m.row_groups.emplace_back();
          return parse_row_group(r, m.row_groups.back());
        });
      case 6: return read_string_into(r, h, m.created_by);
      // Field 7, which serialize_file_metadata writes for type_defined_order, lands here, so
      // parsing does not set that flag.
      default: return r.skip(h.type);
    }
  }));
  return m;
}

// `bytes` may run on past the header. header_size receives the length consumed, which is how the
// caller finds the page data; it is not set when parsing fails.
Result<PageHeader> parse_page_header(std::string_view bytes, size_t* header_size) {
  ThriftReader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  PageHeader p;
  int32_t type = -1;
  GW_RETURN_IF_ERROR(read_struct(r, [&](const FieldHeader& h) -> Status {
    switch (h.id) {
      case 1: return read_i32_into(r, h, type);
      case 2: return read_i32_into(r, h, p.uncompressed_page_size);
      case 3: return read_i32_into(r, h, p.compressed_page_size);
      // Nothing ties the page type to which of the three sub-headers is present, so the caller
      // must test the optional it is about to use.
      case 5:
        if (h.type != TType::Struct) return r.skip(h.type);
        p.data.emplace();
        return parse_data_page(r, *p.data);
      case 7:
        if (h.type != TType::Struct) return r.skip(h.type);
        p.dictionary.emplace();
        return parse_dictionary_page(r, *p.dictionary);
      case 8:
        if (h.type != TType::Struct) return r.skip(h.type);
        p.data_v2.emplace();
        return parse_data_page_v2(r, *p.data_v2);
      default: return r.skip(h.type);
    }
  }));
  // A missing or mistyped type leaves -1 and is rejected here too.
  if (type < 0 || type > 3) return make_error("page header names an unknown page type");
  p.type = static_cast<PageType>(type);
  // The sizes are signed on the wire. After this check a caller can convert them to size_t without
  // a negative turning into a huge number.
  if (p.uncompressed_page_size < 0 || p.compressed_page_size < 0) return make_error("page header declares a negative size");
  *header_size = r.position();
  return p;
}

// Writes the footer structure with the field ids that parse_file_metadata reads. Fields go out in
// ascending id order, and list elements use begin_struct rather than field_struct because they
// have no field header.
void serialize_file_metadata(const FileMetaData& meta, std::string& out) {
  ThriftWriter w(out);
  w.begin_struct();
  w.field_i32(1, meta.version);
  // The count goes out before the elements, so exactly that many must follow.
  w.field_list(2, TType::Struct, meta.schema.size());
  for (const SchemaElement& e : meta.schema) {
    w.begin_struct();
    if (e.type) w.field_i32(1, static_cast<int32_t>(*e.type));
    if (e.type_length != 0) w.field_i32(2, e.type_length);
    if (e.repetition) w.field_i32(3, static_cast<int32_t>(*e.repetition));
    w.field_binary(4, e.name);
    // An element without a physical type is a group, and only groups write a child count, even
    // when it is 0.
    if (!e.type) w.field_i32(5, e.num_children);
    if (e.converted) w.field_i32(6, static_cast<int32_t>(*e.converted));
    // An unset optional compares unequal, so scale and precision go out just for the Decimal
    // converted type. A decimal logical type carries its own pair in write_logical.
    if (e.converted == ConvertedType::Decimal) {
      w.field_i32(7, e.scale);
      w.field_i32(8, e.precision);
    }
    write_logical(w, e.logical);
    w.end_struct();
  }
  w.field_i64(3, meta.num_rows);
  w.field_list(4, TType::Struct, meta.row_groups.size());
  for (const RowGroup& g : meta.row_groups) {
    w.begin_struct();
    w.field_list(1, TType::Struct, g.columns.size());
    // Summed while the columns are written and emitted after them as field 6: chunks of 100 and 50
    // bytes give 150. A chunk without metadata adds nothing.
    int64_t compressed = 0;
    for (const ColumnChunk& c : g.columns) {
      w.begin_struct();
      w.field_i64(2, c.file_offset);
      if (c.meta) {
        const ColumnMetaData& m = *c.meta;
        compressed += m.total_compressed_size;
        w.field_struct(3);
        w.field_i32(1, static_cast<int32_t>(m.type));
        w.field_list(2, TType::I32, m.encodings.size());
        // List elements are bare values, so they use i32 and binary rather than the field_ forms,
        // which would insert headers.
        for (Encoding e : m.encodings) w.i32(static_cast<int32_t>(e));
        w.field_list(3, TType::Binary, m.path_in_schema.size());
        for (const std::string& s : m.path_in_schema) w.binary(s);
        w.field_i32(4, static_cast<int32_t>(m.codec));
        w.field_i64(5, m.num_values);
        w.field_i64(6, m.total_uncompressed_size);
        w.field_i64(7, m.total_compressed_size);
        w.field_i64(9, m.data_page_offset);
        if (m.dictionary_page_offset) w.field_i64(11, *m.dictionary_page_offset);
        if (m.statistics) write_statistics(w, 12, *m.statistics);
        w.end_struct();
      }
      w.end_struct();
    }
    w.field_i64(2, g.total_byte_size);
    w.field_i64(3, g.num_rows);
    if (!g.columns.empty() && g.columns.front().meta) {
      const ColumnMetaData& first = *g.columns.front().meta;
      // The row group starts at its first column's first page. With a dictionary page at 4 and
      // data pages from 120 this writes 4; without a dictionary it writes 120.
      w.field_i64(5, first.dictionary_page_offset.value_or(first.data_page_offset));
    }
    w.field_i64(6, compressed);
    w.end_struct();
  }
  if (!meta.created_by.empty()) w.field_binary(6, meta.created_by);
  if (meta.type_defined_order) {
    size_t leaves = 0;
    // Column orders have one entry per leaf column, so groups are not counted: a root with two
    // columns gives 2.
    for (const SchemaElement& e : meta.schema) leaves += e.type ? 1 : 0;
    w.field_list(7, TType::Struct, leaves);
    for (size_t i = 0; i < leaves; ++i) {
      w.begin_struct();
      // Member 1 of the union stands for the order defined by the column's type.
      write_empty(w, 1);
      w.end_struct();
    }
  }
  w.end_struct();
}

// Writes the header that goes before a page. Both sizes are part of it, so the page must already
// be compressed when this is called.
void serialize_page_header(const PageHeader& header, std::string& out) {
  ThriftWriter w(out);
  w.begin_struct();
  w.field_i32(1, static_cast<int32_t>(header.type));
  w.field_i32(2, header.uncompressed_page_size);
  w.field_i32(3, header.compressed_page_size);
  // The sub-headers are written when set, without a look at header.type, so the caller must fill
  // the one that matches the type.
  if (header.data) {
    const DataPageHeader& d = *header.data;
    w.field_struct(5);
    w.field_i32(1, d.num_values);
    w.field_i32(2, static_cast<int32_t>(d.encoding));
    w.field_i32(3, static_cast<int32_t>(d.definition_level_encoding));
    w.field_i32(4, static_cast<int32_t>(d.repetition_level_encoding));
    if (d.statistics) write_statistics(w, 5, *d.statistics);
    w.end_struct();
  }
  if (header.dictionary) {
    w.field_struct(7);
    w.field_i32(1, header.dictionary->num_values);
    w.field_i32(2, static_cast<int32_t>(header.dictionary->encoding));
    w.end_struct();
  }
  if (header.data_v2) {
    const DataPageHeaderV2& d = *header.data_v2;
    w.field_struct(8);
    w.field_i32(1, d.num_values);
    w.field_i32(2, d.num_nulls);
    w.field_i32(3, d.num_rows);
    w.field_i32(4, static_cast<int32_t>(d.encoding));
    // Keeps the id order that parse_data_page_v2 expects: definition length as 5, repetition
    // length as 6.
    w.field_i32(5, d.definition_levels_byte_length);
    w.field_i32(6, d.repetition_levels_byte_length);
    w.field_bool(7, d.is_compressed);
    w.end_struct();
  }
  w.end_struct();
}

}  // namespace gw::parquet
