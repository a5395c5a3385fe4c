// The input-format registry: the static table of input formats (name, aliases, file extensions, the
// engine that reads them) and the look-ups from a configured name or a file extension to the canonical
// format name. Immutable; every function may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Descriptor of one input format.
class InputFormat {
 public:
  virtual ~InputFormat() = default;
  virtual std::string_view name() const = 0;                        // canonical name
  virtual std::span<const std::string_view> aliases() const = 0;    // other accepted names
  virtual std::span<const std::string_view> extensions() const = 0; // without the dot
  virtual std::string_view default_engine() const = 0;             // "calamine", "polars" or "vt"
  virtual bool is_disabled() const { return false; }
};

// Enabled entries, in registry order (the order decides which entry wins).
std::vector<const InputFormat*> input_formats();
std::vector<std::string_view> input_format_names();

// Name or alias (trimmed, ASCII case ignored) → canonical name ("NDJSON" → "jsonl"); none when unknown.
std::optional<std::string_view> find_input_format(std::string_view text);
// The descriptor of the format `text` names; null when unknown.
const InputFormat* input_format_by_name(std::string_view text);
// Extension (trimmed, leading dots dropped, ASCII case ignored) → canonical name ("txt" → "csv").
std::optional<std::string_view> input_format_for_extension(std::string_view extension);

// The extension of the path's last component (text after its last dot; none for a name whose only dot
// leads it, like ".profile"), ASCII-lower-cased; empty when there is none or it is not valid UTF-8.
std::string extension_lowercase(std::string_view path);

}  // namespace gw
