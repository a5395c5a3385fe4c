// Job-configuration look-ups, the tools of the job options parser (settings/job_options.h), which is
// the only reader of the job's JSON: values by JSON Pointer, and the per-sheet sections (a section
// deep-merged with its `sheets_options` entry for one sheet). No look-up fails: a missing path, a path
// through a non-object or a value of another JSON type reads as absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gw {

using Json = nlohmann::ordered_json;

// ---- JSON Pointer look-ups (RFC 6901: "/a/b~1c/0"; "" is the root) ---------------------------------
// The value at `pointer`, or null when absent (bad pointer syntax, missing member, array index out of
// range, a step through a scalar). Never throws.
const Json* json_at(const Json& root, std::string_view pointer);
const Json* json_at(const Json* root, std::string_view pointer);

// Typed readers: absent unless the value has exactly the accepted shape.
std::optional<std::string> json_string_at(const Json* root, std::string_view pointer);
std::optional<bool> json_bool_at(const Json* root, std::string_view pointer);
// A JSON integer >= 0 (2.5, 5.0, -1 and "5" all read as absent).
std::optional<uint64_t> json_u64_at(const Json* root, std::string_view pointer);
// Any JSON number, integer or not.
std::optional<double> json_f64_at(const Json* root, std::string_view pointer);
const Json* json_array_at(const Json* root, std::string_view pointer);
const Json* json_object_at(const Json* root, std::string_view pointer);

// Member of an object by plain key (no pointer escaping); null when `obj` is not an object or lacks it.
const Json* json_member(const Json* obj, std::string_view key);

// ---- Per-sheet sections ------------------------------------------------------------------------------

// Top-level members of a sheet's entry that the merge ignores, by section.
using SkipList = std::span<const std::string_view>;
inline constexpr std::string_view kReadSkipList[] = {"engine", "format", "sheet_ids", "is_demo"};
inline constexpr std::string_view kTransformSkipList[] = {"engine", "format", "sheet_ids", "is_demo"};
inline constexpr std::string_view kWriteSkipList[] = {"engine", "sheet_ids", "is_demo"};

// `<section>` of the root merged with `/<section>/sheets_options/<sheet_index>`; an empty object when
// neither exists. `config` may be null.
Json read_section_for_sheet(const Json* config, uint64_t sheet_index);
Json transform_section_for_sheet(const Json* config, uint64_t sheet_index);
Json write_section_for_sheet(const Json* config, uint64_t sheet_index);

// Base and overlay both present: deep_merge of copies; one present: a copy of it (an overlay alone is
// not filtered); neither: an empty object.
Json merge_section(const Json* base, const Json* overlay, SkipList skip);

// Objects merge member by member in the overlay's order: a skipped key is dropped (top level only),
// object into object recurses, anything else replaces in place or is appended. When either side is not
// an object the overlay wins whole (so arrays are replaced, and null replaces).
Json deep_merge(Json base, Json overlay, SkipList skip = {});

// ---- Input format of a run ---------------------------------------------------------------------------
// The canonical input-format name for a run: the configured name (ReadOptions::configured_format) when
// the registry knows it, else the input path's extension when the registry knows it, else "xlsx".
// Never fails.
std::string resolve_input_format(const std::optional<std::string>& configured, std::string_view input_path);

}  // namespace gw
