// Schema tree: element list → nested nodes with levels, leaf value forms.
#include "engines/parquet/schema.h"

#include <fmt/format.h>

namespace gw::parquet {
namespace {

// Turns the flat, depth-first element list into frame columns in two passes. parse_raw first
// rebuilds the nesting as RawNodes that point into the caller's list. Builder::convert then walks
// that tree, carrying definition and repetition levels down and choosing Leaf, Struct or List for
// each node, while leaf_form picks a leaf's value form and dtype from its physical type and
// annotations. Leaves are appended as the walk meets them, so their indices follow schema order,
// and the first error ends the build. The depth limit bounds the recursion of both passes.
constexpr int kMaxSchemaDepth = 64;

// Borrows its element, so the element vector must stay alive and unchanged while the tree is in
// use.
struct RawNode {
  const SchemaElement* e = nullptr;
  std::vector<RawNode> children;
};

// Reads one node with its whole subtree and leaves pos just past it, where the next sibling
// starts. The root enters at depth 0, so depth 64 still passes and 65 fails.
Status parse_raw(const std::vector<SchemaElement>& els, size_t& pos, RawNode& node, int depth) {
  if (depth > kMaxSchemaDepth) return make_error("schema nests too deeply");
  if (pos >= els.size()) return make_error("schema ends before all its fields");
  node.e = &els[pos++];
  if (node.e->type) return Status::success();
  // Each child takes at least one element, so a count above what remains cannot be met. Testing it
  // before the resize keeps a bad count from driving the allocation: with 3 elements left, a count
  // of 4 fails here.
  if (node.e->num_children < 0 || static_cast<size_t>(node.e->num_children) > els.size() - pos) {
    return make_error(fmt::format("schema group '{}' declares more fields than the schema holds", node.e->name));
  }
  node.children.resize(static_cast<size_t>(node.e->num_children));
  for (RawNode& c : node.children) GW_RETURN_IF_ERROR(parse_raw(els, pos, c, depth + 1));
  return Status::success();
}

bool is_list_group(const SchemaElement& e) {
  return !e.type && (e.logical.kind == LogicalType::Kind::List || e.converted == ConvertedType::List);
}
bool is_map_group(const SchemaElement& e) {
  return !e.type && (e.logical.kind == LogicalType::Kind::Map || e.converted == ConvertedType::Map ||
                     e.converted == ConvertedType::MapKeyValue);
}
// A missing repetition counts as required, which adds no level.
Repetition rep_of(const SchemaElement& e) { return e.repetition.value_or(Repetition::Required); }

// Needs e.type to be set, and leaf.path too, since the error texts use it. Where both annotations
// exist, the logical type is consulted first and the converted type mostly counts only when the
// logical kind is None.
Status leaf_form(const SchemaElement& e, LeafInfo& leaf) {
  using K = LogicalType::Kind;
  const LogicalType& lt = e.logical;
  const PhysicalType pt = *e.type;
  leaf.physical = pt;
  leaf.type_length = e.type_length;
  auto set = [&](ValueForm f, DType d) {
    leaf.form = f;
    leaf.dtype = d;
    return Status::success();
  };
  // Checked ahead of the annotations, so decimal and UUID leaves also need a length from 1 to
  // 1048576 bytes.
  if (pt == PhysicalType::FixedLenByteArray && (e.type_length <= 0 || e.type_length > (1 << 20))) {
    return make_error(fmt::format("column '{}' declares a bad fixed length {}", leaf.path, e.type_length));
  }
  // Decimal: logical first, converted type as the fallback.
  int32_t scale = -1, precision = -1;
  if (lt.kind == K::Decimal) {
    scale = lt.scale;
    precision = lt.precision;
  } else if (lt.kind == K::None && e.converted == ConvertedType::Decimal) {
    scale = e.scale;
    precision = e.precision;
  }
  // precision stays -1 unless a decimal annotation was found. On booleans, floats and INT96 the
  // annotation is passed over and the leaf takes its plain form.
  if (precision >= 0 && pt != PhysicalType::Boolean && pt != PhysicalType::Float && pt != PhysicalType::Double &&
      pt != PhysicalType::Int96) {
    if (scale < 0 || precision <= 0 || scale > precision || precision > 76) {
      return make_error(fmt::format("column '{}' declares a bad decimal ({}, {})", leaf.path, precision, scale));
    }
    leaf.scale = scale;
    leaf.precision = precision;
    // A double keeps any 15 significant decimal digits through a round trip, so (15, 2) becomes
    // Float64 while (16, 2) becomes text.
    return precision <= 15 ? set(ValueForm::DecimalFloat, DType::Float64) : set(ValueForm::DecimalText, DType::String);
  }
  // Tested before the physical type, so such a column is Null whatever type it is stored as.
  if (lt.kind == K::Unknown) return set(ValueForm::Null, DType::Null);
  switch (pt) {
    case PhysicalType::Boolean: return set(ValueForm::Bool, DType::Boolean);
    case PhysicalType::Float: return set(ValueForm::Float32, DType::Float32);
    case PhysicalType::Double: return set(ValueForm::Float64, DType::Float64);
    case PhysicalType::Int96: return set(ValueForm::Int96Timestamp, DType::Datetime);
    case PhysicalType::Int32: {
      if (lt.kind == K::Date || (lt.kind == K::None && e.converted == ConvertedType::Date)) return set(ValueForm::Date, DType::Date);
      if ((lt.kind == K::Time && lt.unit == TimeUnit::Millis) || (lt.kind == K::None && e.converted == ConvertedType::TimeMillis)) {
        return set(ValueForm::TimeMillis, DType::Time);
      }
      // Unannotated values stay signed 32-bit. An annotation changes width or sign: Uint8 sets 8
      // bits and unsigned, which gives UInt8 below.
      int bits = 32;
      bool is_signed = true;
      if (lt.kind == K::Integer) {
        bits = lt.bit_width;
        is_signed = lt.is_signed;
      } else if (lt.kind == K::None && e.converted) {
        switch (*e.converted) {
          case ConvertedType::Int8: bits = 8; break;
          case ConvertedType::Int16: bits = 16; break;
          case ConvertedType::Uint8: bits = 8; is_signed = false; break;
          case ConvertedType::Uint16: bits = 16; is_signed = false; break;
          case ConvertedType::Uint32: is_signed = false; break;
          default: break;
        }
      }
      DType d = DType::Int32;
      if (bits == 8) d = is_signed ? DType::Int8 : DType::UInt8;
      if (bits == 16) d = is_signed ? DType::Int16 : DType::UInt16;
      if (bits == 32 && !is_signed) d = DType::UInt32;
      return set(ValueForm::Int, d);
    }
    case PhysicalType::Int64: {
      if (lt.kind == K::Timestamp) {
        leaf.datetime.unit = lt.unit == TimeUnit::Millis   ? DatetimeUnit::Millis
                             : lt.unit == TimeUnit::Micros ? DatetimeUnit::Micros
                                                           : DatetimeUnit::Nanos;
        if (lt.adjusted_to_utc) leaf.datetime.zone = "UTC";
        return set(lt.unit == TimeUnit::Millis   ? ValueForm::TimestampMillis
                   : lt.unit == TimeUnit::Micros ? ValueForm::TimestampMicros
                                                 : ValueForm::TimestampNanos,
                   DType::Datetime);
      }
      if (lt.kind == K::Time) {
        return set(lt.unit == TimeUnit::Nanos ? ValueForm::TimeNanos : ValueForm::TimeMicros, DType::Time);
      }
      if (lt.kind == K::None && e.converted == ConvertedType::TimestampMillis) {
        leaf.datetime.unit = DatetimeUnit::Millis;
        return set(ValueForm::TimestampMillis, DType::Datetime);
      }
      if (lt.kind == K::None && e.converted == ConvertedType::TimestampMicros) return set(ValueForm::TimestampMicros, DType::Datetime);
      if (lt.kind == K::None && e.converted == ConvertedType::TimeMicros) return set(ValueForm::TimeMicros, DType::Time);
      const bool is_unsigned = (lt.kind == K::Integer && !lt.is_signed) ||
                               (lt.kind == K::None && e.converted == ConvertedType::Uint64);
      return set(ValueForm::Int, is_unsigned ? DType::UInt64 : DType::Int64);
    }
    case PhysicalType::ByteArray: return set(ValueForm::Text, DType::String);
    case PhysicalType::FixedLenByteArray:
      // These annotations count only with their exact byte length; a UUID of 8 bytes, say, falls
      // through to Text.
      if (lt.kind == K::Uuid && e.type_length == 16) return set(ValueForm::Uuid, DType::String);
      if (lt.kind == K::Float16 && e.type_length == 2) return set(ValueForm::Float16, DType::Float32);
      if (e.converted == ConvertedType::Interval && e.type_length == 12) return set(ValueForm::Interval, DType::String);
      return set(ValueForm::Text, DType::String);
  }
  return make_error(fmt::format("column '{}' has an unknown physical type", leaf.path));
}

// Converts raw nodes depth first, adding leaves to the shared schema. Take a top-level optional
// LIST group holding a repeated group with one optional primitive: the list gets def_level 1,
// rep_level 1 and element_def 2, and its leaf max_def 3, max_rep 1 and presence 2. Definition
// level 0 is then a null list, 1 an empty list, 2 a null element and 3 a value.
struct Builder {
  Schema& schema;

  // A node at the given parent levels; `path` is the parent's dotted path.
  Status convert(const RawNode& raw, const std::string& path, int16_t def, int16_t rep, int16_t presence,
                 int16_t parent_rep, bool as_element, FieldNode& out) {
    const SchemaElement& e = *raw.e;
    out.name = e.name;
    const std::string here = path.empty() ? e.name : path + "." + e.name;
    const Repetition r = rep_of(e);
    // as_element marks a repeated node whose list has already been made; without it the call below
    // would wrap the same field again without end.
    if (r == Repetition::Repeated && !as_element) {
      // A bare repeated field: a list (never null) of that field.
      if (rep >= INT16_MAX - 1 || def >= INT16_MAX - 1) return make_error("schema nests too deeply");
      out.kind = FieldNode::Kind::List;
      out.nullable = false;
      out.def_level = def;
      out.presence = presence;
      out.parent_rep = parent_rep;
      // A top-level repeated INT32 gets rep_level 1 and element_def 1 over a def_level of 0, so
      // definition level 0 is an empty list and 1 an element.
      out.rep_level = static_cast<int16_t>(rep + 1);
      out.element_def = static_cast<int16_t>(def + 1);
      out.children.resize(1);
      // The same raw node is converted again as the element. It is given path, not here, because
      // the call appends the field's name itself.
      GW_RETURN_IF_ERROR(convert(raw, path, out.element_def, out.rep_level, out.element_def, out.rep_level, true,
                                 out.children[0]));
      out.leaf = out.children[0].leaf;
      return Status::success();
    }
    const bool optional = r == Repetition::Optional;
    // Only optional adds a level at this point. A repeated node gets here as an element, and its
    // level is already in def through the list's element_def.
    const int16_t node_def = static_cast<int16_t>(def + (optional ? 1 : 0));
    out.nullable = optional;
    out.def_level = node_def;
    out.presence = presence;
    out.parent_rep = parent_rep;
    if (e.type) {
      if (!raw.children.empty()) return make_error("schema gives a primitive field children");
      out.kind = FieldNode::Kind::Leaf;
      LeafInfo leaf;
      leaf.path = here;
      leaf.max_def = node_def;
      leaf.max_rep = rep;
      leaf.presence = presence;
      GW_RETURN_IF_ERROR(leaf_form(e, leaf));
      // Taken before the push, so it is the index the new leaf will have. An index also stays
      // valid when the vector grows, unlike a pointer.
      out.leaf = schema.leaves.size();
      schema.leaves.push_back(std::move(leaf));
      return Status::success();
    }
    if (raw.children.empty()) return make_error(fmt::format("schema group '{}' has no fields", here));
    // The annotation is followed only if the group has exactly one child and that child is
    // repeated; otherwise the group is converted as a plain struct.
    const bool list_like = (is_list_group(e) || is_map_group(e)) && raw.children.size() == 1 &&
                           rep_of(*raw.children[0].e) == Repetition::Repeated && !as_element;
    if (list_like) {
      const RawNode& repeated = raw.children[0];
      // The wrapper branch below reads repeated.children[0], so an empty group must be turned away
      // first.
      if (!repeated.e->type && repeated.children.empty()) {
        return make_error(fmt::format("schema group '{}.{}' has no fields", here, repeated.e->name));
      }
      out.kind = FieldNode::Kind::List;
      out.rep_level = static_cast<int16_t>(rep + 1);
      out.element_def = static_cast<int16_t>(node_def + 1);
      out.children.resize(1);
      FieldNode& element = out.children[0];
      const SchemaElement& re = *repeated.e;
      // Decides whether the repeated node is the element or only a wrapper around it. Map entries,
      // primitives, groups with several fields and the two older names are elements themselves. A
      // repeated group "list" with the single field "item" is a wrapper, so item becomes the
      // element.
      const bool element_is_repeated = is_map_group(e) || re.type || repeated.children.size() > 1 ||
                                       re.name == "array" || re.name == e.name + "_tuple";
      if (element_is_repeated) {
        GW_RETURN_IF_ERROR(convert(repeated, here, out.element_def, out.rep_level, out.element_def, out.rep_level, true,
                                   element));
      } else {
        // The wrapper is left out of the path as well: the leaf is a.item, not a.list.item. The
        // child's own repetition still counts, so an optional item can be null.
        GW_RETURN_IF_ERROR(convert(repeated.children[0], here, out.element_def, out.rep_level, out.element_def,
                                   out.rep_level, false, element));
      }
      out.leaf = element.leaf;
      return Status::success();
    }
    out.kind = FieldNode::Kind::Struct;
    out.children.resize(raw.children.size());
    for (size_t i = 0; i < raw.children.size(); ++i) {
      // Fields build on the struct's node_def but inherit its presence, since a null struct still
      // takes a slot in its fields. At top level, an optional struct with an optional field gives
      // def_level 1 and 2, both with presence 0.
      GW_RETURN_IF_ERROR(convert(raw.children[i], here, node_def, rep, presence, parent_rep, false, out.children[i]));
    }
    out.leaf = out.children[0].leaf;
    return Status::success();
  }
};

}  // namespace

// Converts each child of the root into one column. The root adds no level and no path part, and a
// root without fields gives a schema without columns.
Result<Schema> build_schema(const std::vector<SchemaElement>& elements) {
  if (elements.empty()) return make_error("file has no schema");
  RawNode root;
  size_t pos = 0;
  GW_RETURN_IF_ERROR(parse_raw(elements, pos, root, 0));
  // The root's subtree must use up the list; anything left over would belong to no column.
  if (pos != elements.size()) return make_error("schema holds elements outside its root");
  if (root.e->type) return make_error("schema root is not a group");
  Schema schema;
  Builder b{schema};
  schema.columns.resize(root.children.size());
  for (size_t i = 0; i < root.children.size(); ++i) {
    GW_RETURN_IF_ERROR(b.convert(root.children[i], "", 0, 0, 0, 0, false, schema.columns[i]));
  }
  return schema;
}

}  // namespace gw::parquet
